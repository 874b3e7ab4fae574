#pragma once
// Running the scan-image driver from a test: its command line quoted, its
// stdout, stderr and exit status apart, its escapes of disk text undone; and
// the fixture manifests its listings are checked against.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Sha256.h"
#include "TestPaths.h"

namespace morvane::test {

// A shell word: s in single quotes.
inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A whole file in one read where its size is known (saved files of many MB
// are read by the tests; byte by byte that costs seconds under the
// sanitizers), else through the stream; empty when it cannot be opened.
inline std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::error_code ec;
    const uintmax_t size = std::filesystem::is_regular_file(p, ec) ? std::filesystem::file_size(p, ec) : 0;
    if (in && !ec && size > 0) {
        std::string text(static_cast<size_t>(size), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        return text;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct DriverRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string out, err;
};

// The driver binary with `args` (already quoted as the shell needs).
inline DriverRun RunDriverBinary(const std::string& binary, const std::string& args) {
    TempDir tmp;
    const auto err = tmp.path() / "stderr";
    DriverRun r;
    r.out = RunCommand(binary + " " + args + " 2>" + Quote(err.string()) + "; echo \"rc=$?\"");
    const size_t at = r.out.rfind("rc=");
    if (at != std::string::npos) {
        r.status = std::atoi(r.out.c_str() + at + 3);
        r.out.erase(at);
    }
    r.err = ReadText(err);
    return r;
}

// The driver's escapes undone: \\ \t \n \r \xNN.
inline std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        if (c == 'n') out.push_back('\n');
        else if (c == 't') out.push_back('\t');
        else if (c == 'r') out.push_back('\r');
        else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A live file or folder of a fixture's manifest (tests/fixtures/README.md).
struct LiveManifestEntry {
    std::string type, size, sha, path;
};

inline std::vector<LiveManifestEntry> ManifestLiveEntries(const std::filesystem::path& manifest) {
    std::vector<LiveManifestEntry> out;
    std::ifstream in(manifest);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string state;
        LiveManifestEntry e;
        std::getline(f, state, '\t');
        std::getline(f, e.type, '\t');
        std::getline(f, e.size, '\t');
        std::getline(f, e.sha, '\t');
        std::getline(f, e.path);
        if (state == "live") out.push_back(e);
    }
    return out;
}

}  // namespace morvane::test

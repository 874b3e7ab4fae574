#pragma once
// The files of make_typed_files.py: pictures, sounds and movies made by PIL,
// ImageMagick, jpegtran, sox and ffmpeg, documents by LibreOffice, zip and
// qpdf, and the layouts only our own writers make (MP3 frames, MP4 boxes,
// PDF updates, ZIP packages). Made once per build tree and script version
// (the test processes of this folder share them; a set with a tool missing
// is not kept), else once per test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileBytes.h"
#include "Sha256.h"
#include "TestPaths.h"

namespace morvane::test {

struct TypedFile {
    std::string name;
    uint16_t typeCode = 0;
    std::string extension;  // what the find is named
    std::string maker;
    std::vector<uint8_t> bytes;
};

class TypedFiles {
public:
    // Made on first use (with the 64 MiB videos); what could not be made is
    // in Missing().
    static const TypedFiles& Get() {
        static const std::unique_ptr<TypedFiles> files(new TypedFiles);
        return *files;
    }
    ~TypedFiles() {
        std::error_code ec;
        if (!m_made.empty()) std::filesystem::remove_all(m_made, ec);
    }
    bool Ran() const { return m_ran; }
    const std::vector<TypedFile>& Files() const { return m_files; }
    const std::string& Missing() const { return m_missing; }
    const TypedFile* Find(const std::string& name) const {
        for (const TypedFile& f : m_files)
            if (f.name == name) return &f;
        return nullptr;
    }

private:
    TypedFiles() {
        const auto script = SourceDir() / "tests" / "signatures" / "make_typed_files.py";
        const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        const auto make = [&](const std::filesystem::path& dir) {
            const CommandRun run = RunShell(python + " '" + script.string() + "' '" + dir.string() + "' --big");
            if (run.status != 0) m_missing = "make_typed_files.py failed: " + run.output;
            return run.status == 0;
        };
        std::filesystem::path dir = Shared(make);
        if (dir.empty()) {
            if (!m_missing.empty() || !make(m_dir.path())) return;
            dir = m_dir.path();
        }
        m_ran = true;
        std::ifstream manifest(dir / "manifest.tsv");
        std::string line;
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            TypedFile f;
            std::string code;
            std::getline(fields, f.name, '\t');
            std::getline(fields, code, '\t');
            if (f.name == "missing") {
                m_missing += (m_missing.empty() ? "" : ", ") + code;
                continue;
            }
            f.typeCode = static_cast<uint16_t>(std::stoi(code));
            std::getline(fields, f.extension, '\t');
            std::getline(fields, f.maker);
            f.bytes = ReadBytes(dir / f.name);
            m_files.push_back(std::move(f));
        }
    }

    // The set kept in the build tree for this version of the script, made
    // there under a lock when absent; empty when it cannot be kept (no build
    // tree, a tool missing, the lock not had within 15 minutes) or the
    // script failed (m_missing then says why).
    template <class Make>
    std::filesystem::path Shared(const Make& make) {
        std::error_code ec;
        const auto script = SourceDir() / "tests" / "signatures" / "make_typed_files.py";
        const std::string text = ReadText(script);
        if (text.empty()) return {};
        const auto root = BinaryDir() / "typed-files";
        std::filesystem::create_directories(root, ec);
        if (ec) return {};
        const std::string key = Sha256Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).substr(0, 16);
        const auto dir = root / key;
        const auto kept = [&] { return std::filesystem::exists(dir / "manifest.tsv", ec); };
        if (kept()) return dir;
        const int lock = ::open((root / (key + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0) return {};
        bool locked = false;
        for (int i = 0; i < 900 * 5 && !(locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::filesystem::path out;
        if (locked && kept()) {
            out = dir;
        } else if (locked) {
            const auto work = root / (key + ".making." + std::to_string(::getpid()));
            std::filesystem::remove_all(work, ec);
            std::filesystem::create_directories(work, ec);
            if (!ec && make(work)) {
                if (ReadText(work / "manifest.tsv").find("missing\t") != std::string::npos) {
                    // Used by this process only: a later run may have the tool.
                    m_made = work;
                    out = work;
                } else if (std::filesystem::rename(work, dir, ec); !ec) {
                    out = dir;
                }
            }
            if (out != work) std::filesystem::remove_all(work, ec);
        }
        ::close(lock);
        return out;
    }
    static std::string ReadText(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir m_dir;
    std::filesystem::path m_made;  // a set made in the build tree for this process only
    bool m_ran = false;
    std::vector<TypedFile> m_files;
    std::string m_missing;
};

// Skips (fails under CI) a test whose files could not all be made.
#define REQUIRE_TYPED_FILES()                                                                     \
    do {                                                                                          \
        const auto& typed_ = ::morvane::test::TypedFiles::Get();                                  \
        if (!typed_.Ran()) FAIL() << typed_.Missing();                                            \
        if (!typed_.Missing().empty()) SKIP_UNLESS_CI() << "not installed: " << typed_.Missing(); \
    } while (0)

}  // namespace morvane::test

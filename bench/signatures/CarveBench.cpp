// Raw carving beside PhotoRec on one corpus image: a FAT32 volume (4 KiB
// clusters) that held sets of files of the types raw recovery sizes, made by
// tests/signatures/make_typed_files.py (the real tools and our own writers;
// the first set with the 64 MiB videos), all deleted. Both carve the volume
// and write what they find: scan-image's Raw Recovery with its saver, and
// PhotoRec (package testdisk) over the whole image. Prints, for each, the
// files written, how many of the deleted files came back byte for byte (and
// whole with slack after them), per type and in all, and the time taken.
//   bench_carve [WORKDIR] [SETS]
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace fs = std::filesystem;

namespace {

struct Original {
    std::string type;  // its extension
    fs::path path;
    uint64_t size = 0;
};

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Slurp(const fs::path& p, uint64_t limit = ~uint64_t{0}) {
    std::ifstream in(p, std::ios::binary);
    std::string s;
    std::error_code ec;
    const uint64_t size = std::min<uint64_t>(fs::file_size(p, ec), limit);
    s.resize(ec ? 0 : size);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

double Timed(const std::string& cmd, int& rc) {
    const auto t0 = std::chrono::steady_clock::now();
    rc = std::system(cmd.c_str());
    return morvane::bench::BenchSeconds(t0, std::chrono::steady_clock::now());
}

// What one carver wrote, compared with the originals.
struct Score {
    size_t written = 0;
    std::map<std::string, size_t> exact, slack;  // by type
    size_t allExact = 0, allSlack = 0;
};

Score Compare(const fs::path& out, const std::vector<Original>& originals) {
    Score score;
    // Saved files by size, and by their first 4 KiB for the prefix check.
    std::multimap<uint64_t, fs::path> bySize;
    std::multimap<std::string, fs::path> byHead;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
        if (!e.is_regular_file() || e.path().filename() == "report.xml") continue;
        ++score.written;
        bySize.emplace(e.file_size(), e.path());
        byHead.emplace(Slurp(e.path(), 4096), e.path());
    }
    for (const Original& o : originals) {
        const std::string whole = Slurp(o.path);
        bool exact = false, slack = false;
        auto [a, b] = bySize.equal_range(o.size);
        for (auto it = a; it != b && !exact; ++it) exact = Slurp(it->second) == whole;
        if (!exact) {
            auto [c, d] = byHead.equal_range(whole.substr(0, 4096));
            for (auto it = c; it != d && !slack; ++it)
                slack = fs::file_size(it->second) > o.size && Slurp(it->second, o.size) == whole;
            if (whole.size() < 4096) {
                // A head shorter than 4 KiB: any longer file that begins with it.
                for (const auto& [size, p] : bySize)
                    if (!slack && size > o.size && Slurp(p, o.size) == whole) slack = true;
            }
        }
        if (exact) ++score.exact[o.type], ++score.allExact;
        if (exact || slack) ++score.slack[o.type], ++score.allSlack;
    }
    return score;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_carve";
    const int sets = argc > 2 ? std::atoi(argv[2]) : 6;
    const fs::path script = fs::path(MORVANE_SOURCE_DIR) / "tests" / "signatures" / "make_typed_files.py";
    fs::create_directories(dir);

    // The corpus: sets of typed files, kept between runs.
    std::vector<Original> originals;
    std::map<std::string, size_t> perType;
    uint64_t bytes = 0;
    std::string copy;
    const fs::path img = dir / "corpus-fat32.img";
    for (int s = 0; s < sets; ++s) {
        const fs::path set = dir / ("set" + std::to_string(s));
        if (!fs::exists(set / "manifest.tsv")) {
            fs::create_directories(set);
            const std::string cmd = "/usr/bin/python3 " + Quote(script.string()) + " " + Quote(set.string()) +
                                    " --seed " + std::to_string(s) + (s == 0 ? " --big" : "");
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "make_typed_files.py failed for set %d\n", s);
                return 1;
            }
        }
        std::ifstream manifest(set / "manifest.tsv");
        std::string line, files;
        while (std::getline(manifest, line)) {
            std::istringstream f(line);
            std::string name, code, ext;
            std::getline(f, name, '\t');
            std::getline(f, code, '\t');
            std::getline(f, ext, '\t');
            if (name == "missing") {
                std::printf("set %d: not installed: %s\n", s, code.c_str());
                continue;
            }
            Original o{ext, set / name, fs::file_size(set / name)};
            for (char& c : o.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            bytes += o.size;
            ++perType[o.type];
            originals.push_back(o);
            files += " " + Quote(o.path.string());
        }
        copy += " && mmd -i " + Quote(img.string()) + " ::/set" + std::to_string(s) + " && mcopy -i " +
                Quote(img.string()) + files + " ::/set" + std::to_string(s) + "/";
    }
    // Room for the files in 4 KiB clusters, and as much again free.
    const uint64_t kib = (bytes / 1024 + originals.size() * 4) * 2 + 65536;
    if (!fs::exists(img)) {
        std::string cmd = "export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 32 -s 8 " + Quote(img.string()) + " " +
                          std::to_string(kib) + " >/dev/null" + copy;
        for (int s = 0; s < sets; ++s) cmd += " && mdeltree -i " + Quote(img.string()) + " ::/set" + std::to_string(s);
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not build the image (mkfs.fat and mtools needed)\n");
            fs::remove(img);
            return 1;
        }
    }
    const double mb = static_cast<double>(fs::file_size(img)) / (1 << 20);
    std::printf("corpus: %zu deleted files, %.1f MB, on a %.0f MiB FAT32 volume (4 KiB clusters)\n", originals.size(),
                bytes / 1e6, mb);

    int rc = 0;
    const double cs = Timed("cat " + Quote(img.string()) + " > /dev/null", rc);
    std::printf("cat image            %8.3f s\n", cs);

    const fs::path ours = dir / "raw";
    fs::remove_all(ours);
    const double os = Timed(std::string(SCAN_IMAGE_PATH) + " " + Quote(img.string()) + " --mode raw --save " +
                                Quote(ours.string()) + " > " + Quote((dir / "raw.txt").string()) + " 2>&1",
                            rc);
    Score o = Compare(ours, originals);
    std::printf("raw carving (scan-image --mode raw --save)  %8.3f s  exit %d\n", os, WEXITSTATUS(rc));

    Score p;
    double ps = 0;
    const bool havePhotorec = std::system("command -v photorec >/dev/null 2>&1") == 0;
    if (havePhotorec) {
        const fs::path out = dir / "photorec";
        fs::remove_all(out);
        fs::create_directories(out);
        ps = Timed("cd " + Quote(out.string()) + " && photorec /d " + Quote((out / "recup").string()) + " /cmd " +
                       Quote(img.string()) +
                       " partition_none,options,mode_ext2,fileopt,everything,enable,wholespace,search"
                       " > /dev/null 2>&1",
                   rc);
        p = Compare(out, originals);
        std::printf("photorec /cmd (whole image, every type)    %8.3f s  exit %d\n", ps, WEXITSTATUS(rc));
    } else {
        std::printf("photorec             not installed (package testdisk)\n");
    }

    std::printf("\n%-6s %6s   %-22s %-22s\n", "type", "files", "raw: exact / +slack", "photorec: exact / +slack");
    for (const auto& [type, n] : perType) {
        std::printf("%-6s %6zu   %6zu / %-13zu %6zu / %zu\n", type.c_str(), n, o.exact[type], o.slack[type],
                    p.exact[type], p.slack[type]);
    }
    std::printf("%-6s %6zu   %6zu / %-13zu %6zu / %zu\n", "all", originals.size(), o.allExact, o.allSlack, p.allExact,
                p.allSlack);
    std::printf("files written: raw %zu, photorec %zu\n", o.written, p.written);
    if (havePhotorec && ps > 0) std::printf("raw carving time / photorec time: %.2f\n", os / ps);
    return 0;
}

// Raw carving beside PhotoRec on one corpus image: a FAT32 volume (4 KiB
// clusters) that held sets of files of the types raw recovery sizes, made by
// tests/signatures/make_typed_files.py (the real tools and our own writers;
// the first set with the 64 MiB videos), all deleted. Both carve the volume
// and write what they find: scan-image's Raw Recovery with its saver, and
// PhotoRec (package testdisk) over the whole image. Prints, for each, the
// files written, how many of the deleted files came back byte for byte (and
// whole with slack after them), per type and in all, and the time taken.
//   bench_carve [WORKDIR] [SETS]
// With "fragmented": used, fragmented FAT32, exFAT and NTFS volumes of the
// sets without the large videos (make_fragmented.py: live fillers, every
// other one deleted, the files written into the holes between live data,
// deleted, part of their space written over), each carved over its free
// space by both. For each: the files written, the deleted files that came
// back exact, finds of a deleted file that are not it but were reported
// partly recovered (cut and reported), and those written as whole
// ("Saved") that are not (PhotoRec reports no cut file: each of its finds
// that is not exact counts there), and the time.
//   bench_carve WORKDIR SETS fragmented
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

// The saved files the log of scan-image --log names as partly recovered:
// a line "- PATH" under the output folder, then "- [Partially Recovered]"
// before the next such line.
std::set<fs::path> PartlyRecovered(const fs::path& log, const fs::path& out) {
    std::set<fs::path> partly;
    std::ifstream in(log);
    const std::string prefix = "- " + out.string() + "/";
    fs::path current;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the log's lines end CR LF
        if (line.rfind(prefix, 0) == 0) current = line.substr(2);
        else if (!current.empty() && line.find("[Partially Recovered]") != std::string::npos) partly.insert(current);
    }
    return partly;
}

// Finds of the deleted files on a fragmented volume: a written file is a
// find of an original when its first bytes (up to 4 KiB) are the
// original's.
struct Finds {
    size_t written = 0, exact = 0, cut = 0, wrong = 0, other = 0;
};

Finds Judge(const fs::path& out, const std::vector<Original>& originals, const std::set<fs::path>& partly) {
    Finds f;
    std::vector<std::string> heads;
    for (const Original& o : originals) heads.push_back(Slurp(o.path, 4096));
    std::set<size_t> exactOriginals;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
        if (!e.is_regular_file() || e.path().filename() == "report.xml") continue;
        ++f.written;
        const std::string head = Slurp(e.path(), 4096);
        bool matched = false, exact = false;
        for (size_t i = 0; i < originals.size() && !exact; ++i) {
            const size_t n = std::min(head.size(), heads[i].size());
            if (n == 0 || head.compare(0, n, heads[i], 0, n) != 0) continue;
            matched = true;
            if (e.file_size() == originals[i].size && Slurp(e.path()) == Slurp(originals[i].path)) {
                exact = true;
                exactOriginals.insert(i);
            }
        }
        if (exact) continue;
        if (!matched) ++f.other;
        else if (partly.count(e.path())) ++f.cut;
        else ++f.wrong;
    }
    f.exact = exactOriginals.size();
    return f;
}

int RunFragmented(const fs::path& dir, const std::vector<Original>& originals) {
    const fs::path script = fs::path(MORVANE_SOURCE_DIR) / "bench" / "signatures" / "make_fragmented.py";
    std::string files;
    for (const Original& o : originals) files += " " + Quote(o.path.string());
    const bool havePhotorec = std::system("command -v photorec >/dev/null 2>&1") == 0;
    std::printf("\n%-7s %6s | %-40s | %-40s\n", "volume", "files", "raw: written exact cut wrong other  time",
                "photorec: written exact wrong other  time");
    int seed = 1;
    for (const char* fsName : {"fat32", "exfat", "ntfs"}) {
        const fs::path img = dir / ("fragmented-" + std::string(fsName) + ".img");
        if (!fs::exists(img)) {
            const std::string cmd = "/usr/bin/python3 " + Quote(script.string()) + " " + fsName + " " +
                                    Quote(img.string()) + " " + std::to_string(seed) + files + " > /dev/null";
            if (std::system(cmd.c_str()) != 0) {
                std::printf("%-7s could not be built (mkfs.fat and mtools, mkfs.exfat, exfat-fuse and losetup, "
                            "mkntfs and ntfs-3g needed)\n",
                            fsName);
                fs::remove(img);
                continue;
            }
        }
        ++seed;
        int rc = 0;
        const fs::path ours = dir / ("raw-" + std::string(fsName));
        const fs::path log = dir / ("raw-" + std::string(fsName) + ".txt");
        fs::remove_all(ours);
        const double os = Timed(std::string(SCAN_IMAGE_PATH) + " " + Quote(img.string()) + " --mode raw --log --save " +
                                    Quote(ours.string()) + " > " + Quote(log.string()) + " 2>&1",
                                rc);
        const Finds o = Judge(ours, originals, PartlyRecovered(log, ours));
        Finds p;
        double ps = 0;
        if (havePhotorec) {
            const fs::path out = dir / ("photorec-" + std::string(fsName));
            fs::remove_all(out);
            fs::create_directories(out);
            ps = Timed("cd " + Quote(out.string()) + " && photorec /d " + Quote((out / "recup").string()) + " /cmd " +
                           Quote(img.string()) + " fileopt,everything,enable,freespace,search > /dev/null 2>&1",
                       rc);
            p = Judge(out, originals, {});
        }
        std::printf("%-7s %6zu | %7zu %5zu %3zu %5zu %5zu %7.2fs | %7zu %5zu %5zu %5zu %7.2fs\n", fsName,
                    originals.size(), o.written, o.exact, o.cut, o.wrong, o.other, os, p.written, p.exact, p.wrong,
                    p.other, ps);
    }
    std::printf("exact: deleted files back byte for byte; cut: finds of one reported partly recovered; wrong: finds\n"
                "of one written as whole that are not it; other: written files that begin no deleted file.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_carve";
    const int sets = argc > 2 ? std::atoi(argv[2]) : 6;
    // Fragmented volumes: the sets without the large videos.
    const bool fragmented = argc > 3 && std::string(argv[3]) == "fragmented";
    const fs::path script = fs::path(MORVANE_SOURCE_DIR) / "tests" / "signatures" / "make_typed_files.py";
    fs::create_directories(dir);

    // The corpus: sets of typed files, kept between runs.
    std::vector<Original> originals;
    std::map<std::string, size_t> perType;
    uint64_t bytes = 0;
    std::string copy;
    const fs::path img = dir / "corpus-fat32.img";
    for (int s = fragmented ? 1 : 0; s < sets + (fragmented ? 1 : 0); ++s) {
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
    if (fragmented) return RunFragmented(dir, originals);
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

// The PST and DBX file search over a generated tree of 200,000 entries
// (200 folders of 999 empty files and a sub-folder each, one file in 250 a
// ".pst" or ".DBX"), beside find(1) doing the same walk in the same run.
// Prints entries per second of each (a table; not a test).
//   bench_mail_search [entries]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "email/MailFileSearch.h"
#include "platform/Paths.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

constexpr int kBenchFilesPerFolder = 999;
constexpr int kBenchMatchEvery = 250;

std::string BenchName(const char* prefix, int n, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%d%s", prefix, n, suffix);
    return text;
}

// Folders nest two deep: dN/ with files and eN/ below it, so the walk
// descends as well as reads.
uint64_t BuildTree(const fs::path& root, uint64_t entries) {
    uint64_t made = 0;
    for (int folder = 0; made < entries; ++folder) {
        const fs::path dir = root / BenchName("d", folder, "");
        fs::create_directories(dir / "e");
        made += 2;
        for (int i = 0; i < kBenchFilesPerFolder && made < entries; ++i, ++made) {
            const char* suffix = (i % kBenchMatchEvery != 0) ? "" : (folder % 2) ? ".DBX" : ".pst";
            const std::string name = BenchName("f", i, suffix);
            const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    return made;
}

double Seconds(BenchClock::time_point since) {
    return std::chrono::duration<double>(BenchClock::now() - since).count();
}

morvane::MailSearchStats OurSearch(const fs::path& root, uint64_t& found) {
    morvane::MailSearchControl control;
    found = 0;
    morvane::MailSearchStats total;
    for (morvane::MailFileKind kind : {morvane::MailFileKind::Pst, morvane::MailFileKind::Dbx}) {
        const auto s = morvane::SearchMailFiles(root.string(), kind, control,
                                                [&](const morvane::FoundMailFile&) { ++found; });
        total.entries += s.entries;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t want = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    morvane::PrivateTempDir tmp("vornhal-bench-mail-");
    if (!tmp.Valid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const fs::path root = tmp.Path() / "tree";
    auto t0 = BenchClock::now();
    const uint64_t entries = BuildTree(root, want);
    std::printf("tree: %llu entries in %.2f s (%s)\n", static_cast<unsigned long long>(entries), Seconds(t0),
                root.c_str());

    uint64_t found = 0;
    OurSearch(root, found);  // warm the caches for both

    t0 = BenchClock::now();
    const morvane::MailSearchStats ours = OurSearch(root, found);
    const double ourSeconds = Seconds(t0);

    // find walks once for both suffixes; ours walks once per kind, so its
    // entry count is twice the tree.
    const std::string command = "find '" + root.string() + "' -iname '*.pst' -o -iname '*.dbx' | wc -l";
    t0 = BenchClock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    unsigned long long findFound = 0;
    if (!pipe || std::fscanf(pipe, "%llu", &findFound) != 1) findFound = 0;
    if (pipe) ::pclose(pipe);
    const double findSeconds = Seconds(t0);

    std::printf("%-28s %12s %10s %14s %8s\n", "walker", "entries", "seconds", "entries/s", "found");
    std::printf("%-28s %12llu %10.3f %14.0f %8llu\n", "SearchMailFiles (pst + dbx)",
                static_cast<unsigned long long>(ours.entries), ourSeconds,
                ourSeconds > 0 ? static_cast<double>(ours.entries) / ourSeconds : 0.0,
                static_cast<unsigned long long>(found));
    std::printf("%-28s %12llu %10.3f %14.0f %8llu\n", "find -iname (one walk)",
                static_cast<unsigned long long>(entries), findSeconds,
                findSeconds > 0 ? static_cast<double>(entries) / findSeconds : 0.0, findFound);
    return found == findFound ? 0 : 2;
}

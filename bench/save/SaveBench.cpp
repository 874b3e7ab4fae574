// bench_save IMAGE [OUTDIR] [ROUNDS]: scans the image's first volume
// (Quick), saves every found file to a local folder, plain and as one ZIP
// archive, and prints MB/s beside The Sleuth Kit's icat extracting the same
// live files. The plain save and `tsk_recover -a` (every live file, one
// process) take turns ROUNDS times (3 unless given), each with the time per
// file: the save writes the deleted files too, tsk_recover only live ones.
// Beside the wall time, the CPU time (user and system) each side spent,
// which a busy machine disturbs less. ROUNDS 0: the plain save alone, once
// (for a profiler). icat runs one process per file, so it is left out past kMaxIcatFiles.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "SaveTestSupport.h"
#include "app/SaveHost.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr size_t kMaxIcatFiles = 5000;

void Print(const char* what, uint64_t bytes, double seconds, int files) {
    std::printf("%-28s %8d files %10.2f MiB %8.3f s %9.1f MB/s %8.1f us/file\n", what, files, bytes / 1048576.0,
                seconds, seconds > 0 ? bytes / 1e6 / seconds : 0.0, files > 0 ? seconds * 1e6 / files : 0.0);
}

// CPU seconds (user and system) so far of this process, or of its waited-for
// children.
double CpuSeconds(int who) {
    struct rusage u {};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PrintCpu(double seconds, int files) {
    std::printf("%-28s %8.3f s CPU %8.1f us/file\n", "", seconds, files > 0 ? seconds * 1e6 / files : 0.0);
}

// The middle of a list of figures, and its spread, as "median (min-max)".
std::string Spread(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", median, v.front(), v.back());
    return text;
}

struct FolderTotals {
    int files = 0;
    uint64_t bytes = 0;
};

FolderTotals CountFiles(const fs::path& folder) {
    FolderTotals t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        ++t.files;
        t.bytes += it->file_size(ec);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_save IMAGE [OUTDIR]\n");
        return 2;
    }
    const fs::path image = fs::absolute(argv[1]);
    const fs::path out = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "bench_save_out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);

    AppState app;
    if (!ScanFixture(app, image, SCAN_QUICK)) {
        std::fprintf(stderr, "bench_save: nothing found on %s\n", image.c_str());
        return 1;
    }
    // ROUNDS 0: the plain save once and nothing else (for a profiler).
    const bool saveOnly = argc > 3 && std::atoi(argv[3]) == 0;
    const int rounds = saveOnly ? 1 : argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    NullScanProgress progress;
    RecordingQuestionSink questions(ANSWER_CANCEL);
    const bool haveTsk = !RunCommand("command -v tsk_recover").empty();
    // us per file of each round, wall and CPU: ours (plain files), tsk_recover.
    std::vector<double> oursWall, oursCpu, tskWall, tskCpu;
    for (int round = 0; round < rounds; ++round) {
        for (int zip = 0; zip < (round == 0 && !saveOnly ? 2 : 1); ++zip) {
            SaveRequest r;
            const fs::path dest = out / (zip ? "zip" : "plain");
            fs::remove_all(dest, ec);
            r.m_szSaveDestPath = dest.string();
            r.m_nSaveDestKind = SAVE_DEST_LOCAL;
            r.m_bSaveZip = zip;
            r.m_nZipMode = ZIP_SINGLE_FILE;
            SaveRunTotals totals;
            const double c0 = CpuSeconds(RUSAGE_SELF);
            const auto t0 = Clock::now();
            SaveAllFound(SaveJobOf(app, r), progress, questions, &totals);
            const auto t1 = Clock::now();
            const double c1 = CpuSeconds(RUSAGE_SELF);
            const int files = totals.recovered + totals.partial;
            Print(zip ? "save (Recovered Data.zip)" : "save (plain files)", totals.bytes, Seconds(t0, t1), files);
            PrintCpu(c1 - c0, files);
            if (!zip && files > 0) {
                oursWall.push_back(Seconds(t0, t1) * 1e6 / files);
                oursCpu.push_back((c1 - c0) * 1e6 / files);
            }
        }
        if (saveOnly) {
            fs::remove_all(out, ec);
            return 0;
        }
        if (!haveTsk) {
            if (round == 0) std::printf("tsk_recover not found: no peer figure\n");
            continue;
        }
        const fs::path tskOut = out / "tsk_recover";
        fs::remove_all(tskOut, ec);
        fs::create_directories(tskOut);
        const double c0 = CpuSeconds(RUSAGE_CHILDREN);
        const auto t0 = Clock::now();
        RunCommand("tsk_recover -a " + ShellQuote(image.string()) + " " + ShellQuote(tskOut.string()) +
                   " >/dev/null 2>&1");
        const auto t1 = Clock::now();
        const double c1 = CpuSeconds(RUSAGE_CHILDREN);
        const FolderTotals tsk = CountFiles(tskOut);
        Print("tsk_recover -a (live only)", tsk.bytes, Seconds(t0, t1), tsk.files);
        PrintCpu(c1 - c0, tsk.files);
        if (tsk.files > 0) {
            tskWall.push_back(Seconds(t0, t1) * 1e6 / tsk.files);
            tskCpu.push_back((c1 - c0) * 1e6 / tsk.files);
        }
    }
    // The rounds side by side: a shared machine moves single figures a lot.
    std::printf("us/file over %d round(s), median (min-max): save wall %s CPU %s; tsk_recover -a wall %s CPU %s\n",
                rounds, Spread(oursWall).c_str(), Spread(oursCpu).c_str(), Spread(tskWall).c_str(),
                Spread(tskCpu).c_str());

    // icat of every live regular file that fls lists: the peer's speed.
    const std::string list = RunCommand("fls -r -F -u " + ShellQuote(image.string()) + " 2>/dev/null");
    std::vector<std::string> inodes;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos) end = list.size();
        const std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        const size_t a = line.find(' '), b = line.find(':');
        if (a == std::string::npos || b == std::string::npos || b < a) continue;
        std::string inode = line.substr(a + 1, b - a - 1);
        if (auto star = inode.find("* "); star != std::string::npos) inode = inode.substr(star + 2);
        inodes.push_back(inode);
    }
    if (inodes.size() > kMaxIcatFiles) {
        std::printf("icat left out: %zu files, one process each\n", inodes.size());
        fs::remove_all(out, ec);
        return 0;
    }
    const fs::path icatOut = out / "icat";
    fs::create_directories(icatOut);
    const auto t0 = Clock::now();
    int n = 0;
    for (const std::string& inode : inodes)
        RunCommand("icat " + ShellQuote(image.string()) + " " + ShellQuote(inode) + " > " +
                   ShellQuote((icatOut / std::to_string(n++)).string()));
    const auto t1 = Clock::now();
    uint64_t bytes = 0;
    for (auto& e : fs::directory_iterator(icatOut)) bytes += e.file_size();
    Print("icat (one process per file)", bytes, Seconds(t0, t1), n);
    fs::remove_all(out, ec);
    return 0;
}

// bench_pst_export [--file PST] [--runs N] [--dir DIR] [--pst-image PATH]
// A PST (enron.pst from the build tree unless --file) exported to EML by
// pst-image (`--export eml`) and by `readpst -e` on the same file, N times
// each (default 7; readpst also with -j 0, in one process), taking turns, the file in the page cache; then
// pst-image's listing alone (the reading without the export). Prints, for
// each, the best and median wall time, the CPU time of the best run (user +
// system, children included), the peak RSS and the files and bytes written,
// and how our export's best time compares with readpst's (a table; not a
// test). --pst-image runs another build of the tool (an older one, to
// compare).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "BenchSupport.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::bench::BenchSeconds;
using morvane::bench::ExecWithLog;

namespace {

struct ExportBenchRun {
    bool ok = false;  // started and exited with status 0
    int status = -1;  // exit code, or 128 + signal
    double wall = 0;
    double cpu = 0;  // user + system of the child and the children it reaped
    long maxRssKiB = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// Runs argv with stdin from /dev/null and its output in logPath; measures
// it and what it left under outDir.
ExportBenchRun ExportBenchExec(const std::vector<std::string>& argv, const std::string& logPath,
                               const fs::path& outDir) {
    ExportBenchRun run;
    std::fflush(stdout);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        ExecWithLog(argv, logPath);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.wall = BenchSeconds(t0, Clock::now());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.ok = run.status == 0;
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.maxRssKiB = usage.ru_maxrss;
    std::error_code ec;
    if (!outDir.empty())
        for (auto it = fs::recursive_directory_iterator(outDir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            ++run.files;
            run.bytes += it->file_size(ec);
        }
    return run;
}

struct ExportBenchTool {
    std::string name;
    std::vector<std::string> argv;  // without the output directory
    bool wantsOut = true;           // the output directory goes last
    std::vector<ExportBenchRun> runs;
};

void ExportBenchRow(const ExportBenchTool& tool) {
    std::vector<ExportBenchRun> good;
    for (const ExportBenchRun& r : tool.runs)
        if (r.ok) good.push_back(r);
    if (good.empty()) {
        std::printf("%-22s failed (exit %d, see its log)\n", tool.name.c_str(),
                    tool.runs.empty() ? -1 : tool.runs.back().status);
        return;
    }
    std::sort(good.begin(), good.end(), [](const auto& a, const auto& b) { return a.wall < b.wall; });
    const ExportBenchRun& best = good.front();
    std::printf("%-22s %8.3f %8.3f %8.3f %9.1f %7llu %9.1f\n", tool.name.c_str(), best.wall,
                good[good.size() / 2].wall, best.cpu, static_cast<double>(best.maxRssKiB) / 1024.0,
                static_cast<unsigned long long>(best.files), static_cast<double>(best.bytes) / (1024.0 * 1024.0));
}

double ExportBenchBest(const ExportBenchTool& tool) {
    double best = 0;
    for (const ExportBenchRun& r : tool.runs)
        if (r.ok && (best == 0 || r.wall < best)) best = r.wall;
    return best;
}

bool ExportBenchHaveReadpst() { return std::system("readpst -V >/dev/null 2>&1") == 0; }

int ExportBenchUsage() {
    std::fprintf(stderr, "usage: bench_pst_export [--file PST] [--runs N] [--dir DIR] [--pst-image PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pst = MORVANE_ENRON_PST;
    std::string pstImage = PST_IMAGE_PATH;
    fs::path dir = "/tmp";
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--file" && i + 1 < argc) {
            pst = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--pst-image" && i + 1 < argc) {
            pstImage = argv[++i];
        } else {
            return ExportBenchUsage();
        }
    }
    if (runs < 1) return ExportBenchUsage();
    std::error_code ec;
    if (!fs::is_regular_file(pst, ec)) {
        std::fprintf(stderr, "%s: no such file (the PST tests fetch enron.pst into the build tree)\n", pst.c_str());
        return 1;
    }
    const fs::path work = dir / ("bench_pst_export." + std::to_string(getpid()));
    fs::create_directories(work, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", work.c_str(), ec.message().c_str());
        return 1;
    }

    std::vector<ExportBenchTool> tools;
    tools.push_back({"pst-image --export eml", {pstImage, pst, "--export", "eml"}, true, {}});
    const bool readpst = ExportBenchHaveReadpst();
    if (readpst) {
        tools.push_back({"readpst -e", {"readpst", "-e", "-q", "-o"}, true, {}});
        tools.push_back({"readpst -e -j 0", {"readpst", "-e", "-j", "0", "-q", "-o"}, true, {}});
    }
    tools.push_back({"pst-image (listing)", {pstImage, pst}, false, {}});

    // One run of each first, unmeasured, so that the file and the programs
    // are in the page cache for every measured run.
    for (int round = 0; round <= runs; ++round) {
        for (ExportBenchTool& tool : tools) {
            const fs::path out = work / "out";
            fs::remove_all(out, ec);
            fs::create_directories(out, ec);
            std::vector<std::string> args = tool.argv;
            if (tool.wantsOut) args.push_back(out.string());
            // readpst takes the output directory before the file.
            if (tool.argv[0] == "readpst") args.push_back(pst);
            const ExportBenchRun run =
                ExportBenchExec(args, (work / (std::to_string(&tool - tools.data()) + ".log")).string(),
                                tool.wantsOut ? out : fs::path());
            if (round > 0) tool.runs.push_back(run);
        }
    }

    std::printf("file:     %s (%.1f MiB)\n", pst.c_str(),
                static_cast<double>(fs::file_size(pst, ec)) / (1024.0 * 1024.0));
    std::printf("tool:     %s\n", pstImage.c_str());
    std::printf("runs:     %d of each, in turn, after one unmeasured run (file in the page cache)\n\n", runs);
    std::printf("%-22s %8s %8s %8s %9s %7s %9s\n", "", "best s", "median s", "cpu s", "peak MiB", "files", "MiB out");
    for (const ExportBenchTool& tool : tools) ExportBenchRow(tool);
    if (!readpst) std::printf("%-22s not installed\n", "readpst -e");
    std::printf(
        "\ncpu: user + system time of the best run, children included (readpst runs folders in parallel "
        "child processes; -j 0: in one); "
        "peak: ru_maxrss from wait4\n");
    const double ours = ExportBenchBest(tools[0]);
    const double theirs = readpst ? ExportBenchBest(tools[1]) : 0;
    if (ours > 0 && theirs > 0)
        std::printf("EML export: %.2fx readpst -e's time (%s)\n", ours / theirs,
                    ours <= theirs ? "at most readpst's" : "slower than readpst");
    fs::remove_all(work, ec);
    return 0;
}

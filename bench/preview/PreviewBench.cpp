// bench_preview [DIR]: a FAT32 volume holding a ZIP archive of 10 000 small
// entries (preview-bench.img in DIR when it is there, else made in DIR or in
// a temporary folder with python3's zipfile, mkfs.vfat and mcopy) is scanned
// (Quick), and the archive's entries are listed as the console's preview
// lists them, through the found-file byte reader. Prints the listing time,
// the rows and the device reads, beside the time of unzip -l on the same
// archive.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "SaveTestSupport.h"
#include "app/FoundFiling.h"
#include "preview/ArchiveList.h"
#include "preview/PreviewFile.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 10000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A tool of dosfstools or mtools by its full path (they live in sbin too).
std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
    return name;
}

bool MakeImage(const fs::path& dir, const fs::path& image) {
    const fs::path zip = dir / "bench.zip";
    const std::string python =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i in range(" +
        std::to_string(kEntries) +
        "):\n"
        "        z.writestr('folder%03d/entry%05d.txt' % (i // 100, i), 'x' * (i % 7))\n";
    const fs::path script = dir / "make-zip.py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs(python.c_str(), f);
        std::fclose(f);
    } else {
        return false;
    }
    int status = 0;
    RunCommand("/usr/bin/python3 " + ShellQuote(script.string()) + " " + ShellQuote(zip.string()), &status);
    if (status != 0) return false;
    RunCommand(Tool("mkfs.vfat") + " -F 32 -C " + ShellQuote(image.string()) + " 65536 >/dev/null 2>&1", &status);
    if (status != 0) return false;
    RunCommand("MTOOLS_SKIP_CHECK=1 " + Tool("mcopy") + " -i " + ShellQuote(image.string()) + " " +
                   ShellQuote(zip.string()) + " ::BENCH.ZIP",
               &status);
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    bool ownDir = false;
    if (argc > 1) {
        dir = fs::absolute(argv[1]);
    } else {
        std::string pattern = (fs::temp_directory_path() / "bench_preview.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("bench_preview: mkdtemp");
            return 1;
        }
        dir = pattern;
        ownDir = true;
    }
    const fs::path image = dir / "preview-bench.img";
    int result = 0;
    if (!fs::exists(image) && !MakeImage(dir, image)) {
        std::fprintf(stderr, "bench_preview: cannot make %s (python3, mkfs.vfat, mcopy)\n", image.c_str());
        result = 1;
    }
    AppState app;
    if (result == 0 && !ScanFixture(app, image, SCAN_QUICK)) {
        std::fprintf(stderr, "bench_preview: nothing found on %s\n", image.c_str());
        result = 1;
    }
    FoundHandle archive = kNoFound;
    FoundList& list = FoundListOf(app);
    for (FoundHandle h = 2; result == 0 && h <= list.Count(); ++h)
        if (list.Name(h) == u"BENCH.ZIP" && !IsFolder(list.Record(h))) archive = h;
    if (result == 0 && archive == kNoFound) {
        std::fprintf(stderr, "bench_preview: BENCH.ZIP was not found on %s\n", image.c_str());
        result = 1;
    }
    if (result == 0) {
        const FoundItem item = list.Record(archive);
        const auto t0 = Clock::now();
        const PreviewScanResults results{nullptr, app.scan.m_pEngineContext.get(), &list, app.source.m_pCurrentDrive};
        const PreviewFileInfo info = MakePreviewFileInfo(results, item, false);
        const std::vector<ArchiveRow> rows = ListArchiveEntries(info, u"BENCH.ZIP");
        const auto t1 = Clock::now();
        std::printf("%-22s %10.4f s %8zu rows %8llu device reads (%llu bytes)\n", "preview listing", Seconds(t0, t1),
                    rows.size(), static_cast<unsigned long long>(info.source ? info.source->DeviceReads() : 0),
                    static_cast<unsigned long long>(item.size));

        // The peer on the archive itself (taken out of the image with mcopy).
        const fs::path zip = dir / "bench-copy.zip";
        int status = 0;
        RunCommand("MTOOLS_SKIP_CHECK=1 " + Tool("mcopy") + " -n -i " + ShellQuote(image.string()) + " ::BENCH.ZIP " +
                       ShellQuote(zip.string()),
                   &status);
        if (status == 0) {
            const auto u0 = Clock::now();
            const std::string out = RunCommand("unzip -l " + ShellQuote(zip.string()) + " 2>/dev/null", &status);
            const auto u1 = Clock::now();
            size_t lines = 0;
            for (char c : out) lines += c == '\n';
            // unzip -l adds three lines of heading and two of totals.
            std::printf("%-22s %10.4f s %8zu rows (exit %d)\n", "unzip -l", Seconds(u0, u1), lines >= 5 ? lines - 5 : 0,
                        status);
        } else {
            std::fprintf(stderr, "bench_preview: mcopy could not copy the archive out\n");
        }
    }
    if (ownDir) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return result;
}

// bench_preview_office [DIR]: a Word document (made by soffice from a few
// pages of text) on a FAT16 volume, scanned, previewed in the console's
// preview pane (offscreen) until its PDF shows. Prints the longest time the
// GUI thread went without running its event loop during the preview, and
// the time to the PDF, beside the time soffice alone takes to convert the
// same document: how long the window stood still while a conversion ran
// on the GUI thread. Not a test; needs soffice, mkfs.vfat and mcopy.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "SaveTestSupport.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/preview/DocumentViewer.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "gui/ui/MessageBox.h"
#include "preview/PreviewFile.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
    return name;
}

// soffice converting `from` in `dir` with a profile of its own; seconds, or
// a negative value when it failed.
double Soffice(const fs::path& dir, const std::string& to, const fs::path& from) {
    QElapsedTimer t;
    t.start();
    int status = 0;
    RunCommand("cd " + ShellQuote(dir.string()) + " && soffice --headless --norestore -env:UserInstallation=" +
                   ShellQuote("file://" + (dir / "profile").string()) + " --convert-to " + to + " " +
                   ShellQuote(from.string()) + " >/dev/null 2>&1",
               &status);
    return status == 0 ? t.nsecsElapsed() / 1e9 : -1;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

bool MakeVolume(const fs::path& dir, const fs::path& image) {
    {
        std::ofstream text(dir / "letter.txt");
        for (int i = 0; i < 400; ++i)
            text << "Paragraph " << i << " of the letter, long enough to wrap over a line or two of the page. \n";
    }
    if (Soffice(dir, "docx", dir / "letter.txt") < 0 || !fs::exists(dir / "letter.docx")) return false;
    int status = 0;
    RunCommand(Tool("mkfs.vfat") + " -C -F 16 " + ShellQuote(image.string()) + " 16384 >/dev/null 2>&1", &status);
    if (status != 0) return false;
    RunCommand("MTOOLS_SKIP_CHECK=1 " + Tool("mcopy") + " -i " + ShellQuote(image.string()) + " " +
                   ShellQuote((dir / "letter.docx").string()) + " ::letter.docx",
               &status);
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    fs::path dir;
    bool ownDir = false;
    if (argc > 1) {
        dir = fs::absolute(argv[1]);
    } else {
        std::string pattern = (fs::temp_directory_path() / "bench_preview_office.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("bench_preview_office: mkdtemp");
            return 1;
        }
        dir = pattern;
        ownDir = true;
    }
    const fs::path image = dir / "office-bench.img";
    int result = 0;
    if (!fs::exists(image) && !MakeVolume(dir, image)) {
        std::fprintf(stderr, "bench_preview_office: cannot make %s (soffice, mkfs.vfat, mcopy)\n", image.c_str());
        result = 1;
    }
    AppState app;
    if (result == 0 && !ScanFixture(app, image, SCAN_QUICK)) {
        std::fprintf(stderr, "bench_preview_office: nothing found on %s\n", image.c_str());
        result = 1;
    }
    FoundHandle document = kNoFound;
    FoundList& list = FoundListOf(app);
    for (FoundHandle h = 2; result == 0 && h <= list.Count(); ++h)
        if (list.Name(h) == u"letter.docx" && !IsFolder(list.Record(h))) document = h;
    if (result == 0 && document == kNoFound) {
        std::fprintf(stderr, "bench_preview_office: letter.docx was not found on %s\n", image.c_str());
        result = 1;
    }
    if (result == 0) {
        CMessageBox::SetAutoAnswer([](CMessageBox&) { return 1; });
        RegisterDocumentViewers();
        CPreviewPane pane(app);
        pane.resize(640, 480);
        pane.show();
        QCoreApplication::processEvents();

        // The probe ticks every millisecond while the event loop runs; the
        // longest gap between ticks is the longest stall, ShowPreview included.
        QElapsedTimer clock;
        qint64 last = 0, longest = 0, longestAt = 0, ticks = 0, call = 0, pdfAt = 0;
        std::vector<std::pair<qint64, qint64>> gaps;  // start, length
        QTimer probe;
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (last) gaps.push_back({last, now - last});
            if (last && now - last > longest) {
                longest = now - last;
                longestAt = last;
            }
            last = now;
            ++ticks;
        });
        bool shown = false;
        QTimer done;
        done.setInterval(5);
        QObject::connect(&done, &QTimer::timeout, [&] {
            shown = pane.ViewerHost()->findChild<CPdfPreview*>() != nullptr;
            if (shown) pdfAt = clock.nsecsElapsed();
            if (shown || pane.CurrentView() != CPreviewPane::View::Viewer ||
                clock.elapsed() > kOfficeConvertTimeoutMs + 5000)
                QCoreApplication::exit(0);
        });
        clock.start();
        probe.start();
        QTimer::singleShot(20, [&] {
            const qint64 before = clock.nsecsElapsed();
            pane.ShowPreview(document);
            call = clock.nsecsElapsed() - before;
            done.start();
        });
        qapp.exec();
        const double toPdf = clock.nsecsElapsed() / 1e9 - 0.02;
        probe.stop();
        pane.ClosePreview();

        // ShowPreview runs inside a tick of its own: its time is a stall too.
        longest = std::max(longest, call);
        std::printf("%-34s %10.1f ms (aim < 100 ms, %lld probe ticks; from %.2f s)\n",
                    "GUI longest stall, Office preview", longest / 1e6, static_cast<long long>(ticks), longestAt / 1e9);
        std::printf("%-34s %10.1f ms\n", "ShowPreview call", call / 1e6);
        // The end: the PDF read and shown (the last half second before it is seen).
        qint64 end = 0;
        size_t over = 0;
        for (const auto& [at, length] : gaps) {
            if (at >= pdfAt - 500000000 && at <= pdfAt) end = std::max(end, length);
            over += length > 100000000;
        }
        std::printf("%-34s %10.1f ms\n", "longest stall as the PDF is shown", end / 1e6);
        std::printf("%-34s %10zu (the machine's load: %s)\n", "stalls over 100 ms", over, LoadAverage().c_str());
        std::printf("%-34s %10.2f s (%s, seen at %.2f s)\n", "preview to its PDF", toPdf,
                    shown ? "PDF shown" : "no PDF", pdfAt / 1e9);
        // The peer: soffice alone on the same document, the stall of a
        // conversion run on the GUI thread.
        const fs::path peer = dir / "peer";
        fs::create_directories(peer);
        fs::copy_file(dir / "letter.docx", peer / "letter.docx", fs::copy_options::overwrite_existing);
        const double alone = Soffice(peer, "pdf", peer / "letter.docx");
        std::printf("%-34s %10.2f s\n", "soffice --convert-to pdf alone", alone);
        if (!shown) result = 1;
    }
    if (ownDir) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return result;
}

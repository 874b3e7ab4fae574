// bench_pst_screen [count]
// The PST recovery screen offscreen over a generated PST whose Inbox holds
// `count` deleted mails (default 10 000): prints the time from showing the
// screen to the end of the listing with the folder's rows filled and its
// first row previewed, the longest time the GUI thread went without running
// its event loop meanwhile (a 1 ms QTimer probe), and the time of a second
// fill of the folder (a click on the root, then on the folder). Exits with 1
// when the screen does not list every mail.
#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItem>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "PstGen.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/PstListModels.h"
#include "gui/email/PstRecoveryScreen.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/MessageBox.h"
#include "pst/PstKindDetect.h"
#include "pst/PstScanner.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Runs events until done() holds; false after a minute.
template <class F>
bool BenchScreenWait(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 60000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    CZOKRAApp app(argc, argv);
    CMessageBox::SetAutoAnswer([](CMessageBox&) { return static_cast<int>(IDOK); });

    char pattern[] = "/tmp/bench-pst-screen-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path source = dir / "bench.pst";

    QElapsedTimer gen;
    gen.start();
    test::PstGenSpec spec;
    test::PstGenFolder inbox{"Inbox", "IPF.Note", {}, {}, 0};
    for (int i = 0; i < count; ++i) {
        test::PstGenMessage m;
        m.subject = "Deleted mail " + std::to_string(i);
        m.senderName = "Sender " + std::to_string(i % 97);
        m.body = "Body of mail " + std::to_string(i);
        m.recipients = {{"Reader", "reader@example.test", 1}};
        inbox.messages.push_back(std::move(m));
    }
    spec.folders = {inbox};
    std::string error;
    test::PstGenReport report;
    if (!test::Write(source, spec, error, &report)) {
        std::fprintf(stderr, "generator: %s\n", error.c_str());
        return 1;
    }
    for (uint32_t nid : report.messageNids)
        if (!test::HideNode(source, test::PstGenFormat::Unicode, report, nid, error)) {
            std::fprintf(stderr, "delete: %s\n", error.c_str());
            return 1;
        }
    std::printf("source: %d deleted mails, %.1f MB, made in %.1f s\n", count, report.fileSize / 1e6,
                gen.elapsed() / 1e3);

    EmailSession session;
    pst::PstRecoveryState& s = session.pst;
    s.m_strPstSource = source.string();
    s.m_bPstListPending = 1;
    s.BeginPstLog();
    s.m_nPstKind = pst::DetectPstKind(s.m_strPstSource).kind;
    QElapsedTimer scan;
    scan.start();
    if (!pst::CPstScannerUnicode().ScanFile(s.m_indexUnicode, s.m_strPstSource, nullptr, &error)) {
        std::fprintf(stderr, "scan: %s\n", error.c_str());
        return 1;
    }
    std::printf("raw scan: %.1f ms\n", scan.nsecsElapsed() / 1e6);
    session.m_strPstBaseName = "bench";
    session.m_strEmailTempFolder = dir / "vornDelTemp";

    CMSOutlookDlg screen(app, session);
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last) longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    probe.start();
    screen.show();
    const bool listed = BenchScreenWait(
        [&] { return screen.ListingDone() && screen.Idle() && screen.PreviewsShown() >= 1; });
    const qint64 filled = clock.nsecsElapsed();
    probe.stop();
    const int rows = screen.ItemModel()->rowCount();
    std::printf("listing to rows filled and first preview: %.1f ms (%d rows, %s)\n", filled / 1e6, rows,
                listed ? "done" : "timed out");
    std::printf("GUI thread longest stall meanwhile: %.1f ms\n", longest / 1e6);

    // A second fill: the root, then the folder again.
    QStandardItem* folder = nullptr;
    for (QStandardItem* up = screen.RootItem(); up && up->rowCount() > 0;) {
        up = up->child(0);
        if (up->text().startsWith(QStringLiteral("Inbox"))) folder = up;
    }
    if (folder) {
        screen.m_tree->setCurrentIndex(screen.RootItem()->index());
        BenchScreenWait([&] { return screen.Idle(); });
        QElapsedTimer refill;
        refill.start();
        screen.m_tree->setCurrentIndex(folder->index());
        BenchScreenWait([&] { return screen.Idle() && screen.ItemModel()->rowCount() == count; });
        std::printf("refill of the folder (%d rows): %.1f ms\n", screen.ItemModel()->rowCount(),
                    refill.nsecsElapsed() / 1e6);
        QElapsedTimer sort;
        sort.start();
        screen.OnColumnClick(PST_COL_SUBJECT);
        std::printf("sort of those rows by subject: %.1f ms\n", sort.nsecsElapsed() / 1e6);
    }
    screen.OnClose();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return listed && rows == count ? 0 : 1;
}

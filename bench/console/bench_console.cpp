// Opens the recovery console on a test engine that files a million items
// (1000 folders, 999 000 files) and prints the longest time the GUI thread
// went without running its event loop while the results arrived, plus the
// time to the end of the scan and the first fill of a 999-row folder.
//   QT_QPA_PLATFORM=offscreen bench_console [files]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "TestEngine.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/console/FileListModel.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/ui/MessageBox.h"
#include "scan/FoundList.h"

using namespace morvane;

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication qapp(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 999000;
    CMessageBox::SetAutoAnswer([](CMessageBox&) { return static_cast<int>(IDNO); });

    AppState app;
    DriveNode node;
    node.kind = NODE_VOLUME;
    VolumeDetail v;
    v.fsCode = FS_CODE_FAT32;
    v.rootPath = "/dev/bench1";
    v.label = "Bench";
    v.typeText = "FIXED";
    node.detail = v;
    app.source.m_pCurrentDrive = &node;
    app.scan.m_nScanMode = SCAN_QUICK;
    test::TestEngine::folders = 1000;
    test::TestEngine::files = files;
    test::TestEngine::Register();

    CRecoveryConsole console(app);
    QElapsedTimer clock;
    qint64 last = 0, longest = 0, ticks = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last) longest = std::max(longest, now - last);
        last = now;
        ++ticks;
    });
    qint64 scanEnd = 0;
    QObject::connect(&console, &CRecoveryConsole::scanFinished, [&] {
        scanEnd = clock.nsecsElapsed();
        probe.stop();
        QCoreApplication::exit(0);  // exit, not quit: quit would first try to close the console
    });
    clock.start();
    probe.start();
    console.show();
    qapp.exec();

    const size_t items = app.scan.m_pFoundList ? app.scan.m_pFoundList->Count() : 0;
    std::printf("items filed: %zu\n", items);
    std::printf("scan to end: %.1f ms (%.0f items/s)\n", scanEnd / 1e6, items / (scanEnd / 1e9));
    std::printf("GUI thread longest stall while filing: %.1f ms (%lld probe ticks)\n", longest / 1e6,
                static_cast<long long>(ticks));
    QElapsedTimer fill;
    fill.start();
    console.m_listModel->FillFromFolder(VIEW_CLASSIC, 1);
    std::printf("fill of folder 1 (%d rows): %.1f ms\n", console.m_listModel->rowCount(), fill.nsecsElapsed() / 1e6);
    fill.restart();
    console.m_listModel->OnHeaderClick(FileListModel::COL_SIZE);
    std::printf("sort of those rows by size: %.1f ms\n", fill.nsecsElapsed() / 1e6);
    return 0;
}

#include "gui/start/ZOKRAApp.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <thread>

#include "app/AppLifecycle.h"

namespace morvane {

namespace {
CZOKRAApp* g_app = nullptr;

QFont MakeFont(int pixelHeight, bool bold, bool italic = false, bool underline = false) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelHeight);
    f.setBold(bold);
    f.setItalic(italic);
    f.setUnderline(underline);
    return f;
}
}  // namespace

CZOKRAApp::CZOKRAApp(int& argc, char** argv) : m_qapp(argc, argv) { g_app = this; }

CZOKRAApp::~CZOKRAApp() {
    ShutDown(m_state);
    if (g_app == this) g_app = nullptr;
}

CZOKRAApp* CZOKRAApp::Instance() { return g_app; }

void CZOKRAApp::CreateFontsAndBrushes() {
    m_fontBold16 = MakeFont(16, true);
    m_fontBold14 = MakeFont(14, true);
    m_fontBold20 = MakeFont(20, true);
    m_fontBold22 = MakeFont(22, true);
    m_fontBold32 = MakeFont(32, true);
    m_fontNormal16 = MakeFont(16, false);
    m_fontLink14 = MakeFont(14, false, false, true);
    m_fontItalic16 = MakeFont(16, false, true);
    m_brushDialog = QBrush(QColor(244, 255, 241));
    m_brushHeader = QBrush(QColor(255, 247, 204));
    m_brushPanel = QBrush(QColor(244, 255, 223));
    m_brushLight = QBrush(QColor(245, 244, 239));
    m_brushDark = QBrush(QColor(31, 54, 0));
    m_brushWhite = QBrush(QColor(255, 255, 255));
}

void CZOKRAApp::InitInstance(std::shared_ptr<Settings> settings, const std::filesystem::path& resourceFolder) {
    CreateFontsAndBrushes();
    StartUp(m_state, std::move(settings), resourceFolder);
    RefreshDriveList();
    m_state.source.m_bFirstDriveLoad = 0;
    PrepareRunLog(m_state);
}

int CZOKRAApp::RefreshDriveList() {
    std::atomic<bool> done{false};
    std::thread worker([this, &done] {
        morvane::RefreshDriveList(m_state);
        done = true;
    });
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    worker.join();
    return 1;
}

int PumpMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return 0;
}

}  // namespace morvane

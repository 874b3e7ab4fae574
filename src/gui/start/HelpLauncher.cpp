#include "gui/start/HelpLauncher.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QWidget>

#include <system_error>

#include "app/AppState.h"
#include "gui/start/Screens.h"
#include "gui/ui/MessageBox.h"
#include "res/StringIds.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {
fs::path g_shipped;
HelpHook g_helpHook;

bool IsFile(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

// The window a help page was asked from: the screen's modal window, else the
// active one.
QWidget* AskingWindow() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return QApplication::activeWindow();
}

// The failure of an opening may come long after it was asked for, when the
// window that asked is gone or hidden (a tool window left with Back, a
// progress dialog that ended). A modal message over a hidden window is one
// the user cannot see or answer, and it holds every other window of the
// program: it goes over the window that asked while that is on the screen,
// else over the screen's modal window of the moment.
QWidget* MessageOwner(const QPointer<QWidget>& asker) {
    if (asker && asker->isVisible()) return asker;
    QWidget* now = AskingWindow();
    return now && now->isVisible() ? now : nullptr;
}

void TellPageNotShown(const QString& path, const QPointer<QWidget>& asker) {
    // The program is ending: nobody is left to tell.
    if (QCoreApplication::closingDown()) return;
    // Made on the heap: the owner may go while the message is open (its
    // children go with it), and the box is freed only if it is still there.
    QPointer<CMessageBox> box = new CMessageBox(StringText(IDS_HELP_CANNOT_OPEN) + QDir::toNativeSeparators(path),
                                                IDB_MSG_INFO, MSGBOX_OK, MessageOwner(asker));
    box->DoModal();
    delete box.data();
}

// xdg-open's own exit codes for an opening it could not launch: a bad
// command line, a missing page, nothing on this desktop that shows it.
bool OpenerLaunchedNothing(int exitCode) { return exitCode >= 1 && exitCode <= 3; }

// xdg-open hands the page to the desktop's viewer. When nothing can show
// the page (or the page is missing) it ends at once with one of the codes
// above; otherwise it may run as long as the viewer does, and how the viewer
// ends later (closed, or killed by a signal: code 4 or a signal of its own)
// says nothing about the page having been shown. Only a launch that failed
// is told.
void OpenWithDesktop(const QString& path) {
    const QPointer<QWidget> asker = AskingWindow();
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({path});
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(opener, &QProcess::finished, opener,
                     [opener, path, asker](int code, QProcess::ExitStatus status) {
                         opener->deleteLater();
                         if (status == QProcess::NormalExit && OpenerLaunchedNothing(code))
                             TellPageNotShown(path, asker);
                     });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, path, asker](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        opener->deleteLater();
        TellPageNotShown(path, asker);
    });
    opener->start();
}
}  // namespace

void SetShippedResourceFolder(const fs::path& folder) { g_shipped = folder; }
const fs::path& ShippedResourceFolder() { return g_shipped; }

QString HelpPagePath(const AppState& app, int contextId) {
    const std::string name = std::to_string(contextId) + ".html";
    const fs::path installed = app.config.m_strInstallPath.empty()
                                   ? fs::path()
                                   : fs::path(app.config.m_strInstallPath) / "help" / name;
    if (IsFile(installed)) return QString::fromStdString(installed.string());
    const fs::path shipped = g_shipped.empty() ? fs::path() : g_shipped / "help" / name;
    if (IsFile(shipped)) return QString::fromStdString(shipped.string());
    const fs::path index = g_shipped.empty() ? fs::path() : g_shipped / "help" / "index.html";
    if (IsFile(index)) return QString::fromStdString(index.string());
    return QString::fromStdString(installed.string());
}

void SetHelpHook(HelpHook hook) { g_helpHook = std::move(hook); }

QString OpenHelpContext(const AppState& app, int contextId) {
    const QString path = HelpPagePath(app, contextId);
    if (g_helpHook) g_helpHook(contextId, path);
    else OpenWithDesktop(path);
    return path;
}

}  // namespace morvane

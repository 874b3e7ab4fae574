#include "gui/start/HelpLauncher.h"

#include <QApplication>
#include <QDir>
#include <QProcess>

#include <system_error>

#include "app/AppState.h"
#include "gui/start/Screens.h"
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

void TellPageNotShown(const QString& path) {
    // The program is ending: nobody is left to tell.
    if (QCoreApplication::closingDown()) return;
    ShowMessage(QApplication::activeWindow(), StringText(IDS_HELP_CANNOT_OPEN) + QDir::toNativeSeparators(path),
                IDB_MSG_INFO, MSGBOX_OK);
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
    auto* opener = new QProcess(QCoreApplication::instance());
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({path});
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(opener, &QProcess::finished, opener, [opener, path](int code, QProcess::ExitStatus status) {
        opener->deleteLater();
        if (status == QProcess::NormalExit && OpenerLaunchedNothing(code)) TellPageNotShown(path);
    });
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, path](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        opener->deleteLater();
        TellPageNotShown(path);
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

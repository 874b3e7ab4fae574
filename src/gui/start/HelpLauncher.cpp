#include "gui/start/HelpLauncher.h"

#include <QDesktopServices>
#include <QUrl>

#include <system_error>

#include "app/AppState.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {
fs::path g_shipped;
HelpHook g_helpHook;

bool IsFile(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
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
    else QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    return path;
}

}  // namespace morvane

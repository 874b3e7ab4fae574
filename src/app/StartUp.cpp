#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/Services.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {

std::string TextOr(unsigned id, const char* fallback) {
    const std::string& s = LoadString(id);
    return s.empty() ? std::string(fallback) : s;
}

// A product value used as a file name must be one plain name.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void WireLogProfile(AppState& app) {
    std::shared_ptr<Settings> settings = app.config.m_pSettings;
    RunLogProfile profile;
    if (settings) {
        profile.readSaveLog = [settings] { return settings->GetProfileInt("LOG", "SaveLog", 0); };
        profile.readLogPath = [settings] { return settings->GetProfileString("LOG", "LogPath", ""); };
        profile.writeLogPath = [settings](const std::string& v) {
            if (settings->GetProfileString("LOG", "LogPath", "") != v)
                settings->WriteProfileString("LOG", "LogPath", v);
        };
    }
    app.m_log.SetProfile(std::move(profile));
    app.m_log.SetFallbackFolder(app.config.m_strInstallPath);
}

}  // namespace

void DetectOsBitness(AppState& app) {
    struct utsname u {};
    if (::uname(&u) != 0) return;
    const std::string m = u.machine;
    if (m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" || m == "riscv64")
        app.config.m_nOsBits = 64;
    else if ((m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") || m.rfind("armv", 0) == 0)
        app.config.m_nOsBits = 32;
}

fs::path UpdateDownloadFolder(const AppState& app) {
    if (app.config.m_strInstallPath.empty()) return {};
    return fs::path(app.config.m_strInstallPath) / "Update";
}

fs::path UpdateDownloadFile(const AppState& app) {
    const fs::path folder = UpdateDownloadFolder(app);
    if (folder.empty() || !IsPlainFileName(app.config.m_szExeName)) return {};
    return folder / (app.config.m_szExeName + ".exe");
}

void StartUp(AppState& app, std::shared_ptr<Settings> settings, const fs::path& resourceFolder) {
    DetectOsBitness(app);
    app.config.m_strProductKey = kProductSection;
    app.config.m_pSettings = std::move(settings);

    // Log header first, so that every later step can log.
    app.m_log.SetNames(TextOr(IDS_PRODUCT_NAME, "Vornhal Morvane Windows Data Recovery"),
                       TextOr(IDS_LOG_REPORT, "Log Report - "));
    InitIconKeys(app);

    if (!app.config.m_pSettings) app.config.m_pSettings = std::make_shared<Settings>();
    if (!app.config.m_pSettings->Reload()) {
        app.AddLog("Settings could not be read, defaults are used: " + app.config.m_pSettings->LastError());
    }
    const Settings& s = *app.config.m_pSettings;

    // Product values: the About box texts, ExeName and Path.
    for (int i = 0; i < CONTACT_COUNT; ++i) app.config.m_szContact[i] = s.GetProductString(kContactValueNames[i]);
    app.config.m_szExeName = s.GetProductString("ExeName");

    // The install folder: Path when set and absolute, else the default data folder.
    const fs::path install = ResolveInstallFolder(s);
    app.config.m_strInstallPath = install.string();
    std::string error;
    if (!PrepareInstallFolder(install, resourceFolder, &error)) {
        app.AddLog("Install folder " + app.config.m_strInstallPath + " could not be prepared: " + error);
    }

    // Left-over pieces of an interrupted update download go, and only inside
    // our own download folder. A complete download stays: it is never run by
    // the program, and the user was told where it is.
    const fs::path download = UpdateDownloadFile(app);
    if (!download.empty()) {
        const std::string partPrefix = "." + download.filename().string() + ".part";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(download.parent_path(), ec)) {
            const std::string name = entry.path().filename().string();
            std::error_code statEc;
            if (name.rfind(partPrefix, 0) == 0 && fs::is_regular_file(fs::symlink_status(entry.path(), statEc)))
                fs::remove(entry.path(), statEc);
        }
    }

    app.update.m_bCheckUpdate = s.GetProfileInt("Update", "CheckUpdate", 0);
    app.signatures.m_bSetRaw = s.GetProfileInt("Raw", "SetRaw", 1);
    WireLogProfile(app);
}

void PrepareRunLog(AppState& app) {
    WireLogProfile(app);
    app.m_log.MakeLogFileName();
    app.m_log.InitLog();
}

bool ShouldAskSaveLog(const AppState& app) {
    return !app.config.m_pSettings || app.config.m_pSettings->GetProfileInt("LOG", "ShowDlg", 0) == 0;
}

void ApplySaveLogAnswer(AppState& app, int button) {
    int saveLog = 0, showDlg = 0;
    switch (button) {
    case 1:
        saveLog = 1;
        showDlg = 1;
        break;  // "Always"
    case 1059:
        saveLog = 0;
        showDlg = 1;
        break;  // "Never"
    case 2:
        saveLog = 0;
        showDlg = 0;
        break;  // "Ask Me later"
    default: return;
    }
    if (!app.config.m_pSettings) return;
    app.config.m_pSettings->WriteProfileInt("LOG", "SaveLog", saveLog);
    app.config.m_pSettings->WriteProfileInt("LOG", "ShowDlg", showDlg);
}

void ShutDown(AppState& app) {
    FreeDriveList(app);
    app.FlushLog();
}

}  // namespace morvane

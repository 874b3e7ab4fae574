#pragma once
// A local update server (update_server.py on 127.0.0.1) and a core state
// whose settings point at it, for the update client and wizard tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "TestPaths.h"
#include "app/AppState.h"
#include "platform/Settings.h"
#include "update/AutoUpdater.h"
#include "update/UpdateThread.h"

extern char** environ;

namespace morvane::test {

class LocalUpdateServer {
public:
    explicit LocalUpdateServer(const std::filesystem::path& root) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string script = (SourceDir() / "tests" / "update" / "update_server.py").string();
        const std::string rootText = root.string();
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(rootText.c_str()), nullptr};
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        m_port = line.empty() ? 0 : std::stoi(line);
    }
    ~LocalUpdateServer() { Stop(); }
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temp folder holding the server's files (www/upgrade/<ExeName>/), its
// request log, the settings and the install folder, and a core state set up
// as start-up leaves it. Updater() is an updater on these: the settings, the
// install folder's Update folder, and the state's log, cancel flag and
// installer path.
struct UpdateEnv {
    explicit UpdateEnv(const std::string& version = "6.0.0.1", const std::string& exeName = "ZOKRA")
        : server(dir.path()) {
        settings = std::make_shared<Settings>(dir.path() / "config");
        settings->WriteProductString("Version", version);
        settings->WriteProductString("ExeName", exeName);
        settings->WriteProductString("UpdateHost", "127.0.0.1");
        settings->WriteProductInt("UpdatePort", server.Port());
        app.config.m_pSettings = settings;
        app.config.m_strProductKey = kProductSection;
        app.config.m_strInstallPath = (dir.path() / "install").string();
        app.config.m_szExeName = exeName;
    }
    std::filesystem::path Upgrade() const { return dir.path() / "www" / "upgrade" / "ZOKRA"; }
    void VersionFile(const std::string& text) { WriteFile(Upgrade() / "ZOKRA.txt", text); }
    void Installer(const std::string& bytes) { WriteFile(Upgrade() / "ZOKRA.exe", bytes); }
    void Sidecar(const std::string& suffix, const std::string& value) {
        WriteFile(Upgrade() / ("ZOKRA.exe" + suffix), value);
    }
    std::string Requests() const { return ReadFile(dir.path() / "requests.log"); }
    std::filesystem::path DownloadFolder() const { return dir.path() / "install" / "Update"; }
    CAutoUpdater& Updater() {
        if (!updater) {
            UpdaterSetup s;
            s.settings = [this] { return static_cast<const Settings*>(settings.get()); };
            s.productKey = [] { return std::string(kProductSection); };
            s.downloadFolder = [this] { return DownloadFolder(); };
            s.log = [this](std::string_view text) { app.AddLog(text); };
            s.cancelled = &app.update.m_bUpdateCancelled;
            s.installerPath = &app.update.m_strInstallerPath;
            updater = std::make_shared<CAutoUpdater>(std::move(s));
        }
        return *updater;
    }
    // A download on Updater() with the state's cancel and running flags.
    UpdateDownloadRequest Download() {
        Updater();
        return {updater, &app.update.m_bUpdateCancelled, &app.update.m_bDownloadRunning};
    }

    TempDir dir;
    LocalUpdateServer server;
    std::shared_ptr<Settings> settings;
    AppState app;
    std::shared_ptr<CAutoUpdater> updater;
};

// Bytes that differ at every position (a truncation cannot go unseen).
inline std::string InstallerBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

}  // namespace morvane::test

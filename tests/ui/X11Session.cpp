/*
 * Starts a private X server and a second run of this test program on it, and compares screen
 * pixels with an expected picture. The server reports its display number through a pipe, the
 * number goes into the helper's environment, and the helper signals readiness with a file that the
 * parent polls for. Both children start through Spawn and are stopped by their owners'
 * destructors, so the server object should be created before the helper and outlive it.
 */
#include "X11Session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QWindow>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace morvane::uitest {

namespace fs = std::filesystem;

void Pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending, so the sleep keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitExposed(const std::vector<QWidget*>& windows, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        bool all = true;
        // windowHandle() is null until the native window exists, hence the test before
        // isExposed().
        for (QWidget* w : windows) all = all && w->windowHandle() && w->windowHandle()->isExposed();
        if (all) return true;
        Pump(20);
    }
    return false;
}

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

std::string ReadText(const fs::path& path, size_t limit) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The tail is kept, since a log's last lines tell why a program ended; the dots make the
    // result up to limit + 3 characters long.
    if (text.size() > limit) text = "..." + text.substr(text.size() - limit);
    return text;
}

namespace {

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// Starts program with args and env; stdout and stderr go to logPath.
// closeInChild: a descriptor the child must not keep (-1: none).
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& logPath, int closeInChild = -1) {
    // execve wants writable strings, hence the copies. The pointers are taken once the vectors are
    // complete, and all of this happens before fork, so the child allocates nothing between fork
    // and exec.
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = env;
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC drops this descriptor at exec, while the dup2 copies on 1 and 2 stay open.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (closeInChild >= 0) ::close(closeInChild);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; _Exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        std::_Exit(127);
    }
    ::close(log);
    return pid;
}

}  // namespace

void StopProcess(pid_t pid) {
    // Needed for more than tidiness: kill(-1) signals every process the user may signal, and
    // kill(0) the caller's own group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // 250 tries of 20 ms make 5 s; the waitpid that sees the end also reaps the child.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

Xvfb::Xvfb(const std::string& program, const fs::path& dir, int width, int height) : m_fb(dir / "Xvfb_screen0") {
    int fds[2];
    if (::pipe(fds) != 0) {
        m_error = "pipe failed";
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The child inherits the write end under the same number that -displayfd names, so that end
    // must survive the exec; only the read end is closed there.
    m_pid = Spawn(program,
                  {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-fbdir",
                   dir.string()},
                  CurrentEnvironment(), dir / "xvfb.log", fds[0]);
    ::close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    // Only polls without data count towards the 15 s. The number may arrive in pieces, so reading
    // goes on until the newline.
    for (int waited = 0; m_pid > 0 && waited < 15000 && line.find('\n') == std::string::npos;) {
        if (::poll(&p, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // The parent has closed its own write end, so a server that dies early gives end of file
        // here instead of a full wait.
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // "7\n" becomes 7 and Display() gives ":7"; without a newline m_display stays -1 and the next
    // test reports the failure.
    if (line.find('\n') != std::string::npos) m_display = std::atoi(line.c_str());
    if (m_display < 0 || line.empty() || !fs::exists(m_fb))
        m_error = "Xvfb did not start: " + ReadText(dir / "xvfb.log");
}

Xvfb::~Xvfb() { StopProcess(m_pid); }

Helper::Helper(const std::string& display, const fs::path& dir, const std::string& helperTest,
               const std::string& dirVar)
    : m_log(dir / "helper.log") {
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it. On failure m_pid stays -1,
    // which WaitReady reports as an ended helper.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::vector<std::string> env;
    for (const std::string& var : CurrentEnvironment()) {
        const std::string name = var.substr(0, var.find('='));
        // These are removed before the new values are added, because with two entries of one name
        // the child could read the inherited one.
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != dirVar)
            env.push_back(var);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back(dirVar + "=" + dir.string());
    m_pid = Spawn(self, {self, "--gtest_filter=" + helperTest, "--gtest_also_run_disabled_tests"}, env, m_log);
}

Helper::~Helper() { StopProcess(m_pid); }

bool Helper::WaitReady(const fs::path& ready, std::string& why, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        // The file is tested before the process, so a helper that wrote it and then ended still
        // counts as ready.
        if (fs::exists(ready)) return true;
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // waitpid has reaped the child and its pid may be reused; -1 keeps the destructor from
            // signalling a stranger.
            m_pid = -1;
            why = "the helper ended: " + ReadText(m_log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "the helper was not ready after " + std::to_string(ms / 1000) + " s: " + ReadText(m_log);
    return false;
}

fs::path HelperFolder(const std::string& dirVar) {
    const char* dir = std::getenv(dirVar.c_str());
    if (!dir || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    return fs::path(dir);
}

void WriteFileAtOnce(const fs::path& path, const std::string& text) {
    const fs::path part = path.string() + ".part";
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the rename, which replaces the name in one step within the folder.
    std::ofstream(part) << text;
    fs::rename(part, path);
}

std::string ScreenDiff::Text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d of %d pixels wrong; first at (%d, %d): want #%06X, screen #%06X", wrong, checked,
                  first.x(), first.y(), want, got);
    return buf;
}

ScreenDiff CompareWithScreen(const QImage& screen, const QImage& picture, QPoint at, QRect area) {
    ScreenDiff d;
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    if (area.isEmpty()) area = rgb.rect();
    area &= rgb.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const int sy = at.y() + y;
        // Parts off the screen are skipped and not counted: a picture wholly outside gives wrong 0
        // and checked 0, so callers need to look at both.
        if (sy < 0 || sy >= screen.height()) continue;
        for (int x = area.left(); x <= area.right(); ++x) {
            const int sx = at.x() + x;
            if (sx < 0 || sx >= screen.width()) continue;
            ++d.checked;
            const QRgb want = rgb.pixel(x, y) & 0xFFFFFFu;
            const QRgb got = screen.pixel(sx, sy) & 0xFFFFFFu;
            if (want == got) continue;
            // Only the first difference in row order is kept, in screen coordinates: picture pixel
            // (3, 2) placed at (100, 50) is reported as (103, 52).
            if (d.wrong++ == 0) {
                d.first = QPoint(sx, sy);
                d.want = want;
                d.got = got;
            }
        }
    }
    return d;
}

}  // namespace morvane::uitest

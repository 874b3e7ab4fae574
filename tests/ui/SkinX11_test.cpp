// The skin and the message box on a real X server with no window manager
// and no compositing manager (Xvfb). The test reads Xvfb's own framebuffer
// (-fbdir: the screen as an XWD file, what a monitor or a VNC server shows)
// and checks that the skin frame's opaque pixels carry the skin, that its
// pixels outside the outline show the window below (the input/shape mask
// follows the picture's alpha), and that a message box over another window
// shows exactly what it paints.
//
// The windows are shown by a second run of this test program on the xcb
// platform (X11SkinHelper.DISABLED_ShowWindows), started by the test with
// DISPLAY pointing at the private server.
//
// `xwd -root` is not used to look at the screen: for these windows xwd
// reads through its multi-visual path (its dump then has 24 bits a pixel),
// and that path gives black for a Qt window lying over another Qt window
// although the framebuffer, and a plain GetImage of the root window, hold
// it drawn.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestPaths.h"
#include "UiTestUtil.h"
#include "XwdImage.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/TransDlg.h"
#include "gui/ui/UiArt.h"

extern char** environ;

using namespace morvane;
using namespace morvane::uitest;
namespace fs = std::filesystem;

namespace {

constexpr int kScreenW = 1280;
constexpr int kScreenH = 900;
constexpr QRgb kUnderColour = 0xFF2A5DB0;  // the window below everything
constexpr QPoint kFramePos(20, 20);
constexpr QPoint kBoxPos(700, 150);
constexpr const char* kHelperDirVar = "MORVANE_X11_SKIN_DIR";
constexpr const char* kHelperTest = "X11SkinHelper.DISABLED_ShowWindows";

// ---- the windows (shown by the helper run) ----

class PlainContent : public CStandardDlg {
public:
    PlainContent() : CStandardDlg(CR_KEY_GREEN) {}
    void OnInitDialog() override {
        auto* label = new QLabel(QStringLiteral("content dialog"), this);
        label->setGeometry(40, 140, 200, 20);
    }
};

class SkinFrame : public CTransDlg {
protected:
    CStandardDlg* CreateContentDialog() override { return new PlainContent; }
    void CreateButtons() override {
        auto* minimise = new CTransBtn(this, 1004);
        minimise->SetImages({158, 0, 159, 0, 0});
        minimise->move(525, 7);
        auto* close = new CTransBtn(this, 1005);
        close->SetImages({153, 0, 154, 0, 0});
        close->move(575, 7);
        AddChild(minimise);
        AddChild(close);
    }
};

void Pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitExposed(const std::vector<QWidget*>& windows, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        bool all = true;
        for (QWidget* w : windows) all = all && w->windowHandle() && w->windowHandle()->isExposed();
        if (all) return true;
        Pump(20);
    }
    return false;
}

// ---- processes ----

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

std::string ReadText(const fs::path& path, size_t limit = 4000) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > limit) text = "..." + text.substr(text.size() - limit);
    return text;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// Starts program with args and env; stdout and stderr go to logPath.
// closeInChild: a descriptor the child must not keep (-1: none).
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& logPath, int closeInChild = -1) {
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = env;
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (closeInChild >= 0) ::close(closeInChild);
        ::execve(program.c_str(), argv.data(), envp.data());
        std::_Exit(127);
    }
    ::close(log);
    return pid;
}

// Ends a process this test started: TERM, then KILL after 5 s.
void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// A private Xvfb on the first free display, its framebuffer in dir.
class Xvfb {
public:
    Xvfb(const std::string& program, const fs::path& dir) : m_fb(dir / "Xvfb_screen0") {
        int fds[2];
        if (::pipe(fds) != 0) {
            m_error = "pipe failed";
            return;
        }
        const std::string screen = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
        m_pid = Spawn(program,
                      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                       "-fbdir", dir.string()},
                      CurrentEnvironment(), dir / "xvfb.log", fds[0]);
        ::close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        for (int waited = 0; m_pid > 0 && waited < 15000 && line.find('\n') == std::string::npos;) {
            if (::poll(&p, 1, 100) <= 0) {
                waited += 100;
                continue;
            }
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') != std::string::npos) m_display = std::atoi(line.c_str());
        if (m_display < 0 || line.empty() || !fs::exists(m_fb))
            m_error = "Xvfb did not start: " + ReadText(dir / "xvfb.log");
    }
    ~Xvfb() { Stop(m_pid); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Running() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    std::string Display() const { return ":" + std::to_string(m_display); }
    XwdResult Screen() const { return ReadXwdFile(m_fb.string()); }

private:
    pid_t m_pid = -1;
    int m_display = -1;
    fs::path m_fb;
    std::string m_error;
};

// This test program again, running only the helper on the given display.
class Helper {
public:
    Helper(const std::string& display, const fs::path& dir) : m_log(dir / "helper.log") {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = '\0';
        std::vector<std::string> env;
        for (const std::string& var : CurrentEnvironment()) {
            const std::string name = var.substr(0, var.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != kHelperDirVar)
                env.push_back(var);
        }
        env.push_back("DISPLAY=" + display);
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back(std::string(kHelperDirVar) + "=" + dir.string());
        m_pid = Spawn(self, {self, std::string("--gtest_filter=") + kHelperTest, "--gtest_also_run_disabled_tests"},
                      env, m_log);
    }
    ~Helper() { Stop(m_pid); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Waits for the ready file; false (with the helper's log) when the helper
    // ended or took too long.
    bool WaitReady(const fs::path& ready, std::string& why) {
        for (int i = 0; i < 1500; ++i) {
            if (fs::exists(ready)) return true;
            int status = 0;
            if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                why = "the helper ended: " + ReadText(m_log);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = "the helper was not ready after 30 s: " + ReadText(m_log);
        return false;
    }

private:
    pid_t m_pid = -1;
    fs::path m_log;
};

// ---- comparing the screen with what the windows paint ----

struct Compare {
    int checked = 0;
    int wrong = 0;
    QPoint first;
    QRgb want = 0;
    QRgb got = 0;
    void Check(QRgb screenPixel, QPoint at, QRgb expected) {
        ++checked;
        if (((screenPixel ^ expected) & 0xFFFFFFu) == 0) return;
        if (wrong++ == 0) {
            first = at;
            want = expected & 0xFFFFFFu;
            got = screenPixel & 0xFFFFFFu;
        }
    }
    std::string Text() const {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%d of %d pixels wrong; first at (%d, %d): want #%06X, screen #%06X", wrong,
                      checked, first.x(), first.y(), want, got);
        return buf;
    }
};

// A window's own picture against the screen at its place: pixels of alpha
// 255 must be on the screen as painted, pixels of alpha 0 must show the
// window below; pixels of partial alpha are left alone.
struct WindowCheck {
    Compare painted;
    Compare clear;
};
WindowCheck CheckWindow(const QImage& screen, const QImage& picture, QPoint at) {
    WindowCheck c;
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const int sy = at.y() + y;
        if (sy < 0 || sy >= screen.height()) continue;
        const auto* src = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        const auto* scr = reinterpret_cast<const QRgb*>(screen.constScanLine(sy));
        for (int x = 0; x < argb.width(); ++x) {
            const int sx = at.x() + x;
            if (sx < 0 || sx >= screen.width()) continue;
            const QPoint where(sx, sy);
            if (qAlpha(src[x]) == 255) c.painted.Check(scr[sx], where, src[x]);
            else if (qAlpha(src[x]) == 0) c.clear.Check(scr[sx], where, kUnderColour);
        }
    }
    return c;
}

size_t DistinctColours(const QImage& img, const QRect& area) {
    std::set<QRgb> colours;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (img.rect().contains(x, y)) colours.insert(img.pixel(x, y) & 0xFFFFFFu);
    return colours.size();
}

std::vector<uint8_t> XwdBytes(int width, int height, uint32_t bitsPerPixel, uint32_t byteOrder,
                              const std::vector<uint32_t>& pixels, uint32_t ncolors = 2) {
    const uint32_t bpp = bitsPerPixel / 8;
    const uint32_t bytesPerLine = static_cast<uint32_t>(width) * bpp + 1;  // one byte of row padding
    const char name[] = "test";
    const uint32_t headerSize = 100 + sizeof name;
    const uint32_t fields[25] = {headerSize,
                                 7,
                                 2,
                                 24,
                                 uint32_t(width),
                                 uint32_t(height),
                                 0,
                                 byteOrder,
                                 32,
                                 byteOrder,
                                 32,
                                 bitsPerPixel,
                                 bytesPerLine,
                                 4,
                                 0xFF0000,
                                 0x00FF00,
                                 0x0000FF,
                                 8,
                                 256,
                                 ncolors,
                                 uint32_t(width),
                                 uint32_t(height),
                                 0,
                                 0,
                                 0};
    std::vector<uint8_t> out;
    for (uint32_t f : fields)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(f >> s));
    out.insert(out.end(), name, name + sizeof name);
    out.resize(out.size() + ncolors * kXwdColourSize, 0xAA);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t v = pixels[static_cast<size_t>(y * width + x)];
            for (uint32_t i = 0; i < bpp; ++i)
                out.push_back(static_cast<uint8_t>(v >> (byteOrder == 0 ? 8 * i : 8 * (bpp - 1 - i))));
        }
        out.push_back(0);
    }
    return out;
}

void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// Shows the windows on the X server named by DISPLAY and leaves them up
// until it is stopped; run only by X11Skin.SkinAndMessageBoxOnTheScreen.
TEST(X11SkinHelper, DISABLED_ShowWindows) {
    const char* dir = std::getenv(kHelperDirVar);
    if (!dir || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "started by X11Skin.SkinAndMessageBoxOnTheScreen on its own X server";
    const fs::path out(dir);

    QWidget under(nullptr, Qt::Window | Qt::FramelessWindowHint);
    QPalette pal = under.palette();
    pal.setColor(QPalette::Window, QColor::fromRgb(kUnderColour));
    under.setPalette(pal);
    under.setAutoFillBackground(true);
    under.setGeometry(0, 0, kScreenW, kScreenH);
    under.show();
    ASSERT_TRUE(WaitExposed({&under}, 10000));

    SkinFrame frame;
    frame.m_bCenterOnCreate = 0;
    frame.Create();
    frame.move(kFramePos);
    frame.show();

    CMessageBox box(QStringLiteral("The file already exists. Overwrite it?"), IDB_MSG_WARNING, MSGBOX_YESNO, &under);
    box.OnInitDialog();
    box.move(kBoxPos);
    box.show();
    ASSERT_TRUE(WaitExposed({&frame, &box}, 10000));
    QCursor::setPos(kScreenW - 1, kScreenH - 1);  // the pointer away from what is compared
    Pump(300);

    ASSERT_TRUE(frame.ComposedSkin().save(QString::fromStdString((out / "skin.png").string())));
    ASSERT_TRUE(frame.grab().toImage().save(QString::fromStdString((out / "frame.png").string())));
    ASSERT_TRUE(box.grab().toImage().save(QString::fromStdString((out / "box.png").string())));
    {
        std::ofstream ready(out / "ready.tmp");
        const QPoint f = frame.mapToGlobal(QPoint(0, 0));
        const QPoint b = box.mapToGlobal(QPoint(0, 0));
        ready << "frame " << f.x() << ' ' << f.y() << "\nbox " << b.x() << ' ' << b.y() << '\n';
    }
    fs::rename(out / "ready.tmp", out / "ready");

    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // the test stops it well before
    loop.exec();
}

TEST(X11Skin, SkinAndMessageBoxOnTheScreen) {
    const std::string xvfb = FindOnPath("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb): no X server to draw on";
    morvane::test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Xvfb server(xvfb, tmp.path());
    ASSERT_TRUE(server.Running()) << server.Error();
    Helper helper(server.Display(), tmp.path());
    std::string why;
    ASSERT_TRUE(helper.WaitReady(tmp.path() / "ready", why)) << why;

    QPoint framePos, boxPos;
    {
        std::ifstream ready(tmp.path() / "ready");
        std::string word;
        int x = 0, y = 0;
        while (ready >> word >> x >> y) (word == "frame" ? framePos : boxPos) = QPoint(x, y);
    }
    EXPECT_EQ(framePos, kFramePos);
    EXPECT_EQ(boxPos, kBoxPos);
    const auto load = [&](const char* name) { return QImage(QString::fromStdString((tmp.path() / name).string())); };
    const QImage skin = load("skin.png");
    const QImage frame = load("frame.png");  // the skin with the content dialog's controls
    const QImage box = load("box.png");
    ASSERT_EQ(skin.size(), QSize(640, 715));
    ASSERT_EQ(frame.size(), skin.size());
    ASSERT_FALSE(box.isNull());
    // The frame's own picture is the skin: same outline, same colours
    // outside the content dialog's controls.
    const WindowCheck frameIsSkin = CheckWindow(frame.convertToFormat(QImage::Format_RGB32), skin, QPoint(0, 0));
    EXPECT_LT(frameIsSkin.painted.wrong, 2000) << frameIsSkin.painted.Text();

    // The server draws when it gets to it: look again until it has.
    QImage screen;
    WindowCheck onScreen, boxOnScreen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        const XwdResult r = server.Screen();
        ASSERT_TRUE(r.error.empty()) << r.error;
        screen = r.image;
        ASSERT_EQ(screen.size(), QSize(kScreenW, kScreenH));
        onScreen = CheckWindow(screen, frame, framePos);
        boxOnScreen = CheckWindow(screen, box, boxPos);
        if (onScreen.painted.wrong + onScreen.clear.wrong + boxOnScreen.painted.wrong == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    const fs::path grab = morvane::test::GrabDir() / "ui_x11_screen.png";
    screen.save(QString::fromStdString(grab.string()));

    // The skin's outline leaves its corners clear; most of it is opaque.
    EXPECT_GT(onScreen.painted.checked, 300000);
    EXPECT_GT(onScreen.clear.checked, 100);
    EXPECT_EQ(onScreen.painted.wrong, 0) << "skin frame: " << onScreen.painted.Text() << " (screen: " << grab << ")";
    EXPECT_EQ(onScreen.clear.wrong, 0) << "outside the skin's outline: " << onScreen.clear.Text();
    EXPECT_EQ(boxOnScreen.painted.checked, box.width() * box.height());
    EXPECT_EQ(boxOnScreen.painted.wrong, 0) << "message box: " << boxOnScreen.painted.Text();
    // Neither window is one flat colour (a black rectangle, say).
    EXPECT_GT(DistinctColours(screen, QRect(framePos, frame.size())), 20u);
    EXPECT_GT(DistinctColours(screen, QRect(boxPos, box.size())), 20u);
}

TEST(XwdImage, ReadsTrueColourDumps) {
    const std::vector<uint32_t> pixels = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0xFFFFFF, 0x000000};
    struct Case {
        uint32_t bits, order;
    };
    for (const Case c : {Case{32, 0}, Case{32, 1}, Case{24, 0}, Case{24, 1}}) {
        const XwdResult r = ReadXwd(XwdBytes(3, 2, c.bits, c.order, pixels));
        ASSERT_TRUE(r.error.empty()) << r.error << " (" << c.bits << " bits, order " << c.order << ")";
        ASSERT_EQ(r.image.size(), QSize(3, 2));
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(r.image.pixel(i % 3, i / 3) & 0xFFFFFFu, pixels[static_cast<size_t>(i)]) << i;
    }
}

TEST(XwdImage, RefusesBrokenDumps) {
    const std::vector<uint32_t> pixels(4, 0x808080);
    const std::vector<uint8_t> good = XwdBytes(2, 2, 32, 0, pixels);
    ASSERT_TRUE(ReadXwd(good).error.empty());
    struct Case {
        const char* what;
        size_t field;  // byte offset of the field, or SIZE_MAX to cut the file
        uint32_t value;
    };
    const Case cases[] = {
        {"header size below 100", 0, 99},
        {"header size past the end", 0, 1u << 30},
        {"version", 4, 6},
        {"XY format", 8, 1},
        {"zero width", 16, 0},
        {"huge height", 20, 0x40000000},
        {"byte order", 28, 2},
        {"16 bits a pixel", 44, 16},
        {"rows too short", 48, 7},
        {"rows past the end", 48, 1u << 20},
        {"palette picture", 52, 3},
        {"no red mask", 56, 0},
        {"split green mask", 60, 0x00F00F},
        {"colour cells past the end", 76, 0xFFFFFFFF},
        {"cut inside the last row", SIZE_MAX, 1},
        {"cut inside the header", SIZE_MAX, static_cast<uint32_t>(good.size() - 60)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        if (c.field == SIZE_MAX) bytes.resize(bytes.size() - c.value);
        else PutBe32(bytes, c.field, c.value);
        const XwdResult r = ReadXwd(bytes);
        EXPECT_FALSE(r.error.empty()) << c.what;
        EXPECT_TRUE(r.image.isNull()) << c.what;
    }
    EXPECT_FALSE(ReadXwd({}).error.empty());
}

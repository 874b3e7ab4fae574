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
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestPaths.h"
#include "UiTestUtil.h"
#include "X11Session.h"
#include "XwdImage.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/TransDlg.h"
#include "gui/ui/UiArt.h"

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

// ---- comparing the screen with what the windows paint ----

struct Compare : ScreenDiff {
    void Check(QRgb screenPixel, QPoint at, QRgb expected) {
        ++checked;
        if (((screenPixel ^ expected) & 0xFFFFFFu) == 0) return;
        if (wrong++ == 0) {
            first = at;
            want = expected & 0xFFFFFFu;
            got = screenPixel & 0xFFFFFFu;
        }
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
    const fs::path out = HelperFolder(kHelperDirVar);
    if (out.empty()) GTEST_SKIP() << "started by X11Skin.SkinAndMessageBoxOnTheScreen on its own X server";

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
    const QPoint f = frame.mapToGlobal(QPoint(0, 0));
    const QPoint b = box.mapToGlobal(QPoint(0, 0));
    WriteFileAtOnce(out / "ready", "frame " + std::to_string(f.x()) + ' ' + std::to_string(f.y()) + "\nbox " +
                                       std::to_string(b.x()) + ' ' + std::to_string(b.y()) + '\n');

    QEventLoop loop;
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // the test stops it well before
    loop.exec();
}

TEST(X11Skin, SkinAndMessageBoxOnTheScreen) {
    const std::string xvfb = FindOnPath("Xvfb");
    if (xvfb.empty()) SKIP_UNLESS_CI() << "Xvfb is not installed (package xvfb): no X server to draw on";
    morvane::test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Xvfb server(xvfb, tmp.path(), kScreenW, kScreenH);
    ASSERT_TRUE(server.Running()) << server.Error();
    Helper helper(server.Display(), tmp.path(), kHelperTest, kHelperDirVar);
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

#pragma once
// The program's pictures, addressed by their resource ids: the skin PNGs,
// the bitmap strips of the picture buttons (four frames side by side:
// normal, hover, pressed, disabled), the static bitmaps, the message-box
// pictures and the icons. They are our own art, painted here with QPainter
// at the sizes the screens are laid out for, so nothing binary is shipped and
// every grab is the same on every machine.
#include <QColor>
#include <QCursor>
#include <QImage>
#include <QSize>

#include <functional>

class QPainter;
class QRectF;

namespace morvane {

enum class UiImageKind { None, Png, Bitmap, Icon };

struct UiImageInfo {
    UiImageKind kind = UiImageKind::None;
    QSize size;      // whole image (a strip: all frames)
    int frames = 1;  // frames side by side
};

UiImageInfo GetUiImageInfo(unsigned id);

// The image of id (ARGB32, premultiplied), or a null image when the program
// has no such resource. Images are painted once and cached (GUI thread).
QImage LoadPngResource(unsigned id);
QImage LoadBitmapResource(unsigned id);
QImage LoadIconResource(unsigned id);
// Any kind.
QImage LoadUiImage(unsigned id);

// Cursor 167: the pointing hand (hot spot 8, 0).
QCursor LoadHandCursor();

// A picture button's strip painted in code, for buttons the program has no
// bitmap for: four frames (normal, hover, pressed, disabled) of w x h pixels,
// each a face shaded from top to bottom (lighter on hover, the shades swapped
// when pressed, grey when disabled) with its outline; glyph then draws on
// every frame's face in ink (disabledInk on the disabled frame).
struct ButtonStripLook {
    QColor top, bottom, outline;
    QColor ink = Qt::white;
    QColor disabledInk = QColor(0xF0, 0xF0, 0xF0);
    int hoverLighter = 115;  // percent
    double radius = 4;       // corner radius of the face; below 0 a round face
    double inset = 0.5;      // space between the face and the frame's edge
};
using ButtonStripGlyph = std::function<void(QPainter& p, const QRectF& face, const QColor& ink)>;
QImage PaintButtonStrip(int w, int h, const ButtonStripLook& look, const ButtonStripGlyph& glyph = {});

// The Stop button of the long-running windows: a round red face with a
// white square, size x size pixels per frame.
QImage StopButtonStrip(int size);

// Ids the screens use.
enum : unsigned {
    IDB_MSG_ERROR = 223,
    IDB_MSG_QUESTION = 224,
    IDB_MSG_INFO = 225,
    IDB_MSG_WARNING = 241,
    IDB_CHECK_STATES = 233,
    IDP_SKIN = 157,
    IDI_APP = 128,
    IDI_COLLAPSE = 187,
    IDI_HTML_UNCHECKED = 174,
    IDI_HTML_CHECKED = 171,
    IDC_HAND = 167,
};

}  // namespace morvane

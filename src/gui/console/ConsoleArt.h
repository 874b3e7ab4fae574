#pragma once
// The console's and the scan dialog's picture buttons, drawn in code: a strip
// of four frames (normal, hover, pressed, disabled) per bitmap id, and the
// helper that makes a CXBitmapButton with it.
#include <QImage>
#include <QString>

namespace morvane {

class CXBitmapButton;

// Ids: 217 find now/next, 218 advanced find, 220 enlarge, 221 Recover,
// 226 close, 227 minimise, 228 log, 229 help, 231 filter options, 234 Back,
// 243 Stop, 260 help (scan dialog).
QImage ConsoleButtonStrip(unsigned id, int width, int height);

}  // namespace morvane

class QWidget;

namespace morvane {
// A picture button with control id, frame size and position (pixels).
CXBitmapButton* MakeConsoleButton(QWidget* parent, int controlId, unsigned bitmapId, int width, int height, int x,
                                  int y, const QString& tooltip = {});
// Enabled with frame 0, or disabled with frame 3.
void SetButtonEnabled(CXBitmapButton* button, bool enabled);
}  // namespace morvane

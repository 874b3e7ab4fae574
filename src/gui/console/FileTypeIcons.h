#pragma once
// The pictures of the console's trees and file list, drawn in code (our own
// set; nothing binary is shipped): the list's 59 file-type icons in the
// order of the icon keys (0 folder, 1 deleted folder, 2 blank document,
// 3 deleted document, 4.. one per extension key), the trees' 19 pictures
// (0 disk, 1/3 closed/open folder, 2/4 the same deleted, 5 disc, 6 disc in a
// drive, 7 disc with a note, 8 + k optical file-system badges) and the
// check-state pictures (1 empty, 2 ticked, 3 partial).
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace morvane {

inline constexpr int kListIconCount = 59;
inline constexpr int kTreeImageCount = 19;

// One strip of 16 x 16 pictures side by side.
const QImage& ListIconStrip();
const QImage& TreeImageStrip();
QPixmap ListIconPixmap(int index);   // 0..58; other indexes: the blank document
QPixmap TreeImagePixmap(int index);  // 0..18
// A tree item's icon: `image` normally, `selectedImage` while selected.
QIcon TreeItemIcon(int image, int selectedImage);
// Check-state picture 1, 2 or 3 (14 x 14); anything else: a null pixmap.
QPixmap CheckStatePixmap(int statePicture);

}  // namespace morvane

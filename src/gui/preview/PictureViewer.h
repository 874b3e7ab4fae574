#pragma once
// The picture viewer of the preview pane (window 8991): the found file's
// bytes decoded by Qt's image readers (the base formats and the installed
// plugins: TIFF, TGA, WBMP, WebP ...) and drawn scaled down to fit the view
// and centred, never enlarged. A file no reader decodes (EMF, WMF, PCX,
// camera RAW, damaged data) is not shown: the pane shows it in hex.
#include <QImage>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace morvane {

class CPreviewPane;
struct PreviewRequest;

// Where a picture of `picture` pixels is drawn in a view of `view` pixels,
// relative to the view's top left corner: at natural size when it fits,
// else scaled down to touch two opposite edges with its aspect kept; centred
// (an odd leftover of one pixel stays on the right or bottom). Sizes are in
// device-independent pixels, so the screen's resolution never enlarges the
// picture past the view. An empty picture or view gives an empty rectangle.
QRect FitPictureRect(QSize picture, QSize view);

// Decoded pictures may take at most this much memory (MiB): a small file
// that claims a huge picture is refused instead of exhausting memory.
inline constexpr int kPictureAllocationLimitMiB = 256;

class CImagePreview : public QWidget {
    Q_OBJECT
public:
    explicit CImagePreview(QWidget* parent = nullptr);

    // Decodes the bytes (the format is found from their content); false
    // when no reader decodes them.
    bool LoadImage(const std::vector<uint8_t>& bytes);
    // Drops the decoded picture.
    void Release();

    const QImage& Image() const { return m_image; }
    // The view: the widget less one pixel on each side.
    QRect ViewRect() const;
    // Where the picture is drawn in the widget.
    QRect PictureRect() const;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QImage m_image;
};

// The viewer of PREVIEW_IMAGE: reads the whole file into the preview
// buffer (an empty file or one of kPicturePreviewLimit bytes and more sets
// m_bPictureTooLarge and is not read), decodes it, frees the buffer and
// sets m_bTryPicturePreview to whether the picture was decoded.
bool ShowPicturePreview(CPreviewPane& pane, const PreviewRequest& request);

}  // namespace morvane

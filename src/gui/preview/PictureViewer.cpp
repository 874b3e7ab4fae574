/*
 * Turns the bytes of a found picture file into a decoded image and paints it inside the preview
 * pane. ShowPicturePreview reads the file into the shared preview record, lets a CImagePreview
 * decode it, and only then hands that widget to the pane together with a closer. From there the
 * widget works alone, deriving its rectangle afresh at each paint from the image and its own size.
 * A false result leaves the pane to fall back to hex.
 */
#include "gui/preview/PictureViewer.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QLayout>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "app/AppState.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "preview/PreviewClass.h"
#include "preview/PreviewFile.h"

namespace morvane {

// The 64-bit products keep two large int sizes from overflowing. For a 4000x3000 picture in an
// 800x500 view, 800*3000 exceeds 500*4000, so the height is the tighter side: dh is 500, dw is
// 4000*500/3000 = 666, and the leftover 134 puts x at 67.
QRect FitPictureRect(QSize picture, QSize view) {
    const int64_t pw = picture.width(), ph = picture.height();
    const int64_t vw = view.width(), vh = view.height();
    if (pw <= 0 || ph <= 0 || vw <= 0 || vh <= 0) return {};
    int64_t dw = pw, dh = ph;
    if (pw > vw || ph > vh) {
        // Scale by the tighter side, in integers: the fitted side is exactly
        // the view's, the other truncated (at least one pixel).
        if (vw * ph <= vh * pw) {
            dw = vw;
            // A very flat picture would truncate to nothing: 10000x1 in 100x100 gives 1*100/10000
            // = 0, raised to 1 so that the rectangle is not empty and still gets painted.
            dh = std::max<int64_t>(1, ph * vw / pw);
        } else {
            dh = vh;
            dw = std::max<int64_t>(1, pw * vh / ph);
        }
    }
    int64_t x = vw - dw, y = vh - dh;
    if (x > 1) x /= 2;
    if (y > 1) y /= 2;
    return QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(dw), static_cast<int>(dh));
}

CImagePreview::CImagePreview(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("8991")); }

bool CImagePreview::LoadImage(const std::vector<uint8_t>& bytes) {
    // The old image goes first, so a failed load leaves an empty one, for which PictureRect is
    // empty and nothing is painted.
    m_image = QImage();
    if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
    // The reader reads the bytes in place; they outlive it.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return false;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(kPictureAllocationLimitMiB);
    // An orientation stored in the file is applied while reading, so the size used for fitting is
    // that of the turned picture.
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image) || image.isNull()) return false;
    // The picture is drawn in its pixels, whatever resolution the file names.
    image.setDevicePixelRatio(1.0);
    m_image = std::move(image);
    update();
    return true;
}

void CImagePreview::Release() {
    m_image = QImage();
    update();
}

QRect CImagePreview::ViewRect() const { return rect().adjusted(1, 1, -1, -1); }

QRect CImagePreview::PictureRect() const {
    const QRect view = ViewRect();
    const QRect at = FitPictureRect(m_image.size(), view.size());
    return at.isEmpty() ? QRect() : at.translated(view.topLeft());
}

void CImagePreview::paintEvent(QPaintEvent*) {
    const QRect at = PictureRect();
    if (at.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(at, m_image);
}

bool ShowPicturePreview(CPreviewPane& pane, const PreviewRequest& request) {
    PreviewRecord& state = request.app.preview;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(state.m_pPreviewBuffer);
    state.m_nPreviewImageSize = 0;
    const PreviewFileInfo info = MakePreviewFileInfo(PreviewResultsOf(request.app), request.item, false);
    if (info.llSize == 0 || info.llSize >= kPicturePreviewLimit) {
        state.m_bPictureTooLarge = 1;
        state.m_bTryPicturePreview = 0;
        return false;
    }
    std::optional<std::vector<uint8_t>> bytes = ReadWholePreviewFile(info, info.llSize);
    if (!bytes || bytes->empty()) {
        state.m_bTryPicturePreview = 0;
        return false;
    }
    state.m_bPictureTooLarge = 0;
    state.m_pPreviewBuffer = std::move(*bytes);
    state.m_nPreviewImageSize = static_cast<uint32_t>(state.m_pPreviewBuffer.size());

    auto* view = new CImagePreview(pane.ViewerHost());
    const bool decoded = view->LoadImage(state.m_pPreviewBuffer);
    // The decoded picture is all the viewer keeps.
    std::vector<uint8_t>().swap(state.m_pPreviewBuffer);
    state.m_nPreviewImageSize = 0;
    state.m_bTryPicturePreview = decoded ? 1 : 0;
    if (!decoded) {
        delete view;
        return false;
    }
    pane.ViewerHost()->layout()->addWidget(view);
    // DropViewer runs this before the widget's delayed deletion, so the pixels are freed at once;
    // the QPointer turns null if the widget has already gone.
    pane.SetViewerCloser([view = QPointer<CImagePreview>(view)] {
        if (view) view->Release();
    });
    pane.ShowViewerHost();
    return true;
}

void RegisterPictureViewer() { RegisterPreviewViewer(PREVIEW_IMAGE, ShowPicturePreview); }

}  // namespace morvane

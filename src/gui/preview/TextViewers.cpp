#include "gui/preview/TextViewers.h"

#include <QKeyEvent>
#include <QLayout>
#include <QPointer>
#include <QWheelEvent>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/AppState.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "gui/ui/TextViewer.h"
#include "preview/PreviewClass.h"
#include "preview/PreviewFile.h"
#include "preview/RtfToHtml.h"

namespace morvane {

CRTFViewer::CRTFViewer(QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("8998"));
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // Selection with the mouse only; no keyboard focus.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::StyledPanel);
}

bool CRTFViewer::ShowRtf(const std::vector<uint8_t>& bytes) {
    const std::string html = RtfToHtml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "");
    setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    return !toPlainText().trimmed().isEmpty();
}

QVariant CRTFViewer::loadResource(int, const QUrl&) {
    ++m_resourceRequests;
    // An empty answer that is not null: a null one would let the document
    // read local files and data: addresses itself.
    return QVariant(QByteArray());
}

void CRTFViewer::keyPressEvent(QKeyEvent* e) { e->accept(); }
void CRTFViewer::keyReleaseEvent(QKeyEvent* e) { e->accept(); }

void CRTFViewer::wheelEvent(QWheelEvent* e) {
    // Ctrl with the wheel would zoom: the document only scrolls.
    if (e->modifiers() & Qt::ControlModifier) {
        e->accept();
        return;
    }
    QTextBrowser::wheelEvent(e);
}

namespace {

// The file's first `limit` bytes into the preview buffer; false when none
// could be read.
bool FillTextPreviewBuffer(const PreviewRequest& request, uint64_t limit) {
    PreviewRecord& state = request.app.preview;
    std::vector<uint8_t>().swap(state.m_pPreviewBuffer);
    const PreviewFileInfo info = MakePreviewFileInfo(PreviewResultsOf(request.app), request.item, false);
    std::optional<std::vector<uint8_t>> bytes = ReadWholePreviewFile(info, limit);
    if (!bytes || bytes->empty()) return false;
    state.m_pPreviewBuffer = std::move(*bytes);
    return true;
}

void FreeTextPreviewBuffer(const PreviewRequest& request) {
    std::vector<uint8_t>().swap(request.app.preview.m_pPreviewBuffer);
}

// Puts a shown viewer in the pane with a closer that empties it.
template <class Viewer>
void InstallTextViewer(CPreviewPane& pane, Viewer* viewer) {
    pane.ViewerHost()->layout()->addWidget(viewer);
    pane.SetViewerCloser([viewer = QPointer<Viewer>(viewer)] {
        if (viewer) viewer->clear();
    });
    pane.ShowViewerHost();
}

}  // namespace

bool ShowTextPreview(CPreviewPane& pane, const PreviewRequest& request) {
    if (!FillTextPreviewBuffer(request, CTextViewer::kMaxBytes)) return false;
    auto* viewer = new CTextViewer(pane.ViewerHost());
    // Shows the non-zero bytes as Windows-1252 characters and frees the buffer.
    const bool shown = viewer->ShowText(request.app.preview.m_pPreviewBuffer, pane.ViewerHost()->rect());
    if (!shown) {
        delete viewer;
        return false;
    }
    InstallTextViewer(pane, viewer);
    return true;
}

bool ShowRtfPreview(CPreviewPane& pane, const PreviewRequest& request) {
    if (!FillTextPreviewBuffer(request, kRtfPreviewLimit)) return false;
    auto* viewer = new CRTFViewer(pane.ViewerHost());
    const bool shown = viewer->ShowRtf(request.app.preview.m_pPreviewBuffer);
    FreeTextPreviewBuffer(request);
    if (!shown) {
        delete viewer;
        return false;
    }
    InstallTextViewer(pane, viewer);
    return true;
}

void RegisterTextViewers() {
    RegisterPreviewViewer(PREVIEW_TEXT, ShowTextPreview);
    RegisterPreviewViewer(PREVIEW_RTF, ShowRtfPreview);
}

}  // namespace morvane

#pragma once
// The plain-text and RTF viewers of the preview pane. Text is shown by the
// console's text view (gui/ui/TextViewer.h, window 8999). The RTF viewer
// (window 8998) shows the document read-only as the HTML page of RtfToHtml,
// loads nothing that page names (pictures, style sheets, links) and takes no
// keys: the document is read and scrolled with the mouse.
#include <QTextBrowser>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

class CPreviewPane;
struct PreviewRequest;

// Bytes of an RTF file the RTF viewer reads (the rest is not shown).
inline constexpr uint64_t kRtfPreviewLimit = 20971520;

class CRTFViewer : public QTextBrowser {
    Q_OBJECT
public:
    explicit CRTFViewer(QWidget* parent = nullptr);
    // Shows the RTF document; false when it yields no text.
    bool ShowRtf(const std::vector<uint8_t>& bytes);

    // Nothing is loaded for any address: the answer is always empty bytes.
    // ResourceRequests counts what the document asked for.
    QVariant loadResource(int type, const QUrl& name) override;
    int ResourceRequests() const { return m_resourceRequests; }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    int m_resourceRequests = 0;
};

// The viewers of PREVIEW_TEXT and PREVIEW_RTF: read the file (text: its
// first CTextViewer::kMaxBytes bytes) into the preview buffer, show it and
// free the buffer; false (the pane shows hex) when the file gives no text.
bool ShowTextPreview(CPreviewPane& pane, const PreviewRequest& request);
bool ShowRtfPreview(CPreviewPane& pane, const PreviewRequest& request);

}  // namespace morvane

#pragma once
// The console's plain-text preview: a read-only multi-line view (window
// 8999) of the start of the selected file. It takes no keys, opens no
// context menu and ignores Ctrl combinations; selecting with the mouse works.
#include <QPlainTextEdit>
#include <QRect>

#include <cstdint>
#include <vector>

namespace morvane {

class CTextViewer : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CTextViewer(QWidget* previewParent = nullptr);

    static constexpr int kWindowId = 8999;
    static constexpr size_t kMaxBytes = 8192;

    // Shows the first min(size, 8192) bytes of buffer over rc: zero bytes are
    // skipped, every other byte is one Windows-1252 character. The buffer is
    // freed. Returns false (and hides the viewer) when no text is left.
    bool ShowText(std::vector<uint8_t>& buffer, const QRect& rc);

    // The text ShowText builds from bytes.
    static QString TextFromBytes(const uint8_t* data, size_t size);

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    static bool Swallows(QEvent* e);
};

}  // namespace morvane

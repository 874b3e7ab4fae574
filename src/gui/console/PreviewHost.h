#pragma once
// The console's preview area (inside frame 1069): the placeholder picture
// 1271 with the hint 1269 "Click the file to preview" and the link 1270,
// or the host of the file's viewer. The viewers of pictures, media,
// documents and the rest belong to the previews; until they are part of the
// program every kind is shown in the hex view.
#include <QWidget>

#include <cstdint>
#include <string_view>

#include "scan/FoundItem.h"

class QLabel;
class QStackedLayout;

namespace morvane {

class CHexViewer;

// GetPreviewHostKind: 0 hex, 1 archive, 2 picture, 3 document, 4 audio and
// video, 5 table, 6 backup set, 7 RTF, 8 text, 9 PDF, by lower-case extension.
int GetPreviewHostKind(std::u16string_view lowerExtension);
// The extension a preview looks at: after the last '.', lower-cased; a name
// without '.' gets a placeholder that is in no list.
std::u16string PreviewExtension(std::u16string_view name);

class CPreviewHost : public QWidget {
    Q_OBJECT
public:
    explicit CPreviewHost(QWidget* parent = nullptr);

    void ShowPlaceholder();
    // Shows the hex view with these bytes (kind: what the file would need).
    void ShowHex(std::vector<uint8_t> bytes, uint64_t fileSize, int kind);
    bool PlaceholderShown() const;
    int Kind() const { return m_nKind; }
    CHexViewer* HexViewer() const { return m_hex; }
    QLabel* Hint() const { return m_hint; }

signals:
    void helpLinkClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QStackedLayout* m_stack = nullptr;
    QWidget* m_placeholder = nullptr;
    QLabel* m_picture = nullptr;  // 1271
    QLabel* m_hint = nullptr;     // 1269
    QLabel* m_link = nullptr;     // 1270
    QLabel* m_kindLine = nullptr;
    CHexViewer* m_hex = nullptr;
    int m_nKind = -1;
};

}  // namespace morvane

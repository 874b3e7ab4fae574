#pragma once
// A scrolling list whose rows are blocks of text, each as high as its text
// needs: kind 1 tagged text (DrawHtmlText), kind 2 plain text with word
// wrap, kind 3 a one-line path shortened in the middle. Optional check
// boxes, separator edges and a picture per row from the owner's list.
// Used by the resume page and the RAID analysis screen.
#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gui/ui/UiColors.h"

namespace morvane {

enum : int { HTMLLIST_HTML = 1, HTMLLIST_PLAIN = 2, HTMLLIST_PATH = 3 };
enum : unsigned { HTMLLIST_STYLE_CHECKBOX = 0x1, HTMLLIST_STYLE_EDGES = 0x2, HTMLLIST_STYLE_IMAGES = 0x4 };
// Notification codes.
enum : int {
    HTMLLIST_SELECTION = 1,
    HTMLLIST_LBUTTONDOWN = 2,
    HTMLLIST_RBUTTONDOWN = 3,
    HTMLLIST_DBLCLICK = 4,
    HTMLLIST_CHECKCHANGED = 5,
};

struct HTMLLIST_ITEM {
    int m_nId = -1;
    int m_nHeight = 0;
    int m_nType = 0;
    int m_nMark = 0;
    QString m_strText;
    int m_nUserData = 0;
    QRect m_rcItem;
    bool m_bChecked = false;
    bool m_bFixedHeight = false;
    uintptr_t m_nImage = 0;
};

struct HtmlListNotify {
    unsigned id = 0;
    int code = 0;
    int item = -1;
    QString text;
    int userData = 0;
    bool checked = false;
};

class CHTMLListCtrl : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit CHTMLListCtrl(QWidget* parent = nullptr);
    ~CHTMLListCtrl() override;

    bool Create(QWidget* parent, const QRect& rc, unsigned controlId);
    // Appends a row; height 0 = measure it. Returns its index.
    int InsertItem(int type, const QString& text, uintptr_t image = 0, int height = 0, int mark = 0);
    // Check boxes off, edges and pictures on (style 6); re-measures.
    void ApplyDefaultStyle();
    void SetStyle(unsigned style);

    int GetItemCount() const { return m_nCount; }
    HTMLLIST_ITEM* GetItem(int index) const;
    int GetSelected() const { return m_nSelected; }
    void SetItemUserData(int index, int data);
    // Scrolls by the smallest distance that shows the row whole.
    void EnsureVisible(int index);
    int ScrollPos() const;

    virtual void DrawItem(QPainter& painter, const QRect& rc, HTMLLIST_ITEM* item, bool selected, bool highlighted);
    // Where a row's parts are drawn in its rectangle rc: the check box, the
    // picture, the overlay icon on the picture, and the text's box (a part
    // the style leaves out is a null rectangle).
    struct RowParts {
        QRect check, picture, overlay, text;
    };
    RowParts PartsOf(const HTMLLIST_ITEM& item, const QRect& rc) const;

    std::vector<std::unique_ptr<HTMLLIST_ITEM>> m_items;
    std::unordered_map<int, HTMLLIST_ITEM*> m_itemMap;
    int m_nCount = 0;
    uint8_t m_bNoOverlay = 0;
    unsigned m_nCtrlId = 0;
    int m_nTotalHeight = 0;
    int m_nWidth = 0;
    int m_nPageHeight = 0;
    QFont m_font;
    COLORREF m_crSelected = 0xF0FFF0;
    int m_nSelected = -1;
    bool m_bHasFocus = false;
    unsigned m_nStyle = 0;
    std::vector<QImage> m_checkImages;                  // 174 (index 0), 171 (index 1)
    const std::vector<QImage>* m_pImageList = nullptr;  // the owner's pictures

signals:
    void Notify(const morvane::HtmlListNotify& notice);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int MeasureItem(const HTMLLIST_ITEM& item) const;
    void ReMeasure();
    void UpdateScrollRange();
    void SendNotify(int code, int index);
    void ScrollTo(int pos);
    bool HasPicture(const HTMLLIST_ITEM& item) const;
};

}  // namespace morvane

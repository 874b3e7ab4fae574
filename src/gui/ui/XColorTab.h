#pragma once
// Tab controls drawn in the skin's colours. CXTabCtrl paints its whole area
// in the dialog colour and, in owner-draw mode, asks DrawItem for each tab;
// CXColorTab draws each tab with a vertical gradient of 2-pixel bands, the
// selected tab lightened, the others darkened. The look depends on the
// program-wide g_nTabLookFlags, which screens set to 0xE.
#include <QRect>
#include <QTabBar>

#include <cstdint>
#include <vector>

#include "gui/ui/UiColors.h"

namespace morvane {

extern uint32_t g_nTabLookFlags;
enum : uint32_t {
    TABLOOK_BACKCOLOR = 0x2,  // m_crBack is the base colour
    TABLOOK_LIGHTEN_SELECTED = 0x4,
    TABLOOK_GRADIENT = 0x8,
};
constexpr COLORREF CLR_DEFAULT_BACK = 0xFFFFFFFFu;  // -1: the system button face

class CXTabCtrl : public QTabBar {
    Q_OBJECT
public:
    explicit CXTabCtrl(QWidget* parent = nullptr, int controlId = 0);

    // Owner drawing on (done by owners in their set-up).
    void EnableOwnerDraw();

    virtual void DrawItem(QPainter& painter, int index, const QRect& itemRect);
    virtual COLORREF GetTabBackColor(bool selected) const;
    virtual COLORREF GetTabTextColor(bool selected) const;

    COLORREF m_crBack = CLR_DEFAULT_BACK;
    int m_nDrawMode = 0;
    bool m_bOwnerDrawStyle = false;  // the fixed owner-draw style

protected:
    void paintEvent(QPaintEvent* e) override;
    QSize tabSizeHint(int index) const override;
    bool OwnerDrawn() const;
};

class CXColorTab : public CXTabCtrl {
    Q_OBJECT
public:
    explicit CXColorTab(QWidget* parent = nullptr, int controlId = 0);

    void DrawItem(QPainter& painter, int index, const QRect& itemRect) override;
    COLORREF GetTabBackColor(bool selected) const override;
    COLORREF GetTabTextColor(bool selected) const override;

    // The colour every band of a gradient of height h starts with: top
    // channel + truncate(y x (bottom - top) / h), for y = 0, 2, 4 ...
    struct Band {
        int y;
        COLORREF colour;
    };
    static std::vector<Band> GradientBands(int height, COLORREF top, COLORREF bottom);
    // The rectangle a tab is filled in: its bottom 1 smaller when selected,
    // 2 larger otherwise.
    static QRect FillRect(const QRect& itemRect, bool selected);

protected:
    COLORREF BaseColor() const;
};

}  // namespace morvane

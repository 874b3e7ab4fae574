#pragma once
// The feature bar: a vertical stack of large picture buttons, one per
// feature; clicking a feature's button opens its page right below it and
// closes the others. A page that does not fit is scrolled by dragging its
// empty surface; a small collapse box level with the open page's header, in
// the bar's right margin, closes every page.
#include <QString>
#include <QWidget>

#include <vector>

namespace morvane {

class CXBitmapButton;
class CZOKRAApp;

struct RC_PAGEINFO {
    QString title;
    QWidget* pPage = nullptr;           // not owned
    CXBitmapButton* pHeader = nullptr;  // owned (child of the bar)
    bool bOpen = false;
    bool bEnabled = true;
};

class CSliderButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlotHeight = 93;
    static constexpr int kHeaderHeight = 74;

    CSliderButton(CZOKRAApp& app, QWidget* parent, int id);
    ~CSliderButton() override;

    // page must already be a child of the bar. Returns its index.
    int InsertPage(const QString& title, QWidget* page);
    void LayoutPages();
    void SetPageOpen(int index, bool open);
    void SetAllPagesOpen(bool open);
    void OpenPage(int index, bool open);
    void BringPageIntoView(int index);
    void OnHeaderClicked(int index);
    int FindPage(const QString& title) const;
    bool AnyPageOpen() const;

    const std::vector<RC_PAGEINFO>& Pages() const { return m_pages; }
    CXBitmapButton* Header(int index) const { return m_pages.at(index).pHeader; }
    // The collapse box's rectangle; empty (and not drawn) while no page is open.
    QRect CollapseBoxRect() const;

    bool m_bPageOpened = true;
    int m_nScrollPos = 0;
    int m_nStackHeight = 0;
    int m_nLastMouseY = 0;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void Clamp();
    CZOKRAApp& m_app;
    std::vector<RC_PAGEINFO> m_pages;
    QWidget* m_pDragPage = nullptr;
};

}  // namespace morvane

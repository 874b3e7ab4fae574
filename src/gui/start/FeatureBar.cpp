/*
 * Keeps a vertical stack of feature headers and their pages in place. The flags in m_pages say
 * which pages are open and enabled; LayoutPages turns them into geometry, visibility and check
 * marks, so a change made by SetPageOpen shows only after a layout. Header clicks, presses on the
 * collapse box, resizing and page drags all end in that layout. Positions are stack coordinates
 * plus m_nScrollPos, which Clamp keeps at zero or below, measured against m_nStackHeight.
 */
#include "gui/start/FeatureBar.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <map>

#include "gui/start/Screens.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"

namespace morvane {

namespace {
constexpr COLORREF CR_COLLAPSE_FILL = 0xE1FFEB;
constexpr int kCollapseBoxSize = 18;   // square, in the bar's right margin
constexpr int kCollapseBoxRight = 20;  // its left edge, from the bar's right edge

// Looks the title up by its exact text. An unknown title gives 0, and InsertPage then skips Setup
// for that header.
unsigned HeaderBitmap(const QString& title) {
    static const std::map<QString, unsigned> table = {
        {QStringLiteral("Drive Recovery"), 164},    {QStringLiteral("CD DVD Recovery"), 141},
        {QStringLiteral("Photo Recovery"), 162},    {QStringLiteral("Email Recovery"), 166},
        {QStringLiteral("Raid Recovery"), 163},     {QStringLiteral("Create Drive Image"), 143},
        {QStringLiteral("Create Disk Clone"), 144}, {QStringLiteral("Disk Status"), 165},
        {QStringLiteral("Remote Recovery"), 284},
    };
    auto it = table.find(title);
    return it == table.end() ? 0 : it->second;
}
}  // namespace

CSliderButton::CSliderButton(CZOKRAApp& app, QWidget* parent, int id) : QWidget(parent), m_app(app) {
    setObjectName(QString::number(id));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
}

// The pages are children of the bar, deleted by the base class after this body has run. Removing
// the filter first keeps their last events away from a half-destroyed bar.
CSliderButton::~CSliderButton() {
    for (RC_PAGEINFO& p : m_pages)
        if (p.pPage) p.pPage->removeEventFilter(this);
}

int CSliderButton::InsertPage(const QString& title, QWidget* page) {
    RC_PAGEINFO info;
    info.title = title;
    info.pPage = page;
    auto* header = new CXBitmapButton(this, 0);
    header->setObjectName(QStringLiteral("header:") + title);
    header->setText(title);
    // Reached with Tab (Space opens its page), never taken by a click.
    header->setFocusPolicy(Qt::TabFocus);
    if (const unsigned bmp = HeaderBitmap(title)) header->Setup(498, 74, 20, 20, QString(), QString(), bmp);
    header->hide();
    info.pHeader = header;
    if (page) {
        page->setParent(this);
        page->hide();
        page->installEventFilter(this);
    }
    const int index = static_cast<int>(m_pages.size());
    m_pages.push_back(info);
    // The index is captured by value, which works because pages are only appended and keep their
    // position in m_pages.
    connect(header, &QAbstractButton::clicked, this, [this, index] { OnHeaderClicked(index); });
    m_nStackHeight += kSlotHeight;
    LayoutPages();
    return index;
}

// The first match wins if a title was inserted twice. OpenPage ignores the -1 of an unknown title,
// but Header would throw on it.
int CSliderButton::FindPage(const QString& title) const {
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i].title == title) return static_cast<int>(i);
    return -1;
}

bool CSliderButton::AnyPageOpen() const {
    for (const RC_PAGEINFO& p : m_pages)
        if (p.bOpen) return true;
    return false;
}

// The order matters: the first test closes a gap under the stack, the second wins when the stack
// is shorter than the bar. With a bar 600 high, a stack of 837 scrolls between -237 and 0; a stack
// of 279 first gets 321 and is then put back to 0.
void CSliderButton::Clamp() {
    const int h = height();
    if (m_nScrollPos + m_nStackHeight < h) m_nScrollPos = h - m_nStackHeight;
    if (m_nScrollPos > 0) m_nScrollPos = 0;
}

void CSliderButton::LayoutPages() {
    const int w = width();
    Clamp();
    int y = 0;
    std::vector<int> slotStart;
    for (const RC_PAGEINFO& p : m_pages) {
        slotStart.push_back(y);
        int slot = kSlotHeight;
        // An open page lengthens its own slot and pushes the later ones down. With a page 400 high
        // in slot 1, the header is at 93, the page at 167 and the next header at 586, which leaves
        // 19 pixels free below the page.
        if (p.bOpen && p.bEnabled && p.pPage) slot += p.pPage->height();
        y += slot;
    }
    m_nStackHeight = y;
    // Clamped again because the height just summed may differ from the running total, for instance
    // after a page changed its own height.
    Clamp();
    for (size_t i = 0; i < m_pages.size(); ++i) {
        RC_PAGEINFO& p = m_pages[i];
        p.pHeader->setCheckable(true);
        // A click toggles a checkable button by itself, so the mark is set back here to what the
        // page's state says.
        p.pHeader->setChecked(p.bOpen && p.bEnabled);
        p.pHeader->setEnabled(p.bEnabled);
        if (p.pPage) {
            if (p.bOpen && p.bEnabled) {
                p.pPage->setGeometry(38, slotStart[i] + m_nScrollPos + kHeaderHeight, std::max(0, w - 96),
                                     p.pPage->height());
                p.pPage->show();
            } else {
                p.pPage->hide();
            }
        }
        // The header is as wide as its picture when the bar leaves room for it.
        p.pHeader->setGeometry(38, slotStart[i] + m_nScrollPos, std::max(std::max(0, w - 96), std::min(498, w - 48)),
                               kHeaderHeight);
        p.pHeader->show();
    }
    update(QRect(w - kCollapseBoxRight, 0, kCollapseBoxRight, height()));
}

// Changes only the flag and the running height; the caller must call LayoutPages afterwards.
// Returning early when the state is already right keeps the page's height from being counted
// twice.
void CSliderButton::SetPageOpen(int index, bool open) {
    if (index < 0 || index >= static_cast<int>(m_pages.size())) return;
    RC_PAGEINFO& p = m_pages[static_cast<size_t>(index)];
    if (!p.bEnabled || p.bOpen == open) return;
    p.bOpen = open;
    const int h = p.pPage ? p.pPage->height() : 0;
    m_nStackHeight += open ? h : -h;
}

void CSliderButton::SetAllPagesOpen(bool open) {
    for (size_t i = 0; i < m_pages.size(); ++i) SetPageOpen(static_cast<int>(i), open);
    LayoutPages();
}

void CSliderButton::OpenPage(int index, bool open) {
    SetPageOpen(index, open);
    LayoutPages();
    if (open) BringPageIntoView(index);
}

void CSliderButton::BringPageIntoView(int index) {
    if (index < 0 || index >= static_cast<int>(m_pages.size())) return;
    RC_PAGEINFO& p = m_pages[static_cast<size_t>(index)];
    if (!p.pPage) return;
    const QRect page = p.pPage->geometry();
    // Scrolls the header to the top of the bar if the page sticks out at either end. In a bar 600
    // high, a page at 353 to 752 under a header at 279 moves the scroll position from 0 to -279.
    // Near the end of the stack Clamp may stop the header lower down.
    if (page.bottom() > height() - 1 || page.top() < 0) {
        m_nScrollPos += 0 - p.pHeader->geometry().top();
        LayoutPages();
    }
}

void CSliderButton::OnHeaderClicked(int index) {
    if (index < 0 || index >= static_cast<int>(m_pages.size())) return;
    if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseOptionPanel();
    AppState& s = m_app.State();
    const QString title = m_pages[static_cast<size_t>(index)].title;
    // Leaves the page closed and lays out again, which also clears the check mark the click has
    // put on the header.
    auto refuse = [&] {
        if (m_pages[static_cast<size_t>(index)].bOpen) SetPageOpen(index, false);
        LayoutPages();
    };
    if (title == QLatin1String("Raid Recovery") && !s.raid.m_bRaidConstructed) {
        if (RunTaskScreen(TaskScreen::RaidBuildForm, m_app, window()) != IDOK) {
            refuse();
            return;
        }
    }
    // "CD DVD Recovery" opens without media too: the page says so itself and
    // offers to open a disc image.
    const bool wasOpen = m_pages[static_cast<size_t>(index)].bOpen;
    m_bPageOpened = !wasOpen;
    // The other pages are closed first, so that OpenPage judges the new page's visibility by its
    // final position.
    if (!wasOpen) SetAllPagesOpen(false);
    OpenPage(index, !wasOpen);
    setFocus();
    update();
}

// The box belongs to the open page: it sits level with that page's header,
// kept inside the bar while the stack is scrolled. No page open, no box.
QRect CSliderButton::CollapseBoxRect() const {
    for (const RC_PAGEINFO& p : m_pages) {
        if (!p.bOpen || !p.bEnabled || !p.pPage) continue;
        const QRect header = p.pHeader->geometry();
        // The inner max keeps the upper limit from falling below 0 in a bar lower than the box,
        // since std::clamp requires ordered limits. A header at 93 has its centre at 129, which
        // puts the box at 120.
        const int y = std::clamp(header.center().y() - kCollapseBoxSize / 2, 0,
                                 std::max(0, height() - kCollapseBoxSize));
        return QRect(width() - kCollapseBoxRight, y, kCollapseBoxSize, kCollapseBoxSize);
    }
    return {};
}

void CSliderButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
    const QRect box = CollapseBoxRect();
    if (box.isEmpty()) return;
    // A raised box with the collapse picture in its middle.
    p.fillRect(box.adjusted(1, 1, -1, -1), ColorRef(CR_COLLAPSE_FILL));
    p.setPen(QColor(255, 255, 255));
    p.drawLine(box.topLeft(), box.topRight());
    p.drawLine(box.topLeft(), box.bottomLeft());
    p.setPen(QColor(128, 128, 128));
    p.drawLine(box.bottomLeft(), box.bottomRight());
    p.drawLine(box.topRight(), box.bottomRight());
    const QImage icon = LoadIconResource(IDI_COLLAPSE);
    // The centre of an even-sized rectangle rounds towards the top left, hence the extra pixel: a
    // picture 16 wide covers pixels 1 to 16 of the box's 0 to 17.
    if (!icon.isNull()) p.drawImage(box.center() - QPoint(icon.width() / 2, icon.height() / 2) + QPoint(1, 1), icon);
}

bool CSliderButton::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        if (CollapseBoxRect().contains(help->pos())) {
            QToolTip::showText(help->globalPos(), QStringLiteral("Close the open page"), this, CollapseBoxRect());
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QWidget::event(e);
}

void CSliderButton::resizeEvent(QResizeEvent*) { LayoutPages(); }

void CSliderButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && CollapseBoxRect().contains(e->position().toPoint()) && m_nStackHeight > 30) {
        SetAllPagesOpen(false);
        if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseOptionPanel();
        update();
    }
    QWidget::mousePressEvent(e);
}

void CSliderButton::mouseReleaseEvent(QMouseEvent* e) { QWidget::mouseReleaseEvent(e); }

// Dragging a page's empty surface scrolls a stack that does not fit.
bool CSliderButton::eventFilter(QObject* watched, QEvent* e) {
    auto* page = qobject_cast<QWidget*>(watched);
    if (!page || height() >= m_nStackHeight) return QWidget::eventFilter(watched, e);
    switch (e->type()) {
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(e);
        if (me->button() == Qt::LeftButton || me->button() == Qt::MiddleButton) {
            // Global coordinates are needed because the page moves with the scrolling, which would
            // shift positions measured within it.
            m_nLastMouseY = static_cast<int>(me->globalPosition().y());
            m_pDragPage = page;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* me = static_cast<QMouseEvent*>(e);
        if (m_pDragPage == page && (me->buttons() == Qt::LeftButton || me->buttons() == Qt::MiddleButton)) {
            const int y = static_cast<int>(me->globalPosition().y());
            m_nScrollPos += y - m_nLastMouseY;
            LayoutPages();
            // Taken over even when Clamp stopped the scroll, so reversing the drag at an end moves
            // the stack at once.
            m_nLastMouseY = y;
        }
        break;
    }
    case QEvent::MouseButtonRelease: m_pDragPage = nullptr; break;
    default: break;
    }
    // The filter only watches; the page still receives its mouse events.
    return QWidget::eventFilter(watched, e);
}

}  // namespace morvane

#include "gui/ui/HTMLListCtrl.h"

#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QWheelEvent>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/HtmlText.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {
constexpr int kLineScroll = 50;
constexpr int kWheelScroll = 40;
}  // namespace

CHTMLListCtrl::CHTMLListCtrl(QWidget* parent) : QAbstractScrollArea(parent) {
    m_font = UiFont(QStringLiteral("Verdana"), 16);
    m_checkImages = {LoadIconResource(IDI_HTML_UNCHECKED), LoadIconResource(IDI_HTML_CHECKED)};
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::Box);
    verticalScrollBar()->setSingleStep(kLineScroll);
    verticalScrollBar()->setRange(0, 0);
    // Page clicks move 50 pixels as the arrows do.
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int action) {
        QScrollBar* bar = verticalScrollBar();
        if (action == QAbstractSlider::SliderPageStepAdd)
            bar->setSliderPosition(qMin(bar->maximum(), bar->value() + kLineScroll));
        else if (action == QAbstractSlider::SliderPageStepSub)
            bar->setSliderPosition(qMax(0, bar->value() - kLineScroll));
    });
    m_nWidth = viewport()->width();
    m_nPageHeight = viewport()->height();
}

CHTMLListCtrl::~CHTMLListCtrl() = default;

bool CHTMLListCtrl::Create(QWidget* parent, const QRect& rc, unsigned controlId) {
    setParent(parent);
    m_nCtrlId = controlId;
    setObjectName(ControlName(static_cast<int>(controlId)));
    setGeometry(rc);
    m_nWidth = viewport()->width();
    m_nPageHeight = viewport()->height();
    m_nTotalHeight = 0;
    verticalScrollBar()->setRange(0, 0);
    show();
    return true;
}

bool CHTMLListCtrl::HasPicture(const HTMLLIST_ITEM& item) const {
    return (m_nStyle & HTMLLIST_STYLE_IMAGES) && m_pImageList && item.m_nImage < m_pImageList->size() &&
           !(*m_pImageList)[item.m_nImage].isNull();
}

int CHTMLListCtrl::MeasureItem(const HTMLLIST_ITEM& item) const {
    int textWidth = m_nWidth - ((m_nStyle & HTMLLIST_STYLE_CHECKBOX) ? 24 : 5);
    if (HasPicture(item)) textWidth -= (*m_pImageList)[item.m_nImage].width() + 10;
    textWidth = qMax(0, textWidth);
    switch (item.m_nType) {
    case HTMLLIST_HTML: {
        QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&scratch);
        p.setFont(m_font);
        QRect rc(0, 0, textWidth, m_nPageHeight);
        DrawHtmlText(&p, item.m_strText, -1, &rc, DT_WORDBREAK | DT_EXTERNALLEADING | DT_CALCRECT);
        return rc.height() + 10;
    }
    case HTMLLIST_PLAIN: {
        const QFontMetrics fm(m_font);
        const QRect rc = fm.boundingRect(QRect(0, 0, textWidth, m_nPageHeight), Qt::TextWordWrap, item.m_strText);
        return rc.height() + 10;
    }
    case HTMLLIST_PATH: return QFontMetrics(m_font).height() + 10;
    default: return 0;
    }
}

int CHTMLListCtrl::InsertItem(int type, const QString& text, uintptr_t image, int height, int mark) {
    auto item = std::make_unique<HTMLLIST_ITEM>();
    item->m_nId = m_nCount;
    item->m_nType = type;
    item->m_strText = text;
    item->m_nImage = image;
    item->m_nMark = mark;
    if (mark == 5) m_bNoOverlay = 1;
    if (height == 0) {
        item->m_nHeight = MeasureItem(*item);
        item->m_bFixedHeight = false;
    } else {
        item->m_nHeight = height;
        item->m_bFixedHeight = true;
    }
    const int index = m_nCount;
    m_itemMap[index] = item.get();
    m_nTotalHeight += item->m_nHeight;
    m_items.push_back(std::move(item));
    ++m_nCount;
    UpdateScrollRange();
    viewport()->update();
    return index;
}

void CHTMLListCtrl::ReMeasure() {
    m_nCount = 0;
    m_nTotalHeight = 0;
    m_itemMap.clear();
    for (auto& item : m_items) {
        item->m_nId = m_nCount;
        if (!item->m_bFixedHeight) item->m_nHeight = MeasureItem(*item);
        m_itemMap[m_nCount] = item.get();
        m_nTotalHeight += item->m_nHeight;
        ++m_nCount;
    }
}

void CHTMLListCtrl::UpdateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(qMax(1, m_nPageHeight));
    bar->setRange(0, qMax(0, m_nTotalHeight - m_nPageHeight));
}

void CHTMLListCtrl::ApplyDefaultStyle() { SetStyle(HTMLLIST_STYLE_EDGES | HTMLLIST_STYLE_IMAGES); }

void CHTMLListCtrl::SetStyle(unsigned style) {
    m_nStyle = style;
    ReMeasure();
    UpdateScrollRange();
    viewport()->update();
}

HTMLLIST_ITEM* CHTMLListCtrl::GetItem(int index) const {
    const auto it = m_itemMap.find(index);
    return it == m_itemMap.end() ? nullptr : it->second;
}

void CHTMLListCtrl::SetItemUserData(int index, int data) {
    if (HTMLLIST_ITEM* item = GetItem(index)) item->m_nUserData = data;
}

int CHTMLListCtrl::ScrollPos() const { return verticalScrollBar()->value(); }

void CHTMLListCtrl::ScrollTo(int pos) {
    QScrollBar* bar = verticalScrollBar();
    pos = qBound(0, pos, bar->maximum());
    if (pos == bar->value()) return;
    bar->setValue(pos);
    viewport()->repaint();
}

void CHTMLListCtrl::scrollContentsBy(int, int) { viewport()->update(); }

void CHTMLListCtrl::EnsureVisible(int index) {
    int top = -ScrollPos();
    for (const auto& item : m_items) {
        if (item->m_nId == index) {
            const int bottom = top + item->m_nHeight;
            if (top < 0) ScrollTo(ScrollPos() + top);
            else if (bottom > m_nPageHeight) ScrollTo(ScrollPos() + (bottom - m_nPageHeight));
            return;
        }
        top += item->m_nHeight;
    }
}

void CHTMLListCtrl::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), Qt::white);
    p.setFont(m_font);
    int top = -ScrollPos();
    const int width = viewport()->width();
    for (auto& item : m_items) {
        const QRect rc(0, top, width, item->m_nHeight);
        const bool selected = item->m_nId == m_nSelected;
        const bool highlighted = selected ? item->m_nMark == 4 : (item->m_nMark >= 2 && item->m_nMark <= 4);
        if (rc.intersects(e->rect())) DrawItem(p, rc, item.get(), selected, highlighted);
        item->m_rcItem = rc;
        top = rc.top() + rc.height();
    }
}

namespace {
constexpr int kCheckBoxSize = 15;  // the box drawn at the top-left of each check icon
}  // namespace

CHTMLListCtrl::RowParts CHTMLListCtrl::PartsOf(const HTMLLIST_ITEM& item, const QRect& rc) const {
    RowParts parts;
    int x = rc.left();
    const int middle = rc.top() + rc.height() / 2;
    const bool checks = (m_nStyle & HTMLLIST_STYLE_CHECKBOX) != 0;
    if (checks) {
        const QImage& icon = m_checkImages[item.m_bChecked ? 1 : 0];
        parts.check = QRect(QPoint(rc.left() + 3, middle - 8), icon.isNull() ? QSize(15, 15) : icon.size());
        x += 19;
    }
    int pictureWidth = 0;
    if ((m_nStyle & HTMLLIST_STYLE_IMAGES) && m_pImageList && !m_pImageList->empty()) {
        const QSize size = m_pImageList->front().size();
        parts.picture = QRect(QPoint(x + 5, rc.top() + (rc.height() - size.height()) / 2), size);
        // The overlay marks the picture's lower right corner and stays on
        // the picture, whatever their sizes: placed at a fixed distance it
        // fell on the text beside a smaller picture.
        // The icons keep their box at their top-left, the rest clear.
        if (!m_bNoOverlay) {
            const QSize markSize = QSize(kCheckBoxSize, kCheckBoxSize).boundedTo(size);
            parts.overlay = QRect(parts.picture.bottomRight() - QPoint(markSize.width() - 1, markSize.height() - 1),
                                  markSize);
        }
        if (HasPicture(item)) pictureWidth = (*m_pImageList)[item.m_nImage].width() + 10;
    }
    parts.text = QRect(
        QPoint(rc.left() + pictureWidth + (checks ? 16 : 0) + 5, rc.top() + (item.m_bFixedHeight ? 0 : 5)),
        rc.bottomRight());
    return parts;
}

void CHTMLListCtrl::DrawItem(QPainter& p, const QRect& rc, HTMLLIST_ITEM* item, bool selected, bool highlighted) {
    if (!item || rc.height() <= 0) return;
    p.save();
    p.fillRect(rc, ColorRef(selected ? m_crSelected : highlighted ? 0xEBFFFA : 0xFAFAFA));
    if (m_nStyle & HTMLLIST_STYLE_EDGES) {
        p.setPen(ColorRef(GetSysColorRef(SysColor::Shadow3D)));
        p.drawLine(rc.topLeft(), rc.bottomLeft());
        p.drawLine(rc.topLeft(), rc.topRight());
        p.drawLine(rc.bottomLeft(), rc.bottomRight());
    }
    const RowParts parts = PartsOf(*item, rc);
    if (!parts.check.isNull()) {
        const QImage& icon = m_checkImages[item->m_bChecked ? 1 : 0];
        if (!icon.isNull()) p.drawImage(parts.check.topLeft(), icon);
    }
    if (!parts.picture.isNull()) {
        if (item->m_nImage < m_pImageList->size()) p.drawImage(parts.picture.topLeft(), (*m_pImageList)[item->m_nImage]);
        if (!parts.overlay.isNull()) {
            const int index = highlighted ? (item->m_bChecked ? 1 : 0) : (item->m_bChecked ? 0 : 1);
            p.drawImage(parts.overlay.topLeft(), m_checkImages[index], QRect(QPoint(0, 0), parts.overlay.size()));
        }
    }
    const QRect& textBox = parts.text;
    p.setFont(m_font);
    p.setPen(Qt::black);
    switch (item->m_nType) {
    case HTMLLIST_PLAIN: p.drawText(textBox, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, item->m_strText); break;
    case HTMLLIST_HTML: {
        QRect box = textBox;
        DrawHtmlText(&p, item->m_strText, -1, &box, DT_WORDBREAK);
        break;
    }
    case HTMLLIST_PATH: {
        const QString shown = p.fontMetrics().elidedText(item->m_strText, Qt::ElideMiddle, textBox.width());
        p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   shown.isEmpty() ? item->m_strText : shown);
        break;
    }
    default: break;
    }
    if (m_bHasFocus && selected) {
        QPen pen(Qt::black);
        pen.setStyle(Qt::DotLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRect(rc.adjusted(0, 0, -1, -1));
    }
    p.restore();
}

void CHTMLListCtrl::SendNotify(int code, int index) {
    HtmlListNotify n;
    n.id = m_nCtrlId;
    n.code = code;
    n.item = -1;
    if (const HTMLLIST_ITEM* item = GetItem(index)) {
        n.item = index;
        n.text = item->m_strText;
        n.userData = item->m_nUserData;
        n.checked = item->m_bChecked;
    }
    emit Notify(n);
}

void CHTMLListCtrl::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        SendNotify(HTMLLIST_RBUTTONDOWN, -1);
        return;
    }
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
    setFocus(Qt::MouseFocusReason);
    SendNotify(HTMLLIST_LBUTTONDOWN, -1);
    m_nSelected = -1;
    const QPoint pt = viewport()->mapFrom(this, e->position().toPoint());
    for (auto& item : m_items) {
        if (!item->m_rcItem.contains(pt)) continue;
        if (m_nStyle & HTMLLIST_STYLE_CHECKBOX) {
            const int middle = item->m_rcItem.top() + item->m_rcItem.height() / 2;
            if (QRect(item->m_rcItem.left() + 3, middle - 8, 15, 15).contains(pt)) {
                item->m_bChecked = !item->m_bChecked;
                SendNotify(HTMLLIST_CHECKCHANGED, item->m_nId);
            }
        }
        SendNotify(HTMLLIST_SELECTION, item->m_nId);
        m_nSelected = item->m_nId;
        viewport()->update();
        return;
    }
    SendNotify(HTMLLIST_SELECTION, -1);
    viewport()->update();
}

void CHTMLListCtrl::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) SendNotify(HTMLLIST_DBLCLICK, -1);
}

void CHTMLListCtrl::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (m_nCount == 0) break;
        if (e->key() == Qt::Key_Up) m_nSelected = m_nSelected < 0 ? 0 : qMax(0, m_nSelected - 1);
        else m_nSelected = m_nSelected < 0 ? m_nCount - 1 : qMin(m_nCount - 1, m_nSelected + 1);
        EnsureVisible(m_nSelected);
        viewport()->update();
        SendNotify(HTMLLIST_SELECTION, m_nSelected);
        break;
    }
    case Qt::Key_Space:
        if ((m_nStyle & HTMLLIST_STYLE_CHECKBOX) && m_nSelected >= 0) {
            if (HTMLLIST_ITEM* item = GetItem(m_nSelected)) {
                item->m_bChecked = !item->m_bChecked;
                viewport()->update(item->m_rcItem);
                SendNotify(HTMLLIST_CHECKCHANGED, m_nSelected);
            }
        }
        break;
    default: QAbstractScrollArea::keyPressEvent(e); return;
    }
    e->accept();
}

void CHTMLListCtrl::wheelEvent(QWheelEvent* e) {
    const int notches = e->angleDelta().y() / 120;
    if (notches != 0) ScrollTo(ScrollPos() - notches * kWheelScroll);
    e->accept();
}

void CHTMLListCtrl::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    m_nWidth = viewport()->width();
    m_nPageHeight = viewport()->height();
    ReMeasure();
    UpdateScrollRange();
    viewport()->update();
}

void CHTMLListCtrl::focusInEvent(QFocusEvent* e) {
    m_bHasFocus = true;
    if (const HTMLLIST_ITEM* item = GetItem(m_nSelected)) viewport()->update(item->m_rcItem);
    QAbstractScrollArea::focusInEvent(e);
}

void CHTMLListCtrl::focusOutEvent(QFocusEvent* e) {
    m_bHasFocus = false;
    if (const HTMLLIST_ITEM* item = GetItem(m_nSelected)) viewport()->update(item->m_rcItem);
    QAbstractScrollArea::focusOutEvent(e);
}

}  // namespace morvane

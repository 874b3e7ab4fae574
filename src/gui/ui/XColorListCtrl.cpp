/*
 * Shows a report-style table whose row colours are drawn by a delegate and whose row under the
 * mouse becomes the selected one. Columns come first: InsertColumn stores each column's format in
 * its header, and SetItemText and EditSubItem read it back to align cells and editors. EditSubItem
 * lays a CEditItem over one cell; the editor reports once through EndLabelEdit when it loses the
 * focus or gets Enter or Esc, and deletes itself. OnEndLabelEdit then writes an accepted text back
 * through SetItemText.
 */
#include "gui/ui/XColorListCtrl.h"

#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {

// Row back colours and the lost-volume text colour, in every column.
class ColorRowDelegate : public QStyledItemDelegate {
public:
    explicit ColorRowDelegate(CXColorListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The row colour goes down first, since the base class draws the cell's content on top of
        // it.
        painter->fillRect(option.rect, ColorRef(m_list->RowBackColor(index.row())));
        QStyleOptionViewItem opt(option);
        const QColor text = ColorRef(m_list->RowTextColor(index.row()));
        opt.palette.setColor(QPalette::Text, text);
        // Set for selected rows too, so a lost volume keeps its text colour while the mouse is on
        // it.
        opt.palette.setColor(QPalette::HighlightedText, text);
        opt.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, opt, index);
    }

protected:
    // A cell that spans columns reads as one text: its own and those of the
    // cells it covers, joined by spaces.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Column 1 with a span of 3 gives last = 3, so the texts of columns 2 and 3 are added;
        // without a span the loop does not run.
        const int last = index.column() + m_list->columnSpan(index.row(), index.column()) - 1;
        for (int c = index.column() + 1; c <= last; ++c) {
            const QString more = m_list->GetItemText(index.row(), c);
            if (!more.isEmpty()) option->text += QLatin1Char(' ') + more;
        }
    }

private:
    CXColorListCtrl* m_list;
};

}  // namespace

CXColorListCtrl::CXColorListCtrl(QWidget* parent) : QTableWidget(parent) {
    setItemDelegate(new ColorRowDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    // Without tracking, cellEntered would come only while a mouse button is held.
    setMouseTracking(true);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(19);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    setFont(DialogFont());
    ApplyPalette();
    // Hover select: the row under the mouse becomes the selection. The list
    // does not scroll to it: a half-shown row would move from under the
    // pointer, and the click that follows would land on its neighbour.
    connect(this, &QTableWidget::cellEntered, this, [this](int row, int) {
        const bool scrolls = hasAutoScroll();
        setAutoScroll(false);
        selectRow(row);
        setAutoScroll(scrolls);
    });
}

void CXColorListCtrl::ApplyPalette() {
    QPalette pal = palette();
    pal.setColor(QPalette::Base, ColorRef(m_crOddRow));
    // Same colour for both roles, so Qt's own row alternation would not show; the delegate paints
    // the row colours.
    pal.setColor(QPalette::AlternateBase, ColorRef(m_crOddRow));
    setPalette(pal);
}

bool CXColorListCtrl::CreateReport(const QRect& rc, int controlId, QWidget* parent) {
    setParent(parent);
    setObjectName(ControlName(controlId));
    setGeometry(rc);
    setFrameShape(QFrame::Box);
    // Rows are chosen whole: Tab moves on to the next control, not the next cell.
    setTabKeyNavigation(false);
    // Qt hides a widget when its parent changes, so it has to be shown again.
    show();
    return true;
}

int CXColorListCtrl::InsertColumn(int col, const QString& heading, int format, int width) {
    // An index out of range is moved to the nearest end: with 3 columns, 99 appends as column 3.
    // The index really used is returned.
    col = qBound(0, col, columnCount());
    insertColumn(col);
    auto* header = new QTableWidgetItem(heading);
    const Qt::Alignment align = format == LVCFMT_RIGHT    ? Qt::AlignRight
                                : format == LVCFMT_CENTER ? Qt::AlignHCenter
                                                          : Qt::AlignLeft;
    header->setTextAlignment(align | Qt::AlignVCenter);
    header->setData(Qt::UserRole, format);
    setHorizontalHeaderItem(col, header);
    setColumnWidth(col, width);
    return col;
}

int CXColorListCtrl::InsertItem(int row, const QString& text) {
    row = qBound(0, row, rowCount());
    insertRow(row);
    // With no columns yet this stores nothing, and the new row stays empty.
    SetItemText(row, 0, text);
    return row;
}

bool CXColorListCtrl::SetItemText(int row, int col, const QString& text) {
    if (row < 0 || row >= rowCount() || col < 0 || col >= columnCount()) return false;
    QTableWidgetItem* it = item(row, col);
    // A cell has no item until its first text. The alignment is taken from the header at that
    // moment and is not updated by later calls; the table owns the item.
    if (!it) {
        it = new QTableWidgetItem;
        if (QTableWidgetItem* header = horizontalHeaderItem(col)) {
            const int format = header->data(Qt::UserRole).toInt();
            it->setTextAlignment((format == LVCFMT_RIGHT    ? Qt::AlignRight
                                  : format == LVCFMT_CENTER ? Qt::AlignHCenter
                                                            : Qt::AlignLeft) |
                                 Qt::AlignVCenter);
        }
        setItem(row, col, it);
    }
    it->setText(text);
    return true;
}

QString CXColorListCtrl::GetItemText(int row, int col) const {
    const QTableWidgetItem* it = item(row, col);
    // A cell never written and one outside the table both read as empty text.
    return it ? it->text() : QString();
}

bool CXColorListCtrl::DeleteAllItems() {
    // Columns with their headings and formats stay, so the list can be refilled at once.
    clearSpans();
    setRowCount(0);
    return true;
}

bool CXColorListCtrl::IsLostVolumeType(const QString& typeText) {
    return typeText == QLatin1String("FIXED_LOST") || typeText == QLatin1String("FIXED_IMG_LOST");
}

COLORREF CXColorListCtrl::RowTextColor(int row) const {
    // Column 2 holds the volume type, and the match is exact, case included. Other rows get 0,
    // black.
    return IsLostVolumeType(GetItemText(row, 2)) ? m_crLostText : 0;
}

CEditItem* CXColorListCtrl::EditSubItem(int row, int col) {
    if (row < 0 || row >= rowCount() || col < 0 || col >= columnCount()) return nullptr;
    // Scrolling comes before measuring, because visualRect gives positions in the viewport as it
    // is scrolled now.
    scrollTo(model()->index(row, col), QAbstractItemView::EnsureVisible);
    QRect cell = visualRect(model()->index(row, col));
    const QRect client = viewport()->rect();
    // For a cell that still starts outside the view. The bar stops at its limits, so the position
    // is read again and a left edge below 0 is moved to 0.
    if (cell.left() < 0 || cell.left() > client.right()) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + cell.left());
        cell = visualRect(model()->index(row, col));
        cell.moveLeft(qMax(0, cell.left()));
    }
    // One column's width even if the cell spans more, cut at the viewport's edge: in a view 300
    // wide, a 60-wide column at 280 gets an editor from 280 to 299.
    int right = cell.left() + columnWidth(col);
    if (right > client.right() + 1) right = client.right() + 1;
    cell.setRight(right - 1);
    if (col == 0) cell.setLeft(cell.left() + 34);  // past the row's icon and check box
    cell.setTop(cell.top() - 2);

    int format = LVCFMT_LEFT;
    if (const QTableWidgetItem* header = horizontalHeaderItem(col)) format = header->data(Qt::UserRole).toInt();
    // A child of the viewport, so the cell rectangle fits as its geometry. The returned pointer is
    // good only until the edit ends, as the editor deletes itself.
    auto* editor = new CEditItem(row, col, GetItemText(row, col), viewport());
    editor->setObjectName(ControlName(CEditItem::kEditorId));
    editor->setAlignment((format == LVCFMT_RIGHT    ? Qt::AlignRight
                          : format == LVCFMT_CENTER ? Qt::AlignHCenter
                                                    : Qt::AlignLeft) |
                         Qt::AlignVCenter);
    // Limits typing to digits; setText in the constructor is not checked, so an initial text of
    // another kind still appears.
    editor->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), editor));
    editor->setGeometry(cell);
    connect(editor, &CEditItem::EndLabelEdit, this, &CXColorListCtrl::OnEndLabelEdit);
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    return editor;
}

void CXColorListCtrl::OnEndLabelEdit(int row, int col, bool cancelled, const QString& text) {
    // A cancelled or empty edit leaves the cell as it was, and SetItemText refuses a row that is
    // past the end by now.
    if (row != -1 && !cancelled && !text.isEmpty()) SetItemText(row, col, text);
}

CEditItem::CEditItem(int item, int subItem, const QString& initText, QWidget* parent)
    : QLineEdit(parent), m_nItem(item), m_nSubItem(subItem), m_strInitText(initText) {
    // The parent list's font, the initial text, caret at the start.
    if (parent) setFont(parent->font());
    setFrame(true);
    setText(m_strInitText);
    setCursorPosition(0);
    deselect();
    setAttribute(Qt::WA_DeleteOnClose);
}

bool CEditItem::event(QEvent* e) {
    // Enter, Esc, Delete and Ctrl combinations belong to the editor, not to
    // the dialog around the list.
    if (e->type() == QEvent::ShortcutOverride) {
        auto* ke = static_cast<QKeyEvent*>(e);
        if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter || ke->key() == Qt::Key_Escape ||
            ke->key() == Qt::Key_Delete || (ke->modifiers() & Qt::ControlModifier)) {
            // Accepting the override makes Qt send the key here as a normal key press instead of
            // firing a shortcut.
            e->accept();
            return true;
        }
    }
    return QLineEdit::event(e);
}

namespace {
// The list the editor lies on (the editor's parent may be the list's viewport).
QWidget* OwningList(QWidget* w) {
    while (w && w->focusPolicy() == Qt::NoFocus) w = w->parentWidget();
    // Null if no ancestor takes the focus; the callers check for it.
    return w;
}
}  // namespace

void CEditItem::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // Set before the focus moves: setFocus runs focusOutEvent at once, and that already ends
        // the edit with this flag. The EndEdit call below serves the case where the focus did not
        // move.
        m_bEscape = true;
        e->accept();
        if (QWidget* list = OwningList(parentWidget())) list->setFocus(Qt::OtherFocusReason);
        EndEdit();
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Restored before the focus moves, for the same reason: clearing "250" and pressing Enter
        // reports "250", not an empty text.
        if (text().trimmed().isEmpty()) setText(m_strInitText);
        e->accept();
        if (QWidget* list = OwningList(parentWidget())) list->setFocus(Qt::OtherFocusReason);
        EndEdit();
        return;
    }
    QLineEdit::keyPressEvent(e);
    // Keys the line edit ignores stop here and do not reach the list, where they could move the
    // selection.
    e->accept();
    GrowToText();
}

void CEditItem::GrowToText() {
    const int textWidth = fontMetrics().horizontalAdvance(text());
    if (width() >= textWidth + 5) return;
    int newWidth = textWidth + 5;
    // The editor only grows, up to the parent's right edge: text 60 wide asks for 65, but at x =
    // 250 in a 300-wide viewport it gets 50.
    if (parentWidget()) newWidth = qMin(newWidth, parentWidget()->rect().right() + 1 - x());
    if (newWidth > width()) resize(newWidth, height());
}

void CEditItem::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    // Losing the focus any other way than by Esc, such as a click elsewhere, keeps the typed text.
    EndEdit();
}

void CEditItem::EndEdit() {
    // Giving the focus away ends the edit once, whichever way it went.
    if (m_bEnded) return;
    // Set before the signal and hide, as either can take the focus away and come back into this
    // method.
    m_bEnded = true;
    emit EndLabelEdit(m_nItem, m_nSubItem, m_bEscape, m_bEscape ? QString() : text());
    hide();
    // Deleted later, not here: the key and focus handlers that called this are still running on
    // the object.
    deleteLater();
}

}  // namespace morvane

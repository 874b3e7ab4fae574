/*
 * Implements the header table with a tick image before each name, size editing in the cell and
 * sorting by column. A left click goes through OnClick, which opens the size editor or lets the
 * owner toggle the tick. A finished size edit is checked, put in the cell, stored in the master
 * entry and, if the owner wants it, written to the file. Rows and entries are matched by name and
 * extension, and the tick state is kept in the name item, so sorting can move rows freely.
 */
#include "gui/signatures/EditList.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <vector>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "gui/signatures/SignatureUi.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "res/StringIds.h"
#include "signatures/HeaderEditor.h"
#include "signatures/HeaderList.h"

namespace morvane {

namespace {

// The tick state lives on the name item under its own role, so it travels with the item when rows
// are sorted.
constexpr int kStateRole = Qt::UserRole + 1;
constexpr int kStateImageWidth = 14;  // one frame of bitmap 233
constexpr int kStateImageHeight = 13;
constexpr int kStateImageLeft = 2;
// 2 + 14 + 3 = 19 pixels, which leaves a gap of 3 between tick and name.
constexpr int kNameTextIndent = kStateImageLeft + kStateImageWidth + 3;
// Sizes are kept in bytes in a 32-bit field: 4,194,304 KB would not fit.
constexpr qulonglong kSizeLimitKb = 4194304;

// Row colours of the header lists, and the tick before the name.
class EditListDelegate : public QStyledItemDelegate {
public:
    // The list is also the delegate's parent and deletes it, so the list pointer cannot outlive
    // the list.
    explicit EditListDelegate(CEditList* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->fillRect(option.rect, ColorRef(m_list->RowBackColor(index.row())));
        QStyleOptionViewItem opt(option);
        opt.palette.setColor(QPalette::Text, Qt::black);
        // Selected text stays black as well, so a selected name reads the same as the others.
        opt.palette.setColor(QPalette::HighlightedText, Qt::black);
        opt.state &= ~QStyle::State_HasFocus;
        if (index.column() == CEditList::COL_NAME) {
            const int state = index.data(kStateRole).toInt();
            // State 0 draws no image, but the indent below still applies, so all names line up.
            // State 2 takes the frame that starts at x = 14.
            if (state > 0) {
                // The strip is loaded at the first paint that needs it and then shared by all
                // lists.
                static const QImage strip = LoadBitmapResource(IDB_CHECK_STATES);
                // StateImageRect computes the same rectangle, so a change here must be made there
                // too. In a row 17 pixels high the image starts (17 - 13) / 2 = 2 pixels down.
                const QRect target(option.rect.left() + kStateImageLeft,
                                   option.rect.top() + (option.rect.height() - kStateImageHeight) / 2, kStateImageWidth,
                                   kStateImageHeight);
                // State image n is frame n - 1 of the strip.
                painter->drawImage(target, strip,
                                   QRect((state - 1) * kStateImageWidth, 0, kStateImageWidth, kStateImageHeight));
            }
            opt.rect.setLeft(opt.rect.left() + kNameTextIndent);
        }
        QStyledItemDelegate::paint(painter, opt, index);
    }

private:
    CEditList* m_list;
};

// Only the ASCII digits 0 to 9 pass. Empty text, signs, spaces and decimal points are refused,
// some of which Qt's own number parsing would let through.
bool AllDigits(const QString& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

CEditList::CEditList(AppState& app, QWidget* parent) : CXColorListCtrl(parent), m_app(app) {
    // Odd rows 0xCEE9DD, even rows 0xFAF8F6.
    m_crEvenRow = 0xFAF8F6;
    m_crOddRow = 0xCEE9DD;
    setItemDelegate(new EditListDelegate(this));
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &CEditList::OnHeaderClick);
}

CEditList::~CEditList() = default;

void CEditList::AddColumns(int sizeColumnWidth) {
    InsertColumn(COL_NAME, sigui::S(IDS_SOFTWARE_NAME), LVCFMT_LEFT, 220);
    InsertColumn(COL_EXTENSION, sigui::S(IDS_FILE_EXTENSION), LVCFMT_LEFT, 85);
    InsertColumn(COL_SIZE, sigui::S(IDS_SIZE_KB), LVCFMT_RIGHT, sizeColumnWidth);
}

int CEditList::InsertEntryRow(int row, const QString& name, int state, const QString& extension,
                              const QString& sizeKb) {
    // The row that InsertItem returns is used from here on and handed back, as it is the one that
    // holds the new item.
    row = InsertItem(row, name);
    SetState(row, state);
    SetItemText(row, COL_EXTENSION, extension);
    SetItemText(row, COL_SIZE, sizeKb);
    return row;
}

// A row without a name item counts as state 0, the state without an image.
int CEditList::StateOf(int row) const {
    const QTableWidgetItem* it = item(row, COL_NAME);
    return it ? it->data(kStateRole).toInt() : 0;
}

void CEditList::SetState(int row, int state) {
    if (QTableWidgetItem* it = item(row, COL_NAME)) it->setData(kStateRole, state);  // redraws the row
}

QRect CEditList::StateImageRect(int row) const {
    const QRect cell = visualRect(model()->index(row, COL_NAME));
    return QRect(cell.left() + kStateImageLeft, cell.top() + (cell.height() - kStateImageHeight) / 2, kStateImageWidth,
                 kStateImageHeight);
}

int CEditList::SelectedRow() const {
    const QList<QTableWidgetItem*> items = selectedItems();
    return items.isEmpty() ? -1 : items.front()->row();
}

// Opens an editor on the size cell and returns it, or null when the row is outside the table or no
// editor could be made.
CEditItem* CEditList::BeginSizeEdit(int row) {
    if (row < 0 || row >= rowCount()) return nullptr;  // the row cannot be made visible
    CEditItem* editor = EditSubItem(row, COL_SIZE);
    if (!editor) return nullptr;
    // The size is checked here before the cell changes, not by the list's plain label edit.
    disconnect(editor, &CEditItem::EndLabelEdit, this, &CXColorListCtrl::OnEndLabelEdit);
    connect(editor, &CEditItem::EndLabelEdit, this, &CEditList::OnEndSizeEdit);
    editor->setObjectName(ControlName(kEditorControlId));
    // Remembers the text from before the edit; OnEndSizeEdit replaces it only when the new size is
    // accepted.
    m_strEditText = GetItemText(row, COL_SIZE);
    return editor;
}

// Nothing changes until the text has passed every check, so a cancelled or refused edit leaves
// cell, entry and file as they were. The row is tested again because it may be gone by the time
// the edit ends.
void CEditList::OnEndSizeEdit(int row, int col, bool cancelled, const QString& text) {
    if (cancelled || row < 0 || row >= rowCount()) return;
    bool ok = AllDigits(text);
    // ok also turns false when a long run of digits does not fit in 64 bits, so overflow is
    // refused like any other bad text.
    const qulonglong kb = ok ? text.toULongLong(&ok) : 0;
    // The accepted range is 1 to 4194303 KB. The largest gives 4194303 * 1024 = 4294966272 bytes,
    // just under the 32-bit limit.
    if (!ok || kb == 0 || kb >= kSizeLimitKb) {
        CMessageBox box(LoadString(IDS_INVALID_SIZE), IDB_MSG_INFO, MSGBOX_OK, window());
        box.DoModal();
        return;
    }
    m_strEditText = text;
    SetItemText(row, col, text);
    // Without a master list, or without a matching entry, only the cell shows the new size.
    if (!m_app.signatures.m_pMasterHeaderList) return;
    HeaderEntry* entry = m_app.signatures.m_pMasterHeaderList->FindFirstEntry(
        sigui::U(GetItemText(row, COL_NAME)), sigui::U(GetItemText(row, COL_EXTENSION)));
    if (!entry) return;
    // The cell is in KB and the entry in bytes: 2048 is stored as 2097152.
    entry->m_nMaxSize = static_cast<uint32_t>(kb * 1024);  // the unit byte stays as it was
    // Without an owner, or with one that does not write size changes, the new size stays in memory
    // only.
    if (m_pOwner && m_pOwner->WritesSizeChanges()) RewriteHeaderFile(m_app);
}

void CEditList::mousePressEvent(QMouseEvent* e) {
    // The base class handles the press first, so its selection change is done before OnClick opens
    // an editor or sets the Edit button.
    CXColorListCtrl::mousePressEvent(e);
    if (e->button() == Qt::LeftButton) OnClick(e->position().toPoint());
}

void CEditList::OnClick(const QPoint& pos) {
    setFocus(Qt::MouseFocusReason);
    const QModelIndex hit = indexAt(pos);
    // Row and column are looked up separately: below the last row there is no valid index, yet
    // columnAt still names the column. The row is then -1.
    const int row = hit.isValid() ? hit.row() : -1;
    const int col = columnAt(pos.x());
    m_nLastClickedRow = row;
    QAbstractButton* edit = m_pOwner ? m_pOwner->EditButton() : nullptr;
    // A click in the size column edits the size and never toggles the tick. The owner's Edit
    // button goes off, even when the click is below the rows.
    if (col == COL_SIZE) {
        if (row >= 0) BeginSizeEdit(row);
        if (edit) edit->setEnabled(false);
        return;
    }
    if (edit) edit->setEnabled(row >= 0);
    // The position is passed along as well, so the owner can tell where in the name cell the click
    // fell.
    if (col == COL_NAME && row >= 0 && m_pOwner) m_pOwner->ToggleRowCheck(row, pos);
}

void CEditList::OnHeaderClick(int column) {
    clearSelection();  // no hot row while the rows move
    // A second click on the same column reverses the order, while another column starts ascending.
    if (column == m_nSortColumn) {
        m_bSortAscending = m_bSortAscending ? 0 : 1;
    } else {
        m_bSortAscending = 1;
    }
    m_nSortColumn = column;
    // SortRows expects the opposite flag, descending, hence the comparison with 0.
    SortRows(column, m_bSortAscending == 0);
}

void CEditList::SortRows(int column, bool descending) {
    const int rows = rowCount();
    const int cols = columnCount();
    if (column < 0 || column >= cols || rows < 2) return;
    // takeItem hands ownership of the items to this code until setItem gives them back, so there
    // must be no early return between the two loops, or the items would leak.
    std::vector<std::vector<QTableWidgetItem*>> taken(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) taken[static_cast<size_t>(r)].push_back(takeItem(r, c));
    }
    const bool byText = column == COL_NAME || column == COL_EXTENSION;
    auto text = [column](const std::vector<QTableWidgetItem*>& row) {
        const QTableWidgetItem* it = row[static_cast<size_t>(column)];
        return it ? it->text() : QString();
    };
    auto less = [&](const std::vector<QTableWidgetItem*>& a, const std::vector<QTableWidgetItem*>& b) {
        // Names and extensions compare as text without regard to case. Other columns compare as
        // numbers, so 900 comes before 1024, which a text comparison would reverse. Text that is
        // not a number counts as 0.
        if (byText) return QString::compare(text(a), text(b), Qt::CaseInsensitive) < 0;
        return text(a).toLongLong() < text(b).toLongLong();
    };
    // Descending swaps the arguments instead of negating the result, because equal rows must
    // compare false both ways. Together with the stable sort, this keeps ties in their previous
    // order in both directions.
    std::stable_sort(taken.begin(), taken.end(),
                     [&](const auto& a, const auto& b) { return descending ? less(b, a) : less(a, b); });
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) setItem(r, c, taken[static_cast<size_t>(r)][static_cast<size_t>(c)]);
    }
}

// Gives text only over the size cell of an existing row, and an empty string elsewhere, which
// viewportEvent takes as no tip.
QString CEditList::TooltipTextAt(const QPoint& pos) const {
    if (!indexAt(pos).isValid() || columnAt(pos.x()) != COL_SIZE) return {};
    return sigui::S(IDS_CHANGE_FILE_TYPE_SIZE);
}

bool CEditList::viewportEvent(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString tip = TooltipTextAt(help->pos());
        if (tip.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            const QModelIndex hit = indexAt(help->pos());
            // The tip is tied to the whole width of the row, so it stays up while the mouse moves
            // along the row and goes when the mouse leaves it.
            const QRect rowRect(0, visualRect(hit).top(), viewport()->width(), visualRect(hit).height());
            QToolTip::showText(help->globalPos(), tip, viewport(), rowRect);
        }
        // Tooltip events end here in both cases, so the base class does not show a tip of its own.
        return true;
    }
    return CXColorListCtrl::viewportEvent(e);
}

}  // namespace morvane

/*
 * Turns mouse, keyboard and menu input on the file table into signals that carry a row or an item
 * id; whoever is connected does the marking, opening, renaming and recovering. Sorting is the
 * exception, as a header click goes straight to the model. A press stores its row and the
 * following release reports it, so those two handlers work as a pair. The context menu likewise
 * stores the row that OnRename edits later.
 */
#include "gui/console/FileListCtrl.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>


#include "app/AppState.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/FileListModel.h"
#include "gui/ui/ColumnWidths.h"
#include "res/StringIds.h"

namespace morvane {

CFileListCtrl::CFileListCtrl(AppState& app, FileListModel* model, QWidget* parent)
    : QTableView(parent), m_app(app), m_pModel(model) {
    setObjectName(IdName(1036));
    setModel(model);
    // The 2 is the model's kPictureUnmarked: this list's box pictures start there, so the two
    // values must change together.
    m_pDelegate = new FoundItemDelegate(FileListModel::StatePictureRole, 2, this);
    setItemDelegateForColumn(FileListModel::COL_NAME, m_pDelegate);
    connect(m_pDelegate, &FoundItemDelegate::labelEdited, this,
            [this](const QModelIndex& index, const QString& text) { emit renameRequested(index.row(), text); });
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // No click or key starts an edit by itself; editing begins in OnRename, which forces it.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows are chosen whole: Tab moves on to the next control, not the next cell.
    setTabKeyNavigation(false);
    setShowGrid(true);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(18);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSortIndicatorShown(false);
    // The columns share the list's width in these proportions, each at least
    // as wide as its heading and the rows shown need (a date, a long name),
    // and the list's edge never cuts one.
    KeepColumnsFitted(this, {180, 70, 100, 120, 120, 100});
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &CFileListCtrl::OnHeaderClick);
}

void CFileListCtrl::OnHeaderClick(int column) {
    // The model goes first, because it may flip the direction that the sort mark then shows.
    m_pModel->OnHeaderClick(column);
    QHeaderView* header = horizontalHeader();
    if (m_app.scan.m_bScanHasResults.load()) {
        header->setSortIndicatorShown(true);
        header->setSortIndicator(column, m_pModel->SortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
    } else {
        header->setSortIndicatorShown(false);
    }
    viewport()->update();
}

// An id that is not listed returns false before the selection is touched.
bool CFileListCtrl::SelectItemByData(int32_t id) {
    const int row = m_pModel->RowOfId(id);
    if (row < 0) return false;
    clearSelection();
    const QModelIndex index = m_pModel->index(row, 0);
    setCurrentIndex(index);
    selectRow(row);
    scrollTo(index, QAbstractItemView::EnsureVisible);
    return true;
}

void CFileListCtrl::mousePressEvent(QMouseEvent* e) {
    const QModelIndex index = indexAt(e->position().toPoint());
    // Cleared first, so a press on a check box or with another button leaves no row for the
    // release to report.
    m_nPressedRow = -1;
    if (e->button() == Qt::LeftButton && index.isValid() && index.column() == FileListModel::COL_NAME) {
        const QRect r = visualRect(index);
        // With the name cell starting at x = 40, positions from 40 up to but not including 56 hit
        // the check box.
        if (e->position().x() < r.left() + FoundItemDelegate::kCheckWidth) {
            emit checkClicked(index.row());
            return;  // a check-box click does not select the row
        }
    }
    QTableView::mousePressEvent(e);
    if (e->button() == Qt::LeftButton && index.isValid()) m_nPressedRow = index.row();
}

void CFileListCtrl::mouseReleaseEvent(QMouseEvent* e) {
    QTableView::mouseReleaseEvent(e);
    const int row = m_nPressedRow;
    // Forgotten before the signal goes out, so one press yields at most one rowClicked.
    m_nPressedRow = -1;
    if (row >= 0 && selectionModel() && selectionModel()->isRowSelected(row, {})) emit rowClicked(row);
}

void CFileListCtrl::mouseDoubleClickEvent(QMouseEvent* e) {
    const QModelIndex index = indexAt(e->position().toPoint());
    if (index.isValid() && m_pModel->IsFolderRow(index.row())) {
        // The base class is skipped for folder rows. The first click of the pair has already been
        // through press and release, so rowClicked can come before this signal.
        emit openFolder(m_pModel->IdAt(index.row()));
        return;
    }
    QTableView::mouseDoubleClickEvent(e);
}

void CFileListCtrl::keyPressEvent(QKeyEvent* e) {
    // Space ticks the current row as a click on its check box does.
    if (e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier) {
        // Without a current index row() is -1, and the key is then swallowed without a signal.
        const int row = currentIndex().row();
        if (row >= 0) emit checkClicked(row);
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        const int row = currentIndex().row();
        if (row >= 0 && m_pModel->IsFolderRow(row)) emit openFolder(m_pModel->IdAt(row));
        e->accept();
        return;
    }
    QTableView::keyPressEvent(e);
}

void CFileListCtrl::contextMenuEvent(QContextMenuEvent* e) {
    // From the keyboard (the Menu key) the menu is the current row's, and
    // opens at it.
    const bool keyboard = e->reason() == QContextMenuEvent::Keyboard;
    const QModelIndex index = keyboard ? currentIndex() : indexAt(e->pos());
    // Kept in a member because OnRename takes no row; it stays set after the menu has closed.
    m_nContextRow = index.isValid() ? index.row() : -1;
    if (m_nContextRow < 0) return;
    QMenu menu(this);
    QAction* rename = menu.addAction(QStringLiteral("  Rename"));
    menu.addSeparator();
    QAction* recover = menu.addAction(QStringLiteral("  Recover"));
    QAction* hex = menu.addAction(QStringLiteral("  Show As Hex"));
    const int row = m_nContextRow;
    connect(rename, &QAction::triggered, this, &CFileListCtrl::OnRename);
    connect(recover, &QAction::triggered, this, [this, row] { emit recoverRequested(row); });
    connect(hex, &QAction::triggered, this, [this, row] { emit showAsHexRequested(row); });
    // exec returns only once the menu is closed, so the menu can live on the stack.
    menu.exec(keyboard ? ContextMenuPlace(this, index) : e->globalPos());
}

// Needs a row stored by contextMenuEvent and does nothing without one. AllEditTriggers forces the
// editor open in spite of the NoEditTriggers set in the constructor.
void CFileListCtrl::OnRename() {
    if (m_nContextRow < 0) return;
    const QModelIndex index = m_pModel->index(m_nContextRow, FileListModel::COL_NAME);
    scrollTo(index);
    edit(index, QAbstractItemView::AllEditTriggers, nullptr);
}

}  // namespace morvane

/*
 * Draws rows with a check box, icon and label, and turns input on the folder tree into signals.
 * The delegate paints the check box as part of the row, so there is no real control to click: the
 * tree works out from the mouse position which part was hit. Ticks, label clicks, renames and
 * selection moves are only announced by signal, with item handles instead of indexes, and the
 * receiver acts on them. Expanding a folder sorts its children, which can move rows, so handles
 * are turned back into indexes when needed.
 */
#include "gui/console/FileFolderTree.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "app/AppState.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileTypeIcons.h"
#include "gui/console/FoundTreeModel.h"

namespace morvane {

// ---------------------------------------------------------------- delegate

FoundItemDelegate::FoundItemDelegate(int statePictureRole, int pictureBase, QObject* parent)
    : QStyledItemDelegate(parent), m_nStateRole(statePictureRole), m_nPictureBase(pictureBase) {}

// Rows without a state value are drawn the standard way. For the others the state less the base
// gives the picture: the tree uses base 1, so state 2 gives 2 - 1 + 1 = 2, the ticked box.
void FoundItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVariant state = index.data(m_nStateRole);
    if (!state.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const int picture = state.toInt() - m_nPictureBase + 1;  // 1 empty, 2 ticked, 3 partial
    const QPixmap check = CheckStatePixmap(picture);
    // Background and selection as the style draws them, then our columns.
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);
    QRect r = opt.rect;
    // Centres the 14-pixel box: in an 18-pixel row it starts 2 pixels down. The column is skipped
    // even when there is no picture, so the labels stay in line.
    if (!check.isNull()) painter->drawPixmap(r.left() + 1, r.top() + (r.height() - 14) / 2, check);
    r.setLeft(r.left() + kCheckWidth);
    if (!opt.icon.isNull()) {
        const QIcon::Mode mode = (opt.state & QStyle::State_Selected) ? QIcon::Selected : QIcon::Normal;
        // The icon is 16 pixels wide and the step 19, which leaves a gap of 3.
        opt.icon.paint(painter, QRect(r.left(), r.top() + (r.height() - 16) / 2, 16, 16), Qt::AlignCenter, mode);
        r.setLeft(r.left() + 19);
    }
    painter->save();
    if (opt.state & QStyle::State_Selected) painter->setPen(opt.palette.color(QPalette::HighlightedText));
    else painter->setPen(opt.palette.color(QPalette::Text));
    // The model's own text colour is used only on unselected rows, so that selected ones keep the
    // highlight colour and stay readable.
    const QVariant fg = index.data(Qt::ForegroundRole);
    if (fg.canConvert<QBrush>() && !(opt.state & QStyle::State_Selected)) painter->setPen(fg.value<QBrush>().color());
    painter->setFont(opt.font);
    // The text is inset by 1 pixel on the left and 2 on the right, hence the width less 3 for
    // shortening it.
    painter->drawText(r.adjusted(1, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
                      opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, r.width() - 3));
    painter->restore();
}

// Widens the row by the check column that paint adds, and keeps it at least 18 pixels high so that
// the 16-pixel icon and the 14-pixel box fit.
QSize FoundItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    if (index.data(m_nStateRole).isValid()) s.setWidth(s.width() + kCheckWidth + 3);
    s.setHeight(std::max(s.height(), 18));
    return s;
}

// Keeps the check box and most of the icon column visible during a rename: the edit box starts 18
// pixels after the check column, and the label itself is drawn at 20.
void FoundItemDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const {
    QRect r = option.rect;
    if (index.data(m_nStateRole).isValid()) r.setLeft(r.left() + kCheckWidth + 18);
    editor->setGeometry(r);
}

// Does not write to the model. The new text goes out by labelEdited, which the tree passes on as
// renameRequested, so whoever handles that signal decides whether the name changes.
void FoundItemDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) emit labelEdited(index, line->text());
}

// Only the visible part of the row counts. The menu opens half its width in, but no more than 40
// pixels: 60 visible pixels give 30, and 200 give 40. A row scrolled out of sight gives the view's
// top left corner.
QPoint ContextMenuPlace(const QAbstractItemView* view, const QModelIndex& index) {
    const QRect r = view->visualRect(index);
    const QRect shown = r.intersected(view->viewport()->rect());
    // Below the row's start, where a click on it would have opened it.
    const QPoint at = shown.isEmpty() ? view->viewport()->rect().topLeft()
                                      : QPoint(shown.left() + std::min(shown.width() / 2, 40), shown.bottom());
    return view->viewport()->mapToGlobal(at);
}

bool IsAcceptableNewName(const QString& text) {
    // size() counts UTF-16 units, so a character outside the basic plane counts as two of the 256.
    if (text.isEmpty() || text.size() > 256) return false;
    static const QString forbidden = QStringLiteral("\"*/:<>?\\|");
    for (QChar c : text)
        if (forbidden.contains(c)) return false;
    return true;
}

// ---------------------------------------------------------------- tree

CFileFolderTree::CFileFolderTree(AppState& app, int view, int controlId, QWidget* parent)
    : QTreeView(parent), m_app(app), m_nView(view) {
    setObjectName(IdName(controlId));
    setHeaderHidden(true);
    // Lets the view measure one row for all, which holds only while the rows have the same height.
    setUniformRowHeights(true);
    // No click or key starts editing; OnRename is the way in.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setExpandsOnDoubleClick(true);
    setRootIsDecorated(true);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
    m_pDelegate = new FoundItemDelegate(Qt::UserRole + 1, 1, this);
    setItemDelegate(m_pDelegate);
    connect(m_pDelegate, &FoundItemDelegate::labelEdited, this, [this](const QModelIndex& index, const QString& text) {
        if (m_pModel) emit renameRequested(m_pModel->HandleOf(index), text);
    });
}

// Meant to be called once per tree, since each call adds another connection to the expanded
// signal.
void CFileFolderTree::SetTreeModel(FoundTreeModel* model) {
    m_pModel = model;
    setModel(model);
    // First expansion sorts a folder's children by name.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (m_pModel) m_pModel->SortChildren(m_pModel->HandleOf(index));
    });
}

TreeItemHandle CFileFolderTree::SelectedItem() const { return m_pModel ? m_pModel->HandleOf(currentIndex()) : 0; }

// Opens the parents so that the item can be seen, then the item itself, and makes it current,
// which also emits selectionMoved if the current item changes. An unknown item is ignored.
void CFileFolderTree::SelectItem(TreeItemHandle item) {
    if (!m_pModel) return;
    const QModelIndex index = m_pModel->IndexOf(item);
    if (!index.isValid()) return;
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) expand(p);
    expand(index);
    const QModelIndex again = m_pModel->IndexOf(item);  // sorting may have moved it
    setCurrentIndex(again);
    scrollTo(again);
}

// Closes the direct children only; index itself stays as it is.
void CFileFolderTree::CollapseChildrenOf(const QModelIndex& index) {
    if (!model()) return;
    const int n = model()->rowCount(index);
    for (int i = 0; i < n; ++i) collapse(model()->index(i, 0, index));
}

// Returns 0 for no row, 1 for the check box, 2 for the icon or label and 3 for anything left of
// the row's content. With the content starting at x = 40, a click at 39 gives 3, at 40 gives 1,
// and at 40 + kCheckWidth gives 2.
int CFileFolderTree::HitPart(const QPoint& pos, QModelIndex* out) const {
    const QModelIndex index = indexAt(pos);
    if (out) *out = index;
    if (!index.isValid()) return 0;
    const QRect r = visualRect(index);
    if (pos.x() >= r.left() && pos.x() < r.left() + FoundItemDelegate::kCheckWidth) return 1;
    if (pos.x() >= r.left()) return 2;
    return 3;  // the expand button or the indentation
}

void CFileFolderTree::mousePressEvent(QMouseEvent* e) {
    // Emitted before the scan test, so listeners hear of presses that are then ignored.
    emit aboutToClick();
    if (m_app.scan.m_bScanRunning.load() == 1) return;  // ignored altogether while scanning
    if (e->button() == Qt::RightButton) {
        QTreeView::mousePressEvent(e);
        return;
    }
    QModelIndex index;
    const int part = HitPart(e->position().toPoint(), &index);
    if (part == 0) return;
    const TreeItemHandle item = m_pModel ? m_pModel->HandleOf(index) : 0;
    // The base class is not called, so ticking a box does not move the selection.
    if (part == 1) {
        emit checkClicked(item);
        return;
    }
    // Pressing the item that is already current causes no currentChanged, so labelClicked reports
    // it instead.
    if (part == 2 && index == currentIndex()) emit labelClicked(item);
    CollapseChildrenOf(index);
    QTreeView::mousePressEvent(e);
}

void CFileFolderTree::mouseDoubleClickEvent(QMouseEvent* e) {
    if (m_app.scan.m_bScanRunning.load() == 1) return;
    QModelIndex index;
    if (HitPart(e->position().toPoint(), &index) == 1) return;  // a fast second check click is a click
    QTreeView::mouseDoubleClickEvent(e);
}

void CFileFolderTree::keyPressEvent(QKeyEvent* e) {
    // Space ticks the current item as a click on its check box does.
    if (e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier) {
        // Accepted even during a scan, when nothing is ticked, and kept from the base class, which
        // has its own use for Space.
        e->accept();
        if (m_app.scan.m_bScanRunning.load() == 1) return;
        if (const TreeItemHandle item = SelectedItem()) emit checkClicked(item);
        return;
    }
    QTreeView::keyPressEvent(e);
}

void CFileFolderTree::contextMenuEvent(QContextMenuEvent* e) {
    // From the keyboard (the Menu key) the menu is the current item's, and
    // opens at it.
    const bool keyboard = e->reason() == QContextMenuEvent::Keyboard;
    const QModelIndex index = keyboard ? currentIndex() : indexAt(e->pos());
    // Kept as a handle for OnRename, which runs from the menu and looks the row up again. With no
    // item under the pointer no menu opens.
    m_hContextItem = m_pModel ? m_pModel->HandleOf(index) : 0;
    if (m_hContextItem == 0) return;
    QMenu menu(this);
    QAction* rename = menu.addAction(QStringLiteral("  Rename"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("  Recover"))->setEnabled(false);
    menu.addAction(QStringLiteral("  Show As Hex"))->setEnabled(false);
    connect(rename, &QAction::triggered, this, &CFileFolderTree::OnRename);
    menu.exec(keyboard ? ContextMenuPlace(this, index) : e->globalPos());
}

void CFileFolderTree::OnRename() {
    if (m_hContextItem == 0 || !m_pModel) return;
    const QModelIndex index = m_pModel->IndexOf(m_hContextItem);
    // AllEditTriggers makes Qt start the editor in spite of NoEditTriggers, provided the model
    // reports the item as editable.
    if (index.isValid()) edit(index, QAbstractItemView::AllEditTriggers, nullptr);
}

// Covers moves by mouse, by keyboard and from code alike. When the current item becomes invalid,
// as on a model reset, nothing is emitted.
void CFileFolderTree::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTreeView::currentChanged(current, previous);
    if (current.isValid() && m_pModel) emit selectionMoved(m_pModel->HandleOf(current));
}

}  // namespace morvane

#pragma once
// CFileFolderTree: one of the console's three tree views over a
// FoundTreeModel, with the check box, picture and label drawn per item, the
// click rules (close the preview; nothing while a scan runs; the label lists
// the folder; the check box marks; opening shows subfolders closed), the
// context menu with Rename (from the keyboard at the current item), Space
// ticking the current item, and renaming with the forbidden characters.
#include <QStyledItemDelegate>
#include <QTreeView>

#include <cstdint>

#include "scan/FoundItem.h"

class QMenu;

namespace morvane {

struct AppState;
class FoundTreeModel;

// Paints [check box][picture][text] for rows that carry a state picture
// (the role given); edits the text with a plain line edit.
class FoundItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    FoundItemDelegate(int statePictureRole, int pictureBase, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    // Width of the check-box column at the left of an item.
    static constexpr int kCheckWidth = 16;

signals:
    // A finished in-place edit (the model does not take the text by itself).
    void labelEdited(const QModelIndex& index, const QString& text) const;

private:
    int m_nStateRole;
    int m_nPictureBase;  // state picture value of "empty" (1 in trees, 2 in the list)
};

// Where a context menu opened from the keyboard shows: at the row of index
// in view (global coordinates), below the start of the row.
QPoint ContextMenuPlace(const QAbstractItemView* view, const QModelIndex& index);

// Whether a new name may be given: no forbidden character ("*/:<>?\|),
// not empty, at most 256 UTF-16 units.
bool IsAcceptableNewName(const QString& text);

class CFileFolderTree : public QTreeView {
    Q_OBJECT
public:
    CFileFolderTree(AppState& app, int view, int controlId, QWidget* parent = nullptr);

    int View() const { return m_nView; }
    void SetTreeModel(FoundTreeModel* model);

    TreeItemHandle SelectedItem() const;
    // Expands the item's ancestors, the item itself, and selects it.
    void SelectItem(TreeItemHandle item);
    // Collapses every child of an item (opening shows subfolders closed).
    void CollapseChildrenOf(const QModelIndex& index);
    TreeItemHandle ContextItem() const { return m_hContextItem; }
    // The part of an item at a point: 0 none, 1 check box, 2 picture or label.
    int HitPart(const QPoint& pos, QModelIndex* index = nullptr) const;
    // Renames the context item's label (the context menu's Rename).
    void OnRename();

signals:
    void aboutToClick();                              // the preview closes first
    void labelClicked(morvane::TreeItemHandle item);  // lists the folder
    void checkClicked(morvane::TreeItemHandle item);  // marking
    void selectionMoved(morvane::TreeItemHandle item);
    void renameRequested(morvane::TreeItemHandle item, const QString& text);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    AppState& m_app;
    int m_nView;
    FoundTreeModel* m_pModel = nullptr;
    FoundItemDelegate* m_pDelegate = nullptr;
    TreeItemHandle m_hContextItem = 0;
};

}  // namespace morvane

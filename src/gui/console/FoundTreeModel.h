#pragma once
// One console view (Classic, File Type or Filtered) as a Qt model over the
// core tree of the found list. The model never copies records; it mirrors
// only the tree's shape (the rows of each item and the item's text) and
// picks up new items in batches (Sync), so the scan worker files items
// without ever waiting for the screen. A folder's children keep their
// filing order until the folder is first expanded; then they are sorted by
// name, ignoring case, and later arrivals go to their sorted place.
#include <QAbstractItemModel>
#include <QString>

#include <cstdint>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

class FoundList;

class FoundTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    FoundTreeModel(FoundList& list, int view, QObject* parent = nullptr);

    int View() const { return m_nView; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The core tree item of an index (0 for an invalid one) and back.
    TreeItemHandle HandleOf(const QModelIndex& index) const;
    QModelIndex IndexOf(TreeItemHandle item) const;
    // Item data (the record's itemId, or the root id) and the state picture
    // (1 empty, 2 ticked, 3 partial) as last read.
    int32_t DataOf(TreeItemHandle item) const;
    uint8_t StatePictureOf(TreeItemHandle item) const;

    // Picks up tree items filed since the last call (GUI thread). A tree that
    // was emptied or rebuilt resets the model. Returns the number of new items.
    size_t Sync();
    // Sorts an item's children by name (first expansion).
    void SortChildren(TreeItemHandle item);
    // Re-reads every item's state picture and text (marks or names changed).
    void RefreshItems();
    // Renames one item's text as shown (after a rename of its record).
    void SetItemText(TreeItemHandle item, const QString& text);
    // Forgets every item (the tree was rebuilt); the next Sync reads it anew.
    void ResetAll();

private:
    struct Info {
        TreeItemHandle parent = 0;
        int row = 0;
        int32_t data = 0;
        uint8_t image = 0, selectedImage = 0, statePicture = 1;
        bool sorted = false;
        QString text;
        std::vector<TreeItemHandle> children;
    };
    Info& InfoOf(TreeItemHandle h) { return h == 0 ? m_top : m_info[h - 1]; }
    const Info& InfoOf(TreeItemHandle h) const { return h == 0 ? m_top : m_info[h - 1]; }
    void Renumber(Info& parent, size_t from);
    int SortedPosition(const Info& parent, const QString& text) const;

    FoundList* m_pList;
    int m_nView;
    Info m_top;                // the invisible parent of the top-level items
    std::vector<Info> m_info;  // per tree item (handle - 1)
    uint64_t m_treeGeneration = 0;
    TreeItemHandle m_firstRoot = 0;
};

}  // namespace morvane

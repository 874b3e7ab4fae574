#pragma once
// The folder tree and the item list of the PST recovery screen.
//
// The tree is a QStandardItemModel whose items point at the screen's
// PstTreeFolder records (the folder list of the e-mail state); a folder
// with rows reads "<name> (<count>)" in bold. The item list is a table
// model over two kinds of rows: the live rows a running listing shows (they
// carry their own texts and no PstListRow), and the kept rows of a folder
// (texts read on demand from their PstListRow). One sort flag serves every
// column and flips on each sort.
#include <QAbstractTableModel>
#include <QIcon>
#include <QListWidget>
#include <QStandardItemModel>
#include <QString>
#include <QTreeView>

#include <cstdint>
#include <string>
#include <vector>

#include "pst/PstRecoveryState.h"

namespace morvane {

// Folder kinds of the screen: mail (and other) folders, and the special
// kinds, which are the folder item's container type + 1.
enum : int {
    PST_FOLDER_MAIL = 6,
    PST_FOLDER_CALENDAR = 9,
    PST_FOLDER_CONTACTS = 10,
    PST_FOLDER_JOURNAL = 11,
    PST_FOLDER_NOTES = 12,
    PST_FOLDER_TASKS = 13,
};

// Images of the folder tree, in the order of the tree's image list.
enum : int {
    PST_TREE_IMAGE_INBOX = 0,
    PST_TREE_IMAGE_OUTBOX = 1,
    PST_TREE_IMAGE_SENT = 2,
    PST_TREE_IMAGE_DELETED = 3,
    PST_TREE_IMAGE_DRAFTS = 4,
    PST_TREE_IMAGE_CALENDAR = 5,
    PST_TREE_IMAGE_CONTACTS = 6,
    PST_TREE_IMAGE_JOURNAL = 7,
    PST_TREE_IMAGE_NOTES = 8,
    PST_TREE_IMAGE_TASKS = 9,
    PST_TREE_IMAGE_OTHER = 10,
    PST_TREE_IMAGE_ROOT = 11,
    PST_TREE_IMAGE_COUNT = 12,
};

// Item list columns.
enum : int {
    PST_COL_CLIP = 0,
    PST_COL_FROM = 1,
    PST_COL_TO = 2,
    PST_COL_SUBJECT = 3,
    PST_COL_DATE = 4,
    PST_COL_COUNT = 5,
};

// Roles of the tree items.
enum : int {
    PST_ROLE_FOLDER = Qt::UserRole + 1,  // const pst::PstTreeFolder* as quintptr (null: the root)
    PST_ROLE_KIND,                       // PST_FOLDER_*
    PST_ROLE_IMAGE,                      // PST_TREE_IMAGE_*
};

// The tree's icons, 16 x 16, painted once (GUI thread).
QIcon PstTreeIcon(int image);
// The clip shown in column 0 of a row with attachments.
QIcon PstClipIcon();

// The Date column of a kept row: the FILETIME as UTC wall-clock time,
// "Sat Jun 01 12:00:00 2013"; empty for a time not after 1970-01-01 or
// after the year 3000.
QString PstRowDateText(uint64_t fileTime);

// A row as the list shows it: a live row (row null, texts its own) or a
// kept row (texts from row).
struct PstItemEntry {
    const pst::PstListRow* row = nullptr;
    QString from, to, subject, date;  // live rows only
    bool attachments = false;         // live rows only
};

// Ascending comparison of two entries on a column: column 0 by attachment
// flag, 1-3 by text ignoring case, 4 by time (live rows: time 0); other
// columns 0. A live row's texts are its own.
int ComparePstEntries(const PstItemEntry& a, const PstItemEntry& b, int column);

class CPstItemListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CPstItemListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Every row deleted.
    void Clear();
    // Live rows appended at the end.
    void AppendLive(std::vector<PstItemEntry> rows);
    // The list replaced by a folder's kept rows.
    void SetKeptRows(const std::vector<const pst::PstListRow*>& rows);

    const PstItemEntry* Entry(int row) const;
    // The kept row of a list row (null for a live row or out of range).
    const pst::PstListRow* KeptRow(int row) const;

    // Sorts by column in the direction the sort flag gives, then flips the
    // flag; returns true when the sort was descending.
    bool SortByColumn(int column);
    // 1: the last sort was ascending (the next one descends).
    int SortFlag() const { return m_nSortFlag; }

private:
    std::vector<PstItemEntry> m_rows;
    int m_nSortFlag = 0;
};

// The folder tree (control 1375).
class CLeftViewPST : public QTreeView {
    Q_OBJECT
public:
    explicit CLeftViewPST(QWidget* parent = nullptr);
    // Deletes every top-level item.
    void DeleteTopLevelItems();
    QStandardItemModel* Model() const { return m_model; }

private:
    QStandardItemModel* m_model;
};

// The attachment list (control 1036): can take its scroll bars away.
class CListCtrlHiddenSB : public QListWidget {
    Q_OBJECT
public:
    explicit CListCtrlHiddenSB(QWidget* parent = nullptr);
    // hide 1: bars 0 hides the horizontal bar, 1 the vertical, 3 both;
    // hide 0 shows them as needed.
    void SetHiddenBars(int hide, int bars);
    int m_nHide = 0;
    int m_nBars = 3;
};

// The text of a folder node: "<name> (<count>)".
QString PstFolderItemText(const QString& name, int count);

}  // namespace morvane

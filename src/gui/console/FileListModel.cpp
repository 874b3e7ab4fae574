/*
 * Keeps the listed rows as a vector of found-list handles and reads the record behind a handle,
 * under the list's lock, each time a cell is asked for. FillFromFolder picks the handles by
 * running Listed over a folder's children, and OnHeaderClick reorders them. Renamed texts lie over
 * the cells in a map keyed by row number, so whatever moves or replaces rows must also move or
 * clear that map. The time coding is taken at each fill, and dates keep it until the next one.
 */
#include "gui/console/FileListModel.h"

#include <QBrush>
#include <QColor>

#include <algorithm>
#include <numeric>

#include "app/AppState.h"
#include "app/FilterWorker.h"
#include "app/FoundFiling.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileTypeIcons.h"
#include "gui/ui/UiColors.h"
#include "res/StringIds.h"
#include "scan/FoundList.h"
#include "scan/MaskFilter.h"

namespace morvane {
namespace {

constexpr COLORREF kOddRow = 0xCEE9DD;
constexpr COLORREF kEvenRow = 0xFAF8F6;
// COLORREF keeps blue in the high byte and red in the low one, so this is blue, not red.
constexpr COLORREF kCompressedText = 0xFF0000;
constexpr COLORREF kEncryptedText = 0x0D9213;
// A deleted file none of whose data is left: greyed.
constexpr COLORREF kOverwrittenText = 0x808080;

// Turns a marking state into the box pictures 2, 3 and 4. Any other state gives 0, which lies
// below the picture base handed to the delegate.
uint8_t ListPicture(uint8_t state) {
    switch (state) {
    case CHECK_OFF: return FileListModel::kPictureUnmarked;
    case CHECK_ON: return 3;
    case CHECK_PARTIAL: return 4;
    default: return 0;
    }
}

}  // namespace

FileListModel::FileListModel(AppState& app, QObject* parent) : QAbstractTableModel(parent), m_app(app) {}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COL_COUNT; }

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    static const unsigned ids[COL_COUNT] = {247, 128, 139, 314, 315, 316};
    if (role == Qt::DisplayRole && section >= 0 && section < COL_COUNT) return Str(ids[section]);
    if (role == Qt::TextAlignmentRole)
        return static_cast<int>((section >= COL_SIZE ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // A view opens an editor only on an editable index, so renaming depends on this flag.
    if (index.column() == COL_NAME) f |= Qt::ItemIsEditable;
    return f;
}

// Works out which parent a record hangs under and which tree (tag 0 or 1) that parent belongs to.
// Folders with a group nibble use the type parent, or the plain parent when that is 0, and count
// as tag 1; other folders use the plain parent and tag 0. Files follow the view. A record with the
// right parent is listed if its tag equals the view, or if the view is the filtered one and the
// record is marked as filtered, whatever its tag.
bool FileListModel::Listed(const FoundItem& r, int32_t parentId) const {
    int32_t parent = 0;
    int tag = 0;
    if (IsFolder(r) && GroupNibble(r) != 0) {
        parent = r.typeParentId != 0 ? r.typeParentId : r.parentId;
        tag = 1;
    } else if (IsFolder(r)) {
        parent = r.parentId;
    } else if (m_nView == VIEW_FILE_TYPE) {
        parent = r.typeParentId;
        tag = 1;
    } else {
        parent = r.parentId;
    }
    if (parent != parentId) return false;
    return tag == m_nView || (m_nView == VIEW_FILTERED && IsFiltered(r));
}

void FileListModel::FillFromFolder(int view, int32_t folderId, int skip) {
    WaitCursor wait;
    m_bSortAscending = 0;
    std::vector<FoundHandle> rows;
    m_coding = CurrentTimeCoding(m_app);
    if (skip == 0 && m_app.scan.m_pFoundList) {
        FoundList& list = *m_app.scan.m_pFoundList;
        const FoundHandle head = list.Head();
        auto lock = list.Lock();
        std::vector<FoundHandle> candidates = list.ChildrenLocked(VIEW_CLASSIC, folderId);
        const std::vector<FoundHandle> typed = list.ChildrenLocked(VIEW_FILE_TYPE, folderId);
        candidates.insert(candidates.end(), typed.begin(), typed.end());
        // A record can be a child in both lists and must appear once. Sorting by handle brings
        // duplicates together for unique: {5, 9} and {3, 9} become {3, 5, 9}.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        const int savedView = m_nView;
        // Listed reads m_nView, so the new view is lent to it here and taken back; the lasting
        // change is made between the model's begin and end calls.
        m_nView = view;
        for (FoundHandle h : candidates) {
            if (h == head) continue;  // the root is never its own child
            if (Listed(list.RecordLocked(h), folderId)) rows.push_back(h);
        }
        m_nView = savedView;
    }
    // While a saved scan is being loaded the rows already listed stay.
    if (m_app.scaninfo.m_bLoadingScanInfo.exchange(0) != 0) {
        beginInsertRows({}, static_cast<int>(m_rows.size()), static_cast<int>(m_rows.size() + rows.size()) - 1);
        // Appending leaves the old rows' numbers alone, so their renamed texts stay valid and are
        // kept. The flag was cleared as it was read, so the next fill replaces the rows unless it
        // is set again.
        m_rows.insert(m_rows.end(), rows.begin(), rows.end());
        m_nView = view;
        m_nFolder = folderId;
        endInsertRows();
    } else {
        beginResetModel();
        m_rows = std::move(rows);
        // The keys are row numbers, which now stand for other records.
        m_textOverride.clear();
        m_nView = view;
        m_nFolder = folderId;
        endResetModel();
    }
    m_app.preview.m_bPreviewAsHex = 0;
}

// The view and folder of the last fill are kept, so View() and Folder() still answer with them.
void FileListModel::Clear() {
    beginResetModel();
    m_rows.clear();
    m_textOverride.clear();
    endResetModel();
}

// Gives 0 for a row out of range; the callers here take 0 as "no record".
FoundHandle FileListModel::HandleAt(int row) const {
    return (row >= 0 && row < static_cast<int>(m_rows.size())) ? m_rows[row] : 0;
}

int32_t FileListModel::IdAt(int row) const {
    const FoundHandle h = HandleAt(row);
    if (h == 0 || !m_app.scan.m_pFoundList) return 0;
    return m_app.scan.m_pFoundList->Record(h).itemId;
}

bool FileListModel::IsFolderRow(int row) const {
    const FoundHandle h = HandleAt(row);
    if (h == 0 || !m_app.scan.m_pFoundList) return false;
    return IsFolder(m_app.scan.m_pFoundList->Record(h));
}

int FileListModel::RowOfId(int32_t id) const {
    if (!m_app.scan.m_pFoundList) return -1;
    FoundList& list = *m_app.scan.m_pFoundList;
    auto lock = list.Lock();
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (list.RecordLocked(m_rows[i]).itemId == id) return static_cast<int>(i);
    return -1;
}

QString FileListModel::CellText(int row, int column) const {
    return data(index(row, column), Qt::DisplayRole).toString();
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !m_app.scan.m_pFoundList) return {};
    const int row = index.row();
    const int col = index.column();
    const FoundHandle h = HandleAt(row);
    if (h == 0) return {};
    // Depends on the row number alone, so it is answered before the lock is taken. Row 0 gets the
    // even colour.
    if (role == Qt::BackgroundRole) return QBrush(ColorRef(row % 2 ? kOddRow : kEvenRow));
    FoundList& list = *m_app.scan.m_pFoundList;
    auto lock = list.Lock();
    // Checked under the same lock as the read below, so the answer still holds when the record is
    // used.
    if (!list.ValidLocked(h)) return {};
    const FoundItem& r = list.RecordLocked(h);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        // Eight keys per row leave room for the six columns: row 3, column 2 is 26, and 26 / 8 and
        // 26 % 8 give both back. A renamed text wins for display and editing alike.
        auto it = m_textOverride.find(row * 8 + col);
        if (it != m_textOverride.end()) return it->second;
        switch (col) {
        case COL_NAME: return Q16(list.NameLocked(h));
        case COL_TYPE: return Q8(scan::ListTypeText(r));
        case COL_SIZE: return IsFolder(r) ? QStringLiteral("0") : QString::number(static_cast<qulonglong>(r.size));
        case COL_MODIFIED: return Q8(scan::ListDateText(r, false, m_coding));
        case COL_CREATED: return Q8(scan::ListDateText(r, true, m_coding));
        case COL_ID: return Q8(scan::ListFileIdText(r.itemId));
        default: return {};
        }
    }
    case Qt::DecorationRole:
        if (col != COL_NAME) return {};
        return ListIconPixmap(scan::GetIconIndex(list.NameLocked(h), r.attr, (r.flags & FOUND_FLAG_DELETED) != 0));
    case Qt::TextAlignmentRole:
        return static_cast<int>((col >= COL_SIZE ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        if (r.flags & FOUND_FLAG_OVERWRITTEN) return Str(IDS_OVERWRITTEN_FILE_TIP);
        return {};
    case Qt::ForegroundRole: {
        // The order decides the colour: overwritten beats compressed, and compressed beats
        // encrypted.
        if (r.flags & FOUND_FLAG_OVERWRITTEN) return QBrush(ColorRef(kOverwrittenText));
        const std::string type = scan::ListTypeText(r);
        if (type.find("Compressed ") != std::string::npos) return QBrush(ColorRef(kCompressedText));
        if (type.find("Encrypted ") != std::string::npos) return QBrush(ColorRef(kEncryptedText));
        return {};
    }
    case StatePictureRole: return ListPicture(ViewState(r, m_nView));
    case ItemIdRole: return r.itemId;
    case HandleRole: return static_cast<qulonglong>(h);
    default: return {};
    }
}

bool FileListModel::SortAscending() const { return m_bSortAscending != 0; }

bool FileListModel::OnHeaderClick(int column) {
    if (column < 0 || column >= COL_COUNT) return false;
    // A fill resets the direction but not the column. From the start (column 0, descending) a
    // click on column 0 sorts ascending, one on column 2 then descending, and a second one there
    // ascending. Both members change even when there are too few rows to sort.
    if (column == m_nSortColumn) m_bSortAscending = m_bSortAscending ? 0 : 1;
    else m_bSortAscending = 0;
    m_nSortColumn = column;
    if (m_rows.size() < 2) return false;
    scan::SortKind kind = scan::SortKind::Text;
    if (column == COL_SIZE || column == COL_ID) kind = scan::SortKind::Number;
    else if (column == COL_MODIFIED || column == COL_CREATED) kind = scan::SortKind::Date;
    std::vector<scan::SortRow> keys(m_rows.size());
    for (size_t i = 0; i < m_rows.size(); ++i) {
        // Sort keys come from the displayed text, so a renamed cell sorts by its new name. No lock
        // is held here, as data() takes it for each cell.
        const QString text = CellText(static_cast<int>(i), column);
        if (kind == scan::SortKind::Text) keys[i].text = U16(text);
        else if (kind == scan::SortKind::Number) keys[i].key = scan::CellTextToNumber(U8(text));
        else keys[i].key = scan::DateTextToKey(U8(text));
    }
    std::vector<size_t> order(m_rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    emit layoutAboutToBeChanged();
    const bool sorted = scan::SortRows(keys, kind, m_bSortAscending != 0, 0, -1, &order);
    std::vector<FoundHandle> rows(m_rows.size());
    for (size_t i = 0; i < order.size(); ++i) rows[i] = m_rows[order[i]];
    m_rows = std::move(rows);
    // Renamed cells follow their rows.
    std::unordered_map<int, QString> texts;
    // order[i] is the old row now standing at i; this is the inverse. With order {2, 0, 1} it
    // becomes {1, 2, 0}, so a renamed text at old row 2, column 0 moves from key 16 to key 0.
    std::vector<int> newRowOf(order.size());
    for (size_t i = 0; i < order.size(); ++i) newRowOf[order[i]] = static_cast<int>(i);
    for (const auto& [key, text] : m_textOverride) texts[newRowOf[key / 8] * 8 + key % 8] = text;
    m_textOverride = std::move(texts);
    const QModelIndexList persistent = persistentIndexList();
    // Persistent indexes, such as the view's selection and current row, must move before
    // layoutChanged so that they stay on the same records.
    for (const QModelIndex& idx : persistent) changePersistentIndex(idx, index(newRowOf[idx.row()], idx.column()));
    emit layoutChanged();
    return sorted;
}

void FileListModel::RefreshRows() {
    if (m_rows.empty()) return;
    emit dataChanged(index(0, 0), index(static_cast<int>(m_rows.size()) - 1, COL_COUNT - 1));
}

// Changes only what the cell shows, not the record; the text lasts until a fill resets the rows or
// Clear is called.
void FileListModel::SetCellText(int row, int column, const QString& text) {
    if (row < 0 || row >= rowCount()) return;
    m_textOverride[row * 8 + column] = text;
    emit dataChanged(index(row, column), index(row, column));
}

}  // namespace morvane

#include "gui/email/PstListModels.h"

#include <QDateTime>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <numeric>

#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {
namespace pst_list_models {

// FILETIME ticks (100 ns since 1601) of 1970-01-01 00:00:00 UTC.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
// Times after this year give no date text.
constexpr int kLastYear = 3000;
constexpr int kIconSize = 16;

QString ListText(unsigned id) { return QString::fromStdString(LoadString(id)); }

// One tree icon: a folder face in the kind's colour with a letter.
QPixmap PaintIcon(const QColor& face, const QString& letter) {
    QPixmap pm(kIconSize, kIconSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(face.darker(150));
    p.setBrush(face.lighter(120));
    p.drawRect(1, 2, 6, 3);
    p.setBrush(face);
    p.drawRect(1, 4, 14, 10);
    if (!letter.isEmpty()) {
        QFont f;
        f.setPixelSize(9);
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(1, 4, 14, 10), Qt::AlignCenter, letter);
    }
    return pm;
}

const std::array<QIcon, PST_TREE_IMAGE_COUNT>& TreeIcons() {
    static const std::array<QIcon, PST_TREE_IMAGE_COUNT> icons = [] {
        struct Look {
            QColor face;
            const char* letter;
        };
        const std::array<Look, PST_TREE_IMAGE_COUNT> looks = {{
            {QColor(0x2E, 0x7D, 0xD2), "I"},  // Inbox
            {QColor(0x6A, 0x4C, 0x9C), "O"},  // Outbox
            {QColor(0x1B, 0x8A, 0x5A), "S"},  // Sent Items
            {QColor(0xB7, 0x3A, 0x3A), "D"},  // Deleted Items
            {QColor(0x7A, 0x7A, 0x7A), "R"},  // Drafts
            {QColor(0xD0, 0x7A, 0x12), "C"},  // calendar
            {QColor(0x3C, 0x8D, 0x93), "A"},  // contacts
            {QColor(0x8E, 0x6C, 0x3A), "J"},  // journal
            {QColor(0xC9, 0xB0, 0x1C), "N"},  // notes
            {QColor(0x4F, 0x7A, 0x28), "T"},  // tasks
            {QColor(0xE0, 0xB8, 0x4C), ""},   // other folder
            {QColor(0x55, 0x6B, 0x8D), "P"},  // root
        }};
        std::array<QIcon, PST_TREE_IMAGE_COUNT> out;
        for (size_t i = 0; i < looks.size(); ++i)
            out[i] = QIcon(PaintIcon(looks[i].face, QString::fromLatin1(looks[i].letter)));
        return out;
    }();
    return icons;
}

int CompareTime(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace pst_list_models
}  // namespace

QIcon PstTreeIcon(int image) {
    const auto& icons = pst_list_models::TreeIcons();
    if (image < 0 || image >= PST_TREE_IMAGE_COUNT) image = PST_TREE_IMAGE_OTHER;
    return icons[static_cast<size_t>(image)];
}

QIcon PstClipIcon() {
    static const QIcon clip = [] {
        QPixmap pm(pst_list_models::kIconSize, pst_list_models::kIconSize);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(5, 1.5, 6, 13), 3, 3);
        p.drawLine(QPointF(8, 4), QPointF(8, 11));
        return QIcon(pm);
    }();
    return clip;
}

QString PstRowDateText(uint64_t fileTime) {
    if (fileTime <= pst_list_models::kUnixEpochTicks) return {};
    const qint64 seconds = static_cast<qint64>((fileTime - pst_list_models::kUnixEpochTicks) /
                                               pst_list_models::kTicksPerSecond);
    if (seconds <= 0) return {};
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (!utc.isValid() || utc.date().year() > pst_list_models::kLastYear) return {};
    return QLocale::c().toString(utc, QStringLiteral("ddd MMM dd HH:mm:ss yyyy"));
}

QString PstFolderItemText(const QString& name, int count) { return QStringLiteral("%1 (%2)").arg(name).arg(count); }

// ---- entries --------------------------------------------------------------------

namespace {
namespace pst_list_models {

QString EntryText(const PstItemEntry& e, int column) {
    if (e.row) {
        switch (column) {
        case PST_COL_FROM: return QString::fromStdString(e.row->strFrom);
        case PST_COL_TO: return QString::fromStdString(e.row->strTo);
        case PST_COL_SUBJECT: return QString::fromStdString(e.row->strSubject);
        case PST_COL_DATE: return PstRowDateText(e.row->ftTime);
        default: return {};
        }
    }
    switch (column) {
    case PST_COL_FROM: return e.from;
    case PST_COL_TO: return e.to;
    case PST_COL_SUBJECT: return e.subject;
    case PST_COL_DATE: return e.date;
    default: return {};
    }
}

int EntryClip(const PstItemEntry& e) {
    if (e.row) return e.row->nAttachments > 0 ? 1 : 0;
    return e.attachments ? 1 : 0;
}

uint64_t EntryTime(const PstItemEntry& e) { return e.row ? e.row->ftTime : 0; }

}  // namespace pst_list_models
}  // namespace

int ComparePstEntries(const PstItemEntry& a, const PstItemEntry& b, int column) {
    switch (column) {
    case PST_COL_CLIP: return pst_list_models::EntryClip(a) - pst_list_models::EntryClip(b);
    case PST_COL_FROM:
    case PST_COL_TO:
    case PST_COL_SUBJECT:
        return QString::compare(pst_list_models::EntryText(a, column), pst_list_models::EntryText(b, column),
                                Qt::CaseInsensitive);
    case PST_COL_DATE:
        return pst_list_models::CompareTime(pst_list_models::EntryTime(a), pst_list_models::EntryTime(b));
    default: return 0;
    }
}

// ---- the item list model -----------------------------------------------------------

CPstItemListModel::CPstItemListModel(QObject* parent) : QAbstractTableModel(parent) {}

int CPstItemListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CPstItemListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : PST_COL_COUNT; }

QVariant CPstItemListModel::data(const QModelIndex& index, int role) const {
    const PstItemEntry* e = index.isValid() ? Entry(index.row()) : nullptr;
    if (!e) return {};
    if (role == Qt::DisplayRole && index.column() != PST_COL_CLIP)
        return pst_list_models::EntryText(*e, index.column());
    if (role == Qt::DecorationRole && index.column() == PST_COL_CLIP && pst_list_models::EntryClip(*e) > 0)
        return PstClipIcon();
    if (role == Qt::ForegroundRole) return QColor(Qt::black);
    return {};
}

QVariant CPstItemListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case PST_COL_FROM: return pst_list_models::ListText(IDS_FROM);
        case PST_COL_TO: return pst_list_models::ListText(IDS_TO);
        case PST_COL_SUBJECT: return pst_list_models::ListText(IDS_SUBJECT);
        case PST_COL_DATE: return pst_list_models::ListText(IDS_DATE);
        default: return QString();
        }
    }
    if (role == Qt::DecorationRole && section == PST_COL_CLIP) return PstClipIcon();
    return {};
}

void CPstItemListModel::Clear() {
    if (m_rows.empty()) return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void CPstItemListModel::AppendLive(std::vector<PstItemEntry> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    for (PstItemEntry& e : rows) {
        e.row = nullptr;
        m_rows.push_back(std::move(e));
    }
    endInsertRows();
}

void CPstItemListModel::SetKeptRows(const std::vector<const pst::PstListRow*>& rows) {
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(rows.size());
    for (const pst::PstListRow* r : rows) {
        PstItemEntry e;
        e.row = r;
        m_rows.push_back(std::move(e));
    }
    endResetModel();
}

const PstItemEntry* CPstItemListModel::Entry(int row) const {
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return nullptr;
    return &m_rows[static_cast<size_t>(row)];
}

const pst::PstListRow* CPstItemListModel::KeptRow(int row) const {
    const PstItemEntry* e = Entry(row);
    return e ? e->row : nullptr;
}

bool CPstItemListModel::SortByColumn(int column) {
    const bool descending = m_nSortFlag != 0;
    m_nSortFlag = descending ? 0 : 1;
    // Texts are taken once per sort, not once per comparison.
    std::vector<QString> keys;
    if (column >= PST_COL_FROM && column <= PST_COL_SUBJECT) {
        keys.reserve(m_rows.size());
        for (const PstItemEntry& e : m_rows) keys.push_back(pst_list_models::EntryText(e, column));
    }
    std::vector<size_t> order(m_rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        int c = 0;
        if (!keys.empty()) c = QString::compare(keys[x], keys[y], Qt::CaseInsensitive);
        else c = ComparePstEntries(m_rows[x], m_rows[y], column);
        return descending ? c > 0 : c < 0;
    });
    emit layoutAboutToBeChanged();
    // The selection and the current row follow their rows to their new places.
    const QModelIndexList before = persistentIndexList();
    std::vector<PstItemEntry> sorted;
    sorted.reserve(m_rows.size());
    std::vector<int> newRow(m_rows.size());
    for (size_t i = 0; i < order.size(); ++i) {
        sorted.push_back(std::move(m_rows[order[i]]));
        newRow[order[i]] = static_cast<int>(i);
    }
    m_rows = std::move(sorted);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& idx : before) {
        const bool valid = idx.isValid() && static_cast<size_t>(idx.row()) < newRow.size();
        after << (valid ? index(newRow[static_cast<size_t>(idx.row())], idx.column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
    return descending;
}

// ---- the tree and the attachment list ------------------------------------------------

CLeftViewPST::CLeftViewPST(QWidget* parent) : QTreeView(parent), m_model(new QStandardItemModel(this)) {
    setModel(m_model);
    setHeaderHidden(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformRowHeights(true);
    setIconSize(QSize(pst_list_models::kIconSize, pst_list_models::kIconSize));
}

void CLeftViewPST::DeleteTopLevelItems() {
    // One top-level item at a time, from the first on.
    while (m_model->rowCount() > 0) m_model->removeRow(0);
}

CListCtrlHiddenSB::CListCtrlHiddenSB(QWidget* parent) : QListWidget(parent) {
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(pst_list_models::kIconSize, pst_list_models::kIconSize));
}

void CListCtrlHiddenSB::SetHiddenBars(int hide, int bars) {
    m_nHide = hide;
    m_nBars = bars;
    const bool hideH = hide == 1 && (bars == 0 || bars == 3);
    const bool hideV = hide == 1 && (bars == 1 || bars == 3);
    setHorizontalScrollBarPolicy(hideH ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(hideV ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
}

}  // namespace morvane

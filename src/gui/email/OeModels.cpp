#include "gui/email/OeModels.h"

#include <QBrush>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "platform/CivilDate.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {
namespace oe_models {

constexpr std::array<const char*, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// The attachment mark of column 1: a paper clip, painted once (GUI thread).
const QIcon& AttachmentIcon() {
    static const QIcon icon = [] {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(60, 60, 60), 1.4));
        p.drawRoundedRect(QRectF(5.5, 1.5, 5, 13), 2.5, 2.5);
        p.drawLine(QPointF(8, 4), QPointF(8, 11));
        return QIcon(pm);
    }();
    return icon;
}

}  // namespace oe_models
}  // namespace

std::optional<OeClockTime> ParseMailDate(std::string_view text) {
    if (const auto date = ParseMailDateText(text)) return date->clockSeconds;
    return std::nullopt;
}

std::string FormatLongDateTime(OeClockTime t) {
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %s %u, %" PRId64 " %02d:%02d:%02d",
                  oe_models::kDayNames[static_cast<size_t>(weekday)], oe_models::kMonthNames[m - 1], d, y,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buf;
}

std::string NowLongDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int64_t days = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                       static_cast<unsigned>(local.tm_mday));
    return FormatLongDateTime(days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

std::string DbxLogSizeText(uint64_t bytes) { return CutSizeText(bytes, SizeUnitStyle::Parenthesised); }

// ---- mail list model --------------------------------------------------------

OeMailListModel::OeMailListModel(QObject* parent) : QAbstractTableModel(parent) {}

int OeMailListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int OeMailListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : OE_COL_COUNT; }

QVariant OeMailListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= Count()) return {};
    const DbxListRow& r = m_rows[static_cast<size_t>(index.row())];
    if (role == Qt::CheckStateRole && index.column() == OE_COL_CHECK) return r.checked ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::DecorationRole && index.column() == OE_COL_ATTACH && r.attachment) {
        return oe_models::AttachmentIcon();
    }
    if (role == Qt::ToolTipRole && index.column() == OE_COL_ATTACH && r.attachment) return QStringLiteral("@");
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
    case OE_COL_FROM: return r.from;
    case OE_COL_TO: return r.to;
    case OE_COL_SUBJECT: return r.subject;
    case OE_COL_DATE:
        if (!r.backed) return r.dateText;
        return r.date ? QString::fromStdString(FormatLongDateTime(*r.date)) : QString();
    default: return {};
    }
}

QVariant OeMailListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case OE_COL_FROM: return QString::fromStdString(LoadString(IDS_FROM));
    case OE_COL_TO: return QString::fromStdString(LoadString(IDS_TO));
    case OE_COL_SUBJECT: return QString::fromStdString(LoadString(IDS_SUBJECT));
    case OE_COL_DATE: return QString::fromStdString(LoadString(IDS_DATE));
    default: return QString();
    }
}

Qt::ItemFlags OeMailListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == OE_COL_CHECK) f |= Qt::ItemIsUserCheckable;
    return f;
}

bool OeMailListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != OE_COL_CHECK) return false;
    DbxListRow& r = m_rows[static_cast<size_t>(index.row())];
    const bool checked = value.toInt() == Qt::Checked;
    if (r.checked == checked) return true;
    r.checked = checked;
    m_nChecked += checked ? 1 : -1;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit RowCheckChanged(index.row(), checked);
    return true;
}

void OeMailListModel::sort(int column, Qt::SortOrder order) {
    if (column < OE_COL_ATTACH || column > OE_COL_DATE) return;
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    std::vector<size_t> perm(m_rows.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    auto less = [&](size_t ia, size_t ib) {
        const DbxListRow& a = m_rows[ia];
        const DbxListRow& b = m_rows[ib];
        if (!a.backed || !b.backed) return false;
        int cmp = 0;
        switch (column) {
        case OE_COL_ATTACH: cmp = int(a.attachment) - int(b.attachment); break;
        case OE_COL_FROM: cmp = a.from.compare(b.from, Qt::CaseInsensitive); break;
        case OE_COL_TO: cmp = a.to.compare(b.to, Qt::CaseInsensitive); break;
        case OE_COL_SUBJECT: cmp = a.subject.compare(b.subject, Qt::CaseInsensitive); break;
        case OE_COL_DATE: {
            // An unset time sorts as the earliest.
            const int64_t ta = a.date.value_or(INT64_MIN), tb = b.date.value_or(INT64_MIN);
            cmp = ta < tb ? -1 : ta > tb ? 1 : 0;
            break;
        }
        default: break;
        }
        return order == Qt::AscendingOrder ? cmp < 0 : cmp > 0;
    };
    std::stable_sort(perm.begin(), perm.end(), less);
    std::vector<DbxListRow> sorted;
    sorted.reserve(m_rows.size());
    std::vector<int> newPos(m_rows.size());
    for (size_t i = 0; i < perm.size(); ++i) {
        sorted.push_back(std::move(m_rows[perm[i]]));
        newPos[perm[i]] = static_cast<int>(i);
    }
    m_rows = std::move(sorted);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& idx : before) after << index(newPos[static_cast<size_t>(idx.row())], idx.column());
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void OeMailListModel::Clear() {
    beginResetModel();
    m_rows.clear();
    m_nChecked = 0;
    endResetModel();
}

void OeMailListModel::AddScanRow(const dbx::DbxMailEntry& entry) {
    DbxListRow r;
    r.from = QString::fromStdString(entry.pszFrom.value_or(std::string()));
    r.to = QString::fromStdString(entry.pszTo.value_or(std::string()));
    r.subject = QString::fromStdString(entry.pszSubject.value_or(std::string()));
    r.dateText = QString::fromStdString(entry.pszDate.value_or(std::string()));
    r.entryIndex = entry.nIndex;
    r.attachment = entry.bAttachment;
    r.checked = true;
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.push_back(std::move(r));
    ++m_nChecked;
    endInsertRows();
}

void OeMailListModel::SetEntries(const std::vector<dbx::DbxMailEntry>& entries) {
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(entries.size());
    m_nChecked = 0;
    for (const dbx::DbxMailEntry& e : entries) {
        DbxListRow r;
        r.from = QString::fromStdString(e.pszFrom.value_or(std::string()));
        r.to = QString::fromStdString(e.pszTo.value_or(std::string()));
        r.subject = QString::fromStdString(e.pszSubject.value_or(std::string()));
        r.dateText = QString::fromStdString(e.pszDate.value_or(std::string()));
        if (e.pszDate) r.date = ParseMailDate(*e.pszDate);
        r.entryIndex = e.nIndex;
        r.attachment = e.bAttachment;
        r.backed = true;
        r.checked = e.bChecked;
        m_nChecked += r.checked ? 1 : 0;
        m_rows.push_back(std::move(r));
    }
    endResetModel();
}

void OeMailListModel::SetAllChecked(bool checked) {
    for (DbxListRow& r : m_rows) r.checked = checked;
    m_nChecked = checked ? Count() : 0;
    if (!m_rows.empty())
        emit dataChanged(index(0, OE_COL_CHECK), index(Count() - 1, OE_COL_CHECK), {Qt::CheckStateRole});
}

}  // namespace morvane

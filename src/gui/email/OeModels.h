#pragma once
// The data side of the Outlook Express screen: the mail list model (one row
// per listed message, a check box in column 0, the attachment mark in
// column 1, From, To, Subject and Date after it), the fixed mail-date
// parser, the long date-time text of the list and the recovery log, the
// size text of the log and the recovery log rows themselves.
#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/DbxEngine.h"

namespace morvane {

// Columns of the mail list.
enum : int {
    OE_COL_CHECK = 0,
    OE_COL_ATTACH = 1,
    OE_COL_FROM = 2,
    OE_COL_TO = 3,
    OE_COL_SUBJECT = 4,
    OE_COL_DATE = 5,
    OE_COL_COUNT = 6,
};

// The clock fields of a mail date as written, counted as seconds from
// 1970-01-01 00:00:00 of that clock. The written clock time is shown as it
// is (taken as local time and shown in local time, which is the identity),
// so the value depends on no time zone.
using OeClockTime = int64_t;

// Parses an RFC 5322 date ("Tue, 12 Mar 2013 10:20:30 +0100"): the text
// after the first ',' (the whole text without one), then day, English month
// name (three letters or more), year (two-digit years as RFC 5322 reads
// them), hh:mm[:ss]. A zone that follows is ignored. nullopt when the text
// is not such a date or a field is out of range.
std::optional<OeClockTime> ParseMailDate(std::string_view text);

// The long date and time text ("Tuesday, March 12, 2013 10:20:30"), English
// names whatever the locale.
std::string FormatLongDateTime(OeClockTime t);
// The current local time as FormatLongDateTime writes it.
std::string NowLongDateTime();

// The size text of the recovery log: "%d(Bytes)" below 1 KiB, else the size
// in KiB, MiB or GiB cut (not rounded) after two decimals, "1.50(KB)".
std::string DbxLogSizeText(uint64_t bytes);

// One row of the recovery log: label, value, status.
struct Loginfo {
    std::string label, value, status;
};

// One row of the mail list. Rows listed while a scan runs carry only their
// texts; rows listed from the file's entries after the scan are backed by
// the entry (its index, the parsed date, the attachment flag).
struct DbxListRow {
    QString from, to, subject;
    QString dateText;                 // as written (rows of a running scan)
    std::optional<OeClockTime> date;  // parsed (entry-backed rows); unset when it did not parse
    int entryIndex = -1;
    bool attachment = false;
    bool backed = false;
    bool checked = true;
};

class OeMailListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit OeMailListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Check changes of column 0 (the user's clicks); emits RowCheckChanged.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // Sorts record-backed rows by the column (1 attachment flag, 2-4 texts
    // without regard to case, 5 parsed date); column 0 and text-only rows
    // keep their order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    void Clear();
    // A text-only row of a running scan (checked).
    void AddScanRow(const dbx::DbxMailEntry& entry);
    // Replaces every row by record-backed rows for the entries, in order.
    void SetEntries(const std::vector<dbx::DbxMailEntry>& entries);
    // Ticks or clears every row at once (one change notice).
    void SetAllChecked(bool checked);

    const DbxListRow& Row(int row) const { return m_rows[static_cast<size_t>(row)]; }
    int CheckedCount() const { return m_nChecked; }
    int Count() const { return static_cast<int>(m_rows.size()); }

signals:
    // A row's check box was changed through setData.
    void RowCheckChanged(int row, bool checked);

private:
    std::vector<DbxListRow> m_rows;
    int m_nChecked = 0;
};

}  // namespace morvane

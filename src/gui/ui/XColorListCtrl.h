#pragma once
// The report-style list of the disk, volume and file screens: rows in two
// alternating back colours, lost volumes (third column "FIXED_LOST" or
// "FIXED_IMG_LOST", exactly) in their own text colour, and an in-place
// editor (CEditItem) over one cell. A cell that spans columns (setSpan)
// shows its text and the texts of the cells it covers as one.
#include <QLineEdit>
#include <QString>
#include <QTableWidget>

#include "gui/ui/UiColors.h"

namespace morvane {

class CEditItem;

// Column formats (as the list's columns are declared).
enum : int { LVCFMT_LEFT = 0, LVCFMT_RIGHT = 1, LVCFMT_CENTER = 2 };

class CXColorListCtrl : public QTableWidget {
    Q_OBJECT
public:
    explicit CXColorListCtrl(QWidget* parent = nullptr);

    // A visible, single-selection report list with full-row select, hover
    // select and grid lines, at rc with control id.
    bool CreateReport(const QRect& rc, int controlId, QWidget* parent);

    // The list-control calls the screens use.
    int InsertColumn(int col, const QString& heading, int format = LVCFMT_LEFT, int width = 80);
    int InsertItem(int row, const QString& text);  // returns the new row
    bool SetItemText(int row, int col, const QString& text);
    QString GetItemText(int row, int col) const;
    int GetItemCount() const { return rowCount(); }
    bool DeleteAllItems();

    // Opens the in-place editor over (row, col): digits only. Null when the
    // row does not exist.
    CEditItem* EditSubItem(int row, int col);

    // Colours of a row as drawn.
    COLORREF RowBackColor(int row) const { return (row % 2 == 0) ? m_crEvenRow : m_crOddRow; }
    COLORREF RowTextColor(int row) const;
    static bool IsLostVolumeType(const QString& typeText);

    COLORREF m_crEvenRow = 0xCEE9DD;
    COLORREF m_crOddRow = 0xFAF8F6;
    COLORREF m_crLostText = 0x966400;

public slots:
    // End of an in-place edit: a row other than -1 with a non-empty text
    // sets the cell; a cancelled edit (Esc) changes nothing.
    void OnEndLabelEdit(int row, int col, bool cancelled, const QString& text);

private:
    void ApplyPalette();
};

class CEditItem : public QLineEdit {
    Q_OBJECT
public:
    CEditItem(int item, int subItem, const QString& initText, QWidget* parent = nullptr);

    static constexpr int kEditorId = 0x12345;

    int m_nItem;
    int m_nSubItem;
    QString m_strInitText;
    bool m_bEscape = false;

signals:
    // The end-of-edit notice: cancelled (Esc) carries no text.
    void EndLabelEdit(int item, int subItem, bool cancelled, const QString& text);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    bool event(QEvent* e) override;

private:
    void EndEdit();
    void GrowToText();
    bool m_bEnded = false;
};

}  // namespace morvane

#pragma once
// The file-type list with a tick per row and an editable size column, shared
// by the file-type choice and the settings dialog's file-type list. Column 0
// holds the name with the row's tick (state image 2 unticked, 3 ticked),
// column 1 the extension, column 2 the maximum size in kilobytes, edited in
// place; a header click sorts the rows by text or number.
#include <QPoint>
#include <QString>

#include "gui/ui/XColorListCtrl.h"

class QAbstractButton;

namespace morvane {

struct AppState;
class CFileType;

// What the list needs of the dialog it lies on.
class IEditListOwner {
public:
    virtual ~IEditListOwner() = default;
    // A click in column 0 (viewport coordinates); the owner decides whether
    // it hit the tick.
    virtual void ToggleRowCheck(int row, const QPoint& pos) = 0;
    // The owner's Edit button (enabled by clicks in columns 0 and 1).
    virtual QAbstractButton* EditButton() = 0;
    // True for the settings dialog: a size change is written to HeaderFile.cfg at once.
    virtual bool WritesSizeChanges() const = 0;
};

class CEditList : public CXColorListCtrl {
    Q_OBJECT
public:
    enum : int { kStateUnticked = 2, kStateTicked = 3, kEditorControlId = 9029 };
    enum : int { COL_NAME = 0, COL_EXTENSION = 1, COL_SIZE = 2 };

    explicit CEditList(AppState& app, QWidget* parent = nullptr);
    ~CEditList() override;

    // The three columns (strings 254, 255, 256) with the given size-column width.
    void AddColumns(int sizeColumnWidth);
    // Appends (row = GetItemCount()) or inserts a row with its tick state.
    int InsertEntryRow(int row, const QString& name, int state, const QString& extension, const QString& sizeKb);

    int StateOf(int row) const;
    void SetState(int row, int state);
    // Where the tick of a row is drawn, in viewport coordinates.
    QRect StateImageRect(int row) const;
    // The row selected (hover or click), or -1.
    int SelectedRow() const;

    // The in-place editor of the size cell of row (null when the row does
    // not exist); the end of its edit goes to OnEndSizeEdit.
    CEditItem* BeginSizeEdit(int row);
    void OnEndSizeEdit(int row, int col, bool cancelled, const QString& text);

    // A click at a viewport point, as the list's click notification handles it.
    void OnClick(const QPoint& pos);
    // A header click on column (left button).
    void OnHeaderClick(int column);
    // Sorts all rows by column, by text (columns 0, 1) or number (others).
    void SortRows(int column, bool descending);
    // The tooltip of a viewport point: string 246 over the size column, else empty.
    QString TooltipTextAt(const QPoint& pos) const;

    IEditListOwner* m_pOwner = nullptr;  // the file-type choice or the settings dialog
    int m_nSortColumn = -1;              // the column last used for sorting
    int m_bSortAscending = 0;            // its direction (1 = ascending)
    QString m_strEditText;               // text of the cell being edited
    int m_nLastClickedRow = -1;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    bool viewportEvent(QEvent* e) override;

private:
    AppState& m_app;
};

}  // namespace morvane

#pragma once
// CFileListCtrl: the console's file list (control 1036) over a
// FileListModel: check boxes and icons in the name column, striped rows,
// sorting by header clicks, the context menu (Rename, Recover, Show As
// Hex; from the keyboard at the current row), Space ticking the current row,
// in-place renaming, and folder rows opened by double click or Enter.
#include <QTableView>

#include <cstdint>

namespace morvane {

struct AppState;
class FileListModel;
class FoundItemDelegate;

class CFileListCtrl : public QTableView {
    Q_OBJECT
public:
    CFileListCtrl(AppState& app, FileListModel* model, QWidget* parent = nullptr);

    int ContextRow() const { return m_nContextRow; }
    // SelectItemByData: selects and shows the first row of that item id.
    bool SelectItemByData(int32_t id);
    // The header click as the user makes it.
    void OnHeaderClick(int column);
    void OnRename();

signals:
    void checkClicked(int row);
    void rowClicked(int row);     // a click on a selected row (preview)
    void openFolder(int32_t id);  // double click or Enter on a folder row
    void renameRequested(int row, const QString& text);
    void recoverRequested(int row);
    void showAsHexRequested(int row);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    AppState& m_app;
    FileListModel* m_pModel;
    FoundItemDelegate* m_pDelegate;
    int m_nContextRow = -1;
    int m_nPressedRow = -1;
};

}  // namespace morvane

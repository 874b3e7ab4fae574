#pragma once
// The file-type choice (dialog 244): the master header list with a tick per
// entry and an editable size column, a group filter, Select All / Unselect
// All, the header editor on Edit, and on OK the active list built from the
// ticked entries. Photo mode lists the photo types only.
#include "gui/signatures/EditList.h"
#include "gui/ui/GradientDialog.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace morvane {

struct AppState;
class CDragTitle;

class CFileType : public CGradientDialog, public IEditListOwner {
    Q_OBJECT
public:
    CFileType(AppState& app, QWidget* parent, int photoMode);
    ~CFileType() override;

    // Refills the rows with the entries of a group (0: all), in list order.
    void FillList(int group);
    // A click in column 0 of row: flips the tick when it hit the state image.
    void ToggleRowCheck(int row, const QPoint& pos) override;
    QAbstractButton* EditButton() override;
    bool WritesSizeChanges() const override { return false; }

    void OnSelectAll();      // 1067
    void OnUnselectAll();    // 1131
    void OnEdit();           // 1059
    void OnHelp();           // 1167
    void accept() override;  // OK: builds the active list from the ticks

    CEditList* List() const { return m_list; }
    int TickCount() const { return m_nTickCount; }
    int RowCount() const { return m_nRowCount; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void FillAllRows();
    void SetButtons();
    void FlipRow(int row);
    // Every row shown takes the tick of its entry.
    void RefreshTicks();

    AppState& m_app;
    CEditList* m_list = nullptr;       // 1107
    QComboBox* m_combo = nullptr;      // 1185
    QPushButton* m_editBtn = nullptr;  // 1059
    int m_nTickCount = 0;
    int m_bPhotoMode = 0;
    int m_nRowCount = 0;

    CDragTitle* m_title = nullptr;
    QGroupBox* m_group = nullptr;    // 1122
    QLabel* m_filterText = nullptr;  // 1280
    QPushButton* m_selectAll = nullptr;
    QPushButton* m_unselectAll = nullptr;
};

// The option panel's file-type button: runs the choice modally (photoMode for
// Photo Recovery) and returns its dialog result (IDOK 1 after OK).
int RunFileTypeChoice(AppState& app, QWidget* parent, bool photoMode = false);

}  // namespace morvane

#pragma once
// "Add File Filter" (template 192): builds the save filter, a list of
// file-name masks typed or taken from five preset groups, and closes with
// Include (save only matching files) or Exclude (save only the others).
// The list and the mode live in the core state (m_pFileMaskList,
// m_nFileMaskMode); Cancel cuts the list back to what it held at opening.
#include <cstdint>

#include "gui/ui/GradientDialog.h"

class QComboBox;
class QGroupBox;
class QListWidget;
class QPushButton;

namespace morvane {

struct AppState;
class CDragTitle;

class CAddFileFilter : public CGradientDialog {
    Q_OBJECT
public:
    explicit CAddFileFilter(AppState& app, QWidget* parent = nullptr);

    void OnAdd();
    void OnRemove();
    void OnInclude();
    void OnExclude();
    void OnHelp();
    void reject() override;  // Cancel and Esc

    uint16_t m_nMaskCount = 0;
    uint16_t m_nMaskCountAtOpen = 0;
    int m_bFocusSet = 0;

    QComboBox* m_combo = nullptr;         // 1185
    QListWidget* m_list = nullptr;        // 1265
    QPushButton* m_btnAdd = nullptr;      // 1059
    QPushButton* m_btnRemove = nullptr;   // 1067
    QPushButton* m_btnInclude = nullptr;  // 1131
    QPushButton* m_btnExclude = nullptr;  // 1167
    QGroupBox* m_group = nullptr;         // 1036

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void FillList();
    void SetIncludeExclude(bool enable);

    AppState& m_app;
    int m_nSelectedPreset = -1;  // the preset chosen in the combo box, -1 after typing
};

}  // namespace morvane

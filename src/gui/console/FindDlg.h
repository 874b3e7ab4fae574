#pragma once
// CFindDlg: the "Find Files" dialog (template 198). It edits one view's
// find object (criteria and name patterns, FindQuery of the core); Search
// Now hands it to the console's find state, searches from the head of the
// list and shows the hit. Compact (patterns, case, deleted/existing) and
// expanded (size and date) layouts.
#include "gui/ui/GradientDialog.h"

#include <memory>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvane {

struct AppState;
class CRecoveryConsole;
class FindQuery;

class CFindDlg : public CGradientDialog {
    Q_OBJECT
public:
    CFindDlg(AppState& app, CRecoveryConsole& console, QWidget* parent = nullptr);

    void OnSearchNow();
    void OnCancelFind();
    void OnAdvanced();
    void UpdateSearchEnable();
    // Box rules: size above 2999999 loses its last digit; months and days
    // above 999 too. Spinners wrap 999 <-> 1.
    void OnUpdateSize();
    void SpinMonths(bool up);
    void SpinDays(bool up);
    bool Compact() const { return m_bCompact != 0; }

    QLineEdit* m_editPatterns = nullptr;     // 1034
    QPushButton* m_btnSearch = nullptr;      // 1
    QPushButton* m_btnCancel = nullptr;      // 2
    QPushButton* m_btnAdvanced = nullptr;    // 1067
    QCheckBox* m_chkCase = nullptr;          // 1237
    QCheckBox* m_chkDeleted = nullptr;       // 1238
    QCheckBox* m_chkExisting = nullptr;      // 1239
    QCheckBox* m_chkSize = nullptr;          // 1240
    QComboBox* m_comboSize = nullptr;        // 1243
    QLineEdit* m_editSize = nullptr;         // 1126
    QCheckBox* m_chkDate = nullptr;          // 1241
    QComboBox* m_comboDate = nullptr;        // 1244
    QRadioButton* m_radioMonths = nullptr;   // 1250
    QRadioButton* m_radioDays = nullptr;     // 1251
    QRadioButton* m_radioBetween = nullptr;  // 1242
    QLineEdit* m_editMonths = nullptr;       // 1189
    QLineEdit* m_editDays = nullptr;         // 1245
    QDateEdit* m_dateStart = nullptr;        // 1248
    QDateEdit* m_dateEnd = nullptr;          // 1249
    uint8_t m_bCompact = 1;

private:
    void Layout(bool compact);
    AppState& m_app;
    CRecoveryConsole& m_console;
    int m_nView;
    int m_cyFull = 0, m_cyCompact = 0;
};

}  // namespace morvane

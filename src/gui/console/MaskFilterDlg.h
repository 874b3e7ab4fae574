#pragma once
// The results filter's two ways in: the "Set File Mask" dialog CFileMask
// (template 245) and the quick mask box CEditMask (1083). Both fill the
// criteria m_maskFilter and the masks m_pViewMaskList and start the filter
// worker through the console.
#include <QLineEdit>

#include "gui/ui/GradientDialog.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QPushButton;
class QRadioButton;

namespace morvane {

struct AppState;
class CRecoveryConsole;

class CEditMask : public QLineEdit {
    Q_OBJECT
public:
    explicit CEditMask(QWidget* parent = nullptr);
    void ShowCue();

signals:
    void applyMask(const QString& text);

protected:
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
};

// ApplyQuickMask: nothing while the console is busy; else the reset
// criteria, the split masks and the filter worker.
bool ApplyQuickMask(CRecoveryConsole& console, const QString& text);

class CFileMask : public CGradientDialog {
    Q_OBJECT
public:
    CFileMask(AppState& app, CRecoveryConsole* console, QWidget* parent = nullptr);

    void OnOK();
    // The spinners: up (true) or down by one with their wrap rules.
    void SpinMonths(bool up);
    void SpinDays(bool up);

    QLineEdit* m_editMask = nullptr;         // 1034
    QCheckBox* m_chkDeleted = nullptr;       // 1252
    QCheckBox* m_chkExisting = nullptr;      // 1253
    QCheckBox* m_chkSizeFrom = nullptr;      // 1255
    QCheckBox* m_chkUpto = nullptr;          // 1254
    QLineEdit* m_editSizeFrom = nullptr;     // 1259
    QLineEdit* m_editUpto = nullptr;         // 1260
    QCheckBox* m_chkDate = nullptr;          // 1241
    QComboBox* m_comboDate = nullptr;        // 1258
    QRadioButton* m_radioMonths = nullptr;   // 1017
    QRadioButton* m_radioDays = nullptr;     // 1018
    QRadioButton* m_radioBetween = nullptr;  // 1261
    QLineEdit* m_editMonths = nullptr;       // 1169
    QLineEdit* m_editDays = nullptr;         // 1189
    QDateEdit* m_dateLeft = nullptr;         // 1263
    QDateEdit* m_dateRight = nullptr;        // 1262
    QPushButton* m_btnOk = nullptr;          // 1

private:
    // What the controls do, in the order they are connected: the mask and
    // size boxes, the date box, its three ways, and their fields.
    void ConnectMaskAndSize();
    void ConnectDateBox();
    void ConnectDateWays();
    void ConnectDateFields();
    void UpdateOk();
    AppState& m_app;
    CRecoveryConsole* m_pConsole;
    QString m_strMask;
};

}  // namespace morvane

#pragma once
// The simple destination dialog (template 204, "Select Destination") that
// Recover shows for results from optical media: a local folder only, no
// FTP, ZIP, recovery option or filter. OK fills the same save request as
// the full destination dialog with fixed choices.
#include <cstdint>
#include <string>

#include "gui/ui/GradientDialog.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace morvane {

struct AppState;

class CSaveHome : public CGradientDialog {
    Q_OBJECT
public:
    explicit CSaveHome(AppState& app, QWidget* parent = nullptr);

    void OnBrowse();
    void OnHelp();
    void OnOK();

    std::string m_szPathCopy;
    int m_bZip = 0;
    int m_bConfirmed = 0;
    int m_bDestSettingsOk = 0;
    uint8_t m_nDestChoice = 0;
    uint8_t m_nZipChoice = 0;
    uint8_t m_nOptionChoice = 1;

    QLineEdit* m_editPath = nullptr;  // 1034
    QPushButton* m_btnOk = nullptr;   // 1
    QGroupBox* m_group = nullptr;     // 1235

private:
    AppState& m_app;
};

}  // namespace morvane

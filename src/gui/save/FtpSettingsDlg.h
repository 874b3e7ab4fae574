#pragma once
// "FTP Settings" (template 199): server, port, user name, password and the
// destination folder on the server; "Browse FTP..." lists the server's
// folders. OK stores the settings in the core state (FtpSettings). The
// password stays in memory only and is shown as dots.
#include "gui/ui/GradientDialog.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace morvane {

struct AppState;

class CFTPSettings : public CGradientDialog {
    Q_OBJECT
public:
    explicit CFTPSettings(AppState& app, QWidget* parent = nullptr);

    void OnBrowse();
    void OnOK();
    void OnHelp();
    // The enabling rules, run after every change.
    void UpdateControls();

    int m_bPortEntered = 0;
    int m_bPasswordEntered = 0;
    int m_bServerEntered = 0;
    int m_bUserEntered = 0;
    int m_bFolderEntered = 0;

    QLineEdit* m_editServer = nullptr;    // 1169
    QLineEdit* m_editPort = nullptr;      // 1189
    QLineEdit* m_editUser = nullptr;      // 1190
    QLineEdit* m_editPassword = nullptr;  // 1191
    QLineEdit* m_editFolder = nullptr;    // 1034
    QPushButton* m_btnBrowse = nullptr;   // 1059
    QPushButton* m_btnOk = nullptr;       // 1
    QGroupBox* m_group = nullptr;         // 1036

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    AppState& m_app;
};

}  // namespace morvane

#pragma once
// The destination dialog of Recover (template 206, "Choose Destination"):
// a local folder, an FTP server or, for a remote source, a folder on the
// agent machine; ZIP packing for local folders; the "Recovery Option" when
// every found file is marked; the save filter and the FTP settings. OK
// checks the destination (source volume, forbidden characters) and fills
// the save request of the core state.
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "gui/ui/GradientDialog.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvane {

struct AppState;
class CDragTitle;

// How the destination dialog reaches the remote agent's screens (the folder
// browser of the agent machine and the reconnection); set by the remote
// part. A missing hook tells the user that it is not available.
struct SaveRemoteHooks {
    // Runs the agent folder browser; IDOK after it stored the folder in
    // m_strRemoteDestPath.
    std::function<int(AppState&, QWidget* parent)> browseRemote;
    // Re-Connect: 1 when connected again (the caller shows string 561).
    std::function<int(AppState&, QWidget* parent)> reconnect;
    // Whether the connection to the agent is lost, asked when OK is pressed
    // with a folder on the agent machine; unset: not asked.
    std::function<bool(AppState&)> agentLost;
};
SaveRemoteHooks& GetSaveRemoteHooks();

// The local folder chooser (the shell folder dialog).
QString ChooseSaveFolder(QWidget* parent, const QString& title);

class CSaveRecovery : public CGradientDialog {
    Q_OBJECT
public:
    explicit CSaveRecovery(AppState& app, QWidget* parent = nullptr);

    void OnLocal();                      // 1226
    void OnFtp();                        // 1227
    void OnZipCheck();                   // 1217
    void OnZipRadio(uint8_t choice);     // 1219, 1220
    void OnOptionRadio(uint8_t choice);  // 1221..1223
    void OnBrowse();                     // 1131
    void OnFtpOption();                  // 1167
    void OnAddFilter();                  // 1067
    void OnReconnect();                  // 1073
    void OnHelp();                       // 1059
    void OnOK();                         // 1

    std::string m_szPathCopy;
    int m_bZip = 0;
    int m_bConfirmed = 0;
    int m_bDestSettingsOk = 0;
    uint8_t m_nDestChoice = 0;
    uint8_t m_nZipChoice = 0;
    uint8_t m_nOptionChoice = 1;
    bool m_bRemoteSource = false;

    QRadioButton* m_radioLocal = nullptr;                          // 1226
    QRadioButton* m_radioFtp = nullptr;                            // 1227
    QLineEdit* m_editLocal = nullptr;                              // 1034
    QPushButton* m_btnBrowse = nullptr;                            // 1131
    QLineEdit* m_editRemote = nullptr;                             // 1169
    QPushButton* m_btnFtpOption = nullptr;                         // 1167
    QGroupBox* m_groupZip = nullptr;                               // 1224
    QCheckBox* m_checkZip = nullptr;                               // 1217
    QRadioButton* m_radioZipEach = nullptr;                        // 1219
    QRadioButton* m_radioZipSingle = nullptr;                      // 1220
    QGroupBox* m_groupOption = nullptr;                            // 1225
    QRadioButton* m_radioOption[3] = {nullptr, nullptr, nullptr};  // 1221..1223
    QLabel* m_hint = nullptr;                                      // 1436
    QPushButton* m_btnOk = nullptr;                                // 1
    QPushButton* m_btnReconnect = nullptr;                         // 1073
    QPushButton* m_btnAddFilter = nullptr;                         // 1067
    QGroupBox* m_groupDest = nullptr;                              // 1036
    CDragTitle* m_title = nullptr;

private:
    void SetDestRadios();
    void SetZipRadios();
    void SetOptionRadios();
    void EnableOkFor(const QLineEdit* edit);

    AppState& m_app;
};

}  // namespace morvane

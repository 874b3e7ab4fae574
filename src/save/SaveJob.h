#pragma once
// The save request as the destination dialogs fill it, and the FTP
// destination as typed: records of app.save (app/AppState.h) that the saving
// worker takes in its SaveJob (app/SaveHost.h).
#include <cstdint>
#include <string>

namespace morvane {

// The save request (destination dialog and saving options).
struct SaveRequest {
    int m_bSaveZip = 0;
    int m_bSaveConfirmed = 0;
    int m_bSaveByOption = 0;
    uint8_t m_nSaveOption = 0;
    uint8_t m_nSaveDestKind = 0;
    uint8_t m_nZipMode = 0;
    std::string m_szSaveDestPath;  // local folder, FTP folder or agent folder
};

// The FTP destination as typed. The password is never logged or written to
// a file.
struct FtpSettings {
    std::string m_strRemoteDestPath;  // folder on the FTP server or the agent
    std::string m_strFtpServer;
    std::string m_strFtpPortText;
    std::string m_strFtpUser;
    std::string m_strFtpPassword;
    int m_nFtpPort = 0;  // m_strFtpPortText as a number, 0 when empty
};

}  // namespace morvane

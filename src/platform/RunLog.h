#pragma once
// The run log: one text for the log viewer and one pending text for the log
// file, both appended by AddLog and written to disk by FlushLog. Any thread
// may log: every member function takes the one lock.

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace morvane {

// Where the log reads and writes its profile values (section "LOG"). The
// start-up code wires these to the settings store; tests give their own.
struct RunLogProfile {
    std::function<int()> readSaveLog;                      // LOG/SaveLog, default 0
    std::function<std::string()> readLogPath;              // LOG/LogPath, default ""
    std::function<void(const std::string&)> writeLogPath;  // LOG/LogPath
};

class RunLog {
public:
    static constexpr int kViewerRule = 48;  // dashes and equals signs of the viewer text
    static constexpr int kFileRule = 72;    // of the file text

    RunLog();

    // Texts that name the log: the product name (string 102) and the
    // "Log Report - " prefix (string 119). Set before MakeLogFileName.
    void SetNames(std::string productName, std::string reportPrefix);
    void SetProfile(RunLogProfile profile);
    // Where the log goes when LogPath is empty or its folder cannot be made
    // (the user's data folder; set by start-up).
    void SetFallbackFolder(std::string folder);

    // Appends a line ("\r\n- text") or a heading framed by dashes to the
    // viewer text and to the pending file text. Never touches the disk.
    void AddLog(std::string_view text, bool heading = false);

    // Appends the pending text to the log file when SaveLog is set; the
    // pending text is kept when nothing could be written.
    // Returns true when the pending text reached the file.
    bool FlushLog();

    // Builds the file name from the given time (local time).
    void MakeLogFileName(std::time_t when);
    void MakeLogFileName();
    // Re-reads SaveLog and LogPath, makes "<LogPath>/Log" and, when SaveLog
    // is set, creates the file with its header.
    void InitLog();

    // The viewer header, also the start of the viewer text.
    void BuildHeader();
    std::string LogHeader() const;
    std::string LogText() const;      // the viewer text
    std::string LogPending() const;   // the file text not yet written
    void ClearLogText();              // "Clear Log": the viewer text becomes the header
    std::string LogFilePath() const;  // full path of the log file
    std::string LogFileName() const;
    bool LogFileOk() const;       // m_bLogFileOk
    // Builds the file name for a time, e.g. "<product>_Log_05-Mar-2024_01 02 03 PM.txt".
    static std::string FormatLogFileName(const std::string& productName, const std::tm& local);

private:
    void InitLogLocked();
    bool CreateFileWithHeaderLocked();

    mutable std::mutex m_mutex;
    std::string m_strProductName;
    std::string m_strReportPrefix;
    std::string m_strFallbackFolder;
    RunLogProfile m_profile;

    std::string m_strLogText;     // viewer text
    std::string m_strLogPending;  // file text not yet written
    std::string m_strLogHeader;   // viewer header
    std::string m_strLogFilePath;
    std::string m_strLogFileName;
    std::string m_strLogFolder;
    bool m_bSaveLog = false;
    bool m_bLogFileOk = false;
};

}  // namespace morvane

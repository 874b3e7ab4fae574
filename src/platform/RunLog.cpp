/*
 * Keeps two growing texts in memory, one laid out for the viewer and one for the log file, and
 * writes the second to disk only on a flush. AddLog appends to both; FlushLog creates the file
 * when needed, appends the pending text and empties it on success. The path is settled in
 * InitLogLocked, so a new name or profile takes effect at the next init. Members ending in Locked
 * expect the caller to hold m_mutex. Callers set the names first, then make the file name, then
 * call InitLog.
 */
#include "platform/RunLog.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace morvane {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionSuffix = " v6.0";
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Rule(char c, int n) { return std::string(static_cast<size_t>(n), c); }

}  // namespace

RunLog::RunLog() : m_strProductName("Vornhal Morvane Windows Data Recovery"), m_strReportPrefix("Log Report - ") {
    BuildHeader();
}

// The inner block frees the lock before BuildHeader takes it again, because std::mutex is not
// recursive and holding it across the call would deadlock. The viewer text restarts from the new
// header, while the pending file text keeps its lines.
void RunLog::SetNames(std::string productName, std::string reportPrefix) {
    {
        std::lock_guard lock(m_mutex);
        m_strProductName = std::move(productName);
        m_strReportPrefix = std::move(reportPrefix);
    }
    BuildHeader();
}

// Each callback may be left empty, since InitLogLocked tests it before the call. They run with
// m_mutex held, so they must not call back into this object.
void RunLog::SetProfile(RunLogProfile profile) {
    std::lock_guard lock(m_mutex);
    m_profile = std::move(profile);
}

void RunLog::SetFallbackFolder(std::string folder) {
    std::lock_guard lock(m_mutex);
    m_strFallbackFolder = std::move(folder);
}

void RunLog::BuildHeader() {
    std::lock_guard lock(m_mutex);
    const std::string eq = Rule('=', kViewerRule);
    m_strLogHeader = eq + "\r\n" + eq + "\r\n\t" + m_strReportPrefix + m_strProductName + kVersionSuffix + "\r\n" + eq +
                     "\r\n" + eq + "\r\n";
    m_strLogText = m_strLogHeader;
}

void RunLog::AddLog(std::string_view text, bool heading) {
    std::lock_guard lock(m_mutex);
    if (heading) {
        const std::string v = Rule('-', kViewerRule);
        const std::string f = Rule('-', kFileRule);
        m_strLogText.append("\r\n\r\n").append(v).append("\r\n").append(text).append("\r\n").append(v).append("\r\n");
        // The file layout differs from the viewer's by the leading tab and the wider rule. This
        // text grows in memory until a flush succeeds.
        m_strLogPending.append("\r\n\r\n\t")
            .append(f)
            .append("\r\n\t")
            .append(text)
            .append("\r\n\t")
            .append(f)
            .append("\r\n");
    } else {
        m_strLogText.append("\r\n- ").append(text);
        m_strLogPending.append("\r\n\t- ").append(text);
    }
}

std::string RunLog::FormatLogFileName(const std::string& productName, const std::tm& t) {
    // Formatted by hand so that the month and AM/PM do not follow the locale.
    int hour12 = t.tm_hour % 12;
    // Hours 0 and 12 both leave remainder 0 and show as 12: hour 0 gives 12 AM, hour 12 gives 12
    // PM, hour 13 gives 01 PM.
    if (hour12 == 0) hour12 = 12;
    // A month outside 0 to 11 becomes Jan, which keeps the index inside kMonths.
    const int mon = (t.tm_mon >= 0 && t.tm_mon < 12) ? t.tm_mon : 0;
    char buf[64];
    // tm_year counts from 1900, so 124 prints as 2024. The product name is joined afterwards, so
    // its length is not bound by buf.
    std::snprintf(buf, sizeof buf, "_Log_%02d-%s-%04d_%02d %02d %02d %s.txt", t.tm_mday, kMonths[mon], t.tm_year + 1900,
                  hour12, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
    return productName + buf;
}

// Changes the name only; m_strLogFilePath keeps the old one until the next init joins folder and
// name.
void RunLog::MakeLogFileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::lock_guard lock(m_mutex);
    m_strLogFileName = FormatLogFileName(m_strProductName, local);
}

void RunLog::MakeLogFileName() { MakeLogFileName(std::time(nullptr)); }

void RunLog::InitLog() {
    std::lock_guard lock(m_mutex);
    InitLogLocked();
}

void RunLog::InitLogLocked() {
    // A name made earlier is kept, so repeated inits aim at the same file name.
    if (m_strLogFileName.empty()) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        m_strLogFileName = FormatLogFileName(m_strProductName, local);
    }
    m_bSaveLog = m_profile.readSaveLog ? m_profile.readSaveLog() != 0 : false;
    std::string logPath = m_profile.readLogPath ? m_profile.readLogPath() : std::string();
    if (m_profile.writeLogPath) m_profile.writeLogPath(logPath);

    // An empty or relative LogPath (a value left by another system, such as
    // "C:") cannot name a folder here: the fallback folder is used instead.
    std::string base = logPath;
    if (base.empty() || !fs::path(base).is_absolute()) base = m_strFallbackFolder;

    m_strLogFolder.clear();
    m_strLogFilePath.clear();
    // The path is worked out even when SaveLog is off. A LogPath of "/data" gives the folder
    // "/data/Log".
    if (!base.empty()) {
        fs::path folder = fs::path(base) / "Log";
        std::error_code ec;
        fs::create_directories(folder, ec);  // an existing folder or a failure is ignored here
        m_strLogFolder = folder.string();
        m_strLogFilePath = (folder / m_strLogFileName).string();
    }

    if (!m_bSaveLog) {
        m_bLogFileOk = false;
        return;
    }
    m_bLogFileOk = CreateFileWithHeaderLocked();
    if (!m_bLogFileOk && m_profile.writeLogPath && !m_strFallbackFolder.empty()) {
        // The next attempt goes to the fallback folder.
        m_profile.writeLogPath(m_strFallbackFolder);
    }
}

// Caller holds m_mutex. Opening with trunc drops what stood at the path, leaving just the header;
// FlushLog then appends.
bool RunLog::CreateFileWithHeaderLocked() {
    if (m_strLogFilePath.empty()) return false;
    std::ofstream out(m_strLogFilePath, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::string eq = Rule('=', kFileRule);
    const std::string header = "\t" + eq + "\r\n\t" + eq + "\r\n\r\n\t\t" + m_strReportPrefix + m_strProductName +
                               kVersionSuffix + "\r\n\r\n\t" + eq + "\r\n\t" + eq + "\r\n\r\n";
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.close();
    // Buffered bytes may be written as late as close, so the state is tested after it.
    return !out.fail();
}

bool RunLog::FlushLog() {
    std::lock_guard lock(m_mutex);
    if (!m_bLogFileOk) {
        InitLogLocked();  // SaveLog may have been switched on meanwhile
        if (!m_bLogFileOk) return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(m_strLogFilePath, ec)) {
        // The file went away: make it again with its header.
        InitLogLocked();
        if (!m_bLogFileOk) return false;
    }
    std::ofstream out(m_strLogFilePath, std::ios::binary | std::ios::app);
    if (!out) {
        m_bLogFileOk = false;
        return false;  // the pending text is kept for a later flush
    }
    out.write(m_strLogPending.data(), static_cast<std::streamsize>(m_strLogPending.size()));
    out.close();
    if (out.fail()) {
        m_bLogFileOk = false;
        return false;
    }
    m_strLogPending.clear();
    return true;
}

// Returns a copy taken under the lock, as the getters below do, so the result stays valid while
// other threads log.
std::string RunLog::LogHeader() const {
    std::lock_guard lock(m_mutex);
    return m_strLogHeader;
}
std::string RunLog::LogText() const {
    std::lock_guard lock(m_mutex);
    return m_strLogText;
}
std::string RunLog::LogPending() const {
    std::lock_guard lock(m_mutex);
    return m_strLogPending;
}
// Resets the viewer alone; text waiting for the file still goes out with the next flush.
void RunLog::ClearLogText() {
    std::lock_guard lock(m_mutex);
    m_strLogText = m_strLogHeader;
}
std::string RunLog::LogFilePath() const {
    std::lock_guard lock(m_mutex);
    return m_strLogFilePath;
}
std::string RunLog::LogFileName() const {
    std::lock_guard lock(m_mutex);
    return m_strLogFileName;
}
bool RunLog::LogFileOk() const {
    std::lock_guard lock(m_mutex);
    return m_bLogFileOk;
}

}  // namespace morvane

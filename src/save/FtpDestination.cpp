// An FTP folder through libcurl. One easy handle is kept for the run so that
// the control connection is reused. Credentials go in their own options,
// never into a URL, so no message or log line can carry the password.
// Files are spooled to a private temporary folder and uploaded when closed;
// what an upload that fails leaves on the server is deleted again. A file
// that replaces one on the server is uploaded under a temporary name and
// renamed over the old one once whole, so a failed upload keeps the old file.
// A server that stops answering without closing the connection (a NAS, a
// Wi-Fi or VPN path that drops silently) is caught by a stall check on every
// transfer: the run does not wait for it again.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/FilePlacement.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FtpFolderListing.h"
#include "save/SaveDestination.h"

namespace morvane {

// The server text goes into the URL: anything but a host name or address
// could add a path, a login or another scheme to it.
bool IsValidFtpServerName(const std::string& server) {
    if (server.empty() || server.size() > 253) return false;
    if (server.front() == '[') {  // [IPv6]
        if (server.back() != ']' || server.size() < 4) return false;
        for (size_t i = 1; i + 1 < server.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(server[i]);
            if (!std::isxdigit(c) && c != ':' && c != '.') return false;
        }
        return true;
    }
    for (unsigned char c : server)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return server.front() != '-' && server.front() != '.';
}

namespace {

namespace fs = std::filesystem;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// The failures that mean the connection to the server broke (or could not be
// made again), as opposed to a server that answered "no such file".
bool ConnectionBroke(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return true;
    default: return false;
    }
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

class FtpDestination;

class FtpOutputFile : public ISaveOutputFile {
public:
    FtpOutputFile(FtpDestination& dest, std::string name, bool overwrite, std::string spoolPath, std::FILE* spool)
        : m_dest(dest),
          m_name(std::move(name)),
          m_overwrite(overwrite),
          m_spoolPath(std::move(spoolPath)),
          m_spool(spool) {}
    ~FtpOutputFile() override;
    bool Write(const uint8_t* data, size_t length) override {
        if (!m_spool) return false;
        if (length && std::fwrite(data, 1, length, m_spool) != length) {
            m_error = "cannot write the spool file";
            return false;
        }
        return true;
    }
    bool Close() override;
    // Nothing is uploaded: the server never sees a file whose writes failed.
    void Discard() override;
    std::string Error() const override { return m_error; }

private:
    // Uploads the spool under a free temporary name and renames it to m_name.
    bool Replace();
    // Removes what a failed upload left under `name`; what the server keeps
    // is named in the error.
    void RemoveLeftover(const std::string& name);

    FtpDestination& m_dest;
    std::string m_name;
    bool m_overwrite;  // an existing m_name is to be replaced
    std::string m_spoolPath;
    std::FILE* m_spool;
    std::string m_error;
};

class FtpDestination : public ISaveDestination {
public:
    explicit FtpDestination(FtpLogin login) : m_login(std::move(login)) {
        GlobalInit();
        m_curl = curl_easy_init();
        if (IsValidFtpServerName(m_login.server))
            m_base = "ftp://" + m_login.server + ":" + std::to_string(m_login.port);
    }
    ~FtpDestination() override {
        if (m_curl) curl_easy_cleanup(m_curl);
        // The password lives only for the run.
        std::fill(m_login.password.begin(), m_login.password.end(), '\0');
        if (!m_spoolDir.empty()) {
            std::error_code ec;
            fs::remove_all(m_spoolDir, ec);  // our own mkdtemp folder only
        }
    }

    bool Open(std::string& error) override {
        if (!m_curl) {
            error = "libcurl could not start";
            return false;
        }
        if (m_login.server.empty() || m_login.port <= 0 || m_login.port > 65535) {
            error = "no FTP server given";
            return false;
        }
        if (m_base.empty()) {
            error = "invalid FTP server name";
            return false;
        }
        Prepare(m_base + "/");
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        if (!Perform(error)) return false;
        const char* entry = nullptr;
        curl_easy_getinfo(m_curl, CURLINFO_FTP_ENTRY_PATH, &entry);
        std::vector<std::string> root;
        if (m_login.folder.empty() || m_login.folder[0] != '/') root = SplitPath(entry ? entry : "");
        for (std::string& p : SplitPath(m_login.folder)) root.push_back(std::move(p));
        // Each level of the chosen folder is made when missing.
        m_parts.clear();
        for (const std::string& p : root) {
            if (!EnterFolder(p)) {
                error = "cannot create or enter the folder " + FolderText() + p;
                return false;
            }
        }
        m_rootDepth = m_parts.size();
        char tmpl[] = "/tmp/morvane-ftp-XXXXXX";
        const std::string tmpBase = fs::temp_directory_path().string() + "/morvane-ftp-XXXXXX";
        std::vector<char> buf(tmpBase.begin(), tmpBase.end());
        buf.push_back('\0');
        char* made = ::mkdtemp(buf.data());
        if (!made) made = ::mkdtemp(tmpl);
        if (!made) {
            error = "cannot make a temporary folder";
            return false;
        }
        m_spoolDir = made;
        return true;
    }
    bool EnterFolder(const std::string& name) override {
        m_parts.push_back(name);
        Prepare(m_base + DirUrl() + "/");
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(m_curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
        std::string error;
        if (!Perform(error)) {
            m_parts.pop_back();
            return false;
        }
        return true;
    }
    void LeaveFolder() override {
        if (m_parts.size() > m_rootDepth) m_parts.pop_back();
    }
    // Why nothing more can be sent to the server: it stopped answering, or a
    // connection broke and a new one cannot be made (checked once after each
    // broken connection, since a server that dropped one connection may take
    // the next).
    std::string Lost() override {
        if (!m_lost.empty() || !m_suspect) return m_lost;
        m_suspect = false;
        Prepare(m_base + "/");
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        std::string error;
        if (!Perform(error, false) && ConnectionBroke(m_lastCode) && m_lost.empty())
            m_lost = "the connection to the FTP server was lost (" + error + ")";
        m_suspect = false;
        return m_lost;
    }
    std::string FolderText() const override {
        std::string text = "/";
        for (const std::string& p : m_parts) text += p + "/";
        return text;
    }
    // A name whose probe lost the connection counts as free (the free-name
    // search stops there), but the file is not created under it: the server
    // never said whether it exists.
    bool Exists(const std::string& name, uint64_t& size) override {
        size = 0;
        m_bProbeLost = false;
        Prepare(m_base + DirUrl() + "/" + Escape(name));
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        std::string error;
        if (!Perform(error, false)) {
            m_bProbeLost = ConnectionBroke(m_lastCode);
            if (m_bProbeLost) std::printf("ERROR!  %.1024s\n", error.c_str());
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        size = length > 0 ? static_cast<uint64_t>(length) : 0;
        return true;
    }
    std::unique_ptr<ISaveOutputFile> CreateFile(const std::string& name, bool overwrite, std::string& error) override {
        if (m_bProbeLost) {
            m_bProbeLost = false;
            error = LoadString(IDS_SERVER_CONNECTION_TERMINATED);
            return nullptr;
        }
        uint64_t size = 0;
        if (!overwrite && Exists(name, size)) {
            error = "the file exists";
            return nullptr;
        }
        const std::string spool = m_spoolDir + "/upload-" + std::to_string(++m_spoolCount);
        std::FILE* f = std::fopen(spool.c_str(), "w+bx");
        if (!f) {
            error = "cannot make the spool file";
            return nullptr;
        }
        return std::make_unique<FtpOutputFile>(*this, name, overwrite, spool, f);
    }
    std::string PathOf(const std::string& name) const override { return FolderText() + name; }
    bool SetModifiedTime(const std::string&, int64_t) override { return false; }
    bool FreeBytes(uint64_t&) const override { return false; }

    // Uploads the spool as `name` in the current folder.
    bool Upload(const std::string& name, std::FILE* spool, std::string& error) {
        std::fflush(spool);
        const long size = std::ftell(spool);
        std::rewind(spool);
        Prepare(m_base + DirUrl() + "/" + Escape(name));
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, spool);
        curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size < 0 ? 0 : size));
        m_stopOnRequest = true;
        const bool done = Perform(error);
        m_stopOnRequest = false;
        return done;
    }

    // Removes `name` from the current folder (what a failed upload left
    // there: a cut or empty file). False, with the reason, when something
    // may still be there.
    bool RemoveFile(const std::string& name, std::string& error) {
        if (Command({"DELE " + ServerPath(name)}, error)) return true;
        // Refused: the upload may have left nothing to remove.
        uint64_t size = 0;
        const bool there = Exists(name, size);
        const bool unknown = m_bProbeLost;
        m_bProbeLost = false;
        return !there && !unknown;
    }

    // Gives `from` the name `to`, both in the current folder. Servers differ
    // on a `to` that exists: most replace it, some refuse the rename.
    bool Rename(const std::string& from, const std::string& to, std::string& error) {
        return Command({"RNFR " + ServerPath(from), "RNTO " + ServerPath(to)}, error);
    }

    // Whether the server says `name` is in the current folder (no answer
    // counts as no). Unlike Exists, a lost connection is not kept for the
    // next CreateFile: the probe was not about a file to create.
    bool IsOnServer(const std::string& name) {
        uint64_t size = 0;
        const bool there = Exists(name, size);
        m_bProbeLost = false;
        return there;
    }

    // Whether the last call failed because the connection broke.
    bool LastCallLostConnection() const { return ConnectionBroke(m_lastCode); }

private:
    // A name of the current folder as an absolute path on the server.
    std::string ServerPath(const std::string& name) const {
        std::string path = "/";
        for (const std::string& p : m_parts) path += p + "/";
        return path + name;
    }

    // Sends the commands in turn over the control connection; the first one
    // refused ends the call with false.
    bool Command(const std::vector<std::string>& lines, std::string& error) {
        curl_slist* commands = nullptr;
        for (const std::string& line : lines) {
            // A line break would end the command early (the server's entry
            // path is not ours to trust).
            if (line.find_first_of("\r\n") != std::string::npos) {
                curl_slist_free_all(commands);
                error = "the path holds a line break";
                return false;
            }
            curl_slist* longer = curl_slist_append(commands, line.c_str());
            if (!longer) {
                curl_slist_free_all(commands);
                error = "out of memory";
                return false;
            }
            commands = longer;
        }
        // Absolute paths: quote commands are sent before the transfer's own
        // change of folder.
        Prepare(m_base + "/");
        curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(m_curl, CURLOPT_QUOTE, commands);
        const bool done = Perform(error, false);
        curl_slist_free_all(commands);
        return done;
    }

    void Prepare(const std::string& url) {
        curl_easy_reset(m_curl);
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_USERNAME, m_login.user.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PASSWORD, m_login.password.c_str());
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, m_login.timeoutSeconds);
        curl_easy_setopt(m_curl, CURLOPT_FTP_RESPONSE_TIMEOUT, m_login.timeoutSeconds * 4);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, DiscardBody);
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
        curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
        curl_easy_setopt(m_curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
        // Called about once a second, also while the server's answer after
        // the data is awaited: the stall check and the stop request.
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &FtpDestination::OnProgress);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
        m_errorBuffer[0] = '\0';
    }
    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        return static_cast<FtpDestination*>(self)->Progress(dlnow + ulnow);
    }
    // Non-zero ends the transfer: a stop asked for during an upload, or a
    // window of stallSeconds in which too little moved.
    int Progress(curl_off_t moved) {
        if (m_stopOnRequest && m_login.stopRequested && m_login.stopRequested()) {
            m_stopped = true;
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        const long seconds = std::max(1L, m_login.stallSeconds);
        if (now - m_windowStart < std::chrono::seconds(seconds)) return 0;
        if (moved - m_windowBytes < static_cast<curl_off_t>(m_login.stallBytesPerSecond) * seconds) {
            m_stalled = true;
            return 1;
        }
        m_windowStart = now;
        m_windowBytes = moved;
        return 0;
    }
    bool Perform(std::string& error, bool report = true) {
        if (!m_lost.empty()) {
            // Nothing more goes to a server that stopped answering.
            m_lastCode = CURLE_OPERATION_TIMEDOUT;
            error = m_lost;
            return false;
        }
        m_stalled = m_stopped = false;
        m_windowStart = std::chrono::steady_clock::now();
        m_windowBytes = 0;
        CURLcode rc = curl_easy_perform(m_curl);
        if (rc == CURLE_ABORTED_BY_CALLBACK && m_stalled) rc = CURLE_OPERATION_TIMEDOUT;
        m_lastCode = rc;
        if (rc == CURLE_OK) return true;
        if (m_stopped) {
            error = "the upload was stopped";
        } else if (m_stalled) {
            error = "the FTP server stopped answering: less than " + std::to_string(m_login.stallBytesPerSecond) +
                    " bytes a second for " + std::to_string(std::max(1L, m_login.stallSeconds)) + " seconds";
        } else {
            error = m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(rc);
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) m_lost = m_stalled ? error : "the FTP server stopped answering (" + error + ")";
        else if (ConnectionBroke(rc)) m_suspect = true;
        // Every failed FTP call is written to the standard output.
        if (report) std::printf("ERROR!  %.1024s\n", error.c_str());
        return false;
    }
    std::string Escape(const std::string& part) const {
        char* e = curl_easy_escape(m_curl, part.c_str(), static_cast<int>(part.size()));
        std::string out = e ? e : "";
        curl_free(e);
        return out;
    }
    // The current folder as an absolute URL path ("/%2F" starts at the
    // server's root rather than the login folder).
    std::string DirUrl() const {
        std::string url = "/%2F";
        for (size_t i = 0; i < m_parts.size(); ++i) {
            if (i) url += "/";
            url += Escape(m_parts[i]);
        }
        return url;
    }

    FtpLogin m_login;
    CURL* m_curl = nullptr;
    std::string m_base;
    std::vector<std::string> m_parts;
    size_t m_rootDepth = 0;
    std::string m_spoolDir;
    unsigned m_spoolCount = 0;
    CURLcode m_lastCode = CURLE_OK;
    bool m_bProbeLost = false;  // the last Exists lost the connection
    std::string m_lost;          // why nothing more is sent to the server; empty while it answers
    bool m_suspect = false;      // a connection broke since Lost last looked
    bool m_stopOnRequest = false;  // the transfer under way is an upload
    bool m_stopped = false;        // the last transfer ended on the stop request
    bool m_stalled = false;        // the last transfer ended on the stall check
    std::chrono::steady_clock::time_point m_windowStart;
    curl_off_t m_windowBytes = 0;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
};

FtpOutputFile::~FtpOutputFile() { Discard(); }

void FtpOutputFile::Discard() {
    if (m_spool) std::fclose(m_spool);
    m_spool = nullptr;
    std::remove(m_spoolPath.c_str());
}

bool FtpOutputFile::Close() {
    if (!m_spool) return m_error.empty();
    // A spool that could not be finished is never uploaded.
    if (std::fflush(m_spool) != 0) {
        m_error = "cannot write the spool file";
        Discard();
        return false;
    }
    if (m_overwrite) {
        const bool ok = Replace();
        Discard();
        return ok;
    }
    const bool ok = m_dest.Upload(m_name, m_spool, m_error);
    Discard();
    // A failed upload may leave a cut or empty file under the name (a
    // server whose disk filled up): it is removed, so that nothing under a
    // saved name is less than whole.
    if (!ok) RemoveLeftover(m_name);
    return ok;
}

void FtpOutputFile::RemoveLeftover(const std::string& name) {
    std::string why;
    if (m_dest.RemoveFile(name, why)) return;
    m_error += "; what the upload left on the server could not be removed: it stays there as " + m_dest.PathOf(name) +
               (why.empty() ? std::string() : " (" + why + ")");
}

// The file on the server is touched only once the new one is there whole.
bool FtpOutputFile::Replace() {
    std::string temp;
    for (int tries = 0; tries < 8 && temp.empty(); ++tries) {
        temp = NewTempName();
        if (m_dest.IsOnServer(temp)) temp.clear();
    }
    if (temp.empty()) {
        m_error = "no free temporary name on the server";
        return false;
    }
    std::string why, ignored;
    if (!m_dest.Upload(temp, m_spool, m_error)) {
        // A temporary file that stays is never taken for a saved one, but
        // the user learns where it is.
        RemoveLeftover(temp);
        return false;
    }
    if (m_dest.Rename(temp, m_name, why)) return true;
    // A server that refuses to rename onto an existing name gets the old
    // file deleted first; any other refusal, or a lost connection, keeps it.
    const bool refusedOntoExisting = !m_dest.LastCallLostConnection() && m_dest.IsOnServer(m_name);
    if (!refusedOntoExisting || !m_dest.RemoveFile(m_name, ignored)) {
        m_error = "the uploaded file could not take the name of the file it replaces: " + why;
        RemoveLeftover(temp);
        return false;
    }
    if (m_dest.Rename(temp, m_name, why)) return true;
    // The old file is gone: the new one stays under its temporary name.
    m_error = "the old file was removed, but the uploaded file could not take its name (it is on the server as " +
              temp + "): " + why;
    return false;
}

}  // namespace

std::unique_ptr<ISaveDestination> MakeFtpDestination(const FtpLogin& login) {
    return std::make_unique<FtpDestination>(login);
}

}  // namespace morvane

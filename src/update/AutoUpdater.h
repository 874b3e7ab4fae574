#pragma once
// The update client: asks the update server over HTTP (libcurl) whether a
// newer version of the program exists, and downloads the new installer.
//
//   GET /upgrade/<ExeName>/<ExeName>.txt   one or two lines, each a 7-character
//                                          version, one separator, a text
//   GET /upgrade/<ExeName>/<ExeName>.exe   the installer
//
// The server's scheme, host and port are product values (UpdateScheme
// "http" or "https", UpdateHost, UpdatePort 80). The installed version is the
// product value Version, ExeName the product value ExeName.
//
// Nothing downloaded is ever run or made executable. The installer is saved
// (mode 0644) in the program's own update download folder
// (UpdateDownloadFolder) and its path given back; a line of the version file
// that carries "sha256=<64 hex digits>" in its text makes the download
// verified against that checksum. A failed, truncated, cancelled or
// mismatching download leaves no file under the installer's name. The
// version file is parsed in memory: nothing is written for it.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace morvane {

class Settings;

// What the updater reads and writes of the program around it. The store and
// the folder are asked for at each request; the flag and the path are the
// caller's and outlive the updater. An empty hook gives nothing (no store, no
// section, the user's download folder, no log).
struct UpdaterSetup {
    std::function<const Settings*()> settings;          // the product values; null: none
    std::function<std::string()> productKey;            // the product values' section
    std::function<std::filesystem::path()> downloadFolder;  // empty: the user's download folder
    std::function<void(std::string_view text)> log;
    std::atomic<int>* cancelled = nullptr;  // the user's Cancel: a download stops at its next chunk
    std::string* installerPath = nullptr;   // cleared when a download starts, the saved installer's path after
};

// Results of CAutoUpdater::CheckForUpdate.
enum : int {
    UPDATE_UNREADABLE = 0,   // the deciding version text could not be read
    UPDATE_NEWER = 1,        // a newer version with the same major number
    UPDATE_NEWER_MAJOR = 2,  // a newer major version
    UPDATE_FIRST_LINE = 3,   // two lines, and the first one offers a newer version
    UPDATE_NO_INTERNET = 4,
    UPDATE_FETCH_FAILED = 5,  // the version file could not be fetched
    UPDATE_NO_VERSION = 8,    // the installed version is not known
    UPDATE_NONE = 9,          // no newer version
};

// Results of CAutoUpdater::DownloadUpdate.
enum : int {
    DOWNLOAD_OK = 0,  // saved, or stopped by the user (then nothing is kept)
    DOWNLOAD_NO_INTERNET = 4,
    DOWNLOAD_NO_REQUEST = 5,    // the installer could not be requested (e.g. HTTP 404)
    DOWNLOAD_BAD_CHECKSUM = 6,  // the file does not match the published SHA-256
    DOWNLOAD_FAILED = 7,        // the transfer failed or ended early
};

// Values of CAutoUpdater::CompareVersions besides 2, 1, 0, -1.
enum : int { VERSION_OFFERED_UNREADABLE = -21, VERSION_INSTALLED_UNREADABLE = -22 };

// Controls of the download page that the client writes while it downloads
// (from the download worker: implementations hand them to their own thread).
enum : int {
    IDC_UPDATE_STATUS = 1205,  // "Saving file:", then the stage
    IDC_UPDATE_FILE = 1206,    // what is downloaded, then where it was saved
    IDC_UPDATE_PROGRESS = 1207,
    IDC_UPDATE_ELAPSED = 1208,
    IDC_UPDATE_RATE = 1209,
};

class IUpdatePage {
public:
    virtual ~IUpdatePage() = default;
    virtual void SetItemText(int id, const std::string& text) = 0;
    // Progress bar 1207: pos of range bytes (range 0: unknown size).
    virtual void SetProgress(uint64_t pos, uint64_t range) = 0;
};

struct UpdateServer {
    std::string scheme = "http";
    std::string host = "update.vornhal.com";
    int port = 80;
};
// The server from the product values; an unknown scheme or a port outside
// 1..65535 gives the default.
UpdateServer ReadUpdateServer(const Settings& settings);

// True for a name that can name the server's files and the download:
// not empty, no '/', '\\', NUL or control character, not "." or "..".
bool IsSafeRemoteName(std::string_view name);

// Lower-case SHA-256 hex of a file; empty when it cannot be read.
std::string FileSha256Hex(const std::string& path);

class CAutoUpdater {
public:
    explicit CAutoUpdater(UpdaterSetup setup);
    ~CAutoUpdater();
    CAutoUpdater(const CAutoUpdater&) = delete;
    CAutoUpdater& operator=(const CAutoUpdater&) = delete;

    int CheckForUpdate();
    int DownloadUpdate(IUpdatePage& page);

    // Offered against installed: 2 newer major, 1 newer, 0 equal, -1 older,
    // -21 / -22 when the offered / installed text cannot be read. A text is up
    // to four '.'-separated parts of decimal digits; missing parts are 0.
    static int CompareVersions(std::string_view offered, std::string_view installed);

    // The product value Version (empty when missing).
    std::string ReadInstalledVersion() const;

    struct UrlResult {
        bool opened = false;  // HTTP 2xx and the body arrived
        long status = 0;      // HTTP status, 0 when no answer
        std::string body;     // at most kMaxVersionFile bytes
        std::string error;
    };
    UrlResult OpenUrl(const std::string& url);

    // URL of the server's file with extension ".txt" or ".exe" for m_szRemoteName.
    std::string FileUrl(const std::string& extension) const;

    // Closes the session; later requests report no internet access.
    void CloseSession();

    // Test hook: decides whether the machine has a connection (default: the
    // server is on this machine, or a non-loopback interface is up).
    using ConnectionProbe = std::function<bool(const UpdateServer&)>;
    static void SetConnectionProbe(ConnectionProbe probe);

    static constexpr size_t kMaxVersionFile = 4096;
    static constexpr size_t kChunk = 4096;

    std::string m_szRemoteName;     // product value ExeName, read at each request
    std::string m_strKeyPath;       // product values' section, taken at each check
    std::string m_szNewVersion;     // the offered version (7 characters)
    std::string m_szSecondVersion;  // the second line's version
    std::string m_szUpdateText;     // the text after the offered version
    std::string m_strSha256;        // checksum published with the offered version, lower-case hex or empty
    uint64_t m_nDownloadSize = 0;   // installer size as the server reported it (0 unknown)

private:
    bool HasConnection() const;
    UpdateServer Server() const;
    void ReadRemoteName();
    const Settings* Store() const;
    bool Cancelled() const;
    void Log(const std::string& text) const;

    UpdaterSetup m_setup;
    CURL* m_hInternet = nullptr;  // reused for every request, one at a time
    std::mutex m_mutex;
};

}  // namespace morvane

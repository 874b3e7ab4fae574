/*
 * Fetches a small version file from an update server, compares it with the installed version and
 * downloads the installer over HTTP or HTTPS. CheckForUpdate leaves the offered version, its text
 * and its SHA-256 in members, and DownloadUpdate compares the finished file with that hash if
 * there is one, so the check has to come first on the same object. Both hold m_mutex throughout
 * and share one curl handle, whose options are reset before each request. The installer goes
 * through curl callbacks that share a Transfer into a temporary file, which is renamed only at the
 * end.
 */
#include "update/AutoUpdater.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/ByteSize.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxInstallerBytes = 4ull << 30;  // a bound against an endless body

// A function-local static exists before its first use, whatever the order in which other static
// objects are built. No lock covers it, so a probe has to be set before checks run on other
// threads.
CAutoUpdater::ConnectionProbe& Probe() {
    static CAutoUpdater::ConnectionProbe probe;
    return probe;
}

// The static local makes curl's global setup run once per process, even when several updaters are
// constructed at the same time.
void GlobalCurlInit() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// FileUrl puts the host into the URL unescaped, so characters that would end or change the host
// part, such as '/', '@', '?' and '#', are refused. Colons and brackets pass because IPv6
// addresses need them.
bool IsSafeHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A non-loopback interface that is up and has an address.
bool AnyInterfaceUp() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool up = false;
    for (ifaddrs* a = list; a && !up; a = a->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family is read.
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING) && !(a->ifa_flags & IFF_LOOPBACK)) up = true;
    }
    freeifaddrs(list);
    return up;
}

std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view text) {
    std::array<uint64_t, 4> parts{};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start,
                                                  dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Eighteen digits give at most 999,999,999,999,999,999, which fits in 64 bits, so the
        // multiplication below cannot overflow.
        if (count == parts.size() || part.empty() || part.size() > 18) return std::nullopt;
        uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "sha256=<64 hex>" (or "sha256:") anywhere in a version line's text.
std::string FindSha256(std::string_view text) {
    // A full match takes 6 + 1 + 64 = 71 characters, and the loop bound keeps each index below
    // inside the text.
    for (size_t i = 0; i + 7 + 64 <= text.size(); ++i) {
        std::string head(text.substr(i, 6));
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head != "sha256" || (text[i + 6] != '=' && text[i + 6] != ':')) continue;
        const std::string_view hex = text.substr(i + 7, 64);
        bool ok = true;
        for (char c : hex) ok = ok && IsHex(c);
        // A 65th hex digit means the run is not a SHA-256, so the search moves on instead of
        // cutting it short.
        if (ok && (i + 7 + 64 == text.size() || !IsHex(text[i + 7 + 64]))) {
            std::string out(hex);
            // Lower case matches what HexOf writes, because DownloadUpdate compares the two
            // strings exactly.
            for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return out;
        }
    }
    return {};
}

struct Line {
    std::string version;  // the first 7 characters
    std::string text;     // from the ninth character on
};

// One or two lines of the version file; a trailing CR (a file written on
// Windows) is not part of a line.
std::vector<Line> SplitVersionFile(std::string body) {
    if (const size_t nul = body.find('\0'); nul != std::string::npos) body.resize(nul);
    std::vector<Line> lines;
    size_t start = 0;
    while (start < body.size() && lines.size() < 2) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Line l;
        l.version = line.substr(0, 7);
        l.text = line.size() > 8 ? line.substr(8) : std::string();
        lines.push_back(std::move(l));
        start = end + 1;
    }
    return lines;
}

std::string HexOf(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

struct EvpDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpPtr = std::unique_ptr<EVP_MD_CTX, EvpDeleter>;

// Returns null if the context cannot be made or started. FinishSha256 turns null into an empty
// string, which matches no published hash, so a failure here cannot pass as a match.
EvpPtr NewSha256() {
    EvpPtr ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

// Finalizing ends the digest, so this can be called once per context.
std::string FinishSha256(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx, digest, &len) != 1) return {};
    return HexOf(digest, len);
}

// Claims the whole chunk even when part of it is dropped, because curl treats a smaller return
// value as a write error and would fail the request. With 4000 bytes stored and 200 arriving, 96
// are kept and 200 are returned.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    const size_t bytes = size * n;
    const size_t room = CAutoUpdater::kMaxVersionFile - std::min(out->size(), CAutoUpdater::kMaxVersionFile);
    out->append(data, std::min(bytes, room));  // only the first 4096 bytes are used
    return bytes;
}

// Has to run before a request sets its own options, since the reset wipes them all. Without the
// reset, the "no body" option of the size request would carry over to the download, and callback
// pointers would still refer to locals of an earlier call.
void CommonOptions(CURL* h, const UpdateServer& server) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "AutoUpdateAgent");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so a 3xx answer reaches the callers as a status outside 200 to
    // 299 and counts as a failure.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals, which matters when requests run outside the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    // A server that stops sending ends the request instead of hanging it.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    if (IsLoopbackHost(server.host)) curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// The state of one installer transfer, shared with curl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const std::atomic<int>* cancelled = nullptr;
    IUpdatePage* page = nullptr;
    int fd = -1;
    uint64_t bytes = 0;
    uint64_t size = 0;  // m_nDownloadSize
    std::chrono::steady_clock::time_point start;
    // Starts at 1 so that the rate can be worked out before the first second has passed.
    int lastElapsed = 1;
    bool statusChecked = false;
    bool badStatus = false;
    bool writeFailed = false;
    bool tooLarge = false;
    EVP_MD_CTX* sha = nullptr;
};

// write may take fewer bytes than asked or be interrupted by a signal, so it is repeated until the
// whole chunk is on its way or a real error occurs.
bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void ReportProgress(Transfer& t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - t.start).count();
    // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
    int elapsed = static_cast<int>((ms + 500) / 1000);
    char buf[160];
    if (t.size != 0) {
        std::snprintf(buf, sizeof buf, "%d sec(%s of %s copied)", elapsed, FormatByteSize(t.bytes).c_str(),
                      FormatByteSize(t.size).c_str());
    } else {
        std::snprintf(buf, sizeof buf, "%d KB in %d sec", static_cast<int>(t.bytes / 1024), elapsed);
    }
    t.page->SetItemText(IDC_UPDATE_ELAPSED, buf);
    // During the first 499 ms elapsed is 0, and dividing by it would crash; lastElapsed is never
    // 0.
    if (elapsed == 0) elapsed = t.lastElapsed;
    else t.lastElapsed = elapsed;
    std::snprintf(buf, sizeof buf, "%s/sec", FormatByteSize(t.bytes / static_cast<uint64_t>(elapsed)).c_str());
    t.page->SetItemText(IDC_UPDATE_RATE, buf);
    t.page->SetProgress(t.bytes, t.size);
}

// Returning fewer bytes than were passed in makes curl end the transfer. The checks come before
// the write, so a cancelled, refused or oversized chunk never reaches the file, and the hash and
// byte count cover only what was written in full.
size_t WriteInstaller(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    if (t.cancelled && t.cancelled->load()) return 0;  // stops the transfer at this chunk
    if (!t.statusChecked) {
        long status = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        t.statusChecked = true;
        // An error page is not the installer: nothing of it is written.
        if (status < 200 || status > 299) {
            t.badStatus = true;
            return 0;
        }
    }
    // With no known size only the 4 GiB bound applies; otherwise the body may not grow past the
    // size the server announced.
    if (t.bytes + bytes > kMaxInstallerBytes || (t.size != 0 && t.bytes + bytes > t.size)) {
        t.tooLarge = true;
        return 0;
    }
    if (!WriteAll(t.fd, data, bytes)) {
        t.writeFailed = true;
        return 0;
    }
    if (t.sha) EVP_DigestUpdate(t.sha, data, bytes);
    t.bytes += bytes;
    ReportProgress(t);
    return bytes;
}

// curl calls this even while no data arrives, so a cancel also takes effect during connecting or a
// stall, when WriteInstaller is not called. A nonzero result aborts the transfer.
int CancelCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    return t.cancelled && t.cancelled->load() ? 1 : 0;
}

// The running program's own file: a download never takes its place.
bool IsRunningProgram(const fs::path& p) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    return fs::equivalent(self, p, ec) && !ec;
}

}  // namespace

// The name becomes both a URL part and a file name, so separators and control characters are
// refused. The 200-byte limit leaves room for the temporary name: 1 + 200 + 15 = 216 bytes, below
// the usual limit of 255.
bool IsSafeRemoteName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    // Read as unsigned, the bytes of UTF-8 names are 0x80 or more and pass; as signed values they
    // would be negative and fail the 0x20 test.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

// Each setting is checked on its own, and a bad one keeps the default: a port of 70000 is ignored
// while a valid host beside it is still used.
UpdateServer ReadUpdateServer(const Settings& settings) {
    UpdateServer s;
    const std::string scheme = settings.GetProductString("UpdateScheme", s.scheme);
    if (scheme == "http" || scheme == "https") s.scheme = scheme;
    const std::string host = settings.GetProductString("UpdateHost", s.host);
    if (IsSafeHost(host)) s.host = host;
    const int port = settings.GetProductInt("UpdatePort", s.port);
    if (port >= 1 && port <= 65535) s.port = port;
    return s;
}

// Reads in 64 KB blocks, so the file size does not affect memory use. An empty result means
// failure; an empty file still gives a 64-digit hash.
std::string FileSha256Hex(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    EvpPtr ctx = NewSha256();
    std::array<char, 65536> buf;
    bool ok = static_cast<bool>(ctx);
    while (ok) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(r));
    }
    ::close(fd);
    return ok ? FinishSha256(ctx.get()) : std::string();
}

void CAutoUpdater::SetConnectionProbe(ConnectionProbe probe) { Probe() = std::move(probe); }

CAutoUpdater::CAutoUpdater(UpdaterSetup setup) : m_setup(std::move(setup)) {
    GlobalCurlInit();
    m_hInternet = curl_easy_init();
}

CAutoUpdater::~CAutoUpdater() { CloseSession(); }

// Waits for a running check or download to release the mutex. Afterwards the handle is null, and
// later calls return their no-internet codes.
void CAutoUpdater::CloseSession() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hInternet) curl_easy_cleanup(m_hInternet);
    m_hInternet = nullptr;
}

const Settings* CAutoUpdater::Store() const { return m_setup.settings ? m_setup.settings() : nullptr; }

bool CAutoUpdater::Cancelled() const { return m_setup.cancelled && m_setup.cancelled->load() != 0; }

void CAutoUpdater::Log(const std::string& text) const {
    if (m_setup.log) m_setup.log(text);
}

UpdateServer CAutoUpdater::Server() const {
    const Settings* store = Store();
    return store ? ReadUpdateServer(*store) : UpdateServer{};
}

// A probe that has been set decides alone. Otherwise a loopback server needs no network interface,
// and for other hosts one active interface is enough; the server itself is not contacted.
bool CAutoUpdater::HasConnection() const {
    const UpdateServer server = Server();
    if (Probe()) return Probe()(server);
    return IsLoopbackHost(server.host) || AnyInterfaceUp();
}

void CAutoUpdater::ReadRemoteName() {
    const Settings* store = Store();
    m_szRemoteName = store ? store->GetProductString("ExeName") : std::string();
}

std::string CAutoUpdater::ReadInstalledVersion() const {
    const Settings* store = Store();
    if (!store) return {};
    std::string v = store->GetProductString("Version");
    if (v.size() > 260) v.resize(260);
    return v;
}

int CAutoUpdater::CompareVersions(std::string_view offered, std::string_view installed) {
    const auto a = ParseVersion(offered);
    if (!a) return VERSION_OFFERED_UNREADABLE;
    const auto b = ParseVersion(installed);
    if (!b) return VERSION_INSTALLED_UNREADABLE;
    if ((*a)[0] != (*b)[0]) return (*a)[0] > (*b)[0] ? 2 : -1;
    for (size_t i = 1; i < 4; ++i) {
        if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i] ? 1 : -1;
    }
    return 0;
}

std::string CAutoUpdater::FileUrl(const std::string& extension) const {
    const UpdateServer s = Server();
    std::string host = s.host;
    // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" becomes
    // "[::1]".
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string name;
    // Escaping keeps spaces and reserved characters inside the path: the name "My App" with ".txt"
    // ends in "/upgrade/My%20App/My%20App.txt".
    if (char* esc = curl_easy_escape(nullptr, m_szRemoteName.c_str(), static_cast<int>(m_szRemoteName.size()))) {
        name = esc;
        curl_free(esc);
    }
    return s.scheme + "://" + host + ":" + std::to_string(s.port) + "/upgrade/" + name + "/" + name + extension;
}

// Must be called with m_mutex held, as it reuses the shared handle. The body is kept only for a
// 2xx answer, so an error page is never parsed as a version file.
CAutoUpdater::UrlResult CAutoUpdater::OpenUrl(const std::string& url) {
    UrlResult r;
    if (!m_hInternet) {
        r.error = "no internet session";
        return r;
    }
    CommonOptions(m_hInternet, Server());
    curl_easy_setopt(m_hInternet, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_hInternet, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(m_hInternet, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(m_hInternet, CURLOPT_WRITEDATA, &r.body);
    const CURLcode rc = curl_easy_perform(m_hInternet);
    curl_easy_getinfo(m_hInternet, CURLINFO_RESPONSE_CODE, &r.status);
    if (rc != CURLE_OK) {
        r.error = curl_easy_strerror(rc);
    } else if (r.status < 200 || r.status > 299) {
        r.error = "HTTP status " + std::to_string(r.status);
    } else {
        r.opened = true;
    }
    if (!r.opened) {
        std::printf("ERROR!  %s\n", r.error.c_str());
        std::fflush(stdout);
        r.body.clear();
    }
    return r;
}

int CAutoUpdater::CheckForUpdate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hInternet || !HasConnection()) return UPDATE_NO_INTERNET;
    m_strKeyPath = m_setup.productKey ? m_setup.productKey() : std::string();
    const std::string installed = ReadInstalledVersion();
    if (installed.empty()) return UPDATE_NO_VERSION;
    ReadRemoteName();
    // A name that would leave the server's update folder is not requested.
    if (!IsSafeRemoteName(m_szRemoteName)) return UPDATE_FETCH_FAILED;

    const UrlResult file = OpenUrl(FileUrl(".txt"));
    if (!file.opened) return UPDATE_FETCH_FAILED;

    // Parsed in memory: a copy on disk could replace a file of the same name.
    const std::vector<Line> lines = SplitVersionFile(file.body);
    // Cleared only after a file has arrived, so an earlier return leaves the results of the
    // previous check in place.
    m_szNewVersion.clear();
    m_szSecondVersion.clear();
    m_szUpdateText.clear();
    m_strSha256.clear();
    // An empty file decides nothing; it must not read as "no newer version".
    int r = VERSION_OFFERED_UNREADABLE;
    int r1 = VERSION_OFFERED_UNREADABLE;
    if (!lines.empty()) {
        m_szNewVersion = lines[0].version;
        r1 = CompareVersions(lines[0].version, installed);
        m_szUpdateText = lines[0].text;
        m_strSha256 = FindSha256(lines[0].text);
        r = r1;
    }
    if (lines.size() > 1) {
        const std::string& v2 = lines[1].version;
        m_szSecondVersion = v2;
        const int r2 = CompareVersions(v2, installed);
        r = (r1 == 1) ? 3 : r2;
        // Version, text and hash are replaced together, so the stored hash always comes from the
        // line whose version is stored.
        if (r2 == 1 || r2 == -1) {
            m_szNewVersion = v2;
            m_szUpdateText = lines[1].text;
            m_strSha256 = FindSha256(lines[1].text);
        }
    }
    switch (r) {
    case 0:
    case -1: return UPDATE_NONE;
    case 1:
    case 2:
    case 3: return r;
    // Catches the unreadable codes, whose values therefore have to stay outside -1 to 3.
    default: return UPDATE_UNREADABLE;
    }
}

// Holds m_mutex until it returns, page calls included, so the page must not call back into a
// method that takes the mutex.
int CAutoUpdater::DownloadUpdate(IUpdatePage& page) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first, so the path is set only when this call has put an installer in place.
    if (m_setup.installerPath) m_setup.installerPath->clear();
    if (!m_hInternet || !HasConnection()) return DOWNLOAD_NO_INTERNET;
    ReadRemoteName();
    page.SetItemText(IDC_UPDATE_STATUS, LoadString(IDS_GETTING_INTERNET_SESSION));
    if (!IsSafeRemoteName(m_szRemoteName)) return DOWNLOAD_NO_REQUEST;

    fs::path folder = m_setup.downloadFolder ? m_setup.downloadFolder() : fs::path();
    if (folder.empty()) folder = UserDownloadFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // symlink_status does not follow links, so a folder that is itself a symbolic link is refused.
    // This test also catches a failed create_directories, whose error is not looked at.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        Log("The update download folder could not be made: " + folder.string());
        return DOWNLOAD_FAILED;
    }
    const fs::path target = folder / (m_szRemoteName + ".exe");
    if (IsRunningProgram(target) || fs::is_directory(fs::symlink_status(target, ec))) return DOWNLOAD_FAILED;
    // What an earlier download left is gone before this one starts, so a
    // failure never leaves a file under the installer's name.
    if (fs::is_regular_file(fs::symlink_status(target, ec)) || fs::is_symlink(fs::symlink_status(target, ec)))
        fs::remove(target, ec);
    const std::string url = FileUrl(".exe");
    const UpdateServer server = Server();

    // The installer's size first.
    m_nDownloadSize = 0;
    CommonOptions(m_hInternet, server);
    curl_easy_setopt(m_hInternet, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_hInternet, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_hInternet, CURLOPT_TIMEOUT, 60L);
    if (curl_easy_perform(m_hInternet) == CURLE_OK) {
        long status = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(m_hInternet, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(m_hInternet, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Zero stands for an unknown size. A failed size request is not fatal: the download goes
        // ahead, with progress shown in KB only.
        if (status >= 200 && status <= 299 && length > 0) m_nDownloadSize = static_cast<uint64_t>(length);
    }
    if (Cancelled()) return DOWNLOAD_FAILED;

    page.SetProgress(0, m_nDownloadSize);
    page.SetItemText(IDC_UPDATE_STATUS, LoadString(IDS_DOWNLOADING_FILES));
    page.SetItemText(IDC_UPDATE_FILE, m_szRemoteName + ".exe from " + server.host);

    // A fresh private file next to the target; it takes the installer's name
    // only when complete (and verified).
    std::string tmpl = (folder / ("." + m_szRemoteName + ".exe.partXXXXXX")).string();
    // mkostemp replaces the X characters in tmpl with the name it chose, so partial can be read
    // from tmpl only after this call. Sharing the target's folder keeps both names on one file
    // system, which the final rename needs.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        Log("The update could not be saved in " + folder.string() + ": " + std::strerror(errno));
        return DOWNLOAD_FAILED;
    }
    const fs::path partial = tmpl;
    // For use while fd is still open; after the close further down, only the file is left to
    // remove.
    auto discard = [&] {
        ::close(fd);
        fs::remove(partial, ec);
    };

    EvpPtr sha = NewSha256();
    Transfer t;
    t.handle = m_hInternet;
    t.cancelled = m_setup.cancelled;
    t.page = &page;
    t.fd = fd;
    t.size = m_nDownloadSize;
    t.start = std::chrono::steady_clock::now();
    t.sha = sha.get();

    CommonOptions(m_hInternet, server);
    curl_easy_setopt(m_hInternet, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_hInternet, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    curl_easy_setopt(m_hInternet, CURLOPT_WRITEFUNCTION, &WriteInstaller);
    curl_easy_setopt(m_hInternet, CURLOPT_WRITEDATA, &t);
    // curl calls CancelCheck only when its progress reporting is switched on. No total time limit
    // is set here, unlike for the short requests, so a slow but moving download can finish.
    curl_easy_setopt(m_hInternet, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_hInternet, CURLOPT_XFERINFOFUNCTION, &CancelCheck);
    curl_easy_setopt(m_hInternet, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(m_hInternet);
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(m_hInternet, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(m_hInternet, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

    // Tested before rc, because a cancelled transfer also ends with a curl error and would
    // otherwise be reported as a failure. installerPath stays empty in this case.
    if (Cancelled()) {
        // Stopped by the user: nothing half-done is kept.
        discard();
        return DOWNLOAD_OK;
    }
    // badStatus comes before rc because refusing the body makes curl report a write error. The
    // second test covers an error answer with no body, for which WriteInstaller never runs.
    if (t.badStatus || (rc == CURLE_OK && (status < 200 || status > 299))) {
        discard();
        return DOWNLOAD_NO_REQUEST;
    }
    if (rc != CURLE_OK || t.writeFailed || t.tooLarge) {
        Log(std::string("The update download failed: ") + curl_easy_strerror(rc));
        discard();
        return DOWNLOAD_FAILED;
    }
    // Every byte the server announced must have arrived.
    const uint64_t expected = length >= 0 ? static_cast<uint64_t>(length) : m_nDownloadSize;
    if (expected != 0 && t.bytes != expected) {
        Log("The update download ended early: " + std::to_string(t.bytes) + " of " + std::to_string(expected) +
            " bytes.");
        discard();
        return DOWNLOAD_FAILED;
    }
    if (m_nDownloadSize == 0) m_nDownloadSize = t.bytes;
    // mkostemp creates the file readable by its owner only, so the mode is widened here. Syncing
    // before the rename keeps a crash from leaving the installer's name on incomplete data.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        discard();
        return DOWNLOAD_FAILED;
    }
    // A late write error can surface here. From this point discard must not be used, as it would
    // close the descriptor a second time.
    if (::close(fd) != 0) {
        fs::remove(partial, ec);
        return DOWNLOAD_FAILED;
    }
    // Checked while the file still has its temporary name, so a mismatch never appears under the
    // installer's name. Without a stored hash this step is skipped.
    if (!m_strSha256.empty()) {
        const std::string got = FinishSha256(sha.get());
        if (got != m_strSha256) {
            Log("The update download does not match its published SHA-256 and was deleted.");
            fs::remove(partial, ec);
            return DOWNLOAD_BAD_CHECKSUM;
        }
    }
    // Within one file system the rename is a single step, so other programs see either no
    // installer or the complete one.
    fs::rename(partial, target, ec);
    if (ec) {
        fs::remove(partial, ec);
        return DOWNLOAD_FAILED;
    }
    page.SetProgress(m_nDownloadSize, m_nDownloadSize);
    page.SetItemText(IDC_UPDATE_STATUS, LoadString(IDS_DOWNLOAD_COMPLETED));
    page.SetItemText(IDC_UPDATE_FILE, target.string());
    if (m_setup.installerPath) *m_setup.installerPath = target.string();
    Log("Update saved to " + target.string());
    return DOWNLOAD_OK;
}

}  // namespace morvane

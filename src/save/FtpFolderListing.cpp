/*
 * Fetches the listing of one FTP folder and turns it into a sorted list of subfolder names.
 * ListFtpFolders checks server and port, builds the URL with EscapedFolderUrl and runs the
 * transfer, during which libcurl hands each block to Collect. The text gathered in a Body then
 * goes to ParseFtpListing, which reads it line by line and keeps names that pass SafeName. The
 * Body also records whether the size limit stopped the transfer, so that a cut listing still
 * counts as an answer.
 */
#include "save/FtpFolderListing.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>

namespace morvane {

namespace {

constexpr size_t kMaxListingBytes = 16u << 20;  // a listing larger than this is cut

struct Body {
    std::string text;
    bool truncated = false;
};

// Returning less than it was given makes libcurl end with CURLE_WRITE_ERROR; the truncated flag is
// what tells this stop from a real write failure. The block that would pass the limit is dropped
// whole.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->text.size() + n > kMaxListingBytes) {
        body->truncated = true;
        return 0;  // stops the transfer
    }
    body->text.append(data, n);
    return n;
}

// Bytes are compared as unsigned, so UTF-8 names, whose bytes lie above 0x7F, are kept.
bool SafeName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    return true;
}

// Escapes each part by itself so the slashes between them stay separators, and skips empty parts.
// "/a b/c" gives "/%2F/a%20b/c/" and "/" gives "/%2F/". The final slash makes libcurl list the
// folder instead of fetching a file.
std::string EscapedFolderUrl(CURL* curl, const std::string& folder) {
    std::string url;
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(start, end - start);
        if (!part.empty()) {
            char* escaped = curl_easy_escape(curl, part.c_str(), static_cast<int>(part.size()));
            if (escaped) {
                url += "/" + std::string(escaped);
                curl_free(escaped);
            }
        }
        start = end + 1;
    }
    // An absolute folder needs "%2F" after the host's slash; libcurl walks
    // the rest from the login folder otherwise.
    if (!folder.empty() && folder[0] == '/') url = "/%2F" + url;
    return url + "/";
}

}  // namespace

// IsValidFtpServerName lives with the saver's FTP destination (core).

std::vector<std::string> ParseFtpListing(const std::string& listing, size_t maxEntries) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string line;
    // The limit counts names before duplicates are removed, in the server's order.
    while (out.size() < maxEntries && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string name;
        if (line[0] == 'd') {
            // Unix style: mode, links, owner, group, size, month, day, time/year, name.
            size_t pos = 0;
            int fields = 0;
            // For "drwxr-xr-x 2 ftp ftp 4096 Jan 05 12:30 My Files" this stops on the blank after
            // "12:30", leaving "My Files" whole.
            while (fields < 8 && pos < line.size()) {
                while (pos < line.size() && line[pos] == ' ') ++pos;
                while (pos < line.size() && line[pos] != ' ') ++pos;
                ++fields;
            }
            if (fields < 8 || pos >= line.size()) continue;
            ++pos;  // the one blank before the name (a name may begin with blanks)
            name = line.substr(pos);
        } else {
            // DOS style: date, time, "<DIR>", name.
            const size_t dir = line.find("<DIR>");
            // Unix lines for files and links come here too, and are dropped when they hold no
            // "<DIR>".
            if (dir == std::string::npos) continue;
            size_t pos = dir + 5;
            while (pos < line.size() && line[pos] == ' ') ++pos;
            name = line.substr(pos);
        }
        if (SafeName(name)) out.push_back(name);
    }
    // unique removes only neighbouring duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool ListFtpFolders(const FtpListRequest& r, std::vector<std::string>& folders, std::string& error) {
    folders.clear();
    if (!IsValidFtpServerName(r.server)) {
        error = "invalid server name";
        return false;
    }
    if (r.port < 0 || r.port > 65535) {
        error = "invalid port";
        return false;
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "libcurl could not start";
        return false;
    }
    std::string url = "ftp://" + r.server;
    if (r.port > 0) url += ":" + std::to_string(r.port);
    url += EscapedFolderUrl(curl, r.folder);
    Body body;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, r.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, r.timeoutSeconds * 3);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Active mode: the browser connects as the FTP saver does.
    curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    CURLcode rc = curl_easy_perform(curl);
    // These results end the listing without a second attempt; after a timeout, another could take
    // up to three times timeoutSeconds again.
    const bool answered = rc == CURLE_LOGIN_DENIED || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                          rc == CURLE_REMOTE_ACCESS_DENIED || rc == CURLE_OPERATION_TIMEDOUT;
    if (rc != CURLE_OK && !answered && !(rc == CURLE_WRITE_ERROR && body.truncated)) {
        // Active mode can be refused by a firewall in between: try passive.
        curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);
        // Collect appends to this same object, so text from the first attempt would otherwise mix
        // with the second's.
        body = Body{};
        errorBuffer[0] = 0;
        rc = curl_easy_perform(curl);
    }
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.truncated)) {
        error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        return false;
    }
    folders = ParseFtpListing(body.text);
    return true;
}

}  // namespace morvane

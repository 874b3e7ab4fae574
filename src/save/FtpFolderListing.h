#pragma once
// The folders of one folder on an FTP server, for the FTP folder browser:
// one LIST over libcurl, parsed for directories (Unix and DOS listing
// styles). The login goes in its own options, never into the URL, and no
// message carries the password. No Qt here.
#include <string>
#include <vector>

namespace morvane {

struct FtpListRequest {
    std::string server;  // host name, IPv4 address or [IPv6] address
    int port = 0;        // 0: the FTP default port
    std::string user;
    std::string password;
    std::string folder;  // absolute folder ("/", "/a/b")
    long timeoutSeconds = 20;
};

// A server text that can only name a host (no URL parts, blanks or
// control characters).
bool IsValidFtpServerName(const std::string& server);

// The folder names (without "." and ".."), sorted by name; false with a
// reason in error when the server could not be asked.
bool ListFtpFolders(const FtpListRequest& request, std::vector<std::string>& folders, std::string& error);

// The directory names of a LIST answer; names holding '/' or control
// characters are left out. At most maxEntries names.
std::vector<std::string> ParseFtpListing(const std::string& listing, size_t maxEntries = 100000);

}  // namespace morvane

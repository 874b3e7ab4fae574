#pragma once
// A pyftpdlib server on 127.0.0.1 for the FTP save tests: serves `root` to
// one user on a free port, stopped with the test (see ServerProcess.h).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"

namespace morvane::test {

// The probe for REQUIRE_WORKING_TOOL: the interpreter the server runs under
// imports pyftpdlib.
inline constexpr const char* kFtpServerProbe = "/usr/bin/python3 -c 'import pyftpdlib'";

class FtpTestServer {
public:
    // handler: Python run before the server starts; it may bind `Handler` to
    // a subclass of FTPHandler and reads its own arguments from `extra`
    // (the strings given here).
    FtpTestServer(const std::filesystem::path& root, const std::string& user, const std::string& password,
                  const std::string& handler = {}, const std::vector<std::string>& extra = {});

    int Port() const { return m_port; }

private:
    std::unique_ptr<ServerProcess> m_process;
    int m_port = 0;
};

}  // namespace morvane::test

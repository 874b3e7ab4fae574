/*
 * Runs a pyftpdlib server from an inline Python script in a child process, on a loopback port the
 * system picks and the script prints as its first line.
 */
#include "FtpTestServer.h"

#include <cstdlib>

namespace morvane::test {

FtpTestServer::FtpTestServer(const std::filesystem::path& root, const std::string& user,
                             const std::string& password, const std::string& handler,
                             const std::vector<std::string>& extra) {
    // handler is pasted in as top-level Python, so it must be unindented; it can change or rebind
    // Handler and read extra. The port is printed once the socket is bound, and flushed because
    // serve_forever() does not return.
    const std::string script = "import sys\n"
                               "from pyftpdlib.authorizers import DummyAuthorizer\n"
                               "from pyftpdlib.handlers import FTPHandler\n"
                               "from pyftpdlib.servers import FTPServer\n"
                               "import logging; logging.disable(logging.CRITICAL)\n"
                               "root, user, password = sys.argv[1:4]\n"
                               "extra = sys.argv[4:]\n"
                               "Handler = FTPHandler\n" +
                               handler +
                               "\na = DummyAuthorizer()\n"
                               "a.add_user(user, password, root, perm='elradfmwMT')\n"
                               "Handler.authorizer = a\n"
                               "s = FTPServer(('127.0.0.1', 0), Handler)\n"
                               "print(s.address[1], flush=True)\n"
                               "s.serve_forever()\n";
    // After -c, sys.argv[0] is "-c", so root, user and password are 1 to 3 and extra starts at 4.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, root.string(), user, password};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_process = std::make_unique<ServerProcess>(argv);
    // Output that does not start with a number gives port 0.
    m_port = std::atoi(m_process->FirstLine().c_str());
}

}  // namespace morvane::test

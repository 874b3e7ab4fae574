#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace morvane::test {

ServerProcess::ServerProcess(const std::vector<std::string>& argv, int timeoutMs) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int out[2];
    if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return;
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Its own group, so that the stop reaches what it starts; killed
        // when the test dies, also when that happened before the prctl.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(126);
        ::dup2(out[1], 1);
        ::execvp(cargs[0], cargs.data());
        std::_Exit(127);
    }
    ::close(out[1]);
    if (m_pid < 0) {
        ::close(out[0]);
        m_error = "fork failed";
        return;
    }
    // Both sides set the group: whichever runs first, the stop finds it.
    ::setpgid(m_pid, m_pid);
    pollfd p{out[0], POLLIN, 0};
    for (int waited = 0; waited < timeoutMs && m_line.find('\n') == std::string::npos;) {
        if (::poll(&p, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        char buf[128];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        m_line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (const size_t end = m_line.find('\n'); end != std::string::npos) m_line.resize(end + 1);
}

ServerProcess::~ServerProcess() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

}  // namespace morvane::test

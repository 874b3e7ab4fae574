/*
 * Runs the Python agent as a child process for the length of a test. The constructor forks it with
 * its stdout on a pipe and blocks until the first line, which names the port, or until it gives
 * up; failures go to m_error instead of being thrown. The destructor ends the child and deletes
 * the command log, so Commands() must be read before then.
 */
#include "AgentProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::test {

AgentProcess::AgentProcess(const std::vector<std::string>& disks, const std::string& sandbox,
                           const std::vector<std::string>& extra) {
    m_logPath = sandbox + ".commands.log";
    std::remove(m_logPath.c_str());
    std::vector<std::string> args = {"python3", MORVANE_AGENT_SCRIPT, "--sandbox", sandbox,         "--port",
                                     "0",       "--command-log",      m_logPath,   "--max-seconds", "600"};
    for (const auto& d : disks) {
        args.push_back("--disk");
        args.push_back(d);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    // Close-on-exec drops both pipe ends in the agent, but not the copy dup2 makes as its stdout,
    // so the read below sees end of file once the agent exits.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        // Reached only if exec fails; _Exit skips the exit handlers and stdio buffers copied from
        // the test process.
        std::_Exit(127);
    }
    ::close(out[1]);
    if (m_pid < 0) {
        ::close(out[0]);
        m_error = "fork failed";
        return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Only polls that bring nothing count: 200 of 100 ms make the 20 s limit.
    for (int waited = 0; waited < 20000 && line.find('\n') == std::string::npos;) {
        if (::poll(&p, 1, 100) <= 0) {
            waited += 100;
            continue;
        }
        char buf[128];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // "PORT 40123" gives 40123; text that is no number gives 0, an error below.
    if (line.rfind("PORT ", 0) == 0) m_port = std::atoi(line.c_str() + 5);
    if (m_port <= 0) m_error = "the agent did not start: " + line;
}

AgentProcess::~AgentProcess() {
    // A failed fork leaves -1, which kill would take as every process it may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    std::remove(m_logPath.c_str());
}

std::vector<std::string> AgentProcess::Commands() const {
    std::vector<std::string> lines;
    std::ifstream f(m_logPath);
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

}  // namespace morvane::test

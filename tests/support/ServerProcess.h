#pragma once
// A helper program run beside one test (a test server on 127.0.0.1): started
// with its arguments, the first line of its standard output read (its port),
// and ended with the test. The destructor stops it and everything it started
// (its own process group); when the test process dies first, the kernel kills
// it (parent-death signal), so no server outlives a crashed or killed test.
// Start it from the thread that runs the test: the death signal follows the
// thread that forked it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace morvane::test {

class ServerProcess {
public:
    // argv[0] is searched on PATH; waits up to timeoutMs for the first line.
    explicit ServerProcess(const std::vector<std::string>& argv, int timeoutMs = 20000);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // What the program printed up to and with its first newline (all of it
    // when it ended or the wait ran out first); empty when it never started.
    const std::string& FirstLine() const { return m_line; }
    const std::string& Error() const { return m_error; }

private:
    pid_t m_pid = -1;
    std::string m_line;
    std::string m_error;
};

}  // namespace morvane::test

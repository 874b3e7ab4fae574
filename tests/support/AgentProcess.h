#pragma once
// Runs the test agent (tests/tools/agent/morvane_agent.py) on 127.0.0.1 for
// one test: starts it with the given switches, waits for its port, and stops
// it when the object dies or the test process dies (see ServerProcess.h).
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"

namespace morvane::test {

class AgentProcess {
public:
    // disks: image files; sandbox: the agent's file system; extra: fault switches.
    AgentProcess(const std::vector<std::string>& disks, const std::string& sandbox,
                 const std::vector<std::string>& extra = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool Running() const { return m_port > 0; }
    int Port() const { return m_port; }
    std::string PortText() const { return std::to_string(m_port); }
    std::string HostPort() const { return "127.0.0.1:" + PortText(); }
    // The commands the agent received so far, one per line ("5*2048*65536*0*0", "FAIL", "closed", ...).
    std::vector<std::string> Commands() const;
    const std::string& Error() const { return m_error; }

private:
    std::unique_ptr<ServerProcess> m_process;
    int m_port = 0;
    std::string m_logPath;
    std::string m_error;
};

}  // namespace morvane::test

/*
 * Starts the agent script as a child process, takes the port from its first output line, and reads
 * back the command log it is told to write beside the sandbox.
 */
#include "AgentProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace morvane::test {

AgentProcess::AgentProcess(const std::vector<std::string>& disks, const std::string& sandbox,
                           const std::vector<std::string>& extra) {
    m_logPath = sandbox + ".commands.log";
    // Commands() would otherwise return lines left by an earlier run with the same sandbox path.
    std::remove(m_logPath.c_str());
    std::vector<std::string> args = {"python3", MORVANE_AGENT_SCRIPT, "--sandbox", sandbox,         "--port",
                                     "0",       "--command-log",      m_logPath,   "--max-seconds", "600"};
    for (const auto& d : disks) {
        args.push_back("--disk");
        args.push_back(d);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    m_process = std::make_unique<ServerProcess>(args);
    if (!m_process->Error().empty()) {
        m_error = m_process->Error();
        return;
    }
    const std::string& line = m_process->FirstLine();
    // "PORT 40123" gives 40123; another line leaves m_port at 0 and ends up in m_error.
    if (line.rfind("PORT ", 0) == 0) m_port = std::atoi(line.c_str() + 5);
    if (m_port <= 0) m_error = "the agent did not start: " + line;
}

AgentProcess::~AgentProcess() {
    // Ends the agent before its log is deleted; members are otherwise destroyed after this body.
    m_process.reset();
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

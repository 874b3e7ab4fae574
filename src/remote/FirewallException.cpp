/*
 * Keeps a single flag as its state: Initialize sets it, the other operations answer
 * FW_ERR_INITIALIZED until then, and Release clears it so that Initialize can succeed again.
 */
#include "remote/FirewallException.h"

namespace morvane {

int CWindowsFirewall::Initialize() {
    // A second call without a Release in between is refused.
    if (m_bProfile) return FW_ERR_INITIALIZED;
    m_bProfile = true;
    return FW_NOERROR;
}

int CWindowsFirewall::AddApp(const std::string& programPath) {
    if (!m_bProfile) return FW_ERR_INITIALIZED;
    if (programPath.empty()) return FW_ERR_INVALID_ARG;
    Log(std::string("Firewall: no exception \"") + kFirewallAppRuleName + "\" added for " + programPath +
        "; outgoing connections need none on this system");
    return FW_NOERROR;
}

int CWindowsFirewall::IsPortEnabled(long /*port*/, int& enabled) {
    // Set before the check, so the caller's variable is defined on the error return too.
    enabled = 0;
    if (!m_bProfile) return FW_ERR_INITIALIZED;
    return FW_NOERROR;
}

int CWindowsFirewall::AddPort(long port) {
    if (!m_bProfile) return FW_ERR_INITIALIZED;
    Log(std::string("Firewall: TCP port ") + std::to_string(port) + " (\"" + kFirewallPortRuleName +
        "\") left closed; the agent is reached by an outgoing connection");
    return FW_NOERROR;
}

void CWindowsFirewall::Release() { m_bProfile = false; }

}  // namespace morvane

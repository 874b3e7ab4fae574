#pragma once
// The firewall exceptions the remote recovery screen asks for before it
// connects. On this system the client only connects out, so nothing is
// opened: every operation succeeds, records nothing in the system, and logs
// what it would have done. The error codes are kept for callers that show them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morvane {

enum FW_ERROR_CODE : int {
    FW_NOERROR = 0,
    FW_ERR_INITIALIZED = 1,  // profile missing (or, for Initialize, already there)
    FW_ERR_CREATE_SETTING_MANAGER = 2,
    FW_ERR_LOCAL_POLICY = 3,
    FW_ERR_PROFILE = 4,
    FW_ERR_INVALID_ARG = 7,
    FW_ERR_AUTH_APPLICATIONS = 8,
    FW_ERR_APP_ENABLED = 9,
    FW_ERR_CREATE_APP_INSTANCE = 10,
    FW_ERR_SYS_ALLOC_STRING = 11,
    FW_ERR_PUT_PROCESS_IMAGE_NAME = 12,
    FW_ERR_PUT_REGISTER_NAME = 13,
    FW_ERR_ADD_TO_COLLECTION = 14,
    FW_ERR_GLOBAL_OPEN_PORTS = 16,
    FW_ERR_PORT_IS_ENABLED = 17,
    FW_ERR_CREATE_PORT_INSTANCE = 19,
    FW_ERR_SET_PORT_NUMBER = 20,
    FW_ERR_SET_IP_PROTOCOL = 21,
};

inline constexpr const char* kFirewallAppRuleName = "Vornhal Morvane Windows Data Recovery";
inline constexpr const char* kFirewallPortRuleName = "Vornhal Morvane Remote Port";

class CWindowsFirewall {
public:
    // log receives what would have been done.
    explicit CWindowsFirewall(std::function<void(std::string_view text)> log) : m_log(std::move(log)) {}
    ~CWindowsFirewall() { Release(); }
    CWindowsFirewall(const CWindowsFirewall&) = delete;
    CWindowsFirewall& operator=(const CWindowsFirewall&) = delete;

    int Initialize();
    int AddApp(const std::string& programPath);
    int IsPortEnabled(long port, int& enabled);
    int AddPort(long port);
    void Release();

    bool Initialized() const { return m_bProfile; }

private:
    void Log(const std::string& text) const {
        if (m_log) m_log(text);
    }

    std::function<void(std::string_view text)> m_log;
    bool m_bProfile = false;  // stands for the current firewall profile
};

}  // namespace morvane

# Remote recovery agent: wire format, client, the remote read hook and the
# firewall stand-in (core); the remote recovery page and folder browser (GUI).
morvane_add_core_library(remote
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/AgentChecksum.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/AgentProtocol.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RemoteAgentClient.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RemoteAgentSource.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FirewallException.cpp
  DEPENDS device app scan res platform)

if(MORVANE_BUILD_GUI)
  # RemoteScreensRegistration plugs the screens into the start screen and
  # the save dialogs, hence the screens and save libraries.
  morvane_add_gui_library(remote
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/RemoteAgentScreens.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/RemoteScreensRegistration.cpp
    DEPENDS ui screens save core_remote core_app)
endif()

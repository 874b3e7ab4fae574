# The update client (core) and the update wizard with the start-up check (Qt).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
morvane_add_core_library(update
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/AutoUpdater.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/UpdateThread.cpp
  DEPENDS app platform res CURL::libcurl OpenSSL::Crypto)

if(MORVANE_BUILD_GUI)
  morvane_add_gui_library(update
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/UpdateWizard.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/UpdateCheck.cpp
    DEPENDS ui core_update)
endif()

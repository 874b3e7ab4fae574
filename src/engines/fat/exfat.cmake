# The exFAT engine (core, no Qt). Included by this folder's CMakeLists.txt.
morvane_add_core_library(exfat
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatContext.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatWorkFiles.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatDirectory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatScans.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatRawScan.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatData.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ExfatEngineEntries.cpp
  DEPENDS raw scan device signatures platform res)

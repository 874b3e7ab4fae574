# The screens of scanning and browsing results (Qt Widgets): the scan
# progress dialog, the recovery console with its views, list, filter, find,
# quick search and preview host, and the Drive and Photo Recovery pages.
if(MORVANE_BUILD_GUI)
  set(_console_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/ConsoleUi.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ConsoleHooks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FileTypeIcons.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ConsoleArt.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FoundTreeModel.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FileListModel.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FileFolderTree.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FileListCtrl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ScanProcess.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RecoveryConsole.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ConsoleCommands.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MaskFilterDlg.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FindDlg.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/QuickSearch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PreviewHost.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/HexView.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SourcePageList.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/VolumeRecoveryPage.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PhotoRecoveryPage.cpp)
  list(APPEND _console_sources ${CMAKE_CURRENT_SOURCE_DIR}/ConsoleScreens.cpp)
  # The start screen's library: hand-over (option panel, console hook, page
  # factories), help pages, the log viewer and its save question.
  set(_console_depends screens ui app core_scan core_app core_device core_res)
  morvane_add_gui_library(console SOURCES ${_console_sources} DEPENDS ${_console_depends})
  # The hex preview's reader over the savers' engine sources, apart so that
  # the console itself does not need the savers.
  morvane_add_gui_library(consoleread
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PreviewRead.cpp
    DEPENDS console core_save)
endif()

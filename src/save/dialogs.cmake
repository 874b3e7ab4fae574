# The saving screens (Qt Widgets): destination dialogs, FTP settings and
# folder browser, save filter, the saving thread's prompts, the saving
# progress dialog and the Recover flow the console runs.
if(MORVANE_BUILD_GUI)
  morvane_add_gui_library(save
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/SaveDlgCommon.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/FtpFolderListing.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/FileExistDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SavePrompts.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SaveFilterDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/FtpBrowseDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/FtpSettingsDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SaveRecoveryDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SaveHomeDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SaveProcessDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/RecoverFlow.cpp
    DEPENDS ui screens core_save core_app core_scan core_device core_res core_platform CURL::libcurl)
  # Re-Connect of a remote source talks to the agent client.
  if(TARGET morvane_core_remote)
    target_link_libraries(morvane_gui_save PUBLIC morvane_core_remote)
  endif()
endif()

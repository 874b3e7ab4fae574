# The start screen and its dialogs (Qt): splash, skinned main window, feature
# bars and pages, option panel and task routing, About, Settings, log viewer.
if(MORVANE_BUILD_GUI)
  morvane_add_gui_library(screens
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/Screens.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/HelpLauncher.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/TaskRouting.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/DriveLoad.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/DeviceWatcher.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SliderOptionDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/FeatureBar.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/StartPages.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/ZOKRADlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/TransLayerDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/AboutDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/SettingsDlg.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/LogViewer.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/AskforSaveLog.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/AppMain.cpp
    DEPENDS app ui signatures core_app core_device core_platform core_res core_signatures core_scan)

  # Files shipped with the program (licence text, help pages), copied into
  # the build tree so that the program finds them before it is installed.
  set(MORVANE_SHARE_DIR ${CMAKE_BINARY_DIR}/share/vornhal)
  configure_file(${PROJECT_SOURCE_DIR}/src/res/eula.dat ${MORVANE_SHARE_DIR}/eula.dat COPYONLY)
  file(GLOB _morvane_help_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/res/help/*.html)
  foreach(page IN LISTS _morvane_help_pages)
    get_filename_component(name ${page} NAME)
    configure_file(${page} ${MORVANE_SHARE_DIR}/help/${name} COPYONLY)
  endforeach()
  target_compile_definitions(morvane_gui_screens PRIVATE
    MORVANE_BUILD_SHARE_DIR="${MORVANE_SHARE_DIR}"
    MORVANE_INSTALL_SHARE_DIR="${CMAKE_INSTALL_PREFIX}/share/vornhal")
  install(FILES ${PROJECT_SOURCE_DIR}/src/res/eula.dat DESTINATION share/vornhal)
  install(FILES ${_morvane_help_pages} DESTINATION share/vornhal/help)
endif()

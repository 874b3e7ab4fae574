# Helpers that keep the two worlds apart: core libraries never see Qt, GUI
# libraries may. Each source folder adds its own small static library so that
# one folder's build does not wait on another's; `morvane_core` and
# `morvane_gui` gather them.

set(MORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

function(_morvane_common target)
  target_compile_options(${target} PRIVATE ${MORVANE_WARNINGS})
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(MORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# morvane_add_core_library(<name> SOURCES ... [DEPENDS <libs>...])
# Creates morvane_core_<name>. DEPENDS names other core libraries by short
# name (e.g. platform) or full imported targets (e.g. ZLIB::ZLIB).
function(morvane_add_core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target morvane_core_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  foreach(dep IN LISTS ARG_DEPENDS)
    if(dep MATCHES "::")
      target_link_libraries(${target} PUBLIC ${dep})
    else()
      target_link_libraries(${target} PUBLIC morvane_core_${dep})
    endif()
  endforeach()
  _morvane_common(${target})
  set_property(GLOBAL APPEND PROPERTY MORVANE_CORE_LIBS ${target})
endfunction()

# morvane_add_gui_library(<name> SOURCES ... [DEPENDS <libs>...])
# Creates morvane_gui_<name> with Qt Widgets and AUTOMOC. DEPENDS names GUI
# libraries by short name, core libraries as core_<name>, or full targets.
function(morvane_add_gui_library name)
  if(NOT MORVANE_BUILD_GUI)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target morvane_gui_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC Qt6::Widgets)
  foreach(dep IN LISTS ARG_DEPENDS)
    if(dep MATCHES "::")
      target_link_libraries(${target} PUBLIC ${dep})
    elseif(dep MATCHES "^core_")
      target_link_libraries(${target} PUBLIC morvane_${dep})
    else()
      target_link_libraries(${target} PUBLIC morvane_gui_${dep})
    endif()
  endforeach()
  _morvane_common(${target})
  set_property(GLOBAL APPEND PROPERTY MORVANE_GUI_LIBS ${target})
endfunction()

# morvane_add_test(<name> SOURCES ... LIBS ... [GUI] [FIXTURES])
# One GoogleTest executable test_<name>, linked with the test support library
# (tests/support: paths of the source tree, fixtures and grabs). GUI tests get
# a main that selects Qt's offscreen platform and save their grabs under
# morvane::test::GrabDir(). FIXTURES tests wait for the fixture images.
function(morvane_add_test name)
  cmake_parse_arguments(ARG "GUI;FIXTURES" "" "SOURCES;LIBS" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} morvane_testsupport GTest::gtest GTest::gmock)
  if(ARG_GUI)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
    target_link_libraries(${target} PRIVATE morvane_testsupport_guimain Qt6::Widgets)
  else()
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  _morvane_common(${target})
  set(props TIMEOUT 900)
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED images)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

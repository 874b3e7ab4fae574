# Helpers that keep the two worlds apart: core libraries never see Qt, GUI
# libraries may. Each source folder adds its own small static library so that
# one folder's build does not wait on another's; `morvane_core` and
# `morvane_gui` gather them.

# Test executables whose files cannot share the larger batches (see _morvane_common).
set(MORVANE_TEST_UNITY_SMALL_BATCH
  tests_email tests_engines_ntfs tests_lostvol tests_optical tests_pst tests_screens_screensmain)

set(MORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# _morvane_common(<target> [TEST_CODE]): warnings, unity batches and the
# sanitizers. TEST_CODE (the test executables' own sources) is compiled
# without sanitizer instrumentation but linked with the run-time: the checks
# are meant for the program's code, which the test links from its
# instrumented libraries, and instrumenting the large test bodies nearly
# doubles their compile time.
function(_morvane_common target)
  cmake_parse_arguments(COMMON "TEST_CODE" "" "" ${ARGN})
  if(MORVANE_UNITY)
    # Batches of sources compiled as one: the Qt, GoogleTest and standard
    # headers are parsed once per batch instead of once per file. A type of
    # an unnamed namespace used by a class of another file in the batch is
    # fine here (each file is its own unit in the other builds).
    # The test executables' own sources take larger batches: what they
    # parse is mostly the same GoogleTest, Qt and program headers (the nine
    # executables with more than 8 files took 346 CPU-s to compile in
    # batches of 8, 218 in batches of 16, under GCC 12). The executables
    # listed in MORVANE_TEST_UNITY_SMALL_BATCH keep the small batches: their
    # files give helpers of their own the same names.
    set(batch ${MORVANE_UNITY_BATCH})
    if(COMMON_TEST_CODE AND NOT target IN_LIST MORVANE_TEST_UNITY_SMALL_BATCH)
      set(batch ${MORVANE_TEST_UNITY_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${MORVANE_WARNINGS})
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(MORVANE_SANITIZE)
    if(COMMON_TEST_CODE)
      target_compile_options(${target} PRIVATE -fno-omit-frame-pointer)
    else()
      target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    endif()
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    # Executables are linked at a fixed address: UBSan's check records are
    # full of pointers, and as a position-independent executable each one
    # needs a run-time relocation (a quarter of every test binary's size;
    # the sanitizer build of all tests fills several GB of disk).
    target_link_options(${target} PUBLIC $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
endfunction()

# Precompiled headers (MORVANE_PCH, off by default and in the presets).
# Targets that use Qt reuse one precompiled header made by morvane_pch_<kind>
# (see morvane_add_pch_targets). Measured with GCC 12 on the asan build, a
# Qt precompiled header does not pay: loading the ~200-370 MB header costs
# each file about what parsing the headers would (the QtWidgets umbrella
# header made the GUI files 1.8 times slower); unity builds (MORVANE_UNITY)
# do pay. A target reusing a header must be compiled with the same flags as
# its maker; where it is not, the compiler warns (invalid-pch) and parses.
set(MORVANE_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
set(MORVANE_PCH_QT_HEADERS
  <QApplication> <QWidget> <QDialog> <QLabel> <QPushButton> <QPainter> <QString>
  <QLineEdit> <QKeyEvent> <QMouseEvent> <QGroupBox> <QTimer> <QImage> <QComboBox>
  <QTreeWidget> <QHeaderView> <QFont> <QFontMetrics> <QCheckBox> <QRadioButton>)

# ccache caches a compile that uses a precompiled header only with this
# sloppiness (the header is made during the build, so its times are new too).
set(MORVANE_PCH_CCACHE_SLOPPINESS pch_defines,time_macros,include_file_mtime,include_file_ctime)

function(_morvane_pch_compile_setup target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # ccache needs PCHs without an embedded time stamp.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  endif()
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${MORVANE_PCH_CCACHE_SLOPPINESS} ${CCACHE_PROGRAM})
  endif()
endfunction()

# morvane_add_pch_targets(): with MORVANE_PCH, makes the targets that build the
# shared precompiled headers. Call once from the top level, before the source
# folders. morvane_pch_qt: Qt Widgets and the standard headers, for the GUI
# libraries and the program; morvane_pch_qttest: the same plus GoogleTest,
# for the GUI tests.
function(morvane_add_pch_targets)
  if(NOT MORVANE_PCH)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/morvane_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Compiled only to make the shared precompiled headers.\n")
  if(MORVANE_BUILD_GUI)
    add_library(morvane_pch_qt STATIC ${src})
    target_link_libraries(morvane_pch_qt PRIVATE Qt6::Widgets)
    target_precompile_headers(morvane_pch_qt PRIVATE ${MORVANE_PCH_QT_HEADERS} ${MORVANE_PCH_STD_HEADERS})
    _morvane_common(morvane_pch_qt)
    _morvane_pch_compile_setup(morvane_pch_qt)
    if(MORVANE_BUILD_TESTS)
      add_library(morvane_pch_qttest STATIC ${src})
      target_link_libraries(morvane_pch_qttest PRIVATE Qt6::Widgets GTest::gtest GTest::gmock)
      target_precompile_headers(morvane_pch_qttest PRIVATE
        ${MORVANE_PCH_QT_HEADERS} <gtest/gtest.h> <gmock/gmock.h> ${MORVANE_PCH_STD_HEADERS})
      _morvane_common(morvane_pch_qttest)
      _morvane_pch_compile_setup(morvane_pch_qttest)
    endif()
  endif()
endfunction()

# morvane_use_pch(<target> <kind>): <target> reuses morvane_pch_<kind> when
# MORVANE_PCH is on.
function(morvane_use_pch target kind)
  if(MORVANE_PCH AND TARGET morvane_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM morvane_pch_${kind})
    _morvane_pch_compile_setup(${target})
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
  morvane_use_pch(${target} qt)
  set_property(GLOBAL APPEND PROPERTY MORVANE_GUI_LIBS ${target})
endfunction()

# morvane_add_test(<name> SOURCES ... LIBS ... [GUI] [FIXTURES] [DISKS] [SCAN_IMAGE])
# One set of GoogleTest tests, <name>, linked with the test support library
# (tests/support: paths of the source tree, fixtures and grabs). GUI tests get
# a main that selects Qt's offscreen platform and save their grabs under
# morvane::test::GrabDir(). FIXTURES tests wait for the fixture images.
# DISKS tests attach loop devices or check the machine's disk list: they run
# one set at a time, so that no test sees another's loop device come and go.
# SCAN_IMAGE tests run the headless scan driver (tests/tools), which is built
# first and named by SCAN_IMAGE_PATH.
#
# The sets of one folder share one executable per kind of main (GoogleTest's,
# the GUI one, or a source of the set that has its own main): the test code
# is compiled in fewer, fuller unity batches and linked far fewer times. Each
# set keeps its tests' names (<name>.<Suite>) and properties: ctest learns
# which source file each suite is in from the executable's listing. There is
# one ctest test per suite, its cases in one process, because starting a
# sanitizer-built executable costs more than most cases.
# morvane_test_target(<var> <name>) gives the executable of a set, for the
# definitions, include folders and dependencies a set adds.
function(morvane_add_test name)
  cmake_parse_arguments(ARG "GUI;FIXTURES;DISKS;SCAN_IMAGE" "" "SOURCES;LIBS" ${ARGN})
  set(main "")
  set(sources "")
  foreach(s IN LISTS ARG_SOURCES)
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${abs}")
    if(abs MATCHES "\\.cpp$")
      file(STRINGS "${abs}" own_main REGEX "^int main\\(")
      if(own_main)
        set(main "${abs}")
      endif()
    endif()
  endforeach()

  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" folder "${folder}")
  if(main)
    get_filename_component(main_name "${main}" NAME_WE)
    string(TOLOWER "${main_name}" main_name)
    set(target tests_${folder}_${main_name})
  elseif(ARG_GUI)
    set(target tests_${folder}_gui)
  else()
    set(target tests_${folder})
  endif()
  set_property(GLOBAL PROPERTY MORVANE_TEST_TARGET_${name} ${target})

  if(NOT TARGET ${target})
    add_executable(${target})
    target_link_libraries(${target} PRIVATE morvane_testsupport GTest::gtest GTest::gmock)
    if(ARG_GUI)
      set_target_properties(${target} PROPERTIES AUTOMOC ON)
      target_link_libraries(${target} PRIVATE Qt6::Widgets)
      if(NOT main)
        target_link_libraries(${target} PRIVATE morvane_testsupport_guimain)
      endif()
      morvane_use_pch(${target} qttest)
    elseif(NOT main)
      target_link_libraries(${target} PRIVATE morvane_testsupport_main)
    endif()
    _morvane_common(${target} TEST_CODE)
    # The listing of the executable's suites, read by ctest when it runs
    # (the executable must exist by then), and the sets' files and
    # properties it is read with, written when the folder is done.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(sets \"${CMAKE_CURRENT_BINARY_DIR}/${target}_sets.cmake\")
set(out \"${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake\")
if(NOT EXISTS \"\${out}\" OR \"\${exe}\" IS_NEWER_THAN \"\${out}\" OR \"\${sets}\" IS_NEWER_THAN \"\${out}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${out}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/MorvaneSuiteTests.cmake\")
  include(\"\${sets}\")
  morvane_write_suite_tests(\"\${exe}\" \"\${out}\" \"${CMAKE_CURRENT_BINARY_DIR}\" \"${CMAKE_BINARY_DIR}\")
endif()
include(\"\${out}\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _morvane_write_test_sets [[${target}]])")
  endif()

  # A source two sets share (a helper of the folder's tests) is compiled once.
  get_target_property(have ${target} SOURCES)
  foreach(abs IN LISTS sources)
    if(NOT abs IN_LIST have)
      target_sources(${target} PRIVATE "${abs}")
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  # A set that runs the headless scan driver finds it by SCAN_IMAGE_PATH,
  # built before it.
  if(ARG_SCAN_IMAGE)
    target_compile_definitions(${target} PRIVATE SCAN_IMAGE_PATH="$<TARGET_FILE:scan-image>")
    add_dependencies(${target} scan-image)
  endif()

  set(props TIMEOUT 900)
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED images)
  endif()
  if(ARG_DISKS)
    list(APPEND props RESOURCE_LOCK machine_disks)
  endif()
  string(APPEND sets_text "list(APPEND sets_names [==[${name}]==])\n"
    "set([==[set_${name}_files]==] [==[${sources}]==])\n"
    "set([==[set_${name}_props]==] [==[${props}]==])\n")
  set_property(TARGET ${target} APPEND_STRING PROPERTY MORVANE_TEST_SETS "${sets_text}")
endfunction()

# Writes the sets of one test executable for its listing (only when they
# changed, so that a configure run does not make ctest list it again).
function(_morvane_write_test_sets target)
  get_target_property(text ${target} MORVANE_TEST_SETS)
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${target}_sets.cmake" CONTENT "${text}" @ONLY)
endfunction()

# morvane_test_target(<var> <name>): the executable the tests of set <name>
# are linked into, or nothing when the set was not made.
function(morvane_test_target var name)
  get_property(target GLOBAL PROPERTY MORVANE_TEST_TARGET_${name})
  set(${var} "${target}" PARENT_SCOPE)
endfunction()

# morvane_tests_require_fixture(test_<set> <fixture>): puts every test of the
# set <set> (morvane_add_test) under a ctest fixture. Its tests are found at
# test time, so their names are known only inside ctest: an include file run
# after the listing's sets the property on the names the listing put in
# test_<set>_TESTS.
function(morvane_tests_require_fixture target fixture)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${fixture}_fixture.cmake)
  file(WRITE ${file} "set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED ${fixture})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

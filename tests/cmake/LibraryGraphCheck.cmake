# Configures the tree of library-graph/ once per case and checks that the
# library-graph checks pass a sound graph and stop at a cycle of core
# libraries, a cycle of GUI libraries and a core library linking the
# composition, naming the cycle or the library.
#   cmake -DMORVANE_ROOT=<source tree> -DWORK=<scratch folder> -P LibraryGraphCheck.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "sound||0|"
  "corecycle|-DCORE_CYCLE=ON|1|cycle: morvane_core_low -> morvane_core_mid -> morvane_core_low"
  "guicycle|-DGUI_CYCLE=ON|1|cycle: morvane_gui_start -> morvane_gui_sigs -> morvane_gui_start"
  "coreapp|-DCORE_APP=ON|1|Core libraries link the composition morvane_core_app: morvane_core_mid\n")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 option)
  list(GET fields 2 should_fail)
  list(GET fields 3 expected)
  file(REMOVE_RECURSE ${WORK}/${name})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/library-graph -B ${WORK}/${name}
            -DMORVANE_ROOT=${MORVANE_ROOT} -Wno-dev ${option}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message is wrapped at word boundaries: compare it as one line.
  string(REGEX REPLACE "[ \n]+" " " flat "${err}")
  string(REGEX REPLACE "[ \n]+" " " expected "${expected}")
  string(STRIP "${expected}" expected)
  set(failed 0)
  if(NOT rc EQUAL 0)
    set(failed 1)
  endif()
  if(NOT failed EQUAL should_fail)
    set(expect "succeed")
    if(should_fail)
      set(expect "fail")
    endif()
    message(SEND_ERROR "case ${name}: configure exit ${rc}, expected it to ${expect}\n${out}${err}")
    math(EXPR failures "${failures} + 1")
  elseif(should_fail AND NOT flat MATCHES "${expected}")
    message(SEND_ERROR "case ${name}: the message does not name the fault (${expected})\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "case ${name}: ok")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} library-graph cases failed")
endif()

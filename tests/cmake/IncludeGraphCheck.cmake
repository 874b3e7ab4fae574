# Configures the tree of include-graph/ once per case and checks that the
# include-graph check passes a sound tree and stops at a crossing include
# and at a source outside its library's folder, naming the file.
#   cmake -DMORVANE_ROOT=<source tree> -DWORK=<scratch folder> -P IncludeGraphCheck.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "sound||0|"
  "cross|-DCROSS=ON|1|lower/Low.cpp includes upper/Up.h: morvane_core_lower does not depend on morvane_core_upper"
  "stray|-DSTRAY=ON|1|morvane_core_upper \\(folder upper\\) builds lower/Stray.cpp")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 option)
  list(GET fields 2 should_fail)
  list(GET fields 3 expected)
  file(REMOVE_RECURSE ${WORK}/${name})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/include-graph -B ${WORK}/${name}
            -DMORVANE_ROOT=${MORVANE_ROOT} ${option}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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
  elseif(should_fail AND NOT err MATCHES "${expected}")
    message(SEND_ERROR "case ${name}: the message does not name the crossing (${expected})\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "case ${name}: ok")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} include-graph cases failed")
endif()

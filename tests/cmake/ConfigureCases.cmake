# Shared by the configure-check tests: configures the tree <tree> (a folder
# beside this file) once per case into ${WORK}/<name> and checks that it
# succeeds or fails as the case says, and that a failure's message matches
# the case's pattern (compared as one line: messages wrap at word
# boundaries). A case is "name|configure option|should fail (0/1)|pattern".
function(morvane_configure_cases tree what)
  set(failures 0)
  foreach(case IN LISTS ARGN)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 option)
    list(GET fields 2 should_fail)
    list(GET fields 3 expected)
    file(REMOVE_RECURSE ${WORK}/${name})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/${tree} -B ${WORK}/${name}
              -DMORVANE_ROOT=${MORVANE_ROOT} -Wno-dev ${option}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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
    message(FATAL_ERROR "${failures} ${what} cases failed")
  endif()
endfunction()

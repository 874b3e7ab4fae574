# Run by ctest (from the include file morvane_add_test writes) before it runs
# the tests of one GoogleTest executable: lists the executable's test suites
# and writes one test per suite into `out`, with the given test properties,
# and the list of their names into the variable list_var.
# A suite whose cases are all skipped exits 77 (tests/support/TestRun.h),
# which ctest reports as skipped. When the listing fails, the one test written
# repeats it, so that the failure shows as a failed test.
function(morvane_write_suite_tests exe out prefix workdir props list_var)
  execute_process(COMMAND "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc
    TIMEOUT 60)
  set(body "")
  set(names "")
  set(properties "WORKING_DIRECTORY [==[${workdir}]==] SKIP_RETURN_CODE 77")
  foreach(p IN LISTS props)
    string(APPEND properties " [==[${p}]==]")
  endforeach()
  if(NOT rc EQUAL 0)
    string(APPEND body "add_test([==[${prefix}LISTING]==] [==[${exe}]==] --gtest_list_tests)\n")
    string(APPEND body "set_tests_properties([==[${prefix}LISTING]==] PROPERTIES ${properties})\n")
    list(APPEND names "${prefix}LISTING")
  else()
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      # Suite lines start in column 0 and end in a dot, before an optional
      # "  # TypeParam = ..." comment; case lines are indented.
      if(NOT line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        continue()
      endif()
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "(^|/)DISABLED_")
        continue()
      endif()
      string(APPEND body "add_test([==[${prefix}${suite}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n")
      string(APPEND body "set_tests_properties([==[${prefix}${suite}]==] PROPERTIES ${properties})\n")
      list(APPEND names "${prefix}${suite}")
    endforeach()
  endif()
  # The names, for include files that set more properties on these tests.
  string(APPEND body "set([==[${list_var}]==] [==[${names}]==])\n")
  file(WRITE "${out}" "${body}")
endfunction()

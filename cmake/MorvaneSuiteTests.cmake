# Run by ctest (from the include file morvane_add_test writes) before it runs
# the tests of one GoogleTest executable: lists the executable's test suites
# with the source file of each case and writes into `out` one test per suite,
# <set>.<Suite>, with the properties of the set whose sources hold the suite,
# and for each set the variable test_<set>_TESTS with its tests' names.
# The sets are read from the variables sets_names, set_<set>_files and
# set_<set>_props (see morvane_add_test). A case's file is the path its
# compiler was given, which may be relative to `builddir`, where the
# compilers run (ccache makes paths under its base folder relative).
# A suite whose cases are all skipped exits 77 (tests/support/TestRun.h),
# which ctest reports as skipped. When the listing fails, or a suite cannot be
# given to one set, one test repeats the listing and fails, so that the
# failure shows as a failed test.
function(morvane_write_suite_tests exe out workdir builddir)
  get_filename_component(exe_name "${exe}" NAME)
  set(json "${workdir}/${exe_name}_listing.json")
  file(REMOVE "${json}")
  execute_process(COMMAND "${exe}" --gtest_list_tests "--gtest_output=json:${json}"
    WORKING_DIRECTORY "${workdir}"
    OUTPUT_QUIET
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc
    TIMEOUT 60)
  set(problem "")
  if(NOT rc EQUAL 0 OR NOT EXISTS "${json}")
    set(problem "the listing failed (${rc}): ${errors}")
  else()
    file(READ "${json}" listing)
  endif()

  # Each source file to the set it belongs to (the first set that names it).
  foreach(set_name IN LISTS sets_names)
    foreach(f IN LISTS set_${set_name}_files)
      file(REAL_PATH "${f}" f)
      if(NOT DEFINED owner_${f})
        set(owner_${f} "${set_name}")
      endif()
    endforeach()
    set(names_${set_name} "")
  endforeach()

  set(body "")
  if(NOT problem)
    string(JSON suite_count LENGTH "${listing}" testsuites)
    if(suite_count GREATER 0)
      math(EXPR last "${suite_count} - 1")
      foreach(i RANGE ${last})
        string(JSON suite GET "${listing}" testsuites ${i} name)
        if(suite MATCHES "(^|/)DISABLED_")
          continue()
        endif()
        string(JSON case_count LENGTH "${listing}" testsuites ${i} testsuite)
        math(EXPR case_last "${case_count} - 1")
        set(suite_set "")
        foreach(j RANGE ${case_last})
          string(JSON file GET "${listing}" testsuites ${i} testsuite ${j} file)
          file(REAL_PATH "${file}" file BASE_DIRECTORY "${builddir}")
          if(NOT DEFINED owner_${file})
            set(problem "suite ${suite}: ${file} belongs to no test set")
          elseif(suite_set AND NOT suite_set STREQUAL owner_${file})
            set(problem "suite ${suite} is in the sets ${suite_set} and ${owner_${file}}: give it one name per set")
          else()
            set(suite_set "${owner_${file}}")
          endif()
        endforeach()
        if(problem)
          break()
        endif()
        set(name "${suite_set}.${suite}")
        set(properties "WORKING_DIRECTORY [==[${workdir}]==] SKIP_RETURN_CODE 77")
        foreach(p IN LISTS set_${suite_set}_props)
          string(APPEND properties " [==[${p}]==]")
        endforeach()
        string(APPEND body "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n")
        string(APPEND body "set_tests_properties([==[${name}]==] PROPERTIES ${properties})\n")
        list(APPEND names_${suite_set} "${name}")
      endforeach()
    endif()
  endif()

  if(problem)
    string(REPLACE "\n" " " problem "${problem}")
    string(REPLACE "'" "" problem "${problem}")
    set(body "add_test([==[${exe_name}.LISTING]==] sh -c [==[echo '${problem}' >&2; exit 1]==])\n")
    foreach(set_name IN LISTS sets_names)
      set(names_${set_name} "${exe_name}.LISTING")
    endforeach()
  endif()
  # The names, for include files that set more properties on these tests.
  foreach(set_name IN LISTS sets_names)
    string(APPEND body "set([==[test_${set_name}_TESTS]==] [==[${names_${set_name}}]==])\n")
  endforeach()
  file(WRITE "${out}" "${body}")
endfunction()

# Run by CTest before it runs any test (a test-include file of the build folder): lists the tests
# of one GoogleTest binary and adds one CTest test per suite, which runs the suite's tests in one
# process. The list is made again when the binary or the discovery's settings are newer than it.
#
# Set by the include file qv_discover_tests writes: QV_TEST_BINARY, QV_TEST_PREFIX,
# QV_TEST_FILTER (a GoogleTest filter, empty for every test), QV_TEST_ENVIRONMENT and
# QV_TEST_LABELS (lists), QV_TEST_INCLUDE_FILE (that include file) and QV_TEST_LIST_FILE (the
# CTest script written here).

# A hung test still ends within 300 s of its own; a suite of many tests gets more, up to 900 s.
set(qv_seconds_per_test 300)
set(qv_seconds_per_suite_max 900)

if(NOT EXISTS "${QV_TEST_BINARY}")
  # Not built: a test that fails, naming it, in place of the suites.
  get_filename_component(qv_name "${QV_TEST_BINARY}" NAME)
  add_test("${QV_TEST_PREFIX}${qv_name}_NOT_BUILT" "${QV_TEST_BINARY}")
  return()
endif()

if(NOT EXISTS "${QV_TEST_LIST_FILE}" OR "${QV_TEST_BINARY}" IS_NEWER_THAN "${QV_TEST_LIST_FILE}"
   OR "${QV_TEST_INCLUDE_FILE}" IS_NEWER_THAN "${QV_TEST_LIST_FILE}")
  set(qv_list_args --gtest_list_tests)
  if(QV_TEST_FILTER)
    list(APPEND qv_list_args "--gtest_filter=${QV_TEST_FILTER}")
  endif()
  execute_process(COMMAND "${QV_TEST_BINARY}" ${qv_list_args} TIMEOUT 60
    OUTPUT_VARIABLE qv_out ERROR_VARIABLE qv_err RESULT_VARIABLE qv_rc)
  if(NOT qv_rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${QV_TEST_BINARY} failed (${qv_rc}):\n${qv_out}\n${qv_err}")
  endif()

  # Lines are "Suite." (typed and parameterised ones "Prefix/Suite/0.") and "  test" (or
  # "  test/0"), each perhaps followed by "  # " and a parameter. The parameter text can hold any
  # character, so it is dropped before the output is split into a list.
  string(REGEX REPLACE "  #[^\n]*" "" qv_out "${qv_out}")
  string(REGEX REPLACE "[][;\\\\]" "" qv_out "${qv_out}")
  string(REGEX MATCHALL "[^\n]+" qv_lines "${qv_out}")

  set(qv_suites)
  set(qv_suite "")
  foreach(qv_line IN LISTS qv_lines)
    if(qv_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      set(qv_suite "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${qv_suite}" qv_key)
      list(APPEND qv_suites "${qv_suite}")
      set(qv_tests_${qv_key})
    elseif(qv_suite AND qv_line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)$")
      set(qv_test "${CMAKE_MATCH_1}")
      # Disabled tests are run only by the tests that start them as children.
      if(NOT qv_test MATCHES "^DISABLED_" AND NOT qv_suite MATCHES "(^|/)DISABLED_")
        list(APPEND qv_tests_${qv_key} "${qv_suite}.${qv_test}")
      endif()
    endif()
  endforeach()

  string(JOIN ";" qv_environment ${QV_TEST_ENVIRONMENT})
  string(JOIN ";" qv_labels ${QV_TEST_LABELS})
  set(qv_script "")
  # One CTest test: its name, its GoogleTest filter and how many tests that filter runs.
  macro(qv_add_test qv_name qv_filter qv_count)
    math(EXPR qv_timeout "${qv_count} * ${qv_seconds_per_test}")
    if(qv_timeout GREATER qv_seconds_per_suite_max)
      set(qv_timeout ${qv_seconds_per_suite_max})
    endif()
    string(APPEND qv_script
      "add_test([==[${qv_name}]==] [==[${QV_TEST_BINARY}]==] [==[--gtest_filter=${qv_filter}]==])\n"
      # The test program prints this line when it ran tests and every one of them skipped; a run
      # with a failure never prints it, so it cannot hide one.
      "set_tests_properties([==[${qv_name}]==] PROPERTIES TIMEOUT ${qv_timeout}"
      " SKIP_REGULAR_EXPRESSION [==[qv_test_main: every test of this run skipped]==]"
      " ENVIRONMENT [==[${qv_environment}]==]")
    if(qv_labels)
      string(APPEND qv_script " LABELS [==[${qv_labels}]==]")
    endif()
    string(APPEND qv_script ")\n")
  endmacro()

  foreach(qv_suite IN LISTS qv_suites)
    string(MAKE_C_IDENTIFIER "${qv_suite}" qv_key)
    list(LENGTH qv_tests_${qv_key} qv_count)
    if(qv_count EQUAL 0)
      continue()
    endif()
    if(QV_TEST_FILTER)
      # A filtered binary's suite by the names the filter left.
      string(JOIN ":" qv_filter ${qv_tests_${qv_key}})
      qv_add_test("${QV_TEST_PREFIX}${qv_suite}" "${qv_filter}" ${qv_count})
    else()
      qv_add_test("${QV_TEST_PREFIX}${qv_suite}" "${qv_suite}.*" ${qv_count})
    endif()
  endforeach()
  file(WRITE "${QV_TEST_LIST_FILE}" "${qv_script}")
endif()

include("${QV_TEST_LIST_FILE}")

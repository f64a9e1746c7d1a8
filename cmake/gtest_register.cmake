# cmake -P cmake/gtest_register.cmake, run after a GoogleTest program links (project_add_test):
# lists the program's tests and writes the ctest file registering them.
#   MODE=suite  one ctest test per suite, named after it ("Suite", "Inst/Param", "Typed/0"), running
#               --gtest_filter=Suite.*; a case whose cost in COSTS_FILE reaches SPLIT_SECONDS gets a
#               test of its own ("Suite.Case") and is left out of its suite's run;
#   MODE=case   one ctest test per case, named "Suite.Case".
# Every test carries LABELS and, where COSTS_FILE knows its cases, a COST, so that a first run
# (no Testing/Temporary/CTestCostData.txt yet) starts the long tests first.
# Inputs: TEST_EXECUTABLE, TEST_EXECUTOR (the cross build's emulator, a list), WORKING_DIR, LABELS (a,b),
# MODE, COSTS_FILE, COST_COLUMN (release, san or aarch64), SPLIT_SECONDS, CTEST_FILE,
# DISCOVERY_TIMEOUT.

execute_process(
  COMMAND ${TEST_EXECUTOR} "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${listing_err}")
endif()

# Known costs in whole seconds: lines "Suite.Case release san aarch64" or "Suite ..." for a suite run
# as one test ('#' starts a comment; '-' where a tree has no figure). scripts/test-costs.sh writes it.
set(_column_index 1)
if(COST_COLUMN STREQUAL "san")
  set(_column_index 2)
elseif(COST_COLUMN STREQUAL "aarch64")
  set(_column_index 3)
endif()
if(COSTS_FILE AND EXISTS "${COSTS_FILE}")
  file(STRINGS "${COSTS_FILE}" _cost_lines REGEX "^[^#]")
  foreach(_line IN LISTS _cost_lines)
    string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
    list(LENGTH _fields _n)
    if(_n EQUAL 4)
      list(GET _fields 0 _name)
      list(GET _fields ${_column_index} _cost)
      if(_cost MATCHES "^[0-9]+$")
        set("_cost_of_${_name}" "${_cost}")
      endif()
    endif()
  endforeach()
endif()

# The comments gtest adds ("  # GetParam() = ...", "  # TypeParam = ...") go first: names are then
# plain identifiers and slashes, safe in a CMake list.
string(REGEX REPLACE "  +#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "")
# LABELS comes comma-separated (a list would not survive the custom command's arguments).
string(REPLACE "," ";" _labels "${LABELS}")

# add_ctest(NAME COST FILTER): one test.
macro(add_ctest _test_name _test_cost _test_filter)
  string(APPEND script "add_test([==[${_test_name}]==]")
  foreach(_arg IN LISTS TEST_EXECUTOR)
    string(APPEND script " [==[${_arg}]==]")
  endforeach()
  string(APPEND script " [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_test_filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${_test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]")
  if(NOT _labels STREQUAL "")
    string(APPEND script " LABELS [==[${_labels}]==]")
  endif()
  if(NOT "${_test_cost}" STREQUAL "")
    string(APPEND script " COST ${_test_cost}")
  endif()
  if(MODE STREQUAL "case")
    # One case alone: a skip is the test's whole outcome.
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND script ")\n")
endmacro()

# flush_suite(): registers the cases gathered for the current suite.
macro(flush_suite)
  if(NOT _suite STREQUAL "" AND _cases)
    set(_rest_cost 0)
    set(_alone "")
    foreach(_case IN LISTS _cases)
      set(_cost "${_cost_of_${_suite}.${_case}}")
      if(MODE STREQUAL "case")
        add_ctest("${_suite}.${_case}" "${_cost}" "${_suite}.${_case}")
      elseif(NOT _cost STREQUAL "" AND _cost GREATER_EQUAL SPLIT_SECONDS)
        add_ctest("${_suite}.${_case}" "${_cost}" "${_suite}.${_case}")
        list(APPEND _alone "${_suite}.${_case}")
      elseif(NOT _cost STREQUAL "")
        math(EXPR _rest_cost "${_rest_cost} + ${_cost}")
      else()
        # not listed: a short case, about a second with the program's start
        math(EXPR _rest_cost "${_rest_cost} + 1")
      endif()
    endforeach()
    # The suite's own entry (measured as a suite) comes before the sum of its cases.
    if(DEFINED "_cost_of_${_suite}")
      set(_rest_cost "${_cost_of_${_suite}}")
    endif()
    if(MODE STREQUAL "suite")
      list(LENGTH _cases _all)
      list(LENGTH _alone _split)
      if(_split LESS _all)
        set(_filter "${_suite}.*")
        if(_alone)
          string(JOIN ":" _minus ${_alone})
          string(APPEND _filter "-${_minus}")
        endif()
        add_ctest("${_suite}" "${_rest_cost}" "${_filter}")
      endif()
    endif()
  endif()
  set(_cases "")
endmacro()

set(_suite "")
set(_cases "")
foreach(_line IN LISTS lines)
  if(_line MATCHES "^  ([^ ]+)$")
    set(_case "${CMAKE_MATCH_1}")
    # Never run: DISABLED_ cases (gtest skips them in a suite's run too).
    if(NOT _case MATCHES "^DISABLED_" AND NOT _suite MATCHES "^DISABLED_")
      list(APPEND _cases "${_case}")
    endif()
  elseif(_line MATCHES "^([^ ]+)\\.$")
    flush_suite()
    set(_suite "${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_suite()

file(WRITE "${CTEST_FILE}" "${script}")

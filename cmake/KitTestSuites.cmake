# Run after a test program is built (cmake -P): lists its GoogleTest cases and
# writes the ctest file that registers them.
#   -D PROGRAM=<path> -D TARGET=<name> -D OUT=<ctest file> -D WORKDIR=<dir>
#   -D SPLIT_ABOVE=<n> -D TIMEOUT=<s> [-D EMULATOR=...]
# A program with at most SPLIT_ABOVE cases is one ctest entry, <name>, that
# runs it whole; a longer one is one entry per test suite, <name>.<suite>,
# each running the program with --gtest_filter=<suite>.*. Each entry's COST is
# its number of cases, so a first run without timing history still starts the
# long entries first.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${TARGET}: --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(total 0)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
    math(EXPR total "${total} + 1")
  endif()
endforeach()

function(quote out s)
  string(REPLACE "\\" "\\\\" s "${s}")
  string(REPLACE "\"" "\\\"" s "${s}")
  set(${out} "\"${s}\"" PARENT_SCOPE)
endfunction()

quote(prog "${PROGRAM}")
quote(wd "${WORKDIR}")
set(text "# Written by KitTestSuites.cmake from ${TARGET} --gtest_list_tests: do not edit.\n")
if(total EQUAL 0)
  string(APPEND text "add_test(${TARGET}_NO_TESTS ${prog} --gtest_list_tests)\n"
    "set_tests_properties(${TARGET}_NO_TESTS PROPERTIES WILL_FAIL TRUE)\n")
elseif(total LESS_EQUAL SPLIT_ABOVE)
  string(APPEND text "add_test(${TARGET} ${prog})\n"
    "set_tests_properties(${TARGET} PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT ${TIMEOUT} COST ${total})\n")
else()
  foreach(s IN LISTS suites)
    quote(name "${TARGET}.${s}")
    string(APPEND text "add_test(${name} ${prog} --gtest_filter=${s}.*)\n"
      "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${wd} TIMEOUT ${TIMEOUT} COST ${count_${s}})\n")
  endforeach()
endif()
# Only rewrite on a change, so an unchanged list keeps ctest's file as it was.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")

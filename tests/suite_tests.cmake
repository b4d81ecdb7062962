# Run after a test binary is linked (cmake -P): lists its tests and writes the
# ctest file that registers one entry per test suite, so the tests of a suite share
# one process and its set-up, and ctest -j runs the suites side by side.
#
#   TEST_EXECUTABLE   the gtest binary
#   CTEST_FILE        the file to write (included by ctest)
#   WORKING_DIRECTORY where the tests run
#   TEST_TIMEOUT      seconds one test may take; a suite's entry gets the sum
#   SHARDS            "Suite=N" items: the suite runs as N entries (gtest sharding)
#   SERIAL            suites that must have the machine to themselves (RUN_SERIAL)
#   ALONE             "Suite.Test" items registered as entries of their own and
#                     left out of their suite's entry
#   ALONE_LOCK        resource lock of the ALONE entries
cmake_policy(SET CMP0057 NEW)

# PARAMS names a file that sets these (lists survive there, not on a command line).

if(PARAMS)
  include("${PARAMS}")
endif()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()

# The listing: "Suite." lines, each followed by indented test names; parameterised
# ones carry a "  # GetParam() = ..." comment, which is dropped.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    string(MAKE_C_IDENTIFIER "${suite}" id)
    set(count_${id} 0)
    set(alone_${id} "")
  elseif(line MATCHES "^  +([^ ]+)$")
    set(test "${suite}.${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" id)
    if(test IN_LIST ALONE)
      list(APPEND alone_${id} "${test}")
    else()
      math(EXPR count_${id} "${count_${id}} + 1")
    endif()
  endif()
endforeach()

function(quoted out)
  set(text "")
  foreach(arg IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(APPEND text " \"${arg}\"")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(script "# Written by suite_tests.cmake from ${TEST_EXECUTABLE} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" id)
  set(properties WORKING_DIRECTORY "${WORKING_DIRECTORY}")
  if(suite IN_LIST SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  foreach(test IN LISTS alone_${id})
    math(EXPR timeout "${TEST_TIMEOUT}")
    quoted(args "${test}" "${TEST_EXECUTABLE}" "--gtest_filter=${test}")
    quoted(props ${properties} TIMEOUT ${timeout} RESOURCE_LOCK "${ALONE_LOCK}")
    string(APPEND script "add_test(${args})\nset_tests_properties(\"${test}\" PROPERTIES${props})\n")
  endforeach()
  if(count_${id} EQUAL 0)
    continue()
  endif()
  set(filter "${suite}.*")
  if(alone_${id})
    string(REPLACE ";" ":" excluded "${alone_${id}}")
    set(filter "${filter}:-${excluded}")
  endif()
  set(shards 1)
  foreach(item IN LISTS SHARDS)
    if(item MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(shards ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(shards GREATER count_${id})
    set(shards ${count_${id}})
  endif()
  # Each shard takes about its share of the tests; the timeout allows the whole.
  math(EXPR timeout "${TEST_TIMEOUT} * ${count_${id}}")
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    if(shards EQUAL 1)
      set(name "${suite}")
      set(sharded FALSE)
    else()
      math(EXPR number "${index} + 1")
      set(name "${suite}:${number}/${shards}")
      set(sharded TRUE)
    endif()
    quoted(args "${name}" "${TEST_EXECUTABLE}" "--gtest_filter=${filter}")
    quoted(props ${properties} TIMEOUT ${timeout})
    if(sharded)
      string(APPEND props " ENVIRONMENT \"GTEST_SHARD_INDEX=${index};GTEST_TOTAL_SHARDS=${shards}\"")
    endif()
    string(APPEND script "add_test(${args})\nset_tests_properties(\"${name}\" PROPERTIES${props})\n")
  endforeach()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")

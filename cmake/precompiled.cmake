# Precompiled headers: the library headers that nearly every unit of the agent and
# of its tests parses (Poco's JSON and Data, Boost.JSON, spdlog and fmt, GoogleTest).
# Parsing them once per library instead of once per unit is most of what a build on
# two cores spends. The agent's own headers stay out, so a change to one of them
# never rebuilds a precompiled header. ORVIX_PCH=OFF builds without them (to find a
# unit that forgot an include the precompiled header hides).
option(ORVIX_PCH "Build with precompiled headers" ON)

set(ORVIX_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <unordered_map> <vector>
  <boost/json.hpp>
  <fmt/format.h>
  <spdlog/spdlog.h>
  <Poco/Data/Session.h>
  <Poco/Dynamic/Var.h>
  <Poco/Exception.h>
  <Poco/JSON/Array.h>
  <Poco/JSON/Object.h>
  <Poco/JSON/Parser.h>)

# orvix_precompile(<target> [TESTS] [REUSE <target>]): TESTS adds GoogleTest;
# REUSE takes the header another target with the same flags already compiled.
function(orvix_precompile target)
  if(NOT ORVIX_PCH)
    return()
  endif()
  cmake_parse_arguments(arg "TESTS" "REUSE" "" ${ARGN})
  if(arg_REUSE)
    get_target_property(reused ${arg_REUSE} PRECOMPILE_HEADERS)
    if(reused)
      target_precompile_headers(${target} REUSE_FROM ${arg_REUSE})
    endif()
  elseif(arg_TESTS)
    # Measured on this project: g++ 12 compiles the test units about 10 % slower
    # with a precompiled header than without (its loading costs more than the
    # parsing it saves), clang about 25 % faster.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_precompile_headers(${target} PRIVATE ${ORVIX_PCH_HEADERS} <gtest/gtest.h>)
    endif()
  else()
    target_precompile_headers(${target} PRIVATE ${ORVIX_PCH_HEADERS})
  endif()
endfunction()

# Helpers that keep the folders' CMakeLists short.
#
#   trov_library(<target> SOURCES a.cpp b.cpp DEPS <public deps> PRIVATE_DEPS <private deps>)
#     One static library per folder; with no SOURCES it is an interface (header-only) library.
#   trov_test(<target> SOURCES a_test.cpp DEPS <libs> [ENV VAR=value ...] [LABELS ...]
#             [TIMEOUT seconds] [ALONE Suite.Case ...] [HEAVY Suite.Case ...] [LONG Suite.Case ...])
#     A GoogleTest executable whose cases ctest discovers one by one; it links platform_testing (the
#     temporary directory, TROV_SKIP_UNLESS_CI). The cases named under ALONE run with no other test
#     beside them; those named under HEAVY never run beside another HEAVY case, of any executable;
#     those named under HEAVY or LONG (a minute or more) start before the others.
#   trov_add_subdirectories()
#     Adds every direct subfolder that has a CMakeLists.txt (tools/, bench/, fuzz/, tests/, platform/).

# Precompiled headers: most translation units include the same heavy headers (the standard
# library's, Boost.Asio's, nlohmann's JSON, GoogleTest's in tests), which took most of each one's
# compile time. They are compiled once, in trov_pch (trov_pch_test adds GoogleTest), and every
# library and test reuses that. Headers of this repository stay out (scripts/check-layering reads
# what each target includes), and so does anything whose meaning depends on a target's own
# definitions (fmt's headers read FMT_SHARED, which only the targets linking fmt have). A target
# compiled with other code-generation options (position-independent code) sets
# DISABLE_PRECOMPILE_HEADERS.
set(trov_pch_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant>
  <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)
file(WRITE ${CMAKE_BINARY_DIR}/trov_pch.cpp "// The precompiled headers' own translation unit.\n")
add_library(trov_pch OBJECT ${CMAKE_BINARY_DIR}/trov_pch.cpp)
target_link_libraries(trov_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
target_precompile_headers(trov_pch PRIVATE ${trov_pch_headers})
add_library(trov_pch_test OBJECT ${CMAKE_BINARY_DIR}/trov_pch.cpp)
target_link_libraries(trov_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest)
target_precompile_headers(trov_pch_test PRIVATE ${trov_pch_headers} <gtest/gtest.h>)
# A test's own code is compiled at a lower level than the code it tests (which keeps its build's
# level): most of a test's compile time goes to optimising it, and what it measures is the code
# under test. In the sanitizer build, whose code is at -O1, that is -O0: optimising the checks the
# sanitizers add to a test's templates (Beast, Asio's coroutines) took half of its compile time.
# The precompiled header is compiled as its users are.
if(TROV_SANITIZE)
  set(trov_test_options -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(trov_test_options -O1)
endif()
target_compile_options(trov_pch_test PRIVATE ${trov_test_options})

function(trov_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_precompile_headers(${name} REUSE_FROM trov_pch)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(trov_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS;ALONE;HEAVY;LONG" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} platform_testing GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM trov_pch_test)
  target_compile_options(${name} PRIVATE ${trov_test_options})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A test's time limit is set for the normal build. The sanitizer build does the same work several
  # times slower (every access checked, every start of a far larger program): there each limit is
  # three times as long.
  if(TROV_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(NOT ARG_ALONE AND NOT ARG_HEAVY AND NOT ARG_LONG)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
    return()
  endif()
  # A case that changes what the whole machine does (the pid allocator, say) while it runs, or that
  # needs no other process to start meanwhile, runs alone; one that takes minutes starts early. The
  # other cases of the executable are discovered apart from them.
  string(JOIN ":" apart ${ARG_ALONE} ${ARG_HEAVY} ${ARG_LONG})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${apart}" PROPERTIES ${props})
  if(ARG_ALONE)
    string(JOIN ":" alone ${ARG_ALONE})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "${alone}"
                         PROPERTIES ${props} RUN_SERIAL TRUE)
  endif()
  # A stress test (a flood of output through a session, say) keeps several processors busy for
  # minutes. Beside each other such tests slow one another down far beyond what each was sized
  # for; beside lighter tests they are only one load among others. They share one lock, so that at
  # most one of them runs at any time.
  # ctest starts the tests it expects to take longest first, so that none of them is left to run on
  # its own at the end; a fresh build has no record of their times, so the long ones carry a cost.
  # The stress tests start first of all: one at a time, they run longest together.
  if(ARG_HEAVY)
    string(JOIN ":" heavy ${ARG_HEAVY})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "${heavy}"
                         PROPERTIES ${props} RESOURCE_LOCK trov_heavy COST 1000)
  endif()
  if(ARG_LONG)
    string(JOIN ":" long ${ARG_LONG})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "${long}"
                         PROPERTIES ${props} COST 100)
  endif()
endfunction()

macro(trov_add_subdirectories)
  file(GLOB _trov_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _trov_children)
  foreach(_child ${_trov_children})
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# A libFuzzer target: trov_fuzzer(<target> SOURCES fuzz.cpp DEPS <libs>). A folder `seeds/` beside it,
# if present, is read as the starting corpus by scripts/fuzz.
function(trov_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# A shared library bound on its first call instead of at start-up (platform/lazylib; see
# docs/architecture.md):
#
#   trov_lazy_library(<target> LIBRARY <name> | LOAD <soname or path>  SYMBOLS <list file>
#                     [FALLBACK <target>])
#
# <target> is a static library of stubs for the functions named in the list file (one
# `LAZY_SYMBOL(name)` per line); linking it in place of the real library keeps the library and
# everything it pulls in out of the program's start-up. LIBRARY finds lib<name>.so and loads it by
# its soname. FALLBACK is the real library's target: its headers come with <target>, and on a
# processor without stubs <target> links it directly.
function(trov_lazy_library target)
  cmake_parse_arguments(ARG "" "LIBRARY;LOAD;SYMBOLS;FALLBACK" "" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_FALLBACK})
    return()
  endif()
  if(ARG_LIBRARY)
    find_library(library_file NAMES ${ARG_LIBRARY} NO_CACHE REQUIRED)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library_file} OUTPUT_VARIABLE dump
                    COMMAND_ERROR_IS_FATAL ANY)
    if(NOT dump MATCHES "SONAME +([^ \n]+)")
      message(FATAL_ERROR "${library_file} has no soname")
    endif()
    set(ARG_LOAD ${CMAKE_MATCH_1})
  endif()
  set(LAZY_LOAD ${ARG_LOAD})
  set(LAZY_SYMBOLS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SYMBOLS})
  string(MAKE_C_IDENTIFIER "trov_lazy_${target}" LAZY_ID)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lazylib/stubs.S.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_stubs.S @ONLY)
  file(READ ${PROJECT_SOURCE_DIR}/cmake/lazylib/bind.cpp.in bind)
  string(CONFIGURE "${bind}" bind @ONLY)
  # GENERATE, so that LOAD may be a generator expression ($<TARGET_FILE:...> in tests).
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_bind.cpp CONTENT "${bind}")
  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${target}_stubs.S
                               ${CMAKE_CURRENT_BINARY_DIR}/${target}_bind.cpp)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PRIVATE platform_lazylib)
  if(ARG_FALLBACK)
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_${property}
                   $<TARGET_PROPERTY:${ARG_FALLBACK},INTERFACE_${property}>)
    endforeach()
  endif()
endfunction()

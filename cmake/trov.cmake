# Helpers that keep the folders' CMakeLists short.
#
#   trov_library(<target> SOURCES a.cpp b.cpp DEPS <public deps> PRIVATE_DEPS <private deps>)
#     One static library per folder; with no SOURCES it is an interface (header-only) library.
#   trov_test(<target> SOURCES a_test.cpp DEPS <libs> [ENV VAR=value ...] [LABELS ...])
#     A GoogleTest executable whose cases ctest discovers one by one; it links platform_testing (the
#     temporary directory, TROV_SKIP_UNLESS_CI).
#   trov_add_subdirectories()
#     Adds every direct subfolder that has a CMakeLists.txt (tools/, bench/, fuzz/, tests/, platform/).

function(trov_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(trov_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} platform_testing GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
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

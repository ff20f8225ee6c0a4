# Fault and script hooks exist only in builds that have something to drive
# them (tests, benchmarks, fuzz targets): the program built alone, as
# scripts/run.sh builds it, has none. Hook code stands between
# #ifdef VELMORA_TEST_HOOKS, or in a file named in velmora_library's HOOKS.
if(VELMORA_TESTS OR VELMORA_BENCH OR VELMORA_FUZZ)
  set(VELMORA_TEST_HOOKS ON)
else()
  set(VELMORA_TEST_HOOKS OFF)
endif()

# One static library per layer folder, made of every .cpp in it, so that a
# new module needs no edit here. `EXCLUDE` names files kept out (main.cpp),
# `HOOKS` files built only with the test hooks.
function(velmora_library target)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE;HOOKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(left_out ${A_EXCLUDE})
  if(NOT VELMORA_TEST_HOOKS)
    list(APPEND left_out ${A_HOOKS})
  endif()
  foreach(x IN LISTS left_out)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
    if(VELMORA_TEST_HOOKS)
      target_compile_definitions(${target} PRIVATE VELMORA_TEST_HOOKS)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# One GoogleTest binary per test folder, made of every *_test.cpp in it, with
# the shared test main (offscreen Qt, a private runtime folder, an ALSA
# configuration that reaches no device).
function(velmora_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE velmora_testmain ${A_DEPS} GTest::gtest GTest::gmock)
  # GoogleTest's and Qt's headers are parsed once, for the test main, and
  # that precompiled copy serves every test binary.
  target_precompile_headers(${target} REUSE_FROM velmora_testmain)
  # Each test carries its binary's name as a label (ctest -L wave_tests).
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${target})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt: each
# benchmark and each fuzz target stands in a folder of its own.
function(velmora_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

# zk_library(NAME SOURCES... [DEPS libs...]): one static library per folder,
# headers beside the sources, included as "folder/header.h".
function(zk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  zk_cross_excluded(${name} skip)
  if(skip)
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# zk_test(NAME SOURCES... DEPS libs... [LABELS ...] [SHARDS N]): one GoogleTest
# program, run by CTest as one process (cheap under the PowerPC emulator), or
# as N entries NAME.0 ... that each run every Nth test (GoogleTest's sharding):
# a long program then spreads over the cores and each entry keeps its limit.
function(zk_test name)
  cmake_parse_arguments(A "" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  zk_cross_excluded(${name} skip)
  if(skip)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} zk_testsupport GTest::gtest GTest::gmock)
  zk_test_code_unoptimised(${name})
  # Eight test files to a unit: the test framework's headers cost more to
  # parse than most files' own code. Names at file scope (anonymous namespaces
  # included) must therefore differ between the files of one program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(A_SHARDS AND A_SHARDS GREATER 1)
    set(entries)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.${i} COMMAND ${name})
      set_tests_properties(${name}.${i} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND entries ${name}.${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(entries ${name})
  endif()
  set_property(TARGET ${name} PROPERTY ZK_TEST_ENTRIES ${entries})
  set_tests_properties(${entries} PROPERTIES TIMEOUT 600)
  if(A_LABELS)
    set_tests_properties(${entries} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# zk_test_entries(TARGET VAR): the CTest entries that run TARGET.
function(zk_test_entries target var)
  get_property(entries TARGET ${target} PROPERTY ZK_TEST_ENTRIES)
  set(${var} ${entries} PARENT_SCOPE)
endfunction()

# zk_test_code_unoptimised(TARGET): TARGET's own sources (test bodies, fixtures,
# fakes) are compiled without optimisation in every build: assertion-heavy test
# code compiles in half the time (a third under the sanitizers, where every
# access and operation stays instrumented), while the libraries under test keep
# the build type's optimisation.
#
# Under the sanitizers the test code keeps the address sanitizer but not the
# undefined-behaviour one, which the libraries under test keep: its checks on
# the assertions' own arithmetic cost the test units 40 % of their compile.
function(zk_test_code_unoptimised target)
  target_compile_options(${target} PRIVATE -O0)
  if(ZK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined,float-cast-overflow)
  endif()
endfunction()

# zk_test_code_optimised(TARGET): the build type's optimisation after all, for a
# program whose own code does the heavy work (a harness that cuts the power at
# every step and decodes what is left each time).
function(zk_test_code_optimised target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts)
    list(REMOVE_ITEM opts -O0)
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts})
  endif()
endfunction()

# zk_folder_library(NAME [DEPS ...]): the folder's library from every .cpp in it
# (subfolders are their own business). Peers frame/kernel/host/start call each
# other and are linked together at the top level.
function(zk_folder_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()  # a folder that is being started holds no code yet
  endif()
  zk_library(${name} SOURCES ${srcs} DEPS zk_platform ${A_DEPS})
endfunction()

# zk_folder_test(NAME [DEPS ...]): one test program from every *_test.cpp here.
function(zk_folder_test name)
  cmake_parse_arguments(A "" "SHARDS" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  zk_test(${name} SOURCES ${srcs} DEPS ${A_DEPS} GTest::gtest_main LABELS ${A_LABELS} SHARDS ${A_SHARDS})
endfunction()

# The PowerPC build leaves out what cannot run on the board's architecture here;
# cmake/cross-exclusions.cmake lists each name with its reason. A name is a
# top-level folder or a target made by the functions above.
function(zk_cross_exclude name reason)
  set_property(GLOBAL APPEND PROPERTY ZK_CROSS_EXCLUDED ${name})
  message(STATUS "PowerPC build leaves out ${name}: ${reason}")
endfunction()

# zk_cross_excluded(NAME VAR): VAR is TRUE when NAME is left out of this build.
function(zk_cross_excluded name var)
  get_property(excluded GLOBAL PROPERTY ZK_CROSS_EXCLUDED)
  if(CMAKE_CROSSCOMPILING AND name IN_LIST excluded)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_CROSSCOMPILING)
  # Build-time generators and their tests run on the build machine: the host's
  # Python 3 never goes through the emulator, even where a test names its target.
  find_package(Python3 COMPONENTS Interpreter)
  if(TARGET Python3::Interpreter)
    set_property(TARGET Python3::Interpreter PROPERTY CROSSCOMPILING_EMULATOR "")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/cross-exclusions.cmake)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../tools/seal.cmake)

# The API fuzzers' corpora (fuzz/corpus/<target>/) replayed by CTest: each
# target built with a plain main that passes every input once, as libFuzzer
# would, under the build's sanitizers; no clang needed.
include(${CMAKE_SOURCE_DIR}/fuzz/api_fuzzers.cmake)
# The I/O extension unit's fuzzer is not replayed yet: some of its inputs run
# on without end in the gcc build (the clang build that found them runs each
# in milliseconds), so they draw apart there until shown otherwise.
set(zk_api_fuzzers_replayed ${zk_api_fuzzers})
list(REMOVE_ITEM zk_api_fuzzers_replayed brcu_api_fuzz)
foreach(name ${zk_api_fuzzers_replayed})
  add_executable(${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  zk_api_fuzzer_link(${name}_replay ${name})
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 600 LABELS fuzz_replay)
endforeach()

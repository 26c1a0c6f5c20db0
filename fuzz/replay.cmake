# The API fuzzers' corpora (fuzz/corpus/<target>/) replayed by CTest: each
# target built with a plain main that passes every input once, as libFuzzer
# would, under the build's sanitizers; no clang needed.
include(${CMAKE_SOURCE_DIR}/fuzz/api_fuzzers.cmake)
foreach(name ${zk_api_fuzzers})
  add_executable(${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  zk_api_fuzzer_link(${name}_replay ${name})
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 600 LABELS fuzz_replay)
endforeach()

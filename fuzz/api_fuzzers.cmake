# The user-code API fuzzers (one per API family) and the libraries each
# needs: shared by the libFuzzer build (fuzz/CMakeLists.txt) and the replay
# of their corpora in the test command (fuzz/replay.cmake).
set(zk_api_fuzzers msc_api_fuzz lin_api_fuzz)
set(zk_fuzz_libs_msc_api_fuzz zk_boardup zk_io)
set(zk_fuzz_libs_lin_api_fuzz zk_boardup zk_io)

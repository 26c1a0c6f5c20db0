# The user-code API fuzzers (one per API family) and what each links: the
# image's libraries with its answers for the subsystems it leaves out (board
# initialisation calls them), shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and the replay of the corpora in the test command
# (fuzz/replay.cmake).
set(zk_api_fuzzers msc_api_fuzz lin_api_fuzz can_tp1_api_fuzz can_api_fuzz flexray_api_fuzz ecutbm_api_fuzz buscustom_api_fuzz fpga_adc_api_fuzz brcu_api_fuzz)
foreach(name ${zk_api_fuzzers})
  set(zk_fuzz_libs_${name} zk_boardup ${zk_image_libs})
  set(zk_fuzz_sources_${name} ${CMAKE_SOURCE_DIR}/app/neighbours.cpp)
endforeach()
# Nothing in the image calls the bus custom-code API: its library comes along.
list(APPEND zk_fuzz_libs_buscustom_api_fuzz zk_buscustom)
# Board initialisation calls into flash, I/O and CAN: taken from the frame's
# first place on the link line (not from a repeat behind those libraries).
function(zk_api_fuzzer_link target name)
  target_link_libraries(${target} PRIVATE ${zk_fuzz_libs_${name}} zk_platform)
  target_sources(${target} PRIVATE ${zk_fuzz_sources_${name}})
  target_link_options(${target} PRIVATE "LINKER:--undefined=_Z11zk7310_initv")
endfunction()

# zk_seal(TARGET [ROM_CHECK] [HEAP_MONITOR]): after every link of TARGET,
# write the read-only part's CRC-32 and the enable words into the linked file
# (tools/seal.py). ROM_CHECK turns the start-up ROM check on (else it is
# written off); HEAP_MONITOR turns the heap monitor on (else its word is left
# as compiled: off).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(zk_seal target)
  cmake_parse_arguments(A "ROM_CHECK;HEAP_MONITOR" "" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set(rom off)
  set(heap keep)
  if(A_ROM_CHECK)
    set(rom on)
  endif()
  if(A_HEAP_MONITOR)
    set(heap on)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/seal.py $<TARGET_FILE:${target}>
            --rom-check ${rom} --heap-monitor ${heap}
    COMMENT "Sealing ${target}"
    VERBATIM)
endfunction()

if(ZK_TESTS)
  add_test(NAME seal_tool COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/seal_test.py)
endif()

# The command line of TOOL (run by EMULATOR where set) on its edge cases: an
# empty file, options it does not know, and corrupt streams, which must be
# refused from their own length alone (LIMIT_MEMORY: under a 256 MiB ceiling).
function(run expect_rc expect_err)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${expect_rc}" OR NOT err MATCHES "${expect_err}")
    message(FATAL_ERROR "${ARGN}: exit ${rc}, stderr '${err}' (wanted exit ${expect_rc} and '${expect_err}')")
  endif()
endfunction()
set(tool ${EMULATOR} ${TOOL})
set(bad "is not a valid compressed image")

# An empty file packs to an empty stream, which unpacks to an empty file.
file(WRITE ${WORK}/empty "")
run(0 "^$" ${tool} pack ${WORK}/empty ${WORK}/empty.zkc)
run(0 "^$" ${tool} unpack ${WORK}/empty.zkc ${WORK}/empty.out)
file(SIZE ${WORK}/empty.zkc size)
file(SIZE ${WORK}/empty.out size_out)
if(NOT size EQUAL 0 OR NOT size_out EQUAL 0)
  message(FATAL_ERROR "empty file: stream of ${size} bytes, unpacked to ${size_out}")
endif()

# Options: the usage, whatever the files are.
foreach(args "pack;--bogus;${WORK}/empty;${WORK}/x" "pack;--bogus;${WORK}/missing;${WORK}/x" "pack;--fast;${WORK}/empty"
             "unpack;--fast;${WORK}/empty.zkc;${WORK}/x" "pack;-x;${WORK}/empty;${WORK}/x" "squeeze;${WORK}/empty;${WORK}/x"
             "pack")
  run(2 "^usage: zkcompress" ${tool} ${args})
endforeach()

# Asked for, the usage is no error: on standard output, status 0.
foreach(args "--help" "-h")
  execute_process(COMMAND ${tool} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0" OR NOT out MATCHES "^usage: zkcompress" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${args}: exit ${rc}, stdout '${out}', stderr '${err}' (wanted exit 0 and the usage on stdout)")
  endif()
endforeach()

# Corrupt streams of 1 KB: an escape byte at the end behind copies of 2 GiB
# each, and noise.
string(REPEAT "ff87ffffff7f01" 146 copies)
string(RANDOM LENGTH 2048 ALPHABET "0123456789abcdef" RANDOM_SEED 7 noise)
set(limit "")
if(LIMIT_MEMORY)
  set(limit sh -c "ulimit -v 262144 && exec \"$@\"" sh)
endif()
foreach(hex "ff61626364${copies}ff" "${noise}" "ff6162ff8fffffff7f01")
  string(REGEX REPLACE "(..)" "\\\\x\\1" esc "${hex}")
  execute_process(COMMAND printf "${esc}" OUTPUT_FILE ${WORK}/corrupt.zkc)
  run(1 "${bad}" ${limit} ${tool} unpack ${WORK}/corrupt.zkc ${WORK}/corrupt.out)
endforeach()

# Input that is no regular file (a directory, a FIFO without a writer, a
# device): refused by name at once, the output left as it was.
file(MAKE_DIRECTORY ${WORK}/adir)
file(REMOVE ${WORK}/afifo)
execute_process(COMMAND mkfifo ${WORK}/afifo RESULT_VARIABLE fifo_rc)
set(inputs ${WORK}/adir /dev/null)
if(fifo_rc EQUAL 0)
  list(APPEND inputs ${WORK}/afifo)
endif()
foreach(cmd pack unpack)
  foreach(in ${inputs})
    file(WRITE ${WORK}/kept "kept")
    execute_process(COMMAND ${tool} ${cmd} ${in} ${WORK}/kept RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
    file(READ ${WORK}/kept kept)
    if(NOT rc STREQUAL "1" OR NOT err STREQUAL "zkcompress: ${in} is not a regular file\n" OR NOT kept STREQUAL "kept")
      message(FATAL_ERROR "${cmd} ${in}: exit ${rc}, stderr '${err}', output '${kept}' (wanted exit 1, "
                          "'zkcompress: ${in} is not a regular file' and the output untouched)")
    endif()
  endforeach()
endforeach()
file(REMOVE ${WORK}/afifo)

# The output is never the input, by whatever name: refused, the input as it was.
file(WRITE ${WORK}/own "the input, kept whole\n")
file(CREATE_LINK ${WORK}/own ${WORK}/own.link SYMBOLIC)
foreach(args "pack;${WORK}/own;${WORK}/own" "pack;${WORK}/own;${WORK}/own.link" "unpack;${WORK}/own;${WORK}/own")
  run(1 "is the input itself" ${tool} ${args})
  file(READ ${WORK}/own kept)
  if(NOT kept STREQUAL "the input, kept whole\n")
    message(FATAL_ERROR "${args}: the input became '${kept}'")
  endif()
endforeach()

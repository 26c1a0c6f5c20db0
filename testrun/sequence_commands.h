// The host's commands on one sequence (20-23, on its Script Control pipe)
// and on all of them (1-6, on the Global Control pipe).
#pragma once

#include <cstdint>

#include "platform/memory.h"
#include "testrun/sequence.h"

enum : int {
    ZKQSX_GL_REMOVE = 1,
    ZKQSX_GL_START = 2,
    ZKQSX_GL_STOP = 3,
    ZKQSX_GL_PAUSE = 4,
    ZKQSX_GL_CONTINUE = 5,
    ZKQSX_GL_ERROR = 6,
    ZKQSX_SEQ_START = 20,
    ZKQSX_SEQ_STOP = 21,
    ZKQSX_SEQ_PAUSE = 22,
    ZKQSX_SEQ_CONTINUE = 23,
};

extern "C" {
// cPickle's loads, looked up anew at every start with an argument.
extern PyObject *pickle_loads;
}

// The result word is set first; the return value is always 0.
int zkqsx_sequence_command(int command, zkqsx_sequence *seq, const char *args, int32_t length, int32_t *result);
int zkqsx_sequence_global_command(int command, int32_t argument, int32_t *result);
void zkqsx_gl_command_error_all(int32_t *result, PyObject *exception_type);
// MainGenerator called with the start arguments and its tree made: 0, or the
// error with the exception captured (the sequence is then in sesError).
int prepare_sequence_for_running(zkqsx_sequence *seq);

// The sequence handle the host knows: the board address of its registry entry.
inline uint32_t board_handle(const zkqsx_sequence *seq)
{
    return seq && seq->registry_entry ? board::addr(seq->registry_entry) : 0;
}

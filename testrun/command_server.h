// The host command server of the test runtime: a background hook that takes
// at most one command per pass from the Global Control pipe and from each
// sequence's Script Control pipe, runs the file-carrying commands as state
// machines over several passes, and then serves host calls and garbage
// collection.
#pragma once

#include <cstdint>

#include "host/mqueue.h"
#include "testrun/sequence.h"

enum : uint32_t {
    ZKQSX_RPC_SLOTS = 16,
    ZKQSX_RPC_GET_SEQUENCE_INFO = 1,
    ZKQSX_RPC_CREATE_SEQUENCE = 2,
    ZKQSX_RPC_GET_SEQUENCE_STATE = 3,
    ZKQSX_RPC_ACCESS_BOARD = 4,
    ZKQSX_RPC_PROCESS_CMD = 5,
    ZKQSX_RPC_GET_LAST_EXCEPTION = 6,
    ZKQSX_RPC_GET_NUMBER_OF_DYNVARS = 7,
    ZKQSX_RPC_GET_DYNVAR_INFO = 8,
    ZKQSX_RPC_GET_DYNVAR_VALUE = 9,
    ZKQSX_RPC_SET_DYNVAR_VALUE = 10,
    ZKQSX_RPC_GET_NUMBER_OF_DATA_STREAMS = 11,
    ZKQSX_RPC_GET_DATASTREAM_INFO = 12,
    ZKQSX_RPC_GET_PYTHON_VERSION = 13,
    ZKQSX_PYTHON_VERSION = 0x02070BF0u,  // 2.7.11 final, as the board's interpreter reports it
};

// How long a command's arguments may trail its identifier (seconds of the
// host's time: the tool sends them); the server goes on serving meanwhile.
inline constexpr double ZKQSX_RPC_ARGUMENT_WAIT = 10.0;

typedef void (*zkqsx_rpc_handler)(mpipe *pipe);

extern "C" {
extern zkqsx_rpc_handler zkqsx_rpc_table[ZKQSX_RPC_SLOTS];
extern zkqsx_sequence *this_sequence;
extern int32_t zkqsx_access_board_state, zkqsx_access_board_error;
extern int32_t zkqsx_create_sequence_state, zkqsx_create_sequence_error;
extern zkqsx_sequence *zkqsx_creating_sequence;
extern int32_t zkqsx_remove_sequence_state;
extern int32_t zkqsx_reply_rpc_immediately;

void zkqsx_rpc_server();
}

// Forgets every state machine and waiting command (tests).
void zkqsx_rpc_server_reset();

// Host calls: a sequence calls a function of a script on the host and waits,
// without blocking its steps, for the result. Requests and replies travel on
// the runtime's "HostCalls" pipe; the background sends and receives them.
#pragma once

#include <cstdint>

#include "host/rpc.h"
#include "testrun/pyport.h"

enum : int32_t {
    ZKQSX_HOSTCALL_OK = 0,
    ZKQSX_HOSTCALL_NO_SCRIPT = 33000,
    ZKQSX_HOSTCALL_SCRIPT_ERROR = 33001,
    ZKQSX_ERR_HOSTCALL_NONE = -8257,
    ZKQSX_ERR_HOSTCALL_QUEUE_FULL = -8258,
};

// One host call (hostcall.Hostcall).
struct zkqsx_hostcall {
    PyObject_HEAD
    PyObject *request;  // the pickled call until it is sent (or looped back)
    PyObject *reply;
    double time;
    int32_t status;
    PyObject *results;
    zkqsx_hostcall *next;  // owned: the next pending call of the sequence
    uint32_t serial;       // sent as the request's second word; the reply's third word must match it
};

extern "C" {
extern PyTypeObject hostcall_type;
extern int32_t zkqsx_hostcall_loopback_mode;

void inithostcall();
// One pass of the background: requests out, at most one reply in.
void zkqsx_process_hostcalls();
// 0 when sent (or failed otherwise than by a full pipe); -8258 when the pipe
// has no room for all of it (nothing is sent then).
int zkqsx_hostcalls_send_args(mpipe *pipe, uint32_t handle, uint32_t word, const zkrpc_byte_block *request);
// 0 with a reply (its bytes on the board heap, the caller frees them), -8257 when none is there.
int zkqsx_hostcalls_receive_args(mpipe *pipe, uint32_t *handle, uint32_t *status, uint32_t *word,
                                 zkrpc_byte_block *reply);
void zkqsx_close_hostcalls_comm();
}

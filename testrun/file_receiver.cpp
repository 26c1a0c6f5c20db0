// The chunked file receiver: a file the host announces with its size arrives
// as entries on the runtime's Global Control pipe, one entry per call.
#include "testrun/runtime.h"

#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "host/mqueue.h"
#include "kernel/elog.h"
#include "testrun/zkqsx_heap.h"

namespace {

// One transfer at a time, shared by every caller.
struct receiver {
    uint8_t *buffer;  // null between transfers and in discard mode
    bool active;
    bool discard;     // no buffer: the entries are read and dropped
    int32_t status;
    int32_t received;
};
receiver rx{};
// Where discarded entries go: at most one pipe entry at a time.
uint8_t zkqsx_mpipe_receive_file_dummy_buffer[ZKQSX_FILE_SCRATCH];

void warn(const char *what) { msg_warning_printf(MSG_SM_TESTRUN, 0, "[zkqsx_rpc_receive_file_state_machine] %s", what); }

}  // namespace

int zkqsx_rpc_receive_file_state_machine(int size, void **buffer)
{
    if (!rx.active) {
        rx = {};
        rx.active = true;
        // A size from the host that no transfer can have, or one the heap
        // cannot hold: the entries are still read, so the pipe stays in step.
        // No entry follows an empty file: it ends at once.
        if (size <= 0 || size > ZKQSX_FILE_LIMIT) {
            warn("File size out of range");
            rx.status = -8209;
            rx.discard = true;
        } else {
            rx.buffer = static_cast<uint8_t *>(zkqsx_calloc(static_cast<size_t>(size) + 4, 1));
            if (!rx.buffer) {
                warn("Out of memory");
                rx.status = -8200;
                rx.discard = true;
            }
        }
        if (size <= 0) {
            rx = {};
            *buffer = nullptr;
            return -8209;  // nothing to wait for
        }
        return 1;
    }
    bool done = false;
    if (!global_sequence_control) {
        rx.status = -1;
        done = true;
    } else {
        uint32_t allowance = static_cast<uint32_t>(size - rx.received) + 4;
        uint8_t *dst = rx.buffer ? rx.buffer + rx.received : zkqsx_mpipe_receive_file_dummy_buffer;
        if (!rx.buffer && allowance > sizeof zkqsx_mpipe_receive_file_dummy_buffer)
            allowance = sizeof zkqsx_mpipe_receive_file_dummy_buffer;
        int n = mpipe_receive(global_sequence_control, dst, allowance);
        if (n > 0) {
            rx.received += n;
            done = rx.received >= size;
        } else if (n != MQUEUE_ERR_EMPTY_OR_FULL) {
            msg_warning_printf(MSG_SM_TESTRUN, 0,
                               "[zkqsx_rpc_receive_file_state_machine] error in mpipe_receive, status = %d", n);
            rx.status = -1;
            done = true;
        }
    }
    if (!done)
        return 1;
    int result = rx.status < 0 ? rx.status : 0;
    if (result == 0) {
        *buffer = rx.buffer;
    } else {
        zkqsx_free(rx.buffer);  // the caller gets no buffer on failure
        *buffer = nullptr;
    }
    rx = {};
    return result;
}

// ---- event-log profiler ----

namespace {
enum : uint32_t { PROFILER_START = 0x40016, PROFILER_END = 0x40017 };
}

void zkqsx_profiler_init()
{
    int display = elog_define_display("QSX_Sequence");
    elog_describe_event(22, static_cast<uint32_t>(display), 36, 0, 0, "ss");
    elog_describe_event(23, static_cast<uint32_t>(display), 40, 0, 0, "se");
}

void zkqsx_profiler_start(int, uint32_t kind, int, uint64_t number)
{
    elog_log_event(PROFILER_START, static_cast<uint32_t>(number), kind);
}

void zkqsx_profiler_end(int, uint32_t kind, int, uint64_t number)
{
    elog_log_event(PROFILER_END, static_cast<uint32_t>(number), kind);
}

void zkqsx_profiler_userEvent() {}

// The chunked file receiver: a file the host announces with its size arrives
// as entries on the runtime's Global Control pipe, one entry per call.
#include "testrun/runtime.h"

#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "host/mqueue.h"
#include "kernel/elog.h"
#include "platform/endian.h"
#include "testrun/pyport.h"
#include "testrun/zkqsx_heap.h"

namespace {

// One transfer at a time, shared by every caller.
struct receiver {
    uint8_t *buffer;  // null between transfers and in discard mode
    bool active;
    bool discard;     // no buffer: the entries are read and dropped
    bool identified;  // its first entry came: `identity` is the transfer's
    bool waiting;     // the last step found no entry
    bool told;        // an entry of another transfer was reported
    int32_t status;
    int32_t received;
    uint32_t identity;
    uint32_t idles;   // idles of the background loop spent waiting since the last entry
    double last_entry;
};
receiver rx{};
// Where an entry goes before its bytes are copied: at most one pipe entry.
uint8_t zkqsx_mpipe_receive_file_dummy_buffer[ZKQSX_FILE_SCRATCH];

void warn(const char *what) { msg_warning_printf(MSG_SM_TESTRUN, 0, "[zkqsx_rpc_receive_file_state_machine] %s", what); }

int give_up(const char *why)
{
    warn(why);
    zkqsx_free(rx.buffer);
    rx = {};
    return ZKQSX_FILE_DROPPED;
}

}  // namespace

int zkqsx_rpc_receive_file_state_machine(int size, void **buffer)
{
    if (!rx.active) {
        rx = {};
        rx.active = true;
        rx.last_entry = zkqsx_host_clock_read();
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
        // Looked at before it is taken: an entry that is not this file's
        // stays for whoever it is for.
        uint8_t head[ZKQSX_FILE_ENTRY_HEADER];
        const int n = mpipe_peek_first_entry(global_sequence_control, head, sizeof head);
        rx.waiting = n == MQUEUE_ERR_EMPTY_OR_FULL;
        if (rx.waiting) {
            if (zkqsx_host_clock_passed(rx.last_entry, ZKQSX_FILE_WAIT))
                return give_up("No more of the file came in time: the transfer is dropped");
            return 1;
        }
        if (n < 0) {
            msg_warning_printf(MSG_SM_TESTRUN, 0,
                               "[zkqsx_rpc_receive_file_state_machine] error in mpipe_receive, status = %d", n);
            rx.status = -1;
            done = true;
        } else if (n < int(ZKQSX_FILE_ENTRY_HEADER) || load_be32(head) != ZKQSX_FILE_ENTRY_MAGIC) {
            return give_up("A command came before the rest of the file: the transfer is dropped");
        } else if (rx.identified ? load_be32(head + 4) != rx.identity || load_be32(head + 8) != uint32_t(rx.received)
                                 : load_be32(head + 8) != 0) {
            // What a tool that died (or stalled) left of its own transfer.
            mpipe_receive(global_sequence_control, nullptr, 0);
            if (!rx.told)
                warn("An entry of another transfer was dropped");
            rx.told = true;
            return 1;
        } else {
            const uint32_t length = uint32_t(n) - ZKQSX_FILE_ENTRY_HEADER;
            mpipe_receive(global_sequence_control, zkqsx_mpipe_receive_file_dummy_buffer,
                          sizeof zkqsx_mpipe_receive_file_dummy_buffer);
            if (length > uint32_t(size - rx.received)) {
                warn("An entry runs past the end of the file");
                rx.status = -8209;
                done = true;
            } else {
                if (rx.buffer)
                    std::memcpy(rx.buffer + rx.received,
                                zkqsx_mpipe_receive_file_dummy_buffer + ZKQSX_FILE_ENTRY_HEADER, length);
                rx.identity = load_be32(head + 4);
                rx.identified = true;
                rx.received += int32_t(length);
                rx.last_entry = zkqsx_host_clock_read();
                rx.idles = 0;
                done = rx.received >= size;
            }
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

bool zkqsx_rpc_receive_file_waits()
{
    return rx.active && rx.waiting && ++rx.idles <= ZKQSX_HOST_WAIT_IDLES;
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

// The background half of the data acquisition service: run from the frame's
// background loop, it serves at most one host call per pass, then walks the
// servers round robin and ships the records of their lists' rings through
// the data channels, window by window, within a time budget; a server's
// calibration command runs after its lists.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "frame/heap.h"
#include "kernel/ts.h"

extern "C" {
// Non-zero makes process_list leave a list that has run longer than LIST_SLICE, so one busy list
// cannot use up the whole time slot.
uint32_t g_SchedulingRoundRobin;
// Non-zero makes an expired slot record in resume_list where the server goes on at its next turn;
// with zero it starts again at its first list.
uint32_t g_SchedulingCooperative;
// Compared with a ring's write_seq, so it counts records, not bytes.
uint64_t g_ZkAcquisitionBufferSize;
uint32_t g_ListDelay;
}

namespace {

// Measured from the end of the previous pass, so time spent outside the background uses it up as
// well.
constexpr double TIME_SLOT = 0.1;
constexpr double LIST_SLICE = 0.01;
constexpr int READ_BEYOND_WRITE = -110;

struct {
    double slot_start;
    // A position in the server chain, not a pointer: each pass walks to it afresh, so it holds no
    // reference to a server that has gone.
    uint32_t next_server;
} bg;

uint64_t slot_seq(const uint8_t *slot) { return uint64_t(load_be32(slot)) << 32 | load_be32(slot + 4); }

// Moves a window's start forward to its first record not older than the
// window's start time.
void search_async_start(ZkDaq_list *l, ZkDaq_list_buffer *b, uint8_t i, uint64_t *seq, uint64_t w, uint32_t slots,
                        uint32_t stride)
{
    const ts_timestamp t = b->window_start_time[i];
    // A start time of zero means that none was given, and the window keeps its start.
    if (t.mat == 0 && t.mit == 0)
        return;
    for (; *seq < w; ++*seq) {
        const uint8_t *slot = ZkDaq_Slot(l->read.slots, *seq, slots, stride);
        // A slot that carries another sequence number no longer holds this record, so its time
        // stamp must not be compared.
        if (slot_seq(slot) != *seq) {
            l->events |= ZKDAQ_EV_LOST;
            return;
        }
        const ts_timestamp rt{load_be32(slot + 20), load_be32(slot + 24)};
        if (ts_timestamp_compare(&t, &rt, TS_LESS_EQUAL))
            return;
    }
}

int process_list(void *ctx, ZkDaq_server *srv, ZkDaq_list *l)
{
    ZkDaq_list_state *s = l->state;
    if (!s || !s->current.admin || !l->read.admin)
        return 0;
    const double t0 = ts_time_read();
    // A renewal only while nothing else is staged: a pending take-over's
    // ring is never replaced.
    if (s->current.admin->write_seq > g_ZkAcquisitionBufferSize && s->ring_switch_request == 0 &&
        s->takeover_request == 0 && s->next.admin == s->current.admin) {
        ZkDaq_ring ring{};
        const uint32_t slots = ZkDaq_GetListBufferElements(ctx, l);
        if (slots == 0 ||
            ZkDaq_CreateListBuffer(ctx, l, slots, ZkDaq_GetBufferElementSize(ctx, s, 1), &ring) != 0)
            return ZKDAQ_ERR_RING_CREATE;
        s->next = ring;
        s->ring_switch_request = 1;
    }
    ZkDaq_list_buffer *rb = l->read.admin;
    // Taken once: records written during the loop wait for the next call, so a fast writer cannot
    // hold the loop here.
    const uint64_t w = rb->write_seq;
    ZkDaq_CheckForegroundOverflow(ctx, l);
    const uint32_t n = l->read_slots;
    const uint32_t stride = ZkDaq_Stride(l->read_element_size);
    uint64_t r = l->read_seq;
    uint8_t i = l->window_index & 1;
    uint64_t start = ZKDAQ_NONE64, stop = ZKDAQ_NONE64;
    bool exhausted = false;
    int result = 0;
    // A window left open by an earlier call goes on; its stop has to be fetched again because
    // start and stop are locals.
    if (l->in_window == 1 && r < w)
        stop = rb->window_stop[i];
    for (;;) {
        if (!(g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS))
            ZkDaq_OverflowBufferSendData(ctx, l);
        ZkDaq_UpdateListStatus(ctx, l);
        if (r >= w) {
            if (r > w) {
                result = READ_BEYOND_WRITE;
            } else if (rb != s->current.admin) {
                // The foreground writes a newer ring and the old one is drained.
                ZkDaq_DestroyListBuffer(ctx, nullptr, &l->read);
                // The reader now takes over the writer's ring. Sequence numbers begin at 0 there,
                // so the read position and the last window's end must not carry over.
                l->read = s->current;
                l->read_slots = s->current.admin->slot_count;
                l->read_element_size = s->current.admin->element_size;
                l->read_seq = 0;
                l->last_window_end = ZKDAQ_NONE64;
                l->window_index = 0;
            }
            break;
        }
        if (l->in_window == 0) {
            if (start == ZKDAQ_NONE64)
                start = rb->window_start[i];
            if (start != ZKDAQ_NONE64 && r >= start) {
                // A start may lie behind the read position, which then moves back. Records already
                // sent with the previous window are left out: with a last end of 95 and a start of
                // 90, reading begins at 96.
                uint64_t first =
                    l->last_window_end != ZKDAQ_NONE64 && l->last_window_end >= start ? l->last_window_end + 1 : start;
                search_async_start(l, rb, i, &first, w, n, stride);
                r = first;
                rb->read_seq = r;
                l->read_seq = r;
                l->in_window = 1;
                stop = rb->window_stop[i];
            }
        }
        if (r < w) {
            if (l->in_window) {
                result = ZkDaq_ListBufferRead(ctx, l, r, n, stride, 0);
                // The stop record belongs to the window and has been read by now. Both marks are
                // cleared before the reader turns to the other of the two windows.
                if (stop != ZKDAQ_NONE64 && r == stop) {
                    l->in_window = 0;
                    l->last_window_end = stop;
                    rb->window_start[i] = ZKDAQ_NONE64;
                    rb->window_stop[i] = ZKDAQ_NONE64;
                    start = stop = ZKDAQ_NONE64;
                    i = i == 1 ? 0 : 1;
                    l->window_index = i;
                }
            } else {
                result = ZkDaq_IncReadIndex(ctx, l, r, n, stride, 0);
            }
            // The position advances even when the read returned an error, so a failing record is
            // not tried again.
            r++;
            rb->read_seq = r;
            l->read_seq = r;
        }
        const double now = ts_time_read();
        // Tested after the record, so a call that finds records handles at least one even when the
        // slot has already expired.
        if (now - bg.slot_start >= TIME_SLOT) {
            exhausted = true;
            if (g_SchedulingCooperative)
                srv->resume_list = l;
        }
        if (g_SchedulingRoundRobin && now - t0 > LIST_SLICE) {
            ZkDaq_OverflowBufferSendData(ctx, l);
            // This list has had its slice too, so the next one goes first; after the last list
            // this is null and the server begins at its first list.
            if (exhausted && g_SchedulingCooperative)
                srv->resume_list = l->next;
            break;
        }
        if (exhausted || result != 0)
            break;
    }
    ZkDaq_OverflowBufferFlushData(ctx, l);
    // An expired slot hides the list's own result, because the callers must stop on it.
    return exhausted ? ZKDAQ_ERR_TIME_SLOT : result;
}

int process_server(void *ctx, ZkDaq_server *srv)
{
    ZkDaq_list *l = srv->resume_list ? srv->resume_list : srv->first_list;
    srv->resume_list = nullptr;
    // A non-zero result ends the server's turn: its later lists and its calibration command wait.
    for (; l; l = l->next)
        if (int rc = process_list(ctx, srv, l))
            return rc;
    return ZkDaq_ProcessCalibrationCommands(ctx, srv);
}

}  // namespace

void ZkDaqBG_Init()
{
    g_SchedulingRoundRobin = 1;
    g_SchedulingCooperative = 1;
    g_ZkAcquisitionBufferSize = ZKDAQ_RING_RENEWAL;
    g_ListDelay = 0;
    // A slot_start of 0.0 tells the first pass to start the slot itself.
    bg = {};
}

int _ZkDaq_Background(void *ctx)
{
    if (g_DaqManagerBG.initialised == 0)
        return 0;
    if (bg.slot_start == 0.0)
        bg.slot_start = ts_time_read();
    // A missing channel was reported at start-up: there is nothing to serve.
    if (g_DaqManagerBG.rpc_pipe)
        ZkDaq_RpcServer(ctx, zk_daq_handler_table, g_DaqManagerBG.rpc_pipe);
    if (g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS)
        ZkDaq_PacketGarbageCollection();
    const uint32_t count = ZkDaq_ServerCount();
    ZkDaq_server *srv = g_DaqManagerBG.first_server;
    for (uint32_t k = 0; srv && k < bg.next_server; k++)
        srv = srv->next;
    // The chain is now shorter than the stored position, so the round starts from its head.
    if (!srv) {
        srv = g_DaqManagerBG.first_server;
        bg.next_server = 0;
    }
    int result = 0;
    for (uint32_t k = 0; k < count && srv; k++) {
        result = process_server(ctx, srv);
        srv = srv->next;
        // Advanced even when the slot expired, so the next pass begins with the following server.
        // With three servers and a position of 2, a full pass serves 2, 0, 1 and ends at 2 again.
        bg.next_server++;
        if (!srv) {
            srv = g_DaqManagerBG.first_server;
            bg.next_server = 0;
        }
        // Other errors do not end the round; the value returned is that of the last server served.
        if (result == ZKDAQ_ERR_TIME_SLOT)
            break;
    }
    bg.slot_start = ts_time_read();
    return result;
}

// Acquisition lists: the list object, the list state that the host
// operations, the foreground and the background share, the configuration in
// its pending and applied copies, the service groups, the ring buffer of
// sample and event records, and the data channel that carries them to the
// host.
#pragma once

#include <cstdint>

#include "daq/ring_size.h"
#include "daq/trig_eqn.h"
#include "daq/zkdaq.h"
#include "host/mqueue.h"
#include "kernel/ts.h"
#include "platform/endian.h"

enum : uint32_t {
    ZKDAQ_LIST_INACTIVE = 0,
    ZKDAQ_LIST_ARMED = 1,
    ZKDAQ_LIST_PRETRIGGER = 2,
    ZKDAQ_LIST_STOPPED = 3,
    ZKDAQ_LIST_RECORDING = 4,

    ZKDAQ_CMD_DEACTIVATE = 1,
    ZKDAQ_CMD_ACTIVATE_PRETRIGGER = 2,
    ZKDAQ_CMD_ACTIVATE = 3,

    ZKDAQ_EV_SHIPPED = 0x00010000u,   // list event flags: a sample went to the data channel
    ZKDAQ_EV_REFUSED = 0x01000000u,   // list event flags: the data channel refused data
    ZKDAQ_EV_LOST = 0x02000000u,      // list event flags: ring records lost
    ZKDAQ_EV_STOPPED = 0x10000000u,   // state event flags: the stop trigger fired
    ZKDAQ_EV_STARTED = 0x20000000u,   // state event flags: the start trigger fired

    ZKDAQ_MODE_START_EQN = 0x80000000u,  // trigger mode bits
    ZKDAQ_MODE_STOP_EQN = 0x40000000u,
    ZKDAQ_MODE_START_DUE = 0x20000000u,
    ZKDAQ_MODE_STOP_DUE = 0x10000000u,

    ZKDAQ_RECORD_SAMPLE = 1,
    ZKDAQ_RECORD_SAMPLE_TS = 2,
    ZKDAQ_RECORD_START = 4,
    ZKDAQ_RECORD_START_DUE = 5,
    ZKDAQ_RECORD_STOP = 8,
    ZKDAQ_RECORD_STOP_DUE = 9,
    ZKDAQ_RECORD_ACTIVATED = 10,
    ZKDAQ_RECORD_ENDED = 11,
    ZKDAQ_RECORD_WINDOW_END = 12,
    ZKDAQ_RECORD_APP_STOP = 13,

    // ZKDAQ_RECORD_HEADER, ZKDAQ_MAX_ELEMENT and the ring's sizing: daq/ring_size.h
    ZKDAQ_RECORD_HOST_HEADER = 12,    // what the host receives of it: from the type byte on
    ZKDAQ_RING_EVENT_SLOTS = 4,       // the last free slots take event records only
    ZKDAQ_MAX_INDIRECTION = 3,
};

enum : int {
    ZKDAQ_ERR_OVERFLOW_BUDGET = -813,  // no budget for the record; nothing to send now
    ZKDAQ_ERR_BUFFER_DONE = -814,      // an output read its buffer to the end, a newer one exists
    ZKDAQ_ERR_CHANNEL_OUTPUTS = -830,  // the channel already has its output
    ZKDAQ_PACKET_FIFO_FULL = 17,       // the packet transport's send FIFO is full
};

enum : uint32_t {
    // A record of up to this many bytes is one queue entry, a longer one is cut
    // into pieces of this size: either entry (with its 4-byte word and the
    // queue's length word) fits the data queue's 131,040-byte ring with room
    // to spare, so the queue never refuses an entry for good.
    ZKDAQ_WHOLE_RECORD_LIMIT = 65536,
    ZKDAQ_PIECE_SIZE = 65536,
    ZKDAQ_PIECE_MORE = 0x80000000u,
    ZKDAQ_PIECE_LAST = 0x40000000u,
    ZKDAQ_OVERFLOW_HEADER = 24,           // what an overflow buffer's header counts for, as on the board
    ZKDAQ_OVERFLOW_GLOBAL_LIMIT = 52428800,
};

extern "C" {
extern uint32_t g_AllocatedOverflowBufferCount;
extern uint32_t g_AllocatedOverflowBufferSize;
}

constexpr uint64_t ZKDAQ_NONE64 = ~uint64_t(0);
// A ring is renewed once its write sequence passes this many records.
constexpr uint64_t ZKDAQ_RING_RENEWAL = 4294867296ull;

// A due time: interval and target, in service calls (count mode) or as a
// time stamp upper word first; all ones: no interval, inactive.
struct ZkDaq_due_time {
    uint64_t interval;
    uint64_t target;
};

struct ZkDaq_trigger_block {
    int32_t pretrigger_samples;      // -1: none (start block only)
    uint32_t pretrigger_remainder;
    ZkDaq_due_time delay;            // start delay, or stop delay
    ZkDaq_due_time due;              // start due time, or stop due time
    ZkRpnEqn_context context;
};

// A variable as a list keeps it: the host's six words and a zero word.
struct ZkDaq_variable_descriptor {
    uint32_t address;
    uint32_t size;
    uint32_t indirection;
    uint32_t offset[3];
    uint32_t zero;
};
static_assert(sizeof(ZkDaq_variable_descriptor) == 28);

// How the foreground copies a variable table: apply resolves and checks each
// fixed address once and joins variables that lie back to back in memory and
// in the sample into one run; a variable behind pointers (or not mapped when
// the list was applied) is looked up at every sample.
struct ZkDaq_copy_run {
    const uint8_t *source;    // null: resolve variable `variable` per sample
    uint32_t length;
    uint32_t variable;
};
struct ZkDaq_copy_plan {
    uint32_t runs;
    uint32_t bytes;
    ZkDaq_copy_run *run;      // follows the plan in its allocation
};

struct ZkDaq_list_configuration {
    double duration;              // live
    uint32_t duration_enabled;    // live
    uint32_t divider;             // live, never 0
    uint32_t variable_count;      // live
    ZkDaq_variable_descriptor *variables;  // live
    ZkDaq_variable_descriptor *retired;    // pending copy: the table the last take-over replaced
    ZkDaq_copy_plan *plan;                 // live: how to copy `variables` (null: one by one)
    ZkDaq_copy_plan *retired_plan;         // pending copy: goes with `retired`
    uint32_t sample_size;         // live
    ZkDaq_trigger_equation start_eqn;
    ZkDaq_trigger_equation stop_eqn;
    double start_delay;
    double start_due;
    double stop_delay;
    double stop_due;
    double sample_period;
    double sizing_period;
    uint32_t count_mode;
    uint32_t start_on_activation;
    uint32_t ts_source;
    uint32_t mark_retriggers;
    uint32_t single_shot;
    uint32_t rearm_count;
    uint32_t record_pretrigger;
    uint32_t second_ts;
    uint32_t reserved_a;
    uint32_t reserved_b;
    uint32_t service_index;
};

// Ring administration, followed by the slots (8-byte aligned).
struct ZkDaq_list_buffer {
    uint64_t write_seq;       // the foreground's only
    uint64_t read_seq;        // the background's only
    uint64_t activation_seq;
    uint64_t window_start[2];
    uint64_t window_stop[2];
    ts_timestamp window_start_time[2];
    uint64_t start_point_ref;
    uint32_t slot_count;
    uint32_t element_size;    // 28 + data size
    uint8_t window_index;
};

struct ZkDaq_ring {
    ZkDaq_list_buffer *admin;
    uint8_t *slots;
};

struct ZkDaq_list_state;

struct ZkDaq_service_group {
    uint32_t calls;           // service calls so far: count mode's clock
    double period;            // the sample period of the list that made the group
    ZkDaq_list_state *first;
};

// What apply computes for the foreground and the foreground takes over with
// the configuration, so that a live list never sees half of it.
struct ZkDaq_staged {
    uint64_t interval[5];     // start delay, start due, stop delay, stop due, duration
    int32_t pretrigger_samples;
    uint32_t pretrigger_remainder;
    uint32_t record_type;
};

enum : uint32_t { ZKDAQ_DUE_START_DELAY, ZKDAQ_DUE_START, ZKDAQ_DUE_STOP_DELAY, ZKDAQ_DUE_STOP, ZKDAQ_DUE_DURATION };

struct ZkDaq_list_state {
    volatile uint32_t state;
    volatile uint32_t command;          // sequence << 16 | command
    uint32_t divider_counter;
    uint32_t recordings;
    uint32_t trigger_mode;
    uint32_t config_version;
    uint32_t record_type;
    volatile uint32_t state_events;
    uint32_t ring_overflows;
    volatile uint16_t ack_seq;
    uint8_t activation_counter;
    volatile uint32_t applied;
    volatile uint32_t ring_switch_request;
    volatile uint32_t takeover_request;
    volatile uint32_t edit_lock;
    uint32_t app_stop;
    ZkDaq_due_time duration_due;
    uint64_t recording_start;
    ZkDaq_trigger_block start;
    ZkDaq_trigger_block stop;
    ZkDaq_ring current;
    ZkDaq_ring next;
    ZkDaq_list_configuration applied_cfg;
    ZkDaq_list_configuration pending_cfg;
    ZkDaq_list_state *next_in_group;
    ZkDaq_staged staged;
};

// Host-visible status block (24 bytes).
struct ZkDaq_list_status_block {
    be32 status_old;
    be32 output_bytes;
    be32 consumed;    // host
    be32 request;     // host
    be32 status_new;
    be32 samples_sent;
};
static_assert(sizeof(ZkDaq_list_status_block) == 24);

struct ZkDaq_overflow_buffer;
struct ZkPktTxRx_handle;

struct ZkDaq_output {
    ZkPktTxRx_handle *connection;  // packet transport only
    mqueue_handle *queue;
    ZkDaq_overflow_buffer *current;
    uint32_t kind;
    uint32_t unacknowledged;
    uint32_t reference;
    uint32_t index;
    ZkDaq_output *next;
    // What apply answers the host: the status block's and the queue
    // buffer's board addresses.
    uint32_t apply_reply[2];
};

struct ZkDaq_data_channel {
    uint32_t whole_limit;
    uint32_t piece_size;
    ZkDaq_output *first_output;
    uint32_t outputs;
    ZkDaq_overflow_buffer *newest;
    ZkDaq_overflow_buffer *oldest;
    ZkDaq_overflow_buffer *spare;
    ZkDaq_list *list;
};

struct ZkDaq_list {
    uint32_t samples_sent;
    uint32_t key;
    uint32_t events;
    uint32_t overflow_seen;
    ZkDaq_list_status_block *status;
    ZkDaq_data_channel *channel;
    ZkDaq_list *next;
    ZkDaq_server *server;
    ZkDaq_service_group *group;
    ZkDaq_list_state *state;
    uint64_t last_window_end;
    uint64_t read_seq;
    ZkDaq_ring read;
    uint32_t read_slots;
    uint32_t read_element_size;
    uint32_t in_window;
    uint8_t window_index;
    uint8_t changed;
};

// Test seam: called at the points where the timer task may preempt a host
// operation on a live list (null: nothing).
using ZkDaq_preemption_fn = void (*)(const char *where);
extern "C" {
extern ZkDaq_preemption_fn ZkDaq_preemption_hook;
}
inline void ZkDaq_preemption_point(const char *where)
{
    if (ZkDaq_preemption_hook)
        ZkDaq_preemption_hook(where);
}

// ---- lists ----

ZkDaq_list *ZkDaq_ListOf(const ZkDaq_object_handle *h);
int getObjectList(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h, ZkDaq_list **out);
int ZkDaq_ActivateListInternal(void *ctx, ZkDaq_list *l);
int ZkDaq_DeactivateListInternal(void *ctx, ZkDaq_list *l);
int ZkDaq_DeleteListInternal(void *ctx, ZkDaq_list *l);
void ZkDaq_ClearList(void *ctx, ZkDaq_list *l);
bool ZkDaq_IsDeactivated(const ZkDaq_list *l);
uint32_t getListState(const ZkDaq_list_state *s);
uint32_t ZkDaq_getListStatusWordOld(const ZkDaq_list *l);
uint32_t ZkDaq_getListStatusWordNew(const ZkDaq_list *l);
int ZkDaq_GetListState(void *ctx, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out);
int ZkDaq_GetListSampleCount(void *ctx, const ZkDaq_object_handle *h, uint32_t reset, uint32_t *out);
int ZkDaq_UpdateListStatus(void *ctx, ZkDaq_list *l);
void ZkDaq_InitTrigger(void *ctx, ZkDaq_list *l, ZkDaq_trigger_block *b);
void ZkDaq_InitDueTime(ZkDaq_due_time *d);
// Clears event bits of the state event flags, which the foreground sets.
void ZkDaq_ClearStateEvents(ZkDaq_list_state *s, uint32_t mask);
// Old-format status word into *out and the bytes the host is still to get
// (never negative), or a code.
int ZkDaq_GetListStatus(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out);
int ZkDaq_GetObjectState(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out);
int ZkDaq_GetObjectState2(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t clear, uint32_t *out,
                          uint32_t *samples);

// ---- configuration and apply ----

int checkConfigurationConsistency(void *ctx, ZkDaq_list *l);
int copyListConfiguration(void *ctx, ZkDaq_application *a, ZkDaq_list *l);
void resetTriggerHistory(void *ctx, ZkDaq_trigger_block *b);
uint32_t ZkDaq_GetBufferElementSize(void *ctx, const ZkDaq_list_state *s, int which);
// 0 when the ring it would make is beyond ZKDAQ_RING_MAX_BYTES.
uint32_t ZkDaq_GetListBufferElements(void *ctx, const ZkDaq_list *l);
void ZkDaq_CreateListConfiguration(void *ctx, ZkDaq_list *l, ZkDaq_list_configuration *c);
int ZkDaq_DeleteListConfiguration(void *ctx, ZkDaq_application *a, ZkDaq_list_configuration *c);

// ---- ring ----

int ZkDaq_CreateListBuffer(void *ctx, ZkDaq_list *l, uint32_t slots, uint32_t data_size, ZkDaq_ring *out);
int ZkDaq_DestroyListBuffer(void *ctx, void *unused, ZkDaq_ring *ring);
int ZkDaq_ListBufferWrite(void *ctx, ZkDaq_service_group *g, ZkDaq_list_state *s, const ts_timestamp *t,
                          uint32_t type, uint32_t unused);
uint32_t ZkDaq_CopyList(const ZkDaq_list_state *s, uint8_t *destination);
// The copy plan of a variable table (null when the heap has no room: the
// table is then copied one variable at a time, with the same result).
ZkDaq_copy_plan *ZkDaq_CreateCopyPlan(const ZkDaq_variable_descriptor *v, uint32_t count);
// Frees *plan and sets it to null.
void ZkDaq_DeleteCopyPlan(ZkDaq_copy_plan **plan);
void ZkDaq_UpdateStartPointReference(const ZkDaq_list_state *s, ZkDaq_list_buffer *b, const ts_timestamp *t);
void ZkDaq_ResetStartPointReference(const ZkDaq_list_state *s, ZkDaq_list_buffer *b);
int ZkDaq_ListBufferRead(void *ctx, ZkDaq_list *l, uint64_t seq, uint32_t slots, uint32_t stride, uint32_t unused);
int ZkDaq_IncReadIndex(void *ctx, ZkDaq_list *l, uint64_t seq, uint32_t slots, uint32_t stride, uint32_t unused);
int64_t ZkDaq_GetBytesToRead(void *ctx, const ZkDaq_list *l);
void ZkDaq_CheckForegroundOverflow(void *ctx, ZkDaq_list *l);
// The slot of sequence `seq` in a ring of `slots` slots of `stride` bytes.
uint8_t *ZkDaq_Slot(uint8_t *first, uint64_t seq, uint32_t slots, uint32_t stride);
uint32_t ZkDaq_Stride(uint32_t element_size);

// ---- take-over by the foreground ----

int ZkDaq_configUpdate(void *ctx, ZkDaq_foreground_table *fg, ZkDaq_list_state *s);
void ZkDaq_switchBuffers(void *ctx, ZkDaq_foreground_table *fg, ZkDaq_list_state *s);

// ---- data channel ----

ZkDaq_data_channel *ZkDaq_CreateDataChannel(void *ctx, ZkDaq_list *l);
int ZkDaq_DeleteDataChannel(void *ctx, ZkDaq_data_channel *c);
int ZkDaq_CreateDataChannelOutput(void *ctx, ZkDaq_data_channel *c, uint32_t kind, ZkDaq_output **chain,
                                  uint32_t unused);
int ZkDaq_DeleteDataChannelOutput(void *ctx, ZkDaq_data_channel *c, ZkDaq_output *o);
int ZkDaq_WriteData(void *ctx, ZkDaq_list *l, const uint8_t *data, uint32_t length, uint8_t flag);
int ZkDaq_OverflowBufferWrite(void *ctx, ZkDaq_data_channel *c, const uint8_t *data, uint32_t word, uint32_t n);
// One entry of the output's current buffer into its queue (the list gets the
// lost-data bit when the queue can never take it).
int ZkDaq_OverflowBufferRead(void *ctx, ZkDaq_output *o, ZkDaq_list *l);
int ZkDaq_OverflowBufferSendData(void *ctx, ZkDaq_list *l);
int ZkDaq_OverflowBufferFlushData(void *ctx, ZkDaq_list *l);
int ZkDaq_CreateOverflowBuffer(void *ctx, ZkDaq_data_channel *c);
ZkDaq_overflow_buffer *ZkDaq_OverflowMalloc(void *ctx, ZkDaq_data_channel *c, uint32_t capacity);
int ZkDaq_DeleteOverflowBuffer(void *ctx, ZkDaq_data_channel *c, ZkDaq_overflow_buffer *b);
// Frees a buffer for good and gives its bytes back to the budgets.
void ZkDaq_ReleaseOverflowBuffer(ZkDaq_data_channel *c, ZkDaq_overflow_buffer *b);

// ---- the packet transport as an output uses it ----

// The output's packet connection: 0, or a code when it cannot be made.
int ZkDaq_OutputConnect(ZkDaq_output *o);
void ZkDaq_OutputDisconnect(ZkDaq_output *o);
// The packet result: 0, ZKDAQ_PACKET_FIFO_FULL, ...
int ZkDaq_OutputSend(ZkDaq_output *o, const uint8_t *data, uint32_t length);
// Empties the connection's send side, waiting for the far side.
void ZkDaq_OutputClear(ZkDaq_output *o);
// (local port << 16) | (handle number & 0xFFFF) of the connection.
uint32_t ZkDaq_OutputPortAndNumber(const ZkDaq_output *o);

// ---- due times ----

int ZkDaq_SetDueTime(uint32_t count_mode, const uint64_t *now, ZkDaq_due_time *d, uint32_t minus_one);
int ZkDaq_CheckDueTime(uint32_t count_mode, const uint64_t *now, ZkDaq_due_time *d);
int ZkDaq_DueTimeActive(const ZkDaq_due_time *d);
void ZkDaq_DeactivateDueTime(ZkDaq_due_time *d);

// ---- trigger evaluation and list events ----

// The 16-bit event word between the trigger evaluation (and the commands)
// and the event processing.
enum : uint32_t {
    ZKDAQ_EVW_ACTIVATE = 0x0001,
    ZKDAQ_EVW_ACTIVATE_PRETRIGGER = 0x0002,
    ZKDAQ_EVW_IMMEDIATE_TRIGGER = 0x0004,
    ZKDAQ_EVW_STOP_COMMAND = 0x0008,
    ZKDAQ_EVW_PRETRIGGER_FILLED = 0x0010,
    ZKDAQ_EVW_SAMPLE = 0x0020,
    ZKDAQ_EVW_START_TRIGGER = 0x0040,
    ZKDAQ_EVW_START_DUE = 0x0080,
    ZKDAQ_EVW_RETRIGGER = 0x0100,
    ZKDAQ_EVW_WINDOW_START = 0x0200,
    ZKDAQ_EVW_PRETRIGGER_SAMPLES = 0x0400,
    ZKDAQ_EVW_PRETRIGGER_TIME = 0x0800,
    ZKDAQ_EVW_STOP_TRIGGER = 0x1000,
    ZKDAQ_EVW_STOP_DUE = 0x2000,
    ZKDAQ_EVW_RECORDING_END = 0x4000,
    ZKDAQ_EVW_APPLICATION_STOP = 0x8000,
};

// 1 in *condition when the equation's value is non-zero and the evaluator
// succeeded; the evaluator's status, or -705 for a result type it has none for.
int ZkDaq_CalculateTriggerCondition(uint32_t arg, const ZkDaq_trigger_equation *eq, ZkRpnEqn_context *context,
                                    ZkDaq_foreground_table *fg, uint8_t *condition, uint32_t spare1, uint32_t spare2);
int ZkDaq_EvaluateTriggerCondition(uint32_t arg, ZkDaq_service_group *g, ZkDaq_list_state *s, const ts_timestamp *t,
                                   ZkDaq_foreground_table *fg, uint32_t *events, uint64_t *start_position,
                                   ts_timestamp *pretrigger_start, ZkDaq_list_buffer *b);
void ZkDaq_ProcessListEvents(uint32_t arg, ZkDaq_service_group *g, ZkDaq_list_state *s, const ts_timestamp *t,
                             ZkDaq_foreground_table *fg, uint32_t events, uint32_t start_hi, uint32_t start_lo,
                             const ts_timestamp *pretrigger_start);
int ZkDaq_processDaqList(uint32_t arg, ZkDaq_foreground_table *fg, ZkDaq_service_group *g, ZkDaq_list_state *s,
                         const ts_timestamp pair[2]);

// ---- background and calibration ----

int ZkDaq_ProcessCalibrationCommands(void *ctx, ZkDaq_server *srv);
int ZkDaqReadVariables(uint32_t creator, uint32_t base, uint32_t count, const ZkDaq_wire_descriptor *d,
                       uint32_t capacity, uint8_t *destination);
int ZkDaqWriteVariables(uint32_t creator, uint32_t base, uint32_t count, const ZkDaq_wire_descriptor *d,
                        uint32_t capacity, const uint8_t *source);
// The packet transport's garbage collection (nothing without it).
void ZkDaq_PacketGarbageCollection();

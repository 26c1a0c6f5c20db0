// Host services: data-capture programs the PC tool attaches to a service
// number and the interpreter that runs them wherever the application calls
// that service (0 background loop, 1 base step, 31 model step).
//
// Everything the host reads or writes here is big-endian 32-bit words: the
// service structure, the program slots, the program words and the buffer
// descriptor. Programs come from an unauthenticated host and run at interrupt
// level, so they are checked when added (hsvc_program_validate) and every
// address they name is checked against the board memory map when it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/ts.h"
#include "platform/endian.h"

enum : uint32_t {
    HSVC_NUM_SERVICES = 32,
    HSVC_SLOTS_PER_SERVICE = 8,
    HSVC_NUM_OPCODES = 79,
    HSVC_DESC_WORDS = 14,
    HSVC_SKIP_WORD = 0xFFFFFFFFu,  // a -1 in the place of an opcode is skipped
    HSVC_NO_TIME = 0xFFFFFFFFu,    // time words stored when the service has no time
};

// ---- host-visible records ----

// Published through the configuration-block word __cfg_HostService_Struct.
struct HostServiceStruct {
    be32 service_flags;                      // bit n: service n has been called
    be32 num_services;                       // 32
    be32 slots_per_service;                  // 8
    be32 slot_group[HSVC_NUM_SERVICES];      // board address of the service's 8 slots
    be32 first_slot[HSVC_NUM_SERVICES];      // i32: slot that runs first, -1 none
    be32 num_programs[HSVC_NUM_SERVICES];    // programs attached
};
static_assert(sizeof(HostServiceStruct) == 396);
static_assert(offsetof(HostServiceStruct, slot_group) == 12);
static_assert(offsetof(HostServiceStruct, first_slot) == 140);
static_assert(offsetof(HostServiceStruct, num_programs) == 268);

// One program slot.
struct hsvc_instance_entry {
    be32 program;  // board address of the program copy, 0 = free
    be32 next;     // i32: slot that runs next in this service, -1 = last
    be32 user;     // acknowledge index or result address of the add command
};
static_assert(sizeof(hsvc_instance_entry) == 12);

// The 14 words after a program's end word.
struct hsvc_buffer_descriptor {
    be32 start;          // buffer start address
    be32 end;            // a sample fits while write + sample size <= end
    be32 write;          // where the next value goes
    be32 read;           // stream buffers: where the PC tool reads next
    be32 state;          // 1 = stopped
    be32 trigger_state;  // post: 1 armed, 0 fired; pre: 0 fired, else waiting
    be32 sample_size;    // bytes one run needs behind the write address
    be32 trigger_write;  // write address when the pre-trigger fired
    be32 flags;          // bit 1: next run is skipped by down-sampling
    be32 mirror;         // host-visible address the descriptor is copied to
    be32 mirror_count;   // descriptor words copied, from word 0 (at most 14)
    be32 unused;
    be32 trigger_mat;    // time of the trigger event, -1 without a time
    be32 trigger_mit;
};
static_assert(sizeof(hsvc_buffer_descriptor) == HSVC_DESC_WORDS * 4);
static_assert(offsetof(hsvc_buffer_descriptor, state) == 16);
static_assert(offsetof(hsvc_buffer_descriptor, flags) == 32);
static_assert(offsetof(hsvc_buffer_descriptor, mirror_count) == 40);
static_assert(offsetof(hsvc_buffer_descriptor, trigger_mat) == 48);

enum : uint32_t {
    HSVC_STATE_STOPPED = 1,
    HSVC_FLAG_DOWNSAMPLE_SKIP = 2,  // descriptor flags bit 1
    HSVC_PRE_TRIGGER_FLAGS_KEEP_COUNT = 3,
};

// ---- opcodes ----
enum hsvc_opcode : uint32_t {
    HSVC_OP_END = 0,
    HSVC_OP_LIN_BUFFER = 1,
    HSVC_OP_RING_BUFFER = 2,
    HSVC_OP_STREAM_BUFFER = 3,
    HSVC_OP_DATA_CAPTURE = 16,
    HSVC_OP_DOWNSAMPLING = 17,
    HSVC_OP_SET_GLOBAL_FROM_POINTER = 70,
    HSVC_OP_DATA_CAPTURE_TS = 71,
    HSVC_OP_PRE_TRIGGER_TS = 74,
    HSVC_OP_POST_TRIGGER_TS = 75,
};

// Typed trigger opcodes: base + 0 pre rise, + 1 pre fall, + 2 post rise, + 3 post fall.
enum : uint32_t {
    HSVC_TRIG_PRE_RISE = 0,
    HSVC_TRIG_PRE_FALL = 1,
    HSVC_TRIG_POST_RISE = 2,
    HSVC_TRIG_POST_FALL = 3,
};

// X(name, base opcode, C type, through a pointer)
#define HSVC_TRIGGER_TYPES(X)          \
    X(int32, 4, int32_t, false)        \
    X(flt32, 8, float, false)          \
    X(uint32, 12, uint32_t, false)     \
    X(flt64, 18, double, false)        \
    X(int16, 22, int16_t, false)       \
    X(uint16, 26, uint16_t, false)     \
    X(int8, 30, int8_t, false)         \
    X(uint8, 34, uint8_t, false)       \
    X(pint32, 38, int32_t, true)       \
    X(pflt32, 42, float, true)         \
    X(puint32, 46, uint32_t, true)     \
    X(pflt64, 50, double, true)        \
    X(pint16, 54, int16_t, true)       \
    X(puint16, 58, uint16_t, true)     \
    X(pint8, 62, int8_t, true)         \
    X(puint8, 66, uint8_t, true)

#define HSVC_TRIGGER_BASE_ENUM(name, base, type, ptr) HSVC_OP_TRIGGER_##name = base,
enum : uint32_t { HSVC_TRIGGER_TYPES(HSVC_TRIGGER_BASE_ENUM) };
#undef HSVC_TRIGGER_BASE_ENUM

// Type codes of the pointer-chain triggers (opcodes 74, 75).
enum : uint32_t {
    HSVC_TYPE_FLT32 = 2,
    HSVC_TYPE_FLT64 = 4,
    HSVC_TYPE_INT32 = 6,
    HSVC_TYPE_INT8 = 8,
    HSVC_TYPE_INT16 = 10,
    HSVC_TYPE_UINT8 = 14,
    HSVC_TYPE_UINT16 = 16,
    HSVC_TYPE_UINT32 = 18,
};

// ---- operations ----

// The program counter of one run. `pc` addresses the current opcode word; an
// operation leaves it at the next opcode word, or at `end` (the end word just
// before the descriptor) to end the run. `end` and `desc` are fixed for the
// run: an operation never reads a word at or past `end`.
struct hsvc_pc {
    be32 *pc;
    be32 *end;
    hsvc_buffer_descriptor *desc;
};

using hsvc_operation = void (*)(hsvc_pc *pc, const ts_timestamp *time);

extern "C" {
extern hsvc_operation hsvc_function_table[HSVC_NUM_OPCODES];
// Service time of the last service-1 call and the processor time read with it.
extern ts_timestamp hsvc_ts_hsvc_soft_time;
extern ts_timestamp hsvc_ts_hsvc_hard_time;
}

// Null until hsvc_init_hostsvc has run.
extern HostServiceStruct *hsvc_host_service;

// Once, from board initialisation; later calls return at once. Ends the image
// (error 1001 of module 5, exit 1) when the slot block cannot be allocated.
void hsvc_init_hostsvc();
void hsvc_init_function_table();

// Runs every program of service `service & 0xFFFF`; services above 31 run
// nothing. `time` is the service time or null.
void hsvc_service_interpreter(uint32_t service, const ts_timestamp *time);

// What a caller of service n does before hsvc_service_interpreter.
void hsvc_service_flag_set(uint32_t service);

// Runs the one operation at pc->pc; an opcode without an operation ends the run.
void hsvc_call_svc_fcn(hsvc_pc *pc, const ts_timestamp *time);

void hsvc_lin_buffer_prepare(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_ring_buffer_prepare(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_stream_buffer_prepare(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_data_capture(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_data_capture_ts(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_downsampling(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_set_global_from_pointer(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_pre_trigger_ts(hsvc_pc *pc, const ts_timestamp *time);
void hsvc_post_trigger_ts(hsvc_pc *pc, const ts_timestamp *time);

// The 64 typed triggers, e.g. hsvc_pre_trigger_int32_rise (opcode 4) ...
// hsvc_post_trigger_puint8_fall (opcode 69).
#define HSVC_TRIGGER_DECLARE(name, base, type, ptr)                              \
    void hsvc_pre_trigger_##name##_rise(hsvc_pc *pc, const ts_timestamp *time);  \
    void hsvc_pre_trigger_##name##_fall(hsvc_pc *pc, const ts_timestamp *time);  \
    void hsvc_post_trigger_##name##_rise(hsvc_pc *pc, const ts_timestamp *time); \
    void hsvc_post_trigger_##name##_fall(hsvc_pc *pc, const ts_timestamp *time);
HSVC_TRIGGER_TYPES(HSVC_TRIGGER_DECLARE)
#undef HSVC_TRIGGER_DECLARE

// ---- program checks (called by the command server when it adds a program) ----

enum hsvc_program_error : int {
    HSVC_PROGRAM_OK = 0,
    HSVC_PROGRAM_BAD_SIZE,         // not whole words, or too short for one operation, end word and descriptor
    HSVC_PROGRAM_BAD_FIRST_OP,     // word 0 is not a buffer operation (1, 2, 3)
    HSVC_PROGRAM_UNKNOWN_OP,       // opcode without an operation, or -1 not followed by one
    HSVC_PROGRAM_OP_PAST_END,      // an operation's words (counts, chain length) run past the end word
    HSVC_PROGRAM_NO_END,           // no end word before the descriptor would leave the copy
    HSVC_PROGRAM_BAD_DESCRIPTOR,   // a descriptor distance does not name the words after the end word
    HSVC_PROGRAM_BAD_WORD_INDEX,   // set-descriptor-word index not below 14
    HSVC_PROGRAM_BAD_MIRROR,       // mirror count above 14, or the mirror not in writable memory
    HSVC_PROGRAM_BAD_BUFFER,       // buffer not in writable memory, or write/read address outside it
    HSVC_PROGRAM_BAD_SAMPLE_SIZE,  // one run writes more than the sample size
    HSVC_PROGRAM_BAD_ADDRESS,      // a variable or pointer-variable address outside the memory map
};

struct hsvc_program_check {
    hsvc_program_error error;
    uint32_t word;       // index of the offending word (or of its operation)
    uint32_t end_word;   // index of the end word when the program is good
};

// Checks a program copy of `bytes` bytes: walks every operation to the end
// word, checks that every descriptor distance names the descriptor that
// follows it inside the copy, the counts and chain lengths, the mirror, the
// buffer and every fixed address against the memory map. Reads only.
hsvc_program_check hsvc_program_validate(const void *program, uint32_t bytes);
const char *hsvc_program_error_text(hsvc_program_error error);

// Words of the operation at `op` (opcode included), 0 for an opcode without
// an operation. `avail` is how many words from `op` may be read to find the
// length (counts of a capture, chain length).
uint32_t hsvc_operation_length(const be32 *op, uint32_t avail);

// ---- attaching programs (the command server's add and remove commands) ----

enum : int {
    HSVC_ADD_BAD_SERVICE = -1,    // service not below 32 / remove: service has no program
    HSVC_ADD_FULL = -2,           // 8 programs / remove: slot not in the chain
    HSVC_ADD_NO_MEMORY = -3,
    HSVC_ADD_NEVER_CALLED = -4,   // the service's flag has never been set
    HSVC_ADD_BAD_PROGRAM = -5,    // the program failed hsvc_program_validate
};

// Copies `bytes` from board address `src` into the board-library heap,
// validates the copy, fills the lowest free slot and only then links it at the
// end of the service's chain. Returns the slot (0..7) or a code above; on a
// code nothing has changed. `check` (optional) receives the validation result.
int hsvc_program_add(uint32_t service, uint32_t src, uint32_t bytes, uint32_t user,
                     hsvc_program_check *check = nullptr);
// Unlinks slot `slot` of `service`, then clears it and frees the copy.
// 0, HSVC_ADD_BAD_SERVICE or HSVC_ADD_FULL.
int hsvc_program_remove(uint32_t service, uint32_t slot);
// Service -1: every service. 0, or -1 for another service outside 0..31.
int hsvc_program_remove_all(int32_t service);

// The slot `slot` of `service` (null before initialisation or out of range).
hsvc_instance_entry *hsvc_slot(uint32_t service, uint32_t slot);

// Forget the module (a fresh board: tests).
void hsvc_forget();

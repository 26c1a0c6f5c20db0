// Event log: short timed records of the kernel and the test runtime in one of
// two rings, mirrored into host-visible store buffers once per background
// pass. The host picks the categories and freezes one buffer to read it while
// logging goes on in the other.
#pragma once

#include <cstdint>

#include "platform/endian.h"

// Event codes: the low byte is the event number, the bits above its category.
enum elog_code : uint32_t {
    ELOG_TS = 0x100,     // task start
    ELOG_TE = 0x101,     // task end
    ELOG_TR = 0x202,     // task ready (activation)
    ELOG_OD = 0x403,     // overrun detected
    ELOG_DLV = 0x415,    // deadline violation
    ELOG_IS = 0x804,     // interrupt service start
    ELOG_IE = 0x805,     // interrupt service end
    ELOG_ES = 0x1006,    // services enabled
    ELOG_DS = 0x1007,    // services disabled
    ELOG_EI = 0x1008,    // idle mode entered
    ELOG_LI = 0x1009,    // idle mode left
    ELOG_SS = 0x40016,   // test sequence start
    ELOG_SE = 0x40017,   // test sequence end
};

// Categories (bits of the enabled-category mask).
enum elog_category : uint32_t {
    ELOG_CAT_TASK = 0x100,
    ELOG_CAT_READY = 0x200,
    ELOG_CAT_OVERRUN = 0x400,
    ELOG_CAT_ISR = 0x800,
    ELOG_CAT_SERVICE = 0x1000,
    ELOG_CAT_SEQUENCE = 0x40000,
    ELOG_CAT_ALL = 0x0FFFFF00,  // any of these keeps the store buffer refreshed
};

enum : uint32_t {
    ELOG_RING_RECORDS = 64,
    ELOG_STORE_UNITS = 224,        // the ring copied in 8-byte units
    ELOG_LABEL_SIZE = 32,
    ELOG_NAME_SIZE = 4,
    ELOG_FLAG_TARGET_CHANGED = 0x1,  // category flags bit 0: target changed the mask
    ELOG_FLAG_HOST_REQUEST = 0x2,    // bit 1: host asks the target to take the mask
};

// One record, 28 bytes; complete when both sequence words are equal.
struct elog_event {
    be32 seq;
    be32 mat;
    be32 mit;
    be32 code;
    be32 arg1;
    be32 arg2;  // the task id for task events
    be32 seq2;
};
static_assert(sizeof(elog_event) == 28);

// Host information structure (memory block of registry entry 0x1119).
struct elog_info {
    be32 store0;            // store buffer 0 again
    be32 records;           // 64
    be32 display_table;     // address, 0 while there is none
    be32 display_count;
    be32 event_table;       // address, 0 while there is none
    be32 event_count;
    be32 label_size;        // 32
    be32 name_size;         // 4
    be32 store[2];          // store buffer addresses
    be32 active;            // 0 or 1
    be32 switch_request;    // host writes non-zero, target clears after switching
    be32 category_mask;
    be32 category_flags;
    be32 timebase_offset;   // float bits, seconds
};
static_assert(sizeof(elog_info) == 60);

struct elog_display {
    char label[ELOG_LABEL_SIZE];
};

struct elog_event_desc {
    be32 number;      // low byte of the event code
    be32 display;
    be32 attributes;
    be32 value;
    be32 task_id;
    char name[ELOG_NAME_SIZE];
};
static_assert(sizeof(elog_event_desc) == 24);

extern "C" {
extern elog_event *elog_buffers_ptr[2];
extern elog_event *elog_buffer_ptr;
extern uint32_t elog_buffer_index;
extern uint32_t elog_buffer_size;
extern int32_t elog_buffer_mode;  // 0 wrap, otherwise stop when full
extern uint32_t elog_current_category;
extern uint32_t elog_event_count;
extern elog_event *elog_store_addr;
extern uint32_t elog_store_num;
extern elog_info *elog_info_struct_ptr;
extern int32_t _elog_initialized;
}

int elog_init();
int elog_buffer_mode_set(int mode);
void elog_set_timebase_offset(double seconds);
int elog_define_display(const char *label);
int elog_set_display_label(unsigned display, const char *label);
uint8_t elog_describe_event(uint32_t code, uint32_t display, uint32_t attributes, uint32_t value,
                            uint32_t task_id, const char *name);
void elog_service();
void elog_category_write(uint32_t mask);
void elog_category_set(uint32_t mask);
void elog_category_reset(uint32_t mask);

// The locked part of a record write (after the category test).
void elog_write_event(uint32_t code, uint32_t arg1, uint32_t arg2);

// One record; costs a mask test when the category is off.
inline void elog_log_event(uint32_t code, uint32_t arg1, uint32_t arg2)
{
    if ((elog_current_category & code) == 0)
        return;
    elog_write_event(code, arg1, arg2);
}

// Forget the module: a fresh board (memory_clear runs it).
void elog_forget();

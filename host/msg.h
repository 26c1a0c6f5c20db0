// The message module: the one channel through which the application reports
// to the user.
//
// Every message lands in a ring of 32 fixed-size entries in host-visible
// global memory, where the PC tool reads it; an entry is complete for a
// reader once its head and tail sequence words are equal. Claiming an entry
// happens under the interrupt lock, filling it happens outside, so messages
// may come from interrupt handlers, tasks and the background loop alike.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/module_ids.h"
#include "platform/endian.h"

// Message classes.
enum : int {
    MSG_MC_LOG = 0,
    MSG_MC_INFO = 1,
    MSG_MC_WARNING = 2,
    MSG_MC_ERROR = 3,
    MSG_MC_COUNT = 4,
};

// Dialog codes. MSG_DLG_DEFAULT given to msg_set means the class's default.
enum : int {
    MSG_DLG_NONE = 0,
    MSG_DLG_OKAY = 2,
    MSG_DLG_DEFAULT = 0xFFFF,
};

// Buffer modes (header word 0).
enum : uint32_t {
    MSG_MODE_BLOCKING = 0,   // drop messages once the write index reaches the end
    MSG_MODE_OVERWRITE = 1,  // wrap to entry 0
};

// Time-stamp modes.
enum : int {
    MSG_TIMESTAMP_OFF = 0,
    MSG_TIMESTAMP_ASCII = 1,
    MSG_TIMESTAMP_BINARY = 0xA00A,
};

enum : uint32_t {
    MSG_BUFFER_ENTRIES = 32,
    MSG_TEXT_FIELD = 404,        // bytes of an entry's text field
    MSG_TEXT_MAX = 399,          // characters kept before the NUL
    MSG_MESSAGE_LENGTH = 400,    // nominal message length reported by msg_info
    MSG_FORMAT_BUFFER = 410,     // printf siblings format into this many bytes
    MSG_TIME_STRING = 30,        // ASCII time prefix buffer
    MSG_BINARY_TS_POS = 392,     // text-field position of the binary time stamp
    MSG_HEADER_MAGIC = 0x83,     // low byte of every header word
};

// One entry as the host sees it (entry n at buffer offset 16 + 420 n).
struct msg_buffer_entry {
    be32 head_seq;  // 0xFFFFFFFF while claimed, then the sequence number
    be32 header;    // 1 << 28 | class << 24 | dialog << 20 | module << 8 | 0x83
    be32 msg_no;
    be32 tail_seq;  // written last; equal to head_seq once complete
    char text[MSG_TEXT_FIELD];
};
static_assert(sizeof(msg_buffer_entry) == 420);
static_assert(offsetof(msg_buffer_entry, text) == 16);

struct msg_buffer_header {
    be32 mode;         // MSG_MODE_*; the host may write it
    be32 entries;      // 32
    be32 text_length;  // 404
    be32 total_count;  // messages written since init or msg_reset
};
static_assert(sizeof(msg_buffer_header) == 16);

struct msg_buffer {
    msg_buffer_header hdr;
    msg_buffer_entry entry[MSG_BUFFER_ENTRIES];
};
static_assert(sizeof(msg_buffer) == 13456);
static_assert(offsetof(msg_buffer, entry) == 16);

constexpr uint32_t MSG_SEQ_CLAIMED = 0xFFFFFFFFu;

// Header-word packing, shared with the host side.
constexpr uint32_t msg_header_word(uint32_t cls, uint32_t dialog, uint32_t module)
{
    return 0x10000000u | (cls & 0xF) << 24 | (dialog & 0xF) << 20 | (module & 0xFFF) << 8 | MSG_HEADER_MAGIC;
}
constexpr uint32_t msg_header_class(uint32_t w) { return (w >> 24) & 0xF; }
constexpr uint32_t msg_header_dialog(uint32_t w) { return (w >> 20) & 0xF; }
constexpr uint32_t msg_header_module(uint32_t w) { return (w >> 8) & 0xFFF; }

using msg_error_hook_fn = int (*)(int module, int number);
using msg_debug_hook_fn = int (*)(int cls, int dialog, int module, int number, const char *text);

// Module state (target only, not host-visible).
extern msg_buffer *msg_descriptor;
extern uint32_t msg_index;
extern int32_t msg_last_error_no;
extern int32_t msg_last_submodule;
extern uint32_t msg_class_counter[MSG_MC_COUNT];
extern uint32_t zkmsg_buffer_out_index;
extern uint32_t zkmsg_buffer_out_count;
extern msg_error_hook_fn msg_error_hook;
extern msg_debug_hook_fn msg_debug_hook;
extern int32_t msg_dlg_preset_log;
extern int32_t msg_dlg_preset_info;
extern int32_t msg_dlg_preset_warning;
extern int32_t msg_dlg_preset_error;
extern int32_t msg_timestamp_enable;
extern char msg_timestamp_separator[4];
extern uint32_t msg_timestamp_digits;
extern int32_t msg_initialized;

// Creates and publishes the buffer and registers the module; once only.
// Needs the board library's registry entry (0x1105) and the global heap.
void msg_init();

// The core: checks class and dialog, asks the hooks, writes one entry.
void msg_set(int cls, int dialog, int module, int number, const char *text);
void msg_info_set(int module, int number, const char *text);
void msg_warning_set(int module, int number, const char *text);
void msg_error_set(int module, int number, const char *text);

// Format into a 410-byte buffer and call msg_set; return the full formatted
// length even when the text was cut.
int msg_printf(int cls, int dialog, int module, int number, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int msg_info_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_warning_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_error_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_do_printf(int cls, int dialog, int module, int number, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));

int msg_last_error_number();     // 0 when none
int msg_last_error_submodule();
bool msg_error_reported();       // an error-class message was taken since init/reset/clear (also number 0)
int msg_error_clear();           // 0
int msg_reset();                 // 0; entries stay as they are
void msg_read_message_class_counter(uint32_t counters[MSG_MC_COUNT]);

void msg_mode_set(uint32_t mode);
void msg_error_hook_set(msg_error_hook_fn hook);
void msg_debug_hook_set(msg_debug_hook_fn hook);
void msg_default_dialog_set(int cls, int dialog);

int msg_timestamp_mode_set(int mode);                         // previous mode
int msg_timestamp_format_set(unsigned digits, const char *separator);  // 1, or 0 when digits > 9
int msg_get_time_string(char *buffer, size_t size, double seconds);

void msg_info();  // the module's state as info messages of module 5

// On-target reader.
int msg_buffer_get_next_entry(msg_buffer_entry **out);  // text length + 1, or 0
int msg_buffer_quit_next_entry();                       // unread entries left
int msg_buffer_get_no_of_entries();                     // unread entries

// Every message taken is also printed as one line on standard output so that
// whoever runs the image sees what the host sees. Returns the previous value.
bool msg_echo_set(bool on);

// Back to the module's start values (no buffer, no hooks, default presets).
// For tests, which start each case on a fresh board in the same process.
void msg_module_clear();

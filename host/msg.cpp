/*
 * Takes a message from any caller through one path: the class and printf wrappers end in msg_set,
 * which validates, asks the hooks, claims a ring entry, fills it and echoes it to the console.
 * msg_init has to run first, because without a buffer msg_set only echoes. The writer position,
 * the total in the buffer header and the reader's index and count are shared state, and they have
 * to stay in step for unread entries to be found. An on-target reader alternates
 * msg_buffer_get_next_entry and msg_buffer_quit_next_entry, while msg_set itself pushes that
 * reader forward when the ring overruns it.
 */
#include "host/msg.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/memory.h"

// Null until msg_init has run and again after msg_module_clear; functions that use the buffer test
// for it.
msg_buffer *msg_descriptor;
// Next entry to write. In overwrite mode it wraps from 31 to 0; in blocking mode it stops at 32,
// and that value is what marks the buffer as full.
uint32_t msg_index;
int32_t msg_last_error_no;
int32_t msg_last_submodule;
uint32_t msg_class_counter[MSG_MC_COUNT];
// Entry of the oldest unread message; it moves together with zkmsg_buffer_out_count.
uint32_t zkmsg_buffer_out_index;
// Messages the reader has finished with or lost to overwriting. The header's total_count minus
// this is the number unread, so both have to be zeroed together.
uint32_t zkmsg_buffer_out_count;
msg_error_hook_fn msg_error_hook;
msg_debug_hook_fn msg_debug_hook;
int32_t msg_dlg_preset_log = MSG_DLG_NONE;
int32_t msg_dlg_preset_info = MSG_DLG_NONE;
int32_t msg_dlg_preset_warning = MSG_DLG_NONE;
int32_t msg_dlg_preset_error = MSG_DLG_OKAY;
int32_t msg_timestamp_enable = MSG_TIMESTAMP_OFF;
// Three characters at most, plus the NUL that the "%s" in msg_get_time_string relies on.
char msg_timestamp_separator[4] = " ";
uint32_t msg_timestamp_digits = 6;
int32_t msg_initialized;

namespace {

// An error-class message was taken: the last error number alone cannot say
// so, since 0 is a valid message number.
bool msg_error_flag;
bool msg_echo = true;

// Indexed by the class value, so the order has to follow the MSG_MC_* enum.
const char *const class_names[MSG_MC_COUNT] = {"LOG", "INFO", "WARNING", "ERROR"};

// The one place the module reads the time. Before the time-stamp module is
// up, the raw time base gives the person at the console a useful time anyway.
double msg_time_read()
{
    if (zkts_init_complete)
        return ts_time_read();
    return double(board::tb_read()) / double(board::time_rate());
}

// Both callers range-check the class beforehand, so the default branch stands for MSG_MC_ERROR.
int32_t *preset_of(int cls)
{
    switch (cls) {
    case MSG_MC_LOG: return &msg_dlg_preset_log;
    case MSG_MC_INFO: return &msg_dlg_preset_info;
    case MSG_MC_WARNING: return &msg_dlg_preset_warning;
    default: return &msg_dlg_preset_error;
    }
}

// Puts the text (l characters, counted up to 400) at `pos` of the field (after
// a time prefix of at most 29 characters): whole when prefix and text fit in
// 399 characters, else cut so that "~" stands at 398 and the NUL at 399.
void put_text(char *field, const char *text, size_t l, size_t pos)
{
    if (pos + l <= MSG_TEXT_MAX) {
        std::memcpy(field + pos, text, l);
        field[pos + l] = '\0';
    } else {
        // With pos 16 and l 400 this copies 382 characters to positions 16 to 397, right up to the
        // "~". The text is long enough for that, because this branch needs pos + l to be at least
        // 400.
        std::memcpy(field + pos, text, MSG_TEXT_MAX - 1 - pos);
        field[MSG_TEXT_MAX - 1] = '~';
        field[MSG_TEXT_MAX] = '\0';
    }
}

// One console line per message: time, class, module/number, text as stored.
void echo(int cls, int module, int number, const char *text, const char *note)
{
    std::printf("[%13.6f] %-7s %3d/%-5d %.399s%s\n", msg_time_read(), class_names[cls], module, number, text, note);
    // Flushed per line, since several error paths call board_exit right after their message.
    std::fflush(stdout);
}

}  // namespace

void msg_init()
{
    if (msg_initialized)
        return;
    // Set before any work is done, so a later call returns at once and never allocates a second
    // buffer.
    msg_initialized = 1;
    auto *buf = static_cast<msg_buffer *>(malloc_global(sizeof(msg_buffer)));
    if (!buf) {
        zk7310_cfg_section->__cfg_msg_offs = 0;
        // Goes to stderr directly because there is no buffer yet to carry a message.
        std::fprintf(stderr, "message module: no global memory for the message buffer\n");
        board::board_exit(1);
    }
    msg_descriptor = buf;

    vcm_module_entry *parent = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    vcm_module_entry *self =
        vcm_module_register(VCM_ID_MESSAGE, parent, "Message Module", 1, 5, 0, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);

    buf->hdr.mode = MSG_MODE_OVERWRITE;
    buf->hdr.entries = MSG_BUFFER_ENTRIES;
    buf->hdr.text_length = MSG_TEXT_FIELD;
    // Sequence numbers start at 1 after this, which leaves 0 free for msg_set to mean "no entry
    // claimed". The reader's index and count are zeroed below to match.
    buf->hdr.total_count = 0;
    // Published once its header is filled (a tool may look while the image starts).
    zk7310_cfg_section->__cfg_msg_offs = board::addr(buf) - board::addr(zk7310_cfg_section);
    vcm_memory_ptr_set(self, buf, sizeof(msg_buffer));
    msg_error_hook = nullptr;
    msg_debug_hook = nullptr;
    msg_index = 0;
    msg_last_error_no = 0;
    msg_last_submodule = 0;
    msg_error_flag = false;
    zkmsg_buffer_out_index = 0;
    zkmsg_buffer_out_count = 0;
    std::memset(msg_class_counter, 0, sizeof msg_class_counter);

    vcm_module_status_set(self, VCM_STATUS_RUNNING);
}

void msg_set(int cls, int dialog, int module, int number, const char *text)
{
    // The report re-enters msg_set with a valid class and dialog, so the recursion ends after one
    // level.
    if (cls < MSG_MC_LOG || cls > MSG_MC_ERROR) {
        msg_error_set(MSG_SM_HBLIB, 19, "Message Module: Invalid message class specification!");
        board::board_exit(1);
    }
    if (dialog != MSG_DLG_NONE && dialog != MSG_DLG_OKAY && dialog != MSG_DLG_DEFAULT) {
        msg_error_set(MSG_SM_HBLIB, 18, "Message Module: Invalid dialog specification!");
        board::board_exit(1);
    }
    if (!text)
        text = "";

    // The hooks run before the claim, outside the lock.
    int pass = 1;
    if (msg_debug_hook)
        pass = msg_debug_hook(cls, dialog, module, number, text);
    // The error hook is asked even when the debug hook has already refused. The results are
    // combined bitwise: with no debug hook pass is 1, so the error hook has to return a value with
    // bit 0 set to let the message through.
    if (cls == MSG_MC_ERROR && msg_error_hook)
        pass &= msg_error_hook(module, number);
    if (!pass)
        return;

    msg_buffer *buf = msg_descriptor;
    // Without a buffer nothing is counted and the last error is not recorded; the console line is
    // the only trace.
    if (!buf) {
        if (msg_echo)
            echo(cls, module, number, text, "  (no message buffer)");
        return;
    }

    // Claim: everything that decides which entry this writer owns happens in
    // one locked section, so two writers never share an entry and a full
    // buffer in BLOCKING mode stays full for both.
    uint32_t seq, n = 0;
    double now = 0.0;
    // Read once, so that the decision to take the time and the later choice of text layout agree
    // even if the mode changes in between.
    int ts_mode = msg_timestamp_enable;
    {
        zk_int_guard lock;
        // The host may write any mode word: only 0 blocks, anything else wraps.
        bool blocking = buf->hdr.mode == MSG_MODE_BLOCKING;
        // A dropped message leaves the total, the class counters and the last error untouched.
        if (blocking && msg_index >= MSG_BUFFER_ENTRIES) {
            seq = 0;
        } else {
            seq = buf->hdr.total_count + 1;
            buf->hdr.total_count = seq;
            // An index of 32 can be left over from blocking mode when the host has changed the
            // mode word itself; writing then goes on at entry 0.
            n = msg_index < MSG_BUFFER_ENTRIES ? msg_index : 0;
            msg_index = n + 1;
            if (!blocking && msg_index >= MSG_BUFFER_ENTRIES)
                msg_index = 0;
            // The new message is about to replace the oldest unread one, so the reader skips it.
            // Message 33 with nothing read gives 33 - 0 > 32: the reader moves to entry 1 with
            // count 1, while entry 0 is reused.
            if (seq - zkmsg_buffer_out_count > MSG_BUFFER_ENTRIES) {
                zkmsg_buffer_out_count++;
                zkmsg_buffer_out_index = (zkmsg_buffer_out_index + 1) % MSG_BUFFER_ENTRIES;
            }
            // Invalidates the entry while still under the lock, so a reader does not take the
            // previous message's matching sequence words for a complete entry.
            buf->entry[n].head_seq = MSG_SEQ_CLAIMED;
            if (cls == MSG_MC_ERROR) {
                msg_last_error_no = number;
                msg_last_submodule = module;
                msg_error_flag = true;
            }
            // Counted by class only once an entry is claimed. The time is also taken inside the
            // lock, so time stamps follow the order of the sequence numbers.
            msg_class_counter[cls]++;
            if (ts_mode != MSG_TIMESTAMP_OFF)
                now = msg_time_read();
        }
    }
    if (seq == 0) {
        if (msg_echo)
            echo(cls, module, number, text, "  (dropped: message buffer full)");
        return;
    }

    if (dialog == MSG_DLG_DEFAULT)
        dialog = *preset_of(cls);

    msg_buffer_entry &e = buf->entry[n];
    // The tail still holds its old value here, for example 1 when message 33 reuses entry 0, so
    // the entry stays incomplete until tail_seq is written after the text.
    e.head_seq = seq;
    e.header = msg_header_word(cls, dialog, module);
    e.msg_no = uint32_t(number);
    // Counting stops at 400, which is enough to tell a text that fits from one that has to be cut.
    size_t l = strnlen(text, MSG_TEXT_MAX + 1);
    if (ts_mode == MSG_TIMESTAMP_ASCII) {
        char prefix[MSG_TIME_STRING];
        msg_get_time_string(prefix, sizeof prefix, now);
        // Measured with strlen rather than taken from the return value, which is the untruncated
        // length and may exceed what the prefix buffer holds.
        size_t p = std::strlen(prefix);
        std::memcpy(e.text, prefix, p);
        put_text(e.text, text, l, p);
    } else {
        put_text(e.text, text, l, 0);
        // The stamp occupies text positions 392 to 399 as the raw bits of the double. A text of up
        // to 391 characters ends before it and is kept whole; a longer one keeps 390 characters,
        // then "~" at 390 and a NUL at 391.
        if (ts_mode == MSG_TIMESTAMP_BINARY) {
            uint64_t bits;
            std::memcpy(&bits, &now, sizeof bits);
            store_be64(e.text + MSG_BINARY_TS_POS, bits);
            if (l >= MSG_BINARY_TS_POS) {
                e.text[MSG_BINARY_TS_POS - 2] = '~';
                e.text[MSG_BINARY_TS_POS - 1] = '\0';
            }
        }
    }
    e.tail_seq = seq;
    vcm_entry_changed();

    if (msg_echo)
        echo(cls, module, number, e.text, "");
}

void msg_info_set(int module, int number, const char *text) { msg_set(MSG_MC_INFO, MSG_DLG_DEFAULT, module, number, text); }
void msg_warning_set(int module, int number, const char *text) { msg_set(MSG_MC_WARNING, MSG_DLG_DEFAULT, module, number, text); }
void msg_error_set(int module, int number, const char *text) { msg_set(MSG_MC_ERROR, MSG_DLG_DEFAULT, module, number, text); }

// The format buffer is larger than the 399 characters an entry keeps, so an overlong result still
// reaches msg_set too long and gets its "~". A 500-character result is passed on as 409
// characters, while 500 is returned. A formatting failure sends an empty message and returns the
// negative value.
int msg_do_printf(int cls, int dialog, int module, int number, const char *format, va_list args)
{
    char text[MSG_FORMAT_BUFFER];
    int len = std::vsnprintf(text, sizeof text, format, args);
    if (len < 0)
        text[0] = '\0';
    msg_set(cls, dialog, module, number, text);
    return len;
}

int msg_printf(int cls, int dialog, int module, int number, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int len = msg_do_printf(cls, dialog, module, number, format, args);
    va_end(args);
    return len;
}

// Each generated function starts and ends its own va_list, because variable arguments can only be
// handed on to msg_do_printf in that form.
#define MSG_CLASS_PRINTF(name, cls)                                                  \
    int name(int module, int number, const char *format, ...)                        \
    {                                                                                \
        va_list args;                                                                \
        va_start(args, format);                                                      \
        int len = msg_do_printf(cls, MSG_DLG_DEFAULT, module, number, format, args); \
        va_end(args);                                                                \
        return len;                                                                  \
    }
MSG_CLASS_PRINTF(msg_info_printf, MSG_MC_INFO)
MSG_CLASS_PRINTF(msg_warning_printf, MSG_MC_WARNING)
MSG_CLASS_PRINTF(msg_error_printf, MSG_MC_ERROR)
#undef MSG_CLASS_PRINTF

int msg_last_error_number() { return msg_last_error_no; }
int msg_last_error_submodule() { return msg_last_submodule; }
bool msg_error_reported() { return msg_error_flag; }

// Locked so that a message from an interrupt cannot land between the three stores and leave a
// number without its flag. The class counters keep their values.
int msg_error_clear()
{
    zk_int_guard lock;
    msg_last_error_no = 0;
    msg_last_submodule = 0;
    msg_error_flag = false;
    return 0;
}

// Restarts numbering at 1 and writing at entry 0. Total and reader count go to zero under one
// lock, so the on-target reader sees nothing unread. Mode, hooks, presets and time-stamp settings
// are kept.
int msg_reset()
{
    zk_int_guard lock;
    msg_last_error_no = 0;
    msg_last_submodule = 0;
    msg_error_flag = false;
    msg_index = 0;
    if (msg_descriptor)
        msg_descriptor->hdr.total_count = 0;
    zkmsg_buffer_out_index = 0;
    zkmsg_buffer_out_count = 0;
    std::memset(msg_class_counter, 0, sizeof msg_class_counter);
    return 0;
}

void msg_read_message_class_counter(uint32_t counters[MSG_MC_COUNT])
{
    // Locked so that the four counts belong to the same moment.
    zk_int_guard lock;
    std::memcpy(counters, msg_class_counter, sizeof msg_class_counter);
}

// Stores the value unchecked, since msg_set treats everything except MSG_MODE_BLOCKING as
// overwrite. Does nothing before the buffer exists.
void msg_mode_set(uint32_t mode)
{
    if (!msg_descriptor)
        return;
    {
        zk_int_guard lock;
        msg_descriptor->hdr.mode = mode;
        // Restarts a full blocking buffer at entry 0, even when the mode set is blocking again.
        if (msg_index >= MSG_BUFFER_ENTRIES)
            msg_index = 0;
    }
    vcm_entry_changed();
}

void msg_error_hook_set(msg_error_hook_fn hook) { msg_error_hook = hook; }
void msg_debug_hook_set(msg_debug_hook_fn hook) { msg_debug_hook = hook; }

void msg_default_dialog_set(int cls, int dialog)
{
    // MSG_DLG_DEFAULT is refused here because msg_set looks the preset up only once; the code
    // would otherwise reach the header word masked to 0xF.
    if (dialog != MSG_DLG_NONE && dialog != MSG_DLG_OKAY) {
        msg_error_set(MSG_SM_HBLIB, 16, "msg_default_dialog_set(): Invalid default dialog specification!");
        board::board_exit(1);
    }
    if (cls < MSG_MC_LOG || cls > MSG_MC_ERROR) {
        msg_error_set(MSG_SM_HBLIB, 17, "msg_default_dialog_set(): Invalid message class specification!");
        return;
    }
    *preset_of(cls) = dialog;
}

// A value that is neither OFF nor BINARY selects ASCII, so 5 behaves like 1.
int msg_timestamp_mode_set(int mode)
{
    int previous = msg_timestamp_enable;
    msg_timestamp_enable = mode == MSG_TIMESTAMP_OFF      ? MSG_TIMESTAMP_OFF
                           : mode == MSG_TIMESTAMP_BINARY ? MSG_TIMESTAMP_BINARY
                                                          : MSG_TIMESTAMP_ASCII;
    return previous;
}

// A null separator keeps the current one. The separator is applied before the digits are checked,
// so it takes effect even when the digits are rejected, reset to 6 and 0 is returned.
int msg_timestamp_format_set(unsigned digits, const char *separator)
{
    if (separator) {
        // Up to three characters; reading four bytes of a shorter text would
        // read past its end, and the bytes after its NUL are never printed.
        char sep[4] = {};
        std::memcpy(sep, separator, strnlen(separator, 3));
        std::memcpy(msg_timestamp_separator, sep, sizeof sep);
    }
    if (digits <= 9) {
        msg_timestamp_digits = digits;
        return 1;
    }
    msg_timestamp_digits = 6;
    return 0;
}

// Splits seconds into hours, minutes and a remainder: 3725.5 gives 1, 2 and 5.5, printed with six
// digits as "01:02:05.500000" plus the separator. Hours are not wrapped at 24. The result is the
// full length, even when the buffer was too small to hold it.
int msg_get_time_string(char *buffer, size_t size, double seconds)
{
    if (!buffer || size == 0)
        return 0;
    long long h = (long long)std::trunc(seconds / 3600.0);
    long long m = (long long)std::trunc((seconds - 3600.0 * double(h)) / 60.0);
    double s = seconds - 3600.0 * double(h) - 60.0 * double(m);
    int digits = int(msg_timestamp_digits <= 9 ? msg_timestamp_digits : 6);
    // Two places for the seconds, the point and the decimals: 6 digits need 9, and with 0 digits
    // there is no point, so 2.
    int width = digits ? digits + 3 : 2;
    int len = std::snprintf(buffer, size, "%02lld:%02lld:%0*.*f%s", h, m, width, digits, s, msg_timestamp_separator);
    buffer[size - 1] = '\0';
    return len < 0 ? int(size - 1) : len;
}

void msg_info()
{
    // Copied under the lock before the first line is sent, because every line below is itself a
    // message and changes the index, the total and the info count. The report is up to 23
    // messages, so it takes most of the 32 entries.
    uint32_t index, total = 0, counters[MSG_MC_COUNT], out_index, out_count;
    {
        zk_int_guard lock;
        index = msg_index;
        if (msg_descriptor)
            total = msg_descriptor->hdr.total_count;
        std::memcpy(counters, msg_class_counter, sizeof counters);
        out_index = zkmsg_buffer_out_index;
        out_count = zkmsg_buffer_out_count;
    }
    msg_buffer *buf = msg_descriptor;
    uint32_t mode = buf ? uint32_t(buf->hdr.mode) : 0;
    uint32_t entries = buf ? uint32_t(buf->hdr.entries) : 0;
    uint32_t text_length = buf ? uint32_t(buf->hdr.text_length) : 0;
    char dashes[88];
    std::memset(dashes, '-', 87);
    dashes[87] = '\0';

    auto line = [](const char *format, auto... args) { msg_info_printf(MSG_SM_HBLIB, 0, format, args...); };
    msg_info_set(MSG_SM_HBLIB, 0, dashes);
    msg_info_set(MSG_SM_HBLIB, 0, "ZKMSG information");
    msg_info_set(MSG_SM_HBLIB, 0, dashes);
    line("Buffer base address:      0x%08X", buf ? board::addr(buf) : 0u);
    line("Buffer size:              %u", entries);
    if (mode == MSG_MODE_BLOCKING)
        msg_info_set(MSG_SM_HBLIB, 0, "Buffer mode:              BLOCKING");
    else if (mode == MSG_MODE_OVERWRITE)
        msg_info_set(MSG_SM_HBLIB, 0, "Buffer mode:              OVERWRITE");
    else
        line("Buffer mode:              unknown (%ud)", mode);
    line("Buffer index:             %u", index);
    line("Message length:           %u", unsigned(MSG_MESSAGE_LENGTH));
    line("Ailgned message length:   %u", text_length);
    line("Total message count:      %u", total);
    line("Log-message count:        %u", counters[MSG_MC_LOG]);
    line("Info-message count:       %u", counters[MSG_MC_INFO]);
    line("Warning-message count:    %u", counters[MSG_MC_WARNING]);
    line("Error-message count:      %u", counters[MSG_MC_ERROR]);
    // Printed as unsigned, so an error number of -1 shows as 4294967295.
    line("Last error number:        %u", uint32_t(msg_last_error_no));
    line("Last error submodule:     %u", uint32_t(msg_last_submodule));
    line("Buffer-out-index:         %u", out_index);
    line("Buffer-out-count:         %u", out_count);
    if (msg_timestamp_enable == MSG_TIMESTAMP_OFF)
        msg_info_set(MSG_SM_HBLIB, 0, "Timestamp mode:           OFF");
    else if (msg_timestamp_enable == MSG_TIMESTAMP_ASCII)
        msg_info_set(MSG_SM_HBLIB, 0, "Timestamp mode:           ASCII");
    else if (msg_timestamp_enable == MSG_TIMESTAMP_BINARY)
        msg_info_set(MSG_SM_HBLIB, 0, "Timestamp mode:           BINARY");
    line("msg_timestamp_separator:  '%s'", msg_timestamp_separator);
    line("msg_timestamp_digits:     %d", int(msg_timestamp_digits));
    // Hook addresses are shown as the board would: 32 bits.
    if (msg_error_hook)
        line("Error-hook:               installed (0x%08X)", uint32_t(reinterpret_cast<uintptr_t>(msg_error_hook)));
    else
        msg_info_set(MSG_SM_HBLIB, 0, "Error-hook:               not installed");
    if (msg_debug_hook)
        line("Debug-hook:               installed (0x%08X)", uint32_t(reinterpret_cast<uintptr_t>(msg_debug_hook)));
    else
        msg_info_set(MSG_SM_HBLIB, 0, "Debug-hook:               not installed");
}

// Hands out a pointer into the ring, not a copy, and does not advance; msg_buffer_quit_next_entry
// does that. The added 1 lets an empty text return 1, distinct from 0 for nothing to read.
int msg_buffer_get_next_entry(msg_buffer_entry **out)
{
    msg_buffer *buf = msg_descriptor;
    if (!buf || buf->hdr.total_count == zkmsg_buffer_out_count) {
        *out = nullptr;
        return 0;
    }
    msg_buffer_entry *e = &buf->entry[zkmsg_buffer_out_index % MSG_BUFFER_ENTRIES];
    // The oldest unread entry is still being filled. The reader stays on it rather than skipping
    // ahead, which keeps messages in order; out is not written in this case.
    if (e->head_seq != e->tail_seq)
        return 0;
    *out = e;
    return int(strnlen(e->text, MSG_TEXT_FIELD - 1)) + 1;
}

// With nothing unread the position stays and 0 is returned. With a total of 5 and a count of 3 the
// count becomes 4 and 1 is returned.
int msg_buffer_quit_next_entry()
{
    msg_buffer *buf = msg_descriptor;
    if (!buf)
        return 0;
    // Under the lock: a message from an interrupt may move the reader too
    // when it overwrites the oldest unread entry.
    zk_int_guard lock;
    uint32_t total = buf->hdr.total_count;
    if (total != zkmsg_buffer_out_count) {
        zkmsg_buffer_out_index = (zkmsg_buffer_out_index + 1) % MSG_BUFFER_ENTRIES;
        zkmsg_buffer_out_count++;
    }
    return int(total - zkmsg_buffer_out_count);
}

int msg_buffer_get_no_of_entries()
{
    if (!msg_descriptor)
        return 0;
    // The unsigned difference stays right when the total wraps past 2^32.
    return int(msg_descriptor->hdr.total_count - zkmsg_buffer_out_count);
}

bool msg_echo_set(bool on)
{
    bool previous = msg_echo;
    msg_echo = on;
    return previous;
}

// Drops the buffer pointer without freeing it, and clearing msg_initialized lets msg_init build a
// new one. The echo setting is left as it is.
void msg_module_clear()
{
    msg_descriptor = nullptr;
    msg_index = 0;
    msg_last_error_no = 0;
    msg_last_submodule = 0;
    std::memset(msg_class_counter, 0, sizeof msg_class_counter);
    zkmsg_buffer_out_index = 0;
    zkmsg_buffer_out_count = 0;
    msg_error_hook = nullptr;
    msg_debug_hook = nullptr;
    msg_dlg_preset_log = MSG_DLG_NONE;
    msg_dlg_preset_info = MSG_DLG_NONE;
    msg_dlg_preset_warning = MSG_DLG_NONE;
    msg_dlg_preset_error = MSG_DLG_OKAY;
    msg_timestamp_enable = MSG_TIMESTAMP_OFF;
    std::memcpy(msg_timestamp_separator, " ", 2);
    msg_timestamp_digits = 6;
    msg_initialized = 0;
    msg_error_flag = false;
}

namespace {
// A fresh board (memory cleared) has no message buffer: the module starts over.
[[maybe_unused]] const bool clear_registered = [] {
    // Runs during static initialization; the constant exists only to give this registration a
    // place to execute.
    board::memory_clear_hook(msg_module_clear);
    return true;
}();
}  // namespace

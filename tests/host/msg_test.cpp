// Message module: the host-visible ring, classes and dialogs, BLOCKING and
// OVERWRITE modes, cutting with "~", time stamps, hooks, the on-target
// reader, and a message from an interrupt between claim and fill.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

class MsgTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // Brings up the board with the time stamps off. A test that needs a running time base
        // starts it through time_at().
        hblib = board_up(
            {.clocks = false, .library = {4, 5, 0, 15, 0, 0}, .time_stamps = false, .host_services = false});
        ASSERT_NE(msg_descriptor, nullptr);
    }
    // The echo switch is a setting of the module that outlives a test, so it is put back to on.
    void TearDown() override { msg_echo_set(true); }

    static msg_buffer &buf() { return *msg_descriptor; }
    static msg_buffer_entry &entry(unsigned n) { return msg_descriptor->entry[n]; }
    static std::string text(unsigned n) { return entry(n).text; }
    static uint32_t total() { return msg_descriptor->hdr.total_count; }
    static uint32_t change_counter()
    {
        // The counter is the first word of the memory registered for the VCM module, stored
        // big-endian. It is looked up anew each time, so the value is current.
        return *static_cast<be32 *>(vcm_memory_ptr_get(vcm_module_find(VCM_ID_VCM, nullptr)));
    }
    static void write(int count, int cls = MSG_MC_INFO)
    {
        // The number counts from 0 and the text from 1: the 33rd message has the number 32 and the
        // text "message 33". Both start over with each call.
        for (int i = 0; i < count; i++)
            msg_printf(cls, MSG_DLG_DEFAULT, MSG_SM_HBLIB, i, "message %d", i + 1);
    }
    // Puts the time base at `seconds` with the time-stamp module running.
    static void time_at(double seconds)
    {
        ts_init(0);
        // Converts seconds to time base ticks: 3725.5 seconds are 3725.5 times the rate.
        board::time_advance(uint64_t(seconds * double(board::time_rate())));
    }

    vcm_module_entry *hblib = nullptr;
};

TEST_F(MsgTest, InitPublishesTheBufferAndRegisters)
{
    // The host finds the buffer through this offset from the start of the global memory, not
    // through an address.
    EXPECT_EQ(zk7310_cfg_section->__cfg_msg_offs, board::addr(msg_descriptor) - 0x03000000u);
    EXPECT_EQ(buf().hdr.mode, MSG_MODE_OVERWRITE);
    EXPECT_EQ(buf().hdr.entries, 32u);
    EXPECT_EQ(buf().hdr.text_length, 404u);
    EXPECT_EQ(total(), 0u);

    vcm_module_entry *e = vcm_module_find(VCM_ID_MESSAGE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Message Module");
    EXPECT_EQ(e->version_high, 0x0105000Fu);
    EXPECT_EQ(e->status, VCM_STATUS_RUNNING);
    EXPECT_EQ(hblib->child, vcm_offset(e));
    EXPECT_EQ(vcm_memory_ptr_get(e), msg_descriptor);
    EXPECT_EQ(e->mem_length, 13456u);

    msg_buffer *first = msg_descriptor;
    // A second call must neither allocate another buffer, which the pointer shows, nor register
    // the module again, which the count of 7 shows.
    msg_init();  // once only
    EXPECT_EQ(msg_descriptor, first);
    EXPECT_EQ(zk7310_cfg_section->__cfg_vcm_num_modules, 7u);  // 1001, four firmware entries, 0x1105, 0x1111
}

TEST_F(MsgTest, InitWithoutGlobalMemoryEndsTheImage)
{
    // Makes the module forget its buffer. Otherwise msg_init() would return early and not reach
    // the failing allocation.
    msg_module_clear();
    heap_fail_nth_alloc(1);
    EXPECT_BOARD_EXIT(msg_init(), 1);
    heap_fail_nth_alloc(0);
    // No offset is published when there is no buffer, so the host is not led to memory that holds
    // no messages.
    EXPECT_EQ(zk7310_cfg_section->__cfg_msg_offs, 0u);
}

TEST_F(MsgTest, FirstMessageLandsInEntryZeroWithSequenceOne)
{
    msg_info_set(MSG_SM_HBLIB, 200, "Zk7310 initialization completed");
    EXPECT_EQ(entry(0).head_seq, 1u);
    EXPECT_EQ(entry(0).tail_seq, 1u);
    // The class stands at bit 24, the dialog at bit 20 and the submodule at bit 8: here 1 for
    // info, 0 for no dialog and 5 for the library.
    EXPECT_EQ(entry(0).header, 0x10000000u | 1u << 24 | 0u << 20 | 5u << 8 | 0x83u);
    EXPECT_EQ(entry(0).msg_no, 200u);
    EXPECT_EQ(text(0), "Zk7310 initialization completed");
    EXPECT_EQ(total(), 1u);
    EXPECT_EQ(msg_index, 1u);

    msg_error_set(MSG_SM_FRAME, 12, "Task Overrun: Program cannot be executed in real-time.");
    // The same layout with class 3, dialog 2 and submodule 1. The dialog was not passed in: it is
    // the default of the error class.
    EXPECT_EQ(entry(1).header, 0x10000000u | 3u << 24 | 2u << 20 | 1u << 8 | 0x83u);  // error default: dialog 2
    EXPECT_EQ(msg_last_error_number(), 12);
    EXPECT_EQ(msg_last_error_submodule(), 1);
}

TEST_F(MsgTest, EveryMessageBumpsTheChangeCounter)
{
    uint32_t c = change_counter();
    write(3);
    EXPECT_EQ(change_counter(), c + 3);
    msg_mode_set(MSG_MODE_BLOCKING);
    // Changing the mode also alters what the host sees, so it counts as a change like a message
    // does.
    EXPECT_EQ(change_counter(), c + 4);
}

TEST_F(MsgTest, ThirtyThirdMessageInOverwriteMode)
{
    write(33);
    // (33 - 1) % 32 = 0, so the first entry is reused while entry 1 still holds message 2. Equal
    // numbers at head and tail mark the entry as complete.
    EXPECT_EQ(entry(0).head_seq, 33u);
    EXPECT_EQ(entry(0).tail_seq, 33u);
    EXPECT_EQ(text(0), "message 33");
    EXPECT_EQ(entry(1).head_seq, 2u);
    EXPECT_EQ(total(), 33u);
}

TEST_F(MsgTest, ThirtyThirdMessageInBlockingMode)
{
    msg_mode_set(MSG_MODE_BLOCKING);
    write(33, MSG_MC_ERROR);
    EXPECT_EQ(total(), 32u);
    EXPECT_EQ(entry(0).head_seq, 1u);
    EXPECT_EQ(entry(31).head_seq, 32u);
    uint32_t counters[4];
    msg_read_message_class_counter(counters);
    EXPECT_EQ(counters[MSG_MC_ERROR], 32u);  // the dropped one changes nothing
    // The numbers run from 0 to 32 and the last was dropped, so the last stored error is 31.
    EXPECT_EQ(msg_last_error_number(), 31);

    msg_mode_set(MSG_MODE_BLOCKING);  // index at the end: writing restarts at entry 0
    msg_info_set(MSG_SM_HBLIB, 1, "after mode set");
    // Setting the mode rewinds only the write index. The sequence goes on at 33, so a reader can
    // tell the new entry from the old one.
    EXPECT_EQ(entry(0).head_seq, 33u);
    EXPECT_EQ(text(0), "after mode set");

    msg_reset();
    msg_info_set(MSG_SM_HBLIB, 1, "after reset");
    // A reset also restarts the sequence at 1. Entry 1 still shows the old 2, so the total count
    // and not the entries tells what is valid.
    EXPECT_EQ(entry(0).head_seq, 1u);
    EXPECT_EQ(entry(1).head_seq, 2u);  // entries are left as they were
}

TEST_F(MsgTest, FortyMessagesLeaveThirtyTwoUnread)
{
    write(40);
    EXPECT_EQ(msg_buffer_get_no_of_entries(), 32);
    // 40 written minus 32 kept makes 8 overwritten before they were read. The reader skips them
    // and goes on with the oldest one left, in entry 8.
    EXPECT_EQ(zkmsg_buffer_out_count, 8u);
    EXPECT_EQ(zkmsg_buffer_out_index, 8u);

    msg_buffer_entry *e = nullptr;
    // The length includes the terminator. Fetching alone does not consume the entry: only the quit
    // call moves on, and it returns how many are left.
    EXPECT_EQ(msg_buffer_get_next_entry(&e), int(std::strlen("message 9")) + 1);
    EXPECT_EQ(e, &entry(8));
    EXPECT_EQ(msg_buffer_quit_next_entry(), 31);
}

TEST_F(MsgTest, ReaderSeesNothingIncompleteOrEmpty)
{
    // Preset to a known entry, so that a pointer set to null can be told from one left alone.
    msg_buffer_entry *e = &entry(5);
    EXPECT_EQ(msg_buffer_get_next_entry(&e), 0);
    EXPECT_EQ(e, nullptr);  // nothing unread

    msg_info_set(MSG_SM_HBLIB, 0, "");
    e = &entry(5);
    // The head already says 1, so the entry is announced but not finished. The reader must wait
    // and not take half a message.
    entry(0).tail_seq = 0;  // as if still being written
    EXPECT_EQ(msg_buffer_get_next_entry(&e), 0);
    EXPECT_EQ(e, &entry(5));  // left unchanged
    entry(0).tail_seq = 1;
    // An empty text still returns 1 for its terminator, which keeps it apart from 0 for no
    // message.
    EXPECT_EQ(msg_buffer_get_next_entry(&e), 1);  // empty text
    EXPECT_EQ(msg_buffer_quit_next_entry(), 0);
    EXPECT_EQ(msg_buffer_quit_next_entry(), 0);  // nothing left: no move
    EXPECT_EQ(zkmsg_buffer_out_count, 1u);
}

// Stored texts by time-stamp mode and length. `kept` characters of the text
// stand in the field, followed by "~" when cut.
TEST_F(MsgTest, LongTextsAreCutWithTilde)
{
    // The field holds 400 characters with the terminator, so 399 fit. A longer text keeps 398 and
    // gets "~" as the 399th. A binary stamp takes 8 bytes off the field, so 391 fit and a cut one
    // keeps 390.
    struct {
        int mode;
        size_t length, kept;
        bool tilde;
    } cases[] = {
        {MSG_TIMESTAMP_OFF, 398, 398, false},    {MSG_TIMESTAMP_OFF, 399, 399, false},
        {MSG_TIMESTAMP_OFF, 400, 398, true},     {MSG_TIMESTAMP_OFF, 1000, 398, true},
        {MSG_TIMESTAMP_BINARY, 391, 391, false}, {MSG_TIMESTAMP_BINARY, 392, 390, true},
        {MSG_TIMESTAMP_BINARY, 400, 390, true},
    };
    for (auto &c : cases) {
        msg_timestamp_mode_set(c.mode);
        std::string t(c.length, 'x');
        // A running alphabet instead of one repeated letter, so a text cut or copied at the wrong
        // place would differ.
        for (size_t i = 0; i < c.length; i++)
            t[i] = char('a' + i % 26);
        msg_info_set(MSG_SM_HBLIB, 1, t.c_str());
        unsigned n = (total() - 1) % 32;
        std::string want = t.substr(0, c.kept) + (c.tilde ? "~" : "");
        EXPECT_EQ(text(n), want) << "mode " << c.mode << ", " << c.length << " characters";
    }
}

TEST_F(MsgTest, AsciiTimePrefix)
{
    msg_timestamp_mode_set(MSG_TIMESTAMP_ASCII);
    // 1 hour, 2 minutes and 5.5 seconds, which gives every part of the time a different value.
    time_at(3725.5);
    msg_info_set(MSG_SM_HBLIB, 1, "hello");
    EXPECT_EQ(text(0), "01:02:05.500000 hello");

    // prefix of 16 characters: 383 more fit, 384 are cut at position 398
    std::string fits(383, 'f'), cut(384, 'c');
    msg_info_set(MSG_SM_HBLIB, 2, fits.c_str());
    EXPECT_EQ(text(1), "01:02:05.500000 " + fits);
    msg_info_set(MSG_SM_HBLIB, 3, cut.c_str());
    // 16 characters of prefix and 382 of text fill positions 0 to 397. The prefix is kept whole
    // and the text pays for it.
    EXPECT_EQ(text(2), "01:02:05.500000 " + cut.substr(0, 382) + "~");
    EXPECT_EQ(entry(2).text[398], '~');
    EXPECT_EQ(entry(2).text[399], '\0');
}

TEST_F(MsgTest, BinaryTimeStampAtEntryOffset408)
{
    msg_timestamp_mode_set(MSG_TIMESTAMP_BINARY);
    time_at(3725.5);
    msg_info_set(MSG_SM_HBLIB, 1, "stamped");
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&entry(0));
    // The stamp is a double in big-endian order, so it is loaded as an integer first and its bits
    // are then copied into the double.
    uint64_t bits = load_be64(raw + 408);
    double t;
    std::memcpy(&t, &bits, sizeof t);
    // The time goes through whole ticks, so it is compared with a small tolerance.
    EXPECT_NEAR(t, 3725.5, 1e-6);
    EXPECT_EQ(text(0), "stamped");
}

TEST_F(MsgTest, TimeStringFormats)
{
    struct {
        double seconds;
        unsigned digits;
        const char *separator;
        const char *text;
    } cases[] = {
        {3725.5, 6, " ", "01:02:05.500000 "},
        {3725.5, 3, ": ", "01:02:05.500: "},
        {3725.25, 0, "", "01:02:05"},
        {59.0, 9, "|", "00:00:59.000000000|"},
        {90000.0, 1, " ", "25:00:00.0 "},
    };
    // Zero digits also drop the decimal point, so 3725.25 ends in 05. Hours do not wrap at a day:
    // 90000 / 3600 gives 25.
    for (auto &c : cases) {
        msg_timestamp_format_set(c.digits, c.separator);
        char b[MSG_TIME_STRING];
        EXPECT_EQ(msg_get_time_string(b, sizeof b, c.seconds), int(std::strlen(c.text)));
        EXPECT_STREQ(b, c.text);
    }
    // The format is global, so the default is restored before the next check and for later tests.
    msg_timestamp_format_set(6, " ");
    char small[8];
    // As with snprintf, the result is the length of the full string, while only 7 characters and
    // the terminator are stored. A caller detects a cut by comparing it with the buffer size.
    EXPECT_EQ(msg_get_time_string(small, sizeof small, 3725.5), 16);  // the formatter's length
    EXPECT_STREQ(small, "01:02:0");
}

TEST_F(MsgTest, TimeStampSettings)
{
    // 12 digits and a null separator are both turned down with 0, and the previous settings stay.
    EXPECT_EQ(msg_timestamp_format_set(12, nullptr), 0);
    EXPECT_EQ(msg_timestamp_digits, 6u);
    EXPECT_STREQ(msg_timestamp_separator, " ");
    EXPECT_EQ(msg_timestamp_format_set(2, "abcdef"), 1);
    EXPECT_EQ(msg_timestamp_digits, 2u);
    // The separator is limited to three characters, and a longer one is cut without being refused.
    EXPECT_STREQ(msg_timestamp_separator, "abc");

    // The setter returns the mode before the call, so each line also shows what the previous one
    // selected: 5 became ASCII and 0xA00A became BINARY.
    EXPECT_EQ(msg_timestamp_mode_set(5), MSG_TIMESTAMP_OFF);
    EXPECT_EQ(msg_timestamp_enable, MSG_TIMESTAMP_ASCII);
    EXPECT_EQ(msg_timestamp_mode_set(0xA00A), MSG_TIMESTAMP_ASCII);
    EXPECT_EQ(msg_timestamp_mode_set(0), MSG_TIMESTAMP_BINARY);
}

// The hooks are plain functions without a context argument, so the tests set their answers through
// these variables.
int error_hook_answer, debug_hook_answer;
int debug_hook_dialog;
int error_hook(int, int) { return error_hook_answer; }
int debug_hook(int, int dialog, int, int, const char *)
{
    debug_hook_dialog = dialog;
    return debug_hook_answer;
}

TEST_F(MsgTest, HooksVetoMessages)
{
    msg_error_set(MSG_SM_HBLIB, 7, "kept");
    error_hook_answer = 0;
    msg_error_hook_set(error_hook);
    msg_error_set(MSG_SM_HBLIB, 8, "vetoed");
    msg_info_set(MSG_SM_HBLIB, 9, "info passes");
    // Only "kept" and "info passes" are counted. The error hook is not asked about an info
    // message, and a vetoed error does not replace the last error number, 7.
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(msg_last_error_number(), 7);

    // The answers are ANDed bitwise: 2 AND 1 is 0.
    error_hook_answer = 1;
    debug_hook_answer = 2;
    msg_debug_hook_set(debug_hook);
    msg_error_set(MSG_SM_HBLIB, 10, "2 & 1");
    // Both answers are nonzero, but they have no bit in common, so the message is dropped. A hook
    // that agrees should return 1.
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(debug_hook_dialog, MSG_DLG_DEFAULT);  // the hook sees the dialog as given

    debug_hook_answer = 0;
    // The debug hook is asked for all four classes, not just for errors.
    for (int cls = 0; cls < 4; cls++)
        msg_set(cls, 0, MSG_SM_HBLIB, 11, "vetoed");
    EXPECT_EQ(total(), 2u);
    debug_hook_answer = 1;
    msg_warning_set(MSG_SM_HBLIB, 12, "passes");
    EXPECT_EQ(total(), 3u);
}

TEST_F(MsgTest, InvalidClassOrDialogEndsTheImage)
{
    // Classes run from 0 to 3. Before the image ends, the module reports the mistake under its own
    // submodule 5 and not under that of the caller, which was 1.
    EXPECT_BOARD_EXIT(msg_set(4, 0, MSG_SM_FRAME, 1, "x"), 1);
    EXPECT_EQ(text(0), "Message Module: Invalid message class specification!");
    EXPECT_EQ(msg_last_error_number(), 19);
    EXPECT_EQ(msg_last_error_submodule(), 5);

    // The class is valid here, so the dialog check is the one that ends the image.
    EXPECT_BOARD_EXIT(msg_set(1, 1, MSG_SM_FRAME, 1, "x"), 1);
    EXPECT_EQ(text(1), "Message Module: Invalid dialog specification!");
    EXPECT_EQ(msg_last_error_number(), 18);
}

TEST_F(MsgTest, DefaultDialogs)
{
    msg_default_dialog_set(MSG_MC_WARNING, MSG_DLG_OKAY);
    msg_warning_set(MSG_SM_HBLIB, 1, "with dialog");
    EXPECT_EQ(msg_header_dialog(entry(0).header), 2u);

    // A wrong class is only reported and the call returns, while a wrong dialog below ends the
    // image.
    msg_default_dialog_set(7, MSG_DLG_NONE);  // error 17, nothing else
    EXPECT_EQ(text(1), "msg_default_dialog_set(): Invalid message class specification!");
    EXPECT_EQ(msg_last_error_number(), 17);

    EXPECT_BOARD_EXIT(msg_default_dialog_set(MSG_MC_INFO, 1), 1);
    EXPECT_EQ(text(2), "msg_default_dialog_set(): Invalid default dialog specification!");
}

TEST_F(MsgTest, PrintfReturnsTheFullLengthWhenCut)
{
    std::string long_text(500, 'p');
    // The result is the formatted length, 500 + 1, although only 398 characters and the "~" are
    // stored.
    EXPECT_EQ(msg_error_printf(MSG_SM_HBLIB, 3, "%s!", long_text.c_str()), 501);
    EXPECT_EQ(text(0), long_text.substr(0, 398) + "~");
    EXPECT_EQ(msg_info_printf(MSG_SM_HBLIB, 4, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(text(1), "42-x");
}

TEST_F(MsgTest, ResetAndCounters)
{
    write(2, MSG_MC_LOG);
    write(3, MSG_MC_WARNING);
    write(1, MSG_MC_ERROR);
    uint32_t counters[4];
    // The array is indexed by class: log, info, warning, error. It must have room for four
    // counters.
    msg_read_message_class_counter(counters);
    EXPECT_EQ(counters[0], 2u);
    EXPECT_EQ(counters[1], 0u);
    EXPECT_EQ(counters[2], 3u);
    EXPECT_EQ(counters[3], 1u);

    EXPECT_EQ(msg_reset(), 0);
    msg_read_message_class_counter(counters);
    EXPECT_EQ(counters[0] + counters[1] + counters[2] + counters[3], 0u);
    EXPECT_EQ(total(), 0u);
    EXPECT_EQ(msg_index, 0u);
    EXPECT_EQ(msg_last_error_number(), 0);
    // Six messages were written by three calls, and the last call started counting again, so entry
    // 5 holds "message 1".
    EXPECT_EQ(text(5), "message 1");  // entries stay
}

// Error number 0 is a valid number: only the flag can tell that an error came.
TEST_F(MsgTest, ErrorNumberedZeroStillCounts)
{
    EXPECT_FALSE(msg_error_reported());
    msg_error_set(MSG_SM_GENERIC, 0, " out of memory during remote procedure call (malloc) ");
    EXPECT_EQ(msg_last_error_number(), 0);
    EXPECT_TRUE(msg_error_reported());
    // Clearing and resetting both drop the flag. A new error is set in between so that each is
    // tested on its own.
    EXPECT_EQ(msg_error_clear(), 0);
    EXPECT_FALSE(msg_error_reported());
    msg_error_set(MSG_SM_GENERIC, 0, "again");
    msg_reset();
    EXPECT_FALSE(msg_error_reported());
}

// The host may write any mode word; the write index must stay in the ring.
TEST_F(MsgTest, HostWrittenModeKeepsIndexInTheRing)
{
    // An unknown mode behaves like OVERWRITE: all 40 are counted and the last lands in (40 - 1) %
    // 32 = 7.
    buf().hdr.mode = 7;
    write(40);
    EXPECT_EQ(total(), 40u);
    EXPECT_EQ(entry(7).head_seq, 40u);
    EXPECT_LT(msg_index, 32u);

    // BLOCKING at its end, then the host flips the word to OVERWRITE itself
    msg_reset();
    // Written directly and not through msg_mode_set(), which would have moved the index as well.
    buf().hdr.mode = MSG_MODE_BLOCKING;
    write(32);
    EXPECT_EQ(msg_index, 32u);
    // The index is 32, one past the last entry, and nobody has rewound it. The next message must
    // wrap to 0 before it stores anything.
    buf().hdr.mode = MSG_MODE_OVERWRITE;
    msg_info_set(MSG_SM_HBLIB, 1, "wraps");
    EXPECT_EQ(entry(0).head_seq, 33u);
    EXPECT_EQ(msg_index, 1u);
}

// A message from an interrupt taken when the claim's lock ends: the claimed
// entry is not filled yet, the interrupt's message completes first, and a
// full BLOCKING buffer stays full for both writers.
struct irq_probe {
    // The head number of the outer message's entry as the interrupt finds it, which tells how far
    // the outer writer had come.
    uint32_t outer_head_seen = 0;
    uint32_t total_before = 0;
    bool ran = false;
} probe;
// Which entry the outer message will claim. The test sets it before sending.
unsigned probe_outer_entry;

void irq_message()
{
    // The request is withdrawn first. If the level stayed up, the interrupt would be taken again
    // as soon as it is enabled.
    board::cpu_set_external_level(false);
    probe.ran = true;
    probe.outer_head_seen = msg_descriptor->entry[probe_outer_entry].head_seq;
    msg_warning_set(MSG_SM_RTKERNEL, 99, "from the interrupt");
}
int raise_irq(int, int, int, int number, const char *)
{
    // The debug hook sees every message, including the one sent by the interrupt. Without this
    // test that one would raise the next interrupt, and so on.
    if (number == 1000)  // only for the outer message
        board::cpu_set_external_level(true);
    return 1;
}

TEST_F(MsgTest, InterruptBetweenClaimAndFill)
{
    // The handler is installed before external interrupts are enabled, so that none can arrive
    // without one.
    board::cpu_set_entry(board::vector::external, irq_message);
    board::msr_write(board::msr_read() | board::MSR_EE);
    msg_debug_hook_set(raise_irq);

    // Fills entries 0 to 4, so the outer message takes entry 5.
    write(5);
    probe = {};
    probe_outer_entry = 5;
    msg_info_set(MSG_SM_HBLIB, 1000, "outer");
    ASSERT_TRUE(probe.ran);
    // The entry is marked as taken but carries no valid number yet, so a reader does not mistake
    // its old contents for the new message.
    EXPECT_EQ(probe.outer_head_seen, MSG_SEQ_CLAIMED);
    EXPECT_EQ(entry(5).head_seq, 6u);
    EXPECT_EQ(text(5), "outer");
    // The interrupt's message is finished first but has the higher number, because numbers follow
    // the order of claiming.
    EXPECT_EQ(entry(6).head_seq, 7u);
    EXPECT_EQ(text(6), "from the interrupt");

    // BLOCKING with one entry left: the outer writer takes it, the interrupt's is dropped.
    msg_reset();
    msg_mode_set(MSG_MODE_BLOCKING);
    // Leaves only entry 31 free. The outer writer claims it before the interrupt runs, so there is
    // nothing left for the second message.
    write(31);
    probe = {};
    probe_outer_entry = 31;
    msg_info_set(MSG_SM_HBLIB, 1000, "last one");
    ASSERT_TRUE(probe.ran);
    EXPECT_EQ(text(31), "last one");
    EXPECT_EQ(total(), 32u);
    EXPECT_EQ(msg_index, 32u);
    uint32_t counters[4];
    msg_read_message_class_counter(counters);
    // A dropped message is not counted in its class either, so the counters agree with the total.
    EXPECT_EQ(counters[MSG_MC_WARNING], 0u);
    board::msr_write(board::msr_read() & ~board::MSR_EE);
}

std::vector<std::string> seen_texts;
int collect(int, int, int, int, const char *text)
{
    // Stores a copy of the text, so the list does not depend on how long the sender's buffer
    // lives.
    seen_texts.push_back(text);
    return 1;
}

TEST_F(MsgTest, InfoReportsTheModuleState)
{
    write(3);
    buf().hdr.mode = 5;
    // The list is global, and the hook is installed only now, so it holds just the lines of
    // msg_info() and not the three messages before.
    seen_texts.clear();
    msg_debug_hook_set(collect);
    msg_info();
    msg_debug_hook_set(nullptr);
    ASSERT_EQ(seen_texts.size(), 23u);
    EXPECT_EQ(seen_texts[0], std::string(87, '-'));
    EXPECT_EQ(seen_texts[1], "ZKMSG information");
    EXPECT_EQ(seen_texts[2], std::string(87, '-'));
    char base[48];
    std::snprintf(base, sizeof base, "Buffer base address:      0x%08X", board::addr(msg_descriptor));
    EXPECT_EQ(seen_texts[3], base);
    EXPECT_EQ(seen_texts[4], "Buffer size:              32");
    EXPECT_EQ(seen_texts[5], "Buffer mode:              unknown (5d)");
    // Six lines have already gone out as messages, yet the index is still 3. The values must
    // therefore be read before the first line is written, or the report would count itself.
    EXPECT_EQ(seen_texts[6], "Buffer index:             3");
    EXPECT_EQ(seen_texts[7], "Message length:           400");
    // The spelling is that of the module's own text and has to match it exactly.
    EXPECT_EQ(seen_texts[8], "Ailgned message length:   404");
    EXPECT_EQ(seen_texts[9], "Total message count:      3");
    EXPECT_EQ(seen_texts[11], "Info-message count:       3");
    EXPECT_EQ(seen_texts[17], "Buffer-out-count:         0");
    EXPECT_EQ(seen_texts[18], "Timestamp mode:           OFF");
    EXPECT_EQ(seen_texts[19], "msg_timestamp_separator:  ' '");
    EXPECT_EQ(seen_texts[20], "msg_timestamp_digits:     6");
    EXPECT_EQ(seen_texts[21], "Error-hook:               not installed");
    // Looks for the prefix at position 0 only, because the address of the hook that follows
    // differs between builds.
    EXPECT_EQ(seen_texts[22].rfind("Debug-hook:               installed (0x", 0), 0u);
}

TEST_F(MsgTest, EachMessageIsEchoedOnOneLine)
{
    msg_echo_set(true);
    // The capture starts after the echo is switched on and ends before it is switched off, so it
    // covers just the two messages.
    testing::internal::CaptureStdout();
    msg_warning_set(MSG_SM_SERIAL, 7, "serial: hello");
    msg_error_printf(MSG_SM_FRAME, 501, "SimStruct error: %s", "bad");
    std::string out = testing::internal::GetCapturedStdout();
    msg_echo_set(false);
    // The comparison starts at the closing bracket and leaves what stands before it open. The
    // submodule is padded to the right and the number to the left, so the texts line up.
    EXPECT_NE(out.find("] WARNING  29/7     serial: hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] ERROR     1/501   SimStruct error: bad\n"), std::string::npos) << out;
    // Two messages must give exactly two line ends, so neither is split or followed by an empty
    // line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace

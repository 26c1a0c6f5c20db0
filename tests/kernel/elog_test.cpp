/*
 * Exercises the event log from both ends: the kernel side, which logs into two rings, and the host
 * side, which reads two store buffers in global memory. Records go through elog_log_event into the
 * active ring, and elog_service copies that ring to its store and picks up the host's requests. A
 * test plays the host by writing fields of the information structure and then calling
 * elog_service. Ring pointer, index and category mask are globals of the log, so the fixture
 * clears the module registry and starts the log anew for each test.
 */
#include "support/msg_capture.h"
#include "kernel/elog.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

std::vector<captured_msg> &elog_msgs = captured_msgs();


// The order matters: CategoryMaskSelectsEvents logs the codes in this sequence and expects the
// ones that pass in the same sequence.
const uint32_t all_codes[] = {ELOG_TS, ELOG_TE, ELOG_TR, ELOG_OD, ELOG_DLV, ELOG_IS, ELOG_IE,
                              ELOG_ES, ELOG_DS, ELOG_EI, ELOG_LI, ELOG_SS, ELOG_SE};

// Time stamps and the event log started as board initialisation starts them.
class ElogTest : public BoardTest {
protected:
    // The information structure is looked up only after elog_init has succeeded. A failing
    // ASSERT_EQ leaves SetUp early, and the test body is then not run with a null info.
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        msg_capture_start();
        board_up({.messages = false, .host_services = false});
        ASSERT_EQ(elog_init(), 0);
        info = elog_info_struct_ptr;
    }

    // The structure holds the store as a board address, which has to be translated before the test
    // can read through it.
    elog_event *store(unsigned i) { return board::unchecked<elog_event>(info->store[i]); }
    // An empty record is not all zeros: both time words and seq2 are all ones. That tells it from
    // the first real record, where seq and seq2 are both 0.
    static bool empty(const elog_event &e)
    {
        return e.seq == 0 && e.mat == 0xFFFFFFFFu && e.mit == 0xFFFFFFFFu && e.code == 0 && e.arg1 == 0 &&
               e.arg2 == 0 && e.seq2 == 0xFFFFFFFFu;
    }
    // Counts records written, not records held: after 65 events in wrap mode it is 65 although the
    // ring has 64 places.
    uint32_t logged() const { return elog_event_count; }

    elog_info *info = nullptr;
};

TEST_F(ElogTest, InitPublishesTheInformationStructure)
{
    vcm_module_entry *e = vcm_module_find(VCM_ID_ELOG, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Event Logging Module");
    EXPECT_EQ(vcm_version_get(e).high, vcm_version_high_word(3, 1, 4, 15));
    EXPECT_EQ(vcm_module_status_get(e), VCM_STATUS_RUNNING);
    EXPECT_EQ(vcm_memory_ptr_get(e), info);
    EXPECT_EQ(e->mem_length, 60u);

    EXPECT_EQ(info->store0, info->store[0]);
    EXPECT_NE(info->store[0], info->store[1]);
    EXPECT_EQ(info->records, 64u);
    EXPECT_EQ(info->display_table, 0u);
    EXPECT_EQ(info->event_table, 0u);
    EXPECT_EQ(info->label_size, 32u);
    EXPECT_EQ(info->name_size, 4u);
    EXPECT_EQ(info->active, 0u);
    EXPECT_EQ(elog_store_num, 224u);
    EXPECT_EQ(elog_store_addr, store(0));
    for (unsigned r = 0; r < 2; r++)
        for (unsigned i = 0; i < 64; i++) {
            ASSERT_TRUE(empty(elog_buffers_ptr[r][i]));
            ASSERT_TRUE(empty(store(r)[i]));
        }
    // host-visible: the store buffers lie in global memory
    EXPECT_TRUE(board::range_ok(info->store[1], 1792, board::WRITE));
    EXPECT_GE(uint32_t(info->store[1]), uint32_t(board::GLOBAL_BASE));

    // A mark in the ring: a second elog_init that emptied the buffers would wipe the 5.
    elog_buffers_ptr[0][0].arg1 = 5;
    EXPECT_EQ(elog_init(), 1) << "a second start changes nothing";
    EXPECT_EQ(elog_buffers_ptr[0][0].arg1, 5u);
    // Searching on from the entry already found must give nothing, so the second start has not
    // registered the module twice.
    EXPECT_EQ(vcm_module_find(VCM_ID_ELOG, e), nullptr);
}

TEST_F(ElogTest, RecordHoldsSequenceTimeCodeAndArguments)
{
    elog_category_write(ELOG_CAT_TASK);
    // A known time base makes the record predictable: the upper word must turn up in mat and the
    // lower word in mit.
    board::tb_write_upper(2);
    board::tb_write_lower(1234);
    elog_log_event(ELOG_TS, 7, 3);
    const elog_event &r = elog_buffers_ptr[0][0];
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.seq2, 0u);
    EXPECT_EQ(r.mat, 2u);
    EXPECT_EQ(r.mit, 1234u);
    EXPECT_EQ(r.code, ELOG_TS);
    EXPECT_EQ(r.arg1, 7u);
    EXPECT_EQ(r.arg2, 3u);
    // Reads the bytes as the host would. The code follows seq, mat and mit, hence offset 12, and
    // 0x100 must lie there as 00 00 01 00.
    const auto *raw = reinterpret_cast<const uint8_t *>(&r);
    EXPECT_EQ(load_be32(raw + 12), 0x100u) << "big-endian for the host";
    EXPECT_EQ(elog_buffer_index, 1u);
    EXPECT_EQ(logged(), 1u);
}

TEST_F(ElogTest, CategoryMaskSelectsEvents)
{
    struct row {
        uint32_t mask;
        std::vector<uint32_t> expect;
    };
    // A code passes when it shares a bit with the mask. ELOG_TS is 0x100, so mask 0x100 takes it
    // and mask 0x1 does not, while ELOG_TE passes with either.
    const row rows[] = {
        {0x100, {ELOG_TS, ELOG_TE}},
        {0x1, {ELOG_TE, ELOG_OD, ELOG_DLV, ELOG_IE, ELOG_DS, ELOG_LI, ELOG_SE}},
        {ELOG_CAT_ISR | ELOG_CAT_SEQUENCE, {ELOG_IS, ELOG_IE, ELOG_SS, ELOG_SE}},
        {0, {}},
    };
    for (const row &r : rows) {
        // Setting the offset empties the active ring and puts the index back to 0. Without it the
        // records of the row before would be counted again.
        elog_set_timebase_offset(0.0);
        elog_category_write(r.mask);
        for (uint32_t code : all_codes)
            elog_log_event(code, 0, 0);
        std::vector<uint32_t> got;
        // The index serves as the record count here because at most 13 events are logged, so the
        // ring of 64 cannot wrap.
        for (uint32_t i = 0; i < elog_buffer_index; i++)
            got.push_back(elog_buffers_ptr[0][i].code);
        EXPECT_EQ(got, r.expect) << "mask " << r.mask;
    }
}

TEST_F(ElogTest, WrapModeOverwritesTheFirstRecord)
{
    elog_category_write(ELOG_CAT_READY);
    // One event more than the ring holds: number 64 lands in place 0, place 1 still has number 1,
    // and the next write goes to place 1.
    for (uint32_t i = 0; i < 65; i++)
        elog_log_event(ELOG_TR, i, 0);
    EXPECT_EQ(elog_buffers_ptr[0][0].seq, 64u);
    EXPECT_EQ(elog_buffers_ptr[0][0].arg1, 64u);
    EXPECT_EQ(elog_buffers_ptr[0][1].seq, 1u);
    EXPECT_EQ(elog_buffer_index, 1u);
    EXPECT_EQ(logged(), 65u);
}

TEST_F(ElogTest, StopModeKeepsTheFirstSixtyFourUntilATimeBaseReset)
{
    // The return value is the mode that was set before, 0 here for wrap mode.
    EXPECT_EQ(elog_buffer_mode_set(1), 0);
    elog_category_write(ELOG_CAT_READY);
    // The last six of the 70 events are dropped, and the event count stops at 64 with them.
    for (uint32_t i = 0; i < 70; i++)
        elog_log_event(ELOG_TR, i, 0);
    EXPECT_EQ(elog_buffer_index, 64u);
    EXPECT_EQ(logged(), 64u);
    EXPECT_EQ(elog_buffers_ptr[0][63].arg1, 63u);
    EXPECT_EQ(elog_buffers_ptr[0][0].arg1, 0u);

    // The reset of the time stamps reaches the log too and empties the active ring, which makes
    // room again in stop mode. The next record gets number 64, so the six dropped events used up
    // no sequence numbers.
    ts_reset();
    EXPECT_EQ(elog_buffer_index, 0u);
    EXPECT_TRUE(empty(elog_buffers_ptr[0][0]));
    elog_log_event(ELOG_TR, 99, 0);
    EXPECT_EQ(elog_buffers_ptr[0][0].arg1, 99u);
    EXPECT_EQ(elog_buffers_ptr[0][0].seq, 64u) << "sequence numbers run on";
}

TEST_F(ElogTest, FullRingSwitchedToWrapModeStartsOver)
{
    elog_buffer_mode_set(1);
    elog_category_write(ELOG_CAT_READY);
    for (uint32_t i = 0; i < 64; i++)
        elog_log_event(ELOG_TR, i, 0);
    // The index stands at 64, one past the last place. After the change to wrap mode the next
    // record must go to place 0 and not behind the ring.
    EXPECT_EQ(elog_buffer_mode_set(0), 1);
    elog_log_event(ELOG_TR, 500, 0);
    EXPECT_EQ(elog_buffers_ptr[0][0].arg1, 500u);
    EXPECT_EQ(elog_buffer_index, 1u);
}

TEST_F(ElogTest, ServiceRefreshesWhileCategoriesAreOnAndOnceAfter)
{
    elog_category_write(ELOG_CAT_TASK);
    elog_log_event(ELOG_TS, 1, 0);
    elog_service();
    EXPECT_EQ(store(0)[0].arg1, 1u);
    EXPECT_EQ(std::memcmp(store(0), elog_buffers_ptr[0], 1792), 0);

    // Switching the categories off leaves one copy outstanding, so that records logged since the
    // last pass still reach the host.
    elog_category_write(0);
    elog_buffers_ptr[0][0].arg1 = 2;  // stands for a record written meanwhile
    elog_service();
    EXPECT_EQ(store(0)[0].arg1, 2u) << "one more copy after switching off";
    elog_buffers_ptr[0][0].arg1 = 3;
    elog_service();
    EXPECT_EQ(store(0)[0].arg1, 2u) << "and no further";
}

TEST_F(ElogTest, LowBitMaskLogsButDoesNotRefresh)
{
    // Refreshing does not follow from a mask other than zero: bit 0 alone lets ELOG_TE into the
    // ring, yet elog_service leaves the store empty.
    elog_category_write(0x1);
    elog_log_event(ELOG_TE, 1, 0);
    EXPECT_EQ(elog_buffer_index, 1u);
    elog_service();
    EXPECT_TRUE(empty(store(0)[0]));
}

TEST_F(ElogTest, HostMaskRequestIsTakenInTheNextPass)
{
    // The host writes its mask and raises the request flag; the mask in force changes only in
    // elog_service, which clears the flag as its answer.
    info->category_mask = ELOG_CAT_ISR;
    info->category_flags = ELOG_FLAG_HOST_REQUEST;
    elog_log_event(ELOG_IS, 0, 0);
    EXPECT_EQ(elog_buffer_index, 0u) << "nothing before the pass";
    elog_service();
    EXPECT_EQ(elog_current_category, uint32_t(ELOG_CAT_ISR));
    EXPECT_EQ(info->category_flags, 0u);
    elog_log_event(ELOG_IS, 0, 0);
    EXPECT_EQ(elog_buffer_index, 1u);
}

TEST_F(ElogTest, CategoryOperationsPublishTheMask)
{
    elog_category_write(0x100);
    elog_category_set(0x800);
    EXPECT_EQ(elog_current_category, 0x900u);
    EXPECT_EQ(info->category_mask, 0x900u);
    EXPECT_EQ(info->category_flags, ELOG_FLAG_TARGET_CHANGED);
    // Cleared in between, so that the flag seen below can only come from elog_category_reset.
    info->category_flags = 0;
    elog_category_reset(0x100);
    EXPECT_EQ(elog_current_category, 0x800u);
    EXPECT_EQ(info->category_mask, 0x800u);
    EXPECT_EQ(info->category_flags, ELOG_FLAG_TARGET_CHANGED);
}

TEST_F(ElogTest, SwitchRequestsAlternateRingsAndFreezeTheOtherStore)
{
    elog_category_write(ELOG_CAT_TASK);
    elog_log_event(ELOG_TS, 1, 0);
    info->switch_request = 1;
    elog_service();  // copies ring 0 into store 0, then switches
    EXPECT_EQ(info->switch_request, 0u);
    EXPECT_EQ(info->active, 1u);
    EXPECT_EQ(elog_buffer_ptr, elog_buffers_ptr[1]);
    EXPECT_EQ(elog_store_addr, store(1));
    EXPECT_EQ(elog_buffer_index, 1u) << "the index goes on unchanged";

    // With the index carried over, this record goes to place 1 of ring 1, which is why it is
    // looked for in store(1)[1].
    elog_log_event(ELOG_TS, 2, 0);
    elog_service();
    EXPECT_EQ(store(0)[0].arg1, 1u) << "frozen for the host";
    EXPECT_EQ(store(1)[1].arg1, 2u);
    EXPECT_EQ(store(1)[1].seq, 1u);

    // The value does not choose a ring; a request other than zero toggles, here from 1 back to 0.
    info->switch_request = 7;
    elog_service();
    EXPECT_EQ(info->active, 0u);
    EXPECT_EQ(elog_buffer_ptr, elog_buffers_ptr[0]);
    EXPECT_EQ(elog_store_addr, store(0));
}

TEST_F(ElogTest, HostWritingTheActiveIndexCannotRedirectTheCopy)
{
    elog_category_write(ELOG_CAT_TASK);
    // The genuine address is kept for comparison. The service has to go by its own notes of ring
    // and store, so the 9 is overwritten with 1 and 0x10 is not used.
    uint32_t store1 = info->store[1];
    info->active = 9;
    info->store[1] = 0x10;  // a wild address
    info->switch_request = 1;
    elog_service();
    EXPECT_EQ(info->active, 1u);
    EXPECT_EQ(board::addr(elog_store_addr), store1);
}

TEST_F(ElogTest, DisplaysAndEventDescriptions)
{
    // The display index must be below the number of displays defined, otherwise 2 comes back and
    // nothing is stored.
    EXPECT_EQ(elog_describe_event(ELOG_TS, 0, 5, 0, 1, "TS"), 2) << "no display yet";
    EXPECT_EQ(elog_define_display("RUD"), 0);
    EXPECT_EQ(elog_define_display("Timer Task 1"), 1);
    EXPECT_EQ(info->display_count, 2u);
    auto *disp = board::unchecked<elog_display>(info->display_table);
    EXPECT_STREQ(disp[0].label, "RUD");
    EXPECT_STREQ(disp[1].label, "Timer Task 1");

    EXPECT_EQ(elog_set_display_label(2, "x"), 2) << "index equal to the count";
    // Of 40 characters 31 are kept, since the 32 bytes of a label include the terminating zero.
    EXPECT_EQ(elog_set_display_label(0, std::string(40, 'L').c_str()), 0);
    EXPECT_EQ(std::string(disp[0].label), std::string(31, 'L'));

    struct row {
        uint32_t code;
        const char *name;
        const char *stored;
    };
    // Names are cut to three characters plus the terminating zero, so "TSTART" is stored as "TST".
    const row rows[] = {{ELOG_DLV, "DLV", "DLV"}, {ELOG_TS, "TSTART", "TST"}, {ELOG_SE, "SE", "SE"}, {ELOG_IE, "", ""}};
    for (const row &r : rows)
        EXPECT_EQ(elog_describe_event(r.code, 1, 17, 0, 42, r.name), 0);
    EXPECT_EQ(elog_describe_event(ELOG_TS, 2, 5, 0, 1, "TS"), 2);
    ASSERT_EQ(info->event_count, 4u);
    auto *desc = board::unchecked<elog_event_desc>(info->event_table);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(desc[i].number, rows[i].code & 0xFFu);
        EXPECT_EQ(desc[i].display, 1u);
        EXPECT_EQ(desc[i].attributes, 17u);
        EXPECT_EQ(desc[i].task_id, 42u);
        EXPECT_STREQ(desc[i].name, rows[i].stored);
    }
}

TEST_F(ElogTest, LackOfMemoryLeavesTablesAsTheyWere)
{
    ASSERT_EQ(elog_define_display("RUD"), 0);
    ASSERT_EQ(elog_describe_event(ELOG_IS, 0, 4, 0, 0, "IS"), 0);
    uint32_t table = info->display_table, events = info->event_table;
    // Makes the next allocation fail; it is armed afresh before each call, and 0 turns it off.
    heap_fail_nth_alloc(1);
    EXPECT_EQ(elog_define_display("more"), -1);
    heap_fail_nth_alloc(1);
    EXPECT_EQ(elog_describe_event(ELOG_IE, 0, 8, 0, 0, "IE"), 3);
    heap_fail_nth_alloc(0);
    EXPECT_EQ(info->display_count, 1u);
    EXPECT_EQ(info->display_table, table);
    EXPECT_EQ(info->event_count, 1u);
    EXPECT_EQ(info->event_table, events);
    // Gets index 1, so the failed attempt above used up no index.
    EXPECT_EQ(elog_define_display("more"), 1);
}

TEST_F(ElogTest, InitWithoutMemoryEndsTheImage)
{
    // Without forgetting the log and setting the status back, elog_init would take itself as
    // already started and return before it allocates.
    elog_forget();
    vcm_module_status_set(vcm_module_find(VCM_ID_ELOG, nullptr), VCM_STATUS_REGISTERED);
    heap_fail_nth_alloc(1, true);
    EXPECT_BOARD_EXIT(elog_init(), 1);
    // Turned off before the ASSERT below, which could leave the test with the failure still armed.
    heap_fail_nth_alloc(0);
    ASSERT_FALSE(elog_msgs.empty());
    EXPECT_EQ(elog_msgs.back().module, 5);
    EXPECT_EQ(elog_msgs.back().number, 15);
    EXPECT_EQ(elog_msgs.back().text, "elog_init(): Memory allocation error.");
}

TEST_F(ElogTest, TimeBaseResetPublishesTheOffsetAndEmptiesTheActiveRing)
{
    elog_category_write(ELOG_CAT_TASK);
    elog_log_event(ELOG_TS, 1, 0);
    elog_buffers_ptr[1][0].arg1 = 9;
    // The time base runs at 25 MHz, so 6,250,000 ticks are 0.25 s.
    board::time_advance(25'000'000 / 4);  // 0.25 s
    ts_reset();
    // The offset is published as the bit pattern of a float. 0.25 is exact in binary, so comparing
    // for equality works.
    EXPECT_EQ(std::bit_cast<float>(uint32_t(info->timebase_offset)), 0.25f);
    EXPECT_EQ(elog_buffer_index, 0u);
    EXPECT_TRUE(empty(elog_buffers_ptr[0][0]));
    EXPECT_EQ(elog_buffers_ptr[1][0].arg1, 9u) << "the other ring stays";
}

}  // namespace

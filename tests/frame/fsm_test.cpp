/*
 * Tests the functional safety monitors for ROM, heap, stack, supply voltage and custom checks,
 * together with the actions taken on a failure. A typical test switches a monitor on with a state,
 * its complement and a key, damages what is watched, runs background passes and then reads the
 * status. The effects show up in the dispatched machine checks, the hook counters and the hardware
 * resets counted by the board model. Admin data exists in a general and a redundant record, and
 * several tests damage one of them to see that the other is used.
 */
#include "frame/fsm.h"

#include <cmath>
#include <cstring>

#include "frame/safety_words.h"
#include "platform/endian.h"
#include "start/startup.h"
#include "supervision_fixture.h"

namespace {

// Separate counters show which of the two hooks a machine check reached: standard monitors use the
// first, the custom monitor the second.
int std_hook_calls, cust_hook_calls;
void std_hook() { std_hook_calls++; }
void cust_hook() { cust_hook_calls++; }

// Starts each test with the safety module initialised and both hooks installed, but no monitor
// enabled. The ROM check word and checksum are globals that tests overwrite, so they are saved
// first and put back afterwards.
class FsmTest : public SupervisionTest {
protected:
    uint32_t saved_check_word = 0, saved_crc = 0;

    void SetUp() override
    {
        SupervisionTest::SetUp();
        std_hook_calls = cust_hook_calls = 0;
        saved_check_word = zk7310_app_rom_check_on_off;
        saved_crc = zk7310_app_rom_crc_value;
        zk7310_crm_init();
        zk7310_fse_init();
        // Has to follow zk7310_fse_init, since the setter exits with message 1060 while the module
        // is not initialised.
        zk7310_fse_int_hook_fcn_set(std_hook);
        zk7310_fse_cust_int_hook_fcn_set(cust_hook);
    }
    void TearDown() override
    {
        // the sealed words belong to the image: give them back
        zk7310_app_rom_check_on_off = saved_check_word;
        zk7310_app_rom_crc_value = saved_crc;
    }

    // Converts volts to the nearest raw converter count. The result can be off by half a count, so
    // tests should stay clear of the threshold, as 12.5 and 11.5 do around 12.0.
    static void set_volts(double volts) { board::sysctl_model_set_vbat_raw(uint16_t(std::lround(volts / ZK7310_VBAT_SCALE))); }
    static uint32_t stat(int (*get)(uint32_t *))
    {
        // Starts at 7, which is neither of the expected values 0 and 1, so a getter that returns
        // FSE_OK without writing is noticed.
        uint32_t s = 7;
        EXPECT_EQ(get(&s), FSE_OK);
        return s;
    }
};

TEST_F(FsmTest, Crc32OfIeee8023)
{
    EXPECT_EQ(zk7310_fse_crc32_calculate("abc", 3, 0), 0x352441C2u);
    // This is the published check value of CRC-32 for the digits 1 to 9, so it pins down
    // polynomial, bit order and final inversion together.
    EXPECT_EQ(zk7310_fse_crc32_calculate("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(zk7310_fse_crc32_calculate("", 0, 0), 0u);
    EXPECT_EQ(CrcTable[1], 0x77073096u);
    // a previous result continues over the next piece
    uint32_t part = zk7310_fse_crc32_calculate("1234", 4, 0);
    // The third argument takes a finished CRC, not an internal register value. The incremental ROM
    // check depends on being able to continue this way.
    EXPECT_EQ(zk7310_fse_crc32_calculate("56789", 5, part), 0xCBF43926u);
}

TEST_F(FsmTest, VbatThresholdRange)
{
    EXPECT_BOARD_EXIT(zk7310_fse_vbat_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_VBAT, 3.9), 1071);
    EXPECT_EQ(message_text(1071),
              "The specified voltage threshold 3.900000V for Vbat monitoring is out of range. Valid range: "
              "4.000000V .. 40.000000V.");
    EXPECT_BOARD_EXIT(zk7310_fse_vbat_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_VBAT, 40.1), 1071);
    // The lower limit itself is accepted, so the range is inclusive at that end.
    zk7310_fse_vbat_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_VBAT, 4.0);
    EXPECT_EQ(FseGeneralAdmin.vbat_threshold, 4.0);
    EXPECT_EQ(FseGeneralAdmin.enabled_flags, uint32_t(FSE_FLAGS_VBAT));
}

TEST_F(FsmTest, LowSupplyVoltageTriggersTheMachineCheck)
{
    // Mode 1 raises the machine check without a hardware reset, and therefore needs no interval.
    zk7310_fse_fail_action_set(1, 0.0);
    zk7310_fse_vbat_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_VBAT, 12.0);
    set_volts(12.5);
    EXPECT_EQ(run(0.01), 0);
    EXPECT_EQ(stat(zk7310_fse_vbat_mon_stat_get), 0u);
    EXPECT_TRUE(sup_dispatch_results.empty());

    set_volts(11.5);
    // A single background pass is enough to notice the drop below 12.0 V.
    hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_vbat_mon_stat_get), 1u);
    ASSERT_FALSE(sup_dispatch_results.empty());
    EXPECT_EQ(sup_dispatch_results[0], 1);
    EXPECT_EQ(std_hook_calls, 1);
    EXPECT_EQ(cust_hook_calls, 0);
    EXPECT_EQ(g_FseErrorCode, 0u);
}

TEST_F(FsmTest, FailureActionsReachTheHardware)
{
    zk7310_fse_stack_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_STACK);
    // The monitor watches the word at this address, so the test points it at a location it can
    // overwrite without touching a stack in use.
    zk7310_stack_bottom = board::LOCAL_BASE + 0x100000;
    store_be32(board::ptr(zk7310_stack_bottom, 4, board::WRITE), FSE_STACK_BOTTOM_MARKER);
    hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_stack_mon_stat_get), 0u);

    // action none: only the marker
    store_be32(board::ptr(zk7310_stack_bottom, 4, board::WRITE), 0x12345678u);
    // No action has been set yet, so the failure is recorded in the status and the admin data but
    // nothing is triggered.
    hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_stack_mon_stat_get), 1u);
    EXPECT_EQ(FseRedGeneralAdmin.fail_stack, uint32_t(FSE_FAILURE_MARKER));
    EXPECT_TRUE(sup_dispatch_results.empty());
    EXPECT_EQ(board::crm_model_hresets(), 0u);

    // hardware reset at once
    zk7310_fse_fail_action_set(3, 0.0);
    // The marker word is still damaged, so this pass finds the failure again and applies the newly
    // chosen action. Changing the action is enough; the monitor needs no new set-up.
    hblib_background_hook_process();
    EXPECT_EQ(board::crm_model_hresets(), 1u);
    EXPECT_TRUE(sup_dispatch_results.empty());

    // machine check, the hardware reset 50 ms later
    zk7310_fse_fail_action_set(2, 0.05);
    hblib_background_hook_process();
    EXPECT_EQ(sup_dispatch_results, std::vector<int>{1});
    EXPECT_EQ(std_hook_calls, 1);
    // The model holds the delay in milliseconds, so 0.05 s becomes 50.
    EXPECT_EQ(board::crm_model_global(board::CRM_G_HRESET_DELAY), 50u);
    // Spending 51 ms goes just past the 50 ms delay, which raises the reset count from 1 to 2.
    board::cpu_spend(ticks(0.051));
    EXPECT_EQ(board::crm_model_hresets(), 2u);
}

TEST_F(FsmTest, CorruptedGeneralActionFallsBackToTheRedundantCopy)
{
    struct action_case {
        const char *what;
        uint32_t general;
        double general_interval, red_interval;
        uint32_t want;
        double want_interval;
        int result;
    };
    // The general word is replaced and the redundant one keeps the action from mode 2. A general
    // word of 0 is not taken as "no action" while the redundant copy says otherwise. Intervals are
    // judged by range, 0.001 to 16.383 s, so 99.0 gives way to the redundant 0.5, and with -1.0
    // there as well nothing usable is left.
    const action_case cases[] = {
        {"garbage general word", 0x0BADBEEFu, 0.5, 0.5, FSE_ACTION_MCP_HRESET, 0.5, FSE_OK},
        {"general 0, redundant set", 0u, 0.5, 0.5, FSE_ACTION_MCP_HRESET, 0.5, FSE_OK},
        {"general interval broken", FSE_ACTION_MCP_HRESET, 99.0, 0.5, FSE_ACTION_MCP_HRESET, 0.5, FSE_OK},
        {"both intervals broken", FSE_ACTION_MCP_HRESET, 99.0, -1.0, 0u, 0.0, FSE_ERR_ACTION},
    };
    for (const action_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Writes both records afresh, so damage from the previous row cannot affect this one.
        zk7310_fse_fail_action_set(2, 0.5);
        FseGeneralAdmin.std_action = c.general;
        FseGeneralAdmin.std_hreset_interval = c.general_interval;
        FseRedGeneralAdmin.std_hreset_interval = c.red_interval;
        uint32_t action = 0;
        double interval = 0.0;
        EXPECT_EQ(zk7310_fse_fail_action_retrieve(&action, &interval), c.result);
        // On an error only the result code is checked, so the wanted values in the last row are
        // placeholders.
        if (c.result == FSE_OK) {
            EXPECT_EQ(action, c.want);
            EXPECT_EQ(interval, c.want_interval);
        }
    }
    zk7310_fse_fail_action_set(0, 0.0);
    // With neither word recognisable there is no copy to fall back on, and retrieval must fail
    // rather than pick an action.
    FseRedGeneralAdmin.std_action = 0x1234u;  // both unknown
    FseGeneralAdmin.std_action = 0x5678u;
    uint32_t action = 0;
    double interval = 0.0;
    EXPECT_EQ(zk7310_fse_fail_action_retrieve(&action, &interval), FSE_ERR_ACTION);
}

TEST_F(FsmTest, SetUpRefusals)
{
    // The call is a plain function pointer, so the lambdas cannot capture anything. A row that
    // needs a global changed first does so inside its own lambda.
    struct setup_case {
        const char *what;
        void (*call)();
        int number;
    };
    // Each row breaks one condition and keeps the other arguments valid, so the message number
    // identifies the check that refused. The stack row, for instance, has a correct state and
    // complement but the ROM key.
    const setup_case cases[] = {
        {"wrong key", [] { zk7310_fse_stack_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_ROM); }, 1069},
        {"unknown state", [] { zk7310_fse_heap_mon_setup(0x1234u, ~0x1234u, FSE_KEY_HEAP); }, 1064},
        {"wrong complement", [] { zk7310_fse_custom_mon_setup(FSE_STATE_OFF, FSE_STATE_OFF, FSE_KEY_CUSTOM); }, 1065},
        {"interval 0.0005 s", [] { zk7310_fse_fail_action_set(2, 0.0005); }, 1068},
        {"action mode 4", [] { zk7310_fse_cust_fail_action_set(4, 0.0); }, 1070},
        {"ROM without a checksum",
         [] {
             zk7310_app_rom_crc_value = 0;
             zk7310_fse_rom_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_ROM);
         },
         1066},
        {"heap without its enable word",
         [] {
             zk7310_app_heap_mon_on_off = 0;
             zk7310_fse_heap_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_HEAP);
         },
         1072},
    };
    for (const setup_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a number left from an earlier row could satisfy message_seen.
        sup_messages.clear();
        EXPECT_BOARD_EXIT(c.call(), c.number);
        EXPECT_TRUE(message_seen(c.number));
    }
    sup_messages.clear();
    EXPECT_BOARD_EXIT(zk7310_fse_fail_action_set(2, 0.0005), 1068);
    EXPECT_EQ(message_text(1068),
              "The specified interval (5.000000e-04s) between MCP interrupt and HRESET pulse for standard monitors "
              "is invalid. Valid range: 1.000000e-03s .. 1.638300e+01s.");
    EXPECT_BOARD_EXIT(zk7310_fse_stack_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_ROM), 1069);
    EXPECT_EQ(message_text(1069), "The specified activation key is invalid when setting up stack monitoring.");

    // state off: checked, then nothing more
    zk7310_app_rom_crc_value = 0;
    // The same call with state on was refused above with 1066 because the checksum was 0. With
    // state off the checksum does not matter. The flags being 0 also shows that none of the
    // refused calls enabled a monitor.
    zk7310_fse_rom_mon_setup(FSE_STATE_OFF, ~FSE_STATE_OFF, FSE_KEY_ROM);
    EXPECT_EQ(FseGeneralAdmin.enabled_flags, 0u);
}

TEST_F(FsmTest, AvailabilityAndInit)
{
    // Undoes the initialisation done by SetUp, so set-up functions must refuse with 1060.
    zk7310_fse_forget();
    EXPECT_BOARD_EXIT(zk7310_fse_stack_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_STACK), 1060);
    EXPECT_BOARD_EXIT(zk7310_fse_int_hook_fcn_set(std_hook), 1060);
    EXPECT_BOARD_EXIT(zk7310_fse_fail_action_set(1, 0.0), 1060);

    board_test_reset();
    // Version 1.5 is the last minor version below the required 1.6. The fixture is changed before
    // board_up so that the new board starts with it.
    fw.system_pld_fw = {1, 5, 0, 0};
    board_up();
    EXPECT_BOARD_EXIT(zk7310_fse_init(), 1061);
    EXPECT_EQ(message_text(1061),
              "Update your firmware to System PLD version 1.6 or later to support facilities for functional safety.");

    board_test_reset();
    fw.revision = 19;
    // The PLD version now meets the requirement, so the refusal with 1062 comes from the board
    // revision and not from the earlier check.
    fw.system_pld_fw = {1, 6, 0, 0};
    board_up();
    EXPECT_BOARD_EXIT(zk7310_fse_init(), 1062);
}

TEST_F(FsmTest, SealedChecksumMatchesTheImage)
{
    // A stored value of 0 counts as no checksum, and the comparisons below would then say nothing
    // about the image.
    ASSERT_NE(zk7310_app_rom_crc_value, 0u) << "the test program was not sealed";
    EXPECT_GT(zk7310_fse_rom_size(), 4096u);
    EXPECT_EQ(zk7310_fse_rom_crc32_full(), zk7310_app_rom_crc_value);
    // The read-only data has to end above the address of a function, which shows that its end
    // address lies beyond that code.
    EXPECT_GT(zk7310_fse_ppc_rodata1_end_get(), board::addr(reinterpret_cast<const void *>(&zk7310_fse_crc32_calculate)));

    EXPECT_EQ(zk7310_fse_rom_crc32_verify(), FSE_OK);  // check off
    zk7310_app_rom_check_on_off = FSE_ROM_CHECK_ENABLE;
    EXPECT_EQ(zk7310_fse_rom_crc32_verify(), FSE_OK);
    // Flipping a bit of the stored value has the same effect as a changed image, without writing
    // to program memory. TearDown restores it.
    zk7310_app_rom_crc_value ^= 0x100u;
    EXPECT_EQ(zk7310_fse_rom_crc32_verify(), FSE_ERR_ROM_CRC);
}

TEST_F(FsmTest, IncrementalRomCrcEqualsTheOneShotValue)
{
    zk7310_fse_rom_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_ROM);
    EXPECT_EQ(FseGeneralAdmin.enabled_flags, uint32_t(FSE_FLAGS_ROM));
    const uint32_t size = zk7310_fse_rom_size();
    // The pass-by-pass check ends by comparing with the stored value, so that value must be right
    // before the loop means anything.
    ASSERT_EQ(zk7310_fse_rom_crc32_full(), zk7310_app_rom_crc_value);

    // one cycle, piece by piece, never more than 4096 bytes a pass; at its
    // end the running CRC is compared with the one-shot value
    uint32_t passes = 0;
    do {
        uint32_t before = zk7310_fse_rom_position;
        hblib_background_hook_process();
        passes++;
        // The position returns to 0 when a cycle ends. The piece size is measured only before
        // that, because 0 minus the old position would wrap to a huge unsigned number.
        if (zk7310_fse_rom_position != 0) {
            ASSERT_LE(zk7310_fse_rom_position - before, uint32_t(FSE_ROM_PIECE));
        }
        // Keeps a monitor that makes no progress from looping forever: even one byte a pass would
        // finish within size passes.
        ASSERT_LE(passes, size);
    } while (zk7310_fse_rom_position != 0);
    // Rounds up to whole pieces: with 4096-byte pieces, 10000 bytes need at least 3 passes. The
    // upper limit allows 8 more, for passes that handle a shorter piece.
    EXPECT_GE(passes, (size + FSE_ROM_PIECE - 1) / FSE_ROM_PIECE);
    EXPECT_LE(passes, (size + FSE_ROM_PIECE - 1) / FSE_ROM_PIECE + 8);
    EXPECT_EQ(stat(zk7310_fse_rom_mon_stat_get), 0u);
    EXPECT_EQ(zk7310_fse_rom_crc, 0u);

    // a stored value one bit off is found at the end of the next cycle
    zk7310_app_rom_crc_value ^= 1u;
    // The position is back at 0, so the same number of passes takes the monitor through one more
    // full cycle, where the comparison is made.
    for (uint32_t i = 0; i < passes; i++)
        hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_rom_mon_stat_get), 1u);
    EXPECT_TRUE(sup_dispatch_results.empty());  // action none
}

TEST_F(FsmTest, HeapGuardCorruptionIsFound)
{
    // a board started with the heap monitor sealed on
    zk7310_app_heap_mon_on_off = HEAP_MON_ENABLE;
    // Runs after the enable word is written, as it would on a board sealed that way. Without that
    // word the monitor set-up below would exit with 1072.
    heap_setup(heap_layout_default());
    ASSERT_NE(zk7310_fse_heap_usage_data, nullptr);
    zk7310_fse_heap_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_HEAP);
    EXPECT_EQ(zk7310_app_heap_mon_on_off_bk, uint32_t(HEAP_MON_ENABLE));

    uint8_t *blocks[5];
    for (int i = 0; i < 5; i++)
        blocks[i] = static_cast<uint8_t *>(board_malloc(100 + 40 * i));
    // The heap is checked a little at a time, so many passes are needed to get round all five
    // blocks before a clear status means anything.
    for (int i = 0; i < 200; i++)
        hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_heap_mon_stat_get), 0u);

    // one byte of block 3's trailing guard
    uint32_t raw = board::addr(blocks[3]) - HEAP_MON_OFFSET;
    // The raw block begins HEAP_MON_OFFSET bytes before the pointer the caller received, and its
    // usable size includes the guards.
    uint32_t usable = dlmalloc_mem_size_get(board::unchecked<void>(raw));
    // The trailing guard takes up the last 4 * HEAP_MON_GUARD_WORDS bytes of the usable size. XOR
    // changes the byte whatever it held, where a fixed value might happen to match.
    board::unchecked<uint8_t>(raw + usable - 4 * HEAP_MON_GUARD_WORDS)[1] ^= 0x40;
    for (int i = 0; i < 200 && !stat(zk7310_fse_heap_mon_stat_get); i++)
        hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_heap_mon_stat_get), 1u);
    EXPECT_EQ(FseGeneralAdmin.fail_heap, uint32_t(FSE_FAILURE_MARKER));
}

TEST_F(FsmTest, BlockFreedAfterItsWordWasCachedIsNoFailure)
{
    zk7310_app_heap_mon_on_off = HEAP_MON_ENABLE;
    heap_setup(heap_layout_default());
    zk7310_fse_heap_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_HEAP);
    void *a = board_malloc(64);
    void *b = board_malloc(64);
    ASSERT_TRUE(a && b);
    // the first pass caches the word with both blocks and checks the first
    hblib_background_hook_process();
    // Worked out while b is still allocated, because the pointer must not be used after the free.
    uint32_t raw_b = board::addr(b) - HEAP_MON_OFFSET;
    board_free(b);
    // the freed block's memory no longer holds guards
    std::memset(board::unchecked<void>(raw_b), 0x5A, HEAP_MON_OFFSET);
    // If the monitor relied on its cached word alone, it would still check b and take the 0x5A
    // filling for a broken guard. It therefore has to confirm that a block is still in use before
    // reporting a failure.
    for (int i = 0; i < 100; i++)
        hblib_background_hook_process();
    EXPECT_EQ(stat(zk7310_fse_heap_mon_stat_get), 0u);
    board_free(a);
}

TEST_F(FsmTest, CustomMonitorReport)
{
    // not enabled yet
    ASSERT_EQ(zk7310_fse_cust_mon_action_arm(FSE_CUSTOM_ACTION_KEY), FSE_OK);
    // Arming succeeds while the monitor is off, and it is the trigger that refuses.
    EXPECT_EQ(zk7310_fse_cust_mon_action_trig(FSE_CUSTOM_STATE_FAIL, ~FSE_CUSTOM_STATE_FAIL), FSE_ERR_CUSTOM_OFF);

    zk7310_fse_custom_mon_setup(FSE_STATE_ON, ~FSE_STATE_ON, FSE_KEY_CUSTOM);
    zk7310_fse_cust_fail_action_set(1, 0.0);
    EXPECT_EQ(FseGeneralAdmin.enabled_flags, uint32_t(FSE_FLAGS_CUSTOM));
    // A monitor's set-up key is not the arming key, so this attempt fails and the trigger after it
    // finds nothing armed.
    EXPECT_EQ(zk7310_fse_cust_mon_action_arm(FSE_KEY_CUSTOM), FSE_ERR_NOT_ARMED);
    EXPECT_EQ(zk7310_fse_cust_mon_action_trig(FSE_CUSTOM_STATE_FAIL, ~FSE_CUSTOM_STATE_FAIL), FSE_ERR_NOT_ARMED);
    ASSERT_EQ(zk7310_fse_cust_mon_action_arm(FSE_CUSTOM_ACTION_KEY), FSE_OK);
    // The action is armed again before each of these triggers, so a refusal is due to the state or
    // its complement and not to a missing arm.
    EXPECT_EQ(zk7310_fse_cust_mon_action_trig(0x1234u, ~0x1234u), FSE_ERR_CUSTOM_STATE);
    ASSERT_EQ(zk7310_fse_cust_mon_action_arm(FSE_CUSTOM_ACTION_KEY), FSE_OK);
    EXPECT_EQ(zk7310_fse_cust_mon_action_trig(FSE_CUSTOM_STATE_FAIL, FSE_CUSTOM_STATE_FAIL), FSE_ERR_CUSTOM_NEG);
    ASSERT_EQ(zk7310_fse_cust_mon_action_arm(FSE_CUSTOM_ACTION_KEY), FSE_OK);
    // A valid report of the good state is accepted and leaves the status at 0, with no machine
    // check.
    EXPECT_EQ(zk7310_fse_cust_mon_action_trig(FSE_CUSTOM_STATE_OK, ~FSE_CUSTOM_STATE_OK), FSE_OK);
    EXPECT_EQ(stat(zk7310_fse_cust_mon_stat_get), 0u);
    EXPECT_TRUE(sup_dispatch_results.empty());

    ASSERT_EQ(zk7310_fse_cust_mon_action_arm(FSE_CUSTOM_ACTION_KEY), FSE_OK);
    EXPECT_EQ(zk7310_fse_cust_mon_action_trig(FSE_CUSTOM_STATE_FAIL, ~FSE_CUSTOM_STATE_FAIL), FSE_OK);
    EXPECT_EQ(stat(zk7310_fse_cust_mon_stat_get), 1u);
    // Exactly one machine check is expected, so the refused triggers above must not have
    // dispatched any.
    EXPECT_EQ(sup_dispatch_results, std::vector<int>{1});
    EXPECT_EQ(cust_hook_calls, 1);
    EXPECT_EQ(std_hook_calls, 0);
}

TEST_F(FsmTest, MachineCheckHandlerReadsEitherRecord)
{
    // With no failure marked in either record, the handler must not claim the machine check.
    EXPECT_EQ(zk7310_fse_mcp_int_handle(), 0);
    // a standard failure with the MCP enabled only in the redundant record
    FseRedGeneralAdmin.fail_rom = FSE_FAILURE_MARKER;
    FseRedGeneralAdmin.std_mcp_enable = FSE_MCP_ENABLE_MARKER;
    EXPECT_EQ(zk7310_fse_mcp_int_handle(), FSE_MCP_CAUSED);
    EXPECT_EQ(std_hook_calls, 1);
    // Clears the standard failure, which would otherwise make the handler claim the next call and
    // hide the custom case.
    FseRedGeneralAdmin = FseRedGeneralAdminData{};
    // a custom failure without its MCP enabled
    FseGeneralAdmin.fail_custom = FSE_FAILURE_MARKER;
    // A failure marker alone is not enough; the matching enable marker must be present too. The
    // final hook count of 1 shows that this call did not run the custom hook.
    EXPECT_EQ(zk7310_fse_mcp_int_handle(), 0);
    FseGeneralAdmin.cust_mcp_enable = FSE_MCP_ENABLE_MARKER;
    EXPECT_EQ(zk7310_fse_mcp_int_handle(), FSE_MCP_CAUSED);
    EXPECT_EQ(cust_hook_calls, 1);
}

}  // namespace

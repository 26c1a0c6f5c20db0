// Start-up of the CAN type-1 module and its interrupt dispatch, against the
// module's firmware model with its control register.
#include "io/can_tp1_start.h"

#include "can_tp1_board.h"
#include "frame/board_init.h"
#include "frame/vectors.h"
#include "host/module_ids.h"
#include "host/vcm.h"
#include "kernel/rud_packages.h"
#include "kernel/timesync.h"

namespace {

// Each test calls up() itself instead of relying on a set-up hook, because the tests differ in
// revision and variant, and some build the board several times within one test.
class CanTp1StartTest : public BoardTest {
protected:
    // A CAN type-1 module of this hardware revision and variant in slot 3,
    // its slave not yet started.
    void up(uint16_t revision = 1, uint16_t variant = 0)
    {
        board_up();
        board::cpu_set_poll_step(board::time_rate() / 10000);
        zk7310_fixture_set_slot(TP1_SLOT, {ZK7310_CLASS_CAN, 1, 1u << (TP1_LINE - 1), 1, revision});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        auto *io = const_cast<be16 *>(zk7310_IO_cfg_section);
        io[CAN_TP1_IOCFG_VARIANT + TP1_SLOT] = variant;
        module = can_tp1_address_table[0];  // the slot's address as the board lays it out
        // A failed ASSERT here returns from up() only. The calling test carries on, with model
        // still unset or left from the previous pass.
        ASSERT_EQ(can_tp1_slot(module), TP1_SLOT);
        can_tp1_start_forget();
        can_tp1_tables_clear();
        ZkTimeSync_forget();
        model = board::cantp1_model_install(module, 24000000);
        // Started last, so that captured_msgs() holds what the test provokes and not messages from
        // bringing the board up.
        msg_capture_start();
    }
    // The start-up's tables live in the board's heap, which the next case clears.
    void TearDown() override
    {
        // Looping tests call this by hand after each pass and the framework calls it once more at
        // the end, so every step must tolerate finding nothing left to remove.
        board::cantp1_model_remove_all();
        board::mslave_peer_detach_all();
        board::dpm_model_remove_all();
        can_tp1_tables_clear();
    }
    // The -1 stands for no message at all, so a comparison fails cleanly instead of calling back()
    // on an empty vector.
    int last_number() const { return captured_msgs().empty() ? -1 : captured_msgs().back().number; }

    board::cantp1_model *model = nullptr;
    uint32_t module = 0;
};

TEST_F(CanTp1StartTest, ClockChoicesFollowTheHardwareRevision)
{
    // The variant matters as well as the revision: revision 2 allows 24 and 36 MHz as variant 0,
    // adds 64 MHz as variant 1, and allows 64 MHz alone as variant 2. The last column must be the
    // largest clock the row allows.
    struct {
        uint16_t revision, variant;
        unsigned type;
        bool f24, f36, f64;
        uint32_t highest;
    } cases[] = {
        {1, 0, 1, true, false, false, 24000000}, {2, 0, 2, true, true, false, 36000000},
        {2, 1, 3, true, true, true, 64000000},   {2, 2, 3, false, false, true, 64000000},
        {7, 0, 0, false, false, true, 64000000},
    };
    for (const auto &c : cases) {
        // Labels a failure with both inputs in one number: revision 2, variant 1 shows as 21.
        SCOPED_TRACE(c.revision * 10 + c.variant);
        up(c.revision, c.variant);
        EXPECT_EQ(can_tp1_get_processor_type(module), c.type);
        EXPECT_EQ(can_tp1_is_frequency_supported(module, 24000000), c.f24);
        EXPECT_EQ(can_tp1_is_frequency_supported(module, 36000000), c.f36);
        EXPECT_EQ(can_tp1_is_frequency_supported(module, 64000000), c.f64);
        EXPECT_EQ(can_tp1_max_frequency_get(module), c.highest);
        TearDown();
    }
}

TEST_F(CanTp1StartTest, AChosenClockAndFirmwareReachTheSlave)
{
    // This combination allows all three clocks, so 36 MHz is a real choice and differs from the 24
    // MHz the model was installed with.
    up(2, 1);
    EXPECT_EQ(can_tp1_set_frequency(module, 36000000), 0);
    EXPECT_EQ(can_tp1_firmware_select(module, 1), 1u);
    EXPECT_EQ(can_tp1_firmware_select(module, 0), 1u);  // fixed once chosen
    EXPECT_EQ(can_tp1_communication_init(module, 0), 0);
    const board::cantp1_boot &boot = board::cantp1_model_boot(model);
    EXPECT_EQ(boot.clock_code, 1u);
    EXPECT_EQ(boot.firmware, 1u);
    const uint16_t ctrl = board::cantp1_model_ctrl(model);
    EXPECT_EQ(ctrl & (CAN_TP1_CTRL_CLOCK_A | CAN_TP1_CTRL_CLOCK_B), CAN_TP1_CTRL_CLOCK_A);
    EXPECT_EQ(can_tp1_frequency_get(module), 36000000u);
    // One timer tick lasts eight clock periods, about 222 ns at 36 MHz. A tick still computed from
    // 24 MHz would be about 333 ns.
    EXPECT_DOUBLE_EQ(can_tp1_timerticks[TP1_SLOT], 8.0 / 36e6);
    EXPECT_EQ(board::cantp1_model_announced_clock(model), 36000000u);
    // after the start: refused silently, the choice stays
    EXPECT_EQ(can_tp1_set_frequency(module, 24000000), 157);
    EXPECT_EQ(can_tp1_cpu_freq[TP1_SLOT], 36000000u);
}

TEST_F(CanTp1StartTest, TheCommunicationSetUpRunsOnce)
{
    up();
    ASSERT_EQ(can_tp1_communication_init(module, 0), 0);
    EXPECT_EQ(init_done[TP1_SLOT], 1u);
    EXPECT_EQ(board::cantp1_model_boots(model), 1u);
    EXPECT_EQ(can_tp1_firmware_version[TP1_SLOT], 0x1881u);
    vcm_module_entry *e = vcm_module_find(0x3105, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "ZK7310 CAN_Tp1 Module");
    EXPECT_EQ(uint16_t(zk7310_cfg_section->__cfg_io_module_flag[TP1_SLOT]) & 1u, 1u);
    EXPECT_EQ(zk7310_module_descriptor_table[TP1_SLOT], TP1_LINE);
    EXPECT_EQ(zk7310_get_interrupt_vector(TP1_LINE), can_tp1_int_handler);
    EXPECT_NE(can_tp1_task_list[TP1_SLOT], nullptr);
    EXPECT_NE(can_tp1_rm_id_list[TP1_SLOT][1], nullptr);
    // These dual-port memory words must read zero once the start-up has finished; the streamed k
    // names the offending one.
    for (unsigned k : {16u, 18u, 26u, 30u})
        EXPECT_EQ(board::dpm_peer_read(board::cantp1_model_dpm(model), k), 0u) << k;
    // the driver works on it: a channel is configured and acknowledged
    EXPECT_NE(can_tp1_channel_init(module, 0, 500000, 0, -1), nullptr);
    // again: mode 0 nothing, mode 1 command 67
    EXPECT_EQ(can_tp1_communication_init(module, 0), 0);
    EXPECT_EQ(board::cantp1_model_restart_infos(model), 0u);
    EXPECT_EQ(can_tp1_communication_init(module, 1), 0);
    EXPECT_EQ(board::cantp1_model_restart_infos(model), 1u);
    // Still one boot: the repeated call in mode 1 sends its command to the running slave and does
    // not start it again.
    EXPECT_EQ(board::cantp1_model_boots(model), 1u);
}

TEST_F(CanTp1StartTest, StartUpFailuresEndTheApplication)
{
    struct {
        const char *what;
        void (*adjust)(board::cantp1_boot &);
        int number;
    } cases[] = {
        {"never ready", [](board::cantp1_boot &b) { b.ready = false; }, 106},
        {"no version word", [](board::cantp1_boot &b) { b.version = 0; }, 106},
        {"release firmware 2.0", [](board::cantp1_boot &b) { b.version = 0x1001; }, 109},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        up();
        // Must stand between up(), which creates the model, and the start-up call, which reads the
        // altered boot settings.
        c.adjust(board::cantp1_model_boot(model));
        EXPECT_BOARD_EXIT(can_tp1_communication_init(module, 0), 1);
        bool found = false;
        // Searches all messages and not just the last, since an exit may report further lines
        // after the one that carries the expected number.
        for (const auto &m : captured_msgs())
            found = found || m.number == c.number;
        EXPECT_TRUE(found) << last_number();
        TearDown();
    }
    up();
    EXPECT_BOARD_EXIT(can_tp1_communication_init(2, 0), 1);  // bits 25 and 26 clear
    EXPECT_EQ(last_number(), 110);
    // Slots lie 0x200000 apart in the module address, so this addition moves from slot 3 to slot
    // 4.
    EXPECT_BOARD_EXIT(can_tp1_communication_init(module + 0x200000u, 0), 1);  // slot 4 is empty
    EXPECT_EQ(last_number(), 100);
}

// Handlers that record what the dispatch hands them.
std::vector<int> can_seen, serial_seen;
// The handlers are plain functions without access to the fixture, so they record into file-wide
// vectors. These outlive a test and have to be cleared before use.
void can_handler(uint32_t, int n) { can_seen.push_back(n); }
void serial_handler(uint32_t, int n) { serial_seen.push_back(n); }

TEST_F(CanTp1StartTest, TheInterruptHandlerSortsTheSubInterrupts)
{
    up();
    ASSERT_EQ(can_tp1_communication_init(module, 0), 0);
    can_tp1_subint_handler_install(module, can_handler);
    const ser_tp1_subint_fn serial_before = ser_tp1_subint_handler_install(module, serial_handler);
    can_seen.clear();
    serial_seen.clear();
    // the slave toggles flags 3, 15 (buffer warning) and 17
    board::dpm_model *dpm = board::cantp1_model_dpm(model);
    // Flags 0 to 15 sit in this word and the following ones in the word at offset 2, where flag 17
    // is bit 1. The CAN handler gets 3 but not 15, the serial handler gets 17 - 16 = 1, and each
    // then gets a closing -1.
    board::dpm_peer_write(dpm, CAN_TP1_DPM_RECV_FLAG, (1u << 3) | (1u << 15));
    board::dpm_peer_write(dpm, CAN_TP1_DPM_RECV_FLAG + 2, 1u << 1);
    // The handler takes no argument; the line being served has to be in this global before the
    // call.
    zk7310_last_int_vector = TP1_LINE;
    can_tp1_int_handler();
    EXPECT_EQ(can_seen, (std::vector<int>{3, -1}));
    EXPECT_EQ(serial_seen, (std::vector<int>{1, -1}));
    // nothing pending: no closing calls
    can_seen.clear();
    // The flags have not toggled since the previous call, so the same memory contents now count as
    // nothing pending.
    can_tp1_int_handler();
    EXPECT_TRUE(can_seen.empty());
    can_tp1_subint_handler_install(module, nullptr);
    // Puts back the handler found at the start, and the answer proves that serial_handler was
    // still the one installed.
    EXPECT_EQ(ser_tp1_subint_handler_install(module, serial_before), serial_handler);
}

// The serial handler's install answers the slot's previous handler (none
// before the first) and says so only with bit 0 of the debug word set.
TEST_F(CanTp1StartTest, TheSerialHandlerInstallAnswersThePreviousAndTellsOnlyInDebug)
{
    // 0xFFFE sets every bit except bit 0 and must stay silent, while 3 shows that another set bit
    // does not suppress the message.
    const struct {
        uint16_t debug;
        bool told;
    } cases[] = {{0, false}, {2, false}, {0xFFFE, false}, {1, true}, {3, true}};
    const uint16_t debug_before = zk7310_debug;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.debug);
        up();
        zk7310_debug = c.debug;
        EXPECT_EQ(ser_tp1_subint_handler_install(module, serial_handler), nullptr);
        EXPECT_EQ(ser_tp1_subint_handler_install(module, ser_tp1_callback_dummy_fcn), serial_handler);
        // The debug word is global, so it is restored before the checks; the messages of both
        // installs are already captured.
        zk7310_debug = debug_before;
        size_t told = 0;
        for (const auto &m : captured_msgs())
            if (m.number == 505 && m.module == MSG_SM_CANTP1) {
                EXPECT_EQ(m.text, "TP1_M1 Init: Sub-interrupt handler installed.");
                told++;
            }
        // Two installs ran under the chosen debug word, so two messages are due, or none.
        EXPECT_EQ(told, c.told ? 2u : 0u);
        EXPECT_EQ(ser_tp1_subint_handler_install(module, nullptr), ser_tp1_callback_dummy_fcn);
        TearDown();
    }
}

TEST_F(CanTp1StartTest, WideLineMasksOnlyFromRevision20)
{
    up();
    auto *io = const_cast<be16 *>(zk7310_IO_cfg_section);
    io[ZK7310_IOCFG_LINES_17_24 + 5] = 0x02;  // line 18 on slot 5
    zk7310_cfg_section->__cfg_version = 1;
    zk7310_cfg_section->__cfg_revision = 19;
    // CAN_TP1_SLOTS, one past the last slot index, is the answer for a line that no slot claims.
    // At revision 19 the mask written above is ignored.
    EXPECT_EQ(can_tp1_slot_of_line(18), unsigned(CAN_TP1_SLOTS));
    zk7310_cfg_section->__cfg_revision = 20;
    EXPECT_EQ(can_tp1_slot_of_line(18), 5u);
    // The module's own line must still resolve to its slot when the wide masks are in use.
    EXPECT_EQ(can_tp1_slot_of_line(TP1_LINE), TP1_SLOT);
}

}  // namespace

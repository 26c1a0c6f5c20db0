/*
 * Brings up a modelled CAN type-1 module and checks the path from a wanted bit rate to a running
 * channel: the search for the register pair, the channel set-up with its transceiver check, then
 * termination, start, settings and error texts. Results are read from three sides: return codes
 * and record fields, the commands the firmware model took, and the captured messages. Each fixture
 * test calls bring_up() before it touches the module; that also empties the message capture, so
 * what is captured later comes from the calls under test. Cases that stop the application are
 * caught with EXPECT_BOARD_EXIT.
 */
#include <string>

#include "can_tp1_board.h"

namespace {

using btr_search = int (*)(uint32_t, uint32_t, uint32_t, uint32_t *, uint32_t *, uint32_t);
constexpr btr_search SEARCH = can_tp1_baudrate_calculate, OLDER = can_tp1_baudrate_calculate_old;

// One search and the pair it must give. The rate of a pair is clock / (2 * prescaler * quanta).
// For 0x01, 0x18 the prescaler is 1 + 1 = 2 and the quanta are 1 + (8 + 1) + (1 + 1) = 12, so 24
// MHz gives 24000000 / 48 = 500000. `warns` marks pairs whose real rate is too far off: for 730000
// the search settles on 750000 and warns, for 700000 on about 705882 and stays quiet.
struct btr_case {
    btr_search search;
    uint32_t clock, rate, btr0, btr1;
    bool warns;
};

class CanTp1BitTiming : public CanTp1Test, public ::testing::WithParamInterface<btr_case> {};

TEST_P(CanTp1BitTiming, SearchGivesTheRegisterPair)
{
    const btr_case c = GetParam();
    // The search is handed the module, not a clock, so the case's clock has to be set at bring-up.
    bring_up(c.clock);
    uint32_t btr0 = 0, btr1 = 0;
    EXPECT_EQ(c.search(TP1_MODULE, 0, c.rate, &btr0, &btr1, 0), 0);
    EXPECT_EQ(btr0, c.btr0);
    EXPECT_EQ(btr1, c.btr1);
    const auto msgs = msg_capture_take();
    EXPECT_EQ(msgs.size(), c.warns ? 1u : 0u);
    if (c.warns) {
        EXPECT_EQ(msgs[0].number, 250);
        // The real rate in the text is worked out from the expected pair, so the message must
        // agree with the table and not just with what the search returned.
        EXPECT_EQ(msgs[0].text, "CAN_Tp1_M1: baudrate on channel 0 doesn't match the desired baudrate. Real baudrate: " +
                                    std::to_string(can_tp1_calculate_baudrate(c.btr0, c.btr1, c.clock)) + " bit/s");
    }
}

// The older search at the ends of the rate's range: a rate the clock cannot
// reach gets the fastest pair (6 quanta, prescaler 1: 2 Mbit/s at 24 MHz),
// one below what the largest prescaler reaches the slowest (25 quanta, the
// largest prescaler); both with the mismatch warning, never a prescaler of 0.
// A rate of 1 gives the newer search's slowest pair too.
INSTANTIATE_TEST_SUITE_P(Table, CanTp1BitTiming,
                         ::testing::Values(btr_case{SEARCH, 24000000, 500000, 0x01, 0x18, false},
                                           btr_case{SEARCH, 36000000, 500000, 0x41, 0x2D, false},
                                           btr_case{SEARCH, 64000000, 1000000, 0x41, 0x2B, false},
                                           btr_case{SEARCH, 64000000, 20000, 0xFF, 0x7F, false},
                                           btr_case{SEARCH, 24000000, 730000, 0x40, 0x2B, true},
                                           btr_case{SEARCH, 24000000, 700000, 0x40, 0x2C, false},
                                           btr_case{OLDER, 24000000, 0xFFFFFFFFu, 0x00, 0x12, true},
                                           btr_case{OLDER, 24000000, 0xFFFFFFFEu, 0x00, 0x12, true},
                                           btr_case{OLDER, 24000000, 0x80000000u, 0x00, 0x12, true},
                                           btr_case{OLDER, 64000000, 0xFFFFFFFFu, 0x00, 0x12, true},
                                           btr_case{OLDER, 24000000, 1, 0x3F, 0x7F, true},
                                           btr_case{OLDER, 64000000, 1, 0xF3F, 0x7F, true},
                                           btr_case{SEARCH, 24000000, 1, 0xFF, 0x7F, true},
                                           btr_case{SEARCH, 64000000, 1, 0xFF, 0x7F, true}));

// The address is that of the next slot, 4, which bring_up() gave no clock. Both outputs start as
// 0xDEAD to show that the search writes them even then.
TEST_F(CanTp1Test, OlderSearchOnASlotWithoutAClockGivesNoPrescalerOf0)
{
    bring_up();
    uint32_t btr0 = 0xDEAD, btr1 = 0xDEAD;
    EXPECT_EQ(can_tp1_baudrate_calculate_old(TP1_MODULE + 0x200000u, 0, 500000, &btr0, &btr1, 1), 0);
    EXPECT_EQ(btr0, 0x00u);  // the fastest pair, as for a rate the clock cannot reach
    EXPECT_EQ(btr1, 0x12u);
}

TEST_F(CanTp1Test, TheTimingTablesAddUpToTheQuantaPerBit)
{
    // 6 to 25 quanta is the span between the fastest and slowest pairs in the table above. The 1
    // added is the sync quantum, which neither segment table counts.
    for (unsigned n = 6; n < 26; ++n)
        EXPECT_EQ(1 + can_tp1_nbt2tseg1_val[n] + can_tp1_nbt2tseg2_val[n], n);
    EXPECT_EQ(can_tp1_calculate_baudrate(0x01, 0x18, 24000000), 500000u);
}

// The slowest pair has prescaler 64 and 25 quanta, so 36 MHz reaches down to 36000000 / (2 * 64 *
// 25) = 11250 bit/s. That rate is accepted exactly; 10000 stops the application.
TEST_F(CanTp1Test, LowestRatesPerClock)
{
    bring_up(36000000);
    EXPECT_NE(can_tp1_channel_init(TP1_MODULE, 0, 11250, 0, -1), nullptr);
    EXPECT_BOARD_EXIT(can_tp1_channel_init(TP1_MODULE, 0, 10000, 0, -1), 1);
    const auto msgs = msg_capture_take();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().number, 121);
    EXPECT_EQ(msgs.back().text.rfind("can_tp1_channel_init(3,..) baudrate (CAN_Tp1_M1): Too low", 0), 0u);
}

TEST_F(CanTp1Test, SetUpSendsTheChannelConfigurationAndWaitsForTheAcknowledge)
{
    bring_up();
    can_tp1_channel_rec *ch = can_tp1_channel_init(TP1_MODULE, 1, 500000, 4, 3);
    ASSERT_NE(ch, nullptr);
    const auto cmd = commands(CAN_TP1_CMD_CHANNEL);
    ASSERT_EQ(cmd.size(), 1u);
    // The clock goes first, low word before high: 0x016E3600 is 24000000. Then come the register
    // pair, the bus-off sub-interrupt 3, channel 1 and format 4. The three last arguments differ
    // so that a swapped order shows.
    EXPECT_EQ(cmd[0].words, (std::vector<uint16_t>{0x3600, 0x016E, 0x01, 0x18, 3, 1, 4}));
    EXPECT_EQ(commands(CAN_TP1_CMD_BOFF_SUBINT).size(), 1u);
    EXPECT_EQ(can_tp1_subints[TP1_SLOT][3], 1u);
    EXPECT_EQ(board::mslave_peer_status(board::cantp1_model_peer(model), 0), 0);  // acknowledge taken
    EXPECT_EQ(ch->entry_template, -1);
    // No message is registered yet, so every identifier bit still counts in the filter;
    // registering differing identifiers clears bits.
    EXPECT_EQ(can_tp1_glob_mask[TP1_SLOT][1], 0xFFFFFFFFu);
    EXPECT_EQ(ch->termination->available, 0u);  // type-1 transceiver
    EXPECT_TRUE(board::cantp1_model_channel(model, 1).configured);
}

TEST_F(CanTp1Test, ASecondSetUpReturnsTheSameRecordWithoutASecondTransceiverCheck)
{
    bring_up(24000000, 0);  // type-2 transceiver
    can_tp1_channel_rec *ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(ch->pn, nullptr);
    EXPECT_EQ(ch->trcv->status[1], 2u);
    // The new rate is still sent, hence two channel commands, but the transceiver status is asked
    // for only at the first set-up.
    EXPECT_EQ(can_tp1_channel_init(TP1_MODULE, 0, 250000, 0, -1), ch);
    EXPECT_EQ(commands(CAN_TP1_CMD_TRCV_STATUS).size(), 1u);
    EXPECT_EQ(commands(CAN_TP1_CMD_CHANNEL).size(), 2u);
    EXPECT_EQ(ch->termination->available, 1u);
}

TEST_F(CanTp1Test, AFailedTransceiverStopsTheApplication)
{
    bring_up(24000000, 0);
    // The second word is 1 here, where a good transceiver reports 2. All four words differ so that
    // the text shows their order.
    const uint16_t bad[4] = {0x11, 1, 0x22, 0x33};
    board::cantp1_model_set_trcv_status(model, 0, bad);
    EXPECT_BOARD_EXIT(can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1), 1);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 162);
    EXPECT_EQ(msgs[0].text, "Transceiver of channel 0 (CAN_Tp1_M1): Initialization failed (status: 0x11 0x1 0x22 0x33).");
    EXPECT_EQ(can_tp1_ch_map[TP1_SLOT][0], nullptr);  // the record made by this call is gone
}

TEST_F(CanTp1Test, SetUpChecks)
{
    const struct {
        uint32_t channel, format;
        int32_t boff;
        // Channels are 0 and 1, so 2 is refused; 15 is past the last sub-interrupt, 14; 2 is no
        // valid format.
        int number;
    } cases[] = {{2, 0, -1, 123}, {0, 0, 15, 141}, {0, 2, -1, 140}};
    for (const auto &c : cases) {
        bring_up();
        EXPECT_BOARD_EXIT(can_tp1_channel_init_advanced(TP1_MODULE, c.channel, 1, 0x18, c.format, c.boff), 1);
        const auto msgs = msg_capture_take();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().number, c.number);
        // The stop leaves a set-up cut short, so the module is taken down and the board reset
        // before the next round brings it up again.
        TearDown();
        board_test_reset();
    }
}

TEST_F(CanTp1Test, ADeadSlaveStopsTheSetUpAfterOneSecond)
{
    bring_up();
    board::mslave_peer_set_silent(board::cantp1_model_peer(model), true);
    // Time is read from the board's time base, which the fixture's poll step moves on, so the
    // limit is in board time and not in the test's run time.
    const uint64_t start = board::tb_read();
    EXPECT_BOARD_EXIT(can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1), 1);
    EXPECT_LT(double(board::tb_read() - start) / double(board::time_rate()), 1.1);
    EXPECT_EQ(msg_capture_take().back().text, "can_tp1_channel_init_advanced(3,..) slave (CAN_Tp1_M1): Not responding.");
}

TEST_F(CanTp1Test, TerminationOnAModuleWithoutItWarnsOnce)
{
    bring_up();
    can_tp1_channel_rec *ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
    EXPECT_EQ(can_tp1_channel_termination_set(ch, 1), 251);
    // The first refusal gives 251 and the message; the repeat returns 0 silently. The second
    // message captured belongs to the wake-up switch call.
    EXPECT_EQ(can_tp1_channel_termination_set(ch, 1), 0);
    EXPECT_EQ(can_tp1_channel_wupswitch_set(ch, 0), 0);
    EXPECT_EQ(can_tp1_channel_transceiver_wakeup_switch_on(ch), 252);
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, "can_tp1_channel_termination_set() for channel 0 (CAN_Tp1_M1): Termination is not available "
                            "on this module.");
    EXPECT_TRUE(commands(CAN_TP1_CMD_TERMINATION).empty());
}

TEST_F(CanTp1Test, TerminationOnAModuleWithIt)
{
    bring_up(24000000, 0);
    can_tp1_channel_rec *ch = can_tp1_channel_init(TP1_MODULE, 1, 500000, 0, -1);
    EXPECT_EQ(can_tp1_channel_termination_set(ch, 1), 0);
    // The state kept for "on" is 2, not the 1 passed in, while the command carries the 1.
    EXPECT_EQ(ch->termination->state, 2u);
    EXPECT_EQ(commands(CAN_TP1_CMD_TERMINATION)[0].words, (std::vector<uint16_t>{1, 1}));
}

TEST_F(CanTp1Test, StartingAStartedChannelClearsItsQueueInstead)
{
    bring_up();
    can_tp1_channel_rec *ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
    can_tp1_channel_start(ch, -1);
    can_tp1_channel_start(ch, 5);
    const auto start = commands(CAN_TP1_CMD_START);
    ASSERT_EQ(start.size(), 1u);
    // The delay of -1 is not sent as 0xFFFF: both words are 0. The 5 of the second start goes
    // nowhere, as that call sends only the queue clear.
    EXPECT_EQ(start[0].words, (std::vector<uint16_t>{0, 0}));
    EXPECT_EQ(commands(CAN_TP1_CMD_TXQUEUE_CLEAR).size(), 1u);
    EXPECT_TRUE(board::cantp1_model_channel(model, 0).started);
}

TEST_F(CanTp1Test, ChannelSettings)
{
    bring_up();
    can_tp1_channel_rec *ch = can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1);
    EXPECT_EQ(can_tp1_channel_set(nullptr, 92, 250000), 161);
    EXPECT_EQ(can_tp1_channel_set(ch, 40, 1), 160);
    EXPECT_EQ(can_tp1_channel_set(ch, 92, 5000), 121);
    // 24 MHz could reach 2 Mbit/s with 6 quanta and prescaler 1, so this limit is not set by the
    // clock. 5000 fails because the slowest pair gives 7500.
    EXPECT_EQ(can_tp1_channel_set(ch, 92, 2000000), 122);
    EXPECT_EQ(can_tp1_channel_set(ch, 92, 250000), 0);
    EXPECT_EQ(can_tp1_calculate_baudrate(ch->btr0, ch->btr1, ch->clock), 250000u);
    EXPECT_EQ(can_tp1_channel_set(ch, 38, 0x12345), 0);
    // Channel first, then the value split low word before high: 0x12345 becomes 0x2345 and 1.
    EXPECT_EQ(commands(38)[0].words, (std::vector<uint16_t>{0, 0x2345, 1}));
    EXPECT_EQ(can_tp1_channel_BOff_go(ch), 0);
    EXPECT_EQ(commands(CAN_TP1_CMD_BOFF_GO).size(), 1u);
}

TEST_F(CanTp1Test, TransceiverTypeFromTheVariantWords)
{
    const struct {
        uint16_t a, b;
        // Word B is varied only with A = 2, where 2 gives type 2 and lower values type 1.
        // Termination goes with type 2.
        uint32_t type;
    } cases[] = {{1, 0, 1}, {2, 0, 1}, {2, 1, 1}, {2, 2, 2}, {0, 0, 2}, {3, 0, 2}};
    for (const auto &c : cases) {
        bring_up(24000000, c.a, c.b);
        EXPECT_EQ(can_tp1_get_transceiver_type(TP1_MODULE), c.type) << c.a << "," << c.b;
        EXPECT_EQ(can_tp1_get_termination_info(TP1_MODULE), c.type == 2 ? 1u : 0u);
        TearDown();
        board_test_reset();
    }
}

TEST_F(CanTp1Test, ErrorHandlerTexts)
{
    bring_up();
    can_tp1_error_handler(TP1_SLOT, 0, "f");  // returns, prints nothing
    EXPECT_TRUE(msg_capture_take().empty());
    const struct {
        uint32_t code;
        int number;
        // The number printed can differ from the code: a full ring, 4, is reported as 104.
        // Position 4 in the text is slot 3 counted from 1.
        const char *text;
    } cases[] = {{6, 6, "Unknown error!"},
                 {100, 100, "f(3,..) slave: No CAN TP1 at module position 4."},
                 {4, 104, "f(3,..) queue (CAN_Tp1_M1): Master to slave overflow."},
                 {144, 144, "f(3,..) CAN_Tp1_M1: Too many messages (max. 100)!"}};
    for (const auto &c : cases) {
        // Interrupts are enabled again for each case, since the handler leaves them locked and the
        // last check would otherwise pass on the previous round's state.
        board::msr_write(board::msr_read() | board::MSR_EE);
        EXPECT_BOARD_EXIT(can_tp1_error_handler(TP1_SLOT, c.code, "f"), 1);
        const auto msgs = msg_capture_take();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].number, c.number);
        EXPECT_EQ(msgs[0].text, c.text);
        EXPECT_FALSE(board::interrupts_enabled());  // left locked on the way out
    }
}

}  // namespace

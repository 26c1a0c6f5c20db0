// The controller set-up block: board and channel at initialisation, the
// monitoring record, the bus state and frame counter outputs, the transceiver
// input, restarts.
#include <cstring>

#include "frame/heap.h"
#include "host/hsvc.h"
#include "host/module_ids.h"
#include "model/sfun.h"
#include "pctools/hsvc_program_builder.h"
#include "tests/model/canpk/canpk_fixture.h"

using SetupBlockTest = CanPkTest;

// Run against a board with a usable module address: initialisation alone has to create the board
// and channel objects, start the channel and report its settings. No model step runs here, so
// everything checked comes from the initialisation path.
TEST_F(SetupBlockTest, InitialisationConfiguresTheChannelAndReportsWhatItUses)
{
    init();
    // Asserted, not just expected, because the checks below dereference both pointers.
    ASSERT_NE(CanPK_board, nullptr);
    ASSERT_NE(CanPK_channel, nullptr);
    EXPECT_EQ(CanPK_board->address, ip_tp1_address_table[0]);
    EXPECT_STREQ(CanPK_channel->descriptor, "ZOZO");
    EXPECT_EQ(CanPK_channel->fdMode, 2);
    // The whole list is compared, so an extra message, a missing one or a changed order fails as
    // well as a wrong value.
    EXPECT_EQ(texts(MSG_SM_CANBLOCKSET, 0),
              (std::vector<std::string>{"CANPK_CTL_SETUP_ZOZO: Baud rate arbitration phase: 500 Kb/s",
                                        "CANPK_CTL_SETUP_ZOZO: Sample point arbitration phase: 80.00 %",
                                        "CANPK_CTL_SETUP_ZOZO: Baud rate data phase: 2000 Kb/s",
                                        "CANPK_CTL_SETUP_ZOZO: Sample point data phase: 80.00 %"}));
    EXPECT_EQ(YMICANPK_SETUP_ZOZO_SimStruct, setup_block());
    EXPECT_TRUE(CanPK_channel->started);
    // Both clients' monitors exist; neither receives before the output steps say so.
    ASSERT_EQ(monitors(), 2);
    EXPECT_FALSE(started(monitor(0)));
    EXPECT_FALSE(started(monitor(1)));
}

TEST_F(SetupBlockTest, DeclaresThePortsBothOfItsBuildsShare)
{
    init();
    SimStruct *S = setup_block();
    EXPECT_EQ(S->inputPortCount, 2);
    EXPECT_EQ(S->outputPortCount, 2);
    EXPECT_EQ(S->inputPorts[0].dataType, DTYPE_UINT8);
    EXPECT_EQ(S->inputPorts[1].dataType, DTYPE_BOOLEAN);
    EXPECT_EQ(S->outputPorts[0].dataType, DTYPE_INT32);
    EXPECT_EQ(S->outputPorts[1].dataType, DTYPE_INT32);
    EXPECT_EQ(S->inputPorts[1].directFeedthrough, 1);
    EXPECT_TRUE(S->inputPorts[0].attributeFlags & PORT_ATTR_CONTIGUOUS);
    EXPECT_EQ(S->optionFlags, 32u);
    EXPECT_EQ(S->pointerWorkCount, 0);
}

// Terminate stops the channel but does not free it. The second initialisation must find the same
// objects again, so the pointers are saved before terminate and compared by identity afterwards.
TEST_F(SetupBlockTest, RestartKeepsBoardChannelAndMonitorsAndReportsAgain)
{
    init();
    steps(3);
    ZkSCanCh *const channel = CanPK_channel;
    ZkSCanBoard *const board = CanPK_board;
    Aurelia_M3_terminate();
    EXPECT_FALSE(CanPK_channel->started);
    EXPECT_EQ(YMICANPK_SETUP_ZOZO_SimStruct, nullptr);
    // Emptied so that the count of four further down covers the second initialisation's report
    // alone.
    captured_msgs().clear();

    init();
    EXPECT_EQ(CanPK_channel, channel);
    EXPECT_EQ(CanPK_board, board);
    // The address is unchanged but the count stands at 2 after the second initialisation: the
    // existing board is taken again and not replaced by a new one.
    EXPECT_EQ(board->refCount, 2);
    EXPECT_EQ(monitors(), 2);
    EXPECT_EQ(count_of(MSG_SM_CANBLOCKSET, 0), 4);
    EXPECT_TRUE(CanPK_channel->started);
}

TEST_F(SetupBlockTest, WithoutAModuleAddressNoBoardIsMadeAndTheImageEnds)
{
    ip_tp1_address_table[0] = 0;  // an empty entry holds its own index
    // The image is expected to end with code 1 inside init(), so the checks that follow look at
    // the state left at that point.
    EXPECT_BOARD_EXIT(init(), 1);
    EXPECT_EQ(CanPK_board, nullptr);
    // The list is circular with its head as sentinel; a head that points to itself means that no
    // board was linked in.
    EXPECT_EQ(g_pZkCanBoardList.next, &g_pZkCanBoardList);
    EXPECT_EQ(texts(MSG_SM_CANBLOCKSET, 0),
              (std::vector<std::string>{"CANPK_CTL_SETUP_ZOZO: No IP carrier module (address table entry 0x00000000)"}));
    // The channel's creation refuses the missing board with its own warning.
    EXPECT_EQ(count_of(45, 1), 1);
}

TEST_F(SetupBlockTest, AModuleAddressWithoutACanModuleEndsTheImage)
{
    // The entry is 0x2A00000, not zero, so it gets past the check for an empty entry and the
    // failure comes later, when no module is found there.
    ip_tp1_address_table[0] = (5u << 21) | 0x2000000u;  // slot 5: nothing there
    EXPECT_BOARD_EXIT(init(), 1);
    EXPECT_EQ(CanPK_board, nullptr);
    // The message about a missing carrier belongs to the empty entry; here the exit comes without
    // any text under this message number.
    EXPECT_EQ(count_of(MSG_SM_CANBLOCKSET, 0), 0);
}

// A single given parameter is enough to make the size callback return before it declares ports.
// The registration function is called on a local, zeroed SimStruct and its callback is then run by
// hand, without the model around it.
TEST_F(SetupBlockTest, ParametersGivenDeclareNothingAndCreateNothing)
{
    SimStruct S{};
    S.givenParameterCount = 1;
    YMICANPK_SETUP_ZOZO(&S);
    S.initializeSizes(&S);
    // The count is still the zero the record was created with.
    EXPECT_EQ(S.outputPortCount, 0);
    EXPECT_EQ(CanPK_board, nullptr);
    EXPECT_EQ(CanPK_channel, nullptr);
}

namespace {

// Returns a copy, so a record saved before a step can be compared with the global one after it.
std::vector<uint32_t> monitor_data()
{
    return std::vector<uint32_t>(YMICANPK_MonitorData, YMICANPK_MonitorData + CANPK_MONITOR_WORDS);
}

}  // namespace

TEST_F(SetupBlockTest, MonitoringRecordsEveryFrameWithItsFormatBits)
{
    init_receiving();
    CANPKMonitor_ZOZO = 1;
    step();  // the monitor starts after this step's board update
    board::canfd_frame ext = camera_frame(0x12345678 & ZKCAN_ID_MASK, 0.002, 12);
    ext.ext = true;
    for (int b = 0; b < 12; ++b)
        ext.data[b] = uint8_t(0x10 + b);
    receive(ext);
    step();
    std::vector<uint32_t> want(CANPK_MONITOR_WORDS, 0);
    want[0] = 0x12345678 & ZKCAN_ID_MASK;
    // For this frame the word is 0xE0020018: bits 31, 30 and 29 set, bit 17 set, and the length
    // from bit 1 upwards (12 << 1 = 0x18). The classic frame below keeps bit 17, has bits 31 to 29
    // clear and sets bit 0.
    want[1] = (1u << 31) | (1u << 30) | (1u << 29) | (1u << 17) | (12u << 1);
    // Payload bytes are packed four to a word with the first in the low byte: 0x10, 0x11, 0x12,
    // 0x13 become 0x13121110. Twelve bytes fill words 2 to 4 and the remaining words must be zero.
    want[2] = 0x13121110;
    want[3] = 0x17161514;
    want[4] = 0x1B1A1918;
    EXPECT_EQ(monitor_data(), want);
    EXPECT_EQ(MonitoringTimeStamp_ZOZO, 0.002);

    board::canfd_frame classic;
    classic.id = 0x123;
    classic.t = 0.003;
    classic.len = 8;
    std::memset(classic.data, 0xAB, 8);
    receive(classic, true);
    step();
    EXPECT_EQ(YMICANPK_MonitorData[1], (1u << 17) | (8u << 1) | 1u);
    EXPECT_EQ(YMICANPK_MonitorData[2], 0xABABABABu);
    // The previous frame left 0x1B1A1918 here. An eight-byte frame ends at word 3, so the words
    // behind it have to be cleared and not keep old data.
    EXPECT_EQ(YMICANPK_MonitorData[4], 0u);

    const std::vector<uint32_t> before = monitor_data();
    receive(camera_frame(0x200, 0.004), false, true);  // flagged
    step();
    EXPECT_EQ(monitor_data(), before);
}

TEST_F(SetupBlockTest, MonitoringTimeStampIsModelTimeWhenAskedAndZeroWithoutATask)
{
    init_receiving();
    CANPKMonitor_ZOZO = 1;
    YMICANPK_MonitoringTimeStampEnable = 1;
    step();
    receive(camera_frame(0x91, 0.25));
    step();
    // Model time is compared with a tolerance, whereas the frame's own time stamp is compared
    // exactly at the end of the test.
    EXPECT_NEAR(YMICANPK_MonitoringTimeStamp, 0.25, 1e-6);

    // Without a current task there is no model time to take, so that output becomes zero, while
    // the frame's own stamp of 0.5 is still recorded.
    rud_current_task = nullptr;
    receive(camera_frame(0x91, 0.5));
    step();
    EXPECT_EQ(YMICANPK_MonitoringTimeStamp, 0.0);
    EXPECT_EQ(MonitoringTimeStamp_ZOZO, 0.5);
}

// Writing the enable variable has no effect by itself; a step has to run to start or stop the
// monitor. The variable stays 1 across the restart, so the monitor must come back without a new
// change of the variable.
TEST_F(SetupBlockTest, MonitoringFollowsItsEnableAndResumesAfterARestart)
{
    init_receiving();
    EXPECT_FALSE(started(monitor(1)));
    CANPKMonitor_ZOZO = 1;
    step();
    EXPECT_TRUE(started(monitor(1)));
    CANPKMonitor_ZOZO = 0;
    step();
    EXPECT_FALSE(started(monitor(1)));
    CANPKMonitor_ZOZO = 1;
    step();
    Aurelia_M3_terminate();
    init();
    EXPECT_FALSE(started(monitor(1)));  // stopped by the initial conditions
    step();
    EXPECT_TRUE(started(monitor(1)));   // the remembered enable was cleared at terminate
}

TEST_F(SetupBlockTest, BusStateGivesItsOutput)
{
    init();
    // Module code c is channel state c + 1: 1-2 error active, 3-4 passive, 5-6 bus off.
    const int32_t outputs[8] = {0, 0, 1, 1, 2, 2, -1, -1};
    // Codes 6 and 7 give channel states 7 and 8, which lie beyond the bus off pair and give -1.
    for (uint16_t code = 0; code < 8; ++code) {
        set_bus_state_code(code);
        step();
        EXPECT_EQ(CanPK_channel->busState, code + 1);
        EXPECT_EQ(bus_state_output(), outputs[code]) << "code " << code;
    }
}

TEST_F(SetupBlockTest, FrameCounterAddsEachRecordAtLeastASecondApartOnce)
{
    init();
    uint32_t counts[ZKCAN_BUSSTAT_COUNTS] = {};
    counts[0] = 1000;  // not a frame count
    counts[1] = 10;
    counts[2] = 20;
    counts[5] = 3;
    counts[6] = 4;
    publish_stat(1.0, counts);
    step();
    // 10 + 20 + 3 + 4 = 37; the 1000 in entry 0 is left out.
    EXPECT_EQ(frame_counter_output(), 37);
    // The same record is seen again by this step and must not be added twice.
    step();
    EXPECT_EQ(frame_counter_output(), 37);
    publish_stat(1.5, counts);  // only 0.5 s later
    step();
    EXPECT_EQ(frame_counter_output(), 37);
    // The distance is taken from the last record that was added, at 1.0, not from the skipped one
    // at 1.5. Exactly one second is enough, so 37 is added again.
    publish_stat(2.0, counts);
    step();
    EXPECT_EQ(frame_counter_output(), 74);

    counts[1] = 0xFFFFFFFFu;  // the sum wraps in 32 bits
    publish_stat(3.0, counts);
    step();
    // Adding 0xFFFFFFFF is the same as subtracting 1 in 32 bits, so this record adds 26 and the
    // counter reaches 100.
    EXPECT_EQ(frame_counter_output(), 74 + 20 + 3 + 4 - 1);
}

TEST_F(SetupBlockTest, TransceiverToggleReappliesBusModeAndResetsBothOutputs)
{
    init();
    step();  // model time 0.0: the board was last updated then (at load), not again
    uint32_t counts[ZKCAN_BUSSTAT_COUNTS] = {};
    counts[1] = 5;
    publish_stat(1.0, counts);
    set_bus_state_code(3);
    step();
    // Both outputs must be nonzero before the switch moves, or the zeros checked in the loop would
    // prove nothing.
    ASSERT_EQ(frame_counter_output(), 5);
    ASSERT_EQ(bus_state_output(), 1);

    // The switch goes up and then down again, because a change in either direction has to trigger
    // the reset.
    for (boolean_T level : {1, 0}) {
        Aurelia_M3_P.setupTransceiverSwitch = level;
        // In the first pass the stamp is 5 + 10 + 1 = 16, far more than a second after the record
        // at 1.0, yet the counter must read 0 after the step in which the switch changes.
        publish_stat(frame_counter_output() + 10.0 + level, counts);
        step();
        EXPECT_EQ(bus_state_output(), 0);
        EXPECT_EQ(frame_counter_output(), 0);
        EXPECT_EQ(CanPK_channel->busMode, 1);

    }
}

TEST_F(SetupBlockTest, VariationSwitchSelectsTheIdentity)
{
    init();
    Aurelia_M3_P.setupControllerId = 7;
    step();
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_ID, 7);
    // The parameter still holds 7, so the 1 read after the next step comes from the switch.
    CANPK_CTL_SETUP_ZOZO_VariationSwitch = 1;
    step();
    EXPECT_EQ(CANPK_CTL_SETUP_ZOZO_ID, 1);
}

TEST_F(SetupBlockTest, EachMonitoredFrameRunsTheHostsService31Once)
{
    init_receiving();
    // A data-capture program of the PC tool on service 31: the monitored
    // identifier, one sample per run, into host memory.
    constexpr uint32_t samples = 8;
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::linear);
    b.capture({hostlink::hsvc_var::direct(4, board::addr(&YMICANPK_MonitorData[0]))});
    const uint32_t bytes = samples * b.sample_bytes();
    // The capture buffer and the program both come from the global heap because the service is
    // given board addresses for them.
    auto *buf = static_cast<uint8_t *>(malloc_global(bytes));
    ASSERT_NE(buf, nullptr);
    b.descriptor().start = board::addr(buf);
    b.descriptor().end = board::addr(buf) + bytes;
    const std::vector<uint8_t> program = b.build();
    auto *src = static_cast<uint8_t *>(malloc_global(uint32_t(program.size())));
    std::memcpy(src, program.data(), program.size());
    ASSERT_EQ(hsvc_program_add(31, board::addr(src), uint32_t(program.size()), 0, nullptr), 0);

    CANPKMonitor_ZOZO = 1;
    step();
    // Four frames are queued before a single step, so the service has to run once per monitored
    // frame within that step and not once per step.
    receive(camera_frame(0x101, 0.1));
    receive(camera_frame(0x102, 0.2), false, true);  // flagged: not monitored
    receive(camera_frame(0x103, 0.3));
    receive(camera_frame(0x104, 0.4), true);
    step();
    const std::vector<uint32_t> ids = {0x101, 0x103, 0x104};
    // The three monitored identifiers fill samples 0 to 2 in order of arrival. Samples 3 to 7 must
    // read zero, which shows that the service did not run more often.
    for (uint32_t k = 0; k < samples; ++k) {
        const uint32_t id = hostlink::hsvc_be32(buf + k * b.sample_bytes());
        EXPECT_EQ(id, k < ids.size() ? ids[k] : 0u) << "sample " << k;
    }
}

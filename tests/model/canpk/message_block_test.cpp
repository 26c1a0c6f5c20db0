// The message block: its ports and tables, the receive loop (enable, time
// conversion, search, own frames, bookkeeping, decoding), its work arrays and
// terminate, and the blockset's background function.
#include <cmath>

#include "frame/heap.h"
#include "host/module_ids.h"
#include "model/camera/camera.h"
#include "model/sfun.h"
#include "platform/cpu.h"
#include "tests/model/canpk/canpk_fixture.h"

using MessageBlockTest = CanPkTest;

TEST_F(MessageBlockTest, DeclaresItsPortsFromTheMessageTable)
{
    init();
    SimStruct *S = main_block();
    ASSERT_EQ(S->outputPortCount, CAMERA_PORTS);
    // One counter for each data type code from 0 to 8; the two range checks in the loop must stop
    // the test before a code outside that range indexes the array.
    int per_type[9] = {};
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        ASSERT_EQ(S->outputPorts[p].width, 1);
        ASSERT_GE(S->outputPorts[p].dataType, 0);
        ASSERT_LE(S->outputPorts[p].dataType, 8);
        ++per_type[S->outputPorts[p].dataType];
    }
    // The six expected counts add up to 5437, one more than the port index 5436 checked below.
    EXPECT_EQ(per_type[DTYPE_DOUBLE], 2074);
    EXPECT_EQ(per_type[DTYPE_INT8], 11);
    EXPECT_EQ(per_type[DTYPE_UINT8], 493);
    EXPECT_EQ(per_type[DTYPE_UINT16], 212);
    EXPECT_EQ(per_type[DTYPE_UINT32], 43);
    EXPECT_EQ(per_type[DTYPE_BOOLEAN], 2604);
    EXPECT_EQ(S->outputPorts[0].dataType, DTYPE_UINT16);
    EXPECT_EQ(S->outputPorts[155].dataType, DTYPE_DOUBLE);
    EXPECT_EQ(S->outputPorts[5436].dataType, DTYPE_UINT16);
    EXPECT_EQ(S->pointerWorkCount, 16);
    EXPECT_EQ(S->realWorkCount, 1);
    EXPECT_EQ(S->optionFlags, 32u);

    // A record outside the model lets the block's methods be called by themselves. It only points
    // to its sample times, so the arrays have to be attached before initializeSampleTimes writes
    // them.
    SimStruct bare{};
    real_T times[2] = {}, offsets[2] = {};
    bare.sampleTimes = times;
    bare.offsetTimes = offsets;
    YMICANPK_MAIN_CAN(&bare);
    bare.initializeSampleTimes(&bare);
    // In Simulink's terms this is an inherited sample time, held fixed in minor steps.
    EXPECT_EQ(times[0], -1.0);
    EXPECT_EQ(offsets[0], 1.0);
    // With a parameter count the block does not accept, initializeSizes must declare no ports.
    bare.givenParameterCount = 1;
    bare.initializeSizes(&bare);
    EXPECT_EQ(bare.outputPortCount, 0);
}

TEST_F(MessageBlockTest, InitialConditionsWriteTheTablesAndStartValues)
{
    init();
    for (int i = 0; i < CAMERA_MESSAGES; ++i) {
        if (i > 0) {
            // Strictly ascending, so no identifier occurs twice.
            EXPECT_LT(CANPKCAN_MIDRX[i - 1], CANPKCAN_MIDRX[i]);
        }
        EXPECT_EQ(CANPKCAN_MIDFRX[i], 6);
        EXPECT_EQ(CANPKCAN_RXLEN[i], 64);
        EXPECT_EQ(CANPKCAN_RXMT[i], 3);
    }
    // Index 8 holds 0x091 and index 87 holds 0x0E0. Both spans are 79 and the table ascends
    // strictly, so every identifier between is present and index 8 + n holds 0x091 + n. Later
    // tests rely on this.
    EXPECT_EQ(CANPKCAN_MIDRX[8], 0x091);
    EXPECT_EQ(CANPKCAN_MIDRX[87], 0x0E0);
    EXPECT_EQ(CANPKCAN_RX_Msg_8_Sgn_4, 6);
    EXPECT_EQ(CANPKCAN_RX_Msg_11_Sgn_37, 0.4);
    EXPECT_EQ(CANPKCAN_RX_Msg_10_Sgn_2, -120.0);
    EXPECT_EQ(CANPKCAN_GEIN, 1);
    auto *table = static_cast<CameraDecodeFn *>(main_block()->pointerWork[CANPK_PW_DECODE_TABLE]);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[8], YMICANPK_MAIN_CAN_copy_ICM_Object_Prot0_A);
}

TEST_F(MessageBlockTest, ReceptionFollowsTheEnableCondition)
{
    init();
    step();  // identity not yet selected: reception stopped
    EXPECT_FALSE(started(monitor(0)));
    step();
    EXPECT_TRUE(started(monitor(0)));
    // Two steps are needed because the set-up block runs after the message block: the first step
    // selects the new identity, the second lets the message block act on it.
    Aurelia_M3_P.setupControllerId = 2;
    steps(2);
    EXPECT_FALSE(started(monitor(0)));
    receive(camera_frame(0x091, 0.5));
    steps(2);
    EXPECT_EQ(CANPKCAN_RXt[8], 0.0);  // not read while off
    // The identity goes back to 1 with CANPKCAN_GEIN at 0, which shows that both conditions must
    // hold for reception.
    CANPKCAN_GEIN = 0;
    Aurelia_M3_P.setupControllerId = 1;
    steps(2);
    EXPECT_FALSE(started(monitor(0)));
    CANPKCAN_GEIN = 1;
    // One step is enough here, since the message block reads CANPKCAN_GEIN itself and the identity
    // has been right since the steps before.
    step();
    EXPECT_TRUE(started(monitor(0)));
}

TEST_F(MessageBlockTest, SearchTakesOnlyTheTableIdentifierInTheMessagesFormat)
{
    init_receiving();
    const struct {
        uint32_t id;
        bool fd, brs, ext;
        int index;  // -1 dropped
    } cases[] = {
        {0x091, true, true, false, 8},     // format 6
        {0x091, true, false, false, -1},   // format 2
        {0x091, true, true, true, -1},     // format 7
        {0x090, true, true, false, -1},    // no such identifier
        {0x04C, true, true, false, 0},
        {0x0E0, true, true, false, 87},
    };
    double t = 0.1;
    for (const auto &c : cases) {
        board::canfd_frame f = camera_frame(c.id, t);
        f.fdf = c.fd;
        f.brs = c.brs;
        f.ext = c.ext;
        // The drop count runs on from case to case, so each case compares against its own starting
        // value.
        const uint32_t nomatch = CANPKCAN_RXDROP_NOMATCH;
        receive(f);
        step();
        // All messages are looked at, so a status left over from the previous case's hit would
        // fail here too.
        for (int i = 0; i < CAMERA_MESSAGES; ++i)
            EXPECT_EQ(CANPKCAN_RXsta[i], i == c.index ? 1 : 0) << "id " << c.id << " index " << i;
        EXPECT_EQ(CANPKCAN_RXDROP_NOMATCH - nomatch, c.index < 0 ? 1u : 0u);
        // A frame without a match still counts as traffic, since it was taken from the monitor.
        EXPECT_EQ(CANPKCAN_TRAFFIC, 1);
        if (c.index >= 0) {
            EXPECT_NEAR(CANPKCAN_RXt[c.index], t, 1e-6);
        }
        t += 0.1;
    }
}

TEST_F(MessageBlockTest, FramesStampedBeforeRunOrAtModelTimeZeroAreDropped)
{
    init_receiving();
    rud_zkts_when_idle_mode_was_left = {0, 1000};
    const double tick = zkts_mit_period;

    // A stamp equal to the entry into RUN is already too early; only later ones pass.
    receive(camera_frame(0x091, 1000 * tick));  // exactly when RUN was entered
    step();
    EXPECT_EQ(CANPKCAN_RXsta[8], 0);
    EXPECT_EQ(CANPKCAN_RXDROP_TIME, 1u);

    // The half tick keeps the stamp clear of rounding: cut to whole ticks, 1001.5 is 1001 even
    // when the multiplication is slightly off.
    receive(camera_frame(0x091, 1001.5 * tick));  // one tick later
    step();
    EXPECT_EQ(CANPKCAN_RXsta[8], 1);

    // A task triggered at tick 1001 that is at model time 0: the frame of that tick
    // has model time 0.0, which counts as none.
    task.trigger_time = {0, 1001};
    receive(camera_frame(0x092, 1001.5 * tick));
    step();
    EXPECT_EQ(CANPKCAN_RXsta[9], 0);
    EXPECT_EQ(CANPKCAN_RXDROP_TIME, 2u);

    // Without a current task there is no trigger time to convert against, so even a stamp well
    // after RUN is dropped and counted as a time drop.
    rud_current_task = nullptr;
    receive(camera_frame(0x092, 2000 * tick));
    step();
    EXPECT_EQ(CANPKCAN_RXsta[9], 0);
    EXPECT_EQ(CANPKCAN_RXDROP_TIME, 3u);
}

TEST_F(MessageBlockTest, TimesWithoutATimeStampAreDroppedAndCounted)
{
    init_receiving();
    // The values cover both ends and the non-numbers. -1e-9 matters most: cut to whole ticks it
    // would become 0 and look like a valid stamp, so the sign must be tested before the
    // conversion.
    for (double t : {-0.5, -1e-9, double(NAN), double(INFINITY), 1e30}) {
        receive(camera_frame(0x091, t));
        step();
        EXPECT_EQ(CANPKCAN_RXsta[8], 0) << t;
    }
    // Five drops, one per value; none of them may also appear in the time count, which is for
    // frames that did have a stamp.
    EXPECT_EQ(CANPKCAN_RXDROP_RANGE, 5u);
    EXPECT_EQ(CANPKCAN_RXDROP_TIME, 0u);
}

TEST_F(MessageBlockTest, TwoFramesOfAMessageInOneStepAreBothDecoded)
{
    init_receiving();
    receive(camera_frame(0x091, 0.1));
    board::canfd_frame second = camera_frame(0x091, 0.3);
    second.data[0] = 0x2A;  // signal 1: the message counter
    receive(second);
    step();
    EXPECT_EQ(CANPKCAN_RXsta[8], 1);
    EXPECT_NEAR(CANPKCAN_RXt[8], 0.3, 1e-6);
    // 0.3 - 0.1 = 0.2 shows that the first frame was booked as well and not overwritten unseen by
    // the second.
    EXPECT_NEAR(CANPKCAN_RXdt[8], 0.2, 1e-6);
    // Port 156 carries signal 1 of this message. The non-zero check after it matters, because a
    // port and a variable that were both never written would be equal too.
    EXPECT_EQ(*static_cast<uint16_T *>(main_block()->outputPorts[156].signalAddress), CANPKCAN_RX_Msg_9_Sgn_1);
    EXPECT_NE(CANPKCAN_RX_Msg_9_Sgn_1, 0);

    step();  // nothing new: the status goes back, the times stay
    EXPECT_EQ(CANPKCAN_RXsta[8], 0);
    EXPECT_EQ(CANPKCAN_TRAFFIC, 0);
    EXPECT_NEAR(CANPKCAN_RXt[8], 0.3, 1e-6);
}

TEST_F(MessageBlockTest, OwnFramesCountDownAndMeasureAgainstOwnFrames)
{
    init_receiving();
    const int32_t nl = CANPKCAN_NL;
    receive(camera_frame(0x091, 0.1));
    receive(camera_frame(0x091, 0.25), true);
    receive(camera_frame(0x7FF, 0.3), true);  // not in the table
    step();
    // Both own frames lower the count, including 0x7FF, which has no entry in the table.
    EXPECT_EQ(CANPKCAN_NL, nl - 2);
    EXPECT_NEAR(CANPKCAN_RXdt[8], 0.25, 1e-6);  // from 0: the first own frame
    receive(camera_frame(0x091, 0.4), true);
    step();
    // 0.4 - 0.25, from the previous own frame. Received and own frames keep separate previous
    // times, though both write their result to the same CANPKCAN_RXdt entry.
    EXPECT_NEAR(CANPKCAN_RXdt[8], 0.15, 1e-6);
    receive(camera_frame(0x091, 0.5));
    step();
    EXPECT_NEAR(CANPKCAN_RXdt[8], 0.4, 1e-6);  // from the received frame at 0.1
}

TEST_F(MessageBlockTest, SkippedFramesLeaveEverythingAlone)
{
    init_receiving();
    receive(camera_frame(0x091, 0.1), false, true);
    step();
    // A flagged frame is not even counted as traffic, unlike one whose identifier is not found.
    EXPECT_EQ(CANPKCAN_TRAFFIC, 0);
    EXPECT_EQ(CANPKCAN_RXsta[8], 0);
}

TEST_F(MessageBlockTest, AFullMonitorIsEmptiedInOneStep)
{
    init_receiving();
    // n % 80 cycles through 0x091 to 0x0E0, the identifiers of indices 8 to 87. Times start at
    // 0.001, not 0, because a frame at model time 0 would be dropped.
    for (int n = 0; n < CANPK_RX_MONITOR_SIZE; ++n)
        receive(camera_frame(0x091 + uint32_t(n % 80), 0.001 * (n + 1)));
    step();
    for (int i = 8; i < CAMERA_MESSAGES; ++i)
        EXPECT_EQ(CANPKCAN_RXsta[i], 1) << i;
    // A second step without traffic proves that the first one left nothing in the monitor.
    step();
    EXPECT_EQ(CANPKCAN_TRAFFIC, 0);
}

TEST_F(MessageBlockTest, DecodedPortsAreThoseOfTheGeneratedDecoder)
{
    init_receiving();
    board::canfd_frame f = camera_frame(0x0E0, 0.1);
    // 37 is odd, so the 64 bytes all differ (11, 48, 85 and so on, modulo 256), and a signal read
    // from the wrong byte is likely to show.
    for (int b = 0; b < 64; ++b)
        f.data[b] = uint8_t(b * 37 + 11);
    receive(f);
    step();
    const CameraMessage &m = camera_messages[87];
    for (unsigned j = 0; j < m.count; ++j) {
        const unsigned p = m.first_port + j;
        // Compared as bits, so one check serves every port type and doubles must match exactly.
        EXPECT_EQ(camera_value_bits(camera_ports[p].type, main_block()->outputPorts[p].signalAddress),
                  camera_value_bits(camera_ports[p].type, camera_ports[p].variable))
            << "port " << p;
    }
    // Guards against a pass in which nothing was decoded and all values stayed zero.
    EXPECT_NE(CANPKCAN_RX_Msg_74_Sgn_57, 0);
}

TEST_F(MessageBlockTest, RestartResetsTimesButKeepsCountersAndTheMonitor)
{
    init_receiving();
    // An own frame, so that CANPKCAN_NL has moved before its value is noted for the comparison
    // after the restart.
    receive(camera_frame(0x091, 0.1), true);
    step();
    const int32_t nl = CANPKCAN_NL;
    ZkSCanMsg *const mon = monitor(0);
    Aurelia_M3_terminate();
    EXPECT_FALSE(started(mon));
    for (int slot : {CANPK_PW_DECODE_TABLE, CANPK_PW_PREV_RX_TIME, CANPK_PW_PREV_TX_TIME})
        EXPECT_EQ(main_block()->pointerWork[slot], nullptr);
    Aurelia_M3_terminate();  // again: nothing to free, reception stopped again

    init();
    EXPECT_EQ(CANPKCAN_RXt[8], 0.0);
    EXPECT_EQ(CANPKCAN_RXdt[8], 0.0);
    EXPECT_EQ(CANPKCAN_NL, nl);
    // The restart must reuse the monitor; a second one for the message block would raise the count
    // above 2.
    EXPECT_EQ(monitor(0), mon);
    EXPECT_EQ(monitors(), 2);
    steps(2);
    EXPECT_TRUE(started(mon));
    receive(camera_frame(0x091, 0.2), true);
    step();
    // Had the previous own time of 0.1 survived, the difference would be 0.1 and not 0.2.
    EXPECT_NEAR(CANPKCAN_RXdt[8], 0.2, 1e-6);  // the previous-time tables start from 0 again
}

// The drop counts are this run's, as the receive counts and times are: a
// restart from STOP starts them at 0 again.
TEST_F(MessageBlockTest, ARestartStartsTheDropCountsAgain)
{
    init_receiving();
    receive(camera_frame(0x7FF, 0.1));  // no message has this identifier
    step();
    ASSERT_EQ(CANPKCAN_RXDROP_NOMATCH, 1u);
    // Set by hand to save sending such frames; the restart has to clear them whatever raised them.
    CANPKCAN_RXDROP_TIME = 2;
    CANPKCAN_RXDROP_RANGE = 3;
    Aurelia_M3_terminate();
    init();
    EXPECT_EQ(CANPKCAN_RXDROP_NOMATCH, 0u);
    EXPECT_EQ(CANPKCAN_RXDROP_TIME, 0u);
    EXPECT_EQ(CANPKCAN_RXDROP_RANGE, 0u);
}

TEST_F(MessageBlockTest, WithoutItsWorkArraysTheBlockDecodesNothingAndTriesAgain)
{
    init_receiving();
    Aurelia_M3_terminate();
    // A restart whose start gets its first array but not its second.
    SimStruct *S = main_block();
    SimStruct *setup = setup_block();
    // The blocks' methods are called one by one, not through init(), so that the failing
    // allocation falls in the message block's start and nowhere else.
    S->initializeSizes(S);
    heap_fail_nth_alloc(2);
    S->start(S);
    // Switched off again before the set-up block starts, whose allocations have to succeed.
    heap_fail_nth_alloc(0);
    setup->start(setup);
    S->initializeConditions(S);
    setup->initializeConditions(setup);
    EXPECT_EQ(count_of(MSG_SM_CANBLOCKSET, 10102), 1);
    EXPECT_EQ(texts(MSG_SM_CANBLOCKSET, 10102)[0], "CAN: Memory allocation error");
    // The first array was obtained, yet its slot is null as well: the block ends up with all of
    // its arrays or none.
    for (int slot : {CANPK_PW_DECODE_TABLE, CANPK_PW_PREV_RX_TIME, CANPK_PW_PREV_TX_TIME})
        EXPECT_EQ(S->pointerWork[slot], nullptr);
    steps(2);
    receive(camera_frame(0x091, 0.1));
    step();  // taken, not decoded
    EXPECT_EQ(CANPKCAN_RXsta[8], 0);
    EXPECT_EQ(CANPKCAN_TRAFFIC, 1);

    // Terminate and a new initialisation with working allocation are enough to recover.
    Aurelia_M3_terminate();
    init_receiving();
    ASSERT_NE(S->pointerWork[CANPK_PW_DECODE_TABLE], nullptr);
    receive(camera_frame(0x091, 0.2));
    step();
    EXPECT_EQ(CANPKCAN_RXsta[8], 1);
}

TEST_F(MessageBlockTest, ARestartWithoutTerminateKeepsItsWorkArrays)
{
    init_receiving();
    void *const table = main_block()->pointerWork[CANPK_PW_DECODE_TABLE];
    init();  // the model clears the pointer work vector
    // Start has to find the arrays it already owns even though its slots were cleared; a new
    // allocation here would lose the old one.
    EXPECT_EQ(main_block()->pointerWork[CANPK_PW_DECODE_TABLE], table);
    steps(2);
    receive(camera_frame(0x091, 0.2));
    step();
    EXPECT_EQ(CANPKCAN_RXsta[8], 1);
}

TEST_F(MessageBlockTest, BackgroundReportsAMissingSetUpBlockEveryHundredPassesInRun)
{
    std::vector<int> reported;
    for (int pass = 1; pass <= 460; ++pass) {
        captured_msgs().clear();
        backgroundFunction_21143421();
        if (count_of(MSG_SM_CANBLOCKSET, 0) > 0) {
            reported.push_back(pass);
            // one message a report, with its text
            EXPECT_EQ(texts(MSG_SM_CANBLOCKSET, 0),
                      (std::vector<std::string>{"Background function received null pointer!"}))
                << pass;
        }
    }
    // The spacing fits a counter of 8 bits that reports at 100 and 200. It wraps to 0 at pass 256
    // without a report, so the next ones come at 256 + 100 = 356 and 256 + 200 = 456.
    EXPECT_EQ(reported, (std::vector<int>{100, 200, 356, 456}));

    // Standing at 100 outside RUN: not on every pass.
    for (int pass = 461; pass < 500; ++pass)
        backgroundFunction_21143421();
    simState = 1;
    captured_msgs().clear();
    for (int pass = 0; pass < 10; ++pass)
        backgroundFunction_21143421();
    EXPECT_EQ(count_of(MSG_SM_CANBLOCKSET, 0), 0);

    simState = 2;
    init();  // a set-up record: the counter goes back to 0
    captured_msgs().clear();
    // 150 passes go beyond 100, where the report came when there was no set-up record.
    for (int pass = 0; pass < 150; ++pass)
        backgroundFunction_21143421();
    EXPECT_EQ(count_of(MSG_SM_CANBLOCKSET, 0), 0);
}

// The hardware time runs with the board and does not go back when a model
// restart resets the time base: the time dropped by the reset is kept.
TEST_F(MessageBlockTest, HardwareTimeGoesOn)
{
    const double a = CANPK_CurrentHwTime();
    // Half the ticks of one second, hence the 0.5 expected below.
    board::time_advance(board::time_rate() / 2);
    const double b = CANPK_CurrentHwTime();
    EXPECT_NEAR(b - a, 0.5, 1e-3);
    ymi_se_initialize_simulation();  // the restart's re-initialisation
    const double c = CANPK_CurrentHwTime();
    // Only the direction is checked across the reset, since the re-initialisation may take some
    // time of its own.
    EXPECT_GE(c, b);
    board::time_advance(board::time_rate() / 10);
    EXPECT_NEAR(CANPK_CurrentHwTime() - c, 0.1, 1e-3);
}

TEST_F(MessageBlockTest, AFrameOnTheBusReachesItsDecoderThroughTheModule)
{
    init_receiving();
    // 0x0A5 is 0x14 = 20 above 0x091, so its index is 8 + 20 = 28.
    board::canfd_frame f = camera_frame(0x0A5, 0.0);  // ICM_Object_Prot10_A, message 11
    f.data[0] = 0x34;
    f.data[1] = 0x12;
    // Enters at the module, not at the dispatch as receive() does, so the step's own board update
    // has to fetch the frame.
    ASSERT_TRUE(board::canfd_module_inject(mod, 1, f));
    step();
    EXPECT_EQ(CANPKCAN_RXsta[28], 1);
    // The frame was given time 0.0, and model time 0 would be dropped; a positive time shows that
    // the stamp was taken on the way through the module.
    EXPECT_GT(CANPKCAN_RXt[28], 0.0);
    EXPECT_EQ(CANPKCAN_MIDFRX[28], 6);
    EXPECT_EQ(*static_cast<uint16_T *>(main_block()->outputPorts[288].signalAddress), CANPKCAN_RX_Msg_11_Sgn_1);
    EXPECT_NE(CANPKCAN_RX_Msg_11_Sgn_1, 0);
    // The counts are unsigned, so a sum of 0 here means that no drop of the three kinds took
    // place.
    EXPECT_EQ(CANPKCAN_RXDROP_TIME + CANPKCAN_RXDROP_RANGE + CANPKCAN_RXDROP_NOMATCH, 0u);
}

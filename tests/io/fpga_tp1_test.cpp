/*
 * Exercises the driver of the type 1 FPGA module against a register model instead of hardware. The
 * fixture supplies the model and the module address BASE; a case changes the model, calls the
 * driver, then compares returned values, the messages captured and the 16-bit register writes the
 * model logged. Taking the messages empties the capture, and the write log grows until it is
 * cleared, so a case discards what earlier steps left before it measures the next one. Fatal paths
 * end in a board exit, which a macro catches with its exit code so that the messages can still be
 * inspected afterwards.
 */
#include <cmath>
#include <cstring>
#include <functional>

#include "fpga_tp1_board.h"
#include "frame/stdsvc.h"
#include "host/vcm.h"

namespace {

using namespace board;

// Adds nothing to its base; deriving gives these cases their own suite name while the module
// address, model and helpers come from the base fixture.
class FpgaTp1Test : public FpgaBoardTest {};

TEST_F(FpgaTp1Test, StartUpRegistersReportsAndInstallsTheReceiver)
{
    fpga_tp1_init(BASE, EXPECTED);
    EXPECT_EQ(FpgaTp1InitDone[SLOT], 1);
    EXPECT_EQ(fpga_tp1_periodic_error_detect_init, 1u);
    EXPECT_NE(zk7310_int_descriptor_table[LINE].receiver, nullptr);
    // A null second argument starts the search at the beginning. The later lookup passes the entry
    // found here to go on behind it, which is how a duplicate registration would show.
    vcm_module_entry *e = vcm_module_find(FPGA_TP1_VCM_ID, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "ZK7310 FPGA Type 1 Module");
    EXPECT_EQ(e->instance.get(), BASE + 1);
    EXPECT_EQ(e->status.get(), 1u);
    EXPECT_EQ(e->version_high.get(), 0x0102020Fu);
    auto msgs = msg_capture_take();
    // Asserted rather than expected because the two lines below index the vector; with fewer
    // messages they would read past its end.
    ASSERT_EQ(numbers(msgs), (std::vector<int>{345, 346}));
    EXPECT_EQ(msgs[0].text, "fpga_tp1_init (Module 1): Running FPGAApplication: 'Blinky', FPGAApplicationID: "
                            "0x123456789ABCDE");
    EXPECT_EQ(msgs[1].text, "fpga_tp1_init (Module 1): FPGA temperature: 45.0 degrees Celsius");

    // A started slot returns at once: no entry, no message, no receiver.
    zk7310_int_descriptor_table[LINE].receiver = nullptr;
    // The receiver was cleared by hand just above, so if this second call installed it again the
    // pointer would be non-null at the end.
    fpga_tp1_init(BASE, EXPECTED);
    EXPECT_TRUE(msg_capture_take().empty());
    EXPECT_EQ(vcm_module_find(FPGA_TP1_VCM_ID, e), nullptr);
    EXPECT_EQ(zk7310_int_descriptor_table[LINE].receiver, nullptr);
}

TEST_F(FpgaTp1Test, EveryStartUpStopHasItsMessage)
{
    // One row for each way start-up can stop. A null setup leaves the model as the fixture made
    // it. In the row "id upper word", adding 1 << 32 turns 0x123456789ABCDE into 0x123457789ABCDE:
    // the low 32 bits still agree, so a comparison of the low word alone would let it through.
    struct Case {
        const char *what;
        std::function<void(fpga_tp1_model *)> setup;
        // Address passed to start-up. Slots lie 0x200000 apart, so BASE + 0x200000 is the
        // neighbouring slot, where no module is modelled.
        uint32_t base;
        // Number of the last message before the exit; the two rows that fail on the address itself
        // expect 0.
        int number;
        const char *text;
    } cases[] = {
        {"address", nullptr, 2, 0, "ModuleAddr invalid!"},
        {"empty slot", nullptr, BASE + 0x200000, 0, "FPGA TP1 MODULE NOT FOUND!"},
        {"no application", [](fpga_tp1_model *m) { fpga_tp1_model_set_startup(m, false, false, 0); }, BASE, 302,
         "fpga_tp1_init (Module 1): No FPGA application loaded."},
        {"silent", [](fpga_tp1_model *m) { fpga_tp1_model_set_startup(m, true, false, ~0u); }, BASE, 301,
         "fpga_tp1_program (Module 1): FPGA module type 1 is not responding! Hardware reset failed."},
        {"test interface", [](fpga_tp1_model *m) { fpga_tp1_model_set_test_error(m, true); }, BASE, 336,
         "fpga_tp1_init (Module 1): Fatal hardware error on the FPGA module type 1! See logfile for details."},
        {"piggy-back unpowered", [](fpga_tp1_model *m) { fpga_tp1_model_set_pb_unpowered(m, true); }, BASE, 336,
         "fpga_tp1_init (Module 1): Fatal hardware error on the FPGA module type 1! See logfile for details."},
        {"family", [](fpga_tp1_model *m) { fpga_tp1_model_set_ids(m, 0x15, 3, 1, 0x16, 3); }, BASE, 304,
         "fpga_tp1_init (Module 1): Piggy-back family 0x16 is not matching FPGA module type 1 FPGA framework "
         "family 0x15!"},
        {"revision", [](fpga_tp1_model *m) { fpga_tp1_model_set_ids(m, 0x15, 3, 1, 0x15, 4); }, BASE, 305,
         "fpga_tp1_init (Module 1): Piggy-back revision 0x04 is not matching FPGA module type 1 FPGA framework "
         "revision 0x03!"},
        {"id upper word", [](fpga_tp1_model *m) { fpga_tp1_model_set_application(m, "x", APP_ID + (1ull << 32)); },
         BASE, 306,
         "fpga_tp1_init (Module 1): FPGA application ID 0x123456789ABCDE expected by processor application does not "
         "match ID 0x123457789ABCDE of running FPGA application!"},
        {"no line", [](fpga_tp1_model *) { zk7310_fixture_set_slot(SLOT, {ZK7310_CLASS_FPGA, 1, 0, 1, 5}); }, BASE,
         335, "fpga_tp1_init_receiver (Module 1): Hardware Interrupt line not found"},
    };
    for (const auto &c : cases) {
        // Each row needs a fresh board, since the setups alter the model and the slot table. The
        // framework also runs SetUp before the body and TearDown after it, so both must tolerate
        // being called twice in a row.
        SetUp();
        if (c.setup)
            c.setup(model);
        EXPECT_BOARD_EXIT(fpga_tp1_init(c.base, EXPECTED), 1);
        auto msgs = msg_capture_take();
        // back() on an empty vector is undefined, so the row must stop here when nothing was
        // reported.
        ASSERT_FALSE(msgs.empty()) << c.what;
        // Only the last message is compared, because a stop may log details before its final line.
        EXPECT_EQ(msgs.back().number, c.number) << c.what;
        EXPECT_EQ(msgs.back().text, c.text) << c.what;
        // The flag must stay 0 after a failed start; set, it would make a later call take the slot
        // for started and return at once.
        EXPECT_EQ(FpgaTp1InitDone[SLOT], 0) << c.what;
        TearDown();
    }
}

TEST_F(FpgaTp1Test, ACrcErrorAloneIsReportedButStartsUp)
{
    // Unlike the failing start-up rows above, the module here has an application and answers; only
    // the CRC error is raised, and that must not prevent the start.
    fpga_tp1_model_set_startup(model, true, true, 0);
    fpga_tp1_init(BASE, EXPECTED);
    EXPECT_EQ(FpgaTp1InitDone[SLOT], 1);
    auto t = texts(msg_capture_take());
    // At least two, not exactly two: the ordinary start-up messages may follow the error lines.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], "FPGA_TP1 firmware error(s) 0x1 detected!");
    EXPECT_EQ(t[1], "FPGA_TP1 firmware error 0x1! CRC-Error while programming FPGA. (selmap_status: 0x5, pb_ctrl: 0x0)");
}

TEST_F(FpgaTp1Test, TemperatureWarningsStepByThreeDegrees)
{
    // A first warning comes at 106.0; 107.0 is only 1 degree higher and stays silent, while 109.5
    // is 3.5 higher and warns again. Falling to 104.9 forgets the last warned value, so the second
    // 106.0 warns although 109.5 was already reported. That gives the indexes 1, 3 and 5.
    const double readings[] = {104.0, 106.0, 107.0, 109.5, 104.9, 106.0};
    std::vector<int> warned;
    for (int k = 0; k < 6; ++k) {
        fpga_tp1_model_set_temperature(model, readings[k]);
        // A warning is not an error: the returned mask stays 0 for all six readings, and only the
        // message tells that one was given.
        EXPECT_EQ(fpga_tp1_detect_onboard_errors(BASE), 0u);
        if (!msg_capture_take().empty())
            warned.push_back(k);
    }
    EXPECT_EQ(warned, (std::vector<int>{1, 3, 5}));
    fpga_tp1_model_set_temperature(model, 125.0);
    EXPECT_EQ(fpga_tp1_detect_onboard_errors(BASE), FPGA_TP1_ERR_OVERHEATED);
    EXPECT_EQ(texts(msg_capture_take()),
              (std::vector<std::string>{"FPGA_TP1 FPGA overheated: 125.0 degrees Celsius! FPGA board is going into "
                                        "reset to cool down to 85 degrees Celsius."}));
    // Without a sensor the temperature is never looked at.
    fpga_tp1_model_set_product(model, FPGA_TP1_PRODUCT_SINGLE);
    // The model still holds 125.0 degrees from the step before, so a result of 0 shows that the
    // product type is consulted before the reading.
    EXPECT_EQ(fpga_tp1_detect_onboard_errors(BASE), 0u);
    fpga_tp1_init(BASE, EXPECTED);
    // Message 346, the temperature line of a normal start, has to be missing for this product.
    EXPECT_EQ(numbers(msg_capture_take()), (std::vector<int>{345}));
}

TEST_F(FpgaTp1Test, SupervisionLooksEveryThousandthPassAndStopsOnFatalErrors)
{
    fpga_tp1_init(BASE, EXPECTED);
    msg_capture_take();
    // Raised only after start-up, since start-up itself stops with message 336 when this error is
    // already present.
    fpga_tp1_model_set_test_error(model, true);
    // 999 passes must stay silent although the error is there from the first; the next call is the
    // thousandth and the one that looks. The test therefore depends on the pass count being at its
    // start when the loop begins.
    for (int k = 0; k < 999; ++k)
        hblib_background_hook_process();
    EXPECT_TRUE(msg_capture_take().empty());
    EXPECT_BOARD_EXIT(hblib_background_hook_process(), 1);
    auto msgs = msg_capture_take();
    // Guards the index size() - 2 below, which would wrap round to a huge value with fewer than
    // two messages.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2].text, "ERRORSTATE: 8");
    EXPECT_EQ(msgs.back().number, 307);
}

TEST_F(FpgaTp1Test, PiggyBackRepair)
{
    // The flag decides whether the power-up succeeds: with true the check repairs the piggy-back
    // and returns, with false, further down, the same check ends in a board exit.
    fpga_tp1_model_set_pb_unpowered(model, true);
    check_piggy_back_initialization(BASE);
    // The list holds the values in the order they were written, so it pins the whole switching
    // sequence and not just the final state of the register.
    EXPECT_EQ(writes_at(FPGA_TP1_REG_PB_CTRL), (std::vector<uint16_t>{1, 3, 1, 3, 2}));
    EXPECT_EQ(numbers(msg_capture_take()), (std::vector<int>{339, 340}));
    check_piggy_back_initialization(BASE);  // powered now: nothing
    EXPECT_TRUE(msg_capture_take().empty());

    fpga_tp1_model_set_pb_unpowered(model, false);
    EXPECT_BOARD_EXIT(check_piggy_back_initialization(BASE), 1);
    auto msgs = msg_capture_take();
    // The error detail between the two numbered messages carries number 0, so it is identified by
    // its text below.
    ASSERT_EQ(numbers(msgs), (std::vector<int>{339, 0, 341}));
    EXPECT_EQ(msgs[1].text, "FPGA_TP1 error 0x10 during piggy-back power up. (selmap_status: 0x4, pb_ctrl: 0x26)");
}

TEST_F(FpgaTp1Test, AutobootCommandsAndItsTimeOut)
{
    fpga_tp1_disable_autoboot(BASE);
    EXPECT_EQ(writes_at(FPGA_TP1_REG_AUTOBOOT_CMD), (std::vector<uint16_t>{0x94}));
    EXPECT_EQ(writes_at(FPGA_TP1_REG_AUTOBOOT_VALUE), (std::vector<uint16_t>{0x80}));
    EXPECT_EQ(writes_at(FPGA_TP1_REG_AUTOBOOT_START), (std::vector<uint16_t>{1}));
    // Only the number of unlock writes is checked, not the value written.
    EXPECT_EQ(writes_at(FPGA_TP1_REG_AUTOBOOT_UNLOCK).size(), 1u);
    // Makes the module fail to complete the command, so the wait in the next call runs into its
    // time-out and ends in a board exit instead of hanging.
    fpga_tp1_model_set_autoboot(model, 0, true);
    EXPECT_BOARD_EXIT(fpga_tp1_enable_autoboot(BASE), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "fpga_tp1_enable_autoboot: Fatal hardware error on the FPGA module type 1! See logfile for details.");
}

// An autoboot takes the module's time to load its FPGA: the wait follows
// the board's clock, virtual or wall, never a count of status reads.
TEST_F(FpgaTp1Test, AutobootWaitsOnBoardTime)
{
    // The clock mode outlives a single test. Restoring it in a destructor puts virtual time back
    // on every way out of the body, including an early return, so later cases don't run on real
    // time.
    struct virtual_again {
        ~virtual_again() { board::time_set_wall_clock(false); }
    } again;
    for (const bool wall : {false, true}) {
        SCOPED_TRACE(wall ? "wall clock" : "virtual time");
        board::time_set_wall_clock(wall);
        // On the wall clock the load time really passes, so it is kept to 20 ms; half a second of
        // virtual time costs next to nothing.
        const double load = wall ? 0.02 : 0.5;
        fpga_tp1_model_set_autoboot_time(model, load);
        const uint64_t start = board::device_clock();
        fpga_tp1_enable_autoboot(BASE);
        // Only a lower bound is checked: seconds times ticks per second gives the least number of
        // ticks the wait must cover. An upper bound on the wall clock would depend on how busy the
        // host is.
        EXPECT_GE(double(board::device_clock() - start), load * double(board::time_rate()));
    }
}

TEST_F(FpgaTp1Test, InterruptEnableBitsAndMaster)
{
    fpga_tp1_enable_int(BASE, 0x100);  // no interrupt of 0..7: master on, enable as it was
    EXPECT_EQ(reg32(FPGA_TP1_REG_INT_MASTER), 1u);
    EXPECT_EQ(reg32(FPGA_TP1_REG_INT_ENABLE), 0u);
    // Interrupt n lands on bit 2n + 1 here: mask 0x81 names interrupts 0 and 7, which give bits 1
    // and 15, together 0x8002.
    fpga_tp1_enable_int(BASE, 0x81);
    EXPECT_EQ(reg32(FPGA_TP1_REG_INT_ENABLE), 0x8002u);
    fpga_tp1_disable_int(BASE, 0x01);
    EXPECT_EQ(reg32(FPGA_TP1_REG_INT_ENABLE), 0x8000u);
    EXPECT_EQ(reg32(FPGA_TP1_REG_INT_MASTER), 1u);  // interrupt 7 still on
    // With the last enabled interrupt gone the enable register is empty, and only then does the
    // master switch go off.
    fpga_tp1_disable_int(BASE, 0x80);
    EXPECT_EQ(reg32(FPGA_TP1_REG_INT_MASTER), 0u);
    EXPECT_EQ(fpga_tp1_pending_int(BASE, 0xFF), 0u);
}

TEST_F(FpgaTp1Test, Identification)
{
    const std::string longest(300, 'n');
    fpga_tp1_model_set_application(model, longest.c_str(), APP_ID);
    // The caller must provide 256 bytes: a 300-character name is cut to 255 so that the terminator
    // still fits.
    char name[256];
    fpga_tp1_get_appl_id_string(BASE, name);
    EXPECT_EQ(std::string(name), std::string(255, 'n'));
    uint64_t id = 0;
    fpga_tp1_get_appl_id(BASE, &id);
    EXPECT_EQ(id, APP_ID);
    uint32_t a, b, c;
    fpga_tp1_get_fw_id(BASE, &a, &b, &c);
    EXPECT_EQ((std::vector<uint32_t>{a, b, c}), (std::vector<uint32_t>{0x15, 3, 1}));
    // Different bytes show a swap: 0x0A from the low half of the register goes to the first
    // output, 0x1F from the high half to the second.
    fpga_tp1_model_set_reg(model, FPGA_TP1_REG_BOARD_REV, 0x1F0A);
    fpga_tp1_get_board_rev(BASE, &a, &b);
    EXPECT_EQ(a, 0xAu);
    EXPECT_EQ(b, 0x1Fu);
    fpga_tp1_get_flash_type(BASE, &a);
    EXPECT_EQ(a, 1u);
    // The flash type follows the board revision: the same call that gave 1 above gives 2 after
    // this change.
    set_revision(6, 2);
    fpga_tp1_get_flash_type(BASE, &a);
    EXPECT_EQ(a, 2u);
}

// ---- user registers and buffers ----

TEST_F(FpgaTp1Test, WriteFormatsConvertSaturateAndGoLowHalfFirst)
{
    struct Case {
        double value;
        uint32_t format;
        uint32_t raw;
    } cases[] = {
        {3.9, 0, 3},          {-3.9, 0, 0xFFFFFFFD}, {1e10, 0, 0x7FFFFFFF}, {-1e10, 0, 0x80000000},
        {NAN, 0, 0},          {-1.0, 1, 0},          {5e9, 1, 0xFFFFFFFF},  {NAN, 1, 0},
        {1.0, 2, 0x3F800000}, {1.0, 6, 0x3F800000},  // only the two lowest bits count
    };
    const double scale = 1.0;
    for (const auto &c : cases) {
        fpga_tp1_model_clear_writes(model);
        fpga_tp1_write_reg(BASE, 2, &c.value, &scale, c.format);
        const auto &w = fpga_tp1_model_writes(model);
        ASSERT_EQ(w.size(), 2u);
        // Write registers start at 0x1000 and lie 0x10 apart, so register 2 is at 0x1010, with its
        // high half 8 bytes further on.
        EXPECT_EQ(w[0].offset, 0x1010u);  // register 2, low half first
        EXPECT_EQ(w[1].offset, 0x1018u);
        // The high half is widened before the shift; left as a 16-bit value it would be promoted
        // to signed int, and 0xFFFF << 16 does not fit there.
        EXPECT_EQ(uint32_t{w[1].value} << 16 | w[0].value, c.raw) << c.value << " f" << c.format;
    }
    fpga_tp1_model_clear_writes(model);
    const double v = 5.0;
    fpga_tp1_write_reg(BASE, 1, &v, &scale, 3);
    fpga_tp1_write_reg64(BASE, 1, &v, &scale, 3);
    EXPECT_TRUE(fpga_tp1_model_writes(model).empty());
}

TEST_F(FpgaTp1Test, ReadFormats)
{
    fpga_tp1_model_set_reg(model, 0x2000, 0x0000);
    fpga_tp1_model_set_reg(model, 0x2008, 0x3F80);
    double out = -1.0, scale = 7.0;
    // The halves form 0x3F800000, which is 1.0 as a float. The result stays 1.0 with a scale of
    // 7.0, so the float format ignores the scale.
    fpga_tp1_read_reg(BASE, 1, &out, &scale, 2);
    EXPECT_EQ(out, 1.0);
    fpga_tp1_model_set_reg(model, 0x2008, 0xFFFF);
    fpga_tp1_model_set_reg(model, 0x2000, 0xFFFE);
    scale = 0.5;
    // The same bits, 0xFFFFFFFE, are read twice: signed they are -2 and give -1.0 after scaling by
    // 0.5, unsigned they are 4294967294.
    fpga_tp1_read_reg(BASE, 1, &out, &scale, 0);
    EXPECT_EQ(out, -1.0);
    fpga_tp1_read_reg(BASE, 1, &out, &scale, 1);
    EXPECT_EQ(out, 4294967294.0 * 0.5);
    out = 42.0;
    fpga_tp1_read_reg(BASE, 1, &out, &scale, 3);
    EXPECT_EQ(out, 42.0);
    // Format 3 differs by width: the 32-bit read leaves the caller's value alone, the 64-bit read
    // stores 0.
    fpga_tp1_read_reg64(BASE, 1, &out, &scale, 3);
    EXPECT_EQ(out, 0.0);
    // 64-bit: lower word at +0/+8, upper at +16/+24
    const uint16_t halves[4] = {0x0002, 0x0000, 0x0001, 0x0000};
    // Halves go in from least to most significant, 8 bytes apart: lower word 2 and upper word 1
    // make 2^32 + 2 = 4294967298.
    for (unsigned k = 0; k < 4; ++k)
        fpga_tp1_model_set_reg(model, 0x142000 + 8 * k, halves[k]);
    scale = 1.0;
    fpga_tp1_read_reg64(BASE, 1, &out, &scale, 1);
    EXPECT_EQ(out, 4294967298.0);
}

TEST_F(FpgaTp1Test, GroupsLatchBeforeAndCommitAfter)
{
    const uint32_t regs[2] = {1, 2};
    double values[2] = {1, 2};
    const double scales[2] = {1, 1};
    const uint32_t formats[2] = {0, 0};
    // Group 31 is the top bit of the first 32-bit latch word, so the low half written is 0 and the
    // high half 0x8000.
    fpga_tp1_read_reg_grp(BASE, 31, 2, regs, values, scales, formats);
    EXPECT_EQ(writes_at(0x3020), (std::vector<uint16_t>{0x0000}));
    EXPECT_EQ(writes_at(0x3028), (std::vector<uint16_t>{0x8000}));
    fpga_tp1_write_reg_grp(BASE, 32, 2, regs, values, scales, formats);
    const auto &w = fpga_tp1_model_writes(model);
    ASSERT_GE(w.size(), 2u);
    // A commit is two 16-bit writes, low half first, so its low half is the last entry but one.
    // Group 32 starts the second commit word, hence the value 1.
    EXPECT_EQ(w[w.size() - 2].offset, 0x3010u);  // the commit comes last
    EXPECT_EQ(w[w.size() - 2].value, 1u);

    // Mixed: a count above 256 is cut in the caller's array; writes take ((c-1) mod 256) + 1.
    std::vector<uint32_t> r(300, 1);
    std::vector<double> v(300, 0.0), s(300, 1.0);
    std::vector<uint32_t> f(300, 0);
    // The first count belongs to the 32-bit registers, the second to the 64-bit ones.
    uint32_t counts[2] = {300, 0};
    const uint32_t *rr[2] = {r.data(), r.data()};
    double *vv[2] = {v.data(), v.data()};
    const double *ss[2] = {s.data(), s.data()};
    const uint32_t *ff[2] = {f.data(), f.data()};
    fpga_tp1_read_reg_grp_mixed(BASE, 0, counts, rr, vv, ss, ff);
    EXPECT_EQ(counts[0], 256u);
    fpga_tp1_model_clear_writes(model);
    // 256 gives (255 mod 256) + 1 = 256 elements, while 257 gives (256 mod 256) + 1 = 1. All
    // elements name register 1, so the number of writes to its lowest half equals the number of
    // elements written.
    const uint32_t wc[2] = {256, 257};
    const double *cv[2] = {v.data(), v.data()};
    fpga_tp1_write_reg_grp_mixed(BASE, 0, wc, rr, cv, ss, ff);
    EXPECT_EQ(writes_at(0x1000).size(), 256u);
    EXPECT_EQ(writes_at(0x140000).size(), 1u);
}

// A group past 63 has no latch or commit bit: the call does nothing at all
// (its reads would give an older latch's values as new, its writes would
// wait for another group's commit). A count of 0 latches or commits only.
TEST_F(FpgaTp1Test, AGroupPast63DoesNothingAndCountZeroOnlyLatchesOrCommits)
{
    const uint32_t regs[2] = {1, 2}, formats[2] = {0, 0};
    const double scales[2] = {1, 1};
    const struct {
        bool write;
        uint32_t group, count;
        // A latch or commit costs two writes, as does each 32-bit register: two registers and a
        // commit make 6, a read only the 2 of its latch.
        size_t writes;  // 16-bit register writes the call makes
        bool values_read;
    } cases[] = {
        {false, 64, 2, 0, false}, {true, 64, 2, 0, false}, {false, 0xFFFFFFFF, 2, 0, false},
        {false, 63, 0, 2, false}, {true, 63, 0, 2, false}, {false, 63, 2, 2, true}, {true, 63, 2, 6, false},
    };
    for (const auto &c : cases) {
        // -7 marks an element as untouched; the modelled registers must not read as -7 for this to
        // work.
        double values[2] = {-7, -7};
        fpga_tp1_model_clear_writes(model);
        uint32_t counts[2] = {c.count, 0};
        const uint32_t *rr[2] = {regs, regs};
        double *vv[2] = {values, values};
        const double *cv[2] = {values, values}, *ss[2] = {scales, scales};
        const uint32_t *ff[2] = {formats, formats};
        // The plain and the mixed call must agree, so each row runs through both; the mixed one
        // gets the same count for its 32-bit part and 0 for its 64-bit part.
        for (bool mixed : {false, true}) {
            fpga_tp1_model_clear_writes(model);
            if (c.write && mixed)
                fpga_tp1_write_reg_grp_mixed(BASE, c.group, counts, rr, cv, ss, ff);
            else if (c.write)
                fpga_tp1_write_reg_grp(BASE, c.group, c.count, regs, values, scales, formats);
            else if (mixed)
                fpga_tp1_read_reg_grp_mixed(BASE, c.group, counts, rr, vv, ss, ff);
            else
                fpga_tp1_read_reg_grp(BASE, c.group, c.count, regs, values, scales, formats);
            EXPECT_EQ(fpga_tp1_model_writes(model).size(), c.writes)
                << c.write << " group " << c.group << " count " << c.count << (mixed ? " mixed" : "");
            EXPECT_EQ(values[0] != -7, c.values_read) << c.group << " " << c.count;
        }
    }
}

TEST_F(FpgaTp1Test, ReadBuffersStayInsideTheCallersArray)
{
    // Buffer 2: control 0xC010, port 0xC0010; the module reports 10 elements.
    std::vector<uint16_t> halves;
    // Each element is two halves, low first, so ten elements fill twenty entries and element k
    // reads back as k.
    for (uint16_t k = 0; k < 10; ++k) {
        halves.push_back(k);
        halves.push_back(0);
    }
    fpga_tp1_model_fill_read_buffer(model, 0xC010, 0xC0010, halves, 10, 0x4);
    double values[5] = {};
    uint32_t count = 0, status = 0;
    const double scale = 1.0;
    // The limit of 4 is one less than the array holds, which leaves values[4] as a guard behind
    // the last element allowed.
    fpga_tp1_read_buf(BASE, 2, &count, values, 4, &scale, 1, &status);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(status, 0x4u);
    EXPECT_EQ(values[3], 3.0);
    EXPECT_EQ(values[4], 0.0);  // never written
    fpga_tp1_model_fill_read_buffer(model, 0xC010, 0xC0010, {}, 0, 0x2);
    // An empty buffer still delivers its status; only the count drops to 0.
    fpga_tp1_read_buf(BASE, 2, &count, values, 5, &scale, 1, &status);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(status, 0x2u);

    // The special-purpose read buffer takes at most 32768 of what is reported.
    fpga_tp1_model_fill_read_buffer(model, 0xE70, 0xE90, {}, 40000, 0);
    // Large enough for all 40000 reported elements, so a missing limit would show as a changed
    // big[32768] rather than as memory corruption.
    std::vector<double> big(40000, -1.0);
    IoFpga_read_sp_buf(BASE, big.data(), &count, &status, 1);
    EXPECT_EQ(count, 32768u);
    EXPECT_EQ(big[32768], -1.0);
}

TEST_F(FpgaTp1Test, SpecialPurposeIdentifiersAreChecked)
{
    const double v = 7.0;
    IoFpga_write_sp_reg(BASE, &v, 0);
    // An unknown identifier is not fatal: the call returns after one message and the module sees
    // no write.
    EXPECT_TRUE(fpga_tp1_model_writes(model).empty());
    auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 348);
    EXPECT_EQ(msgs[0].text,
              " (Module 1): Could not write to special purpose register. Unknown register identifier specified: 0.");
    IoFpga_write_sp_reg(BASE, &v, 3);
    EXPECT_EQ(reg32(0xF30), 7u);
    double out = 0;
    IoFpga_read_sp_reg(BASE, &out, 2);
    EXPECT_EQ(msg_capture_take().back().number, 347);
    IoFpga_write_sp_buf(BASE, &v, 1, 1);
    EXPECT_EQ(msg_capture_take().back().number, 350);
}

// A null place for a result, a null value or scale, or a null block for the
// elements a call moves: the call does nothing, as with a special-purpose
// identifier the module does not define, and writes nothing through any
// output nor to the module. A null block for no elements is no block. The
// right call after each refusal works.
TEST_F(FpgaTp1Test, ANullOutputValueOrBlockDoesNothingAndTheNextCallWorks)
{
    // Recognisable start values for every output the calls below can reach; a refused call must
    // leave all of them as they are.
    double v = -1, values[4] = {-1, -1, -1, -1};
    uint32_t a = 0xDEAD, b = 0xDEAD, c = 0xDEAD, count = 0xDEAD, status = 0xDEAD;
    uint64_t id = 0xDEAD;
    uint16_t s = 0xDEAD;
    char name[256];
    std::memset(name, '#', sizeof name);
    const double one = 1.0, in[2] = {3.0, 4.0};
    const uint32_t regs[2] = {1, 2}, formats[2] = {0, 0}, two[2] = {2, 0};
    const double scales[2] = {1.0, 1.0};
    uint32_t counts[2] = {2, 0};
    // The last of these has a null list where the count is 2 and a valid one where it is 0, so the
    // refusal must come from the list that is needed.
    const uint32_t *rr[2] = {regs, regs}, *ff[2] = {formats, formats}, *no_regs[2] = {nullptr, regs};
    double *vv[2] = {values, values};
    const double *cv[2] = {in, in}, *ss[2] = {scales, scales};
    // Both buffers hold the elements 5 and 6, so a call that wrongly went ahead would have data to
    // deliver and would change an output.
    fpga_tp1_model_fill_read_buffer(model, 0xC010, 0xC0010, {5, 0, 6, 0}, 2, 0x4);
    fpga_tp1_model_fill_read_buffer(model, 0xE70, 0xE90, {5, 0, 6, 0}, 2, 0x4);
    // Each row makes one argument null and keeps the others valid. The lambdas capture by
    // reference, so they work on the very variables the loop inspects.
    const struct {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"get_board_rev a", [&] { fpga_tp1_get_board_rev(BASE, nullptr, &b); }},
        {"get_board_rev b", [&] { fpga_tp1_get_board_rev(BASE, &a, nullptr); }},
        {"get_flash_type", [&] { fpga_tp1_get_flash_type(BASE, nullptr); }},
        {"get_fw_id family", [&] { fpga_tp1_get_fw_id(BASE, nullptr, &b, &c); }},
        {"get_fw_id sub", [&] { fpga_tp1_get_fw_id(BASE, &a, &b, nullptr); }},
        {"get_pb_id revision", [&] { fpga_tp1_get_pb_id(BASE, &a, nullptr, &c); }},
        {"get_appl_id", [&] { fpga_tp1_get_appl_id(BASE, nullptr); }},
        {"get_appl_id_string", [&] { fpga_tp1_get_appl_id_string(BASE, nullptr); }},
        {"get_product_id", [&] { fpga_tp1_get_product_id(BASE, nullptr); }},
        {"get_temperature celsius", [&] { fpga_tp1_get_temperature(BASE, nullptr, &s); }},
        {"get_temperature status", [&] { fpga_tp1_get_temperature(BASE, &v, nullptr); }},
        {"read_int", [&] { fpga_tp1_read_int(BASE, nullptr); }},
        {"read_reg value", [&] { fpga_tp1_read_reg(BASE, 1, nullptr, &one, 0); }},
        {"read_reg scale", [&] { fpga_tp1_read_reg(BASE, 1, &v, nullptr, 1); }},
        {"read_reg64 value", [&] { fpga_tp1_read_reg64(BASE, 1, nullptr, &one, 2); }},
        {"read_reg64 scale", [&] { fpga_tp1_read_reg64(BASE, 1, &v, nullptr, 0); }},
        {"write_reg value", [&] { fpga_tp1_write_reg(BASE, 1, nullptr, &one, 0); }},
        {"write_reg scale", [&] { fpga_tp1_write_reg(BASE, 1, &one, nullptr, 2); }},
        {"write_reg64 value", [&] { fpga_tp1_write_reg64(BASE, 1, nullptr, &one, 1); }},
        {"write_reg64 scale", [&] { fpga_tp1_write_reg64(BASE, 1, &one, nullptr, 0); }},
        {"read_reg_grp regs", [&] { fpga_tp1_read_reg_grp(BASE, 1, 2, nullptr, values, scales, formats); }},
        {"read_reg_grp values", [&] { fpga_tp1_read_reg_grp(BASE, 1, 2, regs, nullptr, scales, formats); }},
        {"read_reg_grp scales", [&] { fpga_tp1_read_reg_grp(BASE, 1, 2, regs, values, nullptr, formats); }},
        {"read_reg_grp formats", [&] { fpga_tp1_read_reg_grp(BASE, 1, 2, regs, values, scales, nullptr); }},
        {"write_reg_grp regs", [&] { fpga_tp1_write_reg_grp(BASE, 1, 2, nullptr, in, scales, formats); }},
        {"write_reg_grp values", [&] { fpga_tp1_write_reg_grp(BASE, 1, 2, regs, nullptr, scales, formats); }},
        {"read_reg_grp_mixed counts", [&] { fpga_tp1_read_reg_grp_mixed(BASE, 1, nullptr, rr, vv, ss, ff); }},
        {"read_reg_grp_mixed lists", [&] { fpga_tp1_read_reg_grp_mixed(BASE, 1, counts, nullptr, vv, ss, ff); }},
        {"read_reg_grp_mixed a list", [&] { fpga_tp1_read_reg_grp_mixed(BASE, 1, counts, no_regs, vv, ss, ff); }},
        {"write_reg_grp_mixed counts", [&] { fpga_tp1_write_reg_grp_mixed(BASE, 1, nullptr, rr, cv, ss, ff); }},
        {"write_reg_grp_mixed values", [&] { fpga_tp1_write_reg_grp_mixed(BASE, 1, two, rr, nullptr, ss, ff); }},
        {"write_reg_grp_mixed a list", [&] { fpga_tp1_write_reg_grp_mixed(BASE, 1, two, no_regs, cv, ss, ff); }},
        {"read_buf count", [&] { fpga_tp1_read_buf(BASE, 2, nullptr, values, 4, &one, 1, &status); }},
        {"read_buf values", [&] { fpga_tp1_read_buf(BASE, 2, &count, nullptr, 4, &one, 1, &status); }},
        {"read_buf scale", [&] { fpga_tp1_read_buf(BASE, 2, &count, values, 4, nullptr, 1, &status); }},
        {"read_buf status", [&] { fpga_tp1_read_buf(BASE, 2, &count, values, 4, &one, 1, nullptr); }},
        {"read_buf64 values", [&] { fpga_tp1_read_buf64(BASE, 2, &count, nullptr, 4, &one, 1, &status); }},
        {"write_buf values", [&] { fpga_tp1_write_buf(BASE, 2, 2, nullptr, &one, 0); }},
        {"write_buf scale", [&] { fpga_tp1_write_buf(BASE, 2, 2, in, nullptr, 0); }},
        {"write_buf64 values", [&] { fpga_tp1_write_buf64(BASE, 2, 2, nullptr, &one, 0); }},
        {"read_sp_reg", [&] { IoFpga_read_sp_reg(BASE, nullptr, 0); }},
        {"write_sp_reg", [&] { IoFpga_write_sp_reg(BASE, nullptr, 2); }},
        {"read_sp_buf values", [&] { IoFpga_read_sp_buf(BASE, nullptr, &count, &status, 1); }},
        {"read_sp_buf count", [&] { IoFpga_read_sp_buf(BASE, values, nullptr, &status, 1); }},
        {"read_sp_buf status", [&] { IoFpga_read_sp_buf(BASE, values, &count, nullptr, 1); }},
        {"write_sp_buf", [&] { IoFpga_write_sp_buf(BASE, nullptr, 2, 0); }},
    };
    // The start values are not restored between rows; after a failure, later rows can fail too,
    // and the first name reported is the one to look at.
    for (const auto &k : cases) {
        fpga_tp1_model_clear_writes(model);
        k.call();
        EXPECT_TRUE(fpga_tp1_model_writes(model).empty()) << k.name;
        EXPECT_TRUE(msg_capture_take().empty()) << k.name;
        EXPECT_EQ(v, -1) << k.name;
        for (double x : values)
            EXPECT_EQ(x, -1) << k.name;
        for (uint32_t x : {a, b, c, count, status})
            EXPECT_EQ(x, 0xDEADu) << k.name;
        EXPECT_EQ(id, 0xDEADu) << k.name;
        EXPECT_EQ(s, 0xDEAD) << k.name;
        EXPECT_EQ(name[0], '#') << k.name;
        EXPECT_EQ(counts[0], 2u) << k.name;
    }
    // No elements need no block; then the right calls work.
    fpga_tp1_read_reg_grp(BASE, 1, 0, nullptr, nullptr, nullptr, nullptr);
    fpga_tp1_write_buf(BASE, 3, 0, nullptr, &one, 0);
    EXPECT_EQ(writes_at(0x4020), (std::vector<uint16_t>{1}));  // buffer 3's commit alone
    // Null values and scale are accepted here because nothing is converted or stored, yet the
    // count and status still arrive.
    fpga_tp1_read_buf(BASE, 2, &count, nullptr, 4, nullptr, 3, &status);  // format 3 stores no element
    EXPECT_EQ(count, 2u);
    // Filled again so that the read whose values are compared starts from a full buffer, whatever
    // the read before left in it.
    fpga_tp1_model_fill_read_buffer(model, 0xC010, 0xC0010, {5, 0, 6, 0}, 2, 0x4);
    fpga_tp1_read_buf(BASE, 2, &count, values, 4, &one, 1, &status);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[1], 6.0);
    // This buffer was filled once, before the refused calls, so a count of 2 also shows that none
    // of them drained it.
    IoFpga_read_sp_buf(BASE, values, &count, &status, 1);
    EXPECT_EQ(count, 2u);
    fpga_tp1_get_appl_id(BASE, &id);
    EXPECT_EQ(id, APP_ID);
    fpga_tp1_get_board_rev(BASE, &a, &b);
    EXPECT_NE(a, 0xDEADu);
    fpga_tp1_write_reg(BASE, 1, &one, &one, 0);
    EXPECT_EQ(reg32(0x1000), 1u);
    fpga_tp1_read_reg_grp_mixed(BASE, 1, counts, rr, vv, ss, ff);
    fpga_tp1_write_reg_grp_mixed(BASE, 1, two, rr, cv, ss, ff);
    // The group write sends 3.0 to register 1 and 4.0 to register 2, and register 2 lies at
    // 0x1010.
    EXPECT_EQ(reg32(0x1010), 4u);
    // A start-up given no expected application ID stops as one that matches
    // no running application.
    msg_capture_take();
    EXPECT_BOARD_EXIT(fpga_tp1_init(BASE, nullptr), 1);
    EXPECT_EQ(msg_capture_take().back().number, 306);
}

}  // namespace

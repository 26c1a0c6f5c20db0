/*
 * Checks the start-up, error reporting and connection check of a BRCU unit against a simulated
 * board. Most tests install a modelled unit, run a start-up or an error translator, then compare
 * what the model saw (restarts, requests, writes) and which messages were captured. Start-ups that
 * fail end the application, so those calls sit in EXPECT_BOARD_EXIT and the last message tells
 * which check stopped them. Start-up state outlives a single call: a test that starts the same
 * position again must forget that state and reinstall the unit first, or the second call does
 * nothing.
 */
#include "io/zkbrcu.h"

#include <cstring>
#include <string>

#include "brcu_board.h"
#include "frame/board_init.h"
#include "io/ecu_tp1.h"
#include "support/misuse_blocks.h"

namespace {

using namespace brcu;

board::brcu_unit_cfg unit_cfg()
{
    // The list makes the unit report topology ID 0x42: a start-up asking for 0x42 passes, one
    // asking for 0x43 is refused as unequal.
    board::brcu_unit_cfg c;
    c.info_list = brcu_unit_list();
    return c;
}

class ZkbrcuTest : public BrcuTest {
protected:
    void SetUp() override
    {
        BrcuTest::SetUp();
        // Forgetting comes before the bring-up, because a position still marked as started by an
        // earlier test would be skipped. Capturing starts last, so tests that expect no messages
        // judge only their own calls.
        zkbrcu_forget();
        ecu_tp1_forget();
        bring_up(unit_cfg());
        msg_capture_start();
    }
    // Replaces the modelled unit and its handle, so counters read afterwards belong to the new
    // unit alone.
    void reinstall(const board::brcu_unit_cfg &c)
    {
        board::brcu_model_remove_all();
        unit = board::brcu_model_install(module, c);
    }
    // With nothing captured this gives -1, which matches no expected number, so a missing message
    // fails the comparison instead of calling back() on an empty list.
    int last_number() const { return captured_msgs().empty() ? -1 : captured_msgs().back().number; }
    std::string last_text() const { return captured_msgs().empty() ? "" : captured_msgs().back().text; }

    ZkBrcuAccess *a = nullptr;
};

TEST_F(ZkbrcuTest, StartUpRestartsAndSynchronisesTheUnitOnce)
{
    zkbrcu_init(&a, module, 1, 0x42);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->slot, BRCU_SLOT);
    EXPECT_EQ(ZkBrcuAccessPtrArray[BRCU_SLOT], a);
    EXPECT_EQ(ZkBrcuInitFlag[BRCU_SLOT], 1u);
    // Held by reference on purpose: the init command sent further down is looked up through this
    // same name.
    const auto &seen = board::brcu_model_seen(unit);
    EXPECT_EQ(seen.restarts, 1u);
    EXPECT_EQ(seen.requests, (std::vector<uint16_t>{REQ_START, REQ_SYNCHRONISED}));
    EXPECT_TRUE(seen.synchronised);
    EXPECT_EQ(seen.master_block[0], 1u);
    EXPECT_EQ(seen.master_block[1], 14u);
    EXPECT_EQ(seen.master_block[9], 15u);  // set 2: the engineering version 0.0.0 sub-build 15
    EXPECT_EQ(dpm(MASTER_READY), READY_CODE);
    EXPECT_NE(vcm_module_find(0x6000, nullptr), nullptr);
    EXPECT_TRUE(board::interrupts_enabled());
    EXPECT_TRUE(captured_msgs().empty());

    // a second start-up of the position touches nothing
    const uint64_t writes = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    // A separate pointer keeps the first record in a for the later steps. The ID 0x99 differs from
    // the unit's, so silence here also shows that the comparison is not reached.
    ZkBrcuAccess *again = nullptr;
    zkbrcu_init(&again, module, 1, 0x99);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), writes);

    // init commands appended by services, then the phase is closed once
    const uint16_t w[2] = {1, 2};
    ASSERT_EQ(zkmsc_init_cmd_send(a->msc, 0x30, 2, w), 0);
    zkbrcu_init_cmd_finished(a);
    EXPECT_EQ(a->init_cmd_finished, 1u);
    ASSERT_EQ(seen.init_cmds.size(), 1u);
    // Read as signed 16 bits this answer is -16. It is planted so that a second closing request to
    // the unit would not go by unnoticed; the empty message list shows none was made.
    board::brcu_model_cfg(unit).init_answer = 0xFFF0;
    zkbrcu_init_cmd_finished(a);  // nothing: already closed
    EXPECT_TRUE(captured_msgs().empty());
}

// With nowhere to hand the record out, no unit is started that nobody
// could reach; a later start-up with a place for it runs as usual.
TEST_F(ZkbrcuTest, AStartUpWithNowhereForTheRecordStartsNothing)
{
    for (auto init : {zkbrcu_init, zkbrcu_init2}) {
        init(nullptr, module, 1, 0x42);
        EXPECT_EQ(ZkBrcuAccessPtrArray[BRCU_SLOT], nullptr);
        EXPECT_EQ(board::brcu_model_seen(unit).restarts, 0u);
    }
    EXPECT_TRUE(captured_msgs().empty());
    // Shows that the refused calls left no mark on the position that would make this start-up
    // count as a repeat.
    zkbrcu_init(&a, module, 1, 0x42);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(board::brcu_model_seen(unit).synchronised);
}

TEST_F(ZkbrcuTest, TopologyAndTheSecondStartUpWithoutRegistration)
{
    zkbrcu_init(&a, module, 1, 0);  // 0: no comparison
    zkbrcu_forget();
    reinstall(unit_cfg());
    EXPECT_BOARD_EXIT(zkbrcu_init(&a, module, 1, 0x43), 1);
    EXPECT_EQ(last_number(), 30729);
    EXPECT_EQ(last_text(), "M1 Init: unequal TopologyID for Brevant system send by slave");
    EXPECT_EQ(board::brcu_model_seen(unit).requests.back(), REQ_RESTART);
    // One restart belongs to the start-up itself, the other to the REQ_RESTART that follows the
    // mismatch. The earlier start-up with ID 0 ran on the unit since replaced and does not count.
    EXPECT_EQ(board::brcu_model_seen(unit).restarts, 2u);
    // init2 neither registers nor compares
    zkbrcu_forget();
    reinstall(unit_cfg());
    zkbrcu_init2(&a, module, 1, 0x43);
    EXPECT_TRUE(board::brcu_model_seen(unit).synchronised);
    EXPECT_EQ(a->topology_id, 0x43u);
}

TEST_F(ZkbrcuTest, StartUpFailuresEndTheApplication)
{
    struct {
        const char *what;
        uint32_t channel;
        // A null adjust keeps the default unit. The lambdas must stay without captures to convert
        // to this plain function pointer.
        void (*adjust)(board::brcu_unit_cfg &);
        int number;
        // Null skips the text check, leaving only the number to compare.
        const char *text;
    } cases[] = {
        {"channel 0", 0, nullptr, 30723, "M1 Init: illegal ECU channel number specified"},
        {"channel 2", 2, nullptr, 30723, "M1 Init: illegal ECU channel number specified"},
        {"ready late", 1, [](board::brcu_unit_cfg &c) { c.ready_delay = 1.5; }, 30726,
         "M1 Init: no BRCU board connected"},
        {"connected late", 1, [](board::brcu_unit_cfg &c) { c.connect_delay = 12.5; }, 30720,
         "M1 Init: timeout during check connection"},
        {"no pattern", 1, [](board::brcu_unit_cfg &c) { c.shows_pattern = false; }, 30977,
         "M1 MSC: timeout during master slave communication"},
        {"no topology", 1, [](board::brcu_unit_cfg &c) { c.info_list = {0x0100, 0, 0xFFFF}; }, 30729, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zkbrcu_forget();
        ecu_tp1_forget();
        board::brcu_unit_cfg cfg = unit_cfg();
        if (c.adjust)
            c.adjust(cfg);
        reinstall(cfg);
        // Cleared here so that the check after the call proves the flag is set even by a start-up
        // that fails.
        ZkBrcuInit = 0;
        // Without this, a case that reports nothing would be judged by the previous case's
        // message.
        captured_msgs().clear();
        EXPECT_BOARD_EXIT(zkbrcu_init(&a, module, c.channel, 0), 1);
        EXPECT_EQ(ZkBrcuInit, 1u);
        EXPECT_EQ(last_number(), c.number);
        if (c.text) {
            EXPECT_EQ(last_text(), c.text);
        }
    }
}

TEST_F(ZkbrcuTest, TheUnitsErrorAtTheEndOfInitialisationIsReported)
{
    zkbrcu_init(&a, module, 1, 0x42);
    // The unit answers in unsigned 16 bits, and the reported number is that same value: 65536 -
    // 3062 = 62474.
    board::brcu_model_cfg(unit).init_answer = static_cast<uint16_t>(-3062);
    EXPECT_BOARD_EXIT(zkbrcu_init_cmd_finished(a), 1);
    EXPECT_EQ(last_number(), 62474);
    EXPECT_EQ(last_text(), "M1 Slave Config IM Init: inventory mangament is invalid");
}

TEST_F(ZkbrcuTest, TheEcuModuleIsChecked)
{
    // The message counts modules from one, so the value 2 is reported as module number 3.
    EXPECT_BOARD_EXIT(zkbrcu_board_init(0x00000002u), 1);
    EXPECT_EQ(last_number(), 30721);
    EXPECT_EQ(last_text(), "Init: ECU TP1 module number 3 is not available in this Corvida variant.");
    EXPECT_BOARD_EXIT(zkbrcu_board_init(module + 0x200000u), 1);  // no module of the kind there
    EXPECT_EQ(last_number(), 30721);
    // the table names the slot, but the configuration shows another class now
    zk7310_fixture_set_slot(BRCU_SLOT, {ZK7310_CLASS_CAN, 1, 1u << (BRCU_LINE - 1), 1, 0});
    // The sections are set again after the slot is changed, so that the check meets the new class
    // while the module address stays the same.
    zk7310_io_cfg_sections_set();
    EXPECT_BOARD_EXIT(zkbrcu_board_init(module), 1);
    EXPECT_EQ(last_number(), 30722);
    EXPECT_EQ(last_text(), "M1 Init: No ECU TP1 at module position 5.");
}

// ---- translators ----

TEST_F(ZkbrcuTest, CommunicationErrorsNameTheirCodeAndEnd)
{
    // The known codes report 30975 plus the code: 5 gives 30980 and 13 gives 30988. Codes 0 and 14
    // share 30989, and only the hexadecimal value in the text tells them apart.
    struct {
        uint16_t code;
        int number;
        const char *text;
    } cases[] = {{5, 30980, "M1 MSC: command buffer overflow"},
                 {13, 30988, "M1 MSC: not enough data in slave to master communication FIFO"},
                 {0, 30989, "M1 MSC: unknown error code: 0x0"},
                 {14, 30989, "M1 MSC: unknown error code: 0xe"}};
    for (const auto &c : cases) {
        EXPECT_BOARD_EXIT(zkbrcu_msc_communication_error(BRCU_SLOT, c.code), 1);
        EXPECT_EQ(last_number(), c.number);
        EXPECT_EQ(last_text(), c.text);
    }
}

TEST_F(ZkbrcuTest, UnitCodesAndBootFirmwareCodes)
{
    ZkBrcuAccess rec{};
    rec.slot = BRCU_SLOT;
    // a started unit's record has its protocol handle
    ASSERT_EQ(zkmsc_handle_get(&rec.msc, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                               CMD_RING, ERR_RING),
              0);
    ZkBrcuAccessPtrArray[BRCU_SLOT] = &rec;  // a started unit's record
    // Known codes report their unsigned 16-bit value, so -2249 becomes 65536 - 2249 = 63287.
    // Unknown ones fall back to 30989 and print the code cut to 16 bits: -2021 appears as 0xf81b.
    struct {
        int16_t code;
        int number;
        const char *text;
    } unit_cases[] = {
        {-3062, 62474, "M1 Slave Config IM Init: inventory mangament is invalid"},
        {-3065, 62471, "M1 The Brevant slave application generates an error"},
        {-2021, 30989, "M1 MSC: unknown error code: 0xf81b"},
        {5, 30989, "M1 MSC: unknown error code: 0x5"},
        {-2249, 63287,
         "M1 Slave ADDIO Crank Init:\nWavetable crank requires at least BRCU board version 12.1.\nPlease contact "
         "Zelkor for update of BRCU board hardware."},
    };
    for (const auto &c : unit_cases) {
        // Unlike the communication errors above, this call reports and returns, so no exit is
        // expected.
        zkbrcu_slave_error(&rec, c.code);
        EXPECT_EQ(last_number(), c.number) << c.code;
        EXPECT_EQ(last_text(), c.text);
        EXPECT_EQ(captured_msgs().back().module, 22);
    }
    struct {
        int16_t code;
        int module, number;
        // Codes 2 and 3 share one number and text. The unknown code -1 carries neither module nor
        // number, lacks the M1 prefix and is printed with 32 bits.
        const char *text;
    } bfw_cases[] = {
        {2, 22, 30770, "M1 board: unable to initialize Brevant systems internal flash memory"},
        {3, 22, 30770, "M1 board: unable to initialize Brevant systems internal flash memory"},
        {7, 22, 30775, "M1 board: Invalid protocol version of burn application for flash programming"},
        {-1, 0, 0, "Unknown error code: 0xffffffff"},
    };
    for (const auto &c : bfw_cases) {
        zkbrcu_bfw_error_code(BRCU_SLOT, c.code);
        EXPECT_EQ(captured_msgs().back().module, c.module);
        EXPECT_EQ(last_number(), c.number);
        EXPECT_EQ(last_text(), c.text);
    }
    // The record lives on this function's stack, so the array must let go of it before the test
    // returns.
    ZkBrcuAccessPtrArray[BRCU_SLOT] = nullptr;
}

// A unit code is reported for any record the caller passes: one that is no
// started unit's is not read (its position is taken as 0's, as for none).
TEST_F(ZkbrcuTest, AUnitCodeForARecordThatIsNoUnitsIsReportedWithoutReadingIt)
{
    misuse_blocks blocks(sizeof(ZkBrcuAccess));
    zkbrcu_slave_error(nullptr, -3062);
    // The text reported for a null record is the reference that each made-up pointer must
    // reproduce.
    const std::string none = last_text();
    // Three kinds of bad pointer: memory that is not mapped, an address off by one byte, and a
    // block with arbitrary contents.
    const void *made_up[] = {blocks.unmapped(), static_cast<uint8_t *>(blocks.random()) + 1, blocks.random()};
    for (const void *x : made_up) {
        captured_msgs().clear();
        zkbrcu_slave_error(static_cast<const ZkBrcuAccess *>(x), -3062);
        EXPECT_EQ(last_number(), 62474);
        EXPECT_EQ(last_text(), none);
    }
}

TEST(ZkbrcuTables, UnitCodeTablesAreConsistent)
{
    unsigned generic = 0;
    for (unsigned k = 0; k < zkbrcu_slave_generic_count; ++k) {
        EXPECT_LE(zkbrcu_slave_generic[k].first, zkbrcu_slave_generic[k].last);
        // Both ends of a range belong to it, hence the + 1.
        generic += unsigned(zkbrcu_slave_generic[k].last - zkbrcu_slave_generic[k].first + 1);
    }
    EXPECT_EQ(generic, 73u);
    EXPECT_EQ(zkbrcu_slave_text_count, 90u);
    // every code in one of the areas, no code twice
    const int16_t blocks[][2] = {{-3327, -2815}, {-2303, -2235}, {-2047, -2018}, {-1791, -1781},
                                 {-1535, -1530}, {-511, -487},   {-255, -221}};
    // The scan starts below the lowest area, -3327, so that an entry slightly outside it is still
    // met.
    for (int code = -3400; code < 0; ++code) {
        // Single texts and generic ranges are counted together, so a code with its own text that
        // also lies in a range gives 2 and fails.
        unsigned hits = 0;
        for (unsigned k = 0; k < zkbrcu_slave_text_count; ++k)
            hits += zkbrcu_slave_texts[k].code == code;
        for (unsigned k = 0; k < zkbrcu_slave_generic_count; ++k)
            hits += code >= zkbrcu_slave_generic[k].first && code <= zkbrcu_slave_generic[k].last;
        EXPECT_LE(hits, 1u) << code;
        // Gaps inside the areas are allowed: -2021 lies between -2047 and -2018, yet it is
        // reported as unknown.
        if (hits == 0)
            continue;
        bool inside = false;
        for (const auto &b : blocks)
            inside = inside || (code >= b[0] && code <= b[1]);
        EXPECT_TRUE(inside) << code;
    }
}

// ---- the ECU module's connection check ----

TEST_F(ZkbrcuTest, TheConnectionCheckReportsEachChangeOnce)
{
    // Four checks yield two messages: the first finds the link as it was, the second reports the
    // loss, the third repeats it silently and the fourth reports the return.
    const int expected[] = {1, 0, 0, 1};
    const bool link[] = {true, false, false, true};
    for (unsigned k = 0; k < 4; ++k) {
        board::brcu_model_connect(unit, link[k]);
        EXPECT_EQ(ecu_tp1_check_connection(module), expected[k]) << k;
    }
    // Asserted rather than expected, because the next lines index both messages.
    ASSERT_EQ(captured_msgs().size(), 2u);
    EXPECT_EQ(captured_msgs()[0].text, "TP1_M1 ECU connection check: No connection to ECU!");
    EXPECT_EQ(captured_msgs()[1].text, "TP1_M1 ECU connection check: Connection to ECU established!");
    EXPECT_EQ(uint16_t(zk7310_cfg_section->__cfg_io_module_flag[BRCU_SLOT]) & 2u, 2u);
}

}  // namespace

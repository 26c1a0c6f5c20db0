// The ECU interface module type 1: set-up and its errors, the once-per-slot
// flags, word moves, end of interrupt, the revision and connection checks.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "io/ecu_tp1.h"
#include "io/zksint.h"
#include "platform/cpu.h"
#include "platform/dpm_model.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

namespace {

constexpr unsigned ECU_SLOT = 5, ECU_LINE = 9;
constexpr uint32_t AREA = 0x7E00;  // the word-based receiver's area

// Puts one ECU module in slot 5, with a dual-port memory model behind it. The tests play the ECU's
// side through `dpm` and call the driver with `module`, the address the board set-up worked out
// for that slot.
class EcuTp1Test : public BoardTest {
protected:
    void SetUp() override { bring_up(1u << (ECU_LINE - 1)); }
    // Kept apart from SetUp so that a test can rebuild the board with another line mask; 0 gives a
    // module without an interrupt line. The order matters: the slot has to be described before the
    // configuration sections and module addresses are set up from it, and the address table is
    // read after that.
    void bring_up(uint32_t lines)
    {
        BoardTest::SetUp();
        board_up();
        board::cpu_set_poll_step(board::time_rate() / 1000);
        zk7310_fixture_set_slot(ECU_SLOT, {ZK7310_CLASS_ECU, 1, lines, 1, 0});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        module = ecu_tp1_address_table[0];
        dpm = board::dpm_model_install(module, 0x10000);
        // The driver's once-per-slot flags outlive a bring-up. Left standing, they would turn the
        // next set-up call into a silent no-op.
        ecu_tp1_forget();
        // Drops what the bring-up itself reported, so the tests can count messages from zero.
        msg_capture_take();
    }
    // Also called in mid-test by SetUpErrors, so it has to undo an armed allocation failure and
    // the debug bit as well as remove the memory model.
    void TearDown() override
    {
        heap_fail_nth_alloc(0);
        zk7310_debug = 0;
        board::dpm_model_remove_all();
    }
    // Writes the connection word from the peer's side, as the ECU would. The driver notices the
    // change at its next check, not here.
    void connect(bool on) { board::dpm_peer_write(dpm, ECU_TP1_CONNECTION, on ? 1 : 0); }
    static zk7310_int_descriptor &line() { return zk7310_int_descriptor_table[ECU_LINE]; }
    uint16_t module_flag() const { return uint16_t(zk7310_cfg_section->__cfg_io_module_flag[ECU_SLOT]); }

    uint32_t module = 0;
    board::dpm_model *dpm = nullptr;
};

TEST_F(EcuTp1Test, SetUpErrors)
{
    using init = void (*)(uint32_t, uint16_t, uint16_t, uint16_t);
    const init receiver = ecu_tp1_sint_receiver_init, sender = ecu_tp1_sint_sender_init;
    const init bb = ecu_tp1_sint_bb_receiver_init;
    // Drops the fourth argument so that the word-based set-up fits the table's signature. The
    // lambda captures nothing, which is what lets it convert to a plain function pointer.
    const init words = [](uint32_t m, uint16_t n, uint16_t a, uint16_t) { ecu_tp1_subint_init(m, n, a); };
    enum fault { NONE, NO_MODULE_BITS, OTHER_SLOT, NO_LINE, NO_MEMORY };
    const struct {
        init call;
        fault f;
        int number;
        std::string text;
    } cases[] = {
        {receiver, NO_MODULE_BITS, 107,
         "TP1 Sub-Int receiver init: ECU TP1 module number 3 is not available in this Corvida variant."},
        {sender, NO_MODULE_BITS, 108,
         "TP1 Sub-Int sender init: ECU TP1 module number 3 is not available in this Corvida variant."},
        {receiver, OTHER_SLOT, 101, "TP1 Subinterrupt receiver init: No ECU TP1 module at module position 6."},
        {sender, OTHER_SLOT, 104, "TP1 Subinterrupt sender init: No ECU TP1 module at module position 6."},
        {bb, NO_LINE, 102, "TP1_M1 Subinterrupt receiver init: no interrupt found at position 5"},
        {sender, NO_LINE, 105, "TP1_M1 Subinterrupt sender init: no interrupt found at position 5"},
        {receiver, NO_MEMORY, 103, "TP1_M1 Subinterrupt receiver init: memory allocation error"},
        {words, NO_MEMORY, 103, "TP1_M1 Subinterrupt receiver init: memory allocation error"},
        {sender, NO_MEMORY, 106, "TP1_M1 Subinterrupt sender init: memory allocation error"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // Every case gets a fresh board, the first one included: the line mask can be chosen only
        // during bring-up, and a set-up that stopped half way must not leak into the next case.
        TearDown();
        bring_up(k.f == NO_LINE ? 0 : 1u << (ECU_LINE - 1));
        connect(true);
        uint32_t target = module;
        // A bare 2 has no base address in it. The expected text calls it module number 3, one more
        // than the value.
        if (k.f == NO_MODULE_BITS)
            target = 2;
        // Slots lie 0x200000 apart, so this address falls in slot 6, where the fixture put no ECU
        // module; the message names position 6.
        if (k.f == OTHER_SLOT)
            target = module + 0x200000;
        // Armed after the bring-up, so that the failure hits the set-up under test and not an
        // allocation of the board's own.
        if (k.f == NO_MEMORY)
            heap_fail_nth_alloc(1, true);
        EXPECT_BOARD_EXIT(k.call(target, 8, 0x100, 0x120), 1);
        heap_fail_nth_alloc(0);
        const auto m = msg_capture_take();
        ASSERT_FALSE(m.empty());
        // The error is looked for at the end of the capture, so messages told before it do not
        // matter. The class needs its own check because numbers are shared between classes: 101 is
        // an error here, but an information or a warning in other tests.
        EXPECT_EQ(m.back().cls, MSG_MC_ERROR);
        EXPECT_EQ(m.back().module, 22);
        EXPECT_EQ(m.back().number, k.number);
        EXPECT_EQ(m.back().text, k.text);
    }
}

// Each set-up runs once per slot, on its own flag, and tells with debug bit 0.
TEST_F(EcuTp1Test, SetUpsRunOncePerSlotAndFunction)
{
    connect(true);
    zk7310_debug = 1;
    ecu_tp1_sint_receiver_init(module, 8, 0x100, 0x120);
    ecu_tp1_sint_sender_init(module, 8, 0x140, 0x160);
    auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].cls, MSG_MC_INFO);
    EXPECT_EQ(m[0].number, 101);
    EXPECT_EQ(m[0].text, "TP1_M1 Subinterrupt receiver init: subinterrupt receiver initialized");
    EXPECT_EQ(m[1].number, 102);
    EXPECT_EQ(m[1].text, "TP1_M1 Subinterrupt sender init: subinterrupt sender initialized");
    EXPECT_EQ(zk7310_module_descriptor_table[ECU_SLOT], ECU_LINE);
    // Kept to tell a skipped set-up from a repeated one: a second run that installed a new
    // receiver would change this pointer.
    void *first = line().receiver;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(line().sender, nullptr);

    ecu_tp1_sint_receiver_init(module, 16, 0x200, 0x220);  // again, other arguments: nothing
    EXPECT_EQ(line().receiver, first);
    EXPECT_TRUE(msg_capture_take().empty());
    ecu_tp1_sint_bb_receiver_init(module, 128, 32704, 32720);  // its own flag: runs once
    void *bb = line().receiver;
    EXPECT_NE(bb, first);
    ecu_tp1_sint_bb_receiver_init(module, 128, 32704, 32720);
    EXPECT_EQ(line().receiver, bb);
    EXPECT_EQ(msg_capture_take().size(), 1u);

    // The line has separate pointers for the two kinds of receiver. This set-up clears one and
    // fills the other, so the receiver installed before is no longer reachable through the line.
    ecu_tp1_subint_init(module, 4, AREA);  // the word-based receiver replaces the receiver
    EXPECT_EQ(line().receiver, nullptr);
    EXPECT_NE(line().word_receiver, nullptr);
}

TEST_F(EcuTp1Test, WordsAreTruncatedToTheirLow16Bits)
{
    // The fraction is cut towards zero, then the low 16 bits are kept: -1.7 becomes -1, which is
    // 0xFFFF, and 70000 - 65536 = 4464. Not-a-number gives 0. So does 1e30, where clamping to the
    // largest 32-bit integer would have left 0xFFFF.
    const double values[] = {-1.7, 70000.0, 3.9, 65535.0, -32768.5, std::nan(""), 1e30};
    const uint16_t words[] = {0xFFFF, 4464, 3, 0xFFFF, 0x8000, 0, 0};
    // Byte offsets of 16-bit words, hence the steps of 2.
    const uint32_t offsets[] = {0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C};
    ecu_tp1_write(module, 7, values, offsets);
    for (size_t i = 0; i < std::size(words); ++i)
        EXPECT_EQ(board::dpm_peer_read(dpm, offsets[i]), words[i]) << values[i];
    double back[8];
    // Words come back unsigned, the -1.7 written above as 65535, so -1 can never be a value read
    // and marks an element left alone.
    std::fill(std::begin(back), std::end(back), -1.0);
    // 0x10002 & 0xFFFF = 2, so two elements are filled and the third keeps its mark. Taken in
    // full, the count would run far past both arrays.
    ecu_tp1_read(module, 0x10002, back, offsets);  // the count's low 16 bits
    EXPECT_EQ(back[0], 65535.0);
    EXPECT_EQ(back[1], 4464.0);
    EXPECT_EQ(back[2], -1.0);
}

TEST_F(EcuTp1Test, InterruptWords)
{
    EXPECT_NE(ecu_tp1_sint_interrupt(module, 0), 0u) << "no sender";
    connect(true);
    ecu_tp1_sint_sender_init(module, 8, 0x140, 0x160);
    EXPECT_EQ(ecu_tp1_sint_interrupt(module, 2), 0u);
    EXPECT_NE(ecu_tp1_sint_interrupt(module, 2), 0u) << "the first raise is not acknowledged yet";
    // Any non-zero value would do: it makes the clearing by the end-of-interrupt call visible.
    board::dpm_peer_write(dpm, ECU_TP1_INT_WORD, 0x55);
    ecu_tp1_end_of_int_set(module);
    EXPECT_EQ(board::dpm_peer_read(dpm, ECU_TP1_INT_WORD), 0);
}

// Connected, lost, lost, connected: each state is told once; the module's
// flag word follows a loss and a return.
TEST_F(EcuTp1Test, ConnectionChecks)
{
    // Bits 0 and 1 set. A loss clears bit 1 (3 becomes 1) and a return sets it again, while bit 0
    // has to survive both.
    zk7310_cfg_section->__cfg_io_module_flag[ECU_SLOT] = 0x0003;
    const struct {
        bool on;
        int result;
        int cls, number;  // 0: silent
        uint16_t flag;
    } steps[] = {
        {true, 1, 0, 0, 0x0003},
        {false, 0, MSG_MC_WARNING, 104, 0x0001},
        {false, 0, 0, 0, 0x0001},
        {true, 1, MSG_MC_INFO, 104, 0x0003},
        {true, 1, 0, 0, 0x0003},
    };
    // The steps build on each other, because a message depends on the state found by the check
    // before. A first check that finds the ECU connected is silent.
    for (const auto &s : steps) {
        connect(s.on);
        EXPECT_EQ(ecu_tp1_check_connection(module), s.result);
        const auto m = msg_capture_take();
        // Checked ahead of the early `continue`, so that the silent steps also prove the flag
        // word.
        EXPECT_EQ(module_flag(), s.flag);
        if (s.number == 0) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].cls, s.cls);
        EXPECT_EQ(m[0].number, s.number);
        EXPECT_EQ(m[0].text, s.on ? "TP1_M1 ECU connection check: Connection to ECU established!"
                                  : "TP1_M1 ECU connection check: No connection to ECU!");
    }
}

TEST_F(EcuTp1Test, RevisionChecks)
{
    connect(true);
    ecu_tp1_subint_init(module, 4, AREA);
    // The test reaches into the receiver to switch `connected` by hand; the version check answers
    // 1 as long as it is 0.
    auto *r = static_cast<zksint_wb_receiver *>(line().word_receiver);
    ASSERT_NE(r, nullptr);
    msg_capture_take();

    // not yet available: warning 101 once
    r->connected = 0;
    EXPECT_EQ(ecu_tp1_version_check(module), 1);
    EXPECT_EQ(ecu_tp1_version_check(module), 1);
    auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].cls, MSG_MC_WARNING);
    EXPECT_EQ(m[0].number, 101);
    EXPECT_EQ(m[0].text, "TP1_M1 ECU version check: ECU SW Vs. not yet available!");

    const std::string pre = "TP1_M1 ECU version check: ";
    // The expected texts follow from the revision's bits: major from bit 11 up, minor in bits 7 to
    // 10, number in bits 3 to 6, letter code in bits 1 and 2 (1 is b, 2 is a). So 0x110A gives 2,
    // 2, b and 1, or 2.2.b1. Result 3 means a major revision below 2, and 4 means that flag value
    // 4 is absent.
    const struct {
        uint16_t revision, flags;
        int result;
        std::string detected, warning;  // warning empty: none
        int warning_number;
    } cases[] = {
        {0x1104, 4, 0, "Kestrelware rev. 2.2.a0 detected.", "", 0},
        {0x1102, 4, 0, "Kestrelware rev. 2.2.b0 detected.", "", 0},
        {0x110A, 4, 0, "Kestrelware rev. 2.2.b1 detected.", "", 0},
        // letter codes 0 and 3: no letter, the rest of the text kept
        {0x1100, 4, 0, "Kestrelware rev. 2.2.0 detected.", "", 0},
        {0x1106, 4, 0, "Kestrelware rev. 2.2.0 detected.", "", 0},
        {0x1108, 4, 0, "Kestrelware rev. 2.2.1 detected.", "", 0},
        {0x117E, 4, 0, "Kestrelware rev. 2.2.15 detected.", "", 0},
        {0x1000, 4, 0, "Kestrelware rev. 2.0.0 detected.", "", 0},
        {0x0F80, 4, 3, "Kestrelware rev. 1.15.0 detected.", "ECU software rev. 2.0 or higher required!", 103},
        {0x1104, 0, 4, "Kestrelware rev. 2.2.a0 detected.", "ECU software is not compiled for ZK7310!", 102},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.revision);
        // Makes the check report afresh; otherwise its messages would stay silent after the first
        // case.
        ecu_tp1_forget();
        r->connected = 1;
        // The revision is spread over the low bytes of two words: 0x1104 is stored as 0xAB04 and
        // 0x0011. The 0xAB is filler that the driver must mask off.
        board::dpm_peer_write(dpm, AREA + 0, static_cast<uint16_t>(0xAB00 | (k.revision & 0xFF)));
        board::dpm_peer_write(dpm, AREA + 2, static_cast<uint16_t>(k.revision >> 8));
        board::dpm_peer_write(dpm, AREA + 4, k.flags);
        EXPECT_EQ(ecu_tp1_version_check(module), k.result);
        EXPECT_EQ(ecu_tp1_version_check(module), k.result);  // silent the second time
        m = msg_capture_take();
        // Counts the messages of both calls together: the detected revision comes first, then the
        // warning if there is one.
        ASSERT_EQ(m.size(), k.warning.empty() ? 1u : 2u);
        EXPECT_EQ(m[0].cls, MSG_MC_INFO);
        EXPECT_EQ(m[0].number, 103);
        EXPECT_EQ(m[0].text, pre + k.detected);
        if (!k.warning.empty()) {
            EXPECT_EQ(m[1].cls, MSG_MC_WARNING);
            EXPECT_EQ(m[1].number, k.warning_number);
            EXPECT_EQ(m[1].text, pre + k.warning);
        }
    }
}

// A null block for the values or the offsets with a count reads and writes
// nothing (the calls return nothing to refuse with); no words need no block.
TEST_F(EcuTp1Test, ANullValueOrOffsetBlockMovesNothingAndTheNextCallWorks)
{
    const double values[2] = {5.0, 6.0};
    const uint32_t offsets[2] = {0x10, 0x12};
    double back[2] = {-1.0, -1.0};
    // A mark at the first offset, different from both values to be written, so that a stray write
    // would show.
    board::dpm_peer_write(dpm, 0x10, 0x1111);
    const struct {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"write values", [&] { ecu_tp1_write(module, 2, nullptr, offsets); }},
        {"write offsets", [&] { ecu_tp1_write(module, 2, values, nullptr); }},
        {"read values", [&] { ecu_tp1_read(module, 2, nullptr, offsets); }},
        {"read offsets", [&] { ecu_tp1_read(module, 2, back, nullptr); }},
    };
    for (const auto &c : cases) {
        c.call();
        EXPECT_EQ(board::dpm_peer_read(dpm, 0x10), 0x1111) << c.name;
        EXPECT_EQ(back[0], -1.0) << c.name;
    }
    ecu_tp1_write(module, 0, nullptr, nullptr);
    ecu_tp1_read(module, 0, nullptr, nullptr);
    // A normal round trip after the refused calls. 6.0 travels through offset 0x12, which shows
    // that both directions still work.
    ecu_tp1_write(module, 2, values, offsets);
    ecu_tp1_read(module, 2, back, offsets);
    EXPECT_EQ(back[1], 6.0);
}

}  // namespace

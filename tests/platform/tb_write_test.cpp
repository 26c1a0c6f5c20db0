// A model restart writes the processor's time base back to zero (after the
// board ran on for a while). No device notices: every pending event of every
// model comes at the same distance from now as before the write, and every
// device clock runs on.
#include <functional>
#include <vector>

#include "platform/adc_tp4_model.h"
#include "platform/brcu_model.h"
#include "platform/brcu_words.h"
#include "platform/canfd_module.h"
#include "platform/cantp1_model.h"
#include "platform/dpm_model.h"
#include "platform/flash_model.h"
#include "platform/fpga_tp1_model.h"
#include "platform/rtc_model.h"
#include "platform/timer_model.h"
#include "support/board_test.h"

namespace {

// Each model gets its own base address, 2 MiB from the next.
constexpr uint32_t CANFD_AT = 0x06000000u, CANTP1_AT = 0x06200000u, BRCU_AT = 0x06400000u, FPGA_AT = 0x06600000u,
                   ADC_TP4_AT = 0x06800000u;

// Milliseconds to time base ticks, a fraction of a tick being cut off.
uint64_t ms(double n) { return uint64_t(n * double(board::time_rate()) / 1000.0); }

// A bus source of two frames, the second `gap` seconds after the first; it
// counts what it handed out, so the second frame's arrival shows as a third
// call (the model asks for the next frame once it delivered one).
struct two_frames {
    double gap = 0.0;
    unsigned calls = 0;
    // Once both frames are out it returns false but still counts the call; that count is what the
    // CAN log cases wait for.
    static bool next(void *ctx, board::canfd_frame *f)
    {
        auto *s = static_cast<two_frames *>(ctx);
        if (s->calls >= 2)
            return ++s->calls, false;
        *f = board::canfd_frame{};
        f->id = 0x100 + s->calls;
        f->len = 8;
        // The count goes up only after the product is formed, so the frames are stamped 1.0 s and
        // 1.0 s + gap: with a gap of 0.010, 1.000 s and 1.010 s.
        f->t = 1.0 + s->gap * s->calls++;
        return true;
    }
    // The source carries a pointer to this object, so the object has to outlive the model's use of
    // it.
    board::canfd_source source() { return {next, this}; }
};
// At namespace scope because a case's start and come are separate lambdas without captures, and
// the model calls back into it between them.
two_frames frames;

// Set anew by the start of each case that uses it, before its come reads it. Teardown removes the
// module but leaves this pointer as it is.
board::canfd_module_state *canfd = nullptr;
board::brcu_model *unit = nullptr;

// Has to run before a case's other calls on canfd, since it installs the module and sets the
// pointer they use.
void canfd_receive_on()
{
    canfd = board::canfd_module_install(CANFD_AT);
    board::canfd_module_reg_write(canfd, 0x190E, 0x8000);
    board::canfd_module_reg_write(canfd, 0x1800, 0x0002);
}

// The conditions passed in look at the module's fields, at peeked registers or at the frame count,
// so the module is first brought up to the present time.
bool canfd_caught_up(const std::function<bool()> &done)
{
    board::canfd_module_sync(canfd);
    return done();
}

uint16_t fpga_adc(uint32_t r) { return io_read16(FPGA_AT + board::FPGA_MIO_ADC + r); }
void fpga_adc(uint32_t r, uint16_t v) { io_write16(FPGA_AT + board::FPGA_MIO_ADC + r, v); }

// Command 0x70 puts the flash into status mode, so that the read returns the status register and
// not array data.
uint16_t flash_status()
{
    io_write16(board::FLASH_BASE, 0x70);
    return io_read16(board::FLASH_BASE);
}

// One row of the table behind both event suites. start installs the model and sets the event
// going; come is polled again and again afterwards, so asking must not bring the event about or
// put it off.
struct pending_event {
    const char *name;
    // GoogleTest finds this by argument-dependent lookup and prints the name for a failed case
    // instead of the object's bytes.
    friend void PrintTo(const pending_event &e, std::ostream *os) { *os << e.name; }
    // Starts the event and returns how far ahead it is due, in ticks.
    std::function<uint64_t()> start;
    // Whether it has come, as the processor sees it.
    std::function<bool()> come;
};

// The table is built on the first call, which comes when the suites are instantiated. A row for a
// new model also needs that model's removal in the fixture's TearDown, or it stays installed for
// the tests that follow.
const std::vector<pending_event> &events()
{
    static const std::vector<pending_event> table = {
        {"Decrementer",
         [] {
             // The decrementer counts down and is pending once it passes zero, so the value
             // written is itself the distance.
             board::dec_write(int32_t(ms(10)));
             return ms(10);
         },
         [] { return board::dec_pending(); }},
        {"OnBoardTimerCompare",
         [] {
             // No handler is needed, because come looks at the model's own interrupt count.
             board::timer_model_set_irq(nullptr);
             board::timer_model_install();
             io_write16(board::TMR_CONTROL, board::TMR_CTRL_RUN);
             // The compare value is the present counter plus 10 ms in 32-bit arithmetic, so it
             // wraps just as the counter does. It is written as two halves, the low one first.
             const uint32_t at = board::timer_model_counter() + uint32_t(ms(10));
             io_write16(board::TMR_COMPARE_LO, uint16_t(at));
             io_write16(board::TMR_COMPARE_HI, uint16_t(at >> 16));
             return ms(10);
         },
         [] { return board::timer_model_irq_count() > 0; }},
        {"CanFdLogFrame",
         [] {
             canfd_receive_on();
             // Assigning a fresh object also puts the call count back to zero; a count left by an
             // earlier case would make the event look as if it had come at once. This has to be
             // done before the source is handed over.
             frames = two_frames{0.010};
             board::canfd_module_set_source(canfd, frames.source());
             return ms(10);
         },
         [] { return canfd_caught_up([] { return frames.calls > 2; }); }},
        {"CanFdStatisticsSet",
         [] {
             canfd_receive_on();
             const uint32_t khz = board::canfd_module_peek(canfd, 0x230) | uint32_t(board::canfd_module_peek(canfd, 0x232)) << 16;
             // A clock of 80000 kHz, for example, gives 80000 * 10 = 800000 cycles, or 0xC3500,
             // which goes out as 0x3500 and then 0x000C.
             const uint32_t period = khz * 10u;  // core clock cycles in 10 ms
             board::canfd_module_reg_write(canfd, 0x400, uint16_t(period));
             board::canfd_module_reg_write(canfd, 0x402, uint16_t(period >> 16));
             return ms(10);
         },
         [] { return canfd_caught_up([] { return board::canfd_module_peek(canfd, 0x404) != 0; }); }},
        {"CanFdTimedTransmit",
         [] {
             canfd_receive_on();
             // The module's counter runs at 10 MHz, so 100000 counts are 10 ms. The due time is
             // absolute, hence the present reading is added.
             const uint64_t at = board::canfd_module_counter(canfd, board::device_clock()) + 100000;  // 10 ms
             board::canfd_module_reg_write(canfd, 0x102A, 0x80);
             board::canfd_module_reg_write(canfd, 0x102C, 0x123);
             // The 64-bit due time is spread over four 16-bit registers, lowest word first: k = 2
             // puts bits 32 to 47 into 0x1024.
             for (unsigned k = 0; k < 4; ++k)
                 board::canfd_module_reg_write(canfd, 0x1020 + 2 * k, uint16_t(at >> (16 * k)));
             // After this write the message has to be in the transmit queue: come takes an empty
             // queue as sent, and the test would stop with "came at once".
             board::canfd_module_reg_write(canfd, 0x1070, 0x8000);
             return ms(10);
         },
         [] { return canfd_caught_up([] { return canfd->ch[0].tx.empty(); }); }},
        {"CanFdTransceiverSwitchConfirmation",
         [] {
             canfd = board::canfd_module_install(CANFD_AT);
             board::canfd_module_reg_write(canfd, 0xA4, 1);
             return ms(10);
         },
         [] { return canfd_caught_up([] { return (canfd->fram[9] & 3) == 1; }); }},
        {"CanFdSynthesiserBusy",
         [] {
             canfd = board::canfd_module_install(CANFD_AT);
             // The busy time has to be in place before the register write below, which starts the
             // wait.
             canfd->ch[0].pll_busy_ticks = ms(10);
             board::canfd_module_reg_write(canfd, 0x92, 1);
             return ms(10);
         },
         [] { return canfd_caught_up([] { return !canfd->ch[0].pll_busy; }); }},
        {"CanType1LogFrame",
         [] {
             board::cantp1_model *m = board::cantp1_model_install(CANTP1_AT, 24000000);
             frames = two_frames{0.010};
             // Only the gap between the frames matters: the second is expected 10 ms from here
             // although the first is stamped 1.0 s.
             board::cantp1_model_set_source(m, frames.source());
             return ms(10);
         },
         [] { return frames.calls > 2; }},
        {"IoExtensionUnitReady",
         [] {
             board::brcu_unit_cfg c;
             // The delay is part of the configuration and counts from the installation, so it is
             // set beforehand.
             c.ready_delay = 0.010;
             unit = board::brcu_model_install(BRCU_AT, c);
             return ms(10);
         },
         [] { return board::dpm_peer_read(board::brcu_model_dpm(unit), brcu::UNIT_READY) == brcu::READY_CODE; }},
        {"FlashErase",
         [] {
             board::flash_model_install();
             // Changing a copy of the current timing leaves the flash's other times as they were.
             board::flash_model_timing t = board::flash_model_get_timing();
             t.erase_us = 10000;
             board::flash_model_set_timing(t);
             // The erase takes two writes, set-up 0x20 and confirmation 0xD0; the 10 ms run from
             // the second.
             io_write16(board::FLASH_BASE, 0x20);
             io_write16(board::FLASH_BASE, 0xD0);
             return ms(10);
         },
         [] { return (flash_status() & board::FLASH_SR_READY) != 0; }},
        {"RtcPromWrite",
         [] {
             board::rtc_model_install();
             board::rtc_model_set_prom_busy_ticks(ms(10), ms(10));
             io_write16(board::PROM_CONTROL, board::PROM_WRITE | 10);
             return ms(10);
         },
         [] { return !(io_read16(board::PROM_CONTROL) & board::PROM_BUSY); }},
        {"AccelerationSensorAccess",
         [] {
             board::rtc_model_install();
             board::rtc_model_accel_set_present(true);
             board::rtc_model_accel_set_access_ticks(ms(10));
             io_write32(board::ACCEL_ACCESS, board::ACCEL_READ_REQ | 0x2B0000u);
             return ms(10);
         },
         [] { return (io_read32(board::ACCEL_ACCESS) & board::ACCEL_READY) != 0; }},
        {"FpgaAdcConversion",
         [] {
             board::fpga_tp1_model *m = board::fpga_tp1_model_install(FPGA_AT);
             board::fpga_adc_block adc;
             // With a self-test of no length, the conversion's 10 ms are the whole distance to the
             // event.
             adc.selftest_seconds = 0.0;
             adc.conversion_seconds = 0.010;
             board::fpga_tp1_model_set_adc(m, adc);
             fpga_adc(0x280 + 8, 1);  // immediate read of channel 1
             return ms(10);
         },
         [] { return (fpga_adc(0x800 + 0x38) & 1) != 0; }},
        {"FpgaAdcSelfTest",
         [] {
             board::fpga_tp1_model *m = board::fpga_tp1_model_install(FPGA_AT);
             board::fpga_adc_block adc;
             adc.selftest_seconds = 0.010;
             // The times have to be handed to the model before the reset below, which starts the
             // self-test.
             board::fpga_tp1_model_set_adc(m, adc);
             fpga_adc(0x018, 1);  // reset: the self-test runs from here
             return ms(10);
         },
         [] { return (fpga_adc(0x2A0) & 1) != 0; }},
        {"FpgaConfigurationModeDelay",
         [] {
             board::fpga_tp1_model *m = board::fpga_tp1_model_install(FPGA_AT);
             board::fpga_tp1_model_set_configuration(m, 0, 0.010, false);
             io_write16(FPGA_AT + board::FPGA_TP1_REG_CONFIG_CTRL, 0x20);
             io_write16(FPGA_AT + board::FPGA_TP1_REG_CONFIG_CTRL, 0x80);
             io_write16(FPGA_AT + board::FPGA_TP1_REG_CONFIG_DATA, 1);
             io_write16(FPGA_AT + board::FPGA_TP1_REG_CONFIG_DATA, 2);
             // The value is dropped, but the read is a needed step: the delay counts from here.
             // come then polls the same register for bit 0x10.
             io_read16(FPGA_AT + board::FPGA_TP1_REG_SELMAP_STATUS);  // reset phase over: ready
             return ms(10);
         },
         [] { return (io_read16(FPGA_AT + board::FPGA_TP1_REG_SELMAP_STATUS) & 0x10) != 0; }},
        {"AdcType4SelfTest",
         [] {
             board::adc_tp4_model *m = board::adc_tp4_model_install(ADC_TP4_AT);
             board::adc_tp4_model_set_selftest(m, 0.010, 0);
             io_write16(ADC_TP4_AT + board::ADC_TP4_REG_RESET, 1);
             return ms(10);
         },
         [] { return (io_read16(ADC_TP4_AT + board::ADC_TP4_REG_SELFTEST) & 1) != 0; }},
    };
    return table;
}

class TimeBaseWrittenBack : public BoardTest, public ::testing::WithParamInterface<pending_event> {
protected:
    // Takes down the models of all rows, whichever one the case installed, so each remove function
    // also gets called for a model that is not there.
    void TearDown() override
    {
        board::cantp1_model_remove_all();
        board::brcu_model_remove_all();
        board::fpga_tp1_model_remove_all();
        board::adc_tp4_model_remove_all();
        board::canfd_module_remove(CANFD_AT);
        board::flash_model_remove();
        board::rtc_model_remove();
        board::timer_model_remove();
    }
};

// As a restart does it (the lower word first, then the upper).
void write_time_base_back()
{
    // With the lower word at zero first, no carry can run into the upper word before that is
    // written too.
    board::tb_write_lower(0);
    board::tb_write_upper(0);
}

TEST_P(TimeBaseWrittenBack, APendingEventComesAtTheSameDistance)
{
    // Makes the write a real jump of about 100 s; right after a start it would hardly move the
    // time base.
    board::time_advance(100 * board::time_rate());  // the board has run a while
    const uint64_t due = GetParam().start();
    // An event that has already come, here or at half time, would prove nothing about the write.
    ASSERT_FALSE(GetParam().come()) << "came at once";
    board::time_advance(due / 2);
    ASSERT_FALSE(GetParam().come());
    write_time_base_back();
    // Subtracting instead of halving twice keeps the odd tick. For 10 ms the write falls at 5 ms,
    // the event must still be pending at 9.9 ms and must have come at 10.1 ms.
    const uint64_t left = due - due / 2;
    const uint64_t slack = due / 100;
    board::time_advance(left - slack);
    EXPECT_FALSE(GetParam().come()) << "came early, at once after the write";
    board::time_advance(2 * slack);
    EXPECT_TRUE(GetParam().come()) << "still pending " << slack << " ticks after it was due";
}

// The names become part of the test names, so GoogleTest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryModel, TimeBaseWrittenBack, ::testing::ValuesIn(events()),
                         [](const ::testing::TestParamInfo<pending_event> &p) { return std::string(p.param.name); });

// The same events on the wall clock: time runs on between two interrupt
// points, so each is handled a little after it was due. Late, it still comes,
// and never before it was due.
class PendingEventOnTheWallClock : public TimeBaseWrittenBack {
protected:
    void SetUp() override
    {
        TimeBaseWrittenBack::SetUp();
        board::time_set_wall_clock(true);
    }
    void TearDown() override
    {
        // The models go first, while time still runs as they knew it; then manual time is restored
        // for the tests that follow.
        TimeBaseWrittenBack::TearDown();
        board::time_set_wall_clock(false);
    }
};

TEST_P(PendingEventOnTheWallClock, ComesWhenHandledLate)
{
    // Taken before start, so the wait measured includes the set-up. That can only lengthen it, and
    // a slow set-up cannot make a punctual event look early.
    const uint64_t from = board::device_clock();
    const uint64_t due = GetParam().start();
    // For an event due after 10 ms this is one second of board time; the bound keeps an event that
    // never comes from hanging the test.
    const uint64_t give_up = from + 100 * due;  // board time, generous on a loaded host
    while (!GetParam().come() && board::device_clock() < give_up)
        board::cpu_idle(ms(1));
    const uint64_t waited = board::device_clock() - from;
    EXPECT_TRUE(GetParam().come()) << "still pending " << waited << " ticks after the start, due after " << due;
    EXPECT_GE(waited, due) << "came early";
}

INSTANTIATE_TEST_SUITE_P(EveryModel, PendingEventOnTheWallClock, ::testing::ValuesIn(events()),
                         [](const ::testing::TestParamInfo<pending_event> &p) { return std::string(p.param.name); });

// The devices' own clocks, as the processor reads them, run on through the
// write: each has moved on by the time that passed, not back with the time base.
struct device_clock_case {
    const char *name;
    friend void PrintTo(const device_clock_case &c, std::ostream *os) { *os << c.name; }
    std::function<void()> install;
    std::function<double()> seconds;  // the clock's reading, in seconds
};

// The readings are all in seconds, so one test and one tolerance serve clocks of different rates.
const std::vector<device_clock_case> &clocks()
{
    static const std::vector<device_clock_case> table = {
        {"OnBoardTimerCounter",
         [] {
             board::timer_model_install();
             io_write16(board::TMR_CONTROL, board::TMR_CTRL_RUN);
         },
         [] { return double(board::timer_model_counter()) / double(board::time_rate()); }},
        {"CanFdTimeStampCounter", [] { canfd = board::canfd_module_install(CANFD_AT); },
         [] {
             uint64_t v = 0;
             // Puts the counter together from four 16-bit registers, lowest word first; k = 3
             // lands in bits 48 to 63. Division by 1e7 turns its 100 ns counts into seconds.
             for (unsigned k = 0; k < 4; ++k)
                 v |= uint64_t(board::canfd_module_reg_read(canfd, 0x138 + 2 * k)) << (16 * k);
             return double(v) / 1e7;
         }},
        {"RealTimeClock",
         [] {
             board::rtc_model_install();
             // Noon keeps midnight far away: the reading below leaves out the date and would fall
             // by 86400 s at a change of day.
             board::rtc_model_set_time({0, 0, 0, 12, 1, 1, 24, 1, 1});
         },
         [] {
             const board::rtc_model_time t = board::rtc_model_get_time();
             return t.hour * 3600.0 + t.min * 60.0 + t.sec + t.sec100 / 100.0;
         }},
    };
    return table;
}

class DeviceClockAcrossAWrite : public BoardTest, public ::testing::WithParamInterface<device_clock_case> {
protected:
    void TearDown() override
    {
        board::canfd_module_remove(CANFD_AT);
        board::rtc_model_remove();
        board::timer_model_remove();
    }
};

TEST_P(DeviceClockAcrossAWrite, RunsOn)
{
    board::time_advance(100 * board::time_rate());
    GetParam().install();
    board::time_advance(board::time_rate() / 2);
    const double before = GetParam().seconds();
    write_time_base_back();
    board::time_advance(board::time_rate() / 2);
    // The half second before the write is already in the first reading, so only the second one
    // counts. The tolerance covers the real-time clock's steps of 0.01 s, while a clock tied to
    // the time base would come out about 100 s behind.
    EXPECT_NEAR(GetParam().seconds() - before, 0.5, 0.02);
}

INSTANTIATE_TEST_SUITE_P(EveryModel, DeviceClockAcrossAWrite, ::testing::ValuesIn(clocks()),
                         [](const ::testing::TestParamInfo<device_clock_case> &p) { return std::string(p.param.name); });

}  // namespace

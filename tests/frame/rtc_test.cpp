/*
 * Checks the real-time clock, its RAM, the serial PROM with the NVRAM in it, the pressure reading
 * and the acceleration sensor against hardware models. A test may change the board fixture, then
 * boots, runs a feature's set-up where it has one, and compares return codes, model registers and
 * captured messages. Errors in a set-up or in a clock record end the application, so those tests
 * expect a board exit and then look at the messages. Waits are measured on the model's time base.
 */
#include "support/msg_capture.h"
#include "frame/rtc.h"

#include <cstring>
#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/rtc_model.h"
#include "platform/sysctl_model.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

// A reference to the shared capture list, so clearing it here clears what the capture writes to.
std::vector<captured_msg> &rtc_msgs = captured_msgs();


// A newer-generation board (hardware 1.23, system logic 1.5) with the clock,
// PROM and sensor models; tests change the fixture before boot().
class RtcTest : public BoardTest {
protected:
    // Also called from inside test bodies to get a fresh board for the next case, so it has to
    // work more than once per test. It does not reset fw; such callers assign a new fixture
    // themselves.
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        msg_echo_set(false);
        msg_capture_start();
    }
    // fw is read here, so later changes to it have no effect until the next boot. Tests such as
    // NvramNeedsItsSetUp rely on no set-up being left over from an earlier test after this.
    void boot()
    {
        board_up({.messages = false, .host_services = false}, fw);
        board::sysctl_model_install();
        board::rtc_model_install();
        zk7310_rtc_forget();
    }
    // Despite the name, a match anywhere in the captured list counts, as long as class, module 5
    // and number agree. A failed ASSERT leaves this helper but not the calling test.
    void expect_last_error(int number)
    {
        ASSERT_FALSE(rtc_msgs.empty());
        bool found = false;
        for (const auto &m : rtc_msgs)
            if (m.cls == MSG_MC_ERROR && m.module == 5 && m.number == number)
                found = true;
        EXPECT_TRUE(found) << "error " << number << " not reported";
    }
    // A fresh board for one case of a table, booted with this hardware and system logic.
    void boot_fresh(uint32_t version, uint32_t revision, uint16_t pld_major, uint16_t pld_minor)
    {
        SetUp();
        // Back to the defaults first, so that no setting of the previous case leaks into this one.
        fw = boot_firmware_fixture{};
        fw.version = version;
        fw.revision = revision;
        fw.system_pld_fw = {pld_major, pld_minor, 0, 0};
        boot();
    }
    static double seconds(uint64_t ticks) { return double(ticks) / double(board::time_rate()); }
    // Fractions of a tick are cut off, so the result can be up to one tick short.
    static uint64_t ticks(double s) { return uint64_t(s * double(board::time_rate())); }
    boot_firmware_fixture fw;
};

// ---- real-time clock ----

TEST_F(RtcTest, ClockRecordSurvivesABcdRoundTrip)
{
    boot();
    // The members run from hundredths, seconds, minutes and hours to date, month, year, day of
    // week and week. This is 29 February 24, a leap day, at 17:07:59.42.
    const zk7310_rtc_record in{42, 59, 7, 17, 29, 2, 24, 4, 9};
    EXPECT_EQ(zk7310_rtc_write(&in), 1);
    // the registers hold BCD
    EXPECT_EQ(board::rtc_model_reg(0x20), 0x42);
    // Two decimal digits share a byte, so 59 is stored as 0x59 and not as 0x3B.
    EXPECT_EQ(board::rtc_model_reg(0x21), 0x59);
    EXPECT_EQ(board::rtc_model_reg(0x23), 0x17);
    EXPECT_EQ(board::rtc_model_reg(0x28), 0x09);
    EXPECT_EQ(board::rtc_model_reg(0x10), 0xD2);
    zk7310_rtc_record out{};
    zk7310_read_rtc(&out);
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
    EXPECT_EQ(board::rtc_model_get_time().hour, 17u);
}

TEST_F(RtcTest, ClockRunsOnTheTimeBase)
{
    boot();
    // The last second of a year: 50 hundredths plus 75 make 125, which leaves 25 and carries
    // through seconds, minutes, hours, date and month into the year.
    const zk7310_rtc_record in{50, 59, 59, 23, 31, 12, 23, 7, 52};
    zk7310_rtc_write(&in);
    board::time_advance(ticks(0.75));
    zk7310_rtc_record out{};
    zk7310_read_rtc(&out);
    const zk7310_rtc_record expected{25, 0, 0, 0, 1, 1, 24, 7, 52};  // new year; weekday and week as set
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0)
        << out.sec100 << " " << out.sec << " " << out.min << " " << out.hour << " " << out.date << "."
        << out.month << "." << out.year;
}

struct bad_clock_case {
    const char *name;
    zk7310_rtc_record rec;
};

TEST_F(RtcTest, InvalidClockRecordEndsTheApplicationAfterPrintingIt)
{
    // Each record has a single member out of range and the rest valid, so a missing check shows up
    // under its own name.
    const bad_clock_case cases[] = {
        {"month 13", {0, 0, 0, 0, 1, 13, 24, 1, 1}}, {"month 0", {0, 0, 0, 0, 1, 0, 24, 1, 1}},
        {"date 0", {0, 0, 0, 0, 0, 1, 24, 1, 1}},    {"date 32", {0, 0, 0, 0, 32, 1, 24, 1, 1}},
        {"sec100 100", {100, 0, 0, 0, 1, 1, 24, 1, 1}}, {"sec 60", {0, 60, 0, 0, 1, 1, 24, 1, 1}},
        {"min 60", {0, 0, 60, 0, 1, 1, 24, 1, 1}},   {"hour 24", {0, 0, 0, 24, 1, 1, 24, 1, 1}},
        {"year 100", {0, 0, 0, 0, 1, 1, 100, 1, 1}}, {"day of week 8", {0, 0, 0, 0, 1, 1, 24, 8, 1}},
        {"week 54", {0, 0, 0, 0, 1, 1, 24, 1, 54}},
    };
    boot();
    for (const auto &c : cases) {
        rtc_msgs.clear();
        // Register 0x20 takes the hundredths. Its write count must not move, which shows that the
        // record is checked before this register is touched.
        unsigned writes = board::rtc_model_write_count(0x20);
        EXPECT_BOARD_EXIT(zk7310_rtc_write(&c.rec), 1);
        EXPECT_EQ(board::rtc_model_write_count(0x20), writes) << c.name;  // nothing written
        ASSERT_EQ(rtc_msgs.size(), 2u) << c.name;
        EXPECT_EQ(rtc_msgs[0].number, 1008) << c.name;
        EXPECT_EQ(rtc_msgs[1].cls, MSG_MC_INFO) << c.name;
        EXPECT_EQ(rtc_msgs[1].module, 0) << c.name;
    }
    rtc_msgs.clear();
    // The members differ from one another, so a swapped pair would show in the printed line. Month
    // 13 makes the record invalid and is printed first, before the date.
    const zk7310_rtc_record rec{5, 6, 7, 8, 9, 13, 24, 3, 11};
    EXPECT_BOARD_EXIT(zk7310_rtc_write(&rec), 1);
    ASSERT_EQ(rtc_msgs.size(), 2u);
    EXPECT_EQ(rtc_msgs[0].text,
              "The entered real time clock format is invalid! The correct format is: Hundredth seconds 0-99, seconds "
              "0-59, minutes 0-59, hours 0-23, date 1-31, month 1-12, year 0-99, week 0-53, day of week 0-7.");
    EXPECT_EQ(rtc_msgs[1].text, "13.9.24 8:7:6 Week = 11 | DayOfWeek = 3 | Sec100 = 5");
}

TEST_F(RtcTest, ClockRamChecksOffsetAndLength)
{
    boot();
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // 10 + 7 is 17, one byte more than the 16 there are, so nothing may be stored, not even the
    // part that fits.
    EXPECT_EQ(zk7310_rtc_ram_write(10, 7, data), 3);
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(board::rtc_model_write_count(80 + i), 0u);  // nothing written
    // The offset is judged before the length: 16 is already past the end and gives 2, even with no
    // bytes to write.
    EXPECT_EQ(zk7310_rtc_ram_write(16, 0, data), 2);
    // 3 + 0xFFFFFFFF wraps to 2 in 32 bits, so a check of the plain sum would let this through.
    EXPECT_EQ(zk7310_rtc_ram_write(3, 0xFFFFFFFFu, data), 3);  // no wrap-around
    EXPECT_EQ(zk7310_rtc_ram_write(0, 16, data), 0);
    // The 16 bytes occupy registers 80 to 95, so the last data byte lands in 95.
    EXPECT_EQ(board::rtc_model_reg(95), 16);
    uint8_t back[16] = {};
    EXPECT_EQ(zk7310_rtc_ram_read(10, 7, back), 3);
    EXPECT_EQ(zk7310_rtc_ram_read(20, 1, back), 2);
    EXPECT_EQ(zk7310_rtc_ram_read(10, 6, back), 0);
    EXPECT_EQ(std::memcmp(back, data + 10, 6), 0);
}

// ---- serial PROM and NVRAM ----

struct nvram_range_case {
    uint32_t offset, length;
    int result;
};

TEST_F(RtcTest, NvramChecksItsBounds)
{
    boot();
    ASSERT_EQ(zk7310_nvram_init(), 0);
    // Offset plus length may reach 4096 but not pass it: 4000 + 96 is accepted and 4000 + 97
    // refused. The two large cases wrap to 0 and 1 in 32 bits and must still be refused, while a
    // length of 0 is accepted.
    const nvram_range_case cases[] = {
        {4095, 1, 0},    {4096, 1, 1003},         {0, 4096, 0},   {0, 4097, 1003},
        {4000, 96, 0},   {4000, 97, 1003},        {1, 0xFFFFFFFFu, 1003}, {0xFFFFFFFFu, 2, 1003},
        {0, 0, 0},
    };
    // As large as the longest accepted transfer, since the case {0, 4096} fills it completely.
    static uint8_t buf[4096];
    for (const auto &c : cases) {
        EXPECT_EQ(zk7310_nvram_read(c.offset, c.length, buf), c.result) << c.offset << "+" << c.length;
        EXPECT_EQ(zk7310_nvram_write(c.offset, c.length, buf), c.result) << c.offset << "+" << c.length;
    }
    // The range is valid here, so 1005 comes from the null buffer.
    EXPECT_EQ(zk7310_nvram_read(0, 1, nullptr), 1005);
    EXPECT_EQ(zk7310_nvram_write(0, 1, nullptr), 1005);
}

TEST_F(RtcTest, NvramRoundTripLandsInThePromsUpperHalf)
{
    boot();
    zk7310_nvram_init();
    const char text[] = "calibration 7";
    // The text takes 14 bytes with its terminator, so it fills offsets 4080 to 4093 and stays
    // inside the range. In the PROM it starts at 0x1000 + 4080 = 0x1FF0.
    ASSERT_EQ(zk7310_nvram_write(4080, sizeof text, text), 0);
    EXPECT_EQ(std::memcmp(board::rtc_model_prom() + 0x1000 + 4080, text, sizeof text), 0);
    char back[sizeof text] = {};
    ASSERT_EQ(zk7310_nvram_read(4080, sizeof back, back), 0);
    EXPECT_STREQ(back, text);
    EXPECT_EQ(board::rtc_model_prom_ignored(), 0u);  // never written to a busy PROM
}

TEST_F(RtcTest, NvramNeedsItsSetUp)
{
    boot();
    uint8_t b = 0;
    // boot() alone does not make the NVRAM usable; until zk7310_nvram_init() has run, both
    // directions return 1002.
    EXPECT_EQ(zk7310_nvram_read(0, 1, &b), 1002);
    EXPECT_EQ(zk7310_nvram_write(0, 1, &b), 1002);
}

TEST_F(RtcTest, NvramOnTheOlderGenerationIsRefused)
{
    fw.version = 1;
    fw.revision = 19;
    boot();
    uint8_t b = 0;
    // No set-up has run here either, yet the answer is 1001 and not 1002: the generation is
    // checked first. Access returns the code, while the set-up ends the application.
    EXPECT_EQ(zk7310_nvram_read(0, 1, &b), 1001);
    EXPECT_BOARD_EXIT(zk7310_nvram_init(), 1);
    expect_last_error(1001);
    EXPECT_EQ(rtc_msgs.back().text, "The hardware version 1.19 does not support the non-volatile RAM feature!");
}

TEST_F(RtcTest, NvramNeedsSystemLogicFirmware13)
{
    // One minor step below the 1.3 that is needed; the hardware stays at the default, so the
    // firmware check is the one that fails.
    fw.system_pld_fw = {1, 2, 0, 0};
    boot();
    EXPECT_BOARD_EXIT(zk7310_nvram_init(), 1);
    expect_last_error(1007);
}

TEST_F(RtcTest, NvramTimesOutAfter10msOfBusyProm)
{
    boot();
    zk7310_nvram_init();
    // Set after the set-up, so the timeout is met by the read and write calls themselves.
    board::rtc_model_set_prom_stuck(true);
    uint8_t buf[4] = {1, 2, 3, 4};
    uint64_t t0 = board::tb_read();
    EXPECT_EQ(zk7310_nvram_read(0, 4, buf), 1004);
    double waited = seconds(board::tb_read() - t0);
    EXPECT_GE(waited, 0.010);
    // The upper bound leaves 0.1 ms beyond the limit, so a second full wait within the call would
    // fail here.
    EXPECT_LT(waited, 0.0101);
    EXPECT_EQ(zk7310_nvram_write(0, 4, buf), 1004);
    // The write that timed out must not have reached the PROM.
    EXPECT_EQ(board::rtc_model_prom_writes(), 0u);

    // a slow PROM that finishes within 10 ms is waited for
    board::rtc_model_set_prom_stuck(false);
    // Both times are below the 10 ms limit, so these calls have to wait and then succeed.
    board::rtc_model_set_prom_busy_ticks(ticks(0.004), ticks(0.009));
    EXPECT_EQ(zk7310_nvram_write(0, 4, buf), 0);
    uint8_t back[4] = {};
    EXPECT_EQ(zk7310_nvram_read(0, 4, back), 0);
    EXPECT_EQ(std::memcmp(back, buf, 4), 0);
}

TEST_F(RtcTest, KeypromReadGoesOnAfterATimeout)
{
    boot();
    board::rtc_model_prom()[300] = 0x5A;
    uint8_t b = 0;
    // 300 | 0x8000 is 0x812C; its low 13 bits are 0x012C, which is 300 again.
    zk7310_keyprom_data_read(300 | 0x8000, &b);  // only the 13 address bits are used
    EXPECT_EQ(b, 0x5A);
    board::rtc_model_set_prom_stuck(true);
    // Here the caller gives the limit in seconds, and 1 reports that it ran out. The read below
    // has no result to check; it merely has to return.
    EXPECT_EQ(sys7310_keyprom_wait(0.002), 1);
    zk7310_keyprom_data_read(300, &b);  // no error, no hang
}

TEST_F(RtcTest, OperationTimeIsALittleEndianWord)
{
    boot();
    board::rtc_model_set_operation_time(0x12345678);
    // The lowest byte, 0x78, comes first, at PROM address 244.
    EXPECT_EQ(board::rtc_model_prom()[244], 0x78);
    EXPECT_EQ(zk7310_operation_time_read(), 0x12345678u);
}

TEST_F(RtcTest, OperationTimeIsZeroOnTheOlderGeneration)
{
    fw.version = 1;
    fw.revision = 19;
    boot();
    // The PROM does hold a value, so the 0 comes from the generation check and not from empty
    // memory.
    board::rtc_model_set_operation_time(0x12345678);
    EXPECT_EQ(zk7310_operation_time_read(), 0u);
}

// ---- pressure ----

TEST_F(RtcTest, PressureBeforeSetUpReadsZero)
{
    boot();
    // Starts at a value other than 0, so the test can tell that the failing read really writes
    // 0.0.
    double p = 99.0;
    EXPECT_EQ(zk7310_pressure_read(&p), 1);
    EXPECT_EQ(p, 0.0);
}

TEST_F(RtcTest, PressureConvertsTheRawReading)
{
    boot();
    zk7310_pressure_init();
    const struct {
        uint16_t raw;
        double kpa;
    } cases[] = {{0, 50.0}, {1023, 115.0}, {800, 800 * 0.0635386119257087 + 50.0}};
    // The scale is 65 kPa over 1023 steps, on top of 50: raw 1023 gives 65 + 50 = 115, and raw 800
    // about 100.83.
    for (const auto &c : cases) {
        board::sysctl_model_set_pressure_raw(c.raw);
        double p = 0;
        EXPECT_EQ(zk7310_pressure_read(&p), 0);
        EXPECT_NEAR(p, c.kpa, 1e-9) << c.raw;
    }
}

struct feature_case {
    uint32_t version, revision;
    uint16_t pld_major, pld_minor;
    int number;  // 0: accepted
};

TEST_F(RtcTest, PressureNeedsHardware123AndFirmware13)
{
    // Version and revision are compared as a pair: 0.40 fails although 40 is above 23, and 2.0
    // passes although 0 is below it. The same holds for firmware 2.0. With both too old, as in 0.1
    // and 0.1, the hardware error 1015 wins.
    const feature_case cases[] = {
        {1, 22, 1, 5, 1015}, {0, 40, 1, 5, 1015}, {1, 23, 1, 2, 1016}, {0, 1, 0, 1, 1015},
        {1, 23, 1, 3, 0},    {2, 0, 2, 0, 0},
    };
    for (const auto &c : cases) {
        boot_fresh(c.version, c.revision, c.pld_major, c.pld_minor);
        if (c.number) {
            EXPECT_BOARD_EXIT(zk7310_pressure_init(), 1);
            expect_last_error(c.number);
            EXPECT_EQ(ZK7310PressureMeasInitialised, 0);
        } else {
            zk7310_pressure_init();
            EXPECT_EQ(ZK7310PressureMeasInitialised, 1);
        }
    }
}

// ---- acceleration sensor ----

TEST_F(RtcTest, AccelSetUpProgramsTheSensor)
{
    boot();
    uint64_t t0 = board::tb_read();
    // The arguments are range, mode and rate. Range 1 gives 8192 counts per g and lands in
    // register 14.
    zk7310_accel_sensor_init(1, 1, 7);
    EXPECT_EQ(AccelSensorInitialized, uint32_t(ZK7310_ACCEL_INIT_MARKER));
    EXPECT_EQ(AccelSensorConvRawToG, 8192.0);
    EXPECT_EQ(AccelSensorReadMode, 1u);
    EXPECT_EQ(board::rtc_model_accel_reg(14), 1);
    // The rate sits above the low three bits: 7 * 8 + 1 = 57.
    EXPECT_EQ(board::rtc_model_accel_reg(42), 7 * 8 + 1);
    EXPECT_EQ(board::rtc_model_accel_reg(43) & 0x40, 0);  // reset finished
    EXPECT_EQ(board::rtc_model_accel_buffer_resets(), 1u);
    // At rate 7 the set-up may not return before 2 * 0.64 + 0.002 = 1.282 s have passed.
    EXPECT_GE(seconds(board::tb_read() - t0), 2 * 0.64 + 0.002);  // settled at the new rate
}

struct accel_error_case {
    const char *name;
    uint32_t version, revision;
    uint16_t pld_major, pld_minor;
    uint32_t range, mode, rate;
    // A plain function pointer; the lambdas in the table convert to it because they capture
    // nothing.
    void (*sensor)();  // model set-up, or null
    int number;
};

TEST_F(RtcTest, AccelSetUpErrorsEndTheApplicationWithTheirNumber)
{
    // Each row departs from a working set-up in one respect. Firmware 1.3, which is enough for the
    // pressure reading, is refused here.
    const accel_error_case cases[] = {
        {"hardware 1.22", 1, 22, 1, 5, 0, 0, 0, nullptr, 1020},
        {"hardware 0.30", 0, 30, 1, 5, 0, 0, 0, nullptr, 1020},
        {"firmware 1.3", 1, 23, 1, 3, 0, 0, 0, nullptr, 1021},
        {"firmware 0.9", 1, 23, 0, 9, 0, 0, 0, nullptr, 1021},
        {"mode 2", 1, 23, 1, 5, 0, 2, 0, nullptr, 1009},
        {"range 3", 1, 23, 1, 5, 3, 0, 0, nullptr, 1010},
        {"rate 8", 1, 23, 1, 5, 0, 0, 8, nullptr, 1011},
        {"no sensor", 1, 23, 1, 5, 0, 0, 0, [] { board::rtc_model_accel_set_present(false); }, 1012},
        {"reset never ends", 1, 23, 1, 5, 0, 0, 0, [] { board::rtc_model_accel_set_reset_reads(10); }, 1012},
    };
    for (const auto &c : cases) {
        boot_fresh(c.version, c.revision, c.pld_major, c.pld_minor);
        // Runs after the boot, because booting installs the model and the sensor setting has to be
        // applied to that fresh one.
        if (c.sensor)
            c.sensor();
        // The exit code is the error number itself, unlike the NVRAM and pressure set-ups, which
        // exit with 1.
        EXPECT_BOARD_EXIT(zk7310_accel_sensor_init(c.range, c.mode, c.rate), c.number);
        expect_last_error(c.number);
        EXPECT_EQ(AccelSensorInitialized, 0u) << c.name;
    }
}

TEST_F(RtcTest, AccelSetUpWaitsUpToTenReadsForTheReset)
{
    boot();
    // The last count that works: with 9 the set-up succeeds, with 10 it gives up with 1012.
    board::rtc_model_accel_set_reset_reads(9);
    zk7310_accel_sensor_init(0, 0, 0);
    EXPECT_EQ(AccelSensorInitialized, uint32_t(ZK7310_ACCEL_INIT_MARKER));
}

TEST_F(RtcTest, AccelErrorTextsCarryTheirValues)
{
    boot();
    // The first argument is an internal code that is mapped to a message number: 4 to 1014, 1 to
    // 1013 and 8 to 1010. A code without an entry, such as 42, becomes 1022 and is quoted in the
    // text.
    EXPECT_BOARD_EXIT(zk7310_accel_sensor_handle_init_error(4, 0, 0, 0), 1014);
    EXPECT_EQ(rtc_msgs.back().text,
              "The specified acceleration sensor device register address is invalid. Valid addresses: 0x00 .. 0x31.");
    EXPECT_BOARD_EXIT(zk7310_accel_sensor_handle_init_error(1, 0, 0, 0), 1013);
    EXPECT_BOARD_EXIT(zk7310_accel_sensor_handle_init_error(42, 0, 0, 0), 1022);
    EXPECT_EQ(rtc_msgs.back().text, "Acceleration sensor measurement feature: Unknown error occurred (code specified: 42).");
    // The second argument is the range, and the text repeats its value.
    EXPECT_BOARD_EXIT(zk7310_accel_sensor_handle_init_error(8, 5, 0, 0), 1010);
    EXPECT_EQ(rtc_msgs.back().text,
              "The specified acceleration sensor measurement range 5 is invalid. Valid ranges: 0 .. 2.");
}

TEST_F(RtcTest, AccelRegisterAccessCodes)
{
    boot();
    uint32_t v = 77;
    EXPECT_EQ(zk7310_accel_sensor_reg_read(3, &v), 1);
    // A failed read still writes its output, replacing the 77 with 0, so callers do not keep a
    // stale value.
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(zk7310_accel_sensor_reg_write(3, 1), 1);
    zk7310_accel_sensor_init(0, 0, 0);
    // Register 49 (0x31) is the last valid one; 50 is turned away with 4 in both directions.
    EXPECT_EQ(zk7310_accel_sensor_reg_write(49, 0x5A), 0);
    EXPECT_EQ(zk7310_accel_sensor_reg_read(49, &v), 0);
    EXPECT_EQ(v, 0x5Au);
    EXPECT_EQ(zk7310_accel_sensor_reg_write(50, 1), 4);
    EXPECT_EQ(zk7310_accel_sensor_reg_read(50, &v), 4);
    // a sensor that stops answering: 50 polls 50 us apart
    board::rtc_model_accel_set_present(false);
    uint64_t t0 = board::tb_read();
    v = 77;
    EXPECT_EQ(zk7310_accel_sensor_reg_read(49, &v), 3);
    EXPECT_EQ(v, 0u);
    // 50 polls of 50 us make 2.5 ms, checked to within 5 us.
    EXPECT_NEAR(seconds(board::tb_read() - t0), 50 * 50e-6, 5e-6);
}

struct conversion_case {
    uint32_t range;
    int x, y, z;  // 10-bit fields
    double gx, gy, gz;
};

TEST_F(RtcTest, AccelSamplesConvertToG)
{
    // A 10-bit field counts as the upper bits of a 16-bit value, so it is multiplied by 64 before
    // the division: -512 * 64 / 8192 = -4 g, and 256 * 64 / 16384 = 1 g.
    const conversion_case cases[] = {
        {1, 0, 0, -512, 0.0, 0.0, -4.0},           // the most negative field at +-4 g
        {1, 511, 1, -1, 511 * 64 / 8192.0, 64 / 8192.0, -64 / 8192.0},
        {0, 256, -256, 128, 1.0, -1.0, 0.5},       // 16384 counts per g
        {2, 128, 0, 0, 2.0, 0.0, 0.0},             // 4096 counts per g
    };
    for (const auto &c : cases) {
        SetUp();  // a fresh board for each case
        fw = boot_firmware_fixture{};
        boot();
        zk7310_accel_sensor_init(c.range, 0, 0);
        board::rtc_model_accel_set_current(board::rtc_model_accel_sample(c.x, c.y, c.z));
        double x, y, z;
        uint32_t n = 9;
        ASSERT_EQ(zk7310_accel_sensor_xyz_axis_read(&x, &y, &z, 1, &n), 0);
        EXPECT_EQ(n, 1u);
        EXPECT_DOUBLE_EQ(x, c.gx) << c.range;
        EXPECT_DOUBLE_EQ(y, c.gy) << c.range;
        EXPECT_DOUBLE_EQ(z, c.gz) << c.range;
    }
}

TEST_F(RtcTest, AccelSingleSampleModeReportsNoSample)
{
    boot();
    double x = 0, y = 0, z = 0;
    uint32_t n = 9;
    // Without the set-up the result is 1; after it, with no sample waiting, it is 2. The count is
    // set to 0 both times, replacing the 9.
    EXPECT_EQ(zk7310_accel_sensor_xyz_axis_read(&x, &y, &z, 1, &n), 1);
    EXPECT_EQ(n, 0u);
    zk7310_accel_sensor_init(0, 0, 0);
    EXPECT_EQ(zk7310_accel_sensor_xyz_axis_read(&x, &y, &z, 1, &n), 2);
    EXPECT_EQ(n, 0u);
    board::rtc_model_accel_set_current(board::rtc_model_accel_sample(1, 2, 3));
    // A sample is waiting now, but a capacity of 0 gives the same 2 as having no sample.
    EXPECT_EQ(zk7310_accel_sensor_xyz_axis_read(&x, &y, &z, 0, &n), 2);  // no room
}

TEST_F(RtcTest, AccelBufferReadStopsAtTheCallersCapacityAndKeepsTheRest)
{
    boot();
    zk7310_accel_sensor_init(0, 1, 3);
    for (int i = 0; i < 10; i++)
        board::rtc_model_accel_push(board::rtc_model_accel_sample(i, 0, 0));
    // Ten samples read four at a time come out as 4, 4 and 2. The fourth call finds the buffer
    // empty and returns 2 with a count of 0.
    double x[4], y[4], z[4];
    uint32_t n = 0;
    ASSERT_EQ(zk7310_accel_sensor_xyz_axis_read(x, y, z, 4, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(board::rtc_model_accel_buffered(), 6u);
    // Sample i carries x = i, so the values show which samples were delivered and in which order.
    EXPECT_DOUBLE_EQ(x[3], 3 * 64 / 16384.0);
    ASSERT_EQ(zk7310_accel_sensor_xyz_axis_read(x, y, z, 4, &n), 0);
    EXPECT_DOUBLE_EQ(x[0], 4 * 64 / 16384.0);  // the next call goes on where this one stopped
    ASSERT_EQ(zk7310_accel_sensor_xyz_axis_read(x, y, z, 4, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(zk7310_accel_sensor_xyz_axis_read(x, y, z, 4, &n), 2);
    EXPECT_EQ(n, 0u);
}

TEST_F(RtcTest, AccelFullBufferGivesAtMost512Samples)
{
    boot();
    zk7310_accel_sensor_init(2, 1, 0);
    for (int i = 0; i < 600; i++)
        board::rtc_model_accel_push(board::rtc_model_accel_sample(0, 0, i & 0x1FF));
    // Room for 700, more than the 600 pushed, so the limit of 512 does not come from the caller.
    std::vector<double> x(700), y(700), z(700);
    uint32_t n = 0;
    ASSERT_EQ(zk7310_accel_sensor_xyz_axis_read(x.data(), y.data(), z.data(), 700, &n), 0);
    EXPECT_EQ(n, 512u);
    // Sample 511 is the last one delivered, so the first 512 were kept and the later ones dropped.
    // Had the oldest been overwritten, the last would be number 599, which carries 599 & 0x1FF =
    // 87.
    EXPECT_DOUBLE_EQ(z[511], 511 * 64 / 4096.0);
}

}  // namespace

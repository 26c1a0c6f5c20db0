// Every timed device is judged on its own time: the drivers' waits for a
// device whose busy time ends at a tick the model knows, each with its own
// bound and its own answer to a time-out.
#include <algorithm>

#include "fpga_tp1_board.h"
#include "frame/crm.h"
#include "frame/rtc.h"
#include "io/adc_tp4.h"
#include "io/fpga_adc_tp1.h"
#include "io/zkmcom.h"
#include "io_board.h"
#include "platform/adc_tp4_model.h"
#include "platform/rtc_model.h"
#include "platform/io.h"
#include "support/device_wait_cases.h"

namespace {

using namespace board;

constexpr unsigned TP4_SLOT = 5, TP4_LINE = 9;
constexpr uint32_t TP4_BASE = 0x06000006u + TP4_SLOT * 0x200000u;

class DeviceWait : public FpgaBoardTest {
protected:
    void SetUp() override
    {
        FpgaBoardTest::SetUp();
        zk7310_fixture_set_slot(TP4_SLOT, {ZK7310_CLASS_ADC, 4, 1u << (TP4_LINE - 1), 1, 0});
        zk7310_io_cfg_sections_set();
        adc = adc_tp4_model_install(TP4_BASE);
        fpga_tp1_model_set_adc(model, {});
        // a slave processor's client set: 7 clients, rings of 256 words
        dpm = dpm_model_install(IO_MODULE, 0x8000);
        ASSERT_EQ(zkmcom_init(&set, 0, IO_MODULE, 7, 256, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn), 0);
        peer = mslave_peer_attach(dpm, {0, 7, 256, 2, 2});
    }
    void TearDown() override
    {
        mslave_peer_detach_all();
        dpm_model_remove_all();
        zk7310_int_descriptor_table[TP4_LINE].receiver = nullptr;
        adc_tp4_model_remove_all();
        FpgaBoardTest::TearDown();
    }
    // `number` if a message of it came since the last take, else 0.
    static int said_number(int number)
    {
        const std::vector<int> n = numbers(msg_capture_take());
        return std::count(n.begin(), n.end(), number) ? number : 0;
    }

    adc_tp4_model *adc = nullptr;
    dpm_model *dpm = nullptr;
    zkmcom_set set = nullptr;
    mslave_peer *peer = nullptr;
};

// Every device whose answer turns ready when its busy time ends, through
// the driver's own wait.
TEST_F(DeviceWait, ATimedDeviceIsJudgedOnItsOwnTimeBesideASlowStep)
{
    fpga_tp1_flsh_rst(BASE);
    fpga_tp1_flsh_unlock(BASE, FPGA_TP1_FLASH_BLOCK);
    expect_judged_on_own_time({
        {"serial PROM write", 0.01, [](double s) { rtc_model_set_prom_busy_ticks(0, device_wait_ticks(s)); },
         [] {
             io_write16(ZK7310_PROM_DATA, 0x5A);
             io_write16(ZK7310_PROM_CONTROL, 0x10 | ZK7310_PROM_WRITE);
             return sys7310_keyprom_wait(0.01);  // the driver's bound
         },
         1},
        {"acceleration sensor access (50 polls 50 us apart)", 49 * 50e-6,
         [](double s) {
             rtc_model_accel_set_present(true);
             rtc_model_accel_set_access_ticks(0);
             zk7310_accel_sensor_init(0, 0, 0);
             rtc_model_accel_set_access_ticks(device_wait_ticks(s));
         },
         [] {
             uint32_t v = 0;
             return zk7310_accel_sensor_reg_read(3, &v);
         },
         ZK7310_ACCEL_TIMEOUT},
        {"CRM reset phase", 1e-4, [](double s) { crm_model_set_reset_ticks(device_wait_ticks(s)); },
         [] { return zk7310_crm_hw_regs_init(); }, CRM_ERR_RESET_PHASE},
        {"FPGA flash block erase", 8.0, [this](double s) { fpga_tp1_model_set_flash_erase_time(model, s); },
         [] {
             msg_capture_take();
             fpga_tp1_flsh_erase_blk(BASE, 0);
             return said_number(338);
         },
         338},
        {"FPGA autoboot", 5.0,
         [this](double s) {
             fpga_tp1_model_set_autoboot(model, 0, false);  // busy on time alone
             fpga_tp1_model_set_autoboot_time(model, s);
         },
         [] {
             msg_capture_take();
             try {
                 fpga_tp1_disable_autoboot(BASE);
             } catch (const board_exit_called &) {
                 return said_number(307);
             }
             return 0;
         },
         307},
        {"FPGA ADC self-test", 2.0,
         [this](double s) {
             fpga_adc_block a{};
             a.selftest_seconds = s;
             fpga_tp1_model_set_adc(model, a);
         },
         [] {
             fpga_adc_tp1_forget();
             FpgaAdcTp1ParamRecord rec{};
             rec.channel_count = 8;
             return int(fpga_adc_tp1_init(BASE + FPGA_MIO_ADC, SLOT, &rec));
         },
         int(FPGA_ADC_ERR_SELFTEST)},
        {"ADC type-4 self-test", 1.0, [this](double s) { adc_tp4_model_set_selftest(adc, s, 0); },
         [] {
             msg_capture_take();
             InitDone[TP4_SLOT] = 0;
             adc_tp4_init(TP4_BASE);
             return said_number(308);
         },
         308},
        {"slave processor's acknowledge", ZKMCOM_ACK_TIMEOUT,
         [this](double s) { mslave_peer_set_delay(peer, device_wait_ticks(s)); },
         [this] {
             static uint32_t client;  // a client of its own for each registration
             int32_t e = -1;
             return zkmcom_register(set, client++ % 7, &e, 40, 1, 0, 0, nullptr);
         },
         ZKMCOM_TIMEOUT},
    });
}

// A device a fault held busy is ready from when the fault is cleared, not
// from the end of the busy time it had before: cleared only after the
// bound, in interrupt work that also slows the wait past it, the wait
// still times out.
TEST_F(DeviceWait, ADeviceFreedOnlyAfterTheBoundTimesOut)
{
    static fpga_tp1_model *held;
    static double bound;
    static void (*held_free)();
    held = model;
    fpga_tp1_flsh_rst(BASE);
    fpga_tp1_flsh_unlock(BASE, FPGA_TP1_FLASH_BLOCK);
    const struct {
        const char *name;
        double bound;
        void (*hold)();
        void (*free)();
        int number;  // the time-out's message
    } cases[] = {
        {"FPGA autoboot", 5.0, [] { fpga_tp1_model_set_autoboot(held, 0, true); },
         [] { fpga_tp1_model_set_autoboot(held, 0, false); }, 307},
        {"FPGA flash block erase", 8.0, [] { fpga_tp1_model_set_flash_faults(held, {.never_ready = true}); },
         [] { fpga_tp1_model_set_flash_faults(held, {}); }, 338},
    };
    fpga_tp1_model_set_autoboot_time(model, 0.0);
    fpga_tp1_model_set_flash_erase_time(model, 0.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bound = c.bound;
        held_free = c.free;
        c.hold();
        decrementer_probe step;
        decrementer_probe::also = [] {
            cpu_spend(device_wait_ticks(1.5 * bound));
            held_free();
        };
        dec_write(0x7FFFFFFF);
        dec_write(int32_t(device_wait_ticks(0.05 * c.bound)));
        msg_capture_take();
        try {
            if (c.number == 307)
                fpga_tp1_disable_autoboot(BASE);
            else
                fpga_tp1_flsh_erase_blk(BASE, 0);
        } catch (const board_exit_called &) {
        }
        EXPECT_EQ(said_number(c.number), c.number);
        EXPECT_EQ(decrementer_probe::taken, 1);
    }
}

}  // namespace

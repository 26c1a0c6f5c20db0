#include "frame/sysctl.h"

#include <cfloat>
#include <cmath>

#include "frame/cfg.h"
#include "frame/intlock.h"
#include "frame/rtc.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/sysctl_model.h"

static_assert(uint32_t(ZK7310_SYSCTL_MAILBOX) == uint32_t(board::SYSCTL_MAILBOX));
static_assert(uint32_t(ZK7310_BOARD_STATUS) == uint32_t(board::BOARD_STATUS));
static_assert(uint32_t(ZK7310_PIC_WDT_GUARD) == uint32_t(board::SYSCTL_WDT_GUARD));

extern "C" {
uint16_t sys7310_service_state;
uint16_t sys7310_service_first_call = 1;
uint16_t sys7310_operation_time_index;
uint32_t sys7310_operation_time_count_temp;
uint32_t sys7310_operation_time_count;
volatile uint16_t pic_active;
uint16_t sys7310_wdt_enabled;
uint32_t sys7310_powerhold_users;
}

namespace {

// The state machine's PROM read is split across passes: the address is
// written in one pass and the byte taken in a later one when the PROM is
// still busy, so the timer interrupt is never held off by a PROM wait.
bool optime_request_pending;

uint16_t mailbox_read() { return io_read16(ZK7310_SYSCTL_MAILBOX); }
void mailbox_write(uint16_t w) { io_write16(ZK7310_SYSCTL_MAILBOX, w); }
uint8_t upper(uint16_t v) { return uint8_t(v >> 8); }

void wait_upper(uint8_t want)
{
    while (upper(mailbox_read()) != want)
        board::cpu_poll();
}

// One full exchange; the caller holds the interrupt lock. It waits for the
// controller to be idle first: a command written before the previous one
// was taken back would be lost. The newer generation's controller answers
// at once, so there the waits end on their first read.
uint8_t exchange_locked(uint16_t w)
{
    wait_upper(0);
    mailbox_write(w);
    uint16_t v;
    while (upper(v = mailbox_read()) != upper(w))
        board::cpu_poll();
    mailbox_write(0);
    wait_upper(0);
    return uint8_t(v);
}

zk7310_cfg *cfg() { return zk7310_cfg_section; }

// ---- older generation: one command outstanding between passes ----

void old_step_locked()
{
    for (;;) {
        uint16_t v = mailbox_read();
        switch (sys7310_service_state) {
        case 0:
        case 2:
        case 4: {
            if (upper(v) != 0)
                return;
            static const uint16_t cmd[] = {ZK7310_PIC_PPC_TEMP << 8, ZK7310_PIC_BOARD_TEMP << 8, ZK7310_PIC_VOLTAGE << 8};
            mailbox_write(cmd[sys7310_service_state / 2]);
            pic_active = 1;
            sys7310_service_state++;
            return;
        }
        case 1:
        case 3:
        case 5: {
            static const uint8_t echo[] = {ZK7310_PIC_PPC_TEMP, ZK7310_PIC_BOARD_TEMP, ZK7310_PIC_VOLTAGE};
            if (upper(v) != echo[sys7310_service_state / 2])
                return;
            mailbox_write(0);
            pic_active = 0;
            uint32_t raw = v & 0xFFu;
            if (sys7310_service_state == 1)
                cfg()->__cfg_ppc_temp = raw;
            else if (sys7310_service_state == 3)
                cfg()->__cfg_board_temp = raw;
            else
                cfg()->__cfg_vol = raw;
            sys7310_service_state++;
            return;
        }
        case 6:
            if (!sys7310_wdt_enabled) {
                sys7310_service_state = 0;
                continue;  // state 0 in the same call
            }
            if (upper(v) != 0)
                return;
            mailbox_write(ZK7310_PIC_WDT_CLEAR << 8);
            pic_active = 1;
            sys7310_service_state = 7;
            return;
        case 7:
            if (upper(v) != ZK7310_PIC_WDT_CLEAR)
                return;
            mailbox_write(0);
            pic_active = 0;
            sys7310_service_state = 0;
            return;
        default:
            sys7310_service_state = 0;
            continue;
        }
    }
}

// External and machine-check interrupts off for a scope, restored after.
class mc_ext_guard {
public:
    mc_ext_guard() : saved_(zk7310_get_mc_ext_int_status())
    {
        board::msr_write(board::msr_read() & ~ZK7310_MSR_MC_EXT);
    }
    ~mc_ext_guard() { zk7310_set_mc_ext_int_status(saved_); }
    mc_ext_guard(const mc_ext_guard &) = delete;
    mc_ext_guard &operator=(const mc_ext_guard &) = delete;

private:
    uint32_t saved_;
};

// Sends and acknowledges run with external and machine-check interrupts
// off; so does the test of the condition, so that an interrupt that runs
// the service itself (host reset) cannot act on the same state in between.
void old_step()
{
    mc_ext_guard off;
    old_step_locked();
}

// Completes a command the older generation's state machine left in the
// mailbox, so that another user of the mailbox never writes over it.
void complete_outstanding()
{
    while (pic_active) {
        old_step();
        if (pic_active)
            board::cpu_poll();
    }
}

// ---- newer generation ----

// One byte of the operation-time counter; the caller holds the lock.
void optime_step_locked()
{
    uint32_t addr = ZK7310_PROM_OPTIME + sys7310_operation_time_index;
    uint16_t c = io_read16(ZK7310_PROM_CONTROL);
    if (c & ZK7310_PROM_BUSY)
        return;  // e.g. an NVRAM write in progress: try again in the next pass
    // Someone else used the PROM since our request: ask again.
    if (optime_request_pending && (c & (ZK7310_PROM_WRITE | 0x1FFFu)) != addr)
        optime_request_pending = false;
    if (!optime_request_pending) {
        io_write16(ZK7310_PROM_CONTROL, uint16_t(addr));
        optime_request_pending = true;
        if (io_read16(ZK7310_PROM_CONTROL) & ZK7310_PROM_BUSY)
            return;  // the byte is taken in a later pass
    }
    optime_request_pending = false;
    uint32_t byte = io_read16(ZK7310_PROM_DATA) & 0xFFu;
    sys7310_operation_time_count_temp |= byte << (8 * sys7310_operation_time_index);
    if (++sys7310_operation_time_index < 4)
        return;
    sys7310_operation_time_index = 0;
    // published only when two successive reads agree: the counter may change between our bytes
    if (sys7310_operation_time_count_temp == sys7310_operation_time_count)
        cfg()->__cfg_operation_time_counter = sys7310_operation_time_count_temp;
    sys7310_operation_time_count = sys7310_operation_time_count_temp;
    sys7310_operation_time_count_temp = 0;
    sys7310_service_state = ZK7310_SYS_STATE_NEW_FIRST;
}

void new_step_locked()
{
    switch (sys7310_service_state) {
    case 8:
        cfg()->__cfg_ppc_temp = exchange_locked(ZK7310_PIC_PPC_TEMP << 8);
        sys7310_service_state = 9;
        return;
    case 10:
        cfg()->__cfg_board_temp = exchange_locked(ZK7310_PIC_BOARD_TEMP << 8);
        sys7310_service_state = 11;
        return;
    case 12:
        cfg()->__cfg_vol = exchange_locked(ZK7310_PIC_VOLTAGE << 8);
        sys7310_service_state = 13;
        return;
    case 9:
    case 11:
    case 13:
    case 15:
        sys7310_service_state++;
        return;
    case 14:
        if (sys7310_wdt_enabled) {
            exchange_locked(ZK7310_PIC_WDT_CLEAR << 8);
            sys7310_service_state = 15;
            return;
        }
        sys7310_service_state = ZK7310_SYS_STATE_OPTIME;
        optime_step_locked();  // state 16 in the same call
        return;
    case 16:
        optime_step_locked();
        return;
    default:
        sys7310_service_state = ZK7310_SYS_STATE_NEW_FIRST;
        return;
    }
}

double max_from_raw(uint8_t raw, double (*conv)(uint32_t))
{
    return raw == 255 ? double(FLT_MAX) : conv(raw);  // 255: none recorded
}

double min_from_raw(uint8_t raw, double (*conv)(uint32_t))
{
    return raw == 0 ? double(FLT_MIN) : conv(raw);  // 0: none recorded
}

uint8_t command(uint8_t cmd) { return zk7310_pic_access(uint16_t(cmd << 8)); }

double temp_to_raw(double celsius) { return celsius * 1.357 + 92.08; }

int set_min(double raw, uint8_t cmd, uint32_t max_raw)
{
    raw = std::trunc(raw);
    if (!(raw >= 0.0 && raw <= 255.0) || raw >= double(max_raw))
        return 1;
    zk7310_pic_access(uint16_t(cmd << 8 | uint32_t(raw)));
    return 0;
}

}  // namespace

uint8_t zk7310_pic_access(uint16_t word)
{
    zk_int_guard lock;
    complete_outstanding();
    return exchange_locked(word);
}

uint32_t zk7310_get_mc_ext_int_status() { return board::msr_read() & ZK7310_MSR_MC_EXT; }

void zk7310_set_mc_ext_int_status(uint32_t bits)
{
    board::msr_write(board::msr_read() | (bits & ZK7310_MSR_MC_EXT));
}

void zk7310_sys_service()
{
    if (!zk7310_is_new_generation()) {
        mc_ext_guard off;
        if (sys7310_service_first_call) {
            sys7310_service_first_call = 0;
            sys7310_service_state = ZK7310_SYS_STATE_OLD_FIRST;
            cfg()->__cfg_operation_time_counter = 0;
        }
        old_step_locked();
        return;
    }
    zk_int_guard lock;
    if (sys7310_service_first_call) {
        sys7310_service_first_call = 0;
        sys7310_service_state = ZK7310_SYS_STATE_NEW_FIRST;
    }
    new_step_locked();
}

int zk7310_clr_sys_service()
{
    complete_outstanding();
    wait_upper(0);
    return 0;
}

double zk7310_temp_from_raw(uint32_t raw) { return raw * 0.7366 - 67.86; }
double zk7310_vol_from_raw(uint32_t raw) { return raw * 0.32227; }

double zk7310_read_temp_ppc() { return zk7310_temp_from_raw(command(ZK7310_PIC_PPC_TEMP)); }
double zk7310_read_temp_ppc_max() { return max_from_raw(command(ZK7310_PIC_PPC_TEMP_MAX), zk7310_temp_from_raw); }
double zk7310_read_temp_ppc_min() { return min_from_raw(command(ZK7310_PIC_PPC_TEMP_MIN), zk7310_temp_from_raw); }
double zk7310_read_temp_crvx() { return zk7310_temp_from_raw(command(ZK7310_PIC_BOARD_TEMP)); }
double zk7310_read_temp_crvx_max() { return max_from_raw(command(ZK7310_PIC_BOARD_TEMP_MAX), zk7310_temp_from_raw); }
double zk7310_read_temp_crvx_min() { return min_from_raw(command(ZK7310_PIC_BOARD_TEMP_MIN), zk7310_temp_from_raw); }
double zk7310_read_supply_vol() { return zk7310_vol_from_raw(command(ZK7310_PIC_VOLTAGE)); }
double zk7310_read_supply_vol_max() { return max_from_raw(command(ZK7310_PIC_VOLTAGE_MAX), zk7310_vol_from_raw); }
double zk7310_read_supply_vol_min() { return min_from_raw(command(ZK7310_PIC_VOLTAGE_MIN), zk7310_vol_from_raw); }

int zk7310_set_temp_ppc_min(double celsius)
{
    return set_min(temp_to_raw(celsius), ZK7310_PIC_PPC_TEMP_SET_MIN, cfg()->__cfg_ppc_temp_max);
}

int zk7310_set_temp_crvx_min(double celsius)
{
    return set_min(temp_to_raw(celsius), ZK7310_PIC_BOARD_TEMP_SET_MIN, cfg()->__cfg_board_temp_max);
}

int zk7310_set_supply_vol_min(double volts)
{
    return set_min(volts * 3.103, ZK7310_PIC_VOLTAGE_SET_MIN, cfg()->__cfg_vol_max);
}

void zk7310_enable_wdt(uint32_t timeout_code)
{
    zk7310_pic_access(ZK7310_PIC_WDT_UNLOCK << 8 | ZK7310_PIC_WDT_GUARD);
    zk7310_pic_access(uint16_t(ZK7310_PIC_WDT_ENABLE << 8 | (timeout_code & 0xFFu)));
    sys7310_wdt_enabled = 1;
    zk7310_set_interrupt_status(board::MSR_EE);
}

uint8_t zk7310_clear_wdt() { return command(ZK7310_PIC_WDT_CLEAR); }
uint8_t zk7310_read_mcp_status() { return command(ZK7310_PIC_MCP_STATUS); }
uint8_t zk7310_read_hw_reset_status() { return command(ZK7310_PIC_HW_RESET_STATUS); }
uint8_t zk7310_read_pic_version() { return command(ZK7310_PIC_VERSION); }
uint8_t zk7310_reset_flash() { return command(ZK7310_PIC_RESET_FLASH); }
uint8_t zk7310_reset_io() { return command(ZK7310_PIC_RESET_IO); }
uint8_t zk7310_start_io() { return command(ZK7310_PIC_START_IO); }

uint32_t zk7310_power_hold_on_user(uint32_t mask)
{
    if (sys7310_powerhold_users == 0)
        zk7310_power_hold_on_internal();
    sys7310_powerhold_users |= mask;
    return sys7310_powerhold_users;
}

void zk7310_power_hold_off_user(uint32_t mask)
{
    sys7310_powerhold_users &= ~mask;
    if (sys7310_powerhold_users == 0)
        zk7310_power_hold_off_internal();
}

uint32_t zk7310_power_hold_on() { return zk7310_power_hold_on_user(ZK7310_POWERHOLD_APPL); }
void zk7310_power_hold_off() { zk7310_power_hold_off_user(ZK7310_POWERHOLD_APPL); }
uint32_t zk7310_power_hold_on_usb() { return zk7310_power_hold_on_user(ZK7310_POWERHOLD_USB); }
void zk7310_power_hold_off_usb() { zk7310_power_hold_off_user(ZK7310_POWERHOLD_USB); }
void zk7310_power_hold_off_all() { zk7310_power_hold_off_user(ZK7310_POWERHOLD_ALL); }

void zk7310_power_hold_on_internal() { command(ZK7310_PIC_POWER_HOLD_ON); }

// The exchange completes the state machine's outstanding command before it
// sends (one step alone may find the answer not there yet, and waiting for
// the upper byte 0 after it would then never end).
void zk7310_power_hold_off_internal() { command(ZK7310_PIC_POWER_HOLD_OFF); }

void zk7310_remote_in_init()
{
    if (zk7310_is_new_generation())
        return;
    msg_error_printf(MSG_SM_HBLIB, 1000, "The hardware version does not support remote in");
    board::board_exit(1);
}

int zk7310_remote_in_read() { return (io_read32(ZK7310_BOARD_STATUS) & ZK7310_BOARD_STATUS_REMOTE_IN) ? 0 : 1; }

void ZkEesPort_init() {}

void zk7310_sysctl_forget()
{
    sys7310_service_state = 0;
    sys7310_service_first_call = 1;
    sys7310_operation_time_index = 0;
    sys7310_operation_time_count_temp = 0;
    sys7310_operation_time_count = 0;
    pic_active = 0;
    sys7310_wdt_enabled = 0;
    sys7310_powerhold_users = 0;
    optime_request_pending = false;
}

namespace {
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(zk7310_sysctl_forget);
    return true;
}();
}  // namespace

/*
 * Brings the board library up in one pass, and takes the board down again when the application
 * ends, the host resets it or the supply fails. zk7310_init registers zk7310_exit before its first
 * check, so a refused start also ends there; zk7310_services_initialized then decides whether the
 * exit routine only records a state or goes on to reset the I/O, report and serve the host.
 * Progress and results pass through the configuration block behind cfg(), which holds the run
 * state, application state and validity words. The two interrupt routines share flash_ending,
 * which hands over to the background loop while a flash step is running. The cache, block-address
 * and fast-DAQ helpers stand apart from this sequence; no function here calls them.
 */
#include "frame/board_init.h"

#include <cstring>

#include "frame/cfg.h"
#include "frame/fpexc.h"
#include "frame/fsm.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/rtc.h"
#include "frame/safety_words.h"
#include "frame/stdsvc.h"
#include "frame/sysctl.h"
#include "frame/timebase.h"
#include "frame/wdg.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/elog.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "start/entry.h"
#include "start/runtime.h"
#include "start/startup.h"

extern "C" {
uint16_t zk7310_debug = 0;
uint32_t zk7310_init_done = 0;
uint32_t zk7310_services_initialized = 0;
uint16_t zk7310_burn_application_flag = 0;
uint32_t zk7310_dbat2[2] = {0, 0};
uint32_t zk7310_dbat3[2] = {0, 0};
uint32_t zk7310_cache_load_words = 0;
}

zkflash_handle zk7310_flash_handle{};

namespace {

constexpr int M = MSG_SM_HBLIB;

// Interrupt controller and on-board registers quiesced at initialisation.
enum : uint32_t {
    ONBOARD_REG_16 = 0x03810016u,
    ONBOARD_REG_1E = 0x0381001Eu,
    ONBOARD_REG_26 = 0x03810026u,
};

// The minimum versions use the packing of zk7310_fw_revision_word: major from bit 11 up, minor
// from bit 7 up. For 3.10 that is 0x1800 | 0x0500 = 0x1D00, so plain integer comparison orders
// versions correctly and 3.9 (0x1C80) is below 3.10.
constexpr uint32_t BOOT_FW_MIN = 0x1D00u;          // 3.10
constexpr uint16_t SYSTEM_PLD_MIN = 0x0900u;       // 1.2
constexpr uint16_t HOST_PLD_MIN = 0x0880u;         // 1.1
constexpr uint16_t HOST_FW_MIN = 0x0880u;          // 1.1
constexpr uint32_t OLD_FW_MALLOC_SEC = 0x03000A28u;  // the section start old boot firmware leaves unset
constexpr uint32_t DAT_ADDRESS_BITS = 0xFE000000u;
constexpr uint32_t DAT_KEPT_BITS = 0x0001FFFFu;

zk7310_exit_pass_hook exit_pass_hook = nullptr;

zk7310_cfg *cfg() { return zk7310_cfg_section; }

void debug_info(int number, const char *text)
{
    if (zk7310_debug & 1)
        msg_info_set(M, number, text);
}

// The key PROM says the board carries the newer logic devices.
bool keyprom_new_devices(const zk7310_cfg *c)
{
    const uint16_t v = c->__cfg_keyprom[ZK7310_KEYPROM_HW_VERSION];
    const uint16_t r = c->__cfg_keyprom[ZK7310_KEYPROM_HW_REVISION];
    // Version 1 counts as new only from revision 20 on: 1.19 gives false, 1.20 true, and 2.0 true
    // whatever its revision.
    return v > 1 || (v == 1 && r >= 20);
}

// The boot firmware reads the minimum versions the application needs from
// its own registry entries. An entry or block the firmware did not lay is
// skipped, never written through; it is reported once messages exist.
struct skipped_entry {
    uint32_t id;
    // Tells the two reasons for a skip apart in the later report: false when there is no registry
    // entry, true when the entry exists but its memory block is missing, too short or not
    // writable.
    bool found;
    unsigned major, minor;
};

// Fills *skipped only when it returns false, so the caller can pass the same slot again after a
// success and advance only after a failure.
bool write_min_version(uint32_t id, unsigned major, unsigned minor, skipped_entry *skipped)
{
    vcm_module_entry *e = vcm_module_find(id, nullptr);
    uint8_t *block = e ? static_cast<uint8_t *>(vcm_memory_ptr_get(e)) : nullptr;
    const uint32_t length = e ? static_cast<uint32_t>(e->mem_length) : 0;
    // The length must cover both version words: the low word starts at byte 16 and takes 4 bytes,
    // hence the minimum of 20. A missing entry has length 0 and a null block, so it fails here
    // too.
    if (block == nullptr || length < ZK7310_FW_BLOCK_MIN_LENGTH ||
        !board::range_ok(board::addr(block), ZK7310_FW_BLOCK_MIN_LENGTH, board::WRITE)) {
        *skipped = {id, e != nullptr, major, minor};
        return false;
    }
    store_be32(block + ZK7310_FW_BLOCK_VERSION_HIGH, vcm_version_high_word(major, minor, 0, VCM_SPB_RELEASE));
    store_be32(block + ZK7310_FW_BLOCK_VERSION_LOW, 0);
    return true;
}

void report_skipped(const skipped_entry &s)
{
    msg_printf(MSG_MC_LOG, MSG_DLG_DEFAULT, M, 0,
               "Boot firmware registry entry 0x%04X %s: minimum version %u.%u not written.",
               static_cast<unsigned>(s.id), s.found ? "has no memory block" : "not found", s.major, s.minor);
}

// Firmware-revision errors: with the newer loader the host shows no dialog
// for them (the class default goes to 0 for the message and back to 2).
void firmware_error(bool no_dialog, int number, const char *format, const char *required)
{
    if (no_dialog)
        msg_default_dialog_set(MSG_MC_ERROR, MSG_DLG_NONE);
    msg_error_printf(M, number, format, required);
    // The default dialog belongs to the whole error class, so it is put back at once; otherwise
    // later errors, such as the secured-mode refusal, would show no dialog either.
    if (no_dialog)
        msg_default_dialog_set(MSG_MC_ERROR, MSG_DLG_OKAY);
}

void register_sub_entry(uint32_t id, vcm_module_entry *parent, const char *name, unsigned mar, unsigned mir,
                        unsigned mai)
{
    vcm_module_entry *e = vcm_module_register(id, parent, name, mar, mir, mai, VCM_SPB_RELEASE, 0, 0, 0,
                                              VCM_KIND_MODULE);
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
}


// The hardware watchdog stops: unlock, then the control word with mode 0.
void watchdog_stop_protected()
{
    io_write32(ZK7310_WD_UNLOCK, WD_HW_UNLOCK_WORD);
    io_write32(ZK7310_WD_CONTROL, wd_ctrl_word(WD_NIBBLE_STOP));
}

// Step 5 of the host reset and the whole power-down interrupt.
void flash_ending()
{
    // Without an initialised flight recorder there is no flash work to finish, and the interrupt
    // simply returns to its caller.
    if (ZkFlRecInitDone == 0)
        return;
    // Left locked: the interrupt's return restores the machine state.
    (void)zk_int_lock();
    // While a flash step is half done nobody may enter the flash state
    // machine again: the background loop ends and calls zkflash_exit itself.
    // A second interrupt during the same step only finds the flag set.
    if (ZKFlashStateMachineSafe != 0) {
        // The flag is the whole request: this interrupt returns, the interrupted flash step
        // completes, and the exit happens outside the interrupt.
        ZKFlashGlobalExitFlag = 1;
        return;
    }
    // This call does not return, so anything an interrupt routine must still do has to come before
    // flash_ending.
    zkflash_exit();
}

const char *location_text(uint32_t sel)
{
    switch (sel) {
    case 0:
        return "Application location is undefined.";
    case 1:
        return "Application is located in flash memory.";
    case 2:
        return "Application is located in RAM.";
    default:
        return "Application location is invalid.";
    }
}

}  // namespace

uint16_t zk7310_boot_fw_revision() { return static_cast<uint16_t>(io_read32(ZK7310_BOOT_FW_REV_ADDR) & 0xFFFFu); }

// Both parts must be at most 1: 1.1 (0x0880) is old, while 1.2 (0x0900) is not. The low seven bits
// of the word play no part.
bool zk7310_boot_fw_is_old(uint16_t revision)
{
    const unsigned major = (revision >> 11) & 0x1Fu;
    const unsigned minor = (revision >> 7) & 0xFu;
    return major <= 1 && minor <= 1;
}

// The fields hold a major of 0 to 31 and a minor of 0 to 15. The mask leaves the low seven bits 0,
// so results compare directly with the minimum constants above.
uint16_t zk7310_fw_revision_word(uint16_t major, uint16_t minor)
{
    return static_cast<uint16_t>(((major << 11) | (minor << 7)) & 0xFF80u);
}

void zk7310_init()
{
    if (zk7310_init_done) {
        debug_info(206, "zk7310_init():Only the first of multiple calls was actually performed.");
        return;
    }
    // Set before the work starts, not after it, so a call made while initialisation is still
    // running returns as well.
    zk7310_init_done = 1;
    // Registered ahead of every check, so each board_exit below runs zk7310_exit. Until the
    // services are up, that routine only settles the application state and returns.
    board::board_atexit(zk7310_exit);
    zk7310_cfg *c = cfg();
    c->__cfg_comm_flag = ZK7310_COMM_BOARD_INIT;
    zk7310_io_cfg_sections_set();
    zk7310_init_register();

    // A bus clock of 0 would make every period infinite (and the kernel's
    // tick time a division by zero): refused once messages can say so.
    const uint32_t bus_clock = c->__cfg_bus_clock;
    if (bus_clock != 0)
        zk7310_clocks_set(static_cast<double>(bus_clock));

    zkmem_init();

    const uint16_t fw_rev = zk7310_boot_fw_revision();
    const bool old_fw = zk7310_boot_fw_is_old(fw_rev);
    const bool new_devices = keyprom_new_devices(c);
    // Stays null with old boot firmware. Such a revision is at most 1.1, so the 3.10 check below
    // ends the application before the pointer is used.
    vcm_module_entry *hblib = nullptr;
    // One slot for each row of the minimum table below. The count moves on only after a failure,
    // so even four failures use indexes 0 to 3.
    skipped_entry skipped[4];
    unsigned skipped_count = 0;
    if (!old_fw) {
        hblib = vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 4, 0, 0, VCM_SPB_RELEASE, 0, 0, 0,
                                    VCM_KIND_MODULE);
        const struct {
            uint32_t id;
            unsigned major, minor;
            bool wanted;
        } minimum[] = {
            {VCM_ID_BOOT_FIRMWARE, 3, 10, true},
            {VCM_ID_FW_SYSTEM_PLD, 1, 2, new_devices},
            {VCM_ID_FW_HOST_PLD, 1, 1, new_devices},
            {VCM_ID_FW_HOST, 1, 1, new_devices},
        };
        for (const auto &m : minimum)
            if (m.wanted && !write_min_version(m.id, m.major, m.minor, &skipped[skipped_count]))
                skipped_count++;
    } else {
        // Old boot firmware gets the heap section's start and current pointer from here, and both
        // must be in place before dlmalloc_init runs.
        c->__cfg_MallocSecStart = OLD_FW_MALLOC_SEC;
        c->__cfg_MallocSecPtr = OLD_FW_MALLOC_SEC;
    }

    dlmalloc_init();
    msg_init();
    debug_info(201, "Message module initialized");
    for (unsigned i = 0; i < skipped_count; i++)
        report_skipped(skipped[i]);

    if (bus_clock == 0) {
        msg_error_set(M, ZK7310_MSG_BUS_CLOCK_ZERO,
                      "The bus clock in the configuration block is 0 Hz: the board's clocks cannot be derived.");
        board::board_exit(1);
    }

    if (zk7310_fse_rom_crc32_verify() != 0) {
        msg_error_set(M, 209, "Verification of checksum for executable of real-time application failed.");
        board::board_exit(1);
    }

    const bool no_dialog = c->__cfg_loader_filler > 3 && !old_fw;
    // The mask drops the bits below the minor version, so a word of 0x1D05 counts as 3.10 and
    // passes, while 3.9 (0x1C80) is refused.
    if ((fw_rev & 0xFF80u) < BOOT_FW_MIN) {
        firmware_error(no_dialog, 200, "Bootfirmware rev. %s or higher required. Please update Bootfirmware", "3.10");
        // Stored before board_exit, because the exit routine turns a state still at
        // ZK7310_APPL_INIT_RUNNING into ZK7310_APPL_ENDED_IN_INIT and the reason for the refusal
        // would be lost.
        c->__cfg_appl_state = ZK7310_APPL_FW_REFUSED;
        board::board_exit(1);
    }

    if (new_devices) {
        // The text in required is the readable form of minimum and is only printed; the comparison
        // uses minimum alone, so the two must be changed together.
        struct gate {
            const zk7310_fw_version *version;
            uint16_t minimum;
            int number;
            const char *format;
            const char *required;
        };
        const gate gates[] = {
            {&c->__cfg_system_pld_fw_version, SYSTEM_PLD_MIN, 217,
             "System PLD firmware rev. %s or higher required. Please update System PLD Firmware", "1.2"},
            {&c->__cfg_host_pld_fw_version, HOST_PLD_MIN, 218,
             "Host IF PLD firmware rev. %s or higher required. Please update Host IF PLD firmware", "1.1"},
            {&c->__cfg_host_fw_version, HOST_FW_MIN, 219,
             "Host IF firmware rev. %s or higher required. Please update Host IF firmware", "1.1"},
        };
        // All three are compared (and each refusal said, whatever the loader)
        // before the application ends.
        bool refused = false;
        for (const gate &g : gates) {
            // For the System PLD, 1.1 gives 0x0880, below 0x0900, and is refused; 1.2 gives
            // exactly 0x0900 and passes.
            if (zk7310_fw_revision_word(g.version->major, g.version->minor) < g.minimum) {
                firmware_error(no_dialog, g.number, g.format, g.required);
                refused = true;
            }
        }
        if (refused) {
            c->__cfg_appl_state = ZK7310_APPL_FW_REFUSED;
            board::board_exit(1);
        }
    }

    if (zk7310_burn_application_flag == 0 && c->__cfg_system_pld_fw_version.fourth == 1) {
        msg_error_set(M, 1006,
                      "\nThe ZK7310 System PLD Firmware has been started in a secured mode. \nIn this mode it is not "
                      "allowed to run real time applications. \nPlease perform a firmware update of the System PLD "
                      "Firmware.");
        board::board_exit(1);
    }

    zk7310_daqmem_init();
    zk7310_read_rtc_starttime();
    hsvc_init_hostsvc();
    // Must follow hsvc_init_hostsvc: the host starts sending commands once it sees this word, so
    // the services that answer them have to be up already.
    c->__cfg_kw_cmd_server_valid = ZK7310_KW_CMD_SERVER_VALID;
    debug_info(202, "Host services initialized");

    zk7310_init_module_address();
    debug_info(204, "Module address table initialized");
    zk7310_init_int_descriptor();
    debug_info(203, "Interrupt descriptor table initialized");

    ts_init(0);
    debug_info(205, "Time stamping module initialized");
    elog_init();
    debug_info(207, "Event Logging module initialized");
    zkmcr_init();
    debug_info(208, "Multi Client Ringbuffer module initialized");

    zkmem_vcm_register();
    zkstd_vcm_register();
    zkflrec_vcm_register();
    zknvdata_vcm_register();
    zkmcom_vcm_register();
    vcm_module_entry *parent = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    register_sub_entry(VCM_ID_SUBINT, parent, "Sub-Interrupt Handling Module", 1, 2, 1);
    register_sub_entry(VCM_ID_SUBINT2, parent, "Word Based Sub-Interrupt Module", 1, 2, 1);
    zkflash_vcm_register();
    register_sub_entry(VCM_ID_ECU, parent, "Generic ECU Interface Module", 1, 0, 3);
    zkser_vcm_register();

    zkflash_init(&zk7310_flash_handle);
    // The services flag is still 0 here, so after a flash error the exit routine returns early and
    // does not enter its host-serving loop.
    if (c->__cfg_zkflash_error_state != 0) {
        zkflash_error_handler();
        board::board_exit(1);
    }
    // From this line on, any end of the application takes the full exit path, with I/O reset,
    // reports, backtrace and host service.
    zk7310_services_initialized = 1;

    // The power-down interrupt may come at any time from here on, so its
    // line is unmasked with the handler in place.
    zk7310_set_interrupt_vector(ZK7310_LINE_POWER_DOWN, zk7310_isr_power_down, 1);
    zk7310_enable_hardware_int(ZK7310_LINE_POWER_DOWN);
    ppc_exception_init();

    msg_set(MSG_MC_LOG, MSG_DLG_DEFAULT, M, 0, location_text(c->__cfg_sel_flag));
    msg_printf(MSG_MC_LOG, MSG_DLG_DEFAULT, M, 0, "ZK7310 serial number: %d",
               static_cast<int>(c->__cfg_serial_nr.get()));
    vcm_module_status_set(hblib, VCM_STATUS_RUNNING);

    hblib_zud_copy_and_handshake();
    debug_info(0, "ZKQSX ZUD load finshed.");
    // The host line is unmasked only after the archive has been taken over, so no host interrupt
    // is let through the controller during the handshake.
    zk7310_enable_hardware_int(ZK7310_LINE_HOST);
    ZkEesPort_init();
    debug_info(200, "Zk7310 initialization completed");
    c->__cfg_cn_runstate = ZK7310_RUNSTATE_INIT_DONE;
}

void zk7310_init_register()
{
    // External interrupts go off at the processor first, so none can be taken while the
    // controller's mask, flag and pending registers are being rewritten.
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    // The two board generations differ in register width as well as address: the newer controller
    // takes 32-bit accesses, the older one 16-bit accesses.
    if (zk7310_is_new_generation()) {
        io_write32(ZK7310_INTC_MASK32, 0xFFFFFFFFu);
        io_write32(ZK7310_INTC_FLAG32, 0xFFFFFFFFu);
        io_write32(ZK7310_INTC_PENDING32, 0);
    } else {
        io_write16(ZK7310_INTC_MASK16, 0xFFFFu);
        io_write16(ZK7310_INTC_FLAG16, 0xFFFFu);
        io_write16(ZK7310_INTC_PENDING16, 0);
    }
    zk7310_interrupt_mask = 0xFFFFFFFFu;  // the shadow stays equal to the register
    io_write16(ONBOARD_REG_16, 0xFFFFu);
    io_write16(ONBOARD_REG_1E, 0xFFFFu);
    io_write16(ONBOARD_REG_26, 0);
    zk7310_start_io();
}

void zk7310_read_rtc_starttime()
{
    zk7310_rtc_record rec{};
    zk7310_read_rtc(&rec);
    const uint16_t words[6] = {rec.sec, rec.min, rec.hour, rec.date, rec.month, rec.year};
    zk7310_cfg *c = cfg();
    for (unsigned i = 0; i < 6; i++)
        c->__cfg_rtc_starttime_value[i] = words[i];
    // The magic word goes in last, after all six time words, so it never marks a start time that
    // is only partly written.
    c->__cfg_rtc_starttime_magic = ZK7310_RTC_STARTTIME_MAGIC;
}

void zk7310_exit()
{
    zk7310_cfg *c = cfg();
    // Only an application still in initialisation is marked here. One refused for its firmware
    // already carries ZK7310_APPL_FW_REFUSED, which this test leaves alone.
    if (c->__cfg_appl_state == ZK7310_APPL_INIT_RUNNING)
        c->__cfg_appl_state = ZK7310_APPL_ENDED_IN_INIT;
    if (zk7310_services_initialized == 0)
        return;

    c->__cfg_cn_runstate = ZK7310_RUNSTATE_EXIT;
    // Interrupts stay off for the rest of this routine, which is why the loop at the end calls the
    // command server and the service interpreter itself on each pass.
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    // Finish a transfer the system service left on the mailbox. Stepping the
    // service until the mailbox reads 0 can start new transfers on the older
    // board and never end: complete only the outstanding one.
    zk7310_clr_sys_service();
    c->__cfg_slv_boot_flag = 0;
    zkbrcu_board_reset();
    zk7310_reset_io();
    zk7310_power_hold_off_all();

    const void *bottom = board::ptr(zk7310_stack_bottom, 4, board::READ);
    // The lowest stack word still holds the fill pattern unless the stack has grown down to it. A
    // bottom address that cannot be read is skipped, and so is a case where
    // zk7310_stack_ctrl_overflow is already set.
    if (bottom != nullptr && load_be32(bottom) != ZK7310_STACK_FILL && zk7310_stack_ctrl_overflow == 0)
        msg_error_set(M, 20, "Stack overflow!");

    static const char *const machine_check_text[] = {
        "Machine Check Exception: The Watch Dog Timer wasn't cleared in the adjusted time.",  // 244
        "Machine Check Exception: The Corvida supply volatge is to low.",                     // 245
        "Machine Check Exception: The Corvida supply volatge is to high.",                    // 246
        "Machine Check Exception: The Corvida case temperature is to low.",                   // 247
        "Machine Check Exception: The Corvida case temperature is to high.",                  // 248
        "Machine Check Exception: The PowerPC temperature is to low.",                        // 249
        "Machine Check Exception: The PowerPC temperature is to high.",                       // 250
    };
    const uint32_t comm = c->__cfg_comm_flag;
    // The range check keeps the index inside the text table, which needs one text per code in
    // ascending order. Message numbers run the other way: each is 460 minus the code, so the next
    // higher code has the next lower number.
    if (comm >= ZK7310_COMM_MC_WATCHDOG && comm <= ZK7310_COMM_MC_CPU_TEMP_HIGH)
        msg_error_set(M, static_cast<int>(460 - comm), machine_check_text[comm - ZK7310_COMM_MC_WATCHDOG]);

    // A recorded exception outranks every earlier state. Without one, a normal return from main
    // keeps its own state and everything else becomes ZK7310_APPL_ENDED.
    if (c->__cfg_except_flag != 0) {
        msg_warning_printf(M, 0, "An exception(ID=0x%04X) occured at address 0x%08X",
                           static_cast<unsigned>(c->__cfg_except_flag.get()),
                           static_cast<unsigned>(c->__cfg_exc_addr.get()));
        c->__cfg_appl_state = ZK7310_APPL_ENDED_EXCEPTION;
    } else if (c->__cfg_appl_state != ZK7310_APPL_MAIN_RETURNED) {
        c->__cfg_appl_state = ZK7310_APPL_ENDED;
    }
    msg_error_set(M, 14, "Application terminated.");
    ppc_write_backtrace();

    // Tested after the messages and the backtrace, so those are written before power goes down,
    // and the overtemperature state replaces whichever state was chosen above.
    if (c->__cfg_overtemp_flag != 0) {
        c->__cfg_appl_state = ZK7310_APPL_ENDED_OVERTEMP;
        zk7310_power_down();
    }

    // Serve the host for ever: it can still read messages and memory.
    uint32_t flush = 0;
    for (;;) {
        const uint32_t local_size = c->__cfg_local_ram_size;
        // The cache is flushed 4 bytes per pass so that the host is served in between. With a size
        // of 16, passes one to four flush offsets 0, 4, 8 and 12, and the fifth sets the flag that
        // reports the flush complete.
        if (flush < local_size) {
            zk7310_data_cache_block_flush(board::LOCAL_BASE + flush);
            flush += 4;
        } else {
            c->__cfg_data_cache_flushed = 1;
        }
        master_cmd_server();
        hsvc_service_flag_set(0);
        hsvc_service_interpreter(0, nullptr);
        zk7310_sys_service();
        if (exit_pass_hook && exit_pass_hook())
            return;
    }
}

void zk7310_isr_host_reset()
{
    // The watchdog is stopped first because the steps below include a wait for the mailbox, during
    // which nothing here would service it.
    watchdog_stop_protected();
    cfg()->__cfg_cn_runstate = ZK7310_RUNSTATE_HOST_RESET;
    zk7310_clr_sys_service();  // completes an active transfer, then waits for the mailbox
    zkbrcu_board_reset();
    zk7310_power_hold_off_all();
    zk7310_reset_io();
    cfg()->__cfg_zkqsx_flag = 0;
    // Kept last: with a flight recorder this may not return, and by now the outputs are reset and
    // the power hold is off.
    flash_ending();
}

void zk7310_isr_power_down() { flash_ending(); }

int zk7310_slv_boot_finished()
{
    cfg()->__cfg_slv_boot_flag = 0;
    return 0;
}

void zk7310_set_dat2(uint32_t address)
{
    // Both halves take the top seven address bits, a 32 MB step, and keep their own low 17 bits;
    // the bits between become 0. Address 0x23456789 with a half of 0x0000001A gives 0x2200001A.
    for (uint32_t &half : zk7310_dbat2)
        half = (address & DAT_ADDRESS_BITS) | (half & DAT_KEPT_BITS);
}

void zk7310_set_dat3(uint32_t address)
{
    for (uint32_t &half : zk7310_dbat3)
        half = (address & DAT_ADDRESS_BITS) | (half & DAT_KEPT_BITS);
}

// Reads a stretch of local memory and returns the address just behind it, so a caller can continue
// from there. A start outside local memory comes back unchanged, with nothing read.
uint32_t zk7310_cache_load(uint32_t start, uint32_t length)
{
    // Local memory is [LOCAL_BASE, LOCAL_BASE + __cfg_local_ram_size) here.
    const uint64_t local_end = uint64_t(board::LOCAL_BASE) + cfg()->__cfg_local_ram_size;
    if (start < board::LOCAL_BASE || start >= local_end)
        return start;
    // Held in 64 bits so that start plus a very large length cannot wrap around and slip past the
    // end-of-memory test.
    uint64_t n = length;
    if (start + n > local_end)
        n = local_end - start;
    const uint32_t l2 = cfg()->__cfg_l2_cache_size;
    // Loading more than the level 2 cache holds would push out words loaded earlier in the same
    // call.
    if (n > l2)
        n = l2;
    // Only whole words are read: a length of 10 becomes 8, and the returned address is then start
    // + 8.
    n &= ~uint64_t(3);
    const uint8_t *p = static_cast<const uint8_t *>(board::ptr(start, static_cast<uint32_t>(n), board::READ));
    if (p != nullptr) {
        volatile uint32_t sink = 0;
        // Runs from the highest word down: n = 12 reads offsets 8, 4 and 0. Testing for at least 4
        // ends the loop at 0, before the unsigned offset could wrap. The volatile sink keeps the
        // compiler from dropping the reads.
        for (uint64_t off = n; off >= 4; off -= 4)
            sink = sink + load_be32(p + off - 4);
        // Adds to the count, so it totals the words of successive calls until
        // zk7310_board_init_forget clears it. A range that cannot be read adds nothing, though the
        // returned address still moves on.
        zk7310_cache_load_words += static_cast<uint32_t>(n / 4);
    }
    return static_cast<uint32_t>(start + n);
}

// Both result pointers must be valid, since they are written on every path. They start at 0, which
// stands as the answer for older hardware: no fast DAQ memory and not enabled.
void zk7310_daq_pp_info_get(uint32_t *size, uint32_t *enable, uint32_t request)
{
    *size = 0;
    *enable = 0;
    zk7310_cfg *c = cfg();
    if (zk7310_is_new_generation()) {
        const zk7310_fw_version &fw = c->__cfg_host_fw_version;
        // 4.4 is refused, while 4.5 and 5.0 pass: the minor version counts only when the major is
        // exactly 4.
        if (fw.major < 4 || (fw.major == 4 && fw.minor < 5)) {
            // Said even without a request: the application ends either way.
            msg_error_set(M, 1110,
                          "ZKDAQ init: Host Interface Firmware rev. 4.5.0 or higher required. Please update Host "
                          "Interface Firmware.");
            board::board_exit(1);
        }
        *size = c->__cfg_zkdaqmem_size;
        *enable = 1;
        if (zk7310_at_least_1_23(c)) {
            if (CRVXII_8MB_DaqMem_Size != 0 && request != 0)
                msg_info_printf(M, 700,
                                "ZKDAQ init: More memory available than requested. Final memory size for fast DAQ: "
                                "%u bytes",
                                static_cast<unsigned>(*size));
        } else if (CRVXII_8MB_DaqMem_Size != *size && request != 0) {
            msg_warning_printf(M, 800,
                               "ZKDAQ init:  Memory available for fast DAQ is less than requested. Final memory size "
                               "for fast DAQ: %u bytes ",
                               static_cast<unsigned>(*size));
        }
        // Applied after the messages, so a size below 1 MB may be reported to the user and still
        // be returned as 0 with fast DAQ disabled.
        if (*size < ZK7310_DAQ_PP_MIN_SIZE) {
            *size = 0;
            *enable = 0;
        }
    } else if (CRVXII_8MB_DaqMem_Size != 0 && request != 0) {
        msg_warning_set(M, 900,
                        "ZKDAQ init:  Memory for fast DAQ requested, but fast DAQ not supported by current CRVX "
                        "hardware. Using default DAQ instead.");
    }
}

void zk7310_daq_pp_pool_ptr_set(void *pool)
{
    zk7310_cfg *c = cfg();
    // The first word of the DAQ memory receives the pool's board address in big-endian order, or 0
    // for a null pool. It is written before the start flag, so the flag never precedes the
    // pointer; if the memory is not writable, only the flag is set.
    if (void *first = board::ptr(c->__cfg_zkdaqmem_start, 4, board::WRITE))
        store_be32(first, pool ? board::addr(pool) : 0);
    c->__cfg_zkdaq_start_flag = ZK7310_ZKDAQ_START_FLAG;
}

zk7310_exit_pass_hook zk7310_exit_pass_hook_set(zk7310_exit_pass_hook hook)
{
    zk7310_exit_pass_hook prev = exit_pass_hook;
    exit_pass_hook = hook;
    return prev;
}

void zk7310_board_init_forget()
{
    zk7310_debug = 0;
    // Clearing this lets zk7310_init run in full again. The configuration block is not touched
    // here, so its states and flags keep their last values.
    zk7310_init_done = 0;
    zk7310_services_initialized = 0;
    zk7310_burn_application_flag = 0;
    zk7310_dbat2[0] = zk7310_dbat2[1] = 0;
    zk7310_dbat3[0] = zk7310_dbat3[1] = 0;
    zk7310_cache_load_words = 0;
    zk7310_flash_handle = zkflash_handle{};
    exit_pass_hook = nullptr;
}

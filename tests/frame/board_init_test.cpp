// Board initialisation and exit: the start order, the revision gates on older
// fixtures, the data-acquisition memory, the exit routine, the host-reset and
// power-down interrupts with the flash exit-flag protocol, and the small
// board services.
#include <gtest/gtest.h>

#include <algorithm>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/fsm.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "frame/safety_words.h"
#include "frame/sysctl.h"
#include "frame/timebase.h"
#include "frame/wdg.h"
#include "frame_neighbours.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/cpu.h"
#include "platform/intc_model.h"
#include "platform/memory.h"
#include "platform/sysctl_model.h"
#include "platform/wdg_model.h"
#include "start/entry.h"
#include "start/startup.h"

namespace {

constexpr int B = MSG_SM_HBLIB;

zk7310_cfg *cfg() { return zk7310_cfg_block(); }

class BoardInitTest : public FrameTest {
protected:
    // Powers up with the given boot firmware and initialises the board. Tests that must alter the
    // configuration block or the registry between the two steps call them separately.
    void boot(boot_firmware_fixture fw = {})
    {
        power_up(fw);
        zk7310_init();
    }
};

// Reads a big-endian word from the memory block of a registry entry. A missing entry or block
// yields 0xDEADBEEF, so the comparison fails with a telling value instead of following a null
// pointer.
uint32_t block_word(uint32_t id, uint32_t offset)
{
    vcm_module_entry *e = vcm_module_find(id, nullptr);
    const uint8_t *b = e ? static_cast<const uint8_t *>(vcm_memory_ptr_get(e)) : nullptr;
    return b ? load_be32(b + offset) : 0xDEADBEEFu;
}

TEST_F(BoardInitTest, StartsInItsOrder)
{
    // Set before the boot, because the progress messages compared below depend on this debug bit.
    zk7310_debug = 1;
    boot();
    // Progress messages of the debug bit, in the order of the steps.
    EXPECT_EQ(msg_numbers(B), (std::vector<int>{201, 202, 204, 203, 205, 207, 208, 0, 0, 0, 200}));
    EXPECT_EQ(msg_find(B, 0)->text, "Application is located in RAM.");
    // Three messages share number 0 and msg_find gives the first, so the other two are picked from
    // the end: the last message is 200, and these stand at size - 3 and size - 2.
    EXPECT_EQ(msgs()[msgs().size() - 3].text, "ZK7310 serial number: 731042");
    EXPECT_EQ(msgs()[msgs().size() - 2].text, "ZKQSX ZUD load finshed.");
    EXPECT_EQ(neighbour_trace,
              (std::vector<std::string>{"zkmcr_init", "zkflrec_vcm_register", "zknvdata_vcm_register",
                                        "zkmcom_vcm_register", "zkflash_vcm_register", "zkser_vcm_register",
                                        "zkflash_init", "hblib_zud_copy_and_handshake"}));

    EXPECT_EQ(uint32_t(cfg()->__cfg_comm_flag), uint32_t{ZK7310_COMM_BOARD_INIT});
    EXPECT_EQ(uint32_t(cfg()->__cfg_cn_runstate), uint32_t{ZK7310_RUNSTATE_INIT_DONE});
    EXPECT_EQ(uint32_t(cfg()->__cfg_kw_cmd_server_valid), ZK7310_KW_CMD_SERVER_VALID);
    EXPECT_EQ(uint32_t(cfg()->__cfg_rtc_starttime_magic), uint32_t{ZK7310_RTC_STARTTIME_MAGIC});
    EXPECT_EQ(zk7310_services_initialized, 1u);
    EXPECT_FALSE(board::interrupts_enabled()) << "the frame enables them";
    EXPECT_DOUBLE_EQ(zk7310_bus_clck, 100e6);
    EXPECT_DOUBLE_EQ(zk7310_decr_frq, 25e6);

    // Registry: the library entry running, its sub-entries, the minimum
    // versions in the boot firmware's blocks.
    vcm_module_entry *hblib = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    ASSERT_NE(hblib, nullptr);
    EXPECT_EQ(vcm_module_status_get(hblib), uint32_t{VCM_STATUS_RUNNING});
    for (uint32_t id : {VCM_ID_SUBINT, VCM_ID_SUBINT2, VCM_ID_ECU})
        EXPECT_EQ(vcm_module_status_get(vcm_module_find(id, nullptr)), uint32_t{VCM_STATUS_RUNNING}) << std::hex << id;
    EXPECT_EQ(std::string(vcm_module_find(VCM_ID_ECU, nullptr)->name), "Generic ECU Interface Module");
    // The word at offset 12 of each block holds the minimum version that this image demands; the
    // revision gates enforce the same limits, such as 3.10 for the boot firmware.
    EXPECT_EQ(block_word(VCM_ID_BOOT_FIRMWARE, 12), vcm_version_high_word(3, 10, 0, 15));
    EXPECT_EQ(block_word(VCM_ID_FW_SYSTEM_PLD, 12), vcm_version_high_word(1, 2, 0, 15));
    EXPECT_EQ(block_word(VCM_ID_FW_HOST_PLD, 12), vcm_version_high_word(1, 1, 0, 15));
    EXPECT_EQ(block_word(VCM_ID_FW_HOST, 12), vcm_version_high_word(1, 1, 0, 15));
    EXPECT_EQ(block_word(VCM_ID_FW_HOST, 16), 0u);

    // Interrupts: host line and power-down line unmasked, the handler in place.
    EXPECT_EQ(zk7310_get_interrupt_vector(ZK7310_LINE_POWER_DOWN), &zk7310_isr_power_down);
    EXPECT_EQ(board::intc_model_mask() & 0xCu, 0u);
}

TEST_F(BoardInitTest, SecondCallChangesNothing)
{
    boot();
    const size_t trace = neighbour_trace.size();
    zk7310_debug = 1;
    zk7310_init();
    EXPECT_EQ(neighbour_trace.size(), trace);
    EXPECT_EQ(msgs().back().number, 206);
    EXPECT_EQ(msgs().back().text, "zk7310_init():Only the first of multiple calls was actually performed.");
}

// Each row gives the board firmware it must refuse, such as 3.9 where 3.10 is needed. The host row
// breaks two limits and expects both errors, so one failed check does not keep the next from
// reporting.
TEST_F(BoardInitTest, RevisionGates)
{
    struct row {
        const char *what;
        void (*change)(boot_firmware_fixture &);
        std::vector<int> errors;
        uint32_t appl_state;
    };
    const row rows[] = {
        {"boot firmware 3.9", [](boot_firmware_fixture &f) { f.boot_fw_minor = 9; }, {200}, 340},
        {"system logic 1.1", [](boot_firmware_fixture &f) { f.system_pld_fw = {1, 1, 0, 0}; }, {217}, 340},
        {"host logic 1.0 and host firmware 1.0",
         [](boot_firmware_fixture &f) {
             f.host_pld_fw = {1, 0, 0, 0};
             f.host_fw = {1, 0, 0, 0};
         },
         {218, 219}, 340},
        {"secured mode", [](boot_firmware_fixture &f) { f.system_pld_fw = {1, 5, 0, 1}; }, {1006}, 200},
        {"old loader still says why",
         [](boot_firmware_fixture &f) {
             f.loader_filler = 3;
             f.system_pld_fw = {1, 1, 0, 0};
         },
         {217}, 340},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        boot_firmware_fixture fw;
        r.change(fw);
        power_up(fw);
        // A known start value: the version gates overwrite it with 340, while the secured-mode
        // refusal leaves 200 in place.
        cfg()->__cfg_appl_state = 200;
        EXPECT_BOARD_EXIT(zk7310_init(), 1);
        std::vector<int> errors;
        for (const frame_msg &m : msgs())
            if (m.cls == MSG_MC_ERROR)
                errors.push_back(m.number);
        EXPECT_EQ(errors, r.errors);
        EXPECT_EQ(uint32_t(cfg()->__cfg_appl_state), r.appl_state);
        EXPECT_EQ(zk7310_services_initialized, 0u);
        TearDown();
    }
}

TEST_F(BoardInitTest, FirmwareRefusalTextsAndDialog)
{
    boot_firmware_fixture fw;
    fw.boot_fw_minor = 9;
    power_up(fw);
    EXPECT_BOARD_EXIT(zk7310_init(), 1);
    const frame_msg *m = msg_find(B, 200);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "Bootfirmware rev. 3.10 or higher required. Please update Bootfirmware");
    // With the newer loader the host shows no dialog for it.
    EXPECT_EQ(m->dialog, MSG_DLG_NONE);
    EXPECT_EQ(m->cls, MSG_MC_ERROR);
}

TEST_F(BoardInitTest, FirmwareRefusalWithTheOlderLoaderKeepsTheDialog)
{
    boot_firmware_fixture fw;
    fw.host_fw = {1, 0, 0, 0};
    fw.loader_filler = 3;
    power_up(fw);
    EXPECT_BOARD_EXIT(zk7310_init(), 1);
    const frame_msg *m = msg_find(B, 219);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "Host IF firmware rev. 1.1 or higher required. Please update Host IF firmware");
    EXPECT_EQ(m->dialog, MSG_DLG_OKAY);
}

TEST_F(BoardInitTest, SecuredModeIsSkippedForTheFlashLoader)
{
    boot_firmware_fixture fw;
    fw.system_pld_fw = {1, 5, 0, 1};
    // The same firmware values as the secured-mode row above, which ends with error 1006; with
    // this flag set beforehand the board comes up.
    zk7310_burn_application_flag = 1;
    boot(fw);
    EXPECT_EQ(zk7310_services_initialized, 1u);
}

// Where the memory goes depends on generation and revision: 1.19 gets none, 1.21 has it right
// behind the host memory, and 1.23 and 2.0 use a fixed start and give up 0x800000 bytes of the
// external size.
TEST_F(BoardInitTest, OldGenerationAndRevisionsPlaceDataAcquisitionMemory)
{
    struct row {
        uint32_t version, revision;
        bool new_start;  // 0x22800000 and external size - 8 MB
        bool after_host_memory;
    };
    const row rows[] = {{1, 19, false, false}, {1, 21, false, true}, {1, 23, true, false}, {2, 0, true, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.revision);
        SetUp();
        boot_firmware_fixture fw;
        fw.version = r.version;
        fw.revision = r.revision;
        boot(fw);
        ASSERT_EQ(zk7310_services_initialized, 1u);
        if (r.new_start) {
            EXPECT_EQ(uint32_t(cfg()->__cfg_zkdaqmem_start), ZK7310_DAQMEM_NEW_BASE);
            EXPECT_EQ(uint32_t(cfg()->__cfg_zkdaqmem_size), fw.ext_global_ram_size - 0x800000u);
            EXPECT_NE(malloc_global_daq(64), nullptr);  // the section follows the placed memory
        } else if (r.after_host_memory) {
            // This is the end of host memory, so the two areas touch without a gap or an overlap.
            EXPECT_EQ(uint32_t(cfg()->__cfg_zkdaqmem_start),
                      uint32_t(cfg()->__cfg_hostmem_start) + uint32_t(cfg()->__cfg_hostmem_size));
        } else {
            EXPECT_EQ(uint32_t(cfg()->__cfg_zkdaqmem_size), 0u);
            // The older generation's 16-bit controller: lines 3 and 4 unmasked there too.
            EXPECT_EQ(board::intc_model_mask() & 0xCu, 0u);
        }
        TearDown();
    }
}

TEST_F(BoardInitTest, BusClockOfZeroIsRefused)
{
    boot_firmware_fixture fw;
    // The time base needs a bus clock to derive its rate from, so with 0 no time could be
    // measured; initialisation has to end here instead of going on.
    fw.bus_clock = 0;
    power_up(fw);
    EXPECT_BOARD_EXIT(zk7310_init(), 1);
    const frame_msg *m = msg_find(B, ZK7310_MSG_BUS_CLOCK_ZERO);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cls, MSG_MC_ERROR);
}

TEST_F(BoardInitTest, ImageChecksumRefusedEndsWithError209)
{
    // Both are globals of the image and outlive the test, so they are saved here and put back
    // right after the exit is caught, before a failed assertion can end the test.
    const uint32_t check = zk7310_app_rom_check_on_off, crc = zk7310_app_rom_crc_value;
    power_up({});
    zk7310_app_rom_check_on_off = FSE_ROM_CHECK_ENABLE;
    zk7310_app_rom_crc_value = ~zk7310_fse_rom_crc32_full();  // the image is not what was sealed
    EXPECT_BOARD_EXIT(zk7310_init(), 1);
    zk7310_app_rom_check_on_off = check;
    zk7310_app_rom_crc_value = crc;
    const frame_msg *m = msg_find(B, 209);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cls, MSG_MC_ERROR);
    EXPECT_EQ(m->text, std::string("Verification of checksum for executable of real-time application failed."));
}

// A firmware entry may be absent: for one that cannot be found and one without a block,
// initialisation logs the unwritten minimum version, goes on, and still writes the system logic's.
TEST_F(BoardInitTest, MissingFirmwareEntryIsSkippedWithALogMessage)
{
    power_up();
    vcm_module_find(VCM_ID_FW_HOST_PLD, nullptr)->id = 0x7777;  // the firmware never laid it
    vcm_module_find(VCM_ID_FW_HOST, nullptr)->mem_offs = 0;     // laid without a block
    zk7310_init();
    EXPECT_EQ(zk7310_services_initialized, 1u);
    std::vector<std::string> logs;
    for (const frame_msg &m : msgs())
        if (m.cls == MSG_MC_LOG && m.text.find("Boot firmware registry entry") == 0)
            logs.push_back(m.text);
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "Boot firmware registry entry 0x1023 not found: minimum version 1.1 not written.",
                        "Boot firmware registry entry 0x1024 has no memory block: minimum version 1.1 not written."}));
    EXPECT_EQ(block_word(VCM_ID_FW_SYSTEM_PLD, 12), vcm_version_high_word(1, 2, 0, 15));
}

TEST_F(BoardInitTest, FlashErrorEndsTheApplication)
{
    power_up();
    cfg()->__cfg_zkflash_error_state = 3;  // what a failing flash open leaves
    EXPECT_BOARD_EXIT(zk7310_init(), 1);
    EXPECT_EQ(neighbour_count("zkflash_error_handler"), 1u);
    EXPECT_EQ(zk7310_services_initialized, 0u);
}

// ---- exit routine ----

unsigned exit_passes;
// Ends the loop in which zk7310_exit serves the host: false lets it go round again, and the third
// call returns true. exit_passes has to be set to 0 before each use.
bool stop_after_3()
{
    return ++exit_passes >= 3;
}

TEST_F(BoardInitTest, ExitReportsWhyAndServesTheHost)
{
    boot();
    exit_passes = 0;
    zk7310_exit_pass_hook_set(stop_after_3);
    // The exit routine turns this value into message 212 and sends it ahead of the general 14, so
    // the host sees the cause first.
    cfg()->__cfg_comm_flag = 248;
    cfg()->__cfg_appl_state = 200;
    // Initialisation leaves entries in these records too; clearing both the controller log and the
    // trace leaves what the exit routine does.
    board::sysctl_model_clear_log();
    neighbour_trace.clear();
    const uint64_t flushes = zk7310_dcache_flush_count;
    zk7310_exit();

    std::vector<std::pair<int, std::string>> errors;
    for (const frame_msg &m : msgs())
        if (m.cls == MSG_MC_ERROR)
            errors.emplace_back(m.number, m.text);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::make_pair(212, std::string("Machine Check Exception: The Corvida case temperature is to high.")));
    EXPECT_EQ(errors[1], std::make_pair(14, std::string("Application terminated.")));
    EXPECT_EQ(uint32_t(cfg()->__cfg_appl_state), uint32_t{ZK7310_APPL_ENDED});
    EXPECT_EQ(uint32_t(cfg()->__cfg_cn_runstate), uint32_t{ZK7310_RUNSTATE_EXIT});
    EXPECT_FALSE(board::interrupts_enabled());
    EXPECT_EQ(neighbour_trace, (std::vector<std::string>{"zkbrcu_board_reset"}));
    EXPECT_EQ(board::sysctl_model_command_count(0x14), 1u) << "I/O reset";
    EXPECT_FALSE(board::sysctl_model_power_held());
    EXPECT_EQ(exit_passes, 3u);
    EXPECT_EQ(zk7310_dcache_flush_count - flushes, 3u) << "one cache block per pass";
}

TEST_F(BoardInitTest, ExitOnTheOlderBoardFinishesOnlyTheOutstandingTransfer)
{
    boot_firmware_fixture fw;
    fw.revision = 19;
    boot(fw);
    // Slowed after the boot, so that the transfer started below is still under way when the exit
    // routine begins.
    board::sysctl_model_set_delays(3, 3);  // a controller that answers late
    zk7310_sys_service();                  // leaves a transfer on the mailbox
    exit_passes = 0;
    zk7310_exit_pass_hook_set(stop_after_3);
    EXPECT_NO_THROW(zk7310_exit());  // the model throws when a wait never ends
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
    EXPECT_EQ(exit_passes, 3u);
}

// Shows how the exit routine maps the last application state: 300 stays, 100 becomes 310, and an
// exception turns 200 into 320. Error 14 closes each row; the overwritten stack adds 20 before it.
TEST_F(BoardInitTest, ExitCases)
{
    struct row {
        const char *what;
        void (*change)();
        std::vector<int> errors;
        int warning;  // -1 none
        uint32_t appl_state;
    };
    const row rows[] = {
        {"main returned", [] { cfg()->__cfg_appl_state = 300; }, {14}, -1, 300},
        {"exception",
         [] {
             // Flag and address reappear in the warning text as 0x0005 and 0x00001234, padded to
             // four and eight digits.
             cfg()->__cfg_except_flag = 5;
             cfg()->__cfg_exc_addr = 0x1234;
         },
         {14}, 0, 320},
        {"stack overwritten",
         [] {
             // Zeroes the word at the stack bottom, by which the exit routine recognises an
             // overwritten stack.
             if (void *p = board::ptr(zk7310_stack_bottom, 4, board::WRITE))
                 store_be32(p, 0);
         },
         {20, 14}, -1, 310},
        {"during initialisation", [] { cfg()->__cfg_appl_state = 100; }, {14}, -1, 310},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        boot();
        cfg()->__cfg_appl_state = 200;
        r.change();
        exit_passes = 0;
        zk7310_exit_pass_hook_set(stop_after_3);
        msgs().clear();
        zk7310_exit();
        std::vector<int> errors;
        // -1 means no warning; 0 could not serve, because the exception warning itself has the
        // number 0.
        int warning = -1;
        for (const frame_msg &m : msgs()) {
            if (m.cls == MSG_MC_ERROR)
                errors.push_back(m.number);
            if (m.cls == MSG_MC_WARNING) {
                warning = m.number;
                EXPECT_EQ(m.text, "An exception(ID=0x0005) occured at address 0x00001234");
            }
        }
        EXPECT_EQ(errors, r.errors);
        EXPECT_EQ(warning, r.warning);
        EXPECT_EQ(uint32_t(cfg()->__cfg_appl_state), r.appl_state);
        TearDown();
    }
}

// Without the services there is no serving loop, so no pass hook is needed for the call to return,
// and neither message 14 nor a cause is sent.
TEST_F(BoardInitTest, ExitBeforeTheServicesOnlyNotesTheState)
{
    power_up();
    cfg()->__cfg_appl_state = 100;
    zk7310_exit();  // returns: nothing is up to serve the host with
    EXPECT_EQ(uint32_t(cfg()->__cfg_appl_state), uint32_t{ZK7310_APPL_ENDED_IN_INIT});
    EXPECT_TRUE(msgs().empty());
}

TEST_F(BoardInitTest, ExitAfterOvertemperaturePowersDown)
{
    boot();
    cfg()->__cfg_overtemp_flag = 1;
    EXPECT_THROW(zk7310_exit(), board_halted_frame);
    EXPECT_EQ(uint32_t(cfg()->__cfg_appl_state), uint32_t{ZK7310_APPL_ENDED_OVERTEMP});
}

TEST_F(BoardInitTest, ExitIsTheRegisteredExitRoutine)
{
    boot();
    exit_passes = 0;
    zk7310_exit_pass_hook_set(stop_after_3);
    EXPECT_BOARD_EXIT(board::board_exit(0), 0);
    EXPECT_TRUE(msg_seen(B, 14));
}

// ---- host reset and power-down ----

TEST_F(BoardInitTest, PowerDownFlashProtocol)
{
    struct row {
        const char *what;
        uint16_t recorder, step, flag;
        bool exits;
        uint16_t flag_after;
    };
    // Without a recorder the interrupt leaves flash alone. During a flash step it sets the exit
    // flag and returns, which leaves the exit to the background loop; between steps it exits
    // directly and the flag stays 0.
    const row rows[] = {
        {"no flight recorder", 0, 1, 0, false, 0},
        {"during a flash step: the loop ends", 1, 1, 0, false, 1},
        {"second interrupt during the same step", 1, 1, 1, false, 1},
        {"between steps: flash exit at once", 1, 0, 0, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        boot();
        ZkFlRecInitDone = r.recorder;
        ZKFlashStateMachineSafe = r.step;
        ZKFlashGlobalExitFlag = r.flag;
        neighbour_trace.clear();
        // Taken as a difference, since the count may already be above 0. One acknowledge is due in
        // each row, also where the handler leaves by an exception, so it has to come before the
        // flash exit.
        const uint64_t acks = board::intc_model_ack_count(ZK7310_LINE_POWER_DOWN);
        // Through the controller, as the board delivers it.
        board::intc_raise(ZK7310_LINE_POWER_DOWN);
        bool exited = false;
        try {
            // zk7310_init leaves interrupts off, so the raised line stays pending until this write
            // sets the enable bit and the handler runs inside it.
            board::msr_write(board::msr_read() | board::MSR_EE);
        } catch (const flash_exit_called &) {
            exited = true;
        }
        EXPECT_EQ(exited, r.exits);
        EXPECT_EQ(ZKFlashGlobalExitFlag, r.flag_after);
        EXPECT_EQ(board::intc_model_ack_count(ZK7310_LINE_POWER_DOWN) - acks, 1u);
        TearDown();
    }
}

TEST_F(BoardInitTest, HostResetMakesTheBoardSafe)
{
    boot();
    // A running watchdog is stopped by the protected control write.
    io_write32(ZK7310_WD_TIMEOUT, 100000);
    // The control register is protected, so the unlock word has to be written before it. The later
    // check for zero refused writes covers this sequence as well as the one the handler uses to
    // stop the watchdog.
    io_write32(ZK7310_WD_UNLOCK, WD_HW_UNLOCK_WORD);
    io_write32(ZK7310_WD_CONTROL, wd_ctrl_word(0xC));
    ASSERT_TRUE(board::wdg_model_running());
    cfg()->__cfg_zkqsx_flag = 1;
    board::sysctl_model_clear_log();
    neighbour_trace.clear();
    zk7310_isr_host_reset();
    EXPECT_FALSE(board::wdg_model_running());
    EXPECT_EQ(board::wdg_model_refused_writes(), 0u);
    EXPECT_EQ(uint32_t(cfg()->__cfg_cn_runstate), uint32_t{ZK7310_RUNSTATE_HOST_RESET});
    EXPECT_EQ(uint32_t(cfg()->__cfg_zkqsx_flag), 0u);
    EXPECT_EQ(board::sysctl_model_command_count(0x14), 1u);
    EXPECT_EQ(neighbour_trace, (std::vector<std::string>{"zkbrcu_board_reset"}));

    // With a flight recorder and no flash step, flash ends at once; the
    // board delivers it straight from the external interrupt entry.
    ZkFlRecInitDone = 1;
    // Wiped so that the value found at the end was written by the second interrupt, and before the
    // flash exit threw.
    cfg()->__cfg_cn_runstate = 0;
    board::intc_raise(ZK7310_LINE_HOST);
    EXPECT_THROW(board::msr_write(board::msr_read() | board::MSR_EE), flash_exit_called);
    EXPECT_EQ(uint32_t(cfg()->__cfg_cn_runstate), uint32_t{ZK7310_RUNSTATE_HOST_RESET});
}

// ---- small services ----

TEST_F(BoardInitTest, DataAcquisitionMemoryQueries)
{
    struct row {
        const char *what;
        uint32_t version, revision;
        zk7310_fw_version host_fw;
        uint32_t requested;  // CRVXII_8MB_DaqMem_Size
        uint32_t request;
        int message;         // -1 none
        bool exits;
        bool enabled;
    };
    // Message numbers tell the outcomes apart: 700 goes with a granted request, 800 and 900 leave
    // both outputs at 0 and continue, and 1110 ends the application for host firmware 4.4 even
    // with no request.
    const row rows[] = {
        {"1.23 with a request", 1, 23, {4, 6, 0, 0}, 0x800000, 1, 700, false, true},
        {"1.23 without a request", 1, 23, {4, 6, 0, 0}, 0x800000, 0, -1, false, true},
        {"host firmware 4.4 says why, even unrequested", 1, 23, {4, 4, 0, 0}, 0, 0, 1110, true, false},
        {"older generation", 1, 19, {4, 6, 0, 0}, 0x800000, 1, 900, false, false},
        {"1.21: less than requested", 1, 21, {4, 6, 0, 0}, 0x800000, 1, 800, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        boot_firmware_fixture fw;
        fw.version = r.version;
        fw.revision = r.revision;
        fw.host_fw = r.host_fw;
        boot(fw);
        CRVXII_8MB_DaqMem_Size = r.requested;
        msgs().clear();
        // Both start at 1, so a 0 afterwards was written by the call.
        uint32_t size = 1, enable = 1;
        if (r.exits) {
            EXPECT_BOARD_EXIT(zk7310_daq_pp_info_get(&size, &enable, r.request), 1);
        } else {
            zk7310_daq_pp_info_get(&size, &enable, r.request);
            EXPECT_EQ(enable != 0, r.enabled);
            EXPECT_EQ(size != 0, r.enabled);
        }
        if (r.message < 0)
            EXPECT_TRUE(msgs().empty());
        else
            EXPECT_TRUE(msg_seen(B, r.message));
        CRVXII_8MB_DaqMem_Size = 0;
        TearDown();
    }
}

TEST_F(BoardInitTest, PoolPointerGoesIntoDataAcquisitionMemory)
{
    boot();
    // Static, so the address written into board memory stays valid after the test returns.
    static uint32_t pool_word;
    zk7310_daq_pp_pool_ptr_set(&pool_word);
    // The pointer is stored big-endian, as a board address, in the first word of the area.
    EXPECT_EQ(load_be32(board::ptr(ZK7310_DAQMEM_NEW_BASE, 4)), board::addr(&pool_word));
    EXPECT_EQ(uint32_t(cfg()->__cfg_zkdaq_start_flag), uint32_t{ZK7310_ZKDAQ_START_FLAG});
}

TEST_F(BoardInitTest, WindowsAndCachePreload)
{
    power_up();
    // The old contents are 0x00FFFFFF and 0x22. The upper 15 bits are replaced by those of
    // 0x0E000006 and the low 17 are kept: 0x0E000000 | 0x0001FFFF = 0x0E01FFFF, and 0x0E000022 for
    // the second word. The 6 in the argument is dropped.
    zk7310_dbat2[0] = 0x0001FFFFu | 0x00FE0000u;
    zk7310_dbat2[1] = 0x00000022u;
    zk7310_set_dat2(0x0E000006u);
    EXPECT_EQ(zk7310_dbat2[0], 0x0E01FFFFu);
    EXPECT_EQ(zk7310_dbat2[1], 0x0E000022u);
    zk7310_set_dat3(0x16000006u);
    EXPECT_EQ(zk7310_dbat3[0], 0x16000000u);

    const uint32_t end = board::LOCAL_BASE + uint32_t(cfg()->__cfg_local_ram_size);
    EXPECT_EQ(zk7310_cache_load(end, 64), end) << "beyond local memory: nothing";
    // Counts words, not bytes: 16 bytes remain up to the end of local memory, so the 64 requested
    // bytes become 4 words.
    zk7310_cache_load_words = 0;
    EXPECT_EQ(zk7310_cache_load(end - 16, 64), end) << "cut at the end of local memory";
    EXPECT_EQ(zk7310_cache_load_words, 4u);
    // The second limit: even the largest length loads no more than the L2 cache holds, and the
    // returned end address shows the cut.
    const uint32_t l2 = cfg()->__cfg_l2_cache_size;
    EXPECT_EQ(zk7310_cache_load(board::LOCAL_BASE, 0xFFFFFFFFu), board::LOCAL_BASE + l2) << "cut to the L2 size";
}

TEST_F(BoardInitTest, SlaveBootFinished)
{
    power_up();
    cfg()->__cfg_slv_boot_flag = 1;
    EXPECT_EQ(zk7310_slv_boot_finished(), 0);
    EXPECT_EQ(uint32_t(cfg()->__cfg_slv_boot_flag), 0u);
}

TEST_F(BoardInitTest, BootFirmwareRevisionWord)
{
    // The major number is shifted left by 11 and the minor by 7: 3.10 gives 0x1800 + 0x500 =
    // 0x1D00, and 1.2 gives 0x800 + 0x100 = 0x0900.
    EXPECT_EQ(zk7310_fw_revision_word(3, 10), 0x1D00);
    EXPECT_EQ(zk7310_fw_revision_word(1, 2), 0x0900);
    // By the same rule 1.1 is 0x0880 and counts as old, while 2.0 is 0x1000 and does not; a higher
    // major number gives a larger word whatever the minor is, as long as the minor stays below 16.
    EXPECT_TRUE(zk7310_boot_fw_is_old(zk7310_fw_revision_word(1, 1)));
    EXPECT_FALSE(zk7310_boot_fw_is_old(zk7310_fw_revision_word(2, 0)));
}

}  // namespace

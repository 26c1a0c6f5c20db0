// Processor start-up: layout arithmetic, host memory sizing, progress codes,
// stack fill, memory checks, breakpoint arming; the runtime start-up.
#include <cstring>
#include <vector>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "frame/vectors.h"
#include "platform/intc_model.h"
#include "platform/sysctl_model.h"
#include "start/entry.h"
#include "start/runtime.h"
#include "start/startup.h"
#include "start_fixture.h"

namespace {

// ---- layout ----

TEST(StartupLayout, MemorySizesOfTheBoard)
{
    // Addresses here are offsets from the start of local memory. The stack starts at the highest
    // multiple of 16 below the memory size and spans 64 KB: 0x01000000 gives 0x00FFFFF0 and bottom
    // 0x00FEFFF0, while 0x00800007 gives 0x00800000 and 0x007F0000. The application heap ends 16
    // bytes under the bottom.
    struct row {
        zk7310_layout_in in;
        uint32_t end, sp, bottom, zk_start, zk_end, monitor, heap_start, heap_end;
        bool fits;
    };
    // Selectors 0 and 2 take 0x2000 off the program end, 1 does not. The board heap runs from that
    // end plus 16 to that end plus 0x10000, both rounded down to 16: 0x1FE000 gives 0x1FE010 to
    // 0x20E000, and 0x1FFFFF gives 0x200000 to 0x20FFF0.
    const row rows[] = {
        // 16 MB, loaded to RAM at 2 MB
        {{0x01000000, 0x00200000, 2, false},
         0x1FE000, 0x00FFFFF0, 0x00FEFFF0, 0x1FE010, 0x20E000, 0, 0x20E010, 0x00FEFFE0, true},
        // started from flash: no adjustment; upper byte of the end word dropped
        {{0x01000000, 0xAB1FFFFF, 1, false},
         0x1FFFFF, 0x00FFFFF0, 0x00FEFFF0, 0x200000, 0x20FFF0, 0, 0x210000, 0x00FEFFE0, true},
        // heap monitor: 256 KB between the board heap and the application heap
        {{0x01000000, 0x00200000, 2, true},
         0x1FE000, 0x00FFFFF0, 0x00FEFFF0, 0x1FE010, 0x20E000, 0x20E010, 0x24E010, 0x00FEFFE0, true},
        // 64 MB
        {{0x04000000, 0x00200000, 0, false},
         0x1FE000, 0x03FFFFF0, 0x03FEFFF0, 0x1FE010, 0x20E000, 0, 0x20E010, 0x03FEFFE0, true},
        // a local size that is no multiple of 16
        {{0x00800007, 0x00100000, 1, false},
         0x100000, 0x00800000, 0x007F0000, 0x100010, 0x110000, 0, 0x110010, 0x007EFFF0, true},
    };
    for (const row &r : rows) {
        const zk7310_layout l = zk7310_layout_compute(r.in);
        SCOPED_TRACE(testing::Message() << std::hex << r.in.local_ram_size << " " << r.in.end_of_prog);
        EXPECT_EQ(l.end_of_prog, r.end);
        EXPECT_EQ(l.stack_pointer_init, r.sp);
        EXPECT_EQ(l.stack_bottom, r.bottom);
        EXPECT_EQ(l.zk_heap_start, r.zk_start);
        EXPECT_EQ(l.zk_heap_end, r.zk_end);
        EXPECT_EQ(l.heap_monitor, r.monitor);
        EXPECT_EQ(l.heap_start, r.heap_start);
        EXPECT_EQ(l.heap_end, r.heap_end);
        EXPECT_EQ(l.fits, r.fits);
        if (!r.in.heap_monitor) {
            EXPECT_EQ(l.heap_start, l.zk_heap_end + 16);
        }
    }
}

TEST(StartupLayout, LocalCheckCoversHeapMonitorAndStack)
{
    struct row {
        uint32_t local, end, sel;
        bool monitor, fits;
    };
    // In the second row the stack bottom is 0x207FF0, so the heap would end at 0x207FE0, below its
    // start at 0x20E010. With 0x00220000 it runs from 0x20E010 to 0x20FFE0. The last row tries the
    // arithmetic at the top of the 32-bit range.
    const row rows[] = {
        {0x0020E000, 0x00200000, 2, false, false},  // end + 64 KB beyond local memory (the board's own check)
        {0x00218000, 0x00200000, 2, false, false},  // passes that check, but the stack overlaps the board heap
        {0x00220000, 0x00200000, 2, false, true},   // 8 KB of application heap left
        {0x00240000, 0x00200000, 2, false, true},
        {0x00240000, 0x00200000, 2, true, false},   // the monitor area does not fit
        {0x01000000, 0x00001000, 2, false, false},  // RAM program smaller than the adjustment
        {0x00000000, 0x00200000, 1, false, false},  // no local memory
        {0xFFFFFFFF, 0x00200000, 1, false, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(zk7310_layout_compute({r.local, r.end, r.sel, r.monitor}).fits, r.fits)
            << std::hex << r.local << " " << r.end << " monitor " << r.monitor;
}

TEST(StartupHostMemory, SizingByGenerationAndDataAcquisitionRequest)
{
    struct row {
        zk7310_hostmem_in in;
        uint32_t host, daq;
        bool written, fits;
    };
    // Global memory ends at 0x03000000 + 0x00600000 = 0x03600000. Newer boards lose the last
    // 0x200000, so from 0x03200000 they get 0x200000, while 1.19 gets 0x400000. A request comes
    // out of what is left: 0x100000 leaves 0x100000, and 0x800000 takes the whole 0x200000 and
    // leaves 0.
    const uint32_t g = 0x00600000, start = 0x03200000;  // host memory from 2 MB into 6 MB
    const row rows[] = {
        {{g, start, 1, 23, 0}, 0x200000, 0, false, true},         // newer: last 2 MB reserved
        {{g, start, 1, 21, 0}, 0x200000, 0, true, true},          // 1.21 asking nothing
        {{g, start, 1, 21, 0x100000}, 0x100000, 0x100000, true, true},
        {{g, start, 1, 20, 0x800000}, 0, 0x200000, true, true},   // request cut to what is there
        {{g, start, 1, 19, 0x100000}, 0x400000, 0, false, true},  // older: nothing reserved, no DAQ
        {{g, start, 2, 0, 0}, 0x200000, 0, false, true},
        {{g, 0x03500000, 1, 23, 0}, 0, 0, false, false},          // starts in the reserved end
        {{g, 0x035FFFFF, 1, 19, 0}, 0, 0, false, false},          // the board's own check
        {{g, 0x035FFFFE, 1, 19, 0}, 2, 0, false, true},
        {{g, 0x02FFFFF0, 1, 23, 0}, 0, 0, false, false},          // below global memory
        {{g, 0x03600000, 1, 23, 0}, 0, 0, false, false},
    };
    for (const row &r : rows) {
        const zk7310_hostmem h = zk7310_hostmem_compute(r.in);
        SCOPED_TRACE(testing::Message() << std::hex << r.in.hostmem_start << " " << r.in.version << "." << std::dec
                                        << r.in.revision);
        EXPECT_EQ(h.hostmem_size, r.host);
        EXPECT_EQ(h.daqmem_size, r.daq);
        // True in the 1.20 and 1.21 rows even where the size is 0: there a zero is a result, not
        // the absence of one.
        EXPECT_EQ(h.daq_written, r.written);
        EXPECT_EQ(h.fits, r.fits);
    }
}

// ---- the start-up on a board ----

// System controller that echoes each command a few polls later.
struct sysctrl_fake {
    uint16_t reg = 0;
    uint16_t pending = 0;
    int delay = 0;
    std::vector<uint16_t> writes;
};
// Shared by both register callbacks and the tests. StartupTest::SetUp resets it so that no pending
// echo or recorded write reaches the next test.
sysctrl_fake sysctrl;

uint32_t sysctrl_read(void *, uint32_t, unsigned)
{
    // Counts reads: after a write sets the delay to 3, two reads still return the old value and
    // the third returns the new one.
    if (sysctrl.delay > 0 && --sysctrl.delay == 0)
        sysctrl.reg = sysctrl.pending;
    return sysctrl.reg;
}

void sysctrl_write(void *, uint32_t, uint32_t v, unsigned)
{
    // Each write is recorded, but only the newest is pending: writing before the previous echo
    // replaces it and restarts the count.
    sysctrl.writes.push_back(static_cast<uint16_t>(v));
    sysctrl.pending = static_cast<uint16_t>(v);
    sysctrl.delay = 3;
}

std::vector<uint32_t> progress;
void note_progress(uint32_t code) { progress.push_back(code); }

std::vector<uint32_t> cache_loads;
uint32_t fake_cache_load(uint32_t start, uint32_t length)
{
    // One call adds two entries, start then length, so a single preload gives a vector of two
    // elements.
    cache_loads.push_back(start);
    cache_loads.push_back(length);
    return start;
}

class StartupTest : public StartTest {
protected:
    void SetUp() override
    {
        // The base goes first because it clears the progress hook and resets the links; hooks
        // installed earlier would be lost.
        StartTest::SetUp();
        sysctrl = {};
        progress.clear();
        cache_loads.clear();
        zk7310_progress_hook_set(note_progress);
        zk7310_links.cache_load = fake_cache_load;
    }
    void TearDown() override
    {
        // The start-up moves the heap to the layout it computed, and the base fixture does not put
        // back the monitor switch, so both are restored here.
        zk7310_app_heap_mon_on_off = 0;
        heap_setup(heap_layout_default());
        StartTest::TearDown();
    }
    // Unlike boot, leaves heaps, vector tables and processor entries alone, because the start-up
    // under test has to set them up.
    void firmware(boot_firmware_fixture fw = {})
    {
        fw.apply();
        board::io_map(ZK7310_SYSCTRL_CMD, 2, {"sysctrl", sysctrl_read, sysctrl_write, nullptr});
    }
    zk7310_cfg *cfg() { return zk7310_cfg_block(); }
    static uint32_t word(uint32_t a) { return load_be32(board::ptr(a, 4)); }
};

// The codes of a start-up that runs to its end. A halted one shows a leading part of this list
// followed by its failure code.
const std::vector<uint32_t> all_codes = {14, 15, 16, 17, 18, 19, 20, 21, 22};

TEST_F(StartupTest, ProgressCodesInOrderAndTheBoardLeftBehind)
{
    firmware();
    // Passes no handler, while the checks below expect default_int_handler, which the start-up
    // itself has to put in.
    zk7310_vector_tables_init(nullptr);
    zk7310_go_startup();

    EXPECT_EQ(progress, all_codes);
    EXPECT_EQ(cfg()->__cfg_comm_flag, 22u);
    // The fake records writes only, so the polling between the two commands and their closing
    // zeros does not appear here.
    EXPECT_EQ(sysctrl.writes, (std::vector<uint16_t>{0x6200, 0, 0x6000, 0}));
    EXPECT_EQ(zk7310_spr_hid0 & HID0_EMCP, HID0_EMCP);

    // interrupt controller quiet, tables filled, entries in place
    EXPECT_EQ(board::intc_model_mask(), 0xFFFFFFFFu);
    EXPECT_EQ(board::intc_model_smi_select(), 0u);
    for (unsigned i = 0; i < ZK7310_VEC_LINES; i++)
        EXPECT_EQ(VecTable[i], default_int_handler) << i;
    EXPECT_EQ(SmiTable[0], default_int_handler);
    EXPECT_EQ(board::cpu_entry(board::vector::external), ext_int);
    EXPECT_EQ(board::cpu_entry(board::vector::decrementer), dec_int);
    EXPECT_EQ(board::cpu_entry(board::vector::machine_check), machine_check_int);

    // 64 MB of local memory, a program of 2 MB loaded to RAM
    const uint32_t L = board::LOCAL_BASE;
    EXPECT_EQ(cfg()->__cfg_stacksize, 0x10000u);
    // These are the offsets of the 64 MB layout row with the local base added. The program end in
    // the configuration block stays a plain offset, so it is compared without L.
    EXPECT_EQ(zk7310_stack_pointer_init, L + 0x03FFFFF0);
    EXPECT_EQ(zk7310_stack_bottom, L + 0x03FEFFF0);
    EXPECT_EQ(cfg()->__cfg_end_of_prog, 0x1FE000u);
    EXPECT_EQ(_ZK_HEAP_START, L + 0x1FE010);
    EXPECT_EQ(_ZK_HEAP_END, L + 0x20E000);
    EXPECT_EQ(_HEAP_START, L + 0x20E010);
    EXPECT_EQ(_HEAP_END, L + 0x03FEFFE0);
    EXPECT_EQ(zk7310_fse_heap_usage_data, nullptr);
    EXPECT_EQ(cfg()->__cfg_hostmem_size, 0x200000u);

    // the stack holds "STAC" word by word, each written through
    const uint8_t *bottom = static_cast<const uint8_t *>(board::ptr(zk7310_stack_bottom, 4));
    EXPECT_EQ(std::memcmp(bottom, "STAC", 4), 0);
    // ASSERT stops at the first wrong word instead of reporting up to 16384. The flush count
    // starts at 0 in SetUp, so it must come out as one flush per word with none from elsewhere.
    for (uint32_t off = 0; off < ZK7310_STACK_SIZE; off += 4)
        ASSERT_EQ(word(zk7310_stack_bottom + off), ZK7310_STACK_FILL) << off;
    EXPECT_EQ(zk7310_dcache_flush_count, ZK7310_STACK_SIZE / 4);

    // the cache preload from local memory's start, and the heap works
    EXPECT_EQ(cache_loads, (std::vector<uint32_t>{L, 0xFFFFFFFFu}));
    // A block inside the published bounds shows that the allocator works on the computed layout.
    void *p = board_malloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(board::addr(p), _HEAP_START);
    EXPECT_LT(board::addr(p), _HEAP_END);
}

TEST_F(StartupTest, HandShakeWithTheSystemControllerModel)
{
    boot_firmware_fixture fw;
    // Applied directly, since firmware() would map the simple fake on the register that the model
    // has to serve.
    fw.apply();
    board::sysctl_model_install();
    board::sysctl_model_set_delays(5, 5);
    zk7310_go_startup();
    EXPECT_TRUE(board::sysctl_model_handshake_done());
    EXPECT_EQ(board::sysctl_model_violations(), 0u);
    EXPECT_TRUE(board::sysctl_model_idle());
    EXPECT_EQ(progress, all_codes);
}

TEST_F(StartupTest, HeapMonitorAreaIsPlacedAndCleared)
{
    boot_firmware_fixture fw;
    fw.local_ram_size = 0x01000000;
    firmware(fw);
    // Memory starts zeroed, so without this fill the check for 0 below would pass even if nothing
    // had been cleared.
    std::memset(board::ptr(board::LOCAL_BASE + 0x20E010, 16, board::WRITE), 0xEE, 16);
    // Must be set before the start-up, as the layout depends on it: the monitor area at 0x20E010
    // pushes the heap start up by 0x40000 to 0x24E010.
    zk7310_app_heap_mon_on_off = HEAP_MON_ENABLE;
    zk7310_go_startup();
    EXPECT_EQ(board::addr(zk7310_fse_heap_usage_data), board::LOCAL_BASE + 0x20E010);
    EXPECT_EQ(zk7310_fse_heap_usage_data[0], 0u);
    EXPECT_EQ(_HEAP_START, board::LOCAL_BASE + 0x24E010);
    EXPECT_EQ(_HEAP_END, board::LOCAL_BASE + 0x00FEFFE0);
}

TEST_F(StartupTest, MemoryChecksHaltWithTheirCodes)
{
    struct row {
        uint32_t local, hostmem_start, code;
    };
    const row rows[] = {
        {0x00218000, 0x03200000, 242},   // stack over the board heap
        {0x08000000, 0x03200000, 242},   // more local memory than the board has
        {0x01000000, 0x03500000, 241},   // host memory in the reserved end
        {0x01000000, 0x02F00000, 241},   // host memory below global memory
    };
    for (const row &r : rows) {
        progress.clear();
        boot_firmware_fixture fw;
        fw.local_ram_size = r.local;
        fw.hostmem_start = r.hostmem_start;
        firmware(fw);
        EXPECT_BOARD_HALT(zk7310_go_startup());
        EXPECT_EQ(cfg()->__cfg_comm_flag, r.code) << r.local;
        // Local memory is checked after code 19, so 242 follows six codes (14 to 19). Host memory
        // is checked one step later, so 241 follows seven (14 to 20).
        std::vector<uint32_t> expected(all_codes.begin(), all_codes.begin() + (r.code == 242 ? 6 : 7));
        expected.push_back(r.code);
        EXPECT_EQ(progress, expected) << r.local;
    }
}

TEST_F(StartupTest, OlderBoardsWithoutCachePreload)
{
    boot_firmware_fixture fw;
    fw.revision = 7;
    firmware(fw);
    zk7310_go_startup();
    EXPECT_TRUE(cache_loads.empty());
    EXPECT_EQ(cfg()->__cfg_hostmem_size, 0x400000u);  // nothing reserved on the older generation
}

TEST_F(StartupTest, DataAcquisitionMemoryOnBoardsOfRevisionTwentyOne)
{
    boot_firmware_fixture fw;
    fw.revision = 21;
    firmware(fw);
    // Written after firmware(), which lays down the configuration block. The start-up must replace
    // this leftover with the computed size, 0.
    cfg()->__cfg_zkdaqmem_size = 0x1234;
    zk7310_go_startup();
    EXPECT_EQ(cfg()->__cfg_zkdaqmem_size, 0u);
    EXPECT_EQ(cfg()->__cfg_hostmem_start + cfg()->__cfg_hostmem_size, 0x03600000u - 0x200000u);
}

void write_code_word(const char *text)
{
    // Copies 16 bytes without the terminator, which fills the four words of the field in the byte
    // order of the text.
    std::memcpy(static_cast<void *>(zk7310_cfg_block()->__cfg_kw_iabr), text, 16);
}

TEST_F(StartupTest, BreakpointArmsOnceWithTheFullCodeWord)
{
    firmware();
    write_code_word(ZK7310_IABR_CODE_WORD);
    cfg()->__cfg_iabr = 0x00012340;
    zk7310_go_startup();
    // Arming sets the two low bits of the configured address: 0x00012340 becomes 0x00012343.
    EXPECT_EQ(zk7310_spr_iabr, 0x00012343u);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(cfg()->__cfg_kw_iabr[i], ZK7310_IABR_KEEP_WORD);
    // Cleared so that a second arming would show in the register.
    zk7310_spr_iabr = 0;
    EXPECT_FALSE(zk7310_iabr_arm());  // consumed
    EXPECT_EQ(zk7310_spr_iabr, 0u);
}

TEST_F(StartupTest, PartialCodeWordIsConsumedAsFarAsItMatched)
{
    char partial[17];
    std::memcpy(partial, ZK7310_IABR_CODE_WORD, 17);
    // Byte 9 lies in the third word (bytes 8 to 11). Matching goes word by word and replaces each
    // match, so the first two words are consumed before the third stops it, and the fourth stays
    // although it is unchanged.
    partial[9] ^= 0x20;  // third word differs
    write_code_word(partial);
    cfg()->__cfg_iabr = 0x00012340;
    EXPECT_FALSE(zk7310_iabr_arm());
    EXPECT_EQ(zk7310_spr_iabr, 0u);
    EXPECT_EQ(cfg()->__cfg_kw_iabr[0], ZK7310_IABR_KEEP_WORD);
    EXPECT_EQ(cfg()->__cfg_kw_iabr[1], ZK7310_IABR_KEEP_WORD);
    EXPECT_EQ(cfg()->__cfg_kw_iabr[2], load_be32(partial + 8));
    EXPECT_EQ(cfg()->__cfg_kw_iabr[3], load_be32(partial + 12));
}

// ---- runtime start-up ----

double relative_stack_in_main;
int seen_argc;
char **seen_argv;

int app_main(int ac, char **av, char **)
{
    // Measured inside main because the figure depends on the stack in use at the moment of the
    // call.
    relative_stack_in_main = ppc_available_relative_stack_size_get();
    seen_argc = ac;
    seen_argv = av;
    EXPECT_EQ(zk7310_cfg_block()->__cfg_config_version_appl, 0x00020001u);
    return 7;
}

TEST_F(StartupTest, MainRunsAfterTheStartupAndItsResultEndsTheImage)
{
    firmware();
    // The value app_main returns becomes the exit status. The exit hook throws, so the checks
    // below read what the run left in the globals and the configuration block.
    EXPECT_BOARD_EXIT(zk_board_startup(app_main), 7);
    EXPECT_EQ(cfg()->__cfg_appl_state, ZK7310_APPL_MAIN_RETURNED);
    EXPECT_EQ(seen_argc, 0);
    EXPECT_EQ(seen_argv[0], nullptr);
    EXPECT_GT(relative_stack_in_main, 0.9);
    EXPECT_LE(relative_stack_in_main, 1.0);
}

// failing_copy takes no arguments, so each row hands it its reason through this variable.
int copy_fails_with;
int failing_copy() { return copy_fails_with; }
int never_called(int, char **, char **)
{
    ADD_FAILURE() << "main ran after a failed data copy";
    return 0;
}

TEST_F(StartupTest, FailedDataCopyIsReportedOnTheErrorStream)
{
    struct row {
        int reason;
        const char *text;
    };
    const row rows[] = {
        {1, "Data initialization failed - No starting point\n"},
        {2, "Data initialization failed - Unknown operation\n"},
        {5, "Data initialization failed - No end mark\n"},
    };
    for (const row &r : rows) {
        copy_fails_with = r.reason;
        zk_runtime_data_copy = failing_copy;
        // Capture has to begin before the call that prints. The macro catches the thrown exit, so
        // each round still reaches the line that ends the capture.
        testing::internal::CaptureStderr();
        EXPECT_BOARD_EXIT(_ZK_START(never_called), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text);
    }
    // Puts back a copy that reports success (0), so that a later test can get past this step to
    // its main.
    zk_runtime_data_copy = [] { return 0; };
}

}  // namespace

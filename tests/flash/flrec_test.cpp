#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "flash/zkflash_chain.h"
#include "flash/zkflrec.h"
#include "flash_fixture.h"
#include "kernel/ts.h"
#include "pctools/flrec_reader.h"
#include "pctools/zkhost_watch.h"

namespace {

// The block, a page-aligned place four pages before its end, its pages (2047 of 256 KB).
constexpr uint32_t REC_BLOCK = ZKFLASH_BLOCK_SIZE, REC_NEAR_END = REC_BLOCK - 0x200,
                   REC_PAGES = (REC_BLOCK - ZKFLASH_DATA_START) / ZKFLASH_PAGE_BYTES;

class FlrecTest : public FlashTest {
protected:
    void SetUp() override
    {
        FlashTest::SetUp();
        set_revision(23);
        format_free();
        zk7310_cfg_section->__cfg_sel_flag = 1;
        zkflrec_forget();
        zkflash_init(&zk7310_flash_handle);
    }

    // The background loop: passes 50 µs apart until the machine is idle.
    static void settle()
    {
        for (int i = 0; i < 200000 && (ZKFlashState != 1 || ZKFlashCommandRequest); i++) {
            zkflash_background_service();
            board::time_advance(board::time_rate() / 20000);
        }
    }

    static uint32_t head() { return zk7310_flash_handle.head_block; }
    static uint32_t data() { return zk7310_flash_handle.data_block[4]; }
    static uint32_t page_word(unsigned i)
    {
        const zkflash_flrec_state &s = ZKFlRecStateHandle;
        return load_be32(s.page_buffers + s.fill_index * 32 + i);
    }

    // A restart of the image: new devices state, new RAM, the scan, the recorder.
    static void restart()
    {
        board::flash_model_power_restore();
        zkflash_command_forget();
        zkflrec_forget();
        zk7310_flash_handle = zkflash_handle{};
        zkflash_init(&zk7310_flash_handle);
    }

    // The recorder's blocks in chain order.
    static std::vector<uint32_t> chain()
    {
        std::vector<uint32_t> b;
        for (uint32_t at = data(); at != ZKFLASH_NONE && b.size() < ZKFLASH_BLOCKS;
             at = zkflash_header_read(at).w[ZKFLASH_W_NEXT])
            b.push_back(at);
        return b;
    }
    // An earlier run's records, put into flash past the devices: value
    // records of variable `ix` (value = their position) in [from, to).
    static void fill(uint32_t block, uint32_t from, uint32_t to, uint16_t ix)
    {
        for (uint32_t off = from; off < to; off += 8) {
            board::flash_model_poke32(block + off, off);
            board::flash_model_poke32(block + off + 4, uint32_t(ix) << 24);
        }
    }
    // Power goes: the exit road writes the open page; the supply holds
    // while the flash has work, as the image's does.
    static void power_down()
    {
        exit_ends_when_idle();
        try {
            zkflash_exit();
        } catch (int) {
        }
        settle();
    }

    // zkflash_exit's endless loop ends (throws 1) once the flash is idle,
    // or once the supply is gone: nothing the driver does after that
    // reaches the flash (a ring's driver would go on for the whole bound).
    static void exit_ends_when_idle()
    {
        static int passes;
        passes = 0;
        zkflash_exit_pass_set([] {
            board::time_advance(board::time_rate() / 20000);
            if (!zkflash_busy() || board::flash_model_power_lost() || ++passes > 200000)
                throw 1;
        });
    }

    // A ring of 4 blocks restarted over an earlier run's records: block k
    // of the chain written up to `ends[k]` (0 none). Variable 1 is `ix`.
    static std::vector<uint32_t> ring_restart(uint16_t &ix, const std::array<uint32_t, 4> &ends)
    {
        zkflrec_initialize(1, 4);
        zkflrec_add_variable("speed", 1, &ix);
        const std::vector<uint32_t> b = chain();
        for (unsigned k = 0; k < 4; k++)
            fill(b[k], 0x80, ends[k] ? ends[k] : 0x80, ix);
        restart();
        zkflrec_initialize(1, 4);
        return b;
    }

    // The values of variable `ix` in a block of this run; past its records
    // the block must be erased (no old data left).
    static std::vector<int> new_records(uint32_t block, uint16_t ix)
    {
        std::vector<int> v;
        uint32_t off = 0x80;
        for (; off < REC_BLOCK; off += 8) {
            const uint32_t w0 = board::flash_model_peek32(block + off), w1 = board::flash_model_peek32(block + off + 4);
            if (w0 == 0xFFFFFFFFu && w1 == 0xFFFFFFFFu)
                break;
            if ((w1 >> 24) == ix)
                v.push_back(int(w0));
        }
        for (; off < REC_BLOCK; off += 4)
            if (board::flash_model_peek32(block + off) != 0xFFFFFFFFu) {
                ADD_FAILURE() << "old data at offset " << off;
                break;
            }
        return v;
    }

    struct outcome {
        int stored = 0, failed = 0, other = 0;
        uint16_t last = 0;  // the last result that was not "stored"
        std::vector<int> kept;  // the values stored
        // Counts the result of writing `value`.
        void take(uint16_t rc, int value)
        {
            if (rc == ZKFLREC_STORED)
                stored++, kept.push_back(value);
            else if (rc == ZKFLASH_ERR_TIMEOUT)
                failed++;
            else
                other++, last = rc;
        }
    };
    // `n` values 1..n, the background loop settled after each.
    static outcome record(uint16_t ix, int n, int first = 1)
    {
        outcome o;
        for (int i = 0; i < n; i++) {
            o.take(zkflrec_write_int32(ix, first + i), first + i);
            settle();
        }
        return o;
    }
    // A value written and when: seconds since the recorder's time
    // reference, and the write's result.
    struct written {
        int value;
        double t;
        uint16_t rc;
    };
    static double since_start()
    {
        return ts_time_read() - (double(ZKFlRecInitTbStamp.hi) * 4294967296.0 + ZKFlRecInitTbStamp.lo) * 80e-9;
    }
    // `n` values from `first`, 1 ms apart, the background loop settled
    // after each; `between(i)` runs before the i-th write. From write
    // `burst_from` on, it settles only after every `burst`-th (tasks that
    // write faster than the flash: several pages queued at once).
    template <class Between>
    static std::vector<written> record_timed(uint16_t ix, int n, int first, Between between, int burst_from = 0,
                                             int burst = 1)
    {
        std::vector<written> w;
        for (int i = 0; i < n; i++) {
            between(i);
            board::time_advance(board::time_rate() / 1000);
            const double t = since_start();
            w.push_back({first + i, t, zkflrec_write_int32(ix, first + i)});
            if (i < burst_from || (i - burst_from + 1) % burst == 0 || i == n - 1)
                settle();
        }
        return w;
    }
    static std::vector<written> record_timed(uint16_t ix, int n, int first = 1)
    {
        return record_timed(ix, n, first, [](int) {});
    }

    static bool page_erased(uint32_t at)
    {
        for (uint32_t w = 0; w < 128; w += 4)
            if (board::flash_model_peek32(at + w) != 0xFFFFFFFFu)
                return false;
        return true;
    }

    // No page inside the written data of the recorder's blocks reads as erased.
    static void expect_no_hole()
    {
        for (uint32_t b : chain()) {
            uint32_t end = REC_BLOCK;
            while (end > 0x80 && page_erased(b + end - 0x80))
                end -= 0x80;
            for (uint32_t off = 0x80; off < end; off += 0x80)
                ASSERT_FALSE(page_erased(b + off)) << "a hole at offset " << off;
        }
    }

    // As expect_run for a recording a power cut ended: the values written
    // after the last one shown never reached the flash. Gives the number
    // of values shown.
    static size_t expect_run_until_cut(const hostlink::flrec_data &d, unsigned run, uint16_t ix,
                                       const std::vector<written> &w)
    {
        int last = 0;
        for (const hostlink::flrec_sample &x : d.samples)
            if (x.run == run && x.index == ix)
                last = int32_t(x.raw);
        std::vector<written> upto;
        for (const written &x : w)
            if (x.value <= last)
                upto.push_back(x);
        size_t shown = 0;
        for (const hostlink::flrec_sample &x : d.samples)
            shown += x.run == run && x.index == ix;
        expect_run(d, run, ix, upto);
        return shown;
    }

    // The next program of every lane fails.
    static void fail_every_lane_once()
    {
        for (unsigned k = 0; k < 4; k++)
            board::flash_model_fail_program(k, 1);
    }

    // A recorder of `mode` started on a cleared flash: its variable's index.
    static uint16_t fresh_recorder(uint16_t mode)
    {
        board::flash_model_factory_clear();
        restart();
        uint16_t ix = 0;
        zkflrec_initialize(mode, 4);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_start();
        return ix;
    }

    // A linear recorder with variable `name` that recorded 1..n and powered down.
    static uint16_t recorded(const char *name, int n)
    {
        uint16_t ix = 0;
        zkflrec_initialize(0, 4);
        zkflrec_add_variable(name, 1, &ix);
        zkflrec_start();
        record(ix, n);
        power_down();
        return ix;
    }
    static hostlink::flrec_data decode()
    {
        hostlink::flrec_data d;
        std::string error;
        EXPECT_TRUE(hostlink::flrec_decode(board::flash_model_view(), board::FLASH_SIZE, d, error)) << error;
        return d;
    }
    // Run `run` as the PC tool reads it against what was written: every
    // value shown was stored (result 0), in order, at its time; every
    // stored value not shown is counted in a lost-records marker. Gives the
    // number of records the markers count.
    static uint32_t expect_run(const hostlink::flrec_data &d, unsigned run, uint16_t ix, const std::vector<written> &w)
    {
        const run_view v = walk_run(d, run, ix, w);
        EXPECT_EQ(v.bad, "");
        EXPECT_EQ(v.bad_time, "");
        const size_t stored = size_t(std::count_if(w.begin(), w.end(), [](const written &x) { return x.rc == 0; }));
        EXPECT_GE(v.lost + v.shown, stored) << "run " << run << ": stored values neither shown nor counted lost";
        return v.lost;
    }

    // Run `run` as the PC tool reads it, each value shown matched in order
    // against what was written: the first one that was not (another
    // variable, never written, not stored, out of order) ends the walk in
    // `bad`; the first shown at another time is `bad_time`.
    struct run_view {
        size_t shown = 0;
        uint32_t lost = 0;  // records the markers count
        int last = 0;       // the last value shown
        std::string bad, bad_time;
    };
    static run_view walk_run(const hostlink::flrec_data &d, unsigned run, uint16_t ix, const std::vector<written> &w)
    {
        run_view v;
        size_t next = 0;
        for (const hostlink::flrec_sample &x : d.samples) {
            if (x.run != run)
                continue;
            // A marker's seconds too are those of its ticks (which the CSV shows).
            if (x.time != (double(x.ticks_hi) * 4294967296.0 + double(x.ticks_low)) * 80e-9 && v.bad_time.empty())
                v.bad_time = "a sample at " + std::to_string(x.time) + " s whose ticks say otherwise";
            if (x.index == 0) {
                v.lost += x.raw;
                continue;
            }
            const int value = int32_t(x.raw);
            while (next < w.size() && w[next].value != value)
                next++;
            if (x.index != ix || next == w.size() || w[next].rc != ZKFLREC_STORED) {
                v.bad = "run " + std::to_string(run) + " shows " + std::to_string(value) + " of variable " +
                        std::to_string(x.index) + ": not written, not stored, or out of order";
                return v;
            }
            if (std::abs(x.time - w[next].t) > 20e-6 && v.bad_time.empty())
                v.bad_time = "value " + std::to_string(value) + " at " + std::to_string(x.time) + " s, written at " +
                             std::to_string(w[next].t) + " s";
            v.last = value;
            next++;
            v.shown++;
        }
        return v;
    }
    // The flash as the PC tool reads it: the newest run's values of `ix`.
    static run_view newest_run(uint16_t ix, const std::vector<written> &w)
    {
        const hostlink::flrec_data d = decode();
        unsigned run = 0;
        for (const hostlink::flrec_sample &x : d.samples)
            run = std::max(run, x.run);
        return walk_run(d, run, ix, w);
    }
};

// Fatal set-up errors: what the test does, message number.
struct fatal_case {
    const char *what;
    uint16_t mode, blocks;
    int number;
};

class FlrecFatal : public FlrecTest, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(FlrecFatal, EndsTheImage)
{
    const fatal_case c = GetParam();
    if (std::string(c.what) == "old layout")
        board::flash_model_poke32(ZKFLASH_MANAGED_START, ZKFLREC_MAGIC);
    EXPECT_BOARD_EXIT(zkflrec_initialize(c.mode, c.blocks), 1);
    EXPECT_TRUE(msg_capture::has(c.number)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecFatal,
                         ::testing::Values(fatal_case{"mode", 2, 4, 501}, fatal_case{"three blocks", 0, 3, 506},
                                           fatal_case{"old layout", 0, 4, 504}));

TEST_F(FlrecTest, InitialisesOnceAndRefusesMixedModes)
{
    zkflrec_initialize(0, 4);
    EXPECT_EQ(ZkFlRecInitDone, 1);
    ASSERT_NE(head(), ZKFLASH_NONE);
    ASSERT_NE(data(), ZKFLASH_NONE);
    EXPECT_EQ(board::flash_model_peek32(head() + ZKFLASH_FLREC_HEADER), ZKFLREC_MAGIC);
    EXPECT_EQ(board::flash_model_peek32(head() + ZKFLASH_FLREC_HEADER + 4), head() + ZKFLREC_TABLE);
    EXPECT_EQ(board::flash_model_peek32(head() + ZKFLASH_FLREC_HEADER + 8), data());
    EXPECT_EQ(board::flash_model_peek32(head() + ZKFLASH_FLREC_HEADER + 36), ZKFLREC_VERSION);
    EXPECT_EQ(ZKFlRecStateHandle.blocks, 4u);
    const uint32_t free_before = zk7310_flash_handle.free_count;
    zkflrec_initialize(1, 9);
    EXPECT_EQ(zk7310_flash_handle.free_count, free_before) << "a second call does nothing";

    restart();
    EXPECT_BOARD_EXIT(zkflrec_initialize(1, 4), 1);
    EXPECT_TRUE(msg_capture::has(502));
}

TEST_F(FlrecTest, ForeignHeaderContentsAreNotTrusted)
{
    zkflrec_initialize(0, 4);
    restart();
    board::flash_model_poke32(head() + ZKFLASH_FLREC_HEADER, 0x12345678u);
    EXPECT_BOARD_EXIT(zkflrec_initialize(0, 4), 1);
    EXPECT_TRUE(msg_capture::has(505));
}

TEST_F(FlrecTest, VariablesKeepTheirIndices)
{
    zkflrec_initialize(0, 4);
    uint16_t a = 0, b = 0, again = 0;
    EXPECT_EQ(zkflrec_add_variable("speed", 1, &a), 0);
    EXPECT_EQ(zkflrec_add_variable("lane.offset", 2, &b), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(zkflrec_add_variable("speed", 1, &again), 4);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(ZKFlRecStateHandle.write_load, 6u);
    EXPECT_BOARD_EXIT(zkflrec_add_variable("speed", 2, &again), 1);
    EXPECT_TRUE(msg_capture::has(503));

    const std::string long_name(130, 'x');
    uint16_t c = 0;
    EXPECT_EQ(zkflrec_add_variable(long_name.c_str(), 1, &c), 0);
    const uint32_t entry = head() + ZKFLREC_TABLE + (c - 1u) * 128u;
    EXPECT_EQ(board::flash_model_peek16(entry + 4), uint16_t(c | 1 << 8));
    std::string stored;
    for (uint32_t k = 0; k < 122; k++) {
        const uint16_t hw = board::flash_model_peek16(entry + 6 + (k & ~1u));
        const char ch = char(k & 1 ? hw : hw >> 8);
        if (!ch)
            break;
        stored += ch;
    }
    EXPECT_EQ(stored, std::string(121, 'x'));

    for (int i = 4; i <= int(ZKFLREC_VARIABLES); i++) {
        uint16_t ix;
        ASSERT_EQ(zkflrec_add_variable(("v" + std::to_string(i)).c_str(), 1, &ix), 0);
    }
    uint16_t full = 99;
    EXPECT_EQ(zkflrec_add_variable("one too many", 1, &full), 3);
    EXPECT_EQ(full, 0);
}

TEST_F(FlrecTest, FirstWriteStoresTheStartUpRecordFirst)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    board::time_advance(board::time_rate() / 1000);  // 1 ms
    EXPECT_EQ(zkflrec_write_int32(ix, 1234), ZKFLREC_STORED);
    EXPECT_EQ(page_word(1) >> 24, 0xFBu);
    EXPECT_EQ(page_word(2), 1234u);
    EXPECT_EQ(page_word(3) >> 24, ix);
    EXPECT_GE(page_word(3) & 0xFFFFFF, uint32_t(0.001 / 80e-9) >> 7) << "at least the 1 ms since the start";
    EXPECT_LE(page_word(3) & 0xFFFFFF, uint32_t(0.002 / 80e-9) >> 7);
    EXPECT_EQ(zkflrec_write_float32(ix, 1.5f), ZKFLREC_STORED);
    float f;
    const uint32_t bits = page_word(4);
    std::memcpy(&f, &bits, 4);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(zkflrec_write_int32(0, 1), ZKFLREC_BAD_INDEX);
    EXPECT_EQ(zkflrec_write_int32(251, 1), ZKFLREC_BAD_INDEX) << "would forge a control tag";
}

TEST_F(FlrecTest, TimeBaseRecordsAtTheHalfPeriods)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    zkflrec_write_int32(ix, 1);  // start-up + value: words 0..3
    board::time_advance(uint64_t(172.0 * double(board::time_rate())));
    zkflrec_write_int32(ix, 2);
    EXPECT_EQ(page_word(5), 0xFE800000u) << "bit 23: base 2^31";
    EXPECT_EQ(page_word(6), 2u);
    board::time_advance(uint64_t(172.0 * double(board::time_rate())));
    zkflrec_write_int32(ix, 3);
    EXPECT_EQ(page_word(8), 1u) << "hi + 1";
    EXPECT_EQ(page_word(9), 0xFE000000u);
}

// A model restart sets the time base back to zero while the recorder runs:
// its record times go on from where they were, neither back nor wrapped.
TEST_F(FlrecTest, RecordTimesRunOnAcrossAModelRestart)
{
    board::time_advance(100 * board::time_rate());
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    zkflrec_write_int32(ix, 1);  // start-up + value: words 0..3
    board::time_advance(board::time_rate());
    ts_reset();
    ASSERT_LT(ts_time_read(), 0.5);
    board::time_advance(board::time_rate() / 1000);
    EXPECT_EQ(zkflrec_write_int32(ix, 2), ZKFLREC_STORED);
    EXPECT_EQ(page_word(5) >> 24, ix) << "a value record, no time-base record before it";
    EXPECT_NEAR(double(page_word(5) & 0xFFFFFF) * 128 * 80e-9, 1.001, 0.001);
}

TEST_F(FlrecTest, PagesGoToFlashAndTheNextBlockOpensWithABlockStart)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    // A block's pages of 16 records fill the first block (the start-up record takes one).
    const uint32_t per_block = REC_PAGES * 16 - 1;
    for (uint32_t i = 0; i < per_block; i++) {
        ASSERT_EQ(zkflrec_write_int32(ix, int32_t(i)), ZKFLREC_STORED) << i;
        if (i % 8 == 0)
            settle();
    }
    settle();
    const uint32_t second = zkflash_header_read(data()).w[ZKFLASH_W_NEXT];
    EXPECT_EQ(ZKFlRecStateHandle.current_block, second);
    EXPECT_EQ(page_word(1) >> 24, 0xFDu) << "block-start record opens the next block";
    EXPECT_EQ(page_word(3) >> 24, 0xFEu);
    EXPECT_EQ(board::flash_model_peek32(data() + 0x80 + 4) >> 24, 0xFBu);
    EXPECT_EQ(board::flash_model_peek32(data() + (REC_BLOCK - 0x80) + 4 * 30), uint32_t(per_block - 1));
}

TEST_F(FlrecTest, OverflowRecordCountsTheLostRecords)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    ASSERT_EQ(ZKFlRecStateHandle.page_count, 3u);
    // No background passes: three pages fill and wait for the flash.
    uint16_t rc = 0;
    int stored = 0;
    while ((rc = zkflrec_write_int32(ix, stored)) == ZKFLREC_STORED)
        stored++;
    EXPECT_EQ(rc, ZKFLREC_LOST);
    EXPECT_EQ(page_word(31) >> 24, 0xFCu);
    const uint32_t first_count = page_word(30);
    EXPECT_EQ(first_count, 2u) << "the record it replaced and the refused one";
    EXPECT_EQ(zkflrec_write_int32(ix, 0), ZKFLREC_LOST);
    EXPECT_EQ(page_word(30), first_count + 1) << "the same overflow record, one more lost";
    settle();
    EXPECT_EQ(zkflrec_write_int32(ix, 7), ZKFLREC_STORED) << "recording resumes in a fresh page";
}

// The real end of a linear chain: the last page of the last block is
// written, recording is over, and power-down programs nothing more (no
// block-start record over the last block's first page).
TEST_F(FlrecTest, LinearRecordingEndsWhenTheChainIsFullAndStaysOver)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    const std::vector<uint32_t> b = chain();
    ASSERT_EQ(b.size(), 4u);
    for (unsigned k = 0; k < 3; k++)
        fill(b[k], 0x80, REC_BLOCK, ix);
    restart();
    zkflrec_initialize(0, 4);
    ASSERT_EQ(ZKFlRecStateHandle.current_block, b[3]);
    zkflrec_start();
    // Whole pages through the storage layer up to the last four pages.
    zkflash_flrec_state &s = ZKFlRecStateHandle;
    uint32_t page[32];
    for (uint32_t i = 0; i < 32; i++)
        page[i] = i & 1 ? uint32_t(ix) << 24 : i;
    while (s.write_offset < REC_NEAR_END) {
        ASSERT_EQ(zkflash_flight_rec_write32(&s, 32, page), 0);
        settle();
        ASSERT_EQ(zkflash_flight_rec_exec_check(&s), 0);
    }
    std::vector<uint8_t> before(board::flash_model_bytes() + (b[3] - board::FLASH_BASE),
                                board::flash_model_bytes() + (b[3] - board::FLASH_BASE) + REC_NEAR_END);
    const outcome o = record(ix, 100);
    EXPECT_EQ(o.stored, 4 * 16 - 1) << "the start-up record takes one place";
    EXPECT_EQ(o.last, ZKFLREC_OVER);
    EXPECT_EQ(ZKFlRecStateHandle.full, 1);
    power_down();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), board::flash_model_bytes() + (b[3] - board::FLASH_BASE)))
        << "nothing programmed over the block's written pages";
    EXPECT_EQ(board::flash_model_peek32(b[3] + (REC_BLOCK - 0x80) + 4 * 30), uint32_t(o.stored)) << "the last value";

    restart();
    zkflrec_initialize(0, 4);
    EXPECT_TRUE(msg_capture::has(500));
    EXPECT_EQ(ZKFlRecStateHandle.full, 1);
}

// One page write that fails: reported once (10), the entry consumed, and
// recording goes on; only that page's records are missing.
TEST_F(FlrecTest, AFailedPageWriteIsReportedOnceAndRecordingGoesOn)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    record(ix, 40);
    board::flash_model_fail_program(1, 1);
    const outcome o = record(ix, 3000, 41);
    EXPECT_EQ(o.failed, 1);
    EXPECT_EQ(o.other, 0);
    EXPECT_EQ(o.stored, 2999);
    EXPECT_EQ(zkflash_flight_rec_exec_check(&ZKFlRecStateHandle), 0);
    EXPECT_EQ(ZKFlRecStateHandle.pending_pages, 0u);
}

// Ring mode: a failed erase of the block ahead is reported once and the
// recorder goes on writing.
TEST_F(FlrecTest, AFailedEraseIsReportedOnceAndRecordingGoesOn)
{
    uint16_t ix = 0;
    const std::vector<uint32_t> b = ring_restart(ix, {REC_BLOCK, REC_NEAR_END, 0, 0});
    ASSERT_EQ(ZKFlRecStateHandle.current_block, b[1]);
    zkflrec_start();
    board::flash_model_fail_erase(2, 1);
    const outcome o = record(ix, 400);
    EXPECT_EQ(o.failed, 1);
    EXPECT_EQ(o.other, 0);
    EXPECT_EQ(o.stored, 399);
    EXPECT_EQ(ZKFlRecStateHandle.current_block, b[2]);
    EXPECT_EQ(ZKFlRecStateHandle.pending_erases, 0u);
}

// Ring mode: the erase of a block that holds old data fails. No page goes
// into that block until an erase of it has succeeded (programming only
// clears bits: the old records would be ANDed into the new ones).
TEST_F(FlrecTest, NoPageGoesIntoABlockWhoseEraseFailed)
{
    uint16_t ix = 0;
    // Block 3 holds the ring's oldest data, two blocks ahead of the writer.
    const std::vector<uint32_t> b = ring_restart(ix, {REC_BLOCK, REC_NEAR_END, 0, REC_BLOCK});
    ASSERT_EQ(ZKFlRecStateHandle.current_block, b[1]);
    zkflrec_start();
    board::flash_model_fail_erase(2, 1);
    outcome o;
    int v = 1;
    while (ZKFlRecStateHandle.current_block != b[3] || ZKFlRecStateHandle.write_offset < 0x80 + 20 * 0x80) {
        o.take(zkflrec_write_int32(ix, v), v);
        v++;
        settle();
        ASSERT_LT(v, 40000);
    }
    EXPECT_EQ(o.failed, 1) << "the failed erase, reported once";
    EXPECT_EQ(o.other, 0);
    power_down();
    const std::vector<int> got = new_records(b[3], ix);
    ASSERT_GT(got.size(), 16u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), o.kept.end() - got.size())) << "the last values stored";
}

// A ring restart with no empty block whose start-block erase fails: the
// erase is queued again, the pages wait for it, and any values recorded in
// between are lost behind an overflow record.
TEST_F(FlrecTest, AFailedStartBlockEraseIsRetriedBeforeItsFirstPage)
{
    uint16_t ix = 0;
    const std::vector<uint32_t> b = ring_restart(ix, {REC_BLOCK, REC_BLOCK, REC_BLOCK, REC_BLOCK});
    ASSERT_EQ(ZKFlRecStateHandle.current_block, b[0]);
    zkflrec_start();
    board::flash_model_fail_erase(2, 1);
    const outcome o = record(ix, 200);
    EXPECT_EQ(o.failed, 1);
    EXPECT_EQ(o.other == 0 || o.last == ZKFLREC_LOST, true) << o.last;
    power_down();
    EXPECT_EQ(new_records(b[0], ix), o.kept) << "the stored values, nothing ANDed in";
}

// Power goes while every page buffer is full and the flash is still busy:
// each value taken is written once (the last one gave its place to the
// overflow record), none twice, none into a block before its erase.
struct power_down_case {
    const char *what;
    uint16_t mode;
    std::array<uint32_t, 4> ends;  // an earlier run's data per block (ring)
};

class FlrecPowerDown : public FlrecTest, public ::testing::WithParamInterface<power_down_case> {};

TEST_P(FlrecPowerDown, WritesEveryTakenValueOnce)
{
    const power_down_case c = GetParam();
    uint16_t ix = 0;
    std::vector<uint32_t> b;
    if (c.mode == 1) {
        b = ring_restart(ix, c.ends);
    } else {
        zkflrec_initialize(0, 4);
        zkflrec_add_variable("speed", 1, &ix);
        b = chain();
    }
    zkflrec_start();
    std::vector<int> kept;
    for (int v = 1; zkflrec_write_int32(ix, v) == ZKFLREC_STORED; v++)  // no background pass
        kept.push_back(v);
    ASSERT_GT(kept.size(), 10u) << c.what;
    kept.pop_back();
    power_down();
    EXPECT_EQ(new_records(b[0], ix), kept) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecPowerDown,
                         ::testing::Values(power_down_case{"every buffer queued", 0, {}},
                                           power_down_case{"a full page waits for the start block's erase", 1,
                                                          {REC_BLOCK, REC_BLOCK, REC_BLOCK, REC_BLOCK}}));

// A ring restart whose start block holds old data: that block is erased
// before any page goes into it, so the new pages hold only new records.
struct ring_start_case {
    const char *what;
    unsigned start;  // chain position the recorder restarts in
};

class FlrecRingStart : public FlrecTest, public ::testing::WithParamInterface<ring_start_case> {};

TEST_P(FlrecRingStart, ErasesTheStartBlockBeforeItsFirstPage)
{
    const ring_start_case c = GetParam();
    zkflrec_initialize(1, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    const std::vector<uint32_t> b = chain();
    for (unsigned k = 0; k < 4; k++)
        fill(b[k], 0x80, REC_BLOCK, ix);
    if (c.start != 0) {
        // Block 2 erased, block 1's first data words half written: block 1
        // still holds data, and the ring goes on in block 2.
        for (uint32_t off = 0x80; off < REC_BLOCK; off += 4)
            board::flash_model_poke32(b[2] + off, 0xFFFFFFFFu);
        board::flash_model_poke32(b[1] + 0x84, 0xFFFFFFFFu);
    }
    restart();
    zkflrec_initialize(1, 4);
    ASSERT_EQ(ZKFlRecStateHandle.current_block, b[c.start]) << c.what;
    zkflrec_start();
    const outcome o = record(ix, 200);
    EXPECT_EQ(o.other + o.failed, 0);
    power_down();
    // Start-up record, block start, then the values 1, 2, ... with nothing
    // of the old records ANDed in.
    const uint32_t at = b[c.start] + 0x80;
    EXPECT_EQ(board::flash_model_peek32(at + 4) >> 24, 0xFBu);
    int expect = 1;
    for (uint32_t off = 0x80; off < 0x80 + 13 * 0x80; off += 8) {
        const uint32_t w1 = board::flash_model_peek32(b[c.start] + off + 4);
        if ((w1 >> 24) == ix) {
            ASSERT_EQ(int(board::flash_model_peek32(b[c.start] + off)), expect++) << "offset " << off;
        }
    }
    EXPECT_EQ(expect, 201);
    EXPECT_EQ(board::flash_model_peek32(b[c.start] + 0x80 + 13 * 0x80), 0xFFFFFFFFu) << "the rest still erased";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecRingStart,
                         ::testing::Values(ring_start_case{"no empty block", 0},
                                           ring_start_case{"a half-written first page", 2}));

TEST_F(FlrecTest, RestartAppendsAfterTheLastWrittenPage)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    for (int i = 0; i < 100; i++) {
        zkflrec_write_int32(ix, i);
        settle();
    }
    restart();
    zkflrec_initialize(0, 4);
    // 100 records + start-up = 202 words: 6 full pages, the 7th was never written.
    EXPECT_EQ(ZKFlRecStateHandle.current_block, data());
    EXPECT_EQ(ZKFlRecStateHandle.write_offset, 0x80u + 6 * 0x80u);
    uint16_t again = 0;
    EXPECT_EQ(zkflrec_add_variable("speed", 1, &again), 4);
    EXPECT_EQ(again, ix);
}

TEST_F(FlrecTest, RingResumesAtTheBorderAndErasesTheOldestNext)
{
    zkflrec_initialize(1, 5);
    const zkflash_flrec_state &s = ZKFlRecStateHandle;
    std::vector<uint32_t> blocks;
    for (uint32_t b = data(); b != ZKFLASH_NONE; b = zkflash_header_read(b).w[ZKFLASH_W_NEXT])
        blocks.push_back(b);
    ASSERT_EQ(blocks.size(), 5u);
    // Newest data end in block 2 (index 1); block 3 (index 2) erased; the
    // oldest start in block 4 (index 3).
    for (unsigned k : {0u, 1u, 3u, 4u})
        for (uint32_t off = 0x80; off < (k == 1 ? 0x1080u : REC_BLOCK); off += 0x80)
            board::flash_model_poke32(blocks[k] + off, 1), board::flash_model_poke32(blocks[k] + off + 4, 1);
    restart();
    zkflrec_initialize(1, 5);
    EXPECT_EQ(s.current_block, blocks[1]);
    EXPECT_EQ(s.current_index, 1u);
    EXPECT_EQ(s.write_offset, 0x1080u);
    EXPECT_EQ(s.erase_block, blocks[3]);
    EXPECT_EQ(s.erase_index, 3u);
}

TEST_F(FlrecTest, StorageEdgeCases)
{
    zkflrec_initialize(0, 4);
    zkflrec_start();
    zkflash_flrec_state &s = ZKFlRecStateHandle;
    const uint32_t w[2] = {1, 2};
    EXPECT_EQ(zkflash_flight_rec_write32(&s, 1, w), 0);
    EXPECT_EQ(zkflash_flight_rec_overwrite32(&s, 2, w), ZKFLASH_ERR_OVERWRITE) << "count 2 at fill position 1";
    EXPECT_EQ(zkflash_flight_rec_overwrite32(&s, 1, w + 1), 0);
    EXPECT_EQ(page_word(0), 2u);
}

}  // namespace

#include "pctools/flrec_reader.h"

namespace {

// What the recorder stores, the PC tool reads back: values, names, runs and
// times reconstructed across a half-period of the tick counter.
TEST_F(FlrecTest, ThePcToolDecodesWhatWasRecorded)
{
    zkflrec_initialize(0, 4);
    uint16_t speed = 0, yaw = 0;
    zkflrec_add_variable("Camera.Lane.Offset", 1, &speed);
    zkflrec_add_variable("Camera.Yaw", 2, &yaw);
    zkflrec_start();
    const double start = (double(ZKFlRecInitTbStamp.hi) * 4294967296.0 + ZKFlRecInitTbStamp.lo) * 80e-9;
    std::vector<double> at;
    for (int i = 0; i < 300; i++) {
        board::time_advance(board::time_rate() / 200);  // 5 ms steps
        if (i == 150)
            board::time_advance(uint64_t(180.0 * double(board::time_rate())));  // past 2^31 ticks
        at.push_back(ts_time_read() - start);
        zkflrec_write_int32(speed, i - 100);
        zkflrec_write_float32(yaw, float(i) * 0.25f);
        settle();
    }
    // Power goes: the open page is written by the exit road.
    zkflash_exit_pass_set([] { throw 1; });
    try {
        zkflash_exit();
    } catch (int) {
    }
    settle();

    hostlink::flrec_data d;
    std::string error;
    ASSERT_TRUE(hostlink::flrec_decode(board::flash_model_bytes(), board::FLASH_SIZE, d, error)) << error;
    ASSERT_EQ(d.samples.size(), 600u);
    EXPECT_EQ(d.names[speed], "Camera.Lane.Offset");
    for (int i = 0; i < 300; i++) {
        const hostlink::flrec_sample &a = d.samples[2 * i], &b = d.samples[2 * i + 1];
        ASSERT_EQ(a.index, speed);
        ASSERT_EQ(int32_t(a.raw), i - 100);
        float f;
        std::memcpy(&f, &b.raw, 4);
        ASSERT_EQ(f, float(i) * 0.25f);
        ASSERT_EQ(a.run, 1u);
        ASSERT_NEAR(a.time, at[i], 20e-6) << "sample " << i;  // 10.24 us units, plus the recorder's own time
    }
    const std::string csv = hostlink::flrec_csv(d);
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "run,time_s,index,name,int32,float32");
}

// The CSV shows what was stored: the time to the tick (80 ns, eight exact
// decimals) at every time a run reaches, the int32 and float32 columns read
// back to the stored word's bits (limits, NaNs and random words).
TEST(FlrecCsv, TimesAndValuesReadBackAsStored)
{
    struct at_time {
        uint32_t hi;
        uint64_t low;
        const char *seconds;
    };
    const at_time times[] = {
        {0, 0, "0.00000000"},
        {0, 1, "0.00000008"},
        {0, 0xFFFFFFFFu, "343.59738360"},
        {1, 0, "343.59738368"},
        {1, (uint64_t(1) << 32) + (uint64_t(1) << 31), "858.99345920"},  // base and field at their ends
        {0x100000, 12345, "360287970.19062728"},                        // past 2^52 ticks
        {0x7FFFFFFF, 77, "737869762604.78468712"},
        {0xFFFFFFFFu, (uint64_t(1) << 33) - 1, "1475739526240.36151288"},
    };
    std::vector<uint32_t> words = {0, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00000001u, 0x00800000u, 0x7F7FFFFFu,
                                   0xFF7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00001u, 0xFFBFFFFFu, 0x3F800001u};
    uint32_t x = 2463534242u;
    for (int i = 0; i < 2000; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        words.push_back(x);
    }
    hostlink::flrec_data d;
    for (size_t i = 0; i < words.size(); i++) {
        const at_time &t = times[i % std::size(times)];
        d.samples.push_back({1, (double(t.hi) * 4294967296.0 + double(t.low)) * 80e-9, 1, "v", words[i], t.hi, t.low});
    }
    const std::string csv = hostlink::flrec_csv(d);
    size_t at = csv.find('\n') + 1;
    for (size_t i = 0; i < words.size(); i++) {
        const size_t end = csv.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = csv.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> cells;
        for (size_t a = 0, b;; a = b + 1) {
            b = line.find(',', a);
            cells.push_back(line.substr(a, b == std::string::npos ? b : b - a));
            if (b == std::string::npos)
                break;
        }
        ASSERT_EQ(cells.size(), 6u) << line;
        EXPECT_EQ(cells[1], times[i % std::size(times)].seconds) << line;
        EXPECT_EQ(uint32_t(std::stol(cells[4])), words[i]) << line;
        // The shortest text that reads back to the word's bits, as every
        // other value zkhost shows (a NaN's payload as its bit pattern).
        EXPECT_EQ(hostlink::read_real(cells[5], 4), words[i]) << line;
        const float want = std::bit_cast<float>(words[i]);
        if (!std::isnan(want)) {
            char b[32];
            EXPECT_EQ(cells[5], std::string(b, std::to_chars(b, b + sizeof b, want).ptr)) << line;
        }
    }
}

// A flash file cut short, even in the middle of a variable's name: a clear
// error, and nothing read past what was given.
TEST_F(FlrecTest, ATruncatedFlashFileIsAClearError)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("Camera.Lane.Offset", 1, &ix);
    const uint32_t cut = head() + ZKFLREC_TABLE + 10 - board::FLASH_BASE;
    const std::vector<uint8_t> part(board::flash_model_bytes(), board::flash_model_bytes() + cut);
    hostlink::flrec_data d;
    std::string error;
    EXPECT_FALSE(hostlink::flrec_decode(part.data(), part.size(), d, error));
    EXPECT_EQ(error, "not a whole flash image: " + std::to_string(cut) +
                         " bytes, a board's flash has 16252928 (is it the image's --flash file?)");
}

}  // namespace

namespace {

// Recording cut at every programmed halfword and during every erase: a
// block change (linear, and ring where the block ahead is erased), a ring
// wrapping to its first block while erasing the oldest, and a restart that
// appends a second run. The next start's scan leaves a valid layout with
// no block lost, and the PC tool shows each run's values as written before
// the cut, in order and at their times; a record the cut left incomplete is
// counted lost, never shown.
struct power_cut_case {
    const char *what;
    uint16_t mode;
    std::vector<std::array<uint32_t, 3>> earlier;  // an earlier run's pages: chain position, from, to
    bool restart;                                  // a second run after a restart
    void (*fault)(int i) = nullptr;                // before the i-th write of the first run
};

class FlrecPowerCut : public FlrecTest, public ::testing::WithParamInterface<power_cut_case> {};

TEST_P(FlrecPowerCut, KeepsEveryRecordWrittenBeforeTheCutAtItsTime)
{
    const power_cut_case c = GetParam();
    uint16_t ix = 0;
    auto start_run = [&] {
        zkflrec_initialize(c.mode, 4);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_start();
    };
    auto setup = [&] {
        for (unsigned k = 0; k < 4; k++)
            board::flash_model_fail_program(k, 0);  // a fault the last cut left unused
        board::flash_model_factory_clear();
        restart();
        zkflrec_initialize(c.mode, 4);
        zkflrec_add_variable("speed", 1, &ix);
        const std::vector<uint32_t> b = chain();
        // Pages of an earlier run, which the PC tool reads over (tag 0xFF
        // slots count as lost: the run numbers below are this test's).
        for (const auto &w : c.earlier)
            fill(b[w[0]], w[1], w[2], 0);
        restart();
        start_run();
    };
    std::vector<written> runs[2];
    uint64_t programmed = 0;
    auto op = [&] {
        const uint64_t before = board::flash_model_programmed_halfwords();
        runs[0] = record_timed(ix, 100, 1, [&](int i) {
            if (c.fault)
                c.fault(i);
        });
        power_down();
        if (c.restart && !board::flash_model_power_lost()) {
            // The next start.
            zkflash_command_forget();
            zkflrec_forget();
            zk7310_flash_handle = zkflash_handle{};
            zkflash_init(&zk7310_flash_handle);
            start_run();
            runs[1] = record_timed(ix, 100, 1001);
            power_down();
        }
        programmed = board::flash_model_programmed_halfwords() - before;
    };
    unsigned cuts = 0;
    power_cut_everywhere(zk7310_flash_handle, setup, op, [&] {
        cuts++;
        expect_valid_layout(zk7310_flash_handle);
        const hostlink::flrec_data d = decode();
        size_t shown = 0;
        for (unsigned r = 0; r < (c.restart ? 2u : 1u); r++)
            shown += expect_run_until_cut(d, r + 1, ix, runs[r]);
        // Whole pages written before the cut hold at least 14 values each
        // (an erase sequence programs up to 128 halfwords besides; a ring
        // run queues two).
        const int64_t pages = (int64_t(programmed) - 128 * (c.mode + 1) * (c.restart ? 2 : 1)) / 64;
        EXPECT_GE(int64_t(shown), 14 * std::max<int64_t>(pages, 0) - (c.restart ? 16 : 0) - (c.fault ? 32 : 0));
    });
    std::printf("[ cuts ] recording, %s: %u cuts\n", c.what, cuts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlrecPowerCut,
    ::testing::Values(power_cut_case{"block change, linear", 0, {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_NEAR_END}}, false},
                      power_cut_case{"block change, ring", 1, {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_NEAR_END}}, false},
                      power_cut_case{"ring wrap over the oldest block", 1,
                                     {{1, 0x80, REC_BLOCK}, {2, 0x80, REC_BLOCK}, {3, 0x80, REC_NEAR_END}}, false},
                      power_cut_case{"restart, linear", 0, {{0, 0x80, REC_NEAR_END}}, true},
                      power_cut_case{"restart, ring", 1, {{0, 0x80, REC_NEAR_END}}, true},
                      // The failed page's zeros, the pages after it and the
                      // next run each cut: a hole or a page with some lanes
                      // only is never read as values, nor written over.
                      power_cut_case{"a failed page, then a restart", 0, {}, true,
                                     [](int i) {
                                         if (i == 90)
                                             for (unsigned k = 0; k < 4; k++)
                                                 board::flash_model_fail_program(k, 1);
                                     }},
                      power_cut_case{"a failed tag lane, then a restart", 1, {}, true, [](int i) {
                                         if (i == 90)
                                             board::flash_model_fail_program(2, 1);
                                     }}));

}  // namespace

namespace {

// Page writes that fail while recording (every lane's program, one lane's,
// or a lane that stays busy so the write cannot start), then a restart: the
// failed page leaves no hole that ends the data early. The PC tool shows
// every value that reached the flash at its time and counts the rest as
// lost records; the next run appends behind the real end and leaves the
// first run's records as they were.
struct failed_page_case {
    const char *what;
    uint16_t mode;
    void (*fault)(int i);  // before the i-th write of the first run
};

class FlrecFailedPage : public FlrecTest, public ::testing::WithParamInterface<failed_page_case> {};

TEST_P(FlrecFailedPage, ShowsTheLossAndTheRestartFindsTheRealEnd)
{
    const failed_page_case c = GetParam();
    SCOPED_TRACE(c.what);
    uint16_t ix = 0;
    zkflrec_initialize(c.mode, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> first = record_timed(ix, 3000, 1, c.fault);
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const written &w) { return w.rc == 10; }), 1)
        << "the failure is reported, once";
    power_down();
    expect_no_hole();
    if (HasFatalFailure())
        return;
    const hostlink::flrec_data before = decode();
    const uint32_t lost = expect_run(before, 1, ix, first);
    EXPECT_GT(lost, 0u) << "the loss is shown";
    EXPECT_LT(lost, 200u);
    std::printf("[ failures ] %s: %ld reported, %u records shown lost\n", c.what,
                long(std::count_if(first.begin(), first.end(), [](const written &w) { return w.rc == 10; })), lost);

    restart();
    zkflrec_initialize(c.mode, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> second = record_timed(ix, 300, 5001);
    power_down();
    const hostlink::flrec_data after = decode();
    EXPECT_EQ(expect_run(after, 1, ix, first), lost) << "the first run as it was";
    EXPECT_EQ(expect_run(after, 2, ix, second), 0u);
    size_t n1 = 0;
    for (const hostlink::flrec_sample &x : after.samples) {
        if (x.run == 1) {
            ASSERT_EQ(x.raw, before.samples[n1++].raw);
        }
    }
    EXPECT_EQ(n1, before.samples.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlrecFailedPage,
    ::testing::Values(
        failed_page_case{"every lane fails once", 0,
                         [](int i) {
                             if (i == 40)
                                 for (unsigned k = 0; k < 4; k++)
                                     board::flash_model_fail_program(k, 1);
                         }},
        failed_page_case{"the tag lane fails once", 0,
                         [](int i) {
                             if (i == 40)
                                 board::flash_model_fail_program(2, 1);
                         }},
        failed_page_case{"one lane stuck briefly", 0,
                         [](int i) {
                             if (i == 40 || i == 60)
                                 board::flash_model_set_stuck(1, i == 40);
                         }},
        failed_page_case{"every lane fails once, ring", 1, [](int i) {
                             if (i == 1500)
                                 for (unsigned k = 0; k < 4; k++)
                                     board::flash_model_fail_program(k, 1);
                         }}));

}  // namespace

namespace {

// Where a restart goes on, from an earlier run's pages (value records put
// into flash past the devices): the end of the data is the last page that
// holds anything, erased pages before it are holes, and the next block to
// erase in a ring is the first written block after the border.
struct restart_case {
    const char *what;
    uint16_t mode;
    std::vector<std::array<uint32_t, 3>> written;  // chain position, from, to
    unsigned index;                               // current block's chain position
    uint32_t offset;
    uint16_t full;
    unsigned erase_index;                         // ring only
};

class FlrecRestart : public FlrecTest, public ::testing::WithParamInterface<restart_case> {};

TEST_P(FlrecRestart, GoesOnBehindTheRealEnd)
{
    const restart_case c = GetParam();
    SCOPED_TRACE(c.what);
    uint16_t ix = 0;
    zkflrec_initialize(c.mode, 4);
    zkflrec_add_variable("speed", 1, &ix);
    const std::vector<uint32_t> b = chain();
    for (const auto &w : c.written)
        fill(b[w[0]], w[1], w[2], ix);
    restart();
    msg_capture::all.clear();
    zkflrec_initialize(c.mode, 4);
    const zkflash_flrec_state &s = ZKFlRecStateHandle;
    EXPECT_EQ(s.full, c.full);
    EXPECT_EQ(msg_capture::has(500), c.full == 1) << "warning 500 only when full";
    if (c.full)
        return;
    EXPECT_EQ(s.current_index, c.index);
    EXPECT_EQ(s.current_block, b[c.index]);
    EXPECT_EQ(s.write_offset, c.offset);
    if (c.mode == 1) {
        EXPECT_EQ(s.erase_index, c.erase_index);
        EXPECT_EQ(s.erase_block, b[c.erase_index]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlrecRestart,
    ::testing::Values(
        restart_case{"linear, the last block entered", 0,
                     {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_BLOCK}, {2, 0x80, REC_BLOCK}, {3, 0x80, 0x1000}}, 3, 0x1000, 0, 0},
        restart_case{"linear, every block full", 0,
                     {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_BLOCK}, {2, 0x80, REC_BLOCK}, {3, 0x80, REC_BLOCK}}, 0, 0, 1, 0},
        restart_case{"linear, a hole before the end", 0, {{0, 0x80, 0x800}, {0, 0x880, 0x1000}}, 0, 0x1000, 0, 0},
        restart_case{"linear, a hole as a block's first page", 0,
                     {{0, 0x80, REC_BLOCK}, {1, 0x100, 0x2000}}, 1, 0x2000, 0, 0},
        restart_case{"ring, two separate empty blocks", 1, {{0, 0x80, REC_BLOCK}, {2, 0x80, REC_NEAR_END}}, 2, REC_NEAR_END, 0, 0},
        restart_case{"ring, only the writer's block", 1, {{1, 0x80, 0x800}}, 1, 0x800, 0, 2},
        restart_case{"ring, the writer's block full, every other empty", 1, {{0, 0x80, REC_BLOCK}}, 1, 0x80, 0, 2},
        restart_case{"ring, the oldest data two blocks on", 1,
                     {{0, 0x80, REC_BLOCK}, {1, 0x80, 0x1000}, {3, 0x80, REC_BLOCK}}, 1, 0x1000, 0, 3}));

// The PC tool: a data chain that links back on itself is an error, not a
// walk round the loop; names with commas or quotes are quoted in the CSV.
TEST_F(FlrecTest, TheReaderStopsAtALoopAndQuotesNames)
{
    recorded("a,\"b\"", 3);
    hostlink::flrec_data d = decode();
    ASSERT_EQ(d.samples.size(), 3u);
    const std::string csv = hostlink::flrec_csv(d);
    EXPECT_NE(csv.find(",1,\"a,\"\"b\"\"\",1,"), std::string::npos) << csv;

    const std::vector<uint32_t> b = chain();
    board::flash_model_poke32(b[1] + 4 * ZKFLASH_W_NEXT, b[0]);
    std::string error;
    EXPECT_FALSE(hostlink::flrec_decode(board::flash_model_bytes(), board::FLASH_SIZE, d, error));
    EXPECT_EQ(error, "the recorder's data chain links back to its block at 0x" + [&] {
        char h[16];
        std::snprintf(h, sizeof h, "%08X", unsigned(b[0]));
        return std::string(h);
    }());
}


// The PC tool on a hand-made layout whose data chain links into another
// recorder's chain: the walk ends there, the other chain's records are not
// read as this recorder's.
TEST_F(FlrecTest, TheReaderKeepsToItsOwnChain)
{
    const uint16_t ix = recorded("speed", 3);
    uint32_t other = 0;
    for (unsigned i = 0; i < ZKFLASH_BLOCKS && !other; i++)
        if (board::flash_model_peek32(block(i)) == ZKFLASH_NONE)
            other = block(i);
    ASSERT_NE(other, 0u);
    put_header(other, zkflash_header_make(ZKFLASH_MAGIC_DATA, 1, ZKFLASH_NONE, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    fill(other, 0x80, 0x1000, ix);
    hostlink::flrec_data d;
    std::string error;
    put_header(data(), [&] {
        zkflash_header h = peek_header(data());
        h.w[ZKFLASH_W_NEXT] = other;
        return h;
    }());
    ASSERT_TRUE(hostlink::flrec_decode(board::flash_model_bytes(), board::FLASH_SIZE, d, error)) << error;
    EXPECT_EQ(d.samples.size(), 3u);
}

}  // namespace

#ifdef ZKHOST_PATH
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// zkhost recorder on the flash file of a run whose page write failed: the
// page's records appear as one line of lost records (their count in the
// int32 column) between the values before and after it, and the values
// around it are all there.
TEST_F(FlrecTest, ZkhostShowsAFailedPageAsLostRecords)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> w = record_timed(ix, 100, 1, [](int i) {
        if (i == 40)
            fail_every_lane_once();
    });
    power_down();
    const std::string file = "/tmp/flrec_hole_" + std::to_string(getpid()) + ".flash";
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char *>(board::flash_model_bytes()), board::FLASH_SIZE);
    }
    std::string cmd;
#ifdef ZKHOST_EMULATOR
    cmd = std::string(ZKHOST_EMULATOR) + " ";
#endif
    cmd += std::string(ZKHOST_PATH) + " recorder " + file + " 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char b[4096];
        for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;)
            out.append(b, n);
        EXPECT_EQ(pclose(p), 0) << out;
    }
    unlink(file.c_str());
    // run,time_s,index,name,int32,float32
    int values = 0, lost_lines = 0, lost = 0, last = 0;
    size_t at = out.find('\n') + 1;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        unsigned run = 0, index = 0;
        double t = 0;
        char name[64] = {};
        int v = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u,%lf,%u,%63[^,],%d", &run, &t, &index, name, &v), 5) << line;
        if (index == 0) {
            EXPECT_STREQ(name, "(lost)");
            lost_lines++;
            lost += v;
            continue;
        }
        EXPECT_GT(v, last) << line;
        last = v;
        values++;
    }
    EXPECT_EQ(lost_lines, 1) << out;
    EXPECT_EQ(lost, 16) << "one page of two-word records";
    const auto stored = std::count_if(w.begin(), w.end(), [](const written &x) { return x.rc == ZKFLREC_STORED; });
    EXPECT_EQ(values + lost, stored) << "each value stored is shown or counted lost";
}


// zkhost recorder on what is not a flash file (a FIFO no one writes, a
// device that never ends, a directory) or with its output on the flash file
// itself: a clear error, no wait, and the flash file as it was.
TEST_F(FlrecTest, ZkhostRecorderRefusesWhatIsNoFlashFile)
{
    recorded("speed", 20);
    const std::string dir = "/tmp/flrec_odd_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flash = dir + "/board.flash", fifo = dir + "/fifo";
    {
        std::ofstream f(flash, std::ios::binary);
        f.write(reinterpret_cast<const char *>(board::flash_model_bytes()), board::FLASH_SIZE);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct odd_case {
        std::string args, error;
    };
    const odd_case cases[] = {
        {fifo, fifo + ": not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {dir, dir + ": not a regular file"},
        {flash + " --out " + flash, flash + ": the output is the flash file itself"},
        {flash + " --out " + dir + "/../" + dir.substr(5) + "/board.flash", "the output is the flash file itself"},
    };
    for (const odd_case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string cmd = "timeout 60 ";
#ifdef ZKHOST_EMULATOR
        cmd += std::string(ZKHOST_EMULATOR) + " ";
#endif
        cmd += std::string(ZKHOST_PATH) + " recorder " + c.args + " 2>&1";
        std::string out;
        int rc = -1;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char b[4096];
            for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;)
                out.append(b, n);
            rc = pclose(p);
        }
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0 && WEXITSTATUS(rc) != 124) << rc << " " << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
    std::ifstream f(flash, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(back.size(), size_t(board::FLASH_SIZE));
    EXPECT_EQ(std::memcmp(back.data(), board::flash_model_bytes(), back.size()), 0) << "the flash file unchanged";
    unlink(flash.c_str());
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

}  // namespace
#endif

namespace {

// A recorder chain shorter than the four blocks the recorder allots (what a
// release cut short on an earlier version left): released at start with a
// warning, the recorder set up again with a chain of its own length, and
// what is recorded then reads back.
class FlrecShortChain : public FlrecTest, public ::testing::WithParamInterface<std::array<uint16_t, 2>> {};

TEST_P(FlrecShortChain, IsReleasedAtStartWithAMessage)
{
    const uint16_t mode = GetParam()[0], blocks = GetParam()[1];
    uint16_t ix = 0;
    zkflrec_initialize(mode, 4);
    zkflrec_add_variable("speed", 1, &ix);
    const uint32_t first = data();
    zkflash_chain_free(&zk7310_flash_handle, first);
    ASSERT_EQ(zkflash_chain_malloc(&zk7310_flash_handle, blocks * ZKFLASH_USABLE, ZKFLASH_MAGIC_DATA, 4, 0), first);
    restart();
    msg_capture::all.clear();
    zkflrec_initialize(mode, 4);
    EXPECT_TRUE(msg_capture::has(501));
    EXPECT_EQ(ZKFlRecStateHandle.blocks, 4u);
    EXPECT_EQ(chain().size(), 4u);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> w = record_timed(ix, 3000);
    power_down();
    const hostlink::flrec_data d = decode();
    EXPECT_EQ(expect_run(d, 1, ix, w), 0u);
    EXPECT_EQ(d.samples.size(), 3000u);
    expect_valid_layout(zk7310_flash_handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecShortChain,
                         ::testing::Values(std::array<uint16_t, 2>{1, 1}, std::array<uint16_t, 2>{1, 3},
                                           std::array<uint16_t, 2>{0, 1}));

}  // namespace

namespace {

// A page write that fails in the last pages before the power goes (every
// lane, or the lane of the value's high half, low half or low time bits):
// the exit road writes it again as zeros before the supply may go, so no
// hole ends the data early and no page is left with some lanes only (values
// no one wrote). The next run goes on behind it.
class FlrecLateFailure : public FlrecTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(FlrecLateFailure, IsWrittenAgainBeforeThePowerGoes)
{
    const int at = std::get<0>(GetParam()), lane = std::get<1>(GetParam());
    uint16_t ix = 0;
    zkflrec_initialize(0, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    // Negative values too: their high half is all ones.
    const std::vector<written> first = record_timed(ix, 60, -30, [&](int i) {
        if (i == at)
            for (unsigned k = 0; k < 4; k++)
                if (lane < 0 || int(k) == lane)
                    board::flash_model_fail_program(k, 1);
    });
    power_down();
    expect_no_hole();
    const uint32_t lost = expect_run(decode(), 1, ix, first);
    restart();
    zkflrec_initialize(0, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> second = record_timed(ix, 40, 5001);
    power_down();
    const hostlink::flrec_data after = decode();
    EXPECT_EQ(expect_run(after, 1, ix, first), lost);
    EXPECT_EQ(expect_run(after, 2, ix, second), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecLateFailure,
                         ::testing::Combine(::testing::Range(46, 60, 3), ::testing::Values(-1, 0, 1, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &i) {
                             const int lane = std::get<1>(i.param);
                             return "write" + std::to_string(std::get<0>(i.param)) +
                                    (lane < 0 ? std::string("_every_lane") : "_lane" + std::to_string(lane));
                         });

// A ring over an earlier run's blocks whose n-th erase of a lane fails, for
// every n of the first run, then a restart: no page goes into a block that
// still holds old data, and the PC tool shows each run's values as written,
// at their times.
class FlrecEraseFailure : public FlrecTest, public ::testing::WithParamInterface<std::tuple<unsigned, unsigned>> {};

TEST_P(FlrecEraseFailure, NeverWritesOverOldData)
{
    const unsigned lane = std::get<0>(GetParam()), after = std::get<1>(GetParam());
    uint16_t ix = 0;
    zkflrec_initialize(1, 4);
    zkflrec_add_variable("speed", 1, &ix);
    const std::vector<uint32_t> b = chain();
    for (unsigned k = 1; k < 4; k++)
        fill(b[k], 0x80, k == 3 ? REC_NEAR_END : REC_BLOCK, 0);  // tag 0: counted lost, never a value
    restart();
    zkflrec_initialize(1, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    board::flash_model_fail_erase(lane, 1, after);
    // Over two block changes: each erases the block two ahead.
    const std::vector<written> first = record_timed(ix, 70000);
    power_down();
    board::flash_model_fail_erase(lane, 0);
    restart();
    zkflrec_initialize(1, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> second = record_timed(ix, 300, 100001);
    power_down();
    // The ring keeps its newest blocks: the first run's start-up record was
    // wrapped over, so its values are those before any start-up (run 0),
    // and they are the last ones written, one after the other, at their
    // times (old data in a block not erased would show as other values).
    const hostlink::flrec_data d = decode();
    EXPECT_EQ(expect_run(d, 1, ix, second), 0u);
    std::vector<hostlink::flrec_sample> kept;
    for (const hostlink::flrec_sample &x : d.samples)
        if (x.run == 0 && x.index != 0)
            kept.push_back(x);
    // What two of the ring's blocks hold: 32000 on 256 KB blocks.
    ASSERT_GE(kept.size(), 32000u * (ZKFLASH_BLOCK_SIZE / 0x1000u) / 64u);
    EXPECT_EQ(int32_t(kept.back().raw), first.back().value);
    for (size_t k = 0; k < kept.size(); k++) {
        const written &w = first[size_t(int32_t(kept[k].raw) - 1)];
        ASSERT_EQ(int32_t(kept[k].raw), int32_t(kept[0].raw) + int32_t(k)) << "a value missing or foreign";
        ASSERT_EQ(w.rc, ZKFLREC_STORED);
        ASSERT_NEAR(kept[k].time, w.t, 20e-6);
    }
    std::printf("[ failures ] erase %u of lane %u failed: %zu newest values kept\n", after, lane, kept.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecEraseFailure,
                         ::testing::Combine(::testing::Values(0u, 3u), ::testing::Values(0u, 2u)));

// Records whose low time bits would be all ones (one every 0.67 s): the PC
// tool takes an erased last lane for a record a cut left incomplete, so the
// recorder never writes one (they go one 10.24 us step earlier) and each
// such value is shown at its time.
TEST_F(FlrecTest, RecordsWhoseTimeEndsInAllOnesAreShown)
{
    uint16_t ix = 0;
    zkflrec_initialize(0, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    std::vector<written> w;
    for (int i = 0; i < 40; i++) {
        // Onto the next moment whose 10.24 us step number ends in 0xFFFF.
        const double now = since_start();
        const uint64_t step = uint64_t(now / 10.24e-6) + 1;
        const uint64_t target = step | 0xFFFFu;  // low 16 bits all ones
        const double dt = double(target) * 10.24e-6 + 5e-6 - now;
        board::time_advance(uint64_t(dt * double(board::time_rate())));
        const double t = since_start();
        w.push_back({i + 1, t, zkflrec_write_int32(ix, i + 1)});
        settle();
    }
    power_down();
    const hostlink::flrec_data d = decode();
    EXPECT_EQ(expect_run(d, 1, ix, w), 0u);
    EXPECT_EQ(d.samples.size(), 40u);
}

}  // namespace

namespace {

// The recorder's release cut at every halfword and erase, then a new
// recorder with other names: a data chain that lost its recorder header is
// released at start (warning 501), never read with the new run's names.
TEST_F(FlrecTest, AReleaseCutShortNeverLendsTheOldRecordsNewNames)
{
    uint16_t ix = 0;
    auto setup = [&] {
        board::flash_model_factory_clear();
        restart();
        zkflrec_initialize(0, 4);
        zkflrec_add_variable("old", 1, &ix);
        zkflrec_start();
        record(ix, 50);
        power_down();
        restart();
    };
    auto op = [&] { zkflash_flight_rec_free(&zk7310_flash_handle, 4); };
    unsigned cuts = 0, wrong = 0, released = 0;
    power_cut_everywhere(zk7310_flash_handle, setup, op, [&] {
        cuts++;
        expect_valid_layout(zk7310_flash_handle);
        msg_capture::all.clear();
        zkflash_command_forget();
        zkflrec_forget();
        zkflrec_initialize(0, 4);
        uint16_t nx = 0;
        released += msg_capture::has(501);
        zkflrec_add_variable("new", 1, &nx);
        zkflrec_start();
        record(nx, 5, 1001);
        power_down();
        const hostlink::flrec_data d = decode();
        for (const hostlink::flrec_sample &x : d.samples)
            if (x.index != 0 && (x.name == "new") != (x.raw >= 1001)) {
                wrong++;
                break;
            }
    });
    EXPECT_EQ(wrong, 0u) << cuts << " cuts";
    EXPECT_GT(released, 0u);
    std::printf("[ cuts ] recorder release, then new names: %u cuts, %u left a chain without header\n", cuts,
                released);
}

}  // namespace

#include "flash/zknvdata.h"
#include "frame/board_init.h"

namespace {

// A flash path cut at every programmed halfword and during every erase, and
// what the user does next: a restart, a further recording (and NV transfer),
// the PC tool over both runs. One row per path.
struct cut_path {
    const char *what;
    uint16_t mode;
    std::vector<std::array<uint32_t, 3>> earlier;  // an earlier run's pages (tag 0): chain position, from, to
    int values = 100;                              // the first run's
    void (*before)(int i) = nullptr;               // before the first run's i-th write: faults
    bool first_start = false;                      // nothing on the flash yet: the cut may fall into the start
    int nv_at = -1;                                // the first run's write before which its NV transfer goes
    void (*prepare)() = nullptr;                   // more on the flash before the first run
    void (*prelude)() = nullptr;                   // the first run's own step after the scan (cut too)
    unsigned in_use = 0;                           // blocks in use after the second run (0: not checked)
};

// What a cut left, counted over the sweep.
struct cut_tally {
    unsigned cuts = 0, lost = 0, never_written = 0, wrong_run = 0, wrong_time = 0, fatal = 0, nv = 0, leak = 0;
    std::string first;  // the first offence, with its cut
    void note(unsigned &count, const std::string &why)
    {
        if (count++ == 0 && first.empty())
            first = why;
    }
};

class FlrecCutRestart : public FlrecTest, public ::testing::WithParamInterface<cut_path> {
protected:
    static constexpr uint32_t NV_DEFAULT = 7;

    // One start of the image: the scan, the NV data sets read (`nv` gets
    // the stored counter), the recorder up. False when the start was fatal.
    static bool start(const cut_path &c, uint16_t &ix, uint32_t *nv, void (*prelude)() = nullptr)
    {
        zknvdata_forget();
        zkflash_command_forget();
        zkflrec_forget();
        zk7310_flash_handle = zkflash_handle{};
        zk7310_cfg_section->__cfg_zkflash_error_state = 0;
        try {
            zkflash_init(&zk7310_flash_handle);
            if (error_state() != 0)
                return false;
            if (prelude)
                prelude();
            if (nv) {
                zknvdata_init();
                zknvdata_read("counter", nv, 4, &NV_DEFAULT);
            }
            zkflrec_initialize(c.mode, 4);
            zkflrec_add_variable("speed", 1, &ix);
            zkflrec_start();
        } catch (const board_exit_called &) {
            return false;
        }
        return true;
    }
    static void nv_store(uint32_t v)
    {
        zknvdata_write("counter", &v, 4);
        zknvdata_flashtransfer();
    }

    // Run `run` (the PC tool's number) against what was written; run 1's
    // values may end at the cut, run 2's must all be there.
    static void check_run(const hostlink::flrec_data &d, unsigned run, uint16_t ix, const std::vector<written> &w,
                          bool whole, bool may_lose, cut_tally &t, const std::string &at)
    {
        const run_view v = walk_run(d, run, ix, w);
        if (!v.bad.empty()) {
            t.note(t.never_written, at + ": " + v.bad);
            return;
        }
        if (!v.bad_time.empty())
            t.note(t.wrong_time, at + ": " + v.bad_time);
        size_t stored = 0;
        for (const written &x : w)
            if (x.rc == ZKFLREC_STORED && (whole || x.value <= v.last))
                stored++;
        if (v.shown < stored && (!may_lose || v.shown + v.lost < stored))
            t.note(t.lost, at + ": run " + std::to_string(run) + " shows " + std::to_string(v.shown) + " of " +
                               std::to_string(stored) + " stored values, " + std::to_string(v.lost) + " counted lost");
    }

    // The sweep: every cut of the first run, the restart, a second run of
    // values from 1001 (and an NV transfer), the PC tool. `nv_cut` counts
    // NV data sets neither old nor new after a cut.
    cut_tally sweep(const cut_path &c)
    {
        const bool nv = c.nv_at >= 0;
        uint16_t ix = 0;
        std::vector<written> runs[2];
        cut_tally t;
        uint32_t nv_old = NV_DEFAULT;
        auto setup = [&] {
            for (unsigned k = 0; k < 4; k++)
                board::flash_model_fail_program(k, 0);  // a fault the last cut left unused
            board::flash_model_factory_clear();
            restart();
            if (c.first_start)
                return;
            zkflrec_initialize(c.mode, 4);
            zkflrec_add_variable("speed", 1, &ix);
            const std::vector<uint32_t> b = chain();
            for (const auto &e : c.earlier)
                fill(b[e[0]], e[1], e[2], 0);
            if (c.prepare)
                c.prepare();
            if (nv) {
                zknvdata_forget();
                zknvdata_init();
                uint32_t v = 0;
                zknvdata_read("counter", &v, 4, &NV_DEFAULT);
                nv_store(nv_old = 1);
            }
            restart();
        };
        auto op = [&] {
            runs[0].clear();
            runs[1].clear();
            uint32_t stored = 0;
            if (!start(c, ix, nv ? &stored : nullptr, c.prelude))
                return;
            runs[0] = record_timed(ix, c.values, 1, [&](int i) {
                if (c.before)
                    c.before(i);
                if (i == c.nv_at) {
                    try {
                        nv_store(stored + 1);
                    } catch (const board_exit_called &) {
                        // The transfer saw the power go.
                    }
                }
            });
            power_down();
        };
        // The fixture already steps over halfwords under emulation.
        const uint64_t stride = (cut_stride() + halfword_step - 1) / halfword_step;
        uint64_t n = 0;
        power_cut_everywhere(zk7310_flash_handle, setup, op, [&] {
            if (n++ % stride != 0)
                return;
            const std::string at = "cut " + std::to_string(n - 1);
            t.cuts++;
            uint32_t counter = 0;
            if (!start(c, ix, nv ? &counter : nullptr)) {
                t.note(t.fatal, at + ": the start is fatal: " +
                                    (msg_capture::all.empty() ? std::string("error state ") +
                                                                     std::to_string(error_state())
                                                              : msg_capture::all.back().text));
                return;
            }
            if (nv && counter != nv_old && counter != nv_old + 1)
                t.note(t.nv, at + ": NV counter " + std::to_string(counter));
            try {
                runs[1] = record_timed(ix, 100, 1001);
                if (nv)
                    nv_store(500);
            } catch (const board_exit_called &) {
                t.note(t.fatal, at + ": the second run ended the image");
                return;
            }
            power_down();
            // One start more: what the second run stored is there.
            if (nv && (!start(c, ix, &counter) || counter != 500))
                t.note(t.nv, at + ": the second run's NV transfer was not stored");
            if (c.in_use) {
                // Besides the blocks the runs use, only chains a record still names.
                const zkflash_handle &h = zk7310_flash_handle;
                unsigned named = 0;
                for (uint32_t j = 0; j < 4; j++)
                    if (h.data_block[j] != ZKFLASH_NONE)
                        named += board::flash_model_peek32(h.head_block + ZKFLASH_HEAD_RECORD_STRIDE * (j + 1)) ==
                                         ZKFLREC_MAGIC
                                     ? 1
                                     : 100;
                if (ZKFLASH_BLOCKS - h.free_count != c.in_use + named)
                    t.note(t.leak, at + ": " + std::to_string(ZKFLASH_BLOCKS - h.free_count) + " blocks in use");
            }
            const hostlink::flrec_data d = decode();
            unsigned r1 = 0, r2 = 0;
            for (const hostlink::flrec_sample &x : d.samples) {
                if (x.index != ix)
                    continue;
                unsigned &r = int32_t(x.raw) > 1000 ? r2 : r1;
                if (r == 0)
                    r = x.run;
                else if (r != x.run)
                    t.note(t.wrong_run, at + ": value " + std::to_string(int32_t(x.raw)) + " in run " +
                                            std::to_string(x.run) + ", its run is " + std::to_string(r));
            }
            if (r1 != 0 && r2 != 0 && r1 >= r2)
                t.note(t.wrong_run, at + ": the first run's values after the second's");
            const bool may_lose = c.before != nullptr;
            if (r1 != 0)
                check_run(d, r1, ix, runs[0], false, may_lose, t, at);
            check_run(d, r2, ix, runs[1], true, false, t, at);
        });
        return t;
    }
    // Every cut natively; under emulation and under the sanitizers every 17th
    // (same paths, each of their phases still cut many times).
    static uint64_t cut_stride()
    {
#if defined(ZKHOST_EMULATOR) || defined(__SANITIZE_ADDRESS__)
        return 17;
#else
        return 1;
#endif
    }
};

TEST_P(FlrecCutRestart, KeepsBothRunsWhole)
{
    const cut_path c = GetParam();
    const cut_tally t = sweep(c);
    std::printf("[ cuts ] %s: %u cuts, %u lost a stored value, %u showed a value never written, %u a value in the "
                "wrong run, %u a wrong time, %u left a fatal start, %u NV data sets broken, %u blocks leaked\n",
                c.what, t.cuts, t.lost, t.never_written, t.wrong_run, t.wrong_time, t.fatal, t.nv, t.leak);
    EXPECT_GT(t.cuts, 0u);
    EXPECT_EQ(t.lost + t.never_written + t.wrong_run + t.wrong_time + t.fatal + t.nv + t.leak, 0u) << t.first;
}

void fail_lane(unsigned lane, unsigned count)
{
    board::flash_model_fail_program(lane, count);
}

// Data chain 0 of another recorder, with its record in the header block.
void chain0()
{
    zkflash_handle &h = zk7310_flash_handle;
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 0, 0);
    const uint32_t at = h.head_block + ZKFLASH_HEAD_RECORD_STRIDE;
    const uint32_t rec[4] = {ZKFLREC_MAGIC, at + 0x80, h.data_block[0], 0};
    zkflash_block_write32(at, 4, rec);
}
void release_chain0() { zkflash_flight_rec_free(&zk7310_flash_handle, 0); }

INSTANTIATE_TEST_SUITE_P(
    Paths, FlrecCutRestart,
    ::testing::Values(
        cut_path{"ring, near the end of block 0", 1, {{0, 0x80, REC_NEAR_END}}},
        cut_path{"ring, near the end of block 1", 1, {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_NEAR_END}}},
        cut_path{"ring, near the end of block 2", 1, {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_BLOCK}, {2, 0x80, REC_NEAR_END}}},
        cut_path{"ring, near the end of block 3",
                 1,
                 {{0, 0x80, REC_BLOCK}, {1, 0x80, REC_BLOCK}, {2, 0x80, REC_BLOCK}, {3, 0x80, REC_NEAR_END}}},
        cut_path{"linear, near the end of block 0", 0, {{0, 0x80, REC_NEAR_END}}},
        cut_path{"NV transfer while a ring records", 1, {{0, 0x80, REC_NEAR_END}}, 100, nullptr, false, 40},
        cut_path{"first start", 0, {}, 40, nullptr, true, 20},
        cut_path{"first start, ring", 1, {}, 40, nullptr, true, 20},
        cut_path{"a failed value lane, then", 0, {}, 60, [](int i) { if (i == 30) fail_lane(0, 1); }},
        cut_path{"a failed low value lane, then", 0, {}, 60, [](int i) { if (i == 30) fail_lane(1, 1); }},
        cut_path{"a failed page and its rewrite, then", 0, {}, 60,
                 [](int i) {
                     if (i == 30)
                         for (unsigned k = 0; k < 4; k++)
                             fail_lane(k, 2);
                 }},
        cut_path{"a failed lane and its rewrite, then", 0, {}, 60, [](int i) { if (i == 30) fail_lane(1, 2); }},
        cut_path{"release of data chain 0, then", 0, {}, 20, nullptr, false, -1, chain0, release_chain0, 5}),
    [](const ::testing::TestParamInfo<cut_path> &i) {
        std::string n;
        for (const char *p = i.param.what; *p; p++)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

}  // namespace

namespace {

// One flipped bit in a header word of the recorder's or the NV data sets'
// blocks: the start says which block is damaged and erases nothing (no
// bit of the flash goes back to 1); the recorder's values read as before.
struct flipped_bit {
    const char *block;  // "head", "data", "data 2", "nvda"
    unsigned word;
    uint32_t bit;
};

class FlrecDamagedHeader : public FlrecTest, public ::testing::WithParamInterface<flipped_bit> {};

TEST_P(FlrecDamagedHeader, IsReportedAndKept)
{
    const flipped_bit c = GetParam();
    const uint16_t ix = recorded("speed", 3000);
    zknvdata_forget();
    zknvdata_init();
    uint32_t v = 0, def = 7;
    zknvdata_read("counter", &v, 4, &def);
    v = 1;
    zknvdata_write("counter", &v, 4);
    zknvdata_flashtransfer();
    const std::string block(c.block);
    const uint32_t at = block == "head"   ? head()
                        : block == "nvda" ? zk7310_flash_handle.nvda_block
                        : block == "data" ? data()
                                          : chain()[1];
    const hostlink::flrec_data before = decode();
    ASSERT_EQ(before.samples.size(), 3000u);
    const uint32_t w = at + 4 * c.word;
    board::flash_model_poke32(w, board::flash_model_peek32(w) ^ c.bit);
    const std::vector<uint8_t> flipped(board::flash_model_bytes(), board::flash_model_bytes() + board::FLASH_SIZE);

    zknvdata_forget();
    msg_capture::all.clear();
    restart();
    try {
        zknvdata_init();
        zkflrec_initialize(0, 4);
    } catch (const board_exit_called &) {
        ADD_FAILURE() << "the start is fatal";
    }
    char where[16];
    std::snprintf(where, sizeof where, "0x%08X", unsigned(at));
    bool said = false;
    for (const captured_msg &m : msg_capture::all)
        said |= m.text.find(where) != std::string::npos && m.text.find("damaged") != std::string::npos;
    EXPECT_TRUE(said) << "no message names the block at " << where;
    const uint8_t *now = board::flash_model_bytes();
    for (size_t i = 0; i < flipped.size(); i++)
        if (now[i] & ~flipped[i]) {
            ADD_FAILURE() << "erased at flash offset 0x" << std::hex << i;
            break;
        }
    if (block == "head" || (c.word != ZKFLASH_W_MAGIC && c.word != ZKFLASH_W_NEXT && c.word != ZKFLASH_W_P1)) {
        // The reader takes a data chain by its use and links; the other words
        // are not its business. A damaged header block it knows by what it holds.
        const hostlink::flrec_data after = decode();
        ASSERT_EQ(after.samples.size(), before.samples.size());
        for (size_t k = 0; k < after.samples.size(); k++)
            ASSERT_EQ(after.samples[k].raw, before.samples[k].raw);
    }
    (void)ix;
}

std::vector<flipped_bit> flipped_bits()
{
    std::vector<flipped_bit> v;
    for (const char *b : {"head", "data", "data 2", "nvda"}) {
        const bool data = b[0] == 'd';
        for (unsigned w = 0; w <= ZKFLASH_W_MARK; w++) {
            // Words whose any value is sane: a generation, an unused parameter.
            if ((w == ZKFLASH_W_P1 && !data) || (w == ZKFLASH_W_P2 && data))
                continue;
            const uint32_t bit = w == ZKFLASH_W_P1      ? 0x8u
                                 : w == ZKFLASH_W_SEQ   ? 0x10u
                                 : w == ZKFLASH_W_COUNT || w == ZKFLASH_W_PREV || w == ZKFLASH_W_NEXT ? 0x80000000u
                                                                                : 0x1u;
            v.push_back({b, w, bit});
            // A flip that leaves the word sane on its own: only the chain's
            // other blocks tell.
            const uint32_t quiet = w == ZKFLASH_W_SEQ || w == ZKFLASH_W_COUNT ? 0x1u
                                   : w == ZKFLASH_W_P1 && data             ? 0x4u
                                   : w == ZKFLASH_W_PREV && b[4] == ' '    ? ZKFLASH_BLOCK_SIZE
                                                                           : 0u;
            if (quiet)
                v.push_back({b, w, quiet});
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Words, FlrecDamagedHeader, ::testing::ValuesIn(flipped_bits()),
                         [](const ::testing::TestParamInfo<flipped_bit> &i) {
                             std::string n = i.param.block;
                             for (char &ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n + "_word" + std::to_string(i.param.word) + "_bit" +
                                    std::to_string(__builtin_ctz(i.param.bit));
                         });

}  // namespace

namespace {

// A first start cut short, then a program or erase that fails during the
// start that mends it (the chip's fault ends that start), then a start on a
// sound chip and a recording: the start is never fatal and the recording
// reads back whole.
TEST_F(FlrecCutRestart, AFailureDuringTheRecoveryStartLeavesTheNextWhole)
{
    const cut_path c{"first start", 0, {}, 20, nullptr, true};
    uint16_t ix = 0;
    auto first_run = [&] {
        if (start(c, ix, nullptr))
            record_timed(ix, c.values, 1);
        power_down();
    };
    auto faults = [](uint64_t n, unsigned programs) {
        for (unsigned k = 0; k < 4; k++) {
            board::flash_model_fail_program(k, n < programs ? 1 : 0, unsigned(n));
            board::flash_model_fail_erase(k, n < programs ? 0 : 1, unsigned(n - programs));
        }
    };
    board::flash_model_power_restore();
    board::flash_model_factory_clear();
    const uint64_t hw0 = board::flash_model_programmed_halfwords();
    first_run();
    const uint64_t halfwords = board::flash_model_programmed_halfwords() - hw0;
    constexpr unsigned PROGRAMS = 60, ERASES = 8;  // the recovery start's first operations
    unsigned runs = 0, fatal = 0, lost = 0;
    std::string first;
    for (uint64_t cut = 0; cut <= halfwords; cut += 74 * cut_stride()) {
        board::flash_model_power_restore();
        board::flash_model_factory_clear();
        board::flash_model_power_cut_after(int64_t(cut));
        first_run();
        board::flash_model_power_restore();
        board::flash_model_checkpoint();
        for (uint64_t n = 0; n < PROGRAMS + ERASES; n++) {
            const std::string at = "cut " + std::to_string(cut) + ", then failure " + std::to_string(n);
            runs++;
            board::flash_model_power_restore();
            board::flash_model_rollback();
            faults(n, PROGRAMS);
            if (start(c, ix, nullptr))
                record_timed(ix, 5, 501);
            power_down();
            board::flash_model_power_restore();
            for (unsigned k = 0; k < 4; k++) {  // a sound chip again
                board::flash_model_fail_program(k, 0);
                board::flash_model_fail_erase(k, 0);
            }
            msg_capture::all.clear();
            if (!start(c, ix, nullptr)) {
                if (fatal++ == 0 && first.empty())
                    first = at + ": the next start is fatal: " +
                            (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
                continue;
            }
            const std::vector<written> w = record_timed(ix, 20, 1001);
            power_down();
            hostlink::flrec_data d;
            std::string error;
            size_t shown = 0;
            if (hostlink::flrec_decode(board::flash_model_view(), board::FLASH_SIZE, d, error))
                for (const hostlink::flrec_sample &x : d.samples)
                    shown += x.index == ix && int32_t(x.raw) > 1000;
            if (shown != w.size() && lost++ == 0 && first.empty())
                first = at + ": the next run shows " + std::to_string(shown) + " of " + std::to_string(w.size()) +
                        " " + error;
        }
    }
    std::printf("[ cuts ] first start cut, then a failure in the recovery start: %u cases, %u left a fatal start, "
                "%u lost the next run's values\n",
                runs, fatal, lost);
    EXPECT_EQ(fatal + lost, 0u) << first;
}

}  // namespace

namespace {

// An NV data-set write and transfer while the ring recorder's erase is
// queued, running or half done: the NV code lets the flash machine finish
// before it reads or programs its section, so every data set reads back
// old or new, in this run and after a restart, also when the power goes at
// any step; the recorder's values are all there afterwards.
enum class ring_erase { queued, started, half_done };

struct nv_during_erase {
    ring_erase erase;
    bool wall_clock;
    bool reads_too;  // the cycle's start and reads meet the erase too, not only its write
};

class NvWhileTheRingErases : public FlrecTest, public ::testing::WithParamInterface<nv_during_erase> {
protected:
    void TearDown() override
    {
        board::time_set_wall_clock(false);
        FlrecTest::TearDown();
    }

    static constexpr uint32_t OLD_ALPHA = 11, NEW_ALPHA = 12, DEFAULT = 99;
    static constexpr uint8_t OLD_BETA[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static constexpr char OLD_GAMMA[5] = {'g', 'a', 'm', 'm', 'a'};

    // The three data sets as a cycle reads them: true when alpha holds the
    // new value, beta and gamma the old ones (alpha old or new).
    static void expect_old_or_new(bool alpha_new_only, const std::string &when)
    {
        uint32_t alpha = 0;
        uint8_t beta[8] = {};
        char gamma[5] = {};
        const uint8_t no_beta[8] = {};
        const char no_gamma[5] = {};
        EXPECT_EQ(zknvdata_read("alpha", &alpha, 4, &DEFAULT), 0) << when;
        EXPECT_EQ(zknvdata_read("beta", beta, 8, no_beta), 0) << when;
        EXPECT_EQ(zknvdata_read("gamma", gamma, 5, no_gamma), 0) << when;
        if (alpha_new_only)
            EXPECT_EQ(alpha, NEW_ALPHA) << when;
        else
            EXPECT_TRUE(alpha == OLD_ALPHA || alpha == NEW_ALPHA) << when << ": alpha " << alpha;
        EXPECT_EQ(std::memcmp(beta, OLD_BETA, 8), 0) << when;
        EXPECT_EQ(std::memcmp(gamma, OLD_GAMMA, 5), 0) << when;
    }
    static void nv_start()
    {
        zknvdata_forget();
        msg_capture::all.clear();
        zknvdata_init();
    }

    static void nv_read_all()
    {
        nv_start();
        uint32_t a = 0;
        uint8_t b[8];
        char g[5];
        zknvdata_read("alpha", &a, 4, &DEFAULT);
        zknvdata_read("beta", b, 8, OLD_BETA);
        zknvdata_read("gamma", g, 5, OLD_GAMMA);
    }

    // Three data sets stored, a ring whose block 0 an earlier run nearly
    // filled, this run recording until a page is written and the erase of
    // the block ahead is queued; then the erase brought to `e`. The cycle
    // reads its data sets before the recording, or after (`reads_too`).
    // Gives the values recorded.
    static std::vector<written> prepare(ring_erase e, bool reads_too, uint16_t &ix)
    {
        board::flash_model_factory_clear();
        restart();
        zkflrec_initialize(1, 4);
        zkflrec_add_variable("speed", 1, &ix);
        fill(chain()[0], 0x80, REC_NEAR_END, 0);
        nv_read_all();
        zknvdata_write("alpha", &OLD_ALPHA, 4);
        zknvdata_write("beta", OLD_BETA, 8);
        zknvdata_write("gamma", OLD_GAMMA, 5);
        zknvdata_flashtransfer();

        restart();
        if (!reads_too)
            nv_read_all();
        zkflrec_initialize(1, 4);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_start();
        std::vector<written> w;
        // No background pass: the page and the erase sequence stay queued.
        for (int i = 1; i <= 200 && ZKFlRecStateHandle.pending_erases == 0; i++) {
            board::time_advance(board::time_rate() / 1000);
            w.push_back({i, since_start(), zkflrec_write_int32(ix, i)});
        }
        EXPECT_GT(ZKFlRecStateHandle.pending_erases, 0) << "no ring erase queued";
        if (e == ring_erase::queued)
            return w;
        for (int i = 0; i < 100000 && !ZKFlashEraseBufferFlag; i++) {
            zkflash_background_service();
            board::cpu_poll();
        }
        EXPECT_EQ(ZKFlashEraseBufferFlag, 1) << "the ring erase never started";
        if (e == ring_erase::half_done) {
            // Half the erase's time on the devices' clock, no pass between.
            const uint64_t until = board::device_clock() +
                                   board::time_rate() * board::flash_model_get_timing().erase_us / 2000000u;
            while (board::device_clock() < until)
                board::cpu_poll();
        }
        EXPECT_EQ(ZKFlashEraseBufferFlag, 1) << "the erase ended before the NV write";
        return w;
    }
    static void nv_write_alpha(bool reads_too)
    {
        if (reads_too)
            nv_read_all();
        zknvdata_write("alpha", &NEW_ALPHA, 4);
        zknvdata_flashtransfer();
    }
};

TEST_P(NvWhileTheRingErases, KeepsEveryDataSetAndTheRecording)
{
    const nv_during_erase c = GetParam();
    if (c.wall_clock) {
        // On the wall clock an erase as slow as the devices allow: no count
        // of passes stands for its time.
        board::flash_model_timing t = board::flash_model_get_timing();
        t.erase_us = 1000000;
        t.cfi_max_erase = 6;  // the driver's erase time-out 2 s
        board::flash_model_set_timing(t);
        board::time_set_wall_clock(true);
    }
    uint16_t ix = 0;
    std::vector<written> w = prepare(c.erase, c.reads_too, ix);
    try {
        nv_write_alpha(c.reads_too);
    } catch (const board_exit_called &) {
        ADD_FAILURE() << "the NV transfer ended the image: "
                      << (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
        return;
    }
    zknvdata_reinit();
    expect_old_or_new(true, "this run");
    // The recording goes on and keeps what it took.
    for (int i = 0; i < 20; i++) {
        const int v = 1000 + i;
        board::time_advance(board::time_rate() / 1000);
        w.push_back({v, since_start(), zkflrec_write_int32(ix, v)});
        settle();
    }
    power_down();
    const run_view v = newest_run(ix, w);
    EXPECT_EQ(v.bad, "");
    EXPECT_EQ(v.shown, w.size()) << "values of the recording lost";
    restart();
    nv_start();
    expect_old_or_new(true, "the next start");
}

// The cuts and power-downs below are aimed at the machine's steps and the
// programmed halfwords, which come alike on both clocks: they run on
// virtual time, where a 1 s erase costs no wall time. (The wall clock's
// cuts of a transfer are in the NV model check.)
class NvCutWhileTheRingErases : public NvWhileTheRingErases {};

// Power cut at every programmed halfword and during every erase of the
// write and transfer (the machine's work that they wait for included).
TEST_P(NvCutWhileTheRingErases, APowerCutAtEveryStepLeavesOldOrNew)
{
    const nv_during_erase c = GetParam();
    uint16_t ix = 0;
    unsigned cuts = 0;
    power_cut_everywhere(
        zk7310_flash_handle, [&] { prepare(c.erase, c.reads_too, ix); },
        [&] {
            try {
                nv_write_alpha(c.reads_too);
            } catch (const board_exit_called &) {
                // the supply went: the image ends
            }
        },
        [&] {
            cuts++;
            expect_valid_layout(zk7310_flash_handle);
            zkflash_command_forget();
            zkflrec_forget();
            try {
                nv_start();
                expect_old_or_new(false, "after cut " + std::to_string(cuts));
            } catch (const board_exit_called &) {
                ADD_FAILURE() << "after cut " << cuts << " the start ends the image: "
                              << (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
            }
        });
    EXPECT_GT(cuts, 10u);
}

// The power-down interrupt at moments spread over the write and transfer:
// the exit road writes the recorder's open page and leaves the devices to
// the NV access it interrupted; afterwards, and after a restart, every data
// set reads old or new and the recording keeps every value it took.
TEST_P(NvCutWhileTheRingErases, APowerDownDuringTheAccessLeavesOldOrNew)
{
    const nv_during_erase c = GetParam();
    uint16_t ix = 0;
    prepare(c.erase, c.reads_too, ix);
    const uint64_t t0 = board::device_clock();
    nv_write_alpha(c.reads_too);
    const uint64_t span = board::device_clock() - t0;
    ASSERT_GT(span, 0u);
    constexpr unsigned MOMENTS = 24;
    for (unsigned k = 0; k <= MOMENTS; k++) {
        SCOPED_TRACE("power-down at " + std::to_string(k) + "/" + std::to_string(MOMENTS) + " of the access");
        std::vector<written> w = prepare(c.erase, c.reads_too, ix);
        exit_ends_when_idle();
        const int id = board::event_after(span * k / MOMENTS + 1, [](void *) { zk7310_isr_power_down(); }, nullptr);
        bool ended = false;
        try {
            nv_write_alpha(c.reads_too);
        } catch (int) {
            ended = true;
        } catch (const board_exit_called &) {
            ADD_FAILURE() << "the access ended the image: "
                          << (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
        }
        board::event_cancel(id);
        if (!ended)
            power_down();
        board::msr_write(board::msr_read() | board::MSR_EE);
        restart();
        expect_valid_layout(zk7310_flash_handle);
        const run_view v = newest_run(ix, w);
        EXPECT_EQ(v.bad, "");
        EXPECT_EQ(v.shown, w.size()) << "values of the recording lost";
        nv_start();
        expect_old_or_new(false, "the next start");
        if (HasFatalFailure())
            return;
    }
}

// A power-down that came during a step of the flash machine leaves only the
// exit flag: an NV access that waits for the machine then takes the exit
// road (the supply holds for the recorder's pages) and never programs its
// section; the data sets keep their old values.
TEST_P(NvCutWhileTheRingErases, APendingPowerDownGoesBeforeTheAccess)
{
    const nv_during_erase c = GetParam();
    uint16_t ix = 0;
    const std::vector<written> w = prepare(c.erase, c.reads_too, ix);
    ZKFlashGlobalExitFlag = 1;
    exit_ends_when_idle();
    bool ended = false;
    try {
        nv_write_alpha(c.reads_too);
    } catch (int) {
        ended = true;
    }
    EXPECT_TRUE(ended) << "the access went on with the power going";
    if (!ended)
        power_down();
    board::msr_write(board::msr_read() | board::MSR_EE);
    restart();
    EXPECT_EQ(newest_run(ix, w).shown, w.size()) << "values of the recording lost";
    nv_start();
    uint32_t alpha = 0;
    EXPECT_EQ(zknvdata_read("alpha", &alpha, 4, &DEFAULT), 0);
    EXPECT_EQ(alpha, OLD_ALPHA);
}

std::string nv_during_erase_name(const ::testing::TestParamInfo<nv_during_erase> &i)
{
    const char *e = i.param.erase == ring_erase::queued ? "queued" : i.param.erase == ring_erase::started ? "started" : "half_done";
    return std::string(e) + (i.param.reads_too ? "_reads_too" : "") +
           (i.param.wall_clock ? "_wall_clock" : "_virtual_time");
}

INSTANTIATE_TEST_SUITE_P(Cases, NvWhileTheRingErases,
                         ::testing::Values(nv_during_erase{ring_erase::queued, false, false},
                                           nv_during_erase{ring_erase::started, false, false},
                                           nv_during_erase{ring_erase::half_done, false, false},
                                           nv_during_erase{ring_erase::queued, true, false},
                                           nv_during_erase{ring_erase::started, true, false},
                                           nv_during_erase{ring_erase::half_done, true, false},
                                           nv_during_erase{ring_erase::started, false, true},
                                           nv_during_erase{ring_erase::half_done, false, true},
                                           nv_during_erase{ring_erase::half_done, true, true}),
                         nv_during_erase_name);
INSTANTIATE_TEST_SUITE_P(Cases, NvCutWhileTheRingErases,
                         ::testing::Values(nv_during_erase{ring_erase::queued, false, false},
                                           nv_during_erase{ring_erase::started, false, false},
                                           nv_during_erase{ring_erase::half_done, false, false},
                                           nv_during_erase{ring_erase::started, false, true},
                                           nv_during_erase{ring_erase::half_done, false, true}),
                         nv_during_erase_name);

}  // namespace

namespace {

// Stray 0 bits in an erased page (a disturbed cell, or an erase that
// failed short of them): no write of the recorder left them, so nothing
// is lost there. The next start resumes right behind the data, or, with
// the bits in that very page, behind it (a program there would AND them
// into a record); the PC tool shows every value as written and no loss.
struct stray_bit_case {
    const char *what;
    uint16_t mode;
    unsigned block;   // chain position of the stray page
    uint32_t offset;  // its offset in the block; 0: 0x8000 past the data end
    bool next_page;   // instead: in the page the start writes next
    uint32_t bits = 0x01000000u;  // the stray bits in the page's word 17 (a record's tag there would read 0)
    uint32_t word = 17;           // or in this word of the page (1: slot 0's tag, which opens a page's records)
};

void PrintTo(const stray_bit_case &c, std::ostream *os) { *os << c.what; }

class FlrecStrayBit : public FlrecTest, public ::testing::WithParamInterface<stray_bit_case> {};

TEST_P(FlrecStrayBit, LosesNothingAndResumesBehindTheData)
{
    const stray_bit_case c = GetParam();
    uint16_t ix = 0;
    zkflrec_initialize(c.mode, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    const std::vector<written> w = record_timed(ix, 3000, 1);
    power_down();
    const uint32_t end = ZKFlRecStateHandle.write_offset;
    const uint32_t at =
        chain()[c.block] + (c.next_page ? end : c.offset ? c.offset : end + 0x8000u) + 4 * c.word;
    ASSERT_EQ(board::flash_model_peek32(at), 0xFFFFFFFFu);
    board::flash_model_poke32(at, ~c.bits);
    restart();
    zkflrec_initialize(c.mode, 4);
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    EXPECT_EQ(ZKFlRecStateHandle.current_block, chain()[0]) << "the data end in the first block";
    EXPECT_EQ(ZKFlRecStateHandle.write_offset, c.next_page ? end + 0x80 : end) << "the start resumes behind the data";
    const std::vector<written> w2 = record_timed(ix, 100, 1001);
    power_down();
    const hostlink::flrec_data d = decode();
    for (const hostlink::flrec_sample &x : d.samples)
        EXPECT_NE(x.index, 0u) << "(lost) " << x.raw << " in run " << x.run;
    unsigned last_run = 0;
    for (const hostlink::flrec_sample &x : d.samples)
        last_run = std::max(last_run, x.run);
    ASSERT_GE(last_run, 1u);
    for (const unsigned run : {last_run - 1, last_run}) {
        const std::vector<written> &wr = run == last_run ? w2 : w;
        const run_view v = walk_run(d, run, ix, wr);
        EXPECT_EQ(v.bad, "");
        EXPECT_EQ(v.bad_time, "");
        EXPECT_EQ(v.shown, wr.size()) << "run " << run;
        EXPECT_EQ(v.last, wr.back().value) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlrecStrayBit,
                         ::testing::Values(stray_bit_case{"linear_ahead_in_its_block", 0, 0, 0, false},
                                           stray_bit_case{"linear_in_the_next_page", 0, 0, 0, true},
                                           stray_bit_case{"linear_in_a_later_block", 0, 2, REC_BLOCK / 2, false},
                                           stray_bit_case{"ring_ahead_in_its_block", 1, 0, 0, false},
                                           stray_bit_case{"ring_in_the_next_page", 1, 0, 0, true},
                                           stray_bit_case{"ring_in_an_erased_block", 1, 2, 0x1000, false},
                                           // Two bits: a tag bit and a time bit.
                                           stray_bit_case{"two_bits_linear_ahead", 0, 0, 0, false, 0x01000100u},
                                           stray_bit_case{"two_bits_linear_next_page", 0, 0, 0, true, 0x01000100u},
                                           stray_bit_case{"two_bits_linear_later_block", 0, 2, REC_BLOCK / 2, false,
                                                          0x01000100u},
                                           stray_bit_case{"two_bits_ring_ahead", 1, 0, 0, false, 0x01000100u},
                                           stray_bit_case{"two_bits_ring_next_page", 1, 0, 0, true, 0x01000100u},
                                           // Two bits in slot 0's tag: 0x7E, a variable's index.
                                           stray_bit_case{"slot0_tag_linear_ahead", 0, 0, 0, false, 0x81000000u, 1},
                                           stray_bit_case{"slot0_tag_linear_next_page", 0, 0, 0, true, 0x81000000u, 1},
                                           stray_bit_case{"slot0_tag_ring_ahead", 1, 0, 0, false, 0x81000000u, 1},
                                           stray_bit_case{"slot0_tag_ring_next_page", 1, 0, 0, true, 0x81000000u, 1},
                                           stray_bit_case{"slot0_tag_ring_erased_block", 1, 2, 0x1000, false,
                                                          0x81000000u, 1},
                                           // One in slot 0's tag (0xFE: a time base), one in its time.
                                           stray_bit_case{"slot0_tag_and_time_linear_ahead", 0, 0, 0, false,
                                                          0x01000100u, 1},
                                           stray_bit_case{"slot0_tag_and_time_ring_erased_block", 1, 2, 0x1000,
                                                          false, 0x01000100u, 1}),
                         [](const ::testing::TestParamInfo<stray_bit_case> &i) { return std::string(i.param.what); });

// A bad cell in a page ahead that the writer reaches during the run: a
// stray 0 bit, or a cell that does not program (in a value, the tag, the
// low time bits). That page's write does not read back as written and
// fails, and so may its zeros; its records are counted lost, none is shown
// with the bad bit in it, and the recording goes on behind it.
TEST_F(FlrecTest, ABadCellTheWriterReachesLosesOnlyItsPage)
{
    struct bad_cell {
        const char *what;
        uint32_t offset;  // in the page's slot 8
        void (*make)(uint32_t at);
    };
    const bad_cell cases[] = {
        // Bit 6 of the value: set in the value recorded there.
        {"a stray bit in a value", 0, [](uint32_t at) { board::flash_model_poke32(at, ~0x40u); }},
        {"a value's top bit that does not program", 0, [](uint32_t at) { board::flash_model_set_dead_bits(at, 0x8000); }},
        {"a tag bit that does not program", 4, [](uint32_t at) { board::flash_model_set_dead_bits(at, 0x0200); }},
        {"low time bits that do not program", 6, [](uint32_t at) { board::flash_model_set_dead_bits(at, 0xFFFF); }},
    };
    for (const bad_cell &c : cases) {
        for (const uint16_t mode : {uint16_t(0), uint16_t(1)}) {
            SCOPED_TRACE(std::string(c.what) + (mode ? ", ring" : ", linear"));
            board::flash_model_factory_clear();
            restart();
            uint16_t ix = 0;
            zkflrec_initialize(mode, 4);
            zkflrec_add_variable("speed", 1, &ix);
            zkflrec_start();
            const uint32_t at = chain()[0] + 0x80 + 4 * 0x80 + 0x40 + c.offset;
            c.make(at);
            const std::vector<written> w = record_timed(ix, 200, 1);
            power_down();
            board::flash_model_set_dead_bits(at, 0);
            const hostlink::flrec_data d = decode();
            unsigned run = 0;
            for (const hostlink::flrec_sample &x : d.samples)
                run = std::max(run, x.run);
            const uint32_t lost = expect_run(d, run, ix, w);
            EXPECT_GT(lost, 0u);
            EXPECT_LE(lost, 16u) << "one page's records";
            EXPECT_EQ(walk_run(d, run, ix, w).last, 200);
        }
    }
}

// Two bad cells in one page: a tag bit that does not program where the
// data has a 1 (so the page's values and tags read back as written) and
// time bits of another slot that do not program (so the page's write
// fails). The zeros written over it leave the dead tag bit standing beside
// low time bits the failed write had programmed: no slot of it is shown as
// a value nobody wrote, and its records are counted lost.
TEST_F(FlrecTest, TwoBadCellsInOnePageShowNoValueNeverWritten)
{
    for (const uint16_t mode : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(mode ? "ring" : "linear");
        const uint16_t ix = fresh_recorder(mode);
        ASSERT_EQ(ix, 1u);
        const uint32_t page = chain()[0] + 0x80 + 3 * 0x80;
        board::flash_model_set_dead_bits(page + 8 * 3 + 4, 0x0100);  // the tag's low bit: index 1 has it
        board::flash_model_set_dead_bits(page + 8 * 9 + 6, 0xFFFF);
        const std::vector<written> w = record_timed(ix, 200, 1);
        power_down();
        board::flash_model_set_dead_bits(page + 8 * 3 + 4, 0);
        board::flash_model_set_dead_bits(page + 8 * 9 + 6, 0);
        const hostlink::flrec_data d = decode();
        const run_view v = walk_run(d, 1, ix, w);
        EXPECT_EQ(v.bad, "");
        EXPECT_EQ(v.last, 200);
        EXPECT_EQ(expect_run(d, 1, ix, w), 16u) << "the page's records, lost";
    }
}

// A run whose first page fails (the page that holds its start-up record):
// the page is written again as zeros but for its start-up record, so the
// run's values that follow are shown in their own run, on their own time
// base, never as the run before's. Linear and ring.
TEST_F(FlrecTest, ARunWhoseFirstPageFailsIsStillARunOfItsOwn)
{
    for (const uint16_t mode : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(mode ? "ring" : "linear");
        uint16_t ix = fresh_recorder(mode);
        const std::vector<written> first = record_timed(ix, 100, 1);
        power_down();
        restart();
        zkflrec_initialize(mode, 4);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_start();
        const std::vector<written> second = record_timed(ix, 100, 1001, [](int i) {
            if (i == 0)
                fail_every_lane_once();
        });
        power_down();
        const hostlink::flrec_data d = decode();
        EXPECT_EQ(expect_run(d, 1, ix, first), 0u);
        EXPECT_EQ(expect_run(d, 2, ix, second), 15u) << "the first page's values";
        EXPECT_EQ(walk_run(d, 2, ix, second).last, 1100);
    }
}

// A ring's erase of its oldest block cut short (its header and first half
// erased), read before any start mends it: the chain goes on past that
// block, whose remaining records the ring gave up, and the PC tool shows
// the other blocks' records oldest first. Linear and ring alike read the
// chain this way; the block cut is the chain's first or its last.
TEST_F(FlrecTest, ARingEraseCutShortIsReadPast)
{
    struct layout {
        std::array<uint32_t, 4> ends;  // each block written up to (0 none)
        std::vector<unsigned> shown;   // the blocks read, oldest first
    };
    const layout layouts[] = {{{REC_BLOCK, REC_BLOCK, REC_BLOCK, 0x1000}, {1, 2, 3}},  // block 0 erased first
                              {{REC_BLOCK, 0x1000, 0, REC_BLOCK}, {0, 1}}};             // block 3 erased ahead
    for (const layout &l : layouts) {
        board::flash_model_factory_clear();
        restart();
        uint16_t ix = 0;
        const std::vector<uint32_t> b = ring_restart(ix, l.ends);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_start();
        board::flash_model_power_cut_at_erase(0);
        record(ix, 20);
        ASSERT_TRUE(board::flash_model_power_lost());
        const hostlink::flrec_data d = decode();
        std::vector<uint32_t> expect;
        for (unsigned k : l.shown)
            for (uint32_t off = 0x80; off < l.ends[k]; off += 8)
                expect.push_back(off);
        // The earlier records carry no start-up record (run 0); this run's
        // values that reached the flash before the cut follow them.
        std::vector<uint32_t> shown;
        int next = 1;
        for (const hostlink::flrec_sample &x : d.samples) {
            EXPECT_NE(x.index, 0u) << "(lost) " << x.raw;
            if (x.run == 0)
                shown.push_back(x.raw);
            else
                EXPECT_EQ(int32_t(x.raw), next++);
        }
        EXPECT_EQ(shown.size(), expect.size());
        EXPECT_TRUE(shown == expect) << "the values are not the records as written, oldest first";
    }
}

// A ring erase that failed short of one bit, then a cut: the block reads
// as erased with one stray bit; the PC tool starts at the oldest data and
// shows every record as the earlier run wrote it, and the next start goes
// on behind the newest.
TEST_F(FlrecTest, AnEraseFailedShortOfOneBitLosesNothing)
{
    uint16_t ix = 0;
    const std::array<uint32_t, 4> ends = {REC_BLOCK, 0x1000, 0, REC_BLOCK};
    const std::vector<uint32_t> b = ring_restart(ix, ends);
    board::flash_model_poke32(b[2] + 0x1000 + 0x10, 0xFFFFFFFEu);
    const hostlink::flrec_data d = decode();
    // Oldest first: the block after the erased one, then on round the ring.
    std::vector<uint32_t> expect;
    for (unsigned k : {3u, 0u, 1u})
        for (uint32_t off = 0x80; off < ends[k]; off += 8)
            expect.push_back(off);
    std::vector<uint32_t> shown;
    for (const hostlink::flrec_sample &x : d.samples) {
        EXPECT_NE(x.index, 0u) << "(lost) " << x.raw;
        if (x.index == ix)
            shown.push_back(x.raw);
    }
    EXPECT_EQ(shown.size(), size_t(2 * (REC_BLOCK - 0x80) + (0x1000 - 0x80)) / 8);
    EXPECT_TRUE(shown == expect) << "the values are not the records as written";
    restart();
    zkflrec_initialize(1, 4);
    EXPECT_EQ(ZKFlRecStateHandle.current_block, b[1]);
    EXPECT_EQ(ZKFlRecStateHandle.write_offset, 0x1000u);
}

}  // namespace

namespace {

// Program failures of some lanes (each lane of the mask fails its next 1, 2
// or 3 programs: a page, its zeros rewrite, a retry of that), armed before
// a run's value `at`, while power goes at every programmed halfword of that
// run; after each cut a restart records a further run of 40 values, each
// settled, and powers down. An earlier run of 100 values lies before them.
// The PC tool must show each run in its own run, every value stored and
// not shown counted lost once, no value never stored, and the earlier and
// the further runs whole.
struct fail_cut_case {
    uint16_t mode;
    unsigned mask;   // the lanes that fail
    unsigned count;  // programs each fails in a row
    int at;          // armed before this write of the run that is cut
    int values = 60;  // the run's values
    int burst = 1;    // from `at` on, the background loop settles after every `burst`-th value
    // Block 0 holds another variable's records up to here (0: none) before
    // the earlier run: the runs near the block's end.
    uint32_t fill = 0;
};

// Block 0 filled so that the cut run's first page (after the earlier run's
// seven) is the block's last page, or its second page is; or its first
// page is block 1's first.
constexpr uint32_t BLOCK_LAST_PAGE_FIRST = REC_BLOCK - 8 * ZKFLASH_PAGE_BYTES,
                   BLOCK_LAST_PAGE_SECOND = REC_BLOCK - 9 * ZKFLASH_PAGE_BYTES,
                   BLOCK_FIRST_PAGE_FIRST = REC_BLOCK - 7 * ZKFLASH_PAGE_BYTES;

std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", unsigned(v));
    return b;
}

std::string fail_cut_name(const fail_cut_case &c)
{
    char mask[8];
    std::snprintf(mask, sizeof mask, "%X", c.mask);
    return std::string(c.mode ? "ring" : "linear") + ", lanes 0x" + mask + " fail " + std::to_string(c.count) +
           "x from write " + std::to_string(c.at) + " of " + std::to_string(c.values) +
           (c.burst > 1 ? ", " + std::to_string(c.burst) + " a pass" : "") +
           (c.fill ? ", block 0 filled to " + hex32(c.fill) : "");
}

class FlrecFailCut : public FlrecTest {
protected:
    // The board's RAM afresh, as a restart of the image finds it: its heap
    // too, which thousands of starts in one process would use up (the
    // recorder's buffers and queues are never given back). The flash and
    // the board's time stand.
    static void fresh_ram()
    {
        board::memory_clear();
        board_up();
        msg_capture::install();
        set_revision(23);
        zk7310_cfg_section->__cfg_sel_flag = 1;
    }
    static void start_recorder(uint16_t mode, uint16_t &ix)
    {
        fresh_ram();
        zkflash_command_forget();
        zkflrec_forget();
        zk7310_flash_handle = zkflash_handle{};
        zk7310_cfg_section->__cfg_zkflash_error_state = 0;
        zkflash_init(&zk7310_flash_handle);
        zkflrec_initialize(mode, 4);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_start();
    }

    // What one run shows against what was written: the run of its first
    // value shown; values shown that were never stored (or not in order)
    // in `bad`; the stored values written before the last one shown that
    // are neither shown nor counted lost, and lost counts beyond the records
    // the run wrote.
    struct run_check {
        unsigned run = 0;
        size_t shown = 0;
        uint32_t lost = 0;
        std::string bad;
    };
    static run_check check_run(const hostlink::flrec_data &d, uint16_t ix, const std::vector<written> &w)
    {
        run_check r;
        for (const hostlink::flrec_sample &x : d.samples)
            if (x.index == ix && int32_t(x.raw) >= w.front().value && int32_t(x.raw) <= w.back().value) {
                r.run = x.run;
                break;
            }
        if (r.run == 0)
            return r;
        const run_view v = walk_run(d, r.run, ix, w);
        r.shown = v.shown;
        r.lost = v.lost;
        r.bad = v.bad.empty() ? v.bad_time : v.bad;
        return r;
    }

    struct tally {
        unsigned cuts = 0, bad = 0, over = 0;  // over (bad too): more counted lost than the run stored
        std::string first;
        void note(const std::string &why)
        {
            if (bad++ < 40)
                first += why + "\n";
        }
    };

    // One case: every `stride`-th cut of the run with the failures. An
    // image that ends outside a cut's own runs is a bad case too, not the
    // end of the sweep.
    static void sweep(const fail_cut_case &c, unsigned stride, tally &t)
    {
        try {
            sweep_cuts(c, stride, t);
        } catch (const board_exit_called &e) {
            t.note(fail_cut_name(c) + ": the image ended (status " + std::to_string(e.status) + ")");
        }
    }
    static void sweep_cuts(const fail_cut_case &c, unsigned stride, tally &t)
    {
        uint16_t ix = 0;
        board::flash_model_power_restore();
        board::flash_model_factory_clear();
        start_recorder(c.mode, ix);
        if (c.fill) {
            uint16_t other = 0;
            zkflrec_add_variable("filler", 1, &other);
            fill(data(), ZKFLASH_DATA_START, c.fill, other);
            board::flash_model_power_restore();
            start_recorder(c.mode, ix);
        }
        const std::vector<written> earlier = record_timed(ix, 100, 1);
        power_down();
        board::flash_model_power_restore();
        board::flash_model_checkpoint();
        std::vector<written> failing;
        int64_t cut_at = -1;
        uint64_t armed = 0;
        const auto op = [&] {
            start_recorder(c.mode, ix);
            failing = record_timed(ix, c.values, 201, [&](int i) {
                if (i == c.at) {
                    for (unsigned k = 0; k < 4; k++)
                        if (c.mask >> k & 1u)
                            board::flash_model_fail_program(k, c.count);
                    armed = board::flash_model_programmed_halfwords();
                    if (cut_at >= 0)
                        board::flash_model_power_cut_after(cut_at);
                }
            }, c.at, c.burst);
            power_down();
        };
        const auto reset = [&] {
            board::flash_model_power_restore();
            for (unsigned k = 0; k < 4; k++)
                board::flash_model_fail_program(k, 0);
            board::flash_model_rollback();
        };
        reset();
        op();
        const int64_t halfwords = int64_t(board::flash_model_programmed_halfwords() - armed);
        for (int64_t cut = 0; cut <= halfwords; cut += stride) {
            const std::string at = fail_cut_name(c) + ", cut after " + std::to_string(cut) + " halfwords";
            reset();
            cut_at = cut;
            t.cuts++;
            std::vector<written> further;
            try {
                op();
                cut_at = -1;
                board::flash_model_power_restore();
                start_recorder(c.mode, ix);
                further = record_timed(ix, 40, 1001);
            } catch (const board_exit_called &) {
                cut_at = -1;
                t.note(at + ": the image ended");
                continue;
            }
            power_down();
            const hostlink::flrec_data d = decode();
            const run_check e = check_run(d, ix, earlier), f = check_run(d, ix, failing),
                            n = check_run(d, ix, further);
            if (!e.bad.empty() || !f.bad.empty() || !n.bad.empty()) {
                t.note(at + ": " + e.bad + f.bad + n.bad);
                continue;
            }
            if (e.shown != earlier.size() || n.shown != further.size() || n.lost != 0) {
                t.note(at + ": the earlier run shows " + std::to_string(e.shown) + ", the further run " +
                       std::to_string(n.shown) + " of " + std::to_string(further.size()) + " (" +
                       std::to_string(n.lost) + " lost)");
                continue;
            }
            if (!(e.run < n.run) || (f.run != 0 && !(e.run < f.run && f.run < n.run))) {
                t.note(at + ": runs out of order");
                continue;
            }
            // The failing run: each value stored before the last one shown is
            // shown or counted lost (where its start-up record was lost too,
            // in the run before); no more counted lost than it stored, or
            // than the recorder refused (its overflow record counts those,
            // and the stored record it takes the place of).
            const run_view v = walk_run(d, f.run, ix, failing);
            size_t stored = 0, all = 0;
            for (const written &x : failing) {
                stored += x.rc == ZKFLREC_STORED && f.run != 0 && x.value <= v.last;
                all += x.rc == ZKFLREC_STORED || x.rc == ZKFLREC_LOST;
            }
            const uint32_t lost = e.lost + f.lost;
            if (f.shown + lost < stored)
                t.note(at + ": the failing run shows " + std::to_string(f.shown) + " and counts " +
                       std::to_string(lost) + " lost of " + std::to_string(stored) + " stored");
            else if (f.shown + lost > all + 1) {
                t.over++;
                t.note(at + ": the failing run shows " + std::to_string(f.shown) + " and counts " +
                       std::to_string(lost) + " lost of " + std::to_string(all) + " stored");
            }
        }
    }
};

class FlrecFailCutAll : public FlrecFailCut, public ::testing::WithParamInterface<std::tuple<uint16_t, unsigned>> {
protected:
    // Every lane mask, failures from the run's first page, its middle
    // (also after 100 values), its last page, and a block's last page (the
    // run's first or second page there); every `stride`-th cut.
    void every_mask(unsigned stride)
    {
        tally t;
        const auto [mode, count] = GetParam();
        for (unsigned mask = 1; mask < 16; mask++) {
            const tally before = t;
            for (const fail_cut_case &c : {fail_cut_case{mode, mask, count, 0}, fail_cut_case{mode, mask, count, 30},
                                           fail_cut_case{mode, mask, count, 55},
                                           fail_cut_case{mode, mask, count, 100, 160},
                                           fail_cut_case{mode, mask, count, 0, 60, 1, BLOCK_LAST_PAGE_FIRST},
                                           fail_cut_case{mode, mask, count, 15, 60, 1, BLOCK_LAST_PAGE_SECOND}})
                sweep(c, stride, t);
            std::printf("[ cuts ] %s, lanes 0x%X fail %ux: %u cuts, %u bad\n", mode ? "ring" : "linear", mask, count,
                        t.cuts - before.cuts, t.bad - before.bad);
        }
        std::printf("[ cuts ] %s, %u fail(s) in a row, every lane mask: %u cuts, %u bad, %u of them counted more "
                    "lost than stored\n",
                    mode ? "ring" : "linear", count, t.cuts, t.bad, t.over);
        EXPECT_EQ(t.bad, 0u) << t.first;
    }
};

// Each cut of a sample (every 41st halfword: each phase of each case cut).
TEST_P(FlrecFailCutAll, LosesNoStoredValue) { every_mask(41); }

// Every cut (each case about an hour and a half on a busy core):
// --gtest_also_run_disabled_tests.
TEST_P(FlrecFailCutAll, DISABLED_LosesNoStoredValueAtAnyCut) { every_mask(1); }

INSTANTIATE_TEST_SUITE_P(Cases, FlrecFailCutAll,
                         ::testing::Combine(::testing::Values(uint16_t(0), uint16_t(1)), ::testing::Values(1u, 2u, 3u)),
                         [](const ::testing::TestParamInfo<std::tuple<uint16_t, unsigned>> &i) {
                             return std::string(std::get<0>(i.param) ? "ring" : "linear") + "_fails" +
                                    std::to_string(std::get<1>(i.param));
                         });

// Every lane's program fails three times in a row, cut at every halfword:
// from the run's first page; in its middle, after 100 values, with 16
// values a background pass (the failing page's successor is programmed, a
// cut leaves it part-programmed behind an erased page, and the restart's
// run must not program over it); at a block's first page, so. Every 3rd
// cut of the last two (the faults spanned 16 consecutive cuts).
TEST_F(FlrecFailCut, EveryLaneFailingThriceCutAtEveryHalfword)
{
    for (const auto &[c, stride] : {std::pair{fail_cut_case{0, 0xF, 3, 0}, 1u},
                                    std::pair{fail_cut_case{0, 0xF, 3, 100, 160, 16}, 1u},
                                    std::pair{fail_cut_case{1, 0xF, 3, 100, 160, 16}, 3u},
                                    std::pair{fail_cut_case{0, 0xF, 3, 0, 60, 16, BLOCK_FIRST_PAGE_FIRST}, 3u}}) {
        tally t;
        sweep(c, stride, t);
        std::printf("[ cuts ] %s: %u cuts, %u bad, %u counted more lost than stored\n", fail_cut_name(c).c_str(),
                    t.cuts, t.bad, t.over);
        EXPECT_EQ(t.bad, 0u) << t.first;
    }
}

// The run's second page, its block's last, fails (the page, its zeros
// rewrite, in three lanes; or a third time too, in two) while the next
// block's first pages are programmed (16 values a pass), then a cut: the
// last page, erased, is counted lost, not taken for the block's free end;
// the next block's first page, failed too, counts its values lost, not its
// block start. Every 13th cut (the faults spanned 14 and more).
TEST_F(FlrecFailCut, AFailedPageAtABlockBorderThenACutCountsWhatItHeld)
{
    for (const fail_cut_case &c : {fail_cut_case{0, 0x7, 2, 15, 60, 16, BLOCK_LAST_PAGE_SECOND},
                                   fail_cut_case{0, 0xC, 3, 15, 60, 16, BLOCK_LAST_PAGE_SECOND}}) {
        tally t;
        sweep(c, 13, t);
        std::printf("[ cuts ] %s: %u cuts, %u bad, %u counted more lost than stored\n", fail_cut_name(c).c_str(),
                    t.cuts, t.bad, t.over);
        EXPECT_EQ(t.bad, 0u) << t.first;
    }
}

// The run's first page, its start-up record with it, fails in some lanes
// (the last lane among them) while the next page is queued in the same
// background pass (16 values a pass), cut at every 3rd halfword: the
// restart's run is read as a run of its own and the failing run's values
// are never shown in the earlier one (the start-up record's last lane was
// never programmed; the PC tool took the run's later pages for the
// earlier run's). After 100 values, with the overflow record the full
// buffers leave: counted lost no more than stored or refused.
TEST_F(FlrecFailCut, APartlyFailedStartUpPageThenACutKeepsTheRunsApart)
{
    for (const fail_cut_case &c : {fail_cut_case{0, 0x9, 1, 0, 60, 16}, fail_cut_case{0, 0xC, 2, 0, 60, 16},
                                   fail_cut_case{1, 0x9, 1, 100, 160, 16}}) {
        tally t;
        sweep(c, 3, t);
        std::printf("[ cuts ] %s: %u cuts, %u bad, %u counted more lost than stored\n", fail_cut_name(c).c_str(),
                    t.cuts, t.bad, t.over);
        EXPECT_EQ(t.bad, 0u) << t.first;
    }
}

}  // namespace

namespace {

// A run's last page that held three values, whose write failed on a cell of
// its first record's low time bits that does not program: it is written
// again as zeros, and the PC tool counts the three as lost, not the page's
// free slots.
TEST_F(FlrecTest, AFailedLastPageCountsWhatItHeld)
{
    const uint16_t ix = fresh_recorder(0);
    board::flash_model_set_dead_bits(data() + 0x80 + ZKFLASH_PAGE_BYTES + 6, 0xFFFF);
    const std::vector<written> w = record_timed(ix, 18, 1);  // the start-up record and 15, then 3
    power_down();
    board::flash_model_set_dead_bits(data() + 0x80 + ZKFLASH_PAGE_BYTES + 6, 0);
    const hostlink::flrec_data d = decode();
    const run_view v = walk_run(d, 1, ix, w);
    EXPECT_EQ(v.bad, "");
    EXPECT_EQ(v.shown, 15u);
    EXPECT_EQ(v.lost, 3u);
}

// A full page whose last three slots are cells that do not program, with
// a page of its run after it: the rewrite zeros the slots it can, and the
// three it cannot, left erased, are counted lost too (not free slots: the
// run went on), as are the values behind them. The write after it reports
// the failure.
TEST_F(FlrecTest, ErasedSlotsOfAFullFailedPageCountLost)
{
    const uint16_t ix = fresh_recorder(0);
    for (uint32_t off = 13 * 8; off < ZKFLASH_PAGE_BYTES; off += 2)
        board::flash_model_set_dead_bits(data() + 0x80 + off, 0xFFFF);
    const std::vector<written> w = record_timed(ix, 18, 1);
    power_down();
    for (uint32_t off = 13 * 8; off < ZKFLASH_PAGE_BYTES; off += 2)
        board::flash_model_set_dead_bits(data() + 0x80 + off, 0);
    const hostlink::flrec_data d = decode();
    // The start-up record's last lane was never programmed, its tag was:
    // it still opens the run, and is no value lost. The three slots may
    // have held a time base: the two values behind them, with none read
    // after, count lost too.
    const run_view v = walk_run(d, 1, ix, w);
    EXPECT_EQ(v.bad, "");
    EXPECT_EQ(w[15].rc, ZKFLASH_ERR_TIMEOUT);
    EXPECT_EQ(v.shown, 0u);
    EXPECT_EQ(v.lost, 17u);
}

// A lone record of -1 as a run's last page: a variable whose index has one
// 0 bit, at time fields with no, one or two 0 bits (a half period's last
// steps among them): shown, with the other records, at its time: in its
// 10.24 us step, or the step before where its low time bits would read
// erased.
TEST_F(FlrecTest, ALoneRecordOfMinusOneIsShown)
{
    constexpr double STEP = 128 * 80e-9;
    for (const unsigned index : {127u, 191u, 223u, 239u, 247u})
        for (const uint32_t field : {0xFFFFFFu, 0xFFFFFEu, 0xFFFFFDu, 0xFFFFFCu, 0xFFFF7Fu, 0xFEFFFFu, 0xBFFFFFu,
                                     0x7FFFFFu, 0x800000u, 0x010000u, 0x00FFFFu}) {
            SCOPED_TRACE(std::to_string(index) + ", time field " + hex32(field));
            uint16_t ix = fresh_recorder(0);
            for (unsigned i = 2; i <= index; i++)
                zkflrec_add_variable(("v" + std::to_string(i)).c_str(), 1, &ix);
            ASSERT_EQ(ix, index);
            // The start-up record and 15 values fill the first page.
            std::vector<written> w = record_timed(ix, 15, 1);
            const double at = double(field) * STEP + 1e-6;
            board::time_advance(uint64_t((at - since_start()) * double(board::time_rate())));
            w.push_back({-1, since_start(), zkflrec_write_int32(ix, -1)});
            ASSERT_EQ(w.back().rc, ZKFLREC_STORED);
            power_down();
            const hostlink::flrec_data d = decode();
            const run_view v = walk_run(d, 1, ix, w);
            EXPECT_EQ(v.bad, "");
            EXPECT_EQ(v.shown, 16u);
            EXPECT_EQ(v.lost, 0u);
            EXPECT_EQ(v.last, -1);
            const double shown = d.samples.empty() ? 0.0 : d.samples.back().time;
            const double early = w.back().t - shown;
            EXPECT_GE(early, -1e-9);
            EXPECT_LT(early, ((field & 0xFFFFu) == 0xFFFFu ? 2 : 1) * STEP);
        }
}

}  // namespace

namespace {

// A stray 0 bit in a free slot of a run's last page, after the power
// went (a disturbed cell): no record was ever there, for the first lanes
// of every record read back as written before any last lane is programmed,
// and every record programs two bits at least. Every bit of every free
// word (a value lane, the tag, the time, the last lane): every value is
// shown and nothing is counted lost.
TEST_F(FlrecTest, AStrayBitInALastPagesFreeSlotLosesNothing)
{
    const uint16_t ix = fresh_recorder(0);
    const std::vector<written> w = record_timed(ix, 18, 1);  // the start-up record and 15, then 3
    power_down();
    const uint32_t page = data() + 0x80 + ZKFLASH_PAGE_BYTES;
    unsigned bad = 0, bits = 0;
    std::string first;
    for (uint32_t word = 6; word < ZKFLASH_PAGE_WORDS; word++)
        for (unsigned bit = 0; bit < 32; bit++, bits++) {
            const uint32_t at = page + 4 * word;
            ASSERT_EQ(board::flash_model_peek32(at), 0xFFFFFFFFu);
            board::flash_model_poke32(at, ~(1u << bit));
            const hostlink::flrec_data d = decode();
            board::flash_model_poke32(at, 0xFFFFFFFFu);
            const run_view v = walk_run(d, 1, ix, w);
            if (!v.bad.empty() || v.shown != 18u || v.lost != 0u) {
                if (bad++ == 0)
                    first = "word " + std::to_string(word) + " bit " + std::to_string(bit) + ": " +
                            std::to_string(v.shown) + " shown, " + std::to_string(v.lost) + " lost " + v.bad;
            }
        }
    EXPECT_EQ(bits, 832u);
    EXPECT_EQ(bad, 0u) << first;
}

}  // namespace

namespace {

// The run's second page, its block's last, and the next block's first
// fail in one lane three times, then a cut in the last lane of the first
// page's rewrite: its block start's time base, its last lane erased, is
// not read as base bits (the values behind it 1.34 s late). Every 3rd cut.
TEST_F(FlrecFailCut, ABlockStartsTimeBaseCutInItsLastLaneIsNotReadAsBits)
{
    tally t;
    const fail_cut_case c{0, 0x1, 3, 15, 60, 16, BLOCK_LAST_PAGE_SECOND};
    sweep(c, 3, t);
    std::printf("[ cuts ] %s: %u cuts, %u bad, %u counted more lost than stored\n", fail_cut_name(c).c_str(), t.cuts,
                t.bad, t.over);
    EXPECT_EQ(t.bad, 0u) << t.first;
}

// A linear recorder whose block 0 an earlier run filled up to `end`
// (records of variable 2): the next run's records start there. Variable 1's index.
class FlrecBehindOldRecords : public FlrecTest {
protected:
    static uint16_t start_behind(uint32_t end)
    {
        board::flash_model_factory_clear();
        restart();
        uint16_t ix = 0, other = 0;
        zkflrec_initialize(0, 4);
        zkflrec_add_variable("speed", 1, &ix);
        zkflrec_add_variable("filler", 1, &other);
        fill(data(), ZKFLASH_DATA_START, end, other);
        restart();
        zkflrec_initialize(0, 4);
        zkflrec_start();
        return ix;
    }
    // Run 1 as the PC tool reads it: every value shown at its time, so
    // many shown and lost.
    static void expect_read(uint16_t ix, const std::vector<written> &w, size_t shown, uint32_t lost)
    {
        const run_view v = walk_run(decode(), 1, ix, w);
        EXPECT_EQ(v.bad, "");
        EXPECT_EQ(v.bad_time, "");
        EXPECT_EQ(v.shown, shown);
        EXPECT_EQ(v.lost, lost);
    }
};

// A block's first page lost (erased, as a failed write leaves it) or its
// last lane never programmed, the run's time base moving on (half a period
// of the low tick word) in it or not: the values behind it are never shown
// on the base before it (171.8 s early). Where a time base went with the
// page they count lost up to the next one, and are shown from there on;
// where none did (nothing lost before it), the base is the one before.
TEST_F(FlrecBehindOldRecords, ValuesBehindABlockOpeningThatLostItsTimeBase)
{
    struct layout {
        bool whole_page;  // erased, or only its last lane
        bool moves_on;    // a time base in it, and another 16 values on
        size_t shown;
        uint32_t lost;
    };
    // The start-up record and 15 values end block 0; block 1's first page:
    // the block start, 4 values, the time base, 9 values (or 14 values);
    // then 16 values before the next time base, and 16 after it.
    const layout layouts[] = {{true, true, 15 + 16, 14 + 16},
                              {false, true, 15 + 16, 13 + 16},
                              {false, false, 60 - 14, 14}};
    for (const layout &l : layouts) {
        SCOPED_TRACE(std::string(l.whole_page ? "erased" : "last lane erased") +
                     (l.moves_on ? ", the base moving on" : ""));
        const uint16_t ix = start_behind(REC_BLOCK - ZKFLASH_PAGE_BYTES);
        const uint64_t half = (uint64_t(1) << 31) * board::time_rate() / 12500000u;
        const std::vector<written> w = record_timed(ix, 60, 1, [&](int i) {
            if (l.moves_on && (i == 19 || i == 44))
                board::time_advance(half);
        });
        power_down();
        const uint32_t opening = chain()[1] + ZKFLASH_DATA_START;
        ASSERT_EQ(board::flash_model_peek32(opening + 4) >> 24, unsigned(ZKFLREC_TAG_BLOCK));
        if (l.moves_on) {
            ASSERT_EQ(board::flash_model_peek32(opening + 6 * 8 + 4) >> 24, unsigned(ZKFLREC_TAG_TIMEBASE));
        }
        for (uint32_t k = 0; k < ZKFLASH_PAGE_WORDS; k++)
            board::flash_model_poke32(opening + 4 * k,
                                      k % 2 && !l.whole_page ? board::flash_model_peek32(opening + 4 * k) | 0xFFFFu
                                                             : 0xFFFFFFFFu);
        expect_read(ix, w, l.shown, l.lost);
        EXPECT_EQ(walk_run(decode(), 1, ix, w).last, 60);
    }
}

// The run's first page fails in its tag lane twice (the page, then its
// zeros rewrite) while the next page is queued in the same background
// pass (16 values a pass), then a cut at every 3rd halfword: the next page
// waits for the failed one's rewrite, so no cut leaves the run's later
// values behind a page with no start-up record (the PC tool showed them
// inside the earlier run). The tag lane alone, or with the value lanes.
TEST_F(FlrecFailCut, PagesBehindAFailedStartUpPageWaitForItsRewrite)
{
    tally t;
    for (const fail_cut_case &c : {fail_cut_case{0, 0x4, 2, 0, 60, 16}, fail_cut_case{0, 0x7, 2, 0, 60, 16}})
        sweep(c, 3, t);
    EXPECT_EQ(t.bad, 0u) << t.first;
}

}  // namespace

namespace {

// A ring block's erase sequence fails writing its header back (lanes 0 and
// 3, three times), the next block's sequence is cut in its header (16
// values a pass, every 3rd cut): the restart finds the chain by the block
// behind the two, erases both again before the writer enters them, and
// the ring records on (it recorded nothing: the chain read three blocks).
TEST_F(FlrecFailCut, TwoRingHeadersLeftShortAreErasedAgainAndTheRingRecords)
{
    tally t;
    sweep(fail_cut_case{1, 0x9, 3, 0, 60, 16}, 3, t);
    EXPECT_EQ(t.bad, 0u) << t.first;
}

}  // namespace

namespace {

// A page lost inside a block (erased, as a failed write leaves it), not the
// block's first, the run's time base moving on in it or not: no value behind
// it is shown on the base before it (171.8 s early). Those up to the next
// block start are on that one's base; those up to the next time base on the
// one before it when their time field went back across the loss (a half
// period passed); with neither, and where the run ends, they count lost.
TEST_F(FlrecBehindOldRecords, ValuesBehindAPageLostInsideABlock)
{
    struct layout {
        const char *what;
        bool block_start;  // the run goes on into the next block
        double first, second, third;  // time moved on before values 1, 20, 45 (in half periods)
        size_t shown;
        uint32_t lost;
    };
    // The start-up record and values 1..15, then the lost page (16 slots),
    // then the rest: 60 values.
    const layout layouts[] = {
        {"a time base in it, then a block start", true, 0, 1, 0, 60 - 15, 16},
        {"no time base in it, then a block start", true, 0, 0, 0, 60 - 16, 16},
        {"its time field went back, then a time base", false, 0.6, 0.5, 1, 60 - 15, 16},
        {"a time base in it, the run ends", false, 0, 1, 0, 15, 16 + 30},
        {"a time base in it, then one more", false, 0, 1, 1, 15 + 16, 16 + 14},
        {"several half periods in it, then a time base", false, 0, 2.5, 1, 15 + 16, 16 + 14},
        {"several half periods before it, then a time base", false, 3.3, 0.5, 1, 60 - 16, 16},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.what);
        const uint32_t start = l.block_start ? REC_BLOCK - 3 * ZKFLASH_PAGE_BYTES : ZKFLASH_DATA_START;
        const uint16_t ix = start_behind(start);
        const double half = double(uint64_t(1) << 31) / 12500000.0;
        const std::vector<written> w = record_timed(ix, 60, 1, [&](int i) {
            const double by = i == 0 ? l.first : i == 19 ? l.second : i == 44 ? l.third : 0;
            board::time_advance(uint64_t(by * half * double(board::time_rate())));
        });
        power_down();
        const uint32_t lost_page = chain()[0] + start + ZKFLASH_PAGE_BYTES;
        for (uint32_t k = 0; k < ZKFLASH_PAGE_WORDS; k++)
            board::flash_model_poke32(lost_page + 4 * k, 0xFFFFFFFFu);
        expect_read(ix, w, l.shown, l.lost);
    }
}

// A page write fails while the pages behind it are queued (48 values in
// one burst), then the model writes nothing more for a minute and the
// power is cut (no power-down): the failed page is written again and the
// pages behind it reach the flash without a further value to collect the
// failure; the failure is still reported once, by the next write.
TEST_F(FlrecTest, PagesBehindAFailedWriteReachTheFlashWhileNothingIsRecorded)
{
    const uint16_t ix = fresh_recorder(0);
    const std::vector<written> w = record_timed(ix, 48, 1, [](int i) {
        if (i == 20)
            board::flash_model_fail_program(0, 1);
    }, 0, 48);
    for (int i = 0; i < 600; i++) {
        board::time_advance(board::time_rate() / 10);
        settle();
    }
    const zkflash_flrec_state &s = ZKFlRecStateHandle;
    const uint32_t in_ram = s.fill_pos / 2u;  // the open page's records
    const run_view v = newest_run(ix, w);  // what a cut now leaves
    EXPECT_EQ(v.bad, "");
    EXPECT_GE(v.shown + v.lost + in_ram, w.size()) << "the pages behind the failed one never reached the flash";
    EXPECT_EQ(zkflrec_write_int32(ix, 49), ZKFLASH_ERR_TIMEOUT);
    EXPECT_EQ(zkflrec_write_int32(ix, 50), ZKFLREC_STORED);
}

}  // namespace

namespace {

// One flipped bit in the words the reader goes by: the header words of
// the chain's blocks that hold the run, the recorder header, the tag and
// base word of every time base (alone or a block start's). A run that
// crosses a block and moves its base on twice. (A flip that moves a time
// base later, in its hi word or half period bit, reads as a pause in the
// recording: not told.) Either a refusal that names the place, or
// every value shown at its time and nothing stored left out unsaid.
TEST_F(FlrecBehindOldRecords, AFlippedBitIsRefusedWithItsPlaceOrShowsNoValueAtAWrongTime)
{
    const uint32_t start = REC_BLOCK - 3 * ZKFLASH_PAGE_BYTES;
    const uint16_t ix = start_behind(start);
    const uint64_t half = (uint64_t(1) << 31) * board::time_rate() / 12500000u;
    const std::vector<written> w = record_timed(ix, 60, 1, [&](int i) {
        if (i == 30 || i == 50)
            board::time_advance(half);
    });
    power_down();
    const std::vector<uint32_t> blocks = chain();
    std::vector<uint32_t> words;
    for (uint32_t k = 0; k < 10; k++)
        words.push_back(head() + ZKFLASH_FLREC_HEADER + 4 * k);
    for (uint32_t b : {blocks[0], blocks[1]})
        for (uint32_t k = 0; k <= ZKFLASH_W_NEXT; k++)
            words.push_back(b + 4 * k);
    for (uint32_t b : {blocks[0] + start, blocks[1] + ZKFLASH_DATA_START})
        for (uint32_t at = b; at < b + 2 * ZKFLASH_PAGE_BYTES; at += 8)
            if (board::flash_model_peek32(at + 4) >> 24 == ZKFLREC_TAG_TIMEBASE)
                words.push_back(at + 4);
    ASSERT_EQ(words.size(), 24u + 3u);  // two time bases and a block start's
    unsigned cases = 0, refused = 0, bad = 0;
    std::string first;
    std::vector<uint8_t> flash(board::flash_model_bytes(), board::flash_model_bytes() + board::FLASH_SIZE);
    for (uint32_t at : words)
        for (unsigned bit = 0; bit < 32; bit++) {
            // Every third bit, and each that picks a block. A time base's
            // half period bit that moves it on reads as a pause: not told.
            if ((bit % 3 && (bit < 18 || bit > 25)) || (at % 8 == 4 && bit == 23))
                continue;
            cases++;
            uint8_t *const p = flash.data() + (at - FLASH7310_WINDOW_START);
            store_be32(p, load_be32(p) ^ (1u << bit));
            hostlink::flrec_data d;
            std::string error;
            const bool read = hostlink::flrec_decode(flash.data(), flash.size(), d, error);
            store_be32(p, load_be32(p) ^ (1u << bit));
            const run_view v = read ? walk_run(d, 1, ix, w) : run_view{};
            std::string why = !read ? (error.find("0x") == std::string::npos ? error : "")
                              : !v.bad.empty() ? v.bad
                              : !v.bad_time.empty() ? v.bad_time
                              : v.shown + v.lost < w.size() && d.notes.empty() ? "values left out unsaid"
                                                                              : "";
            refused += !read;
            if (!why.empty() && bad++ == 0)
                first = hex32(at) + " bit " + std::to_string(bit) + ": " + why;
        }
    std::printf("[ flips ] %u cases, %u refused, %u bad\n", cases, refused, bad);
    EXPECT_EQ(bad, 0u) << first;
}

// One flipped bit (the lowest, the highest) in each header word of each
// block of a ring whose writer is in its last block's last pages, the
// first block erased ahead: the start erases nothing, and a run that wraps
// the ring into the first block, then a run after a restart, read back
// whole (a run's values in a block with a damaged header were not). Where
// the start records nothing (a chain it cannot take as a ring), it
// changes nothing. Flips in the first block's use, chain and link words
// too: the reader finds the chain on by the blocks' own headers.
TEST_F(FlrecTest, ARingWithAFlippedHeaderBitRecordsOnAcrossItsWrap)
{
    std::string first;
    unsigned bad = 0, cases = 0, kept = 0;
    const auto note = [&](const std::string &why) {
        if (bad++ < 20)
            first += "\n" + why;
    };
    for (unsigned k = 0; k < 4; k++)
        for (unsigned word = 0; word <= ZKFLASH_W_MARK; word++)
            for (const uint32_t bit : {0x1u, 0x80000000u}) {
                const std::string at = "block " + std::to_string(k) + " word " + std::to_string(word) + " bit " +
                                       hex32(bit);
                cases++;
                board::flash_model_factory_clear();
                restart();
                uint16_t ix = 0;
                zkflrec_initialize(1, 4);
                zkflrec_add_variable("speed", 1, &ix);
                const std::vector<uint32_t> b = chain();
                fill(b[1], ZKFLASH_DATA_START, REC_BLOCK, ix);
                fill(b[2], ZKFLASH_DATA_START, REC_BLOCK, ix);
                fill(b[3], ZKFLASH_DATA_START, REC_NEAR_END, ix);
                const uint32_t a = b[k] + 4 * word;
                board::flash_model_poke32(a, board::flash_model_peek32(a) ^ bit);
                const std::vector<uint8_t> flipped(board::flash_model_bytes(),
                                                   board::flash_model_bytes() + board::FLASH_SIZE);
                std::vector<written> runs[2];
                bool records = true;
                try {
                    for (int r = 0; r < 2 && records; r++) {
                        restart();
                        zkflrec_initialize(1, 4);
                        zkflrec_add_variable("speed", 1, &ix);
                        zkflrec_start();
                        records = !ZKFlRecStateHandle.full;
                        if (r == 0 && std::memcmp(board::flash_model_bytes(), flipped.data(), flipped.size()) != 0)
                            note(at + ": the start changed the flash");
                        runs[r] = record_timed(ix, r == 0 ? 200 : 20, r == 0 ? 100001 : 200001);
                        power_down();
                    }
                } catch (const board_exit_called &) {
                    note(at + ": the image ended");
                    continue;
                }
                if (!records) {
                    kept++;
                    if (std::memcmp(board::flash_model_bytes(), flipped.data(), flipped.size()) != 0)
                        note(at + ": recording nothing, the flash changed");
                    continue;
                }
                hostlink::flrec_data d;
                std::string error;
                if (!hostlink::flrec_decode(board::flash_model_bytes(), board::FLASH_SIZE, d, error)) {
                    note(at + ": " + error);
                    continue;
                }
                for (const std::vector<written> &w : runs) {
                    unsigned run = 0;
                    for (const hostlink::flrec_sample &x : d.samples)
                        if (x.index == ix && int32_t(x.raw) >= w.front().value && int32_t(x.raw) <= w.back().value)
                            run = x.run;
                    const run_view v = walk_run(d, run, ix, w);
                    const size_t stored =
                        size_t(std::count_if(w.begin(), w.end(), [](const written &x) { return x.rc == 0; }));
                    if (run == 0 || !v.bad.empty() || v.shown != stored)
                        note(at + ": the run of " + std::to_string(w.front().value) + " shows " +
                             std::to_string(v.shown) + " of " + std::to_string(stored) + " stored " + v.bad);
                }
            }
    std::printf("[ flips ] ring headers, one bit flipped: %u cases, %u recorded nothing, %u bad\n", cases, kept, bad);
    EXPECT_EQ(bad, 0u) << first;
}

}  // namespace

namespace {

// A value exactly one high-word period after the last time base: the low
// word is the same, so only the high word tells that a new base is due.
TEST_F(FlrecTest, AValueAWholeHighPeriodLaterGetsItsTimeBase)
{
    zkflrec_initialize(0, 4);
    uint16_t ix = 0;
    zkflrec_add_variable("speed", 1, &ix);
    zkflrec_start();
    zkflrec_write_int32(ix, 1);  // start-up + value: words 0..3
    // The clock's steps need not meet a tick: the run's start is moved instead.
    board::time_advance(400 * board::time_rate());
    ZKFlRecInitTbStamp = zkflrec_now();
    ZKFlRecInitTbStamp.hi--;
    const zkflrec_tb t = zkflrec_elapsed(ZKFlRecInitTbStamp);
    ASSERT_EQ(t.hi, 1u);
    ASSERT_EQ(t.lo, ZKFlRecLastTbStamp.lo);
    zkflrec_write_int32(ix, 2);
    EXPECT_EQ(page_word(4), 1u) << "hi + 1";
    EXPECT_EQ(page_word(5), 0xFE000000u);
    EXPECT_EQ(page_word(6), 2u);
}

}  // namespace

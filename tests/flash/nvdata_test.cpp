#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "flash/zkflash_chain.h"
#include "flash/zknvdata.h"
#include "flash_fixture.h"
#include "frame/crc.h"
#include "support/decrementer_probe.h"

namespace {

class NvTest : public FlashTest {
protected:
    void SetUp() override
    {
        FlashTest::SetUp();
        set_revision(23);
        format_free();
        start();
    }
    // One run of the application: scan, module start.
    static void start()
    {
        zknvdata_forget();
        zkflash_command_forget();
        zk7310_flash_handle = zkflash_handle{};
        zkflash_init(&zk7310_flash_handle);
        msg_capture::all.clear();
        zknvdata_init();
    }
    // A run stores "counter" = 1 (default `def`), and the next run reads it back.
    static void counter_stored(const uint32_t &def)
    {
        uint32_t v = 0;
        zknvdata_read("counter", &v, 4, &def);
        v = 1;
        zknvdata_write("counter", &v, 4);
        zknvdata_flashtransfer();
        start();
        zknvdata_read("counter", &v, 4, &def);
        ASSERT_EQ(v, 1u);
    }
    // A cleared flash on which a run stored "counter" = 1.
    static void fresh_with_counter(const uint32_t &def)
    {
        board::flash_model_erase_all();
        format_free();
        start();
        counter_stored(def);
    }
    // A run stores two 4-byte data sets.
    static void two_stored(const char *a, uint32_t va, const char *b, uint32_t vb)
    {
        uint32_t v = 0;
        zknvdata_read(a, &v, 4, &va);
        zknvdata_read(b, &v, 4, &vb);
        zknvdata_write(a, &va, 4);
        zknvdata_write(b, &vb, 4);
        zknvdata_flashtransfer();
    }
    // The stored section's CRC made to match its first `size` bytes as they lie.
    static void crc_matched(uint32_t size)
    {
        const uint32_t s = zk7310_flash_handle.nvda_block + 0x60;
        std::vector<uint8_t> bytes(size - 4);
        for (uint32_t i = 0; i < (size - 4) / 4; i++)
            store_be32(bytes.data() + 4 * i, board::flash_model_peek32(s + 4 + 4 * i));
        std::memcpy(board::unchecked<void>(board::LOCAL_BASE), bytes.data(), bytes.size());
        board::flash_model_poke32(s, zkcrc_generation(board::LOCAL_BASE, uint32_t(bytes.size())));
    }
    static bool warned(int number)
    {
        for (const captured_msg &m : msg_capture::all)
            if (m.number == number && m.cls == 2)
                return true;
        return false;
    }
};

TEST_F(NvTest, NewSectionDefaultsThenValuesNextRun)
{
    EXPECT_EQ(ZKNVDataHandle.state, 0);
    ASSERT_NE(zk7310_flash_handle.nvda_block, ZKFLASH_NONE);
    uint32_t counter = 0, def_counter = 41;
    char text[5] = {}, def_text[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(zknvdata_read("counter", &counter, 4, &def_counter), 1);
    EXPECT_EQ(zknvdata_read("text", text, 5, def_text), 1);
    EXPECT_EQ(counter, 41u);
    EXPECT_EQ(ZKNVDataHandle.planned_size, 24u + 16u + 20u);
    counter++;
    zknvdata_write("counter", &counter, 4);
    zknvdata_write("text", "hello", 5);
    zknvdata_flashtransfer();

    start();
    EXPECT_EQ(ZKNVDataHandle.state, 1);
    uint32_t back = 0;
    char tback[5];
    EXPECT_EQ(zknvdata_read("counter   ", &back, 4, &def_counter), 0) << "trailing spaces: the same data set";
    EXPECT_EQ(back, 42u);
    EXPECT_EQ(zknvdata_read("text", tback, 5, def_text), 0);
    EXPECT_EQ(std::memcmp(tback, "hello", 5), 0);

    // A second cycle of this run: overwrite in place, transfer, re-read.
    back = 43;
    zknvdata_write("counter", &back, 4);
    zknvdata_flashtransfer();
    zknvdata_reinit();
    EXPECT_EQ(zknvdata_read("counter", &back, 4, &def_counter), 0);
    EXPECT_EQ(back, 43u);
}

// A section reserved and never written (a cut before the first transfer
// completed), or one whose CRC fails: the start says so and begins the data
// sets anew; the next transfer writes them into a fresh block and only then
// releases the broken one, so the section is not lost for good.
// A busy host slows the board's own interrupt work: a timer step that runs
// 2 ms of the host processor's time, looking at the clock as a step's work
// does (so all of it is board time), every 5 ms of board time, while a
// transfer polls the flash (measured on a loaded PC: 1.4-7.5 ms a pass). The
// devices finish within their bounds, only the looks that see them come
// late: the transfer stores every set and never ends the image "Flash
// write access failed" (551).
void slow_step()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    const int64_t until = int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec + 2'000'000;
    do {
        (void)board::tb_read();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while (int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec < until);
    board::dec_write(int32_t(board::time_rate() / 200));
}

TEST_F(NvTest, ATransferBesideASlowStepStoresEverySet)
{
    board::time_set_wall_clock(true);
    std::vector<uint8_t> big(0xFFFF), small(300), got(0xFFFF), none(0xFFFF);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < small.size(); i++)
        small[i] = uint8_t(i * 13 + 5);
    unsigned steps = 0;
    {
        decrementer_probe step;
        decrementer_probe::also = slow_step;
        board::dec_write(int32_t(board::time_rate() / 200));
        zknvdata_read("big", got.data(), uint16_t(big.size()), none.data());
        zknvdata_read("small", got.data(), uint16_t(small.size()), none.data());
        zknvdata_write("big", big.data(), uint16_t(big.size()));
        zknvdata_write("small", small.data(), uint16_t(small.size()));
        try {
            zknvdata_flashtransfer();
        } catch (const board_exit_called &) {
            ADD_FAILURE() << "the transfer ended the image: "
                          << (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
        }
        steps = unsigned(decrementer_probe::taken);
    }
    board::time_set_wall_clock(false);
    EXPECT_GT(steps, 3u) << "the steps came in the transfer's waits";
    start();
    ASSERT_EQ(zknvdata_read("big", got.data(), uint16_t(big.size()), none.data()), 0);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
    ASSERT_EQ(zknvdata_read("small", got.data(), uint16_t(small.size()), none.data()), 0);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin()));
}

TEST_F(NvTest, ReservedButNeverWrittenAndCrcMismatch)
{
    // The chain exists (this run allocated it), nothing was transferred.
    const uint32_t reserved = zk7310_flash_handle.nvda_block;
    start();
    EXPECT_TRUE(warned(553));
    const captured_msg *m = msg_capture::find(551);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "ZkNVData: The next transfer stores the data sets in a new NVData section.");
    EXPECT_EQ(ZKNVDataHandle.state, 0);
    uint32_t v = 0, d = 7;
    EXPECT_EQ(zknvdata_read("x", &v, 4, &d), 1);
    v = 8;
    zknvdata_write("x", &v, 4);
    zknvdata_flashtransfer();
    EXPECT_NE(zk7310_flash_handle.nvda_block, reserved);
    EXPECT_EQ(peek_header(reserved).w[ZKFLASH_W_MAGIC], ZKFLASH_NONE) << "the broken block released";
    start();
    EXPECT_FALSE(warned(553));
    EXPECT_EQ(zknvdata_read("x", &v, 4, &d), 0);
    EXPECT_EQ(v, 8u);

    board::flash_model_factory_clear();
    start();
    zknvdata_read("x", &v, 4, &d);
    zknvdata_write("x", &d, 4);
    zknvdata_flashtransfer();
    board::flash_model_poke32(zk7310_flash_handle.nvda_block + 0x78 + 12, 0x12345678u);
    start();
    EXPECT_TRUE(warned(550));
    EXPECT_TRUE(warned(551));
    EXPECT_EQ(zknvdata_read("x", &v, 4, &d), 1);
}

TEST_F(NvTest, EntriesOutsideTheSectionAreCorrupt)
{
    uint32_t v = 0, d = 7;
    zknvdata_read("x", &v, 4, &d);
    zknvdata_write("x", &d, 4);
    zknvdata_flashtransfer();
    // Claim a data length past the section, with a CRC that matches.
    const uint32_t s = zk7310_flash_handle.nvda_block + 0x60;
    board::flash_model_poke32(s + 24 + 8, 0x2020FFF0u);
    crc_matched(24 + 16);
    start();
    EXPECT_TRUE(warned(550));
    EXPECT_TRUE(warned(551)) << "written anew at the next transfer";
    EXPECT_EQ(ZKNVDataHandle.state, 0);
    EXPECT_EQ(zknvdata_read("x", &v, 4, &d), 1);
}

// Fatal orders and sizes: the step that must end the image, message number.
TEST_F(NvTest, WrongOrdersAndLengthsAreFatal)
{
    uint32_t v = 0, d = 0;
    EXPECT_BOARD_EXIT(zknvdata_read("elevenchars", &v, 4, &d), 1);
    EXPECT_TRUE(msg_capture::has(559));
    EXPECT_BOARD_EXIT(zknvdata_flashtransfer(), 1);
    EXPECT_TRUE(msg_capture::has(556));
    zknvdata_read("a", &v, 4, &d);
    EXPECT_BOARD_EXIT(zknvdata_write("b", &v, 8), 1);  // more than the reads announced
    EXPECT_TRUE(msg_capture::has(555));

    board::flash_model_factory_clear();  // a new section
    start();
    zknvdata_read("a", &v, 4, &d);
    zknvdata_read("b", &v, 4, &d);
    zknvdata_write("a", &v, 4);
    EXPECT_BOARD_EXIT(zknvdata_read("c", &v, 4, &d), 1);
    EXPECT_TRUE(msg_capture::has(561));
    EXPECT_BOARD_EXIT(zknvdata_flashtransfer(), 1);  // b announced, not written
    v = 5;
    zknvdata_write("b", &v, 4);
    zknvdata_flashtransfer();
    EXPECT_BOARD_EXIT(zknvdata_flashtransfer(), 1);
    EXPECT_TRUE(msg_capture::has(557));
    // A write after the transfer without a reinit between: the transfer
    // released what a write needs, so it stops, and the stored sets stay.
    msg_capture::all.clear();
    v = 6;
    EXPECT_BOARD_EXIT(zknvdata_write("b", &v, 4), 1);
    EXPECT_TRUE(msg_capture::has(561));
    start();
    EXPECT_EQ(zknvdata_read("b", &v, 4, &d), 0);
    EXPECT_EQ(v, 5u);

    start();
    EXPECT_BOARD_EXIT(zknvdata_read("a", &v, 2, &d), 1);
    EXPECT_TRUE(msg_capture::has(553));
    start();
    zknvdata_read("a", &v, 4, &d);
    EXPECT_BOARD_EXIT(zknvdata_write("a", &v, 2), 1);
    EXPECT_TRUE(msg_capture::has(554));
    // A new set read, or written, again with another length.
    start();
    zknvdata_read("new", &v, 4, &d);
    EXPECT_BOARD_EXIT(zknvdata_read("new  ", &v, 2, &d), 1);
    EXPECT_TRUE(msg_capture::has(553));
    start();
    zknvdata_read("new", &v, 4, &d);
    zknvdata_read("other", &v, 4, &d);
    zknvdata_write("new", &v, 4);
    EXPECT_BOARD_EXIT(zknvdata_write("new", &v, 2), 1);
    EXPECT_TRUE(msg_capture::has(554));

    start();
    // As many of the largest data sets as the section holds (3 on 256 KB
    // blocks), then one more.
    static uint8_t big[0x20000];
    const unsigned fit = ZKNVDATA_MAX_SIZE / 0x10000u;
    for (unsigned i = 1; i <= fit; i++)
        zknvdata_read(("big" + std::to_string(i)).c_str(), big, 0xFFFF, big);
    EXPECT_BOARD_EXIT(zknvdata_read("big", big, 0xFFFF, big), 1);
    EXPECT_TRUE(msg_capture::has(558));
    zknvdata_forget();
    EXPECT_BOARD_EXIT(zknvdata_read("a", &v, 4, &d), 1);
    EXPECT_TRUE(msg_capture::has(560));
}

TEST_F(NvTest, EntrySizes)
{
    EXPECT_EQ(zknvdata_entry_size(1), 16u);
    EXPECT_EQ(zknvdata_entry_size(4), 16u);
    EXPECT_EQ(zknvdata_entry_size(5), 20u);
}

// A data-set write cut at every programmed halfword and during every erase:
// the next start's scan leaves a valid layout with no block lost, and the
// data set reads back as the old value or the new one, never the default
// (the old copy stays until the new one is complete).
TEST_F(NvTest, PowerCutDuringATransferLeavesOldOrNew)
{
    const uint32_t def = 99;
    auto setup = [&] { fresh_with_counter(def); };
    auto op = [] {
        const uint32_t v = 2;
        zknvdata_write("counter", &v, 4);
        try {
            zknvdata_flashtransfer();
        } catch (const board_exit_called &) {
            // the supply went: the devices' verification fails, the image ends
        }
    };
    unsigned cuts = 0, news = 0;
    power_cut_everywhere(zk7310_flash_handle, setup, op, [&] {
        expect_valid_layout(zk7310_flash_handle);
        zknvdata_forget();
        msg_capture::all.clear();
        zknvdata_init();
        uint32_t back = 0;
        EXPECT_EQ(zknvdata_read("counter", &back, 4, &def), 0);
        EXPECT_TRUE(back == 1 || back == 2) << back;
        cuts++;
        news += back == 2;
    });
    EXPECT_GT(news, 0u);
    EXPECT_GT(cuts, news) << "cuts before the new copy was complete";
    std::printf("[ cuts ] NV transfer: %u cuts, %u gave the new value\n", cuts, news);
}

// Data sets that fill the section to its last byte (the block's last
// halfword) and a transfer of new values cut at sampled halfwords, the last
// ones of the block and every erase: the next run reads every set whole, all
// old or all new, never a set of both or the defaults.
TEST_F(NvTest, ASectionFullToItsLastByteCutAnywhereLeavesOldOrNew)
{
    static constexpr uint16_t lengths[] = {65535, 65535, 65535, 65368};
    static_assert(ZKNVDATA_HEADER + 3 * (12 + 65536) + (12 + 65368) == ZKNVDATA_MAX_SIZE);
    const auto value = [](unsigned set, uint8_t version) {
        std::vector<uint8_t> v(lengths[set]);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = uint8_t(i * 7 + set * 31 + version);
        return v;
    };
    const std::vector<uint8_t> defaults(65535, 0xEE);
    const auto name = [](unsigned set) { return "full" + std::to_string(set); };
    // One run: reads every set, writes `version`, transfers.
    const auto cycle = [&](uint8_t version) {
        std::vector<uint8_t> back(65535);
        for (unsigned i = 0; i < 4; i++)
            zknvdata_read(name(i).c_str(), back.data(), lengths[i], defaults.data());
        for (unsigned i = 0; i < 4; i++)
            zknvdata_write(name(i).c_str(), value(i, version).data(), lengths[i]);
        try {
            zknvdata_flashtransfer();
        } catch (const board_exit_called &) {
            // the supply went
        }
    };
    // The version every set reads back as, -1 for a mix or anything else.
    const auto stored = [&] {
        int version = -2;
        std::vector<uint8_t> back(65535);
        for (unsigned i = 0; i < 4; i++) {
            zknvdata_read(name(i).c_str(), back.data(), lengths[i], defaults.data());
            back.resize(lengths[i]);
            const int v = back == value(i, 1) ? 1 : back == value(i, 2) ? 2 : -1;
            version = version == -2 || version == v ? v : -1;
            back.resize(65535);
        }
        return version;
    };
    const auto setup = [&] {
        board::flash_model_power_restore();
        board::flash_model_erase_all();
        format_free();
        start();
        cycle(1);
        start();
    };
    setup();
    ASSERT_EQ(stored(), 1);
    start();
    const uint64_t hw0 = board::flash_model_programmed_halfwords();
    const uint64_t er0 = board::flash_model_get_stats().erases;
    cycle(2);
    const int64_t halfwords = int64_t(board::flash_model_programmed_halfwords() - hw0);
    const int64_t erases = int64_t((board::flash_model_get_stats().erases - er0) / board::FLASH_LANES);
    ASSERT_FALSE(msg_capture::has(551));
    start();
    ASSERT_EQ(stored(), 2);
    ASSERT_GT(halfwords, int64_t(ZKNVDATA_MAX_SIZE / 2));
    std::vector<int64_t> cuts;
    for (int64_t c = 0; c <= halfwords; c += 4099)
        cuts.push_back(c);
    for (int64_t c = std::max<int64_t>(0, halfwords - 80); c <= halfwords; c++)
        cuts.push_back(c);
    unsigned news = 0;
    // The next run after a transfer cut as `arm` sets it.
    const auto cut_run = [&](const std::string &what, const std::function<void()> &arm) {
        SCOPED_TRACE("power cut " + what);
        setup();
        arm();
        cycle(2);
        board::flash_model_power_restore();
        zk7310_cfg_section->__cfg_zkflash_error_state = 0;  // RAM: a restart finds it fresh
        start();
        expect_valid_layout(zk7310_flash_handle);
        const int v = stored();
        ASSERT_TRUE(v == 1 || v == 2) << v;
        news += v == 2;
    };
    for (const int64_t cut : cuts)
        cut_run("after " + std::to_string(cut) + " halfwords", [cut] { board::flash_model_power_cut_after(cut); });
    for (int64_t e = 0; e < erases; e++)
        cut_run("at erase " + std::to_string(e), [e] { board::flash_model_power_cut_at_erase(e); });
    EXPECT_GT(news, 0u);
    std::printf("[ cuts ] NV section full to its last byte: %zu cuts, %u gave the new values, %lld erases\n",
                cuts.size(), news, static_cast<long long>(erases));
}

}  // namespace

namespace {

// A transfer whose chip operation fails (a program of one lane, the erase
// that releases the old copy, a lane that never gets ready): the image ends
// with error 551 where the write failed, and the next run reads the old
// value while the new copy was not complete, the new one once it was; no
// block is lost.
struct nv_failure_case {
    const char *what;
    void (*fault)();
    uint32_t expect;
};

class NvFailedWrite : public NvTest, public ::testing::WithParamInterface<nv_failure_case> {};

TEST_P(NvFailedWrite, LeavesTheOldOrTheNewValue)
{
    const nv_failure_case c = GetParam();
    SCOPED_TRACE(c.what);
    const uint32_t def = 99;
    counter_stored(def);
    uint32_t v = 2;
    zknvdata_write("counter", &v, 4);
    c.fault();
    EXPECT_BOARD_EXIT(zknvdata_flashtransfer(), 1);
    EXPECT_TRUE(msg_capture::has(551));
    board::flash_model_set_stuck(2, false);
    board::flash_model_power_restore();
    zkflash_error_set(0);
    start();
    expect_valid_layout(zk7310_flash_handle);
    uint32_t back = 0;
    EXPECT_EQ(zknvdata_read("counter", &back, 4, &def), 0);
    EXPECT_EQ(back, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvFailedWrite,
    ::testing::Values(nv_failure_case{"a lane's program fails", [] { board::flash_model_fail_program(1, 1); }, 1},
                      nv_failure_case{"the old copy's erase fails", [] { board::flash_model_fail_erase(0, 1); }, 2},
                      nv_failure_case{"a lane never gets ready", [] { board::flash_model_set_stuck(2, true); }, 1}));

}  // namespace

namespace {

// A transfer on a flash with no block free for the copy: refused with
// error 551 (code 8, no space) while the image goes on, and the old value
// stays, also when the power goes at any halfword of it (clearing the only
// copy first gave the default back).
TEST_F(NvTest, ATransferOnAFullFlashKeepsTheOldValue)
{
    const uint32_t def = 99;
    auto setup = [&] {
        fresh_with_counter(def);
        zkflash_handle &fh = zk7310_flash_handle;
        ASSERT_NE(zkflash_chain_malloc(&fh, fh.free_count * ZKFLASH_USABLE, ZKFLASH_MAGIC_CUST, 0, 0), 0u);
        start();
    };
    auto op = [] {
        const uint32_t v = 2;
        zknvdata_write("counter", &v, 4);
        try {
            zknvdata_flashtransfer();
        } catch (const board_exit_called &) {
            ADD_FAILURE() << "the image ends";
        }
    };
    setup();
    op();
    EXPECT_TRUE(msg_capture::has(551));
    EXPECT_EQ(error_state(), 0u);
    zknvdata_reinit();
    uint32_t back = 0;
    EXPECT_EQ(zknvdata_read("counter", &back, 4, &def), 0);
    EXPECT_EQ(back, 1u) << "this run reads the stored value";
    unsigned cuts = 0;
    power_cut_everywhere(zk7310_flash_handle, setup, op, [&] {
        cuts++;
        expect_valid_layout(zk7310_flash_handle);
        zknvdata_forget();
        zknvdata_init();
        EXPECT_EQ(zknvdata_read("counter", &back, 4, &def), 0);
        EXPECT_EQ(back, 1u);
    });
    std::printf("[ cuts ] NV transfer on a full flash: %u cuts\n", cuts);
}

// A transfer whose n-th program or erase of a lane fails, for every n: the
// next run reads the old value or the new one, the new one whenever the
// transfer ended without an error; no block is lost.
TEST_F(NvTest, AFailureAtEveryStepOfATransferLeavesOldOrNew)
{
    const uint32_t def = 99;
    unsigned failures = 0;
    for (const bool erase : {false, true})
        for (unsigned lane = 0; lane < 4; lane += 3)
            for (unsigned after = 0; after < (erase ? 3u : 12u); after++) {
                SCOPED_TRACE(std::string(erase ? "erase" : "program") + " of lane " + std::to_string(lane) +
                             " after " + std::to_string(after));
                fresh_with_counter(def);
                uint32_t v = 2;
                zknvdata_write("counter", &v, 4);
                if (erase)
                    board::flash_model_fail_erase(lane, 1, after);
                else
                    board::flash_model_fail_program(lane, 1, after);
                bool ended = false;
                try {
                    zknvdata_flashtransfer();
                } catch (const board_exit_called &) {
                    ended = true;
                }
                failures += ended;
                board::flash_model_fail_program(lane, 0);
                board::flash_model_fail_erase(lane, 0);
                board::flash_model_power_restore();
                zkflash_error_set(0);
                start();
                expect_valid_layout(zk7310_flash_handle);
                uint32_t back = 0;
                EXPECT_EQ(zknvdata_read("counter", &back, 4, &def), 0);
                EXPECT_EQ(back, ended ? back : 2u);
                EXPECT_TRUE(back == 1 || back == 2) << back;
            }
    std::printf("[ failures ] NV transfer: %u failed programs and erases ended the image\n", failures);
}

}  // namespace

namespace {

// A data set read or written more than once in a cycle (two blocks of a
// model reading one set, a value written twice), also under a name with
// trailing spaces, is one entry: the next run reads the last value written,
// on a fresh section as on a stored one.
struct nv_twice_case {
    const char *what;
    std::vector<const char *> reads;
    std::vector<std::pair<const char *, uint32_t>> writes;
    uint32_t expect;
};

void PrintTo(const nv_twice_case &c, std::ostream *os) { *os << c.what; }

class NvTwice : public NvTest, public ::testing::WithParamInterface<nv_twice_case> {};

TEST_P(NvTwice, IsOneDataSet)
{
    const nv_twice_case c = GetParam();
    const uint32_t def = 7;
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored section" : "fresh section");
        if (stored) {
            board::flash_model_factory_clear();
            start();
            two_stored("alpha", def, "beta", def);
            start();
        }
        uint32_t v = 0;
        try {
            for (const char *n : c.reads)
                zknvdata_read(n, &v, 4, &def);
            zknvdata_read("beta", &v, 4, &def);
            for (const auto &[n, value] : c.writes)
                zknvdata_write(n, &value, 4);
            const uint32_t beta = 5;
            zknvdata_write("beta", &beta, 4);
            zknvdata_flashtransfer();
        } catch (const board_exit_called &) {
            FAIL() << "the image ended: " << (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
        }
        start();
        EXPECT_EQ(ZKNVDataHandle.state, 1);
        EXPECT_EQ(ZKNVDataHandle.dir_count, 2u) << "alpha and beta, one entry each";
        EXPECT_EQ(zknvdata_read("alpha", &v, 4, &def), 0);
        EXPECT_EQ(v, c.expect);
        EXPECT_EQ(zknvdata_read("beta", &v, 4, &def), 0);
        EXPECT_EQ(v, 5u);
    }
}

// A section an earlier build stored with a set twice (appended at each
// write, the newest last): reads and writes take the last entry, the value
// that build's user wrote last.
TEST_F(NvTest, ASetStoredTwiceReadsItsLastEntry)
{
    const uint32_t def = 7, last = 101;
    two_stored("alpha", 100, "zeta", last);
    // The second entry renamed "alpha", the CRC made to match.
    const uint32_t s = zk7310_flash_handle.nvda_block + 0x60;
    board::flash_model_poke32(s + 40, 0x616C7068u);  // "alph"
    board::flash_model_poke32(s + 44, 0x61202020u);  // "a   "
    crc_matched(24 + 32);
    start();
    uint32_t v = 0;
    ASSERT_EQ(ZKNVDataHandle.state, 1);
    EXPECT_EQ(zknvdata_read("alpha", &v, 4, &def), 0);
    EXPECT_EQ(v, last);
    const uint32_t next = 102;
    zknvdata_write("alpha", &next, 4);
    zknvdata_flashtransfer();
    start();
    EXPECT_EQ(zknvdata_read("alpha", &v, 4, &def), 0);
    EXPECT_EQ(v, next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvTwice,
    ::testing::Values(nv_twice_case{"read_twice_written_twice", {"alpha", "alpha"}, {{"alpha", 100}, {"alpha", 101}}, 101},
                      nv_twice_case{"read_once_written_twice", {"alpha"}, {{"alpha", 100}, {"alpha", 101}}, 101},
                      nv_twice_case{"read_twice_written_once", {"alpha", "alpha"}, {{"alpha", 100}}, 100},
                      nv_twice_case{"trailing_spaces", {"alpha", "alpha     "}, {{"alpha  ", 100}, {"alpha", 101}}, 101}),
    [](const ::testing::TestParamInfo<nv_twice_case> &i) { return std::string(i.param.what); });

}  // namespace

namespace {

// A random model check: cycles of reads (names repeated, with trailing
// spaces), writes (repeated, sizes from 0 to what the section holds) and
// transfers, across restarts, second cycles of one run and power cuts at a
// random halfword of the transfer, against a plain model: each data set
// holds the last value a completed transfer stored, or, after a cut, the
// whole section is the old one or the new one. On virtual time and on the
// wall clock, at the devices' default time-outs: time the host did not run
// the image is none of the devices' (a busy host made an NV transfer end
// "Flash write access failed"). Once more on the counted host clock with
// the host holding the image many times every 50 us of board time, each
// hold shorter than a look is checked in, or charged to the thread without
// a look.
enum class nv_clock { virtual_time, wall_clock, wall_clock_held };

class NvModelCheck : public NvTest, public ::testing::WithParamInterface<nv_clock> {
protected:
    void TearDown() override
    {
        if (hold_event)
            board::event_cancel(hold_event);
        hold_event = 0;
        board::time_set_wall_clock(false);
        board::time_set_counted_host_clock(0);
        NvTest::TearDown();
    }
    static int hold_event;
    static unsigned holds;
    // Eight short holds, each seen by a look, and in one time of four a
    // stretch charged without a look: between two polls of a device.
    static void host_holds(void *)
    {
        for (unsigned i = 0; i < 8; i++) {
            board::time_counted_host_holds(150'000);
            (void)board::tb_read();
        }
        if (++holds % 4 == 0)
            board::time_counted_host_runs(450'000);
        hold_event = board::event_after(board::time_rate() / 20000, host_holds, nullptr);
    }
};
int NvModelCheck::hold_event = 0;
unsigned NvModelCheck::holds = 0;

using nv_values = std::map<std::string, std::vector<uint8_t>>;

TEST_P(NvModelCheck, EverySetHoldsTheLastValueWritten)
{
    const bool wall = GetParam() != nv_clock::virtual_time;
    if (GetParam() == nv_clock::wall_clock_held) {
        board::time_set_counted_host_clock(100);
        holds = 0;
        hold_event = board::event_after(board::time_rate() / 20000, host_holds, nullptr);
    }
    board::time_set_wall_clock(wall);
    const std::vector<std::string> names = {"alpha", "b", "abcdefghij", "x y", ""};
    const unsigned rounds = wall ? 40 : 400;
    std::mt19937 rng(wall ? 7 : 3), cells(wall ? 8 : 4);  // the bad cells on their own, as the sets were
    const auto pick = [&rng](unsigned n) { return unsigned(rng() % n); };
    const auto spaced = [&](const std::string &n) { return n + std::string(pick(11 - unsigned(n.size())), ' '); };
    const auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t &b : v)
            b = uint8_t(rng());
        return v;
    };
    nv_values stored;  // what the last completed transfer left
    unsigned cycles = 0, transfers = 0, cuts = 0, cut_new = 0, reads = 0, writes = 0, largest = 0;
    unsigned bad_cells = 0, failed_writes = 0;
    for (unsigned round = 0; round < rounds && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        cycles++;
        // Reads: the cycle's sets, some read twice, under any trailing spaces.
        std::map<std::string, uint16_t> len;
        uint32_t planned = ZKNVDATA_HEADER;
        for (const auto &[n, v] : stored)
            planned += zknvdata_entry_size(uint32_t(v.size()));
        std::vector<std::string> order;
        for (unsigned i = 0, k = 1 + pick(8); i < k; i++)
            order.push_back(names[pick(unsigned(names.size()))]);
        for (const std::string &n : order) {
            if (!len.count(n)) {
                if (stored.count(n)) {
                    len[n] = uint16_t(stored[n].size());
                } else {
                    // Sizes from 0 to the most a set holds, as long as the section has room.
                    const uint32_t room = ZKNVDATA_MAX_SIZE - planned;
                    uint32_t l = pick(6) == 0 ? 0xFFFFu - pick(4) : pick(3) == 0 ? 0 : pick(40);
                    if (zknvdata_entry_size(l) > room)
                        l = pick(40);
                    len[n] = uint16_t(l);
                    planned += zknvdata_entry_size(l);
                    largest = std::max(largest, l);
                }
            }
            std::vector<uint8_t> got(len[n] + 1, 0xA5), def = bytes(len[n]);
            const int rc = zknvdata_read(spaced(n).c_str(), got.data(), len[n], def.data());
            reads++;
            const bool has = stored.count(n) != 0;
            ASSERT_EQ(rc, has ? 0 : 1) << "'" << n << "'";
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + len[n], has ? stored[n].begin() : def.begin()))
                << "'" << n << "'";
            ASSERT_EQ(got[len[n]], 0xA5) << "past the length";
        }
        if (pick(8) == 0) {
            start();  // the run ends before its first write
            continue;
        }
        // Writes: every new set at least once, stored ones sometimes; some twice.
        nv_values next = stored;
        std::vector<std::string> to_write;
        for (const auto &[n, l] : len)
            if (!stored.count(n) || pick(2))
                to_write.push_back(n);
        for (unsigned i = 0, k = pick(3); i < k && !to_write.empty(); i++)
            to_write.push_back(to_write[pick(unsigned(to_write.size()))]);
        if (to_write.empty())
            to_write.push_back(len.begin()->first);
        for (const std::string &n : to_write) {
            next[n] = bytes(len[n]);
            zknvdata_write(spaced(n).c_str(), next[n].data(), len[n]);
            writes++;
        }
        // The transfer, cut at a random halfword in one round of four; in
        // one of the others a halfword of the section that does not program
        // (the same one in every block, wherever the section goes): unless
        // its data are all ones the write does not read back, and the image
        // ends (551) with the old section kept.
        const bool cut = pick(4) == 0;
        const bool bad_cell = !cut && cells() % 3 == 0;
        const uint32_t bad_at = ZKNVDATA_SECTION + ZKNVDATA_HEADER + 2 * (cells() % ((planned - ZKNVDATA_HEADER) / 2));
        if (cut)
            board::flash_model_power_cut_after(int64_t(pick(planned / 2 + 400)));
        for (unsigned i = 0; bad_cell && i < ZKFLASH_BLOCKS; i++)
            board::flash_model_set_dead_bits(block(i) + bad_at, 0xFFFF);
        bool ended = false;
        try {
            zknvdata_flashtransfer();
        } catch (const board_exit_called &) {
            ended = true;
            ASSERT_TRUE(board::flash_model_power_lost() || (bad_cell && !msg_capture::all.empty() && msg_capture::all.back().number == 551))
                << "the image ended: " << (msg_capture::all.empty() ? std::string() : msg_capture::all.back().text);
        }
        for (unsigned i = 0; bad_cell && i < ZKFLASH_BLOCKS; i++)
            board::flash_model_set_dead_bits(block(i) + bad_at, 0);
        transfers++;
        bad_cells += bad_cell;
        failed_writes += bad_cell && ended;
        if (board::flash_model_power_lost() || ended) {
            cuts += board::flash_model_power_lost();
            board::flash_model_power_restore();
            zkflash_error_set(0);
            start();
            expect_valid_layout(zk7310_flash_handle);
            // All old or all new: the sets of the newer one read back.
            bool is_new = true, is_old = true;
            for (const auto &[n, v] : next) {
                std::vector<uint8_t> got(v.size()), def(v.size(), 0x5A);
                const int rc = zknvdata_read(n.c_str(), got.data(), uint16_t(v.size()), def.data());
                const auto old = stored.find(n);
                is_new &= rc == 0 && got == v;
                is_old &= old == stored.end() ? rc == 1 : rc == 0 && got == old->second;
            }
            ASSERT_TRUE(is_new || is_old) << "a section neither old nor new";
            ASSERT_TRUE(is_old || !bad_cell) << "a write that did not read back was stored";
            if (is_new)
                stored = next, cut_new++;
            start();
            continue;
        }
        stored = next;
        if (pick(2))
            zknvdata_reinit();  // a second cycle in this run
        else
            start();
    }
    std::printf("[ model ] NV data sets on %s: %u rounds, %u transfers, %u cut (%u gave the new section), "
                "%u over a cell that does not program (%u did not read back), %u reads, %u writes, largest set %u "
                "bytes\n",
                wall ? "the wall clock" : "virtual time", cycles, transfers, cuts, cut_new, bad_cells, failed_writes,
                reads, writes, largest);
    EXPECT_GT(cuts, 0u);
    EXPECT_GT(failed_writes, 0u);
    if (GetParam() == nv_clock::wall_clock_held) {
        EXPECT_GT(holds, 1000u);  // the holds came in the transfers' waits
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, NvModelCheck,
                         ::testing::Values(nv_clock::virtual_time, nv_clock::wall_clock, nv_clock::wall_clock_held),
                         [](const ::testing::TestParamInfo<nv_clock> &i) {
                             return std::string(i.param == nv_clock::virtual_time ? "virtual_time"
                                                : i.param == nv_clock::wall_clock ? "wall_clock"
                                                                                  : "wall_clock_held");
                         });

}  // namespace

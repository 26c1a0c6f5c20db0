#include <chrono>
#include <cstring>
#include <vector>

#include "platform/board_devices.h"
#include "platform/endian.h"
#include "support/board_test.h"

namespace {

using namespace board;

TEST(Endian, FieldsHoldBigEndianBytes)
{
    struct rec {
        be16 a;
        be32 b;
        le32 c;
        be64 d;
    } r;
    static_assert(offsetof(rec, b) == 4 && offsetof(rec, d) == 16);
    r.a = 0x1234;
    r.b = 0x11223344;
    r.c = 0x11223344;
    r.d = 0x0102030405060708ull;
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    EXPECT_EQ(p[0], 0x12);
    EXPECT_EQ(p[1], 0x34);
    EXPECT_EQ(0, std::memcmp(p + 4, "\x11\x22\x33\x44", 4));
    EXPECT_EQ(0, std::memcmp(p + 8, "\x44\x33\x22\x11", 4));
    EXPECT_EQ(0, std::memcmp(p + 16, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(uint32_t(r.b), 0x11223344u);
    r.b += 1;
    EXPECT_EQ(r.b.get(), 0x11223345u);
    unsigned char buf[5] = {};
    store_be32(buf + 1, 0xA1B2C3D4);
    EXPECT_EQ(load_be32(buf + 1), 0xA1B2C3D4u);
    EXPECT_EQ(load_le16(buf + 1), 0xB2A1u);
}

class Memory : public BoardTest {};

TEST_F(Memory, RegionsLieAtTheirBoardAddresses)
{
    auto *cfg = static_cast<uint32_t *>(ptr(GLOBAL_BASE, 4, WRITE));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(cfg), uintptr_t(GLOBAL_BASE));
    *cfg = 7;
    EXPECT_EQ(*unchecked<uint32_t>(0x03000000), 7u);
    EXPECT_EQ(addr(cfg), GLOBAL_BASE);
    EXPECT_NE(ptr(EXTMEM_BASE + EXTMEM_SIZE - 4, 4), nullptr);
    EXPECT_NE(ptr(LOCAL_BASE, LOCAL_SIZE), nullptr);
}

TEST_F(Memory, RangesOutsideTheMapAreRefused)
{
    struct { uint32_t base, len; } bad[] = {
        {0, 4},                                  // board address 0: local memory is elsewhere here
        {0x03800000, 4},                         // register block is not memory
        {EXTMEM_BASE + EXTMEM_SIZE - 2, 4},      // straddles the end of a region
        {0xFFFFFFFC, 8},                         // wraps past 4 GiB
        {LOCAL_BASE - 4, 8},
    };
    for (auto b : bad)
        EXPECT_EQ(ptr(b.base, b.len), nullptr) << std::hex << b.base;
}

// memory_zero gives whole pages of a private region back: what it leaves
// must be exactly a memset, ends inside a page and bytes beside included, in
// board memory and in memory of no region (the image's own data).
TEST_F(Memory, ZeroingClearsExactlyItsRangeWhereverItLies)
{
    static uint8_t image_block[3 * 4096 + 256];
    auto *local = static_cast<uint8_t *>(ptr(LOCAL_BASE + 0x10000, 0x8000, WRITE));
    auto *local_end = static_cast<uint8_t *>(ptr(LOCAL_BASE + LOCAL_SIZE - 0x3000, 0x3000, WRITE));
    auto *daq_start = static_cast<uint8_t *>(ptr(DAQ_BASE, 0x3000, WRITE));
    auto *global_end = unchecked<uint8_t>(GLOBAL_BASE + GLOBAL_SIZE - 0x2000);  // on into the next region
    ASSERT_NE(local, nullptr);
    ASSERT_NE(local_end, nullptr);
    ASSERT_NE(daq_start, nullptr);
    ASSERT_TRUE(range_ok(EXTMEM_BASE, 0x2000, WRITE));
    const struct {
        uint8_t *block;
        size_t size, at, n;
    } cases[] = {
        {local, 0x8000, 100, 3 * 4096 + 50},  // unaligned ends around whole pages
        {local, 0x8000, 4096, 2 * 4096},      // whole pages only
        {local, 0x8000, 10, 5},               // inside one page
        {local, 0x8000, 4000, 200},           // across one page boundary, no whole page
        {local, 0x8000, 7, 0},
        {local, 0x8000, 4096, 0},              // none at a page's start
        {local_end, 0x3000, 10, 0x3000 - 10},  // to the region's last byte
        {daq_start, 0x3000, 0, 0x2000 + 5},    // from the region's first byte
        {global_end, 0x4000, 0x80, 0x4000 - 0x100},  // across two regions
        {image_block, sizeof image_block, 100, 3 * 4096 + 50},
    };
    for (const auto &k : cases) {
        std::memset(k.block, 0xAB, k.size);
        memory_zero(k.block + k.at, k.n);
        for (size_t i = 0; i < k.size; ++i)
            ASSERT_EQ(k.block[i], i >= k.at && i < k.at + k.n ? 0 : 0xAB) << "at " << k.at << " n " << k.n << " byte " << i;
    }
}

int image_variable = 5;
const int image_constant = 6;

TEST_F(Memory, ImageDataIsReachableAndConstantsAreReadOnly)
{
    EXPECT_TRUE(range_ok(addr(&image_variable), 4, READ | WRITE));
    EXPECT_TRUE(range_ok(addr(&image_constant), 4, READ));
    EXPECT_FALSE(range_ok(addr(&image_constant), 4, WRITE));
}

// The image maps its flash file over the flash window: the devices come up
// without the private flash it would replace; the host interface's memory is
// clear whether it is mapped now or was written before.
TEST_F(Memory, DevicesComeUpWithoutThePrivateFlashWhenAsked)
{
    flash_model_remove();
    board_devices_install(false);
    EXPECT_FALSE(flash_model_installed());
    auto *hif = static_cast<uint8_t *>(ptr(HIF_SHARED_BASE, HIF_SHARED_SIZE, WRITE));
    ASSERT_NE(hif, nullptr);
    hif[0] = hif[HIF_SHARED_SIZE - 1] = 0x5A;
    board_devices_install();
    EXPECT_TRUE(flash_model_installed());
    EXPECT_EQ(flash_model_peek16(FLASH_BASE), 0xFFFF);
    EXPECT_EQ(hif[0] | hif[HIF_SHARED_SIZE - 1], 0);
}

struct fake_reg {
    uint32_t value = 0;
    unsigned last_width = 0;
};

TEST_F(Memory, RegistersDispatchToTheirDeviceModel)
{
    fake_reg r;
    io_device dev{"fake",
                  [](void *c, uint32_t off, unsigned w) -> uint32_t {
                      auto *f = static_cast<fake_reg *>(c);
                      f->last_width = w;
                      return f->value + off;
                  },
                  [](void *c, uint32_t, uint32_t v, unsigned w) {
                      auto *f = static_cast<fake_reg *>(c);
                      f->value = v;
                      f->last_width = w;
                  },
                  &r};
    io_map(0x03810400, 0x40, dev);
    io_write16(0x03810406, 0x55);
    EXPECT_EQ(r.value, 0x55u);
    EXPECT_EQ(r.last_width, 2u);
    EXPECT_EQ(io_read32(0x03810404), 0x59u);
    EXPECT_EQ(io_read32(0x03900000), 0xFFFFFFFFu);
    EXPECT_EQ(io_unclaimed_count(), 1u);
}

// A 32-bit register of a window read by its halves is two 16-bit reads in
// order: the image where a word is plain and current, the model for the rest
// (each half on its own), nothing for what no device claims.
TEST_F(Memory, AWindowRegistersHalvesReadAsTwoWordReadsInOrder)
{
    struct window {
        uint16_t image[8];
        uint64_t plain[1];
        uint64_t until;
        std::vector<uint32_t> reads;
    } w{};
    for (uint16_t k = 0; k < 8; k++)
        w.image[k] = uint16_t(0x100 + k);
    io_device dev{"window",
                  [](void *c, uint32_t off, unsigned) -> uint32_t {
                      auto *x = static_cast<window *>(c);
                      x->reads.push_back(off);
                      return 0x8000 + off * 16 + uint32_t(x->reads.size());
                  },
                  nullptr, &w, w.image, w.plain, 8, &w.until};
    constexpr uint32_t base = 0x03810400;
    io_map(base, 0x24, dev);  // one word past the image, then nothing
    for (uint64_t until : {~uint64_t{0}, uint64_t{0}})
        for (uint64_t mask = 0; mask < 256; mask++)
            for (uint32_t off = 0; off <= 0x24; off += 2) {
                w.plain[0] = mask;
                w.until = until;
                w.reads.clear();
                const uint32_t got = io_read16_halves(base + off);
                const std::vector<uint32_t> got_reads = w.reads;
                w.reads.clear();
                const uint32_t lo = io_read16(base + off);
                const uint32_t want = uint32_t(io_read16(base + off + 8)) << 16 | lo;
                ASSERT_EQ(got, want) << "offset " << off << " plain " << mask << " until " << until;
                ASSERT_EQ(got_reads, w.reads) << "offset " << off << " plain " << mask << " until " << until;
                // Two registers 16 bytes apart as loads: only where all four
                // halves are plain and current, and then the same values.
                uint32_t two[2] = {};
                bool all = off % 4 == 0 && off + 24 < 0x24 && until == ~uint64_t{0};
                for (uint32_t h : {0u, 8u, 16u, 24u})
                    all = all && (off + h) / 4 < 8 && (mask >> ((off + h) / 4) & 1);
                w.reads.clear();
                ASSERT_EQ(io_read16_halves_plain(base + off, 2, two), all) << "offset " << off << " plain " << mask;
                ASSERT_TRUE(w.reads.empty());
                if (all)
                    ASSERT_EQ(two[1], uint32_t(io_read16(base + off + 24)) << 16 | io_read16(base + off + 16));
                if (all)
                    ASSERT_EQ(two[0], want);
            }
}

class Cpu : public BoardTest {};

int ext_taken;
bool ext_level;
void counting_ext_entry()
{
    ext_taken++;
    ext_level = false;
    cpu_set_external_level(false);  // acknowledged at the controller
}

TEST_F(Cpu, InterruptRaisedWhileLockedIsTakenWhenEnabled)
{
    ext_taken = 0;
    cpu_set_entry(vector::external, counting_ext_entry);
    cpu_set_external_level(true);
    cpu_interrupt_point();
    EXPECT_EQ(ext_taken, 0);  // EE is off after reset
    msr_write(msr_read() | MSR_EE);
    EXPECT_EQ(ext_taken, 1);
    EXPECT_TRUE(msr_read() & MSR_EE);  // restored after the entry
}

// A signal asks for attention: every interrupt point from then on calls the
// hook, which may raise a line that the same point then takes (EE on).
int attention_calls;
void attention_hook()
{
    attention_calls++;
    cpu_set_external_level(true);
}

TEST_F(Cpu, AttentionIsHeardAtEveryInterruptPoint)
{
    ext_taken = attention_calls = 0;
    cpu_set_entry(vector::external, counting_ext_entry);
    cpu_set_attention_hook(attention_hook);
    cpu_interrupt_point();
    EXPECT_EQ(attention_calls, 0);
    cpu_request_attention();
    cpu_interrupt_point();
    EXPECT_EQ(attention_calls, 1);
    EXPECT_EQ(ext_taken, 0);  // EE off: the line waits
    msr_write(msr_read() | MSR_EE);
    EXPECT_EQ(attention_calls, 2);
    EXPECT_EQ(ext_taken, 1);
    cpu_reset();
    cpu_interrupt_point();
    EXPECT_EQ(attention_calls, 2);
}

int dec_taken;
void dec_entry()
{
    dec_taken++;
    EXPECT_FALSE(msr_read() & MSR_EE);
    dec_write(dec_read() + 24999 + 1);  // reload keeping the phase
}

TEST_F(Cpu, DecrementerTicksAtTheTimeBaseRate)
{
    dec_taken = 0;
    time_set_rate(25'000'000);
    cpu_set_entry(vector::decrementer, dec_entry);
    dec_write(24999);
    msr_write(msr_read() | MSR_EE);
    while (tb_read() < 25'000'000)  // one second
        cpu_idle();
    EXPECT_EQ(dec_taken, 1000);
    EXPECT_EQ(tb_read(), 25'000'000u);
}

TEST_F(Cpu, WritingANegativeDecrementerRequestsTheInterrupt)
{
    dec_write(100);
    EXPECT_FALSE(dec_pending());
    dec_write(int32_t(0xFFFF0000));
    EXPECT_TRUE(dec_pending());
}

TEST_F(Cpu, InjectedCarryShowsBetweenUpperAndLowerReads)
{
    time_advance(0x1'0000'0010ull);
    tb_inject_carry_once();
    uint32_t hi = tb_read_upper();
    uint32_t lo = tb_read_lower();
    EXPECT_EQ(hi, 1u);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(tb_read_upper(), 2u);
}

// A new bus clock counts on from where the time base is, on either clock.
// (On the wall clock the whole wall time since its base, counted again at a
// slower rate, took the time base and every device's clock back.)
TEST_F(Cpu, ARateChangeTakesTheTimeBaseOnFromWhereItIs)
{
    for (const bool wall : {false, true}) {
        SCOPED_TRACE(wall ? "wall clock" : "virtual time");
        time_set_rate(25'000'000);
        time_set_wall_clock(wall);
        const uint64_t from = tb_read();
        while (tb_read() < from + 25'000)  // a millisecond of board time
            cpu_poll();
        const uint64_t before = tb_read(), clock_before = device_clock();
        time_set_rate(25'000);
        const uint64_t after = tb_read(), clock_after = device_clock();
        EXPECT_GE(after, before);
        EXPECT_GE(clock_after, clock_before);
        EXPECT_LT(after, before + 25'000) << "a second on at the new rate";
        time_set_rate(25'000'000);
        time_set_wall_clock(false);
    }
}

// A restart writes the time base back to zero on the wall clock; every way
// of reading it sees the write at once, the held reads too (they give the
// time of the last look, which the write is).
TEST_F(Cpu, EveryReadOfTheTimeBaseSeesAWriteOnTheWallClock)
{
    const struct {
        const char *name;
        uint64_t (*read)();
    } reads[] = {{"tb_read", [] { return tb_read(); }},
                 {"tb_read_held", [] { return tb_read_held(); }},
                 {"tb_read_lower_seen", [] { return uint64_t(tb_read_lower_seen()); }},
                 {"upper and lower", [] { return uint64_t(tb_read_upper()) << 32 | tb_read_lower(); }}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.name);
        time_set_wall_clock(false);
        time_advance(100 * time_rate());
        time_set_wall_clock(true);
        for (int i = 0; i < 200; i++)
            ASSERT_GE(r.read(), 100 * time_rate());
        tb_write_lower(0);
        tb_write_upper(0);
        EXPECT_LT(r.read(), time_rate()) << "a second after the write";
    }
    time_set_wall_clock(false);
}

// Reads of the time base that come close together look at the host clock
// about once per look gap (5 us), measured on the host processor's own count
// once the board has run a few milliseconds, on every architecture the board
// is built for (without such a count every read looked). The bound follows
// the host time the reads took: under an emulator on a loaded machine a
// thousand reads can span far more than a hundred gaps.
TEST_F(Cpu, TimeBaseReadsCloseTogetherLookAtTheHostClockSeldom)
{
    time_set_wall_clock(true);
    const uint64_t from = tb_read();
    while (tb_read() < from + time_rate() / 50)  // 20 ms: the count's rate is known
        cpu_poll();
    const uint64_t before = time_host_clock_reads();
    const auto start = std::chrono::steady_clock::now();
    uint64_t last = 0;
    for (int i = 0; i < 1000; i++) {
        const uint64_t t = tb_read();
        ASSERT_GE(t, last);
        last = t;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    const uint64_t looks = time_host_clock_reads() - before;
    EXPECT_LE(looks, 2 * uint64_t(took.count()) / 5'000 + 20) << "in " << took.count() << " ns of host time";
    time_set_wall_clock(false);
}

// On the wall clock the board reads the step's memory back into the host's
// caches just before the decrementer ends a sleep, and only then: not for
// another timed event, not on virtual time; the decrementer still comes on
// its tick.
TEST_F(Cpu, TheStepsMemoryIsReadBackJustBeforeTheDecrementer)
{
    static unsigned char hot[8192];
    cpu_keep_warm(hot, sizeof hot);
    time_set_wall_clock(true);
    const uint64_t passes = cpu_warm_passes();
    const uint64_t from = device_clock();
    static bool fired;
    fired = false;
    event_at_clock(from + time_rate() / 1000, [](void *) { fired = true; }, nullptr);
    dec_write(int32_t(time_rate() / 200));
    cpu_idle();
    ASSERT_TRUE(fired);
    EXPECT_EQ(cpu_warm_passes(), passes) << "read back for a timed event that is not the decrementer";
    while (!dec_pending())
        cpu_idle();
    // once, or again after a busy host held the sleep past the decrementer
    const uint64_t read_back = cpu_warm_passes();
    EXPECT_GT(read_back, passes);
    EXPECT_GE(device_clock(), from + time_rate() / 200) << "the decrementer came early";

    time_set_wall_clock(false);
    dec_write(int32_t(time_rate() / 200));
    while (!dec_pending())
        cpu_idle();
    EXPECT_EQ(cpu_warm_passes(), read_back) << "read back on virtual time";
    cpu_keep_warm(hot, 0);
}

// A region given up (size 0) frees its place: the image's own regions and a
// caller's that come and go all fit in the table.
TEST_F(Cpu, ARegionGivenUpMakesRoomForAnother)
{
    static unsigned char regions[9][64];
    for (auto &r : regions)
        cpu_keep_warm(r, sizeof r);
    for (auto &r : regions)
        cpu_keep_warm(r, 0);
    static unsigned char hot[64];
    cpu_keep_warm(hot, sizeof hot);
    time_set_wall_clock(true);
    const uint64_t passes = cpu_warm_passes();
    dec_write(int32_t(time_rate() / 1000));
    while (!dec_pending())
        cpu_idle();
    // a busy host may hold the sleep past the decrementer's time (no board
    // time): the idle then sleeps again, and reads the region again
    EXPECT_GT(cpu_warm_passes(), passes) << "the region was not kept";
    time_set_wall_clock(false);
    cpu_keep_warm(hot, 0);
}

int order[4], order_n;
void ev(void *c) { order[order_n++] = int(reinterpret_cast<intptr_t>(c)); }

TEST_F(Cpu, TimedEventsFireInTimeThenArrivalOrder)
{
    order_n = 0;
    event_at_clock(20, ev, reinterpret_cast<void *>(1));
    event_at_clock(10, ev, reinterpret_cast<void *>(2));
    int id = event_at_clock(10, ev, reinterpret_cast<void *>(3));
    event_at_clock(10, ev, reinterpret_cast<void *>(4));
    event_cancel(id);
    time_advance(15);
    ASSERT_EQ(order_n, 2);
    EXPECT_EQ(order[0], 2);
    EXPECT_EQ(order[1], 4);
    cpu_idle();
    EXPECT_EQ(order_n, 3);
    EXPECT_EQ(tb_read(), 20u);
}

int exits;
void exit_routine_a() { exits = exits * 10 + 1; }
void exit_routine_b() { exits = exits * 10 + 2; }

TEST_F(Cpu, ExitRunsTheRoutinesLastFirstAndNeverReturns)
{
    exits = 0;
    board_atexit(exit_routine_a);
    board_atexit(exit_routine_b);
    EXPECT_BOARD_EXIT(board_exit(3), 3);
    EXPECT_EQ(exits, 21);
}

}  // namespace

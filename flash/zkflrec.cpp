#include "flash/zkflrec.h"

#include <cmath>
#include <cstring>

#include "flash/zkflash.h"
#include "flash/zkflash_chain.h"
#include "flash/zkflash_cmd.h"
#include "frame/board_init.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/rtc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/endian.h"
#include "platform/exit.h"
#include "platform/io.h"

extern "C" {
volatile uint16_t ZkFlRecInitDone = 0;
uint16_t ZkFlRecFirstCall = 0;
uint32_t ZkFlRecRTCStamp[2] = {};
zkflrec_tb ZKFlRecInitTbStamp = {};
zkflrec_tb ZKFlRecLastTbStamp = {};
zkflash_flrec_state ZKFlRecStateHandle = {};
uint8_t ZkFlRecConfigHeader[128] = {};
uint8_t ZkFlRecInitTable[251][128] = {};
}

namespace {

constexpr double HI_PERIOD = 343.59738368;  // 2^32 ticks of 80 ns
constexpr double TICK = 80e-9;
constexpr uint32_t HALF = 0x80000000u;
constexpr unsigned LINE_HOST = 3, LINE_POWER_DOWN = 4;
constexpr uint16_t DEBUG_DRIVERS = 0x0001;

[[noreturn]] void fatal(int number, const char *text)
{
    msg_error_set(MSG_SM_HBLIB, number, text);
    board::board_exit(1);
}

[[noreturn]] void fatal_flash_access(uint32_t code)
{
    msg_error_printf(MSG_SM_HBLIB, 500, "Flight recorder init: error during flash access (error: %d)", int(code));
    board::board_exit(1);
}

[[noreturn]] void fatal_administration()
{
    zkflash_error_handler();
    board::board_exit(1);
}

void info(int number, const char *text)
{
    if (zk7310_debug & DEBUG_DRIVERS)
        msg_info_set(MSG_SM_HBLIB, number, text);
}

uint32_t saturate(double v)
{
    if (!(v > 0.0))
        return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

uint64_t ticks64(const zkflrec_tb &t) { return uint64_t(t.hi) << 32 | t.lo; }

// A record's last lane (the low time bits) never reads as erased: the PC
// tool takes an erased last lane for a record a power cut left incomplete.
// All ones go one step (10.24 us) earlier. (So a record's time always
// programs a 0 bit, its tag another: zkflash_slot_stray_bit.)
uint32_t time24(uint32_t lo)
{
    const uint32_t t = zkflrec_time24(lo);
    return (t & 0xFFFFu) == 0xFFFFu ? t - 1 : t;
}

uint32_t head_block() { return zk7310_flash_handle.head_block; }

// The recorder header never completed: not there, its magic cut in half,
// or (written magic first by earlier versions) its magic without its last
// word.
bool header_unfinished()
{
    const uint32_t at = head_block() + ZKFLASH_FLREC_HEADER;
    const uint32_t first = io_read32(at);
    if (first == ZKFLREC_MAGIC)
        return io_read32(at + 124) == ZKFLASH_NONE;
    return first == ZKFLASH_NONE || first == (ZKFLREC_MAGIC | 0xFFFFu) || first == (ZKFLREC_MAGIC | 0xFFFF0000u);
}

constexpr unsigned MIN_BLOCKS = 4;

// The chain's length as its first block gives it.
unsigned chain_length(uint32_t first)
{
    return zkflash_is_block_start(first) ? zkflash_header_read(first).w[ZKFLASH_W_COUNT] : 0;
}

// The recorder's header, its chain and the link between them as a start
// finds them: whole, or something a start must not repair on a flash with a
// damaged block (a release would erase what the damage hides).
bool recorder_whole(const zkflash_handle *h)
{
    const uint32_t at = h->head_block + ZKFLASH_FLREC_HEADER;
    return h->head_block != ZKFLASH_NONE && h->data_block[4] != ZKFLASH_NONE &&
           chain_length(h->data_block[4]) >= MIN_BLOCKS &&
           zkflash_header_read(h->data_block[4]).w[ZKFLASH_W_P1] == 4 && io_read32(at) == ZKFLREC_MAGIC &&
           io_read32(at + 8) == h->data_block[4];
}

uint16_t overflow(zkflash_flrec_state *s, uint32_t lo)
{
    const uint32_t rec[2] = {(s->lost_words >> 1) + 1, uint32_t(ZKFLREC_TAG_OVERFLOW) << 24 | time24(lo)};
    zkflash_flight_rec_overwrite32(s, 2, rec);
    return ZKFLREC_LOST;
}

// A new block opens with the block-start record.
uint16_t block_start_check(zkflash_flrec_state *s)
{
    if (s->full || s->write_offset != s->data_start || s->fill_pos != 0)
        return 0;
    const uint32_t rec[4] = {ZkFlRecRTCStamp[0], (ZkFlRecRTCStamp[1] & 0xFFFFFFu) | uint32_t(ZKFLREC_TAG_BLOCK) << 24,
                             ZKFlRecLastTbStamp.hi, 0xFE000000u | (ZKFlRecLastTbStamp.lo >> 8)};
    return zkflash_flight_rec_write32(s, 4, rec);
}

}  // namespace

zkflrec_tb zkflrec_now() { return zkflrec_ticks(ts_time_read() + ts_sum_of_reseted_time_get()); }

zkflrec_tb zkflrec_elapsed(const zkflrec_tb &since)
{
    const zkflrec_tb now = zkflrec_now();
    const uint64_t d = ticks64(now) - ticks64(since);
    return {uint32_t(d >> 32), uint32_t(d)};
}

bool zkflrec_timebase_due(const zkflrec_tb &t, const zkflrec_tb &last)
{
    // A base covers half a period inside one high word: any other high word is due.
    return t.hi != last.hi || (t.lo - last.lo) >= HALF;
}

void zkflrec_read_rtc(uint32_t out[2])
{
    zk7310_rtc_record r{};
    zk7310_read_rtc(&r);
    out[0] = uint32_t(r.sec100 & 0xFF) | uint32_t(r.sec & 0xFF) << 8 | uint32_t(r.min & 0xFF) << 16 |
             uint32_t(r.hour & 0xFF) << 24;
    out[1] = uint32_t(r.date & 0xFF) | uint32_t(r.month & 0xFF) << 8 | uint32_t(r.year & 0xFF) << 16 |
             uint32_t(ZKFLREC_TAG_BLOCK) << 24;
}

zkflrec_tb zkflrec_ticks(double t)
{
    const uint32_t hi = saturate(std::trunc(t / HI_PERIOD));
    const uint32_t lo = saturate(std::trunc((t - double(hi) * HI_PERIOD) / TICK));
    return {hi, lo};
}

void zkflrec_vcm_register()
{
    vcm_module_entry *e = vcm_module_register(VCM_ID_FLIGHT_RECORDER, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                              "Flight Recorder", 2, 1, 1, 15, 0, 0, 0, 0);
    if (!e)
        fatal(15, "Memory allocation error.");
    vcm_module_status_set(e, 1);
}

void zkflrec_initialize(uint16_t mode, uint16_t blocks)
{
    if (ZkFlRecInitDone)
        return;
    ZkFlRecInitDone = 1;
    if (mode > 1)
        fatal(501, "Flight recorder init: illegal mode specified");
    if (io_read32(ZKFLASH_MANAGED_START) == ZKFLREC_MAGIC)
        fatal(504, "Flight recorder init: old flight rec. data struct. found. First clear flash");
    if (blocks < MIN_BLOCKS)
        fatal(506, "Flight recorder init: illegal number of blocks specified");

    zkflash_handle *h = &zk7310_flash_handle;
    if (zkflash_damaged_blocks() != 0 && !recorder_whole(h)) {
        msg_warning_set(MSG_SM_HBLIB, 500,
                        "Flight recorder init: a damaged flash block; the recorder is kept as it is, "
                        "nothing is recorded");
        ZKFlRecStateHandle.full = 1;
        return;
    }
    for (uint32_t j = 0; j < 4; j++) {
        // Another recorder's chain that no record names any more (its
        // release cut short after the header went): nothing can read it.
        const uint32_t rec = h->head_block == ZKFLASH_NONE ? ZKFLASH_NONE
                                                           : io_read32(h->head_block + ZKFLASH_HEAD_RECORD_STRIDE * (j + 1));
        if (h->data_block[j] == ZKFLASH_NONE || rec == ZKFLREC_MAGIC)
            continue;
        msg_warning_printf(MSG_SM_HBLIB, 501, "Flight recorder init: data chain %u without recorder header released",
                           unsigned(j));
        zkflash_chain_free(h, h->data_block[j]);  // what a chip failure leaves goes at the next start
        zkflash_error_set(0);
    }
    if (const unsigned n = chain_length(h->data_block[4]); h->data_block[4] != ZKFLASH_NONE && n < MIN_BLOCKS) {
        // Not a chain this recorder allotted (a release cut short on an
        // earlier version leaves one): a ring would erase its own block.
        // Released with its header record; allocated again below.
        msg_warning_printf(MSG_SM_HBLIB, 501, "Flight recorder init: data chain of %u blocks too short, released",
                           n);
        zkflash_flight_rec_free(h, 4);
        if (h->data_block[4] != ZKFLASH_NONE)
            fatal_administration();
    }
    if (h->data_block[4] != ZKFLASH_NONE && (h->head_block == ZKFLASH_NONE || header_unfinished())) {
        // A data chain no recorder header names: a release cut short after
        // the header went. Its records would be read with this run's names.
        msg_warning_set(MSG_SM_HBLIB, 501, "Flight recorder init: data chain without recorder header released");
        zkflash_flight_rec_free(h, 4);
        if (h->data_block[4] != ZKFLASH_NONE)
            fatal_administration();
    }
    if (h->head_block == ZKFLASH_NONE && zkflash_chain_malloc(h, ZKFLASH_USABLE, ZKFLASH_MAGIC_HEAD, 0, 0) == 0)
        fatal_administration();
    if (h->data_block[4] == ZKFLASH_NONE &&
        zkflash_chain_malloc(h, uint32_t(blocks) * ZKFLASH_USABLE, ZKFLASH_MAGIC_DATA, 4, 0) == 0)
        fatal_administration();

    uint8_t *hd = ZkFlRecConfigHeader;
    std::memset(hd, 0, sizeof ZkFlRecConfigHeader);
    store_be32(hd + 0, ZKFLREC_MAGIC);
    store_be32(hd + 4, head_block() + ZKFLREC_TABLE);
    store_be32(hd + 8, h->data_block[4]);
    store_be16(hd + 20, 2);
    store_be16(hd + 22, 1);
    store_be16(hd + 24, 1);
    store_be32(hd + 28, mode);
    store_be32(hd + 36, ZKFLREC_VERSION);

    const uint32_t at = head_block() + ZKFLASH_FLREC_HEADER;
    const uint32_t first = io_read32(at);
    if (first == ZKFLASH_NONE) {
        // The magic marks the header whole: it goes last, so a cut leaves
        // a header that reads as never written and is written again.
        uint32_t words[32];
        for (unsigned i = 0; i < 32; i++)
            words[i] = load_be32(hd + 4 * i);
        if (const int16_t rc = zkflash_block_write32(at + 4, 31, words + 1))
            fatal_flash_access(uint32_t(rc));
        if (const int16_t rc = zkflash_block_write32(at, 1, words))
            fatal_flash_access(uint32_t(rc));
    } else if (first == ZKFLREC_MAGIC) {
        if (io_read32(at + 28) != mode)
            fatal(502, "Flight recorder init: it is illegal to mix modes. First clear flash");
        if ((io_read32(at + 36) & 0x00FFFF00u) > ZKFLREC_VERSION)
            fatal(505, "Flight recorder init: unknown flight rec. data struct. found. First clear flash");
    } else {
        // Neither erased nor a recorder header: nothing here can be trusted.
        fatal(505, "Flight recorder init: unknown flight rec. data struct. found. First clear flash");
    }

    zkflash_flrec_state *s = zkflash_flight_rec_init(h, &ZKFlRecStateHandle);
    if (!s)
        fatal_administration();
    if (s->full) {
        msg_warning_set(MSG_SM_HBLIB, 500, "Flight recorder flash buffer is full");
        return;
    }
    ZKFlRecInitTbStamp = zkflrec_now();
    zkflrec_read_rtc(ZkFlRecRTCStamp);
    zk7310_enable_hardware_int(LINE_POWER_DOWN);
    zk7310_enable_hardware_int(LINE_HOST);
    info(500, "Flight recorder init: initialization completed");
}

uint16_t zkflrec_add_variable(const char *name, uint16_t type, uint16_t *index)
{
    if (!zkflash_is_block_start(head_block())) {
        *index = 0;  // no recorder this run (a damaged block)
        return 3;
    }
    // Long names are cut in a copy: the caller's string may be read-only.
    char cut[ZKFLREC_NAME_MAX + 1] = {};
    std::strncpy(cut, name ? name : "", ZKFLREC_NAME_MAX);
    const uint32_t table = head_block() + ZKFLREC_TABLE;
    for (uint16_t i = 1; i <= ZKFLREC_VARIABLES; i++) {
        const uint32_t at = table + (i - 1u) * ZKFLREC_ENTRY;
        const uint32_t w0 = io_read32(at);
        if (((w0 >> 16) & 0xFF) == 0xFF) {
            uint8_t *e = ZkFlRecInitTable[i];
            std::memset(e, 0, ZKFLREC_ENTRY);
            store_be16(e + 4, uint16_t(i | (type & 0xFF) << 8));
            std::memcpy(e + 6, cut, std::strlen(cut));
            uint32_t words[32];
            for (unsigned k = 0; k < 32; k++)
                words[k] = load_be32(e + 4 * k);
            if (const int16_t rc = zkflash_block_write32(at, 32, words))
                fatal_flash_access(uint32_t(rc));
            *index = i;
            ZKFlRecStateHandle.write_load += 2;
            return 0;
        }
        char stored[ZKFLREC_ENTRY - 6];
        for (unsigned k = 0; k < sizeof stored; k += 2) {
            const uint16_t hw = io_read16(at + 6 + k);
            stored[k] = char(hw >> 8);
            stored[k + 1] = char(hw);
        }
        stored[sizeof stored - 1] = '\0';
        if (std::strcmp(stored, cut) != 0)
            continue;
        if (((io_read16(at + 4) >> 8) & 0xFF) != (type & 0xFF))
            fatal(503, "Flight recorder add variable: variable already exists with different data type");
        *index = i;
        ZKFlRecStateHandle.write_load += 2;
        return 4;
    }
    *index = 0;
    info(501, "Flight recorder add variable: cannot add more variables (table full)");
    return 3;
}

void zkflrec_start()
{
    zkflash_command_init();
    info(502, "Flight recorder start: flight recorder started");
    board::msr_write(board::msr_read() | board::MSR_EE);
}

uint16_t zkflrec_write(zkflash_flrec_state *s, uint16_t index, const void *value)
{
    if (s->full)
        return ZKFLREC_OVER;
    // Only indices the table hands out: others would forge control tags.
    if (index < 1 || index > ZKFLREC_VARIABLES)
        return ZKFLREC_BAD_INDEX;
    uint32_t v;
    std::memcpy(&v, value, 4);
    zkflrec_tb t;
    {
        zk_int_guard lock;
        t = zkflrec_elapsed(ZKFlRecInitTbStamp);
        if (ZkFlRecFirstCall == 0) {
            const uint32_t rec[2] = {ZkFlRecRTCStamp[0],
                                     (ZkFlRecRTCStamp[1] & 0xFFFFFFu) | uint32_t(ZKFLREC_TAG_STARTUP) << 24};
            if (const uint16_t rc = zkflash_flight_rec_write32(s, 2, rec))
                return rc;
            ZkFlRecFirstCall = 1;
        }
        if (const uint16_t rc = zkflash_flight_rec_exec_check(s))
            return rc;
        if (const uint16_t rc = block_start_check(s))
            return rc;
    }
    {
        zk_int_guard lock;
        const zkflrec_tb last = ZKFlRecLastTbStamp;
        if (zkflrec_timebase_due(t, last)) {
            ZKFlRecLastTbStamp = {t.hi, t.lo < HALF ? 0u : HALF};
            const uint32_t rec[2] = {t.hi, 0xFE000000u | (ZKFlRecLastTbStamp.lo >> 8)};
            const uint16_t rc = zkflash_flight_rec_write32(s, 2, rec);
            if (rc == ZKFLASH_ERR_WORDS_LOST) {
                ZKFlRecLastTbStamp = last;
                return overflow(s, t.lo);
            }
            s->time_base[0] = rec[0];
            s->time_base[1] = rec[1];
            if (rc)
                return rc;
            if (const uint16_t rc2 = block_start_check(s))
                return rc2;
        }
    }
    {
        zk_int_guard lock;
        const uint32_t rec[2] = {v, uint32_t(index & 0xFF) << 24 | time24(t.lo)};
        const uint16_t rc = zkflash_flight_rec_write32(s, 2, rec);
        if (rc == ZKFLASH_ERR_WORDS_LOST)
            return overflow(s, t.lo);
        if (rc)
            return rc;
        return block_start_check(s);
    }
}

uint16_t zkflrec_write_int32(uint16_t index, int32_t value) { return zkflrec_write(&ZKFlRecStateHandle, index, &value); }
uint16_t zkflrec_write_float32(uint16_t index, float value) { return zkflrec_write(&ZKFlRecStateHandle, index, &value); }

void zkflrec_forget()
{
    ZkFlRecInitDone = 0;
    ZkFlRecFirstCall = 0;
    ZkFlRecRTCStamp[0] = ZkFlRecRTCStamp[1] = 0;
    ZKFlRecInitTbStamp = {};
    ZKFlRecLastTbStamp = {};
    ZKFlRecStateHandle = {};
    std::memset(ZkFlRecConfigHeader, 0, sizeof ZkFlRecConfigHeader);
    std::memset(ZkFlRecInitTable, 0, sizeof ZkFlRecInitTable);
}

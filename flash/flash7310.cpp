/*
 * Runs the board's flash by writing command halfwords to the four device lanes and polling their
 * status until they are ready or time runs out. Erases and programs start the lanes they need
 * first and wait afterwards, so the devices work at the same time. The routines share the devices'
 * mode: a lane showing status or query data returns no array contents, so the programming routines
 * go back to array mode before their read-back. Step routines such as flash7310_single_block_clear
 * return at once, and their caller follows progress through the status routines.
 */
#include "flash/flash7310.h"

#include <algorithm>
#include <atomic>

#include "frame/intlock.h"
#include "platform/cpu.h"
#include "platform/flash_model.h"
#include "platform/io.h"
#include "platform/memory.h"

extern "C" {
double flash7310_max_write_buffer_timeout = 0.001;
double flash7310_max_erase_timeout = 4.0;
uint32_t flash7310_ram_exec_count = 0;
const void *flash7310_ram_exec_last = nullptr;
}

namespace {

enum : uint16_t {
    CMD_READ_ARRAY = 0xFFFF,
    CMD_ERASE = 0x2020,
    // The same code confirms an erase or a buffered write, turns a lock setup into an unlock and
    // resumes a suspended erase; the device tells them apart by what went before.
    CMD_CONFIRM = 0xD0D0,
    CMD_PROGRAM = 0x4040,
    CMD_WRITE_BUFFER = 0xE8E8,
    CMD_LOCK_SETUP = 0x6060,
    CMD_LOCK = 0x0101,
    CMD_QUERY = 0x9898,
    CMD_STATUS = 0x7070,
    CMD_CLEAR_STATUS = 0x5050,
    CMD_SUSPEND = 0xB0B0,
};

constexpr unsigned LANES = 4;
constexpr unsigned VERIFY_READS = 100;
constexpr uint32_t LOCK_CONFIG_OFFSET = 0x10;  // device word 2 of the block
constexpr uint32_t CHUNK_HALFWORDS = 64;

// Storage barrier and instruction synchronisation of the target: ordering
// of the device accesses is all that is needed here.
void storage_barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

uint32_t block_base(uint32_t address) { return address & FLASH7310_BLOCK_MASK; }
uint32_t lane_addr(uint32_t base, unsigned k) { return base + 2 * k; }

uint8_t range_check(uint32_t address, uint32_t length)
{
    // The sum is taken in 64 bits so that a huge length cannot wrap round to a small end address.
    // The end is exclusive: an access stopping exactly there passes.
    if (address < FLASH7310_WINDOW_START || uint64_t(address) + length > FLASH7310_WINDOW_END)
        return FLASH7310_RANGE;
    if ((address | length) & 1u)
        return FLASH7310_ODD;
    return FLASH7310_OK;
}

// Reads the lane's halfword until the ready bit, within `timeout` seconds:
// a lane that became ready only after the time-out still fails, one ready
// within it succeeds however late the read that sees it (poll_until judges
// on the device's own time). A device that reports a failed program or
// erase is a failure too: its data are not what was asked for.
uint8_t poll_ready(uint32_t address, double timeout)
{
    uint16_t s = 0;
    const auto ready = [address, &s] { return ((s = io_read16(address)) & FLASH7310_SR_READY) != 0; };
    if (!board::poll_until(timeout, ready, board::cpu_poll))
        return FLASH7310_TIMEOUT;
    if (s & FLASH7310_SR_LOCKED)
        return FLASH7310_LOCKED;
    if (s & FLASH7310_SR_FAILED)
        return FLASH7310_VERIFY;
    return FLASH7310_OK;
}

// Up to 100 reads until the halfword holds the value.
bool settles_to(uint32_t address, uint16_t value)
{
    for (unsigned i = 0; i < VERIFY_READS; i++)
        if (io_read16(address) == value)
            return true;
    return false;
}

void array_reset_lanes(uint32_t base)
{
    for (unsigned k = 0; k < LANES; k++)
        io_write16(lane_addr(base, k), CMD_READ_ARRAY);
}

// Mode 0 keeps a bit only if all four lanes have it, other modes if at least one has: 0x80, 0x80,
// 0x00, 0x80 give 0x00 in mode 0, else 0x80.
uint32_t combine(const uint16_t *v, uint32_t mode)
{
    uint32_t r = mode == 0 ? 0xFFFFu : 0u;
    for (unsigned k = 0; k < LANES; k++)
        r = mode == 0 ? (r & v[k]) : (r | v[k]);
    return r;
}

// One buffered-write chunk over the four lanes: how many halfwords, which
// lanes take part and the buffer count.
struct chunk_plan {
    // n equals lanes * (count + 1): the count is one less than the halfwords each taking lane
    // receives.
    uint32_t n;          // halfwords in this chunk
    unsigned first;      // first taking lane
    unsigned lanes;      // taking lanes (consecutive from `first`)
    uint16_t count;      // buffer count written to each taking lane
};

// Splits a write into a partial group up to the next 8-byte boundary, whole groups, and a rest.
// Ten halfwords starting in lane 3 go as 1 (lane 3, count 0), 8 (four lanes, count 1) and 1 (lane
// 0, count 0).
chunk_plan plan_chunk(uint32_t destination, uint32_t remaining, uint32_t base)
{
    chunk_plan p{};
    uint32_t n = std::min(remaining, CHUNK_HALFWORDS);
    const unsigned lane = (destination & 6u) / 2;
    if (lane == 0 && n >= 4) {
        n &= ~3u;
        p.first = 0;
        p.lanes = 4;
        p.count = uint16_t(n / 4 - 1);
    } else {
        n = std::min<uint32_t>(n, 4 - lane);
        p.first = lane;
        p.lanes = n;
        p.count = 0;
    }
    // Only the four-lane case can get here. Sixteen bytes before the block end, a 64-halfword
    // chunk shrinks to 8 with count 1, and the rest follows in chunks addressed to the next block.
    if (destination + 2 * n > base + FLASH7310_BLOCK_SIZE) {
        // cut at the block end (the destination is group aligned here)
        n = (base + FLASH7310_BLOCK_SIZE - destination) / 2;
        p.count = uint16_t(n / 4 - 1);
    }
    p.n = n;
    return p;
}

// The write-buffer acquisition of one lane: 0xE8E8 and a read until a
// buffer is free.
uint8_t acquire_buffer(uint32_t address)
{
    uint16_t s = 0;
    // The request is repeated before each status read, as a busy device has to be asked again for
    // a buffer.
    const auto buffer_free = [address, &s] {
        io_write16(address, CMD_WRITE_BUFFER);
        return ((s = io_read16(address)) & FLASH7310_SR_READY) != 0;
    };
    if (!board::poll_until(flash7310_max_write_buffer_timeout, buffer_free, board::cpu_poll))
        return FLASH7310_TIMEOUT;
    return (s & FLASH7310_SR_LOCKED) ? FLASH7310_LOCKED : FLASH7310_OK;
}

// All four lanes are started before the first wait, so their erases overlap. The first lane that
// fails ends the routine with its code.
uint8_t erase_one_block(uint32_t p)
{
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(p, k), CMD_READ_ARRAY);
        io_write16(lane_addr(p, k), CMD_ERASE);
        io_write16(lane_addr(p, k), CMD_CONFIRM);
    }
    for (unsigned k = 0; k < LANES; k++)
        if (const uint8_t rc = poll_ready(lane_addr(p, k), flash7310_max_erase_timeout))
            return rc;
    return FLASH7310_OK;
}

}  // namespace

uint8_t flash7310_clear(uint32_t address, uint32_t length)
{
    if (const uint8_t rc = range_check(address, length))
        return rc;
    // An empty range must return here: the loop starts at the block base, which lies below an
    // address inside a block, so that block would be erased.
    if (length == 0)
        return FLASH7310_OK;
    // Blocks the range only touches are erased whole: with 256 KB blocks, 0x40000 bytes from
    // 0x2040002 erase the blocks at 0x2040000 and 0x2080000.
    for (uint32_t p = block_base(address); p < address + length; p += FLASH7310_BLOCK_SIZE)
        if (const uint8_t rc = erase_one_block(p))
            return rc;
    flash7310_reset();
    return FLASH7310_OK;
}

uint8_t flash7310_write16(uint32_t address, uint16_t value)
{
    if (const uint8_t rc = range_check(address, 2))
        return rc;
    io_write16(address, CMD_READ_ARRAY);
    io_write16(address, CMD_PROGRAM);
    io_write16(address, value);
    if (const uint8_t rc = poll_ready(address, flash7310_max_write_buffer_timeout))
        return rc;
    // The lane still shows status after the poll, so it must return to array mode before the
    // read-back can see the stored value.
    flash7310_reset();
    return settles_to(address, value) ? FLASH7310_OK : FLASH7310_VERIFY;
}

uint8_t flash7310_write32(uint32_t address, uint32_t value)
{
    if (const uint8_t rc = range_check(address, 4))
        return rc;
    const uint16_t hi = uint16_t(value >> 16), lo = uint16_t(value);
    // The halves sit in two lanes, so both programs run at once.
    io_write16(address, CMD_READ_ARRAY);
    io_write16(address, CMD_PROGRAM);
    io_write16(address, hi);
    io_write16(address + 2, CMD_READ_ARRAY);
    io_write16(address + 2, CMD_PROGRAM);
    io_write16(address + 2, lo);
    if (const uint8_t rc = poll_ready(address, flash7310_max_write_buffer_timeout))
        return rc;
    if (const uint8_t rc = poll_ready(address + 2, flash7310_max_write_buffer_timeout))
        return rc;
    flash7310_reset();
    if (!settles_to(address, hi) || !settles_to(address + 2, lo))
        return FLASH7310_VERIFY;
    return FLASH7310_OK;
}

uint8_t flash7310_block_write16(uint32_t destination, uint32_t count, const uint16_t *source)
{
    // Tested before the doubling below, which could overflow: a count of 0x80000000 would give
    // length 0 and pass range_check.
    if (count > (FLASH7310_WINDOW_END - FLASH7310_WINDOW_START) / 2)
        return FLASH7310_RANGE;
    if (const uint8_t rc = range_check(destination, 2 * count))
        return rc;
    if (count == 0)
        return FLASH7310_OK;
    const uint32_t start = destination;
    const uint16_t *src = source;
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t b = block_base(destination);
        array_reset_lanes(b);
        const chunk_plan p = plan_chunk(destination, remaining, b);
        // The order within a chunk is fixed: a buffer for each taking lane, its count, exactly n
        // halfwords, then the confirmation that starts programming. The device takes the writes
        // after the count as data, so a count that does not match n would mix up data and
        // commands.
        for (unsigned k = p.first; k < p.first + p.lanes; k++)
            if (const uint8_t rc = acquire_buffer(lane_addr(b, k)))
                return rc;
        for (unsigned k = p.first; k < p.first + p.lanes; k++)
            io_write16(lane_addr(b, k), p.count);
        for (uint32_t i = 0; i < p.n; i++)
            io_write16(destination + 2 * i, src[i]);
        for (unsigned k = p.first; k < p.first + p.lanes; k++)
            io_write16(lane_addr(b, k), CMD_CONFIRM);
        for (unsigned k = p.first; k < p.first + p.lanes; k++)
            if (const uint8_t rc = poll_ready(lane_addr(b, k), flash7310_max_write_buffer_timeout))
                return rc;
        array_reset_lanes(b);
        destination += 2 * p.n;
        src += p.n;
        remaining -= p.n;
    }
    // The first halfword gets up to 100 reads to settle after the mode change; after that, a
    // single read of each other halfword must match.
    if (!settles_to(start, source[0]))
        return FLASH7310_VERIFY;
    for (uint32_t i = 1; i < count; i++)
        if (io_read16(start + 2 * i) != source[i])
            return FLASH7310_VERIFY;
    return FLASH7310_OK;
}

// Returns while the devices are still programming, so the caller must follow the status before it
// reads data. The destination must start a page, so that halfword i falls into lane i % 4; that is
// left to the caller.
uint8_t flash7310_aligned_block_write16(uint32_t destination, const uint16_t *source, unsigned lanes)
{
    const uint32_t b = block_base(destination);
    array_reset_lanes(b);
    storage_barrier();
    for (unsigned k = 0; k < LANES; k++) {
        if (!(lanes & (1u << k)))
            continue;
        // The buffer is taken with interrupts off so no task can come
        // between the request and its confirmation in this lane.
        const uint32_t saved = zk_int_lock();
        const uint8_t rc = acquire_buffer(lane_addr(b, k));
        // Interrupts are restored before the result is tested, so a time-out or a lock cannot
        // leave them off.
        zk_int_unlock(saved);
        if (rc)
            return rc;
    }
    storage_barrier();
    for (unsigned k = 0; k < LANES; k++)
        if (lanes & (1u << k))
            io_write16(lane_addr(b, k), 0x000F);
    for (uint32_t i = 0; i < CHUNK_HALFWORDS; i++)
        if (lanes & (1u << (i % LANES)))
            io_write16(destination + 2 * i, source[i]);
    for (unsigned k = 0; k < LANES; k++)
        if (lanes & (1u << k))
            io_write16(lane_addr(b, k), CMD_CONFIRM);
    return FLASH7310_OK;
}

// The halfword index gives the lane, so address must start an 8-byte group. With lanes 0x2,
// destination[1], [5], [9] and so on up to [61] are filled.
uint8_t flash7310_aligned_block_read16(uint32_t address, uint16_t *destination, unsigned lanes)
{
    array_reset_lanes(block_base(address));
    for (uint32_t i = 0; i < CHUNK_HALFWORDS; i++)
        if (lanes & (1u << (i % LANES)))
            destination[i] = io_read16(address + 2 * i);
    return FLASH7310_OK;
}

uint8_t flash7310_block_read16(uint32_t address, uint32_t count, uint16_t *destination)
{
    array_reset_lanes(block_base(address));
    for (uint32_t i = 0; i < count; i++)
        destination[i] = io_read16(address + 2 * i);
    return FLASH7310_OK;
}

uint8_t flash7310_read16(uint32_t address, uint16_t *value)
{
    io_write16(block_base(address), CMD_READ_ARRAY);
    *value = io_read16(address);
    return FLASH7310_OK;
}

uint8_t flash7310_status_read(uint32_t address, uint32_t *status, uint32_t mode)
{
    const uint32_t b = block_base(address);
    uint16_t v[LANES];
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(b, k), CMD_STATUS);
        v[k] = io_read16(lane_addr(b, k));
    }
    *status = combine(v, mode);
    return FLASH7310_OK;
}

uint8_t flash7310_status_clear(uint32_t address)
{
    const uint32_t b = block_base(address);
    for (unsigned k = 0; k < LANES; k++) {
        // No status command is sent here, so the lanes must already show their status. A lane that
        // is busy or holds a suspended erase is left alone.
        const uint16_t s = io_read16(lane_addr(b, k));
        if ((s & FLASH7310_SR_READY) && !(s & FLASH7310_SR_SUSPENDED))
            io_write16(lane_addr(b, k), CMD_CLEAR_STATUS);
        storage_barrier();
    }
    return FLASH7310_OK;
}

uint8_t flash7310_query_block_status_read(uint32_t address, uint32_t *value, uint32_t mode)
{
    const uint32_t b = block_base(address);
    uint16_t v[LANES];
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(b, k), CMD_READ_ARRAY);
        io_write16(lane_addr(b, k), CMD_QUERY);
        // Device word 2 lies at byte 2 * 8 = 0x10 of the block. Bit 0 is the lock bit, so mode 0
        // asks whether all lanes are locked, another mode whether any is.
        v[k] = io_read16(b + LOCK_CONFIG_OFFSET + 2 * k);
    }
    *value = combine(v, mode);
    flash7310_reset();
    return FLASH7310_OK;
}

uint8_t flash7310_block_lock_status_get(uint32_t address, uint32_t *locked)
{
    if (const uint8_t rc = range_check(address, 4))
        return rc;
    const uint32_t b = block_base(address);
    io_write16(b, CMD_READ_ARRAY);
    io_write16(b, CMD_QUERY);
    *locked = io_read16(b + LOCK_CONFIG_OFFSET) & 1u;
    flash7310_reset();
    return FLASH7310_OK;
}

uint8_t flash7310_block_lock(uint32_t address)
{
    if (const uint8_t rc = range_check(address, 4))
        return rc;
    const uint32_t b = block_base(address);
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(b, k), CMD_READ_ARRAY);
        io_write16(lane_addr(b, k), CMD_LOCK_SETUP);
        io_write16(lane_addr(b, k), CMD_LOCK);
    }
    if (const uint8_t rc = poll_ready(b, flash7310_max_write_buffer_timeout))
        return rc;
    flash7310_reset();
    return FLASH7310_OK;
}

uint8_t flash7310_all_blocks_unlock()
{
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(FLASH7310_WINDOW_START, k), CMD_READ_ARRAY);
        io_write16(lane_addr(FLASH7310_WINDOW_START, k), CMD_LOCK_SETUP);
        io_write16(lane_addr(FLASH7310_WINDOW_START, k), CMD_CONFIRM);
    }
    if (const uint8_t rc = poll_ready(FLASH7310_WINDOW_START, flash7310_max_erase_timeout))
        return rc;
    flash7310_reset();
    return FLASH7310_OK;
}

// Sends the same commands as erase_one_block without waiting, so FLASH7310_OK means only that the
// erase was requested, not that it succeeded.
uint8_t flash7310_single_block_clear(uint32_t address)
{
    const uint32_t b = block_base(address);
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(b, k), CMD_READ_ARRAY);
        io_write16(lane_addr(b, k), CMD_ERASE);
        io_write16(lane_addr(b, k), CMD_CONFIRM);
    }
    return FLASH7310_OK;
}

uint8_t flash7310_single_block_clear_suspend(uint32_t address)
{
    const uint32_t b = block_base(address);
    // Finished lanes are skipped, as they have nothing to suspend. The plain read relies on the
    // lanes still being in the status mode that an erase start leaves them in.
    for (unsigned k = 0; k < LANES; k++)
        if (!(io_read16(lane_addr(b, k)) & FLASH7310_SR_READY))
            io_write16(lane_addr(b, k), CMD_SUSPEND);
    return FLASH7310_OK;
}

uint8_t flash7310_single_block_clear_resume(uint32_t address)
{
    const uint32_t b = block_base(address);
    for (unsigned k = 0; k < LANES; k++) {
        // The lanes may have been put in array mode for reads during the suspension, so their
        // status is requested before the suspended bit is tested.
        io_write16(lane_addr(b, k), CMD_STATUS);
        if (io_read16(lane_addr(b, k)) & FLASH7310_SR_SUSPENDED)
            io_write16(lane_addr(b, k), CMD_CONFIRM);
    }
    return FLASH7310_OK;
}

uint8_t flash7310_block_clear_resume_status_read(uint32_t address, uint32_t *state)
{
    const uint32_t b = block_base(address);
    *state = FLASH7310_ERASE_FINISHED;
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(b, k), CMD_STATUS);
        const uint16_t s = io_read16(lane_addr(b, k));
        // One suspended lane decides for the block; failing that, one busy lane means running.
        // Lanes reading 0x80, 0x00, 0x80 and 0xC0 give FLASH7310_ERASE_SUSPENDED.
        if ((s & 0xC0u) == 0xC0u) {
            *state = FLASH7310_ERASE_SUSPENDED;
            break;
        }
        // Error bits play no part: a lane reading 0xA0 is ready and counts as finished, so success
        // must be judged from the full status.
        if (!(s & FLASH7310_SR_READY))
            *state = FLASH7310_ERASE_RUNNING;
    }
    return FLASH7310_OK;
}

// One write per lane at the window start serves every block, because each lane is one device and
// the mode is device-wide.
void flash7310_reset()
{
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(FLASH7310_WINDOW_START, k), CMD_READ_ARRAY);
        storage_barrier();
    }
}

void flash7310_flash_timeouts_get()
{
    // CFI words 0x20 (typical buffer write, 2^N µs), 0x21 (typical block
    // erase, 2^N ms), 0x24 and 0x25 (maxima, 2^N times typical).
    static constexpr uint32_t cfi_offset[4] = {0x100, 0x108, 0x120, 0x128};
    uint8_t v[4] = {};
    for (unsigned k = 0; k < LANES; k++) {
        io_write16(lane_addr(FLASH7310_WINDOW_START, k), CMD_READ_ARRAY);
        io_write16(lane_addr(FLASH7310_WINDOW_START, k), CMD_QUERY);
        // Device words are 8 bytes apart, so word 0x20 is at 0x20 * 8 = 0x100. The largest
        // exponent of the four lanes is kept, so the slowest device sets the limits.
        for (unsigned i = 0; i < 4; i++)
            v[i] = std::max<uint8_t>(v[i], uint8_t(io_read16(FLASH7310_WINDOW_START + cfi_offset[i] + 2 * k)));
    }
    flash7310_reset();
    // Exponents past 31 are no timing a device can mean; they are capped so
    // the shift stays defined.
    auto pow2 = [](uint8_t e) { return double(uint64_t(1) << std::min<uint8_t>(e, 31)); };
    // Typical time multiplied by its maximum factor: exponents 7 and 4 give 128 µs * 16 = 2.048
    // ms. If either exponent is zero, the time-out stays as it was.
    if (v[0] != 0 && v[2] != 0)
        flash7310_max_write_buffer_timeout = pow2(v[0]) * 1e-6 * pow2(v[2]);
    if (v[1] != 0 && v[3] != 0)
        flash7310_max_erase_timeout = pow2(v[1]) * 1e-3 * pow2(v[3]);
}

namespace {

template <typename T>
T *arg_ptr(uint32_t a)
{
    return board::unchecked<T>(a);
}

}  // namespace

uint8_t flash7310_function_execute_in_ram(const void *routine, uint32_t a, uint32_t b, uint32_t c)
{
    uint8_t rc;
    if (routine == reinterpret_cast<const void *>(&flash7310_clear))
        rc = flash7310_clear(a, b);
    else if (routine == reinterpret_cast<const void *>(&flash7310_write32))
        rc = flash7310_write32(a, b);
    else if (routine == reinterpret_cast<const void *>(&flash7310_block_write16))
        rc = flash7310_block_write16(a, b, arg_ptr<const uint16_t>(c));
    else if (routine == reinterpret_cast<const void *>(&flash7310_block_lock))
        rc = flash7310_block_lock(a);
    else if (routine == reinterpret_cast<const void *>(&flash7310_all_blocks_unlock))
        rc = flash7310_all_blocks_unlock();
    else if (routine == reinterpret_cast<const void *>(&flash7310_query_block_status_read))
        rc = flash7310_query_block_status_read(a, arg_ptr<uint32_t>(b), c);
    else
        return FLASH7310_NOT_ALLOWED;
    // Recorded whatever the result was, while a refused routine has already returned and leaves
    // both values untouched.
    flash7310_ram_exec_count++;
    flash7310_ram_exec_last = routine;
    return rc;
}

void flash7310_forget()
{
    flash7310_max_write_buffer_timeout = 0.001;
    flash7310_max_erase_timeout = 4.0;
    flash7310_ram_exec_count = 0;
    flash7310_ram_exec_last = nullptr;
}

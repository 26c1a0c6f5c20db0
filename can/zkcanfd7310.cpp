/*
 * Reaches the CAN FD module's registers over two paths and keeps, per slot, which one was chosen.
 * ZkCanFd7310_initBoard brings the carrier up, picks the path and returns its number; the Ip and
 * Com function sets then offer the same calls, so a driver can use either through rwFunc. On the
 * IP path every word is a bus cycle that is started, polled until done and, for a read, fetched
 * from a latch; an error ends the image. On the communication-interface path the registers are
 * plain window accesses with no status to check. Barriers keep the device accesses in order, and
 * interrupt locks hold the two halves of a 32-bit register together.
 */
#include "can/zkcanfd7310.h"

#include "can/ip_tp1.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"

ZkCanFd7310RwFunc rwFunc;
int32_t g_ZkCanFd7310_BoardInitTable[16];

// The initialiser is positional and must follow the member order of ZkCanFd7310RwFunc. The block
// entries share one function type, so exchanging two of them, say readBlock16 and writeBlock16,
// would still compile and turn reads into writes.
const ZkCanFd7310RwFunc g_ZkCanFd7310_IpFuncs = {
    ZkCanFd7310_IpRead16,        ZkCanFd7310_IpReadBlock16, ZkCanFd7310_IpReadBlockSwapped16,
    ZkCanFd7310_IpWrite16,       ZkCanFd7310_IpWriteBlock16, ZkCanFd7310_IpWriteBlockSwapped16,
    nullptr,                     ZkCanFd7310_IpIdRead16,    ZkCanFd7310_IpRead32,
    ZkCanFd7310_IpReadBlock32,   nullptr,                   ZkCanFd7310_IpWrite32,
    ZkCanFd7310_IpWriteBlock32,
};

// Same positions as the IP table, so a caller of rwFunc need not know which path its slot uses.
const ZkCanFd7310RwFunc g_ZkCanFd7310_ComFuncs = {
    ZkCanFd7310_ComRead16,       ZkCanFd7310_ComReadBlock16, ZkCanFd7310_ComReadBlockSwapped16,
    ZkCanFd7310_ComWrite16,      ZkCanFd7310_ComWriteBlock16, ZkCanFd7310_ComWriteBlockSwapped16,
    nullptr,                     ZkCanFd7310_ComIdRead16,    ZkCanFd7310_ComRead32,
    ZkCanFd7310_ComReadBlock32,  nullptr,                    ZkCanFd7310_ComWrite32,
    ZkCanFd7310_ComWriteBlock32,
};

namespace {

// A failed IP access cannot be answered to the driver: the module is gone or
// the carrier is broken, and the image stops.
[[noreturn]] void ip_error(const char *function, uint32_t module_address)
{
    // The slot number is printed rather than the raw address, as that is what tells the user which
    // module to look at.
    msg_error_printf(16, 105, "%s: IP access error on module %d", function,
                     static_cast<int>(zk7310_slot_of(module_address)));
    board::board_exit(1);
}

// Returns only when r is 0. That is why the Ip entries can end in a plain return 0: a failed
// access never gets back to their caller.
void ip_check(int r, const char *function, uint32_t module_address)
{
    if (r != 0)
        ip_error(function, module_address);
}

// Step of the word primitives: cycle started, poll, barriers.
int ip_finish(uint32_t module_address)
{
    // The first barrier keeps the window access that started the cycle ahead of the status poll;
    // the second keeps the poll ahead of whatever follows, such as the latch read, which would
    // otherwise fetch a word that is not there yet.
    ip_tp1_eieio();
    int r = ip_tp1_wait_done(module_address);
    ip_tp1_eieio();
    return r;
}

// Moves length bytes as 16-bit cycles, two bytes per word. Unswapped, the first byte is the high
// half: bytes 12 34 (hex) travel as 0x1234, swapped as 0x3412. The buffer is handled byte by byte,
// so it needs no alignment and the result does not depend on the processor's byte order.
int ip_block(uint32_t module_address, uint16_t offset, uint32_t length, uint8_t *bytes, bool write, bool swapped)
{
    // A length of 0 or 1 starts no cycle and counts as success.
    if (length < 2)
        return 0;
    // Registers are halfwords, so bit 0 is dropped: offset 0x0103 starts at 0x0102. The index is
    // 32 bits wide, so adding i does not wrap at 0x10000.
    const uint32_t idx = offset & 0xFFFEu;
    int r = 0;
    for (uint32_t i = 0; i < length; i += 2) {
        // an odd length has no byte i+1: it moves as 0 and is not stored
        const bool pair = i + 1 < length;
        if (write) {
            const uint8_t a = bytes[i], b = pair ? bytes[i + 1] : 0;
            ip_tp1_window_write(module_address, idx + i, static_cast<uint16_t>(swapped ? (b << 8 | a) : (a << 8 | b)));
            r = ip_finish(module_address);
        } else {
            (void)ip_tp1_window_read(module_address, idx + i);
            // The window read before this only starts the cycle and its value is thrown away; the
            // data is valid in the latch once the wait is over.
            r = ip_finish(module_address);
            const uint16_t w = ip_tp1_window_read(module_address, IP_TP1_LATCH);
            // For a latched 0xABCD the unswapped read stores AB then CD, the swapped read CD then
            // AB.
            bytes[i] = static_cast<uint8_t>(swapped ? w : w >> 8);
            if (pair)
                bytes[i + 1] = static_cast<uint8_t>(swapped ? w >> 8 : w);
            ip_tp1_eieio();
        }
    }
    return r;  // the status after the last word
}

void empty_function(const char *name, int line)
{
    msg_info_printf(0, 0, "%s - empty function at line %d. Will be implemented on request", name, line);
}

uint16_t window(uint32_t module_address, uint32_t index) { return zk7310_dpm_read_fcn(module_address, index, 0); }
void window_set(uint32_t module_address, uint32_t index, uint16_t v) { zk7310_dpm_write_fcn(module_address, index, 0, v); }

}  // namespace

// One tick is four bus periods; while the bus period is not known (0), the board's time rate is
// used instead. The 32-bit difference wraps correctly, so start 0xFFFFFFF0 and now 0x10 give 32
// ticks, but the span must stay below 2^32 ticks: about 171 s with a 10 ns bus period.
double zkcanfd7310_seconds_since(uint32_t start_lower)
{
    const double tick = zk7310_bus_prd > 0.0 ? 4.0 * zk7310_bus_prd : 1.0 / static_cast<double>(board::time_rate());
    return static_cast<double>(board::tb_read_lower() - start_lower) * tick;
}

void zkcanfd7310_busy_wait(double seconds)
{
    // The end time is fixed once before the loop, so the time spent in the polls counts towards
    // the wait.
    const uint64_t end = board::device_clock_after(seconds);
    // bounded as well, should the time base stand still
    for (unsigned n = 0; n < 100000000u; ++n) {
        if (board::device_clock_passed(end))
            return;
        board::cpu_poll();
    }
}

// Brings a slot up on its first call and stores the path; later calls return the stored number and
// leave the hardware alone, so a running module is not reset by a second user.
int ZkCanFd7310_initBoard(uint32_t module_address)
{
    const unsigned slot = zk7310_slot_of(module_address);
    if (g_ZkCanFd7310_BoardInitTable[slot] != 0)
        return g_ZkCanFd7310_BoardInitTable[slot];
    {
        // Reset, init and start have to reach the carrier in this order with no interrupt code
        // between them. The block ends the lock before the path is set up, because
        // zkcanfd7310_comif_init takes its own lock and then waits.
        zk_int_guard lock;
        ip_tp1_reset(module_address);
        ip_tp1_eieio();
        ip_tp1_init(module_address, 0);
        ip_tp1_eieio();
        ip_tp1_start(module_address);
        ip_tp1_eieio();
    }
    // Without a configuration section the variant counts as 0, which selects the IP path.
    const uint16_t variant = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[ZK7310_IOCFG_VARIANT + slot]) : 0;
    int path;
    // Variants 0 to 2 take the IP path, 3 and above the communication interface.
    if (variant < 3) {
        ip_tp1_set_clock_mode(module_address, 1);
        ip_tp1_eieio();
        path = 1;
    } else {
        zkcanfd7310_comif_init(module_address);
        path = 2;
    }
    // Stored last, so a nonzero entry means the set-up of that slot has run to its end.
    g_ZkCanFd7310_BoardInitTable[slot] = path;
    return path;
}

void zkcanfd7310_comif_init(uint32_t module_address)
{
    {
        zk_int_guard lock;
        // Two read-modify-write steps, each keeping the other bits: a register holding 0x0001 goes
        // to 0x0201 and then to 0x0211. The barrier makes the module see them in this order, and
        // the lock keeps interrupt code from changing the register between a read and its write.
        window_set(module_address, IP_TP1_CSR, window(module_address, IP_TP1_CSR) | 0x0200);
        ip_tp1_eieio();
        window_set(module_address, IP_TP1_CSR, window(module_address, IP_TP1_CSR) | 0x0010);
    }
    ip_tp1_eieio();
    // The microsecond passes after the lock is released, so interrupts are not held off for it.
    zkcanfd7310_busy_wait(1e-6);
}

// ---- IP-path primitives ----

int zkcanfd7310_ip_mem_write(uint32_t module_address, uint16_t offset, uint16_t value)
{
    ip_tp1_window_write(module_address, offset & 0xFFFEu, value);
    return ip_finish(module_address);
}

int zkcanfd7310_ip_mem_read(uint32_t module_address, uint16_t offset, uint16_t *value)
{
    (void)ip_tp1_window_read(module_address, offset & 0xFFFEu);
    // The caller's value is written only after a good cycle; on an error it keeps what it held.
    int r = ip_finish(module_address);
    if (r == 0) {
        *value = ip_tp1_window_read(module_address, IP_TP1_LATCH);
        ip_tp1_eieio();
    }
    return r;
}

int zkcanfd7310_ip_mem_block_write(uint32_t m, uint16_t offset, uint32_t length, const uint8_t *bytes)
{
    return ip_block(m, offset, length, const_cast<uint8_t *>(bytes), true, false);
}
int zkcanfd7310_ip_mem_block_write_sw(uint32_t m, uint16_t offset, uint32_t length, const uint8_t *bytes)
{
    return ip_block(m, offset, length, const_cast<uint8_t *>(bytes), true, true);
}
int zkcanfd7310_ip_mem_block_read(uint32_t m, uint16_t offset, uint32_t length, uint8_t *bytes)
{
    return ip_block(m, offset, length, bytes, false, false);
}
int zkcanfd7310_ip_mem_block_read_sw(uint32_t m, uint16_t offset, uint32_t length, uint8_t *bytes)
{
    return ip_block(m, offset, length, bytes, false, true);
}

void zkcanfd7310_dpm_block_write_fcn(uint32_t module_address, uint32_t index, uint32_t count, const uint16_t *src)
{
    zk7310_dpm_block_write_fcn(module_address, index, count, src);
}

// ---- IP-path entries ----

int ZkCanFd7310_IpRead16(uint32_t m, int32_t, uint16_t offset, uint16_t *value)
{
    ip_check(zkcanfd7310_ip_mem_read(m, offset, value), "ZkCanFd7310_IpRead16", m);
    return 0;
}

int ZkCanFd7310_IpWrite16(uint32_t m, int32_t, uint16_t offset, uint16_t value)
{
    ip_check(zkcanfd7310_ip_mem_write(m, offset, value), "ZkCanFd7310_IpWrite16", m);
    return 0;
}

int ZkCanFd7310_IpReadBlock16(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    // Counts are elements and the primitive takes bytes: 8 halfwords become 16 bytes in 8 bus
    // cycles.
    ip_check(zkcanfd7310_ip_mem_block_read(m, offset, 2 * count, static_cast<uint8_t *>(data)),
             "ZkCanFd7310_IpReadBlock16", m);
    return 0;
}

int ZkCanFd7310_IpWriteBlock16(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    ip_check(zkcanfd7310_ip_mem_block_write(m, offset, 2 * count, static_cast<uint8_t *>(data)),
             "ZkCanFd7310_IpWriteBlock16", m);
    return 0;
}

int ZkCanFd7310_IpReadBlockSwapped16(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    ip_check(zkcanfd7310_ip_mem_block_read_sw(m, offset, 2 * count, static_cast<uint8_t *>(data)),
             "ZkCanFd7310_IpReadBlockSwapped16", m);
    return 0;
}

int ZkCanFd7310_IpWriteBlockSwapped16(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    ip_check(zkcanfd7310_ip_mem_block_write_sw(m, offset, 2 * count, static_cast<uint8_t *>(data)),
             "ZkCanFd7310_IpWriteBlockSwapped16", m);
    return 0;
}

int ZkCanFd7310_IpReadBlock32(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    // Two bus cycles per element, stored in bus order: the register at offset fills bytes 0 and 1,
    // the one at offset + 2 bytes 2 and 3. The halves are not put together here as
    // ZkCanFd7310_IpRead32 does.
    ip_check(zkcanfd7310_ip_mem_block_read(m, offset, 4 * count, static_cast<uint8_t *>(data)),
             "ZkCanFd7310_IpReadBlock32", m);
    return 0;
}

int ZkCanFd7310_IpWriteBlock32(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    ip_check(zkcanfd7310_ip_mem_block_write(m, offset, 4 * count, static_cast<uint8_t *>(data)),
             "ZkCanFd7310_IpWriteBlock32", m);
    return 0;
}

int ZkCanFd7310_IpReadBlockSwapped32(uint32_t, int32_t, uint16_t, uint32_t, void *) { return 0; }
int ZkCanFd7310_IpWriteBlockSwapped32(uint32_t, int32_t, uint16_t, uint32_t, void *) { return 0; }

int ZkCanFd7310_IpIoRead16(uint32_t m, int32_t, uint16_t offset, uint16_t *value)
{
    ip_check(ip_tp1_io_read(m, offset, value), "ZkCanFd7310_IpIoRead16", m);
    return 0;
}

int ZkCanFd7310_IpIoWrite16(uint32_t m, int32_t, uint16_t offset, uint16_t value)
{
    ip_check(ip_tp1_io_write(m, offset, value), "ZkCanFd7310_IpIoWrite16", m);
    return 0;
}

int ZkCanFd7310_IpIdRead16(uint32_t m, int32_t, uint16_t offset, uint16_t *value)
{
    // Does not go through ip_check, as a failed ID read has its own message, which asks whether
    // the slot is empty and names the module number worked out from class, type and slot.
    if (ip_tp1_id_read(m, offset, value) != 0) {
        const unsigned slot = zk7310_slot_of(m);
        const uint16_t cls = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[ZK7310_IOCFG_CLASS + slot]) : 0;
        const uint16_t type = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[ZK7310_IOCFG_TYPE + slot]) : 0;
        msg_error_printf(16, 105, "ZkCanFd7310_IpIdRead16: IP access error on module slot %d. No module inserted?",
                         zk7310_get_current_module_number(cls, type, slot));
        board::board_exit(1);
    }
    return 0;
}

int ZkCanFd7310_IpRead32(uint32_t m, int32_t, uint16_t offset, uint32_t *value)
{
    uint16_t lo = 0, hi = 0;
    int r;
    {
        // Both cycles run in one lock, so no interrupt code on this processor can access the
        // module between the halves. A failed first cycle skips the second.
        zk_int_guard lock;
        r = zkcanfd7310_ip_mem_read(m, offset, &lo);
        if (r == 0)
            r = zkcanfd7310_ip_mem_read(m, static_cast<uint16_t>(offset + 2), &hi);
    }
    // Checked after the lock has ended, so the error message and exit do not run inside it. Halves
    // 0x5678 at offset and 0x1234 at offset + 2 give 0x12345678.
    ip_check(r, "ZkCanFd7310_IpRead32", m);
    *value = static_cast<uint32_t>(hi) << 16 | lo;
    return 0;
}

int ZkCanFd7310_IpWrite32(uint32_t m, int32_t, uint16_t offset, uint32_t value)
{
    int r;
    {
        // Low half first, then the high half at offset + 2, the same order as the read; 0x12345678
        // goes out as 0x5678 and then 0x1234.
        zk_int_guard lock;
        r = zkcanfd7310_ip_mem_write(m, offset, static_cast<uint16_t>(value));
        if (r == 0)
            r = zkcanfd7310_ip_mem_write(m, static_cast<uint16_t>(offset + 2), static_cast<uint16_t>(value >> 16));
    }
    ip_check(r, "ZkCanFd7310_IpWrite32", m);
    return 0;
}

// ---- communication-interface entries ----

int ZkCanFd7310_ComRead16(uint32_t m, int32_t, uint16_t offset, uint16_t *value)
{
    // The offset serves directly as the window index. There is no done handshake on this path, so
    // the result is 0 in every case.
    zk_int_guard lock;
    *value = window(m, offset);
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComWrite16(uint32_t m, int32_t, uint16_t offset, uint16_t value)
{
    window_set(m, offset, value);
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComRead32(uint32_t m, int32_t, uint16_t offset, uint32_t *value)
{
    *value = zkcanfd7310_com_read32(m, offset);
    return 0;
}

int ZkCanFd7310_ComWrite32(uint32_t m, int32_t, uint16_t offset, uint32_t value)
{
    // The lock keeps the two halves together, and the barrier between them makes the low half
    // arrive before the high one.
    zk_int_guard lock;
    window_set(m, offset, static_cast<uint16_t>(value));
    ip_tp1_eieio();
    window_set(m, offset + 2u, static_cast<uint16_t>(value >> 16));
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComReadBlock16(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    // The count stays in halfwords here and data is used as uint16_t, so the buffer must be
    // aligned for that type, unlike on the IP path.
    zk7310_dpm_block_read_fcn(m, offset, count, static_cast<uint16_t *>(data));
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComWriteBlock16(uint32_t m, int32_t, uint16_t offset, uint32_t count, void *data)
{
    zkcanfd7310_dpm_block_write_fcn(m, offset, count, static_cast<const uint16_t *>(data));
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComReadBlockSwapped16(uint32_t, int32_t, uint16_t, uint32_t, void *)
{
    empty_function("ZkCanFd7310_ComReadBlockSwapped16", 769);
    return 0;
}
int ZkCanFd7310_ComWriteBlockSwapped16(uint32_t, int32_t, uint16_t, uint32_t, void *)
{
    empty_function("ZkCanFd7310_ComWriteBlockSwapped16", 800);
    return 0;
}
int ZkCanFd7310_ComReadBlock32(uint32_t, int32_t, uint16_t, uint32_t, void *)
{
    empty_function("ZkCanFd7310_ComReadBlock32", 835);
    return 0;
}
int ZkCanFd7310_ComReadBlockSwapped32(uint32_t, int32_t, uint16_t, uint32_t, void *)
{
    empty_function("ZkCanFd7310_ComReadBlockSwapped32", 845);
    return 0;
}
int ZkCanFd7310_ComWriteBlock32(uint32_t, int32_t, uint16_t, uint32_t, void *)
{
    empty_function("ZkCanFd7310_ComWriteBlock32", 875);
    return 0;
}
int ZkCanFd7310_ComWriteBlockSwapped32(uint32_t, int32_t, uint16_t, uint32_t, void *)
{
    empty_function("ZkCanFd7310_ComWriteBlockSwapped32", 885);
    return 0;
}

// The I/O registers are reached 64 indexes further up in the same window: offset 2 is window index
// 66.
int ZkCanFd7310_ComIoRead16(uint32_t m, int32_t, uint16_t offset, uint16_t *value)
{
    *value = window(m, offset + 64u);
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComIoWrite16(uint32_t m, int32_t, uint16_t offset, uint16_t value)
{
    window_set(m, offset + 64u, value);
    ip_tp1_eieio();
    return 0;
}

int ZkCanFd7310_ComIdRead16(uint32_t m, int32_t, uint16_t offset, uint16_t *value)
{
    *value = window(m, offset);
    ip_tp1_eieio();
    return 0;
}

// After this the pointers in rwFunc are null, so a set must be assigned before the next call
// through it, and ZkCanFd7310_initBoard resets and starts each carrier anew.
void zkcanfd7310_forget()
{
    for (int32_t &e : g_ZkCanFd7310_BoardInitTable)
        e = 0;
    rwFunc = ZkCanFd7310RwFunc{};
}

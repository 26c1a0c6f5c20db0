/*
 * Turns reads and writes of an IP module's memory, I/O, ID and interrupt spaces into cycles on the
 * carrier's window. An access checks its offset, sets the lane bits in the control word, touches
 * the window to start the cycle and polls for the done bit; read data is then fetched from the
 * latch. Memory is larger than the window, so its upper address bits go to a page register first,
 * and block transfers are cut at page ends. Lane bits and page stay set between accesses, so each
 * path sets what it needs before its cycle.
 */
#include "can/ip_tp1.h"

#include "frame/cfg.h"
#include "frame/idt.h"
#include "frame/slot.h"
#include "host/msg.h"
#include "platform/exit.h"

// Board initialisation's debug switch (bit 0: progress messages). Weak, so that
// the carrier service links without the rest of board initialisation (tests).
extern uint16_t zk7310_debug __attribute__((weak));

namespace {

// Set by ip_tp1_init and left alone by ip_tp1_reset, so an init after a reset returns without
// touching the carrier.
int16_t slot_initialised[16];

// Without a configuration section this gives 0, so no slot passes the type test below.
uint16_t io_word(unsigned n) { return zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[n]) : uint16_t(0); }

bool slot_is_carrier(unsigned slot)
{
    return io_word(ZK7310_IOCFG_CLASS + slot) == ZK7310_CLASS_IP && io_word(ZK7310_IOCFG_TYPE + slot) == 1;
}

// Keeps the bits in and_mask, then sets those in or_mask. With 0x0030 in the register, masks
// 0xFF9F and 0x0040 give 0x0050: one lane is swapped for the other and the run bit stays.
void csr_update(uint32_t module_address, uint16_t and_mask, uint16_t or_mask)
{
    const uint16_t csr = ip_tp1_window_read(module_address, IP_TP1_CSR);
    ip_tp1_window_write(module_address, IP_TP1_CSR, static_cast<uint16_t>((csr & and_mask) | or_mask));
}

// Slot and address checks shared by init and reset; errors end the image.
unsigned checked_slot(uint32_t module_address, int not_available_no, const char *not_available, int no_carrier_no,
                      const char *no_carrier)
{
    if (!zk7310_names_module(module_address)) {
        msg_error_printf(5, not_available_no, not_available, static_cast<int>(module_address) + 1);
        board::board_exit(1);
    }
    const unsigned slot = zk7310_slot_of(module_address);
    if (!slot_is_carrier(slot)) {
        msg_error_printf(5, no_carrier_no, no_carrier, static_cast<int>(slot));
        board::board_exit(1);
    }
    return slot;
}

struct space {
    uint32_t base;   // window index of offset 0
    uint32_t limit;  // highest byte offset
    bool memory;     // paged memory space
};
constexpr space MEM{IP_TP1_MEM, IP_TP1_MEM_SIZE - 1, true};
constexpr space IO{IP_TP1_IO, 127, false};
constexpr space ID{IP_TP1_ID, 63, false};
constexpr space INT{IP_TP1_INT, 3, false};

// Places a cycle at `offset` of the space: page register for the memory space.
uint32_t place(uint32_t module_address, const space &s, uint32_t offset)
{
    // Memory offset 0x12345 gives page 1 and index 0x2344; I/O offset 5 gives 0x10000 + 4. The
    // dropped low bit is carried by the lane bits instead.
    if (s.memory) {
        ip_tp1_window_write(module_address, IP_TP1_PAGE, static_cast<uint16_t>(offset >> 16));
        return offset & 0xFFFEu;
    }
    return s.base + (offset & ~1u);
}

int word_access(uint32_t module_address, const space &s, uint32_t offset, bool write, uint16_t *value)
{
    // word accesses end one byte before the space does
    if (offset > s.limit - 1)
        return 1;
    // Clears both lane bits, since an earlier byte access may have left one set.
    csr_update(module_address, 0xFF9F, 0);
    const uint32_t idx = s.memory ? place(module_address, s, offset) : s.base + offset;
    if (write)
        ip_tp1_window_write(module_address, idx, *value);
    else
        (void)ip_tp1_window_read(module_address, idx);
    // The read above only starts the cycle and its value is dropped. The data is in the latch once
    // the done bit shows, and after an error *value stays as it was.
    int r = ip_tp1_wait_done(module_address);
    if (r == 0 && !write)
        *value = ip_tp1_window_read(module_address, IP_TP1_LATCH);
    return r;
}

// An even offset uses the high half of the word and lane bit 0x0020, an odd one the low half and
// 0x0040. Writing 0xAB to an even offset therefore puts 0xAB00 on the window.
int byte_access(uint32_t module_address, const space &s, uint32_t offset, bool write, uint8_t *value)
{
    if (offset > s.limit)
        return 1;
    const bool odd = offset & 1u;
    csr_update(module_address, 0xFF9F, odd ? 0x0040 : 0x0020);
    const uint32_t idx = place(module_address, s, offset);
    if (write)
        ip_tp1_window_write(module_address, idx, odd ? *value : static_cast<uint16_t>(*value << 8));
    else
        (void)ip_tp1_window_read(module_address, idx);
    int r = ip_tp1_wait_done(module_address);
    if (r == 0 && !write) {
        const uint16_t latch = ip_tp1_window_read(module_address, IP_TP1_LATCH);
        *value = static_cast<uint8_t>(odd ? latch : latch >> 8);
    }
    return r;
}

// Steps 1-3 of one chunk: page, length limited to the page, made even.
uint32_t chunk_length(uint32_t module_address, uint32_t address, uint32_t wanted)
{
    ip_tp1_window_write(module_address, IP_TP1_PAGE, static_cast<uint16_t>(address >> 16));
    uint32_t n = wanted > 0x10000u ? 0x10000u : wanted;
    // Stops the chunk at the page end, because the page register is written once per chunk.
    // Address 0x1FFF0 with 0x40 bytes wanted gives 0x10000 - 0xFFF0 = 0x10 bytes; the caller asks
    // again for the rest on page 2.
    const uint32_t in_page = address & 0xFFFEu;
    if (in_page != 0 && in_page + n > 0x10000u)
        n = 0x10000u - in_page;
    return n & ~1u;
}

// Moves an odd first byte and an odd last byte singly and the rest as words. Address 0x101 with
// length 4 becomes a byte at 0x101, a word at 0x102 and a byte at 0x104. An error ends the
// transfer, with the earlier bytes already moved.
int block_transfer(uint32_t module_address, uint32_t address, uint32_t length, uint8_t *bytes, bool write)
{
    // The second test catches a sum that wraps past 32 bits and would look small.
    if (address + length > IP_TP1_MEM_SIZE || address + length < address)
        return 1;
    auto one_byte = [&](uint32_t a, uint8_t *b) {
        return write ? ip_tp1_mem_write_byte(module_address, a, *b) : ip_tp1_mem_read_byte(module_address, a, b);
    };
    if (address & 1u) {
        if (length == 0)
            return 0;
        int r = one_byte(address, bytes);
        if (r)
            return r;
        ++address;
        ++bytes;
        --length;
    }
    // The single byte above leaves a lane bit set, and the chunk helpers do not clear it
    // themselves.
    csr_update(module_address, 0xFF9F, 0);
    while (length > 1) {
        uint32_t chunk = length;
        int bits = write ? ip_tp1_mem_write_block_help(module_address, address, &chunk, bytes)
                         : ip_tp1_mem_read_block_help(module_address, address, &chunk, bytes);
        if (bits & IP_TP1_CSR_ERR2)
            return 2;
        if (bits & IP_TP1_CSR_ERR3)
            return 3;
        if (chunk == 0)
            break;
        address += chunk;
        bytes += chunk;
        length -= chunk;
    }
    return length == 1 ? one_byte(address, bytes) : 0;
}

// Poll result as the status bits a chunk reports.
int status_bits(int r) { return r == 2 ? int(IP_TP1_CSR_ERR2) : r == 3 ? int(IP_TP1_CSR_ERR3) : 0; }

}  // namespace

// The error bits count only together with the done bit, and bit 2 wins over bit 3: 0x000E gives 2,
// 0x000A gives 3.
int ip_tp1_wait_done(uint32_t module_address)
{
    for (unsigned n = 0; n < IP_TP1_POLL_LIMIT; ++n) {
        const uint16_t csr = ip_tp1_window_read(module_address, IP_TP1_CSR);
        if (csr & IP_TP1_CSR_DONE)
            return (csr & IP_TP1_CSR_ERR2) ? 2 : (csr & IP_TP1_CSR_ERR3) ? 3 : 0;
    }
    return 2;  // the carrier never finished the cycle: an access error like bit 2
}

// Only the first call for a slot has an effect; a later one returns before its mode is looked at.
// Use ip_tp1_set_clock_mode to change the mode afterwards.
void ip_tp1_init(uint32_t module_address, uint16_t mode)
{
    const unsigned slot = checked_slot(module_address, 752,
                                       "IP TP1 init: IP TP1 module number %d is not available in this Corvida variant.",
                                       750, "IP TP1 init: No IP TP1 at module position %d.");
    if (slot_initialised[slot])
        return;
    slot_initialised[slot] = 1;
    if (mode > 1) {
        msg_error_printf(5, 751, "IP TP%d_M%d init: illegal mode specified", io_word(ZK7310_IOCFG_TYPE + slot),
                         zk7310_get_current_module_number(ZK7310_CLASS_IP, 1, slot));
        board::board_exit(1);
    }
    csr_update(module_address, 0xFFFE, mode);
    // The address test comes first because a weak symbol that nothing defines has a null address
    // and must not be read.
    if (&zk7310_debug && (zk7310_debug & 1))
        msg_info_printf(5, 500, "IP TP%d_M%d init: IP module initialized", io_word(ZK7310_IOCFG_TYPE + slot),
                        zk7310_get_current_module_number(ZK7310_CLASS_IP, 1, slot));
}

// Clears the run bit that ip_tp1_start sets.
void ip_tp1_reset(uint32_t module_address)
{
    checked_slot(module_address, 753, "IP TP1 reset: IP TP1 module number %d is not available in this Corvida variant.",
                 754, "IP TP1 reset: No IP TP1 at module position %d.");
    csr_update(module_address, 0xFFEF, 0);
}

void ip_tp1_start(uint32_t module_address) { csr_update(module_address, 0xFFFF, IP_TP1_CSR_RUN); }

// The mode is ORed in unmasked and unchecked, so it must be 0 or 1 to leave the other control bits
// alone.
void ip_tp1_set_clock_mode(uint32_t module_address, uint16_t mode) { csr_update(module_address, 0xFFFE, mode); }

int ip_tp1_mem_write(uint32_t m, uint32_t a, uint16_t v) { return word_access(m, MEM, a, true, &v); }
int ip_tp1_mem_read(uint32_t m, uint32_t a, uint16_t *v) { return word_access(m, MEM, a, false, v); }
int ip_tp1_mem_write_byte(uint32_t m, uint32_t a, uint8_t v) { return byte_access(m, MEM, a, true, &v); }
int ip_tp1_mem_read_byte(uint32_t m, uint32_t a, uint8_t *v) { return byte_access(m, MEM, a, false, v); }
int ip_tp1_io_write(uint32_t m, uint32_t o, uint16_t v) { return word_access(m, IO, o, true, &v); }
int ip_tp1_io_read(uint32_t m, uint32_t o, uint16_t *v) { return word_access(m, IO, o, false, v); }
int ip_tp1_io_write_byte(uint32_t m, uint32_t o, uint8_t v) { return byte_access(m, IO, o, true, &v); }
int ip_tp1_io_read_byte(uint32_t m, uint32_t o, uint8_t *v) { return byte_access(m, IO, o, false, v); }
int ip_tp1_id_write(uint32_t m, uint32_t o, uint16_t v) { return word_access(m, ID, o, true, &v); }
int ip_tp1_id_read(uint32_t m, uint32_t o, uint16_t *v) { return word_access(m, ID, o, false, v); }
int ip_tp1_id_write_byte(uint32_t m, uint32_t o, uint8_t v) { return byte_access(m, ID, o, true, &v); }
int ip_tp1_id_read_byte(uint32_t m, uint32_t o, uint8_t *v) { return byte_access(m, ID, o, false, v); }
int ip_tp1_int_write(uint32_t m, uint32_t o, uint16_t v) { return word_access(m, INT, o, true, &v); }
int ip_tp1_int_read(uint32_t m, uint32_t o, uint16_t *v) { return word_access(m, INT, o, false, v); }
int ip_tp1_int_write_byte(uint32_t m, uint32_t o, uint8_t v) { return byte_access(m, INT, o, true, &v); }
int ip_tp1_int_read_byte(uint32_t m, uint32_t o, uint8_t *v) { return byte_access(m, INT, o, false, v); }

// Needs an even address and cleared lane bits, which block_transfer provides. The first byte goes
// to the high half, so 0x12, 0x34 is written as 0x1234. *chunk is set before the loop and keeps
// the planned length when a word fails.
int ip_tp1_mem_write_block_help(uint32_t module_address, uint32_t address, uint32_t *chunk, const uint8_t *bytes)
{
    const uint32_t n = chunk_length(module_address, address, *chunk);
    *chunk = n;
    const uint32_t idx = address & 0xFFFEu;
    for (uint32_t i = 0; i < n; i += 2) {
        ip_tp1_window_write(module_address, idx + i, static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
        if (int bits = status_bits(ip_tp1_wait_done(module_address)))
            return bits;
    }
    return 0;
}

// Works like the write helper, but each word takes two window reads: one to start the cycle and,
// after the done bit, one of the latch.
int ip_tp1_mem_read_block_help(uint32_t module_address, uint32_t address, uint32_t *chunk, uint8_t *bytes)
{
    const uint32_t n = chunk_length(module_address, address, *chunk);
    *chunk = n;
    const uint32_t idx = address & 0xFFFEu;
    for (uint32_t i = 0; i < n; i += 2) {
        (void)ip_tp1_window_read(module_address, idx + i);
        if (int bits = status_bits(ip_tp1_wait_done(module_address)))
            return bits;
        const uint16_t w = ip_tp1_window_read(module_address, IP_TP1_LATCH);
        bytes[i] = static_cast<uint8_t>(w >> 8);
        bytes[i + 1] = static_cast<uint8_t>(w);
    }
    return 0;
}

int ip_tp1_mem_block_write(uint32_t module_address, uint32_t address, uint32_t length, const uint8_t *bytes)
{
    // the transfer only reads the bytes; one routine serves both directions
    return block_transfer(module_address, address, length, const_cast<uint8_t *>(bytes), true);
}

int ip_tp1_mem_block_read(uint32_t module_address, uint32_t address, uint32_t length, uint8_t *bytes)
{
    return block_transfer(module_address, address, length, bytes, false);
}

// Clears the flags alone; the carrier's registers keep their contents.
void ip_tp1_forget()
{
    for (int16_t &f : slot_initialised)
        f = 0;
}

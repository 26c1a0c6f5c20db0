// The piggy-back flash of the FPGA type-1 module behind its four interface
// registers: one Intel-style device (single layout) or two areas at 0 and
// 0x2000000 (double layout; Intel-style for flash type 1, AMD-style for 2).
#include "frame/board_init.h"
#include "frame/crm.h"
#include "frame/stdsvc.h"
#include "frame/sysctl.h"
#include "frame/wdg.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "io/fpga_tp1_hw.h"
#include "io/zkio.h"
#include "kernel/elog.h"
#include "platform/cpu.h"

using namespace fpga_tp1;

namespace {

// All flash access goes through these registers: an address in two halves, then commands and data
// through the one data register.
constexpr uint32_t REG_DATA = 0x1FFE40, REG_ADDR_LOW = 0x1FFE50, REG_ADDR_HIGH = 0x1FFE58, REG_CTRL = 0x1FFE60;
constexpr uint32_t BLOCK = 0x20000, AREA1 = 0x2000000;
// Board time the devices may take: a buffer program or a block's unlock
// (milliseconds at most), a block erase (a few seconds at most).
constexpr double BUSY_SECONDS = 1.0, UNLOCK_SECONDS = 1.0, ERASE_SECONDS = 8.0;

// Sets both halves. set_lower and set_upper change one half and leave the other, which the type 2
// sequences use to stay in the same 64 KiB segment.
void set_addr(uint32_t base, uint32_t a)
{
    wr(base, REG_ADDR_HIGH, static_cast<uint16_t>(a >> 16));
    wr(base, REG_ADDR_LOW, static_cast<uint16_t>(a));
}
void set_lower(uint32_t base, uint16_t lower) { wr(base, REG_ADDR_LOW, lower); }
void set_upper(uint32_t base, uint32_t a) { wr(base, REG_ADDR_HIGH, static_cast<uint16_t>(a >> 16)); }
void cmd(uint32_t base, uint16_t v) { wr(base, REG_DATA, v); }
uint16_t data(uint32_t base) { return rd(base, REG_DATA); }

// Selects between the command sets; true for flash type 2.
bool amd(uint32_t base)
{
    uint32_t type = 1;
    fpga_tp1_get_flash_type(base, &type);
    return type == 2;
}

// Command that returns a device to normal reading, 0xF0 for type 2 and 0xFF for type 1.
uint16_t read_mode_cmd(uint32_t base) { return amd(base) ? 0xF0 : 0xFF; }

// Two-write prefix that AMD-style devices expect before an erase or program command. It overwrites
// the lower address half, so callers have to set that half again afterwards.
void unlock_cycles(uint32_t base)
{
    set_lower(base, 0xAAA);
    cmd(base, 0xAA);
    set_lower(base, 0x555);
    cmd(base, 0x55);
}

// Flash word of image bytes b0 = d[i], b1 = d[i + 1], `left` image bytes
// remaining from b0 on. A byte past the image or past the call's data reads as
// erased (0xFF): never stale window contents, never beyond the caller's buffer.
uint16_t flash_word(const uint8_t *d, uint32_t len, uint32_t i, uint32_t left)
{
    // The first byte goes into the upper half of the word, then the bits of each byte are
    // mirrored: bytes 0x01 and 0x80 form 0x0180 and are stored as 0x8001. The fill value 0xFF is
    // unchanged by this.
    const uint8_t b0 = (i < len && left > 0) ? d[i] : 0xFF;
    const uint8_t b1 = (i + 1 < len && left > 1) ? d[i + 1] : 0xFF;
    return fpga_tp1_program_swapbits(static_cast<uint16_t>(b0 << 8 | b1));
}

// Image byte that the double layout's word at flash address w of area f starts with.
uint32_t double_image_byte(uint32_t w, uint32_t f) { return 2 * (w - f * AREA1) + 2 * f; }
// Clamped to 0 because the unsigned difference would wrap to a huge count for a position past the
// image.
uint32_t left_from(uint32_t total, uint32_t at) { return at < total ? total - at : 0; }
// Flash bytes per area: an image whose size is not a multiple of 4 keeps its
// last bytes (half the size rounded down would drop one).
uint32_t area_bytes(uint32_t total) { return total / 2 + total % 2; }

// The board's background services, run from the long loops so that the host,
// flash administration and supervision go on meanwhile.
void background_sweep()
{
    zk7310_sys_service();
    hsvc_service_flag_set(0);
    hsvc_service_interpreter(0, nullptr);
    master_cmd_server();
    hblib_rate_limited_background_services();
    zkflash_background_service();
    if (ZKFlashGlobalExitFlag == 1)
        zkflash_exit();
    elog_service();
    zkflrec_usb_background();
    zk_usb_flrec_msg_background();
    hblib_background_hook_process();
    (void)zk7310_wd_service();
    (void)zk7310_crm_service();
}

// Blocks of [start, start + size) with progress messages on option 0x8.
void erase_blocks(uint32_t base, uint32_t start, uint32_t size, uint32_t options)
{
    // Whole 128 KiB blocks, used only for the progress messages. The loop also erases a last
    // partial block, and with a size below one block n is 0 and no intermediate message appears.
    const uint32_t n = size >> 17;
    // Eight steps over the whole blocks; below 8 blocks every block is a step.
    const uint32_t step = n / 8 ? n / 8 : 1;
    uint32_t erased = 0;
    for (uint32_t off = 0; off < size; off += BLOCK) {
        fpga_tp1_flsh_erase_blk(base, start + off);
        ++erased;
        // With 16 blocks the step is 2, so messages follow blocks 1, 3, 5 and so on, starting at 6
        // percent. The test erased < n comes before the division and also rules out n = 0.
        if ((options & FPGA_TP1_OPT_VERBOSE) && erased < n && (erased - 1) % step == 0)
            msg_info_printf(MSG_MODULE, 322, "fpga_tp1_flsh_erase (Module %d): %i percent erased ...",
                            module_number(base), static_cast<int>(100 * erased / n));
        // For sizes close to 4 GiB the next offset would wrap to 0 and the loop would start again.
        if (off > UINT32_MAX - BLOCK)
            break;
    }
    if (options & FPGA_TP1_OPT_VERBOSE)
        msg_info_printf(MSG_MODULE, 322, "fpga_tp1_flsh_erase (Module %d): %i percent erased ...",
                        module_number(base), 100);
}

[[noreturn]] void mismatch(uint32_t base, uint32_t position, uint32_t total, uint32_t address, uint16_t flash,
                           uint16_t file)
{
    stop(362,
         "fpga_tp1_program (Module %d): Verification of Flash failed for file position: %u/%u at flash addr: %u. "
         "Flash value: %u does not match file value: %u!",
         module_number(base), position, total, address, flash, file);
}

// Programming and verification positions, from a call with first = 1 on.
struct position {
    // Next flash address, one for each area; the single layout uses only the first. It carries
    // over from call to call, so the chunks of an image have to arrive in order.
    uint32_t write[2];
    // Offset into the current call's data; the program and verify functions set it back to 0 for
    // each call.
    uint32_t read;
};
// Separate positions let verification start from the beginning without disturbing those of
// programming.
position single_program, double_program, single_verify, double_verify;

}  // namespace

// Mirrors the bits inside each byte without swapping the bytes: bit 0 goes to bit 7, bit 8 to bit
// 15.
uint16_t fpga_tp1_program_swapbits(uint16_t v)
{
    uint16_t out = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (v & (1u << bit))
            out |= static_cast<uint16_t>(1u << (7 - bit));
        if (v & (1u << (8 + bit)))
            out |= static_cast<uint16_t>(1u << (15 - bit));
    }
    return out;
}

// Pulses the control register and waits 0.1 s before the flash is used again.
void fpga_tp1_flsh_rst(uint32_t base)
{
    wr(base, REG_CTRL, 4);
    wr(base, REG_CTRL, 0);
    wait_seconds(0.1);
}

// Waits for status bit 0x80, the ready bit in both command sets, and ends the program after one
// second without it.
void fpga_tp1_flsh_chk_busy(uint32_t base)
{
    const bool type2 = amd(base);
    const bool ready = board::poll_until(BUSY_SECONDS, [&] {
        // Type 2 has to be asked for its status before each read. Only the lower address half is
        // written, so the caller must have left the upper half on the area concerned.
        if (type2) {
            set_lower(base, 0xAAA);
            cmd(base, 0x70);
        }
        return (data(base) & 0x80) != 0;
    });
    if (ready)
        return;
    stop(310, "fpga_tp1_flsh_chk_busy (Module %d): Timeout error! Flash memory busy! Programming aborted!",
         module_number(base));
}

// Unlocks the block at a, then queries its state until bit 0x2 reads clear. Address and query
// command are written again on each pass.
void fpga_tp1_flsh_unlock_blk(uint32_t base, uint32_t a)
{
    set_addr(base, a);
    cmd(base, 0x60);
    cmd(base, 0xD0);
    const bool unlocked = board::poll_until(UNLOCK_SECONDS, [&] {
        set_addr(base, a + 2);
        cmd(base, 0x90);
        set_addr(base, a);
        return !(data(base) & 0x2);
    });
    if (unlocked)
        return;
    msg_error_printf(MSG_MODULE, 337,
                     "fpga_tp1_flsh_unlock_blk (Module %d): Timeout error! Flash memory could not be unlocked! "
                     "Programming aborted!",
                     module_number(base));
}

// Runs from address 0. The 64-bit counter cannot wrap for any 32-bit size, and a partial last
// block is unlocked as a whole.
void fpga_tp1_flsh_unlock(uint32_t base, uint32_t size)
{
    set_addr(base, 0);
    for (uint64_t a = 0; a < size; a += BLOCK)
        fpga_tp1_flsh_unlock_blk(base, static_cast<uint32_t>(a));
}

void fpga_tp1_flsh_unlock_at_addr(uint32_t base, uint32_t start, uint32_t size)
{
    set_addr(base, start);
    // Puts the area into read mode before the first unlock.
    cmd(base, read_mode_cmd(base));
    for (uint64_t off = 0; off < size; off += BLOCK) {
        // One sweep per block keeps the board's services running during a long unlock.
        background_sweep();
        fpga_tp1_flsh_unlock_blk(base, static_cast<uint32_t>(start + off));
    }
}

// Erases the one block that contains a, waits up to eight seconds and returns the device to read
// mode.
void fpga_tp1_flsh_erase_blk(uint32_t base, uint32_t a)
{
    const bool type2 = amd(base);
    set_addr(base, a);
    if (type2) {
        // Type 2 needs a return to read mode, the unlock prefix, 0x80, the prefix again and then
        // 0x30 at the block address. The order is fixed by the command set.
        cmd(base, 0xF0);
        unlock_cycles(base);
        set_lower(base, 0xAAA);
        cmd(base, 0x80);
        unlock_cycles(base);
        // The unlock prefix left 0x555 in the lower half, so the block's own lower half is
        // restored before the erase command.
        set_lower(base, static_cast<uint16_t>(a));
        cmd(base, 0x30);
        set_upper(base, a);
    } else {
        cmd(base, 0x20);
        cmd(base, 0xD0);
    }
    // The status request is repeated on each pass, as the type 2 path writes to 0xAAA and then
    // moves off that address before reading.
    const bool done = board::poll_until(ERASE_SECONDS, [&] {
        if (type2) {
            set_lower(base, 0xAAA);
            cmd(base, 0x70);
            set_lower(base, 0);
        } else {
            set_addr(base, a + 2);
            cmd(base, 0x70);
            set_addr(base, a);
        }
        return (data(base) & 0x80) != 0;
    });
    if (!done)
        msg_error_printf(MSG_MODULE, 338,
                         "fpga_tp1_flsh_erase_blk (Module %d): Timeout error! Flash memory could not be erased! "
                         "Programming aborted!",
                         module_number(base));
    set_upper(base, a);
    if (type2) {
        set_lower(base, 0);
        cmd(base, 0xF0);
    } else {
        set_lower(base, static_cast<uint16_t>(a));
        cmd(base, 0xFF);
    }
}

// Erases from address 0 and does not unlock, so on type 1 devices the blocks have to be unlocked
// beforehand.
void fpga_tp1_flsh_erase(uint32_t base, uint32_t size, uint32_t options)
{
    set_addr(base, 0);
    erase_blocks(base, 0, size, options);
}

void fpga_tp1_flsh_erase_at_addr(uint32_t base, uint32_t start, uint32_t size, uint32_t options)
{
    set_addr(base, start);
    cmd(base, read_mode_cmd(base));
    erase_blocks(base, start, size, options);
}

// Erases the part of both areas that the image will use. Type 1 blocks are unlocked before
// erasing; type 2 goes without that step.
int fpga_tp1_double_flsh_erase(uint32_t base, uint32_t size, uint32_t options)
{
    const bool type1 = !amd(base);
    // Half the image, rounded up to whole KiB: 300001 bytes give 150001 and then 150528 per area,
    // which erase_blocks covers with two blocks.
    const uint32_t half = ((size / 2 + size % 2) + 1023) & ~1023u;
    const unsigned m = module_number(base);
    if (type1) {
        fpga_tp1_flsh_rst(base);
        fpga_tp1_flsh_unlock_at_addr(base, 0, half);
    }
    msg_info_printf(MSG_MODULE, 323, "fpga_tp1_program (Module %d): Erasing flash memory %i of %i...", m, 1, 2);
    fpga_tp1_flsh_erase_at_addr(base, 0, half, options);
    if (type1)
        fpga_tp1_flsh_unlock_at_addr(base, AREA1, half);
    msg_info_printf(MSG_MODULE, 323, "fpga_tp1_program (Module %d): Erasing flash memory %i of %i...", m, 2, 2);
    fpga_tp1_flsh_erase_at_addr(base, AREA1, half, options);
    // The areas are unlocked once more after the reset, because the double-layout programming that
    // follows does no unlocking itself.
    if (type1) {
        fpga_tp1_flsh_rst(base);
        fpga_tp1_flsh_unlock_at_addr(base, 0, half);
        fpga_tp1_flsh_unlock_at_addr(base, AREA1, half);
    }
    return 0;
}

// Writes one chunk of the image at the position where the previous call stopped. Whole 1024-byte
// pages are written, so each chunk but the last has to be a multiple of 1024 bytes; otherwise
// filler would land inside the image.
int fpga_tp1_single_flsh_program(uint32_t base, const uint8_t *d, uint32_t len, uint32_t total, uint32_t first,
                                 uint32_t options)
{
    if (!zkio_block_ok(d, len))  // no block is no image: it never reaches the flash as good
        corrupt_image(base);
    position &pos = single_program;
    if (first == 1)
        pos = position{{0, 0}, 0};
    // Rounded up in 64 bits so that a length close to 4 GiB cannot wrap; 1025 bytes give two
    // pages.
    const uint32_t pages = static_cast<uint32_t>((uint64_t{len} + 1023) / 1024);
    if (pages == 0)
        return 0;
    pos.read = 0;
    const uint32_t half_mark = (total / 2) & ~1023u;
    for (uint32_t p = 0; p < pages; ++p) {
        const uint32_t page = pos.write[0] & ~1023u;
        set_addr(base, page);
        cmd(base, 0xE8);
        fpga_tp1_flsh_chk_busy(base);
        set_addr(base, page);
        // Word count minus one: 0x1FF announces the 512 words that follow.
        cmd(base, 0x1FF);
        set_addr(base, page);
        // The address is set once before the loop, which relies on the interface moving on by one
        // word per data write. All announced words are sent, with 0xFFFF past the end of the
        // image.
        for (unsigned w = 0; w < 512; ++w) {
            uint16_t word = 0xFFFF;
            const bool image = pos.write[0] < total;
            if (image) {
                word = flash_word(d, len, pos.read, left_from(total, pos.write[0]));
                pos.read += 2;
            }
            pos.write[0] += 2;
            cmd(base, word);
            if ((options & FPGA_TP1_OPT_VERBOSE) && image && pos.read == half_mark)
                msg_info_printf(MSG_MODULE, 309, "fpga_tp1_program (Module %d): %i percent programmed ...",
                                module_number(base), 50);
        }
        set_addr(base, page);
        // Starts programming of the filled buffer; the next page may be sent only once the device
        // is ready again.
        cmd(base, 0xD0);
        fpga_tp1_flsh_chk_busy(base);
    }
    return 0;
}

namespace {

// Opens a buffer program for one page. Type 2 takes 0x25 after the unlock prefix, type 1 takes
// 0xE8 and then has to report a free buffer.
void double_buffer_start(uint32_t base, bool type2, uint32_t page, uint32_t words)
{
    if (type2) {
        set_addr(base, page & 0xFFFF0000u);
        cmd(base, 0xF0);
        unlock_cycles(base);
        set_addr(base, page);
        cmd(base, 0x25);
    } else {
        set_addr(base, page);
        cmd(base, 0xE8);
        fpga_tp1_flsh_chk_busy(base);
    }
    set_addr(base, page);
    // Count minus one again: 255 for the 256-word pages of type 2, 511 for the 512-word pages of
    // type 1.
    cmd(base, static_cast<uint16_t>(words - 1));
    set_addr(base, page);
}

void double_buffer_confirm(uint32_t base, bool type2, uint32_t page)
{
    set_addr(base, page);
    if (type2) {
        cmd(base, 0x29);
        // The ready check for type 2 writes only the lower half, so the upper half has to be on
        // this page's area.
        set_upper(base, page);
    } else {
        cmd(base, 0xD0);
    }
    fpga_tp1_flsh_chk_busy(base);
    if (type2) {
        // Leaves type 2 in read mode after each page, which is why its verification can start
        // without a reset.
        set_addr(base, page & 0xFFFF0000u);
        cmd(base, 0xF0);
    }
}

}  // namespace

// Splits a chunk over both areas by alternating words: image bytes 0 and 1 go to area 0, 2 and 3
// to area 1, 4 and 5 to area 0 again. A chunk before the last has to fill pages in both areas, so
// it must be a multiple of 2048 bytes for type 1 and 1024 for type 2.
int fpga_tp1_double_flsh_program(uint32_t base, const uint8_t *d, uint32_t len, uint32_t total, uint32_t first)
{
    if (!zkio_block_ok(d, len))  // no block is no image: it never reaches the flash as good
        corrupt_image(base);
    position &pos = double_program;
    if (first == 1)
        pos = position{{0, AREA1}, 0};
    const bool type2 = amd(base);
    const uint32_t page_bytes = type2 ? 512 : 1024;
    const uint32_t pages = static_cast<uint32_t>((uint64_t{len} + page_bytes - 1) / page_bytes);
    if (pages == 0)
        return 0;
    // A 32 KiB chunk on type 1 makes 32 pages, 16 per area. An odd page count is rounded up so
    // that both areas get the same number.
    const uint32_t per_area = (pages + 1) / 2, half = area_bytes(total);
    for (uint32_t f = 0; f < 2; ++f) {
        // Each area walks through the same data from the start and picks out its own words.
        pos.read = 0;
        for (uint32_t p = 0; p < per_area; ++p) {
            const uint32_t page = pos.write[f] & ~(page_bytes - 1);
            double_buffer_start(base, type2, page, page_bytes / 2);
            for (uint32_t w = 0; w < page_bytes / 2; ++w) {
                uint16_t word = 0xFFFF;
                if (pos.write[f] - f * AREA1 < half) {
                    // Example: area 1 at flash address 0x2000006 holds image byte 2 * 6 + 2 = 14.
                    // In the first call pos.read is then 12, and 12 + 2 gives the same byte.
                    word = flash_word(d, len, pos.read + 2 * f,
                                      left_from(total, double_image_byte(pos.write[f], f)));
                    // Steps over the word that belongs to the other area.
                    pos.read += 4;
                }
                pos.write[f] += 2;
                cmd(base, word);
            }
            double_buffer_confirm(base, type2, page);
        }
    }
    return 0;
}

// Reads both areas back and compares them using the same alternating word order as the
// programming. Chunks have to come in order, the first with first = 1.
int fpga_tp1_double_flsh_verify(uint32_t base, const uint8_t *d, uint32_t len, uint32_t total, uint32_t first)
{
    if (!zkio_block_ok(d, len))  // no block is no image: it never reaches the flash as good
        corrupt_image(base);
    position &pos = double_verify;
    const bool type2 = amd(base);
    if (first == 1) {
        pos = position{{0, AREA1}, 0};
        // Type 1 devices may still deliver status after programming; the reset brings them back to
        // plain data.
        if (!type2)
            fpga_tp1_flsh_rst(base);
    }
    const uint32_t page_bytes = type2 ? 512 : 1024;
    if ((uint64_t{len} + page_bytes - 1) / page_bytes == 0)
        return 0;
    const uint32_t words = len / 4, half = area_bytes(total);
    for (uint32_t f = 0; f < 2; ++f) {
        pos.read = 0;
        const uint32_t at = pos.write[f] & ~(page_bytes - 1);
        set_addr(base, at);
        for (uint32_t w = 0; w < words; ++w) {
            // Consecutive words come from the data register with the address set only once per
            // area.
            const uint16_t flash = data(base);
            if (pos.write[f] - f * AREA1 < half) {
                const uint16_t want =
                    flash_word(d, len, pos.read + 2 * f, left_from(total, double_image_byte(pos.write[f], f)));
                if (flash != want)
                    mismatch(base, pos.read + 2 * f, total, at, flash, want);
                background_sweep();
                pos.read += 4;
            }
            pos.write[f] += 2;
        }
    }
    return 0;
}

// Compares every flash word of the call's block that belongs to the image.
int fpga_tp1_single_flsh_verify(uint32_t base, const uint8_t *d, uint32_t len, uint32_t total, uint32_t first)
{
    if (!zkio_block_ok(d, len))  // no block is no image: it never reaches the flash as good
        corrupt_image(base);
    // The flash position moves on from call to call as in fpga_tp1_single_flsh_program, so both
    // need the same chunks.
    position &pos = single_verify;
    if (first == 1) {
        pos = position{{0, 0}, 0};
        fpga_tp1_flsh_rst(base);
    }
    if ((uint64_t{len} + 1023) / 1024 == 0)
        return 0;
    pos.read = 0;
    const uint32_t at = pos.write[0];
    set_addr(base, at);
    // Rounded up so that the last byte of an odd length is compared too, paired with the 0xFF that
    // flash_word adds.
    for (uint32_t w = 0; w < (len + 1) / 2; ++w) {
        const uint16_t flash = data(base);
        if (pos.write[0] < total) {
            const uint16_t want = flash_word(d, len, pos.read, left_from(total, pos.write[0]));
            if (flash != want)
                mismatch(base, pos.read, total, at, flash, want);
            // Runs for each compared word, so the board's services go on throughout the
            // verification.
            background_sweep();
        }
        pos.write[0] += 2;
        pos.read += 2;
    }
    return 0;
}

// Ends single-layout access: after the reset the device is put into read mode.
void fpga_tp1_single_flsh_access_finalize(uint32_t base)
{
    fpga_tp1_flsh_rst(base);
    set_addr(base, 0);
    cmd(base, 0xFF);
}

int fpga_tp1_double_flsh_access_finalize(uint32_t base)
{
    fpga_tp1_flsh_rst(base);
    const uint16_t c = read_mode_cmd(base);
    set_addr(base, 0);
    cmd(base, c);
    // The second area needs its own read-mode command, since the one written at address 0 reaches
    // only the first.
    set_addr(base, AREA1);
    cmd(base, c);
    return 0;
}

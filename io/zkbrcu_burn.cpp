// Reprogramming the I/O extension unit's flash through its DPM: the
// application with the unit's boot firmware, or the boot firmware with a
// flash loader placed in the DPM first. Images are ELF32 big-endian files
// (after a 32-bit word), taken segment by segment in blocks of 512 bytes
// through the burn mailbox; every block is verified in the DPM before the
// unit takes it. The host is trusted: images carry no integrity check.
#include <cstring>

#include "frame/board_init.h"
#include "frame/intc.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/ecu_tp1.h"
#include "io/zkbrcu.h"
#include "io/zkio.h"
#include "io/zkmsc_free.h"
#include "platform/brcu_words.h"
#include "platform/cpu.h"

namespace {

using namespace brcu;

constexpr double FIRST_CONNECT = 5.0;
constexpr double HANDSHAKE = 12.0;
constexpr uint32_t APPL_FLASH_START = 0x4000;  // below: the boot firmware's flash
constexpr uint32_t APPL_FLASH_END = 0x40000000;
constexpr uint32_t BFW_FLASH_END = APPL_FLASH_START;

struct segment {
    uint32_t offset, vaddr, size;
};

// An image the caller handed over, `size` bytes readable.
struct elf_image {
    const uint8_t *file;
    uint32_t size;

    uint32_t be32(uint32_t at) const
    {
        return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
    }
    uint16_t be16(uint32_t at) const { return static_cast<uint16_t>(file[at] << 8 | file[at + 1]); }
    bool fits(uint64_t at, uint64_t length) const { return at + length <= size; }

    // The program header count, or -1 when the header table lies outside the image.
    int count() const
    {
        if (!fits(0, 46))
            return -1;
        const uint32_t phoff = be32(28);
        const uint16_t phnum = be16(44);
        return fits(phoff, uint64_t(phnum) * 32) ? phnum : -1;
    }
    // Header i; false when its segment lies outside the image.
    bool header(int i, segment *s) const
    {
        const uint32_t at = be32(28) + 32u * uint32_t(i);
        *s = {be32(at + 4), be32(at + 8), be32(at + 16)};
        return fits(s->offset, s->size);
    }
};

elf_image image_of(const void *image, uint32_t size)
{
    // a 32-bit word, then the ELF file
    if (image == nullptr || size < 4)
        return {nullptr, 0};
    return {static_cast<const uint8_t *>(image) + 4, size - 4};
}

struct burn {
    uint32_t base;
    uint16_t position;
    zkmsc_handle *h = nullptr;
    uint16_t counter = 0;

    // The local handle goes with the burn, whichever way it ends, and out of
    // the list of live handles with it (a block put in its place later is no handle).
    ~burn() { zkmsc_handle_free(h); }
    void put(uint32_t a, uint16_t v) const { h->write(h->user, a, 0, v); }
    uint16_t get(uint32_t a) const { return h->read(h->user, a, 0); }
    int number() const { return zkbrcu_module_number(position); }
    void error(int n, const char *text) const { msg_error_printf(MSG_SM_IOX, n, text, number()); }
    void info(int n, const char *text) const { msg_info_printf(MSG_SM_IOX, n, text, number()); }
    // The programming firmware's own code names what went wrong.
    void firmware_error() const { zkbrcu_bfw_error_code(position, static_cast<int16_t>(get(MB_ERROR))); }

    bool wait_word(uint32_t a, uint16_t value) const
    {
        return board::poll_until(HANDSHAKE, [this, a, value] { return get(a) == value; }, zkio_poll);
    }
    void start_mode(uint16_t mode) const
    {
        put(RESET_CONTROL, mode);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        put(RESET_CONTROL, static_cast<uint16_t>(mode | 1u));
    }
    // Zeroes the DPM below the sub-interrupt words, reporting each word that
    // does not read back 0 (the burn goes on).
    void clear(int number, const char *text) const
    {
        for (uint32_t a = 0; a <= DPM_CLEAR_END; a += 2) {
            put(a, 0);
            if (get(a) != 0)
                error(number, text);
        }
    }
    // One block through the mailbox: false (reported) when it failed.
    bool block(const elf_image &img, const segment &s, uint32_t done, uint32_t length, uint32_t dpm, int verify_number,
               const char *verify_text)
    {
        const uint32_t address = s.vaddr + done;
        put(MB_ADDR_LOW, static_cast<uint16_t>(address));
        put(MB_ADDR_HIGH, static_cast<uint16_t>(address >> 16));
        put(MB_LEN_LOW, static_cast<uint16_t>(length));
        put(MB_LEN_HIGH, static_cast<uint16_t>(length >> 16));
        if (zkbrcu_block_dpmem_transfer(h, img.file + s.offset + done, dpm, length) != 0) {
            error(verify_number, verify_text);
            return false;
        }
        ++counter;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        put(MB_COUNTER, counter);
        if (!wait_word(MB_TAKEN, counter)) {
            firmware_error();
            return false;
        }
        return true;
    }
    bool segment_blocks(const elf_image &img, const segment &s, uint32_t dpm, int verify_number,
                        const char *verify_text)
    {
        for (uint32_t done = 0; done < s.size; done += ZKBRCU_BLOCK) {
            const uint32_t length = s.size - done < ZKBRCU_BLOCK ? s.size - done : ZKBRCU_BLOCK;
            if (!block(img, s, done, length, dpm, verify_number, verify_text))
                return false;
        }
        return true;
    }
    // After the start into a programming mode: the connection, the firmware's
    // ready code, the transfer start and its protocol version.
    bool programming_ready(uint16_t ready, uint16_t transfer, int no_connection, const char *no_connection_text,
                           int old_protocol, const char *old_protocol_text) const
    {
        if (!zkbrcu_connection_wait(base, HANDSHAKE)) {
            error(no_connection, no_connection_text);
            return false;
        }
        put(MASTER_READY, READY_CODE);
        if (!wait_word(MB_STATUS, ready)) {
            firmware_error();
            return false;
        }
        put(REQUEST, transfer);
        if ((get(MB_PROTOCOL) >> 8) < 1) {
            error(old_protocol, old_protocol_text);
            return false;
        }
        return true;
    }
    // Every segment with data, checked to lie inside the image and in
    // [low, high) of its memory and to start on 4 bytes, then `take`n.
    // False (reported) at the first failure.
    template <typename Take>
    bool segments(const elf_image &img, uint32_t low, uint64_t high, int range, const char *range_text, int corrupt,
                  const char *corrupt_text, Take take) const
    {
        const int n = img.count();
        if (n < 0) {
            error(corrupt, corrupt_text);
            return false;
        }
        for (int i = 0; i < n; ++i) {
            segment s;
            if (!img.header(i, &s)) {
                error(corrupt, corrupt_text);
                return false;
            }
            if (s.size == 0)
                continue;
            if (s.vaddr < low || uint64_t(s.vaddr) + s.size > high) {
                error(range, range_text);
                return false;
            }
            if (s.vaddr % 4 != 0) {
                error(corrupt, corrupt_text);
                return false;
            }
            if (!take(s))
                return false;
        }
        return true;
    }
    // Transfer complete, restart in normal mode, wait for the new application.
    bool finish()
    {
        put(REQUEST, REQ_TRANSFER_DONE);
        if (!wait_word(MB_STATUS, REQ_APPL_TRANSFER)) {
            firmware_error();
            return false;
        }
        put(REQUEST, REQ_RESTART);
        put(APPL_STARTED, APPL_STARTING);
        start_mode(START_NORMAL);
        if (!zkbrcu_connection_wait(base, HANDSHAKE)) {
            error(30742, "M%d Burn: No ECU connection");
            return false;
        }
        // Bounded: a unit whose new application never starts does not hold the board here.
        const bool started = board::poll_until(
            HANDSHAKE,
            [this] {
                put(MASTER_READY, READY_CODE);
                return get(APPL_STARTED) == 1;
            },
            zkio_poll);
        if (!started)
            error(30743, "M%d Burn: no Brevant system connected");
        return started;
    }
};

// Steps shared by both burns up to the unit's ready code: false (reported
// as information) when the unit is not there.
bool open(burn &b, int no_connection, const char *no_connection_text, int no_unit, const char *no_unit_text)
{
    zk7310_enable_hardware_int(3);
    board::msr_write(board::msr_read() | board::MSR_EE);
    zkbrcu_board_init(b.base);
    if (!zkbrcu_connection_wait(b.base, FIRST_CONNECT)) {
        b.info(no_connection, no_connection_text);
        return false;
    }
    ecu_tp1_sint_bb_receiver_init(b.base, 128, SUBINT_FLAGS, SUBINT_ACKS);
    const int r = zkmsc_handle_get(&b.h, b.base, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                   CMD_RING, ERR_RING);
    if (r != ZKMSC_OK)
        zkbrcu_msc_communication_error(b.position, static_cast<uint16_t>(r));
    if (!zkbrcu_ready_wait(b.h, ZKBRCU_READY_TIMEOUT)) {
        b.info(no_unit, no_unit_text);
        return false;
    }
    b.put(INT_WORD, 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return true;
}

}  // namespace

uint16_t zkbrcu_block_dpmem_transfer(zkmsc_handle *h, const void *data, uint32_t offset, uint32_t count)
{
    if (!zkmsc_handle_live(h) || !zkio_block_ok(data, count) || count > ZKBRCU_BLOCK)
        return ZKBRCU_VERIFY_ERROR;
    // Every word inside the unit's DPM: an offset past it reached through the
    // callbacks into the next module's window.
    const uint32_t padded = (count + 3u) & ~3u;
    if (offset > h->size || padded > h->size - offset)
        return ZKBRCU_VERIFY_ERROR;
    // A local copy: odd addresses and lengths give the same words, padded
    // with zero bytes to a multiple of 4.
    uint8_t bytes[ZKBRCU_BLOCK] = {};
    if (count != 0)
        std::memcpy(bytes, data, count);
    for (uint32_t k = 0; k < padded; k += 2) {
        const auto w = static_cast<uint16_t>(bytes[k] << 8 | bytes[k + 1]);
        h->write(h->user, offset + k, 0, w);
        (void)h->read(h->user, offset + k, 0);
    }
    uint16_t result = 0;
    for (uint32_t k = 0; k < padded; k += 2)
        if (h->read(h->user, offset + k, 0) != static_cast<uint16_t>(bytes[k] << 8 | bytes[k + 1]))
            result = ZKBRCU_VERIFY_ERROR;
    return result;
}

void zkbrcu_appl_burn(uint32_t base, uint32_t channel, const void *image, uint32_t image_size)
{
    constexpr const char *VERIFY = "M%d Burn: verify error after copying application to DPMEM";
    burn b{base, static_cast<uint16_t>((base >> 21) & 0xFu)};
    if (channel != 1) {
        b.error(30736, "M%d Burn: illegal ECU channel number specified");
        return;
    }
    if (!open(b, 30742, "M%d Burn: No ECU connection", 30743, "M%d Burn: no Brevant system connected"))
        return;
    b.clear(30739, VERIFY);
    b.put(MB_BLOCK_WORDS, BLOCK_WORDS);
    b.put(REQUEST, REQ_APPL_BURN);
    b.start_mode(START_PROGRAMMING);
    if (!b.programming_ready(BFW_READY, REQ_APPL_TRANSFER, 30742, "M%d Burn: No ECU connection", 30738,
                             "M%d Burn: incompatibel protocol version provided by slave bootfirmware"))
        return;
    const elf_image img = image_of(image, image_size);
    if (!b.segments(img, APPL_FLASH_START, APPL_FLASH_END, 30740,
                    "M%d Burn: ELF file of application not aligned to memory of Brevant system", 30741,
                    "M%d Burn: ELF file of application contains corrupt data",
                    [&](const segment &s) { return b.segment_blocks(img, s, APPL_BLOCKS, 30739, VERIFY); }))
        return;
    if (!b.finish())
        return;
    msg_info_printf(MSG_SM_IOX, 14338, "M%d Appl burn: application update finished", b.number());
}

void zkbrcu_bfw_burn(uint32_t base, uint32_t channel, const void *bfw, uint32_t bfw_size, const void *loader,
                     uint32_t loader_size)
{
    constexpr const char *VERIFY = "M%d BFW Burn: verify error after copying bootfirmware to DPMEM";
    constexpr const char *CORRUPT = "M%d BFW Burn: ELF file of bootfirmware contains corrupt data";
    constexpr const char *ALIGN = "M%d BFW Burn: ELF file of bootfirmware not aligned to Brevant system memory";
    burn b{base, static_cast<uint16_t>((base >> 21) & 0xFu)};
    if (channel != 1) {
        b.error(30752, "M%d BFW Burn: illegal ECU channel number specified");
        return;
    }
    if (!open(b, 30758, "M%d BFW Burn: no ECU connection", 30759, "M%d BFW Burn: no Brevant system connected"))
        return;
    b.clear(30755, VERIFY);
    b.put(MB_BLOCK_WORDS, BLOCK_WORDS);
    b.put(REQUEST, REQ_LOADER);
    // The loader's segments go straight to their own DPM offsets, below the block area.
    const elf_image ld = image_of(loader, loader_size);
    const auto copy = [&](const segment &s) {
        for (uint32_t done = 0; done < s.size; done += ZKBRCU_BLOCK) {
            const uint32_t length = s.size - done < ZKBRCU_BLOCK ? s.size - done : ZKBRCU_BLOCK;
            if (zkbrcu_block_dpmem_transfer(b.h, ld.file + s.offset + done, s.vaddr + done, length) != 0) {
                b.error(30755, VERIFY);
                return false;
            }
        }
        return true;
    };
    if (!b.segments(ld, 0, BFW_BLOCKS, 30756, ALIGN, 30757, CORRUPT, copy))
        return;
    b.start_mode(START_DPM_PROGRAM);
    if (!b.programming_ready(LOADER_READY, REQ_BFW_TRANSFER, 30758, "M%d BFW Burn: no ECU connection", 30754,
                             "M%d BFW Burn: incompatibel protocol version provided by slave bootfirmware"))
        return;
    // The boot firmware's flash lies below the application's.
    const elf_image img = image_of(bfw, bfw_size);
    if (!b.segments(img, 0, BFW_FLASH_END, 30756, ALIGN, 30757, CORRUPT,
                    [&](const segment &s) { return b.segment_blocks(img, s, BFW_BLOCKS, 30755, VERIFY); }))
        return;
    if (!b.finish())
        return;
    msg_info_printf(MSG_SM_IOX, 14339, "M%d BFW Burn: bootfirmware updated finished", b.number());
}

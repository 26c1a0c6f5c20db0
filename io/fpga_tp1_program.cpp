// Loading an FPGA application into an FPGA type-1 module: into the piggy-back
// flash (erase, program, verify) and/or straight into the FPGA through its
// configuration port, from a compressed image decoded chunk by chunk through
// one 64 KiB window, or from a plain bitstream.
#include <cstdio>
#include <cstring>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/fpga_tp1_hw.h"
#include "io/zkcompress.h"
#include "io/zkio.h"
#include "platform/cpu.h"
#include "platform/endian.h"

using namespace fpga_tp1;

namespace {

constexpr uint32_t REG_FW_ID = 0x800, REG_APPL_ID_HIGH = 0x700, REG_APPL_ID_LOW = 0x710, REG_APPL_NAME = 0x000,
                   REG_CONFIG_CTRL = 0x1FFEC0, REG_SELMAP_STATUS = 0x1FFEC8, REG_CONFIG_DATA = 0x1FFED0;
constexpr uint32_t CHUNK = FPGA_TP1_CHUNK, WINDOW = 2 * CHUNK, PREAMBLE = 4;
constexpr uint32_t VCM_FPGA_LIST = 0x1021, VCM_FPGA_MODULE = 0x311b, VCM_FPGA_VERSION = 0x311c,
                   VCM_FPGA_RECORD = 0x311d;
constexpr uint16_t PRODUCT_SINGLE = 0x2867;

// Registry record for the host: 64 words of name, 5 words of id text, each
// word holding four characters from bit 0 up.
struct fpga_record {
    be32 words[69];
};
static_assert(sizeof(fpga_record) == 276);

void pack_text(be32 *words, unsigned count, const char *text, size_t length)
{
    for (unsigned i = 0; i < count; ++i) {
        uint32_t w = 0;
        for (unsigned c = 0; c < 4; ++c) {
            const size_t at = 4u * i + c;
            w |= uint32_t(at < length ? uint8_t(text[at]) : 0u) << (8 * c);
        }
        words[i] = w;
    }
}

// Where a pass takes its bytes: the decoder over a compressed image, or the
// plain image itself. The decoder's own faults, and a stream that ends before
// the bitstream or runs on beyond it, stop the programming: a corrupt image
// must never reach the FPGA or the flash as if it were good.
struct source {
    uint32_t base;
    const FpgaTp1ProgramParams *p;
    bool compressed;
    uint8_t *window;
    uint32_t in = 0, pending = 0;
    uint8_t escape = 0;

    void restart()
    {
        in = 0;
        pending = 0;
    }

    [[noreturn]] void corrupt() const { corrupt_image(base); }

    // Next `chunk` bytes of the decoder's output to window + offset.
    void decode(uint32_t offset, uint32_t chunk, bool first)
    {
        if (!first && in >= p->image_size && pending == 0)
            corrupt();  // the stream ended before the bitstream did
        if (zkcompress_unpack_partly(p->image, window + offset, p->image_size, chunk, &in, &pending, &escape) != 0)
            corrupt();
    }

    void check_consumed() const
    {
        if (compressed && (in < p->image_size || pending != 0))
            corrupt();  // more stream than bitstream
    }

    // Flash chunk k: the preamble word (most significant byte first) and the
    // bitstream behind it, in window[0 .. CHUNK).
    void flash_chunk(uint32_t k)
    {
        if (compressed) {
            if (k == 0) {
                for (unsigned b = 0; b < PREAMBLE; ++b)
                    window[b] = static_cast<uint8_t>(p->preamble >> (24 - 8 * b));
                decode(PREAMBLE, CHUNK - PREAMBLE, true);
            } else {
                decode(0, CHUNK, false);
            }
            return;
        }
        // A plain image is copied chunk by chunk: the caller's image stays as it is.
        std::memset(window, 0xFF, CHUNK);
        for (uint32_t i = 0; i < CHUNK; ++i) {
            const uint64_t at = uint64_t{k} * CHUNK + i;
            if (at < PREAMBLE)
                window[i] = static_cast<uint8_t>(p->preamble >> (24 - 8 * at));
            else if (at - PREAMBLE < p->image_size)
                window[i] = p->image[at - PREAMBLE];
            else
                break;
        }
    }
};

void flash_work(source &src, uint32_t size, uint32_t m)
{
    const uint32_t base = src.base, opts = src.p->options;
    const bool verbose = opts & FPGA_TP1_OPT_VERBOSE;
    // The flash image's byte count is 32 bits wide: past it, it wrapped to
    // a few bytes, which were erased and programmed as the whole image.
    if (size > UINT32_MAX - PREAMBLE) {
        if (src.compressed)
            stop(329, "fpga_tp1_program (Module %d): Invalid Size of decompressed Bitstream entered!", m);
        src.corrupt();
    }
    const uint32_t total = size + PREAMBLE;
    // Chunks of the flash image, preamble included (the bitstream's own count
    // would leave its last bytes out when they spill into one more chunk).
    const uint32_t chunks = static_cast<uint32_t>((uint64_t{total} + CHUNK - 1) / CHUNK);
    uint16_t product = 0;
    fpga_tp1_get_product_id(base, &product);
    const bool single = product == PRODUCT_SINGLE;
    if (single) {
        msg_info_printf(MSG_MODULE, 323, "fpga_tp1_program (Module %d): Erasing flash memory %i of %i...", m, 1, 1);
        fpga_tp1_flsh_rst(base);
        fpga_tp1_flsh_unlock(base, total);
        fpga_tp1_flsh_erase(base, total, opts);
    } else {
        fpga_tp1_double_flsh_erase(base, total, opts);
    }
    if (verbose) {
        msg_info_printf(MSG_MODULE, 324, "fpga_tp1_program (Module %d): Erasing of flash memory finished!", m);
        msg_info_printf(MSG_MODULE, 318, "fpga_tp1_program (Module %d): Programming Flash ...", m);
    }
    src.restart();
    for (uint32_t k = 0; k < chunks; ++k) {
        src.flash_chunk(k);
        if (single)
            fpga_tp1_single_flsh_program(base, src.window, CHUNK, total, k == 0, opts);
        else
            fpga_tp1_double_flsh_program(base, src.window, CHUNK, total, k == 0);
        if (verbose && k == chunks / 2)
            msg_info_printf(MSG_MODULE, 309, "fpga_tp1_program (Module %d): %i percent programmed ...", m, 50);
    }
    src.check_consumed();
    src.restart();
    for (uint32_t k = 0; k < chunks; ++k) {
        src.flash_chunk(k);
        if (single)
            fpga_tp1_single_flsh_verify(base, src.window, CHUNK, total, k == 0);
        else
            fpga_tp1_double_flsh_verify(base, src.window, CHUNK, total, k == 0);
        if (verbose && k == chunks / 2)
            msg_info_printf(MSG_MODULE, 360, "fpga_tp1_program (Module %d): %i percent verified ...", m, 50);
    }
    msg_info_printf(MSG_MODULE, 361, "fpga_tp1_program (Module %d): Verification of Flash succeeded!", m);
    fpga_tp1_flsh_chk_busy(base);
    if (single)
        fpga_tp1_single_flsh_access_finalize(base);
    else
        fpga_tp1_double_flsh_access_finalize(base);
    msg_info_printf(MSG_MODULE, 327, "fpga_tp1_program (Module %d): Programming of Flash succeeded!", m);
}

// The 0x311b entry of this module among those after 0x1021 (null: none).
vcm_module_entry *module_entry(unsigned m)
{
    const vcm_module_entry *list = vcm_module_find(VCM_FPGA_LIST, nullptr);
    if (list == nullptr)
        return nullptr;
    for (vcm_module_entry *e = vcm_module_find(VCM_FPGA_MODULE, list); e; e = vcm_module_find(VCM_FPGA_MODULE, e)) {
        const uint32_t instance = e->instance.get();
        if (instance == 0)
            return nullptr;
        const unsigned slot = zk7310_slot_of(instance);
        if (zk7310_get_current_module_number(FPGA_TP1_CLASS, io_word(ZK7310_IOCFG_TYPE + slot), slot) == m)
            return e;
    }
    return nullptr;
}

// Two configuration words, upper half first, each byte bit-mirrored.
void config_write32(uint32_t base, uint32_t v)
{
    wr(base, REG_CONFIG_DATA, fpga_tp1_program_swapbits(static_cast<uint16_t>(v >> 16)));
    wr(base, REG_CONFIG_DATA, fpga_tp1_program_swapbits(static_cast<uint16_t>(v)));
}

void sram_work(source &src, uint32_t size, uint32_t chunk, uint32_t chunks, unsigned m)
{
    const uint32_t base = src.base;
    msg_info_printf(MSG_MODULE, 317, "fpga_tp1_program (Module %d): Programming FPGA ...", m);
    vcm_module_entry *module = module_entry(m);
    vcm_module_entry *record = module ? vcm_module_find(VCM_FPGA_RECORD, module) : nullptr;
    vcm_module_entry *version = module ? vcm_module_find(VCM_FPGA_VERSION, module) : nullptr;
    if (module == nullptr || record == nullptr || version == nullptr)
        stop(300, "fpga_tp1_program (Module %d): FPGA module type 1 not found!", m);

    // Tell the host that no application runs while the FPGA is configured.
    static const char none[] = "No FPGA application loaded.";
    char id_text[20];
    std::snprintf(id_text, sizeof id_text, "0x%06X%08X", 0u, 0u);
    fpga_record rec{};
    pack_text(rec.words, 64, none, sizeof none);
    pack_text(rec.words + 64, 5, id_text, std::strlen(id_text) + 1);
    vcm_module_status_set(module, 2);
    vcm_version_update(version, 0, 0, 0, 0, 0, 0);
    vcm_memory_update(record, &rec, sizeof rec);

    wr(base, REG_CONFIG_CTRL, 0x20);
    wr(base, REG_CONFIG_CTRL, 0x80);
    if (!board::poll_until(1.0, [&] { return (rd(base, REG_SELMAP_STATUS) & 0x3Fu) == 0x2A; }, zkio_poll))
        stop(301, "fpga_tp1_program (Module %d): FPGA module type 1 is not responding! Hardware reset failed.", m);
    const auto configuring = [&] {
        config_write32(base, src.p->preamble);
        return (rd(base, REG_SELMAP_STATUS) & 0x10u) != 0;
    };
    if (!board::poll_until(1.0, configuring, zkio_poll))
        stop(331, "fpga_tp1_program (Module %d): FPGA is in wrong Mode (not-Configuration). Perhaps you tried to "
                  "download a bitstream, which was not built for the hardware platform you use. Programming "
                  "failed.",
             m);
    src.restart();
    for (uint32_t k = 0; k < chunks; ++k) {
        if (src.compressed)
            src.decode(0, chunk, k == 0);
        const uint8_t *w = src.compressed ? src.window : src.p->image;
        for (uint64_t i = 0; i < chunk && uint64_t{k} * chunk + i < size; i += 4) {
            uint32_t v = 0;
            for (unsigned b = 0; b < 4; ++b) {
                // A bitstream that is not a whole number of words ends in 0xFF.
                const bool inside = uint64_t{k} * chunk + i + b < size;
                v = v << 8 | (inside ? w[i + b] : 0xFFu);
            }
            config_write32(base, v);
        }
    }
    src.check_consumed();
    wait_seconds(0.005);
    if (!board::poll_until(0.01, [&] { return (rd(base, REG_SELMAP_STATUS) & 0x4u) != 0; }))
        stop(308, "fpga_tp1_program (Module %d): Programming of FPGA failed!", m);

    vcm_module_status_set(module, 1);
    const uint32_t fw = rd32(base, REG_FW_ID);
    const uint32_t upper = rd32(base, REG_APPL_ID_HIGH);
    const uint32_t lower = rd32(base, REG_APPL_ID_LOW);
    vcm_version_update(version, (fw >> 16) & 0xFFu, (fw >> 8) & 0xFFu, fw & 0xFFu, 0, 0, (fw >> 24) & 0x3Fu);
    std::snprintf(id_text, sizeof id_text, "0x%06X%08X", upper, lower);
    auto *out = static_cast<fpga_record *>(board_malloc(sizeof(fpga_record)));
    if (out == nullptr)
        stop(15, "fpga_7310_program: Memory allocation error.");
    for (unsigned i = 0; i < 64; ++i)
        out->words[i] = rd32(base, REG_APPL_NAME + 16 * i);
    pack_text(out->words + 64, 5, id_text, std::strlen(id_text) + 1);
    vcm_memory_update(record, out, sizeof *out);
    board_free(out);
    msg_info_printf(MSG_MODULE, 319, "fpga_tp1_program (Module %d): Programming of FPGA successful!", m);
}

}  // namespace

void fpga_tp1::corrupt_image(uint32_t base)
{
    stop(364, "fpga_tp1_program (Module %d): DeCompressing of Bitstream failed! The image is corrupt.",
         module_number(base));
}

void fpga_tp1_program(uint32_t base, const FpgaTp1ProgramParams *p)
{
    const unsigned m = module_number(base);
    // No record is none of the versions the checks know; without checks there
    // would be nothing to program from.
    if (p == nullptr)
        stop(333, "fpga_tp1_program (Module %d): The model ini-File you use is incompatible to the HBLib Version you "
                  "use!",
             m);
    const uint32_t opts = p->options;
    const bool verbose = opts & FPGA_TP1_OPT_VERBOSE;
    const bool compressed = opts & FPGA_TP1_OPT_COMPRESS;
    check_piggy_back_initialization(base);
    if (verbose)
        msg_info_printf(MSG_MODULE, 312, "fpga_tp1_program (Module %d): Compress: %u; SRAM: %u; FLASH: %u", m,
                        compressed ? 1u : 0u, (opts & FPGA_TP1_OPT_SRAM) ? 1u : 0u,
                        (opts & FPGA_TP1_OPT_FLASH) ? 1u : 0u);
    const unsigned slot = slot_of(base);
    if (!address_valid(base) || !is_fpga_slot(slot))
        stop(300, "fpga_tp1_program (Module %d): FPGA module type 1 not found!", m);

    if (!(opts & FPGA_TP1_OPT_NO_CHECKS)) {
        const uint32_t major = p->version_major, minor = p->version_minor;
        if (!((major == 2 && minor <= 9) || (major == 3 && minor <= 7)))
            stop(333, "fpga_tp1_program (Module %d): The model ini-File you use is incompatible to the HBLib Version "
                      "you use!",
                 m);
        const uint32_t rev_major = io_word(36 + slot), rev_minor = io_word(52 + slot);
        bool listed = false;
        for (uint32_t k = 0; p->compat_list != nullptr && k < p->compat_count && !listed; ++k)
            listed = p->compat_list[k] == rev_major;
        if (!listed)
            stop(332, "fpga_tp1_program (Module %d): The model ini-File you use is incompatible to your Hardware!", m);
        msg_info_printf(MSG_MODULE, 326, "fpga_tp1_program (Module %d): Module revision: %u.%u", m, rev_major,
                        rev_minor);
        if (rev_major == 6 && rev_minor == 2)
            stop(363, "fpga_tp1_program  (Module %d): Flash hardware revision not supported in this release!", m);
    }

    source src{base, p, compressed, nullptr};
    // An image that is not there is no good image, plain or packed.
    if (p->image == nullptr && p->image_size != 0)
        src.corrupt();
    uint32_t size, chunk, chunks;
    if (compressed) {
        if (uint64_t{p->image_size} > uint64_t{p->bitstream_size} * 257 / 256 + 1)
            stop(329, "fpga_tp1_program (Module %d): Invalid Size of decompressed Bitstream entered!", m);
        if (verbose)
            msg_info_printf(MSG_MODULE, 313, "fpga_tp1_program (Module %d): DeCompressing Bitstream ...", m);
        // The whole stream must decode to the bitstream, before anything is erased.
        if (zkcompress_unpacked_length(p->image, p->image_size) != int64_t{p->bitstream_size})
            src.corrupt();
        chunk = CHUNK;
        size = p->bitstream_size;
        chunks = static_cast<uint32_t>((uint64_t{size} + CHUNK - 1) / CHUNK);
        if (verbose)
            msg_info_printf(MSG_MODULE, 314, "fpga_tp1_program (Module %d): DeCompressing of Bitstream successful!",
                            m);
    } else {
        if (verbose)
            msg_info_printf(MSG_MODULE, 315, "fpga_tp1_program (Module %d): No DeCompression of Bitstream selected!",
                            m);
        chunk = size = p->image_size;
        chunks = 1;
    }
    // The window: the decoder's, and the flash path's copy of a plain image.
    if (compressed || (opts & FPGA_TP1_OPT_FLASH)) {
        src.window = static_cast<uint8_t *>(board_malloc(WINDOW));
        if (src.window == nullptr)
            stop(15, "fpga_tp1_program Memory allocation error.");
    }

    if (opts & FPGA_TP1_OPT_FLASH)
        flash_work(src, size, m);
    else if (verbose)
        msg_info_printf(MSG_MODULE, 328, "fpga_tp1_program (Module %d): Programming of Flash not executed!", m);
    if (opts & FPGA_TP1_OPT_SRAM)
        sram_work(src, size, chunk, chunks, m);
    else if (verbose)
        msg_info_printf(MSG_MODULE, 316, "fpga_tp1_program (Module %d): No programming of FPGA selected!", m);
    board_free(src.window);
}

// The start-up scan of the flash block layout over headers from the fuzzer:
// whatever the flash holds, the scan ends (no loop along corrupt links),
// writes nothing outside the handle and leaves every error in the error word.
//
// Input: byte 0 selects the board revision (even: 23, odd: 13), then up to
// 54 headers of 24 words; each word is either taken whole from the input
// (tag byte < 0x80: the next four bytes) or chosen from values that make a
// plausible header (magics, block addresses, small numbers, 'vali', ones).
// The recorder header's chain records get the next words.
#include <cstdint>
#include <cstring>

#include "flash/zkflash.h"
#include "frame/cfg.h"
#include "platform/flash_model.h"
#include "support/board_up.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0xFF; }
    uint32_t word()
    {
        static constexpr uint32_t magic[] = {ZKFLASH_MAGIC_APPL, ZKFLASH_MAGIC_PARA, ZKFLASH_MAGIC_HEAD,
                                             ZKFLASH_MAGIC_DATA, ZKFLASH_MAGIC_NVDA, ZKFLASH_MAGIC_CUST};
        const uint8_t tag = byte();
        if (tag < 0x80) {
            uint32_t v = 0;
            for (int i = 0; i < 4; i++)
                v = v << 8 | byte();
            return v;
        }
        switch (tag & 7) {
        case 0: return magic[(tag >> 3) % 6];
        case 1: return ZKFLASH_MANAGED_START + ((tag >> 3) % 56) * ZKFLASH_BLOCK_SIZE;
        case 2: return (tag >> 3) & 7;
        case 3: return ZKFLASH_VALID;
        case 4: return ZKFLASH_RELEASE;
        case 5: return ZKFLASH_HEADER_SIZE;
        case 6: return ZKFLASH_STRUCT_VERSION;
        default: return ZKFLASH_NONE;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool up = [] {
        board_up({.reset = true});
        board::flash_model_install();
        board::flash_model_timing t = board::flash_model_get_timing();
        t.erase_us = 50;  // erases are not what is tested here
        board::flash_model_set_timing(t);
        return true;
    }();
    (void)up;
    reader in{data, size};
    board::flash_model_erase_all();
    zk7310_cfg_section->__cfg_revision = (in.byte() & 1) ? 13 : 23;
    zk7310_cfg_section->__cfg_zkflash_error_state = 0;
    for (unsigned b = 0; b < ZKFLASH_BLOCKS && in.n > 0; b++) {
        const uint32_t base = ZKFLASH_MANAGED_START + b * ZKFLASH_BLOCK_SIZE;
        for (unsigned w = 0; w < ZKFLASH_HEADER_WORDS; w++)
            board::flash_model_poke32(base + 4 * w, in.word());
        for (unsigned j = 0; j < ZKFLASH_DATA_CHAINS && in.n > 0; j++)
            board::flash_model_poke32(base + ZKFLASH_HEAD_RECORD_STRIDE * (j + 1) + 8, in.word());
    }
    zkflash_handle h{};
    zkflash_handle_get(&h);
    return 0;
}

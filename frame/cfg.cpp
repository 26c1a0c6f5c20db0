/*
 * Reads the board generation and per-slot words from the configuration block through
 * zk7310_cfg_section, caching nothing, so a change to the block shows on the next call.
 */
#include "frame/cfg.h"

#include "platform/memory.h"

zk7310_cfg *zk7310_cfg_section = zk7310_cfg_block();

bool zk7310_at_least_1_23(const zk7310_cfg *c)
{
    return c->__cfg_version > 1 || (c->__cfg_version == 1 && c->__cfg_revision >= 23);
}

bool zk7310_is_new_generation()
{
    const zk7310_cfg *c = zk7310_cfg_section;
    return zk7310_is_new_generation(c->__cfg_version, c->__cfg_revision);
}

uint16_t zk7310_io_cfg_word(unsigned index)
{
    // The address comes from the firmware: check it like any outside address.
    if (index >= ZK7310_IOCFG_WORDS)
        return 0;
    uint32_t a = zk7310_cfg_section->__cfg_io_config_addr + 2u * index;
    const void *p = board::ptr(a, 2, board::READ);
    return p ? load_be16(p) : 0;
}

uint16_t zk7310_cfg_io_board_extension_word(unsigned slot)
{
    if (slot >= ZK7310_IO_SLOTS)
        return 0;
    const uint8_t *base = reinterpret_cast<const uint8_t *>(zk7310_cfg_section);
    // Uses a byte offset because slots from 2 up lie beyond the two-word array: slot 15 reads at
    // 0x922, inside the compatibility identifiers.
    return load_be16(base + offsetof(zk7310_cfg, __cfg_io_board_extension) + 2u * slot);
}

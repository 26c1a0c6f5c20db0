// The two ways to the CAN FD module's registers behind the IP carrier:
//   IP path (1): every access is an IP bus cycle in the carrier's memory space
//     with the done handshake; any carrier error ends the image;
//   communication-interface path (2): the carrier maps the registers straight
//     into the slot window; plain 16-bit accesses.
// A slot's path is chosen once from its variant word. The module driver calls
// only through `rwFunc`, which board initialisation fills with one path's set.
#pragma once

#include <cstdint>

#include "can/ip_tp1.h"
#include "frame/intlock.h"

// Common argument list: module address, module number (not used), register
// offset (channel base included), then the value or the destination; block
// functions take a count of elements and the caller's memory.
using ZkCanFd7310Read16 = int (*)(uint32_t module, int32_t number, uint16_t offset, uint16_t *value);
using ZkCanFd7310Write16 = int (*)(uint32_t module, int32_t number, uint16_t offset, uint16_t value);
using ZkCanFd7310Read32 = int (*)(uint32_t module, int32_t number, uint16_t offset, uint32_t *value);
using ZkCanFd7310Write32 = int (*)(uint32_t module, int32_t number, uint16_t offset, uint32_t value);
using ZkCanFd7310Block = int (*)(uint32_t module, int32_t number, uint16_t offset, uint32_t count, void *data);

// The thirteen entries in their order; 6 and 10 are never filled.
struct ZkCanFd7310RwFunc {
    ZkCanFd7310Read16 read16;
    ZkCanFd7310Block readBlock16;
    ZkCanFd7310Block readBlockSwapped16;
    ZkCanFd7310Write16 write16;
    ZkCanFd7310Block writeBlock16;
    ZkCanFd7310Block writeBlockSwapped16;
    void *reserved6;
    ZkCanFd7310Read16 idRead16;
    ZkCanFd7310Read32 read32;
    ZkCanFd7310Block readBlock32;
    void *reserved10;
    ZkCanFd7310Write32 write32;
    ZkCanFd7310Block writeBlock32;
};
extern ZkCanFd7310RwFunc rwFunc;
extern const ZkCanFd7310RwFunc g_ZkCanFd7310_IpFuncs;
extern const ZkCanFd7310RwFunc g_ZkCanFd7310_ComFuncs;

// Per slot: 0 not chosen yet, 1 IP path, 2 communication interface.
extern int32_t g_ZkCanFd7310_BoardInitTable[16];

int ZkCanFd7310_initBoard(uint32_t module_address);
void zkcanfd7310_comif_init(uint32_t module_address);

// Busy-waits until at least `seconds` have passed on the processor time base
// (ticks x 4 x bus period).
void zkcanfd7310_busy_wait(double seconds);
// Seconds since a lower time-base word taken earlier (same measure).
double zkcanfd7310_seconds_since(uint32_t start_lower);

// IP-path word primitives: 0, 2 (status bit 2 or no answer), 3 (status bit 3).
int zkcanfd7310_ip_mem_write(uint32_t module_address, uint16_t offset, uint16_t value);
int zkcanfd7310_ip_mem_read(uint32_t module_address, uint16_t offset, uint16_t *value);
int zkcanfd7310_ip_mem_block_write(uint32_t module_address, uint16_t offset, uint32_t length, const uint8_t *bytes);
int zkcanfd7310_ip_mem_block_write_sw(uint32_t module_address, uint16_t offset, uint32_t length, const uint8_t *bytes);
int zkcanfd7310_ip_mem_block_read(uint32_t module_address, uint16_t offset, uint32_t length, uint8_t *bytes);
int zkcanfd7310_ip_mem_block_read_sw(uint32_t module_address, uint16_t offset, uint32_t length, uint8_t *bytes);
// count consecutive halfwords to window indexes index, index + 2, ...
void zkcanfd7310_dpm_block_write_fcn(uint32_t module_address, uint32_t index, uint32_t count, const uint16_t *src);

int ZkCanFd7310_IpRead16(uint32_t m, int32_t n, uint16_t offset, uint16_t *value);
int ZkCanFd7310_IpWrite16(uint32_t m, int32_t n, uint16_t offset, uint16_t value);
int ZkCanFd7310_IpReadBlock16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpWriteBlock16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpReadBlockSwapped16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpWriteBlockSwapped16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpReadBlock32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpWriteBlock32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpReadBlockSwapped32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpWriteBlockSwapped32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_IpIoRead16(uint32_t m, int32_t n, uint16_t offset, uint16_t *value);
int ZkCanFd7310_IpIoWrite16(uint32_t m, int32_t n, uint16_t offset, uint16_t value);
int ZkCanFd7310_IpIdRead16(uint32_t m, int32_t n, uint16_t offset, uint16_t *value);
int ZkCanFd7310_IpRead32(uint32_t m, int32_t n, uint16_t offset, uint32_t *value);
int ZkCanFd7310_IpWrite32(uint32_t m, int32_t n, uint16_t offset, uint32_t value);

int ZkCanFd7310_ComRead16(uint32_t m, int32_t n, uint16_t offset, uint16_t *value);
int ZkCanFd7310_ComWrite16(uint32_t m, int32_t n, uint16_t offset, uint16_t value);
int ZkCanFd7310_ComReadBlock16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComWriteBlock16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComReadBlockSwapped16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComWriteBlockSwapped16(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComReadBlock32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComWriteBlock32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComReadBlockSwapped32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComWriteBlockSwapped32(uint32_t m, int32_t n, uint16_t offset, uint32_t count, void *data);
int ZkCanFd7310_ComIoRead16(uint32_t m, int32_t n, uint16_t offset, uint16_t *value);
int ZkCanFd7310_ComIoWrite16(uint32_t m, int32_t n, uint16_t offset, uint16_t value);
int ZkCanFd7310_ComIdRead16(uint32_t m, int32_t n, uint16_t offset, uint16_t *value);
int ZkCanFd7310_ComRead32(uint32_t m, int32_t n, uint16_t offset, uint32_t *value);
// Its body: within one locked section the low half at word `offset`, then
// the high half at offset + 2. The module driver calls it in place of the
// entry when rwFunc holds that entry (a frame is some twenty such reads).
[[gnu::always_inline]] inline uint32_t zkcanfd7310_com_read32(uint32_t m, uint16_t offset)
{
    zk_int_guard lock;
    const uint32_t v = board::io_read16_halves(m + 4u * offset);
    ip_tp1_eieio();
    return v;
}
// `count` registers from word `offset` on, 4 words apart, each as the body
// above reads it. Inside the caller's interrupt section (a frame read is one)
// nothing comes between them: when every half is plain they are loads in one
// section, which leaves the lock's records as the sections one by one would
// (each of no length, at the same start).
[[gnu::always_inline]] inline void zkcanfd7310_com_read32s(uint32_t m, uint16_t offset, uint32_t count,
                                                           uint32_t *values)
{
    if (!board::interrupts_enabled() && offset + 4u * count <= 0x10000u) {
        zk_int_guard lock;
        const bool plain = board::io_read16_halves_plain(m + 4u * offset, count, values);
        ip_tp1_eieio();
        if (plain)
            return;
    }
    for (uint32_t j = 0; j < count; j++)
        values[j] = zkcanfd7310_com_read32(m, static_cast<uint16_t>(offset + 4u * j));
}
int ZkCanFd7310_ComWrite32(uint32_t m, int32_t n, uint16_t offset, uint32_t value);

// Tests: every slot unchosen and the table empty again.
void zkcanfd7310_forget();

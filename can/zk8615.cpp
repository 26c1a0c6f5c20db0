/*
 * Drives one CAN FD channel of the module through register reads and writes that go by way of the
 * global rwFunc table. Zk8615Board_init picks that table; Zk8615Ch_init then identifies the
 * module, sets the channel's register base and starts the clock, and the register functions rely
 * on both having run. Setters change a field in an image held in Zk8615Ch and write the image out,
 * while several getters fold what they read back into it, so that a later write does not undo
 * another field. FRAM and ID accesses leave out the channel base.
 */
#include "can/zk8615.h"

#include <cstring>

#include "can/ip_tp1.h"
#include "can/zkcanfd7310.h"
#include "can/zkcanprint.h"
#include "frame/idt.h"
#include "frame/intlock.h"
#include "host/msg.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/exit.h"

// One flag per module position, shared by both channels of that module; non-zero once a channel of
// it has been initialised.
uint8_t g_ZK8615_ModulInitFlag[16];
const char g_Zk8615DefaultDescriptor[8] = "Zk8615";

namespace {

// The two adapters give the PLL driver the callback shape it expects. ctx is the channel record
// handed to ZkPll_ICS307_create, so the PLL's accesses land in that channel's register range.
int pll_write(void *ctx, uint16_t offset, uint16_t value)
{
    return Zk8615_write(static_cast<Zk8615Ch *>(ctx), offset, value);
}

int pll_read(void *ctx, uint16_t offset, uint16_t *value)
{
    return Zk8615_read(static_cast<Zk8615Ch *>(ctx), offset, value);
}

// Drops the read's status. The variable starts at 0, so a read that stores nothing yields 0
// instead of an indeterminate value.
uint16_t rd16(Zk8615Ch *c, uint16_t offset)
{
    uint16_t v = 0;
    Zk8615_read(c, offset, &v);
    return v;
}

uint32_t rd32(Zk8615Ch *c, uint16_t offset)
{
    uint32_t v = 0;
    Zk8615_read32(c, offset, &v);
    return v;
}

// Sends every control field at once; whatever ctrlImage holds at this moment replaces the
// register's whole content.
void ctrl_write(Zk8615Ch *c) { Zk8615_write(c, 0x100, c->ctrlImage); }

}  // namespace

// ---- accessors ----

int Zk8615_read(Zk8615Ch *c, uint16_t offset, uint16_t *value)
{
    return rwFunc.read16(c->moduleAddress, c->moduleIndex, static_cast<uint16_t>(c->base + offset), value);
}

int Zk8615_write(Zk8615Ch *c, uint16_t offset, uint16_t value)
{
    return rwFunc.write16(c->moduleAddress, c->moduleIndex, static_cast<uint16_t>(c->base + offset), value);
}

int Zk8615_read32(Zk8615Ch *c, uint16_t offset, uint32_t *value)
{
    const uint16_t at = static_cast<uint16_t>(c->base + offset);
    if (rwFunc.read32 == ZkCanFd7310_ComRead32) {  // the entry's body in line: its section is the read's
        *value = zkcanfd7310_com_read32(c->moduleAddress, at);
        return 0;
    }
    // Only this indirect path takes the guard here. It spans the whole call because a 32-bit
    // register consists of two 16-bit halves.
    zk_int_guard lock;
    return rwFunc.read32(c->moduleAddress, c->moduleIndex, at, value);
}

int Zk8615_read32s(Zk8615Ch *c, uint16_t offset, uint32_t count, uint32_t *values)
{
    // The direct case hands over the whole block in one call and reports 0.
    if (rwFunc.read32 == ZkCanFd7310_ComRead32) {
        zkcanfd7310_com_read32s(c->moduleAddress, static_cast<uint16_t>(c->base + offset), count, values);
        return 0;
    }
    int status = 0;
    // A failed register does not end the loop: the ones after it are still read. A count of 0
    // reads nothing and returns 0.
    for (uint32_t j = 0; j < count; j++)
        if (int r = Zk8615_read32(c, static_cast<uint16_t>(offset + 4u * j), &values[j]))
            status = r;
    return status;
}

int Zk8615_write32(Zk8615Ch *c, uint16_t offset, uint32_t value)
{
    zk_int_guard lock;
    return rwFunc.write32(c->moduleAddress, c->moduleIndex, static_cast<uint16_t>(c->base + offset), value);
}

// Adds no c->base, so channel 1 and channel 2 reach the same FRAM registers.
int Zk8615_readFram(Zk8615Ch *c, uint16_t offset, uint16_t *value)
{
    return rwFunc.read16(c->moduleAddress, c->moduleIndex, offset, value);
}

int Zk8615_writeFram(Zk8615Ch *c, uint16_t offset, uint16_t value)
{
    return rwFunc.write16(c->moduleAddress, c->moduleIndex, offset, value);
}

// Needs only moduleAddress and moduleIndex, which is why Zk8615Ch_init can identify the module
// before it has chosen a base.
int Zk8615_readId(Zk8615Ch *c, uint16_t offset, uint16_t *value)
{
    return rwFunc.idRead16(c->moduleAddress, c->moduleIndex, offset, value);
}

// ---- identification and initialisation ----

uint32_t Zk8615Board_init(uint32_t moduleAddress)
{
    // rwFunc is one global for the whole program, so the latest call decides the access path of
    // every channel.
    rwFunc = ZkCanFd7310_initBoard(moduleAddress) == 1 ? g_ZkCanFd7310_IpFuncs : g_ZkCanFd7310_ComFuncs;
    return moduleAddress;
}

// Returns 0 for a usable module and 5 for anything else. It reads only the ID space, so it does
// not alter a module that turns out to be a different one.
int ZK8615Module_readVersions(Zk8615Ch *c)
{
    uint16_t maker = 0, model = 0, w0 = 0, w2 = 0, w4 = 0;
    Zk8615_readId(c, 8, &maker);
    Zk8615_readId(c, 10, &model);
    Zk8615_readId(c, 0, &w0);
    Zk8615_readId(c, 2, &w2);
    Zk8615_readId(c, 4, &w4);
    const int slot = c->moduleIndex + 1;
    // Either of two ID layouts counts as a module: the first needs three exact words, the second
    // compares only the high bytes of the same words and ignores the low ones.
    const bool vita = w0 == 0x5649 && w2 == 0x5441 && w4 == 0x3420;
    const bool ipa = (w0 >> 8) == 0x49 && (w2 >> 8) == 0x50 && (w4 >> 8) == 0x41;
    const char *problem = nullptr;
    // The tests run from general to specific: maker and model mean something only once the ID
    // layout is recognised. Model 8613 gets its own message before the catch-all for other models.
    if (!vita && !ipa)
        problem = "Failed to detect a module";
    else if (maker != 1)
        problem = "Unknown module detected";
    else if (model == 8613)
        problem = "Wrong module (FlexRay) detected";
    else if (model != 8615)
        problem = "Unknown module detected";
    if (problem) {
        msg_warning_printf(45, 0, "%s on slot %d", problem, slot);
        return 5;
    }
    uint16_t w12 = 0, w30 = 0;
    Zk8615_readId(c, 12, &w12);
    Zk8615_readId(c, 30, &w30);
    msg_info_printf(45, 0, "ZK8615-%d (%d.%d.%d) detected on IP module %d", w12 >> 8, (w12 >> 4) & 0xF, w12 & 0xF,
                    w30 & 0xFF, slot);
    // Puts major, minor and the revision byte into one comparable number. Version 1.0.0 has 0x10
    // in the low byte of w12 and 0 in w30, which gives 0x1000 and passes; 0.9.255 gives 0x09FF and
    // is refused.
    if (((w12 & 0xFFu) << 8 | (w30 & 0xFFu)) >= 0x1000u)
        return 0;
    msg_error_printf(45, 0, "FPGA code rev. %s or higher required.", "1.0.0");
    msg_error_printf(45, 0, "Please perform an update with the Zelkor Flashwright.");
    board::board_exit(1);
}

// Returns 0 on success, 5 if the module is not the expected one and 20 for a channel other than 1
// or 2. Only the low four bits of the channel argument count.
int Zk8615Ch_init(Zk8615Ch *c, uint32_t moduleAddress, uint32_t channel)
{
    c->moduleAddress = moduleAddress;
    for (int i = 0; i < 16; ++i) {
        if (ip_tp1_address_table[i] == moduleAddress) {
            c->moduleIndex = i;
            break;
        }
    }
    const int index = c->moduleIndex >= 0 && c->moduleIndex < 16 ? c->moduleIndex : 0;
    c->channel = static_cast<int32_t>(channel & 0xF);
    // Once one channel has been initialised, the module's other channel skips the identification
    // and its messages.
    if (!g_ZK8615_ModulInitFlag[index] && ZK8615Module_readVersions(c) != 0)
        return 5;  // not this module: nothing of ours may be written into it
    if (c->channel == 1)
        c->base = 0x0000;
    else if (c->channel == 2)
        c->base = 0x2000;
    else {
        ZKCAN_ERROR("Zk8615Ch_init", 20, "%s: The selected channel %d is not supported.", g_Zk8615DefaultDescriptor,
                    static_cast<int>(c->channel));
        return 20;
    }
    uint16_t kinds = 0;
    Zk8615_readId(c, 34, &kinds);
    // Channel 1's transceiver kind is in bits 0-1 and channel 2's in bits 8-9. With 0x0201,
    // channel 1 gets kind 1 and channel 2 gets kind 2; the value 3 is treated as 0, no
    // transceiver.
    const unsigned kind = c->channel == 1 ? (kinds & 0x3u) : (kinds >> 8 & 0x3u);
    c->trcvKind = kind == 1 || kind == 2 ? static_cast<int32_t>(kind) : 0;
    // The base must be set by now, since the PLL callbacks add it to each offset.
    if (ZkPll_ICS307_create(&c->pll, c, pll_write, pll_read) == 0)
        ZkPll_ICS307_setOutputFrequency(c->pll, 160000000);
    c->clock = 160000000;
    Zk8615_readInventory(c);
    // Puts 2 in the upper half and a repeat value of 0 in the lower. Zk8615_setTransmissionRepeat
    // later replaces only the lower half.
    c->repeatImage = 0x00020000u;
    Zk8615_write32(c, 0x12C, c->repeatImage);
    // Set last, so an attempt that stopped earlier does not mark the module as identified.
    g_ZK8615_ModulInitFlag[index] = 1;
    return 0;
}

// Requests a reset with bit 3 and waits for the hardware to clear that bit. Returns 0 when it does
// and 7 when it is still set after about 100 microseconds.
int Zk8615_resetController(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_resetController");
    c->ctrlImage |= 0x8;
    ctrl_write(c);
    for (int n = 1; n <= 100; ++n) {
        zkcanfd7310_busy_wait(1e-6);
        // The hundredth wait is followed by no read, so there are at most 99 status reads.
        if (n == 100)
            break;
        // Reads straight into the image, so after a successful reset ctrlImage holds what the
        // register holds, not the settings from before.
        Zk8615_read(c, 0x100, &c->ctrlImage);
        if (!(c->ctrlImage & 0x8))
            return 0;
    }
    c->ctrlImage |= 0x8;  // still requested
    ZKCAN_ERROR("Zk8615_resetController", 7, "%s: A hardware timeout was detected.", g_Zk8615DefaultDescriptor);
    return 7;
}

int Zk8615_readInventory(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_readInventory");
    // The 0 at position 3 is a placeholder that the loop skips. It keeps the later words at the
    // positions the ZK8615_INV_ constants name, for example 0x210 at 4.
    static const uint16_t regs[13] = {0x200, 0x204, 0x208, 0, 0x210, 0x214, 0x218,
                                      0x21C, 0x220, 0x224, 0x228, 0x230, 0x234};
    for (unsigned k = 0; k < 13; ++k)
        if (k != 3)
            Zk8615_read32(c, regs[k], &c->inventory[k]);
    // The last word is limited to the PLL's highest output frequency divided by 1000, so it cannot
    // promise more than the clock source delivers.
    const uint32_t limit = ZkPll_ICS307_getMaxOutputFrequency() / 1000;
    if (c->inventory[12] > limit)
        c->inventory[12] = limit;
    return 0;
}

int Zk8615_readFramSect(Zk8615Ch *c, uint16_t address, uint16_t *value)
{
    // The FRAM sits behind the module's serial interface: a transfer takes
    // board time (well under a millisecond), so the waits are bounded in
    // board time, not in status reads.
    const auto idle = [c](uint16_t mask) {
        return board::poll_until(
            0.1,
            [c, mask] {
                uint16_t status = 0;
                Zk8615_readFram(c, 0x36, &status);
                return !(status & mask);
            },
            [] { zkcanfd7310_busy_wait(10e-6); });
    };
    // No new transfer may be started while an earlier one is still running. On a timeout the
    // function returns -1 and leaves *value untouched.
    if (!idle(0x2000))
        return -1;
    // The address has to be in place before the command word goes to 0x34. The second wait watches
    // two more status bits than the first, and only after it is the data register read.
    Zk8615_writeFram(c, 0x32, address);
    Zk8615_writeFram(c, 0x34, 2);
    if (!idle(0x7000))
        return -1;
    Zk8615_readFram(c, 0x30, value);
    return 0;
}

// ---- bus state and counters ----

int Zk8615_getBusState(Zk8615Ch *c, int32_t *state)
{
    // The 3-bit register field is shifted up by one, so the reported state runs from 1 to 8.
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_getBusState");
    *state = (rd16(c, 0x104) & 0x7) + 1;
    return 0;
}

// The transmit count takes the low nine bits of 0x120, so it reaches at most 511.
int Zk8615_getTxErrorCount(Zk8615Ch *c, uint16_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getTxErrorCount");
    *v = rd16(c, 0x120) & 0x1FF;
    return 0;
}

// The receive count sits in the upper half of the same register, hence the 32-bit read and the
// shift by 16.
int Zk8615_getRxErrorCount(Zk8615Ch *c, uint16_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getRxErrorCount");
    *v = static_cast<uint16_t>(rd32(c, 0x120) >> 16);
    return 0;
}

namespace {

// One byte of the phase error counters 0x124: bytes 0/1 by a 16-bit read,
// bytes 2/3 by a 32-bit read.
int phase_count(Zk8615Ch *c, unsigned byte, uint8_t *v)
{
    // With 0x04030201 in the register, byte 1 comes from the 16-bit value 0x0201 as 2, and byte 2
    // from the full word as 3. The cast drops the bytes above the wanted one.
    const uint32_t w = byte < 2 ? rd16(c, 0x124) : rd32(c, 0x124);
    *v = static_cast<uint8_t>(w >> (8 * byte));
    return 0;
}

}  // namespace

// The four phase counters share one register in the order transmit arbitration, transmit data,
// receive arbitration, receive data, from byte 0 to byte 3.
int Zk8615_getTxArbiErrorCount(Zk8615Ch *c, uint8_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getTxArbiErrorCount");
    return phase_count(c, 0, v);
}
int Zk8615_getTxDataErrorCount(Zk8615Ch *c, uint8_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getTxDataErrorCount");
    return phase_count(c, 1, v);
}
int Zk8615_getRxArbiErrorCount(Zk8615Ch *c, uint8_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getRxArbiErrorCount");
    return phase_count(c, 2, v);
}
int Zk8615_getRxDataErrorCount(Zk8615Ch *c, uint8_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getRxDataErrorCount");
    return phase_count(c, 3, v);
}

int Zk8615_getBusTrafficRate(Zk8615Ch *c, uint16_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getBusTrafficRate");
    *v = rd16(c, 0x130);
    // Only the half just read is refreshed. Bits 30 and 31 stay as the setters left them, because
    // traffic_bit writes the whole image back.
    c->trafficImage = (c->trafficImage & 0xFFFF0000u) | *v;
    return 0;
}

// The frame count takes 30 bits; the two bits above it are the mode and restart controls and are
// masked off.
int Zk8615_getBusTrafficFrames(Zk8615Ch *c, uint32_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getBusTrafficFrames");
    *v = rd32(c, 0x130) & 0x3FFFFFFFu;
    c->trafficImage = (c->trafficImage & 0xC0000000u) | *v;
    return 0;
}

namespace {

// Bit 30 (mode) or 31 (restart) of the traffic image: 1 sets, 0 clears.
int traffic_bit(Zk8615Ch *c, uint32_t bit, uint32_t value)
{
    // Any other value leaves the image alone, yet the register is still rewritten. A bit set here
    // stays in the image, so a later write for the other bit sends it again until it is cleared
    // with 0.
    if (value == 1)
        c->trafficImage |= bit;
    else if (value == 0)
        c->trafficImage &= ~bit;
    Zk8615_write32(c, 0x130, c->trafficImage);
    return 0;
}

}  // namespace

int Zk8615_setBusTrafficMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setBusTrafficMode");
    return traffic_bit(c, 0x40000000u, mode);
}

int Zk8615_setBusTrafficRestart(Zk8615Ch *c, uint32_t restart)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setBusTrafficRestart");
    return traffic_bit(c, 0x80000000u, restart);
}

int ZK8615_getBusErrorState(Zk8615Ch *c, int32_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_getBusErrorState");
    const uint16_t w = rd16(c, 0x134);
    *v = w & 0x7;
    // Merges only the field just read, so the error code and position in the image survive.
    c->busErrImage = (c->busErrImage & ~0x7u) | (w & 0x7u);
    return 0;
}

int ZK8615_getBusError(Zk8615Ch *c, int32_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_getBusError");
    const uint16_t w = rd16(c, 0x134);
    *v = (w >> 4) & 0xF;
    c->busErrImage = (c->busErrImage & ~0xF0u) | (w & 0xF0u);
    return 0;
}

// The code goes into bits 4-7: code 5 becomes 0x50. The 16-bit write does not touch the position
// in the upper half.
int ZK8615_setBusError(Zk8615Ch *c, uint32_t code)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_setBusError");
    c->busErrImage = (c->busErrImage & ~0xF0u) | (code & 0xFu) << 4;
    Zk8615_write(c, 0x134, static_cast<uint16_t>(c->busErrImage));
    return 0;
}

int ZK8615_getBusErrorPosition(Zk8615Ch *c, uint16_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_getBusErrorPosition");
    // This one read covers the whole register, so it replaces the entire image, state and code
    // included.
    c->busErrImage = rd32(c, 0x134);
    *v = static_cast<uint16_t>((c->busErrImage >> 16) & 0xFFF);
    return 0;
}

// The position has 12 bits starting at bit 16: 0x123 becomes 0x01230000. The 32-bit write also
// sends the lower half as the image last held it.
int ZK8615_setBusErrorPosition(Zk8615Ch *c, uint32_t position)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_setBusErrorPosition");
    c->busErrImage = (c->busErrImage & ~0x0FFF0000u) | (position & 0xFFFu) << 16;
    Zk8615_write32(c, 0x134, c->busErrImage);
    return 0;
}

// ---- statistics and generators ----

int Zk8615_configBusStatistic(Zk8615Ch *c, uint32_t period, uint32_t enable)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configBusStatistic");
    // The period is remembered even when the statistics are switched off, and Zk8615_getBusStat
    // reports it. Only the low byte of enable is tested, and a period of 0 in the register stands
    // for off.
    c->statPeriod = period;
    Zk8615_write32(c, 0x400, (enable & 0xFF) ? period : 0);
    return 0;
}

// Takes a consistent snapshot without stopping the hardware by reading the stamp before and after
// the values. Returns 0 for a new set, 122 if the stamp has not moved since the last complete
// read, and 96 if it moved during this one.
int Zk8615_getBusStat(Zk8615Ch *c, Zk8615BusStat *stat)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_getBusStat");
    const uint32_t s1 = rd32(c, 0x404);
    if (s1 == c->statStamp)
        return 122;
    stat->period = c->statPeriod;
    for (unsigned k = 0; k < 18; ++k)
        stat->values[k] = rd16(c, static_cast<uint16_t>(0x408 + 2 * k));
    const uint32_t s2 = rd32(c, 0x404);
    // The values may now mix two periods. statStamp is left as it was, so a repeated call does not
    // mistake the new set for one already delivered.
    if (s2 != s1)
        return 96;
    stat->stamp = s2;
    c->statStamp = s2;
    return 0;
}

int Zk8615_triggerEfg(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_triggerEfg");
    c->trigImage |= 1;
    Zk8615_write(c, 0x800, static_cast<uint16_t>(c->trigImage));
    return 0;
}

// ---- modes, transmission settings, transceiver and switches ----

int Zk8615_configBusMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configBusMode");
    // Modes 1, 2 and 3 become one bit each: 1, 2 and 4. An unknown mode leaves the image unchanged
    // and the register is simply rewritten.
    static const uint16_t field[4] = {0, 1, 2, 4};
    if (mode >= 1 && mode <= 3)
        c->ctrlImage = static_cast<uint16_t>((c->ctrlImage & ~0x7u) | field[mode]);
    ctrl_write(c);
    return 0;
}

int Zk8615_configReceiveMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configReceiveMode");
    if (mode == 1) {
        // Clears the receive-mode bit 0x20 together with the 3-bit bus-mode field.
        c->ctrlImage &= static_cast<uint16_t>(~0x27u);
        ctrl_write(c);
    } else if (mode == 2) {
        const uint16_t v = static_cast<uint16_t>((c->ctrlImage & ~0x7u) | 0x20u | 1u);
        Zk8615_write(c, 0x100, v);
        // The register receives 1 in the bus-mode field, but the image keeps 0 there, so the next
        // write of the image does not repeat that 1.
        c->ctrlImage = static_cast<uint16_t>(v & ~0x7u);
    }
    return 0;
}

namespace {

// The control-register settings that leave the bus-mode field at 0.
int ctrl_setting(Zk8615Ch *c, bool known, uint16_t clear, uint16_t set)
{
    // A mode chosen earlier with Zk8615_configBusMode is dropped here, so it has to be chosen
    // after these settings. Unknown values skip the change but still rewrite the register.
    if (known)
        c->ctrlImage = static_cast<uint16_t>((c->ctrlImage & ~clear & ~0x7u) | set);
    ctrl_write(c);
    return 0;
}

}  // namespace

int Zk8615_configTimeStampMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configTimeStampMode");
    return ctrl_setting(c, mode == 1 || mode == 2, 0x100, mode == 2 ? 0x100 : 0);
}

// Modes 1, 2 and 3 give 0, 0x10 and 0x50; both bits are cleared first, so going from 3 to 2
// removes 0x40. The index test is needed because the argument is evaluated even for a mode outside
// the table.
int Zk8615_configRecoveryMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configRecoveryMode");
    static const uint16_t bits[4] = {0, 0, 0x10, 0x50};
    return ctrl_setting(c, mode >= 1 && mode <= 3, 0x50, mode <= 3 ? bits[mode] : 0);
}

int Zk8615_configTransciever(Zk8615Ch *c, uint32_t)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configTransciever");
    msg_info_printf(0, 0, "%s %d. Needs to be implemented", "Zk8615_configTransciever", 1278);
    return 0;
}

int Zk8615_configTermination(Zk8615Ch *c, uint32_t)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configTermination");
    msg_info_printf(0, 0, "%s %d. Needs to be implemented", "Zk8615_configTermination", 1302);
    return 0;
}

namespace {

// Writes the switch register and waits (at most 0.1 s) until FRAM status
// word 9 confirms the switch's new position.
void switch_confirmed(Zk8615Ch *c, uint16_t bit, int change, bool expect_set, const char *func, const char *read_error)
{
    // Starts from the register rather than from switchImage, so the other switch bits are kept as
    // the hardware has them. A negative change writes the value back unaltered.
    uint16_t sw = rd16(c, 0xA4);
    if (change > 0)
        sw |= bit;
    else if (change == 0)
        sw &= static_cast<uint16_t>(~bit);
    Zk8615_write(c, 0xA4, sw);
    c->switchImage = sw;
    // Both channels report in one status word, with channel 2 four bits higher: switch bit 0x2 is
    // confirmed by 0x20 there.
    const uint16_t status_bit = static_cast<uint16_t>(c->channel == 2 ? bit << 4 : bit);
    bool unread = false;
    const auto reached = [c, status_bit, expect_set, &unread] {
        uint16_t w9 = 0;
        unread = Zk8615_readFramSect(c, 9, &w9) != 0;
        // A failed FRAM read ends the polling at once, and the flag later tells it apart from a
        // switch that did not move in time. Both cases produce only a warning; the callers still
        // return 0.
        return unread || ((w9 & status_bit) != 0) == expect_set;
    };
    const bool in_time = board::poll_until(0.1, reached, board::cpu_poll);
    if (unread)
        msg_warning_printf(45, 0, read_error, func);
    else if (!in_time)
        msg_warning_printf(45, 0, "%s FRAM timeout error.", func);
}

}  // namespace

int Zk8615_configFeedThroughMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configFeedThroughMode");
    // The sense is inverted: mode 0 sets the switch bit and mode 1 clears it.
    switch_confirmed(c, 0x1, mode == 0 ? 1 : mode == 1 ? 0 : -1, mode == 0, "Zk8615_configFeedThroughMode",
                     "%s FRAM read error.");
    return 0;
}

int Zk8615_setWakeupSwitch(Zk8615Ch *c, uint32_t sw)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_setWakeupSwitch");
    // The switch is driven only for transceiver kind 2; for other kinds the call succeeds without
    // an access.
    if (c->trcvKind != 2)
        return 0;
    switch_confirmed(c, 0x2, sw == 1 ? 1 : sw == 0 ? 0 : -1, sw != 0, "Zk8615_setWakeupSwitch",
                     "%s FRA; read error.");
    return 0;
}

int Zk8615_setTransceiverMode(Zk8615Ch *c, uint32_t mode)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setTransceiverMode");
    // Applies only to transceiver kind 1. Mode 0 sets the pin bit and mode 1 clears it; another
    // value just writes the image again.
    if (c->trcvKind != 1)
        return 0;
    if (mode == 0)
        c->trcvModeImage |= 1;
    else if (mode == 1)
        c->trcvModeImage &= static_cast<uint16_t>(~1u);
    Zk8615_write(c, 0xA0, c->trcvModeImage);
    return 0;
}

int Zk8615_setTransceiverWakeupMode(Zk8615Ch *c, int32_t mode)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setTransceiverWakeupMode");
    c->trcvWakeupMode = mode;
    return 0;
}

int Zk8615_getTransmissionSuspend(Zk8615Ch *c, uint32_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getTransmissionSuspend");
    *v = rd32(c, 0x128) & 0xFFFFFFu;
    return 0;
}

// Keeps the low 24 bits, so 0x1000005 is written as 5. No image is needed because the value is the
// whole of what is written.
int Zk8615_setTransmissionSuspend(Zk8615Ch *c, uint32_t v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setTransmissionSuspend");
    Zk8615_write32(c, 0x128, v & 0xFFFFFFu);
    return 0;
}

int Zk8615_getTransmissionRepeat(Zk8615Ch *c, uint16_t *v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getTransmissionRepeat");
    *v = rd16(c, 0x12C);
    c->repeatImage = (c->repeatImage & 0xFFFF0000u) | *v;
    return 0;
}

int Zk8615_setTransmissionRepeat(Zk8615Ch *c, uint32_t v)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setTransmissionRepeat");
    // The upper half, preset at initialisation, is kept. Values above 0xFFFF lose their upper bits
    // instead of spilling into it.
    c->repeatImage = (c->repeatImage & 0xFFFF0000u) | (v & 0xFFFFu);
    Zk8615_write32(c, 0x12C, c->repeatImage);
    return 0;
}

// After this the next Zk8615Ch_init of a module goes through the identification again.
void zk8615_forget() { std::memset(g_ZK8615_ModulInitFlag, 0, sizeof g_ZK8615_ModulInitFlag); }

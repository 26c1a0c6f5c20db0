/*
 * Configures and operates the transceiver over SPI: bit rate, wake-up frame filter, operating
 * modes, wake-up detection and status. Writes that have to be remembered go through put, which
 * updates the shadow after the SPI write has succeeded; setters then change single bits from that
 * shadow without reading the chip. The shadows start at zero, so zktja1145_setDefaultConfig or
 * zktja1145_loadShadowRegs has to run before a setter can rely on them. The identifier must be set
 * before its mask and the data length before the data mask, because the second call of each pair
 * uses what the first stored in pn.
 */
#include "can/zktja1145.h"

#include <cstring>

#include "can/zkcanfd7310.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"

namespace {

// The position in this table is the slot in t->shadow, so a new entry also changes ZKTJA_SHADOWS.
// Address 0x20, for example, lives in slot 7.
constexpr uint8_t SHADOWED[ZKTJA_SHADOWS] = {0x01, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x20, 0x23, 0x26, 0x2F, 0x4C};
constexpr uint16_t MODE_CTRL = 0x01, MAIN_STATUS = 0x03, MEM0 = 0x06, MEM1 = 0x07, CAN_CTRL = 0x20,
                   TRCV_STATUS = 0x22, TRCV_EVENT_EN = 0x23, DATA_RATE = 0x26, FRAME_CTRL = 0x2F,
                   SYS_EVENT = 0x61, TRCV_EVENT = 0x63, WAKE_EVENT = 0x64, ID_REG = 0x7E;

int shadow_index(uint16_t address)
{
    for (unsigned i = 0; i < ZKTJA_SHADOWS; ++i)
        if (SHADOWED[i] == address)
            return static_cast<int>(i);
    return -1;
}

// Valid only for addresses listed in SHADOWED: for others the index is -1 and the reference would
// lie before the buffer.
uint8_t &shadow(zktja1145 *t, uint16_t address) { return t->shadow[shadow_index(address)]; }

// A write that keeps the shadow on success.
int put(zktja1145 *t, uint16_t address, uint8_t value)
{
    const int r = zktja1145_setRegister(t, address, value);
    // Registers without a shadow, such as 0x27, are written but not remembered. After a failed
    // write the shadow keeps its previous value.
    if (r == 0 && shadow_index(address) >= 0)
        shadow(t, address) = value;
    return r;
}

// The common rule: a failed access marks the transceiver in error.
int checked(zktja1145 *t, int r)
{
    // Success does not reset the status, so an earlier error stays visible.
    if (r != 0)
        t->status = 1;
    return r;
}

int raise_spi_rate(zktja1145 *t)
{
    int r = 0;
    // A bus already at 4 MHz or more is left alone and skips the pause of 5 microseconds, which is
    // there for a rate change.
    if (zkcanspi_getBaudRate(t->spi) < 4000000) {
        r = zkcanspi_setBaudRate(t->spi, 4000000);
        zkcanfd7310_busy_wait(5e-6);
    }
    return r;
}

uint16_t bit(uint16_t v, unsigned b) { return (v >> b) & 1u; }

}  // namespace

int zktja1145_setRegister(zktja1145 *t, uint16_t address, uint16_t value)
{
    // Multiplying by 512 puts the seven address bits into bits 15 to 9 and leaves bit 8, the read
    // flag, clear for a write. Address 0x20 with value 0x42 gives 0x4042.
    const uint16_t word = static_cast<uint16_t>((address & 0x7F) * 512 + (value & 0xFF));
    return zkcanspi_write(t->spi, t->accessId, &word);
}

int zktja1145_getRegister(zktja1145 *t, uint16_t address, uint16_t *value)
{
    // A failed request leaves *value untouched, while a failed read sets it to 0.
    // zktja1145_getWakeupStatus goes on after a failure and therefore starts its variables at 0.
    if (zkcanspi_readRequest(t->spi, t->accessId, &address) != 0)
        return -1;
    uint16_t v = 0;
    const int r = zkcanspi_read(t->spi, t->accessId, &v);
    *value = r == 0 ? static_cast<uint16_t>(v & 0xFF) : 0;
    return r;
}

int zktja1145_init(zktja1145 **out, zkcanspi_handle *spi, uint16_t accessId)
{
    if (!out)
        return -1;
    *out = nullptr;
    auto *t = static_cast<zktja1145 *>(hblib_malloc(sizeof(zktja1145)));
    auto *pn = static_cast<zktja1145_pn *>(hblib_malloc(sizeof(zktja1145_pn)));
    auto *sh = static_cast<uint8_t *>(hblib_malloc(ZKTJA_SHADOWS));
    // All three buffers or none: on failure *out stays null and the caller has nothing to release.
    if (!t || !pn || !sh) {
        zkcan_free(t);
        zkcan_free(pn);
        zkcan_free(sh);
        return -1;
    }
    std::memset(t, 0, sizeof *t);
    std::memset(pn, 0, sizeof *pn);
    std::memset(sh, 0, ZKTJA_SHADOWS);
    t->spi = spi;
    t->accessId = accessId;
    t->pn = pn;
    t->shadow = sh;
    *out = t;
    return 0;
}

void zktja1145_release(zktja1145 *t)
{
    if (!t)
        return;
    zkcan_free(t->pn);
    zkcan_free(t->shadow);
    zkcan_free(t);
}

int zktja1145_checkDeviceId(zktja1145 *t)
{
    uint16_t id = 0;
    const int r = zktja1145_getRegister(t, ID_REG, &id);
    // An unknown id counts as an error just like a failed read. Success leaves the status alone;
    // it becomes 2 only through zktja1145_setCanActive or zktja1145_setDeviceReady.
    if (r == 0 && (id == 0x70 || id == 0x74)) {
        t->deviceId = id;
        return 0;
    }
    t->status = 1;
    return -1;
}

int zktja1145_setDefaultConfig(zktja1145 *t)
{
    static const uint8_t writes[][2] = {
        {0x04, 0}, {0x06, 0}, {0x07, 0}, {0x0A, 0}, {0x20, 0x42}, {0x23, 0}, {0x26, 5},
        {0x27, 0}, {0x28, 0}, {0x29, 0}, {0x2A, 0}, {0x2B, 0}, {0x2C, 0}, {0x2D, 0}, {0x2E, 0},
        {0x2F, 0x40}, {0x4B, 3}, {0x4C, 0}, {0x63, 0x32}, {0x64, 3},
        {0x68, 0xFF}, {0x69, 0xFF}, {0x6A, 0xFF}, {0x6B, 0xFF}, {0x6C, 0xFF}, {0x6D, 0xFF}, {0x6E, 0xFF}, {0x6F, 0xFF},
    };
    int r = 0;
    // Going through put also fills the shadows of the listed addresses that have one, which gives
    // the later read-modify-write setters their starting bits.
    for (const auto &w : writes)
        r = put(t, w[0], w[1]);
    return checked(t, r);
}

int zktja1145_setBaudrate(zktja1145 *t, uint32_t baudrate)
{
    uint8_t code;
    // Any rate not listed falls back to code 5, yet pn->baudrate records the rate as requested.
    // Only the low three bits change: 250000 on a shadow of 0x05 writes 0x03.
    switch (baudrate) {
    case 50000: code = 0; break;
    case 100000: code = 1; break;
    case 125000: code = 2; break;
    case 250000: code = 3; break;
    case 1000000: code = 7; break;
    default: code = 5; break;
    }
    const int r = checked(t, put(t, DATA_RATE, static_cast<uint8_t>((shadow(t, DATA_RATE) & 0xF8) | code)));
    if (r == 0)
        t->pn->baudrate = baudrate;
    return r;
}

int zktja1145_setIdentifier(zktja1145 *t, uint32_t id, uint16_t extended)
{
    int r = 0;
    if (extended) {
        // An extended identifier is spread over 0x27 to 0x2A, lowest byte first.
        for (uint16_t k = 0; k < 4; ++k)
            r |= put(t, static_cast<uint16_t>(0x27 + k), static_cast<uint8_t>(id >> (8 * k)));
    } else {
        // A standard identifier sits left-aligned in the upper two registers: the low six bits in
        // bits 7 to 2 of 0x29, the rest in 0x2A. Identifier 0x123 gives 0x8C and 0x04.
        r |= put(t, 0x29, static_cast<uint8_t>((id * 4) & 0xFF));
        r |= put(t, 0x2A, static_cast<uint8_t>(id >> 6));
    }
    // Bit 7 selects the extended format; the data length and the data-ignore bit in the same
    // register are kept from the shadow.
    r |= put(t, FRAME_CTRL, static_cast<uint8_t>((shadow(t, FRAME_CTRL) & 0x7F) | (extended ? 0x80 : 0)));
    if (checked(t, r) == 0) {
        t->pn->id = id;
        t->pn->extended = extended ? 1 : 0;
    }
    return r;
}

int zktja1145_setIdentifierMask(zktja1145 *t, uint32_t mask)
{
    int r = 0;
    // The layout follows the format stored by the last successful zktja1145_setIdentifier, so
    // changing the format calls for setting the mask again.
    if (t->pn->extended) {
        for (uint16_t k = 0; k < 4; ++k)
            r |= put(t, static_cast<uint16_t>(0x2B + k), static_cast<uint8_t>(mask >> (8 * k)));
    } else {
        r |= put(t, 0x2D, static_cast<uint8_t>((mask * 4) & 0xFF));
        r |= put(t, 0x2E, static_cast<uint8_t>(mask >> 6));
    }
    if (checked(t, r) == 0)
        t->pn->idMask = mask;
    return r;
}

int zktja1145_setDataLen(zktja1145 *t, uint16_t length)
{
    const uint8_t n = static_cast<uint8_t>(length > 8 ? 8 : length);
    // The register takes at most 8 in its low four bits, while pn->dataLen keeps the length as
    // given; zktja1145_setDataMask limits it again.
    const int r = checked(t, put(t, FRAME_CTRL, static_cast<uint8_t>((shadow(t, FRAME_CTRL) & 0xF0) | n)));
    if (r == 0)
        t->pn->dataLen = length;
    return r;
}

int zktja1145_setDataMask(zktja1145 *t, const uint8_t *data)
{
    // the eight data mask registers end at 0x6F: a longer setting writes eight
    const uint16_t n = t->pn->dataLen > 8 ? 8 : t->pn->dataLen;
    int r = 0;
    // The bytes are right-aligned against 0x6F: with n = 3 they go to 0x6D, 0x6E and 0x6F. The
    // caller's array must hold n bytes; a length of 0 writes nothing.
    for (uint16_t k = 0; k < n; ++k)
        r |= put(t, static_cast<uint16_t>(0x70 - n + k), data[k]);
    return checked(t, r);
}

int zktja1145_setDataIgnore(zktja1145 *t, uint16_t ignore)
{
    // The sense is inverted: bit 6 is set when the data is to be compared, that is when ignore is
    // 0.
    const uint8_t v = static_cast<uint8_t>((shadow(t, FRAME_CTRL) & 0xBF) | (ignore == 0 ? 0x40 : 0));
    const int r = checked(t, put(t, FRAME_CTRL, v));
    if (r == 0)
        t->pn->dataIgnore = ignore;
    return r;
}

namespace {

int can_ctrl(zktja1145 *t, uint8_t value, int enabled)
{
    const int r = checked(t, put(t, CAN_CTRL, value));
    // A negative value for enabled leaves pnEnabled as it was; otherwise it changes only once the
    // register write has succeeded.
    if (r == 0 && enabled >= 0)
        t->pn->pnEnabled = static_cast<uint16_t>(enabled);
    return r;
}

}  // namespace

// Sets bits 4 to 6 together and keeps the CAN mode in bits 1 and 0: 0x42 becomes 0x72.
// zktja1145_disablePN clears just bits 4 and 5, which brings 0x72 back to 0x42.
int zktja1145_enablePN(zktja1145 *t) { return can_ctrl(t, static_cast<uint8_t>((shadow(t, CAN_CTRL) & 0x8F) | 0x70), 1); }
int zktja1145_disablePN(zktja1145 *t) { return can_ctrl(t, static_cast<uint8_t>(shadow(t, CAN_CTRL) & 0xCF), 0); }
int zktja1145_setValidPNCfg(zktja1145 *t) { return can_ctrl(t, static_cast<uint8_t>(shadow(t, CAN_CTRL) | 0x20), 1); }
int zktja1145_setInvalidPNCfg(zktja1145 *t) { return can_ctrl(t, static_cast<uint8_t>(shadow(t, CAN_CTRL) & 0xDF), 0); }

int zktja1145_getPNCfg(zktja1145 *t)
{
    // Answers from the shadow without SPI traffic. A set bit updates pnEnabled, a clear one leaves
    // it alone.
    const int valid = (shadow(t, CAN_CTRL) >> 5) & 1;
    if (valid)
        t->pn->pnEnabled = 1;
    return valid;
}

int zktja1145_setCanActive(zktja1145 *t)
{
    const int r = checked(t, put(t, CAN_CTRL, static_cast<uint8_t>((shadow(t, CAN_CTRL) & 0xFC) | 2)));
    // An error recorded earlier blocks the step to ready: the register is written, but status and
    // canMode stay until zktja1145_setDeviceReady lifts the error.
    if (r == 0 && t->status != 1) {
        t->status = 2;
        t->canMode = 3;
    }
    return r;
}

int zktja1145_setAutoWupMode(zktja1145 *t, uint16_t mode)
{
    const int r = checked(t, put(t, MEM0, static_cast<uint8_t>((shadow(t, MEM0) & 0xFE) | (mode & 1))));
    if (r == 0)
        t->pn->autoWupMode = mode;
    return r;
}

int zktja1145_getAutoWupMode(zktja1145 *t, uint16_t *mode)
{
    uint16_t v = 0;
    const int r = zktja1145_getRegister(t, MEM0, &v);
    if (r != 0) {
        t->status = 1;
        *mode = 0;
        return r;
    }
    // The whole byte is taken over, so later changes to this register build on what the chip
    // really holds.
    shadow(t, MEM0) = static_cast<uint8_t>(v);
    t->pn->autoWupMode = *mode = bit(v, 0);
    return 0;
}

int zktja1145_setWupFlag(zktja1145 *t) { return checked(t, put(t, MEM1, static_cast<uint8_t>((shadow(t, MEM1) & 0xFE) | 1))); }
int zktja1145_resetWupFlag(zktja1145 *t) { return checked(t, put(t, MEM1, static_cast<uint8_t>(shadow(t, MEM1) & 0xFE))); }

int zktja1145_getWupFlag(zktja1145 *t)
{
    uint16_t v = 0;
    // A failed read looks the same as a clear flag and does not mark the transceiver in error.
    if (zktja1145_getRegister(t, MEM1, &v) != 0)
        return 0;
    shadow(t, MEM1) = static_cast<uint8_t>(v);
    return bit(v, 0);
}

int zktja1145_disableWupEvent(zktja1145 *t)
{
    return put(t, TRCV_EVENT_EN, static_cast<uint8_t>(shadow(t, TRCV_EVENT_EN) & 0xFE));
}

int zktja1145_wasAwakened(zktja1145 *t)
{
    uint16_t e = 0;
    int r = zktja1145_getRegister(t, TRCV_EVENT, &e);
    bool woken = false;
    if (r == 0 && (e & 1)) {
        // The event alone is not enough: the flag that zktja1145_setMode stores in the chip before
        // standby or sleep must be set too. This tells a wake-up from such a mode apart from an
        // event seen while running.
        if (zktja1145_getWupFlag(t)) {
            // Remembered because the event bit is cleared below; zktja1145_getWakeupStatus can
            // still report the wake-up afterwards, once.
            t->awakened = 1;
            woken = true;
            r |= zktja1145_resetWupFlag(t);
        }
        r |= zktja1145_setRegister(t, TRCV_EVENT, 1);
    }
    if (r != 0) {
        t->status = 1;
        return 0;
    }
    return woken ? 1 : 0;
}

int zktja1145_getWakeupStatus(zktja1145 *t, uint16_t *bits)
{
    *bits = 0;
    uint16_t s = 0, e = 0;
    int r = zktja1145_getRegister(t, SYS_EVENT, &s);
    // Event bits are cleared by writing ones. Writing back just the value read leaves alone an
    // event that arrives between the read and the write.
    r |= zktja1145_setRegister(t, SYS_EVENT, s);
    r |= zktja1145_getRegister(t, TRCV_EVENT, &e);
    if (e & 1)
        r |= zktja1145_disableWupEvent(t);
    r |= zktja1145_setRegister(t, TRCV_EVENT, e);
    bool can_wake = e & 1;
    // Falls back on the wake-up that zktja1145_wasAwakened noted, and uses it up so that it is
    // reported a single time.
    if (!can_wake && t->awakened) {
        t->awakened = 0;
        can_wake = true;
    }
    // On success bit 0 is system event bit 4, bit 1 the CAN wake-up and bit 2 transceiver event
    // bit 5. With s = 0x10 and e = 0x01 the result is 3.
    if (r != 0)
        return r;
    *bits = static_cast<uint16_t>(bit(s, 4) | (can_wake ? 2 : 0) | bit(e, 5) << 2);
    return 0;
}

namespace {

// Wake-up flag reset, mode control normal, CAN active; the mode follows only
// when all three succeeded. The normal-mode entry also disables the CAN
// wake-up event there (its result not used).
int enter_normal(zktja1145 *t, bool disable_wake_event)
{
    int r = zktja1145_resetWupFlag(t);
    r |= put(t, MODE_CTRL, 7);
    r |= zktja1145_setCanActive(t);
    if (r) {
        t->status = 1;
        return r;
    }
    t->mode = 1;
    if (disable_wake_event)
        (void)zktja1145_disableWupEvent(t);
    shadow(t, MODE_CTRL) = 7;
    return 0;
}

}  // namespace

int zktja1145_setMode(zktja1145 *t, uint32_t mode)
{
    int r = 0;
    switch (mode) {
    case 1:
        // The first accesses still run at the slow rate that sleep may have left; the rate is
        // raised after the chip has been told to enter normal mode.
        r = enter_normal(t, false);
        r |= raise_spi_rate(t);
        r |= zktja1145_disableWupEvent(t);
        return r;
    case 2:
    case 3: {
        // Listen-only left 3 in the CAN mode bits, so they go back to active before the chip
        // leaves normal mode.
        if (t->mode == 5)
            r |= zktja1145_setCanActive(t);
        const int en = put(t, TRCV_EVENT_EN, 1);
        r |= en;
        // Old events are cleared after the wake-up event is enabled and before the mode changes,
        // so that a leftover does not count as a fresh wake-up.
        r |= zktja1145_setRegister(t, SYS_EVENT, 0x10);
        r |= zktja1145_setRegister(t, TRCV_EVENT, 0x33);
        r |= zktja1145_setRegister(t, WAKE_EVENT, 3);
        r |= zktja1145_setWupFlag(t);
        const uint8_t mc = mode == 2 ? 4 : 1;
        r |= put(t, MODE_CTRL, mc);
        if (r) {
            // A failed sleep request returns here and keeps the SPI rate; a failed standby request
            // still goes on to raise it.
            t->status = 1;
            if (mode == 3)
                return r;
        } else {
            t->mode = mode;
            shadow(t, MODE_CTRL) = mc;
        }
        if (mode == 2) {
            r |= raise_spi_rate(t);
        } else {
            r |= zkcanspi_setBaudRate(t->spi, 1000000);
            zkcanfd7310_busy_wait(5e-6);
        }
        return r;
    }
    case 5:
        r |= zktja1145_resetWupFlag(t);
        r |= put(t, MODE_CTRL, 7);
        if (r)
            t->status = 1;
        else
            shadow(t, MODE_CTRL) = 7;
        r |= raise_spi_rate(t);
        {
            // Listen-only is normal mode with 3 in the CAN mode bits, so it needs both registers.
            // The mode fields change only if every step so far succeeded.
            const int c = put(t, CAN_CTRL, static_cast<uint8_t>((shadow(t, CAN_CTRL) & 0xFC) | 3));
            if (c)
                t->status = 1;
            r |= c;
        }
        if (r == 0) {
            t->canMode = 4;
            t->mode = 5;
        }
        r |= zktja1145_disableWupEvent(t);
        return r;
    // Other values, including 0 and 4, change nothing and count as success.
    default:
        return 0;
    }
}

// The bitwise or makes both calls run even if one of them fails, where a logical or could skip the
// second.
int zktja1145_setNormalMode(zktja1145 *t) { return enter_normal(t, true) | raise_spi_rate(t); }

int zktja1145_getTransceiverStatus(zktja1145 *t, uint16_t *status)
{
    uint16_t mc = 0, ms = 0, ts = 0;
    int r = zktja1145_getRegister(t, MODE_CTRL, &mc);
    r |= zktja1145_getRegister(t, MAIN_STATUS, &ms);
    r |= zktja1145_getRegister(t, TRCV_STATUS, &ts);
    if (r) {
        t->status = 1;
        *status = 0;
        return r;
    }
    // The CAN mode comes from the shadow, the rest from the chip. Normal mode is split into 6 for
    // listen-only, 5 when main status bit 6 is set and 7 otherwise. With CAN mode 2 and only bit 7
    // set in the transceiver status, the result is 7 + 16 + 32 = 0x37.
    const uint16_t can_mode = shadow(t, CAN_CTRL) & 3;
    uint16_t code = 0;
    switch (mc & 7) {
    case 1: code = 1; break;
    case 4: code = 4; break;
    case 7: code = can_mode == 3 ? 6 : (bit(ms, 6) ? 5 : 7); break;
    default: code = 0; break;
    }
    *status = static_cast<uint16_t>(code | can_mode << 3 | bit(ts, 7) << 5 | bit(ms, 5) << 6 | bit(ms, 6) << 7 |
                                    bit(ts, 6) << 8 | bit(ts, 5) << 9 | bit(ts, 1) << 10 | bit(ts, 0) << 11);
    return 0;
}

int zktja1145_getMainStatusReg(zktja1145 *t, uint16_t *v) { return zktja1145_getRegister(t, MAIN_STATUS, v); }
int zktja1145_getTrcvStatusReg(zktja1145 *t, uint16_t *v) { return zktja1145_getRegister(t, TRCV_STATUS, v); }
int zktja1145_getSystemEventStatusReg(zktja1145 *t, uint16_t *v) { return zktja1145_getRegister(t, SYS_EVENT, v); }

int zktja1145_getCanCtrlReg(zktja1145 *t, uint16_t *v)
{
    *v = shadow(t, CAN_CTRL);
    return 0;
}

uint16_t zktja1145_getDeviceId(zktja1145 *t) { return t->deviceId; }
uint32_t zktja1145_getInitStatus(zktja1145 *t) { return t->status; }
uint32_t zktja1145_getMode(zktja1145 *t) { return t->mode; }
uint32_t zktja1145_getCanMode(zktja1145 *t) { return t->canMode; }
void zktja1145_setDeviceReady(zktja1145 *t) { t->status = 2; }

int zktja1145_getRegisterDump(zktja1145 *t, uint16_t dump[36])
{
    // dump[k] belongs to regs[k], so dump[8] is register 0x20. The values are read from the chip
    // and the shadows stay as they are.
    static const uint8_t regs[36] = {0x01, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x20, 0x22, 0x23, 0x26,
                                     0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x4B, 0x4C, 0x60,
                                     0x61, 0x63, 0x64, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x7E};
    int r = 0;
    for (unsigned k = 0; k < 36; ++k)
        r = zktja1145_getRegister(t, regs[k], &dump[k]);
    return checked(t, r);
}

int zktja1145_loadShadowRegs(zktja1145 *t)
{
    int r = 0;
    for (unsigned k = 0; k < ZKTJA_SHADOWS; ++k) {
        uint16_t v = 0;
        r = zktja1145_getRegister(t, SHADOWED[k], &v);
        // A register that cannot be read keeps its old shadow.
        if (r == 0)
            t->shadow[k] = static_cast<uint8_t>(v);
    }
    return checked(t, r);
}

int zktja1145_testSpi(zktja1145 *t)
{
    for (uint16_t pattern = 0; pattern < 20; ++pattern) {
        for (uint16_t reg = 0x06; reg <= 0x09; ++reg) {
            uint16_t v = 0;
            // These writes bypass put: after a full run the four registers hold 19 while their
            // shadows keep the earlier values, until zktja1145_loadShadowRegs brings them in line.
            if (zktja1145_setRegister(t, reg, pattern) != 0 || zktja1145_getRegister(t, reg, &v) != 0 || v != pattern)
                return -1;
        }
    }
    uint16_t s = 0;
    if (zktja1145_getRegister(t, SYS_EVENT, &s) != 0 || (s & 0x2))
        return -1;
    return 0;
}

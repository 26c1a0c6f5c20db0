// The CAN FD module's receive and transmit windows: buffer and filter set-up,
// one frame out, one frame in, and the DLC <-> length rule.
#include "can/zk8615.h"
#include "can/zkcanprint.h"
#include "host/msg.h"

namespace {

// Indexed by the four-bit DLC. The values rise without a break, and Zk8615_lengthToDlc relies on
// that to find the smallest length that fits.
constexpr uint8_t FD_LENGTH[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

}  // namespace

// Only the low four bits of dlc count. DLC 13 means 32 bytes with fdf and 8 without, as classic
// codes above 8 all stand for 8.
uint32_t Zk8615_dlcToLength(uint32_t dlc, bool fdf)
{
    dlc &= 0xF;
    return fdf ? FD_LENGTH[dlc] : (dlc > 8 ? 8 : dlc);
}

// Rounds a length up to one a DLC can express and puts that length in bytes. With fdf, 13 passes
// over 12 and stops at 16: the result is DLC 10 and bytes is 16. On -1, bytes is left unwritten.
int Zk8615_lengthToDlc(uint32_t length, bool fdf, uint32_t *bytes)
{
    if (!fdf) {
        // Classic lengths 9 to 15 are cut to 8; only 16 and above are refused.
        if (length >= 16)
            return -1;
        *bytes = length > 8 ? 8 : length;
        return static_cast<int>(*bytes);
    }
    for (uint32_t dlc = 0; dlc < 16; ++dlc) {
        if (FD_LENGTH[dlc] >= length) {
            *bytes = FD_LENGTH[dlc];
            return static_cast<int>(dlc);
        }
    }
    return -1;
}

int Zk8615_configureRx(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configureRx");
    // Three register pairs, 8 apart. The second words of the last two, 0x190C and 0x1914, are the
    // ones reception() rewrites later.
    for (uint16_t f = 0; f < 3; ++f) {
        Zk8615_write32(c, static_cast<uint16_t>(0x1900 + 8 * f), 0);
        Zk8615_write32(c, static_cast<uint16_t>(0x1904 + 8 * f), 0x80000000u);
    }
    // Bit 7 is pulsed: the first write carries bits 1 and 7, the second drops bit 7 again while
    // bit 1 stays in the image.
    c->rxCfgImage |= 0x82;
    Zk8615_write32(c, 0x1800, c->rxCfgImage);
    c->rxCfgImage &= ~0x80u;
    Zk8615_write32(c, 0x1800, c->rxCfgImage);
    return 0;
}

int Zk8615_configureTx(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configureTx");
    c->txCfgImage |= 0x2;
    Zk8615_write(c, 0x1000, static_cast<uint16_t>(c->txCfgImage));
    return 0;
}

namespace {

int reception(Zk8615Ch *c, uint32_t control)
{
    Zk8615_write32(c, 0x190C, control);
    Zk8615_write32(c, 0x1914, control);
    return 0;
}

}  // namespace

int Zk8615_enableMessageReception(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_enableMessageReception");
    return reception(c, 0x80000000u);
}

int Zk8615_disableMessageReception(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_disableMessageReception");
    return reception(c, 0);
}

int Zk8615_enableAllInterrupts(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_enableAllInterrupts");
    c->intEnImage |= 0x4480;
    Zk8615_write32(c, 0x110, c->intEnImage);
    return 0;
}

int Zk8615_transmitMsg(Zk8615Ch *c, Zk8615TxMsg *m)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_transmitMsg");
    ZK8615_NULL_CHECK(m, "pMsg", "Zk8615_transmitMsg");
    // A zero time leaves both time registers as they were; the timed flag travels separately, in
    // bit 7 of the control word.
    if (m->timeLow || m->timeHigh) {
        Zk8615_write32(c, 0x1020, m->timeLow);
        Zk8615_write32(c, 0x1024, m->timeHigh);
    }
    uint32_t bytes = 0;
    const int dlc = Zk8615_lengthToDlc(m->length, m->fdf, &bytes);
    if (dlc < 0) {
        msg_warning_printf(45, 68, "%s: Wrong DLC=0x%x detected for board=0x%02x channel=%d.", g_Zk8615DefaultDescriptor,
                           m->length, static_cast<unsigned>(c->moduleIndex), static_cast<int>(c->channel));
        return 68;
    }
    // DLC in bits 0-3, flags above it: DLC 9 with fdf and brs gives 0x69.
    Zk8615_write(c, 0x102A,
                 static_cast<uint16_t>(dlc | (m->rtr & 1) << 4 | (m->fdf & 1) << 5 | (m->brs & 1) << 6 |
                                       (m->timed & 1) << 7));
    Zk8615_write32(c, 0x102C, (m->id & 0x1FFFFFFFu) | static_cast<uint32_t>(m->ide & 1) << 29);
    // Padding goes into the caller's own message, so data must have room for the rounded length:
    // an FD length of 13 sets data[13] to data[15] to 0xFF.
    if (!m->rtr && m->length != 0) {
        for (uint32_t b = m->length; b < bytes; ++b)
            m->data[b] = 0xFF;
        // The first byte lands in the lowest bits. Six bytes make two words, the second with its
        // upper half zero.
        for (uint32_t k = 0; 4 * k < bytes; ++k) {
            uint32_t w = 0;
            for (uint32_t b = 0; b < 4 && 4 * k + b < bytes; ++b)
                w |= static_cast<uint32_t>(m->data[4 * k + b]) << (8 * b);
            Zk8615_write32(c, static_cast<uint16_t>(0x1030 + 4 * k), w);
        }
    }
    // Comes last, once control, identifier and data are in their registers; a refused length
    // returns before reaching it.
    Zk8615_write(c, 0x1070, 0x8000);
    return 0;
}

int Zk8615_receiveMsg(Zk8615Ch *c, Zk8615RxMsg *m, int readHigh)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_receiveMsg");
    // time (high word only when asked), control, identifier: one read of
    // the registers in their order
    uint32_t head[4] = {};
    // Without readHigh the read starts one register later and fills head[1] to head[3], so the
    // indexes below hold either way. timeHigh then keeps its old value.
    const uint32_t from = readHigh ? 0 : 1;
    Zk8615_read32s(c, static_cast<uint16_t>(0x1820 + 4 * from), 4 - from, head + from);
    if (readHigh)
        m->timeHigh = head[0];
    m->timeLow = head[1];
    const uint32_t ctl = head[2], id = head[3];
    m->rtr = (ctl >> 4) & 1;
    m->fdf = (ctl >> 5) & 1;
    m->brs = (ctl >> 6) & 1;
    m->esi = (ctl >> 7) & 1;
    m->own = (ctl >> 8) & 1;
    m->source = (ctl >> 12) & 0xF;
    m->id = id & 0x1FFFFFFFu;
    m->ide = (id >> 29) & 1;
    // Needs fdf decoded first, since the same DLC gives different lengths.
    m->length = Zk8615_dlcToLength(ctl & 0xF, m->fdf);
    if (!m->rtr) {
        // the data words the length covers; length 0: one read, nothing stored
        const uint32_t words = m->length ? (m->length + 3) / 4 : 1;
        uint32_t w[16];
        Zk8615_read32s(c, 0x1830, words, w);
        // The last word is zero-filled past the length: with 6 bytes, data[4] and data[5] are
        // stored and data[6] and data[7] become 0.
        for (uint32_t k = 0; k < words; ++k) {
            if (4 * k + 4 <= m->length) {  // a whole word of data: no per-byte tests
                for (uint32_t b = 0; b < 4; ++b)
                    m->data[4 * k + b] = static_cast<uint8_t>(w[k] >> (8 * b));
            } else {
                for (uint32_t b = 0; b < 4 && m->length; ++b)
                    m->data[4 * k + b] = 4 * k + b < m->length ? static_cast<uint8_t>(w[k] >> (8 * b)) : 0;
            }
        }
    }
    // Written after the last register read, for remote frames as well, whose data stays untouched.
    Zk8615_write(c, 0x1870, 1);
    return 0;
}

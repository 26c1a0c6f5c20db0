// Bit timing of the CAN FD module: the prescaler/segment search, the two
// register layouts (ISO CAN FD and the others), the CAN FD and ISO feature bits
// and the transmitter delay compensation.
#include <cmath>

#include "can/zk8615.h"
#include "can/zkcanprint.h"

namespace {

// The limits apply to real values, the masks to the stored codes. They fit together: a segment 1
// of 256 is stored as 255, which just fills the mask 0xFF. prescaler_bound itself is excluded from
// the search.
struct btr_layout {
    uint32_t prescaler_bound, max_quanta, max_segment, max_sjw;
    uint16_t mask_pseg2, mask_tseg1, mask_brp, mask_sjw;
    unsigned sjw_shift;
};
// The prescaler code takes 9 bits from bit 16 here and 12 bits in the other layout, which is why
// the jump width starts at bit 25 or bit 28.
constexpr btr_layout ISO{512, 384, 256, 128, 0xFF, 0xFF, 0x1FF, 0x7F, 25};
constexpr btr_layout OTHER{4096, 96, 64, 16, 0x3F, 0x3F, 0xFFF, 0xF, 28};

// Every value but 4 selects the second layout, including 0 for a feature not yet set.
const btr_layout &layout(int32_t iso) { return iso == 4 ? ISO : OTHER; }

// For the ISO layout, the codes Pseg2 14, Tseg1 62, Brp 2 and Sjw 14 make 0x1C023E0E.
uint32_t btr_value(const Zk8615Btr &b, const btr_layout &l)
{
    return (b.Pseg2 & l.mask_pseg2) | (b.Tseg1 & l.mask_tseg1) << 8 | static_cast<uint32_t>(b.Brp & l.mask_brp) << 16 |
           static_cast<uint32_t>(b.Sjw & l.mask_sjw) << l.sjw_shift;
}

// Stores the masked codes and writes the register.
void set_btr(Zk8615Ch *c, Zk8615Btr *image, const Zk8615Btr &btr, uint16_t offset)
{
    // The layout follows isoFeature at the time of the write, so the ISO feature must be chosen
    // before the timing is set.
    const btr_layout &l = layout(c->isoFeature);
    image->Pseg2 = btr.Pseg2 & l.mask_pseg2;
    image->Tseg1 = btr.Tseg1 & l.mask_tseg1;
    image->Brp = btr.Brp & l.mask_brp;
    image->Sjw = btr.Sjw & l.mask_sjw;
    image->clock = btr.clock;
    // built from the masked codes: a code too wide for its field must not
    // spill into its neighbour
    Zk8615_write32(c, offset, btr_value(*image, l));
}

// Decodes the register itself, not the image, and returns the raw codes without their offsets.
void get_btr(Zk8615Ch *c, uint16_t offset, uint16_t *pseg2, uint16_t *tseg1, uint16_t *brp, uint16_t *sjw)
{
    const btr_layout &l = layout(c->isoFeature);
    uint32_t v = 0;
    Zk8615_read32(c, offset, &v);
    *pseg2 = static_cast<uint16_t>(v & l.mask_pseg2);
    *tseg1 = static_cast<uint16_t>((v >> 8) & l.mask_tseg1);
    *brp = static_cast<uint16_t>((v >> 16) & l.mask_brp);
    *sjw = static_cast<uint16_t>((v >> l.sjw_shift) & l.mask_sjw);
}

// A percentage outside 50 to 95, including an unset 0, is replaced by 80.
uint32_t sample_point_or_default(uint32_t sp) { return sp < 50 || sp > 95 ? 80 : sp; }

// Undoes the code offsets: one sync quantum, Tseg1 + 1 and Pseg2 + 2 add up to the 4. Codes 62, 14
// and 2 at 160 MHz give 80 quanta, 500000 bit/s and 64 / 80 = 80 percent. The percentage is
// truncated. A zeroed record yields rate 0 without a division by zero.
void phase_rates(const Zk8615Btr &b, uint32_t *baud, int32_t *sp)
{
    const uint32_t n = b.Pseg2 + b.Tseg1 + 4u;
    *baud = b.clock / ((b.Brp + 2u) * n);
    *sp = static_cast<int32_t>((b.Tseg1 + 2u) / static_cast<double>(n) * 100.0);
}

// Search, keeping the previous timing when no prescaler qualifies.
uint32_t configure_phase(Zk8615Ch *c, uint32_t baud, uint32_t sp, uint32_t first, bool data)
{
    Zk8615Btr btr{};
    const uint32_t p = Zk8615_calcBitTiming(c->clock, baud, sp, &btr, c->isoFeature, first);
    if (p == 0) {
        ZKCAN_WARNING(data ? "Zk8615_configDataPhaseBaudRate" : "Zk8615_configBaudRate", 142,
                      "%s: No bit timing found for %u bit/s at %u Hz; the previous timing is kept.",
                      g_Zk8615DefaultDescriptor, baud, c->clock);
        return 0;
    }
    if (data)
        ZK8615_setData_BTR(c, btr);
    else
        ZK8615_setArbi_BTR(c, btr);
    return p;
}

}  // namespace

uint32_t Zk8615_calcBitTiming(uint32_t clock, uint32_t baudrate, uint32_t samplePoint, Zk8615Btr *btr,
                              int32_t isoFeature, uint32_t firstPrescaler)
{
    // Tries each prescaler from the first allowed one and keeps the one with the smallest relative
    // rate error. At 160 MHz, 500000 bit/s, 80 percent and a first prescaler of 4, the bit has 80
    // quanta, split 1 + 63 + 16, and the error is 0. Returns the chosen prescaler, or 0 if none
    // fits.
    const btr_layout &l = layout(isoFeature);
    if (baudrate == 0 || clock == 0)
        return 0;  // no rate to search for
    // A rate that is off by half or more is not accepted. The later comparison is strict, so among
    // equal errors the smallest prescaler wins.
    double best_err = 0.5;
    uint32_t best_p = 0, best_t1 = 0, best_t2 = 0;
    // The prescaler's code is p - 2: a smaller one has no code.
    for (uint32_t p = firstPrescaler < 2 ? 2 : firstPrescaler; p < l.prescaler_bound; ++p) {
        // Quanta per bit, rounded to the nearest whole number by the added 0.5.
        const double nq = (1.0 / baudrate) / ((1.0 / clock) * p) + 0.5;
        if (!(nq < 4294967296.0))
            continue;
        const uint32_t n = static_cast<uint32_t>(nq);
        // The quanta only shrink as the prescaler grows, so no later one can fit. Too many quanta,
        // by contrast, merely call for a larger prescaler.
        if (n < 6)
            break;
        if (n > l.max_quanta)
            continue;
        // the sample point's quantum rounded half up, one rounding
        const int64_t t1 = static_cast<int64_t>(std::fma(static_cast<double>(n), samplePoint / 100.0, 0.5) - 1.0);
        // What remains after segment 1 and the single sync quantum. It must be at least 2, because
        // its code is the value minus 2.
        const int64_t t2 = static_cast<int64_t>(n) - t1 - 1;
        if (t1 < 1 || t1 > static_cast<int64_t>(l.max_segment) || t2 < 2 || t2 > static_cast<int64_t>(l.max_segment))
            continue;
        // The rate this setting really produces; it can differ from the wanted one because the
        // quanta were rounded.
        const uint32_t r = clock / (p * n);
        if (r == 0)
            continue;
        const double e = std::fabs(static_cast<double>(baudrate) - static_cast<double>(r)) / r;
        if (e < best_err) {
            best_err = e;
            best_p = p;
            best_t1 = static_cast<uint32_t>(t1);
            best_t2 = static_cast<uint32_t>(t2);
        }
    }
    if (best_p == 0)
        return 0;  // the record keeps what it held
    // The jump width is one quantum less than segment 2, up to the layout's limit.
    uint32_t sjw = best_t2 - 1;
    if (sjw > l.max_sjw)
        sjw = l.max_sjw;
    if (sjw < 1)
        sjw = 1;
    btr->Pseg2 = static_cast<uint16_t>(best_t2 - 2);
    btr->Tseg1 = static_cast<uint16_t>(best_t1 - 1);
    btr->Brp = static_cast<uint16_t>(best_p - 2);
    btr->Sjw = static_cast<uint16_t>(sjw - 1);
    btr->clock = clock;
    return best_p;
}

int Zk8615_configSamplePoint(Zk8615Ch *c, uint32_t sp)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configSamplePoint");
    // Sets both phases, so a separate data-phase sample point must be set after this call. The
    // range is checked only when a rate is configured.
    c->arbiSamplePoint = c->dataSamplePoint = sp & 0xFF;
    return 0;
}

int Zk8615_configDataPhaseSamplePoint(Zk8615Ch *c, uint32_t sp)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configDataPhaseSamplePoint");
    c->dataSamplePoint = sp & 0xFF;
    return 0;
}

// Returns the prescaler, with 0 meaning failure. The record must not be null.
uint32_t Zk8615_configBaudRate(Zk8615Ch *c, uint32_t baudrate, uint32_t firstPrescaler)
{
    c->arbiSamplePoint = sample_point_or_default(c->arbiSamplePoint);
    // The search uses c->clock, so the clock is brought back to 160 MHz first. The data-phase
    // function does not do this itself, so the arbitration rate is configured before it.
    if (c->clock != 160000000) {
        ZkPll_ICS307_setOutputFrequency(c->pll, 160000000);
        c->clock = 160000000;
    }
    return configure_phase(c, baudrate, c->arbiSamplePoint, firstPrescaler, false);
}

// Here 0 means success and 142 failure, the opposite sense to Zk8615_configBaudRate.
int Zk8615_configDataPhaseBaudRate(Zk8615Ch *c, uint32_t baudrate, uint32_t firstPrescaler)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_configDataPhaseBaudRate");
    c->dataSamplePoint = sample_point_or_default(c->dataSamplePoint);
    return configure_phase(c, baudrate, c->dataSamplePoint, firstPrescaler, true) ? 0 : 142;
}

int ZK8615_setBusTimings(Zk8615Ch *c, uint32_t arbiBaud, uint32_t dataBaud, uint32_t arbiSp, uint32_t dataSp)
{
    ZK8615_NULL_CHECK(c, "pCh", "ZK8615_setBusTimings");
    Zk8615_configSamplePoint(c, arbiSp);
    Zk8615_configDataPhaseSamplePoint(c, dataSp);
    // For this one combination both searches start at prescaler 4, although 2 would also divide
    // evenly. The phases then share prescaler 4, with 80 and 20 quanta per bit.
    const uint32_t first = arbiBaud == 500000 && dataBaud == 2000000 && arbiSp == 80 && dataSp == 80 ? 4 : 2;
    const bool arbi = Zk8615_configBaudRate(c, arbiBaud, first) != 0;
    // Runs even if the arbitration search failed, so one phase may change while the other keeps
    // its old timing.
    const bool data = Zk8615_configDataPhaseBaudRate(c, dataBaud, first) == 0;
    return arbi && data ? 0 : 142;  // the search failed: the previous timing stands
}

int ZK8615_getBusTimings(Zk8615Ch *c, uint32_t *arbiBaud, uint32_t *dataBaud, int32_t *arbiSp, int32_t *dataSp)
{
    ZK8615_NULL_CHECK(c, "pCh", "ZK8615_getBusTimings");
    // Works from the stored codes and the clock saved with them, without a register access.
    phase_rates(c->arbiBtr, arbiBaud, arbiSp);
    phase_rates(c->dataBtr, dataBaud, dataSp);
    return 0;
}

int ZK8615_setArbi_BTR(Zk8615Ch *c, Zk8615Btr btr)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_setArbi_BTR");
    set_btr(c, &c->arbiBtr, btr, 0x114);
    return 0;
}

int ZK8615_setData_BTR(Zk8615Ch *c, Zk8615Btr btr)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_setData_BTR");
    set_btr(c, &c->dataBtr, btr, 0x118);
    // The delay offset is computed from dataBtr, so it must follow the update of that record.
    Zk8615_serviceTransmitterLoopDelay(c);
    return 0;
}

int ZK8615_getArbi_BTR(Zk8615Ch *c, uint16_t *pseg2, uint16_t *tseg1, uint16_t *brp, uint16_t *sjw)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_getArbi_BTR");
    get_btr(c, 0x114, pseg2, tseg1, brp, sjw);
    return 0;
}

int ZK8615_getData_BTR(Zk8615Ch *c, uint16_t *pseg2, uint16_t *tseg1, uint16_t *brp, uint16_t *sjw)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_getData_BTR");
    get_btr(c, 0x118, pseg2, tseg1, brp, sjw);
    return 0;
}

int ZK8615_setCanFdFeature(Zk8615Ch *c, int32_t feature)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_setCanFdFeature");
    if (feature == 1)
        c->ctrlImage &= static_cast<uint16_t>(~0x80u);
    else if (feature == 2)
        c->ctrlImage |= 0x80;
    // Rewrites the register for any feature value, but only 1 and 2 change the bit.
    Zk8615_write(c, 0x100, c->ctrlImage);
    c->canFdFeature = feature;
    return 0;
}

int ZK8615_setCanFdFeature_ISO(Zk8615Ch *c, int32_t feature)
{
    ZK8615_NULL_CHECK(c, "Ch", "ZK8615_setCanFdFeature_ISO");
    if (feature == 4)
        c->ctrlImage |= 0x1800;
    else
        c->ctrlImage &= static_cast<uint16_t>(~0x1800u);
    Zk8615_write(c, 0x100, c->ctrlImage);
    // Timing registers already written are not converted to the new layout, so the bit timing has
    // to be set again after a change.
    c->isoFeature = feature;
    return 0;
}

int Zk8615_getTransmitterDelay(Zk8615Ch *c, uint16_t *value)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getTransmitterDelay");
    Zk8615_read(c, 0x11C, value);
    c->tdcImage = (c->tdcImage & ~0xFFu) | (*value & 0xFFu);
    return 0;
}

int Zk8615_setTransmitterDelay(Zk8615Ch *c, uint32_t offset)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_setTransmitterDelay");
    // Bit 15 enables the compensation in the ISO case, with a 12-bit offset; otherwise it is bit
    // 8, with an 8-bit offset.
    const uint32_t v = c->isoFeature == 4 ? (offset & 0xFFFu) | 0x8000u : (offset & 0xFFu) | 0x100u;
    Zk8615_write(c, 0x11C, static_cast<uint16_t>(v));
    c->tdcImage = v;
    return 0;
}

int Zk8615_disableTransmitterDelay(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_disableTransmitterDelay");
    // Clears just the enable bit that belongs to the current layout; the offset stays in the
    // image.
    c->tdcImage &= c->isoFeature == 4 ? ~0x8000u : ~0x100u;
    Zk8615_write(c, 0x11C, static_cast<uint16_t>(c->tdcImage));
    return 0;
}

int Zk8615_getMeasuredTransmitterLoopDelay(Zk8615Ch *c, uint16_t *value)
{
    ZK8615_NULL_CHECK(c, "Ch", "Zk8615_getMeasuredTransmitterLoopDelay");
    // The measured delay is in the upper half, so the full register is read, and it replaces the
    // image.
    uint32_t v = 0;
    Zk8615_read32(c, 0x11C, &v);
    c->tdcImage = v;
    *value = static_cast<uint16_t>(v >> 16);
    return 0;
}

int Zk8615_serviceTransmitterLoopDelay(Zk8615Ch *c)
{
    ZK8615_NULL_CHECK(c, "pCh", "Zk8615_serviceTransmitterLoopDelay");
    // The offset is the length of segment 1 in clock ticks. For 2 Mbit/s with prescaler 4 and a
    // segment of 15 quanta it is 60, written as 0x803C in the ISO case and 0x13C otherwise.
    const uint32_t offset = ((c->dataBtr.Brp + 2u) * (c->dataBtr.Tseg1 + 1u)) & 0xFFFFu;
    return Zk8615_setTransmitterDelay(c, offset);
}

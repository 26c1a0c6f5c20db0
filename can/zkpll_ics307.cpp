/*
 * Works out the dividers with which a clock synthesiser makes a wanted frequency from its
 * reference, and loads them as a five-word bit image. A request picks an output divider, searches
 * a multiplier P and a reference divider Q so that output = reference x P / (Q x output divider),
 * checks them against the limits, packs the words and sends them through the owner's write
 * callback. The output divider choice is kept between requests, so a result can depend on earlier
 * ones; it is saved beforehand and put back when the load fails. Measuring is separate and
 * compares two readings of a counter.
 */
#include "can/zkpll_ics307.h"

#include <cmath>
#include <cstring>

#include "can/ip_tp1.h"
#include "can/zkcanfd7310.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/msg.h"
#include "platform/cpu.h"

namespace {

constexpr uint32_t ROWS = 20;
// Output dividers by frequency row, roughly halving as the frequency doubles. From row 6 up, a
// row's lowest frequency times its divider is above the 100 MHz VCO minimum: row 15 here gives
// 2^23 Hz x 20 = 168 MHz.
constexpr uint16_t T1_DIV[ROWS] = {8232, 8232, 8232, 8232, 8232, 8232, 8232, 5088, 2544, 1272,
                                   636,  318,  159,  79,   40,   20,   10,   5,    2,    2};
constexpr uint16_t T2_DIV[ROWS] = {8232, 8232, 8232, 8232, 8232, 8232, 8232, 6784, 3392, 1696,
                                   848,  424,  212,  106,  53,   26,   13,   6,    3,    2};
// Largest P and Q that fit their fields: P - 8 = 2047 fills 11 bits, and the code of Q, 4 x 2055 -
// 29 = 8191, fills 13.
constexpr uint32_t DIVIDER_LIMIT = 2055;
constexpr double TOLERANCE = 0.0005;

// A true modulo: the result lies in [0, m) also for negative a.
uint32_t mod(int64_t a, int64_t m) { return static_cast<uint32_t>(((a % m) + m) % m); }

// Q must be at least 1. The three ranges use different encodings: 2 gives 1, 3 gives -6 mod 64 =
// 58, and 25 gives 71.
uint32_t ref_code(uint32_t q)
{
    if (q <= 2)
        return q - 1;
    if (q <= 17)
        return mod(6 - 4 * static_cast<int64_t>(q), 64);
    return 4 * q - 29;
}

uint32_t od_code(uint32_t od)
{
    switch (od) {
    case 2: return 0;
    case 3: return 1;
    case 4: return 8;
    case 5: return 2;
    case 6: return 9;
    case 7: return 3;
    case 9: return 11;
    case 11: return 19;
    case 13: return 27;
    default: break;
    }
    if (od < 38)
        return mod(44 - 8 * static_cast<int64_t>(od), 256);
    // Larger dividers are halved s times until they are at most 1029, rounded, and coded with s
    // beside them. 2544 gives s = 2 and u = 636, so 8 + 5 + 32 + 64 x 315 = 20205; 8232 gives s =
    // 3 and u = 1029, which still fits 15 bits.
    uint32_t s = 0;
    while ((od >> s) > 1029)
        ++s;
    const uint32_t u = s == 0 ? od : (od + (1u << (s - 1))) >> s;
    return 8 * ((u & 1) ^ 1) + 5 + 16 * s + 64 * ((u >> 1) - 3);
}

// Values 4 to 35 are coded in pairs as an inverted 4-bit number, so 34 gives 1 here and 0 in
// od3_field. Bit 0 is clear only for values up to 3.
uint32_t od2_field(uint32_t d) { return d <= 3 ? 0x1E : 1 + 2 * (~((d >> 1) - 2) & 0xF); }
uint32_t od3_field(uint32_t d) { return d <= 3 ? 0xF : ~((d >> 1) - 2) & 0xF; }

uint32_t vco_limit(uint32_t od)
{
    if (od == 2)
        return 400000000;
    if (od == 3)
        return 600000000;
    if (od >= 38 && od <= 1029)
        return 570000000;
    return 730000000;
}

// The context pointer carries the channel number itself and is not dereferenced here; without a
// synthesiser the largest 32-bit number is printed.
unsigned channel_of(const ZkPllICS307 *pll)
{
    return pll ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(pll->context)) : 4294967295u;
}

void null_message(const char *operation, const ZkPllICS307 *pll, const char *parameter)
{
    msg_error_printf(16, 1, "%s on channel %u: Parameter %s was NULL.", operation, channel_of(pll), parameter);
}

}  // namespace

// ---- calculation ----

uint32_t ZKPll_ICS307_cfg_init(ZkPllICS307Cfg **state, uint32_t refFrequency)
{
    auto *s = static_cast<ZkPllICS307Cfg *>(hblib_malloc(sizeof(ZkPllICS307Cfg)));
    if (!s)
        return ZKPLL_ICS307_ERR_MEMORY;
    // Zeroing leaves row 0 and a window of 0..0, which no frequency above 0 matches, so the first
    // request has to choose a row.
    std::memset(s, 0, sizeof *s);
    s->refFrequency = refFrequency;
    s->table = 1;
    s->od2 = s->od3 = 34;
    s->swA = 1;
    s->icp = 4;
    s->rs = 2;
    s->swD = s->swE = s->swF = 1;
    *state = s;
    return 0;
}

void ZKPll_ICS307_cfg_deinit(ZkPllICS307Cfg *state)
{
    zk_int_guard lock;
    zkcan_free(state);  // made by hblib_malloc: freed by its twin
}

void ZKPll_ICS307_cfg_getFrequencyRange(uint32_t *lowest, uint32_t *highest)
{
    *lowest = ZKPLL_ICS307_MIN_HZ;
    *highest = ZKPLL_ICS307_MAX_HZ;
}

// Both tables have rows one octave wide, but row n of table 2 starts at 3/4 of the start of row n
// in table 1. The overlap lets a frequency near the edge of one row lie well inside a row of the
// other.
void ZkPll_ICS307_cfg_get_range_data(uint32_t table, uint32_t row, uint32_t *lowest, uint32_t *highest,
                                     uint32_t *divider)
{
    if (row > ROWS - 1)
        row = ROWS - 1;
    if (table == 2) {
        *lowest = 3u << (6 + row);
        *highest = (3u << (7 + row)) - 1;
        *divider = T2_DIV[row];
    } else {
        *lowest = 1u << (8 + row);
        *highest = (1u << (9 + row)) - 1;
        *divider = T1_DIV[row];
    }
}

// Chooses the output divider with hysteresis, so that small frequency steps do not change it. From
// the initial state, 16 MHz has the window 14.4 to 17.6 MHz; table 1 row 15 ends at 16,777,215, so
// table 2 row 16 (12,582,912 to 25,165,823) is taken, with divider 13.
uint32_t ZkPll_ICS307_cfg_getOd1(ZkPllICS307Cfg *s, uint32_t f)
{
    uint32_t lo, hi, div;
    ZkPll_ICS307_cfg_get_range_data(s->table, s->row, &lo, &hi, &div);
    // Inside the last window the divider stays and the window is not re-centred, so a series of
    // small steps does leave it in the end.
    if (s->windowLow <= f && f <= s->windowHigh)
        return div;
    const uint32_t d = static_cast<uint32_t>(f * 0.1 + 0.5);
    const uint32_t wlo = f - d, whi = f + d;
    uint32_t row = s->row, table = s->table;
    // A row that still holds the whole new window is kept, even if the other table would fit as
    // well.
    if (!(lo <= wlo && whi <= hi)) {
        row = 0;
        for (uint32_t i = 0; i < ROWS; ++i) {
            // The highest set bit names the row of table 1: bit 23 gives row 15, which starts at
            // 2^23.
            if (f & (1u << (27 - i))) {
                row = ROWS - 1 - i;
                break;
            }
        }
        ZkPll_ICS307_cfg_get_range_data(table, row, &lo, &hi, &div);
        if (hi < whi) {
            if (table == 2)
                table = 1;
            else if (row != ROWS - 1) {
                table = 2;
                ++row;
            }
        } else if (wlo < lo) {
            if (table == 1)
                table = 2;
            else if (row != 0) {
                table = 1;
                --row;
            }
        }
        ZkPll_ICS307_cfg_get_range_data(table, row, &lo, &hi, &div);
    }
    s->windowLow = wlo;
    s->windowHigh = whi;
    s->row = row;
    s->table = table;
    return div;
}

// Expands x as a continued fraction; each p/q is the best approximation for its size. For 16 MHz,
// x = 4.16 gives 4/1, 25/6 and then 104/25, which is exact.
uint32_t ZkPll_ICS307_cfg_findContinuedFractionLowJitter(uint32_t *p_out, uint32_t *q_out, double x, double tolerance)
{
    // A ratio that is no number, not above 0 or past the largest multiplier
    // has no pair (and its floor no integer); one below the smallest ratio
    // ends on a multiplier of 0, which the divider search divides by.
    if (!(x > 0.0 && x < DIVIDER_LIMIT + 1.0))
        return ZKPLL_ICS307_ERR_NO_PAIR;
    const auto give = [p_out, q_out](uint64_t p, uint64_t q) -> uint32_t {
        if (p == 0)
            return ZKPLL_ICS307_ERR_NO_PAIR;
        *p_out = static_cast<uint32_t>(p);
        *q_out = static_cast<uint32_t>(q);
        return 0u;
    };
    const double t = tolerance / x;  // relative
    uint64_t p2 = 0, p1 = 1, q2 = 1, q1 = 0;
    double y = x;
    for (unsigned k = 0; k < 13; ++k) {
        const double a = std::floor(y);
        const uint64_t ai = static_cast<uint64_t>(a);
        const uint64_t p = ai * p1 + p2, q = ai * q1 + q2;
        const double r = std::fabs(y - a);
        // A small q is taken only when almost exact; the allowed error grows with q / r up to the
        // caller's tolerance. With r = 0 the quotient is infinite and the cap applies.
        double accept = k == 0 ? 0.000001 : static_cast<double>(q) * (1.0 / r) * 0.000001;
        if (!(accept <= t))
            accept = t;
        // The last pair that fits is given even if it misses the tolerance;
        // ZkPll_ICS307_cfg_divider_check decides whether it is accurate enough.
        if (p > DIVIDER_LIMIT || q > DIVIDER_LIMIT) {
            if (k == 0)
                return ZKPLL_ICS307_ERR_NO_PAIR;
            return give(p1, q1);
        }
        // Leaving at a tiny remainder also keeps 1 / r below from dividing by zero and the next
        // term below about 1e9.
        if (std::fabs(x - static_cast<double>(p) / static_cast<double>(q)) / x < accept || r < 1e-9)
            return give(p, q);
        y = 1.0 / r;
        p2 = p1;
        p1 = p;
        q2 = q1;
        q1 = q;
    }
    return give(p1, q1);
}

// The order of the tests decides which error is reported. The 16 MHz example passes with 50 MHz /
// 25 = 2 MHz at the phase detector and 2 MHz x 104 = 208 MHz at the VCO.
uint32_t ZkPll_ICS307_cfg_divider_check(const ZkPllICS307Cfg *s, uint32_t q, uint32_t p, uint32_t od, double achieved)
{
    const double f = s->wantedFrequency;
    if (std::fabs(f - achieved) > f * 0.05 / 100)
        return ZKPLL_ICS307_ERR_ACCURACY;
    const double pd = static_cast<double>(s->refFrequency) / q;
    if (pd < 20000.0 || pd > 100000000.0)
        return ZKPLL_ICS307_ERR_PHASE_DETECTOR;
    const double vco = pd * p;
    if (vco < 100000000.0 || vco > vco_limit(od))
        return ZKPLL_ICS307_ERR_VCO;
    return 0;
}

uint32_t ZkPll_ICS307_cfg_calculate_divider(ZkPllICS307Cfg *s)
{
    const uint32_t f = s->wantedFrequency;
    const uint32_t od = ZkPll_ICS307_cfg_getOd1(s, f);
    const double x = static_cast<double>(f) * od / s->refFrequency;
    uint32_t p = 0, q = 0;
    if (uint32_t e = ZkPll_ICS307_cfg_findContinuedFractionLowJitter(&p, &q, x, TOLERANCE * x))
        return e;
    // A small P is scaled up together with Q, which keeps the ratio and the output: P = 5 gives h
    // = 3 and so P = 15. At 12 or more, the P - 8 stored in the word cannot go negative.
    if (p < 12) {
        const uint32_t h = (12 + p - 1) / p;
        if (q * h > DIVIDER_LIMIT)
            return ZKPLL_ICS307_ERR_REF_DIVIDER;
        p *= h;
        q *= h;
    }
    const double achieved = static_cast<double>(s->refFrequency) * p / (static_cast<double>(q) * od);
    if (uint32_t e = ZkPll_ICS307_cfg_divider_check(s, q, p, od, achieved))
        return e;
    s->realFrequency = static_cast<uint32_t>(achieved + 0.5);
    s->q = q;
    s->p = p;
    s->od = od;
    return 0;
}

// Must run before the other build steps, since they only OR their fields into the cleared words.
void ZKPll_ICS307_cfg_buildPrgWordInit(ZkPllICS307Cfg *s)
{
    std::memset(s->word, 0, sizeof s->word);
    s->word[3] |= (s->swA & 1) << 14 | (s->swB & 1) << 15 | (s->swF & 1) << 16 | (s->swG & 1) << 26 |
                  (s->swD & 1) << 27 | (s->swE & 1) << 28;
    s->word[4] |= (s->swC & 1) << 1;
}

void ZKPll_ICS307_cfg_buildPrgWordRd(ZkPllICS307Cfg *s) { s->word[0] |= ref_code(s->q) & 0x1FFF; }
void ZKPll_ICS307_cfg_buildPrgWordVd(ZkPllICS307Cfg *s) { s->word[0] |= ((s->p - 8) & 0x7FF) << 13; }

void ZKPll_ICS307_cfg_buildPrgWordOd1(ZkPllICS307Cfg *s)
{
    // The 15-bit code straddles two words: its lowest bit is the top bit of word 2, the other 14
    // start word 3.
    const uint32_t c = od_code(s->od);
    s->word[2] |= (c & 1) << 31;
    s->word[3] |= (c >> 1) & 0x3FFF;
}

void ZKPll_ICS307_cfg_buildPrgWordOd2(ZkPllICS307Cfg *s) { s->word[3] |= (od2_field(s->od2) & 0x1F) << 17; }

void ZKPll_ICS307_cfg_buildPrgWordOd3(ZkPllICS307Cfg *s)
{
    s->word[3] |= (od3_field(s->od3) & 0xF) << 22;
    // Values up to 3 and the values 4 and 5 share the field 0xF; this bit tells them apart.
    if (s->od3 >= 4)
        s->word[2] |= 1u << 30;
}

void ZKPll_ICS307_cfg_buildPrgWordIcpRs(ZkPllICS307Cfg *s)
{
    s->word[2] |= ((s->icp >> 2) & 0x7) << 27 | (s->rs & 0x3) << 25;
    s->word[3] |= (s->icp & 1) << 31;
    s->word[4] |= (s->icp >> 1) & 1;
}

void ZKPll_ICS307_cfg_buildPrgWord(ZkPllICS307Cfg *s)
{
    ZKPll_ICS307_cfg_buildPrgWordInit(s);
    ZKPll_ICS307_cfg_buildPrgWordRd(s);
    ZKPll_ICS307_cfg_buildPrgWordVd(s);
    ZKPll_ICS307_cfg_buildPrgWordOd1(s);
    ZKPll_ICS307_cfg_buildPrgWordOd2(s);
    ZKPll_ICS307_cfg_buildPrgWordOd3(s);
    ZKPll_ICS307_cfg_buildPrgWordIcpRs(s);
}

uint32_t ZKPll_ICS307_cfg_CalculateProgrammingWord(ZkPllICS307Cfg *s, uint32_t frequency, uint32_t *achieved,
                                                   uint32_t words[5])
{
    if (frequency < ZKPLL_ICS307_MIN_HZ || frequency > ZKPLL_ICS307_MAX_HZ)
        return ZKPLL_ICS307_ERR_RANGE;
    // Saved before the search, which overwrites the window, row and table even when it then fails.
    // On an error the caller's words and achieved frequency stay untouched.
    s->savedWindowLow = s->windowLow;
    s->savedWindowHigh = s->windowHigh;
    s->savedRow = s->row;
    s->savedTable = s->table;
    s->savedOd = s->od;
    s->wantedFrequency = frequency;
    if (uint32_t e = ZkPll_ICS307_cfg_calculate_divider(s))
        return e;
    ZKPll_ICS307_cfg_buildPrgWord(s);
    std::memcpy(words, s->word, sizeof s->word);
    *achieved = s->realFrequency;
    return 0;
}

uint32_t ZKPll_ICS307_cfg_getRealFrequency(const ZkPllICS307Cfg *s) { return s->realFrequency; }

void ZKPll_ICS307_cfg_revertParameter(ZkPllICS307Cfg *s)
{
    s->windowLow = s->savedWindowLow;
    s->windowHigh = s->savedWindowHigh;
    s->row = s->savedRow;
    s->table = s->savedTable;
    s->od = s->savedOd;
}

// Expresses x in steps of 1.25e-6 (1 to 32 after clamping) as m x d with m up to 8 and d up to 4,
// preferring the least remainder, then the smaller d. 1.25e-5 gives n = 10, m = 5, d = 2 and the
// mask 13.
uint32_t ZKPll_ICS307_cfg_calculateIcpMask(double x)
{
    // Written as a negation so that a NaN is clamped too.
    if (!(x >= 1.25e-6))
        x = 1.25e-6;
    if (x > 4e-5)
        x = 4e-5;
    const uint32_t n = static_cast<uint32_t>(x / 1.25e-6 + 0.5);
    uint32_t m = 7, d = 1, best = 100;
    for (uint32_t dd = 1; dd <= 4; ++dd) {
        if (n / dd < 9 && n % dd < best) {
            m = n / dd;
            d = dd;
            best = n % dd;
        }
    }
    return ((d - 1) | (~(m - 1) << 2)) & 0x1F;
}

// ---- synthesiser ----

int ZkPll_ICS307_create(ZkPllICS307 **out, void *context, ZkPllWriteFn write, ZkPllReadFn read)
{
    zk_int_guard lock;
    auto *pll = static_cast<ZkPllICS307 *>(hblib_malloc(sizeof(ZkPllICS307)));
    if (!pll) {
        msg_error_printf(16, 2, "%s on channel %u: Memory allocation fault.", "ZkPll_ICS307_create",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
        return ZKPLL_NO_MEMORY;
    }
    {
        zk_int_guard inner;
        std::memset(pll, 0, sizeof *pll);
    }
    pll->write = write;
    pll->read = read;
    pll->context = context;
    if (ZKPll_ICS307_cfg_init(&pll->cfg, 50000000) != 0) {
        msg_error_printf(16, 2, "%s on channel %u: Memory allocation fault.", "ZkPll_ICS307_create",
                         channel_of(pll));
        zkcan_free(pll);
        return ZKPLL_NO_MEMORY;
    }
    *out = pll;
    // currentFrequency is still 0, so this request is not skipped as unchanged; it stays 0 if the
    // load fails, and a later request for 16 MHz is tried anew.
    ZkPll_ICS307_setOutputFrequency(pll, 16000000);
    return ZKPLL_OK;
}

int ZkPll_ICS307_destroy(ZkPllICS307 **pll)
{
    if (!pll || !*pll) {
        null_message("ZkPll_ICS307_destroy", nullptr, "Pll");
        return ZKPLL_NULL;
    }
    zk_int_guard lock;
    // The calculation state goes first, because its pointer is held in the block freed next.
    ZKPll_ICS307_cfg_deinit((*pll)->cfg);
    zkcan_free(*pll);
    *pll = nullptr;
    return ZKPLL_OK;
}

int ZkPll_ICS307_setOutputFrequency(ZkPllICS307 *pll, uint32_t frequency)
{
    if (!pll) {
        null_message("ZkPll_ICS307_setOutputFrequency", nullptr, "Pll");
        return ZKPLL_NULL;
    }
    if (frequency == pll->currentFrequency)
        return ZKPLL_OK;
    // Held through the calculation and the load, including the wait for the part, so neither the
    // shared state nor the register sequence is interleaved with another request.
    zk_int_guard lock;
    const uint32_t e =
        ZKPll_ICS307_cfg_CalculateProgrammingWord(pll->cfg, frequency, &pll->achievedFrequency, pll->word);
    if (e == ZKPLL_ICS307_ERR_RANGE) {
        msg_error_printf(16, 5, "%s on channel %u: The frequency %u is out of range [%u..%u].",
                         "ZkPll_ICS307_setOutputFrequency", channel_of(pll), frequency,
                         static_cast<unsigned>(ZKPLL_ICS307_MIN_HZ), static_cast<unsigned>(ZKPLL_ICS307_MAX_HZ));
        return ZKPLL_CALC;
    }
    if (e != 0) {
        msg_error_printf(16, 10, "%s on channel %u: PLL configuration error 0x%04X occurred.",
                         "ZkPll_ICS307_setOutputFrequency", channel_of(pll), e);
        return ZKPLL_CALC;
    }
    if (int r = ZkPll_ICS307_writeProgrammingWord(pll, 0)) {
        // The part did not confirm the load, so the next request starts from the earlier divider
        // choice; currentFrequency keeps its old value too.
        ZKPll_ICS307_cfg_revertParameter(pll->cfg);
        return r;
    }
    pll->currentFrequency = frequency;
    return ZKPLL_OK;
}

int ZkPll_ICS307_getOutputFrequency(ZkPllICS307 *pll, uint32_t *frequency)
{
    if (!pll || !frequency) {
        null_message("ZkPll_ICS307_getOutputFrequency", pll, pll ? "pFrequency" : "Pll");
        return ZKPLL_NULL;
    }
    *frequency = ZKPll_ICS307_cfg_getRealFrequency(pll->cfg);
    return ZKPLL_OK;
}

int ZkPll_ICS307_getMeasuredFrequency(ZkPllICS307 *pll, uint32_t *frequency)
{
    if (!pll || !frequency) {
        null_message("ZkPll_ICS307_getMeasuredFrequency", pll, pll ? "pFrequency" : "Pll");
        return ZKPLL_NULL;
    }
    // Time and both counter halves are read under the interrupt lock, so that an interrupt cannot
    // part the count from its time stamp.
    auto snapshot = [pll](uint32_t *tb, uint32_t *count) {
        zk_int_guard lock;
        uint16_t lo = 0, hi = 0;
        *tb = board::tb_read_lower();
        pll->read(pll->context, 0x94, &lo);
        pll->read(pll->context, 0x96, &hi);
        *count = static_cast<uint32_t>(hi) << 16 | lo;
    };
    zkcanfd7310_busy_wait(0.010);
    uint32_t t0, c0, t1, c1;
    snapshot(&t0, &c0);
    zkcanfd7310_busy_wait(0.040);
    snapshot(&t1, &c1);
    // Uses the time that really passed, as interrupts can stretch the 40 ms. The unsigned count
    // difference survives one wrap: 640,000 counts in 0.04 s give 16 MHz.
    const double seconds = zkcanfd7310_seconds_since(t0) - zkcanfd7310_seconds_since(t1);
    *frequency = seconds > 0.0 ? static_cast<uint32_t>(static_cast<double>(c1 - c0) / seconds) : 0;
    return ZKPLL_OK;
}

uint32_t ZkPll_ICS307_getMaxOutputFrequency() { return 161600000; }

// Sends words 0 to 3 as 16-bit halves, low half first, to 0x80 to 0x8E. Word 4 uses only its two
// lowest bits, so one write to 0x90 is enough.
int ZkPll_ICS307_writeProgrammingWord(ZkPllICS307 *pll, int flag)
{
    for (unsigned k = 0; k < 4; ++k) {
        pll->write(pll->context, static_cast<uint16_t>(0x80 + 4 * k), static_cast<uint16_t>(pll->word[k]));
        pll->write(pll->context, static_cast<uint16_t>(0x82 + 4 * k), static_cast<uint16_t>(pll->word[k] >> 16));
    }
    pll->write(pll->context, 0x90, static_cast<uint16_t>(pll->word[4]));
    // The barriers keep the device writes in order: the whole image and register 0x98 have to
    // arrive before the 1 in 0x92 starts the transfer.
    ip_tp1_eieio();
    pll->write(pll->context, 0x98, flag == 0 ? 1 : 0);
    ip_tp1_eieio();
    pll->write(pll->context, 0x92, 1);
    ip_tp1_eieio();
    // Bit 0 of 0x92 reads as 1 while the transfer runs; if it is not clear within 11 ms the result
    // is ZKPLL_BUSY.
    const bool ready = board::poll_until(
        0.011,
        [pll] {
            uint16_t busy = 0;
            pll->read(pll->context, 0x92, &busy);
            return !(busy & 1);
        },
        board::cpu_poll);
    return ready ? ZKPLL_OK : ZKPLL_BUSY;
}

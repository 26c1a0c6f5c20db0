// Time stamps as zkhost prints them: the capture's board time (nine
// decimals, rounded) and the recorder CSV's 80 ns ticks (eight, exact), both
// from one integer division; each table holds what the tools printed before
// they shared it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "pctools/exact_seconds.h"
#include "pctools/flrec_reader.h"
#include "pctools/zkhost_watch.h"

namespace {

// Counts at the edges: 0, 1, 2^32 - 1, 2^32, 2^52 - 1, 2^52, 2^52 + 1, 2^63 - 1,
// 2^63, 2^64 - 2, 2^64 - 1, and two that round up a last digit or the seconds.
constexpr struct {
    // The count is hi * 2^32 + lo. The last entry, 2999999999, is one tick short of a second at
    // 3000000000 a second: 0.99999999967 s, which nine decimals round up to 1.000000000.
    uint32_t hi, lo;
} COUNTS[] = {{0, 0},           {0, 1},           {0, 0xFFFFFFFFu},          {1, 0},
              {0x000FFFFF, 0xFFFFFFFFu},          {0x00100000, 0},           {0x00100000, 1},
              {0x7FFFFFFF, 0xFFFFFFFFu},          {0x80000000u, 0},          {0xFFFFFFFFu, 0xFFFFFFFEu},
              {0xFFFFFFFFu, 0xFFFFFFFFu},         {0, 2},                    {0, 2999999999u}};

TEST(ExactSeconds, BoardTimeShowsEachCountAsBefore)
{
    const struct {
        // The texts follow the order of COUNTS. The array takes its size from there, so a count
        // added to COUNTS needs a text in every row: a missing one would be a null pointer.
        uint64_t per_second;
        const char *text[std::size(COUNTS)];
    } rates[] = {
        {1u, {"0.000000000", "1.000000000", "4294967295.000000000", "4294967296.000000000",
              "4503599627370495.000000000", "4503599627370496.000000000", "4503599627370497.000000000",
              "9223372036854775807.000000000", "9223372036854775808.000000000", "18446744073709551614.000000000",
              "18446744073709551615.000000000", "2.000000000", "2999999999.000000000"}},
        {3u, {"0.000000000", "0.333333333", "1431655765.000000000", "1431655765.333333333",
              "1501199875790165.000000000", "1501199875790165.333333333", "1501199875790165.666666667",
              "3074457345618258602.333333333", "3074457345618258602.666666667", "6148914691236517204.666666667",
              "6148914691236517205.000000000", "0.666666667", "999999999.666666667"}},
        {7u, {"0.000000000", "0.142857143", "613566756.428571429", "613566756.571428571",
              "643371375338642.142857143", "643371375338642.285714286", "643371375338642.428571429",
              "1317624576693539401.000000000", "1317624576693539401.142857143", "2635249153387078802.000000000",
              "2635249153387078802.142857143", "0.285714286", "428571428.428571429"}},
        {12500000u, {"0.000000000", "0.000000080", "343.597383600", "343.597383680", "360287970.189639600",
                     "360287970.189639680", "360287970.189639760", "737869762948.382064560",
                     "737869762948.382064640", "1475739525896.764129120", "1475739525896.764129200", "0.000000160",
                     "239.999999920"}},
        {1000000000u, {"0.000000000", "0.000000001", "4.294967295", "4.294967296", "4503599.627370495",
                       "4503599.627370496", "4503599.627370497", "9223372036.854775807", "9223372036.854775808",
                       "18446744073.709551614", "18446744073.709551615", "0.000000002", "2.999999999"}},
        {3000000000u, {"0.000000000", "0.000000000", "1.431655765", "1.431655765", "1501199.875790165",
                       "1501199.875790165", "1501199.875790166", "3074457345.618258602", "3074457345.618258603",
                       "6148914691.236517205", "6148914691.236517205", "0.000000001", "1.000000000"}},
        {9999999967u, {"0.000000000", "0.000000000", "0.429496731", "0.429496731", "450359.964223237",
                       "450359.964223237", "450359.964223238", "922337206.729190363", "922337206.729190363",
                       "1844674413.458380726", "1844674413.458380726", "0.000000000", "0.300000001"}},
        {10000000000u, {"0.000000000", "0.000000000", "0.429496730", "0.429496730", "450359.962737050",
                        "450359.962737050", "450359.962737050", "922337203.685477581", "922337203.685477581",
                        "1844674407.370955161", "1844674407.370955162", "0.000000000", "0.300000000"}},
    };
    for (const auto &r : rates) {
        // The function takes periods, not a rate: the seconds one tick of the low word lasts, and
        // those of the high word, 2^32 times as long. At 12500000 a second the low period is 80
        // ns, and count 2 prints as 0.000000160.
        const double lower = 1.0 / double(r.per_second), upper = 4294967296.0 * lower;
        for (size_t i = 0; i < std::size(COUNTS); i++)
            EXPECT_EQ(hostlink::board_time(COUNTS[i].hi, COUNTS[i].lo, lower, upper), r.text[i])
                << r.per_second << " a second, count " << i;
    }
    // Periods that are no whole number of ticks a second, or disagree, or
    // none: the sum of doubles, as before.
    EXPECT_EQ(hostlink::board_time(1, 5, 0.4, 4294967296.0 * 0.4), "1717986920.400000095");
    // The two periods disagree, since 2^32 * 1e-6 is about 4295 and not 1. Each word then counts
    // with its own period: 2 * 1.0 + 7 * 1e-6 = 2.000007.
    EXPECT_EQ(hostlink::board_time(2, 7, 1e-6, 1.0), "2.000007000");
    EXPECT_EQ(hostlink::board_time(0xFFFFFFFFu, 0xFFFFFFFFu, 1e-11, 4294967296.0 * 1e-11), "184467440.737095505");
    // Periods of zero must give zero whatever the count, not a division by zero.
    EXPECT_EQ(hostlink::board_time(3, 3, 0, 0), "0.000000000");
}

// The recorder's low part holds the time base plus the field's ticks: it
// reaches past 2^32, and the count past 2^64.
TEST(ExactSeconds, RecorderTimeShowsEachCountAsBefore)
{
    // `low` has 64 bits and may carry into the high word: {0, 2^32} and {1, 0} are the same count
    // and must print the same text. One second is 12500000 ticks, so the last row is 12345
    // high-word steps of 343.59738368 s plus exactly 1 s.
    const struct {
        uint32_t hi;
        uint64_t low;
        const char *text;
    } times[] = {
        {0, 0, "0.00000000"},
        {0, 1, "0.00000008"},
        {0, 12499999, "0.99999992"},
        {0, 0xFFFFFFFFu, "343.59738360"},
        {0, uint64_t(1) << 32, "343.59738368"},
        {1, 0, "343.59738368"},
        {0x000FFFFF, 0xFFFFFFFFu, "360287970.18963960"},
        {0x00100000, 0, "360287970.18963968"},
        {0x7FFFFFFF, 0xFFFFFFFFu, "737869762948.38206456"},
        {0x80000000u, 0, "737869762948.38206464"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, "1475739525896.76412920"},
        {0xFFFFFFFFu, uint64_t(1) << 32, "1475739525896.76412928"},
        {0xFFFFFFFFu, (uint64_t(1) << 33) - 1, "1475739526240.36151288"},
        {12345, 12500000, "4241710.70152960"},
    };
    hostlink::flrec_data d;
    std::string want = "run,time_s,index,name,int32,float32\n";
    for (const auto &t : times) {
        // All times go into one recording and the whole CSV is compared at once, so the header and
        // the order of the rows are checked too.
        d.samples.push_back({1, 0, 1, "v", 0, t.hi, t.low});
        want += std::string("1,") + t.text + ",1,v,0,0\n";
    }
    EXPECT_EQ(hostlink::flrec_csv(d), want);
}

#ifdef __SIZEOF_INT128__
// Random counts, rates and decimals against 128-bit arithmetic (the 32-bit
// PowerPC build has no such type: it runs the tables only).
TEST(ExactSeconds, AgreesWithWideArithmetic)
{
    // A fixed seed, so a failure comes back with the same inputs on every run. It must not be
    // zero: shifts and exclusive ors would keep a zero state at zero for good.
    uint64_t x = 0x9E3779B97F4A7C15u;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 200000; i++) {
        const uint32_t hi = uint32_t(next());
        // The random shift spreads the values over all magnitudes. Without it nearly every count
        // would lie close to 2^64 and small ones would hardly be tried.
        const uint64_t low = next() >> (next() % 64);
        const unsigned decimals = unsigned(next() % 10);
        uint64_t scale = 1;
        for (unsigned k = 0; k < decimals; k++)
            scale *= 10;
        // The modulo applies to the shifted value, so the rate runs from 1 to 10^10, the largest
        // rate in the table above, and is never zero.
        const uint64_t per_second = 1 + (next() >> (next() % 64)) % 10000000000u;
        // Needs more than 64 bits: both summands can come close to 2^64, so the sum can reach
        // almost 2^65.
        const unsigned __int128 all = ((unsigned __int128)hi << 32) + low;
        unsigned __int128 seconds = all / per_second;
        // Half the divisor is added to round to nearest. Count 2 at 3 a second with nine decimals
        // gives (2 * 10^9 + 1) / 3 = 666666667.
        uint64_t fraction = uint64_t((all % per_second * scale + per_second / 2) / per_second);
        // Rounding can reach a full second, which must carry. With no decimals the scale is 1, so
        // a fraction of 1 is the rounded-up second itself.
        if (fraction >= scale) {
            seconds++;
            fraction -= scale;
        }
        // Since the count stays below 2^65, this can only happen at a rate of one a second.
        if (seconds >> 64)
            continue;  // beyond what the helper takes
        // Enough for 20 digits of seconds, the point, nine decimals and the terminating zero.
        char want[48];
        // Without decimals the text has no point either. Otherwise the fraction is padded with
        // leading zeros to its full width.
        if (decimals)
            std::snprintf(want, sizeof want, "%llu.%0*llu", static_cast<unsigned long long>(seconds), int(decimals),
                          static_cast<unsigned long long>(fraction));
        else
            std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(seconds));
        ASSERT_EQ(hostlink::exact_seconds(hi, low, per_second, decimals), want)
            << hi << " " << low << " " << per_second << " " << decimals;
    }
}
#endif

}  // namespace

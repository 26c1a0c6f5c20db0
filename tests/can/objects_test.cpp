// Error-frame generators, bus statistics and partial networking.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "can/zkcanbusstat.h"
#include "can/zkcanefg.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanpn.h"
#include "can/zkcanprint.h"
#include "can_fixture.h"
#include "frame/heap.h"
#include "support/misuse_blocks.h"

namespace {

// Each apply signal is stored by value, so a test can look at older settings after the library has
// gone on to newer ones. The vector outlives a single test, which is why SetUp empties it.
std::vector<ZkSCanEfgConfig> efg_records;
// The result the apply slot hands back to the library. With 0 the settings count as taken; the
// tests set 1 to make ZkCanEfg_start and ZkCanEfg_apply return 4.
int32_t efg_answer;
int32_t on_efg_apply(void *, void *arg)
{
    efg_records.push_back(*static_cast<ZkSCanEfgConfig *>(arg));
    return efg_answer;
}
int triggers;
// The comma operator counts the call and then yields 0, so a trigger always reports success.
int32_t on_trigger(void *, void *) { return ++triggers, 0; }

std::vector<ZkSCanBusStatConfig> stat_records;
int32_t on_stat_apply(void *, void *arg)
{
    stat_records.push_back(*static_cast<ZkSCanBusStatConfig *>(arg));
    return 0;
}

// Gives each test a fresh channel whose apply and trigger signals end in the recording slots
// above. Tests then compare what the library returned with what it handed to the back end.
class ObjectsTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        // These records are namespace-scope variables that keep their contents from one test to
        // the next, so they have to be reset before the library can raise a signal.
        efg_records.clear();
        stat_records.clear();
        efg_answer = 0;
        triggers = 0;
        ch = sim_channel(sim_board());
        // The number of generators bounds the valid generator numbers: with 4, ZkCanEfg_create
        // takes 1 to 4 and answers 64 for 0 or 5.
        ch->inventory.numEfg = 4;
        ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_EFG_APPLY], this, on_efg_apply);
        ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_EFG_TRIGGER], this, on_trigger);
        ZkBusSignal_connect(&ch->signals[ZKCAN_SIG_BUSSTAT_APPLY], this, on_stat_apply);
    }
    // Creates a generator that must not exist yet, since a repeated create returns 2 and would
    // fail the check. EXPECT_EQ is used because the ASSERT macros cannot stand in a function that
    // returns a value.
    ZkSCanEfg *efg(uint32_t number = 1)
    {
        ZkSCanEfg *e = nullptr;
        EXPECT_EQ(ZkCanEfg_create(&e, ch, number), 0);
        return e;
    }
    ZkSCanCh *ch = nullptr;
};

TEST_F(ObjectsTest, GeneratorCreateAndSetterTable)
{
    g_ZkCanMaxWarningPrintCount = g_ZkCanMaxErrorPrintCount = -1;  // every message, no notes
    ZkSCanEfg *e = efg(2), *again = nullptr;
    // Creating the same number twice is no failure: the result is 2 and the caller gets the
    // existing generator.
    EXPECT_EQ(ZkCanEfg_create(&again, ch, 2), 2);
    EXPECT_EQ(again, e);
    EXPECT_EQ(ZkCanEfg_create(&again, ch, 0), 64);
    EXPECT_EQ(ZkCanEfg_create(&again, ch, 5), 64);
    EXPECT_NE(msgs().back().text.find("(1 to 4)"), std::string::npos);
    uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The setters run while this table is being initialised, from top to bottom, all on the same
    // generator. Accepted rows therefore leave their values behind for the checks after the loop,
    // and moving a row can change what those see.
    const struct {
        const char *what;
        int32_t code;
        int32_t got;
    } cases[] = {
        {"mode 3", 65, ZkCanEfg_setNumber(e, 3, 1)},
        {"mode 1, 65535", 0, ZkCanEfg_setNumber(e, 1, 65535)},
        {"mode 2, 65535", 66, ZkCanEfg_setNumber(e, 2, 65535)},
        {"mode 2, 65534", 0, ZkCanEfg_setNumber(e, 2, 65534)},
        {"DLC 16 on CAN FD", 35, ZkCanEfg_setDlc(e, 0xF, 16)},
        {"DLC 9 on CAN FD", 0, ZkCanEfg_setDlc(e, 0xF, 9)},
        {"mask too wide for format 1", 37, ZkCanEfg_setId(e, 0x800, 0x1, 1)},
        {"identifier too wide for format 2", 34, ZkCanEfg_setId(e, 0x1, 0x20000000, 2)},
        {"format 7 skips the widths", 0, ZkCanEfg_setId(e, 0xFFFFFFFF, 0xFFFFFFFF, 7)},
        {"remote state 4", 42, ZkCanEfg_setRtr(e, 4)},
        {"BRS 4", 69, ZkCanEfg_setBrs(e, 4)},
        {"data null", 1, ZkCanEfg_setData(e, d, nullptr)},
        {"data", 0, ZkCanEfg_setData(e, d, d)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.code) << c.what;
    // The inventory is consulted at each call and not remembered from creation, so clearing the
    // flag takes effect on the existing generator. DLC 9, accepted in the table above, now gets
    // 35.
    ch->inventory.canFd = 0;
    EXPECT_EQ(ZkCanEfg_setDlc(e, 0xF, 9), 35);
    EXPECT_NE(msgs().back().text.find("(0 to 8)"), std::string::npos);
    // Format 4 is refused without CAN FD, and the generator keeps format 7 from the last setId
    // call the table had accepted.
    EXPECT_EQ(ZkCanEfg_setId(e, 0, 0x10, 4), 33);
    EXPECT_EQ(e->format, 7);
    EXPECT_EQ(e->id, 0u);
    // The value 2 draws 112 here for the missing CAN FD support, whereas the table's 4 drew 69 for
    // the value itself.
    EXPECT_EQ(ZkCanEfg_setBrs(e, 2), 112);
    ch->inventory.rtr = 0;
    EXPECT_EQ(ZkCanEfg_setRtr(e, 2), 113);
    ch->inventory.numEfg = 0;
    // With no generators in the inventory the answer is 112, not the 64 given for a number outside
    // the range.
    EXPECT_EQ(ZkCanEfg_create(&again, ch, 3), 112);
}

TEST_F(ObjectsTest, CopyConfigBitRules)
{
    ZkSCanEfg *e = efg();
    // Expected flag bits for each format and remote state. Format 5 with state 1 sets the extended
    // flag in the identifier, both flags in the mask, and bit 0x20 in control and its mask. State
    // 3 leaves the remote flag out of the mask, format 6 leaves out the extended flag too, and
    // format 7 also drops bit 0x20.
    const struct {
        int32_t format, rtr;
        uint32_t id_bits, mask_bits;
        uint8_t control_fd, mask_fd;
    } cases[] = {
        {1, 1, 0, ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG, 0, 0x20},
        {2, 2, ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG, ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG, 0, 0x20},
        {4, 3, 0, ZKCAN_ID_EXT_FLAG, 0x20, 0x20},
        {5, 1, ZKCAN_ID_EXT_FLAG, ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG, 0x20, 0x20},
        {6, 3, 0, 0, 0x20, 0x20},
        {7, 3, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        // Identifier, control and masks start at zero, so any flag found in the copy was put there
        // by ZkCanEfg_copyConfig. The fields are written directly, which bypasses the setters'
        // checks.
        e->id = e->idMask = 0;
        e->control = e->controlMask = 0;
        e->format = c.format;
        e->rtr = c.rtr;
        ZkSCanEfgConfig cfg{};
        ZkCanEfg_copyConfig(e, &cfg);
        EXPECT_EQ(cfg.id & (ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG), c.id_bits);
        EXPECT_EQ(cfg.idMask & (ZKCAN_ID_EXT_FLAG | ZKCAN_ID_RTR_FLAG), c.mask_bits);
        EXPECT_EQ(cfg.control & 0x20, c.control_fd);
        EXPECT_EQ(cfg.controlMask & 0x20, c.mask_fd);
    }
    uint8_t d[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ZkCanEfg_setData(e, d, d);
    ZkSCanEfgConfig cfg{};
    ZkCanEfg_copyConfig(e, &cfg);
    // The eight data bytes are packed into two words with the first byte lowest: 0x11, 0x22, 0x33,
    // 0x44 become 0x44332211.
    EXPECT_EQ(cfg.data0, 0x44332211u);
    EXPECT_EQ(cfg.data4, 0x88776655u);
}

TEST_F(ObjectsTest, GeneratorStartNumberAndEvents)
{
    ZkSCanEfg *e = efg(3);
    int32_t state = 0;
    // A count of 0 in mode 2 still starts the generator and sends active settings to the back end,
    // but the state reads 1. With a count of 5 the state after start is 2.
    ZkCanEfg_setNumber(e, 2, 0);
    EXPECT_EQ(ZkCanEfg_start(e), 0);
    ASSERT_EQ(efg_records.size(), 1u);
    EXPECT_EQ(efg_records[0].active, 1u);
    ZkCanEfg_getState(e, &state);
    EXPECT_EQ(state, 1);
    ZkCanEfg_setNumber(e, 2, 5);
    EXPECT_EQ(ZkCanEfg_start(e), 0);
    ZkCanEfg_getState(e, &state);
    EXPECT_EQ(state, 2);
    // A lambda without captures is needed to convert to the plain callback pointer, so the counter
    // has to be static. It is reset by hand because a static keeps its value if the test runs
    // again in the same process.
    static int fired;
    fired = 0;
    ZkCanEfg_connectEvent(e, [](void *) { ++fired; }, nullptr);
    // Events carry the zero-based index, so 2 addresses generator 3.
    ZkSCanEfgEvent ev{2};
    ZkCanEfg_signalEfgEvent(ch, &ev);
    ZkCanEfg_getState(e, &state);
    EXPECT_EQ(state, 3);
    // Reading the state uses up the event: the first call gives 3, the next one 1.
    ZkCanEfg_getState(e, &state);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(fired, 1);
    // Index 9 lies beyond the four generators and index 0 stands for generator 1, which was not
    // created here. Both events must be dropped without calling the callback of generator 3.
    ZkSCanEfgEvent stray{9}, empty{0};
    ZkCanEfg_signalEfgEvent(ch, &stray);
    ZkCanEfg_signalEfgEvent(ch, &empty);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(ZkCanEfg_sendErrorFrame(e), 0);
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(ZkCanEfg_stop(e), 0);
    // After a stop the call still returns 0 but raises no trigger signal, so only the counter
    // shows the difference.
    EXPECT_EQ(ZkCanEfg_sendErrorFrame(e), 0);
    EXPECT_EQ(triggers, 1);
    efg_answer = 1;
    EXPECT_EQ(ZkCanEfg_start(e), 4);
    // The active flag is 1 even though start returned 4, so the flag alone does not tell whether
    // the back end took the settings.
    EXPECT_EQ(e->active, 1);
}

// Apply hands the settings over and keeps the generator's run flag: a
// stopped one stays idle, a running one keeps running with the new settings.
TEST_F(ObjectsTest, GeneratorApplyHandsOverTheSettingsAndKeepsTheRunFlag)
{
    ZkSCanEfg *e = efg(2);
    ZkCanEfg_setNumber(e, 2, 5);
    ZkCanEfg_setDlc(e, 0x0F, 3);
    EXPECT_EQ(ZkCanEfg_apply(e), 0);
    ASSERT_EQ(efg_records.size(), 1u);
    // This reference points into the vector and holds only until the next record is appended,
    // which may move the elements. It must not be used after the start below.
    const ZkSCanEfgConfig &got = efg_records[0];
    EXPECT_EQ(got.active, 0u);
    EXPECT_EQ(got.number, 5u);
    EXPECT_EQ(got.mode, 2u);
    // The DLC lands in the low bits of control: value 3 under mask 0x0F.
    EXPECT_EQ(got.control, 3u);
    EXPECT_EQ(got.controlMask, 0x0Fu);
    EXPECT_EQ(got.index, 1u);  // generator 2
    int32_t state = -1;
    ZkCanEfg_getState(e, &state);
    EXPECT_EQ(state, ZKCAN_EFG_STATE_IDLE);
    ASSERT_EQ(ZkCanEfg_start(e), 0);
    ZkCanEfg_setDlc(e, 0x0F, 4);
    EXPECT_EQ(ZkCanEfg_apply(e), 0);
    // Three records by now: the first apply, the start, and this second apply.
    ASSERT_EQ(efg_records.size(), 3u);
    EXPECT_EQ(efg_records[2].active, 1u);
    ZkCanEfg_getState(e, &state);
    EXPECT_EQ(state, ZKCAN_EFG_STATE_RUNNING);
    efg_answer = 1;
    EXPECT_EQ(ZkCanEfg_apply(e), 4);
    EXPECT_EQ(count_of(4), 1);
    EXPECT_EQ(ZkCanEfg_apply(nullptr), 1);
}

TEST_F(ObjectsTest, GeneratorDestroyFreesEveryEntry)
{
    efg(1);
    efg(4);
    // Generators 1 and 4 leave a gap between them, and destroy takes the channel, not a single
    // generator. The second call, on an empty channel, must succeed as well.
    EXPECT_EQ(ZkCanEfg_destroy(ch), 0);
    EXPECT_EQ(ch->efgs, nullptr);
    EXPECT_EQ(ZkCanEfg_destroy(ch), 0);
}

TEST_F(ObjectsTest, BusStatisticsPeriodBounds)
{
    ZkSCanBusStat *s = nullptr;
    ASSERT_EQ(ZkCanBusStat_create(&s, ch), 0);
    // Both limits are inclusive. NaN compares false with everything, so a check that only asks
    // whether the period is below the minimum or above the maximum would let it through; this row
    // guards against that.
    const struct {
        double period;
        int32_t code;
    } cases[] = {{0.001, 0}, {30.0, 0}, {0.0009, 48}, {30.001, 48}, {std::nan(""), 48}, {-1.0, 48}};
    for (const auto &c : cases)
        EXPECT_EQ(ZkCanBusStat_setUpdatePeriod(s, c.period), c.code) << c.period;
    EXPECT_NE(msgs()[0].text.find("(0.0010 s to 30.0000 s)"), std::string::npos) << msgs()[0].text;
}

// The status names the applied period (not the one only requested) and
// whether counting runs.
TEST_F(ObjectsTest, BusStatisticsStatusIsWhatWasApplied)
{
    ZkSCanBusStat *s = nullptr;
    ASSERT_EQ(ZkCanBusStat_create(&s, ch), 0);
    // Start values that a status query should not produce, so the checks show that the outputs
    // were really written.
    uint8_t enabled = 9;
    double period = -1.0;
    ASSERT_EQ(ZkCanBusStat_getStatus(s, &enabled, &period), 0);
    EXPECT_EQ(enabled, 0);
    // The default period is remembered rather than spelled out, since only its staying unchanged
    // until apply matters here.
    const double first = period;
    ZkCanBusStat_setUpdatePeriod(s, 0.25);
    ZkCanBusStat_getStatus(s, &enabled, &period);
    EXPECT_EQ(period, first) << "requested, not yet applied";
    ASSERT_EQ(ZkCanBusStat_apply(s), 0);
    ASSERT_EQ(ZkCanBusStat_start(s), 0);
    ZkCanBusStat_getStatus(s, &enabled, &period);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(period, 0.25);
    ASSERT_EQ(ZkCanBusStat_stop(s), 0);
    ZkCanBusStat_getStatus(s, &enabled, &period);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(ZkCanBusStat_getStatus(s, nullptr, &period), 1);
    EXPECT_EQ(ZkCanBusStat_getStatus(s, &enabled, nullptr), 1);
    EXPECT_EQ(ZkCanBusStat_getStatus(nullptr, &enabled, &period), 1);
}

// The back end keeps the statistics object it reports to: once a user's
// code destroyed it (from outside or from one of its own event callbacks),
// a report reaches nothing, neither the freed object nor what the heap made
// of its memory since.
TEST_F(ObjectsTest, BusStatisticsDestroyedAreNoLongerReportedTo)
{
    static ZkSCanCh *owner;
    static int events;
    owner = ch;
    // Takes many blocks of the object's size and fills them with 0x7F, so that memory just freed
    // is likely to be in use again with foreign contents. The blocks are deliberately kept, as
    // freeing them would undo this.
    auto refill = [] {
        for (int i = 0; i < 64; ++i)
            std::memset(hblib_malloc(sizeof(ZkSCanBusStat)), 0x7F, sizeof(ZkSCanBusStat));
    };
    // Runs as an event callback and destroys the very object that is delivering the event. The
    // refill function travels in the user pointer because the lambda cannot capture and still
    // convert to a callback.
    auto destroy_in_event = [](void *refill_fn, ZkSCanBusStatData *) {
        ++events;
        ZkCanBusStat_destroy(owner);
        reinterpret_cast<void (*)()>(refill_fn)();
    };
    for (bool from_callback : {false, true}) {
        SCOPED_TRACE(from_callback ? "from its callback" : "from outside");
        events = 0;
        ZkSCanBusStat *s = nullptr;
        ASSERT_EQ(ZkCanBusStat_create(&s, ch), 0);
        ASSERT_EQ(ZkCanBusStat_start(s), 0);
        ZkSCanBusStatData rec{};
        if (from_callback) {
            void (*fill)() = refill;
            // All four callback places are filled. The first callback destroys the object, so a
            // count of 1 afterwards proves that the other three were not called from freed memory.
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(ZkCanBusStat_connectEvent(s, destroy_in_event, reinterpret_cast<void *>(fill)), 0);
            ZkCanBusStat_signalBusStatEvent(s, &rec);
            EXPECT_EQ(events, 1);
        } else {
            ASSERT_EQ(ZkCanBusStat_destroy(ch), 0);
            refill();
        }
        // One more block of the same size, which may well sit where the object was. Any write by
        // the two reports below would disturb the 0x7F pattern.
        auto *block = static_cast<uint8_t *>(hblib_malloc(sizeof(ZkSCanBusStat)));
        std::memset(block, 0x7F, sizeof(ZkSCanBusStat));
        ZkCanBusStat_signalBusStatEvent(s, &rec);  // the back end's next report
        ZkCanBusStat_signalBusStatEvent(block, &rec);
        EXPECT_TRUE(std::all_of(block, block + sizeof(ZkSCanBusStat), [](uint8_t b) { return b == 0x7F; }));
        EXPECT_EQ(events, from_callback ? 1 : 0);
    }
}

TEST_F(ObjectsTest, BusStatisticsRecordStatusAndEvents)
{
    ZkSCanBusStat *s = nullptr;
    ZkCanBusStat_create(&s, ch);
    ZkCanBusStat_setUpdatePeriod(s, 0.5);
    EXPECT_EQ(ZkCanBusStat_start(s), 0);
    ASSERT_EQ(stat_records.size(), 1u);
    EXPECT_EQ(stat_records[0].updatePeriod, 1.0);  // the applied period, not the requested
    // Starting while already running succeeds without a second signal to the back end.
    EXPECT_EQ(ZkCanBusStat_start(s), 0);
    EXPECT_EQ(stat_records.size(), 1u);
    EXPECT_EQ(ZkCanBusStat_apply(s), 0);
    EXPECT_EQ(stat_records.back().updatePeriod, 0.5);
    // The period is already in force, so this apply raises no signal and the record count stays at
    // 2.
    EXPECT_EQ(ZkCanBusStat_apply(s), 0);
    EXPECT_EQ(stat_records.size(), 2u);
    static int events;
    events = 0;
    auto cb = [](void *, ZkSCanBusStatData *) { ++events; };
    // The same callback and user pointer may be connected repeatedly, and each connection takes
    // one of the four places. The fifth attempt gets 139.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ZkCanBusStat_connectEvent(s, cb, nullptr), 0);
    EXPECT_EQ(ZkCanBusStat_connectEvent(s, cb, nullptr), 139);
    // Disconnecting needs the same user pointer as connecting. The callback was connected with
    // null, so passing s finds no match and all four connections stay.
    EXPECT_EQ(ZkCanBusStat_disconnectEvent(s, cb, s), 141);
    ZkSCanBusStatData rec{};
    rec.counts[5] = 42;
    ZkSCanBusStatData out{};
    ZkCanBusStat_getData(s, &out);
    EXPECT_EQ(out.status, 1);
    // The status follows the reports: 1 while nothing new has arrived, 2 after one report, 3 when
    // another arrives before the data was read. Reading hands out 3 and sets it back to 1.
    ZkCanBusStat_signalBusStatEvent(s, &rec);
    EXPECT_EQ(s->data.status, 2);
    ZkCanBusStat_signalBusStatEvent(s, &rec);
    ZkCanBusStat_getData(s, &out);
    EXPECT_EQ(out.status, 3);
    EXPECT_EQ(out.counts[5], 42u);
    ZkCanBusStat_getData(s, &out);
    EXPECT_EQ(out.status, 1);
    // Two reports times four connections make 8 calls.
    EXPECT_EQ(events, 8);
    ZkCanBusStat_stop(s);
    // A report that arrives after the stop is ignored: neither the status nor the event count
    // changes.
    ZkCanBusStat_signalBusStatEvent(s, &rec);
    EXPECT_EQ(s->data.status, 1);
    EXPECT_EQ(events, 8);
    // A second create hands out the same object with cleared data.
    ZkSCanBusStat *again = nullptr;
    EXPECT_EQ(ZkCanBusStat_create(&again, ch), 0);
    EXPECT_EQ(again, s);
    EXPECT_EQ(again->data.counts[5], 0u);
}

TEST_F(ObjectsTest, BusStatisticsStartWithoutBackEnd)
{
    ZkSCanBusStat *s = nullptr;
    ZkCanBusStat_create(&s, ch);
    // Without a back end, start fails with 129 and must leave the object marked as not started.
    ch->backEnd = nullptr;
    EXPECT_EQ(ZkCanBusStat_start(s), 129);
    EXPECT_EQ(s->started, 0);
    ch->inventory.busStat = 0;
    // The existing object has to go first, because a create on a channel that has one may hand
    // that object out again.
    ZkCanBusStat_destroy(ch);
    EXPECT_EQ(ZkCanBusStat_create(&s, ch), 112);
}

TEST_F(ObjectsTest, PartialNetworkingBandsAndLastValueMemory)
{
    // Pairs of requested and chosen rate, placed on both sides of the band edges. The lower edge
    // belongs to its band: 74999 still gives 50000, while 75000 gives 100000.
    const std::pair<uint32_t, uint32_t> bands[] = {{0, 50000},        {74999, 50000},   {75000, 100000},
                                                   {119999, 100000},  {120000, 125000}, {187500, 250000},
                                                   {374999, 250000},  {375000, 500000}, {750000, 1000000},
                                                   {0xFFFFFFFF, 1000000}};
    for (auto [in, out] : bands)
        EXPECT_EQ(ZkCanPn_findPNBaudRate(in), out) << in;
    ZkSCanPn *pn = nullptr;
    EXPECT_EQ(ZkCanPn_create(&pn, ch), 0);
    EXPECT_EQ(ch->pn, pn);
    // A rate between the supported ones is replaced, not refused: 187500 becomes 250000, the
    // result is 0, and message 163 tells of the change. An exact rate such as 500000 prints
    // nothing.
    EXPECT_EQ(ZkCanPn_setBaudRate(pn, 187500), 0);
    EXPECT_EQ(pn->config.baudRate, 250000u);
    EXPECT_EQ(count_of(163), 1);
    clear_msgs();
    EXPECT_EQ(ZkCanPn_setBaudRate(pn, 500000), 0);
    EXPECT_TRUE(msgs().empty());
    // The change mask is cleared by hand before each setter, so the bit seen afterwards comes from
    // that one call. Setting a value again that was set before must not mark it as changed.
    pn->config.changeMask = 0;
    EXPECT_EQ(ZkCanPn_setId(pn, 0x123, 1), 0);
    EXPECT_EQ(pn->config.changeMask, ZKCAN_PN_CHG_ID);
    pn->config.changeMask = 0;
    EXPECT_EQ(ZkCanPn_setId(pn, 0x123, 1), 0);
    EXPECT_EQ(pn->config.changeMask, 0u);
    // The first mask of 0 counts as a change, and only its repetition does not.
    EXPECT_EQ(ZkCanPn_setIdMask(pn, 0), 0);
    EXPECT_EQ(pn->config.changeMask, ZKCAN_PN_CHG_IDMASK);
    pn->config.changeMask = 0;
    EXPECT_EQ(ZkCanPn_setIdMask(pn, 0), 0);
    EXPECT_EQ(pn->config.changeMask, 0u);
    EXPECT_EQ(ZkCanPn_setId(pn, 0x123, 3), 33);
    // Format 1 takes identifiers up to 0x7FF, so 0x800 is the first one refused.
    EXPECT_EQ(ZkCanPn_setId(pn, 0x800, 1), 34);
    EXPECT_EQ(ZkCanPn_setDataLen(pn, 9), 257);
    EXPECT_EQ(ZkCanPn_setDataLen(pn, 8), 0);
    EXPECT_EQ(ZkCanPn_setDataIgnore(pn, 2), 259);
    uint8_t mask[8] = {};
    EXPECT_EQ(ZkCanPn_setDataMask(pn, mask), 0);
    EXPECT_TRUE(pn->config.changeMask & ZKCAN_PN_CHG_DATAMASK);
    EXPECT_EQ(ZkCanPn_apply(pn), 0);  // no slot connected
    ch->initialized = 0;
    // A length of 3 would be valid, so the 129 comes from the channel no longer being initialised.
    EXPECT_EQ(ZkCanPn_setDataLen(pn, 3), 129);
}

TEST_F(ObjectsTest, PartialNetworkingWithoutItsTransceiver)
{
    ch->inventory.transceiver[10].supported = 0;
    ZkSCanPn *pn = nullptr;
    // Create reports 258 yet still hands out an object, and later calls on that object give 258
    // again. A caller cannot take a non-null pointer as a sign of success.
    EXPECT_EQ(ZkCanPn_create(&pn, ch), 258);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(ZkCanPn_setBaudRate(pn, 500000), 258);
    EXPECT_EQ(ZkCanPn_start(pn), 258);
    ZkSCanPn *second = nullptr;
    ZkCanPn_create(&second, ch);
    // The channel points to the object created last.
    EXPECT_EQ(ch->pn, second);
}

TEST_F(ObjectsTest, ChannelDestroyFreesItsObjects)
{
    ZkSCanBoard *b = sim_board(9);
    uint32_t used_after_first = 0;
    // Repeats the whole life of a channel and compares heap use after each round. An object that
    // the channel's destroy forgot would raise the number from the second round on.
    for (int round = 0; round < 5; ++round) {
        ZkSCanCh *c = sim_channel(b, 2);
        c->inventory.numEfg = 2;
        ZkSCanEfg *e;
        ZkCanEfg_create(&e, c, 2);
        ZkSCanBusStat *s;
        ZkCanBusStat_create(&s, c);
        ZkSCanPn *pn;
        ZkCanPn_create(&pn, c);
        // The second create replaces the first object as the channel's current one, so destroy
        // must free both and not just the one ch->pn names.
        ZkCanPn_create(&pn, c);
        EXPECT_EQ(ZkCanCh_destroy(&c), 0);
        // The first round also makes the channel list, which stays.
        if (round == 0)
            used_after_first = dlmalloc_bytes_in_use();
        else
            EXPECT_EQ(dlmalloc_bytes_in_use(), used_after_first) << "round " << round;
    }
}

// Every kind of object against what is not a live object of that kind:
// another kind, one that was destroyed, a zeroed or a random block, null.
// Each is refused with the library's code and warning (1 for null, 128 for
// the rest), before anything of it is used, and nothing is written.
// The diagnostic dump checks nothing of a live channel, and reads nothing
// of what is none.
TEST_F(ObjectsTest, TheDumpReadsNothingOfWhatIsNoChannel)
{
    ZkSCanCh *gone = sim_channel(sim_board(6), 1);
    // Destroy takes the address of the caller's pointer, so it gets a second variable and gone
    // keeps the stale address for the calls below.
    ZkSCanCh *doomed = gone;
    ASSERT_EQ(ZkCanCh_destroy(&doomed), 0);
    misuse_blocks blocks(sizeof(ZkSCanCh));
    clear_msgs();
    for (void *bad : {static_cast<void *>(gone), static_cast<void *>(nullptr), blocks.zeroed(), blocks.random(),
                      blocks.unmapped()})
        ZkCanCh_printState(static_cast<ZkSCanCh *>(bad));
    EXPECT_TRUE(msgs().empty());
    EXPECT_TRUE(blocks.untouched());
    ZkCanCh_printState(ch);
    EXPECT_FALSE(msgs().empty());
}

TEST_F(ObjectsTest, EveryKindRefusesWhatIsNotALiveObjectOfItsKind)
{
    g_ZkCanMaxWarningPrintCount = -1;  // every refusal is printed
    ZkSCanBoard *board = sim_board(5);
    ZkSCanCh *second = sim_channel(board, 1);
    ZkSCanCh *gone_ch = sim_channel(board, 2);
    second->inventory.numEfg = 4;
    // Live and doomed objects are all created before anything is destroyed. A create after a
    // destroy could reuse the freed address and turn a stale pointer into a live object.
    ZkSCanMsg *msg = nullptr, *gone_msg = nullptr;
    ASSERT_EQ(ZkCanMsg_createRx(&msg, ch, 0x100, 1), 0);
    ASSERT_EQ(ZkCanMsg_createRx(&gone_msg, second, 0x100, 1), 0);
    ZkSCanBusStat *stat = nullptr, *gone_stat = nullptr;
    ASSERT_EQ(ZkCanBusStat_create(&stat, ch), 0);
    ASSERT_EQ(ZkCanBusStat_create(&gone_stat, second), 0);
    ZkSCanEfg *gen = efg(1), *gone_efg = nullptr;
    ASSERT_EQ(ZkCanEfg_create(&gone_efg, second, 1), 0);
    ZkSCanPn *pn = nullptr, *gone_pn = nullptr;
    ASSERT_EQ(ZkCanPn_create(&pn, ch), 0);
    ASSERT_EQ(ZkCanPn_create(&gone_pn, second), 0);
    ZkSCanBoard *gone_board = sim_board(6);
    // Everything made; now the objects that go.
    ASSERT_EQ(ZkCanMsg_destroy(second), 0);
    ASSERT_EQ(ZkCanBusStat_destroy(second), 0);
    ASSERT_EQ(ZkCanEfg_destroy(second), 0);
    ZkCanPn_destroyAll(second);
    ZkSCanCh *doomed_ch = gone_ch;
    ASSERT_EQ(ZkCanCh_destroy(&doomed_ch), 0);
    ZkSCanBoard *doomed = gone_board;
    ASSERT_EQ(ZkCanBoard_destroy(&doomed), 0);

    misuse_blocks blocks(sizeof(ZkSCanCh));
    // Byte copies of the live objects, taken once setup is finished. They are compared after each
    // entry, because many of the bad pointers are live objects of another kind or point into one.
    const ZkSCanCh ch_before = *ch;
    const ZkSCanPn pn_before = *pn;
    const ZkSCanBusStat stat_before = *stat;
    const ZkSCanEfg efg_before = *gen;

    constexpr int VOID = -1;  // a function without a result: only its warning tells
    // One row per function. The field other must be a live object of a different kind, gone a
    // destroyed one of the right kind, and live a valid one, from which the stack copy and the
    // shifted pointers are made.
    const struct {
        const char *name;
        std::function<int32_t(void *)> call;
        void *other, *gone, *live;
        size_t size;  // of a live object of the kind
    } entries[] = {
        {"ZkCanCh_setBaudRate", [](void *o) { return ZkCanCh_setBaudRate(static_cast<ZkSCanCh *>(o), 250000); }, gen, gone_ch, ch, sizeof *ch},
        {"ZkCanCh_updateTxFifoLevel", [](void *o) { return ZkCanCh_updateTxFifoLevel(static_cast<ZkSCanCh *>(o), 7), VOID; }, gen, gone_ch, ch, sizeof *ch},
        {"ZkCanCh_updateLostMessages", [](void *o) { return ZkCanCh_updateLostMessages(static_cast<ZkSCanCh *>(o), 1, 1), VOID; }, gen, gone_ch, ch, sizeof *ch},
        {"ZkCanMsg_destroy", [](void *o) { return ZkCanMsg_destroy(static_cast<ZkSCanCh *>(o)); }, msg, gone_ch, ch, sizeof *ch},
        {"ZkCanBusStat_destroy", [](void *o) { return ZkCanBusStat_destroy(static_cast<ZkSCanCh *>(o)); }, stat, gone_ch, ch, sizeof *ch},
        {"ZkCanEfg_destroy", [](void *o) { return ZkCanEfg_destroy(static_cast<ZkSCanCh *>(o)); }, gen, gone_ch, ch, sizeof *ch},
        {"ZkCanPn_destroyAll", [](void *o) { return ZkCanPn_destroyAll(static_cast<ZkSCanCh *>(o)), VOID; }, pn, gone_ch, ch, sizeof *ch},
        {"ZkCanMsg_start", [](void *o) { return ZkCanMsg_start(static_cast<ZkSCanMsg *>(o)); }, pn, gone_msg, msg, sizeof *msg},
        {"ZkCanMsg_setFilter", [](void *o) { return ZkCanMsg_setFilter(static_cast<ZkSCanMsg *>(o), 1, 1, 1, 0); }, stat, gone_msg, msg, sizeof *msg},
        {"ZkCanBusStat_setUpdatePeriod", [](void *o) { return ZkCanBusStat_setUpdatePeriod(static_cast<ZkSCanBusStat *>(o), 1.0); }, ch, gone_stat, stat, sizeof *stat},
        {"ZkCanEfg_setRtr", [](void *o) { return ZkCanEfg_setRtr(static_cast<ZkSCanEfg *>(o), 1); }, pn, gone_efg, gen, sizeof *gen},
        {"ZkCanEfg_copyConfig", [](void *o) { ZkSCanEfgConfig c{}; return ZkCanEfg_copyConfig(static_cast<ZkSCanEfg *>(o), &c); }, pn, gone_efg, gen, sizeof *gen},
        {"ZkCanPn_setBaudRate", [](void *o) { return ZkCanPn_setBaudRate(static_cast<ZkSCanPn *>(o), 500000); }, stat, gone_pn, pn, sizeof *pn},
        {"ZkCanPn_apply", [](void *o) { return ZkCanPn_apply(static_cast<ZkSCanPn *>(o)); }, msg, gone_pn, pn, sizeof *pn},
        {"ZkCanBoard_update", [](void *o) { return ZkCanBoard_update(static_cast<ZkSCanBoard *>(o)); }, ch, gone_board, board, sizeof *board},
        {"ZkCanCh_create", [](void *o) { ZkSCanCh *c = nullptr; return ZkCanCh_create(&c, static_cast<ZkSCanBoard *>(o), 1); }, ch, gone_board, board, sizeof *board},
        {"ZkCanBoardHw_Setup", [](void *o) { return ZkCanBoardHw_Setup(static_cast<ZkSCanBoard *>(o), 0x06000000u); }, ch, gone_board, board, sizeof *board},
    };
    // A copy of a live object at another place (on the stack, as a user's
    // code takes one): its type name is right, yet it is no object.
    alignas(16) unsigned char stack_copy[std::max({sizeof(ZkSCanCh), sizeof(ZkSCanMsg), sizeof(ZkSCanBusStat),
                                                   sizeof(ZkSCanEfg), sizeof(ZkSCanPn), sizeof(ZkSCanBoard)})];
    // Setup messages must be gone, since the loop expects exactly one message number per call.
    clear_msgs();
    for (const auto &e : entries) {
        ASSERT_NE(e.gone, nullptr) << e.name;
        std::memcpy(stack_copy, e.live, e.size);
        // A second copy in other memory, so that a write into the stack copy shows up after the
        // calls.
        const std::vector<unsigned char> copy_before(stack_copy, stack_copy + e.size);
        auto *live_bytes = static_cast<char *>(e.live);
        // The string literal starts with the bytes of a type name and the stack copy matches a
        // live object entirely, so looking at contents alone would accept them. The shifted
        // pointers lie inside a live object without being its start.
        const struct {
            const char *misuse;
            void *object;
            int32_t code;
        } misuses[] = {{"another kind", e.other, 128},
                       {"destroyed", e.gone, 128},
                       {"zeroed", blocks.zeroed(), 128},
                       {"random", blocks.random(), 128},
                       {"no block", blocks.unmapped(), 128},
                       {"a string literal", const_cast<char *>("ZkSCanCh"), 128},
                       {"a stack copy", stack_copy, 128},
                       {"misaligned", live_bytes + 1, 128},
                       {"the middle of an object", live_bytes + e.size / 2, 128},
                       {"null", nullptr, 1}};
        for (const auto &m : misuses) {
            const int32_t r = e.call(m.object);
            if (r != VOID) {
                EXPECT_EQ(r, m.code) << e.name << ", " << m.misuse;
            }
            // The comparison covers the whole list, so a missing, wrong or additional message
            // fails it. For functions without a result this is the only check of the refusal.
            EXPECT_EQ(numbers(), std::vector<int>{m.code}) << e.name << ", " << m.misuse;
            clear_msgs();
        }
        EXPECT_TRUE(blocks.untouched()) << e.name;
        EXPECT_EQ(std::memcmp(stack_copy, copy_before.data(), e.size), 0) << e.name;
        EXPECT_EQ(std::memcmp(ch, &ch_before, sizeof ch_before), 0) << e.name;
        EXPECT_EQ(std::memcmp(pn, &pn_before, sizeof pn_before), 0) << e.name;
        EXPECT_EQ(std::memcmp(stat, &stat_before, sizeof stat_before), 0) << e.name;
        EXPECT_EQ(std::memcmp(gen, &efg_before, sizeof efg_before), 0) << e.name;
    }
    EXPECT_EQ(ZkCanPn_setBaudRate(pn, 500000), 0) << "the live objects still answer";
}

}  // namespace

// Manager instances: the registry, sharing of time-base data, the start and
// stop machine, status texts, the dump, and the time-record rings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ecutbm/api.h"
#include "ecutbm_fixture.h"
#include "support/heap_steps.h"
#include "support/misuse_blocks.h"

namespace {
int nothrow_countdown;  // the n-th non-throwing allocation from now fails
int throw_countdown;    // the n-th allocation of either kind from now throws
unsigned long new_calls;  // allocations of either kind so far
// Both the throwing form and the non-throwing form, which goes through it, are counted here, so a
// test can compare the number before and after a sequence.
uint64_t live_blocks;     // blocks allocated and not released
}

// The throwing allocation of this test program, with an injected failure;
// its release is the matching one.
void *operator new(std::size_t n)
{
    // The call is counted before it can fail, so a refused allocation has its number in the
    // sequence too.
    ++new_calls;
    // A countdown of 1 refuses this very call and 3 lets two through first. At 0 it is switched
    // off, so arming it once gives a single failure and the allocations after it succeed.
    if (throw_countdown > 0 && --throw_countdown == 0)
        throw std::bad_alloc();
    // malloc may answer null for a size of 0, which would look like a lack of memory; one byte is
    // asked for instead.
    if (void *p = std::malloc(n ? n : 1)) {
        ++live_blocks;
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    // Deleting null is allowed and releases nothing, so it must not lower the count.
    if (p)
        --live_blocks;
    std::free(p);
}
// The compiler may call the sized form of delete; without this one the release would bypass the
// count.
void operator delete(void *p, std::size_t) noexcept { ::operator delete(p); }

// The manager obtains its objects with non-throwing allocation: this test
// program's version counts down to an injected failure and otherwise
// allocates as the throwing one does, so the ordinary delete releases it.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    // This countdown is separate from the throwing one, so a test can refuse one of the manager's
    // own objects without touching strings or containers.
    if (nothrow_countdown > 0 && --nothrow_countdown == 0)
        return nullptr;
    // The allocation goes through the counted form above, so throw_countdown reaches it as well;
    // its exception becomes the null that callers of the non-throwing form expect.
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// The managers are kept in a registry that outlives a test. It is emptied before each test and
// after it, the second time while the board and the message capture are still up.
class EcuTbmManager : public EcuTbmTest {
protected:
    void SetUp() override
    {
        EcuTbmTest::SetUp();
        ZkEcuTbM_destroyAll();
    }
    void TearDown() override
    {
        ZkEcuTbM_destroyAll();
        EcuTbmTest::TearDown();
    }
    // Creates the manager or finds the one already registered under the pair. A refused creation
    // is reported but does not end the test, and the null handle is returned.
    static ZkCEcuTbM *make(const char *name, uint32_t number)
    {
        void *h = nullptr;
        EXPECT_EQ(ZkEcuTbM_create(name, number, &h), 1);
        return static_cast<ZkCEcuTbM *>(h);
    }
    // A registered manager whose time-base data could not be obtained.
    static ZkCEcuTbM *make_without_data(const char *name)
    {
        // The first non-throwing allocation takes the countdown from 2 to 1 and succeeds; the
        // second takes it to 0 and gets null. Creation still answers 1, so a caller can hold a
        // registered manager whose getData() is null.
        nothrow_countdown = 2;  // the manager's storage, then its data
        ZkCEcuTbM *m = make(name, 1);
        // Disarmed by hand, so that a countdown not used up cannot fail an allocation later in the
        // test.
        nothrow_countdown = 0;
        EXPECT_EQ(m->getData(), nullptr);
        return m;
    }
};

TEST_F(EcuTbmManager, Registry)
{
    // The outputs start with values that cannot be mistaken for an answer: 7 has to become 0 and
    // the pointer has to become null, although both calls return 0.
    uint32_t count = 7;
    EXPECT_EQ(ZkEcuTbM_getNumberOfInstances(&count), 0);
    EXPECT_EQ(count, 0u);
    void *none = &count;
    EXPECT_EQ(ZkEcuTbM_findInstanceByNumber(0, &none), 0);
    EXPECT_EQ(none, nullptr);

    ZkCEcuTbM *a = make("ECU_A", 3);
    EXPECT_EQ(make("ECU_A", 3), a) << "the same pair gives the same manager";
    EXPECT_EQ(ZkEcuTbM_getNumberOfInstances(&count), 1);
    EXPECT_EQ(count, 1u);
    void *h = &count;
    // The time-base number is out of range at 16. The name is registered, yet the call is refused
    // as a whole and writes no handle.
    EXPECT_EQ(ZkEcuTbM_create("ECU_A", 16, &h), 0);
    EXPECT_EQ(h, &count) << "a refused number leaves the handle alone";
    EXPECT_EQ(make("ECU_B", 4)->getClassId(), a->getClassId() + 1);
    EXPECT_EQ(a->getUnitId(), 1u);
    // A search that finds nothing clears the handle, unlike the refused creation above, which
    // leaves it as it was.
    EXPECT_EQ(ZkEcuTbM_findInstanceByID("ECU_C", 3, &h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ZkEcuTbM_findInstanceByID("ECU_A", 3, &h), 1);
    EXPECT_EQ(h, a);
    EXPECT_EQ(ZkEcuTbM_destroyByID("ECU_A", 3), 1);
    // The pointer is stale by now and serves as a mere value: both calls look it up among the
    // registered managers and answer 0.
    EXPECT_EQ(ZkEcuTbM_findInstanceByHandle(a), 0);
    EXPECT_EQ(ZkEcuTbM_destroyByHandle(a), 0) << "no longer registered";

    // Names of 300 characters do not fit the manager. It is made all the same, with an empty name,
    // so asking for the same long name again does not find it and makes a second manager.
    const std::string long_name(300, 'n');
    ZkCEcuTbM *l1 = make(long_name.c_str(), 2);
    char *name = nullptr;
    l1->getEcuName(&name);
    EXPECT_STREQ(name, "") << "a name that does not fit is not stored";
    EXPECT_NE(make(long_name.c_str(), 2), l1) << "and so is never found again";
}

TEST_F(EcuTbmManager, AssignSharesTheTimeBase)
{
    ZkCEcuTbM *a = make("A", 3);
    // Taken with A's data in place, so the check after the assignment shows that B brought no data
    // object of its own.
    const uint32_t objects = ZkTEcuTbmData::getNumOfDataObjects();
    void *hb = nullptr;
    EXPECT_EQ(ZkEcuTbM_assign(a, "B", &hb), 1);
    auto *b = static_cast<ZkCEcuTbM *>(hb);
    EXPECT_EQ(b->getData(), a->getData());
    EXPECT_EQ(ZkTEcuTbmData::getNumOfDataObjects(), objects);
    // A manager counts the others that share its data, so A and B have one each; the data object
    // counts all of its managers, which makes two.
    EXPECT_EQ(a->getNumOfReferences(), 1u);
    EXPECT_EQ(b->getNumOfReferences(), 1u);
    EXPECT_EQ(a->getReference(0), b);
    EXPECT_EQ(a->getData()->getNumOfReferences(), 2u);

    // C gets data of its own before the assignment, which then finds the pair (C, 3) registered.
    // It answers 1 with that manager but does not move it to A's data.
    ZkCEcuTbM *c = make("C", 3);
    void *hc = nullptr;
    EXPECT_EQ(ZkEcuTbM_assign(a, "C", &hc), 1);
    EXPECT_EQ(hc, c) << "an existing (C, 3) is returned and shares nothing";
    EXPECT_NE(c->getData(), a->getData());

    // Two data objects exist now, the shared one and C's, which is one more than at the count
    // above. A's end leaves both, as B still uses the first; B's end leaves C's alone, and the
    // number is back where it was.
    ZkEcuTbM_destroyByHandle(a);
    EXPECT_EQ(ZkTEcuTbmData::getNumOfDataObjects(), objects + 1) << "B still holds the shared data";
    ZkEcuTbM_destroyByHandle(b);
    EXPECT_EQ(ZkTEcuTbmData::getNumOfDataObjects(), objects) << "the last manager takes it along";
}

TEST_F(EcuTbmManager, StartStopMachineAndTexts)
{
    ZkCEcuTbM *m = make("A", 0);
    ZkTEcuTbM_RunStatus run;
    ZkTEcuTbM_InitStatus init;
    m->getRunStatus(&run);
    EXPECT_EQ(run, ZkEcuTbm_pending);
    // The start time has to be set before the start, which takes it over: 100.0 and one second of
    // board time give 101 below.
    EXPECT_EQ(ZkEcuTbM_setStartTime(m, 100.0), 1);
    EXPECT_EQ(ZkEcuTbM_start(m), 1);
    m->getInitStatus(&init);
    EXPECT_EQ(init, ZkEcuTbm_initialization_ok);
    advance(1.0);
    uint64_t s = 0;
    EXPECT_EQ(ZkEcuTbM_getCurrentTime(m, &s, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(s, 101u);

    // A rate written by hand serves as a mark. The second start must leave the 2.0 alone, while
    // the stop puts back 1.0.
    m->getData()->Rrc = 2.0;
    EXPECT_EQ(ZkEcuTbM_start(m), 1);
    EXPECT_EQ(m->getData()->Rrc, 2.0) << "a second start does not touch the data";
    EXPECT_EQ(ZkEcuTbM_stop(m), 1);
    EXPECT_EQ(m->getData()->Rrc, 1.0);
    EXPECT_EQ(ZkEcuTbM_stop(m), 1) << "stop always runs";
    m->getRunStatus(&run);
    EXPECT_EQ(run, ZkEcuTbm_stopped);

    // The pointer is kept across the next text call to show that its content is replaced. A caller
    // that needs both texts has to copy the first before asking for the second.
    const char *first = ZkEcuTbM_getInitStatusStr(m);
    EXPECT_STREQ(first, "ZkEcuTbm_initialization_ok");
    ZkEcuTbM_getRunStatusStr(m);
    EXPECT_STREQ(first, "ZkEcuTbm_stopped") << "both texts share one buffer";

    // Without data the first start answers 0, yet the run status already says running. The second
    // start sees that status and answers 1, so its result does not tell whether there is data.
    ZkCEcuTbM *bare = make_without_data("bare");
    EXPECT_EQ(ZkEcuTbM_start(bare), 0);
    bare->getRunStatus(&run);
    EXPECT_EQ(run, ZkEcuTbm_running);
    EXPECT_EQ(ZkEcuTbM_start(bare), 1) << "already running";
    EXPECT_EQ(ZkEcuTbM_setRateCorrectionsPerMeasurementDuration(m, 17), 0) << "a refused count is reported";
    EXPECT_EQ(ZkEcuTbM_setRateCorrectionsPerMeasurementDuration(m, 4), 1);
}

TEST_F(EcuTbmManager, PrintAllGivesFortyThreeAlignedLines)
{
    ZkCEcuTbM *m = make("ECU1", 5);
    // The creation may have left texts of its own; the dump is compared by position, so it has to
    // begin at index 0.
    texts().clear();
    EXPECT_EQ(ZkEcuTbM_printAll(m), 1);
    ZkTEcuTbmData *d = m->getData();
    char p[3][32];
    // The form of %p is up to the library, so the expected addresses are printed the same way and
    // not spelled out.
    std::snprintf(p[0], sizeof p[0], "%p", static_cast<void *>(m));
    std::snprintf(p[1], sizeof p[1], "%p", static_cast<void *>(d));
    // Label, padded with blanks to 40 columns by hand here, and the value.
    const std::string golden[] = {
        std::string("\nInstance                                : ") + p[0],
        std::string("\ndata                                    : ") + p[1],
        std::string("\ndata->InstanceID                        : ") + std::to_string(d->InstanceID),
        std::string("\nmClassId                                : ") + std::to_string(m->getClassId()),
        std::string("\nmUnitId                                 : ") + "1",
        std::string("\nECU Name                                : ") + "ECU1",
        std::string("\nTimeBaseNumber                          : ") + "5",
        std::string("\nmDescr                                  : ") + "ecu time base manager instance",
        std::string("\nStartTime                               : ") + "0.000000",
        std::string("\nInitState                               : ") + "ZkEcuTbm_notInitialized",
        std::string("\nRunState                                : ") + "ZkEcuTbm_pending",
        std::string("\nTimeBaseStatus                          : ") + "0x0 (ZKECUTBM_STATUS_START_VALUE)",
        std::string("\nSyncLossTimeout                         : ") + "2.000000",
        std::string("\nSyncLossThreshold                       : ") + "0.001000",
        std::string("\nStartRateCorrectionValue                : ") + "1.000000",
        std::string("\nCorrectionMethod                        : ") + "JumpOffsetCorrection",
        std::string("\nClearTimeleapCount                      : ") + "1",
        std::string("\nTimeLeapFutureThreshold                 : ") + "0.001000",
        std::string("\nTimeLeapPastThreshold                   : ") + "0.001000",
        std::string("\nOffsetCorrectionJumpThreshold           : ") + "0.000000",
        std::string("\nOffsetCorrectionAdaptionInterval        : ") + "0.500000",
        std::string("\nSeconds                                 : ") + "0",
        std::string("\nNanoSeconds                             : ") + "0",
        std::string("\nUserDataLength                          : ") + "0",
        std::string("\nUserBytes                               : ") + "0x0 0x0 0x0",
        std::string("\nPropagationDelay                        : ") + "0",
        std::string("\nOrbalinkTimeStampTVSync                 : ") + "0.000000",
        std::string("\nSynchronizedTimeStampTL                 : ") + "0.000000",
        std::string("\nSynchronizedTimeStampTLsync             : ") + "0.000000",
        std::string("\nVirtualLocalTimeTV                      : ") + "0.000000",
        std::string("\nReceivedGlobalTimeTG                    : ") + "0.000000",
        std::string("\nRrc                                     : ") + "1.000000",
        std::string("\nRoc (AdditonalRateCorrectionValue)      : ") + "1.000000",
        std::string("\nTimeOffset                              : ") + "0.000000",
        std::string("\nTimeLeapCount                           : ") + "0",
        std::string("\ntimeBaseUpdateCounter                   : ") + "0",
        std::string("\nStbMTimeRecordingSupport                : ") + "false",
        std::string("\nStbMSyncTimeRecordTableBlockCount       : ") + "0",
        std::string("\nStbMOffsetTimeRecordTableBlockCount     : ") + "0",
        std::string("\nSynchronizedTBRecordTable               : ") + "",
        std::string("\nOffsetTBRecordTable                     : ") + "",
        std::string("\nStbMSyncTimeRecordTableCurrentBlockNo   : ") + "-1",
        std::string("\nStbMOffsetTimeRecordTableCurrentBlockNo : ") + "-1",
    };
    // An assertion, since the loop below reads 43 texts by index and must not run on a shorter
    // list.
    ASSERT_EQ(texts().size(), 43u);
    for (size_t i = 0; i < 43; i++) {
        // Entries 39 and 40 are the two record tables. Their addresses are not known here, so the
        // text is compared up to the end of the label and the rest is ignored.
        if (i == 39 || i == 40)
            EXPECT_EQ(texts()[i].substr(0, golden[i].size()), golden[i]) << i;  // table addresses follow
        else
            EXPECT_EQ(texts()[i], golden[i]) << i;
    }
}

// Bus global times through the function interface, one second apart.
void updates(void *m, int n, uint64_t &global)
{
    // The global time is raised before it is used: five updates from 10 send 11 to 15. It is
    // passed by reference, so a later call goes on where this one stopped.
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(m, ++global, 0, 0, nullptr, 0, 0), 1);
        // The board's clock is moved directly, because the fixture's own helper is protected and
        // out of reach for a free function.
        board::time_advance(uint64_t(1.0 / ts_mit_period_get()));
    }
}

TEST_F(EcuTbmManager, TimeRecordRings)
{
    ZkCEcuTbM *m = make("R", 2);
    ZkEcuTbM_start(m);
    uint64_t global = 10;
    EXPECT_EQ(ZkEcuTbM_setTimeRecordingSupport(m, 1, 4, 4), 1);
    // The updates 11 to 14 fill blocks 0 to 3 and the fifth, 15, goes round to block 0. The
    // current block number is the next one to be written, hence 1.
    updates(m, 5, global);
    ZkEcuTbmSynchronizedTBRecordTableBlockT b{};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, i, &b), 1) << i;
    // With four blocks the last index is 3. The refused read is followed by a good one into the
    // same b, so the values checked come from block 0.
    EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, 4, &b), 0);
    EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, 0, &b), 1);
    EXPECT_EQ(b.GlobalSeconds, 15u) << "block 0 holds the fifth update";
    EXPECT_EQ(b.TimeBaseStatus, uint32_t(ZKECUTBM_GLOBAL_TIME_BASE));
    EXPECT_EQ(b.Rrc, 1.0);
    int32_t cur = 0;
    ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &cur);
    EXPECT_EQ(cur, 1);
    ZkEcuTbM_getOffsetTimeRecordTableCurrentBlockNo(m, &cur);
    EXPECT_EQ(cur, 1);
    ZkEcuTbmOffsetTBRecordTableBlockT o{};
    EXPECT_EQ(ZkEcuTbM_OffsetTimeRecordBlockCallback(m, 0, &o), 1);
    EXPECT_EQ(o.TimeBaseStatus, uint32_t(ZKECUTBM_GLOBAL_TIME_BASE));
    // The head describes the table and not a record: the manager's time-base number 2 and the
    // clock the time stamps are counted with.
    ZkEcuTbmSynchronizedTBRecordTableT head{};
    EXPECT_EQ(ZkEcuTbM_getSyncTimeRecordHead(m, &head), 1);
    EXPECT_EQ(head.TimeBaseNumber, 2u);
    EXPECT_EQ(head.HWFrequency, 25000000u);
    EXPECT_EQ(head.HWPrescaler, 1u);

    // A ring may keep its size while it records but not get smaller, so 3 is refused and the count
    // read back is still 4.
    EXPECT_EQ(ZkEcuTbM_setSyncTimeRecordTableBlockCount(m, 3), 0) << "a ring never shrinks while recording";
    uint32_t count = 0;
    ZkEcuTbM_getSyncTimeRecordTableBlockCount(m, &count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ZkEcuTbM_setOffsetTimeRecordTableBlockCount(m, 3), 0);
    // The same refusal through the switch answers alike and changes nothing,
    // whichever of the two rings it meets.
    for (const auto &[sync, offset] : {std::pair{3u, 3u}, {4u, 3u}, {3u, 4u}}) {
        SCOPED_TRACE(testing::Message() << sync << "/" << offset);
        // Going from 4 to 3 in either ring refuses the whole call. In the mixed pairs the ring
        // whose count would be fine must not be changed or restarted either, which the counts and
        // the unmoved block number show.
        EXPECT_EQ(ZkEcuTbM_setTimeRecordingSupport(m, 1, sync, offset), 0);
        uint32_t s = 0, o = 0;
        ZkEcuTbM_getSyncTimeRecordTableBlockCount(m, &s);
        ZkEcuTbM_getOffsetTimeRecordTableBlockCount(m, &o);
        EXPECT_EQ(s, 4u);
        EXPECT_EQ(o, 4u);
        ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &cur);
        EXPECT_EQ(cur, 1);
    }
    EXPECT_EQ(ZkEcuTbM_setTimeRecordingSupport(m, 1, 4, 4), 1) << "the counts it has are no shrink";

    // A support value of 2 means recording is off. The counts of 5 given with it are not taken
    // over: the tables are emptied and their count reads 0, while the value itself is read back as
    // 2.
    EXPECT_EQ(ZkEcuTbM_setTimeRecordingSupport(m, 2, 5, 5), 1);
    EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, 0, &b), 0) << "recording off empties the tables";
    ZkEcuTbM_getSyncTimeRecordTableBlockCount(m, &count);
    EXPECT_EQ(count, 0u);
    uint8_t support = 0;
    ZkEcuTbM_getTimeRecordingSupport(m, &support);
    EXPECT_EQ(support, 2);
    updates(m, 1, global);
    EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, 0, &b), 0) << "and nothing is recorded";

    // With a count of 0 there is still room for one record. It goes into block 0 at each update,
    // the current number stays at 1, and block 1 does not exist.
    EXPECT_EQ(ZkEcuTbM_setTimeRecordingSupport(m, 1, 0, 0), 1);
    for (int i = 0; i < 3; i++) {
        updates(m, 1, global);
        ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &cur);
        EXPECT_EQ(cur, 1) << "count 0 rewrites block 0";
        EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, 1, &b), 0);
    }
    // Clearing puts the current number back to -1, the mark for nothing recorded. It is no index:
    // asking for block -1 is refused.
    EXPECT_EQ(ZkEcuTbM_clearSynchTimeRecordTable(m), 1);
    ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &cur);
    EXPECT_EQ(cur, -1);
    EXPECT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, -1, &b), 0);
}

// A record the memory cannot hold (a ring as large as the count allows
// grows one block per update): the update is still taken over and answers
// 1, nothing escapes the call, and the next update records again.
TEST_F(EcuTbmManager, ARecordTheMemoryCannotHoldLeavesTheUpdateDone)
{
    ZkCEcuTbM *m = make("M", 3);
    ZkEcuTbM_start(m);
    // Time measurement is on as well, so that the update has duration entries to store besides the
    // two records, and more than one kind of allocation can be hit.
    ZkEcuTbM_setTimeMeasurementSupport(m, 1);
    // The largest count is accepted at once, which works because the blocks are not set aside here
    // but added as updates come in.
    ASSERT_EQ(ZkEcuTbM_setTimeRecordingSupport(m, 1, 0xFFFFFFFFu, 0xFFFFFFFFu), 1);
    uint64_t global = 100;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        // Each round refuses another allocation of the update, the first to the fourth, so the
        // failure falls on different steps of storing its by-products.
        throw_countdown = n;
        int r = -1;
        EXPECT_NO_THROW(r = ZkEcuTbM_setBusGlobalTime(m, ++global, 0, 0, nullptr, 0, 0));
        // An update that made fewer than n allocations leaves the countdown armed; it is switched
        // off before the checks, which may allocate themselves.
        throw_countdown = 0;
        EXPECT_EQ(r, 1);
        uint64_t seconds = 0;
        uint32_t nanos = 0, status = 0;
        const uint8_t *user = nullptr;
        uint32_t user_length = 0;
        ZkEcuTbM_getCurrentTime(m, &seconds, &nanos, &status, &user, &user_length);
        // The time is read back as at least the one just sent: the update itself was taken
        // although something about it could not be stored.
        EXPECT_GE(seconds, global);
    }
    updates(m, 1, global);
    int32_t cur = 0;
    ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &cur);
    ZkEcuTbmSynchronizedTBRecordTableBlockT b{};
    // The current number points to the next block, so the record just written is one before it. A
    // ring this large has not gone round, and the number is above 0 after the update.
    ASSERT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, cur - 1, &b), 1);
    EXPECT_EQ(b.GlobalSeconds, global);
}

TEST_F(EcuTbmManager, BusGlobalTimeRecordsAroundTheUpdateAndMeasuresIt)
{
    ZkCEcuTbM *m = make("T", 1);
    ZkEcuTbM_start(m);
    ZkEcuTbM_setTimeMeasurementSupport(m, 1);
    ZkEcuTbM_setTimeRecordingSupport(m, 1, 2, 2);
    advance(0.5);
    const uint8_t user[] = {1, 2, 3};
    // The update carries a gateway bit of 0x04, three user bytes and a propagation delay of 9, so
    // the fields of the record can be told apart when they are read back.
    EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(m, 7, 250000000, 0x04, user, 3, 9), 1);
    uint32_t n = 0;
    // Two tables are kept for one call: the manager's covers the call as it sees it, the data
    // object's the update inside. Each must have gained one entry.
    EXPECT_EQ(ZkEcuTbM_getSetGlobalTimeTblSz(m, &n), 1);
    EXPECT_EQ(n, 1u) << "the manager measured the call";
    EXPECT_EQ(ZkEcuTbM_getDataSetGlobalTimeTblSz(m, &n), 1);
    EXPECT_EQ(n, 1u) << "and the data object its own update";
    ZkEcuTbmSynchronizedTBRecordTableBlockT b{};
    ASSERT_EQ(ZkEcuTbM_SyncTimeRecordBlockCallback(m, 0, &b), 1);
    EXPECT_EQ(b.GlobalSeconds, 7u);
    EXPECT_EQ(b.GlobalNanoSeconds, 250000000u);
    // The gateway bit comes from the bus status 0x04 and the global time bit from the update
    // itself; the record holds the status with both.
    EXPECT_EQ(b.TimeBaseStatus, uint32_t(ZKECUTBM_GLOBAL_TIME_BASE | ZKECUTBM_SYNC_TO_GATEWAY));
    EXPECT_EQ(b.PropagationDelay, 9u);
    uint8_t too_long[101] = {};
    // One byte over the limit. The result must be the 0 of the refused update, and the recording
    // around it must not turn it into a success.
    EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(m, 8, 0, 0, too_long, 101, 0), 0)
        << "a refused update stays refused with recording on";
    EXPECT_EQ(ZkEcuTbM_clearTimeMeasurementTables(m), 1);
    EXPECT_EQ(ZkEcuTbM_getGetCurrentTimeTblSz(m, &n), 1);
    // n still held 1 from the check before, so the 0 was written by this call.
    EXPECT_EQ(n, 0u);
}

// User data the time base cannot keep (past its 100 bytes, or a length
// without bytes) refuses the whole update: the time, status, update counter,
// user data and time records stay those of the last update taken.
TEST_F(EcuTbmManager, AnUpdateRefusedForItsUserDataTakesNothing)
{
    using update = std::function<int(void *, const uint8_t *, uint32_t)>;
    // The three ways to send a time get the same arguments through one signature. All of them send
    // 5000 s, far from the 7 s accepted before, so a time taken by mistake cannot be overlooked.
    const struct {
        const char *call;
        update run;
    } calls[] = {
        {"ZkEcuTbM_setBusGlobalTime",
         [](void *m, const uint8_t *d, uint32_t n) { return ZkEcuTbM_setBusGlobalTime(m, 5000, 0, 0, d, n, 0); }},
        {"ZkEcuTbM_setGlobalTime",
         [](void *m, const uint8_t *d, uint32_t n) { return ZkEcuTbM_setGlobalTime(m, 5000, 0, d, n); }},
        {"ZkEcuTbM_updateGlobalTime",
         [](void *m, const uint8_t *d, uint32_t n) { return ZkEcuTbM_updateGlobalTime(m, 5000, 0, d, n); }},
    };
    // The first byte is 9 and the rest are 0, unlike the 1, 2, 3 stored before, so a copy made in
    // spite of the refusal would show.
    static const uint8_t too_long[101] = {9};
    const struct {
        const uint8_t *data;
        uint32_t length;
    } refused[] = {{too_long, 101}, {nullptr, 5}};
    const uint8_t user[] = {1, 2, 3};
    for (const auto &c : calls)
        for (const auto &r : refused) {
            SCOPED_TRACE(std::string(c.call) + (r.data ? " 101 bytes" : " no bytes"));
            // Each of the 3 * 2 = 6 combinations gets a manager of its own; the pair is free again
            // because the round ends by destroying it.
            ZkCEcuTbM *m = make("U", 1);
            ZkEcuTbM_start(m);
            ZkEcuTbM_setTimeRecordingSupport(m, 1, 2, 2);
            // One good update comes first, so there is a time, a counter, user data and a record
            // that the refused one could spoil.
            ASSERT_EQ(ZkEcuTbM_setBusGlobalTime(m, 7, 0, 0, user, 3, 0), 1);
            uint8_t counter = 0, counter_after = 0;
            uint32_t status = 0, status_after = 0;
            int32_t block = 0, block_after = 0;
            // The state is noted after the good update and before the refused one; each value read
            // later is held against it.
            ZkEcuTbM_getTimeBaseUpdateCounter(m, &counter);
            ZkEcuTbM_getTimeBaseStatus(m, &status);
            ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &block);

            EXPECT_EQ(c.run(m, r.data, r.length), 0);
            uint64_t seconds = 0;
            uint32_t nanos = 0, length = 0;
            const uint8_t *data = nullptr;
            ZkEcuTbM_getCurrentTime(m, &seconds, &nanos, &status_after, &data, &length);
            EXPECT_LT(seconds, 5000u) << "the refused time was taken";
            EXPECT_EQ(status_after, status);
            ZkEcuTbM_getTimeBaseUpdateCounter(m, &counter_after);
            EXPECT_EQ(counter_after, counter);
            // An assertion, since the next line builds a vector from this length and the returned
            // pointer.
            ASSERT_EQ(length, 3u);
            EXPECT_EQ(std::vector<uint8_t>(data, data + length), std::vector<uint8_t>(user, user + 3));
            ZkEcuTbM_getSyncTimeRecordTableCurrentBlockNo(m, &block_after);
            EXPECT_EQ(block_after, block) << "a refused update was recorded";
            ZkEcuTbM_destroyAll();
        }
}

TEST_F(EcuTbmManager, HardwareTimeWithoutManagers)
{
    // The times start at -1, which no reading of the clock gives, so a call that answers 1 without
    // writing would fail the checks.
    double before = -1, after = -1, t = -1;
    advance(3.0);
    EXPECT_EQ(ZkEcuTbM_getCurrentHwTime(&before), 1);
    EXPECT_GE(before, 3.0);
    // The reset sets the board's time base back. The hardware time read before it is the lower
    // bound for the one read after, so the time given out has to carry on across the reset.
    ts_reset();
    EXPECT_EQ(ZkEcuTbM_getCurrentHwTime(&after), 1);
    EXPECT_GE(after, before) << "never steps back across a time-base reset";
    EXPECT_EQ(ZkEcuTbM_getOrbalinkTime2(&t), 1);
    uint64_t s = 5;
    uint32_t ns = 5;
    ZkCEcuTbM *m = make("O", 1);
    // The manager was never started and the local time asked for is 0.0. The conversion answers 0
    // and leaves the outputs as they were, which the 5 shows.
    EXPECT_EQ(ZkEcuTbM_OrbalinkTime2GlobalTime(m, 0.0, &s, &ns), 0);
    EXPECT_EQ(s, 5u);
}

// The three checks of the function interface, for every function of the
// table: a null handle refuses; one that needs the time-base data refuses a
// manager without it; one with an output refuses a null output (a user's
// slip is refused, never written through).
// Every function that takes a handle, called through one wrapper: h is the
// handle (a data handle for those marked on_data), o false passes a null
// output. All outputs lie in `out`, so a refusal can be seen to write nothing.
struct entry_point {
    std::string name;
    // The call returns an int for every kind of function; those that return a text are mapped to 1
    // for a text and 0 for null, so one check fits them all.
    std::function<int(void *h, bool o)> call;
    // The flags choose which refusals are tried: a manager without data, a null output, and
    // whether the handle is the data object's instead of the manager's.
    bool needs_data, checks_output, on_data;
};

// Aligned to 8 so that the buffer can stand in for any of the output types, and shared by all
// entries, so one pattern in it reveals a write by any of them.
alignas(8) uint8_t out[64];

std::vector<entry_point> entry_points()
{
    std::vector<entry_point> list;
    // Adds one row to the list. on_data is false unless given, so the rows for data handles name
    // it as a fifth argument.
    auto run = [&](const char *name, std::function<int(void *, bool)> fn, bool needs_data, bool checks_output,
                   bool on_data = false) { list.push_back({name, std::move(fn), needs_data, checks_output, on_data}); };
    auto text = [](const char *t) { return t ? 1 : 0; };
    // The rows of the table name one of these two as their check, and MGR_SET passes it on as
    // needs_data.
    constexpr bool C1 = false, C2 = true;  // needs data
// The first output is the one made null when o is false. Further outputs use AT with an offset and
// stay valid, so a refusal is owed to the first one.
#define OUT(type) (o ? reinterpret_cast<type *>(out) : nullptr)
#define AT(type, offset) reinterpret_cast<type *>(out + (offset))
// The setters get the zero value of their type, since these rows are there to test the handle and
// not the value.
#define DATA_SET(name, type) run(#name, [](void *h, bool) { return ZkEcuTbM_##name(h, type{}); }, true, false);
#define MGR_SET(name, type, check, op) \
    run(#name, [](void *h, bool) { return ZkEcuTbM_##name(h, type{}); }, check, false);
#define DATA_GET(name, type) run(#name, [](void *h, bool o) { return ZkEcuTbM_##name(h, OUT(type)); }, true, true);
#define MGR_GET(name, type, check, op) \
    run(#name, [](void *h, bool o) { return ZkEcuTbM_##name(h, OUT(type)); }, false, true);
#define MGR_VAL(name, type, expr) \
    run(#name, [](void *h, bool o) { return ZkEcuTbM_##name(h, OUT(type)); }, false, true);
#define DATA_TEXT(name) run(#name, [=](void *h, bool) { return text(ZkEcuTbM_##name(h)); }, true, false);
#define MGR_TEXT(name) run(#name, [=](void *h, bool) { return text(ZkEcuTbM_##name(h)); }, false, false);
#define TBL_SZ(name, op) run(#name, [](void *h, bool o) { return ZkEcuTbM_##name(h, OUT(uint32_t)); }, true, true);
// A row names the object its table belongs to. Its text is compared with "d" to decide whether the
// function needs the time-base data or works on the manager alone.
#define TBL_ENTRY(name, obj, op) \
    run(#name, [](void *h, bool o) { return ZkEcuTbM_##name(h, 0, OUT(double)); }, std::string(#obj) == "d", true);
#include "ecutbm/api.def"
    (void)C1;
    (void)C2;

    // The functions written out by hand.
    run("start", [](void *h, bool) { return ZkEcuTbM_start(h); }, true, false);
    run("stop", [](void *h, bool) { return ZkEcuTbM_stop(h); }, true, false);
    run("printAll", [](void *h, bool) { return ZkEcuTbM_printAll(h); }, false, false);
    // Here the buffer is an input: one byte is read from it as user data.
    run("setUserData", [](void *h, bool) { return ZkEcuTbM_setUserData(h, out, 1); }, true, false);
    run("getTimeBaseStatus", [](void *h, bool o) { return ZkEcuTbM_getTimeBaseStatus(h, OUT(uint32_t)); }, true, true);
    // The pointer to the bytes takes the first 8 bytes of the buffer and the length follows at
    // offset 8, so the two outputs do not overlap.
    run("getUserData", [](void *h, bool o) { return ZkEcuTbM_getUserData(h, OUT(const uint8_t *), AT(uint32_t, 8)); }, true, true);
    run("getRateCorrectionMeasurementValues", [](void *h, bool o) { return ZkEcuTbM_getRateCorrectionMeasurementValues(h, OUT(ZkEcuRateCorrectionMeasurementDataT), 0); }, true, true);
    run("referenced", [](void *h, bool) { return ZkEcuTbM_referenced(h); }, true, false);
    run("getReference", [](void *h, bool o) { return ZkEcuTbM_getReference(h, 0, OUT(void *)); }, false, true);
    run("dataGetNumOfReferences", [](void *h, bool o) { return ZkEcuTbM_dataGetNumOfReferences(h, OUT(uint32_t)); }, true, true);
    run("dataGetReference", [](void *h, bool o) { return ZkEcuTbM_dataGetReference(h, 0, OUT(void *)); }, true, true);
    run("setBusGlobalTime", [](void *h, bool) { return ZkEcuTbM_setBusGlobalTime(h, 1, 0, 0, nullptr, 0, 0); }, true, false);
    // The outputs of this function are optional, as the three nulls show, so the row does not ask
    // for the null-output check.
    run("getCurrentTime", [](void *h, bool) { return ZkEcuTbM_getCurrentTime(h, AT(uint64_t, 0), AT(uint32_t, 8), nullptr, nullptr, nullptr); }, true, false);
    run("setGlobalTime", [](void *h, bool) { return ZkEcuTbM_setGlobalTime(h, 1, 0, nullptr, 0); }, true, false);
    run("updateGlobalTime", [](void *h, bool) { return ZkEcuTbM_updateGlobalTime(h, 1, 0, nullptr, 0); }, true, false);
    run("OrbalinkTime2GlobalTime", [](void *h, bool o) { return ZkEcuTbM_OrbalinkTime2GlobalTime(h, 1.0, OUT(uint64_t), AT(uint32_t, 8)); }, true, true);
    run("getHardwareReferenceClock", [](void *h, bool o) { return ZkEcuTbM_getHardwareReferenceClock(h, OUT(double)); }, true, true);
    run("getOrbalinkTime", [](void *h, bool o) { return ZkEcuTbM_getOrbalinkTime(h, OUT(double)); }, true, true);
    run("setTimeRecordingSupport", [](void *h, bool) { return ZkEcuTbM_setTimeRecordingSupport(h, 1, 1, 1); }, false, false);
    run("SyncTimeRecordBlockCallback", [](void *h, bool o) { return ZkEcuTbM_SyncTimeRecordBlockCallback(h, 0, OUT(ZkEcuTbmSynchronizedTBRecordTableBlockT)); }, false, true);
    run("OffsetTimeRecordBlockCallback", [](void *h, bool o) { return ZkEcuTbM_OffsetTimeRecordBlockCallback(h, 0, OUT(ZkEcuTbmOffsetTBRecordTableBlockT)); }, false, true);
    run("clearSynchTimeRecordTable", [](void *h, bool) { return ZkEcuTbM_clearSynchTimeRecordTable(h); }, false, false);
    run("clearOffsetTimeRecordTable", [](void *h, bool) { return ZkEcuTbM_clearOffsetTimeRecordTable(h); }, false, false);
    run("clearTimeMeasurementTables", [](void *h, bool) { return ZkEcuTbM_clearTimeMeasurementTables(h); }, true, false);
    run("getLastLocalError", [](void *h, bool) { return ZkEcuTbM_getLastLocalError(h, nullptr, 0); }, false, false);
    run("getLocalErrorListEntry", [](void *h, bool) { return ZkEcuTbM_getLocalErrorListEntry(h, 0, nullptr, 0); }, false, false);
    run("getPlainLocalErrorListEntry", [](void *h, bool) { return ZkEcuTbM_getPlainLocalErrorListEntry(h, 0, nullptr, 0); }, false, false);
    run("getLocalErrorCode", [](void *h, bool o) { return ZkEcuTbM_getLocalErrorCode(h, 0, OUT(uint32_t)); }, false, true);
    run("ZkEcuTbmData_getReference", [](void *h, bool o) { return ZkEcuTbmData_getReference(h, 0, OUT(void *)); }, true, true, true);
    // The same reading as the manager's, but with the data object's handle, which the last
    // argument marks.
    run("ZkEcuTbmData_getCurrentTime", [](void *h, bool) { return ZkEcuTbmData_getCurrentTime(h, AT(uint64_t, 0), AT(uint32_t, 8), nullptr, nullptr, nullptr); }, true, false, true);
    // Those the argument check above did not list.
    run("assign", [](void *h, bool o) { return ZkEcuTbM_assign(h, "assigned", OUT(void *)); }, true, false);
    // Both flags are off, so the argument check below calls this row with a null handle and
    // nothing else. Were one of them on, it would be handed a live manager, destroy it, and the
    // rows after it would work on a stale pointer.
    run("destroyByHandle", [](void *h, bool) { return ZkEcuTbM_destroyByHandle(h); }, false, false);
    run("findInstanceByHandle", [](void *h, bool) { return ZkEcuTbM_findInstanceByHandle(h); }, false, false);
    run("ZkEcuTbmData_getNumberOfReferences", [](void *h, bool o) { return ZkEcuTbmData_getNumberOfReferences(h, OUT(uint32_t)); }, true, true, true);
    run("ZkEcuTbmData_getTimeBaseNumber", [](void *h, bool o) { return ZkEcuTbmData_getTimeBaseNumber(h, OUT(uint32_t)); }, true, true, true);
    run("ZkEcuTbmData_getTimeBaseStatus", [](void *h, bool o) { return ZkEcuTbmData_getTimeBaseStatus(h, OUT(uint32_t)); }, true, true, true);
    run("ZkEcuTbmData_getTimeCorrectionMethod", [](void *h, bool o) { return ZkEcuTbmData_getTimeCorrectionMethod(h, OUT(ZkEEcuTbM_TimeCorrectionMethod)); }, true, true, true);
    run("ZkEcuTbmData_getTimeBaseStatusStr", [=](void *h, bool) { return text(ZkEcuTbmData_getTimeBaseStatusStr(h)); }, true, false, true);
    run("ZkEcuTbmData_getTimeCorrectionMethodsStr", [=](void *h, bool) { return text(ZkEcuTbmData_getTimeCorrectionMethodsStr(h)); }, true, false, true);
#undef OUT
#undef AT
    return list;
}

TEST_F(EcuTbmManager, EveryFunctionChecksItsArguments)
{
    ZkCEcuTbM *full = make("full", 1);
    // The manager without data must be refused by the functions that need the data; those that
    // work on the manager alone are not tried with it.
    ZkCEcuTbM *bare = make_without_data("bare");
    int checked = 0;
    for (const entry_point &e : entry_points()) {
        // A row for data handles gets the manager's data object. For the bare manager that is
        // null, so these rows are then refused for a null handle.
        auto handle = [&](ZkCEcuTbM *m) -> void * { return e.on_data ? static_cast<void *>(m->getData()) : m; };
        EXPECT_EQ(e.call(nullptr, true), 0) << e.name << " with a null handle";
        if (e.needs_data) {
            EXPECT_EQ(e.call(handle(bare), true), 0) << e.name << " without time-base data";
        }
        if (e.checks_output) {
            // The handle is a good one here, so the 0 can come from the missing output alone.
            EXPECT_EQ(e.call(handle(full), false), 0) << e.name << " with a null output";
        }
        checked++;
    }
    // The sum guards against rows lost from the list: 72 from the table, 30 written out by hand
    // and the 9 of the last group. A function added to the list has to be added here as well.
    EXPECT_EQ(checked, 72 + 30 + 9);
}

// A handle of the other kind, of a destroyed object, a zeroed or a random
// block: each is refused like a null one (0, a null text), before anything
// of it is read, and nothing is written or printed. Data handles become stale
// with the last manager that shared them.
TEST_F(EcuTbmManager, EveryFunctionRefusesWhatIsNotALiveHandleOfItsKind)
{
    ZkCEcuTbM *live = make("live", 1);
    void *gone = nullptr, *gone_data = nullptr;
    ASSERT_EQ(ZkEcuTbM_create("gone", 2, &gone), 1);
    // The data handle has to be fetched while the manager lives. Nobody else shares this data, so
    // destroying the manager makes both handles stale at once.
    ASSERT_EQ(ZkEcuTbM_getData(gone, &gone_data), 1);
    ASSERT_EQ(ZkEcuTbM_destroyByHandle(gone), 1);
    // The blocks are as large as a manager and a data object together, so either kind would fit in
    // one of them.
    misuse_blocks blocks(sizeof(ZkCEcuTbM) + sizeof(ZkTEcuTbmData));
    // The numbers of managers and data objects are noted first, because the list holds functions
    // that create and destroy and a wrong handle must not let them do either.
    uint32_t instances = 0, objects = 0;
    ZkEcuTbM_getNumberOfInstances(&instances);
    ZkEcuTbM_getNumberOfDataObjects(&objects);
    texts().clear();
    int cells = 0;
    for (const entry_point &e : entry_points()) {
        // Six bad handles for each function. For the first, the kinds are swapped: a data function
        // gets a live manager and a manager function gets that manager's data, so being alive is
        // not enough to be accepted.
        const struct {
            const char *misuse;
            void *handle;
        } cases[] = {{"the other kind", e.on_data ? static_cast<void *>(live) : live->getData()},
                     {"destroyed", e.on_data ? gone_data : gone},
                     {"zeroed", blocks.zeroed()},
                     {"random", blocks.random()},
                     {"no block", blocks.unmapped()},
                     {"null", nullptr}};
        for (const auto &c : cases) {
            // The buffer is filled anew for each call, so a byte that differs afterwards was
            // written by this call.
            std::memset(out, 0xA5, sizeof out);
            EXPECT_EQ(e.call(c.handle, true), 0) << e.name << ", " << c.misuse;
            EXPECT_TRUE(std::all_of(out, out + sizeof out, [](uint8_t b) { return b == 0xA5; }))
                << e.name << ", " << c.misuse << ": an output was written";
            ++cells;
        }
        EXPECT_TRUE(blocks.untouched()) << e.name;
    }
    // Six handles for each of the 111 functions make 666 calls; a shorter list would fail here.
    EXPECT_EQ(cells, 6 * 111);
    EXPECT_TRUE(texts().empty()) << texts().front();
    uint32_t now = 0;
    ZkEcuTbM_getNumberOfInstances(&now);
    EXPECT_EQ(now, instances) << "nothing was made or destroyed";
    ZkEcuTbM_getNumberOfDataObjects(&now);
    EXPECT_EQ(now, objects);
    double timeout = 0;
    EXPECT_EQ(ZkEcuTbM_getSyncLossTimeout(live, &timeout), 1) << "the live manager still answers";
}

}  // namespace

namespace {

// Each sequence a user sets managers up with, every allocation of either
// kind refused in turn: no exception leaves a call, a refused manager is
// 0 with a null handle (one without its data or tables is no success
// either), a refused record or duration entry is missing from its table and
// nothing else; destroying them all gives every block back, and the same
// sequence then works.
TEST_F(EcuTbmManager, EveryAllocationOfEverySetUpRefusedInTurn)
{
    // The helper is given three things: how to arm a failure at the n-th allocation, how many were
    // made so far, and how many blocks are in use. The functions have to read and set the counters
    // of the allocation at the top.
    static const alloc_faults faults{[](unsigned n) { throw_countdown = int(n); }, [] { return new_calls; },
                                     [] { return live_blocks; }};
    // A manager with its data and both record tables.
    const auto whole = [](void *h) {
        // Creation may answer 1 for a manager that lacks its data, so the parts are asked for: the
        // data and the heads of both record tables.
        auto *m = static_cast<ZkCEcuTbM *>(h);
        ZkEcuTbmSynchronizedTBRecordTableT sync{};
        ZkEcuTbmOffsetTBRecordTableT offset{};
        return m->getData() != nullptr && m->getSyncTimeRecordHead(&sync) == 1 &&
               m->getOffsetTimeRecordHead(&offset) == 1;
    };
    const auto manager = [&](const char *name, uint32_t number, void **h) {
        // A handle is given exactly when the answer is not 0; this is checked in every run. The
        // lambda itself is true for a complete manager only, and false marks a run cut short by a
        // refused allocation, which is no failure of the test.
        const int r = ZkEcuTbM_create(name, number, h);
        EXPECT_EQ(r == 0, *h == nullptr) << r;
        return r == 1 && whole(*h);
    };
    const auto recorded = [](void *h) {
        ZkEcuTbmSynchronizedTBRecordTableBlockT sync{};
        ZkEcuTbmOffsetTBRecordTableBlockT offset{};
        // Block 0 must be there in both tables, since one of the two records can be missing while
        // the other was stored.
        return ZkEcuTbM_SyncTimeRecordBlockCallback(h, 0, &sync) == 1 &&
               ZkEcuTbM_OffsetTimeRecordBlockCallback(h, 0, &offset) == 1;
    };
    const struct {
        const char *name;
        std::function<bool()> run;
    } rows[] = {
        {"manager",
         [&] {
             void *h = nullptr;
             return manager("ECU_A", 3, &h);
         }},
        {"shared data",
         [&] {
             void *h = nullptr, *g = nullptr;
             if (!manager("ECU_A", 3, &h))
                 return false;
             const int r = ZkEcuTbM_assign(h, "ECU_B", &g);
             EXPECT_EQ(r == 0, g == nullptr) << r;
             uint32_t refs = 0;
             // Success needs more than an answer of 1: the new manager has to be complete, and the
             // data must count both managers.
             return r == 1 && whole(g) && ZkEcuTbM_dataGetNumOfReferences(g, &refs) == 1 && refs == 2;
         }},
        {"time records",
         [&] {
             void *h = nullptr;
             if (!manager("ECU_A", 3, &h))
                 return false;
             EXPECT_EQ(ZkEcuTbM_setTimeRecordingSupport(h, 1, 4, 4), 1);
             EXPECT_EQ(ZkEcuTbM_start(h), 1);
             // The update has to answer 1 in the refused runs too; whether its records were stored
             // is what the result of the row says.
             EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(h, 100, 5, 0, nullptr, 0, 0), 1);
             return recorded(h);
         }},
        {"duration tables",
         [&] {
             void *h = nullptr;
             if (!manager("ECU_A", 3, &h))
                 return false;
             EXPECT_EQ(ZkEcuTbM_setTimeMeasurementSupport(h, 1), 1);
             EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(h, 100, 5, 0, nullptr, 0, 0), 1);
             uint64_t s;
             uint32_t ns, status;
             const uint8_t *user;
             uint32_t length;
             EXPECT_EQ(ZkEcuTbM_getCurrentTime(h, &s, &ns, &status, &user, &length), 1);
             uint32_t set = 0, get = 0;
             // The data object's tables are asked for their size and the manager's for entry 0, so
             // one missing entry in any of the four makes the run incomplete.
             ZkEcuTbM_getDataSetGlobalTimeTblSz(h, &set);
             ZkEcuTbM_getDataGetCurrentTimeTblSz(h, &get);
             double d;  // the manager's own tables too
             return set == 1 && get == 1 && ZkEcuTbM_getSetGlobalTimeTMEntry(h, 0, &d) == 1 &&
                    ZkEcuTbM_getGetCurrentTimeTMEntry(h, 0, &d) == 1;
         }},
    };
    // The registries' own room is made once.
    for (uint32_t k = 0; k < 8; ++k) {
        void *h = nullptr;
        manager("ECU_W", k, &h);
    }
    ZkEcuTbM_destroyAll();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto run = [&] {
            try {
                return row.run();
            } catch (...) {
                // Disarmed first, because reporting the failure allocates memory itself and must
                // not meet the injected refusal.
                throw_countdown = 0;
                ADD_FAILURE() << "an exception left the call";
                return false;
            }
        };
        // Destroying all managers is handed over as the clean-up, so a row may return early
        // without releasing what it has made.
        EXPECT_GT(fail_each_step(run, [] { ZkEcuTbM_destroyAll(); }, faults), 0u);
    }
}

}  // namespace

namespace {

// Every double a caller gives (settings, start time, local times) and every
// time value at its type's limits, through set-up, updates and reads: no
// undefined conversion or arithmetic (the sanitizer build stops at any),
// and ordinary values afterwards give ordinary times again.
TEST_F(EcuTbmManager, TimesAndSettingsAtTheirLimits)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    // The list holds both zeros, values without a number or an end, the smallest positive double,
    // and 1.8446744073709552e19, which is 2 to the 64th and so the first double too large for 64
    // unsigned bits.
    const double values[] = {0.0, -0.0, -1.0, nan, inf, -inf, 1e300, -1e300, 5e-324, 1.8446744073709552e19};
    // From 2 to the 53rd on a double no longer holds every whole number, and 2 to the 63rd is the
    // first value too large for a signed 64-bit integer. Among the nanoseconds, 1000000000 is the
    // first that makes a whole second.
    const uint64_t seconds[] = {0, 1, uint64_t{1} << 53, uint64_t{1} << 63, UINT64_MAX};
    const uint32_t nanos[] = {0, 999999999u, 1000000000u, UINT32_MAX};
    for (double v : values) {
        SCOPED_TRACE(v);
        void *h = nullptr;
        ASSERT_EQ(ZkEcuTbM_create("ECU_L", 1, &h), 1);
        // The answers are not checked, as a setting may be refused or taken; what counts is that
        // the calls and the calculation after them stay defined.
        ZkEcuTbM_setSyncLossTimeout(h, v);
        ZkEcuTbM_setSyncLossThreshold(h, v);
        ZkEcuTbM_setStartRateCorrection(h, v);
        ZkEcuTbM_setTimeLeapFutureThreshold(h, v);
        ZkEcuTbM_setTimeLeapPastThreshold(h, v);
        ZkEcuTbM_setOffsetCorrectionJumpThreshold(h, v);
        ZkEcuTbM_setOffsetCorrectionAdaptionInterval(h, v);
        ZkEcuTbM_setRateCorrectionMeasurementDuration(h, v);
        ZkEcuTbM_setRateCorrectionsPerMeasurementDuration(h, UINT32_MAX);
        ZkEcuTbM_setPropagationDelay(h, UINT32_MAX);
        ZkEcuTbM_setClearTimeleapCount(h, UINT32_MAX);
        // The settings and the start time are given before the start, so that the calculation
        // begins with them.
        ZkEcuTbM_setStartTime(h, v);
        ZkEcuTbM_setTimeMeasurementSupport(h, 1);
        ZkEcuTbM_setTimeRecordingSupport(h, 1, UINT32_MAX, UINT32_MAX);
        ZkEcuTbM_start(h);
        for (uint64_t s : seconds)
            for (uint32_t ns : nanos) {
                // Some time passes before each group of updates, so the rates and offsets are
                // worked out over an interval that is not empty.
                advance(0.25);
                ZkEcuTbM_setBusGlobalTime(h, s, ns, 0xFFFFFFFFu, nullptr, 0, UINT32_MAX);
                ZkEcuTbM_setGlobalTime(h, s, ns, nullptr, 0);
                ZkEcuTbM_updateGlobalTime(h, s, ns, nullptr, 0);
                uint64_t out_s;
                uint32_t out_ns, status, length;
                const uint8_t *user;
                ZkEcuTbM_getCurrentTime(h, &out_s, &out_ns, &status, &user, &length);
                // The same extreme value is used once more, this time as the local time to be
                // converted.
                ZkEcuTbM_OrbalinkTime2GlobalTime(h, v, &out_s, &out_ns);
                ZkEcuTbM_getTimeBaseStatus(h, &status);
                ZkEcuRateCorrectionMeasurementDataT rc{};
                // The largest index and -1 lie on either side of the valid range.
                ZkEcuTbM_getRateCorrectionMeasurementValues(h, &rc, INT32_MAX);
                ZkEcuTbM_getRateCorrectionMeasurementValues(h, &rc, -1);
            }
        // The dump turns all these values into text, so it is part of the run as well.
        ZkEcuTbM_printAll(h);
        ZkEcuTbM_stop(h);
        // The next value needs a fresh manager; without this the same pair would give back the one
        // with the settings of this round.
        ZkEcuTbM_destroyAll();
    }
    // ordinary values again
    void *h = nullptr;
    ASSERT_EQ(ZkEcuTbM_create("ECU_L", 1, &h), 1);
    ZkEcuTbM_start(h);
    // The first update sets the time to 100 and one second passes, so 101 is expected, with no
    // trace of the extreme values before.
    ASSERT_EQ(ZkEcuTbM_setGlobalTime(h, 100, 0, nullptr, 0), 1);
    advance(1.0);
    uint64_t s;
    uint32_t ns, status, length;
    const uint8_t *user;
    ASSERT_EQ(ZkEcuTbM_getCurrentTime(h, &s, &ns, &status, &user, &length), 1);
    EXPECT_EQ(s, 101u);
}

}  // namespace

namespace {

// Managers made, shared, recorded and destroyed by every road many times,
// refused set-ups among them: the blocks in use stay where they were.
TEST_F(EcuTbmManager, ManyLivesKeepNoBlock)
{
    unsigned round = 0;
    const auto life = [&round] {
        void *a = nullptr, *b = nullptr;
        // Every fourth round has one allocation refused, at a place from 1 to 9: round 4 takes the
        // fifth, round 8 the ninth, round 12 the fourth. The other rounds run without a failure.
        throw_countdown = round % 4 == 0 ? int(1 + round % 9) : 0;
        try {
            // The number stays between 0 and 15, below the refused 16. If the creation fails, a
            // stays null and the calls that follow are refused one by one.
            ZkEcuTbM_create("ECU_A", round % 16, &a);
            ZkEcuTbM_assign(a, "ECU_B", &b);
            ZkEcuTbM_setTimeRecordingSupport(a, 1, 3, 3);
            ZkEcuTbM_setTimeMeasurementSupport(b, 1);
            ZkEcuTbM_start(a);
            ZkEcuTbM_setBusGlobalTime(a, 10 + round, 0, 0, nullptr, 0, 0);
        } catch (...) {
            ADD_FAILURE() << "an exception left a call";
        }
        // Switched off before the managers are destroyed, as a short sequence may not have used
        // the countdown up.
        throw_countdown = 0;
        // The three ways to destroy take turns: all at once, by handle with the sharing manager
        // first, and by name and number. Handles left null or already stale are refused and do no
        // harm.
        switch (round % 3) {
        case 0: ZkEcuTbM_destroyAll(); break;
        case 1:
            ZkEcuTbM_destroyByHandle(b);
            ZkEcuTbM_destroyByHandle(a);
            break;
        default:
            ZkEcuTbM_destroyByID("ECU_A", round % 16);
            ZkEcuTbM_destroyByID("ECU_B", round % 16);
            // one without its data has no number to be found by: its handle
            ZkEcuTbM_destroyByHandle(a);
        }
        ++round;
    };
    // Twenty rounds pass first, so that storage kept between the rounds has reached its size
    // before the blocks are counted.
    for (int k = 0; k < 20; ++k)
        life();
    const uint64_t blocks = live_blocks;
    for (int k = 0; k < 300; ++k) {
        life();
        // The number must be the same after each round and not just at the end, so the first round
        // that keeps a block stops the test.
        ASSERT_EQ(live_blocks, blocks) << "round " << round;
    }
}

// Refused twice for its user data, the next right update is taken whole:
// its time, its data and one count more; another time base keeps its own.
TEST_F(EcuTbmManager, TheRightUpdateAfterTwoRefusalsIsTakenWhole)
{
    static const uint8_t too_long[101] = {9};
    // The new data differs from the old in both length and content, so left-over bytes cannot pass
    // for it.
    const uint8_t user[] = {1, 2, 3}, next[] = {4, 5};
    ZkCEcuTbM *m = make("U", 1);
    // The second time base gets an update of its own and the same user bytes, and is not touched
    // again until the end.
    ZkCEcuTbM *other = make("V", 2);
    ZkEcuTbM_start(m);
    ZkEcuTbM_start(other);
    ASSERT_EQ(ZkEcuTbM_setBusGlobalTime(m, 7, 0, 0, user, 3, 0), 1);
    ASSERT_EQ(ZkEcuTbM_setBusGlobalTime(other, 11, 0, 0, user, 3, 0), 1);
    uint8_t counter = 0, counter_after = 0;
    ZkEcuTbM_getTimeBaseUpdateCounter(m, &counter);
    // Both kinds of refusal come in a row, with the very time that is accepted afterwards, so the
    // user data alone decides between them.
    EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(m, 5000, 0, 0, too_long, 101, 0), 0);
    EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(m, 5000, 0, 0, nullptr, 5, 0), 0);
    EXPECT_EQ(ZkEcuTbM_setBusGlobalTime(m, 5000, 0, 0, next, 2, 0), 1);
    uint64_t seconds = 0;
    uint32_t nanos = 0, status = 0, length = 0;
    const uint8_t *data = nullptr;
    ZkEcuTbM_getCurrentTime(m, &seconds, &nanos, &status, &data, &length);
    EXPECT_GE(seconds, 5000u);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), std::vector<uint8_t>(next, next + 2));
    ZkEcuTbM_getTimeBaseUpdateCounter(m, &counter_after);
    // The refused updates do not count, so the counter is one higher and not three. The cast keeps
    // the sum in 8 bits, where 255 is followed by 0.
    EXPECT_EQ(counter_after, uint8_t(counter + 1));
    ZkEcuTbM_getCurrentTime(other, &seconds, &nanos, &status, &data, &length);
    // The other time base runs on from 11 s and still has its three bytes, so neither the refusals
    // nor the accepted update reached it.
    EXPECT_LT(seconds, 5000u);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), std::vector<uint8_t>(user, user + 3));
    ZkEcuTbM_destroyAll();
}

}  // namespace

/*
 * Drives the FlexRay module through a model of its driver that records each call as a slot number
 * with arguments, and supplies status, time and received frames. Clusters come first, then
 * controllers on them, display cycles on controllers and synchronisation services on display
 * cycles, so the tests create them in that order. A refused call reports a message and ends the
 * application, which arrives here as the exception board_exit_called, so a test can go on after
 * it. zkflexray_free_all ends one life of the module, and the records of that life are refused
 * afterwards.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/heap.h"

#include "host/vcm.h"
#include "io/zkfr.h"
#include "platform/endian.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/heap_steps.h"
#include "support/misuse_blocks.h"
#include "support/msg_capture.h"

namespace {

using namespace board;

// Appears as 119 in the messages of calls that know their controller, such as
// "zkflexray_ctrl_init(119", and in hex in the text about a failed lock.
constexpr uint32_t MODULE_ID = 0x77;

class FlexRayTest : public BoardTest {
protected:
    // The order matters: the board comes up, and the model and the module forget the test before,
    // ahead of making driver and cluster. Messages of the set-up are dropped at the end, so a test
    // counts only its own.
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        flexray_model_reset();
        zkflexray_forget();
        driver = flexray_model_driver(MODULE_ID);
        cluster = zkflexray_clustercycle_init(5000, 1e-6);
        msg_capture_take();
    }
    // Each call makes a further controller on the same driver and cluster; tests that need two of
    // them call it twice.
    zkflexray_ctrl_rec *ctrl() { return zkflexray_ctrl_init(driver, 0, cluster); }
    // Gives the driver calls of one controller in order, by slot. The record begins with the
    // controller's creation, so tests clear it before the calls they want to see.
    static std::vector<unsigned> slots(zkflexray_ctrl_rec *c)
    {
        std::vector<unsigned> out;
        for (const auto &k : flexray_model_calls(c))
            out.push_back(k.slot);
        return out;
    }

    zkflexray_driver_rec *driver = nullptr;
    zkflexray_cluster_rec *cluster = nullptr;
};

TEST_F(FlexRayTest, ErrorHandlerTexts)
{
    EXPECT_BOARD_EXIT(zkflexray_ctrl_start(nullptr), 1);
    auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].module, 30);
    EXPECT_EQ(m[0].number, 103);
    EXPECT_EQ(m[0].text, "zkflexray_ctrl_start(0,..) Parameter 'ctrl' is not initialized.");
    // Code 0 is no error: no message and no exit. 102 has no text of its own here, so the general
    // one is reported, and the application still ends.
    zkflexray_error_handler(5, 0, "x");
    EXPECT_TRUE(msg_capture_take().empty());
    EXPECT_BOARD_EXIT(zkflexray_error_handler(5, 102, "x"), 1);
    EXPECT_EQ(msg_capture_take().back().text, "Unknown error occured!");
}

TEST_F(FlexRayTest, CreationRegistersOnceAndInstallsPendingSubInterrupts)
{
    // Registered before any controller exists, so the module has to keep them until then. The
    // middle argument picks the controller by its order of creation: the first gets 11 and 12 in
    // the order of registration, the second gets 99.
    zkflexray_subint_register(MODULE_ID, 0, 11);
    zkflexray_subint_register(MODULE_ID, 1, 99);
    zkflexray_subint_register(MODULE_ID, 0, 12);
    zkflexray_ctrl_rec *a = ctrl();
    std::vector<uint32_t> installed;
    // Slot 38 is the call that installs a sub-interrupt; its first argument is the number
    // registered above.
    for (const auto &k : flexray_model_calls(a))
        if (k.slot == 38)
            installed.push_back(k.a);
    EXPECT_EQ(installed, (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(slots(a).front(), 40u);  // set up with its cluster first
    vcm_module_entry *e = vcm_module_find(0x1130, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "FlexRay Communication Module");
    EXPECT_EQ(e->version_high.get(), 0x0301000Fu);
    EXPECT_EQ(e->status.get(), 1u);
    zkflexray_ctrl_rec *b = ctrl();
    // The search goes on behind e, so null means that the second controller added no second
    // version record.
    EXPECT_EQ(vcm_module_find(0x1130, e), nullptr);
    EXPECT_EQ(flexray_model_calls(b)[1].a, 99u);
    EXPECT_EQ(zkflexray_no_of_ctrl, 2u);
    EXPECT_EQ(cluster->ctrl_count, 2u);
    EXPECT_EQ(a->primary, 1u);
}

TEST_F(FlexRayTest, WakeUpLimitsCountdownsAndSlotCounters)
{
    zkflexray_ctrl_rec *c = ctrl();
    flexray_model_clear_calls(c);
    // The last argument decides whether the limits apply: with 1 the values 1, 70, 30 become 2,
    // 60, 45, with 0 they pass unchanged. The receive parameters 400, 5, 60 are limited as well,
    // to 301, 14 and 59.
    zkflexray_ctrl_wup_send(c, 9, 1, 70, 30, 1);
    zkflexray_ctrl_wup_send(c, 9, 1, 70, 30, 0);
    zkflexray_ctrl_wup_rxparam_set(c, 400, 5, 60);
    const auto &k = flexray_model_calls(c);
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ((std::vector<uint32_t>{k[0].a, k[0].b, k[0].c}), (std::vector<uint32_t>{2, 60, 45}));
    EXPECT_EQ((std::vector<uint32_t>{k[1].a, k[1].b, k[1].c}), (std::vector<uint32_t>{1, 70, 30}));
    EXPECT_EQ((std::vector<uint32_t>{k[2].a, k[2].b, k[2].c}), (std::vector<uint32_t>{301, 14, 59}));

    flexray_model_clear_calls(c);
    // There is one countdown in each four bits. From 0x21 the first step gives 0x10 and calls slot
    // 11 with 1 for the low count that reached 0; the second gives 0x00 and calls it with 2.
    // Counts at 0 stay there, so the third step calls nothing.
    c->wup_counters = 0x21;
    zkflexray_ctrl_wup_int_enable();
    EXPECT_EQ(c->wup_counters, 0x10u);
    zkflexray_ctrl_wup_int_enable();
    EXPECT_EQ(c->wup_counters, 0x00u);
    zkflexray_ctrl_wup_int_enable();
    ASSERT_EQ(slots(c), (std::vector<unsigned>{11, 11}));
    EXPECT_EQ(flexray_model_calls(c)[0].a, 1u);
    EXPECT_EQ(flexray_model_calls(c)[1].a, 2u);

    // Bit 8 of the condition is the switch: restart sets it, reset clears it and keeps the other
    // bits, so 0xFFFF becomes 0xFEFF.
    zkflexray_slotcount_restart(c, 1);
    EXPECT_EQ(flexray_model_condition(c, 1), 0x0100);
    flexray_model_set_condition(c, 2, 0xFFFF);
    zkflexray_slotcount_reset(c, 2);
    EXPECT_EQ(flexray_model_condition(c, 2), 0xFEFF);
}

TEST_F(FlexRayTest, RestartZeroesCountsOnlyWithoutAnActiveController)
{
    // Static because the reset functions are registered as lambdas without captures, which can
    // still reach a static. It is zeroed by an assignment, since a static keeps its value when the
    // test runs again in the same process.
    static int resets;
    resets = 0;
    zkflexray_ctrl_rec *a = ctrl();
    zkflexray_ctrl_rec *b = ctrl();
    zkflexray_cycle_reset_register([] { ++resets; });
    zkflexray_cluster_cycle_reset_register(cluster, [] { ++resets; });
    zkflexray_cycle_info[1] = 5;
    // Status 2 is normal active. While b has it, a restart of a, on the same cluster, must not
    // disturb the running counts: nothing is zeroed and no reset function runs.
    flexray_model_set_status(b, 2);
    zkflexray_ctrl_restart(a, 0);
    EXPECT_EQ(zkflexray_cycle_info[1], 5u);
    EXPECT_EQ(resets, 0);
    // With no controller active the restart zeroes the counts and runs both reset functions, the
    // module's and the cluster's. The last call to the driver is slot 3.
    flexray_model_set_status(b, 1);
    flexray_model_clear_calls(a);
    zkflexray_ctrl_restart(a, 3);
    EXPECT_EQ(zkflexray_cycle_info[1], 0u);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(slots(a).back(), 3u);
}

// A user's reset function that releases the module (the freed memory taken
// over at once): restart and start-up read nothing of the released cluster
// and refuse the controller, now released too, with error 103.
TEST_F(FlexRayTest, AResetFunctionThatReleasesTheModuleEndsTheRestart)
{
    // Both functions have the same signature and are held to the same rule, each in a module life
    // of its own.
    for (auto restart : {zkflexray_ctrl_restart, zkflexray_ctrl_startup}) {
        zkflexray_forget();
        cluster = zkflexray_clustercycle_init(5000, 1e-6);
        zkflexray_ctrl_rec *c = ctrl();
        zkflexray_cluster_cycle_reset_register(cluster, [] { ADD_FAILURE() << "the released cluster's reset ran"; });
        // Runs ahead of the cluster's own reset function, so the cluster is gone when that one's
        // turn comes. The 64 blocks of the cluster's size take over the freed memory with 0x7F; a
        // read of the old record would then find these bytes instead of plausible old values.
        zkflexray_cycle_reset_register([] {
            zkflexray_free_all();
            for (int i = 0; i < 64; ++i)
                std::memset(board_malloc(sizeof(zkflexray_cluster_rec)), 0x7F, sizeof(zkflexray_cluster_rec));
        });
        msg_capture_take();
        EXPECT_BOARD_EXIT(restart(c, 1), 1);
        const auto m = msg_capture_take();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].number, 103);
        EXPECT_NE(m[0].text.find("Parameter 'ctrl' is not initialized."), std::string::npos) << m[0].text;
        zkflexray_cycle_reset_register(nullptr);
    }
}

TEST_F(FlexRayTest, FreeAllReleasesOnce)
{
    ctrl();
    zkflexray_free_all();
    // The second call finds nothing left to do; a second release of the driver would make the
    // count 2.
    zkflexray_free_all();
    EXPECT_EQ(flexray_model_releases(), 1u);
}

// ---- buffers ----

TEST_F(FlexRayTest, TransmitShadowAndBufferLimits)
{
    zkflexray_ctrl_rec *c = ctrl();
    uint8_t out[300] = {};
    uint32_t len = 9, st = 9;
    flexray_model_clear_calls(c);
    // Buffer 128 gets no shadow: the driver is still called and the registration succeeds, but a
    // write gives 1, and a read gives 2 without touching len.
    EXPECT_EQ(zkflexray_txbuffer_register(c, 128, 8), 0u);
    EXPECT_EQ(slots(c), (std::vector<unsigned>{65}));
    EXPECT_EQ(zkflexray_rxbuffer_read(c, 128, out, 4, &len, &st), 2u);
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(zkflexray_txbuffer_write(c, 128, out, 4), 1u);
    EXPECT_EQ(zkflexray_rxbuffer_check_full(c, 128), 0u);

    zkflexray_txbuffer_register(c, 5, 32);
    // For a transmit buffer, full means that a frame was written since its declaration, because
    // the answer comes from the shadow.
    EXPECT_EQ(zkflexray_rxbuffer_check_full(c, 5), 0u);
    const uint8_t frame[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, frame, 10), 0u);
    EXPECT_EQ(zkflexray_rxbuffer_check_full(c, 5), 1u);
    flexray_model_clear_calls(c);
    // There is room for 4 bytes and the frame has 10: 4 are copied and len still says 10, so a
    // caller can see that the frame was cut.
    EXPECT_EQ(zkflexray_rxbuffer_read(c, 5, out, 4, &len, &st), 0u);
    EXPECT_TRUE(slots(c).empty());  // the shadow answers
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(st, 0x08000003u);
    EXPECT_EQ(std::memcmp(out, frame, 4), 0);
    EXPECT_EQ(out[4], 0);

    // Beyond the shadow, and refused by the driver: 1, the shadow keeps the last frame.
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, out, 257), 1u);
    // The shadow follows only writes that the driver accepted, so the read below still finds the
    // 10 bytes from before.
    flexray_model_set_tx_result(c, 1);
    const uint8_t other[3] = {7, 7, 7};
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, other, 3), 1u);
    zkflexray_rxbuffer_read(c, 5, out, 300, &len, &st);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(out[0], 1);
    // Without the lock a write fails with 1 and the application goes on, unlike
    // zkflexray_buffer_lock, which ends it.
    flexray_model_set_lock(c, false);
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, frame, 10), 1u);
}

// A buffer declared again in the same life (a set-up run twice, a buffer
// turned from receive to transmit) keeps one shadow, not one per call.
TEST_F(FlexRayTest, ABufferDeclaredAgainKeepsTheHeapFlat)
{
    zkflexray_ctrl_rec *c = ctrl();
    unsigned round = 0;
    // Each round turns the buffer from one kind into the other, so a shadow that was neither
    // reused nor freed would show as growth.
    heap_stays_flat([&] {
        if (round++ % 2)
            zkflexray_rxbuffer_register(c, 5, 16);
        else
            zkflexray_txbuffer_register(c, 5, 32);
    });
    const uint8_t frame[3] = {4, 5, 6};
    uint8_t out[4] = {};
    uint32_t len = 0, st = 0;
    // Declared once more because the last round above may have left it a receive buffer.
    zkflexray_txbuffer_register(c, 5, 32);
    EXPECT_EQ(zkflexray_rxbuffer_check_full(c, 5), 0u);  // declared anew: no frame yet
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, frame, 3), 0u);
    EXPECT_EQ(zkflexray_rxbuffer_read(c, 5, out, 4, &len, &st), 0u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(out, frame, 3), 0);
}

// Declared again and again, as receive or transmit, with lengths around and
// past the shadow, between frames of other lengths: a read-back shows only
// what the last declaration and the frames after it put there, the heap stays
// flat, and once the module is released the old controller is refused.
TEST_F(FlexRayTest, DeclaredAgainAndAgainTheShadowShowsOnlyItsLastFrames)
{
    zkflexray_ctrl_rec *c = ctrl();
    // The shadow holds 256 bytes, so the lengths lie on both sides of that. The largest one would
    // wrap in a 32-bit size if anything were added to it.
    const uint32_t lengths[] = {0, 1, 8, 255, 256, 257, 0xFFFFFFFFu};
    uint8_t frame[256];
    uint8_t out[300];
    uint32_t len = 0, st = 0;
    unsigned round = 0;
    // An ASSERT in here leaves just this lambda, so the test asks HasFatalFailure after the
    // rounds. c and round are captured by reference: the same lambda later serves the controller
    // of the new life and goes on counting.
    const auto one = [&] {
        // Seven lengths, once for each kind, make a pattern of 14 rounds. The fill changes from
        // round to round and, as 37 is odd, repeats only after 256 of them.
        const uint32_t declared = lengths[round % 7];
        const bool tx = (round / 7) % 2 == 0;
        const uint8_t fill = uint8_t(round * 37 + 1);
        ++round;
        zkflexray_rxbuffer_register(c, 9, 64);  // another kind first, as a set-up that changes its mind
        if (!tx)  // receive, then transmit again
            zkflexray_rxbuffer_register(c, 9, declared);
        zkflexray_txbuffer_register(c, 9, declared);
        ASSERT_EQ(zkflexray_rxbuffer_check_full(c, 9), 0u);
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(zkflexray_rxbuffer_read(c, 9, out, sizeof out, &len, &st), 0u);
        // The declared length is reported as it was given, even 0xFFFFFFFF, but at most 256 zero
        // bytes are copied. The 0xEE behind them shows where the copy stopped.
        ASSERT_EQ(len, declared);
        ASSERT_EQ(st, uint32_t(ZKFLEXRAY_STATUS_DECLARED));
        const uint32_t shown = std::min<uint32_t>(declared, 256);
        ASSERT_TRUE(std::all_of(out, out + shown, [](uint8_t v) { return v == 0; })) << "declared " << declared;
        ASSERT_TRUE(std::all_of(out + shown, out + sizeof out, [](uint8_t v) { return v == 0xEE; }));
        // a longer frame, then a shorter one: only the shorter is shown
        for (const uint32_t n : {200u, 3u}) {
            // The fills of the two frames differ by 197, so a byte left over from the longer one
            // would be noticed.
            std::memset(frame, fill + n, sizeof frame);
            ASSERT_EQ(zkflexray_txbuffer_write(c, 9, frame, n), 0u);
        }
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(zkflexray_rxbuffer_read(c, 9, out, sizeof out, &len, &st), 0u);
        ASSERT_EQ(len, 3u);
        ASSERT_TRUE(std::all_of(out, out + 3, [&](uint8_t v) { return v == uint8_t(fill + 3); }));
        ASSERT_EQ(out[3], 0xEE);
    };
    heap_stays_flat(one, 2000);
    ASSERT_FALSE(HasFatalFailure());

    zkflexray_free_all();
    // c still points at the record of the life that ended, and must be refused, not used.
    EXPECT_BOARD_EXIT(zkflexray_txbuffer_register(c, 9, 8), 1);
    EXPECT_EQ(msg_capture_take().back().number, 103);
    cluster = zkflexray_clustercycle_init(5000, 1e-6);  // a new life
    c = ctrl();
    heap_stays_flat(one, 50);
}

TEST_F(FlexRayTest, ReceiveThroughTheDriverAndTheCluster)
{
    zkflexray_ctrl_rec *a = ctrl();
    zkflexray_ctrl_rec *b = ctrl();
    zkflexray_txbuffer_register(a, 3, 16);
    zkflexray_rxbuffer_register(b, 3, 16);
    const uint8_t frame[6] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    // Both controllers are on one cluster, so the model hands a's frame to buffer 3 of b. That is
    // a receive buffer and is read through the driver, not from a shadow.
    ASSERT_EQ(zkflexray_txbuffer_write(a, 3, frame, 6), 0u);
    EXPECT_EQ(zkflexray_rxbuffer_check_full(b, 3), 1u);
    uint8_t out[16] = {};
    uint32_t len = 0, st = 0;
    EXPECT_EQ(zkflexray_rxbuffer_read(b, 3, out, 16, &len, &st), 0u);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(out[5], 0xF);
    // Two bytes are there but the buffer is not marked full: the read gives 2 and sets length and
    // status to 0, which the 9s make visible.
    flexray_model_set_rx(b, 4, {1, 2}, 0x55, false);
    len = st = 9;
    EXPECT_EQ(zkflexray_rxbuffer_read(b, 4, out, 16, &len, &st), 2u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(st, 0u);
    flexray_model_set_rx(b, 6, {}, 0x55, true);  // a frame of no bytes: nothing to copy from
    len = st = 9;
    EXPECT_EQ(zkflexray_rxbuffer_read(b, 6, out, 16, &len, &st), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(st, 0x55u);
    flexray_model_set_lock(b, false);
    EXPECT_EQ(zkflexray_rxbuffer_read(b, 4, out, 16, &len, &st), 1u);
    // The text calls b module 2, counted from 1 in the order of creation, and gives the driver's
    // module id in hex.
    EXPECT_BOARD_EXIT(zkflexray_buffer_lock(b, 7), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "zkflexray_buffer_lock(0x77,...): Locking of buffer 7 on module 2 failed.");

    // Without a controller the status gets fixed bits and keeps the others: bit 16 is set, bits 2
    // to 5 and bit 17 are cleared. All ones therefore become 0xFFFDFFC3, and zero becomes
    // 0x00010000.
    uint32_t s1 = 0xFFFFFFFF, s2 = 0;
    zkflexray_check_frame_status_ext(nullptr, 0, 0, &s1);
    zkflexray_check_frame_status_ext(nullptr, 0, 0, &s2);
    EXPECT_EQ(s1, 0xFFFDFFC3u);
    EXPECT_EQ(s2, 0x00010000u);
}

// ---- messages ----

TEST_F(FlexRayTest, RoundLengthZeroWarnsWithItsOwnTextFirst)
{
    const std::string rest = ": Misconfiguration of parameter round_length. Assuming a round_length of 5000 MAT.";
    EXPECT_EQ(zkflexray_clustercycle_init(0, 1e-6)->cycle_length, 5000u);
    EXPECT_EQ(zkflexray_clustercycle_init_mb(0, 1, 1e-6)->cycle_length, 5000u);
    cluster->cycle_length = 0;  // a record whose length was lost
    zkflexray_dispcycle_init(ctrl(), 40000, 0, 0.0);
    EXPECT_EQ(cluster->cycle_length, 5000u);
    // 40000 / 5000 is 8 cycles, stored as the mask 7. The length has to be put right before this
    // step, or it would divide by zero.
    EXPECT_EQ(cluster->display_cycles, 7u);
    auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 3u);
    for (const auto &w : m) {
        EXPECT_EQ(w.module, 30);
        EXPECT_EQ(w.number, 110);
        EXPECT_EQ(w.cls, MSG_MC_WARNING);
    }
    EXPECT_EQ(m[0].text, "zkflexray_clustercycle_init" + rest);
    EXPECT_EQ(m[1].text, "zkflexray_clustercycle_init_mb" + rest);
    EXPECT_EQ(m[2].text, "zkflexray_dispcycle_init" + rest);
    // the warning comes before the cluster id is refused
    EXPECT_BOARD_EXIT(zkflexray_clustercycle_init_mb(0, 4, 1e-6), 1);
    m = msg_capture_take();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].number, 110);
    EXPECT_EQ(m[0].text, "zkflexray_clustercycle_init_mb" + rest);
    EXPECT_EQ(m[1].number, 106);
}

TEST_F(FlexRayTest, OffsetCorrectionMaximumAboveSevenWarns)
{
    // The synchronisation below belongs to cluster id 1; without a cluster of that id its set-up
    // ends with error 109.
    zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
    // 7 is the highest value for both maxima: the rate of 7 passes in silence, the offset of 8 is
    // lowered to 7 with one warning.
    zkflexray_clustersync_rec *r = zkflexray_clustersync_init(1, 7, 8, 0, 0);
    auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].cls, MSG_MC_WARNING);
    EXPECT_EQ(m[0].number, 108);
    EXPECT_EQ(m[0].text, "zkflexray_clustersync_init: parameter offs_corr too high. Set to max. allowed value.");
    EXPECT_EQ(r->offset_max, 7u);
    EXPECT_EQ(r->rate_max, 7u);
}

// Every allocation a call makes, failed one at a time: the texts reported.
std::vector<std::string> allocation_failures(const std::function<void()> &call)
{
    // The first run succeeds and counts the allocations; then call runs once for each of them with
    // that one refused. This works only for a call that can be repeated and allocates no less
    // often each time.
    const unsigned long before = heap_alloc_calls();
    call();
    const unsigned long count = heap_alloc_calls() - before;
    std::vector<std::string> texts;
    for (unsigned n = 1; n <= count; ++n) {
        msg_capture_take();
        heap_fail_nth_alloc(n);
        bool exited = false;
        // The end of the application arrives as an exception. It is caught here so that the
        // failure can be switched off and the next allocation tried.
        try {
            call();
        } catch (const board_exit_called &) {
            exited = true;
        }
        // 0 switches the failure off, so that the test's own work and the next round have a
        // working heap.
        heap_fail_nth_alloc(0);
        for (const auto &m : msg_capture_take())
            if (m.number == 101)
                texts.push_back(m.text);
        EXPECT_TRUE(exited) << "allocation " << n << " failed without the end of the application";
    }
    return texts;
}

TEST_F(FlexRayTest, AllocationFailuresNameTheirOperation)
{
    // The number in front of this part is the module id, 119, where the call is given a controller
    // or reaches one, and 0 for the others.
    const std::string lost = ",..) memory: Allocation error on master.";
    zkflexray_ctrl_rec *c = ctrl();
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);
    zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
    zkflexray_subint_register(MODULE_ID, 5, 1);  // the list exists
    const struct {
        std::function<void()> call;
        std::string block;  // the text when the block itself is refused
    } cases[] = {
        {[] { zkflexray_clustercycle_init(5000, 1e-6); }, "zkflexray_clustercycle_init(0"},
        {[] { zkflexray_clustercycle_init_mb(5000, 2, 1e-6); }, "zkflexray_clustercycle_init_mb(0"},
        {[this] { ctrl(); }, "zkflexray_ctrl_init(119"},
        {[c] { zkflexray_dispcycle_init(c, 40000, 0, 0.0); }, "zkflexray_dispcycle_init(119"},
        {[x] { zkflexray_syncsvc_init(x, 1, 0.001, 0.01, 1e-5); }, "zkflexray_syncsvc_init(119"},
        {[] { zkflexray_clustersync_init(1, 0, 0, 0, 0); }, "zkflexray_clustersync_init(0"},
        {[c] { zkflexray_status_info_register(c); }, "zkflexray_status_info_register(119"},
        {[] { zkflexray_subint_register(MODULE_ID, 6, 1); }, "zkflexray_subint_register(0"},
        {[] { zkflexray_malloc(16); }, "zkflexray_malloc (2)(0"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.block);
        // growing the allocation list once; every other failure names the operation
        auto texts = allocation_failures(k.call);
        // Blocks are entered in a list of the module, and when that list cannot grow, the text
        // names zkflexray_malloc instead of the operation. One such text is taken out; a second
        // would stay and fail the comparison below.
        const auto grow = std::find(texts.begin(), texts.end(), "zkflexray_malloc (1)(0" + lost);
        ASSERT_NE(grow, texts.end());
        texts.erase(grow);
        ASSERT_FALSE(texts.empty());
        for (const auto &t : texts)
            EXPECT_EQ(t, k.block + lost);
    }
}

// Each set-up sequence of a user with every board allocation refused in
// turn: the application ends with error 101 (never a success, never a
// crash), the release after it gives every byte back, and the same sequence
// then works. With the heap taken to its last byte likewise.
TEST_F(FlexRayTest, EveryAllocationOfEverySetUpRefusedInTurn)
{
    // Each helper makes what it stands on: disp makes a cluster, a controller on it and then the
    // display cycle. So a row needs nothing from the rows before it and can run again after a
    // release.
    const auto cl = [] { return zkflexray_clustercycle_init_mb(5000, 1, 1e-6); };
    const auto c = [this](zkflexray_cluster_rec *k) { return zkflexray_ctrl_init(driver, 0, k); };
    const auto disp = [&] { return zkflexray_dispcycle_init(c(cl()), 40000, 0, 0.0); };
    const struct {
        const char *name;
        std::function<void()> sequence;
    } rows[] = {
        {"cluster", [] { zkflexray_clustercycle_init(5000, 1e-6); }},
        {"cluster by id", [&] { cl(); }},
        {"controller", [&] { c(cl()); }},
        {"controller without cluster", [&] { c(nullptr); }},
        {"two controllers, two clusters",
         [&] {
             zkflexray_cluster_rec *k = cl();
             c(k);
             c(k);
             c(zkflexray_clustercycle_init_mb(5000, 2, 1e-6));
         }},
        {"display cycle", [&] { disp(); }},
        {"sync service", [&] { zkflexray_syncsvc_init(disp(), 1, 0.001, 0.01, 1e-5); }},
        {"cluster sync",
         [&] {
             c(cl());
             zkflexray_clustersync_init(1, 0, 0, 0, 0);
         }},
        {"status info", [&] { zkflexray_status_info_register(c(cl())); }},
        {"buffers",
         [&] {
             zkflexray_ctrl_rec *k = c(cl());
             zkflexray_txbuffer_register(k, 3, 16);
             zkflexray_rxbuffer_register(k, 4, 16);
             zkflexray_txbuffer_register(k, 3, 16);  // declared again: a fresh shadow
         }},
        {"pending sub-interrupt",
         [&] {
             // applied and taken off the list by the controller it names
             zkflexray_driver_rec *d = flexray_model_driver(0x99);
             zkflexray_cluster_rec *k = cl();
             zkflexray_subint_register(0x99, 0, 7);
             zkflexray_ctrl_init(d, 0, k);
         }},
        {"blocks",
         [] {
             zkflexray_malloc(16);
             zkflexray_malloc(4096);
         }},
    };
    // What a module's first life registers once stays: one life first.
    c(cl());
    zkflexray_subint_register(MODULE_ID, 100000, 1);  // for a controller never made
    zkflexray_free_all();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Gives true when the sequence finished and false when it ended in an exit, where the last
        // message must then be an allocation error. Messages are dropped first, so an old error
        // cannot stand in for one that was not reported.
        const auto run = [&] {
            msg_capture_take();
            try {
                row.sequence();
            } catch (const board_exit_called &e) {
                EXPECT_EQ(e.status, 1);
                const auto m = msg_capture_take();
                EXPECT_FALSE(m.empty());
                if (!m.empty()) {  // 105: the list took no entry
                    EXPECT_TRUE(m.back().number == 101 || m.back().number == 105) << m.back().text;
                }
                return false;
            }
            return true;
        };
        // The release goes in as the second function, so that the records of a refused sequence
        // can be given back before the next attempt.
        const unsigned steps = heap_fail_each_step(run, [] { zkflexray_free_all(); });
        EXPECT_GT(steps, 0u);
        const uint32_t used = dlmalloc_bytes_in_use();
        {
            // The heap is full only while this object lives, so the figure is compared after the
            // closing brace. The release inside the block has to work without getting any memory.
            heap_exhausted full;
            EXPECT_FALSE(run());
            zkflexray_free_all();
        }
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
        EXPECT_TRUE(run());
        zkflexray_free_all();
    }
}

// The first controller of a board's life registers the module's version
// record: with each allocation of that first creation refused in turn, the
// record is there once a creation has worked.
TEST_F(FlexRayTest, TheVersionRecordIsThereAfterARefusedFirstCreation)
{
    // There is no fixed number of rounds: the loop goes on until the refusal is set behind the
    // last allocation and is not met. That last round is the plain case, a first creation without
    // a failure.
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        // Called by hand to bring up a new board, because the version record is made once in a
        // board's life and would still be there from the round before.
        SetUp();  // a new board's life
        ASSERT_EQ(vcm_module_find(0x1130, nullptr), nullptr);
        const unsigned long before = heap_alloc_calls();
        heap_fail_nth_alloc(n);
        try {
            ctrl();
        } catch (const board_exit_called &) {
        }
        heap_fail_nth_alloc(0);
        // Taken before the second ctrl(), whose allocations would be counted as well.
        const bool met = heap_alloc_calls() - before >= n;
        ASSERT_NE(ctrl(), nullptr);
        EXPECT_NE(vcm_module_find(0x1130, nullptr), nullptr) << "no version record";
        if (!met)
            break;
    }
}

TEST_F(FlexRayTest, PerIdFunctionsWithoutASetUpNameThemselves)
{
    uint16_t a, b, d;
    // No synchronisation was set up for id 2. Id 9 is above the highest cluster id, 3, and is
    // still reported with 109 as not initialised, not with 106 as too high.
    const struct {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"zkflexray_clustersync_slv_apply", [] { zkflexray_clustersync_slv_apply(2, 2, 0, 0); }},
        {"zkflexray_clustersync_enable", [] { zkflexray_clustersync_enable(2); }},
        {"zkflexray_clustersync_disable", [] { zkflexray_clustersync_disable(2); }},
        {"zkflexray_clustersync_state_get", [] { zkflexray_clustersync_state_get(2); }},
        {"zkflexray_clustersync_ratecorrval_get", [] { zkflexray_clustersync_ratecorrval_get(2); }},
        {"zkflexray_clustersync_offscorrval_get", [] { zkflexray_clustersync_offscorrval_get(2); }},
        {"zkflexray_clustersync_cyclediff_get", [] { zkflexray_clustersync_cyclediff_get(2); }},
        {"zkflexray_clustersync_offsdiff_get", [] { zkflexray_clustersync_offsdiff_get(2); }},
        {"zkflexray_clustersync_info_ms_get", [&] { zkflexray_clustersync_info_ms_get(2, &a, &b, &d); }},
        {"zkflexray_clustersync_info_slv_get", [&] { zkflexray_clustersync_info_slv_get(9, &a, &b, &d); }},
    };
    for (const auto &k : cases) {
        EXPECT_BOARD_EXIT(k.call(), 1);
        const auto m = msg_capture_take();
        ASSERT_EQ(m.size(), 1u) << k.name;
        EXPECT_EQ(m[0].number, 109);
        EXPECT_EQ(m[0].text, std::string(k.name) + ": cluster synchronisation not initialized!");
    }
}

// ---- cycles and time ----

TEST_F(FlexRayTest, CycleCounting)
{
    zkflexray_ctrl_rec *c = ctrl();
    flexray_model_set_status(c, 2);
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);
    EXPECT_EQ(cluster->display_cycles, 7u);
    zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 0, 0.001, 0.01, 1e-5);
    std::vector<uint32_t> lo, hi;
    // The low counter names the cycle to come, so a step in cycle 62 gives 63 and one in 63 gives
    // 0. The high counter counts the wraps and moves together with that 0, so it steps in cycle 63
    // already.
    for (uint16_t cyc : {62, 63, 0, 1}) {
        flexray_model_set_time(c, cyc, 10);
        ts_timestamp t;
        zkflexray_syncsvc_sync(r, &t);
        lo.push_back(zkflexray_cycle_lo_read());
        hi.push_back(zkflexray_cycle_hi_read());
    }
    EXPECT_EQ(lo, (std::vector<uint32_t>{63, 0, 1, 2}));
    EXPECT_EQ(hi, (std::vector<uint32_t>{0, 1, 1, 1}));

    zkflexray_cluster_rec *two = zkflexray_clustercycle_init_mb(5000, 2, 1e-6);
    zkflexray_ctrl_rec *d = zkflexray_ctrl_init(driver, 0, two);
    flexray_model_set_status(d, 2);
    // A cluster with an id of its own is counted by this update call, and passing 63 and 0 gives
    // one wrap. The fixture's cluster has id 0, and the same call leaves it alone.
    for (uint16_t cyc : {63, 0}) {
        flexray_model_set_time(d, cyc, 0);
        zkflexray_cluster_cyclecount_update(two);
    }
    EXPECT_EQ(two->cycle_hi, 1u);
    zkflexray_cluster_cyclecount_update(cluster);  // id 0: nothing
    EXPECT_EQ(cluster->cycle_hi, 0u);
    EXPECT_BOARD_EXIT(zkflexray_clustercycle_init_mb(5000, 4, 1e-6), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "zkflexray_clustercycle_init_mb: parameter cluster_id too high (max. allowed value: 3)!");
}

TEST_F(FlexRayTest, SyncStepDeviationsAndTheFineWindow)
{
    zkflexray_ctrl_rec *c = ctrl();
    flexray_model_set_status(c, 2);
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);  // N = 8
    // Mode 2, sync point in cycle 0: other cycles give one cycle either way.
    for (uint16_t cyc = 1; cyc < 8; ++cyc) {
        // A new service for each cycle, so that no correction is carried over from the cycle
        // before.
        zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 2, 0.0001, 1.0, 1e-6);
        flexray_model_set_time(c, cyc, 100);
        ts_timestamp t;
        zkflexray_syncsvc_sync(r, &t);
        // The nearer sync point decides. In cycles 1 to 3 it has just passed and the correction is
        // not positive; from cycle 4, halfway through the eight, the next one is aimed at and the
        // correction is positive.
        EXPECT_EQ(r->last_correction > 0, cyc >= 4) << cyc;
    }
    // Inside the fine window: the next step reads fast; beyond -B: back to the normal read.
    zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 2, 0.0001, 0.002, 5e-6);
    // 3 macroticks of 1e-6 s lie inside the window of 5e-6 s, so fine_sync is set. It is kept in
    // the display cycle record, not in the service.
    flexray_model_set_time(c, 0, uint16_t(r->target_macrotick - 3));
    ts_timestamp t;
    zkflexray_syncsvc_sync(r, &t);
    EXPECT_EQ(x->fine_sync, 1u);
    flexray_model_clear_calls(c);
    flexray_model_set_time(c, 0, uint16_t(r->target_macrotick + 2500));  // 2.5 ms late
    zkflexray_syncsvc_sync(r, &t);
    // Slot 16 is the fast read, chosen because the step before left fine_sync set. Being 2500
    // macroticks late is more than the limit of 0.002 s allows, so the correction stops at -0.002
    // and the fine window is left.
    EXPECT_EQ(slots(c).front(), 16u);
    EXPECT_DOUBLE_EQ(r->last_correction, -0.002);
    EXPECT_EQ(x->fine_sync, 0u);
}

// Mode 1: the deviation counts the cycles to the sync point, forward; one
// below -B (in macroticks) is taken as early by a whole display period.
// A user's cycle length, macrotick, display period, sync point, limit,
// window and offset at and past every limit (0, NaN, negative, huge, the
// unsigned maximum), with the controller at every cycle and macrotick
// corner: the set-ups, sync steps of both modes and the host's time record
// compute nothing undefined (the sanitizer build stops at any).
TEST_F(FlexRayTest, TimesAndLengthsAtTheirLimits)
{
    // The value lists and the two modes give 1400 set-ups with 16 times each. 5e-324 is the
    // smallest double above 0, so dividing an ordinary number by it gives infinity. No result is
    // compared, but an end of the application would be an uncaught exception and fail the test;
    // warnings are let through.
    const double nan = std::nan(""), inf = HUGE_VAL;
    const uint32_t lengths[] = {1, 5000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const double macroticks[] = {1e-6, 0.0, -1e-6, nan, inf, 1e300, 5e-324};
    const uint32_t periods[] = {0, 1, 40000, 0xFFFFFFFFu};
    const double points[] = {0.001, 0.0, -1.0, nan, 1e300};
    for (uint32_t length : lengths)
        for (double mt : macroticks)
            for (uint32_t period : periods)
                for (double point : points)
                    for (uint32_t mode : {1u, 2u}) {
                        SCOPED_TRACE(testing::Message() << length << " " << mt << " " << period << " " << point
                                                        << " " << mode);
                        zkflexray_cluster_rec *cl = zkflexray_clustercycle_init(length, mt);
                        zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, cl);
                        flexray_model_set_status(c, 2);
                        zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, period, mode, point);
                        // The window is given as -point, so it is negative where the point and the
                        // limit are positive, and the other way round.
                        zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, mode, point, point, -point);
                        for (uint16_t cyc : {0, 1, 31, 63})
                            for (uint16_t m : {0, 1, 0x7FFF, 0xFFFF}) {
                                flexray_model_set_time(c, cyc, m);
                                ts_timestamp t{};
                                zkflexray_syncsvc_sync(r, &t);
                            }
                        uint8_t record[36];
                        zkflexray_timestruct_get(record);
                        // Released in each round, or the records of all 1400 set-ups would pile up
                        // on the heap.
                        zkflexray_free_all();
                        msg_capture_take();
                    }
}

TEST_F(FlexRayTest, ModeOneDeviationAndItsWrap)
{
    zkflexray_ctrl_rec *c = ctrl();
    flexray_model_set_status(c, 2);
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);  // N = 8, L = 5000
    const struct {
        uint16_t cycle, macrotick;
        double correction;
    } cases[] = {
        {1, 2000, 5100e-6},    // before the sync cycle: (2 - 1) * L + 100
        {5, 2000, 15100e-6},   // after it: (8 - 5) * L + 100
        {10, 2000, 100e-6},    // cycle 10 is cycle 2 of its display period
        {2, 3900, -1800e-6},   // the sync cycle, 1800 late: above -B, kept
        {2, 4900, 37200e-6},   // 2800 late: below -B, a display period on
    };
    for (const auto &k : cases) {
        // The sync point of 0.0121 s is 12100 macroticks: two cycles of 5000 and 2100 more. The
        // limit of 0.002 s is 2000 macroticks and works only backwards: -1800 is kept, -2800
        // becomes 37200 by adding the period of 40000, and a forward correction such as 15100 is
        // kept although it is larger.
        zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 1, 0.0121, 0.002, 1e-6);
        ASSERT_EQ(r->target_cycle, 2u);
        ASSERT_EQ(r->target_macrotick, 2100u);
        flexray_model_set_time(c, k.cycle, k.macrotick);
        ts_timestamp t;
        zkflexray_syncsvc_sync(r, &t);
        EXPECT_NEAR(r->last_correction, k.correction, 1e-12) << k.cycle << " " << k.macrotick;
    }
}

TEST_F(FlexRayTest, DriverTimeVariantMovesTheTimeSource)
{
    zkflexray_ctrl_rec *a = ctrl();
    zkflexray_ctrl_rec *b = ctrl();
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(a, 40000, 0, 0.0);
    zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 2, 0.0001, 1.0, 1e-6);
    flexray_model_set_status(b, 2);  // only b is normal active
    flexray_model_set_time(a, 3, 0);
    flexray_model_set_time(b, 0, uint16_t(r->target_macrotick));
    double object = 10.0;
    // x was made on a, which is not active, so the step moves both the module's time source and x
    // to b, the active controller. With a's cycle 3 the counter would read 4; the 1 shows that b's
    // time was used.
    zkflexray_syncsvc(r, &object);
    EXPECT_EQ(zkfr_time_src_ctrl, b);
    EXPECT_EQ(x->ctrl, b);
    EXPECT_EQ(zkflexray_cycle_lo_read(), 1u);  // counted once, with b's cycle 0
    EXPECT_EQ(cluster->cycle_lo, 1u);
    // The caller's double is moved in place, by the correction and by the service's rest.
    EXPECT_DOUBLE_EQ(object, 10.0 + r->last_correction + r->rest);
    zkflexray_channel_sim = 0;  // no correction: the time goes on by the rest only
    object = 20.0;
    zkflexray_syncsvc(r, &object);
    EXPECT_EQ(r->last_correction, 0.0);
    EXPECT_DOUBLE_EQ(object, 20.0 + r->rest);
}

TEST_F(FlexRayTest, TimeRecordForTheHost)
{
    uint8_t rec[40];
    std::memset(rec, 0xEE, sizeof rec);
    // Before a service exists the record is all zeros, written over the 0xEE. The array is four
    // bytes longer than the record, so a write past its end is seen.
    zkflexray_timestruct_get(rec);
    for (int k = 0; k < 36; ++k)
        ASSERT_EQ(rec[k], 0) << k;
    EXPECT_EQ(rec[36], 0xEE);  // exactly 36 bytes

    zkflexray_ctrl_rec *c = ctrl();
    zkflexray_syncsvc_init(zkflexray_dispcycle_init(c, 40000, 0, 0.0), 1, 0.001, 0.01, 1e-5);
    zkflexray_timestruct_get(rec);
    // The first word is 1 once a service exists. The remaining words stay zero until the
    // controller is normal active.
    EXPECT_EQ(load_be32(rec), 1u);
    for (int k = 4; k < 36; ++k)
        ASSERT_EQ(rec[k], 0) << k;
    flexray_model_set_status(c, 2);
    flexray_model_set_time(c, 17, 1234);
    zkflexray_timestruct_get(rec);
    EXPECT_EQ(load_be32(rec + 4), 1u);
    // The record is big-endian, so the double is loaded as a 64-bit number and its bits are copied
    // over. Reading it through a double pointer could take the bytes in the wrong order or from an
    // unaligned address.
    uint64_t bits = load_be64(rec + 16);
    double mt;
    std::memcpy(&mt, &bits, 8);
    EXPECT_EQ(mt, 1e-6);
    EXPECT_EQ(load_be32(rec + 24), 17u);
    EXPECT_EQ(load_be32(rec + 28), 1234u);
    EXPECT_EQ(load_be32(rec + 32), 5000u);
}

// ---- cluster synchronisation ----

TEST_F(FlexRayTest, ClusterSyncSetUp)
{
    EXPECT_BOARD_EXIT(zkflexray_clustersync_init(1, 0, 0, 0, 0), 1);
    EXPECT_EQ(msg_capture_take().back().number, 109);  // no cluster record for id 1
    zkflexray_cluster_rec *slave = zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
    zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, slave);
    flexray_model_clear_calls(c);
    // The rate maximum of 9 is lowered to 7 with warning 107, while the offset maximum of 3
    // passes. The driver is called at slot 79 between 42 and 43, and the test pins this order.
    zkflexray_clustersync_rec *r = zkflexray_clustersync_init(1, 9, 3, 0, 100);
    auto m = msg_capture_take();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].number, 107);
    EXPECT_EQ(r->rate_max, 7u);
    EXPECT_EQ(r->offset_macroticks, 100u);
    EXPECT_EQ(slots(c), (std::vector<unsigned>{42, 79, 43}));
    // Id 5 is above the highest id, 3, which is error 106; an allowed id that has no cluster was
    // error 109 above.
    EXPECT_BOARD_EXIT(zkflexray_clustersync_init(5, 0, 0, 0, 0), 1);
    EXPECT_EQ(msg_capture_take().back().number, 106);
}

TEST_F(FlexRayTest, ClusterSyncCodes)
{
    zkflexray_cluster_rec *slave = zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
    zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, slave);
    flexray_model_set_status(c, 2);
    zkflexray_clustersync_rec *r = zkflexray_clustersync_init(1, 0, 0, 0, 100);
    // Master macrotick 50 shifted back by 100 macroticks: 4950 of the cycle before.
    flexray_model_set_time(c, 63, 4950);
    // 50 - 100 is -50, so the master's time borrows a cycle: 5000 - 50 is 4950, and cycle 0
    // becomes 63 because the cycle counter has 64 values. The slave stands at exactly this time
    // and is in step.
    zkflexray_clustersync_slv_apply(1, 2, 0, 50);
    EXPECT_EQ(r->adjusted_macrotick, 4950);
    EXPECT_EQ(r->adjusted_cycle, 63);
    EXPECT_EQ(r->state, 1u);

    // d is the master's lead over the slave after the shift: 1100 + d - 100 against 1000. Code 2
    // goes with a lead, 3 with a lag, 0 with no correction. The rate needs a larger difference
    // than the offset: 10 changes only the offset, 30 changes both, -3 neither. The rows run on
    // one record in this order: the state is 1 before the row 30 and 0 before the row -30, and
    // stays so in both.
    struct Case {
        int d;
        uint32_t rate, offset, state;
        bool call;
    } cases[] = {{30, 2, 2, 1, true}, {10, 0, 2, 1, true}, {-3, 0, 0, 1, false}, {80, 2, 2, 0, true},
                 {-30, 3, 3, 0, true}, {-10, 0, 3, 1, true}};
    for (const auto &k : cases) {
        flexray_model_set_time(c, 5, 1000);
        flexray_model_clear_calls(c);
        zkflexray_clustersync_slv_apply(1, 2, 5, uint16_t(1100 + k.d));
        EXPECT_EQ(r->rate_code, k.rate) << k.d;
        EXPECT_EQ(r->offset_code, k.offset) << k.d;
        EXPECT_EQ(r->state, k.state) << k.d;
        // Slot 80 is the correction, called once for both codes and left out when both are 0.
        const auto s = slots(c);
        EXPECT_EQ(std::count(s.begin(), s.end(), 80u), k.call ? 1 : 0) << k.d;
    }
    // One cycle apart keeps the state while enabled; three cycles do not.
    zkflexray_clustersync_enable(1);
    // The cycle counter wraps at 64, so master 0 and slave 63 are one cycle apart, not 63, and the
    // state is kept.
    struct Cycle {
        uint16_t master, slave;
        uint32_t state;
    } cycles[] = {{10, 11, 1}, {0, 63, 1}, {10, 13, 0}};
    for (const auto &k : cycles) {
        flexray_model_set_time(c, 5, 1000);
        // Brings the state back to 1 first, so that the second call shows whether the state is
        // kept and not whether it can be gained.
        zkflexray_clustersync_slv_apply(1, 2, 5, 1100);  // in step: state 1
        flexray_model_set_time(c, k.slave, 1000);
        zkflexray_clustersync_slv_apply(1, 2, k.master, 1100);
        EXPECT_EQ(r->rate_code, 3u);
        EXPECT_EQ(r->state, k.state) << k.master << "/" << k.slave;
    }
    flexray_model_clear_calls(c);
    // The second argument is the master's state. With 1 in place of 2 its time counts for nothing:
    // state and offset_in_range go to 0 and no correction goes out.
    zkflexray_clustersync_slv_apply(1, 1, 5, 1100);  // master not synchronised
    EXPECT_EQ(r->state, 0u);
    EXPECT_EQ(r->offset_in_range, 0u);
    const auto s = slots(c);
    EXPECT_EQ(std::count(s.begin(), s.end(), 80u), 0);
}


// A cluster's synchronisation record steers only that cluster's controllers:
// another cluster's controller given with it ends the application with
// error 103 naming the controller, and is not corrected. Before, it was told
// to correct its rate and offset by the other cluster's measurements.
TEST_F(FlexRayTest, ClusterSyncRefusesAControllerOfAnotherCluster)
{
    zkflexray_cluster_rec *slave = zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
    zkflexray_cluster_rec *other = zkflexray_clustercycle_init_mb(5000, 2, 1e-6);
    zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, slave);
    zkflexray_ctrl_rec *c2 = zkflexray_ctrl_init(driver, 0, other);
    flexray_model_set_status(c, 2);
    zkflexray_clustersync_rec *r = zkflexray_clustersync_init(1, 0, 0, 0, 100);
    flexray_model_set_time(c, 5, 1000);
    // A lead of 30 gives rate code 2, so a correction is due. With both codes 0, slot 80 would
    // stay silent for any controller and the check on c2 would prove nothing.
    zkflexray_clustersync_slv_apply(1, 2, 5, 1130);
    ASSERT_EQ(r->rate_code, 2u);
    msg_capture_take();
    flexray_model_clear_calls(c2);
    EXPECT_BOARD_EXIT(zkfr_clock_correction_control_slv(r, c2), 1);
    const auto m = msg_capture_take();
    EXPECT_EQ(m.empty() ? -1 : m.back().number, 103);
    const auto s2 = slots(c2);
    EXPECT_EQ(std::count(s2.begin(), s2.end(), 80u), 0);
    flexray_model_clear_calls(c);
    // The same record with its own controller makes the call, so the refusal above was due to the
    // cluster.
    zkfr_clock_correction_control_slv(r, c);  // its own cluster's
    const auto s = slots(c);
    EXPECT_EQ(std::count(s.begin(), s.end(), 80u), 1);
}

}  // namespace

namespace {

// ---- records that are not live records of their kind ----

// Every entry point that takes a record, with the record it expects.
enum fr_kind { FR_CTRL, FR_CLUSTER, FR_DISP, FR_SYNC, FR_INFO, FR_CSYNC };
// Indexed by fr_kind, as are live and other in the test below, so the order of the enum, of these
// names and of both arrays must agree.
constexpr const char *FR_PARAM[] = {"ctrl", "cluster", "dispcycle", "syncsvc", "info", "clustersync"};

// call takes a void pointer, so that one table can hold the functions of six record types and the
// test can hand any of them a record of the wrong kind.
struct fr_entry {
    const char *name;
    fr_kind kind;
    std::function<void(void *)> call;
    bool null_has_meaning = false;  // the interface gives null a result of its own
};

// Usable places for results and data, so that the record is the only wrong argument. fr_u32 is
// also filled with a pattern before each call, to notice a write.
uint16_t fr_u16[4];
uint32_t fr_u32[4];
uint8_t fr_bytes[16];

std::vector<fr_entry> fr_entries(zkflexray_driver_rec *driver)
{
    // The lambdas are returned in the table and outlive this function, so they hold the driver and
    // these casts by value.
    auto C = [](void *p) { return static_cast<zkflexray_ctrl_rec *>(p); };
    auto R = [](void *p) { return static_cast<zkflexray_syncsvc_rec *>(p); };
    auto I = [](void *p) { return static_cast<zkflexray_status_info_rec *>(p); };
    // A true at the end of a row marks a function for which null is an argument with a meaning,
    // such as zkflexray_ctrl_init without a cluster; the test skips null there. A new entry point
    // is covered only once it has a row here.
    std::vector<fr_entry> e = {
        {"zkflexray_ctrl_idx_set", FR_CTRL, [=](void *p) { zkflexray_ctrl_idx_set(C(p), 3); }, true},
        {"zkflexray_ctrl_cluster_id_get", FR_CTRL, [=](void *p) { zkflexray_ctrl_cluster_id_get(C(p)); }},
        {"zkflexray_ctrl_start", FR_CTRL, [=](void *p) { zkflexray_ctrl_start(C(p)); }},
        {"zkflexray_ctrl_start_cmde", FR_CTRL, [=](void *p) { zkflexray_ctrl_start_cmde(C(p), 1); }},
        {"zkflexray_ctrl_reset", FR_CTRL, [=](void *p) { zkflexray_ctrl_reset(C(p)); }},
        {"zkflexray_ctrl_restart", FR_CTRL, [=](void *p) { zkflexray_ctrl_restart(C(p), 1); }},
        {"zkflexray_ctrl_startup", FR_CTRL, [=](void *p) { zkflexray_ctrl_startup(C(p), 1); }},
        {"zkflexray_config_begin", FR_CTRL, [=](void *p) { zkflexray_config_begin(C(p)); }},
        {"zkflexray_config_end", FR_CTRL, [=](void *p) { zkflexray_config_end(C(p)); }},
        {"zkflexray_ready_set", FR_CTRL, [=](void *p) { zkflexray_ready_set(C(p)); }},
        {"zkflexray_halt_set", FR_CTRL, [=](void *p) { zkflexray_halt_set(C(p)); }},
        {"zkflexray_ctrl_error_check", FR_CTRL, [=](void *p) { zkflexray_ctrl_error_check(C(p)); }},
        {"zkflexray_ctrl_upstream_start", FR_CTRL, [=](void *p) { zkflexray_ctrl_upstream_start(C(p)); }},
        {"zkflexray_ctrl_upstream_stop", FR_CTRL, [=](void *p) { zkflexray_ctrl_upstream_stop(C(p)); }},
        {"zkflexray_dummy_buffer_access_enable", FR_CTRL, [=](void *p) { zkflexray_dummy_buffer_access_enable(C(p)); }},
        {"zkflexray_dummy_buffer_access_disable", FR_CTRL, [=](void *p) { zkflexray_dummy_buffer_access_disable(C(p)); }},
        {"zkflexray_termination_set", FR_CTRL, [=](void *p) { zkflexray_termination_set(C(p), 1, 2); }},
        {"zkflexray_feedthrough_set", FR_CTRL, [=](void *p) { zkflexray_feedthrough_set(C(p), 1, 2); }},
        {"zkflexray_chi_version_check", FR_CTRL, [=](void *p) { zkflexray_chi_version_check(C(p), 1); }},
        {"zkflexray_protstatus_read", FR_CTRL, [=](void *p) { zkflexray_protstatus_read(C(p)); }},
        {"zkflexray_get_last_protstatus", FR_CTRL, [=](void *p) { zkflexray_get_last_protstatus(C(p)); }},
        {"zkflexray_cycle_time_read", FR_CTRL, [=](void *p) { zkflexray_cycle_time_read(C(p)); }},
        {"zkflexray_cycle_counter_read", FR_CTRL, [=](void *p) { zkflexray_cycle_counter_read(C(p)); }},
        {"zkflexray_global_time_read", FR_CTRL, [=](void *p) { zkflexray_global_time_read(C(p), &fr_u16[0], &fr_u16[1]); }},
        {"zkflexray_global_time_rd_fast", FR_CTRL, [=](void *p) { zkflexray_global_time_rd_fast(C(p), &fr_u16[0], &fr_u16[1]); }},
        {"zkflexray_channel_status_count_read", FR_CTRL, [=](void *p) { zkflexray_channel_status_count_read(C(p), 1); }},
        {"zkflexray_status_info_register", FR_CTRL, [=](void *p) { zkflexray_status_info_register(C(p)); }},
        {"zkflexray_int_status_read", FR_CTRL, [=](void *p) { zkflexray_int_status_read(C(p), fr_u32); }},
        {"zkflexray_int_status_clear", FR_CTRL, [=](void *p) { zkflexray_int_status_clear(C(p), 1); }},
        {"zkflexray_int_enable", FR_CTRL, [=](void *p) { zkflexray_int_enable(C(p), 1); }},
        {"zkflexray_int_disable", FR_CTRL, [=](void *p) { zkflexray_int_disable(C(p), 1); }},
        {"zkflexray_timer0_set", FR_CTRL, [=](void *p) { zkflexray_timer0_set(C(p), 1, 2, 3); }},
        {"zkflexray_timer1_set", FR_CTRL, [=](void *p) { zkflexray_timer1_set(C(p), 1, 2, 3); }},
        {"zkflexray_slotcount_read", FR_CTRL, [=](void *p) { zkflexray_slotcount_read(C(p), 0); }},
        {"zkflexray_slotcount_condition_set", FR_CTRL, [=](void *p) { zkflexray_slotcount_condition_set(C(p), 0, 1); }},
        {"zkflexray_slotcount_condition_get", FR_CTRL, [=](void *p) { zkflexray_slotcount_condition_get(C(p), 0); }},
        {"zkflexray_slotcount_reset", FR_CTRL, [=](void *p) { zkflexray_slotcount_reset(C(p), 0); }},
        {"zkflexray_slotcount_restart", FR_CTRL, [=](void *p) { zkflexray_slotcount_restart(C(p), 0); }},
        {"zkflexray_ctrl_read16", FR_CTRL, [=](void *p) { zkflexray_ctrl_read16(C(p), 0, fr_u16); }},
        {"zkflexray_ctrl_read32", FR_CTRL, [=](void *p) { zkflexray_ctrl_read32(C(p), 0, fr_u32); }},
        {"zkflexray_ctrl_write16", FR_CTRL, [=](void *p) { zkflexray_ctrl_write16(C(p), 0, 1); }},
        {"zkflexray_ctrl_write32", FR_CTRL, [=](void *p) { zkflexray_ctrl_write32(C(p), 0, 1); }},
        {"zkflexray_ctrl_block_read16", FR_CTRL, [=](void *p) { zkflexray_ctrl_block_read16(C(p), 0, 2, fr_u16); }},
        {"zkflexray_ctrl_block_write16", FR_CTRL, [=](void *p) { zkflexray_ctrl_block_write16(C(p), 0, 2, fr_u16); }},
        {"zkflexray_ctrl_block_read32", FR_CTRL, [=](void *p) { zkflexray_ctrl_block_read32(C(p), 0, 2, fr_u32); }},
        {"zkflexray_ctrl_block_write32", FR_CTRL, [=](void *p) { zkflexray_ctrl_block_write32(C(p), 0, 2, fr_u32); }},
        {"zkflexray_ctrl_wait_till_clr32", FR_CTRL, [=](void *p) { zkflexray_ctrl_wait_till_clr32(C(p), 0, 1); }},
        {"zkflexray_ctrl_wup_send", FR_CTRL, [=](void *p) { zkflexray_ctrl_wup_send(C(p), 0, 2, 20, 50, 1); }},
        {"zkflexray_ctrl_wup_rxparam_set", FR_CTRL, [=](void *p) { zkflexray_ctrl_wup_rxparam_set(C(p), 80, 20, 20); }},
        {"zkflexray_rxbuffer_register", FR_CTRL, [=](void *p) { zkflexray_rxbuffer_register(C(p), 1, 8); }},
        {"zkflexray_txbuffer_register", FR_CTRL, [=](void *p) { zkflexray_txbuffer_register(C(p), 1, 8); }},
        {"zkflexray_buffer_config_begin", FR_CTRL, [=](void *p) { zkflexray_buffer_config_begin(C(p)); }},
        {"zkflexray_buffer_config_end", FR_CTRL, [=](void *p) { zkflexray_buffer_config_end(C(p)); }},
        {"zkflexray_eray_buffer_config", FR_CTRL, [=](void *p) { zkflexray_eray_buffer_config(C(p), 1, 2, 3, 4); }},
        {"zkflexray_bufferdoffs_set", FR_CTRL, [=](void *p) { zkflexray_bufferdoffs_set(C(p), 1, 2); }},
        {"zkflexray_buffer_lock", FR_CTRL, [=](void *p) { zkflexray_buffer_lock(C(p), 1); }},
        {"zkflexray_buffer_unlock", FR_CTRL, [=](void *p) { zkflexray_buffer_unlock(C(p), 1); }},
        {"zkflexray_buffer_commit", FR_CTRL, [=](void *p) { zkflexray_buffer_commit(C(p), 1); }},
        {"zkflexray_buffer_uncommit", FR_CTRL, [=](void *p) { zkflexray_buffer_uncommit(C(p), 1); }},
        {"zkflexray_rxbuffer_read", FR_CTRL, [=](void *p) { zkflexray_rxbuffer_read(C(p), 1, fr_bytes, 8, &fr_u32[0], &fr_u32[1]); }},
        {"zkflexray_rxbuffer_check_full", FR_CTRL, [=](void *p) { zkflexray_rxbuffer_check_full(C(p), 1); }, true},
        {"zkflexray_frame_status_check", FR_CTRL, [=](void *p) { zkflexray_frame_status_check(C(p), 1, &fr_u32[0], &fr_u32[1], &fr_u32[2]); }, true},
        {"zkflexray_check_frame_status_ext", FR_CTRL, [=](void *p) { zkflexray_check_frame_status_ext(C(p), 1, 0, &fr_u32[0]); }, true},
        {"zkflexray_txbuffer_write", FR_CTRL, [=](void *p) { zkflexray_txbuffer_write(C(p), 1, fr_bytes, 4); }},
        {"zkflexray_txbuffer_reconfig", FR_CTRL, [=](void *p) { zkflexray_txbuffer_reconfig(C(p), 1, 2, 3); }},
        {"zkflexray_txbuffer_empty", FR_CTRL, [=](void *p) { zkflexray_txbuffer_empty(C(p), 1); }},
        {"zkflexray_txbuffer_enable", FR_CTRL, [=](void *p) { zkflexray_txbuffer_enable(C(p), 1, 1, 1); }},
        {"zkflexray_txbuffer_disable", FR_CTRL, [=](void *p) { zkflexray_txbuffer_disable(C(p), 1, 1, 1); }},
        {"zkflexray_dispcycle_init", FR_CTRL, [=](void *p) { zkflexray_dispcycle_init(C(p), 40000, 0, 0.0); }},
        {"zkflexray_ctrl_init", FR_CLUSTER, [=](void *p) { zkflexray_ctrl_init(driver, 0, static_cast<zkflexray_cluster_rec *>(p)); }, true},
        {"zkflexray_cluster_cycle_lo_read", FR_CLUSTER, [](void *p) { zkflexray_cluster_cycle_lo_read(static_cast<zkflexray_cluster_rec *>(p)); }},
        {"zkflexray_cluster_cycle_hi_read", FR_CLUSTER, [](void *p) { zkflexray_cluster_cycle_hi_read(static_cast<zkflexray_cluster_rec *>(p)); }},
        {"zkflexray_cluster_cyclecount_update", FR_CLUSTER, [](void *p) { zkflexray_cluster_cyclecount_update(static_cast<zkflexray_cluster_rec *>(p)); }},
        {"zkflexray_cluster_cycle_reset_register", FR_CLUSTER, [](void *p) { zkflexray_cluster_cycle_reset_register(static_cast<zkflexray_cluster_rec *>(p), nullptr); }},
        {"zkflexray_syncsvc_init", FR_DISP, [](void *p) { zkflexray_syncsvc_init(static_cast<zkflexray_dispcycle_rec *>(p), 1, 0.001, 0.01, 1e-5); }},
        {"zkflexray_syncsvc_status_get", FR_DISP, [](void *p) { zkflexray_syncsvc_status_get(static_cast<zkflexray_dispcycle_rec *>(p), &fr_u32[0]); }},
        {"zkflexray_syncsvc_config", FR_SYNC, [=](void *p) { zkflexray_syncsvc_config(R(p)); }},
        {"zkflexray_syncsvc_syncmode_set", FR_SYNC, [=](void *p) { zkflexray_syncsvc_syncmode_set(R(p), 0); }},
        {"zkflexray_syncsvc_sync", FR_SYNC, [=](void *p) {
             ts_timestamp t{};
             zkflexray_syncsvc_sync(R(p), &t);
         }},
        {"zkflexray_syncsvc", FR_SYNC, [=](void *p) { zkflexray_syncsvc(R(p), fr_u32); }},
        {"zkflexray_status_info_read", FR_INFO, [=](void *p) { zkflexray_status_info_read(I(p)); }},
        {"zkflexray_ch_status_read", FR_INFO, [=](void *p) { zkflexray_ch_status_read(I(p), 1); }},
        {"zkflexray_clustersync_slv_cycle_add", FR_CSYNC, [](void *p) { zkflexray_clustersync_slv_cycle_add(static_cast<zkflexray_clustersync_rec *>(p)); }},
    };
    return e;
}

// Every entry point given what is not a live record of the kind it expects
// (a record of another kind, a zeroed or random block, null, and after
// zkflexray_free_all the records that were live) reports error 103 naming
// itself and the parameter and ends the application, before it reads the
// record or calls the driver; nothing is written.
TEST_F(FlexRayTest, EveryEntryPointRefusesWhatIsNotALiveRecordOfItsKind)
{
    zkflexray_cluster_rec *slave = zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
    zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, slave);
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);
    zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 1, 0.001, 0.01, 1e-5);
    zkflexray_status_info_rec *info = zkflexray_status_info_register(c);
    zkflexray_clustersync_rec *sync = zkflexray_clustersync_init(1, 0, 0, 0, 0);
    msg_capture_take();
    void *live[] = {c, slave, x, r, info, sync};
    // Another kind for each: a record of the next kind.
    void *other[] = {slave, c, r, x, c, slave};
    misuse_blocks blocks(256);
    // Compared after each entry point, so a call that changed one of these records before it
    // refused its argument is seen.
    const zkflexray_cluster_rec slave_before = *slave;
    const zkflexray_dispcycle_rec x_before = *x;
    const size_t calls_before = flexray_model_calls(c).size();
    // Makes one call that must be refused and checks its whole effect: exit status 1, exactly one
    // message with the exact text, and fr_u32 still 0xA5 in all 16 bytes. The ASSERT on the count
    // leaves the lambda before m[0] is read from an empty list.
    auto refused = [&](const fr_entry &e, void *p, const char *misuse) {
        SCOPED_TRACE(std::string(e.name) + ", " + misuse);
        std::memset(fr_u32, 0xA5, sizeof fr_u32);
        EXPECT_BOARD_EXIT(e.call(p), 1);
        const auto m = msg_capture_take();
        ASSERT_EQ(m.size(), 1u) << e.name << ", " << misuse;
        EXPECT_EQ(m[0].module, 30);
        EXPECT_EQ(m[0].number, 103);
        EXPECT_EQ(m[0].text, std::string(e.name) + "(0,..) Parameter '" + FR_PARAM[e.kind] + "' is not initialized.")
            << misuse;
        EXPECT_TRUE(std::all_of(reinterpret_cast<uint8_t *>(fr_u32), reinterpret_cast<uint8_t *>(fr_u32 + 4),
                                [](uint8_t b) { return b == 0xA5; }))
            << e.name << ", " << misuse << ": an output was written";
    };
    const auto entries = fr_entries(driver);
    for (const fr_entry &e : entries) {
        // A live record of another kind is the closest miss: the module knows the address, and
        // only the kind is wrong.
        refused(e, other[e.kind], "another kind");
        refused(e, blocks.zeroed(), "zeroed");
        refused(e, blocks.random(), "random");
        refused(e, blocks.unmapped(), "no block");
        if (!e.null_has_meaning)
            refused(e, nullptr, "null");
        EXPECT_TRUE(blocks.untouched()) << e.name;
        EXPECT_EQ(std::memcmp(slave, &slave_before, sizeof slave_before), 0) << e.name;
        EXPECT_EQ(std::memcmp(x, &x_before, sizeof x_before), 0) << e.name;
        EXPECT_EQ(flexray_model_calls(c).size(), calls_before) << e.name << ": the driver was called";
    }
    // From here on the memory behind live is freed, so a refusal has to come from the address
    // alone, without reading the record.
    zkflexray_free_all();
    for (const fr_entry &e : entries)
        refused(e, live[e.kind], "released");
}

// A module used again after zkflexray_free_all starts a new life, which the
// next zkflexray_free_all releases as wholly as the first: the heap in use
// comes back to the same figure every time (the cluster's controller lists
// included) and the records of the life that ended are refused.
TEST_F(FlexRayTest, EveryLifeAfterAReleaseIsReleasedWholly)
{
    uint32_t in_use = 0;
    for (int life = 0; life < 40; ++life) {
        zkflexray_cluster_rec *cl = zkflexray_clustercycle_init_mb(5000, 1, 1e-6);
        zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, cl);
        // A second controller, so that the cluster's controller list has more than one entry to
        // give back.
        zkflexray_ctrl_init(driver, 1, cl);
        zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);
        zkflexray_syncsvc_init(x, 1, 0.001, 0.01, 1e-5);
        zkflexray_status_info_register(c);
        zkflexray_clustersync_init(1, 0, 0, 0, 0);
        zkflexray_rxbuffer_register(c, 1, 8);
        zkflexray_free_all();
        // Measured after the first release and not before the first life, because the first
        // creation leaves behind what is registered only once, such as the version record.
        if (life == 0)
            in_use = dlmalloc_bytes_in_use();
        ASSERT_EQ(dlmalloc_bytes_in_use(), in_use) << "life " << life;
        msg_capture_take();
        EXPECT_BOARD_EXIT(zkflexray_ctrl_start(c), 1);
        ASSERT_EQ(msg_capture_take().size(), 1u) << "life " << life;
    }
}

// Lives of the module, some ended by a set-up without memory, many times
// over: the heap in use and its largest free piece stay flat.
TEST_F(FlexRayTest, ManyLivesLeaveTheHeapFlat)
{
    // Releases the fixture's cluster, so that the first round starts from a released module like
    // the others.
    zkflexray_free_all();
    unsigned round = 0;
    heap_stays_flat([&] {
        try {
            // Every third round refuses an allocation, and as 3 and 11 share no factor, each
            // number from 1 to 11 gets its turn. The other rounds pass 0 and run through.
            heap_fail_nth_alloc(round % 3 ? 0 : 1 + round % 11);
            zkflexray_cluster_rec *cl = zkflexray_clustercycle_init_mb(5000, 1 + round % 3, 1e-6);
            zkflexray_ctrl_rec *c = zkflexray_ctrl_init(driver, 0, cl);
            zkflexray_txbuffer_register(c, round % 128, 8);
            zkflexray_syncsvc_init(zkflexray_dispcycle_init(c, 40000, 1, 0.0), 1, 0.001, 0.01, 1e-5);
            zkflexray_status_info_register(c);
        } catch (const board_exit_called &) {
        }
        heap_fail_nth_alloc(0);
        // Runs after a refused round too, so it also has to release a set-up that stopped halfway.
        zkflexray_free_all();
        msg_capture_take();
        ++round;
    });
}

// A null place for a result, a null block for the bytes or words a call
// moves, or a count of words whose bytes pass 32 bits, is error 103 for that
// argument, as a null controller is: the application ends with the
// argument's name, nothing is written and the driver is not called. No bytes
// need no block. The right call after each refusal works.
TEST_F(FlexRayTest, ANullOutputOrDataBlockOrAnOversizedCountIsItsParametersErrorAndTheNextCallWorks)
{
    zkflexray_ctrl_rec *c = ctrl();
    flexray_model_set_status(c, 2);
    // A transmit buffer, so that the reads below can be answered from its shadow without a call to
    // the driver.
    zkflexray_txbuffer_register(c, 5, 32);
    zkflexray_dispcycle_rec *x = zkflexray_dispcycle_init(c, 40000, 0, 0.0);
    zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(x, 2, 0.0001, 1.0, 1e-6);
    // Gives id 1 a cluster, a controller and a synchronisation record, so that in the two info
    // calls below nothing but the null argument is wrong.
    zkflexray_ctrl_init(driver, 0, zkflexray_clustercycle_init_mb(5000, 1, 1e-6));
    ASSERT_NE(zkflexray_clustersync_init(1, 0, 0, 0, 0), nullptr);
    msg_capture_take();
    // Marker values: after each refusal they show that the outputs with a valid address were left
    // alone too.
    uint16_t w16 = 0xBEEF, cycle = 0xBEEF;
    uint32_t w32 = 0xDEADBEEF, length = 0xDEADBEEF;
    uint8_t bytes[16] = {1, 2, 3, 4};
    // name labels a row, since one function may have several. In the rows for count, 0x80000000
    // words of 2 bytes are exactly 2^32 bytes, which is 0 in 32 bits, and 0x40000001 words of 4
    // bytes would leave 4.
    const struct {
        const char *name, *function, *param;
        std::function<void()> call;
    } cases[] = {
        {"global_time_read cycle", "zkflexray_global_time_read", "cycle",
         [&] { zkflexray_global_time_read(c, nullptr, &w16); }},
        {"global_time_read macrotick", "zkflexray_global_time_read", "macrotick",
         [&] { zkflexray_global_time_read(c, &cycle, nullptr); }},
        {"global_time_rd_fast", "zkflexray_global_time_rd_fast", "cycle",
         [&] { zkflexray_global_time_rd_fast(c, nullptr, &w16); }},
        {"int_status_read", "zkflexray_int_status_read", "status", [&] { zkflexray_int_status_read(c, nullptr); }},
        {"ctrl_read16", "zkflexray_ctrl_read16", "dst", [&] { zkflexray_ctrl_read16(c, 0, nullptr); }},
        {"ctrl_read32", "zkflexray_ctrl_read32", "dst", [&] { zkflexray_ctrl_read32(c, 0, nullptr); }},
        {"ctrl_block_read16", "zkflexray_ctrl_block_read16", "dst",
         [&] { zkflexray_ctrl_block_read16(c, 0, 2, nullptr); }},
        {"ctrl_block_write16", "zkflexray_ctrl_block_write16", "src",
         [&] { zkflexray_ctrl_block_write16(c, 0, 2, nullptr); }},
        {"ctrl_block_read32", "zkflexray_ctrl_block_read32", "dst",
         [&] { zkflexray_ctrl_block_read32(c, 0, 2, nullptr); }},
        {"ctrl_block_write32", "zkflexray_ctrl_block_write32", "src",
         [&] { zkflexray_ctrl_block_write32(c, 0, 2, nullptr); }},
        // counts whose byte count passes 32 bits: wrapped, the driver would
        // move a few bytes, or none, and report the whole block done
        {"ctrl_block_read16 count", "zkflexray_ctrl_block_read16", "count",
         [&] { zkflexray_ctrl_block_read16(c, 0, 0x80000000u, &w16); }},
        {"ctrl_block_write16 count", "zkflexray_ctrl_block_write16", "count",
         [&] { zkflexray_ctrl_block_write16(c, 0, 0xFFFFFFFFu, &w16); }},
        {"ctrl_block_read32 count", "zkflexray_ctrl_block_read32", "count",
         [&] { zkflexray_ctrl_block_read32(c, 0, 0x40000000u, &w32); }},
        {"ctrl_block_write32 count", "zkflexray_ctrl_block_write32", "count",
         [&] { zkflexray_ctrl_block_write32(c, 0, 0x40000001u, &w32); }},
        {"rxbuffer_read dst", "zkflexray_rxbuffer_read", "dst",
         [&] { zkflexray_rxbuffer_read(c, 5, nullptr, 4, &length, &w32); }},
        {"rxbuffer_read length", "zkflexray_rxbuffer_read", "length",
         [&] { zkflexray_rxbuffer_read(c, 5, bytes, 4, nullptr, &w32); }},
        {"rxbuffer_read status", "zkflexray_rxbuffer_read", "status",
         [&] { zkflexray_rxbuffer_read(c, 5, bytes, 4, &length, nullptr); }},
        {"frame_status_check", "zkflexray_frame_status_check", "p1",
         [&] { zkflexray_frame_status_check(c, 5, nullptr, &w32, &length); }},
        {"frame_status_check without a controller", "zkflexray_frame_status_check", "p3",
         [&] { zkflexray_frame_status_check(nullptr, 5, &w32, &length, nullptr); }},
        {"check_frame_status_ext", "zkflexray_check_frame_status_ext", "status",
         [&] { zkflexray_check_frame_status_ext(nullptr, 5, 0, nullptr); }},
        {"txbuffer_write", "zkflexray_txbuffer_write", "data", [&] { zkflexray_txbuffer_write(c, 5, nullptr, 4); }},
        {"syncsvc_status_get", "zkflexray_syncsvc_status_get", "fine",
         [&] { zkflexray_syncsvc_status_get(x, nullptr); }},
        {"syncsvc_sync", "zkflexray_syncsvc_sync", "time", [&] { zkflexray_syncsvc_sync(r, nullptr); }},
        {"clustersync_info_ms_get", "zkflexray_clustersync_info_ms_get", "state",
         [&] { zkflexray_clustersync_info_ms_get(1, nullptr, &cycle, &w16); }},
        {"clustersync_info_slv_get", "zkflexray_clustersync_info_slv_get", "macrotick",
         [&] { zkflexray_clustersync_info_slv_get(1, &w16, &cycle, nullptr); }},
        {"timestruct_get", "zkflexray_timestruct_get", "record", [&] { zkflexray_timestruct_get(nullptr); }},
    };
    for (const auto &k : cases) {
        flexray_model_clear_calls(c);
        EXPECT_BOARD_EXIT(k.call(), 1);
        const auto m = msg_capture_take();
        ASSERT_FALSE(m.empty()) << k.name;
        EXPECT_EQ(m.back().number, 103) << k.name;
        EXPECT_EQ(m.back().text, std::string(k.function) + "(0,..) Parameter '" + k.param + "' is not initialized.")
            << k.name;
        EXPECT_TRUE(slots(c).empty()) << k.name;
        EXPECT_EQ(w16, 0xBEEF) << k.name;
        EXPECT_EQ(cycle, 0xBEEF) << k.name;
        EXPECT_EQ(w32, 0xDEADBEEFu) << k.name;
        EXPECT_EQ(length, 0xDEADBEEFu) << k.name;
    }
    // Null is accepted together with a count of 0, so the check of the pointer depends on the
    // count and cannot stand alone.
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, nullptr, 0), 0u);  // no bytes need no block
    EXPECT_EQ(zkflexray_ctrl_block_read16(c, 0, 0, nullptr), 0u);
    EXPECT_EQ(zkflexray_txbuffer_write(c, 5, bytes, 4), 0u);
    // A caller can ask for the length alone: with no room and no block, length still tells the 4
    // bytes of the frame.
    EXPECT_EQ(zkflexray_rxbuffer_read(c, 5, nullptr, 0, &length, &w32), 0u);  // no room needs no block
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(zkflexray_rxbuffer_read(c, 5, bytes + 8, 4, &length, &w32), 0u);
    EXPECT_EQ(length, 4u);
    // The frame 1, 2, 3, 4 was copied to bytes + 8, so its last byte is at index 11.
    EXPECT_EQ(bytes[11], 4);
    flexray_model_set_time(c, 7, 300);
    EXPECT_EQ(zkflexray_global_time_read(c, &cycle, &w16), 0u);
    EXPECT_EQ(cycle, 7);
    EXPECT_EQ(w16, 300);
    zkflexray_syncsvc_status_get(x, &w32);
    ts_timestamp t;
    zkflexray_syncsvc_sync(r, &t);
    // w16 is given twice, as only the absence of an error matters here.
    zkflexray_clustersync_info_ms_get(1, &w16, &cycle, &w16);
    EXPECT_TRUE(msg_capture_take().empty());
}

}  // namespace

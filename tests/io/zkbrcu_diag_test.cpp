// The I/O extension unit's diagnosis services against the unit's model.
#include <functional>
#include <vector>

#include "brcu_board.h"
#include "io/ecu_tp1.h"
#include "io/zkbrcu.h"
#include "kernel/ts.h"

namespace {

using namespace brcu;

class ZkbrcuDiagTest : public BrcuTest {
protected:
    void SetUp() override
    {
        BrcuTest::SetUp();
        zkbrcu_forget();
        ecu_tp1_forget();
        zkbrcu_diag_forget();
        board::brcu_unit_cfg c;
        c.info_list = brcu_unit_list();
        bring_up(c);
        msg_capture_start();
        zkbrcu_init(&a, module, 1, 0);
        ASSERT_NE(a, nullptr);
    }
    int last_number() const { return captured_msgs().empty() ? -1 : captured_msgs().back().number; }
    const std::vector<uint16_t> &last_cmd() { return board::brcu_model_seen(unit).init_cmds.back(); }
    unsigned u() const { return a->slot + 1; }

    ZkBrcuAccess *a = nullptr;
};

TEST_F(ZkbrcuDiagTest, DiagnosisSetUpSizesAndCommand)
{
    zkbrcu_diag_handle *h = nullptr;
    const uint16_t slots[6] = {1, 2, 3, 4, 5, 6}, channels[6] = {8, 3, 1, 1, 1, 1};
    zkbrcu_diag_init(a, &h, 7391, 2, 2, slots, channels, 0, 0, 2, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->set->w, 2u);  // 2 + 1 * 2 bytes
    EXPECT_EQ(h->index, 0u);
    zkbrcu_diag_handle *g = nullptr;
    zkbrcu_diag_init(a, &g, 7391, 3, 6, slots, channels, 0, 0, 0, 1);
    zkbrcu_diag_handle *again = nullptr;
    zkbrcu_diag_init(a, &again, 7391, 2, 1, slots, channels, 0, 0, 2, 1);  // registered: nothing
    EXPECT_EQ(again, nullptr);
    zkbrcu_init_cmd_finished(a);
    const auto &cmds = board::brcu_model_seen(unit).init_cmds;
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].size(), 16u);  // code and 15 words
    EXPECT_EQ(cmds[1][0], 63u);
    EXPECT_EQ(cmds[1][14], 4u);      // the fourth pair: slot 4
    EXPECT_EQ(cmds[1][15], 1u);
    // request and read
    EXPECT_EQ(zkbrcu_diag_request(a, g), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).commands.back(), 65u);
    const uint16_t data[2] = {0x1234, 0x5678};
    board::brcu_model_set_publish(unit, {h->set->base, 4, 2}, data);
    uint16_t out[2] = {}, fresh = 0;
    EXPECT_EQ(zkbrcu_diag_read(a, h, out, &fresh), 0);
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(out[1], 0x5678u);
}

TEST_F(ZkbrcuDiagTest, SetUpErrorsEndTheApplication)
{
    const uint16_t slots[1] = {1}, channels[1] = {9};
    zkbrcu_diag_handle *h = nullptr;
    struct {
        uint16_t type, layer;
        int number;
    } cases[] = {{7382, 2, 29970}, {7391, 1, 29970}, {7000, 2, 29969}, {7391, 2, 29973}};
    for (const auto &c : cases) {
        EXPECT_BOARD_EXIT(zkbrcu_diag_init(a, &h, c.type, c.layer, 1, slots, channels, 0, 0, 0, 1), 1);
        EXPECT_EQ(last_number(), c.number);
    }
    EXPECT_BOARD_EXIT(zkbrcu_diag_alive_init(a, &h, 7382, 2), 1);
    EXPECT_EQ(last_number(), 29985);
    EXPECT_BOARD_EXIT(zkbrcu_diag_module_reset_init(a, &h, 7391, 2, 3, 7), 1);
    EXPECT_EQ(last_number(), 30020);
    // the 48th diagnosis module
    const uint16_t ok[1] = {0};
    for (uint16_t k = 0; k < ZKBRCU_DIAG_MAX; ++k) {
        const uint16_t s[1] = {uint16_t(1 + k % 8)};
        zkbrcu_diag_init(a, &h, 7391, uint16_t(2 + k / 8), 1, s, ok, 0, 0, 2, 0);
    }
    EXPECT_BOARD_EXIT(zkbrcu_diag_init(a, &h, 7391, 14, 1, slots, ok, 0, 0, 2, 0), 1);
    EXPECT_EQ(last_number(), 29968);
}

// The set's size is counted in 32 bits: 2 + 0x8000 x 4 bytes is no set of
// its low 16 bits of words (one word, which the unit writes 128 KB past).
TEST_F(ZkbrcuDiagTest, ASizeNoSetCanHoldEndsTheApplicationWithNoSetMade)
{
    const uint16_t slots[4] = {1, 2, 3, 4}, channels[4] = {8, 8, 8, 8};
    zkbrcu_diag_handle *h = nullptr;
    EXPECT_BOARD_EXIT(zkbrcu_diag_init(a, &h, 7391, 2, 4, slots, channels, 0, 0, 2, 0x8000), 1);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(board::brcu_model_seen(unit).init_cmds.empty() ||
                board::brcu_model_seen(unit).init_cmds.back()[0] != 63u);
}

TEST_F(ZkbrcuDiagTest, ResetsSendTheirCommands)
{
    zkbrcu_diag_global_reset_init(a);
    zkbrcu_diag_handle *r = nullptr;
    zkbrcu_diag_module_reset_init(a, &r, 7391, 2, 3, 2);
    ASSERT_NE(r, nullptr);
    zkbrcu_init_cmd_finished(a);
    const auto &cmds = board::brcu_model_seen(unit).init_cmds;
    EXPECT_EQ(cmds[0], (std::vector<uint16_t>{384}));
    EXPECT_EQ(cmds[1], (std::vector<uint16_t>{386, 2, 3, 2}));
    EXPECT_EQ(zkbrcu_diag_global_reset(a), 0);
    EXPECT_EQ(zkbrcu_diag_module_reset(a, r), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).commands, (std::vector<uint16_t>{385, 387}));
}

// A handle is taken only by the unit and the service it was made for: a
// forged one, one of another service or one of another unit sends nothing.
TEST_F(ZkbrcuDiagTest, HandlesOfAnotherUnitOrServiceAreRefused)
{
    board::brcu_model *other = nullptr;
    ZkBrcuAccess *b = start_second_unit(&other);
    ASSERT_NE(b, nullptr);
    const uint16_t slots[1] = {1}, channels[1] = {8};
    zkbrcu_diag_handle *da = nullptr, *db = nullptr, *ra = nullptr, *la = nullptr;
    zkbrcu_diag_init(a, &da, 7391, 2, 1, slots, channels, 0, 0, 2, 1);
    zkbrcu_diag_init(b, &db, 7391, 3, 1, slots, channels, 0, 0, 2, 1);
    zkbrcu_diag_module_reset_init(a, &ra, 7391, 2, 1, 2);
    zkbrcu_diag_alive_init(a, &la, 7391, 4);
    ASSERT_TRUE(da && db && ra && la);
    zkbrcu_init_cmd_finished(a);
    zkbrcu_init_cmd_finished(b);
    zkbrcu_diag_handle forged = {nullptr, 40, a};  // a diagnosis handle of unit a, made up
    const size_t sent_a = board::brcu_model_seen(unit).commands.size();
    const size_t sent_b = board::brcu_model_seen(other).commands.size();
    uint16_t data[4] = {}, fresh = 7, failed = 0;
    for (zkbrcu_diag_handle *h : {db, ra, la, &forged, static_cast<zkbrcu_diag_handle *>(nullptr)}) {
        EXPECT_EQ(zkbrcu_diag_request(a, h), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_diag_read(a, h, data, &fresh), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(fresh, 0u);
    }
    for (zkbrcu_diag_handle *h : {da, la, &forged})
        EXPECT_EQ(zkbrcu_diag_module_reset(a, h), ZKMSC_BAD_HANDLE);
    for (zkbrcu_diag_handle *h : {da, ra, &forged}) {
        EXPECT_EQ(zkbrcu_diag_alive_request(a, h), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_diag_alive_read(a, h, &failed, &fresh), ZKMSC_BAD_HANDLE);
    }
    EXPECT_EQ(zkbrcu_diag_request(b, da), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(board::brcu_model_seen(unit).commands.size(), sent_a);
    EXPECT_EQ(board::brcu_model_seen(other).commands.size(), sent_b);
    // each with its own unit still works
    EXPECT_EQ(zkbrcu_diag_request(a, da), 0);
    EXPECT_EQ(zkbrcu_diag_request(b, db), 0);
    EXPECT_EQ(zkbrcu_diag_module_reset(a, ra), 0);
    EXPECT_EQ(zkbrcu_diag_alive_request(a, la), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).commands, (std::vector<uint16_t>{64, 387, 51}));
    EXPECT_EQ(board::brcu_model_seen(other).commands, (std::vector<uint16_t>{64}));
}

class ZkbrcuAliveTest : public ZkbrcuDiagTest {
protected:
    void SetUp() override
    {
        ZkbrcuDiagTest::SetUp();
        zkbrcu_diag_alive_init(a, &h, 7391, 3);
        ASSERT_NE(h, nullptr);
        zkbrcu_init_cmd_finished(a);
    }
    // The unit sends these alive counters, then the master reads once.
    uint16_t send_and_read(std::initializer_list<uint16_t> counters, uint16_t *fresh = nullptr)
    {
        for (uint16_t c : counters)
            board::brcu_model_set_publish(unit, {h->set->base, 4, 1}, &c);
        uint16_t failed = 0, f = 0;
        EXPECT_EQ(zkbrcu_diag_alive_read(a, h, &failed, &f), 0);
        if (fresh)
            *fresh = f;
        return failed;
    }
    zkbrcu_diag_handle *h = nullptr;
};

TEST_F(ZkbrcuAliveTest, CountersInSequenceKeepTheLayerRunning)
{
    EXPECT_EQ(last_cmd()[0], 2304u);
    EXPECT_EQ(last_cmd()[3], 2u);  // layer - 1
    for (uint16_t c : {7, 8, 9})
        EXPECT_EQ(send_and_read({c}), 0u) << c;
    EXPECT_EQ(BoardAliveState[u()][2], 1u);
    EXPECT_EQ(send_and_read({10}), 0u);
    // a burst: all read one after the other (sequential sets)
    EXPECT_EQ(send_and_read({11, 12}), 0u);
    EXPECT_EQ(send_and_read({}), 0u);
    // 255 then 0 is in sequence; 8 then 10 is not, and stays failed
    BoardAliveCounter[u()][2] = 254;
    EXPECT_EQ(send_and_read({255}), 0u);
    EXPECT_EQ(send_and_read({0}), 0u);
    EXPECT_EQ(send_and_read({2}), 1u);
    EXPECT_EQ(send_and_read({3}), 1u);
}

TEST_F(ZkbrcuAliveTest, AnOverrunOfTheSetsIsNoFailure)
{
    EXPECT_EQ(send_and_read({1}), 0u);
    EXPECT_EQ(send_and_read({2, 3, 4, 5, 6, 7}), 0u);  // six sets, four kept: the read finds 4
    EXPECT_EQ(BoardAliveCounter[u()][2], 4u);
    EXPECT_EQ(BoardAliveState[u()][2], 1u);
}

TEST_F(ZkbrcuAliveTest, SilenceLongerThanTheSlaveTimeoutFails)
{
    uint16_t fresh = 0;
    EXPECT_EQ(send_and_read({1}, &fresh), 0u);
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(send_and_read({}, &fresh), 0u);  // timing starts
    EXPECT_EQ(fresh, 0u);
    board::cpu_spend(board::time_rate() * 21 / 10);
    EXPECT_EQ(send_and_read({}), 1u);
    // with -1 a silence never fails
    zkbrcu_diag_forget();
    zkbrcu_diag_alive_init(a, &h, 7391, 3);
    zkbrcu_diag_alive_slave_timeout_set(-1.0);
    send_and_read({1});
    send_and_read({});
    board::cpu_spend(board::time_rate() * 5);
    EXPECT_EQ(send_and_read({}), 0u);
}

// A model restart sets the time base back to zero while the silence is being
// timed: the silence still fails, not only once the board has run as long again.
TEST_F(ZkbrcuAliveTest, SilenceAcrossAModelRestartStillFails)
{
    board::cpu_spend(board::time_rate() * 100);
    EXPECT_EQ(send_and_read({1}), 0u);
    EXPECT_EQ(send_and_read({}), 0u);  // timing starts
    ts_reset();
    ASSERT_LT(ts_time_read(), 1.0);
    uint16_t failed = 0;
    for (int i = 0; i < 10 && !failed; i++) {
        board::cpu_spend(board::time_rate() * 21 / 10);
        failed = send_and_read({});
    }
    EXPECT_EQ(failed, 1u) << "still silent and not failed after 21 s";
}

TEST_F(ZkbrcuAliveTest, DisableEnableAndTheRestartDrain)
{
    EXPECT_EQ(send_and_read({1}), 0u);
    zkbrcu_diag_alive_slave_timeout_disable(a);
    const size_t sent = board::brcu_model_seen(unit).commands.size();
    EXPECT_EQ(zkbrcu_diag_alive_request(a, h), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).commands.size(), sent);
    uint16_t fresh = 1;
    EXPECT_EQ(send_and_read({9}, &fresh), 0u);
    EXPECT_EQ(fresh, 0u);
    zkbrcu_diag_alive_slave_timeout_enable(a);
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_RESTART);
    EXPECT_EQ(send_and_read({40, 41}), 0u);  // drained, not judged
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_RESTARTING);
    board::cpu_spend(board::time_rate() * 21 / 10);
    send_and_read({});
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_ON);
    EXPECT_EQ(BoardAliveState[u()][2], 0u);  // supervision starts afresh
    EXPECT_EQ(zkbrcu_diag_alive_request(a, h), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).commands.back(), 50u);
}

// The restart drain reads until a read finds no new set: a unit whose words
// always show one (a reading word left set, a counter it moves on every read)
// must not hold the caller for ever; the next reads go on draining.
TEST_F(ZkbrcuAliveTest, ARestartDrainEndsWhateverTheUnitsWordsSay)
{
    EXPECT_EQ(send_and_read({1}), 0u);
    zkbrcu_diag_alive_slave_timeout_disable(a);
    zkbrcu_diag_alive_slave_timeout_enable(a);
    uint16_t counter = 2;
    board::brcu_model_set_publish(unit, {h->set->base, 4, 1}, &counter);
    board::dpm_peer_write(board::brcu_model_dpm(unit), h->set->reading_addr, 1);
    uint16_t failed = 1, fresh = 1;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(zkbrcu_diag_alive_read(a, h, &failed, &fresh), 0);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_RESTARTING);
    // the unit mends its word: the drain ends, supervision resumes after the pause
    board::dpm_peer_write(board::brcu_model_dpm(unit), h->set->reading_addr, 0);
    board::cpu_spend(board::time_rate() * 21 / 10);
    EXPECT_EQ(send_and_read({}), 0u);
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_ON);
}

TEST_F(ZkbrcuAliveTest, MasterTimeoutsInTensOfMilliseconds)
{
    struct {
        double seconds;
        uint16_t value;
    } cases[] = {{0.123, 12}, {600.0, 60000}, {-1.0, 0xFFFF}};
    uint16_t word = 0;
    for (const auto &c : cases) {
        zkbrcu_diag_alive_master_timeout_set(c.seconds);
        // the master set is the first set the alive set-up placed
        ASSERT_TRUE(board::brcu_model_set_take(unit, {0x508, 4, 1}, &word));
        EXPECT_EQ(word, c.value) << c.seconds;
        EXPECT_EQ(board::brcu_model_seen(unit).commands.back(), 2305u);
    }
    EXPECT_BOARD_EXIT(zkbrcu_diag_alive_master_timeout_set(600.5), 1);
    EXPECT_EQ(last_number(), 30023);
    EXPECT_BOARD_EXIT(zkbrcu_diag_alive_slave_timeout_set(700.0), 1);
    EXPECT_EQ(last_number(), 30025);
    // the simulation state drives the supervision
    zkbrcu_sim_state_init(a, 2);
    zkbrcu_sim_state_update(a, 0);
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_OFF);
    zkbrcu_sim_state_update(a, 2);
    EXPECT_EQ(BoardAliveCtrl[u()][2], ZKBRCU_ALIVE_RESTART);
}

// The unit's run-time reads given no place for a result, or a null block for
// the words a set holds, are refused as a handle that is no set (14): nothing
// is written and no set is taken from the unit. A set-up given no place for
// its handle registers nothing; a diagnosis set-up without its slot or channel
// list is refused as an illegal slot or channel. The right calls after work.
TEST_F(ZkbrcuDiagTest, ANullOutputOrBlockIsRefusedAndTheNextCallWorks)
{
    const uint16_t slots[1] = {1}, channels[1] = {8};
    zkbrcu_diag_handle *h = nullptr, *alive = nullptr, *none = nullptr;
    zkbrcu_cpu_load_desc *load_read = nullptr, *load_write = nullptr;
    zkbrcu_diag_init(a, nullptr, 7391, 2, 1, slots, channels, 0, 0, 2, 1);
    zkbrcu_diag_module_reset_init(a, nullptr, 7391, 2, 1, 2);
    zkbrcu_diag_alive_init(a, nullptr, 7391, 4);
    zkbrcu_cpu_load_init(a, nullptr, &load_write, 0.01, 90.0);
    zkbrcu_cpu_load_init(a, &load_read, nullptr, 0.01, 90.0);
    EXPECT_EQ(load_read, nullptr);
    EXPECT_EQ(load_write, nullptr);
    EXPECT_BOARD_EXIT(zkbrcu_diag_init(a, &none, 7391, 2, 1, nullptr, channels, 0, 0, 2, 1), 1);
    EXPECT_EQ(last_number(), 29972);
    EXPECT_BOARD_EXIT(zkbrcu_diag_init(a, &none, 7391, 2, 1, slots, nullptr, 0, 0, 2, 1), 1);
    EXPECT_EQ(last_number(), 29973);
    EXPECT_EQ(none, nullptr);
    zkbrcu_diag_init(a, &h, 7391, 2, 1, slots, channels, 0, 0, 2, 1);  // nothing was registered before
    zkbrcu_diag_alive_init(a, &alive, 7391, 4);
    zkbrcu_cpu_load_init(a, &load_read, &load_write, 0.01, 90.0);
    ASSERT_TRUE(h && alive && load_read && load_write);
    zkbrcu_init_cmd_finished(a);
    const uint16_t words[2] = {0x1234, 0x5678}, counter = 1, load = 37;
    board::brcu_model_set_publish(unit, {h->set->base, 4, 2}, words);
    board::brcu_model_set_publish(unit, {alive->set->base, 4, 1}, &counter);
    board::brcu_model_set_publish(unit, {load_read->set->base, 4, 1}, &load);
    uint16_t data[2] = {7, 7}, fresh = 7, failed = 7, value = 7;
    const struct {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"diag_read data", [&] { return zkbrcu_diag_read(a, h, nullptr, &fresh); }},
        {"diag_read fresh", [&] { return zkbrcu_diag_read(a, h, data, nullptr); }},
        {"diag_alive_read failed", [&] { return zkbrcu_diag_alive_read(a, alive, nullptr, &fresh); }},
        {"diag_alive_read fresh", [&] { return zkbrcu_diag_alive_read(a, alive, &failed, nullptr); }},
        {"cpu_load_read load", [&] { return zkbrcu_cpu_load_read(a, load_read, nullptr, &fresh); }},
        {"cpu_load_read fresh", [&] { return zkbrcu_cpu_load_read(a, load_read, &value, nullptr); }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), ZKMSC_BAD_HANDLE) << c.name;
        EXPECT_EQ(data[0], 7u) << c.name;
        EXPECT_EQ(fresh, 7u) << c.name;
        EXPECT_EQ(failed, 7u) << c.name;
        EXPECT_EQ(value, 7u) << c.name;
    }
    EXPECT_EQ(zkbrcu_diag_read(a, h, data, &fresh), 0);
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(data[1], 0x5678u);
    EXPECT_EQ(zkbrcu_diag_alive_read(a, alive, &failed, &fresh), 0);
    EXPECT_EQ(zkbrcu_cpu_load_read(a, load_read, &value, &fresh), 0);
    EXPECT_EQ(value, 37u);
    EXPECT_EQ(fresh, 1u);
}

}  // namespace

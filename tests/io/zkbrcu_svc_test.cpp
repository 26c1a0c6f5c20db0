// The I/O extension unit once started: its registry tree, run-time
// services, board reset, and firmware programming.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "brcu_board.h"
#include "frame/board_init.h"
#include "frame/heap.h"
#include "host/vcm.h"
#include "io/ecu_tp1.h"
#include "io/zkbrcu.h"
#include "pctools/hostlink.h"
#include "platform/memory.h"

namespace {

using namespace brcu;

class ZkbrcuSvcTest : public BrcuTest {
protected:
    void SetUp() override
    {
        BrcuTest::SetUp();
        zkbrcu_forget();
        ecu_tp1_forget();
        std::memset(ZkBrcuClockFreqUnit, 0, sizeof ZkBrcuClockFreqUnit);
        ZkBrcuClockFreq = 0;
        board::brcu_unit_cfg c;
        c.info_list = brcu_unit_list();
        bring_up(c);
        msg_capture_start();
    }
    void start(std::vector<uint16_t> list = brcu_unit_list())
    {
        board::brcu_model_cfg(unit).info_list = std::move(list);
        zkbrcu_init(&a, module, 1, 0);
        ASSERT_NE(a, nullptr);
    }
    std::string name_of(uint32_t id)
    {
        vcm_module_entry *e = vcm_module_find(id, nullptr);
        return e ? std::string(e->name) : std::string("(none)");
    }
    int last_number() const { return captured_msgs().empty() ? -1 : captured_msgs().back().number; }
    std::string last_text() const { return captured_msgs().empty() ? "" : captured_msgs().back().text; }
    std::vector<uint16_t> commands() const { return board::brcu_model_seen(unit).commands; }

    ZkBrcuAccess *a = nullptr;
};

// ---- registry tree ----

TEST_F(ZkbrcuSvcTest, TheUnitsTreeAsZkhostShowsIt)
{
    start();
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, false};
    const hostlink::registry r = hostlink::read_registry(view);
    EXPECT_TRUE(r.problems.empty());
    std::vector<std::string> lines;
    for (size_t i : r.tree)
        if (r.entries[i].id >= 0x1500 && r.entries[i].id <= 0x1525)
            lines.push_back(std::string(size_t(r.entries[i].depth) * 2, ' ') + r.entries[i].name + " " +
                            hostlink::version_text(r.entries[i].version_high, r.entries[i].version_low));
    const std::vector<std::string> expected = {
        "  Brevant Module 2.1.3",
        "    Master Protocol Version 1.14",
        "Brevant at 6. ECU Module 0.0",
        "  TopologyID: 0x42 0.0",
        "  Control Unit 0.0",
        "    Layer: 3 0.0",
        "    Board Version: 12.5 0.0",
        "    Processor Module Type: 7 0.0",
        "      Slot Number: 1, 2, 3 0.0",
        "      Clock: 50 MHz 0.0",
        "      MPC565 Bfw Version: 2.3a2 0.0",
        "      MPC565 Appl Version: 2.3",
        "        Slave Protocol Version 1.14",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(name_of(0x5000), "(none)");  // no engineering branch
    EXPECT_EQ(name_of(0x1512), "Brevant Module");
    EXPECT_EQ(name_of(0x1513), "Master Protocol Version");
    EXPECT_DOUBLE_EQ(ZkBrcuClockFreq, 50e6);
    EXPECT_DOUBLE_EQ(ZkBrcuClockFreqUnit[BRCU_SLOT], 50e6);
}

TEST_F(ZkbrcuSvcTest, TreeEntriesFromTheirWords)
{
    ZkBrcuAccess rec{};
    rec.slot = BRCU_SLOT;
    // a started unit's record has its protocol handle
    ASSERT_EQ(zkmsc_handle_get(&rec.msc, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                               CMD_RING, ERR_RING),
              0);
    zkmsc_info_section info{};
    ZkBrcuInfoSecPtr[BRCU_SLOT] = &info;
    ZkBrcuAccessPtrArray[BRCU_SLOT] = &rec;  // a started unit's record
    struct {
        std::vector<uint16_t> entry;
        uint32_t id;
        const char *name;
    } cases[] = {
        {{0x1507, 2, 0x0203, 0x1000}, 0x1507, "MPC565 Bfw Version: 2.3.1"},
        {{0x1507, 2, 0x0203, 0x0B30}, 0x1507, "MPC565 Bfw Version: 2.3b3"},
        {{0x1518, 1, 0x0104}, 0x1518, "System PLD Version: 1.4"},
        {{0x150F, 12, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 0x150F, "Slot Number: 10, 11, 12, 13, 14"},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> list{0x0100, 0, 0x1501, 1, 7, 0x1511, 2, 0x0100, 0};
        list.insert(list.end(), c.entry.begin(), c.entry.end());
        list.push_back(0xFFFF);
        info.slave_list = list.data();
        info.slave_list_words = info.slave_list_length = uint32_t(list.size());
        uint16_t topology = 0;
        zkbrcu_board_vcm_register(&rec, &topology);
        EXPECT_EQ(topology, 7u);
        // the newest entry of that id
        std::string found;
        for (vcm_module_entry *e = vcm_module_find(c.id, nullptr); e; e = vcm_module_find(c.id, e))
            found = e->name;
        EXPECT_EQ(found, c.name);
    }
    // a length running past the list ends the walk; a list without a clock ends the application
    std::vector<uint16_t> cut{0x0100, 0, 0x1501, 1, 9, 0x1511, 2, 0x0100, 0, 0x150F, 400, 1, 0xFFFF};
    info.slave_list = cut.data();
    info.slave_list_words = info.slave_list_length = uint32_t(cut.size());
    uint16_t topology = 0;
    zkbrcu_board_vcm_register(&rec, &topology);
    EXPECT_EQ(topology, 9u);
    std::vector<uint16_t> no_clock{0x0100, 0, 0x1501, 1, 9, 0xFFFF};
    info.slave_list = no_clock.data();
    info.slave_list_words = info.slave_list_length = uint32_t(no_clock.size());
    EXPECT_BOARD_EXIT(zkbrcu_board_vcm_register(&rec, &topology), 1);
    EXPECT_EQ(last_number(), 30729);
    ZkBrcuInfoSecPtr[BRCU_SLOT] = nullptr;
    ZkBrcuAccessPtrArray[BRCU_SLOT] = nullptr;
}

TEST_F(ZkbrcuSvcTest, ACustomBuildGetsTheEngineeringBranch)
{
    board::brcu_model_cfg(unit).fw[0] = 2;  // block words 12..
    ZKBRCUCustVerMAR = 3;
    // word 18 (custom application) and 31 (project number) of the unit's block
    auto list = brcu_unit_list();
    board::brcu_model_cfg(unit).info_list = list;
    board::brcu_model_cfg(unit).user_fw[0] = 0;
    board::brcu_model_present(unit);
    zkbrcu_init2(&a, module, 1, 0);
    zkmsc_info_section *info = ZkBrcuInfoSecPtr[BRCU_SLOT];
    info->slave_block[18] = 5;
    info->slave_block[31] = 1234;
    uint16_t topology = 0;
    zkbrcu_board_vcm_register(a, &topology);
    ZKBRCUCustVerMAR = 0;
    EXPECT_EQ(name_of(0x5000), "Engineering Software");
    EXPECT_EQ(name_of(0x1522), "CSP-01234");
    EXPECT_EQ(name_of(0x151E), "MPC565 Custom Appl Version:");
    EXPECT_EQ(name_of(0x1523), "based on Slave Protocol Version");  // 31 characters at most
    EXPECT_EQ(name_of(0x1525), "Brevant Custom Module");
    EXPECT_EQ(name_of(0x1524), "based on Master Protocol Versio");
}

// ---- run-time services ----

TEST_F(ZkbrcuSvcTest, CpuLoadLimitsAndItsInitCommand)
{
    start();
    struct {
        double period, threshold;
        int number;  // 0: accepted
    } cases[] = {{2.0, 50.0, 0},        {2.0001, 60.0, 30784},    {16 / 50e6, 100.0, 0},    {1.0, 49.9, 30787},
                 {NAN, 80.0, 30784},    {-NAN, 80.0, 30784},      {INFINITY, 80.0, 30784}, {-1.0, 80.0, 30784},
                 {1.0, NAN, 30787},     {1.0, INFINITY, 30787}};
    for (const auto &c : cases) {
        a->cpu_load_state = 0;
        captured_msgs().clear();
        zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
        if (c.number == 0) {
            zkbrcu_cpu_load_init(a, &r, &w, c.period, c.threshold);
            EXPECT_NE(r, nullptr);
        } else {
            EXPECT_BOARD_EXIT(zkbrcu_cpu_load_init(a, &r, &w, c.period, c.threshold), 1);
            EXPECT_EQ(last_number(), c.number);
        }
    }
    // the command: both set addresses, ticks of 16 clocks, the threshold
    a->cpu_load_state = 0;
    zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
    zkbrcu_cpu_load_init(a, &r, &w, 0.001, 80.4);
    zkbrcu_cpu_load_desc *r2 = r;
    zkbrcu_cpu_load_init(a, &r2, &w, 5.0, 0.0);  // set up already: nothing, not even a check
    EXPECT_EQ(r2, r);
    zkbrcu_init_cmd_finished(a);
    const auto &cmds = board::brcu_model_seen(unit).init_cmds;
    ASSERT_FALSE(cmds.empty());
    const std::vector<uint16_t> &c = cmds.back();
    EXPECT_EQ(c[0], 112u);
    EXPECT_EQ(c[1], uint16_t(r->set->base));
    EXPECT_EQ(c[3], uint16_t(w->set->base));
    EXPECT_EQ(uint32_t(c[5]) | uint32_t(c[6]) << 16, 3125u);  // 50 MHz * 0.0625 * 1 ms
    EXPECT_EQ(c[7], 80u);
}

TEST_F(ZkbrcuSvcTest, CpuLoadValuesSilenceAndSleep)
{
    start();
    zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
    zkbrcu_cpu_load_init(a, &r, &w, 0.01, 90.0);
    zkbrcu_sleep_init(a, 1, 0);
    zkbrcu_init_cmd_finished(a);
    const board::brcu_set_area area{r->set->base, 4, 1};
    uint16_t load = 0, fresh = 0;
    uint16_t v = 37;
    board::brcu_model_set_publish(unit, area, &v);
    EXPECT_EQ(zkbrcu_cpu_load_read(a, r, &load, &fresh), 0);
    EXPECT_EQ(load, 37u);
    EXPECT_EQ(fresh, 1u);
    board::cpu_spend(board::time_rate() * 9);  // nothing for 9 s
    zkbrcu_cpu_load_read(a, r, &load, &fresh);
    EXPECT_EQ(load, 100u);
    EXPECT_EQ(fresh, 1u);
    // a read while sleeping, then the first two values after it are 0
    EXPECT_EQ(zkbrcu_sleep(a), 0);
    EXPECT_EQ(zkbrcu_sleep(a), 0);
    zkbrcu_cpu_load_read(a, r, &load, &fresh);
    EXPECT_EQ(load, 0u);
    EXPECT_EQ(zkbrcu_wake_up(a), 0);
    EXPECT_EQ(zkbrcu_wake_up(a), 0);
    EXPECT_EQ(commands(), (std::vector<uint16_t>{337, 338}));
    for (uint16_t k = 1; k <= 3; ++k) {
        v = uint16_t(40 + k);
        board::brcu_model_set_publish(unit, area, &v);
        zkbrcu_cpu_load_read(a, r, &load, &fresh);
        EXPECT_EQ(load, k < 3 ? 0u : 43u) << k;
        EXPECT_EQ(fresh, k < 3 ? 0u : 1u) << k;
    }
    EXPECT_EQ(zkbrcu_cpu_load_update(a, w, 12.6), 0);
    EXPECT_EQ(commands().back(), 43u);
    EXPECT_BOARD_EXIT(zkbrcu_sleep_init(a, 0, 0), 1);
    EXPECT_EQ(last_number(), 30800);
}

// A descriptor that is none of this unit's (none at all, one made up) is
// refused before it is read, and nothing is sent.
TEST_F(ZkbrcuSvcTest, CpuLoadRefusesADescriptorThatIsNone)
{
    start();
    zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
    zkbrcu_cpu_load_init(a, &r, &w, 0.01, 90.0);
    zkbrcu_init_cmd_finished(a);
    zkbrcu_cpu_load_desc forged{};
    uint16_t load = 7, fresh = 7;
    for (zkbrcu_cpu_load_desc *d : {static_cast<zkbrcu_cpu_load_desc *>(nullptr), &forged}) {
        EXPECT_EQ(zkbrcu_cpu_load_read(a, d, &load, &fresh), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(fresh, 0u);
        EXPECT_EQ(zkbrcu_cpu_load_update(a, d, 12.0), ZKMSC_BAD_HANDLE);
    }
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(zkbrcu_cpu_load_update(a, w, 12.0), 0);
    EXPECT_EQ(commands(), (std::vector<uint16_t>{43}));
}

// The two descriptors swapped, or one of another unit: each is refused
// before anything is read, written or sent, and the record's state (first
// read, sleep discard) is left as it was. The read descriptor's set is the
// unit's to write, the write descriptor's the master's.
TEST_F(ZkbrcuSvcTest, CpuLoadRefusesTheOtherDescriptorAndAnotherUnits)
{
    start();
    zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
    zkbrcu_cpu_load_init(a, &r, &w, 0.01, 90.0);
    zkbrcu_init_cmd_finished(a);
    board::brcu_model *other = nullptr;
    ZkBrcuAccess *b = start_second_unit(&other);
    zkbrcu_cpu_load_desc *rb = nullptr, *wb = nullptr;
    zkbrcu_cpu_load_init(b, &rb, &wb, 0.01, 90.0);
    zkbrcu_init_cmd_finished(b);
    const uint16_t v = 37;
    board::brcu_model_set_publish(unit, {r->set->base, 4, 1}, &v);
    const uint64_t writes = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    const uint8_t state = a->cpu_load_state;
    uint16_t load = 7, fresh = 7;
    EXPECT_EQ(zkbrcu_cpu_load_update(a, r, 12.0), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_cpu_load_read(a, w, &load, &fresh), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_cpu_load_read(a, rb, &load, &fresh), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_cpu_load_update(a, wb, 12.0), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(a->cpu_load_state, state);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(board::brcu_model_seen(other).commands.empty());
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), writes);
    // the right ones still work, and the unit's value was not consumed
    EXPECT_EQ(zkbrcu_cpu_load_read(a, r, &load, &fresh), 0);
    EXPECT_EQ(load, 37u);
    EXPECT_EQ(fresh, 1u);
}

// A record that is no started unit's (none, as a second start-up of the
// same unit leaves the caller's pointer; a made-up one; a copy) is refused
// by every run-time call before anything is read through it, and the
// set-ups do nothing with it; the unit itself sees nothing.
TEST_F(ZkbrcuSvcTest, ARecordThatIsNoUnitsIsRefused)
{
    start();
    ZkBrcuAccess *again = nullptr;
    zkbrcu_init(&again, module, 1, 0);  // started already: nothing is handed out
    EXPECT_EQ(again, nullptr);
    ZkBrcuAccess made_up{};
    made_up.slot = 0xFFFF;
    ZkBrcuAccess copy = *a;
    const uint64_t writes = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    for (ZkBrcuAccess *x : {again, &made_up, &copy}) {
        zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
        zkbrcu_cpu_load_init(x, &r, &w, 0.01, 90.0);
        EXPECT_EQ(r, nullptr);
        zkbrcu_sleep_init(x, 1, 0);
        zkbrcu_sim_state_init(x, 1);
        zkbrcu_power_down_init(x);
        uint16_t load = 7, fresh = 7;
        EXPECT_EQ(zkbrcu_cpu_load_read(x, r, &load, &fresh), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_cpu_load_update(x, w, 1.0), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_sleep(x), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_wake_up(x), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_sim_state_update(x, 2), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkbrcu_power_down(x), ZKMSC_BAD_HANDLE);
        // the diagnosis services take the same record
        zkbrcu_diag_handle *d = nullptr;
        const uint16_t slots[1] = {1}, channels[1] = {1};
        zkbrcu_diag_init(x, &d, 7391, 2, 1, slots, channels, 0, 0, 2, 0);
        zkbrcu_diag_module_reset_init(x, &d, 7391, 2, 1, 1);
        zkbrcu_diag_alive_init(x, &d, 7391, 2);
        EXPECT_EQ(d, nullptr);
        zkbrcu_diag_global_reset_init(x);
        EXPECT_EQ(zkbrcu_diag_global_reset(x), ZKMSC_BAD_HANDLE);
        zkbrcu_diag_alive_slave_timeout_reset(x);
        zkbrcu_diag_alive_slave_timeout_enable(x);
        zkbrcu_diag_alive_slave_timeout_disable(x);
        zkbrcu_init_cmd_finished(x);
        // nor is a unit registered for it
        uint16_t topology = 7;
        zkbrcu_board_vcm_register(x, &topology);
        EXPECT_EQ(topology, 7u);
        zkbrcu_vcm_register(x);
    }
    EXPECT_TRUE(captured_msgs().empty());
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), writes);
    // the unit's own record registers again, with nowhere for the topology id
    zkbrcu_board_vcm_register(a, nullptr);
    EXPECT_TRUE(captured_msgs().empty());
    // the unit's own record still sets up and runs
    zkbrcu_sim_state_init(a, 1);
    zkbrcu_init_cmd_finished(a);
    EXPECT_EQ(zkbrcu_sim_state_update(a, 2), 0);
    EXPECT_EQ(commands(), (std::vector<uint16_t>{25}));
}

// The load sent is the value's integer part after rounding, in 16 bits; a
// value past the word (or no number) is sent as its nearest end, 0 for NaN,
// never through an undefined conversion.
TEST_F(ZkbrcuSvcTest, CpuLoadUpdateSendsAnyValueAsAWord)
{
    start();
    zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
    zkbrcu_cpu_load_init(a, &r, &w, 0.01, 90.0);
    zkbrcu_init_cmd_finished(a);
    const struct {
        double value;
        uint16_t word;
    } cases[] = {{12.6, 13},        {0.0, 0},           {65535.4, 0xFFFF},  {NAN, 0},
                 {INFINITY, 0xFFFF}, {1e12, 0xFFFF},     {-INFINITY, 0},     {-1e12, 0},
                 // past the word's range but inside 32 bits: its ends, never wrapped
                 {65535.5, 0xFFFF},  {65536.0, 0xFFFF},  {100000.0, 0xFFFF}, {-2.0, 0},
                 {-70000.0, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(zkbrcu_cpu_load_update(a, w, c.value), 0) << c.value;
        const zkmsc_param_handle *p = w->set;
        EXPECT_EQ(dpm(p->set_addr[p->counter % p->n]), c.word) << c.value;
    }
}

TEST_F(ZkbrcuSvcTest, SimulationStateAndPowerDown)
{
    start();
    zkbrcu_sim_state_init(a, 0);
    zkbrcu_power_down_init(a);
    zkbrcu_init_cmd_finished(a);
    EXPECT_EQ(zkbrcu_sim_state_update(a, 0), 0);  // unchanged: nothing sent
    EXPECT_EQ(zkbrcu_sim_state_update(a, 3), ZKBRCU_BAD_SIM_STATE);
    EXPECT_EQ(a->last_sim_state, 0u);
    EXPECT_EQ(zkbrcu_sim_state_update(a, 2), 0);
    EXPECT_EQ(commands(), (std::vector<uint16_t>{25}));
    // power-down: the unit answers 0xFFFF at once, or never (1 s)
    const board::brcu_set_area area{a->power_down_param->base, 4, 1};
    const uint16_t done = 0xFFFF;
    board::brcu_model_set_publish(unit, area, &done);
    uint64_t t0 = board::tb_read();
    EXPECT_EQ(zkbrcu_power_down(a), 0);
    EXPECT_LT(seconds_since(t0), 0.01);
    t0 = board::tb_read();
    zkbrcu_power_down(a);
    EXPECT_NEAR(seconds_since(t0), 1.0, 0.01);
    EXPECT_EQ(commands().back(), 2307u);
    EXPECT_EQ(zkbrcu_power_down_prepare(), uint32_t(board::MSR_EE));
    EXPECT_FALSE(board::interrupts_enabled());
}

// A command the full ring refused (twice) changed nothing the call keeps: once
// the unit caught up, the same call sends it once (it does not answer 0 for a state
// the unit never heard of).
TEST_F(ZkbrcuSvcTest, ACommandTheFullRingRefusedIsSentByTheSameCallLater)
{
    start();
    zkbrcu_sim_state_init(a, 0);
    zkbrcu_sleep_init(a, 0, 0);
    zkbrcu_power_down_init(a);
    zkbrcu_init_cmd_finished(a);
    const struct {
        const char *call;
        std::function<int()> run;
        std::function<unsigned()> state;  // what the record keeps of the unit
        unsigned before, after;
        uint16_t command;
        bool repeats = false;  // a second call sends the command again
    } cases[] = {
        {"zkbrcu_sim_state_update", [&] { return zkbrcu_sim_state_update(a, 2); }, [&] { return a->last_sim_state; },
         0, 2, 25},
        {"zkbrcu_sleep", [&] { return zkbrcu_sleep(a); }, [&] { return a->sleeping; }, 0, 1, 337},
        {"zkbrcu_wake_up", [&] { return zkbrcu_wake_up(a); }, [&] { return a->sleeping; }, 1, 0, 338},
        // its hand-shake read in the wait must not cover the refusal
        {"zkbrcu_power_down", [&] { return zkbrcu_power_down(a); }, [&] { return a->power_down_initialised; }, 1, 1,
         2307, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        board::brcu_model_stall(unit, true);
        while (zkmsc_cmd_send(a->msc, 1, 0) == ZKMSC_OK) {
        }
        const size_t before = commands().size();
        for (int i = 0; i < 2; ++i) {  // refused twice in a row
            EXPECT_EQ(c.run(), ZKMSC_CMD_FULL);
            EXPECT_EQ(c.state(), c.before) << "refused, yet taken";
        }
        board::brcu_model_stall(unit, false);
        const size_t sent = commands().size();
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(c.state(), c.after);
        ASSERT_EQ(commands().size(), sent + 1);
        EXPECT_EQ(commands().back(), c.command);
        const auto all = commands();
        EXPECT_EQ(std::count(all.begin() + long(before), all.end(), c.command), 1) << "sent once";
        EXPECT_EQ(c.run(), 0);  // again: nothing more to send, or the same once more
        EXPECT_EQ(commands().size(), all.size() + (c.repeats ? 1 : 0));
    }
}

TEST_F(ZkbrcuSvcTest, OldProtocolsAreRefused)
{
    board::brcu_unit_cfg c;
    c.set1[1] = 6;  // the unit speaks 1.6
    c.info_list = brcu_unit_list();
    board::brcu_model_remove_all();
    unit = board::brcu_model_install(module, c);
    start();
    EXPECT_EQ(ZkBrcuInfoSecPtr[BRCU_SLOT]->master_set1[1], 6u);
    zkbrcu_sim_state_init(a, 1);  // 1.4 is enough
    EXPECT_BOARD_EXIT(zkbrcu_power_down_init(a), 1);
    EXPECT_EQ(last_number(), 30833);
}

TEST_F(ZkbrcuSvcTest, BoardResetRestartsEveryStartedUnit)
{
    zkbrcu_board_reset();  // nothing started: nothing touched
    EXPECT_EQ(board::brcu_model_seen(unit).restarts, 0u);
    start();
    dpm_set(PENDING_ERROR, static_cast<uint16_t>(-3062));
    EXPECT_EQ(zkbrcu_board_reset(), 0);
    EXPECT_EQ(last_number(), 62474);
    EXPECT_EQ(board::brcu_model_seen(unit).requests.back(), REQ_RESTART);
    EXPECT_EQ(board::brcu_model_seen(unit).restarts, 2u);
}

TEST_F(ZkbrcuSvcTest, TwoUnitsKeepTheirOwnClocks)
{
    start();
    // a second unit in slot 6 at 20 MHz
    const uint32_t second = second_module();
    board::brcu_unit_cfg c;
    c.info_list = brcu_unit_list();
    c.info_list[21] = 0x0131;  // 0x01312D00 = 20 MHz
    c.info_list[22] = 0x2D00;
    board::brcu_model_install(second, c);
    ZkBrcuAccess *b = nullptr;
    zkbrcu_init(&b, second, 1, 0);
    EXPECT_DOUBLE_EQ(ZkBrcuClockFreqUnit[5], 50e6);
    EXPECT_DOUBLE_EQ(ZkBrcuClockFreqUnit[6], 20e6);
    // 0.5 us is 16 cycles at 32 MHz and more: accepted at 50 MHz, refused at 20 MHz
    zkbrcu_cpu_load_desc *r, *w;
    zkbrcu_cpu_load_init(a, &r, &w, 0.5e-6, 80.0);
    EXPECT_BOARD_EXIT(zkbrcu_cpu_load_init(b, &r, &w, 0.5e-6, 80.0), 1);
    EXPECT_EQ(last_number(), 30784);
}

// ---- firmware programming ----

// An ELF32 big-endian image (after the leading 32-bit word) with the given
// segments {vaddr, bytes}.
struct elf_builder {
    std::vector<uint8_t> bytes;
    void be32(size_t at, uint32_t v)
    {
        for (int k = 0; k < 4; ++k)
            bytes[at + k] = uint8_t(v >> (24 - 8 * k));
    }
    elf_builder(std::vector<std::pair<uint32_t, std::vector<uint8_t>>> segments)
    {
        const size_t phoff = 52, data = phoff + 32 * segments.size();
        bytes.assign(4 + data, 0);
        be32(4 + 28, uint32_t(phoff));
        bytes[4 + 44] = 0;
        bytes[4 + 45] = uint8_t(segments.size());
        size_t at = data;
        for (size_t i = 0; i < segments.size(); ++i) {
            const size_t h = 4 + phoff + 32 * i;
            be32(h + 4, uint32_t(at));
            be32(h + 8, segments[i].first);
            be32(h + 16, uint32_t(segments[i].second.size()));
            bytes.insert(bytes.end(), segments[i].second.begin(), segments[i].second.end());
            at += segments[i].second.size();
        }
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k)
        v[k] = uint8_t(seed + k * 7);
    return v;
}

TEST_F(ZkbrcuSvcTest, BlocksArePaddedAndVerified)
{
    zkmsc_handle *h = nullptr;
    ASSERT_EQ(zkmsc_handle_get(&h, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn, 256, 64),
              0);
    const uint8_t src[9] = {0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17, 0x28};
    struct {
        const uint8_t *data;
        uint32_t count;
        std::vector<uint16_t> words;  // what the DPM holds from 0x100 on
    } cases[] = {
        {src + 1, 3, {0xA1B2, 0xC300, 0xFFFF}},
        {src + 1, 6, {0xA1B2, 0xC3D4, 0xE5F6, 0x0000, 0xFFFF}},
        {src, 4, {0x00A1, 0xB2C3, 0xFFFF}},
    };
    for (const auto &c : cases) {
        for (uint32_t k = 0; k < 8; ++k)
            dpm_set(0x100 + 2 * k, 0xFFFF);
        EXPECT_EQ(zkbrcu_block_dpmem_transfer(h, c.data, 0x100, c.count), 0);
        for (size_t k = 0; k < c.words.size(); ++k)
            EXPECT_EQ(dpm(0x100 + 2 * uint32_t(k)), c.words[k]) << c.count << " word " << k;
    }
    EXPECT_EQ(zkbrcu_block_dpmem_transfer(h, src, DPM_BYTES - 2, 4), ZKBRCU_VERIFY_ERROR);  // past the DPM
}

// A block that does not lie inside the handle's DPM (an offset that names
// the next module's window, one that wraps), no bytes to copy, or a handle
// that is no unit's: refused as a block that does not verify, with nothing
// written anywhere, the other module's memory included.
TEST_F(ZkbrcuSvcTest, ABlockOutsideTheUnitsMemoryIsWrittenNowhere)
{
    zkmsc_handle *h = nullptr;
    ASSERT_EQ(zkmsc_handle_get(&h, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn, 256, 64),
              0);
    const uint32_t second = second_module();
    board::brcu_unit_cfg c;
    board::brcu_model *other = board::brcu_model_install(second, c);
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t into_other = (second - module) / 4 + 0x100;  // the next module's DPM through this handle
    const uint64_t mine = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    const uint64_t theirs = board::dpm_model_master_writes(board::brcu_model_dpm(other));
    zkmsc_handle forged = *h;
    const struct {
        zkmsc_handle *h;
        const uint8_t *data;
        uint32_t offset, count;
    } cases[] = {{h, src, into_other, 8},      {h, src, DPM_BYTES, 2},         {h, src, 0xFFFFFFFEu, 8},
                 {h, nullptr, 0x100, 8},       {nullptr, src, 0x100, 8},       {&forged, src, 0x100, 8}};
    for (const auto &k : cases)
        EXPECT_EQ(zkbrcu_block_dpmem_transfer(k.h, k.data, k.offset, k.count), ZKBRCU_VERIFY_ERROR) << k.offset;
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), mine);
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(other)), theirs);
    EXPECT_EQ(zkbrcu_block_dpmem_transfer(h, src, 0x100, 8), 0);
}

TEST_F(ZkbrcuSvcTest, AnApplicationBurnGoesBlockByBlock)
{
    const auto seg = pattern(1300, 3);
    elf_builder elf({{0x10000, seg}, {0x20000, {}}});
    zkbrcu_appl_burn(module, 1, elf.bytes.data(), uint32_t(elf.bytes.size()));
    EXPECT_EQ(last_number(), 14338) << last_text();
    const auto &seen = board::brcu_model_seen(unit);
    ASSERT_EQ(seen.blocks.size(), 3u);
    EXPECT_EQ(seen.blocks[0].length, 512u);
    EXPECT_EQ(seen.blocks[2].length, 276u);
    EXPECT_EQ(seen.blocks[2].address, 0x10000u + 1024);
    EXPECT_EQ(seen.blocks[2].counter, 3u);
    for (size_t k = 0; k < seg.size(); ++k)
        ASSERT_EQ(seen.flash.at(0x10000 + uint32_t(k)), seg[k]) << k;
    EXPECT_EQ(seen.programming_starts, 1u);
    EXPECT_EQ(dpm(APPL_STARTED), 1u);
}

TEST_F(ZkbrcuSvcTest, ApplicationBurnRefusals)
{
    struct {
        const char *what;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> segments;
        void (*adjust)(board::brcu_unit_cfg &);
        int number;
        const char *text;
    } cases[] = {
        {"below the application", {{0x3FFC, pattern(8, 1)}}, nullptr, 30740,
         "M1 Burn: ELF file of application not aligned to memory of Brevant system"},
        {"unaligned", {{0x4002, pattern(8, 1)}}, nullptr, 30741, "M1 Burn: ELF file of application contains corrupt data"},
        {"old programming firmware", {{0x4000, pattern(8, 1)}}, [](board::brcu_unit_cfg &c) { c.bfw_protocol = 0x0009; },
         30738, "M1 Burn: incompatibel protocol version provided by slave bootfirmware"},
        {"erase failed", {{0x4000, pattern(8, 1)}}, [](board::brcu_unit_cfg &c) { c.bfw_error = 4; }, 30771,
         "M1 board: error during erasing of flash memory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        board::brcu_unit_cfg cfg;
        if (c.adjust)
            c.adjust(cfg);
        board::brcu_model_remove_all();
        unit = board::brcu_model_install(module, cfg);
        elf_builder elf(c.segments);
        captured_msgs().clear();
        zkbrcu_appl_burn(module, 1, elf.bytes.data(), uint32_t(elf.bytes.size()));
        EXPECT_EQ(last_number(), c.number);
        EXPECT_EQ(last_text(), c.text);
        EXPECT_EQ(board::brcu_model_seen(unit).flash.size(), 0u);
    }
    // headers or segments outside the image handed over
    elf_builder elf({{0x4000, pattern(64, 1)}});
    captured_msgs().clear();
    zkbrcu_appl_burn(module, 1, elf.bytes.data(), uint32_t(elf.bytes.size() - 1));
    EXPECT_EQ(last_number(), 30741);
    zkbrcu_appl_burn(module, 1, elf.bytes.data(), 40);
    EXPECT_EQ(last_number(), 30741);
    zkbrcu_appl_burn(module, 2, elf.bytes.data(), uint32_t(elf.bytes.size()));
    EXPECT_EQ(last_number(), 30736);
}

TEST_F(ZkbrcuSvcTest, ABootFirmwareBurnRunsTheLoaderFirst)
{
    const auto loader_code = pattern(100, 9);
    elf_builder loader({{0x0200, loader_code}});
    const auto bfw_code = pattern(600, 5);
    elf_builder bfw({{0x0100, bfw_code}});
    zkbrcu_bfw_burn(module, 1, bfw.bytes.data(), uint32_t(bfw.bytes.size()), loader.bytes.data(),
                    uint32_t(loader.bytes.size()));
    EXPECT_EQ(last_number(), 14339) << last_text();
    const auto &seen = board::brcu_model_seen(unit);
    EXPECT_EQ(seen.loader_starts, 1u);
    for (size_t k = 0; k < loader_code.size(); ++k)
        ASSERT_EQ(seen.loader[0x200 + k], loader_code[k]) << k;
    ASSERT_EQ(seen.blocks.size(), 2u);
    for (size_t k = 0; k < bfw_code.size(); ++k)
        ASSERT_EQ(seen.flash.at(0x100 + uint32_t(k)), bfw_code[k]) << k;

    // a loader reaching the block area, a boot firmware beyond its flash
    elf_builder big_loader({{0x6F00, pattern(0x200, 1)}});
    zkbrcu_bfw_burn(module, 1, bfw.bytes.data(), uint32_t(bfw.bytes.size()), big_loader.bytes.data(),
                    uint32_t(big_loader.bytes.size()));
    EXPECT_EQ(last_number(), 30756);
    elf_builder far({{0x3F00, pattern(0x200, 1)}});
    zkbrcu_bfw_burn(module, 1, far.bytes.data(), uint32_t(far.bytes.size()), loader.bytes.data(),
                    uint32_t(loader.bytes.size()));
    EXPECT_EQ(last_number(), 30756);
}

// A burn makes its own protocol handle and gives it back at its end, whether
// it finished or was refused: burns and a user's retries of them, many times
// over, keep the heap where the first left it.
TEST_F(ZkbrcuSvcTest, BurnsOverAndOverKeepTheHeapFlat)
{
    elf_builder appl({{0x4000, pattern(600, 1)}}), refused({{0x4002, pattern(8, 1)}});
    elf_builder loader({{0x0200, pattern(100, 9)}}), bfw({{0x0100, pattern(600, 5)}});
    const auto burns = [&] {
        zkbrcu_appl_burn(module, 1, appl.bytes.data(), uint32_t(appl.bytes.size()));
        EXPECT_EQ(last_number(), 14338);
        zkbrcu_appl_burn(module, 1, refused.bytes.data(), uint32_t(refused.bytes.size()));
        EXPECT_EQ(last_number(), 30741);
        zkbrcu_bfw_burn(module, 1, bfw.bytes.data(), uint32_t(bfw.bytes.size()), loader.bytes.data(),
                        uint32_t(loader.bytes.size()));
        EXPECT_EQ(last_number(), 14339);
    };
    burns();
    const uint32_t used = dlmalloc_bytes_in_use();
    for (int round = 0; round < 20; ++round)
        burns();
    EXPECT_EQ(dlmalloc_bytes_in_use(), used);
}

// The handle a burn gave back is no handle any more: what the heap puts in
// its place next (another kind of handle) is refused as a unit's handle.
TEST_F(ZkbrcuSvcTest, TheHandleABurnGaveBackIsNoHandle)
{
    elf_builder refused({{0x4002, pattern(8, 1)}});
    std::vector<void *> after;
    for (int round = 0; round < 4; ++round) {
        zkbrcu_appl_burn(module, 1, refused.bytes.data(), uint32_t(refused.bytes.size()));
        ASSERT_EQ(last_number(), 30741);
        // blocks of every size from the heap: one lands where the burn's handle was
        for (size_t size = 8; size <= 256; size += 8)
            after.push_back(board_malloc(size));
    }
    for (void *p : after) {
        EXPECT_FALSE(zkmsc_handle_live(static_cast<zkmsc_handle *>(p))) << p;
        EXPECT_EQ(zkmsc_cmd_send(static_cast<zkmsc_handle *>(p), 1, 0), ZKMSC_BAD_HANDLE);
    }
    for (void *p : after)
        board_free(p);
}

}  // namespace

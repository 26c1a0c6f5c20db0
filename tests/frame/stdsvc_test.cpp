/*
 * Exercises the background and simstate hook tables, the rate-limited background services, the
 * version splitter and the start-up records for compiler, library and application UUID. Hook
 * functions append a letter to a shared string of calls, so a test reads the order of execution
 * directly from it, while fake DAQ callbacks count their calls. The fixture clears these records
 * and starts message capture before it brings the board up. Time moves by explicit steps of the
 * virtual time base, which makes the expected passes exact.
 */
#include "support/msg_capture.h"
#include "frame/stdsvc.h"

#include <cstring>
#include <string>
#include <vector>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

std::vector<captured_msg> &std_msgs = captured_msgs();
// One letter per hook call, in call order. It lives at namespace scope and so outlasts a test,
// which is why SetUp clears it.
std::vector<char> ran;


void hook_a() { ran.push_back('A'); }
void hook_b() { ran.push_back('B'); }
void hook_c() { ran.push_back('C'); }
void hook_d() { ran.push_back('D'); }
// Registers another hook while the table is being walked, and does so again on every call, so the
// table grows by one D per pass.
void hook_registering() { ran.push_back('R'); hblib_background_hook(hook_d); }

int daq_service_calls, daq_background_calls;
int fake_daq_service(int arg, int unused, int index, ts_timestamp *ts)
{
    EXPECT_EQ(arg, 0);
    EXPECT_EQ(unused, 0);
    EXPECT_EQ(index, 0);
    // The null check comes first so that a missing time stamp fails the expectation instead of
    // being dereferenced.
    EXPECT_TRUE(ts && ts->mat == 0 && ts->mit == 0);
    daq_service_calls++;
    return 0;
}
int fake_daq_background(void *obj)
{
    EXPECT_EQ(obj, nullptr);
    daq_background_calls++;
    return 0;
}

class StdsvcTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        ran.clear();
        daq_service_calls = daq_background_calls = 0;
        msg_module_clear();
        msg_capture_start();
        board_up({.messages = false, .time_stamps = false, .host_services = false});
    }
    static vcm_module_entry *entry(uint32_t id) { return vcm_module_find(id, nullptr); }
    static int count(uint32_t id)
    {
        int n = 0;
        // The previous match is handed back as the starting point, so the search continues behind
        // it until null ends the loop.
        for (vcm_module_entry *e = entry(id); e; e = vcm_module_find(id, e))
            n++;
        return n;
    }
};

TEST_F(StdsvcTest, BackgroundHooksRunLastRegisteredFirst)
{
    // A pass must cope with a table that no registration has created yet.
    hblib_background_hook_process();  // no table yet: nothing
    for (auto fn : {hook_a, hook_b, hook_c})
        ASSERT_EQ(hblib_background_hook(fn), 0);
    hblib_background_hook_process();
    hblib_background_hook_process();
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "CBACBA");
}

TEST_F(StdsvcTest, HookRegisteredDuringAPassRunsFromTheNextPass)
{
    hblib_background_hook(hook_a);
    hblib_background_hook(hook_registering);
    hblib_background_hook_process();
    // R was registered last and runs first. The D it adds in this pass waits, and in the next pass
    // D is the newest entry and leads: "DRA".
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "RA");
    ran.clear();
    hblib_background_hook_process();
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "DRA");
}

TEST_F(StdsvcTest, HookTableUnchangedWithoutMemory)
{
    hblib_background_hook(hook_a);
    // The failure is armed anew for each registration. The two calls report it differently: 1 for
    // a background hook, -1 for a simstate hook.
    heap_fail_nth_alloc(1);
    EXPECT_EQ(hblib_background_hook(hook_b), 1);
    heap_fail_nth_alloc(1);
    EXPECT_EQ(hblib_simstate_register_hook(0, 2, hook_b), -1);
    heap_fail_nth_alloc(0);
    // The hook registered before the failure must still be counted and run, so a failed
    // registration may not damage or drop the existing table.
    EXPECT_EQ(hblib_bg_fcn_count, 1u);
    hblib_background_hook_process();
    hblib_simstate_changed(0, 2);
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "A");
}

TEST_F(StdsvcTest, SimstateHooksRunPerTransitionInRegistrationOrder)
{
    ASSERT_EQ(hblib_simstate_register_hook(-1, 0, hook_a), 0);
    ASSERT_EQ(hblib_simstate_register_hook(2, 0, hook_b), 0);
    ASSERT_EQ(hblib_simstate_register_hook(2, 0, hook_c), 0);
    hblib_simstate_changed(-1, 0);
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "A");
    ran.clear();
    hblib_simstate_changed(2, 0);
    EXPECT_EQ(std::string(ran.begin(), ran.end()), "BC");
    ran.clear();
    hblib_simstate_changed(0, 2);
    EXPECT_TRUE(ran.empty());
    // The expected slots fit (last + 1) * 4 + (next + 1): the pair -1, 0 gives 1 and the pair 2, 0
    // gives 3 * 4 + 1 = 13. The offset of 1 makes room for state -1.
    EXPECT_EQ(hblib_simstate_get_hook_entry(-1, 0), &simstate_hooktable[1]);
    EXPECT_EQ(hblib_simstate_get_hook_entry(2, 0), &simstate_hooktable[13]);
}

TEST_F(StdsvcTest, InvalidSimstateIsWarnedAndIgnored)
{
    EXPECT_EQ(hblib_simstate_register_hook(3, 0, hook_a), -1);
    ASSERT_EQ(std_msgs.size(), 1u);
    EXPECT_EQ(std_msgs[0].cls, MSG_MC_WARNING);
    EXPECT_EQ(std_msgs[0].module, 0);
    EXPECT_EQ(std_msgs[0].number, 0);
    EXPECT_EQ(std_msgs[0].text, " hblib_simstate_get_hook_entry(): invalid simstate (last_simstate=3, next_simstate=0) ");
    // A bad next state is caught as well as a bad last state: it adds a second warning and runs no
    // hook.
    hblib_simstate_changed(0, -2);
    EXPECT_EQ(std_msgs.size(), 2u);
    EXPECT_TRUE(ran.empty());
}

TEST_F(StdsvcTest, RateLimitedServicesRunAtTheirPeriodOnVirtualTime)
{
    hblib_daq_service_hook = fake_daq_service;
    hblib_daq_background_hook = fake_daq_background;
    const uint64_t ms = 25'000;  // time-base ticks per millisecond
    std::vector<int> daq_passes, heartbeat_passes;
    uint32_t last_beat = 0xFFFFFFFFu;
    // Starting from the highest value makes the first heartbeat wrap to 0, so two beats in twelve
    // passes end at 1.
    zk7310_cfg_section->__cfg_background_loop_counter = last_beat;
    for (int pass = 1; pass <= 12; pass++) {
        board::time_advance(10 * ms);
        int before = daq_service_calls;
        hblib_rate_limited_background_services();
        if (daq_service_calls != before)
            daq_passes.push_back(pass);
        if (zk7310_cfg_section->__cfg_background_loop_counter != last_beat) {
            last_beat = zk7310_cfg_section->__cfg_background_loop_counter;
            heartbeat_passes.push_back(pass);
        }
    }
    // The DAQ service is not yet due after 20 ms but is after 30 ms. The heartbeat, on the same
    // passes, comes every 60 ms.
    EXPECT_EQ(daq_passes, (std::vector<int>{3, 6, 9, 12})) << "passes 0.01 s apart: every third";
    EXPECT_EQ(heartbeat_passes, (std::vector<int>{6, 12}));
    EXPECT_EQ(last_beat, 1u) << "the host sees 0, 1, ...";
    EXPECT_EQ(daq_background_calls, daq_service_calls);

    // Pass 12 has just run the service, so a step of 30 ms makes it due again at once, twice in a
    // row.
    daq_service_calls = 0;
    for (int pass = 0; pass < 2; pass++) {
        board::time_advance(30 * ms);
        hblib_rate_limited_background_services();
    }
    EXPECT_EQ(daq_service_calls, 2) << "passes 0.03 s apart: every pass";
}

TEST_F(StdsvcTest, RateLimitAcrossTheLowerWordWrap)
{
    hblib_daq_service_hook = fake_daq_service;
    // The lower word starts 0x100 ticks below its wrap, and the 750,000 ticks added later carry it
    // past zero. Elapsed time must still come out as 30 ms, not as a huge or negative span.
    board::tb_write_lower(0xFFFFFF00u);
    hblib_rate_limited_background_services();
    int before = daq_service_calls;
    board::time_advance(30 * 25'000);
    hblib_rate_limited_background_services();
    EXPECT_EQ(daq_service_calls, before + 1);
}

TEST_F(StdsvcTest, SplitVersion)
{
    struct row {
        const char *text;
        uint8_t a, b, c;
        int result;
    };
    const std::string forty(40, '7');
    // In these rows the result is the last number parsed, such as 5 for "3.8.5  ". The outputs are
    // bytes, so 300 arrives as 300 - 256 = 44. The forty-digit text is not split: its parts are 0
    // and the result is its length.
    const row rows[] = {
        {"3.8.5  ", 3, 8, 5, 5}, {"12", 12, 0, 0, 12}, {"1.2", 1, 2, 0, 2},
        {forty.c_str(), 0, 0, 0, 40}, {"4.300.2x", 4, 44, 2, 2}, {"", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        // The 9s show that parts absent from the text are written as 0 and not left as they were.
        uint8_t a = 9, b = 9, c = 9;
        EXPECT_EQ(hblib_split_version(r.text, &a, &b, &c), r.result) << r.text;
        EXPECT_EQ(a, r.a) << r.text;
        EXPECT_EQ(b, r.b) << r.text;
        EXPECT_EQ(c, r.c) << r.text;
    }
}

TEST_F(StdsvcTest, CompilerEntriesOnce)
{
    hblib_lib_compiler_vcm_entry();
    hblib_lib_compiler_vcm_entry();
    EXPECT_EQ(count(VCM_ID_COMPILER), 1);
    EXPECT_EQ(count(VCM_ID_LIB_COMPILER), 1);

    vcm_module_entry *top = entry(VCM_ID_COMPILER);
    EXPECT_STREQ(top->name, "Compiler");
    EXPECT_EQ(vcm_version_get(top).high, vcm_version_high_word(1, 0, 0, 15));
    EXPECT_EQ(top->kind, 2u);
    EXPECT_EQ(vcm_module_status_get(top), VCM_STATUS_RUNNING);

    vcm_module_entry *lib = entry(VCM_ID_LIB_COMPILER);
    EXPECT_EQ(vcm_entry_at(top->child), lib);
    EXPECT_STREQ(lib->name, "Library Compiler");
    EXPECT_EQ(vcm_version_get(lib).high, vcm_version_high_word(3, 8, 5, 0));
    auto *block = static_cast<hblib_compiler_info *>(vcm_memory_ptr_get(lib));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(lib->mem_length, 64u);
    std::string name = block->name;
    EXPECT_EQ(name.substr(name.size() - 10), "Vs 3.8.5  ");
    EXPECT_EQ(std::strlen(block->date), 20u) << "\"Mar  5 2019 14:47:49\"";

    hblib_compiler_info app;
    // Filling the block with 'x' leaves both strings without an end, so the zeros found at index
    // 31 must have been written by the call, into the caller's own block.
    std::memset(&app, 'x', sizeof app);
    hblib_appl_compiler_vcm_entry(&app, 300, 2, 1);
    EXPECT_EQ(app.name[31], '\0');
    EXPECT_EQ(app.date[31], '\0');
    vcm_module_entry *appl = entry(VCM_ID_APPL_COMPILER);
    ASSERT_NE(appl, nullptr);
    EXPECT_EQ(vcm_entry_at(lib->sibling), appl);
    EXPECT_STREQ(appl->name, "Application Compiler");
    // The major number 300 is cut to its low byte, 44, as in the version splitter.
    EXPECT_EQ(vcm_version_get(appl).high, vcm_version_high_word(44, 2, 1, 0));
    EXPECT_EQ(std::memcmp(vcm_memory_ptr_get(appl), &app, 64), 0);
    // A repeated call with another version adds no second entry.
    hblib_appl_compiler_vcm_entry(&app, 1, 1, 1);
    EXPECT_EQ(count(VCM_ID_APPL_COMPILER), 1);
}

TEST_F(StdsvcTest, UuidIntoTheConfigurationBlock)
{
    hblib_copy_uuid_to_config_section();
    EXPECT_EQ(zk7310_cfg_section->__cfg_appl_guid[0], hblib_appl_uuid_1);
    EXPECT_EQ(zk7310_cfg_section->__cfg_appl_guid[3], hblib_appl_uuid_4);
    ASSERT_EQ(std_msgs.size(), 1u);
    EXPECT_EQ(std_msgs[0].cls, MSG_MC_LOG);
    EXPECT_EQ(std_msgs[0].module, 5);
    EXPECT_EQ(std_msgs[0].number, 0);
    char expect[64];
    // The four words print in the 8-4-4-4-12 form: words 2 and 3 are split into halves, and the
    // low half of word 3 joins word 4 in the last group. With the prefix that makes 54 characters,
    // which fit the buffer.
    std::snprintf(expect, sizeof expect, "Application UUID: %08X-%04X-%04X-%04X-%04X%08X", hblib_appl_uuid_1,
                  hblib_appl_uuid_2 >> 16, hblib_appl_uuid_2 & 0xFFFF, hblib_appl_uuid_3 >> 16,
                  hblib_appl_uuid_3 & 0xFFFF, hblib_appl_uuid_4);
    EXPECT_EQ(std_msgs[0].text, expect);
}

TEST_F(StdsvcTest, StandardApiEntryOnce)
{
    zkstd_vcm_register();
    zkstd_vcm_register();
    EXPECT_EQ(count(VCM_ID_STDAPI), 1);
    vcm_module_entry *e = entry(VCM_ID_STDAPI);
    EXPECT_STREQ(e->name, "Standard API");
    EXPECT_EQ(vcm_version_get(e).high, vcm_version_high_word(1, 16, 0, 15));
    EXPECT_EQ(vcm_module_status_get(e), VCM_STATUS_RUNNING);
    // The entry must hang below the HBLIB7310 entry as its first child, not merely exist.
    EXPECT_EQ(vcm_entry_at(entry(VCM_ID_HBLIB7310)->child), e);
}

}  // namespace

// The I/O extension unit's calls that take board memory, with every one of
// their allocations failing in turn and with the heap used up: the protocol
// calls give 1 and leak nothing, the unit's own set-up calls end the
// application with their message, and the same calls with memory work.
#include <algorithm>
#include <functional>
#include <vector>

#include "brcu_board.h"
#include "frame/heap.h"
#include "io/ecu_tp1.h"
#include "io/zkbrcu.h"
#include "io/zkmsc.h"
#include "support/heap_steps.h"

namespace {

using namespace brcu;

// One run of `call` with the n-th allocation from now failing: whether the
// run got as far as that allocation, and the call's result.
struct failed_run {
    bool hit;
    int result;
};
failed_run run_failing(unsigned n, const std::function<int()> &call)
{
    const unsigned long calls = heap_alloc_calls();
    heap_fail_nth_alloc(n);
    const int result = call();
    heap_fail_nth_alloc(0);
    return {heap_alloc_calls() - calls >= n, result};
}

// ---- the protocol's calls ----

class ZkmscAllocTest : public BrcuTest {
protected:
    void SetUp() override
    {
        BrcuTest::SetUp();
        board::brcu_unit_cfg c;
        c.info_list = long_list();
        bring_up(c);
        ASSERT_EQ(zkmsc_handle_get(&h, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                   CMD_RING, ERR_RING),
                  0);
        ASSERT_EQ(new_info(&info), 0);
    }
    // A list whose copy grows twice while it is made (32, 64, 96 words).
    static std::vector<uint16_t> long_list()
    {
        std::vector<uint16_t> list{0x40, 70};
        for (uint16_t k = 0; k < 70; ++k)
            list.push_back(k);
        list.push_back(0xFFFF);
        return list;
    }
    int new_info(zkmsc_info_section **out)
    {
        const int r = zkmsc_info_section_init(out, MASTER_INFO, SLAVE_INFO, INFO_MARKER, INIT_CMDS, INIT_STATUS,
                                              master_list);
        if (r == 0)
            zkmsc_version_set(*out, 1, 1, 14, 0, 15, 0, 0);
        return r;
    }
    int synchronize(zkmsc_info_section *i)
    {
        board::brcu_model_present(unit);
        return zkmsc_synchronize(h, i, MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN);
    }

    zkmsc_handle *h = nullptr;
    zkmsc_info_section *info = nullptr;
    const uint16_t master_list[1] = {0xFFFF};
};

struct msc_row {
    const char *name;
    std::function<void()> before;  // run with memory, before each run of the call
    std::function<int()> call;
};

// For n = 1, 2, ... until the call no longer reaches its n-th allocation:
// the call gives 1 (no memory), takes no area of the unit's memory, and the
// same call again with memory works; the failed run and its repetition hold
// no more of the heap than one run with memory does.
TEST_F(ZkmscAllocTest, EveryAllocationFailingInTurnGivesNoMemoryAndLeaksNothing)
{
    zkmsc_info_section *fresh = nullptr;
    const msc_row rows[] = {
        {"handle_get", nullptr,
         [&] {
             zkmsc_handle *u = nullptr;
             return zkmsc_handle_get(&u, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                     CMD_RING, ERR_RING);
         }},
        {"info_section_init", nullptr, [&] { return new_info(&fresh); }},
        {"synchronize", [&] { ASSERT_EQ(new_info(&fresh), 0); }, [&] { return synchronize(fresh); }},
        {"param set", nullptr,
         [&] {
             zkmsc_param_handle *p = nullptr;
             return zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 0, 4, 2);
         }},
        {"param set with semaphores", nullptr,
         [&] {
             zkmsc_param_handle *p = nullptr;
             return zkmsc_param_handle_get(h, &p, ZKMSC_KIND_SEQ_SEMAPHORE, ZKMSC_DIR_READ, 1, 4, 2);
         }},
        {"fifo", nullptr,
         [&] {
             zkmsc_fifo_handle *f = nullptr;
             return zkmsc_fifo_handle_get(h, &f, 1, 0, 16);
         }},
        // registry memory: the module may stay registered, as it is told
        {"fw_register_vcm", nullptr,
         [&] { return zkmsc_fw_register_vcm(info, 0x6100, "fw", 1, 2, 3, 4, 5, 6, 7, 8); }},
        {"user_fw_register_vcm", nullptr,
         [&] { return zkmsc_user_fw_register_vcm(info, 0x6101, "user fw", 1, 2, 3, 4, 5, 6, 7, 8); }},
    };
    for (const msc_row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before)
            row.before();
        uint32_t used = dlmalloc_bytes_in_use();
        ASSERT_EQ(row.call(), 0);
        const uint32_t cost = dlmalloc_bytes_in_use() - used;
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE(n);
            ASSERT_LT(n, 100u);
            if (row.before)
                row.before();
            used = dlmalloc_bytes_in_use();
            const uint32_t free_addr = h->free_addr;
            const failed_run run = run_failing(n, row.call);
            if (!run.hit) {
                EXPECT_EQ(run.result, 0);
                EXPECT_EQ(dlmalloc_bytes_in_use() - used, cost);
                break;
            }
            EXPECT_EQ(run.result, ZKMSC_NO_MEMORY);
            EXPECT_EQ(h->free_addr, free_addr);
            EXPECT_EQ(row.call(), 0);
            EXPECT_EQ(dlmalloc_bytes_in_use() - used, cost);
        }
    }
}

// With the heap used up to its last byte the same calls give 1 and take
// nothing; once the memory is back they work.
TEST_F(ZkmscAllocTest, AFullHeapGivesNoMemoryAndTheCallsWorkOnceItIsBack)
{
    zkmsc_handle *u = nullptr;
    zkmsc_info_section *i = nullptr;
    zkmsc_param_handle *p = nullptr;
    zkmsc_fifo_handle *f = nullptr;
    const auto calls = [&] {
        return std::vector<int>{
            zkmsc_handle_get(&u, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn, CMD_RING,
                             ERR_RING),
            new_info(&i),
            synchronize(info),
            // a count the unit's memory holds but the heap does not
            zkmsc_param_handle_get(h, &p, ZKMSC_KIND_SEQ_SEMAPHORE, ZKMSC_DIR_WRITE, 0, 3000, 1),
            zkmsc_fifo_handle_get(h, &f, 1, 0, 16),
        };
    };
    const uint32_t free_addr = h->free_addr;
    {
        heap_exhausted full(board_malloc, board_free);
        const uint32_t used = dlmalloc_bytes_in_use();
        EXPECT_EQ(calls(), std::vector<int>(5, ZKMSC_NO_MEMORY));
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
        EXPECT_EQ(h->free_addr, free_addr);
        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(f, nullptr);
    }
    EXPECT_EQ(calls(), std::vector<int>(5, 0));
    EXPECT_EQ(info->slave_list[72], 0xFFFFu);

    // the registry's memory used up
    const auto registrations = [&] {
        return std::vector<int>{zkmsc_fw_register_vcm(info, 0x6100, "fw", 1, 2, 3, 4, 5, 6, 7, 8),
                                zkmsc_user_fw_register_vcm(info, 0x6101, "user fw", 1, 2, 3, 4, 5, 6, 7, 8)};
    };
    {
        heap_exhausted full(malloc_global, free_global);
        EXPECT_EQ(registrations(), std::vector<int>(2, ZKMSC_NO_MEMORY));
    }
    EXPECT_EQ(registrations(), std::vector<int>(2, 0));
}

// ---- the unit's own set-up calls ----

struct unit_row {
    const char *name;
    bool started;  // the unit is started first (with memory)
    std::function<void(ZkBrcuAccess *&)> call;
    std::vector<int> numbers;  // the messages a failure may end with
};

constexpr int NO_RECORD = 30725, MSC_NO_MEMORY = 30976, RECEIVER_NO_MEMORY = 103, DIAG_NO_MEMORY = 29952,
              ALIVE_NO_MEMORY = 29953, CPU_LOAD_NO_MEMORY = 30786;

class ZkbrcuAllocTest : public BrcuTest {
protected:
    // Each of the unit's calls that takes memory, its own memory messages.
    std::vector<unit_row> set_ups()
    {
        return {
            {"init", false, [this](ZkBrcuAccess *&x) { zkbrcu_init(&x, module, 1, 0x42); },
             {NO_RECORD, MSC_NO_MEMORY, RECEIVER_NO_MEMORY}},
            {"init2", false, [this](ZkBrcuAccess *&x) { zkbrcu_init2(&x, module, 1, 0x42); },
             {NO_RECORD, MSC_NO_MEMORY, RECEIVER_NO_MEMORY}},
            {"cpu_load_init", true,
             [](ZkBrcuAccess *&x) {
                 zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
                 zkbrcu_cpu_load_init(x, &r, &w, 0.01, 80.0);
             },
             {CPU_LOAD_NO_MEMORY, MSC_NO_MEMORY}},
            {"power_down_init", true, [](ZkBrcuAccess *&x) { zkbrcu_power_down_init(x); }, {MSC_NO_MEMORY}},
            {"diag_init", true,
             [](ZkBrcuAccess *&x) {
                 static const uint16_t slots[2] = {1, 2}, channels[2] = {8, 3};
                 zkbrcu_diag_handle *d = nullptr;
                 zkbrcu_diag_init(x, &d, 7391, 2, 2, slots, channels, 0, 0, 2, 1);
             },
             {DIAG_NO_MEMORY, MSC_NO_MEMORY}},
            {"module_reset_init", true,
             [](ZkBrcuAccess *&x) {
                 zkbrcu_diag_handle *d = nullptr;
                 zkbrcu_diag_module_reset_init(x, &d, 7391, 2, 2, 1);
             },
             {DIAG_NO_MEMORY}},
            {"global_reset_init", true, [](ZkBrcuAccess *&x) { zkbrcu_diag_global_reset_init(x); },
             {DIAG_NO_MEMORY}},
            {"alive_init", true,
             [](ZkBrcuAccess *&x) {
                 zkbrcu_diag_handle *d = nullptr;
                 zkbrcu_diag_alive_init(x, &d, 7391, 2);
             },
             {DIAG_NO_MEMORY, ALIVE_NO_MEMORY, MSC_NO_MEMORY}},
        };
    }
    void SetUp() override { fresh(); }
    // A fresh application on a fresh board, its unit not started.
    void fresh()
    {
        board::brcu_model_remove_all();
        board::dpm_model_remove_all();
        BrcuTest::SetUp();
        zkbrcu_forget();
        zkbrcu_diag_forget();
        ecu_tp1_forget();
        board::brcu_unit_cfg c;
        c.info_list = brcu_unit_list();
        bring_up(c);
        msg_capture_start();
        a = nullptr;
    }
    void start()
    {
        zkbrcu_init(&a, module, 1, 0x42);
        ASSERT_NE(a, nullptr);
    }

    // A fresh application, its unit started first when the row says so.
    void prepare(const unit_row &row)
    {
        fresh();
        if (row.started)
            start();
        captured_msgs().clear();
    }
    // The row's call: the status the application ended with, -1 when it returned.
    int status_of(const unit_row &row)
    {
        try {
            row.call(a);
        } catch (const board_exit_called &e) {
            return e.status;
        }
        return -1;
    }
    // Ended with 1 and one of the row's memory messages; the restart of the
    // units that the exit path runs goes through.
    void expect_memory_end(const unit_row &row, int status)
    {
        EXPECT_EQ(status, 1);
        ASSERT_FALSE(captured_msgs().empty());
        const int number = captured_msgs().back().number;
        EXPECT_NE(std::find(row.numbers.begin(), row.numbers.end(), number), row.numbers.end()) << number;
        EXPECT_EQ(zkbrcu_board_reset(), 0);
    }

    ZkBrcuAccess *a = nullptr;
};

// For n = 1, 2, ... until the call no longer reaches its n-th allocation: a
// run that meets the failure ends the application with one of the call's
// memory messages; the next application, with memory, runs the same calls to
// their end without a message.
TEST_F(ZkbrcuAllocTest, EveryAllocationFailingInTurnEndsTheApplicationWithItsMessage)
{
    for (const unit_row &row : set_ups()) {
        SCOPED_TRACE(row.name);
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE(n);
            ASSERT_LT(n, 200u);
            ASSERT_NO_FATAL_FAILURE(prepare(row));
            int status = -1;
            const failed_run run = run_failing(n, [&] { return status = status_of(row); });
            if (status != -1) {
                EXPECT_TRUE(run.hit);
                expect_memory_end(row, status);
            } else {
                EXPECT_TRUE(captured_msgs().empty());
            }
            ASSERT_NO_FATAL_FAILURE(prepare(row));
            EXPECT_EQ(status_of(row), -1);
            EXPECT_TRUE(captured_msgs().empty());
            if (!run.hit)
                break;
            EXPECT_NE(status, -1) << "a failure the call went past";
        }
    }
}

// With the board heap used up to its last byte each call ends the
// application with its memory message.
TEST_F(ZkbrcuAllocTest, AFullHeapEndsEachSetUpWithItsMessage)
{
    for (const unit_row &row : set_ups()) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(prepare(row));
        int status = -1;
        {
            heap_exhausted full(board_malloc, board_free);
            status = status_of(row);
        }
        expect_memory_end(row, status);
    }
}

// A start-up that ended before the unit's protocol handle was made has handed
// its record out already: the exit path and whatever runs after it may still
// call the unit's services with it. Such a record is no started unit's: every
// call refuses it or does nothing, and nothing is read through its missing
// handle.
TEST_F(ZkbrcuAllocTest, ARecordWhoseStartUpEndedBeforeItsHandleIsNoUnit)
{
    heap_fail_nth_alloc(2, true);  // the record, then nothing
    EXPECT_BOARD_EXIT(zkbrcu_init(&a, module, 1, 0x42), 1);
    heap_fail_nth_alloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->msc, nullptr);
    captured_msgs().clear();
    const uint64_t writes = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    uint16_t load = 7, fresh = 7, failed = 7;
    zkbrcu_cpu_load_desc *r = nullptr, *w = nullptr;
    zkbrcu_diag_handle *d = nullptr;
    const uint16_t slots[1] = {1}, channels[1] = {8};
    EXPECT_EQ(zkbrcu_sleep(a), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_wake_up(a), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_sim_state_update(a, 2), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_power_down(a), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_diag_global_reset(a), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_cpu_load_read(a, r, &load, &fresh), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_cpu_load_update(a, w, 1.0), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkbrcu_diag_alive_read(a, d, &failed, &fresh), ZKMSC_BAD_HANDLE);
    zkbrcu_init_cmd_finished(a);
    zkbrcu_cpu_load_init(a, &r, &w, 0.01, 80.0);
    zkbrcu_sleep_init(a, 0, 0);
    zkbrcu_sim_state_init(a, 0);
    zkbrcu_power_down_init(a);
    zkbrcu_diag_init(a, &d, 7391, 2, 1, slots, channels, 0, 0, 2, 1);
    zkbrcu_diag_module_reset_init(a, &d, 7391, 2, 1, 1);
    zkbrcu_diag_global_reset_init(a);
    zkbrcu_diag_alive_init(a, &d, 7391, 2);
    zkbrcu_diag_alive_slave_timeout_reset(a);
    zkbrcu_diag_alive_slave_timeout_enable(a);
    zkbrcu_diag_alive_slave_timeout_disable(a);
    zkbrcu_board_vcm_register(a, &load);
    zkbrcu_vcm_register(a);
    EXPECT_EQ(zkbrcu_board_reset(), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_TRUE(captured_msgs().empty());
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), writes);
}

}  // namespace

// The serial channels with the board heap failing at every allocation of a
// set-up in turn: each call reports its error (or ends the application where
// it does), keeps nothing half-made, and the same call works afterwards.
#include <functional>
#include <optional>
#include <set>

#include "frame/heap.h"
#include "host/vcm.h"
#include "ser_board.h"
#include "support/heap_steps.h"

namespace {

struct alloc_run {
    bool ended = false;
    int status = 0;
    int result = 0;
    unsigned long calls = 0;  // allocations the run asked for
};

alloc_run run_failing(unsigned n, const std::function<int()> &body)
{
    alloc_run out;
    const unsigned long before = heap_alloc_calls();
    heap_fail_nth_alloc(n);
    try {
        out.result = body();
    } catch (const board_exit_called &e) {
        out.ended = true;
        out.status = e.status;
    }
    heap_fail_nth_alloc(0);
    out.calls = heap_alloc_calls() - before;
    return out;
}

class ZkserAllocTest : public SerBoardTest {
protected:
    void fresh()
    {
        TearDown();
        SetUp();
    }
};

struct alloc_row {
    const char *name;
    std::function<void()> before;  // runs with the heap whole
    std::function<int()> body;     // 0 once it worked
    bool returns;                  // reports its error instead of ending the application
    std::set<int> numbers;         // the message numbers an end may carry
};

zkser_channel *open(uint32_t channel) { return zkser_init(SER_MODULE, int(channel), 64); }

int configured(zkser_channel *h) { return zkser_config(h, 1, 9600, 8, 0, 0, 2, 0, 0); }

const std::vector<alloc_row> &rows()
{
    static const std::vector<alloc_row> list = {
        {"first open (module start-up)", [] {}, [] { return open(0) != nullptr ? 0 : -1; }, false, {501, 101, 105}},
        {"second channel", [] { open(0); }, [] { return open(1) != nullptr ? 0 : -1; }, false, {501, 101, 105}},
        {"open and configure", [] {},
         [] {
             zkser_channel *h = open(0);
             return configured(h);
         },
         false, {501, 101, 105}},
        {"reopen after free", [] { zkser_free(open(0)); }, [] { return open(0) != nullptr ? 0 : -1; }, false, {}},
        {"FIFOs grown", [] { configured(open(0)); },
         [] { return zkser_fifo_realloc(zkser_handle_get(SER_MODULE, 0), 256); }, true, {}},
        {"FIFOs grown again", [] { zkser_fifo_realloc(open(0), 256); },
         [] { return zkser_fifo_realloc(zkser_handle_get(SER_MODULE, 0), 1024); }, true, {}},
        {"direct channel", [] {}, [] { return ser_tp1_init(SER_MODULE, 0, 3) != nullptr ? 0 : -1; }, false,
         {501, 101, 105}},
        {"direct status service", [] { ser_tp1_init(SER_MODULE, 1, 3); },
         [] { return ser_tp1_service_register(ser_tp1_channel_ptr[1][3], 102) != nullptr ? 0 : -1; }, false,
         {501, 101, 105}},
    };
    return list;
}

TEST_F(ZkserAllocTest, EverySetUpStepWithoutMemory)
{
    for (const alloc_row &row : rows()) {
        SCOPED_TRACE(row.name);
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            ASSERT_LE(n, 64u);
            fresh();
            row.before();
            msg_capture_take();
            const uint32_t used = dlmalloc_bytes_in_use();
            const alloc_run r = run_failing(n, row.body);
            if (r.calls < n) {  // the failure was never reached: the whole run
                EXPECT_FALSE(r.ended);
                EXPECT_EQ(r.result, 0);
                break;
            }
            const auto msgs = msg_capture_take();
            if (r.ended) {
                EXPECT_FALSE(row.returns) << "ended the application";
                EXPECT_EQ(r.status, 1);
                ASSERT_FALSE(msgs.empty());
                EXPECT_TRUE(row.numbers.count(msgs.back().number)) << msgs.back().number << " " << msgs.back().text;
                continue;
            }
            if (row.returns) {
                // a refusal keeps nothing it made, and the call then works
                EXPECT_EQ(r.result, 1);
                EXPECT_EQ(dlmalloc_bytes_in_use(), used);
                EXPECT_EQ(row.body(), 0);
            } else {
                // what the set-up goes on without (a registry entry, the
                // channel's status service): a channel that works
                EXPECT_EQ(r.result, 0);
                zkser_channel *h = zkser_handle_get(SER_MODULE, 0);
                if (h != nullptr) {
                    EXPECT_EQ(configured(h), 0);
                    const int s = zkser_status_read(h, 1);
                    EXPECT_TRUE(s == 0 || s == 4) << s;
                }
            }
        }
    }
}

// The heap full to its last byte: the same calls end or refuse (the module's
// error handler, itself without memory, says so in its own message), and
// work once the memory is back.
TEST_F(ZkserAllocTest, EverySetUpWithTheHeapFull)
{
    for (const alloc_row &row : rows()) {
        SCOPED_TRACE(row.name);
        fresh();
        row.before();
        msg_capture_take();
        std::optional<heap_exhausted> full(std::in_place);
        const uint32_t used = dlmalloc_bytes_in_use();
        const alloc_run r = run_failing(0, row.body);
        const uint32_t after = dlmalloc_bytes_in_use();
        full.reset();
        const auto msgs = msg_capture_take();
        if (r.ended) {
            EXPECT_FALSE(row.returns) << "ended the application";
            ASSERT_FALSE(msgs.empty());
            const int number = msgs.back().number;
            EXPECT_TRUE(row.numbers.count(number) || number == 1) << number << " " << msgs.back().text;
            continue;
        }
        EXPECT_EQ(r.result, row.returns ? 1 : 0);
        EXPECT_EQ(after, used);
        EXPECT_EQ(row.body(), 0);
    }
}

}  // namespace

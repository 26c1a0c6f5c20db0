// The CAN type-1 module's user calls with the board heap failing at every
// allocation of a set-up or registration in turn: each ends the application
// with its memory message, never with a fault, and the same calls work on the
// next start.
#include <functional>
#include <optional>

#include "can_tp1_board.h"
#include "frame/heap.h"
#include "support/heap_steps.h"

namespace {

struct alloc_row {
    const char *name;
    uint16_t variant_a;                         // 1: type 1; 0: type 2 (transceiver, partial networking)
    std::function<void *(void *)> before;       // with the heap whole; its result is handed on
    std::function<bool(void *)> body;           // true once it worked
};

class CanTp1AllocTest : public CanTp1Test {
protected:
    // A fresh module with what the row needs made.
    void *fresh(const alloc_row &row)
    {
        TearDown();
        BoardTest::SetUp();
        bring_up(24000000, row.variant_a);
        void *made = row.before(nullptr);
        msg_capture_take();
        return made;
    }
};

struct attempt {
    bool ended = false, worked = false;
};

attempt run(const alloc_row &row, void *made)
{
    attempt a;
    try {
        a.worked = row.body(made);
    } catch (const board_exit_called &e) {
        a.ended = true;
        EXPECT_EQ(e.status, 1);
    }
    return a;
}

can_tp1_channel_rec *channel0() { return can_tp1_channel_init(TP1_MODULE, 0, 500000, 0, -1); }

const std::vector<alloc_row> &rows()
{
    using ch_t = can_tp1_channel_rec;
    using msg_t = can_tp1_msg_rec;
    static const std::vector<alloc_row> list = {
        {"channel", 1, [](void *) -> void * { return nullptr; }, [](void *) { return channel0() != nullptr; }},
        {"channel with transceiver", 0, [](void *) -> void * { return nullptr; },
         [](void *) { return channel0() != nullptr; }},
        {"channel set up again", 0, [](void *) -> void * { return channel0(); },
         [](void *) { return channel0() != nullptr; }},
        {"transmit message", 1, [](void *) -> void * { return channel0(); },
         [](void *c) { return can_tp1_msg_tx_register(static_cast<ch_t *>(c), 1, 0x123, 0, 0x07, 2, 1.0f, 0.5f, 0.0f) != nullptr; }},
        {"receive message", 1, [](void *) -> void * { return channel0(); },
         [](void *c) { return can_tp1_msg_rx_register(static_cast<ch_t *>(c), 0, 0x10, 0, 0x01, -1) != nullptr; }},
        {"remote message", 1, [](void *) -> void * { return channel0(); },
         [](void *c) { return can_tp1_msg_rm_register(static_cast<ch_t *>(c), 0, 0x200, 0, 0x02, -1) != nullptr; }},
        {"request pair", 1, [](void *) -> void * { return channel0(); },
         [](void *c) {
             msg_t *rq = can_tp1_msg_rqtx_register(static_cast<ch_t *>(c), 0, 0x300, 0, 0x01, -1, 0, 0, 0);
             return can_tp1_msg_rqrx_register(rq, 0x01, -1) != nullptr;
         }},
        {"transmit queue", 1,
         [](void *) -> void * { return can_tp1_msg_tx_register(channel0(), 0, 0x321, 0, 0x02, -1, 0, 0, 0); },
         [](void *m) { return can_tp1_msg_txqueue_init(static_cast<msg_t *>(m), 1, 0.001f) == 0; }},
        {"receive queue depth", 1,
         [](void *) -> void * { return can_tp1_msg_rx_register(channel0(), 0, 0x10, 0, 0x01, -1); },
         [](void *m) {
             const uint32_t depth = 4;
             return can_tp1_msg_set(static_cast<msg_t *>(m), 8, &depth) == 0;
         }},
        {"processed service", 1,
         [](void *) -> void * { return can_tp1_msg_tx_register(channel0(), 0, 0x321, 0, 0x02, -1, 0, 0, 0); },
         [](void *m) {
             can_tp1_msg_processed_register(static_cast<msg_t *>(m));
             return static_cast<msg_t *>(m)->processed_rec != nullptr;
         }},
        {"channel service", 1, [](void *) -> void * { return channel0(); },
         [](void *c) { return can_tp1_service_register(static_cast<ch_t *>(c), 0x3) != nullptr; }},
    };
    return list;
}

TEST_F(CanTp1AllocTest, EveryRegistrationStepWithoutMemoryEndsWith101)
{
    for (const alloc_row &row : rows()) {
        SCOPED_TRACE(row.name);
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            ASSERT_LE(n, 64u);
            void *made = fresh(row);
            const uint32_t used = dlmalloc_bytes_in_use();
            const unsigned long calls = heap_alloc_calls();
            heap_fail_nth_alloc(n);
            const attempt a = run(row, made);
            heap_fail_nth_alloc(0);
            if (heap_alloc_calls() - calls < n) {
                EXPECT_FALSE(a.ended);
                EXPECT_TRUE(a.worked);
                break;
            }
            const auto msgs = msg_capture_take();
            if (!a.ended) {
                // a refusal the call returns must not be a success
                EXPECT_FALSE(a.worked) << "a failed allocation taken for a success";
                EXPECT_EQ(dlmalloc_bytes_in_use(), used) << "a refusal keeps what it made";
                EXPECT_TRUE(row.body(made));
                continue;
            }
            ASSERT_FALSE(msgs.empty());
            EXPECT_EQ(msgs.back().number, 101) << msgs.back().text;
        }
    }
}

// The heap full to its last byte: the error handler, itself without memory
// for its text, ends the application with its own message 1; a call that
// returns its refusal keeps nothing, and each works once the memory is back.
TEST_F(CanTp1AllocTest, EveryRegistrationWithTheHeapFull)
{
    for (const alloc_row &row : rows()) {
        SCOPED_TRACE(row.name);
        void *made = fresh(row);
        std::optional<heap_exhausted> full(std::in_place);
        const uint32_t used = dlmalloc_bytes_in_use();
        const unsigned long calls = heap_alloc_calls();
        const attempt a = run(row, made);
        const bool asked = heap_alloc_calls() != calls;
        const uint32_t after = dlmalloc_bytes_in_use();
        full.reset();
        const auto msgs = msg_capture_take();
        if (a.ended) {
            ASSERT_FALSE(msgs.empty());
            EXPECT_EQ(msgs.back().number, 1) << msgs.back().text;
            continue;
        }
        EXPECT_EQ(a.worked, !asked) << "a failed allocation taken for a success";
        EXPECT_EQ(after, used);
        EXPECT_TRUE(row.body(made));
    }
}

}  // namespace

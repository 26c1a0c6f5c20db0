// A user's callback that destroys an object of the CAN library while
// ZkCanCh_update runs (for the channel tests of both back ends), and a watch
// over the board heap: right after the destroy every free block of the heap
// is taken and filled, so whatever the update still writes through a freed
// object shows as a changed block (the sanitizer does not see into the
// board heap).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanch.h"
#include "can/zkcanefg.h"
#include "can/zkcanmsg.h"
#include "can/zkcanpn.h"
#include "frame/heap.h"

// The callbacks a user's code connects, each raised from the update.
enum class can_raiser { bus_off, channel_event, received_message, statistics };
// What the callback destroys (board: the channel, then its board; lone
// board: the board alone, its channel lives on; twice: the channel, then
// again through a copy of its handle; re-created: the channel, then a new one
// on the same board and number; nested: the channel, from inside an update
// of it the callback calls).
enum class can_doomed {
    channel,
    messages,
    statistics,
    generators,
    partial_networking,
    board,
    lone_board,
    channel_twice,
    channel_recreated,
    channel_nested
};

inline const char *can_raiser_name(can_raiser r)
{
    static const char *const names[] = {"bus-off", "channel event", "received message", "statistics"};
    return names[int(r)];
}
inline const char *can_doomed_name(can_doomed d)
{
    static const char *const names[] = {"channel",           "messages",         "statistics",
                                        "generators",        "partial networking", "board",
                                        "lone board",        "channel twice",    "channel re-created",
                                        "channel nested"};
    return names[int(d)];
}

// Every free block of the board heap (and the start of its top chunk)
// taken and filled with one byte.
class can_heap_fill {
public:
    void take()
    {
        for (int pass = 0; pass < 64; ++pass) {
            std::vector<uint32_t> sizes;
            dlmalloc_walk(
                [](uint32_t, uint32_t size, bool in_use, void *ctx) {
                    if (!in_use)
                        static_cast<std::vector<uint32_t> *>(ctx)->push_back(size);
                },
                &sizes);
            if (sizes.empty())
                break;
            for (uint32_t size : sizes) {
                auto *p = static_cast<uint8_t *>(dlmalloc(size > 8 ? size - 8 : 1));
                if (!p)
                    continue;
                std::memset(p, FILL, dlmalloc_mem_size_get(p));
                blocks_.push_back(p);
            }
        }
        // A freed block next to the top chunk went back into it: the start
        // of the top chunk is taken too.
        if (const uint32_t top = dlmalloc_top_size(); top > 64) {
            auto *p = static_cast<uint8_t *>(dlmalloc(std::min<uint32_t>(top - 64, 1u << 20)));
            if (p) {
                std::memset(p, FILL, dlmalloc_mem_size_get(p));
                blocks_.push_back(p);
            }
        }
    }
    bool untouched() const
    {
        return std::all_of(blocks_.begin(), blocks_.end(), [](const uint8_t *p) {
            const uint32_t n = dlmalloc_mem_size_get(p);
            return std::all_of(p, p + n, [](uint8_t b) { return b == FILL; });
        });
    }
    void release()
    {
        for (uint8_t *p : blocks_)
            dlfree(p);
        blocks_.clear();
    }

private:
    static constexpr uint8_t FILL = 0x7F;
    std::vector<uint8_t *> blocks_;
};

// The user's side: the handles a callback destroys through, what it
// destroys, and what it saw.
struct can_doom {
    can_doom(can_doomed w, ZkSCanBoard **b, ZkSCanCh **c) : what(w), board(b), ch(c) {}
    can_doomed what;
    ZkSCanBoard **board;
    ZkSCanCh **ch;
    int calls = 0;
    int32_t result = -1;
    can_heap_fill fill;

    void strike()
    {
        if (calls++ != 0)
            return;  // once: later calls would hear of the dead object
        ZkSCanCh *c = *ch;
        switch (what) {
        case can_doomed::channel:
            result = ZkCanCh_destroy(ch);
            break;
        case can_doomed::messages:
            result = ZkCanMsg_destroy(c);
            break;
        case can_doomed::statistics:
            result = ZkCanBusStat_destroy(c);
            break;
        case can_doomed::generators:
            result = ZkCanEfg_destroy(c);
            break;
        case can_doomed::partial_networking:
            ZkCanPn_destroyAll(c);
            result = 0;
            break;
        case can_doomed::board:
            result = ZkCanCh_destroy(ch);
            if (result == 0)
                result = ZkCanBoard_destroy(board);
            break;
        case can_doomed::lone_board:
            result = ZkCanBoard_destroy(board);
            break;
        case can_doomed::channel_twice: {
            ZkSCanCh *copy = c;
            result = ZkCanCh_destroy(ch);
            if (result == 0 && ZkCanCh_destroy(&copy) != 128)
                result = -2;
            break;
        }
        case can_doomed::channel_recreated: {
            ZkSCanBoard *b = c->board;
            result = ZkCanCh_destroy(ch);
            if (result == 0)
                result = ZkCanCh_create(ch, b, 1);
            break;
        }
        case can_doomed::channel_nested:
            result = ZkCanCh_update(c);
            if (result == 0)
                result = ZkCanCh_destroy(ch);
            break;
        }
        fill.take();
    }
    // After the update `held` (the channel as it was) that raised the
    // callback: it ran once, or twice where a second frame reaches a message
    // that lives on; no freed block was written; the destroyed object is
    // refused from then on and the rest are destroyed as usual.
    void expect_clean(can_raiser raiser, ZkSCanCh *held)
    {
        const bool channel_gone = what == can_doomed::channel || what == can_doomed::board ||
                                  what == can_doomed::channel_twice || what == can_doomed::channel_recreated ||
                                  what == can_doomed::channel_nested;
        const bool lives_on = raiser == can_raiser::received_message && !channel_gone && what != can_doomed::messages;
        if (what != can_doomed::channel_nested) {  // whose inner update may raise it again
            EXPECT_EQ(calls, lives_on ? 2 : 1);
        }
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(fill.untouched()) << "a freed block was written";
        fill.release();
        if (what == can_doomed::channel_recreated) {
            EXPECT_NE(*ch, held) << "the new channel took the old one's block";
            EXPECT_EQ(ZkCanCh_update(held), 128) << "the old handle is refused";
            EXPECT_EQ(ZkCanCh_destroy(ch), 0);
        } else if (channel_gone) {
            EXPECT_EQ(*ch, nullptr);
            EXPECT_EQ(ZkCanCh_update(held), 128);
        } else {
            EXPECT_EQ(ZkCanCh_update(*ch), 0);
            EXPECT_EQ(ZkCanCh_destroy(ch), 0);
        }
        if (what == can_doomed::lone_board) {
            EXPECT_TRUE(ZkLinkedList_isEmpty(&g_pZkCanBoardList)) << "the board stayed after its last channel";
        }
    }
    static void on_channel_event(void *u, int32_t) { static_cast<can_doom *>(u)->strike(); }
    static void on_message(void *u, ZkSCanMsgItem *) { static_cast<can_doom *>(u)->strike(); }
    static void on_statistics(void *u, ZkSCanBusStatData *) { static_cast<can_doom *>(u)->strike(); }
};

// Every pair of the table, in order.
template <typename Fn>
void can_doom_each(Fn fn)
{
    for (can_raiser r : {can_raiser::bus_off, can_raiser::channel_event, can_raiser::received_message,
                         can_raiser::statistics})
        for (can_doomed d : {can_doomed::channel, can_doomed::messages, can_doomed::statistics, can_doomed::generators,
                             can_doomed::partial_networking, can_doomed::board, can_doomed::lone_board,
                             can_doomed::channel_twice, can_doomed::channel_recreated, can_doomed::channel_nested})
            fn(r, d);
}

// Lists and queues of the board library.
#include <cstring>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "host/zklist.h"
#include "support/board_test.h"

namespace {

// Three-way comparison of ints with the key as first argument. The search stops at the first 0, so
// the sign matters only when no item matches and the last result is handed back.
int compare_int(const void *key, const void *item)
{
    int a = *static_cast<const int *>(key), b = *static_cast<const int *>(item);
    return a == b ? 0 : (a < b ? -1 : 1);
}

// Matches the first item not smaller than the key: sorted insertion.
int not_smaller(const void *key, const void *item)
{
    // Gives only 0 or 1. With items 1 and 4 and the key 3, item 1 yields 1 and item 4 yields 0, so
    // 3 goes in front of 4.
    return *static_cast<const int *>(item) >= *static_cast<const int *>(key) ? 0 : 1;
}

// A nonzero answer for every item sends the search through the whole list without a match.
int never_matches(const void *, const void *) { return 5; }

// The comparison callback is a plain function pointer without a context argument, so its count has
// to live outside it. A test must zero it first.
int compare_calls;
int counting(const void *, const void *)
{
    compare_calls++;
    return 1;
}

class List : public BoardTest {
protected:
    // A fatal failure here keeps the test body from running, which is why the tests use list
    // without a null check. TearDown still runs then and passes a null list.
    void SetUp() override
    {
        BoardTest::SetUp();
        list = zklist_init(ZKLIST_KIND_LIST);
        ASSERT_NE(list, nullptr);
    }
    // Frees only what is still linked. A node that a test has taken out or removed belongs to that
    // test, which must free it itself.
    void TearDown() override { zklist_free(list); }

    void append(std::initializer_list<int> values)
    {
        // Each pass hands over the address of the same loop variable, so reading back different
        // values also shows that the list copies the bytes. A failing assertion leaves only this
        // helper, not the calling test.
        for (int v : values)
            ASSERT_EQ(zklist_item_append_from(list, &v, sizeof v), ZKLIST_OK);
    }
    // Dereferences without a check: the list must have a current item, and that item must hold an
    // int.
    int current() const { return *static_cast<int *>(zklist_read_ptr(list)); }
    // Items from the first to the last, through the cursor.
    std::vector<int> items()
    {
        std::vector<int> out;
        // On an empty list the cursor has no item to stand on, so current() must not be reached.
        if (zklist_first(list) != ZKLIST_OK)
            return out;
        // zklist_first() already stands on an item, so it is read before the first step. The step
        // that fails at the end does not move the cursor: it is left on the last item, and callers
        // that need another position must set it again.
        do
            out.push_back(current());
        while (zklist_next(list) == ZKLIST_OK);
        return out;
    }

    zklist *list = nullptr;
};

TEST_F(List, FreshListIsEmptyAndConsistent)
{
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);
    EXPECT_EQ(zklist_size(list), 0u);
    // The getter returns null although the cursor field itself is not null: zklist_check() reports
    // a null field as an error.
    EXPECT_EQ(zklist_current_get(list), nullptr);
    EXPECT_EQ(zklist_first(list), ZKLIST_FAIL);
    EXPECT_EQ(zklist_last(list), ZKLIST_FAIL);
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);  // the cursor stays on the tail end
    EXPECT_EQ(zklist_next(list), ZKLIST_FAIL);
    EXPECT_EQ(zklist_prev(list), ZKLIST_FAIL);
    EXPECT_EQ(zklist_node_take(list), nullptr);
    // With no current item the length is 0 and no destination is needed.
    EXPECT_EQ(zklist_read(list, nullptr), 0u);
}

// Traces the cursor through all three ways of adding: 2 is appended and current, 3 goes behind it,
// 0 in front, and 1 is inserted before 2, giving 0, 1, 2, 3.
TEST_F(List, PrependAppendInsertAndCursor)
{
    int one = 1, two = 2, three = 3, zero = 0;
    EXPECT_EQ(zklist_item_append_from(list, &two, sizeof two), ZKLIST_OK);
    EXPECT_EQ(current(), 2);  // the first item becomes current
    EXPECT_EQ(zklist_item_append_from(list, &three, sizeof three), ZKLIST_OK);
    EXPECT_EQ(zklist_item_prepend_from(list, &zero, sizeof zero), ZKLIST_OK);
    EXPECT_EQ(current(), 2);  // later ones leave the cursor alone
    EXPECT_EQ(zklist_item_insert_from(list, &one, sizeof one), ZKLIST_OK);
    EXPECT_EQ(current(), 1);  // inserted before the cursor, and current
    EXPECT_EQ(items(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(zklist_size(list), 4u);
    EXPECT_EQ(zklist_last(list), ZKLIST_OK);
    EXPECT_EQ(current(), 3);
    // items() and zklist_last() have left the cursor on 3. A step past the end fails and keeps it
    // there, so the step back lands on 2 and not on 3.
    EXPECT_EQ(zklist_next(list), ZKLIST_FAIL);
    EXPECT_EQ(current(), 3);
    EXPECT_EQ(zklist_prev(list), ZKLIST_OK);
    EXPECT_EQ(current(), 2);
    EXPECT_EQ(zklist_item_size(list), sizeof(int));
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);
}

TEST_F(List, ReadAndWriteTheCurrentItem)
{
    append({10, 20});
    int value = 0;
    // The call is given no buffer size: it copies as many bytes as the item holds, so the
    // destination must have at least that much room. The cursor is on 10 because the first
    // appended item became current.
    EXPECT_EQ(zklist_read(list, &value), sizeof value);
    EXPECT_EQ(value, 10);
    int replacement = 11;
    EXPECT_EQ(zklist_write(list, &replacement), sizeof replacement);
    EXPECT_EQ(zklist_write(list, nullptr), sizeof replacement);  // length only
    EXPECT_EQ(current(), 11);
}

TEST_F(List, FindFromTheFirstAndFromTheCursor)
{
    append({5, 7, 5, 9});
    int key = 5;
    EXPECT_EQ(zklist_item_find(list, &key, compare_int), 0);
    // The pointer is the node's own data block, not a copy, so writing through it changes the
    // item.
    EXPECT_EQ(zklist_read_ptr(list), zklist_current_get(list)->data);
    // Moves on to 7, so that the second search has to walk forward to reach the other 5.
    EXPECT_EQ(zklist_next(list), ZKLIST_OK);
    EXPECT_EQ(zklist_item_find_next(list, &key, compare_int), 0);
    // Both matches hold 5, so the value cannot tell them apart. Three steps back, over 7 and the
    // first 5, must reach the head marker, which proves that this is the third item.
    EXPECT_EQ(zklist_current_get(list)->prev->prev->prev, list->head);  // the second 5

    key = 8;
    // The last comparison is 8 against 9, which gives -1. A caller should therefore test a search
    // for 0 and not for one particular failure code.
    EXPECT_EQ(zklist_item_find(list, &key, compare_int), -1);  // the last result
    EXPECT_EQ(current(), 9);                                   // on the last item
    EXPECT_EQ(zklist_item_find(list, &key, nullptr), ZKLIST_FAIL);
}

TEST_F(List, FindOnAnEmptyListDoesNotCompare)
{
    int key = 1;
    // The counter is shared by the whole file. Since counting() answers 1, both a result of 1 and
    // a nonzero count would reveal a comparison with an end marker.
    compare_calls = 0;
    EXPECT_EQ(zklist_item_find(list, &key, counting), ZKLIST_FAIL);
    EXPECT_EQ(zklist_item_find_next(list, &key, counting), ZKLIST_FAIL);
    EXPECT_EQ(compare_calls, 0);
}

TEST_F(List, SortedInsertion)
{
    // 4 enters an empty list, 1 goes before 4, 3 before 4, 9 finds no match and is appended, and 2
    // goes before 3.
    for (int v : {4, 1, 3, 9, 2})
        ASSERT_EQ(zklist_item_insert_from_sorted(list, &v, sizeof v, not_smaller), ZKLIST_OK);
    EXPECT_EQ(items(), (std::vector<int>{1, 2, 3, 4, 9}));
    int v = 0;
    // With not_smaller the value 0 would land in front. Ending up last shows that the position
    // comes from the comparison function alone.
    EXPECT_EQ(zklist_item_insert_from_sorted(list, &v, sizeof v, never_matches), ZKLIST_OK);
    EXPECT_EQ(items().back(), 0);  // never 0: appended
    EXPECT_EQ(zklist_item_insert_from_sorted(list, nullptr, 4, not_smaller), ZKLIST_FAIL);
    EXPECT_EQ(zklist_item_insert_from_sorted(list, &v, sizeof v, nullptr), ZKLIST_FAIL);
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);
}

TEST_F(List, TakingMovesTheCursorOnOrBack)
{
    append({1, 2, 3});
    zklist_first(list);
    zklist_item_delete(list);  // successor becomes current
    EXPECT_EQ(current(), 2);
    zklist_last(list);
    // Taking a node unlinks it but leaves its data in place, and the caller now owns it. The list
    // is down to the single item 2.
    zklist_node *node = zklist_node_take(list);  // the last item: predecessor becomes current
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(*static_cast<int *>(node->data), 3);
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(current(), 2);
    zklist_node_free(node);
    zklist_item_delete(list);  // the only item: an empty, consistent list
    EXPECT_EQ(zklist_size(list), 0u);
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);
    // An emptied list must still accept items, and the new one must become current as in a fresh
    // list.
    append({4});
    EXPECT_EQ(items(), std::vector<int>{4});
}

TEST_F(List, ReadyNodesAndRemoval)
{
    append({1, 3});
    zklist_node *two = zklist_node_malloc(sizeof(int));
    *static_cast<int *>(two->data) = 2;
    // Insertion works relative to the cursor, so the cursor goes to 3 to place 2 between 1 and 3.
    zklist_last(list);
    EXPECT_EQ(zklist_node_insert_from(list, two), ZKLIST_OK);
    // Linking the same node a second time would overwrite the links its neighbours rely on, so the
    // call must refuse and leave 1, 2, 3 intact.
    EXPECT_EQ(zklist_node_append_from(list, two), ZKLIST_FAIL);  // already linked
    EXPECT_EQ(zklist_node_append_from(list, nullptr), ZKLIST_FAIL);
    EXPECT_EQ(zklist_node_prepend_from(list, nullptr), ZKLIST_FAIL);
    EXPECT_EQ(items(), (std::vector<int>{1, 2, 3}));
    zklist_first(list);
    // Removal only unlinks. The node stays allocated, which is why it can be passed in again below
    // and has to be freed by the test.
    zklist_node_remove(list, two);  // not the current item
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(items(), (std::vector<int>{1, 3}));
    // The size must stay 2: a second removal must not count the node twice.
    zklist_node_remove(list, two);  // no longer linked: left alone
    EXPECT_EQ(zklist_size(list), 2u);
    zklist_node_free(two);
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);
}

TEST_F(List, ClearLeavesAValidEmptyList)
{
    append({1, 2, 3});
    zklist_clear(list);
    EXPECT_EQ(zklist_size(list), 0u);
    // An ordinary list keeps level at 0, unlike a queue, which counts its unread items there.
    EXPECT_EQ(list->level, 0u);
    EXPECT_EQ(zklist_check(list), ZKLIST_CHECK_OK);
    append({7});
    EXPECT_EQ(items(), std::vector<int>{7});
}

TEST_F(List, ClearDataZeroesEveryBlock)
{
    append({1, 2});
    zklist_clear_data(list);
    // Both nodes remain linked and only their contents become 0, whereas zklist_clear() drops the
    // items.
    EXPECT_EQ(items(), (std::vector<int>{0, 0}));
    EXPECT_EQ(list->level, 0u);
    zklist_clear_data(nullptr);
}

TEST_F(List, CheckCodes)
{
    // Two items give four nodes: head, 1, 2, tail. In the table below head->next->next is
    // therefore the item 2, and one more step is the tail.
    append({1, 2});
    struct {
        const char *what;
        // The lambdas capture nothing, so they convert to this plain pointer. Each one breaks a
        // valid list in a single way, for example level 3 with a size of 2.
        void (*damage)(zklist *);
        int code;
    } cases[] = {
        {"level above size", [](zklist *l) { l->level = 3; }, ZKLIST_CHECK_LEVEL},
        {"unknown kind", [](zklist *l) { l->kind = 2; }, ZKLIST_CHECK_KIND},
        {"no cursor", [](zklist *l) { l->current = nullptr; }, ZKLIST_CHECK_NO_CURSOR},
        {"head with predecessor", [](zklist *l) { l->head->prev = l->tail; }, ZKLIST_CHECK_HEAD},
        {"no tail", [](zklist *l) { l->tail = nullptr; }, ZKLIST_CHECK_NO_TAIL},
        {"tail with successor", [](zklist *l) { l->tail->next = l->head; }, ZKLIST_CHECK_TAIL_SUCCESSOR},
        {"cursor at the end", [](zklist *l) { l->current = l->tail; }, ZKLIST_CHECK_CURSOR_AT_END},
        {"broken back link", [](zklist *l) { l->current = l->head->next->next; l->head->next->next->prev = l->head; },
         ZKLIST_CHECK_BACK_LINK},
        {"tail not after cursor", [](zklist *l) { l->head->next->next->next = nullptr; }, ZKLIST_CHECK_TAIL_AFTER},
        {"empty, tail field", [](zklist *l) { l->size = l->level = 0; }, ZKLIST_CHECK_EMPTY_TAIL},
    };
    for (const auto &c : cases) {
        // Saves the list and all four nodes by value. They are written back from the list
        // outwards, because each pointer must be restored before it is followed: in the case
        // without a tail, list->tail is null until the list itself is back.
        zklist saved = *list;
        zklist_node head = *list->head, first = *list->head->next, second = *list->head->next->next,
                    tail = *list->tail;
        c.damage(list);
        EXPECT_EQ(zklist_check(list), c.code) << c.what;
        *list = saved;
        *list->head = head;
        *list->head->next = first;
        *list->head->next->next = second;
        *list->tail = tail;
        // Fatal, because every later case starts from this same list and would otherwise report
        // leftover damage.
        ASSERT_EQ(zklist_check(list), ZKLIST_CHECK_OK) << c.what;
    }
    EXPECT_EQ(zklist_check(nullptr), ZKLIST_CHECK_NO_LIST);

    zklist *empty = zklist_init(ZKLIST_KIND_LIST);
    // In an empty list the cursor belongs on the tail, so the head is a wrong place although it is
    // a node of the list.
    empty->current = empty->head;
    EXPECT_EQ(zklist_check(empty), ZKLIST_CHECK_EMPTY_CURSOR);
    zklist_free(empty);
}

TEST_F(List, OutOfMemoryLeavesTheListUnchanged)
{
    append({1});
    uint32_t used = dlmalloc_bytes_in_use();
    int v = 2;
    // With n = 2 the node is allocated before its data block fails, so it has to be given back.
    // Otherwise the bytes in use would exceed the value taken before the loop.
    for (unsigned n = 1; n <= 2; n++) {  // the node, then its data block
        heap_fail_nth_alloc(n);
        EXPECT_EQ(zklist_item_append_from(list, &v, sizeof v), ZKLIST_NO_MEMORY);
        // The injected failure strikes once and needs no reset. The prepended 2 is then deleted to
        // get back to the single item 1.
        EXPECT_EQ(zklist_item_prepend_from(list, &v, sizeof v), ZKLIST_OK);  // the next call succeeds
        zklist_first(list);
        zklist_item_delete(list);
        EXPECT_EQ(items(), std::vector<int>{1});
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    heap_fail_nth_alloc(0);
}

TEST_F(List, ConstructorsCleanUpAfterEveryFailure)
{
    uint32_t used = dlmalloc_bytes_in_use();
    // Moves the failure one allocation further each round until construction gets through without
    // meeting it, so the loop needs no knowledge of the exact number.
    for (unsigned n = 1;; n++) {
        heap_fail_nth_alloc(n);
        zklist *q = zklist_queue_init(0, 4, 16);
        // Disarmed at once, since in the successful round the failure is still pending and would
        // hit some later allocation.
        heap_fail_nth_alloc(0);
        if (q) {
            // Success at n = 9 at the earliest means that at least eight allocations were made to
            // fail. An earlier success would mean that a failed allocation went unnoticed.
            EXPECT_GT(n, 8u);
            zklist_queue_free(q);
            EXPECT_EQ(dlmalloc_bytes_in_use(), used);
            break;
        }
        EXPECT_EQ(dlmalloc_bytes_in_use(), used) << "failure at allocation " << n;
    }
}

// ---- queues ----

class Queue : public BoardTest {
protected:
    void TearDown() override { zklist_queue_free(queue); }
    // Every queue test calls this first, except the one for null queues. The check shows that a
    // new ring is consistent before anything is written.
    void make(uint32_t flags, uint32_t capacity)
    {
        queue = zklist_queue_init(flags, capacity, sizeof(int));
        ASSERT_NE(queue, nullptr);
        ASSERT_EQ(zklist_check(queue), ZKLIST_CHECK_OK);
    }
    // Returns 0 when nothing was lost and 1 when an item was: the new one in drop mode, the oldest
    // in overwrite mode.
    int write(int v) { return zklist_queue_write(queue, &v); }
    // Reads until the queue reports empty, so it shows the order of the items and also leaves the
    // queue empty.
    std::vector<int> drain()
    {
        std::vector<int> out;
        int v;
        while (zklist_queue_read(queue, &v) == 0)
            out.push_back(v);
        return out;
    }
    zklist *queue = nullptr;
};

TEST_F(Queue, RingOfCapacityPlusOneNodes)
{
    make(0, 3);
    EXPECT_EQ(zklist_size(queue), 3u);
    EXPECT_EQ(queue->kind, ZKLIST_KIND_QUEUE);
    EXPECT_EQ(queue->tail->next, queue->head);  // read marker just behind the write position
    // Starts at 1 for the head, which the loop skips. The walk ends only by coming back to the
    // head, and finds 4 nodes where zklist_size() reports the capacity of 3.
    unsigned nodes = 1;
    for (zklist_node *n = queue->head->next; n != queue->head; n = n->next)
        nodes++;
    EXPECT_EQ(nodes, 4u);
    EXPECT_EQ(zklist_queue_level(queue), 0u);
}

TEST_F(Queue, DropModeRefusesTheFourthItem)
{
    make(0, 3);
    EXPECT_EQ(write(1), 0);
    EXPECT_EQ(write(2), 0);
    EXPECT_EQ(write(3), 0);
    EXPECT_EQ(write(4), 1);
    EXPECT_EQ(zklist_queue_level(queue), 3u);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3}));
    int v;
    EXPECT_EQ(zklist_queue_read(queue, &v), 1);
    EXPECT_EQ(zklist_check(queue), ZKLIST_CHECK_OK);
}

TEST_F(Queue, OverwriteModeLosesTheOldest)
{
    make(ZKLIST_OVERWRITE, 3);
    for (int v : {1, 2, 3})
        EXPECT_EQ(write(v), 0);
    // The 4 is stored, yet the result is 1, because the unread 1 was lost to make room.
    EXPECT_EQ(write(4), 1);
    EXPECT_EQ(zklist_queue_level(queue), 3u);
    EXPECT_EQ(drain(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(zklist_check(queue), ZKLIST_CHECK_OK);
}

TEST_F(Queue, KeepsOrderAcrossManyWraps)
{
    make(0, 5);
    // next_in advances only for accepted writes, so refused ones leave no gap and the reader can
    // expect consecutive numbers. The level must equal the difference of the two.
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 50; round++) {
        // Up to 5 writes and up to 3 reads per round, with periods 6 and 4. Over 12 rounds that is
        // 30 attempts to write against 18 to read, so the queue also runs full.
        for (int i = 0; i < round % 6; i++)
            if (write(next_in) == 0)
                next_in++;
        for (int i = 0; i < round % 4; i++) {
            int v;
            if (zklist_queue_read(queue, &v) == 0) {
                EXPECT_EQ(v, next_out++);
            }
        }
        ASSERT_EQ(zklist_queue_level(queue), uint32_t(next_in - next_out));
    }
}

TEST_F(Queue, CapacityOneKeepsExactlyOneItem)
{
    for (uint32_t flags : {0u, uint32_t(ZKLIST_OVERWRITE)}) {
        make(flags, 1);
        EXPECT_EQ(write(1), 0);
        EXPECT_EQ(write(2), 1);
        EXPECT_EQ(zklist_queue_level(queue), 1u);
        EXPECT_EQ(drain(), std::vector<int>{flags ? 2 : 1});
        // The next round assigns a new queue to the same member, so this one is freed here. The
        // null keeps TearDown from freeing it again.
        zklist_queue_free(queue);
        queue = nullptr;
    }
}

TEST_F(Queue, ReadPointerTakesTheOldestWithoutCopy)
{
    make(0, 2);
    EXPECT_EQ(zklist_queue_read_ptr(queue), nullptr);
    write(7);
    write(8);
    auto *p = static_cast<int *>(zklist_queue_read_ptr(queue));
    ASSERT_NE(p, nullptr);
    // Read before any further call on the queue, since the item already counts as taken: the level
    // has dropped from 2 to 1.
    EXPECT_EQ(*p, 7);
    EXPECT_EQ(zklist_queue_level(queue), 1u);
    EXPECT_EQ(drain(), std::vector<int>{8});
}

TEST_F(Queue, NullQueue)
{
    int v = 1;
    // A null queue swallows the item and reports 0, the same as success, while reading from it
    // looks like reading an empty queue.
    EXPECT_EQ(zklist_queue_write(nullptr, &v), 0);
    EXPECT_EQ(zklist_queue_read(nullptr, &v), 1);
    EXPECT_EQ(zklist_queue_level(nullptr), 0u);
    zklist_queue_free(nullptr);
    zklist_free(nullptr);
}

TEST_F(Queue, ClearDiscardsUnreadItemsAndKeepsTheCapacity)
{
    make(0, 3);
    write(1);
    write(2);
    zklist_clear(queue);
    EXPECT_EQ(zklist_queue_level(queue), 0u);
    EXPECT_EQ(zklist_check(queue), ZKLIST_CHECK_OK);
    // Three accepted writes prove that the full capacity is available again and that the two
    // discarded items hold no space.
    for (int v : {3, 4, 5})
        EXPECT_EQ(write(v), 0);
    EXPECT_EQ(drain(), (std::vector<int>{3, 4, 5}));
}

TEST_F(Queue, CheckFindsABrokenRing)
{
    make(0, 3);
    zklist_node *saved = queue->head->next;
    queue->head->next = nullptr;
    EXPECT_EQ(zklist_check(queue), ZKLIST_CHECK_NULL_NODE);
    // The head now leads to itself, a closed ring but of one node instead of four.
    queue->head->next = queue->head;
    EXPECT_EQ(zklist_check(queue), ZKLIST_CHECK_RING);
    // The original link must be back before TearDown, which needs the complete ring to free it.
    queue->head->next = saved;
    EXPECT_EQ(zklist_check(queue), ZKLIST_CHECK_OK);
}

}  // namespace

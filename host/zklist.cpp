/*
 * Keeps doubly linked nodes in one of two shapes that share a structure. A list has a head and a
 * tail end node around its items, and a cursor, `current`, on which most item operations work. A
 * queue is a closed ring of size + 1 nodes allocated up front: writes fill the node at `head`,
 * reads take the node after `tail`, and `level` counts the unread items. In a list `size` is the
 * number of items, in a queue its capacity. Lists are built by linking nodes in; a queue's ring is
 * built by the same insert and then only its pointers move.
 */
#include "host/zklist.h"

#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

// The end nodes are not counted in `size`. A queue starts at size 1, so it does not pass as empty
// here even with no unread item; its `level` tells that.
bool empty_list(const zklist *list) { return list->size == 0; }

// Links `node` in between `before` and `after` (either may be null).
void link_between(zklist_node *node, zklist_node *before, zklist_node *after)
{
    node->prev = before;
    node->next = after;
    if (before)
        before->next = node;
    if (after)
        after->prev = node;
}

void unlink(zklist_node *node)
{
    if (node->prev)
        node->prev->next = node->next;
    if (node->next)
        node->next->prev = node->prev;
    // Null links mark a node as free to be linked again; zklist_node_append_from refuses a node
    // that has either link set.
    node->next = node->prev = nullptr;
}

void count_in(zklist *list)
{
    list->size++;
    list->level++;
}

zklist_node *copy_node(const void *source, uint32_t length)
{
    // With a null source the node is still made, but its data stay as the allocator left them.
    zklist_node *node = zklist_node_malloc(length);
    if (node && length && source)
        std::memcpy(node->data, source, length);
    return node;
}

// Frees the chain from `node` along the successor links.
void free_chain(zklist_node *node)
{
    while (node) {
        zklist_node *next = node->next;
        zklist_node_free(node);
        node = next;
    }
}

// Moves the cursor along with the search: on a hit it stands on the match, otherwise on the last
// item compared. The result is then the last non-zero compare value, or ZKLIST_FAIL if nothing was
// compared.
int find_from(zklist *list, zklist_node *from, const void *key, zklist_compare_fn compare)
{
    if (!list || !compare || empty_list(list))
        return ZKLIST_FAIL;
    int result = ZKLIST_FAIL;
    for (zklist_node *node = from; node && node != list->tail; node = node->next) {
        list->current = node;
        result = compare(key, node->data);
        if (result == 0)
            return 0;
    }
    return result;
}

// Walks at most `limit` successor steps from `from`; true when `to` is met.
bool reaches(const zklist_node *from, const zklist_node *to, uint32_t limit)
{
    for (uint32_t i = 0; from && i <= limit; i++, from = from->next)
        if (from == to)
            return true;
    return false;
}

}  // namespace

// ---- nodes ----

zklist_node *zklist_node_malloc(uint32_t length)
{
    auto *node = static_cast<zklist_node *>(hblib_malloc(sizeof(zklist_node)));
    if (!node)
        return nullptr;
    node->next = node->prev = nullptr;
    node->length = length;
    node->data = nullptr;
    if (length) {
        node->data = hblib_malloc(length);
        if (!node->data) {
            hblib_free(node);
            return nullptr;
        }
    }
    return node;
}

void zklist_node_free(zklist_node *node)
{
    if (!node)
        return;
    // Callers such as zklist_free already hold a guard here, so the guard must nest.
    zk_int_guard lock;
    hblib_free(node->data);
    hblib_free(node);
}

// ---- construction ----

zklist *zklist_init_internal(uint32_t flags, uint32_t item_length)
{
    zklist_node *first = zklist_node_malloc(item_length);
    zklist_node *second = zklist_node_malloc(item_length);
    auto *list = static_cast<zklist *>(hblib_malloc(sizeof(zklist)));
    if (!first || !second || !list) {
        zklist_node_free(first);
        zklist_node_free(second);
        hblib_free(list);
        return nullptr;
    }
    list->kind = flags & ZKLIST_KIND_MASK;
    list->drop_when_full = (flags & ZKLIST_OVERWRITE) ? 0 : 1;
    list->level = 0;
    list->head = first;
    list->tail = second;
    list->current = second;
    first->next = second;
    second->prev = first;
    // A queue's two first nodes are closed to a ring and both serve as slots. Size 1 for two nodes
    // sets the rule that one node more than the capacity exists.
    if (list->kind == ZKLIST_KIND_QUEUE) {
        second->next = first;
        first->prev = second;
        list->size = 1;
    } else {
        list->size = 0;
    }
    return list;
}

zklist *zklist_init(uint32_t flags) { return zklist_init_internal(flags, 0); }

zklist *zklist_init_items_internal(uint32_t flags, uint32_t count, uint32_t item_length)
{
    zklist *list = zklist_init_internal(flags & 0xFF, item_length);
    if (!list)
        return nullptr;
    bool ok;
    {
        zk_int_guard lock;
        // Asks for at least one byte, so that a null result can only mean lack of memory even for
        // items of length 0.
        void *scratch = hblib_malloc(item_length ? item_length : 1);
        ok = scratch != nullptr;
        if (scratch)
            std::memset(scratch, 0, item_length ? item_length : 1);
        // A list starts at size 0 and gets `count` inserts, a queue starts at 1 and gets one
        // fewer: capacity 4 takes 3 inserts and ends with 5 nodes. Capacity 0 inserts nothing and
        // gives the same queue as capacity 1.
        while (ok && list->size < count)
            ok = zklist_item_insert_from(list, scratch, item_length) == ZKLIST_OK;
        hblib_free(scratch);
    }
    if (!ok) {
        if (list->kind == ZKLIST_KIND_QUEUE)
            zklist_queue_free(list);
        else
            zklist_free(list);
        return nullptr;
    }
    // Each insert also raised `level`; a new queue has slots but no unread items.
    list->level = 0;
    return list;
}

zklist *zklist_queue_init(uint32_t flags, uint32_t capacity, uint32_t item_length)
{
    return zklist_init_items_internal(flags | ZKLIST_KIND_QUEUE, capacity, item_length);
}

void zklist_free(zklist *list)
{
    if (!list)
        return;
    zk_int_guard lock;
    // a queue's ring is opened in front of its head, or the walk would not end
    if (list->kind == ZKLIST_KIND_QUEUE && list->head && list->head->prev)
        list->head->prev->next = nullptr;
    free_chain(list->head);
    hblib_free(list);
}

uint32_t zklist_size(const zklist *list) { return list ? list->size : 0; }
uint32_t zklist_item_size(const zklist *list) { return list && list->current ? list->current->length : 0; }

// ---- linking ready nodes ----

int zklist_node_prepend_from(zklist *list, zklist_node *node)
{
    if (!list || !node)
        return ZKLIST_FAIL;
    // Must be read before count_in raises the size. The first item takes over the cursor, which
    // stood on the tail end node; later items leave it where it is.
    bool was_empty = empty_list(list);
    link_between(node, list->head, list->head->next);
    count_in(list);
    if (was_empty)
        list->current = node;
    return ZKLIST_OK;
}

int zklist_node_append_from(zklist *list, zklist_node *node)
{
    if (!list || !node || node->next || node->prev)
        return ZKLIST_FAIL;
    bool was_empty = empty_list(list);
    link_between(node, list->tail->prev, list->tail);
    count_in(list);
    if (was_empty)
        list->current = node;
    return ZKLIST_OK;
}

// Links the node in front of the cursor and moves the cursor to it, so inserting A and then B
// gives B, A. An empty list needs no special case because its cursor is the tail end node. The
// node must not be linked elsewhere, since its links are overwritten.
int zklist_node_insert_from(zklist *list, zklist_node *node)
{
    if (!list || !node)
        return ZKLIST_FAIL;
    link_between(node, list->current->prev, list->current);
    count_in(list);
    list->current = node;
    return ZKLIST_OK;
}

// ---- item operations ----

int zklist_item_prepend_from(zklist *list, const void *source, uint32_t length)
{
    if (!list)
        return ZKLIST_FAIL;
    zklist_node *node = copy_node(source, length);
    return node ? zklist_node_prepend_from(list, node) : ZKLIST_NO_MEMORY;
}

int zklist_item_append_from(zklist *list, const void *source, uint32_t length)
{
    if (!list)
        return ZKLIST_FAIL;
    zklist_node *node = copy_node(source, length);
    return node ? zklist_node_append_from(list, node) : ZKLIST_NO_MEMORY;
}

int zklist_item_insert_from(zklist *list, const void *source, uint32_t length)
{
    if (!list)
        return ZKLIST_FAIL;
    zklist_node *node = copy_node(source, length);
    return node ? zklist_node_insert_from(list, node) : ZKLIST_NO_MEMORY;
}

// Here `compare` returns 0 for the first item that the new one must precede. If it does so when
// the key is not above the item, adding 20 to 10, 30 passes 10 and links in front of 30. With no
// such item the new one goes to the end.
int zklist_item_insert_from_sorted(zklist *list, const void *source, uint32_t length, zklist_compare_fn compare)
{
    if (!list || !source || !compare)
        return ZKLIST_FAIL;
    for (zklist_node *node = list->head->next; node && node != list->tail; node = node->next) {
        if (compare(source, node->data) == 0) {
            // The insert works at the cursor, so the cursor is moved there first and put back if
            // no node could be allocated.
            zklist_node *before = list->current;
            list->current = node;
            int result = zklist_item_insert_from(list, source, length);
            if (result != ZKLIST_OK)
                list->current = before;
            return result;
        }
    }
    return zklist_item_append_from(list, source, length);
}

int zklist_item_find(zklist *list, const void *key, zklist_compare_fn compare)
{
    return find_from(list, list ? list->head->next : nullptr, key, compare);
}

// The search begins with the cursor's own item, so after a hit the caller has to step on with
// zklist_next or it finds the same item again.
int zklist_item_find_next(zklist *list, const void *key, zklist_compare_fn compare)
{
    return find_from(list, list ? list->current : nullptr, key, compare);
}

// Takes the cursor's node out and hands it to the caller, who must link it again or free it. The
// cursor goes to the following item, or to the preceding one when the last was taken: from A, B, C
// with the cursor on C it moves to B.
zklist_node *zklist_node_take(zklist *list)
{
    if (!list || list->level == 0 || list->current == list->tail)
        return nullptr;
    zklist_node *node = list->current;
    // Both neighbours are saved first because unlink clears the node's links.
    zklist_node *after = node->next, *before = node->prev;
    unlink(node);
    list->size--;
    list->level--;
    if (empty_list(list))
        list->current = list->tail;  // an empty list's cursor is its tail end node
    else
        list->current = after != list->tail ? after : before;
    return node;
}

// Unlinks without freeing; the caller keeps the node. Membership is not tested, so the node must
// belong to this list, or the wrong counts are lowered.
void zklist_node_remove(zklist *list, zklist_node *node)
{
    if (!list || !node)
        return;
    // Goes through zklist_node_take so that the cursor does not stay on a node that has left the
    // list.
    if (node == list->current) {
        zklist_node_take(list);
        return;
    }
    if (!node->next || !node->prev || node == list->head || node == list->tail)
        return;
    unlink(node);
    list->size--;
    list->level--;
}

void zklist_item_delete(zklist *list) { zklist_node_free(zklist_node_take(list)); }

// ---- cursor ----

int zklist_first(zklist *list)
{
    if (!list)
        return ZKLIST_FAIL;
    // In an empty list the head's successor is the tail end node, which is where the cursor
    // belongs then.
    list->current = list->head->next;
    return empty_list(list) ? ZKLIST_FAIL : ZKLIST_OK;
}

int zklist_last(zklist *list)
{
    if (!list)
        return ZKLIST_FAIL;
    // An empty list keeps its cursor on the tail end node: on the head end
    // node the next insert would link an item in front of the list.
    list->current = empty_list(list) ? list->tail : list->tail->prev;
    return empty_list(list) ? ZKLIST_FAIL : ZKLIST_OK;
}

int zklist_next(zklist *list)
{
    // On the last item the call fails and leaves the cursor there, so a loop can end on the result
    // without the cursor reaching the end node.
    if (!list || empty_list(list) || list->current->next == list->tail || !list->current->next)
        return ZKLIST_FAIL;
    list->current = list->current->next;
    return ZKLIST_OK;
}

int zklist_prev(zklist *list)
{
    if (!list || empty_list(list) || list->current->prev == list->head || !list->current->prev)
        return ZKLIST_FAIL;
    list->current = list->current->prev;
    return ZKLIST_OK;
}

uint32_t zklist_write(zklist *list, const void *source)
{
    if (!list || !list->current)
        return 0;
    zklist_node *node = list->current;
    // The node's length decides how much is copied, so the source must hold that many bytes. The
    // length is returned even for a null source.
    if (source && node->length)
        std::memcpy(node->data, source, node->length);
    return node->length;
}

uint32_t zklist_read(const zklist *list, void *destination)
{
    if (!list || !list->current)
        return 0;
    // On an empty list this is the tail end node, whose length is 0 when the list came from
    // zklist_init.
    const zklist_node *node = list->current;
    if (destination && node->length)
        std::memcpy(destination, node->data, node->length);
    return node->length;
}

void *zklist_read_ptr(const zklist *list) { return list && list->current ? list->current->data : nullptr; }

// Tests the size because an empty list's cursor is an end node, which must not be handed out as an
// item.
zklist_node *zklist_current_get(const zklist *list) { return list && list->size ? list->current : nullptr; }

void zklist_clear_data(zklist *list)
{
    if (!list || empty_list(list))
        return;
    zklist_node *node = list->head;
    // A list has size + 2 nodes with its end nodes. The bound also ends the walk on a queue's
    // ring, which has no null link.
    for (uint32_t i = 0; node && i < list->size + 2; i++, node = node->next)
        if (node->length)
            std::memset(node->data, 0, node->length);
    list->level = 0;
}

// Empties a queue by setting `tail` directly behind `head`, so the next read starts at the slot
// the next write fills. A list loses its items, and its end nodes are joined again with the cursor
// on the tail.
void zklist_clear(zklist *list)
{
    if (!list)
        return;
    zk_int_guard lock;
    if (list->kind == ZKLIST_KIND_QUEUE) {
        // The ring is the queue's capacity: clearing discards unread items only.
        list->tail = list->head->prev;
        list->level = 0;
        return;
    }
    zklist_node *item = list->head->next;
    while (item && item != list->tail) {
        zklist_node *next = item->next;
        zklist_node_free(item);
        item = next;
    }
    list->head->next = list->tail;
    list->tail->prev = list->head;
    list->current = list->tail;
    list->size = 0;
    list->level = 0;
}

// ---- consistency ----

int zklist_check_node(const zklist *list)
{
    if (!list)
        return ZKLIST_CHECK_NO_LIST;
    if (list->kind != ZKLIST_KIND_LIST && list->kind != ZKLIST_KIND_QUEUE)
        return ZKLIST_CHECK_KIND;
    if (!list->current)
        return ZKLIST_CHECK_NO_CURSOR;
    if (list->level > list->size)
        return ZKLIST_CHECK_LEVEL;
    return ZKLIST_CHECK_OK;
}

// Expects a list that has passed zklist_check_node, since neither the list nor its cursor is
// tested for null here.
int zklist_check_list(const zklist *list)
{
    const zklist_node *head = list->head, *tail = list->tail;
    if (!head || !head->next || head->prev)
        return ZKLIST_CHECK_HEAD;
    if (!tail)
        return ZKLIST_CHECK_NO_TAIL;
    if (tail->next)
        return ZKLIST_CHECK_TAIL_SUCCESSOR;
    if (list->size == 0) {
        if (head->next != tail)
            return ZKLIST_CHECK_EMPTY_TAIL;
        if (list->current != tail)
            return ZKLIST_CHECK_EMPTY_CURSOR;
        return ZKLIST_CHECK_OK;
    }
    if (list->current == tail)
        return ZKLIST_CHECK_CURSOR_AT_END;
    // back links from the head end node up to the cursor
    const zklist_node *node = head;
    // The step bound ends the walk even if damaged links form a loop that misses the cursor.
    for (uint32_t i = 0; node != list->current; i++, node = node->next) {
        if (i > list->size || !node->next || node->next->prev != node)
            return ZKLIST_CHECK_BACK_LINK;
    }
    if (!reaches(list->current, tail, list->size + 1))
        return ZKLIST_CHECK_TAIL_AFTER;
    return ZKLIST_CHECK_OK;
}

int zklist_check_queue(const zklist *list)
{
    const zklist_node *starts[] = {list->current, list->head, list->tail};
    for (const zklist_node *node : starts)
        if (!node)
            return ZKLIST_CHECK_NULL_NODE;
    // Follows the ring from each start to the cursor, checking every link passed in both
    // directions. The nodes lie at most `size` steps apart in a ring of size + 1, so more steps
    // mean a broken ring.
    for (const zklist_node *node : starts) {
        uint32_t steps = 0;
        for (; node != list->current; node = node->next, steps++) {
            if (!node->next || !node->prev)
                return ZKLIST_CHECK_NULL_NODE;
            if (steps > list->size || node->next->prev != node)
                return ZKLIST_CHECK_RING;
        }
    }
    return ZKLIST_CHECK_OK;
}

int zklist_check(const zklist *list)
{
    // Relies on ZKLIST_CHECK_OK being 0.
    if (int code = zklist_check_node(list))
        return code;
    return list->kind == ZKLIST_KIND_QUEUE ? zklist_check_queue(list) : zklist_check_list(list);
}

// ---- queues ----

int zklist_queue_write(zklist *queue, const void *item)
{
    if (!queue)
        return 0;
    // A queue of one keeps its item in the cursor's node and leaves `head` and `tail` alone;
    // queue_take does the same.
    if (queue->size == 1) {
        zklist_node *node = queue->current;
        if (queue->level == 0 || !queue->drop_when_full) {
            if (node->length)
                std::memcpy(node->data, item, node->length);
        }
        if (queue->level == 0) {
            queue->level = 1;
            return 0;
        }
        return 1;
    }
    bool full = queue->level >= queue->size;
    if (full && queue->drop_when_full)
        return 1;
    // When full, `head` has come round to `tail`, the one spare node. The new item goes there, and
    // the oldest item's node becomes the spare as both pointers step on; `level` stays the same.
    zklist_node *node = queue->head;
    if (node->length)
        std::memcpy(node->data, item, node->length);
    queue->current = node;
    queue->head = node->next;
    if (full) {
        queue->tail = queue->tail->next;  // the oldest item is lost
        return 1;
    }
    queue->level++;
    return 0;
}

namespace {

// The oldest item's node, taken out of the queue; null when empty.
zklist_node *queue_take(zklist *queue)
{
    if (!queue || queue->level == 0)
        return nullptr;
    zklist_node *node = queue->current;
    if (queue->size > 1) {
        // `tail` marks the node before the oldest item, so the node taken becomes the new `tail`
        // and thereby the spare one.
        node = queue->tail->next;
        queue->current = node;
        queue->tail = node;
    }
    queue->level--;
    return node;
}

}  // namespace

int zklist_queue_read(zklist *queue, void *destination)
{
    // Covers the copy as well as the take, so that a write at interrupt level cannot refill the
    // slot while it is being copied.
    zk_int_guard lock;
    zklist_node *node = queue_take(queue);
    if (!node)
        return 1;
    if (destination && node->length)
        std::memcpy(destination, node->data, node->length);
    return 0;
}

// The data stay in the queue's slot and must not be freed. With more than one slot and refusal
// when full, they last until the next read; an overwriting queue may reuse the slot once it is
// full, and a queue of one at the next write. Null also comes back for an item of length 0,
// although it was taken.
void *zklist_queue_read_ptr(zklist *queue)
{
    zklist_node *node = queue_take(queue);
    return node ? node->data : nullptr;
}

uint32_t zklist_queue_level(const zklist *queue) { return queue ? queue->level : 0; }

void zklist_queue_free(zklist *queue) { zklist_free(queue); }

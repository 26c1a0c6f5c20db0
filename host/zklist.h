// Lists and fixed-capacity queues of the board library.
//
// A list is a doubly linked chain of heap items with a cursor, between two end
// nodes that are never items: head end node -> items -> tail end node. A queue
// is built from the same nodes: a ring of capacity + 1 nodes with data blocks
// of the item length, written without lock by one writer and read under the
// interrupt lock by one reader. A full queue drops the new item, or (created
// with ZKLIST_OVERWRITE) overwrites its oldest one.
//
// Nodes and records live on the board heap. Only the operations that free
// nodes or copy out of a queue take the interrupt lock.
#pragma once

#include <cstdint>

struct zklist_node {
    zklist_node *next;
    zklist_node *prev;
    uint32_t length;  // bytes in data
    void *data;       // null when length is 0
};

struct zklist {
    zklist_node *current;     // cursor; for a queue the node last written or read
    zklist_node *head;        // list: head end node; queue: the write position
    zklist_node *tail;        // list: tail end node; queue: the read marker
    uint32_t size;            // list: items; queue: capacity
    uint32_t kind;            // ZKLIST_KIND_LIST or ZKLIST_KIND_QUEUE
    uint32_t drop_when_full;  // 1: a full queue drops the new item; 0: overwrites the oldest
    uint32_t level;           // list: items; queue: unread items
};

// Creation flags: kind in the low 7 bits, bit 7 chooses overwrite.
enum : uint32_t {
    ZKLIST_KIND_LIST = 0,
    ZKLIST_KIND_QUEUE = 1,
    ZKLIST_KIND_MASK = 0x7F,
    ZKLIST_OVERWRITE = 0x80,
};

// Results of the item operations.
enum : int {
    ZKLIST_OK = 0,
    ZKLIST_FAIL = 1,      // empty, at the end, bad argument, queue full
    ZKLIST_NO_MEMORY = 2,
};

// zklist_check codes.
enum : int {
    ZKLIST_CHECK_OK = 0,
    ZKLIST_CHECK_EMPTY_TAIL = 10,      // empty list whose tail field is not the tail end node
    ZKLIST_CHECK_EMPTY_CURSOR = 11,    // empty list whose cursor is not the tail end node
    ZKLIST_CHECK_TAIL_SUCCESSOR = 12,  // the tail end node has a successor
    ZKLIST_CHECK_TAIL_AFTER = 13,      // the tail end node does not follow the cursor
    ZKLIST_CHECK_NO_TAIL = 14,
    ZKLIST_CHECK_BACK_LINK = 15,       // broken back link between head end node and cursor
    ZKLIST_CHECK_CURSOR_AT_END = 16,   // non-empty list whose cursor is the tail end node
    ZKLIST_CHECK_HEAD = 17,            // head end node missing, without successor, or with a predecessor
    ZKLIST_CHECK_RING = 18,            // queue: a node does not lead back to the cursor
    ZKLIST_CHECK_NULL_NODE = 19,       // queue: a node pointer is null
    ZKLIST_CHECK_KIND = 20,
    ZKLIST_CHECK_NO_CURSOR = 21,
    ZKLIST_CHECK_LEVEL = 22,           // level greater than size
    ZKLIST_CHECK_NO_LIST = 23,
};

// compare(source or key, item data): 0 on a match.
using zklist_compare_fn = int (*)(const void *key, const void *item);

// ---- lists ----

zklist *zklist_init(uint32_t flags);
zklist *zklist_init_internal(uint32_t flags, uint32_t item_length);
void zklist_free(zklist *list);  // null does nothing
uint32_t zklist_size(const zklist *list);
uint32_t zklist_item_size(const zklist *list);  // the current item's data length

int zklist_item_prepend_from(zklist *list, const void *source, uint32_t length);
int zklist_item_append_from(zklist *list, const void *source, uint32_t length);
int zklist_item_insert_from(zklist *list, const void *source, uint32_t length);
int zklist_item_insert_from_sorted(zklist *list, const void *source, uint32_t length, zklist_compare_fn compare);
int zklist_item_find(zklist *list, const void *key, zklist_compare_fn compare);
int zklist_item_find_next(zklist *list, const void *key, zklist_compare_fn compare);
void zklist_item_delete(zklist *list);

int zklist_node_prepend_from(zklist *list, zklist_node *node);
int zklist_node_append_from(zklist *list, zklist_node *node);
int zklist_node_insert_from(zklist *list, zklist_node *node);
zklist_node *zklist_node_take(zklist *list);
void zklist_node_remove(zklist *list, zklist_node *node);
zklist_node *zklist_node_malloc(uint32_t length);
void zklist_node_free(zklist_node *node);

int zklist_first(zklist *list);
int zklist_last(zklist *list);
int zklist_next(zklist *list);
int zklist_prev(zklist *list);
uint32_t zklist_write(zklist *list, const void *source);
uint32_t zklist_read(const zklist *list, void *destination);
void *zklist_read_ptr(const zklist *list);
zklist_node *zklist_current_get(const zklist *list);
void zklist_clear_data(zklist *list);
void zklist_clear(zklist *list);

int zklist_check(const zklist *list);
int zklist_check_node(const zklist *list);   // checks common to both kinds (23, 20, 21, 22)
int zklist_check_list(const zklist *list);   // links of a list (10-17)
int zklist_check_queue(const zklist *list);  // ring of a queue (18, 19)

// ---- queues ----

zklist *zklist_queue_init(uint32_t flags, uint32_t capacity, uint32_t item_length);
zklist *zklist_init_items_internal(uint32_t flags, uint32_t count, uint32_t item_length);
int zklist_queue_write(zklist *queue, const void *item);  // 0 stored; 1 full (dropped or overwrote)
int zklist_queue_read(zklist *queue, void *destination);  // 0, or 1 when empty
void *zklist_queue_read_ptr(zklist *queue);
uint32_t zklist_queue_level(const zklist *queue);
void zklist_queue_free(zklist *queue);

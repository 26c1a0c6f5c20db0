// Intrusive circular doubly linked list: a node carries its link as its first
// member, so a link pointer is the node pointer; an empty head points to
// itself. The transmit message server and the board list share it. Callers
// hold the interrupt lock.
#pragma once

struct ZkLinkedList {
    ZkLinkedList *next;
    ZkLinkedList *prev;
};

inline void ZkLinkedList_init(ZkLinkedList *head) { head->next = head->prev = head; }

inline void ZkLinkedList_insertInternal(ZkLinkedList *node, ZkLinkedList *prev, ZkLinkedList *next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

inline void ZkLinkedList_insertFirst(ZkLinkedList *node, ZkLinkedList *head)
{
    ZkLinkedList_insertInternal(node, head, head->next);
}

inline void ZkLinkedList_deleteInternal(ZkLinkedList *prev, ZkLinkedList *next)
{
    next->prev = prev;
    prev->next = next;
}

inline void ZkLinkedList_delete(ZkLinkedList *node)
{
    ZkLinkedList_deleteInternal(node->prev, node->next);
    node->next = node->prev = nullptr;
}

inline bool ZkLinkedList_isEmpty(const ZkLinkedList *head) { return head->next == head; }

inline ZkLinkedList *ZkLinkedList_getFirst(ZkLinkedList *head) { return head->next == head ? nullptr : head->next; }

// Unlinks the node from whatever list holds it (if any) and appends it.
inline void ZkLinkedList_moveLast(ZkLinkedList *node, ZkLinkedList *head)
{
    if (node->next)
        ZkLinkedList_deleteInternal(node->prev, node->next);
    ZkLinkedList_insertInternal(node, head->prev, head);
}

inline int ZkLinkedList_length(const ZkLinkedList *head)
{
    int n = 0;
    for (const ZkLinkedList *p = head->next; p != head; p = p->next)
        ++n;
    return n;
}

// The handle pool of the packet transport: 100 entries in the data-acquisition
// memory through which the packet engine behind the host interface finds the
// transport's handles. Words are big-endian, the far side reads them too.
#include <cstring>

#include "daq/daq_intern.h"
#include "frame/heap.h"
#include "platform/memory.h"

extern "C" {
// Null while there is no pool. The insert, remove and search functions test for that and report
// failure.
void *pZkPktTxRxAdmin;
}

namespace {

uint8_t *pool() { return static_cast<uint8_t *>(pZkPktTxRxAdmin); }
// An entry is two words: the handle's board address, 0 when free, and at offset 4 the entry's
// state.
uint8_t *entry_at(uint32_t i) { return pool() + 8 * i; }

// The entry of a handle that is in the pool, else null.
uint8_t *entry_of(const ZkPktTxRx_handle *h)
{
    if (!pool() || !h)
        return nullptr;
    const uint32_t n = h->number;
    // Numbers start at 1, so 0 means never entered and would make the index below wrap.
    if (n == 0 || n > ZKPKT_POOL_ENTRIES)
        return nullptr;
    uint8_t *e = entry_at(n - 1);
    // "In the pool" is the entry naming this very handle.
    return load_be32(e) == board::addr(h) ? e : nullptr;
}

}  // namespace

ZkPktTxRx_handle *handlepool_entry_handle(const uint8_t *entry)
{
    const uint32_t a = load_be32(entry);
    return a ? static_cast<ZkPktTxRx_handle *>(board::ptr(a, sizeof(ZkPktTxRx_handle), board::WRITE)) : nullptr;
}

// Returns the handle's number, which is its index plus 1, or 0 if the pool is full. The search
// starts behind the entry filled last and goes once round, so a freed entry is not reused at once.
// In a new pool the last index is 99, so the first handle gets entry 0 and number 1.
uint32_t handlepool_handle_insert(ZkPktTxRx_handle *h)
{
    if (!pool() || !h)
        return 0;
    uint32_t i = load_be16(pool() + ZKPKT_POOL_LAST);
    for (uint32_t k = 0; k < ZKPKT_POOL_ENTRIES; k++) {
        i = i + 1 >= ZKPKT_POOL_ENTRIES ? 0 : i + 1;
        uint8_t *e = entry_at(i);
        if (load_be32(e) != 0)
            continue;
        store_be16(pool() + ZKPKT_POOL_LAST, uint16_t(i));
        // The state is written before the address, because a nonzero address is what marks the
        // entry as in use.
        store_be32(e + 4, ZKPKT_ENTRY_FILLED);
        store_be32(e, board::addr(h));
        h->number = i + 1;
        h->entry = board::addr(e);
        // The newest server takes over as the pool's server entry, though its socket is not handed
        // out until the entry is active.
        if (h->kind == ZKPKT_SERVER)
            store_be16(pool() + ZKPKT_POOL_SERVER, uint16_t(i));
        store_be16(pool() + ZKPKT_POOL_COUNT, uint16_t(load_be16(pool() + ZKPKT_POOL_COUNT) + 1));
        return i + 1;
    }
    return 0;
}

// Frees the entry but not the handle, whose number and entry fields keep their old values. That is
// why users of those fields compare the entry's address with the handle.
int handlepool_handle_remove(ZkPktTxRx_handle *h)
{
    uint8_t *e = entry_of(h);
    if (!e)
        return 4;
    store_be32(e + 4, 0);
    store_be32(e, 0);
    store_be16(pool() + ZKPKT_POOL_COUNT, uint16_t(load_be16(pool() + ZKPKT_POOL_COUNT) - 1));
    // If the pool's server goes, another active server takes its place, the one with the highest
    // index if there are several. Without one, 0xFFFF stays as the mark for none.
    if (load_be16(pool() + ZKPKT_POOL_SERVER) == h->number - 1) {
        store_be16(pool() + ZKPKT_POOL_SERVER, 0xFFFF);
        for (uint32_t i = 0; i < ZKPKT_POOL_ENTRIES; i++) {
            const ZkPktTxRx_handle *o = handlepool_entry_handle(entry_at(i));
            if (o && load_be32(entry_at(i) + 4) == ZKPKT_ENTRY_ACTIVE && o->kind == ZKPKT_SERVER)
                store_be16(pool() + ZKPKT_POOL_SERVER, uint16_t(i));
        }
    }
    return 0;
}

int handlepool_handle_state_set(ZkPktTxRx_handle *h, uint32_t state)
{
    uint8_t *e = entry_of(h);
    if (!e)
        return 4;
    store_be32(e + 4, state);
    return 0;
}

// The cursor is the index to look at next, so the entry just returned may be removed during the
// walk. With entries 0 and 3 in use, a cursor of 0 moves to 1, then to 4, and the third call
// returns 1.
int handlepool_next_handle_get(uint16_t *cursor, uint8_t **entry)
{
    if (!pool())
        return 1;
    for (uint32_t i = *cursor; i < ZKPKT_POOL_ENTRIES; i++)
        if (load_be32(entry_at(i)) != 0) {
            *entry = entry_at(i);
            *cursor = uint16_t(i + 1);
            return 0;
        }
    return 1;
}

int handlepool_server_socket_adr_get(be32 **socket)
{
    if (!pool())
        return 2;
    const uint32_t i = load_be16(pool() + ZKPKT_POOL_SERVER);
    // Also catches 0xFFFF, the mark for no server.
    if (i >= ZKPKT_POOL_ENTRIES)
        return 2;
    ZkPktTxRx_handle *h = handlepool_entry_handle(entry_at(i));
    const uint32_t state = load_be32(entry_at(i) + 4);
    if (!h || (state != ZKPKT_ENTRY_ACTIVE && state != ZKPKT_ENTRY_INVALIDATE))
        return 2;
    *socket = &h->socket;
    return 0;
}

void *handlepool_init()
{
    if (pZkPktTxRxAdmin)
        return pZkPktTxRxAdmin;
    auto *p = static_cast<uint8_t *>(malloc_global_daq(ZKPKT_POOL_SIZE));
    if (!p)
        return nullptr;
    // The reserved word and the memory-size word are left as they are.
    std::memset(p, 0, ZKPKT_POOL_ENTRIES * 8);
    store_be16(p + ZKPKT_POOL_COUNT, 0);
    store_be16(p + ZKPKT_POOL_LAST, ZKPKT_POOL_ENTRIES - 1);
    store_be16(p + ZKPKT_POOL_SERVER, 0xFFFF);
    // Published only once the entries and indices are set up.
    pZkPktTxRxAdmin = p;
    return p;
}

// Frees the pool alone. ZkPktTxRx_cleanUp deletes the handles first, while they can still be found
// through it.
void handlepool_destroy()
{
    if (pZkPktTxRxAdmin)
        free_global_daq(pZkPktTxRxAdmin);
    pZkPktTxRxAdmin = nullptr;
}

// Frees nothing: it only drops the pointer and the counts, so that the next ZkPktTxRx_startUp
// without a pool makes a new one and the FIFO memory limit is worked out again.
void ZkDaq_ForgetTransport()
{
    pZkPktTxRxAdmin = nullptr;
    ZkPktTxRxInstanceCounter = 0;
    FifoBufferMemBytesAllocated = 0;
    FifoBufferMallocLimit = 0;
}

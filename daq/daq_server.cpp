// Acquisition servers: the host's unit of acquisition, one per connection of
// its experiment software. A server owns its lists, an overflow budget for
// their data channels and a calibration mailbox in host-visible memory.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/zkdaq.h"
#include "frame/heap.h"
#include "platform/memory.h"

// Creates, configures and deletes acquisition servers, found through handles in the object
// database and linked from g_DaqManagerBG.first_server. Creation registers a handle and links the
// record; applying the configuration allocates the mailbox and sets the budget; activation and
// deactivation pass on to the server's lists. Deletion undoes all of this, and the operations
// taking a handle resolve it here first, getting null when it names no server.
ZkDaq_server *ZkDaq_ServerOf(const ZkDaq_object_handle *h)
{
    void *o = nullptr;
    if (ZkDaq_GetObject(nullptr, g_DaqManagerBG.database, h, &o) != ZKDAQ_OBJ_SERVER)
        return nullptr;
    return static_cast<ZkDaq_server *>(o);
}

// Walks the chain on each call, so no separate count has to be kept in step with linking and
// unlinking.
uint32_t ZkDaq_ServerCount()
{
    uint32_t n = 0;
    for (ZkDaq_server *s = g_DaqManagerBG.first_server; s; s = s->next)
        n++;
    return n;
}

int ZkDaq_enableBackground(int flag) { return flag; }

int ZkDaq_CreateServer(void *ctx, uint32_t, const ZkDaq_object_handle *parent, ZkDaq_object_handle *out)
{
    if (ZkDaq_ServerCount() >= ZKDAQ_MAX_SERVERS)
        return ZKDAQ_ERR_SERVERS;
    auto *s = static_cast<ZkDaq_server *>(hblib_malloc(sizeof(ZkDaq_server)));
    if (!s)
        return ZKDAQ_ERR_NULL;
    ZkDaq_object_handle *h = ZkDaq_CreateObjectHandle(ctx, g_DaqManagerBG.database, parent ? parent->owner : 0, s,
                                                      ZKDAQ_OBJ_SERVER);
    if (!h) {
        hblib_free(s);
        return ZKDAQ_ERR_NULL;
    }
    if (out)
        *out = *h;
    // Clearing comes before the fields are set: it would wipe the sizes, key and link, and it
    // leaves applied and the mailbox pointers at zero.
    std::memset(s, 0, sizeof *s);
    s->buffer_size = ZKDAQ_SERVER_BUFFER_SIZE;
    s->mailbox_size = ZKDAQ_SERVER_MAILBOX_SIZE;
    s->key = h->key;
    s->next = g_DaqManagerBG.first_server;
    g_DaqManagerBG.first_server = s;
    ZkDaq_enableBackground(1);
    return 0;
}

int ZkDaq_DeleteServer(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_server *s = ZkDaq_ServerOf(h);
    if (!s)
        return ZKDAQ_ERR_HANDLE;
    // The result is ignored because a server that was never applied has no mailbox, which the call
    // reports as an error.
    ZkDaq_ServerShmBufferDestroy(ctx, s);
    // Walks the links rather than the records, so removing the first server needs no special case.
    ZkDaq_server **link = &g_DaqManagerBG.first_server;
    while (*link && *link != s)
        link = &(*link)->next;
    if (*link)
        *link = s->next;
    if (!g_DaqManagerBG.first_server)
        ZkDaq_enableBackground(0);
    s->next = nullptr;
    // Needs the record still allocated, so it precedes the free.
    ZkDaq_DeleteServerLists(ctx, s);
    // The handle goes with the record: look it up by the server's own key.
    ZkDaq_object_handle own{0, s->key, ZKDAQ_OBJ_SERVER};
    hblib_free(s);
    return ZkDaq_RemoveObjectHandle(ctx, g_DaqManagerBG.database, &own);
}

int ZkDaq_ApplyServerConfiguration(void *ctx, uint32_t, const ZkDaq_object_handle *h,
                                   ZkDaq_mailbox_descriptor **out)
{
    ZkDaq_server *s = ZkDaq_ServerOf(h);
    if (!s)
        return ZKDAQ_ERR_HANDLE;
    // A second apply fails here, since the mailbox descriptor still exists; budget and binding
    // then stay as they were.
    if (ZkDaq_ServerShmBufferCreate(ctx, s, s->mailbox_size) < 0)
        return ZKDAQ_ERR_APPLIED;
    s->budget = s->buffer_size + ZKDAQ_SERVER_BUDGET_EXTRA;
    // Every server is bound to the first application; there is only one.
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    if (a)
        a->address_base = 0;
    s->application = a;
    s->applied = 1;
    if (out)
        *out = s->mailbox_descriptor;
    return 0;
}

int ZkDaq_ActivateServer(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_server *s = ZkDaq_ServerOf(h);
    if (!s)
        return ZKDAQ_ERR_HANDLE;
    return ZkDaq_ActivateServerLists(ctx, s);
}

// Unlike activation, reports success for any valid handle, whatever happens in the lists.
int ZkDaq_DeactivateServer(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    ZkDaq_server *s = ZkDaq_ServerOf(h);
    if (!s)
        return ZKDAQ_ERR_HANDLE;
    ZkDaq_DeactivateServerLists(ctx, s);
    return 0;
}

int ZkDaq_ServerShmBufferCreate(void *, ZkDaq_server *s, uint32_t size)
{
    if (!s)
        return ZKDAQ_ERR_HANDLE;
    // Rounds up to a multiple of 32: 33 becomes 64, while 64 stays 64.
    const uint32_t capacity = (size + 31u) & ~31u;
    if (s->mailbox_descriptor)
        return ZKDAQ_ERR_APPLIED;
    auto *d = static_cast<ZkDaq_mailbox_descriptor *>(hblib_malloc(sizeof(ZkDaq_mailbox_descriptor)));
    if (!d)
        return ZKDAQ_ERR_NULL;
    auto *m = static_cast<ZkDaq_mailbox *>(malloc_global(sizeof(ZkDaq_mailbox)));
    if (!m) {
        // Nothing has been stored in the server yet, so freeing the descriptor leaves it unchanged
        // and a later apply can try again.
        hblib_free(d);
        return ZKDAQ_ERR_NULL;
    }
    std::memset(static_cast<void *>(m), 0, sizeof *m);
    d->capacity = capacity;
    d->address = board::addr(m);
    d->kind = ZKDAQ_MAILBOX_KIND;
    s->mailbox = m;
    s->mailbox_descriptor = d;
    s->calibration_sequence = 0;
    return 0;
}

int ZkDaq_ServerShmBufferDestroy(void *, ZkDaq_server *s)
{
    if (!s || !s->mailbox_descriptor)
        return ZKDAQ_ERR_HANDLE;
    if (s->mailbox) {
        // Cleared while the block is still owned; it must not be touched after free_global.
        s->mailbox->size = 0;
        s->mailbox->address = 0;
        free_global(s->mailbox);
        s->mailbox = nullptr;
    }
    hblib_free(s->mailbox_descriptor);
    // The null descriptor marks the server as having no mailbox, which lets create succeed again
    // and makes a repeated destroy return an error instead of freeing twice.
    s->mailbox_descriptor = nullptr;
    return 0;
}

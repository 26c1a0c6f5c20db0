// Object handles: every object the host can name (manager, servers, lists,
// clients) is entered under a key the database hands out, in a chained hash
// table. The host names an object by owner word and key; look-ups read the
// key alone.
#include <cstring>

#include "daq/zkdaq.h"
#include "frame/heap.h"

ZkDaq_database *ZkDaq_CreateDatabase(void *, uint32_t buckets) { return ZkDaq_HashInit(buckets); }

ZkDaq_database *ZkDaq_HashInit(uint32_t buckets)
{
    if (buckets == 0)
        return nullptr;
    auto *db = static_cast<ZkDaq_database *>(hblib_malloc(sizeof(ZkDaq_database)));
    if (!db)
        return nullptr;
    auto *b = static_cast<ZkDaq_hash_entry **>(hblib_malloc(sizeof(ZkDaq_hash_entry *) * buckets));
    if (!b) {
        hblib_free(db);
        return nullptr;
    }
    std::memset(b, 0, sizeof(ZkDaq_hash_entry *) * buckets);
    db->buckets = b;
    db->count = buckets;
    db->next_key = ZKDAQ_FIRST_KEY;
    db->entries = 0;
    return db;
}

uint32_t ZkDaq_Hash(const ZkDaq_database *db, uint32_t key) { return key % db->count; }

// Keys are unique because the database hands them out itself: no search first.
int ZkDaq_InsertKey(ZkDaq_database *db, uint32_t key, const ZkDaq_hash_value *value)
{
    auto *e = static_cast<ZkDaq_hash_entry *>(hblib_malloc(sizeof(ZkDaq_hash_entry)));
    if (!e)
        return 1;
    auto *v = static_cast<ZkDaq_hash_value *>(hblib_malloc(sizeof(ZkDaq_hash_value)));
    if (!v) {
        hblib_free(e);
        return 1;
    }
    *v = *value;
    uint32_t b = ZkDaq_Hash(db, key);
    e->next = db->buckets[b];
    e->key = key;
    e->value = v;
    db->buckets[b] = e;
    db->entries++;
    return 0;
}

ZkDaq_hash_value *ZkDaq_FindKey(const ZkDaq_database *db, uint32_t key)
{
    if (!db)
        return nullptr;
    for (ZkDaq_hash_entry *e = db->buckets[ZkDaq_Hash(db, key)]; e; e = e->next)
        if (e->key == key)
            return e->value;
    return nullptr;
}

int ZkDaq_DeleteKey(ZkDaq_database *db, uint32_t key)
{
    ZkDaq_hash_entry **link = &db->buckets[ZkDaq_Hash(db, key)];
    while (*link && (*link)->key != key)
        link = &(*link)->next;
    ZkDaq_hash_entry *e = *link;
    if (!e)
        return 2;
    *link = e->next;
    if (e->value->handle)
        hblib_free(e->value->handle);
    hblib_free(e->value);
    hblib_free(e);
    db->entries--;
    return 0;
}

uint32_t ZkDaq_getHashEntryCount(const ZkDaq_database *db) { return db->entries; }

ZkDaq_object_handle *ZkDaq_CreateObjectHandle(void *, ZkDaq_database *db, uint32_t owner, void *object,
                                              uint32_t type)
{
    // A handle for no object is refused before it takes a key.
    if (!db || !object)
        return nullptr;
    auto *h = static_cast<ZkDaq_object_handle *>(hblib_malloc(sizeof(ZkDaq_object_handle)));
    if (!h)
        return nullptr;
    uint32_t key = db->next_key++;
    ZkDaq_hash_value v{object, type, h};
    if (ZkDaq_InsertKey(db, key, &v) != 0) {
        hblib_free(h);  // the key stays used: keys are never handed out twice
        return nullptr;
    }
    h->owner = owner;
    h->key = key;
    h->type = type;
    return h;
}

int ZkDaq_RemoveObjectHandle(void *, ZkDaq_database *db, const ZkDaq_object_handle *h)
{
    if (!db || !h)
        return ZKDAQ_ERR_HANDLE;
    return ZkDaq_DeleteKey(db, h->key) == 2 ? ZKDAQ_ERR_HANDLE : 0;
}

uint32_t ZkDaq_GetObject(void *, ZkDaq_database *db, const ZkDaq_object_handle *h, void **object)
{
    ZkDaq_hash_value *v = h ? ZkDaq_FindKey(db, h->key) : nullptr;
    if (object)
        *object = v ? v->object : nullptr;
    return v ? v->type : ZKDAQ_OBJ_NONE;
}

void *ZkDaq_GetObjectAddress(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h)
{
    void *o = nullptr;
    ZkDaq_GetObject(ctx, db, h, &o);
    return o;
}

uint32_t ZkDaq_GetObjectType(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h)
{
    return ZkDaq_GetObject(ctx, db, h, nullptr);
}

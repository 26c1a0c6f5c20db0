// Host operations on objects: each looks its handle up, dispatches on the
// object type it finds, checks its arguments and passes the work on to the
// server and list operations; a few work on the records directly.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "daq/zkdaq.h"
#include "frame/heap.h"
#include "platform/memory.h"

namespace {

uint32_t type_of(const ZkDaq_object_handle *h, void **object = nullptr)
{
    return ZkDaq_GetObject(nullptr, g_DaqManagerBG.database, h, object);
}

}  // namespace

int ZkDaq_CreateObject(void *ctx, uint32_t reserved, uint32_t type, const ZkDaq_object_handle *parent,
                       ZkDaq_object_handle *out)
{
    if (!out)
        return ZKDAQ_ERR_NULL;
    *out = {0, 0, 0};
    switch (type) {
    case ZKDAQ_OBJ_SERVER: return ZkDaq_CreateServer(ctx, reserved, parent, out);
    case ZKDAQ_OBJ_LIST: return ZkDaq_CreateList(ctx, reserved, parent, out);
    case ZKDAQ_OBJ_MANAGER:
    case ZKDAQ_OBJ_CLIENT: return 0;  // nothing is made; the host gets no handle
    default: return ZKDAQ_ERR_OBJECT_TYPE;
    }
}

int ZkDaq_DeleteObject(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h)
{
    switch (type_of(h)) {
    case ZKDAQ_OBJ_MANAGER: return ZkDaq_DeleteManager(ctx, reserved, h);
    case ZKDAQ_OBJ_SERVER: return ZkDaq_DeleteServer(ctx, reserved, h);
    case ZKDAQ_OBJ_LIST: return ZkDaq_DeleteList(ctx, reserved, h);
    case ZKDAQ_OBJ_CLIENT: return ZkDaq_DeleteClient(ctx, reserved, h);
    default: return ZKDAQ_ERR_HANDLE;
    }
}

int ZkDaq_ActivateObject(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h)
{
    switch (type_of(h)) {
    case ZKDAQ_OBJ_SERVER: return ZkDaq_ActivateServer(ctx, reserved, h);
    case ZKDAQ_OBJ_LIST: return ZkDaq_ActivateList(ctx, reserved, h);
    default: return ZKDAQ_ERR_HANDLE;
    }
}

int ZkDaq_DeactivateObject(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h)
{
    switch (type_of(h)) {
    case ZKDAQ_OBJ_SERVER: return ZkDaq_DeactivateServer(ctx, reserved, h);
    case ZKDAQ_OBJ_LIST: return ZkDaq_DeactivateList(ctx, reserved, h);
    default: return ZKDAQ_ERR_HANDLE;
    }
}

int ZkDaq_ApplyConfiguration(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, const void **descriptor,
                             uint32_t *completion)
{
    if (!descriptor || !completion)
        return ZKDAQ_ERR_NULL;
    switch (type_of(h)) {
    case ZKDAQ_OBJ_MANAGER:
    case ZKDAQ_OBJ_CLIENT:
        *descriptor = nullptr;
        *completion = 1;
        return 0;
    case ZKDAQ_OBJ_SERVER: {
        ZkDaq_mailbox_descriptor *d = nullptr;
        int rc = ZkDaq_ApplyServerConfiguration(ctx, reserved, h, &d);
        *descriptor = d;
        *completion = 1;
        return rc;
    }
    case ZKDAQ_OBJ_LIST: return ZkDaq_ApplyListConfiguration(ctx, reserved, h, descriptor, completion);
    default: return ZKDAQ_ERR_HANDLE;
    }
}

namespace {

// The server of a handle for the operations that serve servers only.
int server_of(const ZkDaq_object_handle *h, ZkDaq_server **s)
{
    void *o = nullptr;
    if (type_of(h, &o) != ZKDAQ_OBJ_SERVER)
        return ZKDAQ_ERR_HANDLE;
    *s = static_cast<ZkDaq_server *>(o);
    return *s ? 0 : ZKDAQ_ERR_NULL;
}

}  // namespace

int ZkDaq_GetTimeStamp(void *, uint32_t, const ZkDaq_object_handle *h, ts_timestamp *out)
{
    if (!out)
        return ZKDAQ_ERR_NULL;
    ZkDaq_server *s = nullptr;
    if (int rc = server_of(h, &s))
        return rc;
    ts_timestamp_read(out);
    return 0;
}

int ZkDaq_GetCurrentSimTime(void *, uint32_t, const ZkDaq_object_handle *h, ts_timestamp *out)
{
    if (!out)
        return ZKDAQ_ERR_NULL;
    ZkDaq_server *s = nullptr;
    if (int rc = server_of(h, &s))
        return rc;
    *out = {0, 0};
    // A server never applied has no application, hence no steps to tell of.
    const ZkDaq_foreground_table *fg = s->application ? s->application->foreground : nullptr;
    if (!fg || (fg->board_time.mat == 0 && fg->board_time.mit == 0))
        return 0;
    ts_timestamp now;
    ts_timestamp_read(&now);
    // A step from before a model restart (the time base written back since)
    // is none of this run's: nothing to tell of yet.
    if (!ts_timestamp_offset_since(&fg->task_time, &fg->board_time, &now, out))
        *out = {0, 0};
    return 0;
}

// Remote triggers and data logging do not exist on this board.
int ZkDaq_enableRemoteStartTrigger(void *, uint32_t, const ZkDaq_object_handle *, uint32_t *)
{
    return ZKDAQ_ERR_NOT_SUPPORTED;
}
int ZkDaq_enableRemoteStopTrigger(void *, uint32_t, const ZkDaq_object_handle *, uint32_t *)
{
    return ZKDAQ_ERR_NOT_SUPPORTED;
}
int ZkDaq_disableRemoteStartTrigger(void *, uint32_t, const ZkDaq_object_handle *) { return ZKDAQ_ERR_NOT_SUPPORTED; }
int ZkDaq_disableRemoteStopTrigger(void *, uint32_t, const ZkDaq_object_handle *) { return ZKDAQ_ERR_NOT_SUPPORTED; }
int ZkDaq_ackRemoteTrigger(void *, uint32_t, const ZkDaq_object_handle *, uint32_t, uint32_t)
{
    return ZKDAQ_ERR_NOT_SUPPORTED;
}

namespace {

int data_logging(const ZkDaq_object_handle *h)
{
    ZkDaq_server *s = nullptr;
    if (int rc = server_of(h, &s))
        return rc;
    return ZKDAQ_ERR_NOT_SUPPORTED;
}

}  // namespace

int ZkDaq_ActivateDataLogging(void *, uint32_t, const ZkDaq_object_handle *h) { return data_logging(h); }
int ZkDaq_DeactivateDataLogging(void *, uint32_t, const ZkDaq_object_handle *h) { return data_logging(h); }
int ZkDaq_StoreDataLoggingConfiguration(void *, uint32_t, const ZkDaq_object_handle *h) { return data_logging(h); }
int ZkDaq_GetDataLoggingPersistanceID(void *, uint32_t, const ZkDaq_object_handle *h) { return data_logging(h); }
int ZkDaq_ReadData() { return 0; }

// ---- target variables by descriptor ----

int ZkDaq_VariableMemory(const ZkDaq_wire_descriptor &d, uint32_t base, bool write, void **at)
{
    *at = nullptr;
    if (d.indirection > ZKDAQ_MAX_INDIRECTION)
        return ZKDAQ_ERR_ACCESS;
    uint32_t a = d.address + base;
    for (uint32_t i = 0; a && i < d.indirection; i++) {
        const void *p = board::ptr(a, 4, board::READ);
        if (!p)
            return ZKDAQ_ERR_ACCESS;
        uint32_t next = 0;  // a pointer, in the processor's order; word accesses only
        zk_memcpyx(&next, p, 4);
        a = next ? next + d.offset[i] : 0;
    }
    if (!a)
        return 0;
    *at = board::ptr(a, d.size, write ? board::WRITE : board::READ);
    return *at ? 1 : ZKDAQ_ERR_ACCESS;
}

namespace {

// Copies between target memory and the caller's buffer: bytes done, or -1
// when the buffer cannot take the next variable, ZKDAQ_ERR_ACCESS when a
// variable cannot be reached (those before it are done). A null link reads
// as zeros and is not written.
int transfer(const ZkDaq_object_handle *h, uint32_t count, const uint32_t *words, uint8_t *buffer,
             uint32_t size, bool write)
{
    if (!words || !buffer)
        return ZKDAQ_ERR_NULL;
    if (!h || h->key == 0)
        return ZKDAQ_ERR_HANDLE;
    uint32_t done = 0;
    for (uint32_t i = 0; i < count; i++) {
        ZkDaq_wire_descriptor d;
        std::memcpy(&d, words + 6 * i, sizeof d);
        if (size - done < d.size)
            return ZKDAQ_ERR_BUFFER_SHORT;
        void *p = nullptr;
        if (ZkDaq_VariableMemory(d, 0, write, &p) < 0)
            return ZKDAQ_ERR_ACCESS;
        if (write) {
            if (p)
                std::memcpy(p, buffer + done, d.size);
        } else if (p) {
            std::memcpy(buffer + done, p, d.size);
        } else {
            std::memset(buffer + done, 0, d.size);
        }
        done += d.size;
    }
    return int(done);
}

}  // namespace

int ZkDaq_ReadVariables(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t count, const uint32_t *words,
                        void *buffer, uint32_t size)
{
    return transfer(h, count, words, static_cast<uint8_t *>(buffer), size, false);
}

int ZkDaq_WriteVariables(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t count, const uint32_t *words,
                         const void *buffer, uint32_t size)
{
    return transfer(h, count, words, static_cast<uint8_t *>(const_cast<void *>(buffer)), size, true);
}

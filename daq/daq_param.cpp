// Numbered parameters of servers and lists: the top byte of an id is its
// value class. Server parameters go straight into the server record and
// freeze at apply; list parameters go into the list's pending configuration.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/zkdaq.h"

namespace {

// Ids starting 0x06 carry 32-bit values and those starting 0x12 carry doubles. SRV_VERSION and
// SRV_FLAGS can be read but not set, SRV_HOST_PROCESS can be set but not read, and the period ids
// are answered only by ZkDaq_Get64BitParameter.
enum : uint32_t {
    SRV_VERSION = 0x06002001u,
    SRV_BUFFER_SIZE = 0x06002002u,
    SRV_MAILBOX_SIZE = 0x06002003u,
    SRV_APPLICATION = 0x06002004u,
    SRV_HOST_WORD = 0x06002005u,
    SRV_HOST_PROCESS = 0x06002007u,
    SRV_FLAGS = 0x06002008u,
    SRV_MIT_PERIOD = 0x12002001u,
    SRV_MAT_PERIOD = 0x12002002u,
    SRV_MIT_PERIOD_2 = 0x12002003u,
    SRV_MAT_PERIOD_2 = 0x12002004u,
};

uint32_t type_of(const ZkDaq_object_handle *h, void **object)
{
    return ZkDaq_GetObject(nullptr, g_DaqManagerBG.database, h, object);
}

// Each case tests the applied mark before it looks at the value, so a bad value on an applied
// server reports ZKDAQ_ERR_FROZEN, not a range error.
int server_set32(ZkDaq_server *s, uint32_t id, uint32_t value)
{
    switch (id) {
    case SRV_BUFFER_SIZE:
        if (s->applied)
            return ZKDAQ_ERR_FROZEN;
        // Zero and oversized requests are not errors: both become ZKDAQ_SERVER_BUFFER_MAX. The
        // host has to read the parameter back to learn the size it really got.
        s->buffer_size = value == 0 || value > ZKDAQ_SERVER_BUFFER_MAX ? ZKDAQ_SERVER_BUFFER_MAX : value;
        return 0;
    case SRV_MAILBOX_SIZE:
        if (s->applied)
            return ZKDAQ_ERR_FROZEN;
        // Unlike the buffer size, a mailbox size of zero has no default to fall back on and is
        // refused.
        if (value == 0)
            return ZKDAQ_ERR_RANGE;
        s->mailbox_size = value;
        return 0;
    case SRV_APPLICATION:
        if (s->applied)
            return ZKDAQ_ERR_FROZEN;
        s->application_id = value;
        return 0;
    case SRV_HOST_WORD:
        if (s->applied)
            return ZKDAQ_ERR_FROZEN;
        s->host_word = value;
        return 0;
    case SRV_HOST_PROCESS:
        // This one can be written once: the first nonzero value freezes it even before apply.
        // Writing zero leaves it open for a later write.
        if (s->host_process != 0 || s->applied)
            return ZKDAQ_ERR_FROZEN;
        s->host_process = value;
        return 0;
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

// On any error *value is left as it was, so callers that pass a result on must initialise it
// themselves, as ZkDaq_GetParameter does.
int server_get32(const ZkDaq_server *s, uint32_t id, uint32_t *value)
{
    switch (id) {
    case SRV_VERSION: *value = g_DaqManagerBG.object; return 0;
    case SRV_BUFFER_SIZE: *value = s->buffer_size; return 0;
    case SRV_MAILBOX_SIZE: *value = s->mailbox_size; return 0;
    case SRV_APPLICATION: *value = s->application_id; return 0;
    case SRV_HOST_WORD: *value = s->host_word; return 0;
    case SRV_FLAGS:
        // Reading the flags is how the host selects the packet transport.
        if (g_DaqManagerBG.flags & ZKDAQ_MANAGER_FAST_MEMORY) {
            // A failed selection ends the read before *value is written, so the host never sees
            // the flags without the transport having been selected.
            int rc = ZkDaq_SelectPacketTransport();
            if (rc != 0)
                return rc;
        }
        *value = g_DaqManagerBG.flags;
        return 0;
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

// The dispatch every parameter operation shares: managers and clients get
// `none`, servers and lists their own part; an unknown handle -130, a
// missing record -100.
template <typename N, typename S, typename L>
int by_object(const ZkDaq_object_handle *h, N none, S server, L list)
{
    void *o = nullptr;
    // The type is tested before the record pointer, because managers and clients are answered
    // without using a record at all.
    const uint32_t t = type_of(h, &o);
    if (t == ZKDAQ_OBJ_MANAGER || t == ZKDAQ_OBJ_CLIENT)
        return none();
    if (t != ZKDAQ_OBJ_SERVER && t != ZKDAQ_OBJ_LIST)
        return ZKDAQ_ERR_HANDLE;
    if (!o)
        return ZKDAQ_ERR_NULL;
    // The casts rest on the type the lookup returned. Both callables must yield int, since they
    // are the two arms of one conditional expression.
    return t == ZKDAQ_OBJ_SERVER ? server(static_cast<ZkDaq_server *>(o)) : list(static_cast<ZkDaq_list *>(o));
}

// Makes a set on a manager or client succeed without storing anything.
int zero() { return 0; }
// The ellipsis accepts either record pointer, so the same function can stand in for the server
// part and the list part of by_object.
int no_such_parameter(...) { return ZKDAQ_ERR_PARAMETER_ID; }
// Equation operations use this for managers and clients, which are therefore refused as a wrong
// handle instead of being answered with 0.
int not_served() { return ZKDAQ_ERR_HANDLE; }

}  // namespace

int ZkDaq_Set32BitParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t id, uint32_t value)
{
    return by_object(
        h, zero, [&](ZkDaq_server *s) { return server_set32(s, id, value); },
        [&](ZkDaq_list *l) { return ZkDaq_ListSet32(l, id, value); });
}

int ZkDaq_Get32BitParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t id, uint32_t *value)
{
    if (!value)
        return ZKDAQ_ERR_NULL;
    // Managers and clients have no parameters of their own, so any id reads as 0 with success.
    return by_object(
        h, [&] { *value = 0; return 0; }, [&](ZkDaq_server *s) { return server_get32(s, id, value); },
        [&](ZkDaq_list *l) { return ZkDaq_ListGet32(l, id, value); });
}

int ZkDaq_Set64BitParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t id, double value)
{
    // A server refuses every 64-bit set, its period ids included: those can only be read.
    return by_object(h, zero, no_such_parameter, [&](ZkDaq_list *l) { return ZkDaq_ListSet64(l, id, value); });
}

int ZkDaq_Get64BitParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t id, double *value)
{
    if (!value)
        return ZKDAQ_ERR_NULL;
    // The server record goes unused because the periods come from the time base, not from a
    // server. Each period answers to two ids, for example 0x12002001 and 0x12002003 both give the
    // mit period.
    auto server = [&](ZkDaq_server *) {
        if (id == SRV_MIT_PERIOD || id == SRV_MIT_PERIOD_2)
            *value = ts_mit_period_get();
        else if (id == SRV_MAT_PERIOD || id == SRV_MAT_PERIOD_2)
            *value = ts_mat_period_get();
        else
            return int(ZKDAQ_ERR_PARAMETER_ID);
        // The error return above is cast to int so that both returns deduce the same type for the
        // lambda.
        return 0;
    };
    return by_object(
        h, [&] { *value = 0.0; return 0; }, server, [&](ZkDaq_list *l) { return ZkDaq_ListGet64(l, id, value); });
}

// No parameter of the pointer-sized class exists.
int ZkDaq_SetPtrParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t, const void *bytes, uint32_t)
{
    // Argument checks come before the handle lookup, so a null pointer is reported even when the
    // handle is bad too.
    if (!bytes)
        return ZKDAQ_ERR_NULL;
    return by_object(h, zero, no_such_parameter, no_such_parameter);
}

int ZkDaq_GetPtrParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t, void **bytes, uint32_t *length)
{
    if (!bytes || !length)
        return ZKDAQ_ERR_NULL;
    return by_object(h, zero, no_such_parameter, no_such_parameter);
}

int ZkDaq_SetRpnEqnParameter(void *ctx, uint32_t, const ZkDaq_object_handle *h, uint32_t id,
                             ZkDaq_trigger_equation *eq)
{
    if (!eq)
        return ZKDAQ_ERR_NULL;
    return by_object(h, not_served, no_such_parameter,
                     [&](ZkDaq_list *l) { return ZkDaq_ListSetEquation(ctx, l, id, eq); });
}

int ZkDaq_GetRpnEqnParameter(void *, uint32_t, const ZkDaq_object_handle *h, uint32_t id,
                             ZkDaq_trigger_equation *eq, uint32_t capacity)
{
    if (!eq)
        return ZKDAQ_ERR_NULL;
    return by_object(h, not_served, no_such_parameter,
                     [&](ZkDaq_list *l) { return ZkDaq_ListGetEquation(l, id, eq, capacity); });
}

// ---- the generic pair: the class in the id's top byte ----

int ZkDaq_SetParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, const void *value,
                       uint32_t size)
{
    if (!value)
        return ZKDAQ_ERR_NULL;
    // Only the top byte picks the class: 0x06002003 >> 24 is 0x06. The full id goes on unchanged,
    // and the typed setter decides whether it exists.
    switch (id >> 24) {
    case ZKDAQ_PARAM_CLASS_PTR: return ZkDaq_SetPtrParameter(ctx, reserved, h, id, value, size);
    case ZKDAQ_PARAM_CLASS_64: {
        if (size != 8)
            return ZKDAQ_ERR_VALUE_SIZE;
        double v;
        // Copying into a local avoids reading a double through a host pointer that may not be
        // aligned for one.
        std::memcpy(&v, value, 8);
        return ZkDaq_Set64BitParameter(ctx, reserved, h, id, v);
    }
    case ZKDAQ_PARAM_CLASS_32: {
        if (size != 4)
            return ZKDAQ_ERR_VALUE_SIZE;
        uint32_t v;
        std::memcpy(&v, value, 4);
        return ZkDaq_Set32BitParameter(ctx, reserved, h, id, v);
    }
    case ZKDAQ_PARAM_CLASS_EQN: {
        ZkDaq_trigger_equation eq;
        // Only the record is copied. Its token pointer still refers to the caller's words, which
        // the list operation reads from there.
        std::memcpy(&eq, value, sizeof eq);
        return ZkDaq_SetRpnEqnParameter(ctx, reserved, h, id, &eq);
    }
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

// An equation comes back as its record (host word, result type, length, a
// null token pointer) followed by its tokens in the host's order.
int ZkDaq_GetParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, void *buffer,
                       uint32_t *size)
{
    if (!buffer || !size)
        return ZKDAQ_ERR_NULL;
    switch (id >> 24) {
    case ZKDAQ_PARAM_CLASS_PTR: {
        void *bytes = nullptr;
        uint32_t length = 0;
        *size = 0;
        return ZkDaq_GetPtrParameter(ctx, reserved, h, id, &bytes, &length);
    }
    case ZKDAQ_PARAM_CLASS_64: {
        const bool fits = *size >= 8;
        double v = 0.0;
        // The read takes place only for an exact size. With *size 16 the call fails, yet eight
        // zero bytes are written and *size becomes 8; with *size 4 the buffer stays untouched and
        // *size still becomes 8.
        int rc = *size == 8 ? ZkDaq_Get64BitParameter(ctx, reserved, h, id, &v) : ZKDAQ_ERR_VALUE_SIZE;
        if (fits)
            std::memcpy(buffer, &v, 8);
        *size = 8;
        return rc;
    }
    case ZKDAQ_PARAM_CLASS_32: {
        const bool fits = *size >= 4;
        uint32_t v = 0;
        // Same scheme as the 64-bit class, with four bytes. When the typed read fails, v is still
        // 0 and that is what the buffer receives.
        int rc = *size == 4 ? ZkDaq_Get32BitParameter(ctx, reserved, h, id, &v) : ZKDAQ_ERR_VALUE_SIZE;
        if (fits)
            std::memcpy(buffer, &v, 4);
        *size = 4;
        return rc;
    }
    case ZKDAQ_PARAM_CLASS_EQN: {
        ZkDaq_trigger_equation eq{0, 0, 0, nullptr};
        // A null token pointer turns this first call into a length query: ZkDaq_ListGetEquation
        // fills in the record and then returns ZKDAQ_ERR_NULL.
        int rc = ZkDaq_GetRpnEqnParameter(ctx, reserved, h, id, &eq, 0);
        // Any other code is a real failure. A result type still at 0 means that no equation was
        // described, so there is nothing to size.
        if (rc != ZKDAQ_ERR_NULL || eq.result_type == 0)
            return rc;
        // The length counts bytes, not words: three token words add 12 to the size of the record.
        const uint32_t need = uint32_t(sizeof eq) + eq.length;
        if (*size < need) {
            *size = need;
            // The buffer is untouched here and *size holds the needed amount, so the host can
            // retry with a buffer of that size.
            return ZKDAQ_ERR_VALUE_SIZE;
        }
        *size = need;
        auto *bytes = static_cast<uint8_t *>(buffer);
        // Token words sit behind the record: 4-byte aligned in the caller's buffer.
        eq.tokens = reinterpret_cast<uint32_t *>(bytes + sizeof eq);
        // The second call puts the tokens straight into their final place behind the record, which
        // is why eq.tokens had to be set first.
        rc = ZkDaq_GetRpnEqnParameter(ctx, reserved, h, id, &eq, eq.length);
        // The record is written from a copy with the pointer cleared, so no board address reaches
        // the host.
        ZkDaq_trigger_equation head = eq;
        head.tokens = nullptr;
        std::memcpy(bytes, &head, sizeof head);
        return rc;
    }
    default: return ZKDAQ_ERR_PARAMETER_ID;
    }
}

// The server side of the host's remote calls: one call per background pass
// is taken from the pipe, its stub unpacks the arguments, calls the
// operation and sends the reply.
//
// What the host sends is checked before anything runs: a function number
// outside 1..25 is never dispatched, a call whose arguments did not all
// arrive never reaches its operation, and in both cases what is left of the
// call is drained and the host gets an error result (in the reply format of
// the call when it is known) instead of waiting for ever.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/zkdaq.h"
#include "frame/heap.h"
#include "host/rpc.h"

namespace {

// The argument blocks a call received; the receiver allocated them.
struct received {
    zkrpc_word_array p{};
    zkrpc_byte_block r{};
    ~received()
    {
        if (p.words)
            hblib_free(p.words);
        if (r.bytes)
            hblib_free(r.bytes);
    }
};

// Throws away what is left of a refused call in the pipe.
void drain(mpipe *pipe)
{
    if (mbuffer_active(pipe))
        return;  // the staging transport holds one request, which the reply closes
    for (uint32_t n = 0; n < 4 * ZKDAQ_RPC_ENTRIES && mpipe_receive(pipe, nullptr, 0) >= 0; n++) {
    }
}

// Receives the arguments; on failure drains the pipe and gives the code.
template <typename... A>
int take(mpipe *pipe, const char *format, A... args)
{
    int rc = zkrpc_receive_args(pipe, format, args...);
    if (rc < 0) {
        drain(pipe);
        return rc;
    }
    return 0;
}

ZkDaq_object_handle handle(uint32_t owner, uint32_t key) { return {owner, key, 0}; }

// Calls naming one object and answering one result word.
using object_op = int (*)(void *, uint32_t, const ZkDaq_object_handle *);

int object_call(mpipe *pipe, object_op op)
{
    uint32_t owner = 0, key = 0;
    int rc = take(pipe, "%d%d", &owner, &key);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = op(nullptr, 0, &h);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

int create_object(mpipe *pipe)
{
    uint32_t type = 0, owner = 0, key = 0;
    ZkDaq_object_handle out{};
    int rc = take(pipe, "%d%d%d", &type, &owner, &key);
    if (rc == 0) {
        ZkDaq_object_handle parent = handle(owner, key);
        rc = ZkDaq_CreateObject(nullptr, 0, type, &parent, &out);
    }
    return zkrpc_send_args(pipe, "%d%d%d", out.owner, out.key, rc);
}

int delete_object(mpipe *pipe) { return object_call(pipe, ZkDaq_DeleteObject); }
int activate_object(mpipe *pipe) { return object_call(pipe, ZkDaq_ActivateObject); }
int deactivate_object(mpipe *pipe) { return object_call(pipe, ZkDaq_DeactivateObject); }
int clear_data(mpipe *pipe) { return object_call(pipe, ZkDaq_ClearData); }
int disable_remote_start(mpipe *pipe) { return object_call(pipe, ZkDaq_disableRemoteStartTrigger); }
int disable_remote_stop(mpipe *pipe) { return object_call(pipe, ZkDaq_disableRemoteStopTrigger); }

int add_variables(mpipe *pipe)
{
    uint32_t owner = 0, key = 0;
    received in;
    int rc = take(pipe, "%d%d%p", &owner, &key, &in.p);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_AddVariables(nullptr, 0, &h, in.p.count * 4 / 24, in.p.words);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

int apply_configuration(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, completion = 0;
    const void *descriptor = nullptr;
    int rc = take(pipe, "%d%d", &owner, &key);
    ZkDaq_object_handle h = handle(owner, key);
    if (rc == 0)
        rc = ZkDaq_ApplyConfiguration(nullptr, 0, &h, &descriptor, &completion);
    uint32_t w[2] = {0, 0};
    if (descriptor)
        std::memcpy(w, descriptor, sizeof w);
    if (rc == 0)
        ZkDaq_PacketDescriptorWord(&h, &w[1]);
    return zkrpc_send_args(pipe, "%d%d%d%d", w[0], w[1], completion, rc);
}

using time_op = int (*)(void *, uint32_t, const ZkDaq_object_handle *, ts_timestamp *);

int time_call(mpipe *pipe, time_op op)
{
    uint32_t owner = 0, key = 0;
    ts_timestamp t{0, 0};
    int rc = take(pipe, "%d%d", &owner, &key);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = op(nullptr, 0, &h, &t);
    }
    return zkrpc_send_args(pipe, "%d%d%d", t.mat, t.mit, rc);
}

int get_time_stamp(mpipe *pipe) { return time_call(pipe, ZkDaq_GetTimeStamp); }
int get_current_sim_time(mpipe *pipe) { return time_call(pipe, ZkDaq_GetCurrentSimTime); }

// The largest reply block the send side can carry next to its result word.
uint32_t reply_block_limit(mpipe *pipe)
{
    uint32_t ring = pipe->send->ring_size;
    return ring > 64 ? ring - 64 : 0;
}

int read_variables(mpipe *pipe)
{
    received in;
    zkrpc_byte_block reply{0, nullptr};
    int rc = take(pipe, "%p", &in.p);
    // owner, key, n descriptors, reply size: fewer than 3 words is no call.
    if (rc == 0 && in.p.count < 3)
        rc = ZKDAQ_ERR_NULL;
    if (rc == 0) {
        uint32_t size = in.p.words[in.p.count - 1];
        uint32_t n = (in.p.count - 3) * 4 / 24;
        void *buffer = size <= reply_block_limit(pipe) ? hblib_malloc(size ? size : 1) : nullptr;
        if (!buffer) {
            rc = ZKDAQ_ERR_NULL;
        } else {
            std::memset(buffer, 0, size);  // what is not read is no stale heap content
            ZkDaq_object_handle h = handle(in.p.words[0], in.p.words[1]);
            rc = ZkDaq_ReadVariables(nullptr, 0, &h, n, in.p.words + 2, buffer, size);
            reply = {size, static_cast<uint8_t *>(buffer)};
        }
    }
    int sent = zkrpc_send_args(pipe, "%r%d", &reply, rc);
    if (reply.bytes)
        hblib_free(reply.bytes);
    return sent;
}

int write_variables(mpipe *pipe)
{
    received in;
    int rc = take(pipe, "%p%r", &in.p, &in.r);
    if (rc == 0 && in.p.count < 2)
        rc = ZKDAQ_ERR_NULL;
    if (rc == 0) {
        ZkDaq_object_handle h = handle(in.p.words[0], in.p.words[1]);
        rc = ZkDaq_WriteVariables(nullptr, 0, &h, (in.p.count - 2) * 4 / 24, in.p.words + 2, in.r.bytes,
                                  in.r.length);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

// Calls naming an object and two words, answering one result word.
using two_word_op = int (*)(void *, uint32_t, const ZkDaq_object_handle *, uint32_t, uint32_t);

int two_word_call(mpipe *pipe, two_word_op op)
{
    uint32_t owner = 0, key = 0, a = 0, b = 0;
    int rc = take(pipe, "%d%d%d%d", &owner, &key, &a, &b);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = op(nullptr, 0, &h, a, b);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

int set_32bit(mpipe *pipe) { return two_word_call(pipe, ZkDaq_Set32BitParameter); }

int set_64bit(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0;
    double value = 0;
    int rc = take(pipe, "%d%d%d%f", &owner, &key, &id, &value);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_Set64BitParameter(nullptr, 0, &h, id, value);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

int set_ptr(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0;
    received in;
    int rc = take(pipe, "%d%d%d%r", &owner, &key, &id, &in.r);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_SetPtrParameter(nullptr, 0, &h, id, in.r.bytes, in.r.length);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

int set_rpn_eqn(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0, host_word = 0, type = 0;
    received in;
    int rc = take(pipe, "%d%d%d%d%d%r", &owner, &key, &id, &host_word, &type, &in.r);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        // The receiver's block is word-aligned heap memory.
        ZkDaq_trigger_equation eq{host_word, type, in.r.length, reinterpret_cast<uint32_t *>(in.r.bytes)};
        rc = ZkDaq_SetRpnEqnParameter(nullptr, 0, &h, id, &eq);
    }
    return zkrpc_send_args(pipe, "%d", rc);
}

int get_32bit(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0, value = 0;
    int rc = take(pipe, "%d%d%d", &owner, &key, &id);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_Get32BitParameter(nullptr, 0, &h, id, &value);
    }
    return zkrpc_send_args(pipe, "%d%d", value, rc);
}

int get_64bit(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0;
    double value = 0;
    int rc = take(pipe, "%d%d%d", &owner, &key, &id);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_Get64BitParameter(nullptr, 0, &h, id, &value);
    }
    return zkrpc_send_args(pipe, "%f%d", value, rc);
}

// The stored length is asked for first (no buffer), then the tokens are
// copied into a buffer of that length.
int get_rpn_eqn(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0;
    ZkDaq_trigger_equation eq{0, 0, 0, nullptr};
    zkrpc_byte_block tokens{0, nullptr};
    int rc = take(pipe, "%d%d%d", &owner, &key, &id);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_GetRpnEqnParameter(nullptr, 0, &h, id, &eq, 0);
        if (rc == ZKDAQ_ERR_NULL && eq.length > 0 && eq.length <= reply_block_limit(pipe)) {
            eq.tokens = static_cast<uint32_t *>(hblib_malloc(eq.length));
            rc = eq.tokens ? ZkDaq_GetRpnEqnParameter(nullptr, 0, &h, id, &eq, eq.length) : ZKDAQ_ERR_NULL;
        }
        if (rc == 0 && eq.tokens)
            tokens = {eq.length, reinterpret_cast<uint8_t *>(eq.tokens)};
    }
    int sent = zkrpc_send_args(pipe, "%d%d%r%d", eq.host_word, eq.result_type, &tokens, rc);
    if (eq.tokens)
        hblib_free(eq.tokens);
    return sent;
}

int get_ptr(mpipe *pipe)
{
    uint32_t owner = 0, key = 0, id = 0;
    void *bytes = nullptr;
    uint32_t length = 0;
    int rc = take(pipe, "%d%d%d", &owner, &key, &id);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = ZkDaq_GetPtrParameter(nullptr, 0, &h, id, &bytes, &length);
    }
    zkrpc_byte_block b{bytes ? length : 0, static_cast<uint8_t *>(bytes)};
    return zkrpc_send_args(pipe, "%r%d", &b, rc);
}

using enable_op = int (*)(void *, uint32_t, const ZkDaq_object_handle *, uint32_t *);

int enable_call(mpipe *pipe, enable_op op)
{
    uint32_t owner = 0, key = 0, out = 0;
    int rc = take(pipe, "%d%d", &owner, &key);
    if (rc == 0) {
        ZkDaq_object_handle h = handle(owner, key);
        rc = op(nullptr, 0, &h, &out);
    }
    return zkrpc_send_args(pipe, "%d%d", rc, out);
}

int enable_remote_start(mpipe *pipe) { return enable_call(pipe, ZkDaq_enableRemoteStartTrigger); }
int enable_remote_stop(mpipe *pipe) { return enable_call(pipe, ZkDaq_enableRemoteStopTrigger); }

int ack_remote_trigger(mpipe *pipe) { return two_word_call(pipe, ZkDaq_ackRemoteTrigger); }

int reconnect(mpipe *pipe)
{
    uint32_t a = 0, b = 0;
    take(pipe, "%d%d", &a, &b);
    return zkrpc_send_args(pipe, "%d", int(ZKDAQ_ERR_NOT_SUPPORTED));
}

}  // namespace

extern "C" {
const ZkDaq_stub zk_daq_handler_table[ZKDAQ_RPC_FUNCTIONS] = {
    nullptr,
    create_object,         // 1
    delete_object,         // 2
    activate_object,       // 3
    deactivate_object,     // 4
    add_variables,         // 5
    apply_configuration,   // 6
    get_time_stamp,        // 7
    read_variables,        // 8
    write_variables,       // 9
    set_32bit,             // 10
    set_64bit,             // 11
    set_ptr,               // 12
    set_rpn_eqn,           // 13
    get_32bit,             // 14
    get_64bit,             // 15
    get_rpn_eqn,           // 16
    get_ptr,               // 17
    clear_data,            // 18
    enable_remote_start,   // 19
    enable_remote_stop,    // 20
    disable_remote_start,  // 21
    disable_remote_stop,   // 22
    ack_remote_trigger,    // 23
    reconnect,             // 24
    get_current_sim_time,  // 25
};
}

int ZkDaq_RpcServer(void *, const ZkDaq_stub *table, mpipe *pipe)
{
    if (!pipe || !table)
        return 0;
    uint32_t w1 = 0, w2 = 0, function = 0;
    if (zkrpc_receive_identifier(pipe, &w1, &w2, &function) < 0)
        return 0;
    if (function == 0 || function >= ZKDAQ_RPC_FUNCTIONS || !table[function]) {
        // Not a call of this service: nothing is dispatched, the host hears so.
        drain(pipe);
        zkrpc_send_args(pipe, "%d", int(ZKDAQ_ERR_NOT_SUPPORTED));
        return 0;
    }
    table[function](pipe);
    return 0;
}

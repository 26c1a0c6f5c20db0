#include "can/zkmcr.h"

#include <algorithm>
#include <cstring>

#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/exit.h"
#include "platform/memory.h"

namespace {

struct mcr_client {
    uint32_t read_index;
    uint32_t mode;
    zkmcr_overrun_fn callback;
    uint32_t last_write_state;
    uint32_t connected;
};

struct mcr_buffer {
    uint8_t *data;
    uint32_t write_index;
    uint32_t element_length;
    uint32_t depth;
    uint32_t client_count;
    mcr_client *clients;
};

uint32_t mcr_count;
mcr_buffer *mcr_table;

[[noreturn]] void fatal(int number, const char *text, uint32_t a = 0, uint32_t b = 0)
{
    msg_error_printf(MSG_SM_HBLIB, number, text, a, b);
    board::board_exit(1);
}

void require_init(const char *text)
{
    if (vcm_module_status_get(vcm_module_find(VCM_ID_MCR, nullptr)) != VCM_STATUS_RUNNING)
        fatal(210, text);
}

uint32_t next_of(const mcr_buffer &b, uint32_t i) { return i + 1 > b.depth ? 0 : i + 1; }

uint32_t sane_mode(uint32_t mode) { return mode >= 1 && mode <= 4 ? mode : ZKMCR_MODE_REFUSE; }

// A caller's element or destination: a null one only where no byte moves.
bool block_ok(const void *block, uint32_t bytes) { return block != nullptr || bytes == 0; }

// The rings whose overrun callbacks run now: a chain through the stack of
// the writes that called them, innermost first (an end of the application
// that unwinds takes its links with it).
class asking_ring {
public:
    explicit asking_ring(uint32_t buffer) : buffer_(buffer), outer_(innermost_) { innermost_ = this; }
    ~asking_ring() { innermost_ = outer_; }
    asking_ring(const asking_ring &) = delete;
    asking_ring &operator=(const asking_ring &) = delete;
    static bool asks(uint32_t buffer)
    {
        for (const asking_ring *a = innermost_; a != nullptr; a = a->outer_)
            if (a->buffer_ == buffer)
                return true;
        return false;
    }

private:
    uint32_t buffer_;
    asking_ring *outer_;
    static asking_ring *innermost_;
};
asking_ring *asking_ring::innermost_ = nullptr;

}  // namespace

int zkmcr_init()
{
    vcm_module_entry *e = vcm_module_find(VCM_ID_MCR, nullptr);
    if (e && vcm_module_status_get(e) == VCM_STATUS_RUNNING)
        return 1;
    if (!e) {
        e = vcm_module_register(VCM_ID_MCR, vcm_module_find(VCM_ID_HBLIB7310, nullptr), "Multi Client Ringbuffer", 1,
                                4, 0, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
        if (!e)
            fatal(15, "zkmcr_init(): Memory allocation error.");
    }
    mcr_count = 0;
    mcr_table = nullptr;
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return 0;
}

void zkmcr_forget()
{
    mcr_count = 0;
    mcr_table = nullptr;
}

namespace {

// The ring a live index names, or null: destroyed and unknown ones name none.
mcr_buffer *live(uint32_t buffer)
{
    return buffer < mcr_count && mcr_table && mcr_table[buffer].data ? &mcr_table[buffer] : nullptr;
}

mcr_client *client_of(uint32_t buffer, uint32_t client)
{
    mcr_buffer *b = live(buffer);
    return b && client < b->client_count ? &b->clients[client] : nullptr;
}

// Storage of depth + 1 elements, zeroed; null when it cannot be had.
uint8_t *ring_storage(uint32_t element_length, uint32_t depth)
{
    // A depth that would wrap the slot count, or more than 2^31 - 1 bytes, cannot be stored.
    const uint64_t bytes = (uint64_t(depth) + 1) * element_length;
    if (depth == 0xFFFFFFFFu || bytes > 0x7FFFFFFFu)
        return nullptr;
    auto *data = static_cast<uint8_t *>(hblib_malloc(bytes ? size_t(bytes) : 1));
    if (data)
        board::memory_zero(data, size_t(bytes));  // a deep ring's pages are not all touched at once
    return data;
}

}  // namespace

int zkmcr_buffer_try(uint32_t element_length, uint32_t depth, uint32_t *out_buffer)
{
    if (vcm_module_status_get(vcm_module_find(VCM_ID_MCR, nullptr)) != VCM_STATUS_RUNNING)
        return 210;
    if (out_buffer == nullptr)  // a ring nobody could name
        return 211;
    if (mcr_count == 0xFFFFFFFFu)
        return 212;
    uint8_t *data = ring_storage(element_length, depth);
    if (!data)
        return 15;
    auto *table = static_cast<mcr_buffer *>(hblib_realloc(mcr_table, (size_t(mcr_count) + 1) * sizeof(mcr_buffer)));
    if (!table) {
        hblib_free(data);
        return 15;
    }
    mcr_table = table;
    mcr_table[mcr_count] = {data, 0, element_length, depth, 0, nullptr};
    *out_buffer = mcr_count++;
    return 0;
}

int zkmcr_buffer(uint32_t element_length, uint32_t depth, uint32_t *out_buffer)
{
    switch (zkmcr_buffer_try(element_length, depth, out_buffer)) {
    case 0: return 0;
    case 210: fatal(210, "zkmcr_buffer(): ZKMCR initialization missing.");
    case 212: fatal(212, "zkmcr_buffer(): Maximum number of buffers reached.");
    default: fatal(15, "zkmcr_buffer(): Memory allocation error.");
    }
}

int zkmcr_client_try(uint32_t buffer, uint32_t mode, zkmcr_overrun_fn callback, uint32_t *out_client)
{
    if (vcm_module_status_get(vcm_module_find(VCM_ID_MCR, nullptr)) != VCM_STATUS_RUNNING)
        return 210;
    zk_int_guard lock;
    mcr_buffer *b = live(buffer);
    if (!b || out_client == nullptr)
        return 211;
    if (b->client_count == 0xFFFFFFFFu)
        return 213;
    auto *clients =
        static_cast<mcr_client *>(hblib_realloc(b->clients, (size_t(b->client_count) + 1) * sizeof(mcr_client)));
    if (!clients)
        return 15;
    b->clients = clients;
    b->clients[b->client_count] = {b->write_index, sane_mode(mode), callback, 0, 1};
    *out_client = b->client_count++;
    return 0;
}

int zkmcr_client(uint32_t buffer, uint32_t mode, zkmcr_overrun_fn callback, uint32_t *out_client)
{
    switch (zkmcr_client_try(buffer, mode, callback, out_client)) {
    case 0: return 0;
    case 210: fatal(210, "zkmcr_client(): ZKMCR initialization missing.");
    case 211: fatal(211, "zkmcr_client(): Invalid buffer index (%d).", buffer);
    case 213: fatal(213, "zkmcr_client(): Maximum number of clients reached (%d).", buffer);
    default: fatal(15, "zkmcr_client(): Memory allocation error.");
    }
}

int zkmcr_resize(uint32_t buffer, uint32_t depth)
{
    zk_int_guard lock;
    mcr_buffer *b = live(buffer);
    if (!b)
        return 211;
    uint8_t *data = ring_storage(b->element_length, depth);
    if (!data)
        return 15;
    hblib_free(b->data);
    b->data = data;
    b->depth = depth;
    b->write_index = 0;
    for (uint32_t i = 0; i < b->client_count; ++i) {
        b->clients[i].read_index = 0;
        b->clients[i].last_write_state = 0;
    }
    return 0;
}

int zkmcr_write(uint32_t buffer, const void *element)
{
    uint32_t lock = zk_int_lock();
    // A callback may grow the ring table (it moves), add readers to this
    // ring (its reader table moves), resize it or destroy it: nothing of
    // them is held across a callback, each is looked up again by index.
    mcr_buffer *b = live(buffer);
    if (!b || !block_ok(element, b->element_length)) {
        zk_int_unlock(lock);
        return ZKMCR_REFUSED;
    }
    const uint32_t next = next_of(*b, b->write_index);
    uint32_t mode_max = 0, answer_max = 0;
    bool asked = false;
    for (uint32_t i = 0; (b = live(buffer)) && i < b->client_count; ++i) {
        mcr_client &c = b->clients[i];
        if (!c.connected || c.read_index != next) {
            c.last_write_state = 0;
            continue;
        }
        c.last_write_state = c.mode;
        uint32_t mode = c.mode;
        if (mode == ZKMCR_MODE_CALLBACK) {
            // A write from inside one of this ring's callbacks asks none
            // again (each nested write would ask, without end): its full
            // readers refuse it as those without a callback do.
            zkmcr_overrun_fn cb = asking_ring::asks(buffer) ? nullptr : c.callback;
            if (cb != nullptr) {
                const asking_ring asking(buffer);
                int a = cb(buffer, i, element);
                uint32_t answer = a >= 1 && a <= 3 ? uint32_t(a) : ZKMCR_MODE_REFUSE;
                answer_max = std::max(answer_max, answer);
                asked = true;
            } else {
                mode = ZKMCR_MODE_REFUSE;
            }
        }
        mode_max = std::max(mode_max, mode);
    }
    b = live(buffer);
    if (!b) {  // a callback destroyed the ring
        zk_int_unlock(lock);
        return ZKMCR_REFUSED;
    }
    uint32_t decision = asked ? answer_max : mode_max;
    if (decision == 0 || decision == ZKMCR_MODE_PUSH) {
        // The ring as it is now: a callback's resize or nested write moved its write index.
        const uint32_t at = b->write_index, after = next_of(*b, at);
        if (b->element_length != 0)  // a callback's resize keeps the length: no null element reaches here
            std::memcpy(b->data + size_t(at) * b->element_length, element, b->element_length);
        for (uint32_t i = 0; i < b->client_count; ++i)
            if (b->clients[i].read_index == after)
                b->clients[i].read_index = next_of(*b, after);
        b->write_index = after;
        zk_int_unlock(lock);
        return decision == 0 ? ZKMCR_WRITTEN : ZKMCR_PUSHED;
    }
    zk_int_unlock(lock);
    if (decision == ZKMCR_MODE_REFUSE)
        return ZKMCR_REFUSED;
    for (uint32_t i = 0; i < b->client_count; ++i)
        if (b->clients[i].read_index == next)
            msg_error_printf(MSG_SM_HBLIB, 214, "zkmcr_write(): Overrun for client %d, buffer %d", i, buffer);
    board::board_exit(1);
}

int zkmcr_nread(uint32_t buffer, uint32_t client, uint32_t length, void *destination)
{
    zk_int_guard lock;
    mcr_client *c = client_of(buffer, client);
    if (!c || !c->connected)
        return 1;
    const mcr_buffer &b = mcr_table[buffer];
    const uint32_t n = std::min(length, b.element_length);
    if (c->read_index == b.write_index || !block_ok(destination, n))
        return 1;
    if (n != 0)
        std::memcpy(destination, b.data + size_t(c->read_index) * b.element_length, n);
    c->read_index = next_of(b, c->read_index);
    return 0;
}

int zkmcr_read(uint32_t buffer, uint32_t client, void *destination)
{
    return zkmcr_nread(buffer, client, 0xFFFFFFFFu, destination);
}

namespace {

void clear_locked(mcr_buffer &b)
{
    for (uint32_t i = 0; i < b.client_count; ++i)
        b.clients[i].read_index = b.write_index;
}

}  // namespace

int zkmcr_clear(uint32_t buffer)
{
    require_init("zkmcr_clear(): ZKMCR initialization missing.");
    if (buffer >= mcr_count)
        fatal(211, "zkmcr_clear(): Invalid buffer index (%d).", buffer);
    zk_int_guard lock;
    clear_locked(mcr_table[buffer]);
    return 0;
}

int zkmcr_clear_quick(uint32_t buffer)
{
    if (buffer >= mcr_count) {
        msg_error_printf(MSG_SM_HBLIB, 211, "zkmcr_clear_quick(): Invalid buffer index (%d).", buffer);
        return 211;
    }
    zk_int_guard lock;
    clear_locked(mcr_table[buffer]);
    return 0;
}

int zkmcr_client_connect(uint32_t buffer, uint32_t client)
{
    zk_int_guard lock;
    mcr_client *c = client_of(buffer, client);
    if (c && !c->connected) {
        c->read_index = mcr_table[buffer].write_index;
        c->connected = 1;
    }
    return 0;
}

int zkmcr_client_disconnect(uint32_t buffer, uint32_t client)
{
    zk_int_guard lock;
    if (mcr_client *c = client_of(buffer, client))
        c->connected = 0;
    return 0;
}

uint32_t zkmcr_client_last_write_state(uint32_t buffer, uint32_t client)
{
    const mcr_client *c = client_of(buffer, client);
    return c ? c->last_write_state : 0;
}

void zkmcr_destroy(uint32_t buffer)
{
    // A buffer without clients still owns its storage: free it too.
    if (buffer >= mcr_count || !mcr_table || (!mcr_table[buffer].clients && !mcr_table[buffer].data))
        return;
    mcr_buffer &b = mcr_table[buffer];
    zkcan_free(b.clients);
    zkcan_free(b.data);
    b = {};
}

uint32_t zkmcr_element_length(uint32_t buffer)
{
    return buffer < mcr_count && mcr_table ? mcr_table[buffer].element_length : 0;
}


// CAN type-1 multi-client rings: a message that owns a ring hands every
// update to several reader objects, each reading at its own pace; TX
// messages and loop-back readers write their own elements into an owner's
// ring, so a sent frame is seen by the readers of a received one.
#include <cstring>

#include "can/zkmcr.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "io/can_tp1.h"
#include "io/zkio.h"

namespace {

// Word offsets of the identifier and time groups in an update of this layout.
uint32_t time_at(uint32_t inform) { return (inform & CAN_TP1_INF_ID) ? 3 : 0; }
uint32_t data_at(uint32_t inform)
{
    return time_at(inform) + ((inform & CAN_TP1_INF_TIME) ? 3 : 0) + ((inform & CAN_TP1_INF_DELAY) ? 2 : 0);
}

// Owner status = ring write result; each reader's status = the overrun mode
// applied to it by that write.
void write_locked(can_tp1_msg_rec *owner, const uint32_t *element)
{
    const auto ring = static_cast<uint32_t>(owner->ring);
    owner->read_status = static_cast<uint32_t>(zkmcr_write(ring, element));
    for (uint32_t r = 0; r < owner->reader_count; ++r)
        owner->readers[r]->read_status = zkmcr_client_last_write_state(ring, owner->readers[r]->ring_client);
}

// The data group of an element: length, then the bytes two to a word.
void put_data(uint32_t *element, uint32_t inform, uint32_t length, const uint32_t *data)
{
    uint32_t *d = element + data_at(inform);
    if (length > 8)
        length = 8;
    d[0] = length;
    can_tp1_pack_block_8in16(data, d + 1, length);
}

// The reader's next element; nothing new clears its processed flag.
bool next_element(can_tp1_msg_rec *r, uint32_t (&w)[CAN_TP1_MAX_UPDATE])
{
    if (zkmcr_nread(static_cast<uint32_t>(r->ring), r->ring_client, sizeof w, w) == 0)
        return true;
    r->processed = 0;
    return false;
}

int take_status(can_tp1_msg_rec *m)
{
    const uint32_t s = m->read_status;
    m->read_status = 0;
    return static_cast<int>(s);
}

}  // namespace

void can_tp1_ring_write_locked(can_tp1_msg_rec *owner, const uint32_t *words) { write_locked(owner, words); }

can_tp1_msg_rec *can_tp1_ring_owner(can_tp1_msg_rec *m)
{
    return m->owner != nullptr && m->owner != m && can_tp1_msg_is_live(m->owner) ? m->owner : m;
}

namespace {

// A reader reads its owner's ring through a ring client of its own; the
// owner has none (its client index is no one's, or another reader's).
bool is_reader(can_tp1_msg_rec *m) { return can_tp1_ring_owner(m) != m && m->ring >= 0; }

}  // namespace

int can_tp1_zkmcr_client_create(can_tp1_msg_rec *owner, uint32_t mode, can_tp1_overrun_fn overrun,
                                can_tp1_msg_rec **reader)
{
    if (!can_tp1_msg_is_live(owner) || owner->ring < 0 || reader == nullptr)
        return 5;
    // A reader owns no ring, it reads its owner's: one made of a reader is the
    // owner's, so that what reaches an owner's readers (a new queue, a clear,
    // the write statuses) reaches it too (a queue freed under a reader's
    // reader was read after).
    owner = can_tp1_ring_owner(owner);
    zk_int_guard lock;
    auto *r = static_cast<can_tp1_msg_rec *>(board_malloc(sizeof(can_tp1_msg_rec)));
    if (r == nullptr) {
        can_tp1_error_handler(owner->slot, 101, "can_tp1_zkmcr_client_create");
        return 101;
    }
    std::memset(r, 0, sizeof *r);
    r->id = owner->id;
    r->format = owner->format;
    r->slot = owner->slot;
    r->client = owner->client;
    r->entry = owner->entry;
    r->number = owner->number;
    r->type = owner->type;
    r->inform = owner->inform;
    r->txqueue = owner->txqueue;
    r->rx_queue = owner->rx_queue;
    r->channel = owner->channel;
    r->processed_rec = owner->processed_rec;
    r->ring = owner->ring;
    r->owner = owner;
    if (!can_tp1_msg_enter(r)) {
        board_free(r);
        can_tp1_error_handler(owner->slot, 101, "can_tp1_zkmcr_client_create");
        return 101;
    }
    auto **grown = static_cast<can_tp1_msg_rec **>(
        dlrealloc_fse(owner->readers, (owner->reader_count + 1) * sizeof(can_tp1_msg_rec *)));
    if (grown == nullptr) {
        can_tp1_msg_leave(r);
        board_free(r);
        can_tp1_error_handler(owner->slot, 101, "can_tp1_zkmcr_client_create");
        return 101;
    }
    owner->readers = grown;
    // A reader the ring cannot take is refused as one the heap cannot hold.
    if (zkmcr_client_try(static_cast<uint32_t>(owner->ring), mode, overrun, &r->ring_client) != 0) {
        can_tp1_msg_leave(r);
        board_free(r);
        can_tp1_error_handler(owner->slot, 101, "can_tp1_zkmcr_client_create");
        return 101;
    }
    owner->readers[owner->reader_count++] = r;
    *reader = r;
    return 0;
}

int can_tp1_msg_read_from_zkmcr(can_tp1_msg_rec *r)
{
    if (!can_tp1_msg_is_live(r) || !is_reader(r))
        return 5;
    zk_int_guard lock;
    uint32_t w[CAN_TP1_MAX_UPDATE] = {};
    if (!next_element(r, w))
        return 5;
    can_tp1_msg_decode(r, w);
    return take_status(r);
}

int can_tp1_tx_msg_write_to_zkmcr(can_tp1_msg_rec *tx, uint32_t length, const uint32_t *data, can_tp1_msg_rec *owner)
{
    // No block for a length is refused as the other data calls refuse it:
    // an element of zeros would be taken for the frame.
    if (!can_tp1_msg_is_live(tx) || !can_tp1_msg_is_live(owner) || !zkio_block_ok(data, length))
        return 5;
    // Written through any record of a ring, the ring's owner takes the
    // result and every reader its state.
    owner = can_tp1_ring_owner(owner);
    if (owner->ring < 0)
        return 5;
    zk_int_guard lock;
    const uint32_t want = owner->inform;
    // The TX message must carry every group the owner's readers decode.
    if ((want & CAN_TP1_INF_ID && !(tx->inform & CAN_TP1_INF_ID)) ||
        (want & CAN_TP1_INF_TIME && !(tx->inform & CAN_TP1_INF_TIME))) {
        owner->read_status = 5;
        return 5;
    }
    // A delay group in the owner's layout stays 0: the data keep their place.
    uint32_t e[CAN_TP1_MAX_UPDATE + 2] = {};
    if (want & CAN_TP1_INF_ID) {
        e[0] = tx->id & 0xFFFFu;
        e[1] = tx->id >> 16;
        e[2] = tx->format;
    }
    if (want & CAN_TP1_INF_TIME) {
        uint32_t *t = e + time_at(want);
        t[0] = tx->last_count_low & 0xFFFFu;
        t[1] = tx->last_count_low >> 16;
        t[2] = tx->last_count_high;
    }
    if (want & CAN_TP1_INF_DATA)
        put_data(e, want, length, data);
    write_locked(owner, e);
    return static_cast<int>(owner->read_status);
}

int can_tp1_tx_msg_read_loopback(can_tp1_msg_rec *r, uint32_t length, const uint32_t *data, can_tp1_msg_rec *owner)
{
    // Refused before the read: the reader's element stays for the right call.
    if (!can_tp1_msg_is_live(r) || !is_reader(r) || !can_tp1_msg_is_live(owner) || !zkio_block_ok(data, length))
        return 5;
    owner = can_tp1_ring_owner(owner);
    zk_int_guard lock;
    uint32_t w[CAN_TP1_MAX_UPDATE] = {};
    if (!next_element(r, w))
        return 5;
    can_tp1_msg_decode_groups(r, w, CAN_TP1_INF_ID | CAN_TP1_INF_TIME | CAN_TP1_INF_DELAY);
    const uint32_t want = owner->inform;
    const uint32_t copied = CAN_TP1_INF_ID | CAN_TP1_INF_TIME;
    if (owner->ring >= 0 && (want & copied & ~r->inform) == 0) {
        uint32_t e[CAN_TP1_MAX_UPDATE + 2] = {};
        if (want & CAN_TP1_INF_ID)
            std::memcpy(e, w, 3 * sizeof(uint32_t));
        if (want & CAN_TP1_INF_TIME)
            std::memcpy(e + time_at(want), w + time_at(r->inform), 3 * sizeof(uint32_t));
        if (want & CAN_TP1_INF_DATA)
            put_data(e, want, length, data);
        write_locked(owner, e);
    } else {
        owner->read_status = 5;
    }
    return take_status(r);
}

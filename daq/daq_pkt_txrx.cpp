// The packet transport: handles with the settings of a connection over UDP,
// each applied handle with its packet FIFO, all in the data-acquisition
// memory where the packet engine behind the host interface (the far side)
// runs the protocol. This side creates, applies and feeds handles, asks the
// far side to delete, clear or reconnect them, and collects what the far side
// has finished with. The UDP layer and the transport's clock of this board do
// nothing: data reach the host only through the FIFOs.
#include <cstring>
#include <initializer_list>

#include "daq/zkpkt.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/memory.h"

extern "C" {
// Counts the calls of ZkPktTxRx_startUp that brought no pool of their own. The pool is made at the
// first and torn down when ZkPktTxRx_cleanUp brings the count back to 0.
uint16_t ZkPktTxRxInstanceCounter;
}

namespace {

// ---- the network and clock layer of this board: nothing to do ----

int UDPOpen(be32 *, uint32_t, uint32_t, uint32_t, const be16 *) { return 0; }
int UDPClose(uint32_t) { return 0; }
void UDPAddressSet(uint32_t, uint32_t, uint8_t *) {}
void ts_clear(be32 *t)
{
    t[0] = 0;
    t[1] = 0;
}
void ts_read(be32 *t) { ts_clear(t); }
// The clock stands still here, so an interval is 0 whatever was noted.
uint32_t ts_interval(const be32 *, const be32 *) { return 0; }

// Compared with ts_interval, which gives 0 on this board, so it is ANSWER_LIMIT_MS that ends an
// unanswered reconnect.
constexpr uint32_t RECONNECT_LIMIT = 2500;
// How long this side waits for an answer of the far side, in board time: the
// packet engine answers within milliseconds; one that does not must not stop
// the background loop.
constexpr uint64_t ANSWER_LIMIT_MS = 500;

// Follows the address stored in the handle without checking that the entry still belongs to it.
// Callers must compare the entry's first word with the handle's address.
uint8_t *entry_of(const ZkPktTxRx_handle *h)
{
    return static_cast<uint8_t *>(board::ptr(h->entry, 8, board::WRITE));
}

ZkFifoBuffer *fifo(uint32_t address)
{
    return static_cast<ZkFifoBuffer *>(board::ptr(address, ZKFIFO_RECORD_SIZE, board::WRITE));
}

// Waits until `answered` holds, running the garbage collection before every
// look when `collect`; false when the far side has not answered in time.
template <typename F>
bool wait_for(F answered, bool collect)
{
    // Collection comes before the look because some answers are completed by it: an entry becomes
    // ZKPKT_ENTRY_DELETED only in ZkPktTxRx_GarbageCollection.
    const auto looked = [&answered, collect] {
        if (collect)
            ZkPktTxRx_GarbageCollection();
        return answered();
    };
    // The far side runs while this side waits.
    return board::poll_until(ANSWER_LIMIT_MS / 1000.0, looked, board::cpu_poll);
}

int no_answer(const char *what)
{
    msg_info_printf(0, 0, "%s: no answer from the packet engine.\n", what);
    return ZKPKT_NO_ANSWER;
}

// Zeroes the protocol fields and leaves the settings, the FIFOs and the pool entry alone. The
// caller chooses the state that follows.
void reset_protocol(ZkPktTxRx_handle *h, uint16_t state)
{
    for (be16 &w : h->proto_a)
        w = 0;
    h->proto_92 = 0;
    h->proto_96 = 0;
    h->proto_100 = 0;
    h->proto_104 = 0;
    h->proto_112 = 0;
    h->proto_116 = 0;
    h->proto_120 = 0;
    h->proto_132 = 0;
    h->proto_134 = 0;
    h->proto_144 = 0;
    h->proto_146 = 0;
    ts_clear(h->timer1);
    ts_clear(h->timer2);
    h->applied = 1;
    h->state = state;
    // Has to come after the loop above, which zeroes this word as well.
    h->proto_a[4] = h->kind == ZKPKT_SERVER ? 0xFFFF : 0;
}

// ZkPktTxRx_apply gives a server a send FIFO and a client a receive FIFO, so at most one of the
// two is there.
ZkFifoBuffer *own_fifo(const ZkPktTxRx_handle *h)
{
    ZkFifoBuffer *f = fifo(h->send_fifo);
    return f ? f : fifo(h->recv_fifo);
}

}  // namespace

void *ZkPktTxRx_startUp(void *pool)
{
    // A pool handed in is adopted as it is and not counted as an instance.
    if (pool) {
        pZkPktTxRxAdmin = pool;
        return pool;
    }
    if (ZkPktTxRxInstanceCounter == 0)
        handlepool_init();
    ZkPktTxRxInstanceCounter++;
    return pZkPktTxRxAdmin;
}

int ZkPktTxRx_cleanUp()
{
    if (ZkPktTxRxInstanceCounter)
        ZkPktTxRxInstanceCounter--;
    if (ZkPktTxRxInstanceCounter)
        return 0;
    // Reached only when no instance is left. Deleting handles during the walk is fine, since the
    // cursor is an index and does not depend on the entry just freed.
    uint16_t cursor = 0;
    uint8_t *e = nullptr;
    while (handlepool_next_handle_get(&cursor, &e) == 0)
        ZkPktTxRx_immediatelyDeleteHandle(handlepool_entry_handle(e));
    handlepool_destroy();
    return 0;
}

// Makes a handle with default settings and enters it in the pool, but without a FIFO: it cannot
// send before ZkPktTxRx_apply. If the pool is full, the handle is still passed out through the
// pointer and the caller has to free it.
int ZkPktTxRx_createHandle(uint32_t, ZkPktTxRx_handle **out, uint16_t kind, uint32_t *number)
{
    auto *h = static_cast<ZkPktTxRx_handle *>(malloc_global_daq(sizeof(ZkPktTxRx_handle)));
    *out = h;
    if (!h)
        return ZKPKT_NO_MEMORY;
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    h->kind = kind;
    if (handlepool_handle_insert(h) == 0)
        return ZKPKT_POOL_FULL;
    if (number)
        *number = h->number;
    h->socket_recv_size = 0x500000;
    h->syn_timeout = 500;
    h->syn_attempts = 60;
    h->fin_timeout = 500;
    h->fin_attempts = 20;
    h->delayed_ack_timeout = 200;
    h->data_ack_timeout = 1000;
    h->data_ack_attempts = 30;
    h->persist_timeout = 700;
    h->persist_attempts = 1300;
    h->small_packet_timeout = 2;
    h->alive_timeout = 2000;
    h->alive_attempts = 6;
    h->far_1 = 1456;
    h->far_2 = 465920;
    h->far_3 = 232960;
    h->far_4 = 640;
    h->far_5 = 320;
    // Only the direction the kind uses gets a buffer size. The default of 10 blocks of 1024 is
    // enough for ZkPktTxRx_apply only with an MSS of up to 512, so a larger MSS needs a larger
    // block size as well.
    if (kind == ZKPKT_SERVER) {
        h->send_size = 10240;
        h->send_block = 1024;
        h->proto_a[4] = 0xFFFF;
    } else {
        h->recv_size = 10240;
        h->recv_block = 1024;
        h->proto_a[4] = 0;
    }
    ts_clear(h->timer1);
    ts_clear(h->timer2);
    return ZKPKT_OK;
}

// The setters only store the value, cut to the width of the field; a null handle is ignored.
// Buffer sizes take effect at the next ZkPktTxRx_apply, which builds the FIFO from them.
#define ZKPKT_SETTER(name, field)                                                                                      \
    int ZkPktTxRx_##name(uint32_t, ZkPktTxRx_handle *h, uint32_t value)                                                \
    {                                                                                                                  \
        if (h)                                                                                                         \
            h->field = decltype(h->field.get())(value);                                                                \
        return 0;                                                                                                      \
    }
ZKPKT_SETTER(setConnIdRemote, conn_id_remote)
ZKPKT_SETTER(setIPAddressRemote, ip_remote)
ZKPKT_SETTER(setPortNumberRemote, port_remote)
ZKPKT_SETTER(setIPAddress, ip_local)
ZKPKT_SETTER(setPortNumber, port_local)
ZKPKT_SETTER(setSocketRecvBufferSize, socket_recv_size)
ZKPKT_SETTER(setSendBufferSize, send_size)
ZKPKT_SETTER(setSendBufferBlockSize, send_block)
ZKPKT_SETTER(setRcvBufferSize, recv_size)
ZKPKT_SETTER(setRcvBufferBlockSize, recv_block)
ZKPKT_SETTER(setSYNTimeout, syn_timeout)
ZKPKT_SETTER(setSYNAttempts, syn_attempts)
ZKPKT_SETTER(setFINTimeout, fin_timeout)
ZKPKT_SETTER(setFINAttempts, fin_attempts)
ZKPKT_SETTER(setDelayedACKTimeout, delayed_ack_timeout)
ZKPKT_SETTER(setDataACKTimeout, data_ack_timeout)
ZKPKT_SETTER(setDataACKAttempts, data_ack_attempts)
ZKPKT_SETTER(setPersistTimeout, persist_timeout)
ZKPKT_SETTER(setPersistAttempts, persist_attempts)
ZKPKT_SETTER(setSmallPacketTimeout, small_packet_timeout)
ZKPKT_SETTER(setAliveAttempts, alive_attempts)
#undef ZKPKT_SETTER

int ZkPktTxRx_setMSS(uint32_t, ZkPktTxRx_handle *h, uint32_t value)
{
    // Both fields are set together so that they stay equal.
    if (h) {
        h->mss = value;
        h->mss_copy = value;
    }
    return 0;
}

int ZkPktTxRx_setAliveTimeout(uint32_t, ZkPktTxRx_handle *h, uint32_t value)
{
    if (h)
        h->alive_timeout = value & 0xF000u;
    return 0;
}

// Checks the settings, finds a socket, builds the FIFO and only then makes the pool entry active.
// Each cause of failure has its own code, from 6 to 16, with 10 used for both a null handle and a
// missing MSS.
int ZkPktTxRx_apply(uint32_t, ZkPktTxRx_handle *h)
{
    if (!h)
        return 10;
    // A client must know its peer, so the remote address, port and connection number may not be 0.
    // A server needs none of them.
    const bool client = h->kind == ZKPKT_CLIENT;
    if (client && h->ip_remote == 0u) {
        msg_info_printf(0, 0, "Apply: IPAddressRemote not set for client.\n");
        return 7;
    }
    if (client && h->port_remote == 0u) {
        msg_info_printf(0, 0, "Apply: PortNumberRemote not set for client.\n");
        return 8;
    }
    if (client && h->conn_id_remote == 0u) {
        msg_info_printf(0, 0, "Apply: ConnectionIDRemote not set for client.\n");
        return 9;
    }
    if (h->mss == 0u) {
        msg_info_printf(0, 0, "Apply: MSS not set.\n");
        return 10;
    }
    if (client) {
        UDPAddressSet(h->ip_remote, h->port_remote, h->remote_address);
        h->remote_address_kind = 2;
    }
    bool lent = false;
    uint16_t cursor = 0;
    uint8_t *e = nullptr;
    // Looks for another applied handle with the same local address and port and shares its socket.
    // A new one is opened only if there is none.
    while (!lent && handlepool_next_handle_get(&cursor, &e) == 0) {
        const ZkPktTxRx_handle *o = handlepool_entry_handle(e);
        if (o && o != h && o->applied == 1u && o->ip_local == h->ip_local && o->port_local == h->port_local) {
            h->socket = uint32_t(o->socket);
            lent = true;
        }
    }
    if (!lent && UDPOpen(&h->socket, h->socket_recv_size, 1, h->ip_local, &h->port_local) != 0)
        return 6;
    // A second application replaces the FIFO of the first (it would be lost).
    ZkFifoBuffer_destroy(fifo(h->send_fifo));
    ZkFifoBuffer_destroy(fifo(h->recv_fifo));
    // Zeroed at once because the checks below can still fail, and a handle deleted after that
    // would otherwise free the same FIFO twice.
    h->send_fifo = 0;
    h->recv_fifo = 0;
    const uint32_t size = client ? h->recv_size : h->send_size;
    const uint32_t block = client ? h->recv_block : h->send_block;
    int rc = 0;
    // A block must hold at least two full packets: an MSS of 1456 needs 2912 bytes, so 8192
    // passes. As the MSS is not 0 here, passing this test also means that block is not 0 in the
    // division that follows.
    if (uint64_t(block) < 2ull * h->mss) {
        msg_info_printf(0, 0, client ? "Apply: RcvBufferBlockSize in MTU too small.\n"
                                     : "Apply: SendBufferBlockSize in MTU too small.\n");
        rc = client ? 11 : 12;
    } else if (size / block < 5) {
        // At least 5 whole blocks are required: with blocks of 8192, a size of 40960 is just
        // enough, while 40959 gives 4 and is refused.
        if (client)
            msg_info_printf(0, 0, "Apply: Receive buffer block count limit is too small.\n");
        else
            msg_info_printf(0, 0, "Apply: Send buffer block count limit is too small.\n");
        rc = client ? 13 : 14;
    } else if (ZkFifoBuffer *f = ZkFifoBuffer_create(block, h->mss, size / block)) {
        (client ? h->recv_fifo : h->send_fifo) = board::addr(f);
    } else {
        msg_info_printf(0, 0, client ? "Apply: Could not create receive buffer.\n"
                                     : "Apply: Could not create send buffer.\n");
        rc = client ? 15 : 16;
    }
    // A server that fails is taken out of the pool but not freed, while a client keeps its entry.
    // The caller therefore has to look at the pool to know how to dispose of the handle.
    if (rc) {
        if (!client)
            handlepool_handle_remove(h);
        return rc;
    }
    h->applied = 1;
    h->state = ZKPKT_STATE_OPEN;
    // Comes last, when the FIFO is in place: garbage collection looks at the FIFOs of active
    // entries only.
    handlepool_handle_state_set(h, ZKPKT_ENTRY_ACTIVE);
    return 0;
}

int ZkPktTxRx_sendWithUserHeader(uint32_t, ZkPktTxRx_handle *h, const void *data, uint32_t length,
                                 const void *user_header, uint32_t user_header_length)
{
    if (!h)
        return ZKPKT_SEND_FULL;
    // A handle without a send FIFO, such as one not yet applied, also ends in ZKPKT_SEND_FULL,
    // because the write answers a null FIFO with ZKFIFO_NO_BLOCK. A bad user header length becomes
    // ZKPKT_SEND_REFUSED.
    const int rc = ZkFifoBuffer_writeData(fifo(h->send_fifo), data, length, user_header, user_header_length);
    return rc == 0 ? 0 : rc == ZKFIFO_NO_BLOCK ? ZKPKT_SEND_FULL : ZKPKT_SEND_REFUSED;
}

int ZkPktTxRx_send(uint32_t ctx, ZkPktTxRx_handle *h, const void *data, uint32_t length)
{
    return ZkPktTxRx_sendWithUserHeader(ctx, h, data, length, nullptr, 0);
}

// Bit 0 stands for the send FIFO and bit 1 for the receive FIFO, so 3 means that both failed to
// get a block. Reading clears the error, and the next call reports only new failures.
uint32_t ZkPktTxRx_getErrorState(uint32_t, ZkPktTxRx_handle *h)
{
    if (!h)
        return 0;
    uint32_t result = 0;
    for (uint32_t k = 0; k < 2; k++)
        if (ZkFifoBuffer *f = fifo(k == 0 ? h->send_fifo : h->recv_fifo))
            if (f->errors & 1u) {
                f->errors = uint16_t(f->errors & ~1u);
                result |= 1u << k;
            }
    return result;
}

uint32_t ZkPktTxRx_getFreeSendBufferBytes(uint32_t, const ZkPktTxRx_handle *h)
{
    return h ? ZkFifoBuffer_getFreeBufferBytes(fifo(h->send_fifo)) : 0;
}

uint32_t ZkPktTxRx_getFreeRecvBufferBytes(uint32_t, const ZkPktTxRx_handle *h)
{
    return h ? ZkFifoBuffer_getFreeBufferBytes(fifo(h->recv_fifo)) : 0;
}

// Asks the far side to let go of the handle and waits until it is deleted. The far side's release
// is turned into the deletion by ZkPktTxRx_GarbageCollection, so with collect 0 that must be run
// from elsewhere during the wait. Without an answer the handle stays allocated.
int ZkPktTxRx_destroyHandle(uint32_t, ZkPktTxRx_handle *h, uint16_t collect)
{
    if (!h)
        return 0;
    // The entry the handle held last: one never entered (or no longer in
    // the pool) is not waited on.
    uint8_t *e = entry_of(h);
    if (!e || load_be32(e) != board::addr(h))
        return 0;
    h->state = ZKPKT_STATE_DELETE;
    // The wait looks at the pool entry and not at the handle, because the collection run by the
    // wait frees the handle.
    if (!wait_for([e] { return load_be32(e + 4) == ZKPKT_ENTRY_DELETED; }, collect != 0))
        return no_answer("Destroy Handle");
    return 0;
}

// Unlike destroying, this leaves the handle alive, so the wait can watch its own state, which
// turns to ZKPKT_STATE_IDLE when the far side is done. A handle not in the pool counts as done.
int ZkPktTxRx_clearHandle(uint32_t, ZkPktTxRx_handle *h, uint16_t collect)
{
    uint8_t *e = h ? entry_of(h) : nullptr;
    if (!e || load_be32(e) != board::addr(h))
        return 0;
    h->state = ZKPKT_STATE_CLEAR;
    if (!wait_for([h] { return h->state == ZKPKT_STATE_IDLE; }, collect != 0))
        return no_answer("Clear Handle");
    return 0;
}

namespace {

int reconnect_one(ZkPktTxRx_handle *h)
{
    h->state = ZKPKT_STATE_RECONNECT;
    be32 noted[2], now[2];
    ts_read(noted);
    // No collection runs during this wait.
    const bool answered = wait_for(
        [&] {
            ts_read(now);
            return h->state == ZKPKT_STATE_IDLE || ts_interval(noted, now) > RECONNECT_LIMIT;
        },
        false);
    return answered ? 0 : no_answer("Reconnect");
}

}  // namespace

// A null handle means every active handle in the pool. One that does not answer does not stop the
// others; the error is returned at the end.
int ZkPktTxRx_reconnect(uint32_t, ZkPktTxRx_handle *h)
{
    if (h) {
        uint8_t *e = entry_of(h);
        return e && load_be32(e) == board::addr(h) ? reconnect_one(h) : 0;
    }
    int rc = 0;
    uint16_t cursor = 0;
    uint8_t *e = nullptr;
    while (handlepool_next_handle_get(&cursor, &e) == 0)
        if (load_be32(e + 4) == ZKPKT_ENTRY_ACTIVE)
            if (ZkPktTxRx_handle *o = handlepool_entry_handle(e))
                if (int r = reconnect_one(o))
                    rc = r;
    return rc;
}

// Goes once through the pool and does what the entry states call for. The result is 1 if some FIFO
// gave back a block, else 0; deleted handles do not count. Each FIFO frees at most one block per
// call, so a long chain takes several calls.
int ZkPktTxRx_GarbageCollection()
{
    int freed = 0;
    uint16_t cursor = 0;
    uint8_t *e = nullptr;
    while (handlepool_next_handle_get(&cursor, &e) == 0) {
        ZkPktTxRx_handle *h = handlepool_entry_handle(e);
        if (!h)
            continue;
        // The far side's words, read afresh.
        switch (load_be32(e + 4)) {
        case ZKPKT_ENTRY_ACTIVE:
            for (uint32_t a : {uint32_t(h->send_fifo), uint32_t(h->recv_fifo)})
                if (ZkFifoBuffer *f = fifo(a))
                    freed |= ZkFifoBuffer_GarbageCollection(f);
            break;
        case ZKPKT_ENTRY_RELEASED:
            // The order matters: removing the handle zeroes the entry's state, so
            // ZKPKT_ENTRY_DELETED has to be written afterwards for ZkPktTxRx_destroyHandle to see
            // it. The handle must not be used after this call, but the entry belongs to the pool
            // and stays valid.
            ZkPktTxRx_immediatelyDeleteHandle(h);
            store_be32(e + 4, ZKPKT_ENTRY_DELETED);
            break;
        case ZKPKT_ENTRY_INVALIDATE:
            // Both the entry and the handle must ask for it; until the handle's state follows, the
            // entry is left for a later call.
            if (h->state == ZKPKT_STATE_INVALIDATE) {
                ZkPktTxRx_invalidateHandleData(h);
                // Replaces the idle state that ZkPktTxRx_invalidateHandleData has just set, before
                // the entry goes back to active.
                h->state = ZKPKT_STATE_OPEN;
                store_be32(e + 4, ZKPKT_ENTRY_ACTIVE);
            }
            break;
        default:
            break;
        }
    }
    return freed;
}

// Frees the handle with its FIFOs and does not wait for the far side. A handle that is not in the
// pool only causes a message and is freed all the same.
int ZkPktTxRx_immediatelyDeleteHandle(ZkPktTxRx_handle *h)
{
    if (!h)
        return 0;
    if (handlepool_handle_remove(h) != 0)
        msg_info_printf(0, 0, "Destroy Handle: Could not remove handle from handle pool.\n");
    be32 *shared = nullptr;
    // Works because the handle has already left the pool: a server socket found now belongs to
    // another server, and the socket is then left open. A client closes its own.
    if (!(h->kind == ZKPKT_SERVER && handlepool_server_socket_adr_get(&shared) == 0))
        UDPClose(h->socket);
    ZkFifoBuffer_destroy(fifo(h->recv_fifo));
    ZkFifoBuffer_destroy(fifo(h->send_fifo));
    free_global_daq(h);
    return 0;
}

int ZkPktTxRx_invalidateHandleData(ZkPktTxRx_handle *h)
{
    ZkFifoBuffer *f = h ? own_fifo(h) : nullptr;
    // The steps below reuse the current block, so a FIFO without a chain is left alone.
    if (!f || f->first == 0u || f->current == 0u)
        return 0;
    // The order is fixed: this call wipes the record, the renewal then resets the current block
    // and points far_a and far_b at it, and the header goes in last at offset 0, which leaves the
    // write offset at 24.
    ZkFifoBuffer_invalidate(f);
    reset_protocol(h, ZKPKT_STATE_IDLE);
    fifo_current_write_buffer_block_renew(f);
    default_packet_header_write(f);
    return 0;
}

// Unlike ZkPktTxRx_invalidateHandleData, this frees all blocks at once, without waiting for the
// garbage collection, and starts again with a new one.
int ZkPktTxRx_immediatelyClearHandle(ZkPktTxRx_handle *h)
{
    ZkFifoBuffer *f = h ? own_fifo(h) : nullptr;
    if (!f)
        return 0;
    ZkFifoBuffer_clear(f);
    reset_protocol(h, ZKPKT_STATE_OPEN);
    // Not forced, so the memory limit applies. On failure the FIFO stays without a block, and
    // sends on the handle report ZKPKT_SEND_FULL.
    if (!fifo_buffer_block_create(f, 0))
        return ZKPKT_NO_MEMORY;
    default_packet_header_write(f);
    return 0;
}

// The packet transport of fast data acquisition: packet FIFOs of buffer
// blocks, the handle pool and the transport handles, all in the
// data-acquisition memory where the packet engine behind the host interface
// (the far side) reads and writes them too. Record words are big-endian (the
// processor's order); every field of a packet header is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

enum : uint32_t {
    ZKFIFO_RECORD_SIZE = 56,
    ZKFIFO_DESCRIPTOR_SIZE = 24,
    ZKFIFO_HEADER_SIZE = 24,

    // Packet header (little-endian fields).
    ZKFIFO_PH_STATUS = 0,
    ZKFIFO_PH_FLAGS = 8,
    ZKFIFO_PH_LENGTH = 12,
    ZKFIFO_STATUS_TAKEN = 0x0002,
    ZKFIFO_FLAG_DEFAULT = 0x0080,
    ZKFIFO_FLAG_CLOSED = 0x0001,
    ZKFIFO_FLAG_CONTINUED = 0x1000,

    ZKFIFO_OK = 0,
    ZKFIFO_NO_BLOCK = 129,
    ZKFIFO_BAD_USER_HEADER = 131,
    ZKFIFO_NULL = 128,
    ZKFIFO_CONSUMED = 0xFFFFFFFFu,
    ZKFIFO_CLOSED = 0xFFFFFFFFu,
};

// The FIFO record, 56 bytes.
struct ZkFifoBuffer {
    be32 block_size;
    be32 mss;
    be32 block_count;
    be32 block_limit;
    be16 errors;        // bit 0: a buffer block could not be created
    be16 reserved_a;
    be32 reserved_b[3];
    be16 busy;          // 1 while a data write is in progress
    be16 reserved_c;
    be32 first;         // oldest descriptor
    be32 far_a;
    be32 reserved_d;
    be32 current;       // current write block
    be32 far_b;
};
static_assert(sizeof(ZkFifoBuffer) == ZKFIFO_RECORD_SIZE && offsetof(ZkFifoBuffer, busy) == 32 &&
              offsetof(ZkFifoBuffer, first) == 36 && offsetof(ZkFifoBuffer, current) == 48 &&
              offsetof(ZkFifoBuffer, far_b) == 52);

// A buffer block's descriptor, 24 bytes.
struct ZkFifoBlock {
    be32 reserved;
    be32 header_offset;  // the open packet's header; once closed, the end of the packets
    be32 consumed;       // ZKFIFO_CONSUMED: may be freed
    be32 write_offset;   // ZKFIFO_CLOSED once closed
    be32 data;
    be32 next;
};
static_assert(sizeof(ZkFifoBlock) == ZKFIFO_DESCRIPTOR_SIZE);

extern "C" {
extern uint32_t FifoBufferMemBytesAllocated;
extern uint32_t FifoBufferMallocLimit;
}

uint32_t swap32Sw(uint32_t v);
uint16_t swap16Sw(uint16_t v);

void *fifo_buffer_malloc(uint32_t size, int force);
void fifo_buffer_free(void *p, uint32_t size);
ZkFifoBlock *fifo_buffer_block_create(ZkFifoBuffer *f, int force);
void default_packet_header_write(ZkFifoBuffer *f);
ZkFifoBlock *new_packet_header_append(ZkFifoBuffer *f);
void fifo_current_write_buffer_block_renew(ZkFifoBuffer *f);

ZkFifoBuffer *ZkFifoBuffer_create(uint32_t block_size, uint32_t mss, uint32_t block_limit);
int ZkFifoBuffer_writeData(ZkFifoBuffer *f, const void *data, uint32_t length, const void *user_header,
                           uint32_t user_header_length);
int ZkFifoBuffer_writePacket(ZkFifoBuffer *f, uint8_t *packet, uint32_t length);
uint32_t ZkFifoBuffer_getFreeBufferBytes(const ZkFifoBuffer *f);
int ZkFifoBuffer_GarbageCollection(ZkFifoBuffer *f);
int ZkFifoBuffer_invalidate(ZkFifoBuffer *f);
int ZkFifoBuffer_clear(ZkFifoBuffer *f);
int ZkFifoBuffer_destroy(ZkFifoBuffer *f);

// A block's descriptor from its board address (null for 0 or an address
// outside the memory map: the far side shares these words).
ZkFifoBlock *ZkFifoBuffer_block(uint32_t address);

// ---- handle pool ----

enum : uint32_t {
    ZKPKT_POOL_ENTRIES = 100,
    ZKPKT_POOL_SIZE = 812,
    ZKPKT_POOL_LAST = 802,         // be16: entry filled last
    ZKPKT_POOL_SERVER = 804,       // be16: entry of the server-socket handle, 0xFFFF none
    ZKPKT_POOL_COUNT = 806,        // be16: handles in the pool
    ZKPKT_POOL_MEMORY_SIZE = 808,  // be32: size of the DAQ memory

    ZKPKT_ENTRY_FILLED = 0,
    ZKPKT_ENTRY_ACTIVE = 1,
    ZKPKT_ENTRY_RELEASED = 2,      // the far side released the handle for deletion
    ZKPKT_ENTRY_INVALIDATE = 3,    // the far side asks for the data to be invalidated
    ZKPKT_ENTRY_DELETED = 4,

    ZKPKT_CLIENT = 0,
    ZKPKT_SERVER = 1,

    ZKPKT_STATE_IDLE = 0,          // handle states
    ZKPKT_STATE_OPEN = 2,
    ZKPKT_STATE_DELETE = 3,
    ZKPKT_STATE_CLEAR = 4,
    ZKPKT_STATE_INVALIDATE = 5,
    ZKPKT_STATE_RECONNECT = 6,
};

// A transport handle, 216 bytes.
struct ZkPktTxRx_handle {
    be16 kind;
    be16 reserved_2;
    be32 conn_id_remote;
    be32 ip_remote;
    be16 port_remote;
    be16 reserved_14;
    be32 number;
    be32 ip_local;
    be16 port_local;
    be16 reserved_26;
    be32 socket_recv_size;
    be32 socket;
    uint8_t remote_address[8];
    be16 remote_address_kind;
    be16 proto_a[6];             // 46..57; the word at 54 is proto_a[4]
    be16 reserved_58;
    be32 mss;
    be32 mss_copy;
    be32 send_size;
    be32 send_block;
    be32 recv_size;
    be32 recv_block;
    be32 send_fifo;
    be32 recv_fifo;
    be32 proto_92;
    be16 proto_96;
    be16 reserved_98;
    be32 proto_100;
    be32 proto_104;
    be16 applied;
    be16 state;
    be32 proto_112;
    be16 proto_116;
    be16 reserved_118;
    be32 proto_120;
    be32 timer1[2];
    be16 proto_132;
    be16 proto_134;
    be32 timer2[2];
    be16 proto_144;
    be16 proto_146;
    be32 syn_timeout;
    be16 syn_attempts;
    be16 reserved_154;
    be32 fin_timeout;
    be16 fin_attempts;
    be16 reserved_162;
    be32 delayed_ack_timeout;
    be32 data_ack_timeout;
    be16 data_ack_attempts;
    be16 reserved_174;
    be32 persist_timeout;
    be16 persist_attempts;
    be16 reserved_182;
    be32 small_packet_timeout;
    be32 alive_timeout;
    be16 alive_attempts;
    be16 reserved_194;
    be32 far_1;
    be32 far_2;
    be32 far_3;
    be16 far_4;
    be16 far_5;
    be32 entry;                  // board address of the handle's pool entry
};
static_assert(sizeof(ZkPktTxRx_handle) == 216 && offsetof(ZkPktTxRx_handle, remote_address_kind) == 44 &&
              offsetof(ZkPktTxRx_handle, mss) == 60 && offsetof(ZkPktTxRx_handle, send_fifo) == 84 &&
              offsetof(ZkPktTxRx_handle, applied) == 108 && offsetof(ZkPktTxRx_handle, timer1) == 124 &&
              offsetof(ZkPktTxRx_handle, timer2) == 136 && offsetof(ZkPktTxRx_handle, syn_timeout) == 148 &&
              offsetof(ZkPktTxRx_handle, far_1) == 196 && offsetof(ZkPktTxRx_handle, far_4) == 208 &&
              offsetof(ZkPktTxRx_handle, entry) == 212);

extern "C" {
extern void *pZkPktTxRxAdmin;
extern uint16_t ZkPktTxRxInstanceCounter;
}

void *handlepool_init();
void handlepool_destroy();
uint32_t handlepool_handle_insert(ZkPktTxRx_handle *h);
int handlepool_handle_remove(ZkPktTxRx_handle *h);
int handlepool_handle_state_set(ZkPktTxRx_handle *h, uint32_t state);
// 0 with the next used entry's address in *entry; 1 when none is left.
int handlepool_next_handle_get(uint16_t *cursor, uint8_t **entry);
int handlepool_server_socket_adr_get(be32 **socket);
// The handle an entry names (null: free, or outside the memory map).
ZkPktTxRx_handle *handlepool_entry_handle(const uint8_t *entry);

// ---- transport ----

enum : int {
    ZKPKT_OK = 0,
    ZKPKT_NO_MEMORY = 3,
    ZKPKT_POOL_FULL = 4,
    ZKPKT_SEND_FULL = 17,
    ZKPKT_SEND_REFUSED = 19,
    // The far side did not answer a request within its time: the request
    // stays posted, the caller goes on.
    ZKPKT_NO_ANSWER = 20,
};

void *ZkPktTxRx_startUp(void *pool);
int ZkPktTxRx_cleanUp();
int ZkPktTxRx_createHandle(uint32_t ctx, ZkPktTxRx_handle **out, uint16_t kind, uint32_t *number);
int ZkPktTxRx_apply(uint32_t ctx, ZkPktTxRx_handle *h);
int ZkPktTxRx_sendWithUserHeader(uint32_t ctx, ZkPktTxRx_handle *h, const void *data, uint32_t length,
                                 const void *user_header, uint32_t user_header_length);
int ZkPktTxRx_send(uint32_t ctx, ZkPktTxRx_handle *h, const void *data, uint32_t length);
uint32_t ZkPktTxRx_getErrorState(uint32_t ctx, ZkPktTxRx_handle *h);
uint32_t ZkPktTxRx_getFreeSendBufferBytes(uint32_t ctx, const ZkPktTxRx_handle *h);
uint32_t ZkPktTxRx_getFreeRecvBufferBytes(uint32_t ctx, const ZkPktTxRx_handle *h);
int ZkPktTxRx_destroyHandle(uint32_t ctx, ZkPktTxRx_handle *h, uint16_t collect);
int ZkPktTxRx_clearHandle(uint32_t ctx, ZkPktTxRx_handle *h, uint16_t collect);
int ZkPktTxRx_reconnect(uint32_t ctx, ZkPktTxRx_handle *h);
int ZkPktTxRx_GarbageCollection();
int ZkPktTxRx_immediatelyDeleteHandle(ZkPktTxRx_handle *h);
int ZkPktTxRx_invalidateHandleData(ZkPktTxRx_handle *h);
int ZkPktTxRx_immediatelyClearHandle(ZkPktTxRx_handle *h);

#define ZKPKT_SETTER(name) int ZkPktTxRx_##name(uint32_t ctx, ZkPktTxRx_handle *h, uint32_t value);
ZKPKT_SETTER(setConnIdRemote)
ZKPKT_SETTER(setIPAddressRemote)
ZKPKT_SETTER(setPortNumberRemote)
ZKPKT_SETTER(setMSS)
ZKPKT_SETTER(setIPAddress)
ZKPKT_SETTER(setPortNumber)
ZKPKT_SETTER(setSocketRecvBufferSize)
ZKPKT_SETTER(setSendBufferSize)
ZKPKT_SETTER(setSendBufferBlockSize)
ZKPKT_SETTER(setRcvBufferSize)
ZKPKT_SETTER(setRcvBufferBlockSize)
ZKPKT_SETTER(setSYNTimeout)
ZKPKT_SETTER(setSYNAttempts)
ZKPKT_SETTER(setFINTimeout)
ZKPKT_SETTER(setFINAttempts)
ZKPKT_SETTER(setDelayedACKTimeout)
ZKPKT_SETTER(setDataACKTimeout)
ZKPKT_SETTER(setDataACKAttempts)
ZKPKT_SETTER(setPersistTimeout)
ZKPKT_SETTER(setPersistAttempts)
ZKPKT_SETTER(setSmallPacketTimeout)
ZKPKT_SETTER(setAliveTimeout)
ZKPKT_SETTER(setAliveAttempts)
#undef ZKPKT_SETTER

// Message queues and pipes between the target and the host, without locks:
// a queue is a 32-byte header and a ring of length-prefixed entries with one
// writer and one reader; a pipe pairs a send queue (target to host) with a
// receive queue (host to target) under a channel id. Also the word-wise
// shared-buffer copies every queue operation goes through and the bump
// allocator of the external shared-memory window.
//
// The host writes the indexes and length words of the queues it fills or
// drains, so every operation checks them against the ring first: a queue
// whose words make no sense is reported corrupt (MQUEUE_ERR_CORRUPT) and
// nothing moves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

enum : int {
    MQUEUE_ERR_EMPTY_OR_FULL = -7001,  // receive/peek: empty; send: full
    MQUEUE_ERR_BUFFER_TOO_SMALL = -7002,
    MQUEUE_ERR_ENTRY_TOO_LARGE = -7003,
    MQUEUE_ERR_NO_MEMORY = -7004,
    MQUEUE_ERR_NO_VECTOR = -7005,      // vector send not supported
    MQUEUE_ERR_CORRUPT = -7006,        // header, index or length word outside the ring
};

enum : uint32_t {
    MQUEUE_HEADER_SIZE = 32,
    MQUEUE_ID_SEND = 1,     // pipe: target to host
    MQUEUE_ID_RECEIVE = 2,  // pipe: host to target
    MQUEUE_IDENT = 0x12345678u,
    EXTMEM_WINDOW_BASE = 0x03600000u,
    EXTMEM_WINDOW_SIZE = 0x7E000u,
};

// Queue buffer header (host-visible, big-endian).
struct mqueue_header {
    be32 write;  // next entry, bytes from the ring start
    be32 read;   // oldest unread entry
    be32 end;    // end offset of the ring from the block start: S - 32
    be32 data;   // data offset: 32
    be32 id;     // MQUEUE_ID_*
    be32 last;   // position of the newest entry (set by every send)
    be32 unused[2];
};
static_assert(sizeof(mqueue_header) == MQUEUE_HEADER_SIZE);

// Queue handle (target-local).
struct mqueue_handle {
    uint32_t ident;          // MQUEUE_IDENT, or the opener's context word
    mqueue_header *buffer;
    void *context;           // 0, or the opener's context data
    uint32_t reserved[3];
    // Geometry as it was when the queue was created or opened: the host may
    // write the header, never move the ring.
    uint32_t ring_size;      // D = end - data
    uint32_t data_offset;
    bool external;           // buffer from the external window (never freed)
};

struct mpipe {
    mqueue_handle *send;
    mqueue_handle *receive;
    int32_t channel;  // -1: none
};

// Pipe description (12 bytes, big-endian, usually a registry entry's memory).
struct mpipe_description {
    be32 receive_buffer;
    be32 send_buffer;
    be32 channel;
};
static_assert(sizeof(mpipe_description) == 12);

struct mqueue_properties {
    uint32_t end;   // the ring's end offset
    int32_t used;   // bytes in use
    double ratio;   // used / end
};

struct mpipe_properties {
    mqueue_properties send;
    mqueue_properties receive;
};

struct message_vector_element;  // vector sends are not supported

extern "C" {
extern uint32_t gu32Allocated;  // bytes handed out of the external window
}

// ---- queues ----

int mqueue_create(uint32_t count, uint32_t entry_size, uint32_t id, int external, uint32_t reserved1,
                  uint32_t reserved2, mqueue_handle **out);
// An existing queue buffer at a board address; MQUEUE_ERR_CORRUPT when its
// header does not describe a ring inside mapped memory.
int mqueue_open_mem(uint32_t buffer, mqueue_handle **out);
int mqueue_open_clib(uint32_t context_word, void *context, uint32_t buffer, mqueue_handle **out);
void mqueue_destroy(mqueue_handle *q);
int mqueue_get_properties(mqueue_handle *q, mqueue_properties *out);
int mqueue_peek_last_entry(mqueue_handle *q, void *buffer, uint32_t size);
// The oldest entry's first min(size, length) bytes, the entry left in place;
// returns its data length (null buffer: only the length).
int mqueue_peek_first_entry(mqueue_handle *q, void *buffer, uint32_t size);
// Returns the data length sent.
int mqueue_send(mqueue_handle *q, const void *data, uint32_t length);
int mqueue_sendv(mqueue_handle *q, const message_vector_element *vector);
// Returns the data length received (null buffer: the entry is discarded).
int mqueue_receive(mqueue_handle *q, void *buffer, uint32_t size);
// Every pending entry at once, length-prefixed and padded; returns the bytes.
int mqueue_receive_b(mqueue_handle *q, void *buffer, uint32_t size);

// ---- pipes ----

int mpipe_create(uint32_t count, uint32_t send_entry_size, uint32_t receive_entry_size, int external,
                 uint32_t reserved1, uint32_t reserved2, mpipe **out);
int mpipe_create_with_channel_id(uint32_t count, uint32_t send_entry_size, uint32_t receive_entry_size,
                                 int external, uint32_t reserved1, uint32_t reserved2, int32_t channel,
                                 mpipe **out);
int mpipe_open_mem(uint32_t receive_buffer, uint32_t send_buffer, mpipe **out);
// The mirrored pipe of the description at `description` (board address).
int mpipe_open_clib(uint32_t context_word, void *context, uint32_t description, mpipe **out);
int mpipe_close_mem(mpipe *p);
void mpipe_destroy(mpipe *p);
int mpipe_get_properties(mpipe *p, mpipe_properties *out);
int mpipe_send(mpipe *p, const void *data, uint32_t length);
int mpipe_sendv(mpipe *p, const message_vector_element *vector);
int mpipe_receive(mpipe *p, void *buffer, uint32_t size);
int mpipe_receive_b(mpipe *p, void *buffer, uint32_t size);
int mpipe_peek_last_entry(mpipe *p, void *buffer, uint32_t size);
int mpipe_peek_first_entry(mpipe *p, void *buffer, uint32_t size);
int mpipe_save_address(mpipe *p, void *block);  // 12

// ---- shared-buffer access ----

int shm_buf_write_block(mqueue_handle *q, uint32_t offset, uint32_t count, const void *src);
int shm_buf_read_block(mqueue_handle *q, uint32_t offset, uint32_t count, void *dst);
int shm_buf_write_block_admin_data(mqueue_handle *q, uint32_t offset, uint32_t count, const void *src);
int shm_buf_read_block_admin_data(mqueue_handle *q, uint32_t offset, uint32_t count, void *dst);
void *shm_buf_create(mqueue_handle *q, uint32_t size);
int shm_buf_init();
// Copies `count` rounded up to whole words, word by word; both areas must
// hold the rounded count.
void memcpy32(void *dst, const void *src, uint32_t count);

// ---- external shared-memory window ----

void *zk7310_malloc_extmem(uint32_t size);
void zk7310_free_extmem(void *p);
void reset_extmem();

// ---- hooks that do nothing on the target ----

void dcache_and_icache_clear();
int debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void swap_endians(void *data, uint32_t length);

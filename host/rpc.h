// Remote calls between the host and the target over a pipe: a 12-byte
// identifier whose third word selects the function, followed by arguments
// marshalled by a format of "%d %u %f %p %r" items; the reply is marshalled
// the same way. One pipe may instead use a staging buffer in host memory
// (the "mbuffer") with a state word in place of queue entries.
//
// On the wire every value is big-endian: ints and counts one word, doubles
// two words upper first, word arrays word by word; byte blocks as they are.
// What the host sends is checked before it is trusted: counts and lengths
// are bounded by the queue or staging size before anything is allocated, an
// allocation failure is an RPC error (not the end of the image), a short
// entry is a wrong size, and the staging area must lie in host memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/mqueue.h"
#include "platform/endian.h"

enum : int {
    ZKRPC_ERR_FORMAT = -8001,     // invalid format string or letter
    ZKRPC_ERR_SIZE = -8002,       // identifier not 12 bytes, argument entry too short
    ZKRPC_ERR_TIMEOUT = -8003,
    ZKRPC_ERR_NO_ROOM = -8004,    // no room to send, staging area full, nothing pending
    ZKRPC_ERR_NO_MEMORY = -8005,  // no admin block, or no memory
};

enum : uint32_t {
    ZKRPC_IDENTIFIER_SIZE = 12,
    ZKRPC_TIMEOUT_SECONDS = 10,     // both must pass: more than 10 whole seconds
    ZKRPC_TIMEOUT_ATTEMPTS = 2500,  // and more than 2,500 attempts
    MBUFFER_STATE_REQUEST = 0xFFFF,  // written by the host
    MBUFFER_STATE_TAKEN = 0,
    MBUFFER_STATE_REPLY = 0xEEEE,
    MBUFFER_MAGIC = 0x5E8322FAu,
    MBUFFER_SET_UP = 2,
};

// %p: a word array; %r: a byte block. The receiver allocates the data.
struct zkrpc_word_array {
    uint32_t count;
    uint32_t *words;
};
struct zkrpc_byte_block {
    uint32_t length;
    uint8_t *bytes;
};

// Staging admin block (host-visible, 44 bytes).
struct mbuffer_admin_block {
    be32 state;    // MBUFFER_STATE_*
    be32 zero0;
    be32 address;  // staging area, written by the host
    be32 zero1;
    be32 size;     // bytes of the staging area
    be32 magic;
    be32 one;
    be32 zero2[4];
};
static_assert(sizeof(mbuffer_admin_block) == 44);

struct mbuffer_admin_data {
    mpipe *pipe;
    mbuffer_admin_block *admin;
    int state;        // MBUFFER_SET_UP once created
    int active;       // a request was taken and is not answered yet
    uint32_t size;
    uint32_t address; // staging area of the current request
    be32 *address_word;
    mbuffer_admin_block *block;
    uint32_t position;
};

struct message_vector_element {
    void *block;
    uint32_t size;
};

extern "C" {
extern mbuffer_admin_data MBufferAdminData;
extern int MBufferCommonInitDone;
extern message_vector_element *message_vector;
extern int vector_elements;
}

// ---- calls over a pipe or the staging area ----

int zkrpc_send_args(mpipe *pipe, const char *format, ...);
int zkrpc_v_send_args(mpipe *pipe, const char *format, va_list args);
int zkrpc_receive_args(mpipe *pipe, const char *format, ...);
int zkrpc_v_receive_args(mpipe *pipe, const char *format, va_list args);
int zkrpc_try_receive_args(mpipe *pipe, const char *format, ...);
// 12 from a pipe, 0 from the staging area, or a code; never waits.
int zkrpc_receive_identifier(mpipe *pipe, uint32_t *w1, uint32_t *w2, uint32_t *w3);
int zkrpc_send_identifier(mpipe *pipe, uint32_t w1, uint32_t w2, uint32_t w3);
// Identifier and arguments in one go on a pipe; on the staging transport,
// where the target only answers, MQUEUE_ERR_NO_VECTOR.
int zkrpc_send_identifier_and_args(mpipe *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format, ...);

// Blocking receive of one entry: serves host commands while it waits.
int message_wait_and_swap(mpipe *pipe, void *buffer, uint32_t expected);

int message_vector_append(message_vector_element **out, const void *source, uint32_t size);
int message_vector_cleanup();

// Allocation for the callers of the remote calls: ends the image when the
// board heap is exhausted (error of module 0).
void *zkrpc_xmalloc(size_t size);
void *zkrpc_xrealloc(void *block, size_t size);

// ---- staging transport ----

int mbuffer_create(mpipe *pipe, uint32_t size, mbuffer_admin_block *admin);
int mbuffer_initialized(mpipe *pipe);
int mbuffer_active(mpipe *pipe);
int mbuffer_receive(mpipe *pipe, void *destination, uint32_t size);
int mbuffer_v_send_args(mpipe *pipe, const char *format, va_list args);
int mbuffer_v_receive_args(mpipe *pipe, const char *format, va_list args);
int mbuffer_message_shmem_write(mpipe *pipe, const void *source, uint32_t size);
int mbuffer_message_shmem_read(mpipe *pipe, void *destination, uint32_t size);
int mbuffer_shmem_to_mpipe_transfer(mpipe *pipe);
int mbuffer_v_send_identifier_and_args(mpipe *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format,
                                       va_list args);

// Forget the staging transport and the vector (a fresh board: tests).
void zkrpc_forget();

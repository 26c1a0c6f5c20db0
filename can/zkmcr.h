// Multi-client ring buffer: one writer hands fixed-size elements to several
// readers, each with its own read position and its own answer to being
// overrun. Buffers and clients are addressed by index; indices stay valid
// when the tables grow and are never reused.
//
// Overrun modes of a client: 1 push the client on (its oldest unread element
// is lost), 2 refuse the write, 3 fatal (error 214, the image ends), 4 ask
// the client's callback, which answers 1..3. A mode that would end the image
// is only ever taken when asked for by name: a mode given outside 1..4, a
// callback answer outside 1..3 and a mode-4 client without a callback all
// count as 2, so a flooded bus or a slow reader can never stop the image.
// A write into a ring from inside one of its own callbacks asks none again:
// its full mode-4 readers count as 2 for that write.
#pragma once

#include <cstdint>

// (buffer index, client index, element being written) -> 1, 2 or 3.
using zkmcr_overrun_fn = int (*)(uint32_t buffer, uint32_t client, const void *element);

enum : uint32_t {
    ZKMCR_MODE_PUSH = 1,
    ZKMCR_MODE_REFUSE = 2,
    ZKMCR_MODE_FATAL = 3,
    ZKMCR_MODE_CALLBACK = 4,
};

// Write results.
enum : int {
    ZKMCR_WRITTEN = 0,
    ZKMCR_PUSHED = 1,
    ZKMCR_REFUSED = 2,
};

// Registers the module once (board initialisation): 1 when it is already
// registered and ready, else 0.
int zkmcr_init();
int zkmcr_buffer(uint32_t element_length, uint32_t depth, uint32_t *out_buffer);
int zkmcr_client(uint32_t buffer, uint32_t mode, zkmcr_overrun_fn callback, uint32_t *out_client);
// The same for callers that have an error code of their own: 210 module not
// running, 211 no such buffer or no place for the new index, 212/213 table
// full, 15 no memory; nothing is printed and nothing changed on a failure.
int zkmcr_buffer_try(uint32_t element_length, uint32_t depth, uint32_t *out_buffer);
int zkmcr_client_try(uint32_t buffer, uint32_t mode, zkmcr_overrun_fn callback, uint32_t *out_client);
// New storage of depth + 1 elements for a live buffer, which keeps its index
// and its clients (all of them at the start, unread elements gone): 0, 211
// or 15 (the buffer stays as it was).
int zkmcr_resize(uint32_t buffer, uint32_t depth);
// An unknown or destroyed buffer or client, or a null element or destination
// for bytes to move, is refused (write 2, read 1, the rest do nothing)
// without a byte read or written for it.
int zkmcr_write(uint32_t buffer, const void *element);
int zkmcr_read(uint32_t buffer, uint32_t client, void *destination);
int zkmcr_nread(uint32_t buffer, uint32_t client, uint32_t length, void *destination);
int zkmcr_clear(uint32_t buffer);
int zkmcr_clear_quick(uint32_t buffer);
int zkmcr_client_connect(uint32_t buffer, uint32_t client);
int zkmcr_client_disconnect(uint32_t buffer, uint32_t client);
uint32_t zkmcr_client_last_write_state(uint32_t buffer, uint32_t client);
void zkmcr_destroy(uint32_t buffer);

// Element length of a live buffer, 0 for a destroyed or unknown one.
uint32_t zkmcr_element_length(uint32_t buffer);

// Tests: forget every buffer (the board's memory is cleared between cases).
void zkmcr_forget();

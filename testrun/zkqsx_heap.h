// The test runtime's heap: the board heap under the interrupt lock, one
// operation at a time, so the interpreter and the runtime may allocate from
// the timer task and the background alike. Null on failure, as the board
// heap routines they wrap.
#pragma once

#include <cstddef>

#include <cstdint>

extern "C" {
// Set when a request found no room: what is left for the collector may be
// what fills the heap (the interpreter's automatic collection is off).
extern int32_t zkqsx_heap_ran_out;

void *zkqsx_malloc(size_t size);
void *zkqsx_calloc(size_t count, size_t size);
void zkqsx_free(void *p);
void *zkqsx_realloc(void *p, size_t size);
}

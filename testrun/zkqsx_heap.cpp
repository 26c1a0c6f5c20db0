#include "testrun/zkqsx_heap.h"

#include "frame/heap.h"

void *zkqsx_malloc(size_t size) { return hblib_malloc(size); }
void *zkqsx_calloc(size_t count, size_t size) { return hblib_calloc(count, size); }
void zkqsx_free(void *p) { hblib_free(p); }
void *zkqsx_realloc(void *p, size_t size) { return hblib_realloc(p, size); }

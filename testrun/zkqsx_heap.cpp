// Each call keeps the external interrupts out for one board heap operation
// and restores the bit it found; no lock length is reported.
#include "testrun/zkqsx_heap.h"

#include "frame/heap.h"
#include "frame/intlock.h"

namespace {

struct heap_section {
    uint32_t saved = zk7310_get_interrupt_status();
    heap_section() { board::msr_write(board::msr_read() & ~board::MSR_EE); }
    ~heap_section() { zk7310_set_interrupt_status(saved); }
};

void *noted(void *p)
{
    if (!p)
        zkqsx_heap_ran_out = 1;
    return p;
}

}  // namespace

int32_t zkqsx_heap_ran_out = 0;

void *zkqsx_malloc(size_t size)
{
    heap_section s;
    return noted(board_malloc(size));
}

void *zkqsx_calloc(size_t count, size_t size)
{
    heap_section s;
    return noted(dlcalloc_fse(count, size));
}

void zkqsx_free(void *p)
{
    heap_section s;
    board_free(p);
}

void *zkqsx_realloc(void *p, size_t size)
{
    heap_section s;
    return size ? noted(dlrealloc_fse(p, size)) : dlrealloc_fse(p, size);
}

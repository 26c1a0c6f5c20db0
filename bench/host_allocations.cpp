// Linked into a benchmark program that checks a road allocates nothing.
#include "host_allocations.h"

#include <cerrno>
#include <cstddef>

#include "frame/heap.h"

// The program's allocations, by every road to the host's heap: operator new
// in all its forms (aligned, nothrow) ends in malloc or aligned_alloc, and the
// C library's own allocations (strdup, asprintf, a stream's buffer) call
// malloc as well, so the program takes the heap's entry points over and
// counts each call before handing it on; under the address sanitizer, whose
// allocator has them, its allocation hook counts. The board's heap and pools
// count their own (heap_alloc_calls).
namespace {
uint64_t host_allocations = 0;
}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_HOST_HEAP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZK_HOST_HEAP_SANITIZED)
#define ZK_HOST_HEAP_SANITIZED 1
#endif

#if defined(ZK_HOST_HEAP_SANITIZED)
// (declared here: not every compiler installs the sanitizers' headers)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, std::size_t),
                                                         void (*)(const volatile void *));

namespace {
void count_allocation(const volatile void *, std::size_t) { host_allocations++; }
void ignore_free(const volatile void *) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free);
}  // namespace
#else
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void *__libc_valloc(std::size_t size);
void *__libc_pvalloc(std::size_t size);
void *malloc(std::size_t size)
{
    host_allocations++;
    return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size)
{
    host_allocations++;
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size)
{
    host_allocations++;
    return __libc_realloc(p, size);
}
void *memalign(std::size_t alignment, std::size_t size)
{
    host_allocations++;
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    host_allocations++;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **p, std::size_t alignment, std::size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    host_allocations++;
    void *q = __libc_memalign(alignment, size);
    if (q == nullptr)
        return ENOMEM;
    *p = q;
    return 0;
}
void *valloc(std::size_t size)
{
    host_allocations++;
    return __libc_valloc(size);
}
void *pvalloc(std::size_t size)
{
    host_allocations++;
    return __libc_pvalloc(size);
}
}
#endif

uint64_t bench_allocations() { return host_allocations + heap_alloc_calls(); }

// CPython's thread interface on the board: no threads, only coroutines. The
// thread identity is the running coroutine's record; a lock is one counter
// word on the runtime heap and acquiring it never waits. Thread-local storage
// is keyed by the identity, so every coroutine has its own.
#include "testrun/pyport.h"

#include <pythread.h>

#include "platform/exit.h"
#include "testrun/coro.h"
#include "testrun/zkqsx_heap.h"

size_t _pythread_stacksize = 0;

namespace {

bool thread_initialized = false;

void mark_initialized() { thread_initialized = true; }

// One value per (key, identity), in a list on the runtime heap.
struct tls_entry {
    tls_entry *next;
    int key;
    long ident;
    void *value;
};
tls_entry *tls_list = nullptr;
int tls_next_key = 0;

long ident_now() { return reinterpret_cast<long>(co_current); }

void tls_remove_if(bool (*match)(const tls_entry *, int, long), int key, long ident)
{
    tls_entry **link = &tls_list;
    while (*link) {
        tls_entry *e = *link;
        if (match(e, key, ident)) {
            *link = e->next;
            zkqsx_free(e);
        } else {
            link = &e->next;
        }
    }
}

tls_entry *tls_find(int key, long ident)
{
    for (tls_entry *e = tls_list; e; e = e->next)
        if (e->key == key && e->ident == ident)
            return e;
    return nullptr;
}

}  // namespace

extern "C" {

void PyThread_init_thread() { mark_initialized(); }
void PyThread__init_thread() {}

// No thread module is built in and nothing starts threads.
long PyThread_start_new_thread(void (*)(void *), void *)
{
    mark_initialized();
    return 0;
}

long PyThread_get_thread_ident()
{
    mark_initialized();
    return ident_now();
}

void PyThread_exit_thread()
{
    if (!thread_initialized)
        board::board_exit(0);
}
void PyThread__exit_thread() { PyThread_exit_thread(); }
void PyThread_exit_prog(int status) { board::board_exit(status); }
void PyThread__exit_prog(int status) { board::board_exit(status); }

PyThread_type_lock PyThread_allocate_lock()
{
    mark_initialized();
    auto *counter = static_cast<int32_t *>(zkqsx_malloc(sizeof(int32_t)));
    if (counter)
        *counter = 0;
    return counter;
}

void PyThread_free_lock(PyThread_type_lock lock) { zkqsx_free(lock); }

// No lock ever waits: one found held is not taken, whatever the wait flag.
int PyThread_acquire_lock(PyThread_type_lock lock, int)
{
    auto *counter = static_cast<int32_t *>(lock);
    if (*counter != 0)
        return 0;
    *counter = 1;
    return 1;
}

// A second release leaves the lock free; a counter below zero could never be
// taken again.
void PyThread_release_lock(PyThread_type_lock lock)
{
    auto *counter = static_cast<int32_t *>(lock);
    if (*counter > 0)
        --*counter;
}

size_t PyThread_get_stacksize() { return _pythread_stacksize; }
int PyThread_set_stacksize(size_t) { return -2; }

int PyThread_create_key() { return ++tls_next_key; }

void PyThread_delete_key(int key)
{
    tls_remove_if([](const tls_entry *e, int k, long) { return e->key == k; }, key, 0);
}

// As CPython's: a value already set for this identity stays.
int PyThread_set_key_value(int key, void *value)
{
    if (tls_find(key, ident_now()))
        return 0;
    auto *e = static_cast<tls_entry *>(zkqsx_malloc(sizeof(tls_entry)));
    if (!e)
        return -1;
    *e = {tls_list, key, ident_now(), value};
    tls_list = e;
    return 0;
}

void *PyThread_get_key_value(int key)
{
    tls_entry *e = tls_find(key, ident_now());
    return e ? e->value : nullptr;
}

void PyThread_delete_key_value(int key)
{
    tls_remove_if([](const tls_entry *e, int k, long id) { return e->key == k && e->ident == id; }, key,
                  ident_now());
}

// No fork on the board: nothing to re-initialise.
void PyThread_ReInitTLS() {}

}  // extern "C"

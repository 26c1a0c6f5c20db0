// The interpreter's table of built-in modules: the standard modules of the
// board's build (no posix, signal, thread or pwd: the board has no operating
// system), the port's `time` and `zelkoros`, and the C extension modules
// that the installed interpreter has only as shared objects. Those are loaded
// once before the interpreter starts, from the copies the build made
// (python27.cmake), and enter the interpreter as built-ins: nothing else is
// ever loaded at run time.
#include "testrun/pyport.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "host/module_ids.h"
#include "host/msg.h"

extern "C" {
// The interpreter's own built-ins (config.c of the board's build).
void initimp();
void init_ast();
void initgc();
void PyMarshal_Init();
void _PyWarnings_Init();
void init_sre();
void init_codecs();
void init_weakref();
void initerrno();
void init_symtable();
}

namespace {

constexpr std::array zk_extensions = {
    "_bisect", "_collections", "_functools", "_heapq", "_json",     "_md5",     "_random", "_sha",
    "_sha256", "_sha512",      "_struct",    "array",  "binascii",  "cPickle",  "cStringIO", "datetime",
    "itertools", "math",       "operator",   "strop",  "unicodedata"};

using init_fn = void (*)();
std::array<init_fn, zk_extensions.size()> ext_init{};
bool ext_loaded = false;

// One entry point per extension for the table, calling the loaded init.
template <size_t I>
void ext_trampoline()
{
    if (ext_init[I]) {
        ext_init[I]();
        // Its types' releases check their stack as the others do.
        zkqsx_checked_release_install();
        if (std::string_view(zk_extensions[I]) == "cPickle")
            zkqsx_cpickle_adapt();
    } else {
        PyErr_Format(PyExc_ImportError, "extension module %s was not loaded", zk_extensions[I]);
    }
}

template <size_t... I>
constexpr std::array<init_fn, sizeof...(I)> trampolines(std::index_sequence<I...>)
{
    return {&ext_trampoline<I>...};
}
constexpr auto ext_entries = trampolines(std::make_index_sequence<zk_extensions.size()>{});

constexpr size_t BASE_ENTRIES = 15;

}  // namespace

extern "C" {

#define ZK_ENTRY(name, fn) {const_cast<char *>(name), fn}

struct _inittab _PyImport_Inittab[BASE_ENTRIES + 2 + zk_extensions.size() + 1] = {
    ZK_ENTRY("marshal", PyMarshal_Init),
    ZK_ENTRY("imp", initimp),
    ZK_ENTRY("_ast", init_ast),
    ZK_ENTRY("__main__", nullptr),
    ZK_ENTRY("__builtin__", nullptr),
    ZK_ENTRY("sys", nullptr),
    ZK_ENTRY("exceptions", nullptr),
    ZK_ENTRY("gc", initgc),
    ZK_ENTRY("_warnings", _PyWarnings_Init),
    ZK_ENTRY("_sre", init_sre),
    ZK_ENTRY("_codecs", init_codecs),
    ZK_ENTRY("_weakref", init_weakref),
    ZK_ENTRY("errno", initerrno),
    ZK_ENTRY("_symtable", init_symtable),
    ZK_ENTRY("zelkoros", initzelkoros),
    // filled in below: time, then the extensions
};

}  // extern "C"

namespace {

// The rest of the table, written before the interpreter first reads it.
struct inittab_tail {
    inittab_tail()
    {
        size_t n = BASE_ENTRIES;
        _PyImport_Inittab[n++] = ZK_ENTRY("time", zkqsx_inittime);
        _PyImport_Inittab[n++] = ZK_ENTRY("zipimport", zkqsx_initzipimport);
        for (size_t i = 0; i < zk_extensions.size(); ++i)
            _PyImport_Inittab[n++] = ZK_ENTRY(zk_extensions[i], ext_entries[i]);
        _PyImport_Inittab[n] = {nullptr, nullptr};
    }
} inittab_tail_instance;

}  // namespace

int zkqsx_port_load_extensions()
{
    if (ext_loaded)
        return 0;
    for (size_t i = 0; i < zk_extensions.size(); ++i) {
        char path[512];
        std::snprintf(path, sizeof path, "%s/%s.so", ZK_PY27_EXT_DIR, zk_extensions[i]);
        void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            msg_error_printf(MSG_SM_TESTRUN, 0, "Interpreter extension %s not loaded: %s", zk_extensions[i],
                             dlerror());
            return -1;
        }
        char sym[64];
        std::snprintf(sym, sizeof sym, "init%s", zk_extensions[i]);
        ext_init[i] = reinterpret_cast<init_fn>(dlsym(h, sym));
        if (!ext_init[i]) {
            msg_error_printf(MSG_SM_TESTRUN, 0, "Interpreter extension %s has no %s", zk_extensions[i], sym);
            return -1;
        }
    }
    ext_loaded = true;
    return 0;
}

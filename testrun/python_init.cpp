// Interpreter start-up: the interpreter with its standard output and error
// going to the runtime's output modules, the runtime's built-in modules, the
// library modules every sequence may use, the test library, the registered
// extensions; then the garbage collector off and the names of all modules
// that exist remembered, so that removing a sequence never unloads them.
#include "testrun/python_init.h"

#include <cStringIO.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/archives.h"
#include "testrun/canpkbaselib.h"
#include "testrun/hostcall.h"
#include "testrun/overrun.h"
#include "testrun/rs232lib.h"
#include "testrun/scheduler.h"
#include "testrun/sequence.h"
#include "testrun/stdout.h"
#include "testrun/stimulus.h"
#include "testrun/variables.h"
#include "testrun/watcher.h"
#include "testrun/zkqsx_heap.h"
#include "testrun/datastream.h"

int32_t zkqsx_python_initialized = 0;
PyThreadState *main_thread_state = nullptr;
PyObject *static_modules = nullptr;
zkqsx_extension_table zkqsx_c_extension_init_fcn_table = {nullptr, 0};

extern "C" void initzkqsxsysmodule();  // sysmodule.cpp

namespace {

// Initialises a module of the interpreter's table of built-ins directly.
void init_builtin(const char *name)
{
    PyObject *m = PyImport_ImportModule(name);
    if (!m)
        PyErr_Print();
    Py_XDECREF(m);
}

}  // namespace


int zkqsx_python_add_c_extension_module(zkqsx_extension_init init)
{
    auto &t = zkqsx_c_extension_init_fcn_table;
    auto *grown = static_cast<zkqsx_extension_init *>(
        zkqsx_realloc(t.fcn, sizeof(zkqsx_extension_init) * static_cast<size_t>(t.count + 1)));
    if (!grown)
        return 1;
    grown[t.count] = init;
    t.fcn = grown;
    ++t.count;
    return 0;
}

int zkqsx_python_init_modules()
{
    if (Py_IsInitialized()) {
        zkqsx_vcm_set_ravelin_initialized();
        return 0;
    }
    if (zkqsx_port_load_extensions() != 0)
        msg_error_printf(MSG_SM_TESTRUN, 0, "zkqsx_python_init_modules: interpreter extensions missing");
    Py_NoSiteFlag = 1;
    Py_IgnoreEnvironmentFlag = 1;
    Py_DontWriteBytecodeFlag = 1;
    Py_NoUserSiteDirectory = 1;
    // The interpreter lock first: from the first module body on, the eval
    // loop's periodic ticks are the slice's checks and interrupt points.
    zkqsx_threads_init();
    Py_Initialize();
    zkqsx_import_lock_find();
    // From here the library's module bodies run: the hook's checks are the
    // start-up's interrupt points.
    zkqsx_overrun_hook_install();
    static char arg0[] = "Ravelininterpreter";
    static char *argv[] = {arg0, nullptr};
    PySys_SetArgvEx(1, argv, 0);
    if (zkqsx_overrun_exceptions_init() != 0 || zkqsx_port_builtins_install() != 0 ||
        zkqsx_import_port_install() != 0 || zkqsx_checked_nesting_install() != 0)
        PyErr_Print();

    inithblib_stdout();
    inithblib_stderr();
    // The interpreter's original streams are files of the host (the image's
    // console file, its input): the board has only its console, so the
    // original names are that console too, and there is no input. Their
    // `softspace`, which every print sets, is a name of start-up: a removal
    // puts it back rather than taking it for a sequence's own.
    if (PyRun_SimpleStringFlags("import sys, hblib_stdout, hblib_stderr\n"
                                "sys.stdout = sys.__stdout__ = hblib_stdout\n"
                                "sys.stderr = sys.__stderr__ = hblib_stderr\n"
                                "hblib_stdout.softspace = hblib_stderr.softspace = 0",
                                nullptr) != 0) {
        msg_error_printf(MSG_SM_TESTRUN, 100, "zkqsx_python_init_modules: failed to redirect stdout/stderr");
        return 0;
    }
    for (const char *name : {"stdin", "__stdin__"})
        PySys_SetObject(const_cast<char *>(name), nullptr);
    zkqsx_streams_per_thread_state(PyThreadState_GET());

    init_builtin("_collections");
    inithostcall();
    initscheduler();
    initzkqsxsysmodule();
    for (const char *name : {"math", "binascii", "errno", "itertools", "_heapq", "operator", "_random"})
        init_builtin(name);

    for (const char *name : {"random", "copy", "re", "sets", "pickle", "logging"}) {
        PyObject *m = PyImport_ImportModule(name);
        if (!m) {
            msg_warning_printf(MSG_SM_GENERIC, 0, " unable to get %s in init.\n", name);
            PyErr_Clear();
        }
        Py_XDECREF(m);
    }
    PycStringIO = static_cast<PycStringIO_CAPI *>(PyCapsule_Import(const_cast<char *>("cStringIO.cStringIO_CAPI"), 0));

    initdatastream();
    initrs232lib();
    initstimuluslib();
    initwatcherlib();
    initvariable();
    initcanpkbaselib();

    PyObject *qsxlib = PyImport_ImportModule("qsxlib");
    if (!qsxlib) {
        msg_warning_printf(MSG_SM_GENERIC, 0, " unable to get package qsxlib in init.\n");
        PyErr_Clear();
    }
    Py_XDECREF(qsxlib);

    for (int32_t i = 0; i < zkqsx_c_extension_init_fcn_table.count; ++i)
        zkqsx_c_extension_init_fcn_table.fcn[i]();

    if (PyErr_Occurred())
        PyErr_Print();
    if (PyRun_SimpleStringFlags("import gc\ngc.disable()", nullptr) != 0) {
        msg_error_printf(MSG_SM_TESTRUN, 100, "zkqsx_python_init_modules: failed to disable GC");
        return 0;
    }
    // A reload of a built-in module gives back the copy of its names kept
    // here: the runtime's output, guards and import, not the interpreter's.
    for (const char *name : {"sys", "imp", "__builtin__"}) {
        if (!_PyImport_FixupExtension(const_cast<char *>(name), const_cast<char *>(name))) {
            msg_error_printf(MSG_SM_TESTRUN, 100, "zkqsx_python_init_modules: %s not kept for reloads", name);
            PyErr_Clear();
        }
    }
    zkqsx_keep_native_modules();
    zkqsx_vcm_set_ravelin_initialized();
    return 0;
}

namespace {

// What the runtime relies on of the shared interpreter, as start-up left it:
// the built-in names, the modules that existed then, and the import system's
// lists in sys (their objects and their contents).
PyObject *kept_builtins = nullptr;  // a copy of __builtin__.__dict__
PyObject *kept_modules = nullptr;   // name -> module
PyObject *kept_sys = nullptr;       // name -> (object, copy of its items or None)
const char *const kept_sys_names[] = {"path", "meta_path", "path_hooks", "path_importer_cache"};
uintptr_t kept_fingerprint = 0;
// The names of every module of start-up and of the classes it defines,
// whoever changed them (a change there runs in every later sequence):
// (object, copy of its names) pairs. Not `__builtin__`, kept above, nor
// `__main__`, the host's own namespace for the code it runs.
PyObject *kept_contents = nullptr;
// State of the interpreter itself that a sequence can change through its
// functions and that every later sequence would run with: the recursion
// limit, the default encoding, the codecs' search functions and error
// handlers, and the library's registries and caches whose entries steer
// warnings, pickling, copies and patterns (an entry left there would run a
// removed sequence's code in the next). (container, copy of its items)
// pairs for the containers.
int kept_recursion_limit = 0;
char kept_encoding[32] = "";
PyObject *kept_registries = nullptr;
const struct {
    const char *module, *name, *member;
    bool cache;
} kept_registry_names[] = {
    {"warnings", "filters", nullptr, false},         {"warnings", "onceregistry", nullptr, true},
    {"copy_reg", "dispatch_table", nullptr, false},  {"copy_reg", "_extension_registry", nullptr, false},
    {"copy_reg", "_inverted_registry", nullptr, false}, {"copy_reg", "_extension_cache", nullptr, true},
    {"pickle", "Pickler", "dispatch", false},        {"pickle", "Unpickler", "dispatch", false},
    {"copy", "_copy_dispatch", nullptr, false},      {"copy", "_deepcopy_dispatch", nullptr, false},
    {"re", "_cache", nullptr, true},                 {"re", "_cache_repl", nullptr, true},
    {"fnmatch", "_cache", nullptr, true},            {"linecache", "cache", nullptr, true},
    {"encodings", "_cache", nullptr, true}};

// The collector's settings, as (getter, setter, value, the setter's
// arguments) of `gc`'s own functions: its automatic collection stays off,
// and a sequence's DEBUG_SAVEALL would keep every later sequence's garbage.
PyObject *kept_gc = nullptr;

// The collector's own `collect` and `garbage` list, as start-up found them:
// a sequence may rebind either name, or put anything in sys.modules['gc'],
// and the runtime's collections must neither run its code nor miss what the
// collector parked.
PyObject *kept_gc_collect = nullptr;
PyObject *kept_gc_garbage = nullptr;

// The interpreter's own reference to `__builtin__.__dict__`: looking the
// module up by name takes memory, and the check after every step must work
// with the heap used up to its last byte.
PyObject *builtins_dict() { return PyThreadState_GET()->interp->builtins; }

// Cheap enough for every step: identities and sizes, no hashing.
uintptr_t shared_fingerprint()
{
    uintptr_t f = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyObject *builtins = builtins_dict();
    while (builtins && PyDict_Next(builtins, &pos, &key, &value))
        f = f * 31 + reinterpret_cast<uintptr_t>(key) * 7 + reinterpret_cast<uintptr_t>(value);
    for (const char *name : kept_sys_names) {
        PyObject *o = PySys_GetObject(const_cast<char *>(name));
        f = f * 31 + reinterpret_cast<uintptr_t>(o) + uintptr_t(o && PyList_Check(o) ? PyList_GET_SIZE(o) : 0);
    }
    return f;
}

void keep_names(PyObject *owner, PyObject *names)
{
    PyObject *copy = PyDict_Check(names) ? PyDict_Copy(names) : PyObject_CallMethod(names, const_cast<char *>("copy"), nullptr);
    PyObject *pair = copy && PyDict_Check(copy) ? PyTuple_Pack(2, owner, copy) : nullptr;
    if (pair)
        PyList_Append(kept_contents, pair);
    Py_XDECREF(pair);
    Py_XDECREF(copy);
}

// A list's or dictionary's copy, to be paired with it; a cache's entries
// are put back without telling (using the library fills them).
void keep_items(PyObject *container, bool cache)
{
    PyObject *items = PyList_Check(container)   ? PyList_GetSlice(container, 0, PyList_GET_SIZE(container))
                      : PyDict_Check(container) ? PyDict_Copy(container)
                                                : nullptr;
    PyObject *pair = items ? PyTuple_Pack(3, container, items, cache ? Py_True : Py_False) : nullptr;
    if (pair)
        PyList_Append(kept_registries, pair);
    Py_XDECREF(pair);
    Py_XDECREF(items);
}

void keep_interpreter_state()
{
    kept_recursion_limit = Py_GetRecursionLimit();
    std::snprintf(kept_encoding, sizeof kept_encoding, "%s", PyUnicode_GetDefaultEncoding());
    // Its codec in the kept cache: putting the encoding back looks it up,
    // where no import may run.
    Py_XDECREF(_PyCodec_Lookup(kept_encoding));
    kept_registries = PyList_New(0);
    if (!kept_registries)
        return;
    PyInterpreterState *interp = PyThreadState_GET()->interp;
    for (PyObject *o : {interp->codec_search_path, interp->codec_error_registry})
        if (o)
            keep_items(o, false);
    if (interp->codec_search_cache)
        keep_items(interp->codec_search_cache, true);
    kept_gc = PyList_New(0);
    PyObject *gc = PyDict_GetItemString(kept_modules, "gc");
    kept_gc_garbage = gc ? PyObject_GetAttrString(gc, "garbage") : nullptr;
    if (kept_gc_garbage && !PyList_Check(kept_gc_garbage))
        Py_CLEAR(kept_gc_garbage);
    PyObject *on = gc ? PyObject_CallMethod(gc, const_cast<char *>("isenabled"), nullptr) : nullptr;
    const bool enabled = on == Py_True;
    Py_XDECREF(on);
    const struct {
        const char *getter, *setter;
    } settings[] = {{"isenabled", enabled ? "enable" : "disable"}, {"get_threshold", "set_threshold"},
                    {"get_debug", "set_debug"}};
    for (const auto &g : settings) {
        PyObject *getter = gc ? PyObject_GetAttrString(gc, g.getter) : nullptr;
        PyObject *setter = gc ? PyObject_GetAttrString(gc, g.setter) : nullptr;
        PyObject *value = getter && setter ? PyObject_CallObject(getter, nullptr) : nullptr;
        PyObject *args = !value ? nullptr
                         : PyTuple_Check(value) ? (Py_INCREF(value), value)
                         : PyBool_Check(value)  ? PyTuple_New(0)
                                                : PyTuple_Pack(1, value);
        PyObject *entry = args && kept_gc ? PyTuple_Pack(4, getter, setter, value, args) : nullptr;
        if (entry)
            PyList_Append(kept_gc, entry);
        Py_XDECREF(entry);
        Py_XDECREF(args);
        Py_XDECREF(value);
        Py_XDECREF(setter);
        Py_XDECREF(getter);
    }
    for (const auto &r : kept_registry_names) {
        PyObject *m = PyDict_GetItemString(kept_modules, r.module);
        PyObject *o = m ? PyObject_GetAttrString(m, r.name) : nullptr;
        if (o && r.member)
            Py_SETREF(o, PyObject_GetAttrString(o, r.member));
        if (o)
            keep_items(o, r.cache);
        Py_XDECREF(o);
    }
    PyErr_Clear();
}

// A sequence's gc.collect() takes the runtime's guarded road: the name is
// bound before the module's names are kept (a removal puts it back), and in
// the copy a reload of the module hands out.
void guard_sequence_collections()
{
    static PyMethodDef guarded = {"collect", py_method(zkqsx_guarded_gc_collect),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};
    PyObject *gc = PyDict_GetItemString(kept_modules, "gc");
    kept_gc_collect = gc ? PyObject_GetAttrString(gc, "collect") : nullptr;
    if (!kept_gc_collect) {
        PyErr_Clear();
        return;
    }
    guarded.ml_doc = PyCFunction_Check(kept_gc_collect)
                         ? reinterpret_cast<PyCFunctionObject *>(kept_gc_collect)->m_ml->ml_doc
                         : nullptr;
    PyObject *f = PyCFunction_NewEx(&guarded, nullptr, nullptr);
    if (!f || PyObject_SetAttrString(gc, "collect", f) != 0 ||
        !_PyImport_FixupExtension(const_cast<char *>("gc"), const_cast<char *>("gc")))
        msg_error_printf(MSG_SM_TESTRUN, 100, "zkqsx_python_init_modules: gc.collect not guarded");
    Py_XDECREF(f);
    PyErr_Clear();
}

void keep_shared_state()
{
    if (kept_builtins)
        return;
    kept_builtins = PyDict_Copy(builtins_dict());
    kept_modules = PyDict_New();
    kept_sys = PyDict_New();
    if (!kept_builtins || !kept_modules || !kept_sys) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(PyImport_GetModuleDict(), &pos, &key, &value))
        if (PyString_Check(key) && PyModule_Check(value))
            PyDict_SetItem(kept_modules, key, value);
    for (const char *name : kept_sys_names) {
        PyObject *o = PySys_GetObject(const_cast<char *>(name));
        if (!o)
            continue;
        PyObject *items = PyList_Check(o) ? PyList_GetSlice(o, 0, PyList_GET_SIZE(o)) : nullptr;
        PyObject *pair = Py_BuildValue("(OO)", o, items ? items : Py_None);
        Py_XDECREF(items);
        if (pair)
            PyDict_SetItemString(kept_sys, name, pair);
        Py_XDECREF(pair);
    }
    guard_sequence_collections();
    kept_contents = PyList_New(0);
    pos = 0;
    while (kept_contents && PyDict_Next(kept_modules, &pos, &key, &value)) {
        const char *name = PyString_AS_STRING(key);
        if (std::strcmp(name, "__builtin__") == 0 || std::strcmp(name, "__main__") == 0)
            continue;
        PyObject *names = PyModule_GetDict(value);
        if (!names)
            continue;
        keep_names(value, names);
        Py_ssize_t at = 0;
        PyObject *attr, *cls;
        while (PyDict_Next(names, &at, &attr, &cls)) {
            if (!(PyType_Check(cls) && (reinterpret_cast<PyTypeObject *>(cls)->tp_flags & Py_TPFLAGS_HEAPTYPE)) &&
                !PyClass_Check(cls))
                continue;  // the types of native modules cannot be changed
            PyObject *owner = PyObject_GetAttrString(cls, "__module__");
            PyObject *members = owner && PyString_Check(owner) && std::strcmp(PyString_AS_STRING(owner), name) == 0
                                    ? PyObject_GetAttrString(cls, "__dict__")
                                    : nullptr;
            if (members)
                keep_names(cls, members);
            Py_XDECREF(members);
            Py_XDECREF(owner);
            PyErr_Clear();
        }
    }
    PyErr_Clear();
    keep_interpreter_state();
    kept_fingerprint = shared_fingerprint();
}

// A name bound since start-up that stays: a submodule imported since, which
// its package names as the import made it.
bool is_submodule(PyObject *owner, PyObject *key, PyObject *value)
{
    if (!PyModule_Check(owner) || !PyModule_Check(value) || !PyString_Check(key))
        return false;
    const char *package = PyModule_GetName(owner);
    if (!package) {
        PyErr_Clear();
        return false;
    }
    PyObject *full = PyString_FromFormat("%s.%s", package, PyString_AS_STRING(key));
    const bool imported = full && PyDict_GetItem(PyImport_GetModuleDict(), full) == value;
    Py_XDECREF(full);
    PyErr_Clear();
    return imported;
}

// The dictionary of a module's or class's names (borrowed), null for others.
PyObject *names_of(PyObject *owner)
{
    if (PyModule_Check(owner))
        return PyModule_GetDict(owner);
    if (PyType_Check(owner))
        return reinterpret_cast<PyTypeObject *>(owner)->tp_dict;
    if (PyClass_Check(owner))
        return reinterpret_cast<PyClassObject *>(owner)->cl_dict;
    return nullptr;
}

// Sets a name of a module (its dictionary) or class (through its setattr, so
// that its slots follow); value null deletes it. 0 on success.
int set_name(PyObject *owner, PyObject *names, PyObject *key, PyObject *value)
{
    if (PyModule_Check(owner))
        return value ? PyDict_SetItem(names, key, value) : PyDict_DelItem(names, key);
    return value ? PyObject_SetAttr(owner, key, value) : PyObject_DelAttr(owner, key);
}

// Sets the names of a kept module or class back as they were kept, without
// the names added since. The number of names put back. It allocates nothing
// of its own: it may be what gives the memory back (a sequence that used the
// heap up left its traceback in `sys`).
int put_back_names()
{
    int changes = 0;
    for (Py_ssize_t i = 0; kept_contents && i < PyList_GET_SIZE(kept_contents); ++i) {
        PyObject *owner = PyTuple_GET_ITEM(PyList_GET_ITEM(kept_contents, i), 0);
        PyObject *kept = PyTuple_GET_ITEM(PyList_GET_ITEM(kept_contents, i), 1);
        PyObject *now = names_of(owner);
        if (!now || !PyDict_Check(now))
            continue;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kept, &pos, &key, &value)) {
            if (PyDict_GetItem(now, key) != value && set_name(owner, now, key, value) == 0)
                ++changes;
        }
        // The names added since, a few at a time (a dictionary is not
        // changed while it is walked).
        for (bool more = true; more;) {
            PyObject *added[16];
            int n = 0;
            pos = 0;
            while (n < 16 && PyDict_Next(now, &pos, &key, &value))
                if (!PyDict_GetItem(kept, key) && !is_submodule(owner, key, value)) {
                    Py_INCREF(key);
                    added[n++] = key;
                }
            more = n == 16;
            for (int k = 0; k < n; ++k) {
                if (set_name(owner, now, added[k], nullptr) == 0)
                    ++changes;
                else
                    more = false;  // one that cannot go: no endless walk
                Py_DECREF(added[k]);
            }
        }
        PyErr_Clear();
    }
    return changes;
}

// Puts `kept` back into `now`: changed and missing entries, and (`exact`)
// without the entries added since. The number of entries put back.
int put_back(PyObject *now, PyObject *kept, bool exact)
{
    int changes = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kept, &pos, &key, &value)) {
        if (PyDict_GetItem(now, key) != value) {
            PyDict_SetItem(now, key, value);
            ++changes;
        }
    }
    if (exact) {
        PyObject *keys = PyDict_Keys(now);
        for (Py_ssize_t i = 0; keys && i < PyList_GET_SIZE(keys); ++i) {
            if (!PyDict_GetItem(kept, PyList_GET_ITEM(keys, i))) {
                PyDict_DelItem(now, PyList_GET_ITEM(keys, i));
                ++changes;
            }
        }
        Py_XDECREF(keys);
    }
    PyErr_Clear();
    return changes;
}

// True when `now` holds the very objects of `kept` (identities: comparing
// values could run a sequence's own code).
bool same_items(PyObject *now, PyObject *kept)
{
    if (PyList_Check(now)) {
        if (PyList_GET_SIZE(now) != PyList_GET_SIZE(kept))
            return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(now); ++i)
            if (PyList_GET_ITEM(now, i) != PyList_GET_ITEM(kept, i))
                return false;
        return true;
    }
    if (PyDict_Size(now) != PyDict_Size(kept))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kept, &pos, &key, &value))
        if (PyDict_GetItem(now, key) != value)
            return false;
    return true;
}

int put_back_interpreter_state()
{
    int changes = 0;
    for (Py_ssize_t i = 0; kept_registries && i < PyList_GET_SIZE(kept_registries); ++i) {
        PyObject *now = PyTuple_GET_ITEM(PyList_GET_ITEM(kept_registries, i), 0);
        PyObject *kept = PyTuple_GET_ITEM(PyList_GET_ITEM(kept_registries, i), 1);
        if (same_items(now, kept))
            continue;
        changes += PyTuple_GET_ITEM(PyList_GET_ITEM(kept_registries, i), 2) == Py_True ? 0 : 1;
        if (PyList_Check(now)) {
            PyList_SetSlice(now, 0, PyList_GET_SIZE(now), kept);
        } else {
            PyDict_Clear(now);
            PyDict_Update(now, kept);
        }
    }
    for (Py_ssize_t i = 0; kept_gc && i < PyList_GET_SIZE(kept_gc); ++i) {
        PyObject *entry = PyList_GET_ITEM(kept_gc, i);
        PyObject *now = PyObject_CallObject(PyTuple_GET_ITEM(entry, 0), nullptr);
        if (now && PyObject_RichCompareBool(now, PyTuple_GET_ITEM(entry, 2), Py_EQ) == 0) {
            PyObject *done = PyObject_Call(PyTuple_GET_ITEM(entry, 1), PyTuple_GET_ITEM(entry, 3), nullptr);
            changes += done ? 1 : 0;
            Py_XDECREF(done);
        }
        Py_XDECREF(now);
    }
    if (kept_recursion_limit > 0 && Py_GetRecursionLimit() != kept_recursion_limit) {
        Py_SetRecursionLimit(kept_recursion_limit);
        ++changes;
    }
    // After the search functions: setting it looks its codec up.
    if (kept_encoding[0] && std::strcmp(PyUnicode_GetDefaultEncoding(), kept_encoding) != 0 &&
        PyUnicode_SetDefaultEncoding(kept_encoding) == 0)
        ++changes;
    PyErr_Clear();
    return changes;
}

}  // namespace

PyObject *zkqsx_gc_collect() { return kept_gc_collect; }
PyObject *zkqsx_gc_garbage() { return kept_gc_garbage; }

bool zkqsx_shared_state_changed() { return kept_builtins && shared_fingerprint() != kept_fingerprint; }

int zkqsx_shared_state_restore(bool builtins_and_sys)
{
    if (!kept_builtins || !kept_modules || !kept_sys)
        return 0;
    // What is put back may drop the last reference to a sequence's object.
    zkqsx_sequence_code bounded;
    // The modules of start-up are the runtime's whoever replaced them.
    int changes = put_back(PyImport_GetModuleDict(), kept_modules, false) + put_back_names();
    changes += put_back_interpreter_state();
    if (!builtins_and_sys)
        return changes;
    changes += put_back(builtins_dict(), kept_builtins, true);
    Py_ssize_t pos = 0;
    PyObject *key, *pair;
    while (PyDict_Next(kept_sys, &pos, &key, &pair)) {
        PyObject *o = PyTuple_GET_ITEM(pair, 0), *items = PyTuple_GET_ITEM(pair, 1);
        char *name = PyString_AsString(key);
        if (PySys_GetObject(name) != o) {
            PySys_SetObject(name, o);
            ++changes;
        }
        if (items != Py_None) {
            int same = PyObject_RichCompareBool(o, items, Py_EQ);
            if (same != 1) {
                PyList_SetSlice(o, 0, PyList_GET_SIZE(o), items);
                ++changes;
            }
        }
    }
    PyErr_Clear();
    return changes;
}

void zkqsx_python_freeze_modules()
{
    if (static_modules)
        return;
    static_modules = PyList_New(0);
    if (!static_modules) {
        PyErr_Clear();
        msg_error_printf(MSG_SM_TESTRUN, 0, "Error in zkqsx_python_freeze_modules: No memory available");
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(PyImport_GetModuleDict(), &pos, &key, &value))
        if (PyString_Check(key) && PyModule_Check(value))
            PyList_Append(static_modules, key);
    keep_shared_state();
}

void zkqsx_python_init()
{
    // Long, and the model may run meanwhile: its timer task must come in (it
    // runs no Python code before the interpreter is marked initialised).
    zkqsx_background_section points;
    zkqsx_create_sequence_coros();
    zkqsx_python_init_modules();
    main_thread_state = PyThreadState_Get();
    zkqsx_python_freeze_modules();
    // What start-up made is old: the collections beside running sequences
    // walk only what sequences made since.
    PyGC_Collect();
    PyTestOverrun_Setup(0, 0.0);
    zkqsx_python_initialized = 1;
}

void zkqsx_python_deinit()
{
    PyTestOverrun_Setup(0, 0.0);
    Py_CLEAR(static_modules);
    Py_Finalize();
    zkqsx_vcm_set_ravelin_uninitialized();
    zkqsx_python_initialized = 0;
}

void zkqsx_python_exec(const char *image, int32_t length)
{
    if (!Py_IsInitialized()) {
        msg_error_printf(MSG_SM_TESTRUN, 101, "zkqsx_python_exec: Ravelin interpreter not initialized.");
        return;
    }
    if (PyRun_ByteCode(image, length) != 0)
        msg_error_printf(MSG_SM_TESTRUN, 102, "zkqsx_python_exec: Execution of byte code failed.");
}

// The interpreter's platform services on the board: platform name, module
// path, the OS module `zelkoros`, the refusals of what the board cannot do,
// fatal errors, and the object allocator on the runtime heap.
#include "testrun/pyport.h"

#include <cerrno>

#include <cstdio>
#include <cstdint>
#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/exit.h"
#include "testrun/overrun.h"
#include "testrun/zkqsx_heap.h"

namespace {
// What a host shell reports for a program ended by abort.
constexpr int ZKQSX_ABORT_STATUS = 134;
}  // namespace

extern "C" {

// ---- names and paths: no file system, the modules come from the two memory
// archives only ----
const char *Py_GetPlatform() { return ZKQSX_PLATFORM; }
char *Py_GetPath() { return const_cast<char *>(ZKQSX_MODULE_PATH); }
char *Py_GetPrefix() { return const_cast<char *>(""); }
char *Py_GetExecPrefix() { return const_cast<char *>(""); }
char *Py_GetProgramFullPath() { return const_cast<char *>(""); }

// ---- no entropy source: the hash secret stays zero and urandom refuses ----
int _PyOS_URandom(void *, Py_ssize_t size)
{
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "negative argument not allowed");
        return -1;
    }
    if (size == 0)
        return 0;
    PyErr_SetString(PyExc_ValueError, "file access not supported on legacy platforms");
    return -1;
}
void _PyRandom_Init() {}
void _PyRandom_Fini() {}

// ---- no signals, so no keyboard interrupt ----
void PyOS_InitInterrupts() {}
void PyOS_FiniInterrupts() {}
int PyOS_InterruptOccurred() { return 0; }

// ---- fatal errors also reach the host's message list ----
void zkqsx_crt_abort() { board::board_exit(ZKQSX_ABORT_STATUS); }

void Py_FatalError(const char *text)
{
    std::fprintf(stderr, "Fatal Python error: %s\n", text);
    std::fflush(stderr);
    msg_warning_printf(MSG_SM_TESTRUN, 0, "Fatal Python error: %s", text);
    zkqsx_crt_abort();
}

// A SystemExit that reaches the interpreter's error printer (a runtime
// helper printing a sequence's error) would end the process with the board
// in it: the runtime refuses, the printer has cleared the error already.
void Py_Exit(int status)
{
    msg_warning_printf(MSG_SM_TESTRUN, 0, "SystemExit(%d) ignored: Python code cannot end the test runtime", status);
}

}  // extern "C"

namespace {

// Past the board's memory, the blocks of freed ints and floats that the
// interpreter keeps for reuse (and never gives back by itself) go back to the
// heap, and the request is tried once more: memory a sequence let go of
// serves the next request, whatever its kind. Freeing those blocks allocates
// nothing.
template <typename Alloc>
void *or_after_reclaim(Alloc alloc)
{
    if (void *p = alloc())
        return p;
    PyInt_ClearFreeList();
    PyFloat_ClearFreeList();
    return alloc();
}

}  // namespace

extern "C" {

// ---- objects live on the runtime heap; there is no small-object pool ----
void *PyObject_Malloc(size_t n)
{
    if (zkqsx_large_allocation_refused(n, true))
        return nullptr;
    return or_after_reclaim([n] { return zkqsx_malloc(n ? n : 1); });
}
void *PyObject_Realloc(void *p, size_t n)
{
    if (zkqsx_large_allocation_refused(n, false))
        return nullptr;
    return or_after_reclaim([p, n] { return zkqsx_realloc(p, n ? n : 1); });
}
void PyObject_Free(void *p) { zkqsx_free(p); }

// ---- and so does every other allocation of the interpreter ----
// Its PyMem_ family and its objects' own buffers (list items, int blocks,
// dictionary tables) call the C library's heap: the build gives those calls
// these names (python27_port.objcopy), and the extension modules' calls the
// short ones below (tools/ext_heap_bind.py), so that sequence code never
// takes memory the board does not have. A size of 0 is one byte, as the
// interpreter's own PyMem_MALLOC asks for; a block the C library handed out
// (strdup) is not ours, and the board heap leaves it alone when freed.
void *zkqsx_crt_malloc(size_t n) { return PyObject_Malloc(n); }
void *zkqsx_crt_calloc(size_t count, size_t n)
{
    if (n && zkqsx_large_allocation_refused(count <= SIZE_MAX / n ? count * n : SIZE_MAX, true))
        return nullptr;
    return or_after_reclaim([count, n] { return count && n ? zkqsx_calloc(count, n) : zkqsx_calloc(1, 1); });
}
void *zkqsx_crt_realloc(void *p, size_t n) { return PyObject_Realloc(p, n); }
void zkqsx_crt_free(void *p) { zkqsx_free(p); }
void *zmallo(size_t n) __attribute__((alias("zkqsx_crt_malloc")));
void *zcallo(size_t count, size_t n) __attribute__((alias("zkqsx_crt_calloc")));
void *zreallo(void *p, size_t n) __attribute__((alias("zkqsx_crt_realloc")));
void zfre(void *p) __attribute__((alias("zkqsx_crt_free")));

}  // extern "C"

// ---- zelkoros: the OS module of the board, nothing but its error ----
void initzelkoros()
{
    PyObject *m = Py_InitModule3("zelkoros", nullptr, nullptr);
    if (!m)
        return;
    Py_INCREF(PyExc_OSError);
    PyModule_AddObject(m, "error", PyExc_OSError);
}

namespace {

PyObject *builtin_execfile(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_IOError, "Function 'execfile' not supported on realtime hardware.");
    return nullptr;
}

PyMethodDef execfile_def = {"execfile", builtin_execfile, METH_VARARGS, nullptr};

// The board has no file system: opening a file fails as its C library's open
// does there, whatever the name (open(), file(), and what is built on them).
int file_init_without_file_system(PyObject *, PyObject *args, PyObject *)
{
    PyObject *name = args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : Py_None;
    errno = ENOENT;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, name);
    return -1;
}

// file.__init__ called by name, and the slot of every subclass, come here too.
PyObject *file_init_method(PyObject *self, PyObject *args, PyObject *kwds)
{
    file_init_without_file_system(self, args, kwds);
    return nullptr;
}

PyMethodDef file_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(file_init_method)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

int file_open_refuse()
{
    PyFile_Type.tp_init = file_init_without_file_system;
    PyObject *init = PyDescr_NewMethod(&PyFile_Type, &file_init_def);
    const int rc = init ? PyDict_SetItemString(PyFile_Type.tp_dict, "__init__", init) : -1;
    Py_XDECREF(init);
    PyType_Modified(&PyFile_Type);
    return rc;
}

}  // namespace

int zkqsx_port_builtins_install()
{
    PyObject *builtins = PyImport_AddModule("__builtin__");  // borrowed
    if (!builtins)
        return -1;
    PyObject *fn = PyCFunction_NewEx(&execfile_def, nullptr, nullptr);
    if (!fn)
        return -1;
    int rc = PyModule_AddObject(builtins, "execfile", fn);
    return rc == 0 ? file_open_refuse() : rc;
}

// ---- the runtime's exception classes: sealed ----
namespace {

constexpr int MAX_SEALED = 32;
PyObject *sealed[MAX_SEALED];
int sealed_count = 0;

int sealed_setattro(PyObject *type, PyObject *name, PyObject *value)
{
    for (int i = 0; i < sealed_count; ++i)
        if (sealed[i] == type) {
            PyErr_Format(PyExc_TypeError, "can't set attributes of the runtime's class '%s'",
                         reinterpret_cast<PyTypeObject *>(type)->tp_name);
            return -1;
        }
    return PyType_Type.tp_setattro(type, name, value);
}

PyTypeObject sealed_type{};

}  // namespace

PyObject *zkqsx_new_error(const char *qualified, PyObject *base, PyObject *dict)
{
    const char *dot = std::strrchr(qualified, '.');
    if (!dot || sealed_count == MAX_SEALED) {
        PyErr_SetString(PyExc_SystemError, "zkqsx_new_error: name must be module.class, and few enough");
        return nullptr;
    }
    if (!sealed_type.tp_base) {
        Py_TYPE(&sealed_type) = &PyType_Type;
        sealed_type.tp_name = "zkqsx.errortype";
        sealed_type.tp_base = &PyType_Type;
        sealed_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        sealed_type.tp_setattro = sealed_setattro;
        if (PyType_Ready(&sealed_type) != 0) {
            sealed_type.tp_base = nullptr;
            return nullptr;
        }
    }
    PyObject *d = dict ? PyDict_Copy(dict) : PyDict_New();
    PyObject *module = PyString_FromStringAndSize(qualified, dot - qualified);
    PyObject *bases = PyTuple_Pack(1, base ? base : PyExc_Exception);
    PyObject *cls = nullptr;
    if (d && module && bases && (PyDict_GetItemString(d, "__module__") || PyDict_SetItemString(d, "__module__", module) == 0))
        cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&sealed_type), const_cast<char *>("sOO"), dot + 1,
                                    bases, d);
    Py_XDECREF(d);
    Py_XDECREF(module);
    Py_XDECREF(bases);
    if (cls)
        sealed[sealed_count++] = cls;
    return cls;
}

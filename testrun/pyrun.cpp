// Running a compiled module image held in memory (the bytes of a .pyc file:
// magic, modification time, marshalled code) in `__main__`, as CPython runs a
// compiled file.
#include "testrun/pyport.h"

#include <marshal.h>

#include <cstdint>

#include "testrun/marshal_port.h"

namespace {

enum : int32_t { PYC_HEADER = 8 };

}  // namespace

PyObject *run_pyc_code(const char *image, int32_t length, PyObject *globals, PyObject *locals,
                       PyCompilerFlags *flags)
{
    // The magic is compared as one little-endian word; an image too short to
    // hold it, or the header, never gets read past its end.
    if (!image || length < 4) {
        PyErr_SetString(PyExc_RuntimeError, "Bad magic number in .pyc file");
        return nullptr;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(image);
    long magic = static_cast<long>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    if (magic != PyImport_GetMagicNumber()) {
        PyErr_SetString(PyExc_RuntimeError, "Bad magic number in .pyc file");
        return nullptr;
    }
    PyObject *v = nullptr;
    if (length > PYC_HEADER)
        v = zkqsx_marshal_loads(image + PYC_HEADER, length - PYC_HEADER);
    if (!v || !PyCode_Check(v)) {
        Py_XDECREF(v);
        // The unmarshal error (if any) gives way to the image's own.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Bad code object in .pyc file");
        return nullptr;
    }
    auto *co = reinterpret_cast<PyCodeObject *>(v);
    PyObject *result = PyEval_EvalCode(co, globals, locals);
    if (result && flags)
        flags->cf_flags |= (co->co_flags & PyCF_MASK);
    Py_DECREF(co);
    return result;
}

int PyRun_ByteCode(const char *image, int32_t length)
{
    PyObject *m = PyImport_AddModule("__main__");  // borrowed
    if (!m)
        return -1;
    PyObject *d = PyModule_GetDict(m);
    PyObject *v = run_pyc_code(image, length, d, d, nullptr);
    if (!v) {
        PyErr_Print();
        return -1;
    }
    Py_DECREF(v);
    if (Py_FlushLine())
        PyErr_Clear();
    return 0;
}

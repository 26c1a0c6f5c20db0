// cPickle on the board: pickles carry plain module names. The unpickler finds
// a class in the module registered under the plain name or, for the current
// sequence, under its per-sequence name, and never imports a module. The
// pickler cannot be reached inside cPickle: its Pickler, dump and dumps are
// the stand-ins of zkqsx_pickler (the library's pickler, same stream).
#include "testrun/pyport.h"

#include "testrun/archives.h"
#include "testrun/sequence.h"

namespace {

// Both are owned references, null until zkqsx_cpickle_adapt fills them. The unpickler has to be
// the library's own constructor, because port_unpickler calls it under the same public name it
// replaces.
PyObject *stock_unpickler = nullptr;
PyObject *unpickling_error = nullptr;

// The unpickler calls this for a class or function named in the stream. A stream naming module
// "foo" and class "Bar" tries the module table's "foo" first, then "foo" under the name built from
// the current sequence's number, so a plain name wins when both exist. The result is a new
// reference.
PyObject *find_class(PyObject *, PyObject *args)
{
    char *module_name;
    PyObject *class_name;
    if (!PyArg_ParseTuple(args, "sS:find_global", &module_name, &class_name))
        return nullptr;
    PyObject *modules = PyImport_GetModuleDict();
    // A miss gives null without setting an exception, so the second lookup starts with no error
    // pending. The module found is borrowed and must not be released here.
    PyObject *module = PyDict_GetItemString(modules, module_name);
    if (!module && current_sequence) {
        char name[256];
        zkqsx_sequence_module_name(name, module_name, current_sequence->number);
        module = PyDict_GetItemString(modules, name);
    }
    if (!module) {
        PyErr_SetString(unpickling_error, " cannot import class defintion at real-time. Please add corresponding "
                                          "import statement to initialization phase. ");
        return nullptr;
    }
    // A module that lacks the name ends in AttributeError, not UnpicklingError.
    return PyObject_GetAttr(module, class_name);
}

// Function objects keep a pointer to this definition, so it needs static lifetime.
PyMethodDef find_class_def = {"find_global", find_class, METH_VARARGS, nullptr};

// Builds the library's unpickler from the caller's arguments unchanged, then hooks find_class into
// that one object.
PyObject *port_unpickler(PyObject *, PyObject *args)
{
    PyObject *u = PyObject_Call(stock_unpickler, args, nullptr);
    if (!u)
        return nullptr;
    PyObject *fn = PyCFunction_NewEx(&find_class_def, nullptr, nullptr);
    if (!fn || PyObject_SetAttrString(u, "find_global", fn) != 0) {
        Py_XDECREF(fn);
        Py_DECREF(u);
        return nullptr;
    }
    // The unpickler holds its own reference by now.
    Py_DECREF(fn);
    return u;
}

// Each step runs only if the one before succeeded, so the first exception stays set and a single
// path releases everything.
PyObject *load_with(PyObject *file)
{
    PyObject *args = Py_BuildValue("(O)", file);
    PyObject *u = args ? port_unpickler(nullptr, args) : nullptr;
    Py_XDECREF(args);
    PyObject *r = u ? PyObject_CallMethod(u, const_cast<char *>("load"), nullptr) : nullptr;
    Py_XDECREF(u);
    return r;
}

PyObject *port_load(PyObject *, PyObject *args)
{
    PyObject *file;
    if (!PyArg_ParseTuple(args, "O:load", &file))
        return nullptr;
    return load_with(file);
}

// Accepts only a byte string and wraps it as a file, so it shares load_with and its class lookup.
PyObject *port_loads(PyObject *, PyObject *args)
{
    PyObject *data;
    if (!PyArg_ParseTuple(args, "S:loads", &data))
        return nullptr;
    PyObject *cstringio = PyImport_ImportModule("cStringIO");
    PyObject *file = cstringio ? PyObject_CallMethod(cstringio, const_cast<char *>("StringIO"),
                                                     const_cast<char *>("O"), data)
                               : nullptr;
    Py_XDECREF(cstringio);
    PyObject *r = file ? load_with(file) : nullptr;
    Py_XDECREF(file);
    return r;
}

// The pickling side, from the stand-in module (imported on first use).
PyObject *stand_in(const char *name, PyObject *args, PyObject *kwds)
{
    PyObject *m = PyImport_ImportModule("zkqsx_pickler");
    PyObject *fn = m ? PyObject_GetAttrString(m, name) : nullptr;
    Py_XDECREF(m);
    PyObject *r = fn ? PyObject_Call(fn, args, kwds) : nullptr;
    Py_XDECREF(fn);
    return r;
}
// The keyword dictionary is null when the caller gave none, which PyObject_Call accepts.
PyObject *port_pickler(PyObject *, PyObject *a, PyObject *k) { return stand_in("Pickler", a, k); }
PyObject *port_dump(PyObject *, PyObject *a, PyObject *k) { return stand_in("dump", a, k); }
PyObject *port_dumps(PyObject *, PyObject *a, PyObject *k) { return stand_in("dumps", a, k); }

PyMethodDef port_defs[] = {
    {"Unpickler", port_unpickler, METH_VARARGS, nullptr},
    {"load", port_load, METH_VARARGS, nullptr},
    {"loads", port_loads, METH_VARARGS, nullptr},
    {"Pickler", py_method(port_pickler), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"dump", py_method(port_dump), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"dumps", py_method(port_dumps), METH_VARARGS | METH_KEYWORDS, nullptr},
};

}  // namespace

// Has to run right after the module's own init: on an already adapted module it would store
// port_unpickler as the library's constructor, which would then call itself. Failures show only as
// the pending Python exception.
void zkqsx_cpickle_adapt()
{
    PyObject *m = PyDict_GetItemString(PyImport_GetModuleDict(), "cPickle");  // borrowed
    if (!m)
        return;
    Py_XSETREF(stock_unpickler, PyObject_GetAttrString(m, "Unpickler"));
    Py_XSETREF(unpickling_error, PyObject_GetAttrString(m, "UnpicklingError"));
    if (!stock_unpickler || !unpickling_error)
        return;
    // Taken by reference so that each function points into the static table, not at a loop copy.
    for (auto &def : port_defs) {
        PyObject *fn = PyCFunction_NewEx(&def, nullptr, nullptr);
        if (!fn || PyObject_SetAttrString(m, def.ml_name, fn) != 0) {
            Py_XDECREF(fn);
            return;
        }
        Py_DECREF(fn);
    }
}

// The variable manager: the one process-wide manager the runtime's modules
// share, and the `variablemanager` module that offers the same lookups to
// sequences.
#include <cstring>

#include "testrun/varmanager_internal.h"

// Puts one shared manager object behind Python calls. zkqsx_get_variablemanager creates and loads
// that object on first use; the module's functions forward to the type's methods with it and raise
// an error while it does not exist. Lookups from both the methods and the module functions go
// through zkqsx_get_variable_info, which adds an address check and the A2L flags to the path
// search. Results travel back in a zkqsx_variable_info plus optional Python objects, which the
// methods pack into tuples, lists or dictionaries. Once the shared manager exists,
// zkqsx_variablemanager_accept_description refuses a new description.
PyObject *zkqsx_VariableManagerError = nullptr;

namespace {

// Owns the reference from creation; callers of zkqsx_get_variablemanager() receive an additional
// one.
zkqsx_variablemanager *variableManager = nullptr;

PyObject *word_object(uint32_t w)
{
    // Where long has 32 bits, a word such as 0xFFFFFFFF would reach Python as -1 through PyInt, so
    // words with the top bit set become Python longs.
    return (w & 0x80000000u) ? PyLong_FromUnsignedLong(w) : PyInt_FromLong(static_cast<long>(w));
}

int vm_init(PyObject *self, PyObject *args, PyObject *)
{
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return -1;
    // The loader reports success as non-zero, while tp_init wants 0 for success and -1 with an
    // exception for failure.
    if (!zkqsx_variablemanager_init(reinterpret_cast<zkqsx_variablemanager *>(self), name)) {
        zud_set_error(varmgr_error(), "The variable description could not be loaded. (%s)", name);
        return -1;
    }
    return 0;
}

PyObject *vm_GetVariableInfo(PyObject *self, PyObject *args)
{
    const char *path;
    unsigned int errors = 0;
    if (!PyArg_ParseTuple(args, "s|I", &path, &errors))
        return nullptr;
    zkqsx_variable_info info;
    // Words that a failed lookup leaves unwritten keep the recognisable value 0x7F7F7F7F, which is
    // what the caller gets when it did not ask for errors.
    std::memset(&info, 0x7F, sizeof info);
    // Mode 3 differs from 1 (disabled), so the lookup refuses a variable whose conversion is
    // unsupported when the description has a conversion section.
    info.scalingMode = 3;
    PyObject *dims = nullptr, *conv = nullptr;
    const int r = zkqsx_get_variable_info(reinterpret_cast<zkqsx_variablemanager *>(self), path, 0, &info, &dims,
                                          nullptr, &conv);
    // Without the errors argument a miss is no exception: the error is dropped and the tuple below
    // is still built.
    if (errors == 0)
        PyErr_Clear();
    else if (r < 0) {
        if (!PyErr_Occurred())
            zud_set_error(varmgr_error(), "Error during search for variable '%s'.", path);
        Py_XDECREF(dims);
        Py_XDECREF(conv);
        return nullptr;
    }
    if (!dims)
        dims = Py_BuildValue("[iiii]", 0, 0, 0, 0);
    // The lookup leaves conv null for the identity, so null becomes m = 1 and b = 0 here.
    if (!conv)
        conv = Py_BuildValue("(dd)", 1.0, 0.0);
    // The N codes hand over the references, so dims and conv must not be released afterwards.
    PyObject *t = Py_BuildValue("(NNNNNN)", word_object(info.dataType), word_object(info.address),
                                word_object(info.offset), word_object(info.flags), dims, conv);
    return t;
}

PyObject *vm_GetSamplingPeriods(PyObject *o, PyObject *)
{
    auto *self = reinterpret_cast<zkqsx_variablemanager *>(o);
    // The version is printed byte by byte from the top: 0x01010002 reads 1.1.0.2.
    if (!self->samplingPeriods) {
        const uint32_t v = static_cast<uint32_t>(self->version);
        zud_set_error(varmgr_error(),
                      "Error. The sampling period information is available from ZUD file version 1.1.0.2 (current "
                      "version: %i.%i.%i.%i).",
                      int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF));
        return nullptr;
    }
    PyObject *d = PyDict_New();
    if (!d)
        return nullptr;
    // A record has 16 bytes: name offset, an integer, then a big-endian double. A trailing partial
    // record is ignored: with 40 bytes the loop reads at 0 and 16 and stops at 32.
    for (uint32_t off = 0; off + 16 <= self->samplingPeriodsSize; off += 16) {
        const uint8_t *r = self->samplingPeriods + off;
        self->filePointer = const_cast<uint8_t *>(r + 16);
        const uint32_t name_off = load_be32(r);
        if (!self->nameArray || name_off >= self->nameArraySize ||
            !std::memchr(self->nameArray + name_off, 0, self->nameArraySize - name_off))
            continue;  // a record whose name lies outside the names is skipped
        const uint64_t bits = load_be64(r + 8);
        double period;
        std::memcpy(&period, &bits, 8);
        PyObject *v = Py_BuildValue("(id)", static_cast<int>(load_be32(r + 4)), period);
        if (!v || PyDict_SetItemString(d, reinterpret_cast<const char *>(self->nameArray + name_off), v) != 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        // The dictionary holds its own reference to the tuple. A repeated name replaces the
        // earlier entry.
        Py_DECREF(v);
    }
    if (PyDict_Size(d) == 0) {
        Py_DECREF(d);
        zud_set_error(varmgr_error(), "Error. No sampling periods found.");
        return nullptr;
    }
    return d;
}

PyObject *vm_GetNodeSubElements(PyObject *self, PyObject *args)
{
    const char *path;
    int flag;
    if (!PyArg_ParseTuple(args, "si", &path, &flag)) {
        PyErr_Clear();
        zud_set_error(varmgr_error(),
                      "Invalid value '0' of function parameter 'FlagForGroupsOrElements', value must be '%x' or '%x'.",
                      unsigned(ZUD_LIST_GROUPS), unsigned(ZUD_LIST_ELEMENTS));
        return nullptr;
    }
    zkqsx_variable_info info;
    std::memset(&info, 0x7F, sizeof info);
    info.scalingMode = 3;
    PyObject *children = nullptr, *conv = nullptr;
    // A flag without either bit still lists (nothing): the lookup lists for any non-zero flag.
    const int listing = flag ? flag : 0;
    // dims has to be null here, because the lookup rejects a listing call that passes it.
    const int r = zkqsx_get_variable_info(reinterpret_cast<zkqsx_variablemanager *>(self), path, listing, &info,
                                          nullptr, &children, &conv);
    Py_XDECREF(conv);
    if (r < 0) {
        Py_XDECREF(children);
        if (!PyErr_Occurred())
            zud_set_error(varmgr_error(), "Path name '%s' is not a path to a TRC node.", path);
        return nullptr;
    }
    // Flag 0 turns the call into a plain variable lookup, which can succeed without producing a
    // list.
    if (!children) {
        zud_set_error(varmgr_error(), "Path name '%s' is not a path to a TRC node.", path);
        return nullptr;
    }
    return children;
}

PyObject *vm_CloseFile(PyObject *self, PyObject *)
{
    return zkqsx_trc_file_close(reinterpret_cast<zkqsx_variablemanager *>(self));
}

PyMethodDef vm_methods[] = {
    {"GetVariableInfo", vm_GetVariableInfo, METH_VARARGS, nullptr},
    {"GetSamplingPeriods", vm_GetSamplingPeriods, METH_NOARGS, nullptr},
    {"GetNodeSubElements", vm_GetNodeSubElements, METH_VARARGS, nullptr},
    {"CloseFile", vm_CloseFile, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The module's functions: the type's methods on the process-wide manager.
PyObject *module_call(PyObject *(*fn)(PyObject *, PyObject *), PyObject *args)
{
    if (!variableManager) {
        zud_set_error(varmgr_error(), "ZKQSX_VariableManager is not available. Please check log for further information.");
        return nullptr;
    }
    return fn(reinterpret_cast<PyObject *>(variableManager), args);
}
PyObject *mod_GetVariableInfo(PyObject *, PyObject *a) { return module_call(vm_GetVariableInfo, a); }
PyObject *mod_GetSamplingPeriods(PyObject *, PyObject *a) { return module_call(vm_GetSamplingPeriods, a); }
PyObject *mod_GetNodeSubElements(PyObject *, PyObject *a) { return module_call(vm_GetNodeSubElements, a); }
PyObject *mod_CloseFile(PyObject *, PyObject *a) { return module_call(vm_CloseFile, a); }

PyMethodDef module_methods[] = {
    {"GetVariableInfo", mod_GetVariableInfo, METH_VARARGS, nullptr},
    {"GetSamplingPeriods", mod_GetSamplingPeriods, METH_NOARGS, nullptr},
    {"GetNodeSubElements", mod_GetNodeSubElements, METH_VARARGS, nullptr},
    {"CloseFile", mod_CloseFile, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject zkqsx_variablemanager_Type{};

namespace {
struct type_setup {
    // Runs during static initialisation and fills only the slots used here; PyType_Ready must
    // still complete the type before an object is made.
    type_setup()
    {
        auto &t = zkqsx_variablemanager_Type;
        Py_REFCNT(&t) = 1;
        t.tp_name = "variablemanager.VariableManager";
        t.tp_basicsize = sizeof(zkqsx_variablemanager);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_methods = vm_methods;
        t.tp_init = vm_init;
        t.tp_new = PyType_GenericNew;
    }
} type_setup_instance;
}  // namespace

int zkqsx_get_variable_info(zkqsx_variablemanager *self, const char *path, int listing, zkqsx_variable_info *info,
                            PyObject **dims, PyObject **children, PyObject **conversion)
{
    if (!self)
        return -1;
    int r = zkqsx_get_variable_info_internal(self, path, listing, info, dims, children, conversion);
    // The address is checked on plain lookups only, since a listing fills in no address. dims and
    // conversion are cleared so that the caller is not left with objects from a failed call.
    if (r == 0 && !listing && info->address == INVALID_OFFSET_VALUE) {
        if (dims)
            Py_CLEAR(*dims);
        if (conversion)
            Py_CLEAR(*conversion);
        zud_set_error(varmgr_error(),
                      "ZKQSX_VariableManager: TRC path <%s> has an invalid address. Please check the TRC/MAP file.",
                      path);
        r = -1;
    }
    // This also runs after a failed lookup and after a listing, so info must point to a valid
    // structure in those cases too.
    if (zkqsx_variablemanager_isA2L())
        info->flags = 4;
    return r;
}

zkqsx_variablemanager *zkqsx_get_variablemanager()
{
    if (!variableManager) {
        if (PyType_Ready(&zkqsx_variablemanager_Type) < 0)
            return nullptr;
        auto *m = PyObject_New(zkqsx_variablemanager, &zkqsx_variablemanager_Type);
        if (!m)
            return nullptr;
        // PyObject_New sets up only the object head. The remaining fields must be zeroed before
        // the loader sees them, while the reference count and type in front stay untouched.
        std::memset(reinterpret_cast<char *>(m) + sizeof(PyObject), 0, sizeof(zkqsx_variablemanager) - sizeof(PyObject));
        // A manager that fails to load is not stored, so the next call starts again from the
        // beginning.
        if (!zkqsx_variablemanager_init(m, nullptr)) {
            Py_DECREF(m);
            return nullptr;
        }
        variableManager = m;
    }
    Py_INCREF(variableManager);
    return variableManager;
}

// Returns a borrowed pointer, or null while no manager exists; unlike zkqsx_get_variablemanager()
// it creates nothing.
zkqsx_variablemanager *zkqsx_variablemanager_trc_file_open_free() { return variableManager; }

int zkqsx_variablemanager_isA2L() { return variableManager && variableManager->descriptionType == 1 ? 1 : 0; }

PyObject *zkqsx_variablemanager_get_trc_file_name()
{
    if (!variableManager)
        Py_RETURN_NONE;
    return PyString_FromString(variableManager->fileName);
}

int zkqsx_variablemanager_accept_description()
{
    // The check comes first so that a refused description leaves the conversion flags as they are
    // for the manager in use.
    if (variableManager)
        return -1;
    zkqsx_zud_header_converted = 0;
    zkqsx_zud_sections_converted = 0;
    return 0;
}

void initvariablemanager()
{
    if (PyType_Ready(&zkqsx_variablemanager_Type) < 0) {
        PyErr_Print();
        return;
    }
    PyObject *m = Py_InitModule3("variablemanager", module_methods, "Module that creates a variable manager class.\n");
    if (!m) {
        PyErr_Print();
        return;
    }
    // PyModule_AddObject takes over a reference, and the static type must keep its own.
    Py_INCREF(&zkqsx_variablemanager_Type);
    PyModule_AddObject(m, "VariableManager", reinterpret_cast<PyObject *>(&zkqsx_variablemanager_Type));
    PyObject *err = varmgr_error();
    if (err) {
        Py_INCREF(err);
        PyModule_AddObject(m, "VariableManagerError", err);
    }
    if (PyErr_Occurred())
        PyErr_Print();
}

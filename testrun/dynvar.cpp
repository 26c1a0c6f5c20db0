// Dynamic variables: Float64 variables a sequence makes by name, published to
// the host through 1560-byte records, each with a Python value exchanged in
// pickled form. The host side (commands 7-10) runs in the background and
// swaps buffer pointers only under the runtime lock; it names objects by
// handles that are looked up among the live records, never dereferenced.
#include <cstring>

#include "platform/memory.h"
#include "testrun/reslock.h"
#include "testrun/sequence.h"
#include "testrun/varmanager_internal.h"
#include "testrun/zkqsx_heap.h"

#include <frameobject.h>

PyObject *g_ppyobDynamicVariableError = nullptr;
// The counter leaves out a null slot kept after the last record. With 3 records the block has at
// least 4 slots, and slot 3 is null.
zkqsx_dynvar_info **zkqsx_global_dynamic_variables_array = nullptr;
int32_t zkqsx_global_dynamic_variables_array_counter = 0;
// When nonzero, set_dynamic_value also stores a copy of the pickle as received data, so the next
// read unpickles it as if the host had sent it.
uint8_t zkqsx_dynamic_value_loopback_mode = 0;
char g_cDyamicVariableSequenceName[256] = "";

PyObject *zkqsx_variable_Name(PyObject *o, PyObject *);
PyObject *zkqsx_variable_Address(PyObject *o, PyObject *);
PyObject *zkqsx_variable_Offset(PyObject *o, PyObject *);
PyObject *zkqsx_variable_Type(PyObject *o, PyObject *);
extern PyGetSetDef zkqsx_variable_getset[];

namespace {

// These stay null when cPickle or one of its functions cannot be had. Each use tests for that and
// ends in a DynamicVariableError.
PyObject *pickle_loads = nullptr, *pickle_dumps = nullptr, *pickle_version = nullptr;
PyObject *InternValue = nullptr, *InternDynamicValue = nullptr;

using dynvar = zkqsx_dynamic_variable_object;

// The class is made on first use, so an error can be raised before the module is initialised. The
// caller gets a borrowed reference.
PyObject *dv_error()
{
    if (!g_ppyobDynamicVariableError)
        g_ppyobDynamicVariableError =
            zkqsx_new_error("dynamicvariable.DynamicVariableError", nullptr, nullptr);
    return g_ppyobDynamicVariableError;
}

struct res_lock {
    uint32_t state = 0;
    res_lock() { qsx_lock_ressource_hblib(QSX_RES_DYNVARS, &state); }
    ~res_lock() { qsx_unlock_ressource_hblib(QSX_RES_DYNVARS, &state); }
};

// The live object behind a host handle, or null.
dynvar *by_handle(uint32_t handle)
{
    // A record enters the array before dv_init gives it a handle, so zero must not match such a
    // record.
    if (handle == 0)
        return nullptr;
    for (int32_t i = 0; i < zkqsx_global_dynamic_variables_array_counter; ++i) {
        zkqsx_dynvar_info *r = zkqsx_global_dynamic_variables_array[i];
        // The result holds only while the caller keeps the lock: dv_dealloc needs the same lock to
        // take the record out before the object is freed.
        if (r && r->handle.get() == handle)
            return *reinterpret_cast<dynvar **>(r + 1);
    }
    return nullptr;
}

// A record and, behind it, the object it belongs to (for handle look-ups).
zkqsx_dynvar_info *record_new(dynvar *owner)
{
    auto *r = static_cast<zkqsx_dynvar_info *>(zkqsx_calloc(1, sizeof(zkqsx_dynvar_info) + sizeof(dynvar *)));
    if (r)
        *reinterpret_cast<dynvar **>(r + 1) = owner;
    return r;
}

// Cuts the text to size - 1 bytes and always terminates it: 300 characters into a 256-byte field
// leave 255 and the null. The size must be at least 1, or the subtraction wraps.
void copy_text(char *field, size_t size, const char *text)
{
    const size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

PyObject *dv_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // tp_alloc hands back zeroed memory, so every pointer starts null and dv_dealloc can clean up
    // an object that is only partly built.
    auto *v = reinterpret_cast<dynvar *>(type->tp_alloc(type, 0));
    if (!v)
        return nullptr;
    v->var.name = PyString_FromString("");
    v->var.value_name = PyString_FromString("Value");
    v->var.bitCount = -1;
    if (!v->var.name || !v->var.value_name) {
        Py_DECREF(v);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(v);
}

// Drops the object's record from the array: the host never reads a freed record.
void record_drop(zkqsx_dynvar_info *r)
{
    res_lock lock;
    int32_t &n = zkqsx_global_dynamic_variables_array_counter;
    // The scan goes on after a hit because a repeated __init__ appends the same record again, and
    // each entry must go before the record is freed.
    for (int32_t i = 0; i < n;) {
        if (zkqsx_global_dynamic_variables_array[i] == r) {
            // The move takes the closing null along. With n = 3 and i = 1 it shifts two pointers,
            // slots 2 and 3, and i stays put because slot 1 now holds an unchecked entry.
            std::memmove(&zkqsx_global_dynamic_variables_array[i], &zkqsx_global_dynamic_variables_array[i + 1],
                         sizeof(zkqsx_dynvar_info *) * static_cast<size_t>(n - i));
            --n;
        } else {
            ++i;
        }
    }
}

void dv_dealloc(PyObject *o)
{
    auto *v = reinterpret_cast<dynvar *>(o);
    Py_XDECREF(v->value);
    Py_XDECREF(v->pickled);
    Py_XDECREF(v->received_string);
    if (v->info) {
        record_drop(v->info);
        zkqsx_free(v->info);
    }
    {
        res_lock lock;
        zkqsx_free(v->received_data);
        // Only a block taken over from received_data is owned. Otherwise current_data points into
        // the pickled string, whose memory belongs to Python.
        if (v->owned)
            zkqsx_free(v->current_data);
        v->received_data = v->current_data = nullptr;
    }
    if (v->var.address)
        zkqsx_free(board::unchecked(v->var.address));
    Py_XDECREF(v->var.name);
    Py_XDECREF(v->var.value_name);
    Py_TYPE(o)->tp_free(o);
}

int dv_init(PyObject *o, PyObject *args, PyObject *kw)
{
    auto *v = reinterpret_cast<dynvar *>(o);
    static const char *kwlist[] = {"VariableName", nullptr};
    PyObject *name;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char **>(kwlist), &name))
        return -1;
    // The parsed argument is a borrowed reference. The object must hold its own, which also keeps
    // the text pointer below valid.
    Py_INCREF(name);
    Py_XSETREF(v->var.name, name);
    const char *text = PyString_AsString(name);
    if (!text)
        return -1;
    zkqsx_sequence *seq = current_sequence;
    if (!seq) {
        PyErr_SetString(dv_error(), "Could not get current sequence.");
        return -1;
    }
    // Only a warning; creation goes on. It is given once per sequence name: further variables in
    // the same sequence stay silent until a sequence of another name has been warned about.
    if (std::strcmp(seq->name, g_cDyamicVariableSequenceName) != 0 && seq->state != sesImporting) {
        const char *file = " ";
        int line = 0;
        if (PyThreadState_Get()) {
            PyFrameObject *f = PyEval_GetFrame();
            // Reports the frame one level further out if there is one, else the current frame
            // itself.
            if (f && f->f_back)
                f = f->f_back;
            if (f) {
                file = PyString_AsString(f->f_code->co_filename);
                line = PyFrame_GetLineNumber(f);
            }
        }
        zkqsx_variable_msg_printf(1, 1,
                                  "Dynamic variable '%s' created during QSX run time in '%s', line '%d'. Move it to "
                                  "the import part of the sequence.",
                                  text, file ? file : " ", line);
        copy_text(g_cDyamicVariableSequenceName, sizeof g_cDyamicVariableSequenceName, seq->name);
    }
    v->var.dataType = 4;
    // A repeated __init__ keeps the existing 8-byte cell and its contents, so an address already
    // published stays valid.
    if (!v->var.address) {
        void *value = zkqsx_calloc(1, 8);
        if (!value) {
            PyErr_SetString(dv_error(), "Allocation of memory for dynamic variable failed.");
            return -1;
        }
        v->var.address = board::addr(value);
    }
    v->var.offset = 0;
    if (!v->info && !(v->info = record_new(v))) {
        PyErr_SetString(dv_error(), "Allocation of memory for dynamic variable failed.");
        return -1;
    }
    v->info->dataType = 4;
    // The longest name that passes is 255 characters, which with the terminating null makes 256
    // bytes.
    if (std::strlen(text) >= 256) {
        PyErr_SetString(dv_error(), "The variable name is too long. The length is limited to 256 characters.");
        return -1;
    }
    copy_text(v->info->name, sizeof v->info->name, text);
    copy_text(v->info->trcPath, sizeof v->info->trcPath, "QSX Dynamic Variables");
    if (std::strlen(seq->name) >= 256) {
        PyErr_SetString(dv_error(), "The sequence name is too long. The length is limited to 256 characters.");
        return -1;
    }
    copy_text(v->info->sequenceName, sizeof v->info->sequenceName, seq->name);
    Py_CLEAR(v->value);
    v->info->valueAddress = v->var.address;
    // The append has already set an exception when it fails; the one set here replaces it.
    if (zkqsx_dynamic_variable_array_update(v->info) != 0) {
        PyErr_SetString(dv_error(),
                        "Dynamic variable array update failed. The dynamic variable cannot be displayed on host.");
        return -1;
    }
    // The handle: the object's board address (the record's when the object lies elsewhere).
    const auto obj = reinterpret_cast<uintptr_t>(o);
    // An object at 0x12345678 gets that number as its handle. One at 0x7F0012345678 does not fit
    // in 32 bits, so the record's address is used. The host side only compares it for equality.
    v->info->handle = obj <= 0xFFFFFFFFu ? static_cast<uint32_t>(obj) : board::addr(v->info);
    return 0;
}

// Keeps the object for the sequence's own reads and publishes its pickle to the host without
// copying: current_data points straight into the string that v->pickled keeps alive.
int set_dynamic_value(dynvar *v, PyObject *value)
{
    // Python passes null here for a del of the attribute, which is refused.
    if (!value) {
        PyErr_SetString(dv_error(), "Found an invalid value for the set operation.");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(v->value, value);
    if (!pickle_version)
        pickle_version = PyInt_FromLong(2);
    PyObject *s = pickle_dumps ? PyObject_CallFunctionObjArgs(pickle_dumps, value, pickle_version, nullptr) : nullptr;
    if (!s || !PyString_Check(s)) {
        Py_XDECREF(s);
        // The host is never handed the bytes of the released string.
        res_lock lock;
        // With the size at zero the host gets ZKQSX_DYNVAR_NO_VALUE instead of an outdated pickle.
        // The pointer is reset before Py_CLEAR lets go of the string it may point into.
        if (v->owned)
            zkqsx_free(v->current_data);
        v->current_data = nullptr;
        v->current_size = 0;
        v->owned = 0;
        Py_CLEAR(v->pickled);
        PyErr_Clear();
        PyErr_SetString(dv_error(), "An error occurred while serializing DynamicValue.");
        return -1;
    }
    uint8_t *copy = nullptr;
    if (zkqsx_dynamic_value_loopback_mode) {
        // The copy is made before the lock is taken and before anything published changes, so when
        // memory runs out the host still sees the previous pickle.
        copy = static_cast<uint8_t *>(zkqsx_malloc(static_cast<size_t>(PyString_GET_SIZE(s)) + 1));
        if (!copy) {
            Py_DECREF(s);
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(copy, PyString_AS_STRING(s), static_cast<size_t>(PyString_GET_SIZE(s)));
    }
    {
        res_lock lock;
        if (v->owned && !zkqsx_dynamic_value_loopback_mode)
            zkqsx_free(v->current_data);
        v->current_data = reinterpret_cast<uint8_t *>(PyString_AS_STRING(s));
        // The size comes from the string object because a protocol 2 pickle is binary and may
        // contain zero bytes.
        v->current_size = static_cast<int32_t>(PyString_GET_SIZE(s));
        v->owned = 0;
        // Host bytes not yet read are dropped. Otherwise the next read would unpickle them over
        // the value just set.
        zkqsx_free(v->received_data);
        v->received_data = copy;
        v->received_size = copy ? v->current_size : 0;
    }
    // The old string is released only now, after the swap, because current_data may have pointed
    // into it until then.
    Py_XSETREF(v->pickled, s);
    return 0;
}

PyObject *get_dynamic_value(dynvar *v)
{
    // Host bytes are unpickled at the first read after they arrive, in the caller's thread. The
    // host side therefore only stores bytes and calls no Python.
    if (v->received_data) {
        PyObject *s = PyString_FromStringAndSize(reinterpret_cast<char *>(v->received_data), v->received_size);
        if (!s) {
            PyErr_SetString(dv_error(), "Received an invalid DynamicValue from the host.");
            return nullptr;
        }
        Py_XSETREF(v->received_string, s);
        PyObject *value = pickle_loads ? PyObject_CallFunctionObjArgs(pickle_loads, s, nullptr) : nullptr;
        Py_CLEAR(v->received_string);
        // The received bytes stay pending after a failure, so a later read tries them again until
        // a new value from either side replaces them.
        if (!value) {
            Py_CLEAR(v->value);
            PyErr_Clear();
            PyErr_SetString(dv_error(), "An error occurred while deserializing DynamicValue.");
            return nullptr;
        }
        Py_XSETREF(v->value, value);
        res_lock lock;
        if (v->owned && !zkqsx_dynamic_value_loopback_mode)
            zkqsx_free(v->current_data);
        // The buffer changes role without a copy: the host goes on reading the same bytes, now as
        // the current value, and owned records that this block has to be freed.
        v->current_data = v->received_data;
        v->current_size = v->received_size;
        v->owned = 1;
        v->received_data = nullptr;
        v->received_size = 0;
    }
    if (!v->value) {
        PyErr_SetString(dv_error(), "The DynamicValue attribute has not been initialized yet.");
        return nullptr;
    }
    Py_INCREF(v->value);
    return v->value;
}

PyObject *dv_getattro(PyObject *o, PyObject *name)
{
    // Comparing pointers is enough for interned names, which attribute names in compiled Python
    // code are. A DynamicValue string that is not interned falls through to the generic lookup and
    // reaches the same getter through dv_getset.
    if (name == InternValue)
        return zkqsx_variable_getValue_custom(o);
    if (name == InternDynamicValue)
        return get_dynamic_value(reinterpret_cast<dynvar *>(o));
    return PyObject_GenericGetAttr(o, name);
}

int dv_setattro(PyObject *o, PyObject *name, PyObject *value)
{
    if (name == InternValue)
        return zkqsx_variable_setValue_custom(o, value);
    if (name == InternDynamicValue)
        return set_dynamic_value(reinterpret_cast<dynvar *>(o), value);
    return PyObject_GenericSetAttr(o, name, value);
}

PyObject *dv_get(PyObject *o, void *) { return get_dynamic_value(reinterpret_cast<dynvar *>(o)); }
int dv_set(PyObject *o, PyObject *value, void *) { return set_dynamic_value(reinterpret_cast<dynvar *>(o), value); }

PyObject *array_address(PyObject *, PyObject *)
{
    return PyInt_FromLong(static_cast<long>(reinterpret_cast<uintptr_t>(zkqsx_global_dynamic_variables_array)));
}

PyMethodDef dv_methods[] = {{"Name", zkqsx_variable_Name, METH_NOARGS, nullptr},
                            {"_Address", zkqsx_variable_Address, METH_NOARGS, nullptr},
                            {"_Offset ", zkqsx_variable_Offset, METH_NOARGS, nullptr},
                            {"_Type ", zkqsx_variable_Type, METH_NOARGS, nullptr},
                            {"_ArrayAddress", array_address, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyGetSetDef dv_getset[] = {
    {const_cast<char *>("Value"), nullptr, nullptr, nullptr, nullptr},
    {const_cast<char *>("DynamicValue"), dv_get, dv_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject *set_loopback(PyObject *, PyObject *args)
{
    unsigned char flag;
    // The "b" format raises OverflowError outside 0 to 255, and the mode then stays as it was.
    if (!PyArg_ParseTuple(args, "b:_SetLoopbackDynVal", &flag))
        return nullptr;
    zkqsx_dynamic_value_loopback_mode = flag;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef zkqsx_dynvar_module_methods[] = {
    {"_SetLoopbackDynVal", set_loopback, METH_VARARGS, " do not use (reserved for test and debug purposes only)"},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject zkqsx_dynamic_variableType{};

namespace {
// Fills the type during static initialisation; fields not assigned here stay zero. Without
// Py_TPFLAGS_BASETYPE in the flags, Python code cannot subclass it.
struct dv_type_setup {
    dv_type_setup()
    {
        auto &t = zkqsx_dynamic_variableType;
        Py_REFCNT(&t) = 1;
        t.tp_name = "variable.DynamicVariable";
        t.tp_basicsize = sizeof(zkqsx_dynamic_variable_object);
        t.tp_dealloc = dv_dealloc;
        t.tp_getattro = dv_getattro;
        t.tp_setattro = dv_setattro;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_methods = dv_methods;
        dv_getset[0] = zkqsx_variable_getset[0];
        t.tp_getset = dv_getset;
        t.tp_init = dv_init;
        t.tp_new = dv_new;
    }
} dv_type_setup_instance;
}  // namespace

// The dynamic-variable state, at the variable module's initialisation.
void dynvar_module_init(PyObject *dynamicvariable_module)
{
    // One zeroed slot makes an empty, terminated list. An array that already exists is kept with
    // its records.
    if (!zkqsx_global_dynamic_variables_array) {
        zkqsx_global_dynamic_variables_array = static_cast<zkqsx_dynvar_info **>(zkqsx_calloc(1, sizeof(void *)));
        zkqsx_global_dynamic_variables_array_counter = 0;
    }
    g_cDyamicVariableSequenceName[0] = '\0';
    InternValue = PyString_InternFromString("Value");
    InternDynamicValue = PyString_InternFromString("DynamicValue");
    PyObject *err = dv_error();
    // PyModule_AddObject takes over a reference, so the global needs this extra one to keep its
    // own.
    Py_XINCREF(err);
    PyModule_AddObject(dynamicvariable_module, "DynamicVariableError", err);
    PyObject *cp = PyImport_ImportModule("cPickle");
    // Not fatal: variables can still be created and their Value used, while DynamicValue cannot be
    // pickled or unpickled.
    if (!cp) {
        PyErr_Clear();
        zkqsx_variable_msg_printf(1, 1, "Unable to import 'cPickle'.");
        return;
    }
    pickle_loads = PyObject_GetAttrString(cp, "loads");
    pickle_dumps = PyObject_GetAttrString(cp, "dumps");
    Py_DECREF(cp);
    if (!pickle_loads || !pickle_dumps) {
        PyErr_Clear();
        zkqsx_variable_msg_printf(1, 1, "Unable to get '%s' for dynamicvariable.", pickle_loads ? "dumps" : "loads");
    }
}

// Appends without looking for duplicates. With 3 records it asks for 5 slots, puts the new one in
// slot 3 and null in slot 4, and the counter becomes 4. On failure the array and counter are
// unchanged.
int zkqsx_dynamic_variable_array_update(zkqsx_dynvar_info *record)
{
    res_lock lock;
    const int32_t n = zkqsx_global_dynamic_variables_array_counter;
    auto *grown = static_cast<zkqsx_dynvar_info **>(
        zkqsx_realloc(zkqsx_global_dynamic_variables_array, sizeof(zkqsx_dynvar_info *) * static_cast<size_t>(n + 2)));
    if (!grown) {
        PyErr_SetString(dv_error(), "Allocation of memory for global dynamic variable array failed.");
        return -1;
    }
    grown[n] = record;
    grown[n + 1] = nullptr;
    // Growing may have moved the block, so an address obtained earlier through _ArrayAddress can
    // be out of date after any append.
    zkqsx_global_dynamic_variables_array = grown;
    zkqsx_global_dynamic_variables_array_counter = n + 1;
    return 0;
}

// Frees only the list of pointers. The records belong to their objects and go in dv_dealloc; until
// then their handles are no longer found.
void zkqsx_dynamic_variable_array_remove()
{
    res_lock lock;
    zkqsx_free(zkqsx_global_dynamic_variables_array);
    zkqsx_global_dynamic_variables_array = nullptr;
    zkqsx_global_dynamic_variables_array_counter = 0;
}

int zkqsx_dynamic_variable_get_DynamicValue(uint32_t handle, uint32_t pair[2])
{
    if (!pair)
        return ZKQSX_DYNVAR_NO_PAIR;
    res_lock lock;
    dynvar *v = by_handle(handle);
    if (!v)
        return ZKQSX_DYNVAR_BAD_HANDLE;
    // Bytes the sequence has not read yet take precedence, being newer than the current value.
    const bool rx = v->received_data != nullptr;
    const uint8_t *data = rx ? v->received_data : v->current_data;
    pair[0] = static_cast<uint32_t>(rx ? v->received_size : v->current_size);
    // Data above 4 GiB gives address 0 while the size is still reported;
    // zkqsx_dynamic_variable_read can fetch those bytes. A nonzero address holds only until the
    // next swap or the object's end.
    pair[1] = data && reinterpret_cast<uintptr_t>(data) <= 0xFFFFFFFFu ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)) : 0;
    return static_cast<int32_t>(pair[0]) <= 0 ? ZKQSX_DYNVAR_NO_VALUE : 0;
}

int zkqsx_dynamic_variable_read(uint32_t handle, std::string &out)
{
    // Cleared first, so every error return leaves an empty string.
    out.clear();
    res_lock lock;
    dynvar *v = by_handle(handle);
    if (!v)
        return ZKQSX_DYNVAR_BAD_HANDLE;
    const bool rx = v->received_data != nullptr;
    const int32_t size = rx ? v->received_size : v->current_size;
    if (size <= 0)
        return ZKQSX_DYNVAR_NO_VALUE;
    out.assign(reinterpret_cast<const char *>(rx ? v->received_data : v->current_data), static_cast<size_t>(size));
    return 0;
}

int zkqsx_dynamic_variable_set_DynamicValue(uint32_t handle, const uint32_t pair[2])
{
    if (!pair)
        return ZKQSX_DYNVAR_NO_PAIR;
    {
        // A bad handle is reported before the source address is looked at. The lock is then
        // released, so allocating and copying do not hold up others.
        res_lock lock;
        if (!by_handle(handle))
            return ZKQSX_DYNVAR_BAD_HANDLE;
    }
    const uint32_t size = pair[0];
    const void *src = size ? board::ptr(pair[1], size, board::READ) : nullptr;
    if (size && !src)
        return ZKQSX_DYNVAR_NO_PAIR;
    // The extra byte keeps the buffer non-null for size 0, so an empty value still counts as
    // received, and reading it back gives ZKQSX_DYNVAR_NO_VALUE.
    auto *copy = static_cast<uint8_t *>(zkqsx_calloc(1, size + 1));
    if (!copy)
        return ZKQSX_DYNVAR_NO_MEMORY;
    if (size)
        std::memcpy(copy, src, size);
    res_lock lock;
    dynvar *v = by_handle(handle);  // again: the object may have gone meanwhile
    if (!v) {
        zkqsx_free(copy);
        return ZKQSX_DYNVAR_BAD_HANDLE;
    }
    // Only the latest host value is kept; an unread earlier one is lost. The current data stays
    // until the sequence reads the new value.
    zkqsx_free(v->received_data);
    v->received_data = copy;
    v->received_size = static_cast<int32_t>(size);
    return 0;
}

// Read without the lock, so the number may be outdated at once; zkqsx_dynamic_variable_record
// checks its index again.
int32_t zkqsx_dynamic_variable_count() { return zkqsx_global_dynamic_variables_array_counter; }

int zkqsx_dynamic_variable_record(int32_t index, uint8_t out[ZKQSX_DYNVAR_INFO_SIZE])
{
    res_lock lock;
    if (index < 0 || index >= zkqsx_global_dynamic_variables_array_counter || !zkqsx_global_dynamic_variables_array)
        return ZKQSX_DYNVAR_BAD_HANDLE;
    // Copying under the lock keeps the record from being freed midway, since record_drop has to
    // wait for it.
    std::memcpy(out, zkqsx_global_dynamic_variables_array[index], ZKQSX_DYNVAR_INFO_SIZE);
    return 0;
}

// The system module `zkqsxsysmodule`: a sequence's way to the runtime's
// settings, its own properties, model time, its arguments and the log.
#include "testrun/pyport.h"

#include <cmath>
#include <cstring>
#include <string>

#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "testrun/command_server.h"
#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/stdout.h"
#include "testrun/variables.h"

extern "C" {
// Tolerance of tolerant_compare() for every float comparison in the interpreter. 0.0 switches it
// off, so comparisons go straight to the stock function.
double float_cmp_epsilon = 0.0;
uint32_t g_zkqsx_StartAddressOffset = 0;
// Made at the first run of the init function and kept. This pointer holds a reference of its own,
// apart from the one the module's dictionary gets.
PyObject *zkqsx_loggingobj = nullptr;
// This and the next object are plain strings, not exception classes; the init function fills them
// in once and publishes them in the module.
PyObject *ErrorObject = nullptr;
PyObject *zkqsxDictErrorObject = nullptr;
void initzkqsxsysmodule();
}

namespace {

// The two directions are bits, so 3 means both. The value limit follows from the buffer: 64 bytes
// / 4 bytes per value = 16.
enum : int32_t { TO_LOGFILE = 1, TO_ON_WRITE = 2, TRANSFORM_BYTES = 64, TRANSFORM_MAX_VALUES = 16 };
enum : uint32_t { FLOAT64_CODE = 4, FLOAT64_POINTER_CODE = 5 };

// On null the Python exception is already set, so a caller only has to return nullptr.
zkqsx_sequence *running_sequence()
{
    if (!current_sequence)
        PyErr_SetString(PyExc_RuntimeError, "No sequence is running.");
    return current_sequence;
}

// ---- float comparison with a tolerance ----

richcmpfunc stock_float_compare = nullptr;

// Takes float, int and long, including their subclasses, so bool counts too. False means "not
// usable as a double" and leaves no exception behind, which lets the caller fall back to the stock
// comparison.
bool as_double(PyObject *o, double *out)
{
    if (PyFloat_Check(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyInt_Check(o)) {
        *out = static_cast<double>(PyInt_AS_LONG(o));
        return true;
    }
    if (PyLong_Check(o)) {
        *out = PyLong_AsDouble(o);
        // -1.0 is both a legal value and the error mark, so only a pending exception tells them
        // apart. A long such as 10**400 overflows here; the error is cleared because the stock
        // comparison can still handle that value.
        if (*out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

PyObject *tolerant_compare(PyObject *v, PyObject *w, int op)
{
    double a, b;
    const double e = float_cmp_epsilon;
    if (e == 0.0 || !as_double(v, &a) || !as_double(w, &b))
        return stock_float_compare(v, w, op);
    bool r = false;
    switch (op) {
    case Py_EQ: r = std::fabs(a - b) <= e; break;
    case Py_NE: r = std::fabs(a - b) > e; break;
    // Strictly less needs a gap wider than the tolerance; otherwise a pair could be both equal and
    // less.
    case Py_LT: r = a < b && b - a > e; break;
    case Py_GT: r = a > b && a - b > e; break;
    // The second half accepts an a that is slightly above b, which keeps <= true wherever == is
    // true.
    case Py_LE: r = a <= b || a - b <= e; break;
    case Py_GE: r = a >= b || b - a <= e; break;
    default: return stock_float_compare(v, w, op);
    }
    return PyBool_FromLong(r);
}

// ---- Wait ----

struct wait_object {
    // An iterator that yields None until model time reaches end_time. It stores the absolute end,
    // not the duration, so its end does not depend on how often it is asked.
    PyObject_HEAD
    double end_time;
};
PyTypeObject wait_type{};

// Takes the duration in seconds, by position only; without it the duration is 0 and the first
// next() already ends the wait. The end is fixed when the object is made, not at the first next().
PyObject *wait_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    double seconds = 0.0;
    if (!_PyArg_NoKeywords("Wait()", kwds) || !PyArg_ParseTuple(args, "|d:Wait", &seconds))
        return nullptr;
    // The time is read through a pointer that may be null, so it has to be tested before the end
    // time is computed.
    if (!zkqsx_current_time) {
        PyErr_SetString(PyExc_RuntimeError, "The model's current time is not known.");
        return nullptr;
    }
    // PyObject_New sets only the object header, so end_time must be assigned before the object is
    // handed out. Half a step is taken off so that rounding in the time cannot cost an extra step:
    // at time 2.0 with a step of 0.001, Wait(0.01) ends at 2.0095, so 2.009 still waits and 2.010
    // is through.
    auto *w = PyObject_New(wait_object, type);
    if (w)
        w->end_time = *zkqsx_current_time + seconds - zkqsx_step_size / 2;
    return reinterpret_cast<PyObject *>(w);
}

PyObject *wait_next(PyObject *self)
{
    // None keeps the caller waiting for another step. If the time pointer has become null, the
    // wait ends instead of blocking for good.
    if (zkqsx_current_time && *zkqsx_current_time < reinterpret_cast<wait_object *>(self)->end_time)
        Py_RETURN_NONE;
    return nullptr;  // the end: StopIteration
}

PyObject *wait_repr(PyObject *self)
{
    char text[64];
    // Shows the absolute end time, not the seconds that were passed in. PyOS_snprintf cuts a text
    // too long for the buffer and still terminates it.
    PyOS_snprintf(text, sizeof text, "Wait(%.6f)", reinterpret_cast<wait_object *>(self)->end_time);
    return PyString_FromString(text);
}

// ---- SequenceProperties ----

struct properties_object {
    // Refers to a sequence without owning it. The pointer alone cannot prove identity, since a
    // later record may get the same address, so the number is kept beside it and bound() compares
    // both.
    PyObject_HEAD
    zkqsx_sequence *seq;  // checked against the list before every use
    int32_t steps, paused_samples;
    int32_t number;
};
PyTypeObject properties_type{};

// Binds the new object to the sequence running at this moment; later use from another sequence
// still refers to this one. Positional arguments are not looked at, keywords are refused.
PyObject *properties_new(PyTypeObject *type, PyObject *, PyObject *kwds)
{
    if (!_PyArg_NoKeywords("SequenceProperties()", kwds))
        return nullptr;
    zkqsx_sequence *seq = running_sequence();
    if (!seq)
        return nullptr;
    auto *p = PyObject_New(properties_object, type);
    if (p) {
        p->seq = seq;
        p->steps = seq->steps;
        p->paused_samples = seq->paused_samples;
        p->number = seq->number;
    }
    return reinterpret_cast<PyObject *>(p);
}

// The record, while it is still the one the object was made for.
zkqsx_sequence *bound(PyObject *self)
{
    // The saved pointer may be stale, so it is only compared, never followed, until a live record
    // with the same address has been found. Only then is the number read, from the live record.
    auto *p = reinterpret_cast<properties_object *>(self);
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (s == p->seq && s->number == p->number)
            return s;
    // The address test comes first: it shows that the saved pointer is the current record, which
    // makes reading its number valid.
    if (current_sequence == p->seq && p->seq->number == p->number)
        return p->seq;  // still importing, not in the list yet
    PyErr_SetString(PyExc_AttributeError, "The sequence of these properties no longer exists.");
    return nullptr;
}

// Builds a getter that looks up the record anew at each access. The expression uses the local name
// s and is evaluated only when bound() found the record; otherwise its AttributeError goes to the
// caller.
#define PROPERTY(fn, expr)                              \
    PyObject *fn(PyObject *self, void *)                \
    {                                                   \
        zkqsx_sequence *s = bound(self);                \
        return s ? (expr) : nullptr;                    \
    }
// These getters read the live record, not the values saved at construction. RunningTime counts
// executed steps only, ActiveTime adds the paused samples: 100 steps and 20 paused samples at
// 0.001 s give 0.1 and 0.12. The cast to double there keeps the sum from overflowing 32 bits.
PROPERTY(prop_state, PyInt_FromLong(static_cast<long>(s->state)))
PROPERTY(prop_name, PyString_FromString(s->name))
PROPERTY(prop_description, PyString_FromString(s->description))
PROPERTY(prop_file_name, PyString_FromString(s->file_name))
PROPERTY(prop_channel, PyInt_FromLong(s->channel))
PROPERTY(prop_priority, PyInt_FromLong(s->priority))
PROPERTY(prop_running_time, PyFloat_FromDouble(s->steps * zkqsx_step_size))
PROPERTY(prop_active_time, PyFloat_FromDouble((static_cast<double>(s->steps) + s->paused_samples) * zkqsx_step_size))
#undef PROPERTY

PyObject *prop_step_size(PyObject *, void *) { return PyFloat_FromDouble(zkqsx_step_size); }
// Uses the object's own copy, so the number stays readable after the sequence is gone, unlike the
// properties that go through bound().
PyObject *prop_number(PyObject *self, void *)
{
    return PyInt_FromLong(reinterpret_cast<properties_object *>(self)->number);
}

int set_channel(PyObject *self, PyObject *value, void *)
{
    // Python passes a null value when the attribute is deleted. That case and any non-int become
    // -1 and are refused by the same test as a wrong number.
    long channel = value && PyInt_Check(value) ? PyInt_AS_LONG(value) : -1;
    if (channel != 0 && channel != 1) {
        PyErr_SetString(PyExc_AttributeError, "Channel must be 0 or 1.");
        return -1;
    }
    zkqsx_sequence *s = bound(self);
    if (!s)
        return -1;
    // The channel can change only while the sequence is importing. Later assignments of 0 or 1 are
    // accepted without an error and change nothing.
    if (s->state == sesImporting)
        s->channel = static_cast<int32_t>(channel);
    return 0;
}

// A null setter makes an attribute read-only; SequenceChannel is the one entry with a setter.
PyGetSetDef properties_getset[] = {
    {const_cast<char *>("State"), prop_state, nullptr, nullptr, nullptr},
    {const_cast<char *>("Name"), prop_name, nullptr, nullptr, nullptr},
    {const_cast<char *>("Description"), prop_description, nullptr, nullptr, nullptr},
    {const_cast<char *>("FileName"), prop_file_name, nullptr, nullptr, nullptr},
    {const_cast<char *>("SequenceChannel"), prop_channel, set_channel, nullptr, nullptr},
    {const_cast<char *>("Priority"), prop_priority, nullptr, nullptr, nullptr},
    {const_cast<char *>("RunningTime"), prop_running_time, nullptr, nullptr, nullptr},
    {const_cast<char *>("ActiveTime"), prop_active_time, nullptr, nullptr, nullptr},
    {const_cast<char *>("StepSize"), prop_step_size, nullptr, nullptr, nullptr},
    {const_cast<char *>("Number"), prop_number, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *properties_repr(PyObject *) { return PyString_FromString("SequenceProperties()"); }

// ---- Logging ----

struct logging_object {
    // State of the shared Logging object: an on/off switch, the direction bits for the output, and
    // the level of the last message that log_write() let through.
    PyObject_HEAD
    int32_t enable;
    int32_t direction;
    int32_t level;
};
PyTypeObject logging_type{};

// Reads an optional text keyword. False means a Python exception is set. True with given == false
// means the keyword was absent or None, and out is left as it was. Unicode is encoded with the
// default encoding, which can fail.
bool text_keyword(PyObject *kwds, const char *name, std::string &out, bool &given)
{
    PyObject *v = kwds ? PyDict_GetItemString(kwds, name) : nullptr;
    given = false;
    if (!v || v == Py_None)
        return true;
    PyObject *s = nullptr;
    if (PyUnicode_Check(v)) {
        s = PyUnicode_AsEncodedString(v, nullptr, nullptr);
        if (!s)
            return false;
    } else if (PyString_Check(v)) {
        // The dictionary only lends its value, so a reference is taken here; the release below
        // then fits both branches.
        s = v;
        Py_INCREF(s);
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be None, str or unicode, not %.200s", name, Py_TYPE(v)->tp_name);
        return false;
    }
    out.assign(PyString_AS_STRING(s), static_cast<size_t>(PyString_GET_SIZE(s)));
    Py_DECREF(s);
    given = true;
    return true;
}

// Joins the arguments much as print does: ("a", 1) with sep="-" gives "a-1". Unlike print, no line
// end is added unless the end keyword is given. While logging is disabled it returns before any
// argument is converted, so no str() of an argument runs.
PyObject *log_write(PyObject *self, PyObject *args, PyObject *kwds, int32_t level)
{
    auto *l = reinterpret_cast<logging_object *>(self);
    if (!l->enable)
        Py_RETURN_NONE;
    l->level = level;
    std::string sep = " ", end;
    bool has_sep, has_end;
    if (!text_keyword(kwds, "sep", sep, has_sep) || !text_keyword(kwds, "end", end, has_end))
        return nullptr;
    if (!has_sep)
        sep = " ";
    std::string text;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        // An argument whose conversion to str fails stops the whole message: nothing is written
        // and the exception goes to the caller.
        PyObject *s = PyObject_Str(PyTuple_GET_ITEM(args, i));
        if (!s)
            return nullptr;
        if (i)
            text += sep;
        text.append(PyString_AS_STRING(s), static_cast<size_t>(PyString_GET_SIZE(s)));
        Py_DECREF(s);
    }
    if (has_end)
        text += end;
    PyObject *t = PyString_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!t)
        return nullptr;
    // The writer's result is passed on as it is, so a null with its exception reaches the script.
    PyObject *r = hblib_stdout_write_public(l->direction, level, t);
    Py_DECREF(t);
    return r;
}

// The three methods differ only in the level they pass: 0 for info, 1 for warning, 2 for error.
PyObject *log_info(PyObject *self, PyObject *args, PyObject *kwds) { return log_write(self, args, kwds, 0); }
PyObject *log_warning(PyObject *self, PyObject *args, PyObject *kwds) { return log_write(self, args, kwds, 1); }
PyObject *log_error(PyObject *self, PyObject *args, PyObject *kwds) { return log_write(self, args, kwds, 2); }

PyMethodDef logging_methods[] = {
    {"info", py_method(log_info), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"warning", py_method(log_warning), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"error", py_method(log_error), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *get_enable(PyObject *self, void *) { return PyBool_FromLong(reinterpret_cast<logging_object *>(self)->enable); }
int set_enable(PyObject *self, PyObject *value, void *)
{
    // Any object is accepted by its truth value. Deleting the attribute disables logging, and a
    // negative result means the truth test itself raised.
    int truth = value ? PyObject_IsTrue(value) : 0;
    if (truth < 0)
        return -1;
    reinterpret_cast<logging_object *>(self)->enable = truth;
    return 0;
}
PyObject *get_direction(PyObject *self, void *)
{
    return PyInt_FromLong(reinterpret_cast<logging_object *>(self)->direction);
}
int set_direction(PyObject *self, PyObject *value, void *)
{
    // Valid values are 1, 2 and 3, the non-empty combinations of the two bits. Deletion and
    // non-int values become 0 and fail the same range test.
    long d = value && PyInt_Check(value) ? PyInt_AS_LONG(value) : 0;
    if (d < 1 || d > 3) {
        PyErr_SetString(PyExc_AttributeError, "Incorrect Direction value.");
        return -1;
    }
    reinterpret_cast<logging_object *>(self)->direction = static_cast<int32_t>(d);
    return 0;
}
PyObject *get_to_logfile(PyObject *, void *) { return PyInt_FromLong(TO_LOGFILE); }
PyObject *get_to_on_write(PyObject *, void *) { return PyInt_FromLong(TO_ON_WRITE); }

PyGetSetDef logging_getset[] = {
    {const_cast<char *>("Enable"), get_enable, set_enable, nullptr, nullptr},
    {const_cast<char *>("Direction"), get_direction, set_direction, nullptr, nullptr},
    {const_cast<char *>("TO_LOGFILE"), get_to_logfile, nullptr, nullptr, nullptr},
    {const_cast<char *>("TO_ON_WRITE"), get_to_on_write, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Serves as a namespace only: the init function puts the channel and state constants into its
// dictionary.
PyTypeObject constants_type{};

// ---- module functions ----

PyObject *get_current_channel(PyObject *, PyObject *)
{
    // A negative result means the warning filter turned the warning into an exception, which must
    // then be passed on by returning null.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "_GetCurrentChannel is deprecated, use SequenceChannel of SequenceProperties().", 1) < 0)
        return nullptr;
    return PyInt_FromLong(zkqsx_current_channel);
}

PyObject *set_dict_size(PyObject *, PyObject *args)
{
    PyObject *dict;
    unsigned int size;
    // The arguments are still checked, so a wrong call gets a TypeError; a correct one gets
    // NotImplementedError.
    if (!PyArg_ParseTuple(args, "OI:_SetDictSize", &dict, &size))
        return nullptr;
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "_SetDictSize() needs a dictionary");
        return nullptr;
    }
    // The prebuilt interpreter's dictionaries cannot be made fixed-size.
    PyErr_SetString(PyExc_NotImplementedError, "Fixed-size dictionaries are not available in this build.");
    return nullptr;
}

PyObject *get_dict_info(PyObject *, PyObject *args)
{
    PyObject *dict;
    if (!PyArg_ParseTuple(args, "O:_GetDictInfo", &dict))
        return nullptr;
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "_GetDictInfo() needs a dictionary");
        return nullptr;
    }
    // Returns the raw counters: slots in use including those of deleted keys, live keys, and table
    // size minus one. A small dictionary with three keys added and one of them deleted gives (3,
    // 2, 7).
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    return Py_BuildValue("(nnn)", d->ma_fill, d->ma_used, d->ma_mask);
}

PyObject *set_sequence_channel(PyObject *, PyObject *args)
{
    unsigned int channel;
    if (!PyArg_ParseTuple(args, "I:SetSequenceChannel", &channel))
        return nullptr;
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "SetSequenceChannel is deprecated, use SequenceChannel of SequenceProperties().", 1) < 0)
        return nullptr;
    // Works only during import, as the SequenceChannel property does; at other times the call has
    // no effect and raises nothing.
    if (current_sequence && current_sequence->state == sesImporting)
        current_sequence->channel = static_cast<int32_t>(channel);
    Py_RETURN_NONE;
}

PyObject *get_sequence_current_time(PyObject *, PyObject *)
{
    // Executed steps times step size, the same sum as RunningTime, but for whichever sequence is
    // running now.
    zkqsx_sequence *s = running_sequence();
    return s ? PyFloat_FromDouble(s->steps * zkqsx_step_size) : nullptr;
}

PyObject *print_photrane_info(PyObject *, PyObject *args)
{
    unsigned int ignored;
    // The number is required and checked for its type, but otherwise has no effect.
    if (!PyArg_ParseTuple(args, "I:_PrintPhotraneInfo", &ignored))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *nothing(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *get_heap_info(PyObject *, PyObject *)
{
    // The order matters: the request is placed first, then the statistics are updated, and only
    // then is the used amount read. Without a heap record the result is 0.
    if (malloc_vcm)
        malloc_vcm->instance = HEAP_STAT_REQUEST;
    update_malloc_statistics();
    return PyInt_FromLong(vcm_heap_info ? static_cast<long>(vcm_heap_info->used.get()) : 0L);
}

PyObject *reply_rpc_immediately(PyObject *, PyObject *)
{
    zkqsx_reply_rpc_immediately = 1;
    Py_RETURN_NONE;
}

PyObject *get_application_name(PyObject *, PyObject *) { return PyString_FromString(zkqsx_get_local_applicationname()); }
PyObject *ts_time_read(PyObject *, PyObject *) { return PyFloat_FromDouble(zkqsx_time_read()); }

// Fails with TestOverrunError when the step's slice is used up.
bool argument_check_point(int line)
{
    // A non-zero answer means the time slice is used up. The caller passes its own line so that
    // the message names the check point at which the time ran out.
    if (!PyTestOverrun_CheckPreemption())
        return true;
    PyErr_Format(PyExc_TestOverrunError, "Test overrun occurred while getting sequence arguments. (%s %i)",
                 zkqsx_file_name(__FILE__), line);
    return false;
}

// Returns the sequence's creation argument, unpickled with cPickle.loads. The import and the
// unpickling may take long, so the time slice is checked between the stages, and an overrun
// abandons the work with TestOverrunError.
PyObject *get_sequence_argument(PyObject *, PyObject *)
{
    zkqsx_sequence *s = running_sequence();
    if (!s)
        return nullptr;
    PyObject *text = s->creation_args;
    if (!text || !PyString_Check(text) || PyString_GET_SIZE(text) == 0) {
        PyErr_SetString(PyExc_ValueError, "Sequence argument is empty ");
        return nullptr;
    }
    auto warn = [](const char *what) { msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", what); };
    if (!argument_check_point(__LINE__))
        return nullptr;
    // This import gives a reference that must be released, while the dictionary and the loads
    // entry below are only borrowed from the module. The module must therefore stay held until the
    // call is done.
    PyObject *cpickle = PyImport_ImportModule("cPickle");
    if (!cpickle) {
        warn(" PyImport_ImportModule(cPickle) failed ");
        return nullptr;
    }
    PyObject *result = nullptr;
    PyObject *dict = PyModule_GetDict(cpickle);
    PyObject *loads = dict ? PyDict_GetItemString(dict, "loads") : nullptr;
    PyObject *call_args = nullptr;
    // The empty branch is intended: the exception is already set, and control only has to reach
    // the cleanup below.
    if (!argument_check_point(__LINE__)) {
    } else if (!dict) {
        warn(" PyModule_GetDict failed ");
    } else if (!loads) {
        warn(" Sequence does not contain a 'loads' function ");
    } else if (!(call_args = PyTuple_Pack(1, text))) {
        warn(" Unable to create tuple for 'loads' call ");
    } else if (argument_check_point(__LINE__)) {
        // If loads raises, its exception stays set for the script and the warning comes on top. An
        // overrun noticed after a successful call drops the finished object, so no result is
        // returned beside a pending exception.
        result = PyObject_CallObject(loads, call_args);
        if (!result)
            warn(" Error while calling 'loads' object ");
        else if (!argument_check_point(__LINE__))
            Py_CLEAR(result);
    }
    Py_XDECREF(call_args);
    Py_DECREF(cpickle);
    return result;
}

PyObject *set_float_cmp_epsilon(PyObject *, PyObject *args)
{
    double e;
    if (!PyArg_ParseTuple(args, "d:SetFloatCmpEpsilon", &e))
        return nullptr;
    // Takes effect at once for all float comparisons, not just those of the calling sequence; 0.0
    // brings back the stock behaviour.
    float_cmp_epsilon = e;
    Py_RETURN_NONE;
}

PyObject *set_log_view_level(PyObject *, PyObject *args)
{
    unsigned int level;
    if (!PyArg_ParseTuple(args, "I:_SetLogViewLevel", &level))
        return nullptr;
    zkqsx_zkmsg_loglevel = static_cast<int32_t>(level);
    Py_RETURN_NONE;
}

// One setter for several settings: the address of the global is a template argument, so each
// instantiation is a separate plain function that fits the method table.
template <double *setting>
PyObject *set_slice(PyObject *, PyObject *args)
{
    double seconds;
    if (!PyArg_ParseTuple(args, "d", &seconds))
        return nullptr;
    *setting = seconds;
    Py_RETURN_NONE;
}

PyObject *get_start_address_offset(PyObject *, PyObject *) { return PyLong_FromUnsignedLong(g_zkqsx_StartAddressOffset); }

// The data type code of a Variable (or DynamicVariable), or -1. Only these
// two types are asked: any other object is never written to as a variable.
long variable_code(PyObject *o)
{
    // Stays null for an object of any other type, so no method of a foreign object is called.
    const char *method = nullptr;
    if (PyObject_TypeCheck(o, &zkqsx_variableType))
        method = "_Type";
    else if (PyObject_TypeCheck(o, &zkqsx_dynamic_variableType))
        method = "_Type ";  // the dynamic type's name of it
    if (!method)
        return -1;
    PyObject *code = PyObject_CallMethod(o, const_cast<char *>(method), nullptr);
    // -1 stands for every failure: a raised call as well as a result that is not a number. The
    // exception is cleared because the caller raises its own TypeError.
    long c = code ? PyInt_AsLong(code) : -1;
    Py_XDECREF(code);
    if (c == -1)
        PyErr_Clear();
    return c;
}

// Chooses the variable that receives the measured time, or ends the measurement with None. The
// global pointer owns a reference for as long as the variable is set.
PyObject *set_measure_variable(PyObject *, PyObject *args)
{
    PyObject *var;
    if (!PyArg_ParseTuple(args, "O:SetMeasureExecutionTimeVariable", &var))
        return nullptr;
    if (var == Py_None) {
        if (PyObject *held = zkqsx_user_measure_execution_time_variable) {
            // The closing 0.0 is written while the reference is still held. A failure is
            // swallowed, so switching the measurement off succeeds even if the variable can no
            // longer be written.
            PyObject *zero = PyFloat_FromDouble(0.0);
            if (!zero || PyObject_SetAttrString(held, "Value", zero) != 0)
                PyErr_Clear();
            Py_XDECREF(zero);
            // Cleared before the release, because dropping the last reference can run other code,
            // which must not find a dangling pointer here.
            zkqsx_user_measure_execution_time_variable = nullptr;
            Py_DECREF(held);
        }
        Py_RETURN_NONE;
    }
    // Only a Float64 variable is ever written as one.
    const long code = variable_code(var);
    // An object of another type, or one whose code could not be read, arrives as -1 and is refused
    // here too.
    if (code != FLOAT64_CODE && code != FLOAT64_POINTER_CODE) {
        PyErr_SetString(PyExc_TypeError, "SetMeasureExecutionTimeVariable(): a Float64 Variable is required.");
        return nullptr;
    }
    // The new reference is taken before the old one is dropped; setting the same variable twice
    // could otherwise free it in between. The replaced variable gets no closing 0.0; only None
    // writes that.
    Py_INCREF(var);
    Py_XSETREF(zkqsx_user_measure_execution_time_variable, var);
    Py_RETURN_NONE;
}

PyObject *set_call_gc(PyObject *, PyObject *args)
{
    unsigned char v;
    // The format accepts 0 to 255 and raises OverflowError outside that range.
    if (!PyArg_ParseTuple(args, "b:SetCallGCAfterRemovingAllSequences", &v))
        return nullptr;
    zkqsx_call_gc_after_removing_sequences = v;
    Py_RETURN_NONE;
}

// Packs up to 16 numbers into one 64-byte integer. The bytes are divided into equal slots, with
// the first value in the highest slot and the last in the lowest.
PyObject *transform_float_tuple(PyObject *, PyObject *args)
{
    PyObject *t;
    if (!PyArg_ParseTuple(args, "O:TransformPyFloatTupleToPyLongObject", &t))
        return nullptr;
    if (!PyTuple_Check(t)) {
        PyErr_SetString(PyExc_TypeError, "Expected a Python tuple object to transform into a Python long object for the "
                                         "canpk message data.");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    // More values than 4-byte slots would be written past the 64 bytes.
    if (n > TRANSFORM_MAX_VALUES) {
        PyErr_Format(PyExc_ValueError, "At most %d values can be transformed, not %zd.",
                     static_cast<int>(TRANSFORM_MAX_VALUES), n);
        return nullptr;
    }
    unsigned char buf[TRANSFORM_BYTES] = {};
    // Slot width in bytes, rounded down: 4 values get 16 each, 3 get 21. The test avoids a
    // division by zero; an empty tuple leaves the buffer zeroed and yields 0.
    const Py_ssize_t w = n ? TRANSFORM_BYTES / n : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Ints are converted as well. As -1.0 is also a valid number, only a pending exception
        // marks a failure.
        const double d = PyFloat_AsDouble(PyTuple_GET_ITEM(t, i));
        if (d == -1.0 && PyErr_Occurred())
            return nullptr;
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // With 4 values the slots start at bytes 48, 32, 16 and 0. With 16 they start at 60 down
        // to 0, so the four bytes written below just fill each slot.
        const Py_ssize_t at = TRANSFORM_BYTES - w * (i + 1);
        for (int k = 0; k < 4; ++k)
            buf[at + k] = static_cast<unsigned char>(bits >> (8 * k));
    }
    // The flags mean least significant byte first and unsigned, so a set top bit does not make the
    // result negative.
    return _PyLong_FromByteArray(buf, TRANSFORM_BYTES, 1, 0);
}

// The interpreter keeps pointers into this table, so it must live as long as the module does. The
// null entry ends it.
PyMethodDef sys_methods[] = {
    {"_GetCurrentChannel", get_current_channel, METH_NOARGS, ""},
    {"_SetDictSize", set_dict_size, METH_VARARGS, ""},
    {"_GetDictInfo", get_dict_info, METH_VARARGS, ""},
    {"SetSequenceChannel", set_sequence_channel, METH_VARARGS, ""},
    {"GetSequenceCurrentTime", get_sequence_current_time, METH_NOARGS, ""},
    {"_PrintPhotraneInfo", print_photrane_info, METH_VARARGS, ""},
    {"_PrintRemoteVariableInfo", nothing, METH_NOARGS, ""},
    {"_GetHeapInfo", get_heap_info, METH_NOARGS, ""},
    {"_ReplyRPCImmediately", reply_rpc_immediately, METH_NOARGS, ""},
    {"_GetApplicationname", get_application_name, METH_NOARGS, ""},
    {"_TsTimeRead", ts_time_read, METH_NOARGS, ""},
    {"GetSequenceArgument", get_sequence_argument, METH_NOARGS, ""},
    {"SetFloatCmpEpsilon", set_float_cmp_epsilon, METH_VARARGS, ""},
    {"_SetLogViewLevel", set_log_view_level, METH_VARARGS, ""},
    {"SetImportTimeslice", set_slice<&zkqsx_import_timeslice>, METH_VARARGS,
     "SetImportTimeslice(seconds)\n\nSets the time the import of a sequence may take per sample while the model "
     "runs (2e-5 s, again at every import)."},
    {"SetPreComputationTimeslice", set_slice<&zkqsx_precomputation_timeslice>, METH_VARARGS,
     "SetPreComputationTimeslice(seconds)\n\nSets the time all steps of the pre-computation channel may take in one "
     "sample together."},
    {"SetPostComputationTimeslice", set_slice<&zkqsx_postcomputation_timeslice>, METH_VARARGS,
     "SetPostComputationTimeslice(seconds)\n\nSets the time all steps of the post-computation channel may take in "
     "one sample together."},
    {"_GetStartAddressOffset", get_start_address_offset, METH_VARARGS,
     "_GetStartAddressOffset() -> long\n\nThe offset of the model's addresses (0 on this board)."},
    {"SetMeasureExecutionTimeVariable", set_measure_variable, METH_VARARGS,
     "SetMeasureExecutionTimeVariable(variable)\n\nFrom now on the Float64 variable receives the time the runtime "
     "spends in each sample (pre- plus post-computation); None ends this and writes 0.0."},
    {"SetCallGCAfterRemovingAllSequences", set_call_gc, METH_VARARGS,
     "SetCallGCAfterRemovingAllSequences(Value)\n\nNon-zero: the garbage collector runs once the last sequence has "
     "been removed."},
    {"TransformPyFloatTupleToPyLongObject", transform_float_tuple, METH_VARARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

// Completes a static type and readies it; the caller sets its slots beforehand. The default flags
// do not allow subclassing, so an instance has exactly the layout its methods cast to.
bool ready(PyTypeObject &t, const char *name, Py_ssize_t size)
{
    // A static type starts out zeroed, so a count of 0 marks the first pass. When the init
    // function runs again, the count and the fields are left alone.
    if (Py_REFCNT(&t) == 0) {
        Py_REFCNT(&t) = 1;
        t.tp_name = name;
        t.tp_basicsize = size;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_doc = "";
    }
    return PyType_Ready(&t) == 0;
}

}  // namespace

void initzkqsxsysmodule()
{
    // Installs the comparison hook only once. A second pass without this test would save
    // tolerant_compare() as the stock function, and its fallback would then call itself without
    // end.
    if (!stock_float_compare) {
        stock_float_compare = PyFloat_Type.tp_richcompare;
        PyFloat_Type.tp_richcompare = tolerant_compare;
    }
    // The module reference is borrowed, so none of the exits below releases it.
    PyObject *m = Py_InitModule3("zkqsxsysmodule", sys_methods, "");
    if (!m)
        return;
    // The slots must be set before ready() is called, since PyType_Ready builds each type's
    // dictionary from them.
    wait_type.tp_new = wait_new;
    wait_type.tp_iter = PyObject_SelfIter;
    wait_type.tp_iternext = wait_next;
    wait_type.tp_repr = wait_repr;
    properties_type.tp_new = properties_new;
    properties_type.tp_getset = properties_getset;
    properties_type.tp_repr = properties_repr;
    // With no tp_new of its own, this static type cannot be instantiated from Python, so scripts
    // share the one object made below.
    logging_type.tp_methods = logging_methods;
    logging_type.tp_getset = logging_getset;
    if (!ready(wait_type, "zkqsxsysmodule.Wait", sizeof(wait_object)) ||
        !ready(properties_type, "zkqsxsysmodule.SequenceProperties", sizeof(properties_object)) ||
        !ready(logging_type, "zkqsxsysmodule.Logging", sizeof(logging_object)) ||
        !ready(constants_type, "zkqsxsysmodule.constants", sizeof(PyObject))) {
        PyErr_Print();
        return;
    }
    zkqsx_module_add_type(m, "Wait", &wait_type);
    zkqsx_module_add_type(m, "SequenceProperties", &properties_type);
    // The object survives a repeated init, and with it the switch and direction a script has set.
    // A new one starts enabled, with both directions on and no level yet (-1).
    if (!zkqsx_loggingobj) {
        auto *l = PyObject_New(logging_object, &logging_type);
        if (l) {
            l->enable = 1;
            l->direction = TO_LOGFILE | TO_ON_WRITE;
            l->level = -1;
        }
        zkqsx_loggingobj = reinterpret_cast<PyObject *>(l);
    }
    if (zkqsx_loggingobj) {
        // PyModule_AddObject takes over the reference it is given, so one is added first and the
        // global keeps its own. The two error strings below are handled the same way.
        Py_INCREF(zkqsx_loggingobj);
        PyModule_AddObject(m, "Logging", zkqsx_loggingobj);
    }
    const struct {
        const char *name;
        long value;
    } constants[] = {{"scPreComputation", scPreComputation}, {"scPostComputation", scPostComputation},
                     {"sesNew", sesNew},       {"sesTerminated", sesTerminated},
                     {"sesError", sesError},   {"sesStopped", sesStopped},
                     {"sesRunning", sesRunning}, {"sesPaused", sesPaused}};
    for (auto &c : constants) {
        PyObject *v = PyInt_FromLong(c.value);
        // The dictionary takes its own reference, so the one from PyInt_FromLong is released right
        // after.
        if (v)
            PyDict_SetItemString(constants_type.tp_dict, c.name, v);
        Py_XDECREF(v);
    }
    // The constants went straight into the type's dictionary, past the normal attribute
    // assignment; this drops cached lookups that could hide them.
    PyType_Modified(&constants_type);
    zkqsx_module_add_type(m, "constants", &constants_type);
    if (!ErrorObject)
        ErrorObject = PyString_FromString("utilities.UtilitiesError");
    if (!zkqsxDictErrorObject)
        zkqsxDictErrorObject = PyString_FromString("utilities.DictOverflowError");
    if (ErrorObject) {
        Py_INCREF(ErrorObject);
        PyModule_AddObject(m, "UtilitiesError", ErrorObject);
    }
    if (zkqsxDictErrorObject) {
        Py_INCREF(zkqsxDictErrorObject);
        PyModule_AddObject(m, "DictOverflowError", zkqsxDictErrorObject);
    }
    // Most calls above are not checked one by one. An exception still pending from them is caught
    // here, printed, and ends the process.
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError("Can't initialize module zkqsxsysmodule.");
    }
}

// The `watcherlib` module: a Watcher parses its condition once; each of its
// iterators evaluates it once per step until it is met or the timeout in
// model time has run out.
#include <cstring>
#include <string>

#include "testrun/overrun.h"
#include "testrun/watcher.h"
#include "testrun/zkqsx_heap.h"

#include <structmember.h>

// A Watcher holds the parsed list and its settings; Watch() hands out iterators with progress of
// their own and a reference that keeps the watcher alive. Each step of an iterator yields None
// while the condition is false, ends the iteration when it is met or time is up, and raises
// watcherlib.error when evaluation fails; TimeoutExpired tells the two endings apart. The previous
// variable readings lie in the watcher's list, so its iterators share them. initwatcherlib has to
// run first, because it fills both type objects and creates the error object.
PyObject *g_ppyobWatcherError = nullptr;
PyTypeObject zkqsx_watcher_type{};
PyTypeObject zkqsx_watcher_iterator_type{};

namespace {

// Elapsed time is a sum of steps and may end a rounding error below the timeout; the margin keeps
// that from granting one more step.
constexpr double TIMEOUT_MARGIN = 2.220446049250313e-16;
// Lines up the continuation lines of multi-line error messages.
const std::string INDENT(52, ' ');

void watcher_error(const std::string &text) { PyErr_SetString(g_ppyobWatcherError, text.c_str()); }

// tp_alloc returns zeroed memory. The initializer and the deallocator rely on it: an empty list,
// null pointers and a disabled timeout.
PyObject *zkqsx_watcher_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

// May run again on the same object, so it releases what an earlier run left. After a parse error
// the object keeps the partial list, which the next run or the deallocator frees.
int zkqsx_watcher_init(PyObject *o, PyObject *args, PyObject *)
{
    auto *w = reinterpret_cast<zkqsx_watcher_object *>(o);
    const char *condition;
    PyObject *variables;
    double timeout = 0.0;
    if (!PyArg_ParseTuple(args, "sO!|d", &condition, &PyDict_Type, &variables, &timeout))
        return -1;
    // Zero or a negative number sets nothing, so on a fresh watcher the timeout stays off.
    if (timeout > 0.0) {
        w->timeout = timeout;
        w->timeout_enabled = 1;
    }
    if (std::strspn(condition, " \t\n\r") == std::strlen(condition)) {
        watcher_error(" Watcher was not created. The condition must not be empty.");
        return -1;
    }
    // The stored text needs room for its terminator: 1024 characters do not fit.
    if (std::strlen(condition) >= WATCHER_CONDITION_SIZE) {
        watcher_error(" The specified watcher condition is too long. MaxLength is " +
                      std::to_string(int(WATCHER_CONDITION_SIZE)));
        return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(variables, &pos, &key, &value)) {
        // Keys that are not strings are measured by their own length; one without a length is let
        // through, with the error cleared, as it cannot be named in a condition.
        const Py_ssize_t n = PyString_Check(key) ? PyString_GET_SIZE(key) : PyObject_Length(key);
        if (n < 0)
            PyErr_Clear();
        if (n >= WATCHER_NAME_SIZE) {
            watcher_error(" At least one specified variable alias is too long. MaxLength is " +
                          std::to_string(int(WATCHER_NAME_SIZE - 1)));
            return -1;
        }
    }
    Py_INCREF(variables);
    Py_XSETREF(w->variables, variables);
    // Has to come before parse, which resets the list without freeing the slots.
    rpn_release(&w->rpn);
    std::strcpy(w->condition, condition);
    if (w->description) {
        zkqsx_free(w->description);
        w->description = nullptr;
    }
    int32_t taken = 0;
    // parse removes the whitespace from the stored text, so the Condition attribute shows it
    // without blanks. The count must start at 0, since parse only adds to it.
    const int r = parse(&w->rpn, &w->opstack, w->condition, variables, &taken);
    if (r != 0) {
        if (PyErr_Occurred())
            return -1;
        // The count is of the text without whitespace: shown on that text.
        const std::string shown = w->condition;
        const size_t n = std::min(static_cast<size_t>(taken), shown.size());
        // For "a > 1 +" with a known variable a, the stored text is "a>1+" and 3 characters were
        // taken: the message shows 'a>1' as parsed, '+' as the position and Syntax as the reason.
        // The heading quotes the condition as it was passed in.
        watcher_error(std::string(" An error occurred in parsing the watcher condition '") + condition + "' \n" +
                      INDENT + "Successful parsed: '" + shown.substr(0, n) + "'.\n" + INDENT +
                      "Error position is near: '" + shown.substr(n) + "'.\n" + INDENT + "Possible reason: '" +
                      parse_errors[-r < 10 ? -r : 7] + "'");
        return -1;
    }
    return 0;
}

void zkqsx_watcher_dealloc(PyObject *o)
{
    auto *w = reinterpret_cast<zkqsx_watcher_object *>(o);
    Py_XDECREF(w->variables);
    rpn_release(&w->rpn);
    if (w->description)
        zkqsx_free(w->description);
    Py_TYPE(o)->tp_free(o);
}

// Gives back the reference taken in Watch(), which may be the last one and free the watcher too.
void zkqsx_watcher_iterator_dealloc(PyObject *o)
{
    auto *it = reinterpret_cast<zkqsx_watcher_iterator_object *>(o);
    if (it->description)
        zkqsx_free(it->description);
    Py_XDECREF(reinterpret_cast<PyObject *>(it->watcher));
    Py_TYPE(o)->tp_free(o);
}

// Serves both types. Their description fields lie at different offsets, so the type check must
// pick the field before anything is written.
int zkqsx_watcher_property_setDescription(PyObject *o, PyObject *value, void *)
{
    char **field = PyObject_TypeCheck(o, &zkqsx_watcher_type)
                       ? &reinterpret_cast<zkqsx_watcher_object *>(o)->description
                       : &reinterpret_cast<zkqsx_watcher_iterator_object *>(o)->description;
    // Python calls a setter with null when the attribute is deleted.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "The description cannot be deleted.");
        return -1;
    }
    if (!PyString_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Expected string, found %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    // The block holds 511 characters and the terminator.
    if (PyString_GET_SIZE(value) >= WATCHER_DESCRIPTION_SIZE) {
        PyErr_SetString(PyExc_StandardError, (" The specified watcher description is too long. MaxLength is " +
                                              std::to_string(int(WATCHER_DESCRIPTION_SIZE)))
                                                 .c_str());
        return -1;
    }
    // The block has a fixed size and is kept for later descriptions, so each of them fits without
    // a new allocation.
    if (!*field) {
        *field = static_cast<char *>(zkqsx_malloc(WATCHER_DESCRIPTION_SIZE));
        if (!*field) {
            PyErr_NoMemory();
            return -1;
        }
    }
    // The extra byte copies the terminator that every Python string carries behind its data.
    std::memcpy(*field, PyString_AS_STRING(value), static_cast<size_t>(PyString_GET_SIZE(value)) + 1);
    return 0;
}

// Lets the getters shared by both types reach the watcher; an iterator's pointer is valid as long
// as the iterator lives.
zkqsx_watcher_object *watcher_of(PyObject *o)
{
    return PyObject_TypeCheck(o, &zkqsx_watcher_type) ? reinterpret_cast<zkqsx_watcher_object *>(o)
                                                      : reinterpret_cast<zkqsx_watcher_iterator_object *>(o)->watcher;
}

PyObject *get_condition(PyObject *o, void *) { return PyString_FromString(watcher_of(o)->condition); }
// Hands out the dictionary itself, not a copy. Changing it does not alter the parsed condition,
// whose slots hold their own variable references.
PyObject *get_variables(PyObject *o, void *)
{
    PyObject *v = watcher_of(o)->variables;
    if (!v)
        Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}
// An iterator reports the value it copied when it was created.
PyObject *get_timeout(PyObject *o, void *)
{
    if (PyObject_TypeCheck(o, &zkqsx_watcher_type))
        return PyFloat_FromDouble(reinterpret_cast<zkqsx_watcher_object *>(o)->timeout);
    return PyFloat_FromDouble(reinterpret_cast<zkqsx_watcher_iterator_object *>(o)->timeout);
}
PyObject *get_timeout_expired(PyObject *o, void *)
{
    return PyBool_FromLong(reinterpret_cast<zkqsx_watcher_iterator_object *>(o)->timeout_expired);
}
// An iterator without a description of its own shows its watcher's, and an empty text when neither
// has one.
PyObject *get_description(PyObject *o, void *)
{
    const char *d = nullptr;
    if (!PyObject_TypeCheck(o, &zkqsx_watcher_type))
        d = reinterpret_cast<zkqsx_watcher_iterator_object *>(o)->description;
    if (!d)
        d = watcher_of(o)->description;
    return PyString_FromString(d ? d : "");
}

// PyObject_New does not clear the memory behind the object header, so every field has to be set
// here; a new field in the struct needs its line too.
PyObject *zkqsx_watcherlib_watcher(PyObject *o, PyObject *)
{
    auto *w = reinterpret_cast<zkqsx_watcher_object *>(o);
    auto *it = PyObject_New(zkqsx_watcher_iterator_object, &zkqsx_watcher_iterator_type);
    if (!it) {
        PyErr_Clear();
        watcher_error(" An error occured during watcher iterator creation.");
        return nullptr;
    }
    it->stack.count = 0;
    // The iterator reads the list and the condition through this pointer, so the watcher must not
    // go away before it.
    Py_INCREF(o);
    it->watcher = w;
    it->timeout = w->timeout;
    it->timeout_enabled = w->timeout_enabled;
    it->elapsed = 0.0;
    it->start_index = 0;
    it->timeout_expired = 0;
    it->description = nullptr;
    return reinterpret_cast<PyObject *>(it);
}

PyObject *iterator_reset(PyObject *o, PyObject *)
{
    zkqsx_watcherlib_watcher_reset(o);
    Py_RETURN_NONE;
}

PyMethodDef watcher_methods[] = {{"Watch", zkqsx_watcherlib_watcher, METH_NOARGS,
                                  "Watch() --> Returns the generator to start the condition evaluation."},
                                 {nullptr, nullptr, 0, nullptr}};
PyMethodDef iterator_methods[] = {
    {"Reset", iterator_reset, METH_NOARGS, "Reset() --> Resets the watcher iterator."}, {nullptr, nullptr, 0, nullptr}};

// A null setter makes the attribute read-only; only Description can be written.
PyGetSetDef watcher_getset[] = {
    {const_cast<char *>("Condition"), get_condition, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("Variables"), get_variables, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("Timeout"), get_timeout, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("Description"), get_description, zkqsx_watcher_property_setDescription,
     const_cast<char *>(""), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef iterator_getset[] = {
    {const_cast<char *>("Condition"), get_condition, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("Variables"), get_variables, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("Timeout"), get_timeout, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("TimeoutExpired"), get_timeout_expired, nullptr, const_cast<char *>(""), nullptr},
    {const_cast<char *>("Description"), get_description, zkqsx_watcher_property_setDescription,
     const_cast<char *>(""), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Returns -1 for null or an object of another type. It goes back to the first stage of a condition
// with "&>", but leaves the previous variable readings, which belong to the watcher.
int zkqsx_watcherlib_watcher_reset(PyObject *o)
{
    if (!o || !PyObject_TypeCheck(o, &zkqsx_watcher_iterator_type))
        return -1;
    auto *it = reinterpret_cast<zkqsx_watcher_iterator_object *>(o);
    it->elapsed = 0.0;
    it->timeout_expired = 0;
    it->start_index = 0;
    return 0;
}

// Returning null without an exception ends the iteration in Python. To be called once per model
// step, since the timeout adds one step size for each call.
PyObject *zkqsx_watcherlib_watcher_iter_next(PyObject *o)
{
    if (!o) {
        watcher_error(" The pointer to the watcher object must not be null.");
        return nullptr;
    }
    auto *it = reinterpret_cast<zkqsx_watcher_iterator_object *>(o);
    it->timeout_expired = 0;
    if (it->timeout_enabled) {
        // With a timeout of 1.0 and steps of 0.25, four calls evaluate the condition and the fifth
        // finds 1.0 elapsed and gives up without evaluating.
        if (it->elapsed < it->timeout - TIMEOUT_MARGIN) {
            it->elapsed += zkqsx_step_size;
        } else {
            // The time starts again from zero, so a further call opens a new timeout period; the
            // stage reached is kept.
            it->elapsed = 0.0;
            it->timeout_expired = 1;
            return nullptr;
        }
    }
    double result = -1.0;
    int32_t opcode = -1;
    const int r = eval(it, &it->stack, &it->watcher->rpn, &result, &opcode);
    if (r != 0) {
        if (PyErr_Occurred())
            PyErr_Clear();  // the variable's own error gives way to the watcher's
        // The opcode is still -1 when the list is empty and nothing was evaluated, hence the range
        // check.
        const char *name = opcode >= 0 && opcode < OP_NAMES ? opCode_Names[opcode] : "none";
        watcher_error(" An error occurred during watcher evaluation. \n" + INDENT + "OpCode: '" + name + "'.\n" +
                      INDENT + "Reason: '" + eval_errors[-r] + "'");
        return nullptr;
    }
    // Every result other than zero counts as met, including negative numbers and NaN.
    if (result == 0.0)
        Py_RETURN_NONE;
    it->elapsed = 0.0;
    return nullptr;
}

void initwatcherlib()
{
    auto &w = zkqsx_watcher_type;
    // The type objects are static, so nothing else gives them their first reference.
    Py_REFCNT(&w) = 1;
    w.tp_name = "watcherlib.Watcher";
    w.tp_basicsize = sizeof(zkqsx_watcher_object);
    w.tp_dealloc = zkqsx_watcher_dealloc;
    w.tp_flags = Py_TPFLAGS_DEFAULT;
    w.tp_methods = watcher_methods;
    w.tp_getset = watcher_getset;
    w.tp_init = zkqsx_watcher_init;
    w.tp_new = zkqsx_watcher_new;
    auto &i = zkqsx_watcher_iterator_type;
    Py_REFCNT(&i) = 1;
    i.tp_name = "watcherlib.WatcherIterator";
    i.tp_basicsize = sizeof(zkqsx_watcher_iterator_object);
    i.tp_dealloc = zkqsx_watcher_iterator_dealloc;
    i.tp_flags = Py_TPFLAGS_DEFAULT;
    // The iterator returns itself, so it can stand directly in a for loop.
    i.tp_iter = PyObject_SelfIter;
    i.tp_iternext = zkqsx_watcherlib_watcher_iter_next;
    i.tp_methods = iterator_methods;
    i.tp_getset = iterator_getset;
    // Readying fills the inherited slots, among them tp_alloc and tp_free, which creation and
    // deallocation call. The iterator type gets no tp_new, so Python code obtains iterators from
    // Watch() only.
    if (PyType_Ready(&w) < 0 || PyType_Ready(&i) < 0)
        return;
    PyObject *m = Py_InitModule3("watcherlib", nullptr, "Watcher module --> Create a watcher to evaluate a condition.");
    if (!m)
        return;
    // The error object is a string, not an exception class.
    g_ppyobWatcherError = PyString_FromString("watcherlib.error");
    // PyModule_AddObject takes over one reference; this second one belongs to the global pointer.
    // The two types get an extra reference for the same reason.
    Py_XINCREF(g_ppyobWatcherError);
    PyModule_AddObject(m, "error", g_ppyobWatcherError);
    Py_INCREF(&w);
    PyModule_AddObject(m, "Watcher", reinterpret_cast<PyObject *>(&w));
    Py_INCREF(&i);
    PyModule_AddObject(m, "WatcherIterator", reinterpret_cast<PyObject *>(&i));
    // An error while filling the module ends the process, whereas the earlier failures return with
    // the exception set.
    if (PyErr_Occurred())
        Py_FatalError(" The watcher library could not be initialized.");
}

// Preemption points in two long native operations of the interpreter:
// clearing a module's namespace (the unimport of a sequence clears many) and
// readying a type. In mode 2 a point may suspend the coroutine; in mode 1 the
// operation ends with TestOverrunError.
#include "testrun/pyport.h"

#include <cstring>

#include "testrun/overrun.h"
#include "testrun/sequence.h"

extern "C" {
// The interpreter's own, reached through the linker's wrapping of PyType_Ready.
int __real_PyType_Ready(PyTypeObject *type);
int __wrap_PyType_Ready(PyTypeObject *type);
}

namespace {

// One pass: every name that `select` picks is set to None, a point before each.
// False when a point stopped it (the names not reached keep their values).
template <typename Select>
bool clear_pass(PyObject *dict, Select select)
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (value == Py_None || !PyString_Check(key) || !select(PyString_AS_STRING(key)))
            continue;
        if (ZKQSX_CHECK_POINT())
            return false;
        if (PyDict_SetItem(dict, key, Py_None) != 0)
            PyErr_Clear();
    }
    return true;
}

}  // namespace

// The interpreter's module clearing (its definition in the archive is weak):
// first the names with one leading underscore, then all but __builtins__.
void _PyModule_Clear(PyObject *m)
{
    PyObject *dict = m && PyModule_Check(m) ? PyModule_GetDict(m) : nullptr;
    if (!dict)
        return;
    if (!clear_pass(dict, [](const char *s) { return s[0] == '_' && s[1] != '_'; }))
        return;
    clear_pass(dict, [](const char *s) { return s[0] != '_' || std::strcmp(s, "__builtins__") != 0; });
}

// Every call checks, also for a type that is ready already. The interpreter's
// start-up readies its types here too: a background interrupt point.
int __wrap_PyType_Ready(PyTypeObject *type)
{
    if (ZKQSX_CHECK_POINT())
        return ZKQSX_ERR_IMPORT;
    zkqsx_background_point();
    return __real_PyType_Ready(type);
}

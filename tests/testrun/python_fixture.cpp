#include "python_fixture.h"

namespace {

std::string take_error()
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text;
    if (type) {
        PyObject *name = PyObject_GetAttrString(type, "__name__");
        PyObject *s = value ? PyObject_Str(value) : nullptr;
        text = std::string(name ? PyString_AsString(name) : "?") + ": " + (s ? PyString_AsString(s) : "");
        Py_XDECREF(name);
        Py_XDECREF(s);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return text;
}

PyObject *main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

}  // namespace

int testrun_python_start()
{
    if (zkqsx_port_load_extensions() != 0)
        return -1;
    Py_NoSiteFlag = 1;
    Py_IgnoreEnvironmentFlag = 1;
    Py_DontWriteBytecodeFlag = 1;
    Py_NoUserSiteDirectory = 1;
    Py_InitializeEx(0);
    PyEval_InitThreads();  // the global lock is one of the port's counter locks
    return zkqsx_port_builtins_install();
}

std::string py_run(const char *source)
{
    PyObject *r = PyRun_String(source, Py_file_input, main_dict(), main_dict());
    if (!r)
        return take_error();
    Py_DECREF(r);
    return "";
}

std::string py_eval(const char *expr)
{
    PyObject *r = PyRun_String(expr, Py_eval_input, main_dict(), main_dict());
    if (!r)
        return "<error: " + take_error() + ">";
    PyObject *s = PyObject_Str(r);
    std::string text = s ? PyString_AsString(s) : "<str failed>";
    Py_XDECREF(s);
    Py_DECREF(r);
    return text;
}

// Watcher conditions from the fuzzer: tokenizer, translation and evaluation.
// Any text is parsed into at most 1024 entries or refused with a code, and
// its evaluation stays on its fixed stacks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/watcher.h"

namespace {
PyObject *variables = nullptr;
// Grows by 0.005 per Watch step and is not reset, so each input starts at the time the previous
// one left.
double now = 0.0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.messages = false, .time_stamps = false, .host_services = false});
    python_up();
    // Static, so that the sequence outlives this call and is still there when the inputs run.
    static zkqsx_sequence seq{};
    python_sequence_up(seq, now, "fuzz");
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *r = PyRun_String("import variable\nv = {'x': variable._DynamicVariable('x'), "
                               "'y': variable._DynamicVariable('y'), 'epsilon': variable._DynamicVariable('e')}\n",
                               Py_file_input, d, d);
    Py_XDECREF(r);
    variables = PyDict_GetItemString(d, "v");
    // The dictionary lookup only lends its reference; this one keeps the dictionary alive for all
    // later inputs.
    Py_XINCREF(variables);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // Cuts at the first NUL or at the size limit, whichever comes first; without a NUL, find gives
    // npos and the limit wins. The bytes x, NUL, y leave just x.
    text = text.substr(0, std::min(text.find('\0'), size_t(WATCHER_CONDITION_SIZE - 1)));
    PyObject *w = PyObject_CallFunction(reinterpret_cast<PyObject *>(&zkqsx_watcher_type), const_cast<char *>("sO"),
                                        text.c_str(), variables);
    if (w) {
        PyObject *it = PyObject_CallMethod(w, const_cast<char *>("Watch"), nullptr);
        // A null result means exhausted or raised; either way the loop goes on to its third step.
        for (int i = 0; it && i < 3; ++i) {
            now += 0.005;
            PyObject *r = PyIter_Next(it);
            Py_XDECREF(r);
            PyErr_Clear();
        }
        Py_XDECREF(it);
        Py_DECREF(w);
    }
    // Clears what a refused condition or a failed Watch call left set, so the next input starts
    // without a pending exception.
    PyErr_Clear();
    return 0;
}

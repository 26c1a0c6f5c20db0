/*
 * Feeds zkqsx_marshal_loads with bytes from the interpreter's own marshal writer and checks what
 * comes back: equal values, code that runs, progress points counted, and the right exception for
 * an overrun or a damaged image. Expressions are evaluated in `__main__`, whose dictionary the
 * tests share, so results left there can be compared in Python. The overrun limit and the pending
 * exception are interpreter-wide too, so a test that sets either puts it back.
 */
#include "platform/cpu.h"
#include "python_fixture.h"
#include "testrun/marshal_port.h"
#include "testrun/overrun.h"

namespace {

// marshal.dumps of the value of `expr`, by the interpreter's own writer.
std::string dumped(const char *expr)
{
    std::string out;
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *v = PyRun_String(expr, Py_eval_input, d, d);
    PyObject *s = v ? PyMarshal_WriteObjectToString(v, Py_MARSHAL_VERSION) : nullptr;
    // Marshal data holds zero bytes, so the length is passed along; a failed expression or dump
    // leaves `out` empty.
    if (s)
        out.assign(PyString_AsString(s), static_cast<size_t>(PyString_Size(s)));
    Py_XDECREF(s);
    Py_XDECREF(v);
    return out;
}

// What our reader makes of it, compared with the original in Python.
std::string read_back(const char *expr)
{
    std::string data = dumped(expr);
    PyObject *v = zkqsx_marshal_loads(data.data(), static_cast<Py_ssize_t>(data.size()));
    if (!v) {
        PyErr_Clear();
        return "<failed>";
    }
    // The dictionary takes its own reference, so ours is released right after.
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "read_back", v);
    Py_DECREF(v);
    // Equality alone would let 1 pass for True or a frozenset for a set, hence the type check.
    return py_eval((std::string("read_back == (") + expr + ") and type(read_back) is type(" + expr + ")").c_str());
}

TEST(MarshalTest, ReadsWhatTheInterpreterWrites)
{
    const char *values[] = {"None", "True", "False", "Ellipsis", "StopIteration", "0", "-7", "2**40", "-2**40",
                            "2**100", "-3**90", "0L", "1.5", "-0.25", "complex(1, -2)", "'text'", "''",
                            "u'\\u20ac uro'", "intern('shared')", "(1, 'a', (2.5, None))", "[1, [2, [3]]]",
                            "{'a': 1, 2: (3,)}", "set([1, 2])", "frozenset(['x'])"};
    for (const char *v : values)
        EXPECT_EQ(read_back(v), "True") << v;
}

TEST(MarshalTest, CodeObjectsRun)
{
    std::string data = dumped("compile('def f(a, *b):\\n    return a + len(b)\\nresult = f(40, 1, 2)\\n', 'm', 'exec')");
    PyObject *code = zkqsx_marshal_loads(data.data(), static_cast<Py_ssize_t>(data.size()));
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(PyCode_Check(code));
    PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
    // Running in `__main__`'s dictionary keeps `result` after the code object is released: 40 +
    // len((1, 2)) is 42.
    PyObject *r = PyEval_EvalCode(reinterpret_cast<PyCodeObject *>(code), d, d);
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
    Py_DECREF(code);
    EXPECT_EQ(py_eval("result"), "42");
}

TEST(MarshalTest, StringsAreCopiedInChunksWithAPointEach)
{
    // Chunks are 4096 bytes: 10000 bytes take 3, 8192 exactly 2, an empty string none. The tuple
    // counts 3 objects, 2 chunks for its 4097 bytes and 1 for 'b'.
    struct { const char *expr; unsigned long points; } cases[] = {
        {"'x' * 10000", 1 + 3}, {"'x' * 8192", 1 + 2}, {"''", 1 + 0}, {"('a' * 4097, 'b')", 3 + 2 + 1}};
    for (auto &c : cases) {
        std::string data = dumped(c.expr);
        unsigned long before = zkqsx_check_points;
        PyObject *v = zkqsx_marshal_loads(data.data(), static_cast<Py_ssize_t>(data.size()));
        EXPECT_NE(v, nullptr) << c.expr;
        Py_XDECREF(v);
        EXPECT_EQ(zkqsx_check_points - before, c.points) << c.expr;  // one per object, one per chunk
    }
}

TEST(MarshalTest, OverrunIsTestOverrunErrorNotEof)
{
    std::string data = dumped("'y' * 10000");
    // Set only after the dump, so that the limit applies to the reading alone.
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 1e-6);
    board::time_advance(PyTestOverrun_Tics + 1);
    EXPECT_EQ(zkqsx_marshal_loads(data.data(), static_cast<Py_ssize_t>(data.size())), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TestOverrunError));
    PyObject *type, *value, *trace;
    // Fetching clears the pending exception and hands over its three references, of which value
    // and trace may be null.
    PyErr_Fetch(&type, &value, &trace);
    PyObject *str = value ? PyObject_Str(value) : nullptr;
    const std::string text = str ? PyString_AsString(str) : "";
    Py_XDECREF(str);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    // The file's own name: the build's directories say nothing to the user.
    EXPECT_EQ(text.rfind("Test overrun occurred during unmarshalling Python code. (marshal_port.cpp ", 0), 0u) << text;
    // The limit is global and would otherwise stay armed for later tests.
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
}

TEST(MarshalTest, BadImagesFailCleanly)
{
    std::string data = dumped("('z' * 100, 5)");
    // The whole image is 115 bytes: 5 of tuple header, 105 for the string, 5 for the int. Explicit
    // lengths keep the zero bytes in the literals.
    struct { std::string bytes; PyObject *error; } cases[] = {
        {data.substr(0, data.size() - 5), PyExc_EOFError},   // the tuple's last item is cut
        {data.substr(0, 60), PyExc_EOFError},                // inside the string
        {"", PyExc_EOFError},
        {"Z", PyExc_ValueError},                             // unknown type code
        {std::string("s\xFF\xFF\xFF\xFF", 5), PyExc_ValueError},  // negative size
        {std::string("R\x05\x00\x00\x00", 5), PyExc_ValueError},  // reference to nothing
    };
    for (auto &c : cases) {
        EXPECT_EQ(zkqsx_marshal_loads(c.bytes.data(), static_cast<Py_ssize_t>(c.bytes.size())), nullptr);
        EXPECT_TRUE(PyErr_ExceptionMatches(c.error)) << c.bytes.size();
        // A leftover exception could satisfy the next case's check.
        PyErr_Clear();
    }
}

}  // namespace


/*
 * Feeds compiled-module images to the runtime's byte-code calls and checks the return code, the
 * text in the message log and the names left in the interpreter. An image comes from pyc_image, is
 * damaged where a case needs it, and goes through run_image, which empties the log before the call
 * and drains it afterwards. Code that runs leaves its names in the one __main__ these tests share,
 * so each test binds names of its own.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "python_fixture.h"

namespace {

std::vector<char> pyc_bytes(const char *source, uint32_t mtime = 0)
{
    std::string img = pyc_image(source, mtime);
    // The braces pick the iterator-range constructor, because string iterators do not convert to
    // char.
    return {img.begin(), img.end()};
}

// What the error stream entered into the message log, a line each.
std::string error_lines()
{
    std::string text;
    for (auto &m : testrun_msgs())
        text += m.text + "\n";
    testrun_msgs().clear();
    return text;
}

// Runs an image held in a buffer of exactly its length (so a read past the end
// is caught by the sanitizer build) and returns the result and what was printed.
std::pair<int, std::string> run_image(const std::vector<char> &img)
{
    std::unique_ptr<char[]> exact(new char[img.size() ? img.size() : 1]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for a
    // length of 0.
    if (!img.empty())
        std::memcpy(exact.get(), img.data(), img.size());
    testrun_msgs().clear();
    int rc = PyRun_ByteCode(exact.get(), static_cast<int32_t>(img.size()));
    return {rc, error_lines()};
}

TEST(PyRunTest, ImageRunsInMain)
{
    EXPECT_EQ(pyc_bytes("x=1")[0], '\x03');
    EXPECT_EQ(std::string(pyc_bytes("x=1").data(), 4), "\x03\xF3\x0D\x0A");
    auto [rc, err] = run_image(pyc_bytes("image_name = 6 * 7\n"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(py_eval("image_name"), "42");
    EXPECT_EQ(py_eval("'__file__' in globals()"), "False");
}

TEST(PyRunTest, ModificationTimeHasNoEffect)
{
    EXPECT_EQ(run_image(pyc_bytes("mtime_a = 1\n", 0xFFFFFFFFu)).first, 0);
    EXPECT_EQ(run_image(pyc_bytes("mtime_b = 2\n", 12345)).first, 0);
    EXPECT_EQ(py_eval("(mtime_a, mtime_b)"), "(1, 2)");
}

TEST(PyRunTest, BadImagesAreRefusedWithTheirText)
{
    auto good = pyc_bytes("never = 1\n");
    auto bad_magic = good;
    // The first byte still matches, so a check of that byte alone would let this image through.
    bad_magic[1] = '\xF2';
    // An integer behind a valid header.
    std::vector<char> not_code(good.begin(), good.begin() + 8);
    PyObject *i = PyInt_FromLong(7);
    PyObject *m = PyMarshal_WriteObjectToString(i, Py_MARSHAL_VERSION);
    // The integer's marshalled bytes go behind the 8 header bytes (4 of magic, 4 of time), so the
    // body unmarshals well but yields no code object.
    not_code.insert(not_code.end(), PyString_AsString(m), PyString_AsString(m) + PyString_Size(m));
    Py_DECREF(m);
    Py_DECREF(i);
    std::vector<char> truncated(good.begin(), good.end() - 3);

    // The length decides the text: below 4 bytes the magic cannot be complete, while from 4 bytes
    // on a good magic is accepted and the missing rest counts as a bad code object.
    struct {
        const char *name;
        std::vector<char> img;
        const char *text;
    } cases[] = {
        {"wrong magic", bad_magic, "Bad magic number in .pyc file"},
        {"integer body", not_code, "Bad code object in .pyc file"},
        {"truncated body", truncated, "Bad code object in .pyc file"},
        {"empty", {}, "Bad magic number in .pyc file"},
        {"3 bytes", {good.begin(), good.begin() + 3}, "Bad magic number in .pyc file"},
        {"magic only", {good.begin(), good.begin() + 4}, "Bad code object in .pyc file"},
        {"7 bytes", {good.begin(), good.begin() + 7}, "Bad code object in .pyc file"},
        {"header only", {good.begin(), good.begin() + 8}, "Bad code object in .pyc file"},
    };
    for (auto &c : cases) {
        auto [rc, err] = run_image(c.img);
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(err, std::string("RuntimeError: ") + c.text + "\n") << c.name;
        EXPECT_FALSE(PyErr_Occurred()) << c.name;
    }
    EXPECT_EQ(py_eval("'never' in globals()"), "False");
    // The next call does not go through run_image, so the log has to be emptied by hand.
    testrun_msgs().clear();
    EXPECT_EQ(PyRun_ByteCode(nullptr, 0), -1);
    EXPECT_EQ(error_lines(), "RuntimeError: Bad magic number in .pyc file\n");
}

TEST(PyRunTest, RaisingCodeKeepsWhatItBound)
{
    auto [rc, err] = run_image(pyc_bytes("bound_before = 'kept'\nraise KeyError('late')\nbound_after = 1\n"));
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("KeyError: 'late'"), std::string::npos) << err;
    EXPECT_EQ(py_eval("bound_before"), "kept");
    EXPECT_EQ(py_eval("'bound_after' in globals()"), "False");
}

TEST(PyRunTest, RunPycCodeAddsFutureFlags)
{
    auto img = pyc_bytes("from __future__ import division\nratio = 1 / 2\n");
    PyObject *d = PyDict_New();
    // Code run in a dictionary without __builtins__ finds no __import__, and the image's
    // __future__ import would fail.
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    PyCompilerFlags flags{0};
    PyObject *r = run_pyc_code(img.data(), static_cast<int32_t>(img.size()), d, d, &flags);
    if (!r)
        PyErr_Print();
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
    EXPECT_NE(flags.cf_flags & CO_FUTURE_DIVISION, 0);
    // Plain Python 2 division would give 0 here. The item is a borrowed reference, so it is read
    // before the dictionary is released.
    EXPECT_EQ(PyFloat_AsDouble(PyDict_GetItemString(d, "ratio")), 0.5);
    Py_DECREF(d);
}

}  // namespace

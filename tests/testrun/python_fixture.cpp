/*
 * Gives the tests their way into the embedded interpreter and builds the byte images they feed to
 * it. py_run and py_eval execute text in the dictionary of __main__, so names bound by one call
 * are there for the next, and both turn a Python exception into a string through take_error, which
 * leaves no error pending. pyc_image and zip_archive put their images together byte by byte, low
 * byte first. testrun_python_start has to succeed before the Python calls are of use.
 */
#include "python_fixture.h"

#include <map>

#include "platform/cpu.h"
#include "testrun/archives.h"
#include "testrun/python_init.h"

namespace {

// Fetching hands over the three references and clears the pending error; normalizing then makes
// the value a real exception instance, so its str() is the message. KeyError('late') becomes
// "KeyError: 'late'", and with nothing pending the type is null and the text stays empty.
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
    // Reading the name or the str() may itself have raised, and that error must not leak into the
    // next call.
    PyErr_Clear();
    return text;
}

// Null when the lookup finds no memory (a test that left the heap full): the
// test fails with that, the program goes on.
PyObject *main_dict()
{
    // Both the module and its dictionary are borrowed references, so callers do not release them.
    PyObject *main = PyImport_AddModule("__main__");
    return main ? PyModule_GetDict(main) : nullptr;
}

PyObject *spend(PyObject *, PyObject *args)
{
    unsigned long ticks;
    if (!PyArg_ParseTuple(args, "k", &ticks))
        return nullptr;
    board::time_advance(ticks);
    Py_RETURN_NONE;
}
// The function object keeps a pointer to this entry, so it must have static storage.
PyMethodDef spend_def = {"_spend", spend, METH_VARARGS, nullptr};

}  // namespace

void py_install_spend()
{
    PyObject *fn = PyCFunction_NewEx(&spend_def, nullptr, nullptr);
    PyObject_SetAttrString(PyImport_AddModule("__builtin__"), "_spend", fn);
    // The attribute holds its own reference; this one is given up.
    Py_XDECREF(fn);
}

int testrun_python_start()
{
    // The board's time base runs from power-up; time.time() refuses a reading
    // of exactly zero, which libraries imported at start-up would meet.
    board::time_advance(board::time_rate() / 1000);
    zkqsx_python_setup_stdlib_bcg();
    zkqsx_python_init();
    return zkqsx_python_initialized == 1 && Py_IsInitialized() ? 0 : -1;
}

std::string pyc_image(const char *source, uint32_t mtime)
{
    // Made once per source: a sweep that refuses the board heap's memory
    // refuses the runtime's, not the test's compiler.
    static std::map<std::pair<std::string, uint32_t>, std::string> made;
    const auto key = std::make_pair(std::string(source), mtime);
    if (auto it = made.find(key); it != made.end())
        return it->second;
    std::string img;
    PyObject *code = Py_CompileString(source, "<image>", Py_file_input);
    // A source that does not compile gives an empty image, which is not stored, so the next call
    // compiles it again.
    if (!code) {
        PyErr_Print();
        return img;
    }
    PyObject *body = PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION);
    long magic = PyImport_GetMagicNumber();
    // Low byte first: a magic of 0x0A0DF303 is written as 03 F3 0D 0A.
    for (int i = 0; i < 4; ++i)
        img.push_back(static_cast<char>(magic >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        img.push_back(static_cast<char>(mtime >> (8 * i)));
    // The length is passed along because marshalled code contains zero bytes.
    img.append(PyString_AsString(body), static_cast<size_t>(PyString_Size(body)));
    Py_DECREF(body);
    Py_DECREF(code);
    made[key] = img;
    return img;
}

namespace {

void put16(std::string &s, uint32_t v)
{
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}
// The low half goes first, so 0x04034B50 comes out as 50 4B 03 04, the "PK" signature.
void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

// Local entries and the central directory grow side by side in one pass and are joined at the end.
// Offsets leave out in_front: with 10 bytes in front, the first member still has offset 0, and a
// reader must work out the shift itself. A local header takes 30 bytes, so after a member with a
// 1-byte name and 5 bytes of data the next one is at offset 36.
std::string zip_archive(const std::vector<zip_test_member> &members, const std::string &in_front)
{
    std::string local = in_front, central;
    for (auto &m : members) {
        uint32_t offset = static_cast<uint32_t>(local.size() - in_front.size());
        auto n = static_cast<uint32_t>(m.data.size());
        put32(local, 0x04034B50);
        put16(local, 20);
        put16(local, 0);
        put16(local, m.compression);
        put32(local, 0x00210000);  // 1980-01-01 00:00
        put32(local, 0);           // CRC: not checked
        // Both sizes are the length of the data as given, even for a member marked as compressed.
        put32(local, n);
        put32(local, n);
        put16(local, static_cast<uint32_t>(m.name.size()));
        put16(local, 0);
        local += m.name + m.data;
        put32(central, 0x02014B50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, m.compression);
        put32(central, 0x00210000);
        put32(central, 0);
        put32(central, n);
        put32(central, n);
        put16(central, static_cast<uint32_t>(m.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += m.name;
    }
    std::string zip = local + central;
    put32(zip, 0x06054B50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, static_cast<uint32_t>(members.size()));
    put16(zip, static_cast<uint32_t>(members.size()));
    put32(zip, static_cast<uint32_t>(central.size()));
    put32(zip, static_cast<uint32_t>(local.size() - in_front.size()));
    put16(zip, 0);
    return zip;
}

std::string py_run(const char *source)
{
    PyObject *d = main_dict();
    PyObject *r = d ? PyRun_String(source, Py_file_input, d, d) : nullptr;
    if (!r)
        return take_error();
    Py_DECREF(r);
    return "";
}

std::string py_eval(const char *expr)
{
    PyObject *d = main_dict();
    // One dictionary serves as globals and locals, as for a module's top level.
    PyObject *r = d ? PyRun_String(expr, Py_eval_input, d, d) : nullptr;
    if (!r)
        return "<error: " + take_error() + ">";
    PyObject *s = PyObject_Str(r);
    std::string text = s ? PyString_AsString(s) : "<str failed>";
    Py_XDECREF(s);
    Py_DECREF(r);
    return text;
}

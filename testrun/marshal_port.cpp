// The marshal format of CPython 2.7 (version 2), read from memory.
#include "testrun/marshal_port.h"

#include <cstring>

#include "testrun/overrun.h"

namespace {

// Rebuilds Python objects from a marshalled byte image held in memory. zkqsx_marshal_loads sets up
// one reader, and r_object takes a type byte, lets the time slice be checked, counts the nesting
// and hands over to r_object_body, which reads the payload for that type. Containers and code
// objects come back to r_object for their parts, so position, depth and the list of interned
// strings are shared through the one reader. A null result normally carries a Python error; the
// type code '0' gives null with no error, and callers tell the two apart with PyErr_Occurred.
enum : int { MAX_DEPTH = 2000, STRING_CHUNK = 4096 };

// The bytes are borrowed and p moves towards end. A string's place in the list is its reference
// number, so entries are appended in reading order and must not be dropped or moved.
struct reader {
    const unsigned char *p, *end;
    int depth;
    PyObject *strings;  // interned strings, for the references to them
};

PyObject *eof()
{
    PyErr_SetString(PyExc_EOFError, "EOF read where object expected");
    return nullptr;
}

// On failure the position is unchanged and EOFError is set, so callers just return. Comparing n
// with the bytes left, rather than forming p + n first, keeps a huge n from producing a pointer
// beyond the buffer.
bool take(reader &r, Py_ssize_t n, const unsigned char **at)
{
    if (n < 0 || r.end - r.p < n) {
        eof();
        return false;
    }
    *at = r.p;
    r.p += n;
    return true;
}

bool r_long(reader &r, long *v)
{
    const unsigned char *b;
    // Four bytes, least significant first, with the sign carried over by int32_t: FF FF FF FF
    // gives -1 even where long has 64 bits.
    if (!take(r, 4, &b))
        return false;
    *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    return true;
}

// A string's bytes, chunk by chunk, each after a preemption point. On an
// overrun nothing is read and the position stays.
PyObject *r_string(reader &r, long n)
{
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "bad marshal data (string size out of range)");
        return nullptr;
    }
    // Tested before the allocation, so a false length in a short image cannot ask for a huge
    // string.
    if (r.end - r.p < n)
        return eof();
    PyObject *v = PyString_FromStringAndSize(nullptr, n);
    if (!v)
        return nullptr;
    for (long done = 0; done < n;) {
        // In the preempting mode the check suspends here and returns 0 once resumed, so copying
        // goes on into the same string. A nonzero result means the slice raises, and the
        // half-filled string must be dropped.
        if (PyTestOverrun_CheckPreemption()) {
            Py_DECREF(v);
            zkqsx_overrun_raise(__FILE__, __LINE__);
            return nullptr;
        }
        long chunk = n - done < long(STRING_CHUNK) ? n - done : long(STRING_CHUNK);
        std::memcpy(PyString_AS_STRING(v) + done, r.p + done, static_cast<size_t>(chunk));
        done += chunk;
    }
    r.p += n;
    return v;
}

PyObject *r_object(reader &r);

PyObject *r_float_text(reader &r)
{
    const unsigned char *n, *text;
    if (!take(r, 1, &n) || !take(r, *n, &text))
        return nullptr;
    // The length is a single byte, so at most 255 characters plus the terminator fit exactly.
    char buf[256];
    std::memcpy(buf, text, *n);
    buf[*n] = '\0';
    double d = PyOS_string_to_double(buf, nullptr, nullptr);
    // -1.0 is also a valid value, so the pending error decides.
    if (d == -1.0 && PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(d);
}

bool r_double(reader &r, double *d)
{
    const unsigned char *b;
    if (!take(r, 8, &b))
        return false;
    *d = _PyFloat_Unpack8(b, 1);
    return !(*d == -1.0 && PyErr_Occurred());
}

// A long as marshal writes it: a signed count of 15-bit digits, least first.
PyObject *r_long_object(reader &r)
{
    long n;
    if (!r_long(r, &n))
        return nullptr;
    long size = n < 0 ? -n : n;
    // Each digit takes two bytes. Dividing the remainder avoids doubling size: with 5 bytes left,
    // 2 digits pass and 3 do not.
    if (size > (r.end - r.p) / 2)
        return eof();
    PyObject *v = PyLong_FromLong(0);
    PyObject *shift = PyLong_FromLong(15);
    // Starts at the most significant digit, shifting the value by 15 bits and adding the next one.
    // For n = -2 with stored digits 1, 2: v becomes 2, then 2 << 15 | 1 = 65537, and the sign is
    // applied last to give -65537.
    for (long i = size - 1; v && i >= 0; --i) {
        const unsigned char *b = r.p + 2 * i;
        long digit = static_cast<long>(b[0] | b[1] << 8);
        if (digit > 0x7FFF) {
            Py_CLEAR(v);
            PyErr_SetString(PyExc_ValueError, "bad marshal data (digit out of range in long)");
            break;
        }
        PyObject *shifted = PyNumber_Lshift(v, shift);
        PyObject *d = PyLong_FromLong(digit);
        Py_DECREF(v);
        v = shifted && d ? PyNumber_Or(shifted, d) : nullptr;
        Py_XDECREF(shifted);
        Py_XDECREF(d);
    }
    Py_XDECREF(shift);
    if (!v)
        return nullptr;
    r.p += 2 * size;
    if (n < 0) {
        PyObject *neg = PyNumber_Negative(v);
        Py_DECREF(v);
        v = neg;
    }
    return v;
}

// Fills a preallocated tuple or list through make and set. If an item fails, dropping the
// container also releases the items already stored; its unfilled slots are null, which both types
// allow.
PyObject *sequence_items(reader &r, long n, PyObject *(*make)(Py_ssize_t), int (*set)(PyObject *, Py_ssize_t, PyObject *),
                         const char *what)
{
    // An item needs at least its type byte, so a count above the bytes left cannot be true. This
    // also bounds the size given to make.
    if (n < 0 || n > r.end - r.p) {
        PyErr_SetString(PyExc_ValueError, "bad marshal data (size out of range)");
        return nullptr;
    }
    PyObject *v = make(n);
    if (!v)
        return nullptr;
    for (long i = 0; i < n; ++i) {
        PyObject *item = r_object(r);
        if (!item) {
            // A '0' where an item belongs gives null without an error, so one is set here.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "NULL object in marshal data for %s", what);
            Py_DECREF(v);
            return nullptr;
        }
        set(v, i, item);  // steals
    }
    return v;
}

int tuple_set(PyObject *t, Py_ssize_t i, PyObject *v) { return PyTuple_SetItem(t, i, v); }
int list_set(PyObject *l, Py_ssize_t i, PyObject *v) { return PyList_SetItem(l, i, v); }

PyObject *r_code(reader &r)
{
    long argcount, nlocals, stacksize, flags, firstlineno;
    if (!r_long(r, &argcount) || !r_long(r, &nlocals) || !r_long(r, &stacksize) || !r_long(r, &flags))
        return nullptr;
    // Zeroed so that the cleanup at done can run after a failure at any part, with the unread ones
    // still null.
    PyObject *parts[9] = {};  // code, consts, names, varnames, freevars, cellvars, filename, name, lnotab
    PyObject *v = nullptr;
    int k = 0;
    for (; k < 8; ++k)
        if (!(parts[k] = r_object(r)))
            goto done;
    if (!r_long(r, &firstlineno) || !(parts[8] = r_object(r)))
        goto done;
    // Image data can put any type in any place, so these are checked before PyCode_New gets them.
    if (!PyTuple_Check(parts[1]) || !PyTuple_Check(parts[2]) || !PyTuple_Check(parts[3]) ||
        !PyTuple_Check(parts[4]) || !PyTuple_Check(parts[5]) || !PyString_Check(parts[6]) ||
        !PyString_Check(parts[7]) || !PyString_Check(parts[8])) {
        PyErr_SetString(PyExc_ValueError, "bad marshal data (code object)");
        goto done;
    }
    v = reinterpret_cast<PyObject *>(PyCode_New(int(argcount), int(nlocals), int(stacksize), int(flags), parts[0],
                                                parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                                                parts[7], int(firstlineno), parts[8]));
done:
    // Runs on success too: the code object holds its own references.
    for (auto *o : parts)
        Py_XDECREF(o);
    return v;
}

PyObject *r_object_body(reader &r, int code)
{
    long n;
    switch (code) {
    case '0':
        return nullptr;  // the end of a dict; no error
    case 'N':
        Py_RETURN_NONE;
    case 'S':
        Py_INCREF(PyExc_StopIteration);
        return PyExc_StopIteration;
    case '.':
        Py_INCREF(Py_Ellipsis);
        return Py_Ellipsis;
    case 'F':
        Py_RETURN_FALSE;
    case 'T':
        Py_RETURN_TRUE;
    case 'i':
        return r_long(r, &n) ? PyInt_FromLong(n) : nullptr;
    case 'I': {
        long lo, hi;
        if (!r_long(r, &lo) || !r_long(r, &hi))
            return nullptr;
        // The low word goes through uint32_t so its sign does not spread into the high half: lo =
        // -1 with hi = 0 gives 4294967295.
        return PyInt_FromLong(static_cast<long>(static_cast<uint64_t>(static_cast<uint32_t>(lo)) |
                                                static_cast<uint64_t>(hi) << 32));
    }
    case 'l':
        return r_long_object(r);
    case 'f':
        return r_float_text(r);
    case 'g': {
        double d;
        return r_double(r, &d) ? PyFloat_FromDouble(d) : nullptr;
    }
    case 'x': {
        PyObject *re = r_float_text(r), *im = re ? r_float_text(r) : nullptr;
        PyObject *c = im ? PyComplex_FromDoubles(PyFloat_AsDouble(re), PyFloat_AsDouble(im)) : nullptr;
        Py_XDECREF(re);
        Py_XDECREF(im);
        return c;
    }
    case 'y': {
        double re, im;
        return r_double(r, &re) && r_double(r, &im) ? PyComplex_FromDoubles(re, im) : nullptr;
    }
    case 's':
    case 't': {
        if (!r_long(r, &n))
            return nullptr;
        PyObject *v = r_string(r, n);
        if (v && code == 't') {
            // Interning may replace v with an equal existing string, so it comes before the
            // append; later 'R' references then yield the interned one.
            PyString_InternInPlace(&v);
            if (PyList_Append(r.strings, v) < 0)
                Py_CLEAR(v);
        }
        return v;
    }
    case 'R': {
        if (!r_long(r, &n))
            return nullptr;
        if (n < 0 || n >= PyList_GET_SIZE(r.strings)) {
            PyErr_SetString(PyExc_ValueError, "bad marshal data (string ref out of range)");
            return nullptr;
        }
        PyObject *v = PyList_GET_ITEM(r.strings, n);
        // The list lends its entry, while callers expect a reference of their own.
        Py_INCREF(v);
        return v;
    }
    case 'u': {
        if (!r_long(r, &n))
            return nullptr;
        PyObject *bytes = r_string(r, n);
        PyObject *v = bytes ? PyUnicode_DecodeUTF8(PyString_AS_STRING(bytes), n, nullptr) : nullptr;
        Py_XDECREF(bytes);
        return v;
    }
    case '(':
        return r_long(r, &n) ? sequence_items(r, n, PyTuple_New, tuple_set, "tuple") : nullptr;
    case '[':
        return r_long(r, &n) ? sequence_items(r, n, PyList_New, list_set, "list") : nullptr;
    case '{': {
        PyObject *d = PyDict_New();
        while (d) {
            PyObject *key = r_object(r);
            // A null key ends the loop both for the closing '0' and for a failure; the pending
            // error checked after the loop separates them.
            if (!key)
                break;
            PyObject *val = r_object(r);
            if (val)
                PyDict_SetItem(d, key, val);
            Py_DECREF(key);
            Py_XDECREF(val);
        }
        if (PyErr_Occurred())
            Py_CLEAR(d);
        return d;
    }
    case '<':
    case '>': {
        if (!r_long(r, &n))
            return nullptr;
        // Members are collected in a list first, and the set built from it merges duplicates.
        PyObject *items = sequence_items(r, n, PyList_New, list_set, "set");
        PyObject *v = items ? (code == '<' ? PySet_New(items) : PyFrozenSet_New(items)) : nullptr;
        Py_XDECREF(items);
        return v;
    }
    case 'c':
        return r_code(r);
    default:
        PyErr_SetString(PyExc_ValueError, "bad marshal data (unknown type code)");
        return nullptr;
    }
}

PyObject *r_object(reader &r)
{
    const unsigned char *c;
    if (!take(r, 1, &c))
        return nullptr;
    // The point sits before the nesting depth is counted.
    if (PyTestOverrun_CheckPreemption()) {
        PyErr_Format(PyExc_TestOverrunError, "Test overrun occurred during unmarshalling Python code. (%s %i)",
                     zkqsx_file_name(__FILE__), __LINE__);
        return nullptr;
    }
    // Depth 2000 is accepted and 2001 refused; a native stack running low refuses earlier. Both
    // ways out undo the increment, so siblings do not add up.
    if (++r.depth > MAX_DEPTH || zkqsx_stack_low()) {
        --r.depth;
        PyErr_SetString(PyExc_ValueError, "recursion limit exceeded");
        return nullptr;
    }
    PyObject *v = r_object_body(r, *c);
    --r.depth;
    return v;
}

}  // namespace

// The buffer must stay in place for the whole call, including while a preempted read is suspended.
// Bytes after the first complete object are ignored.
PyObject *zkqsx_marshal_loads(const char *data, Py_ssize_t size)
{
    // A fresh string list per call keeps references from reaching into another image.
    reader r{reinterpret_cast<const unsigned char *>(data), reinterpret_cast<const unsigned char *>(data) + size, 0,
             PyList_New(0)};
    if (!r.strings)
        return nullptr;
    PyObject *v = r_object(r);
    Py_DECREF(r.strings);
    // Covers a '0' as the outermost object, so callers always find an error behind a null.
    if (!v && !PyErr_Occurred())
        PyErr_SetString(PyExc_TypeError, "NULL object in marshal data");
    return v;
}

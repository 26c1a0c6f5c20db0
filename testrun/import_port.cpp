// Module search and loading on the board: nothing is ever looked for in a
// file system, source modules are not loaded by the generic loader, a failed
// module body re-arms the time slice, and modules of the sequence archive find
// their parent package under its per-sequence name.
#include "testrun/pyport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "testrun/archives.h"
#include "testrun/coro.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/sequence.h"

namespace {

// imp's type codes.
enum : int { PY_SOURCE = 1, PY_COMPILED = 2, C_EXTENSION = 3, PKG_DIRECTORY = 5, C_BUILTIN = 6, PY_FROZEN = 7 };

PyObject *stock_import = nullptr;  // the interpreter's own __import__
PyObject *stock_imp_load_module = nullptr;
PyObject *stock_imp_find_module = nullptr;
PyObject *stock_imp_acquire_lock = nullptr;

bool from_sequence_archive(PyObject *globals)
{
    if (!globals || !PyDict_Check(globals))
        return false;
    PyObject *file = PyDict_GetItemString(globals, "__file__");
    const size_t n = std::strlen(ZKQSX_ARCHIVE_SEQUENCE);
    return file && PyString_Check(file) && PyString_Size(file) > static_cast<Py_ssize_t>(n) &&
           std::strncmp(PyString_AsString(file), ZKQSX_ARCHIVE_SEQUENCE, n) == 0;
}

// The plain name of the importing module's parent package, as CPython's
// get_parent computes it (__package__, or __name__ of a package, or __name__
// up to its last dot), less `level` - 1 further components. Empty: none.
std::string parent_name(PyObject *globals, int level)
{
    std::string name;
    PyObject *pkg = PyDict_GetItemString(globals, "__package__");
    PyObject *modname = PyDict_GetItemString(globals, "__name__");
    if (pkg && PyString_Check(pkg)) {
        name = PyString_AsString(pkg);
    } else if (modname && PyString_Check(modname)) {
        name = PyString_AsString(modname);
        if (!PyDict_GetItemString(globals, "__path__")) {
            size_t dot = name.rfind('.');
            name = dot == std::string::npos ? std::string() : name.substr(0, dot);
        }
    }
    for (int i = 1; i < level && !name.empty(); ++i) {
        size_t dot = name.rfind('.');
        name = dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
    return name;
}

// The per-sequence name of a package that is itself a sequence module keeps
// the suffix it already has: the sequence's number only once.
std::string sequence_parent_key(const std::string &plain)
{
    char suffixed[256];
    zkqsx_sequence_module_name(suffixed, plain.c_str(), current_sequence->number);
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%05d", current_sequence->number);
    if (plain.size() > std::strlen(tail) && plain.compare(plain.size() - std::strlen(tail), std::string::npos, tail) == 0)
        return plain;
    return suffixed;
}

std::string strip_suffix(const std::string &name)
{
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%05d", current_sequence->number);
    size_t n = std::strlen(tail);
    if (name.size() > n && name.compare(name.size() - n, std::string::npos, tail) == 0)
        return name.substr(0, name.size() - n);
    return name;
}

// Imports `fullname` (= parent's plain name + "." + `sub`) from the parent
// package's path through the archive importers; new reference, or null with
// ImportError when no entry holds it.
PyObject *import_submodule(PyObject *parent, const std::string &fullname, const std::string &sub)
{
    PyObject *existing = PyObject_GetAttrString(parent, sub.c_str());
    if (existing && PyModule_Check(existing))
        return existing;
    Py_XDECREF(existing);
    PyErr_Clear();
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    PyObject *path = PyObject_GetAttrString(parent, "__path__");
    if (!path) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "No module named %.200s", fullname.c_str());
        return nullptr;
    }
    PyObject *mod = nullptr;
    Py_ssize_t n = PyList_Check(path) ? PyList_GET_SIZE(path) : 0;
    for (Py_ssize_t i = 0; i < n && !mod; ++i) {
        PyObject *entry = PyList_GET_ITEM(path, i);
        if (!PyString_Check(entry) || PyString_Size(entry) == 0)
            continue;
        PyObject *importer = PyImport_GetImporter(entry);
        if (!importer) {
            Py_DECREF(path);
            return nullptr;
        }
        if (importer != Py_None) {
            PyObject *loader = PyObject_CallMethod(importer, const_cast<char *>("find_module"),
                                                   const_cast<char *>("s"), fullname.c_str());
            if (!loader) {
                Py_DECREF(importer);
                Py_DECREF(path);
                return nullptr;
            }
            if (loader != Py_None)
                mod = PyObject_CallMethod(loader, const_cast<char *>("load_module"), const_cast<char *>("s"),
                                          fullname.c_str());
            Py_DECREF(loader);
            if (!mod && PyErr_Occurred()) {
                Py_DECREF(importer);
                Py_DECREF(path);
                return nullptr;
            }
        }
        Py_DECREF(importer);
    }
    Py_DECREF(path);
    if (!mod) {
        PyErr_Format(PyExc_ImportError, "No module named %.200s", fullname.c_str());
        return nullptr;
    }
    // Bound in its parent under the plain last name, as CPython's add_submodule.
    if (PyObject_SetAttrString(parent, sub.c_str(), mod) != 0) {
        Py_DECREF(mod);
        return nullptr;
    }
    return mod;
}

// A relative import made by a module of the sequence archive, with the parent
// package found under its per-sequence name. Null with no error set: not
// found there, the caller goes on as CPython would.
PyObject *sequence_relative_import(PyObject *parent, const std::string &parent_plain, const char *name,
                                   PyObject *fromlist)
{
    // Walk the dotted name below the parent.
    std::string rest(name), prefix = parent_plain;
    PyObject *cur = parent;
    Py_INCREF(cur);
    PyObject *head = nullptr;
    while (!rest.empty()) {
        size_t dot = rest.find('.');
        std::string part = rest.substr(0, dot);
        rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
        prefix += "." + part;
        PyObject *next = import_submodule(cur, prefix, part);
        Py_DECREF(cur);
        if (!next) {
            Py_XDECREF(head);
            return nullptr;
        }
        if (!head) {
            head = next;
            Py_INCREF(head);
        }
        cur = next;
    }
    // With a from-list the innermost module is the result, its listed
    // submodules imported as well; without, the first component.
    bool has_from = fromlist && PyObject_IsTrue(fromlist) == 1;
    if (has_from) {
        Py_ssize_t n = PySequence_Check(fromlist) ? PySequence_Size(fromlist) : 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PySequence_GetItem(fromlist, i);
            if (item && PyString_Check(item) && PyString_AsString(item)[0] != '*' &&
                !PyObject_HasAttr(cur, item) && PyObject_HasAttrString(cur, "__path__")) {
                PyObject *sub = import_submodule(cur, prefix + "." + PyString_AsString(item), PyString_AsString(item));
                if (!sub)
                    PyErr_Clear();  // as CPython: a missing name fails at the from-import itself
                Py_XDECREF(sub);
            }
            Py_XDECREF(item);
        }
        Py_DECREF(head);
        return cur;
    }
    Py_DECREF(cur);
    return head;
}

PyObject *port_import(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"name", "globals", "locals", "fromlist", "level", nullptr};
    char *name;
    PyObject *globals = nullptr, *locals = nullptr, *fromlist = nullptr;
    int level = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|OOOi:__import__", const_cast<char **>(kwlist), &name, &globals,
                                     &locals, &fromlist, &level))
        return nullptr;
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    if (level != 0 && current_sequence && from_sequence_archive(globals)) {
        std::string plain = parent_name(globals, level == -1 ? 1 : level);
        if (!plain.empty()) {
            plain = strip_suffix(plain);
            PyObject *parent = PyDict_GetItemString(PyImport_GetModuleDict(), sequence_parent_key(plain).c_str());
            if (parent && PyModule_Check(parent) && *name) {
                PyObject *r = sequence_relative_import(parent, plain, name, fromlist);
                if (r || level != -1)
                    return r;
                if (!PyErr_ExceptionMatches(PyExc_ImportError))
                    return nullptr;
                PyErr_Clear();  // implicit relative import found nothing: absolute as CPython
                PyObject *absargs = Py_BuildValue("(sOOOi)", name, globals ? globals : Py_None,
                                                  locals ? locals : Py_None, fromlist ? fromlist : Py_None, 0);
                PyObject *res = absargs ? PyObject_Call(stock_import, absargs, nullptr) : nullptr;
                Py_XDECREF(absargs);
                return res;
            }
        }
    }
    return PyObject_Call(stock_import, args, kwds);
}

// ---- imp: no file system behind it ----

PyObject *port_imp_load_module(PyObject *, PyObject *args)
{
    char *name;
    PyObject *file, *description;
    char *pathname;
    char *suffix, *mode;
    int type;
    if (!PyArg_ParseTuple(args, "sOs(ssi):load_module", &name, &file, &pathname, &suffix, &mode, &type))
        return nullptr;
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    (void)description;
    switch (type) {
    case PY_SOURCE:
        PyErr_Format(PyExc_ImportError, "Can't load source module on legacy platform %.200s (type code %d)", name,
                     type);
        return nullptr;
    case C_BUILTIN:
    case PY_FROZEN:
        return PyObject_Call(stock_imp_load_module, args, nullptr);
    default:
        PyErr_Format(PyExc_ImportError, "Don't know how to import %.200s (type code %d)", name, type);
        return nullptr;
    }
}

PyObject *port_imp_load_source(PyObject *, PyObject *args)
{
    char *name;
    if (!PyArg_ParseTuple(args, "s|OO:load_source", &name, &args, &args))
        return nullptr;
    PyErr_Format(PyExc_ImportError, "Can't load source module on legacy platform %.200s (type code %d)", name,
                 int(PY_SOURCE));
    return nullptr;
}

// Compiled modules and packages come from the archives only, through their
// importer: the board has no files to load them from.
template <const char *What>
PyObject *port_imp_load_file(PyObject *, PyObject *args)
{
    char *name;
    if (!PyArg_ParseTuple(args, "s|OO", &name, &args, &args))
        return nullptr;
    PyErr_Format(PyExc_ImportError, "Can't load %.200s from a file: modules come from the archives only (imp.%s)",
                 name, What);
    return nullptr;
}
constexpr char load_compiled_name[] = "load_compiled";
constexpr char load_package_name[] = "load_package";

// imp.acquire_lock waits for the import lock as an import does.
PyObject *port_imp_acquire_lock(PyObject *, PyObject *)
{
    PyObject *served;
    if (zkqsx_import_lock_wait(nullptr, nullptr, nullptr, 0, &served) != 0)
        return nullptr;
    return PyObject_CallObject(stock_imp_acquire_lock, nullptr);
}

PyObject *port_imp_load_dynamic(PyObject *, PyObject *args)
{
    char *name;
    if (!PyArg_ParseTuple(args, "s|OO:load_dynamic", &name, &args, &args))
        return nullptr;
    PyErr_Format(PyExc_ImportError, "Don't know how to import %.200s (type code %d)", name, int(C_EXTENSION));
    return nullptr;
}

// Built-in modules as CPython finds them; everything else lives in the
// archives, where only their importers look.
PyObject *port_imp_find_module(PyObject *, PyObject *args)
{
    char *name;
    PyObject *path = nullptr;
    if (!PyArg_ParseTuple(args, "s|O:find_module", &name, &path))
        return nullptr;
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    if (!path || path == Py_None) {
        for (struct _inittab *p = PyImport_Inittab; p->name; ++p)
            if (std::strcmp(p->name, name) == 0)
                return PyObject_Call(stock_imp_find_module, args, nullptr);
    }
    PyErr_Format(PyExc_ImportError, "No module named %.200s", name);
    return nullptr;
}

// Every search-path entry the archive importer refuses (the empty one, a
// host directory a sequence appended) gets an importer that finds nothing:
// an entry without importer would make the interpreter search the host's
// file system for it.
PyObject *nothing_found(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyMethodDef nothing_found_def = {"find_module", nothing_found, METH_VARARGS, nullptr};

PyObject *non_archive_entry_hook(PyObject *, PyObject *args)
{
    char *path;
    if (!PyArg_ParseTuple(args, "s", &path))
        return nullptr;
    // A module object serves as the importer that finds nothing.
    PyObject *importer = PyModule_New("<not an archive>");
    PyObject *fn = importer ? PyCFunction_NewEx(&nothing_found_def, nullptr, nullptr) : nullptr;
    if (!fn || PyModule_AddObject(importer, "find_module", fn) != 0) {
        Py_XDECREF(importer);
        return nullptr;
    }
    return importer;
}

// ---- refusals are no answers ----

struct refusal {
    unsigned long count;
    PyThreadState *by;  // whose import was refused (an import's search may be suspended meanwhile)
    PyObject *type;     // ZipImportError or ImportError: the runtime's, never released
    char text[1024];
};
refusal refused{};

}  // namespace

void zkqsx_import_refused()
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    ++refused.count;
    refused.by = PyThreadState_GET();
    refused.type = type;
    const char *text = value && PyString_Check(value) ? PyString_AS_STRING(value) : "import refused";
    std::snprintf(refused.text, sizeof refused.text, "%s", text);
    PyErr_Restore(type, value, tb);
}

unsigned long zkqsx_import_refusals() { return refused.count; }

bool zkqsx_import_refused_here() { return refused.by == PyThreadState_GET(); }

PyObject *zkqsx_import_refusal_again()
{
    PyErr_SetString(refused.type ? refused.type : PyExc_ImportError, refused.text);
    return nullptr;
}

namespace {

// ---- the codec search: a refusal is no unknown encoding ----
// The library's search function takes any ImportError of a codec's module
// for "no such codec" and keeps that answer in its cache for everybody. A
// load refused in a step is no such answer: it is not kept, and the caller
// gets the refusal, which names the module to import in the module body.
PyObject *guarded_codec_search(PyObject *stock, PyObject *encoding)
{
    const unsigned long refusals = zkqsx_import_refusals();
    PyObject *found = PyObject_CallFunctionObjArgs(stock, encoding, nullptr);
    if (found != Py_None || zkqsx_import_refusals() == refusals || !zkqsx_import_refused_here())
        return found;
    Py_DECREF(found);
    PyObject *cache = PyFunction_Check(stock) ? PyDict_GetItemString(PyFunction_GET_GLOBALS(stock), "_cache") : nullptr;
    if (cache && PyDict_Check(cache) && PyDict_GetItem(cache, encoding) == Py_None && PyDict_DelItem(cache, encoding) != 0)
        PyErr_Clear();
    return zkqsx_import_refusal_again();
}
PyMethodDef guarded_codec_search_def = {"search_function", guarded_codec_search, METH_O, nullptr};

// The search functions registered at start-up (the library's), each behind the guard.
int guard_codec_search()
{
    PyObject *ascii = _PyCodec_Lookup("ascii");  // the registry is made by its first lookup
    if (!ascii)
        return -1;
    Py_DECREF(ascii);
    PyObject *searches = PyThreadState_GET()->interp->codec_search_path;
    for (Py_ssize_t i = 0; searches && PyList_Check(searches) && i < PyList_GET_SIZE(searches); ++i) {
        PyObject *stock = PyList_GET_ITEM(searches, i);
        if (PyCFunction_Check(stock) && PyCFunction_GET_FUNCTION(stock) == reinterpret_cast<PyCFunction>(guarded_codec_search))
            continue;
        PyObject *guarded = PyCFunction_NewEx(&guarded_codec_search_def, stock, nullptr);
        if (!guarded || PyList_SetItem(searches, i, guarded) != 0)
            return -1;
    }
    return 0;
}

PyMethodDef port_defs[] = {
    {"__import__", py_method(port_import), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"load_module", port_imp_load_module, METH_VARARGS, nullptr},
    {"load_source", port_imp_load_source, METH_VARARGS, nullptr},
    {"load_dynamic", port_imp_load_dynamic, METH_VARARGS, nullptr},
    {"find_module", port_imp_find_module, METH_VARARGS, nullptr},
    {"non_archive_entry_hook", non_archive_entry_hook, METH_VARARGS, nullptr},
    {load_compiled_name, port_imp_load_file<load_compiled_name>, METH_VARARGS, nullptr},
    {load_package_name, port_imp_load_file<load_package_name>, METH_VARARGS, nullptr},
    {"acquire_lock", port_imp_acquire_lock, METH_NOARGS, nullptr},
};

int replace(PyObject *module, PyMethodDef *def, PyObject **stock)
{
    if (stock) {
        *stock = PyObject_GetAttrString(module, def->ml_name);
        if (!*stock)
            return -1;
    }
    PyObject *fn = PyCFunction_NewEx(def, nullptr, nullptr);
    if (!fn)
        return -1;
    int rc = PyObject_SetAttrString(module, def->ml_name, fn);
    Py_DECREF(fn);
    return rc;
}

}  // namespace

namespace {
// The modules the runtime made natively at start-up (no file, no initializer
// in the table of built-ins): nothing could make them again.
PyObject *native_modules = nullptr;
}  // namespace

void zkqsx_keep_native_modules()
{
    Py_XDECREF(native_modules);
    native_modules = PyDict_New();
    PyObject *modules = PyImport_GetModuleDict();
    Py_ssize_t pos = 0;
    PyObject *name, *module;
    while (native_modules && PyDict_Next(modules, &pos, &name, &module)) {
        if (PyModule_Check(module) && !PyObject_HasAttrString(module, "__file__") &&
            PyDict_SetItem(native_modules, name, module) != 0)
            PyErr_Clear();
    }
}

void zkqsx_native_module_back(const char *name)
{
    if (!native_modules || !name)
        return;
    const char *dot = std::strchr(name, '.');
    const std::string head = dot ? std::string(name, dot) : std::string(name);
    PyObject *kept = PyDict_GetItemString(native_modules, head.c_str());
    if (kept && !PyDict_GetItemString(PyImport_GetModuleDict(), head.c_str()) &&
        PyDict_SetItemString(PyImport_GetModuleDict(), head.c_str(), kept) != 0)
        PyErr_Clear();
}

namespace {

bool from_archive(PyObject *module, const char *archive)
{
    const char *file = PyModule_GetFilename(module);
    if (!file)
        PyErr_Clear();
    return file && std::strncmp(file, archive, std::strlen(archive)) == 0;
}

// A module listed under a dotted name whose package is not listed: only a
// failed import leaves one (the package's body failed after the submodule
// was made). The sequences' own modules carry their number in another place
// of the name, and those of start-up stay as they are.
bool orphaned(PyObject *modules, PyObject *key, PyObject *module)
{
    if (!PyString_Check(key) || !PyModule_Check(module))
        return false;
    const char *name = PyString_AS_STRING(key);
    const char *dot = std::strrchr(name, '.');
    if (!dot || dot == name)
        return false;
    PyObject *parent_key = PyString_FromStringAndSize(name, dot - name);
    if (!parent_key) {
        PyErr_Clear();
        return false;
    }
    const bool parent = PyDict_GetItem(modules, parent_key) != nullptr;
    Py_DECREF(parent_key);
    if (parent || from_archive(module, ZKQSX_ARCHIVE_SEQUENCE))
        return false;
    const int known = static_modules ? PySequence_Contains(static_modules, key) : 0;
    if (known < 0)
        PyErr_Clear();
    return known == 0;
}

// Deletes the first entry of `dict` that `drop` names; false when none.
template <typename Drop>
bool drop_one(PyObject *dict, Drop drop)
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!drop(key, value))
            continue;
        if (PyDict_DelItem(dict, key) == 0)
            return true;
        PyErr_Clear();
        return false;
    }
    return false;
}

}  // namespace

void zkqsx_import_failed()
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *modules = PyImport_GetModuleDict();
    // One at a time (the walk must not see the dictionary change), and a
    // package's submodules go once it has gone. Nothing here needs memory
    // beyond a name: it runs when none may be left.
    while (drop_one(modules, [modules](PyObject *k, PyObject *m) { return orphaned(modules, k, m); })) {
    }
    // The importer of a path is entered as None before the hooks make it; a
    // hook cut short leaves None, and the path would give no module again.
    // Only the empty entry has no importer.
    if (PyObject *cache = PySys_GetObject(const_cast<char *>("path_importer_cache")); cache && PyDict_Check(cache)) {
        while (drop_one(cache, [](PyObject *k, PyObject *v) {
            return v == Py_None && PyString_Check(k) && PyString_GET_SIZE(k) > 0;
        })) {
        }
    }
    PyErr_Restore(type, value, tb);
}

// The interpreter's import reaches the file system only through these (see
// python27.cmake): the board has no module files, whatever the search path,
// its importers or imp were made to say.
extern "C" FILE *zkqsx_import_fopen(const char *, const char *)
{
    errno = ENOENT;
    return nullptr;
}

extern "C" int zkqsx_import_stat(const char *, struct stat64 *)
{
    errno = ENOENT;
    return -1;
}

extern "C" int zkqsx_import_open(const char *, int, ...)
{
    errno = EROFS;
    return -1;
}

// The interpreter's exec routine, with the re-arm of the time slice.
PyObject *PyImport_ExecCodeModuleEx(char *name, PyObject *co, char *pathname)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *m = PyImport_AddModule(name);  // borrowed
    if (!m)
        return nullptr;
    PyObject *d = PyModule_GetDict(m);
    PyObject *v;
    if (!PyDict_GetItemString(d, "__builtins__") &&
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins()) != 0)
        goto error;
    v = pathname ? PyString_FromString(pathname) : nullptr;
    if (!v) {
        PyErr_Clear();
        v = reinterpret_cast<PyCodeObject *>(co)->co_filename;
        Py_INCREF(v);
    }
    if (PyDict_SetItemString(d, "__file__", v) != 0)
        PyErr_Clear();
    Py_DECREF(v);
    v = PyEval_EvalCode(reinterpret_cast<PyCodeObject *>(co), d, d);
    if (!v) {
        // The rest of the failed import (removal, unwinding) may be long: it
        // goes on under the preempting slice. Only a coroutine can be
        // preempted; the main context has nobody to hand control to. A
        // raising slice (an import whose time is up) is never lifted so.
        if (co_current != &co_main && PyTestOverrun_Mode != PYTEST_OVR_RAISE)
            PyTestOverrun_Setup(2, zkqsx_import_timeslice);
        goto error;
    }
    Py_DECREF(v);
    m = PyDict_GetItemString(modules, name);
    if (!m) {
        PyErr_Format(PyExc_ImportError, "Loaded module %.200s not found in sys.modules", name);
        return nullptr;
    }
    Py_INCREF(m);
    return m;
error:
    if (PyDict_GetItemString(modules, name) && PyDict_DelItemString(modules, name) != 0)
        Py_FatalError("import:  deleting existing key in sys.modules failed");
    return nullptr;
}

int zkqsx_import_port_install()
{
    PyObject *builtins = PyImport_AddModule("__builtin__");
    PyObject *imp = PyImport_ImportModule("imp");
    PyObject *sys_hooks = PySys_GetObject(const_cast<char *>("path_hooks"));  // borrowed
    if (!builtins || !imp || !sys_hooks) {
        Py_XDECREF(imp);
        return -1;
    }
    int rc = 0;
    rc |= replace(builtins, &port_defs[0], &stock_import);
    rc |= replace(imp, &port_defs[1], &stock_imp_load_module);
    rc |= replace(imp, &port_defs[2], nullptr);
    rc |= replace(imp, &port_defs[3], nullptr);
    rc |= replace(imp, &port_defs[4], &stock_imp_find_module);
    rc |= replace(imp, &port_defs[6], nullptr);
    rc |= replace(imp, &port_defs[7], nullptr);
    rc |= replace(imp, &port_defs[8], &stock_imp_acquire_lock);
    Py_DECREF(imp);
    PyObject *hook = PyCFunction_NewEx(&port_defs[5], nullptr, nullptr);
    rc |= hook ? PyList_Append(sys_hooks, hook) : -1;
    Py_XDECREF(hook);
    rc |= guard_codec_search();
    return rc ? -1 : 0;
}

// The interpreter's `zipimport` module on the board: importers of the two
// memory archives, known by name only. Python sees CPython's interface
// (zipimporter with find_module, load_module, get_data, get_code, get_source,
// get_filename, is_package; ZipImportError; _zip_directory_cache); the
// differences are the archive lookup by name, the time-slice check points,
// the bad-magic warnings, the refusal of loads while a sequence runs, and the
// per-sequence names of modules from the sequence archive.
#include "testrun/pyport.h"

#include <structmember.h>

#include <cstring>
#include <string>

#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/archives.h"
#include "testrun/marshal_port.h"
#include "testrun/overrun.h"
#include "testrun/sequence.h"
#include "testrun/zipdir.h"

namespace {

// Bytes get_data copies between two time-slice checks.
enum : Py_ssize_t { ZIP_CHUNK = 4096 };

PyObject *ZipImportError = nullptr;
// Maps an archive name to its directory dict. Importers of the same archive share that dict, so an
// archive is read once as long as its entry stays here.
PyObject *zip_directory_cache = nullptr;

// The three fields are owned references. They are null from allocation until zipimporter_init has
// filled them, so code that can run on a half-made object must allow for null.
struct zipimporter {
    PyObject_HEAD
    PyObject *archive;  // "python27.zip" or "rtsequence.zip"
    PyObject *prefix;   // "" or "pkg/sub/"
    // Maps a member name such as "pkg/mod.pyc" to the 8-tuple built in add_member: path,
    // compression, compressed size, size, header offset, time, date, crc. The same dict sits in
    // zip_directory_cache.
    PyObject *files;    // the archive's directory
};

// The search order; the compiled suffixes swap places when optimising.
struct search_entry {
    const char *suffix;
    bool is_bytecode, is_package;
};
// Both lookups take the first hit, so the order decides: a package wins over a module of the same
// name, and bytecode over source. get_module_code moves on to a later row when the bytecode turns
// out unusable.
search_entry zip_searchorder[] = {
    {"/__init__.pyc", true, true}, {"/__init__.pyo", true, true}, {"/__init__.py", false, true},
    {".pyc", true, false},         {".pyo", true, false},         {".py", false, false},
};

// ---- directory ----

int add_member(const zip_member &m, void *ctx)
{
    // The pair holds the dict to fill and the archive's name; both are borrowed from
    // read_directory.
    auto *args = static_cast<std::pair<PyObject *, const char *> *>(ctx);
    PyObject *name = PyString_FromStringAndSize(m.name, m.name_length);
    PyObject *path = name ? PyString_FromFormat("%s/%s", args->second, PyString_AsString(name)) : nullptr;
    // The format must stay the same as the one get_data parses, and source_mtime relies on time
    // and date being items 5 and 6.
    PyObject *t = path ? Py_BuildValue("(OiIIIIII)", path, int(m.compression), m.compressed_size, m.size,
                                       m.header_offset, unsigned(m.dos_time), unsigned(m.dos_date), m.crc)
                       : nullptr;
    // When the archive lists a name twice, the later entry replaces the earlier one.
    int rc = t ? PyDict_SetItem(args->first, name, t) : -1;
    // The tuple and the dict hold references of their own, so the local ones are dropped on
    // success and failure alike.
    Py_XDECREF(name);
    Py_XDECREF(path);
    Py_XDECREF(t);
    // -100 is none of the zip_result values, so read_directory can tell a failure here from a bad
    // archive and leaves the pending Python exception as it is.
    return rc < 0 ? -100 : 0;
}

// Returns a new reference to a dict of all members, or nullptr. A directory that breaks off
// halfway gives no partial dict: what was collected is dropped.
PyObject *read_directory(const char *archive)
{
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    const uint8_t *buf;
    int32_t size;
    if (!zkqsx_archive_buffer(archive, &buf, &size)) {
        PyErr_Format(ZipImportError, "can't open Zip file: '%.200s'", archive);
        return nullptr;
    }
    if (std::strlen(archive) > ZIP_NAME_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Zip path name is too long");
        return nullptr;
    }
    PyObject *files = PyDict_New();
    if (!files)
        return nullptr;
    std::pair<PyObject *, const char *> ctx{files, archive};
    int rc = zip_read_directory(buf, size, add_member, &ctx);
    if (rc != ZIP_OK) {
        Py_DECREF(files);
        // For any other negative code the exception was already set in add_member, so none is
        // raised over it.
        if (rc == ZIP_NOT_A_ZIP)
            PyErr_Format(ZipImportError, "not a Zip file: '%.200s'", archive);
        else if (rc == ZIP_BAD_DIRECTORY)
            PyErr_Format(ZipImportError, "bad central directory in Zip file: '%.200s'", archive);
        return nullptr;
    }
    if (Py_VerboseFlag)
        PySys_WriteStderr("# zipimport: found %ld names in %s\n", static_cast<long>(PyDict_Size(files)), archive);
    return files;
}

// ---- member data ----

PyObject *get_data(const char *archive, PyObject *toc)
{
    PyObject *path;
    int compress;
    unsigned data_size, size, offset, time, date, crc;
    if (!PyArg_ParseTuple(toc, "OiIIIIII", &path, &compress, &data_size, &size, &offset, &time, &date, &crc))
        return nullptr;
    const uint8_t *buf;
    int32_t buf_size;
    // The tuple holds offsets, not pointers. The buffer is asked for by name on each call, and
    // zip_member_data checks the offset and size against it again before anything is copied.
    if (!zkqsx_archive_buffer(archive, &buf, &buf_size)) {
        PyErr_Format(PyExc_IOError, "zipimport: can not open file %s", archive);
        return nullptr;
    }
    uint32_t start = 0;
    int rc = zip_member_data(buf, buf_size, offset, data_size, &start);
    if (rc == ZIP_BAD_LOCAL_HEADER) {
        PyErr_Format(ZipImportError, "bad local file header in %s", archive);
        return nullptr;
    }
    if (rc != ZIP_OK) {
        PyErr_SetString(PyExc_IOError, "zipimport: can't read data");
        return nullptr;
    }
    // The casts to a signed size cannot go negative: zip_member_data has just shown that data_size
    // fits into buf_size, an int32_t. A compressed member gets one byte more.
    Py_ssize_t n = static_cast<Py_ssize_t>(data_size) + (compress != 0);
    PyObject *raw = PyString_FromStringAndSize(nullptr, n);
    if (!raw)
        return nullptr;
    // One chunk at a time, each after a time-slice check, so that a large
    // member cannot hold the processor beyond the slice. The copy goes on from
    // the buffer it started with.
    char *dst = PyString_AS_STRING(raw);
    for (Py_ssize_t done = 0; done < static_cast<Py_ssize_t>(data_size);) {
        if (ZKQSX_CHECK_POINT()) {
            Py_DECREF(raw);
            return nullptr;
        }
        // A member of 10000 bytes goes in three steps of 4096, 4096 and 1808 bytes; an empty one
        // skips the loop and yields an empty string.
        Py_ssize_t chunk = static_cast<Py_ssize_t>(data_size) - done;
        if (chunk > ZIP_CHUNK)
            chunk = ZIP_CHUNK;
        std::memcpy(dst + done, buf + start + done, static_cast<size_t>(chunk));
        done += chunk;
    }
    // Only stored members (method 0) are returned. For any other method the copy is dropped and
    // ZipImportError raised.
    if (compress == 0)
        return raw;
    dst[data_size] = 'Z';
    Py_DECREF(raw);
    PyErr_SetString(ZipImportError, "can't decompress data; zlib not available");
    return nullptr;
}

// DOS date and time as seconds; only compared with one another.
time_t dos_time_seconds(unsigned date, unsigned time)
{
    // The date packs seven bits of years since 1980, four bits of month and five of day. Years are
    // then counted from March, which puts the leap day at the end of the year, so January and
    // February belong to the year before.
    long y = 1980 + ((date >> 9) & 0x7F), m = (date >> 5) & 0x0F, d = date & 0x1F;
    // Days since 1970-01-01 of a civil date.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // For 1980-01-01 (date 0x0021) y becomes 1979, era 4, yoe 379 and doy 306, which gives 3652
    // days, or 315532800 seconds at midnight.
    long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    // The time packs five bits of hours, six of minutes and five of seconds in steps of two. The
    // fields are taken as they stand, with no time zone applied.
    return static_cast<time_t>(days * 86400 + ((time >> 11) & 0x1F) * 3600 + ((time >> 5) & 0x3F) * 60 +
                               (time & 0x1F) * 2);
}

// Modification time of the source beside a compiled member, 0 when the
// archive holds none.
time_t source_mtime(zipimporter *self, const char *path)
{
    std::string src(path);
    // "pkg/mod.pyc" becomes "pkg/mod.py". The path must not be empty; get_module_code passes only
    // keys with a bytecode suffix.
    src.pop_back();  // strip the 'c' or 'o'
    PyObject *toc = PyDict_GetItemString(self->files, src.c_str());
    // A missing or oddly shaped entry gives 0, which makes unmarshal_code skip its age check
    // instead of failing the import.
    if (!toc || !PyTuple_Check(toc) || PyTuple_GET_SIZE(toc) != 8)
        return 0;
    return dos_time_seconds(static_cast<unsigned>(PyInt_AsLong(PyTuple_GET_ITEM(toc, 6))),
                            static_cast<unsigned>(PyInt_AsLong(PyTuple_GET_ITEM(toc, 5))));
}

// Py_None when the member cannot be used (bad magic, stale), so that the
// search goes on with the next suffix.
PyObject *unmarshal_code(const char *pathname, PyObject *data, time_t mtime)
{
    // The layout read here is four bytes of magic number, four bytes of source time, then the
    // marshalled code from byte 8 on, all little-endian.
    const auto *b = reinterpret_cast<const unsigned char *>(PyString_AsString(data));
    Py_ssize_t size = PyString_Size(data);
    // Data this short raise an error and end the search, unlike a wrong magic number or time,
    // which only pass it on to the next suffix.
    if (size < 10) {
        PyErr_SetString(ZipImportError, "bad pyc data");
        return nullptr;
    }
    auto word = [b](int at) {
        return static_cast<long>(static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
                                 static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
    };
    if (word(0) != PyImport_GetMagicNumber()) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, " Bytecode in %s has bad magic number. ", pathname);
        msg_warning_printf(MSG_SM_TESTRUN, 0, " Please use Python 2.5 for generating bytecode. ");
        Py_RETURN_NONE;
    }
    if (mtime != 0) {
        long t = word(4);
        // DOS times have a resolution of two seconds, so a difference of one is let through. A
        // source saved at second 21 is listed with 20 and still matches; a difference of two
        // counts as stale.
        if (t != mtime && t - 1 != mtime && t + 1 != mtime) {
            if (Py_VerboseFlag)
                PySys_WriteStderr("# %s has bad mtime\n", pathname);
            Py_RETURN_NONE;
        }
    }
    PyObject *code = zkqsx_marshal_loads(reinterpret_cast<const char *>(b) + 8, size - 8);
    if (!code)
        return nullptr;
    // Marshal data can hold any object type marshal knows, so the result is checked before it is
    // run as a module.
    if (!PyCode_Check(code)) {
        Py_DECREF(code);
        PyErr_Format(PyExc_TypeError, "compiled module %.200s is not a code object", pathname);
        return nullptr;
    }
    return code;
}

PyObject *compile_source(const char *pathname, PyObject *data)
{
    std::string src(PyString_AsString(data), static_cast<size_t>(PyString_Size(data)));
    // Py_CompileString takes a C string and would stop at the first null byte, silently compiling
    // only the part before it.
    if (src.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_TypeError, "source code string cannot contain null bytes");
        return nullptr;
    }
    std::string norm;
    norm.reserve(src.size() + 1);
    for (size_t i = 0; i < src.size(); ++i) {
        // Both "\r\n" and a lone "\r" become "\n": "a\r\nb\rc" turns into "a\nb\nc", and the
        // newline added after the loop ends the last line.
        if (src[i] == '\r') {
            norm += '\n';
            if (i + 1 < src.size() && src[i + 1] == '\n')
                ++i;
        } else {
            norm += src[i];
        }
    }
    norm += '\n';
    return Py_CompileString(norm.c_str(), pathname, Py_file_input);
}

// ---- module lookup ----

std::string last_component(const char *fullname)
{
    // "pkg.sub.mod" gives "mod", and a name without a dot is returned whole.
    const char *dot = std::strrchr(fullname, '.');
    return dot ? dot + 1 : fullname;
}

// Only the last component of the name is used; the package part must already be in the prefix.
// With prefix "pkg/sub/", the name "pkg.sub.mod" gives "pkg/sub/mod", to which the callers add a
// suffix.
std::string module_path(zipimporter *self, const char *fullname)
{
    return std::string(PyString_AsString(self->prefix)) + last_component(fullname);
}

// MI_ERROR is returned with a Python exception set, MI_NOT_FOUND without one, so callers must keep
// the two apart.
enum module_info { MI_ERROR = -1, MI_NOT_FOUND = 0, MI_MODULE = 1, MI_PACKAGE = 2 };

module_info get_module_info(zipimporter *self, const char *fullname)
{
    std::string path = module_path(self, fullname);
    // The 16 leaves room for the longest suffix, "/__init__.pyc" with 13 characters. A path of
    // 1007 characters passes, one of 1008 is refused.
    if (path.size() + 16 >= ZIP_NAME_MAX) {
        PyErr_SetString(ZipImportError, "path too long");
        return MI_ERROR;
    }
    // Only the directory is asked; no member is read. A module found here can still fail in
    // get_module_code when its bytecode is stale and no source lies beside it.
    for (auto &s : zip_searchorder)
        if (PyDict_GetItemString(self->files, (path + s.suffix).c_str()))
            return s.is_package ? MI_PACKAGE : MI_MODULE;
    return MI_NOT_FOUND;
}

// As get_module_info, with a module that is not there an error.
module_info existing_module_info(zipimporter *self, const char *fullname)
{
    module_info mi = get_module_info(self, fullname);
    if (mi == MI_NOT_FOUND) {
        PyErr_Format(ZipImportError, "can't find module '%.200s'", fullname);
        return MI_ERROR;
    }
    return mi;
}

// New reference to the module's code; its package flag and member path.
PyObject *get_module_code(zipimporter *self, const char *fullname, bool *is_package, std::string *modpath)
{
    std::string path = module_path(self, fullname);
    const char *archive = PyString_AsString(self->archive);
    // The first suffix that yields a code object wins. Both out parameters are written only then,
    // so callers must not read them after nullptr.
    for (auto &s : zip_searchorder) {
        std::string key = path + s.suffix;
        if (Py_VerboseFlag > 1)
            PySys_WriteStderr("# trying %s/%s\n", archive, key.c_str());
        PyObject *toc = PyDict_GetItemString(self->files, key.c_str());
        if (!toc)
            continue;
        // Item 0 is the path with the archive in front, such as "rtsequence.zip/pkg/mod.py". It
        // becomes the file name for compiled source and, through modpath, the module's own.
        const char *member = PyString_AsString(PyTuple_GetItem(toc, 0));
        if (!member)
            return nullptr;
        PyObject *data = get_data(archive, toc);
        if (!data)
            return nullptr;
        PyObject *code;
        // source_mtime gets the key and not the member path, because the directory's keys lack the
        // archive name.
        if (s.is_bytecode)
            code = unmarshal_code(member, data, source_mtime(self, key.c_str()));
        else
            code = compile_source(member, data);
        Py_DECREF(data);
        if (!code)
            return nullptr;
        // None marks bytecode that was passed over, so a stale "mod.pyc" leads on to "mod.pyo" and
        // then "mod.py". A nullptr ends the search with its exception.
        if (code == Py_None) {
            Py_DECREF(code);
            continue;
        }
        *is_package = s.is_package;
        *modpath = member;
        return code;
    }
    // Also reached when members were there but all of them were passed over.
    PyErr_Format(ZipImportError, "can't find module '%.200s'", fullname);
    return nullptr;
}

// ---- the zipimporter type ----

int zipimporter_init(zipimporter *self, PyObject *args, PyObject *kwds)
{
    char *path;
    if (!_PyArg_NoKeywords("zipimporter()", kwds) || !PyArg_ParseTuple(args, "s:zipimporter", &path))
        return -1;
    size_t len = std::strlen(path);
    if (len == 0) {
        PyErr_SetString(ZipImportError, "archive path is empty");
        return -1;
    }
    if (len >= ZIP_NAME_MAX) {
        PyErr_SetString(ZipImportError, "archive path too long");
        return -1;
    }
    // The archive is the longest leading part of the path that is one of the
    // two names; nothing is looked up in a file system.
    std::string buf(path);
    // "rtsequence.zip/pkg/sub" is cut to "rtsequence.zip/pkg", then to "rtsequence.zip", which
    // matches. A path that runs out of slashes raises ZipImportError; as an ImportError, it tells
    // Python's path hook search that this importer does not handle the path.
    for (;;) {
        if (buf == ZKQSX_ARCHIVE_STDLIB || buf == ZKQSX_ARCHIVE_SEQUENCE)
            break;
        size_t slash = buf.rfind('/');
        if (slash == std::string::npos) {
            PyErr_SetString(ZipImportError, "not a Zip file");
            return -1;
        }
        buf.resize(slash);
    }
    // The cut was made at a slash, so the prefix starts one character after the archive name. The
    // example above gives "pkg/sub/"; the closing slash lets module_path append a name directly.
    std::string prefix = len > buf.size() ? std::string(path + buf.size() + 1) : std::string();
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';

    // The cache hands out a borrowed reference, read_directory a new one. The increment makes both
    // branches end with one reference owned here.
    PyObject *files = PyDict_GetItemString(zip_directory_cache, buf.c_str());
    if (files) {
        Py_INCREF(files);
    } else {
        files = read_directory(buf.c_str());
        if (!files || PyDict_SetItemString(zip_directory_cache, buf.c_str(), files) != 0) {
            Py_XDECREF(files);
            return -1;
        }
    }
    // __init__ can be called again on the same object, so the old values are released as the new
    // ones go in.
    Py_XSETREF(self->files, files);
    Py_XSETREF(self->archive, PyString_FromString(buf.c_str()));
    Py_XSETREF(self->prefix, PyString_FromString(prefix.c_str()));
    return self->archive && self->prefix ? 0 : -1;
}

void zipimporter_dealloc(zipimporter *self)
{
    // Untracked first, so that the collector cannot visit the object while its fields are being
    // released. The fields may be null if __init__ failed or never ran.
    PyObject_GC_UnTrack(self);
    Py_XDECREF(self->archive);
    Py_XDECREF(self->prefix);
    Py_XDECREF(self->files);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

int zipimporter_traverse(zipimporter *self, visitproc visit, void *arg)
{
    // The other two fields are plain strings, which cannot be part of a reference cycle.
    Py_VISIT(self->files);
    return 0;
}

PyObject *zipimporter_repr(zipimporter *self)
{
    // An object made by __new__ alone has no archive or prefix yet and must still print.
    const char *archive = self->archive ? PyString_AsString(self->archive) : "???";
    const char *prefix = self->prefix ? PyString_AsString(self->prefix) : "";
    if (*prefix)
        return PyString_FromFormat("<zipimporter object \"%.300s/%.150s\">", archive, prefix);
    return PyString_FromFormat("<zipimporter object \"%.300s\">", archive);
}

PyObject *zipimporter_find_module(zipimporter *self, PyObject *args)
{
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    char *fullname;
    PyObject *path = nullptr;
    // The optional path argument is accepted for the finder protocol and not used.
    if (!PyArg_ParseTuple(args, "s|O:zipimporter.find_module", &fullname, &path))
        return nullptr;
    module_info mi = get_module_info(self, fullname);
    if (mi == MI_ERROR)
        return nullptr;
    // None lets the import go on to the next finder. A hit returns the importer itself as the
    // loader, with a reference for the caller.
    if (mi == MI_NOT_FOUND)
        Py_RETURN_NONE;
    Py_INCREF(self);
    return reinterpret_cast<PyObject *>(self);
}

PyObject *zipimporter_load_module(zipimporter *self, PyObject *args)
{
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    char *fullname;
    if (!PyArg_ParseTuple(args, "s:zipimporter.load_module", &fullname))
        return nullptr;
    // While a sequence runs in real time, nothing is loaded: the search and the
    // module body would take any time they need.
    if (current_sequence && current_sequence->state != sesImporting) {
        PyErr_Format(ZipImportError,
                     " cannot import module <%s> for sequence Nr. %d during real-time operation (sequence state = %d, "
                     "sequence name = %s). Please move import statement into intialization phase. ",
                     fullname, current_sequence->number, static_cast<int>(current_sequence->state),
                     current_sequence->name);
        zkqsx_import_refused();
        return nullptr;
    }
    const char *archive = PyString_AsString(self->archive);
    // Modules from the sequence archive are entered in sys.modules under a name formed with the
    // sequence number, so sequences with different numbers do not share a module. Modules from the
    // other archive keep their plain name.
    const bool from_sequence = std::strcmp(archive, ZKQSX_ARCHIVE_SEQUENCE) == 0;
    char seqname[256];
    const char *modname = fullname;
    if (from_sequence) {
        // The sequence's own copy; without a sequence there is no number to name it by.
        if (!current_sequence) {
            PyErr_Format(ZipImportError, "can't load module '%.200s' from %s without a current sequence", fullname,
                         archive);
            return nullptr;
        }
        zkqsx_sequence_module_name(seqname, fullname, current_sequence->number);
        modname = seqname;
    }
    bool is_package = false;
    std::string modpath;
    // Fetched before sys.modules is touched, so a missing module or a syntax error leaves no entry
    // behind.
    PyObject *code = get_module_code(self, fullname, &is_package, &modpath);
    if (!code)
        return nullptr;
    if (from_sequence) {
        // A sequence module already loaded under this number is returned as it is, and its body
        // does not run a second time. For the other archive the code is run again in the existing
        // module, as a reload does.
        PyObject *existing = PyDict_GetItemString(PyImport_GetModuleDict(), modname);
        if (existing && PyModule_Check(existing)) {
            Py_DECREF(code);
            Py_INCREF(existing);
            return existing;
        }
    }
    // Must be asked before PyImport_AddModule, which creates the entry. Only an entry made by this
    // call may be removed on failure.
    const bool listed = PyDict_GetItemString(PyImport_GetModuleDict(), modname) != nullptr;
    PyObject *mod = PyImport_AddModule(modname);  // borrowed
    // A module made here and left unfinished is taken out again, as a failed
    // body's is: the next import would take the empty one.
    const auto unmade = [&] {
        Py_DECREF(code);
        if (mod && !listed) {
            PyObject *type, *value, *tb;
            // The pending exception is put aside during the removal and restored afterwards, so
            // the caller sees the first error and not one from the cleanup.
            PyErr_Fetch(&type, &value, &tb);
            if (PyDict_DelItemString(PyImport_GetModuleDict(), modname) != 0)
                PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        return nullptr;
    };
    // The loader, and for a package __path__, are set before the body runs, since the body may
    // already import submodules through them.
    if (!mod || PyDict_SetItemString(PyModule_GetDict(mod), "__loader__", reinterpret_cast<PyObject *>(self)) != 0)
        return unmade();
    if (is_package) {
        // A package "pkg" gets the single entry "rtsequence.zip/pkg". A new importer for that
        // entry splits it in zipimporter_init and has the prefix "pkg/", which is how submodules
        // are found.
        PyObject *pkgpath = PyString_FromFormat("%s/%s%s", archive, PyString_AsString(self->prefix),
                                                last_component(fullname).c_str());
        PyObject *list = pkgpath ? Py_BuildValue("[O]", pkgpath) : nullptr;
        Py_XDECREF(pkgpath);
        int rc = list ? PyDict_SetItemString(PyModule_GetDict(mod), "__path__", list) : -1;
        Py_XDECREF(list);
        if (rc != 0)
            return unmade();
    }
    // Runs the body in the module prepared above, sets __file__ from modpath and returns a new
    // reference. On failure this call itself takes the module out of sys.modules, so unmade is not
    // needed.
    mod = PyImport_ExecCodeModuleEx(const_cast<char *>(modname), code, const_cast<char *>(modpath.c_str()));
    Py_DECREF(code);
    if (mod && Py_VerboseFlag)
        PySys_WriteStderr("import %s # loaded from Zip %s\n", fullname, modpath.c_str());
    return mod;
}

PyObject *zipimporter_get_filename(zipimporter *self, PyObject *args)
{
    char *fullname;
    if (!PyArg_ParseTuple(args, "s:zipimporter.get_filename", &fullname))
        return nullptr;
    bool is_package;
    std::string modpath;
    // Goes through the whole code lookup, since only that shows which member is usable: for a
    // stale "mod.pyc" the answer is the path of a later suffix. The code object itself is dropped.
    PyObject *code = get_module_code(self, fullname, &is_package, &modpath);
    if (!code)
        return nullptr;
    Py_DECREF(code);
    return PyString_FromString(modpath.c_str());
}

PyObject *zipimporter_is_package(zipimporter *self, PyObject *args)
{
    char *fullname;
    if (!PyArg_ParseTuple(args, "s:zipimporter.is_package", &fullname))
        return nullptr;
    // Answers from the directory alone, without reading or compiling the member.
    module_info mi = existing_module_info(self, fullname);
    if (mi == MI_ERROR)
        return nullptr;
    return PyBool_FromLong(mi == MI_PACKAGE);
}

PyObject *zipimporter_get_data(zipimporter *self, PyObject *args)
{
    char *path;
    if (!PyArg_ParseTuple(args, "s:zipimporter.get_data", &path))
        return nullptr;
    std::string key(path);
    // The path may be given with or without the archive in front: "rtsequence.zip/pkg/a.txt" and
    // "pkg/a.txt" name the same member. The importer's own prefix is not added.
    std::string archive = std::string(PyString_AsString(self->archive)) + "/";
    if (key.compare(0, archive.size(), archive) == 0)
        key.erase(0, archive.size());
    PyObject *toc = PyDict_GetItemString(self->files, key.c_str());
    if (!toc) {
        PyErr_SetObject(PyExc_IOError, Py_BuildValue("(iss)", 2, "No such file or directory", key.c_str()));
        return nullptr;
    }
    return get_data(PyString_AsString(self->archive), toc);
}

PyObject *zipimporter_get_code(zipimporter *self, PyObject *args)
{
    char *fullname;
    if (!PyArg_ParseTuple(args, "s:zipimporter.get_code", &fullname))
        return nullptr;
    bool is_package;
    std::string modpath;
    // The package flag and path are required by the helper and ignored here; the reference to the
    // code passes to the caller.
    return get_module_code(self, fullname, &is_package, &modpath);
}

PyObject *zipimporter_get_source(zipimporter *self, PyObject *args)
{
    char *fullname;
    if (!PyArg_ParseTuple(args, "s:zipimporter.get_source", &fullname))
        return nullptr;
    // A module that is not there at all raises ZipImportError, while one present only as bytecode
    // gives None below. The source is returned as stored, without the newline changes of
    // compile_source.
    module_info mi = existing_module_info(self, fullname);
    if (mi == MI_ERROR)
        return nullptr;
    std::string key = module_path(self, fullname) + (mi == MI_PACKAGE ? "/__init__.py" : ".py");
    PyObject *toc = PyDict_GetItemString(self->files, key.c_str());
    if (!toc)
        Py_RETURN_NONE;
    return get_data(PyString_AsString(self->archive), toc);
}

PyMethodDef zipimporter_methods[] = {
    {"find_module", py_method(zipimporter_find_module), METH_VARARGS, nullptr},
    {"load_module", py_method(zipimporter_load_module), METH_VARARGS, nullptr},
    {"get_data", py_method(zipimporter_get_data), METH_VARARGS, nullptr},
    {"get_code", py_method(zipimporter_get_code), METH_VARARGS, nullptr},
    {"get_source", py_method(zipimporter_get_source), METH_VARARGS, nullptr},
    {"get_filename", py_method(zipimporter_get_filename), METH_VARARGS, nullptr},
    {"is_package", py_method(zipimporter_is_package), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Read-only for Python code, though the dict behind "_files" can itself be changed. A field that
// is still null reads as None.
PyMemberDef zipimporter_members[] = {
    {const_cast<char *>("archive"), T_OBJECT, offsetof(zipimporter, archive), READONLY, nullptr},
    {const_cast<char *>("prefix"), T_OBJECT, offsetof(zipimporter, prefix), READONLY, nullptr},
    {const_cast<char *>("_files"), T_OBJECT, offsetof(zipimporter, files), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Starts zeroed; zkqsx_initzipimport fills in the slots before PyType_Ready.
PyTypeObject zipimporter_type{};

}  // namespace

void zkqsx_initzipimport()
{
    Py_REFCNT(&zipimporter_type) = 1;
    zipimporter_type.tp_name = "zipimport.zipimporter";
    zipimporter_type.tp_basicsize = sizeof(zipimporter);
    zipimporter_type.tp_dealloc = reinterpret_cast<destructor>(zipimporter_dealloc);
    zipimporter_type.tp_repr = reinterpret_cast<reprfunc>(zipimporter_repr);
    zipimporter_type.tp_getattro = PyObject_GenericGetAttr;
    // With the GC flag set, objects carry a collector header, so allocation and release must stay
    // the matching pair of PyType_GenericAlloc and PyObject_GC_Del.
    zipimporter_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    zipimporter_type.tp_traverse = reinterpret_cast<traverseproc>(zipimporter_traverse);
    zipimporter_type.tp_methods = zipimporter_methods;
    zipimporter_type.tp_members = zipimporter_members;
    zipimporter_type.tp_init = reinterpret_cast<initproc>(zipimporter_init);
    zipimporter_type.tp_alloc = PyType_GenericAlloc;
    zipimporter_type.tp_new = PyType_GenericNew;
    zipimporter_type.tp_free = PyObject_GC_Del;
    if (PyType_Ready(&zipimporter_type) < 0)
        return;
    PyObject *m = Py_InitModule3("zipimport", nullptr, nullptr);
    if (!m)
        return;
    // Created on the first call and kept after that, so a repeated initialisation gives the new
    // module the same exception class, and likewise the same directory cache.
    if (!ZipImportError)
        ZipImportError = zkqsx_new_error("zipimport.ZipImportError", PyExc_ImportError, nullptr);
    if (!ZipImportError)
        return;
    // PyModule_AddObject takes over one reference; the extra one keeps the static pointer valid if
    // the module goes away. The type and the cache are handled the same way.
    Py_INCREF(ZipImportError);
    PyModule_AddObject(m, "ZipImportError", ZipImportError);
    Py_INCREF(&zipimporter_type);
    PyModule_AddObject(m, "zipimporter", reinterpret_cast<PyObject *>(&zipimporter_type));
    if (!zip_directory_cache)
        zip_directory_cache = PyDict_New();
    if (!zip_directory_cache)
        return;
    Py_INCREF(zip_directory_cache);
    PyModule_AddObject(m, "_zip_directory_cache", zip_directory_cache);
}

// The sequence manager: a record from the host's create command, the import
// of its main module (in a coroutine, a slice per sample, while the model
// runs), the removal (unimport, likewise), the release of generator objects,
// the capture of exceptions and the garbage-collection trigger.
#include "testrun/pyport.h"

#include <frameobject.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/coro.h"
#include "testrun/datastream.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/reslock.h"
#include "testrun/runtime.h"
#include "testrun/scheduler.h"
#include "testrun/sequence.h"
#include "testrun/stdout.h"
#include "testrun/vcm_entries.h"
#include "testrun/zkqsx_heap.h"

co_record *import_callback = nullptr;
co_record *unimport_callback = nullptr;
co_record *delete_callback = nullptr;
int32_t zkqsx_stack_size = 65536;
zkqsx_sequence *import_sequence_handle = nullptr;
zkqsx_sequence *unimport_sequence_handle = nullptr;
int32_t delete_resources_state = 0;
int32_t sequence_removed = 0;
int32_t zkqsx_call_gc = 0;
int32_t sequence_counter = 0;
uint8_t zkqsx_call_gc_after_removing_sequences = 0;
zkqsx_sequence *unimport_queue = nullptr;
int32_t zkqsx_direct_operation = 0;
int32_t zkqsx_removals_started = 0;

namespace {

constexpr double IMPORT_TIMEOUT = 8.0;
constexpr double DEFAULT_IMPORT_SLICE = 2e-5;
constexpr double UNIMPORT_SLICE = 2e-5;
constexpr double ABORT_SLICE = 5e-8;
// A removal's code (finalizers) gets as long as an import's; then it is ended.
constexpr double REMOVAL_TIMEOUT = IMPORT_TIMEOUT;
// The slices of an import or removal run by the background with the model stopped.
constexpr double DIRECT_SLICE = 1e-3;

// A coroutine that gave control back through its slice and waits for its
// next call: the body must be continued, never started afresh.
bool import_suspended = false;
bool unimport_suspended = false;

// A removed sequence's classes, functions and module dictionaries hold each
// other in cycles, and the interpreter's own collection is off: without a
// collection after the removal every create and remove keeps them for good.
bool removal_left_cycles = false;
// The same, for the young collection between the steps (see
// zkqsx_collect_between_steps); the full one stays due.
bool removal_left_young_cycles = false;

bool model_running() { return zkqsx_sim_state == 0; }


void copy_cut(char *dst, size_t field, const char *src, int32_t len)
{
    size_t n = len > 0 && src ? static_cast<size_t>(len) : 0;
    n = strnlen(src ? src : "", n);
    if (n > field - 1)
        n = field - 1;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

const char *str_or(PyObject *o, PyObject **keep)
{
    *keep = o ? PyObject_Str(o) : nullptr;
    if (!*keep && PyErr_ExceptionMatches(PyExc_UnicodeError)) {
        // Unicode text (an exception raised with a unicode message) in UTF-8,
        // as the lines a sequence prints go out.
        PyErr_Clear();
        PyObject *text = PyObject_Unicode(o);
        *keep = text ? PyUnicode_AsUTF8String(text) : nullptr;
        Py_XDECREF(text);
    }
    if (!*keep) {
        PyErr_Clear();
        return "";
    }
    return PyString_Check(*keep) ? PyString_AsString(*keep) : "";
}

bool from_sequence_archive(PyObject *module)
{
    const char *file = PyModule_Check(module) ? PyModule_GetFilename(module) : nullptr;
    if (!file)
        PyErr_Clear();
    return file && std::strncmp(file, "rtsequence.zip", 14) == 0;
}

// The number in the last five characters of the name of a module from the
// sequence archive; 0 for one whose name carries none, -1 for a module from
// elsewhere.
int module_sequence_number(PyObject *key, PyObject *module)
{
    if (!from_sequence_archive(module))
        return -1;
    const char *name = PyString_AsString(key);
    size_t len = std::strlen(name);
    if (len < 5)
        return 0;
    int number = 0;
    for (size_t i = len - 5; i < len; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

bool module_of_other_sequence(PyObject *key, PyObject *module, const zkqsx_sequence *seq)
{
    const int number = module_sequence_number(key, module);
    return number >= 0 && number != seq->number;
}

// Deletes from the list of modules every name `pick` takes, allocating
// nothing (at a removal the heap may be full, and a module left listed holds
// what it holds for good): the walk starts again after each deletion, whose
// release may change the list. 0, or -1 when `stop` says the slice is up.
template <typename Pick, typename Stop>
int unlist_where(Pick pick, Stop stop)
{
    PyObject *modules = PyImport_GetModuleDict();
    for (bool again = true; again;) {
        again = false;
        Py_ssize_t pos = 0;
        PyObject *k, *m;
        while (PyDict_Next(modules, &pos, &k, &m)) {
            if (stop())
                return -1;
            if (!pick(k, m))
                continue;
            Py_INCREF(k);
            again = PyDict_DelItem(modules, k) == 0;
            if (!again)
                PyErr_Clear();
            Py_DECREF(k);
            if (again)
                break;
        }
    }
    return 0;
}

bool own_module(PyObject *k, PyObject *m, const zkqsx_sequence *seq)
{
    return PyString_Check(k) && PyModule_Check(m) && module_sequence_number(k, m) == seq->number;
}

// Takes the modules named with the sequence's number off the list of modules,
// whatever still holds them (a module that keeps itself, `me =
// sys.modules[__name__]`, until the collector comes): numbers start again
// after a remove-all, and a module left listed would be the next sequence's
// of that number instead of its own code.
void unlist_own_modules(const zkqsx_sequence *seq)
{
    unlist_where([seq](PyObject *k, PyObject *m) { return own_module(k, m, seq); }, [] { return false; });
}

int import_sequence(zkqsx_sequence *seq)
{
    if (PyTestOverrun_CheckPreemption()) {
        zkqsx_overrun_raise(__FILE__, __LINE__);
        zkqsx_set_exception_info(seq);
        return ZKQSX_ERR_IMPORT;
    }
    const char *slash = std::strrchr(seq->file_name, '\\');
    const char *base = slash ? slash + 1 : seq->file_name;
    char name[256];
    size_t n = 0;
    while (base[n] && base[n] != '.' && n < sizeof name - 1) {
        name[n] = base[n];
        ++n;
    }
    name[n] = '\0';
    reset_import_caches();
    if (PyTestOverrun_CheckPreemption()) {
        PyErr_SetString(PyExc_TestOverrunError, "Test overrun occurred.");
        zkqsx_set_exception_info(seq);
        return ZKQSX_ERR_IMPORT;
    }
    // A name the runtime or its library has already: the import would give
    // that module (loaded now, or from the library archive, which comes
    // first), not the sequence's.
    unlist_own_modules(seq);
    PyObject *loaded = PyDict_GetItemString(PyImport_GetModuleDict(), name);
    seq->module = loaded && !from_sequence_archive(loaded) ? nullptr : PyImport_ImportModule(name);
    if (seq->module && !from_sequence_archive(seq->module))
        Py_CLEAR(seq->module);
    if (!seq->module) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError,
                         "The sequence's name '%s' shadows the module of that name of the runtime or its library: "
                         "give its file another name",
                         name);
        zkqsx_set_exception_info(seq);
        reset_import_caches();
        return ZKQSX_ERR_IMPORT;
    }
    reset_import_caches();
    return 0;
}

co_value import_sequence_callback(co_value arg)
{
    auto *seq = reinterpret_cast<zkqsx_sequence *>(arg);
    seq->thread_state = PyThreadState_New(main_thread_state->interp);
    if (!seq->thread_state) {
        // Not a byte left for its thread state: the import fails as out of
        // memory, in the runtime's own thread state.
        PyThreadState_Swap(main_thread_state);
        PyErr_NoMemory();
        zkqsx_set_exception_info(seq);
        seq->state = sesError;
        import_sequence_handle = nullptr;
        return 0;
    }
    PyThreadState_Swap(seq->thread_state);
    zkqsx_overrun_hook_install();
    zkqsx_import_timeslice = DEFAULT_IMPORT_SLICE;
    if (import_sequence(seq) < 0)
        seq->state = sesError;
    if (seq->state != sesError && check_for_maingenerator(seq) < 0)
        seq->state = sesError;
    seq->state = seq->state == sesImporting ? sesNew : sesError;
    zkqsx_note_shared_state(seq);
    zkqsx_leave_thread_state(main_thread_state);
    import_sequence_handle = nullptr;
    return 0;
}

// 0 done; -1 an overrun cut it short (TestOverrunError set). A removal whose
// time is up goes on: only the sequence's code is ended, the release is not.
int unimport_check_point()
{
    if (zkqsx_overrun_ending())
        return 0;
    return PyTestOverrun_CheckPreemption() ? zkqsx_overrun_raise(__FILE__, __LINE__) : 0;
}

// A listed value the removal of `seq` takes: any object, not only a module
// (an import of the name would hand out whatever the removed sequence put
// there), but not None (the import's mark of a name that is no submodule,
// held everywhere), a start-up module, another sequence's, or a library
// module something else still holds (another sequence uses it; a value that
// is no module, a small number, a string, may be held by the interpreter's
// own caches).
bool start_up_module(PyObject *k)
{
    // Start-up named its modules with plain strings: any other key is a
    // sequence's, and comparing it would run that sequence's code.
    if (!PyString_CheckExact(k))
        return false;
    const int known = PySequence_Contains(static_modules, k);
    if (known < 0)
        PyErr_Clear();
    return known != 0;
}

bool removal_takes(PyObject *k, PyObject *m, const zkqsx_sequence *seq)
{
    if (!m || m == Py_None || start_up_module(k))
        return false;
    return !PyString_Check(k) ||
           !(module_of_other_sequence(k, m, seq) ||
             (PyModule_Check(m) && Py_REFCNT(m) > 1 && module_sequence_number(k, m) != seq->number));
}

int cleanup_modules(zkqsx_sequence *seq)
{
    if (!static_modules) {
        msg_error_printf(MSG_SM_TESTRUN, 0, "Error in cleanup_stale_modules: freeze_modules() has not been called before");
        return 0;
    }
    const auto stop = [] { return unimport_check_point() != 0; };
    const auto takes = [seq](PyObject *k, PyObject *m) { return removal_takes(k, m, seq); };
    // The sequence's own modules first, which hold most of what it made.
    if (unlist_where([seq](PyObject *k, PyObject *m) { return own_module(k, m, seq); }, stop) != 0)
        return -1;
    // The rest named first, then taken, while deleting one lets go of what
    // makes another kept; with the heap full, one at a time in place.
    PyObject *candidates = PyList_New(0);
    if (!candidates) {
        PyErr_Clear();
        return unlist_where(takes, stop);
    }
    PyObject *modules = PyImport_GetModuleDict();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    int rc = 0;
    bool short_of_memory = false;
    while (rc == 0 && PyDict_Next(modules, &pos, &key, &value)) {
        if (unimport_check_point() != 0) {
            rc = -1;
            break;
        }
        if (!start_up_module(key) && PyList_Append(candidates, key) != 0) {
            PyErr_Clear();
            short_of_memory = true;
        }
    }
    for (bool deleted = true; rc == 0 && deleted;) {
        deleted = false;
        for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(candidates); ++i) {
            if (unimport_check_point() != 0) {
                rc = -1;
                break;
            }
            PyObject *k = PyList_GET_ITEM(candidates, i);
            PyObject *m = PyDict_GetItem(modules, k);
            if (!m)
                PyErr_Clear();
            if (!takes(k, m))
                continue;
            if (PyDict_DelItem(modules, k) == 0)
                deleted = true;
            else
                PyErr_Clear();
        }
    }
    Py_DECREF(candidates);
    if (rc == 0 && short_of_memory)
        rc = unlist_where(takes, stop);
    return rc;
}

// The errors that sequence code's finalizers and cleanups leave unraisable,
// counted per piece of work in a slice (a step, an import or removal slice, a
// release, a collection): each would write its own "Exception ... ignored"
// line, native work that no slice cuts, and one step can let go of thousands.
// A piece writes one error of code its slice cut and a few lines of others;
// the rest are counted and told once at its end. A piece inside another
// shares the other's lines.
enum unraisable_work : int { no_work, sequence_code, release_work, collection_work };
struct unraisable_count {
    unraisable_work work = no_work;
    bool cut_written = false;
    int lines = 0;
    uint32_t bytes = 0;
    int cut = 0;       // cut errors not written
    int unwritten = 0;  // other errors not written
};
unraisable_count unraisable;
// A collection runs: no other starts inside it.
bool collecting = false;

// One full error line, or a few short ones, per piece.
constexpr uint32_t UNRAISABLE_BYTES = ZKQSX_STDERR_LINE;
constexpr int UNRAISABLE_LINES = 8;

}  // namespace

extern "C" void __real_PyErr_WriteUnraisable(PyObject *obj);
extern "C" void __wrap_PyErr_WriteUnraisable(PyObject *obj);
extern "C" void __wrap_PyErr_WriteUnraisable(PyObject *obj)
{
    if (unraisable.work == no_work) {
        __real_PyErr_WriteUnraisable(obj);
        return;
    }
    // Past the slice every error is the cut's: the code that raised it ran
    // on borrowed time.
    const bool cut = PyErr_ExceptionMatches(PyExc_TestOverrunError) || zkqsx_slice_used_up();
    const bool full = unraisable.bytes >= UNRAISABLE_BYTES || unraisable.lines >= UNRAISABLE_LINES;
    if (full || (cut && unraisable.cut_written)) {
        ++(cut ? unraisable.cut : unraisable.unwritten);
        PyErr_Clear();
        return;
    }
    unraisable.cut_written = unraisable.cut_written || cut;
    const uint32_t before = zkqsx_stderr_bytes;
    __real_PyErr_WriteUnraisable(obj);
    unraisable.bytes += zkqsx_stderr_bytes - before;
    ++unraisable.lines;
}

namespace {

// The running piece of work has written its cut and its code is being
// ended: user code it calls now would be cut at its first event, after a
// frame and an error's native work each (thousands in one release).
bool work_ended() { return unraisable.work != no_work && unraisable.cut_written && zkqsx_overrun_ending(); }

// The interpreter's finalizer slot of classes with __del__.
destructor stock_del = nullptr;

// Cut at its call, the finalizer would run no line of its own either.
void del_unless_ended(PyObject *self)
{
    if (work_ended()) {
        ++unraisable.cut;
        return;
    }
    stock_del(self);
}

// Code of the sequence's own: a function or a method of one.
bool python_function(PyObject *f)
{
    return PyFunction_Check(f) || (PyMethod_Check(f) && PyFunction_Check(PyMethod_GET_FUNCTION(f)));
}

// Old-style instances: with the finalizer hidden by an empty class and
// dictionary, the interpreter's release finds none to call.
destructor stock_instance_dealloc = nullptr;
PyObject *plain_class = nullptr;
PyObject *plain_dict = nullptr;
PyObject *del_name = nullptr;

void instance_dealloc_unless_ended(PyObject *op)
{
    if (!work_ended() || !_PyInstance_Lookup(op, del_name)) {
        stock_instance_dealloc(op);
        return;
    }
    auto *inst = reinterpret_cast<PyInstanceObject *>(op);
    PyObject *cls = reinterpret_cast<PyObject *>(inst->in_class);
    PyObject *dict = inst->in_dict;
    Py_INCREF(plain_class);
    Py_INCREF(plain_dict);
    inst->in_class = reinterpret_cast<PyClassObject *>(plain_class);
    inst->in_dict = plain_dict;
    ++unraisable.cut;
    stock_instance_dealloc(op);
    Py_DECREF(cls);
    Py_XDECREF(dict);
}

}  // namespace

int zkqsx_guard_instance_finalizers()
{
    if (stock_instance_dealloc)
        return 0;
    PyObject *name = PyString_FromString("plain");
    del_name = PyString_InternFromString("__del__");
    plain_dict = PyDict_New();
    PyObject *class_dict = PyDict_New();
    plain_class = name && class_dict ? PyClass_New(nullptr, class_dict, name) : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(class_dict);
    if (!del_name || !plain_dict || !plain_class)
        return -1;
    stock_instance_dealloc = PyInstance_Type.tp_dealloc;
    PyInstance_Type.tp_dealloc = instance_dealloc_unless_ended;
    return 0;
}

// An object's weakref callbacks of the sequence's code are let go of
// uncalled in ended work, as its finalizer is.
extern "C" void __real_PyObject_ClearWeakRefs(PyObject *object);
extern "C" void __wrap_PyObject_ClearWeakRefs(PyObject *object);
extern "C" void __wrap_PyObject_ClearWeakRefs(PyObject *object)
{
    if (object && Py_REFCNT(object) == 0 && PyType_SUPPORTS_WEAKREFS(Py_TYPE(object)) && work_ended()) {
        PyWeakReference **list = reinterpret_cast<PyWeakReference **>(PyObject_GET_WEAKREFS_LISTPTR(object));
        // Letting go of a callback, or of a reference, may free and unlink
        // any reference of the list: the walk holds the one it stands on and
        // the next, and starts over where the one it stands on was unlinked
        // (callbacks already let go of are passed over).
        PyWeakReference *wr = *list;
        Py_XINCREF(wr);
        while (wr) {
            if (wr->wr_object != object) {
                Py_DECREF(wr);
                wr = *list;
                Py_XINCREF(wr);
                continue;
            }
            if (PyObject *callback = wr->wr_callback; callback && python_function(callback)) {
                wr->wr_callback = nullptr;
                ++unraisable.cut;
                Py_DECREF(callback);
                continue;  // stands on wr again: it may have been unlinked
            }
            PyWeakReference *next = wr->wr_next;
            Py_XINCREF(next);
            Py_DECREF(wr);
            wr = next;
        }
    }
    __real_PyObject_ClearWeakRefs(object);
}

// Every function called from native code: the finalizer of an old-style
// class or of a class given __del__ later, a weakref callback, a release's
// other callbacks. In ended work it meets the cut before its frame is made;
// where its error is unraisable it is counted. A generator function only
// makes its generator.
extern "C" PyObject *__real_PyEval_EvalCodeEx(PyCodeObject *co, PyObject *globals, PyObject *locals,
                                              PyObject **args, int argc, PyObject **kwds, int kwdc,
                                              PyObject **defs, int defc, PyObject *closure);
extern "C" PyObject *__wrap_PyEval_EvalCodeEx(PyCodeObject *co, PyObject *globals, PyObject *locals,
                                              PyObject **args, int argc, PyObject **kwds, int kwdc,
                                              PyObject **defs, int defc, PyObject *closure);
extern "C" PyObject *__wrap_PyEval_EvalCodeEx(PyCodeObject *co, PyObject *globals, PyObject *locals,
                                              PyObject **args, int argc, PyObject **kwds, int kwdc,
                                              PyObject **defs, int defc, PyObject *closure)
{
    if (!(co->co_flags & CO_GENERATOR) && work_ended()) {
        // Made once: nothing is allocated for each call refused.
        static PyObject *text = nullptr;
        if (!text && !(text = PyString_FromFormat("Test overrun occurred in interpreter main loop. (%s %i)",
                                                  zkqsx_file_name(__FILE__), __LINE__)))
            PyErr_Clear();
        PyErr_SetObject(PyExc_TestOverrunError, text);
        return nullptr;
    }
    return __real_PyEval_EvalCodeEx(co, globals, locals, args, argc, kwds, kwdc, defs, defc, closure);
}

void zkqsx_guard_finalizer(PyTypeObject *type)
{
    if (!type->tp_del || type->tp_del == del_unless_ended)
        return;
    // The slot of a class's own __del__ is the interpreter's.
    if (!stock_del && type->tp_dict && PyDict_GetItemString(type->tp_dict, "__del__"))
        stock_del = type->tp_del;
    if (type->tp_del == stock_del)
        type->tp_del = del_unless_ended;
}

namespace {

void tell_unwritten(unraisable_work work, const zkqsx_sequence *s, const unraisable_count &done)
{
    if (done.cut == 0 && done.unwritten == 0)
        return;
    const char *name = s ? s->name : "";
    char others[80] = "";
    if (done.unwritten > 0)
        std::snprintf(others, sizeof others, "; %d more errors ignored in finalizers were not written ",
                      done.unwritten);
    if (done.cut == 0)
        msg_warning_printf(MSG_SM_TESTRUN, 0, " %s", others + 2);
    else if (work == release_work)
        msg_warning_printf(MSG_SM_TESTRUN, 0, " %d more finally clauses of sequence '%s' were cut: its cleanup used up its time slice %s",
                           done.cut, name, others);
    else if (work == collection_work)
        msg_warning_printf(MSG_SM_TESTRUN, 0, " %d more finalizers were cut: the collection used up its time slice %s",
                           done.cut, others);
    else
        msg_warning_printf(MSG_SM_TESTRUN, 0, " %d more finalizers of sequence '%s' were cut: its code used up its time slice %s",
                           done.cut, name, others);
}

// Runs `run` as a piece of `work` (of `s`, null for a collection), its
// unraisable errors counted and the ones not written told at its end. With
// `carried`, the piece goes on from there and, when `run` says it is not done
// (a coroutine's slice), leaves its count there for the next slice.
template <typename F>
void counting_unraisable(unraisable_work work, const zkqsx_sequence *s, F run, unraisable_count *carried = nullptr)
{
    const unraisable_count outer = unraisable;
    if (carried && carried->work != no_work) {
        unraisable = *carried;
    } else {
        unraisable.work = work;
        unraisable.cut = unraisable.unwritten = 0;
        if (outer.work == no_work) {
            unraisable.cut_written = false;
            unraisable.lines = 0;
            unraisable.bytes = 0;
        }
    }
    bool done_all = true;
    if constexpr (std::is_void_v<decltype(run())>)
        run();
    else
        done_all = run();
    const unraisable_count done = unraisable;
    if (carried)
        *carried = done_all ? unraisable_count{} : done;
    if (done_all)
        tell_unwritten(work, s, done);
    unraisable = outer;
    if (outer.work != no_work) {
        unraisable.cut_written = done.cut_written;
        unraisable.lines = done.lines;
        unraisable.bytes = done.bytes;
    }
}

// One slice of `seq`'s import or removal coroutine: the count goes on over
// the slices of one import or removal.
unraisable_count import_unraisable, removal_unraisable;
co_value sequence_code_call(co_record *co, zkqsx_sequence *seq)
{
    co_value r = 0;
    counting_unraisable(
        sequence_code, seq,
        [&] {
            r = co_call(co, reinterpret_cast<co_value>(seq));
            return r != ZKQSX_PREEMPTED;
        },
        co == import_callback ? &import_unraisable : &removal_unraisable);
    return r;
}

}  // namespace

void zkqsx_step_counted(zkqsx_sequence *seq)
{
    counting_unraisable(sequence_code, seq, [seq] { execute_next_sequence_step(seq); });
}

namespace {

// 0 when the record is released; -1 when an overrun cut the body short
// (nothing is lost: the next call starts again and skips what is done).
co_value unimport_sequence_callback(co_value arg)
{
    auto *seq = reinterpret_cast<zkqsx_sequence *>(arg);
    PyThreadState_Swap(main_thread_state);
    msg_info_printf(MSG_SM_TESTRUN, 105, " Removing sequence '%s' ", seq->name);
    Py_CLEAR(seq->creation_args);
    Py_CLEAR(seq->exc_type);
    Py_CLEAR(seq->exc_value);
    Py_CLEAR(seq->exc_traceback);
    counting_unraisable(release_work, seq, [seq] { zkqsx_delete_sequence_recources(seq); });
    if (unimport_check_point() != 0)
        return -1;
    Py_CLEAR(seq->module);
    Py_CLEAR(seq->start_args);
    if (unimport_check_point() != 0 || cleanup_modules(seq) != 0 || unimport_check_point() != 0) {
        PyErr_Clear();
        return -1;
    }
    // Start-up modules are put back at every removal, whoever changed them:
    // only their changer is named.
    if (zkqsx_shared_state_restore(seq->changed_shared) > 0) {
        if (seq->changed_shared)
            msg_info_printf(MSG_SM_TESTRUN, 105,
                            " The interpreter's built-ins and modules that sequence '%s' changed were put back ",
                            seq->name);
        else
            msg_info_printf(MSG_SM_TESTRUN, 105, " The interpreter's modules that a sequence changed were put back ");
    }
    if (seq->thread_state) {
        counting_unraisable(release_work, seq, [seq] { PyThreadState_Clear(seq->thread_state); });
        PyThreadState_Delete(seq->thread_state);
    }
    zkqsx_datastream_detach_all(seq);
    zkqsx_stdout_sequence_gone(seq);
    zkqsx_vcm_recycle_sequence(static_cast<vcm_module_entry *>(seq->registry_entry));
    std::memset(seq, 0, sizeof *seq);
    zkqsx_free(seq);
    removal_left_cycles = removal_left_young_cycles = true;
    return 0;
}

// A sequence's generator objects released as that sequence's code: in its
// thread state (its own streams and trace hook), as the current sequence
// (what its finally clauses print goes to its reader), and, with
// `own_slice`, under a raising slice of its own: one sequence's cleanup never
// uses up another's.
void release_as_sequence(zkqsx_sequence *s, bool own_slice)
{
    zkqsx_sequence *was = current_sequence;
    current_sequence = s;
    PyThreadState *saved = PyThreadState_Swap(s->thread_state ? s->thread_state : main_thread_state);
    zkqsx_overrun_hook_install();
    if (own_slice)
        PyTestOverrun_Setup(PYTEST_OVR_RAISE, SEQUENCE_CODE_SLICE);
    counting_unraisable(release_work, s, [s] { zkqsx_delete_sequence_recources(s); });
    zkqsx_leave_thread_state(saved);
    // What the slice left of a deep chain waits for the next one.
    s->delete_flag = s->thread_state && s->thread_state->trash_delete_later ? 1 : 0;
    if (own_slice)
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    current_sequence = was;
}

// 1 while a sequence waits for its release, else 0.
int releases_left()
{
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (s->delete_flag)
            return 1;
    return 0;
}

// The post service's share of a sample: one sequence's release.
co_value delete_resources_callback(co_value)
{
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (s->delete_flag) {
            release_as_sequence(s, true);
            break;
        }
    return releases_left();
}

bool time_is_up(const zkqsx_sequence *seq, double since, double limit)
{
    return zkqsx_clock_passed(since, limit) || seq->slices_spent > limit;
}

// Runs one import or removal to its end in the background, in the same
// coroutine and under the same slices as in the samples: a suspended body is
// continued, and once its time is up its code is ended (`abort` at once).
// Only the runtime's records are locked, never the body: the model does not
// run, so the timer task runs no Python code, and the board's interrupts (a
// power-down among them) must come through while a body runs long.
co_value run_directly(co_record *co, bool &suspended, zkqsx_sequence *seq, bool abort = false)
{
    const bool import = co == import_callback;
    const double since = import ? seq->import_start_time : seq->remove_start_time;
    {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        zkqsx_direct_operation = 1;
        current_sequence = seq;
    }
    co_value r;
    {
        zkqsx_background_section points;
        for (;;) {
            if (!co) {  // no coroutine was made: the body in a raising slice
                zkqsx_sequence_code bounded;
                counting_unraisable(sequence_code, seq, [&] {
                    r = import ? import_sequence_callback(reinterpret_cast<co_value>(seq))
                               : unimport_sequence_callback(reinterpret_cast<co_value>(seq));
                });
                break;
            }
            const bool end = abort || time_is_up(seq, since, import ? IMPORT_TIMEOUT : REMOVAL_TIMEOUT);
            if (!end)
                PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, DIRECT_SLICE);
            else if (import)
                PyTestOverrun_Setup(PYTEST_OVR_RAISE, ABORT_SLICE);
            else
                zkqsx_overrun_end_code();
            r = sequence_code_call(co, seq);
            suspended = r == ZKQSX_PREEMPTED;
            if (!suspended)
                break;
            seq->slices_spent += DIRECT_SLICE;
            if (end) {
                if (import)
                    msg_warning_printf(MSG_SM_TESTRUN, 0, "import_sequence_state != NULL ");
                break;
            }
        }
        if (import && time_is_up(seq, since, IMPORT_TIMEOUT) && seq->state != sesNew) {
            seq->state = sesError;
            msg_warning_printf(MSG_SM_TESTRUN, 0,
                               "The initialization phase of the QSX sequence <%s> reached the timeout of %f seconds.",
                               seq->name, IMPORT_TIMEOUT);
        }
    }
    qsx_section lock(QSX_RES_SEQUENCE_STATE);
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    current_sequence = nullptr;
    zkqsx_direct_operation = 0;
    return r;
}

void next_unimport()
{
    unimport_sequence_handle = unimport_queue;
    if (unimport_queue) {
        unimport_queue = unimport_queue->next;
        unimport_sequence_handle->next = nullptr;
        // Its time counts from now, not from its wait in the queue.
        unimport_sequence_handle->remove_start_time = zkqsx_clock_read();
        unimport_sequence_handle->slices_spent = 0.0;
    }
    if (!unimport_sequence_handle)
        sequence_removed = 1;
}

}  // namespace

void zkqsx_note_shared_state(zkqsx_sequence *seq)
{
    if (seq->changed_shared || !zkqsx_shared_state_changed())
        return;
    for (const zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (s->changed_shared)
            return;
    if (import_sequence_handle && import_sequence_handle->changed_shared)
        return;
    seq->changed_shared = 1;
}

int zkqsx_get_call_gc_after_removing_sequences() { return zkqsx_call_gc_after_removing_sequences; }

zkqsx_sequence *zkqsx_sequence_create(const char *args, int32_t args_len, const char *file, int32_t file_len,
                                      const char *description, int32_t description_len, int32_t channel,
                                      int32_t priority, int32_t server_id, int32_t w1, int32_t w2, int32_t *error)
{
    auto *seq = static_cast<zkqsx_sequence *>(zkqsx_malloc(sizeof(zkqsx_sequence)));
    if (!seq) {
        *error = ZKQSX_ERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(seq, 0, sizeof *seq);
    const int32_t n = sequence_counter++;
    std::snprintf(seq->name, 20, "QSXSequence_%d", n);
    seq->number = n + 1;
    copy_cut(seq->file_name, sizeof seq->file_name, file, file_len);
    copy_cut(seq->description, sizeof seq->description, description, description_len);
    seq->channel = channel;
    seq->priority = priority;
    {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        seq->creation_args = PyString_FromStringAndSize(args, args_len > 0 && args ? args_len : 0);
        if (!seq->creation_args)
            PyErr_Clear();
    }
    *error = 0;
    zkqsx_sequence_create_comm(seq, w1, w2, error);
    if (*error != 0) {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        Py_CLEAR(seq->creation_args);
        zkqsx_free(seq);
        msg_warning_printf(MSG_SM_TESTRUN, 0,
                           "(QSX RP) <- zkqsx_sequence_create: Unable to create standard out FIFOs. Error code: %i.",
                           static_cast<int>(*error));
        return nullptr;
    }
    int32_t status = 0;
    if (!zkqsx_vcm_create_sequence(seq, &status) || status < 0) {
        *error = status ? status : ZKQSX_ERR_NO_MEMORY;
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        Py_CLEAR(seq->creation_args);
        zkqsx_free(seq);
        msg_warning_printf(MSG_SM_TESTRUN, 0,
                           "(QSX RP) <- zkqsx_sequence_create: Unable to create sequence entry in vcm module. Error "
                           "code: %i.",
                           static_cast<int>(*error));
        return nullptr;
    }
    (void)server_id;  // the registry keeps no server identifier
    seq->state = sesCreated;
    return seq;
}

zkqsx_sequence *zkqsx_sequence_create_comm(zkqsx_sequence *seq, int32_t, int32_t, int32_t *) { return seq; }

int zkqsx_sequence_initialize(zkqsx_sequence *seq)
{
    if (!seq) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "(zkqsx_sequence_initialize) Error: no sequence to initialize.");
        return -1;
    }
    switch (seq->state) {
    case sesCreated:
        msg_info_printf(MSG_SM_TESTRUN, 0, " Starting QSX sequence: ");
        msg_info_printf(MSG_SM_TESTRUN, 0, " Name:        %s ", seq->name);
        msg_info_printf(MSG_SM_TESTRUN, 0, " Description: %s ", seq->description);
        msg_info_printf(MSG_SM_TESTRUN, 0, " Filename:    %s ", seq->file_name);
        seq->import_start_time = zkqsx_clock_read();
        seq->slices_spent = 0.0;
        seq->state = sesStartingImport;
        return 1;
    case sesStartingImport:
        if (import_sequence_handle) {
            msg_warning_printf(MSG_SM_GENERIC, 0, "import_sequence_handle was already set");
            return -1;
        }
        import_sequence_handle = seq;
        seq->state = sesImporting;
        return 1;
    case sesImporting:
        if (!model_running()) {
            run_directly(import_callback, import_suspended, seq);
            return 1;
        }
        if (zkqsx_clock_passed(seq->import_start_time, IMPORT_TIMEOUT)) {
            seq->state = sesInitTimedOut;
            zkqsx_sleep(2 * zkqsx_step_size);
            if (seq->state != sesError) {
                seq->state = sesError;
                qsx_section lock(QSX_RES_SEQUENCE_STATE);
                PyErr_SetString(PyExc_TestOverrunError, "Initialization phase timed out. Check the model's sim state.");
                zkqsx_set_exception_info(seq);
                // No step ran its import (a paused model): the coroutine never
                // took it, so nothing else would free the slot for the next one.
                if (!import_suspended && import_sequence_handle == seq)
                    import_sequence_handle = nullptr;
            }
            return ZKQSX_ERR_IMPORT_TIMEOUT;
        }
        zkqsx_sleep(0.001);
        return 1;
    case sesNew:
        return 0;
    case sesError:
        return ZKQSX_ERR_IMPORT_FAILED;
    default:
        return -1;
    }
}

int reset_import_caches()
{
    PyObject *cache = PySys_GetObject(const_cast<char *>("path_importer_cache"));
    if (!cache || !PyDict_Check(cache))
        return ZKQSX_ERR_NO_DICT;
    PyObject *keys = PyDict_Keys(cache);
    if (!keys) {
        PyErr_Clear();
        return ZKQSX_ERR_NO_DICT;
    }
    int rc = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        PyObject *k = PyList_GET_ITEM(keys, i);
        if (PyString_Check(k) && std::strncmp(PyString_AsString(k), "rtsequence.zip", 14) == 0 &&
            PyDict_DelItem(cache, k) != 0) {
            PyErr_Clear();
            rc = ZKQSX_ERR_NO_DICT;
        }
    }
    Py_DECREF(keys);
    if (rc)
        return rc;
    PyObject *zipimport = PyDict_GetItemString(PyImport_GetModuleDict(), "zipimport");
    PyObject *dict = zipimport ? PyModule_GetDict(zipimport) : nullptr;
    PyObject *zcache = dict ? PyDict_GetItemString(dict, "_zip_directory_cache") : nullptr;
    if (!zcache || !PyDict_Check(zcache)) {
        PyErr_Clear();
        return ZKQSX_ERR_NO_DICT;
    }
    if (PyDict_GetItemString(zcache, "rtsequence.zip") && PyDict_DelItemString(zcache, "rtsequence.zip") != 0) {
        PyErr_Clear();
        return ZKQSX_ERR_NO_DICT;
    }
    return 0;
}

int check_for_maingenerator(zkqsx_sequence *seq)
{
    PyObject *dict = seq->module ? PyModule_GetDict(seq->module) : nullptr;
    if (!dict) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(check_for_maingenerator) PyModule_GetDict failed ");
        zkqsx_set_exception_info(seq);
        return ZKQSX_ERR_NO_DICT;
    }
    if (!PyDict_GetItemString(dict, "MainGenerator")) {
        const char *text = "Sequence does not contain a 'MainGenerator' function.";
        msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", text);
        PyErr_SetString(PyExc_TypeError, text);
        zkqsx_set_exception_info(seq);
        return ZKQSX_ERR_NO_MAIN_GENERATOR;
    }
    return 1;
}

int zkqsx_delete_sequence(zkqsx_sequence *seq, int32_t *result)
{
    if (seq && seq == import_sequence_handle) {
        // The import coroutine still works on the record: it cannot go yet.
        msg_warning_printf(MSG_SM_TESTRUN, 0, "Sequence '%s' is still being imported and cannot be removed.",
                           seq->name);
        *result = ZKQSX_ERR_INVALID_STATE;
        return ZKQSX_ERR_INVALID_STATE;
    }
    zkqsx_sequencelist_remove(seq);
    if (!seq) {
        *result = -1;
        return -1;
    }
    if (!zkqsx_vcm_remove_sequence(static_cast<vcm_module_entry *>(seq->registry_entry))) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "VCM-Module: Sequence not found.");
        *result = ZKQSX_ERR_NOT_FOUND;
        return ZKQSX_ERR_NOT_FOUND;
    }
    seq->state = sesRemoving;
    seq->remove_start_time = zkqsx_clock_read();
    seq->slices_spent = 0.0;
    ++zkqsx_removals_started;
    start_unimporting_sequence(seq);
    return 0;
}

void start_unimporting_sequence(zkqsx_sequence *seq)
{
    seq->next = nullptr;
    if (!model_running() && !unimport_sequence_handle) {
        if (run_directly(unimport_callback, unimport_suspended, seq) == 0)
            sequence_removed = 1;
        else
            unimport_sequence_handle = seq;  // cut short: the next pass or sample finishes it
        return;
    }
    // Behind the unimports already waiting (the board keeps only the last).
    if (!unimport_sequence_handle) {
        unimport_sequence_handle = seq;
        return;
    }
    zkqsx_sequence **link = &unimport_queue;
    while (*link)
        link = &(*link)->next;
    *link = seq;
}

void zkqsx_finish_pending_operations()
{
    if (model_running() || zkqsx_direct_operation)
        return;
    // An import whose coroutine the model's stop left suspended.
    if (zkqsx_sequence *seq = import_sequence_handle; seq && import_suspended)
        run_directly(import_callback, import_suspended, seq, seq->state == sesError || seq->state == sesInitTimedOut);
    while (unimport_sequence_handle) {
        zkqsx_sequence *seq = unimport_sequence_handle;
        if (run_directly(unimport_callback, unimport_suspended, seq) != 0)
            return;  // cut short: again in the next pass
        next_unimport();
    }
}

// The post-computation service's share: the delete-resources coroutine to
// its end, then one preempting slice of the import or else of the unimport.
void zkqsx_post_service_coroutines()
{
    if (delete_resources_state) {
        zkqsx_sequence_code bounded;
        delete_resources_state = static_cast<int32_t>(co_call(delete_callback, 0));
    }
    if (zkqsx_direct_operation)
        return;
    if (zkqsx_sequence *seq = import_sequence_handle) {
        const bool timed_out = seq->state == sesInitTimedOut;
        // The background gave up on an import that still waits in its coroutine.
        const bool given_up = seq->state == sesError && import_suspended;
        if (!timed_out && !given_up && seq->state != sesImporting)
            return;
        current_sequence = seq;
        zkqsx_profiler_start(2, 255, scPostComputation, static_cast<uint64_t>(seq->number));
        co_value r;
        if (timed_out || given_up) {
            PyTestOverrun_Setup(PYTEST_OVR_RAISE, ABORT_SLICE);
            r = sequence_code_call(import_callback, seq);
            import_suspended = r == ZKQSX_PREEMPTED;
            if (r != 0)
                msg_warning_printf(MSG_SM_TESTRUN, 0, "import_sequence_state != NULL ");
            seq->state = sesError;
            if (timed_out)
                msg_warning_printf(MSG_SM_TESTRUN, 0,
                                   "The initialization phase of the QSX sequence <%s> reached the timeout of %f "
                                   "seconds.",
                                   seq->name, IMPORT_TIMEOUT);
        } else {
            PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, zkqsx_import_timeslice);
            r = sequence_code_call(import_callback, seq);
            import_suspended = r == ZKQSX_PREEMPTED;
        }
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        zkqsx_profiler_end(2, 255, scPostComputation, static_cast<uint64_t>(seq->number));
        current_sequence = nullptr;
    } else if (zkqsx_sequence *seq = unimport_sequence_handle) {
        current_sequence = seq;
        const uint64_t number = static_cast<uint64_t>(seq->number);
        zkqsx_profiler_start(2, 254, scPostComputation, number);
        if (time_is_up(seq, seq->remove_start_time, REMOVAL_TIMEOUT))
            zkqsx_overrun_end_code();
        else
            PyTestOverrun_Setup(PYTEST_OVR_PREEMPT, UNIMPORT_SLICE);
        co_value r = sequence_code_call(unimport_callback, seq);
        unimport_suspended = r == ZKQSX_PREEMPTED;
        if (unimport_suspended)
            seq->slices_spent += UNIMPORT_SLICE;
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
        zkqsx_profiler_end(2, 254, scPostComputation, number);
        current_sequence = nullptr;
        if (r == 0)
            next_unimport();
    }
}

void cleanup_stale_modules(zkqsx_sequence *seq) { cleanup_modules(seq); }

void zkqsx_delete_sequence_recources(zkqsx_sequence *seq)
{
    auto *root = static_cast<SchedulerNode *>(seq->scheduler_root);
    delete_generator_tree_recursive(root, 0);
    Py_XDECREF(root);
    seq->scheduler_root = nullptr;
    Py_CLEAR(seq->main_generator);
    auto *calls = static_cast<PyObject *>(seq->host_calls);
    seq->host_calls = nullptr;
    Py_XDECREF(calls);
}

int delete_resources_callback_run(zkqsx_sequence *only)
{
    if (only) {
        if (only->delete_flag)
            release_as_sequence(only, false);
    } else {
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            if (s->delete_flag)
                release_as_sequence(s, true);
    }
    return releases_left();
}

namespace {

// The coroutines' stacks, each with a page below it that no access may touch:
// a native recursion the checks miss ends in the board's exception at that
// page, never in the heap below the stack.
void *guarded_stacks[3];

co_record *guarded_coroutine(co_body body, void *&memory)
{
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (memory) {
        mprotect(reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(memory) + page - 1) & ~(page - 1)), page,
                 PROT_READ | PROT_WRITE);
        zkqsx_free(memory);
    }
    memory = zkqsx_malloc(static_cast<size_t>(zkqsx_stack_size) + 2 * page);
    if (!memory)
        return nullptr;
    const uintptr_t guard = (reinterpret_cast<uintptr_t>(memory) + page - 1) & ~(page - 1);
    mprotect(reinterpret_cast<void *>(guard), page, PROT_NONE);
    return co_create(body, reinterpret_cast<void *>(guard + page), zkqsx_stack_size);
}

}  // namespace

void zkqsx_create_sequence_coros()
{
    import_sequence_handle = nullptr;
    unimport_sequence_handle = nullptr;
    import_suspended = unimport_suspended = false;
    struct {
        co_record **co;
        co_body body;
        const char *failure;
    } table[] = {
        {&import_callback, import_sequence_callback, "error creating coroutine import_sequence_callback"},
        {&unimport_callback, unimport_sequence_callback, "error creating coroutine unimport_sequence_callback"},
        {&delete_callback, delete_resources_callback, "error creating coroutine delete_resources_callback"},
    };
    for (size_t i = 0; i < std::size(table); ++i) {
        auto &c = table[i];
        if (*c.co)
            co_delete(*c.co);
        *c.co = guarded_coroutine(c.body, guarded_stacks[i]);
        if (!*c.co) {
            msg_error_printf(MSG_SM_TESTRUN, 0, "%s", c.failure);
            if (c.co != &delete_callback)
                return;
        }
    }
}

namespace {

// The name of an exception type as the block gives it: string exceptions
// their text, old-style classes their name, types their name; no module.
const char *exception_name(PyObject *type)
{
    const char *name = "";
    if (!type)
        return name;
    if (PyString_Check(type))
        name = PyString_AsString(type);
    else if (PyClass_Check(type))
        name = PyString_AsString(reinterpret_cast<PyClassObject *>(type)->cl_name);
    else if (PyType_Check(type))
        name = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// The last-exception block of the captured exception. The value's text may
// run the sequence's code (its __str__): it runs here, under the slice of the
// code that raised (or one of its own), never when the host asks.
void render_exception_block(zkqsx_sequence *seq)
{
    auto *text = reinterpret_cast<char *>(seq->exception_block);
    std::memset(text, 0, ZKQSX_EXCEPTION_BLOCK_SIZE);
    if (seq->exc_type)
        std::snprintf(text, ZKQSX_EXCEPTION_NAME, "%s", exception_name(seq->exc_type));
    if (seq->exc_value) {
        PyObject *keep;
        const char *s = str_or(seq->exc_value, &keep);
        std::snprintf(text + ZKQSX_EXCEPTION_NAME, ZKQSX_EXCEPTION_VALUE, "%s", s);
        Py_XDECREF(keep);
    }
    traceback_print_internal(seq->exc_traceback, text + ZKQSX_EXCEPTION_NAME + ZKQSX_EXCEPTION_VALUE);
}

// The frames of a captured traceback have all ended (the exception left
// each): their locals are nobody's now. Let go once the block holds the
// text, so that what a failed step held (a local that filled the heap) does
// not keep the host from reading why until the sequence is removed.
// A traceback a sequence raised again by hand may name a frame that still
// runs (in any thread state, a suspended import's too): that one keeps its.
bool frame_runs(const PyFrameObject *f)
{
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(PyThreadState_GET()->interp); ts;
         ts = PyThreadState_Next(ts))
        for (PyFrameObject *live = ts->frame; live; live = live->f_back)
            if (live == f)
                return true;
    return false;
}

void release_traceback_locals(PyObject *traceback)
{
    for (auto *tb = reinterpret_cast<PyTracebackObject *>(traceback);
         tb && PyTraceBack_Check(reinterpret_cast<PyObject *>(tb)); tb = tb->tb_next) {
        PyFrameObject *f = tb->tb_frame;
        // A suspended generator's frame has not ended either.
        if (!f || !f->f_code || f->f_stacktop || frame_runs(f))
            continue;
        PyCodeObject *code = f->f_code;
        const Py_ssize_t n = code->co_nlocals + PyTuple_GET_SIZE(code->co_cellvars) +
                             PyTuple_GET_SIZE(code->co_freevars);
        for (Py_ssize_t i = 0; i < n; ++i)
            Py_CLEAR(f->f_localsplus[i]);
        if (f->f_locals != f->f_globals)
            Py_CLEAR(f->f_locals);
    }
}

}  // namespace

int zkqsx_set_exception_info(zkqsx_sequence *seq)
{
    if (!seq || !PyErr_Occurred())
        return 0;
    zkqsx_sequence_code bounded;
    seq->state = sesError;
    Py_CLEAR(seq->exc_type);
    Py_CLEAR(seq->exc_value);
    Py_CLEAR(seq->exc_traceback);
    PyErr_Fetch(&seq->exc_type, &seq->exc_value, &seq->exc_traceback);
    PyErr_NormalizeException(&seq->exc_type, &seq->exc_value, &seq->exc_traceback);
    PyErr_Clear();  // a normalisation that failed
    render_exception_block(seq);
    release_traceback_locals(seq->exc_traceback);
    PyErr_Clear();
    const char *block = reinterpret_cast<const char *>(seq->exception_block);
    msg_warning_printf(MSG_SM_TESTRUN, 0, "%s %s", block, block + ZKQSX_EXCEPTION_NAME);
    msg_warning_printf(MSG_SM_TESTRUN, 104, "Sequence '%s' threw an exception ", seq->name);
    auto *tb = reinterpret_cast<PyTracebackObject *>(seq->exc_traceback);
    if (tb && PyTraceBack_Check(seq->exc_traceback) && tb->tb_frame) {
        PyCodeObject *code = tb->tb_frame->f_code;
        const char *file = code && PyString_Check(code->co_filename) ? PyString_AsString(code->co_filename) : "?";
        const char *func = code && PyString_Check(code->co_name) ? PyString_AsString(code->co_name) : "?";
        msg_warning_printf(MSG_SM_TESTRUN, 104, "  File '%s', line %d, in %s", file, tb->tb_lineno, func);
    } else {
        msg_warning_printf(MSG_SM_TESTRUN, 104, "No traceback information available.");
    }
    return 0;
}

void traceback_print_internal(PyObject *tbo, char area[ZKQSX_EXCEPTION_TRACEBACK])
{
    std::memset(area, 0, ZKQSX_EXCEPTION_TRACEBACK);
    size_t used = 0;
    for (auto *tb = reinterpret_cast<PyTracebackObject *>(tbo); tb && PyTraceBack_Check(reinterpret_cast<PyObject *>(tb));
         tb = tb->tb_next) {
        PyCodeObject *code = tb->tb_frame ? tb->tb_frame->f_code : nullptr;
        const char *file = code && PyString_Check(code->co_filename) ? PyString_AsString(code->co_filename) : "?";
        const char *func = code && PyString_Check(code->co_name) ? PyString_AsString(code->co_name) : "?";
        size_t room = ZKQSX_EXCEPTION_TRACEBACK - used;  // the last byte stays the terminator
        if (room <= 1)
            break;
        int n = std::snprintf(area + used, room, "  File \"%.500s\", line %d, in %.500s\n", file, tb->tb_lineno, func);
        if (n < 0)
            break;
        used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    }
}

void zkqsx_get_last_exception(uint8_t block[ZKQSX_EXCEPTION_BLOCK_SIZE], const zkqsx_sequence *seq)
{
    if (!seq)
        return;
    qsx_section lock(QSX_RES_SEQUENCE_STATE);
    std::memcpy(block, seq->exception_block, ZKQSX_EXCEPTION_BLOCK_SIZE);
}

void zkqsx_set_call_gc_collector()
{
    if (!global_sequence_list && zkqsx_get_call_gc_after_removing_sequences())
        zkqsx_call_gc = 1;
}

namespace {

// The collector's own gc.garbage (new reference), whatever a sequence bound
// to the name.
PyObject *garbage_list()
{
    PyObject *g = zkqsx_gc_garbage();
    Py_XINCREF(g);
    return g;
}

// One parked object's cycle broken.
void clear_parked(PyObject *o)
{
    // A classic instance has no clear of its own: its attributes hold the cycle.
    if (PyInstance_Check(o))
        PyDict_Clear(reinterpret_cast<PyInstanceObject *>(o)->in_dict);
    else if (inquiry clear = Py_TYPE(o)->tp_clear)
        clear(o);
}

// gc.garbage's entries from `from` on let go, each whose cycle `parked` says
// the collector parked (every one, without it) cleared first. The collector
// parks objects with a finalizer in a cycle, which the interpreter never
// frees and which nothing but that list reaches. Cleared as the collector
// clears any other cycle, each is finalized (without its attributes) and
// freed once the list lets it go; a removed sequence's cycles would
// otherwise stay for good.
void release_garbage(PyObject *garbage, Py_ssize_t from, bool (*parked)(PyObject *) = nullptr)
{
    // Taken off the list's end one at a time, without the list's own
    // deletion, which needs memory (and a list shrunk in a failed resize
    // keeps pointers it no longer holds); a finalizer that changes the list
    // is followed.
    auto *list = reinterpret_cast<PyListObject *>(garbage);
    while (Py_SIZE(list) > from) {
        PyObject *o = list->ob_item[--Py_SIZE(list)];
        if (!parked || parked(o))
            clear_parked(o);
        Py_DECREF(o);
    }
    PyErr_Clear();
}

// The interpreter's generations: its collector's own table, which it
// exports only as the head of the youngest.
struct gc_generation {
    PyGC_Head head;
    int threshold;
    int count;
};

PyGC_Head *generation_head(int n) { return &reinterpret_cast<gc_generation *>(_PyGC_generation0)[n].head; }

void gc_list_init(PyGC_Head *list)
{
    list->gc.gc_prev = list;
    list->gc.gc_next = list;
}

// Appends `from` to `to`; `from` is left empty. Objects freed meanwhile
// unlink themselves, whichever list holds them.
void gc_list_merge(PyGC_Head *from, PyGC_Head *to)
{
    if (from->gc.gc_next != from) {
        PyGC_Head *tail = to->gc.gc_prev;
        tail->gc.gc_next = from->gc.gc_next;
        tail->gc.gc_next->gc.gc_prev = tail;
        to->gc.gc_prev = from->gc.gc_prev;
        to->gc.gc_prev->gc.gc_next = to;
    }
    gc_list_init(from);
}

void gc_list_move(PyGC_Head *node, PyGC_Head *to)
{
    node->gc.gc_prev->gc.gc_next = node->gc.gc_next;
    node->gc.gc_next->gc.gc_prev = node->gc.gc_prev;
    node->gc.gc_prev = to->gc.gc_prev;
    node->gc.gc_next = to;
    to->gc.gc_prev->gc.gc_next = node;
    to->gc.gc_prev = node;
}

// Whether the collector would park `op` in gc.garbage, were it garbage: its
// own test, which runs no code of the object's.
bool parks(PyObject *op)
{
    static PyObject *del = PyString_InternFromString("__del__");
    if (PyInstance_Check(op))
        return !del || _PyInstance_Lookup(op, del) != nullptr;
    if (PyType_HasFeature(Py_TYPE(op), Py_TPFLAGS_HEAPTYPE))
        return Py_TYPE(op)->tp_del != nullptr;
    return PyGen_CheckExact(op) && PyGen_NeedsFinalizing(reinterpret_cast<PyGenObject *>(op));
}

// A collection of what the generations hold now, which never needs memory
// to park an object: a failed append to gc.garbage is fatal to the
// interpreter, and a collection is most needed when the heap ran out. The
// list gets room for every object the collection could park before it
// starts; a list is resized only past its room or below half of
// it, so it is padded with None up to half, and the padding taken out after
// (user code the collection runs may see it). Without memory for the room,
// the objects it would park are set aside: the collection frees the rest,
// and theirs waits for a later one.
template <class F>
void collect_parking_safely(F run)
{
    // An exception pending as the collector ends is fatal to it: what the
    // room's failed allocation left, or its caller's, is kept aside.
    auto collect = [&run] {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        run();
        PyErr_Restore(type, value, traceback);
    };
    Py_ssize_t count = 0;
    for (int g = 0; g < 3; ++g)
        for (PyGC_Head *n = generation_head(g)->gc.gc_next; n != generation_head(g); n = n->gc.gc_next)
            count += parks(reinterpret_cast<PyObject *>(n + 1));
    auto *garbage = reinterpret_cast<PyListObject *>(zkqsx_gc_garbage());
    if (!count || !garbage) {
        collect();
        return;
    }
    const Py_ssize_t size = Py_SIZE(garbage), pad = count - 2 > size ? count - 2 - size : 0;
    const Py_ssize_t room = size + pad + count;
    // The room made as the list's own (a list of that size whose items
    // trade places with the collector's).
    if (auto *spare = reinterpret_cast<PyListObject *>(PyList_New(room))) {
        PyObject **items = spare->ob_item;
        if (size)
            std::memcpy(items, garbage->ob_item, size * sizeof *items);
        for (Py_ssize_t i = size; i < size + pad; ++i) {
            Py_INCREF(Py_None);
            items[i] = Py_None;
        }
        spare->ob_item = garbage->ob_item;
        spare->allocated = garbage->allocated;
        Py_SIZE(spare) = 0;
        Py_DECREF(spare);
        garbage->ob_item = items;
        garbage->allocated = room;
        Py_SIZE(garbage) = size + pad;
        collect();
        // The padding out again, wherever the collection's user code left the list.
        Py_ssize_t left = pad, to = size < Py_SIZE(garbage) ? size : Py_SIZE(garbage);
        for (Py_ssize_t from = to; from < Py_SIZE(garbage); ++from) {
            PyObject *o = garbage->ob_item[from];
            if (o == Py_None && left > 0) {
                --left;
                Py_DECREF(o);
            } else {
                garbage->ob_item[to++] = o;
            }
        }
        Py_SIZE(garbage) = to;
        return;
    }
    PyErr_Clear();
    PyGC_Head aside[3];
    for (int g = 0; g < 3; ++g) {
        gc_list_init(&aside[g]);
        for (PyGC_Head *n = generation_head(g)->gc.gc_next, *next; n != generation_head(g); n = next) {
            next = n->gc.gc_next;
            if (parks(reinterpret_cast<PyObject *>(n + 1)))
                gc_list_move(n, &aside[g]);
        }
    }
    collect();
    for (int g = 0; g < 3; ++g)
        gc_list_merge(&aside[g], generation_head(g));
}

// The oldest generation holds what lived when no sequence did (start-up, the
// library); everything a living sequence made stays young. A collection that
// moved a living sequence's objects to the oldest would leave them to a full
// collection once they are garbage, and none comes while any sequence steps:
// a removal beside another sequence's life kept its memory for good.
template <class F>
void young_stays_young(F run)
{
    PyGC_Head old;
    gc_list_init(&old);
    gc_list_merge(generation_head(2), &old);
    run();
    gc_list_merge(generation_head(2), generation_head(0));  // the survivors stay young
    gc_list_merge(&old, generation_head(2));
}

// A young collection in pieces, for a heap a removal may have left many
// thousands of cycles in (a deep chain's): the collector's work follows the
// objects it is given, and one collection of them all would hold the timer
// task (or, in the background, the board's interrupts) for its whole length.
// Each piece is collected alone, the rest set aside: what they hold counts as
// held from outside, so a piece frees only cycles wholly inside it (a deep
// chain's are small and made together, so they sit side by side). A second
// round over the survivors, its edges half a piece on, takes the cycles the
// first one's edges cut; a cycle wider than half a piece waits for the full
// collection, which stays due.
constexpr Py_ssize_t YOUNG_PIECE = 1000;
// The young objects of the pass not yet collected, and the survivors of its
// pieces: tracked, in no generation, until the pass ends.
PyGC_Head pass_left, pass_done;
bool pass_open = false;
int pass_round = 0;
Py_ssize_t next_piece = YOUNG_PIECE;

// Back into the young generation; the pass ends (a collection of the whole
// must see every object).
void end_young_pass()
{
    if (!pass_open)
        return;
    gc_list_merge(&pass_left, generation_head(0));
    gc_list_merge(&pass_done, generation_head(0));
    pass_open = false;
}

void collect_one_piece(PyObject *collect, PyObject *args)
{
    PyGC_Head rest, old;
    gc_list_init(&rest);
    gc_list_init(&old);
    gc_list_merge(generation_head(0), &rest);  // made since: not this pass's, kept young
    gc_list_merge(generation_head(1), &rest);
    gc_list_merge(generation_head(2), &old);
    for (Py_ssize_t n = 0; n < next_piece && pass_left.gc.gc_next != &pass_left; ++n)
        gc_list_move(pass_left.gc.gc_next, generation_head(0));
    next_piece = YOUNG_PIECE;
    collect_parking_safely([&] { Py_XDECREF(PyObject_Call(collect, args, nullptr)); });
    PyErr_Clear();
    gc_list_merge(generation_head(1), &pass_done);
    gc_list_merge(generation_head(0), &rest);  // what its finalizers made
    gc_list_merge(&rest, generation_head(0));
    gc_list_merge(&old, generation_head(2));
}

// Pieces while the armed slice lasts (one at least), or one alone; true once
// the pass is through.
bool collect_young_in_pieces(bool while_slice_lasts = true)
{
    PyObject *collect = zkqsx_gc_collect();
    PyObject *generation = collect ? PyInt_FromLong(0) : nullptr;
    PyObject *args = generation ? PyTuple_Pack(1, generation) : nullptr;
    Py_XDECREF(generation);
    if (!args) {
        PyErr_Clear();
        return true;
    }
    if (!pass_open) {
        gc_list_init(&pass_left);
        gc_list_init(&pass_done);
        gc_list_merge(generation_head(1), &pass_left);
        gc_list_merge(generation_head(0), &pass_left);
        pass_open = true;
        pass_round = 0;
        next_piece = YOUNG_PIECE;
    }
    bool through = false;
    do {
        collect_one_piece(collect, args);
        if (pass_left.gc.gc_next == &pass_left) {
            through = pass_round == 1;
            if (!through) {
                gc_list_merge(&pass_done, &pass_left);
                pass_round = 1;
                next_piece = YOUNG_PIECE / 2;
            }
        }
    } while (!through && while_slice_lasts && !zkqsx_slice_used_up());
    Py_DECREF(args);
    if (through)
        end_young_pass();
    return through;
}

void collect_young()
{
    PyObject *collect = zkqsx_gc_collect();
    PyObject *generation = collect ? PyInt_FromLong(1) : nullptr;
    PyObject *args = generation ? PyTuple_Pack(1, generation) : nullptr;
    if (args)
        young_stays_young(
            [&] { collect_parking_safely([&] { Py_XDECREF(PyObject_Call(collect, args, nullptr)); }); });
    Py_XDECREF(args);
    Py_XDECREF(generation);
    PyErr_Clear();
}

// The oldest generation alone, the young set aside (what they hold counts as
// held from outside): a cycle through both waits for a full collection.
void collect_old()
{
    PyGC_Head young;
    gc_list_init(&young);
    gc_list_merge(generation_head(0), &young);
    gc_list_merge(generation_head(1), &young);
    collect_parking_safely([] { PyGC_Collect(); });
    gc_list_merge(&young, generation_head(0));
}

// Nothing of a sequence is alive: a full collection may make it all old.
bool no_sequence_alive()
{
    return !global_sequence_list && !import_sequence_handle && !unimport_sequence_handle && !unimport_queue;
}

// A collection, young (`full` false) or of the whole heap, and what it parks
// in gc.garbage let go. The interpreter's automatic collection is off.
void collect_garbage_uncounted(bool full);
template <typename F>
void counting_collection_cuts(F run);

// The finalizers the collection's slice cut, counted and told once.
void collect_garbage(bool full) { counting_collection_cuts([full] { collect_garbage_uncounted(full); }); }

}  // namespace

// What deleted thread states left of their releases, its cut finalizers
// counted as a collection's.
void zkqsx_release_left_over_counted()
{
    if (zkqsx_left_over())
        counting_collection_cuts([] { zkqsx_release_left_over(); });
}

namespace {

template <typename F>
void counting_collection_cuts(F run)
{
    const bool outer = collecting;
    collecting = true;
    counting_unraisable(collection_work, nullptr, run);
    collecting = outer;
}

void collect_garbage_uncounted(bool full)
{
    zkqsx_sequence_code bounded;
    PyObject *garbage = garbage_list();
    const Py_ssize_t parked = garbage ? PyList_GET_SIZE(garbage) : 0;
    if (!full) {
        // In the timer task: a pass in pieces over as many samples as it takes.
        if (!collect_young_in_pieces()) {
            if (garbage) {
                release_garbage(garbage, parked);
                Py_DECREF(garbage);
            }
            return;
        }
    } else {
        // The background takes the bulk in pieces too, with the board's
        // interrupts taken between them (the timer task's services may
        // leave no slice armed); the collection of the whole after walks
        // what is left.
        end_young_pass();
        while (!collect_young_in_pieces(false))
            zkqsx_background_point();
        if (no_sequence_alive()) {
            collect_parking_safely([] { PyGC_Collect(); });
        } else {
            collect_young();
            collect_old();
        }
    }
    if (garbage) {
        release_garbage(garbage, parked);
        // With no sequence left to look at the list, what their own
        // collections parked there (gc.collect(), the automatic one) goes
        // too; anything else a sequence put there is only let go.
        if (full && no_sequence_alive())
            release_garbage(garbage, 0, parks);
        Py_DECREF(garbage);
    }
    if (full) {
        zkqsx_heap_ran_out = 0;
        removal_left_cycles = false;
    }
    removal_left_young_cycles = false;
}

}  // namespace

// The interpreter's automatic collection (a sequence may switch it on) parks
// objects with a finalizer in cycles through this append, and a failure is
// fatal to it. With the heap full, an object that finds no room stays where
// the collection leaves the rest, tracked in the oldest generation: a later
// collection finds it again and parks it then.
extern "C" int __real_PyList_Append(PyObject *list, PyObject *item);
extern "C" int __wrap_PyList_Append(PyObject *list, PyObject *item);
extern "C" int __wrap_PyList_Append(PyObject *list, PyObject *item)
{
    if (__real_PyList_Append(list, item) == 0)
        return 0;
    if (list != zkqsx_gc_garbage() || !PyErr_ExceptionMatches(PyExc_MemoryError))
        return -1;
    PyErr_Clear();
    zkqsx_heap_ran_out = 1;
    return 0;
}

PyObject *zkqsx_guarded_gc_collect(PyObject *, PyObject *args, PyObject *kw)
{
    end_young_pass();
    PyObject *collect = zkqsx_gc_collect();
    if (!collect) {
        PyErr_SetString(PyExc_RuntimeError, "the collector is not there");
        return nullptr;
    }
    PyObject *found = nullptr, *type = nullptr, *value = nullptr, *traceback = nullptr;
    auto run = [&] {
        collect_parking_safely([&] {
            found = PyObject_Call(collect, args, kw);
            if (!found)
                PyErr_Fetch(&type, &value, &traceback);  // its own (a bad generation), kept past the guard
        });
    };
    // A young collection a sequence asks for keeps what survives it young,
    // as the runtime's own does: the oldest is left to full collections,
    // which no removal beside a living sequence makes.
    PyObject *generation = nullptr;
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) >= 1)
        generation = PyTuple_GET_ITEM(args, 0);
    else if (kw && PyDict_Check(kw))
        generation = PyDict_GetItemString(kw, "generation");
    const long asked = generation && PyInt_Check(generation) ? PyInt_AS_LONG(generation) : 2;
    if (asked >= 0 && asked < 2)
        young_stays_young(run);
    else
        run();
    if (!found)
        PyErr_Restore(type, value, traceback);
    return found;
}

void zkqsx_check_call_gc_collector()
{
    // After a removal, and after the heap ran out, a collection is due as
    // soon as it is safe: garbage that nothing collects would keep every later
    // command (a sequence's exception text, the next create) out of memory.
    if (!zkqsx_call_gc && !zkqsx_heap_ran_out && !removal_left_cycles)
        return;
    // The collector runs finalizers of any length, unlocked: only while the
    // timer task has no Python code to run (else a later pass collects).
    // Sequences that do not run (ended, stopped, paused) it does not step,
    // and only this background starts them again.
    bool stepping = false;
    for (zkqsx_sequence *s = global_sequence_list; s && !stepping; s = s->next)
        stepping = s->state == sesRunning;
    if (model_running() && (stepping || import_sequence_handle || unimport_sequence_handle || delete_resources_state))
        return;
    // What removals left is collected without a word; the sequences' own
    // request is announced.
    const bool asked = zkqsx_call_gc != 0;
    if (asked)
        msg_info_printf(MSG_SM_TESTRUN, 0, "Calling Python GC...");
    {
        zkqsx_background_section points;
        collect_garbage(true);
    }
    if (asked)
        msg_info_printf(MSG_SM_TESTRUN, 0, "Python GC finished.");
    zkqsx_call_gc = 0;
}

void zkqsx_collect_between_steps()
{
    // With the model running and a sequence stepping, the background's pass
    // never finds a moment without sequence code for its full collection:
    // what a removal left is collected here, in the timer task after the
    // steps, where no sequence code is on the stack; once per removal.
    // Only the young generations: what the living sequences made, the
    // removed one's module among it, and not the whole heap, which would hold
    // up the task for as long as it takes to walk it. Finalizers get a
    // raising slice of their own. The full collection stays due for the
    // background.
    if (!removal_left_young_cycles)
        return;
    if (!model_running() || zkqsx_direct_operation || import_sequence_handle || unimport_sequence_handle ||
        delete_resources_state || collecting)
        return;
    collect_garbage(false);
}

// Time slices: arming, the check, the reaction, the exceptions, and the trace
// hook that plays the eval loop's periodic block.
#include "testrun/overrun.h"

#include <frameobject.h>
#include <opcode.h>

#include <cstring>
#include <initializer_list>

#include "frame/intlock.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "testrun/coro.h"
#include "testrun/python_init.h"
#include "testrun/sequence.h"

int32_t PyTestOverrun_Mode = PYTEST_OVR_DISABLED;
uint32_t PyTestOverrun_Tics = 0;
uint32_t PyTestOverrun_StartTic = 0;
PyObject *PyExc_TestOverrunError = nullptr;
PyObject *PyExc_VecuStopError = nullptr;
double zkqsx_import_timeslice = 2e-5;
double zkqsx_step_size = 0.0;  // set by the model through zkqsx_set_step_size
unsigned long zkqsx_check_points = 0;
int32_t zkqsx_check_interval = 10;
int32_t zkqsx_ticker = 10;
int32_t zkqsx_background_points = 0;

namespace {

// On virtual time the time base stands still while Python runs: each check
// charges the slice for the passes since the last one, at this cost per
// pass, so that a used-up slice ends the code there too.
constexpr double PASS_SECONDS = 1e-6;
// Large blocks: what the board's memory writes per second.
constexpr size_t LARGE_ALLOCATION = 64 * 1024;  // above the parser's own block
constexpr double BOARD_WRITE_BYTES_PER_SECOND = 1e9;
uint32_t charged_ticks = 0;
// The slice's start on the device clock (no write of the time base moves it).
uint64_t slice_start = 0;
uint32_t charge_per_check = 0;
// Each arming of a slice has its own number: a raise queued for one slice
// never hits the code of the next.
uintptr_t slice_serial = 0;
uintptr_t raise_queued_for = 0;
// The slice whose TestOverrunError was last raised, and in which thread
// state: a later check of the same slice in the same context finds the code
// still running, so the error was caught. From then on the slice ends that
// code (`ending_serial`): every event and every periodic tick raises, until
// the runtime arms the next slice.
uintptr_t raised_serial = 0;
// The device clock at which the sequences' code of the running sample ends
// (0 outside the timer task's services): the rest of the period is the
// model's, and the room in which a cut step is wound up (its finally clauses
// cut, its exception taken, the later services), so that a step cut at its
// slice fails only its sequence.
uint64_t sample_code_end = 0;
// A period's share for the sequences' code in the timer task.
constexpr double SAMPLE_CODE_SHARE = 0.8;
// The slice whose used-up time refused a large allocation: the interpreter's
// report of no memory is the overrun's.
uintptr_t refused_for = 0;
PyThreadState *raised_in = nullptr;
// The code running when the slice's error was raised: code that caught the
// error (traceback's text of an exception, whose fallback asks the same
// __str__ again) must not start it afresh for another check interval. Kept
// by a weak reference: a hold on it would run the sequence's finalizers and
// weakref callbacks of that code whenever the runtime let go of it, outside
// any slice; and a new code object in a freed one's place is not that code.
PyObject *raised_code = nullptr;
uintptr_t raised_code_for = 0;  // the slice it was cut in
uintptr_t ending_serial = 0;
// The hook saw a line or call event since the last periodic tick: it checks
// that code itself (and charges it), the tick need not.
bool traced_since_tick = false;
bool in_periodic_point = false;

double tick_seconds() { return 4 * zk7310_bus_prd; }

void set_interval(int32_t interval)
{
    zkqsx_check_interval = interval;
    zkqsx_ticker = interval;
    _Py_CheckInterval = interval;
    _Py_Ticker = interval;
    // What a check charges on virtual time; the wall clock runs on by itself.
    const double ticks = tick_seconds() > 0 ? (interval + 1) * PASS_SECONDS / tick_seconds() : 1;
    charge_per_check = board::time_is_wall_clock() ? 0 : ticks < 1 ? 1u : ticks < 65536 ? uint32_t(ticks) : 65536u;
}

// The instruction the frame is about to run is SETUP_FINALLY: a check here
// could end the code between taking something and the try that gives it back.
bool before_setup_finally(PyFrameObject *f)
{
    PyObject *code = f->f_code->co_code;
    if (!PyString_Check(code) || f->f_lasti < 0 || f->f_lasti >= PyString_GET_SIZE(code))
        return false;
    return static_cast<unsigned char>(PyString_AS_STRING(code)[f->f_lasti]) == SETUP_FINALLY;
}

int overrun_trace(PyObject *, PyFrameObject *frame, int what, PyObject *)
{
    if (what != PyTrace_LINE && what != PyTrace_CALL)
        return 0;
    traced_since_tick = true;
    const bool cut_code_again = what == PyTrace_CALL && raised_code_for == slice_serial &&
                                raised_in == PyThreadState_GET() &&
                                raised_code &&
                                PyWeakref_GET_OBJECT(raised_code) == reinterpret_cast<PyObject *>(frame->f_code);
    if (--zkqsx_ticker >= 0 && !zkqsx_overrun_ending() && !cut_code_again)
        return 0;
    if (what == PyTrace_LINE && before_setup_finally(frame))
        return 0;  // the next event checks
    zkqsx_ticker = zkqsx_check_interval;
    PyThreadState *ts = PyThreadState_GET();
    if (ts)
        ++ts->tick_counter;
    if (PyTestOverrun_CheckPreemption()) {
        PyErr_Format(PyExc_TestOverrunError, "Test overrun occurred in interpreter main loop. (%s %i)",
                     zkqsx_file_name(__FILE__), __LINE__);
        return -1;
    }
    zkqsx_background_point();
    return 0;
}

// sys.settrace and sys.setprofile: the slice's hook is the thread's trace
// function and a trace or profile function runs untraced, so neither may be
// replaced; None is accepted and changes nothing.
PyObject *guarded_hook_setter(PyObject *self, PyObject *func)
{
    if (func == Py_None)
        Py_RETURN_NONE;
    PyErr_Format(PyExc_RuntimeError, "sys.%s is not available: the time slices need the trace hook",
                 PyString_AsString(self));
    return nullptr;
}

// sys.setcheckinterval: the interval is the slice's (the periodic ticks are
// where it is checked); a number is accepted and changes nothing.
PyObject *guarded_setcheckinterval(PyObject *, PyObject *args)
{
    int interval;
    if (!PyArg_ParseTuple(args, "i:setcheckinterval", &interval))
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef guarded_settrace_def = {"settrace", guarded_hook_setter, METH_O, nullptr};
PyMethodDef guarded_setprofile_def = {"setprofile", guarded_hook_setter, METH_O, nullptr};
PyMethodDef guarded_setcheckinterval_def = {"setcheckinterval", guarded_setcheckinterval, METH_VARARGS, nullptr};

int guard_hook_setters()
{
    for (PyMethodDef *def : {&guarded_settrace_def, &guarded_setprofile_def, &guarded_setcheckinterval_def}) {
        PyObject *name = PyString_FromString(def->ml_name);
        PyObject *fn = name ? PyCFunction_NewEx(def, name, nullptr) : nullptr;
        Py_XDECREF(name);
        const int rc = fn ? PySys_SetObject(const_cast<char *>(def->ml_name), fn) : -1;
        Py_XDECREF(fn);
        if (rc != 0)
            return -1;
    }
    return 0;
}

// Class creation is long native work (readying the type, fixing its special
// method slots): it checks the slice first, and on an overrun no class is
// made, rather than one whose slots were left unfixed with an error set. A
// class with a finalizer has it guarded (see zkqsx_guard_finalizer).
newfunc stock_type_new = nullptr;

PyObject *checked_type_new(PyTypeObject *meta, PyObject *args, PyObject *kwds)
{
    if (ZKQSX_CHECK_POINT())
        return nullptr;
    PyObject *type = stock_type_new(meta, args, kwds);
    if (type && PyType_Check(type))
        zkqsx_guard_finalizer(reinterpret_cast<PyTypeObject *>(type));
    return type;
}

// A class given __del__ or other bases later has its finalizer guarded too,
// and so have its subclasses (the interpreter fixes their slots as well).
setattrofunc stock_type_setattro = nullptr;

void guard_finalizers_below(PyTypeObject *type)
{
    zkqsx_guard_finalizer(type);
    PyObject *subclasses = type->tp_subclasses;
    if (!subclasses || !PyList_Check(subclasses))
        return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses); ++i) {
        PyObject *sub = PyWeakref_GET_OBJECT(PyList_GET_ITEM(subclasses, i));
        if (PyType_Check(sub))
            guard_finalizers_below(reinterpret_cast<PyTypeObject *>(sub));
    }
}

int checked_type_setattro(PyObject *type, PyObject *name, PyObject *value)
{
    const int rc = stock_type_setattro(type, name, value);
    if (rc == 0 && PyType_Check(type) && PyString_Check(name) &&
        (std::strcmp(PyString_AS_STRING(name), "__del__") == 0 ||
         std::strcmp(PyString_AS_STRING(name), "__bases__") == 0))
        guard_finalizers_below(reinterpret_cast<PyTypeObject *>(type));
    return rc;
}

// Charges `ticks` on virtual time and compares; counts the check.
bool slice_used_up(uint32_t ticks)
{
    ++zkqsx_check_points;
    if (zkqsx_overrun_ending())
        return true;
    if (PyTestOverrun_Tics == 0)
        return false;
    charged_ticks = charged_ticks + ticks < 0x80000000u ? charged_ticks + ticks : 0x80000000u;
    // Over once more than the slice has passed, what was charged counted; on
    // the counted clock, so that a short hold of the host ends no code.
    if (charged_ticks > PyTestOverrun_Tics)
        return true;
    if (sample_code_end != 0 && board::device_clock_passed(sample_code_end))
        return true;
    return board::device_clock_passed(slice_start + (PyTestOverrun_Tics - charged_ticks) + 1);
}

// Charges the checked stretch (one check interval) on virtual time and compares.
bool slice_used_up() { return slice_used_up(charge_per_check); }

// The first raise of a slice in a context is noted; a second one in the same
// context means the first was caught: the slice ends that code from now on.
void note_raise(bool in_allocator = false)
{
    PyThreadState *ts = _PyThreadState_Current;
    if (raised_serial == slice_serial && raised_in == ts) {
        ending_serial = slice_serial;
        set_interval(0);
    }
    raised_serial = slice_serial;
    raised_in = ts;
    // Inside the allocator nothing is made or let go of.
    if (in_allocator || !ts || !ts->frame)
        return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XSETREF(raised_code, PyWeakref_NewRef(reinterpret_cast<PyObject *>(ts->frame->f_code), nullptr));
    PyErr_Restore(type, value, tb);  // with no memory for the reference nothing is checked early
    raised_code_for = slice_serial;
}

// Run by the eval loop at its next periodic tick, in the running code.
int raise_queued_overrun(void *serial)
{
    raise_queued_for = 0;  // caught, it comes again at the next tick
    if (reinterpret_cast<uintptr_t>(serial) != slice_serial || PyTestOverrun_Mode != PYTEST_OVR_RAISE)
        return 0;
    note_raise();
    PyErr_Format(PyExc_TestOverrunError, "Test overrun occurred in interpreter main loop. (%s %i)",
                 zkqsx_file_name(__FILE__), __LINE__);
    // Code that is being ended meets the error at every tick, also the one
    // right after its handler (a loop's back jump), not only every second one.
    if (zkqsx_overrun_ending() && Py_AddPendingCall(raise_queued_overrun, serial) == 0)
        raise_queued_for = slice_serial;
    return -1;
}

// The hook back on the running thread state, at the eval loop's next
// periodic tick (see PyTraceBack_Here below).
int reinstall_hook(void *)
{
    zkqsx_overrun_hook_install();
    return 0;
}

}  // namespace

// Each frame an error passes adds a traceback entry; past the board's memory
// that entry cannot be made and the interpreter hands the trace hook a null
// traceback, which it cannot pack. The error keeps the entries it had (the
// innermost frame goes unrecorded); when it had none, the hook steps aside
// for that one error and is back at the next periodic tick.
extern "C" int __real_PyTraceBack_Here(PyFrameObject *frame);
extern "C" int __wrap_PyTraceBack_Here(PyFrameObject *frame);
extern "C" int __wrap_PyTraceBack_Here(PyFrameObject *frame)
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    if (__real_PyTraceBack_Here(frame) == 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return 0;
    }
    PyErr_Restore(type, value, tb);
    PyThreadState *ts = PyThreadState_GET();
    if (!tb && ts->c_tracefunc) {
        // Without the tick's call the next slice's arming puts it back.
        Py_AddPendingCall(reinstall_hook, nullptr);
        PyEval_SetTrace(nullptr, nullptr);
    }
    return -1;
}

void zkqsx_periodic_point()
{
    if (in_periodic_point)
        return;
    in_periodic_point = true;
    // The interval is the runtime's, whatever was set since.
    _Py_CheckInterval = zkqsx_check_interval;
    if (_Py_Ticker > zkqsx_check_interval || _Py_Ticker < 0)
        _Py_Ticker = zkqsx_check_interval;
    const bool hook_checks = traced_since_tick;
    traced_since_tick = false;
    if ((!hook_checks || zkqsx_overrun_ending()) && PyTestOverrun_Mode != PYTEST_OVR_DISABLED &&
        raise_queued_for != slice_serial && slice_used_up()) {
        if (PyTestOverrun_Mode == PYTEST_OVR_RAISE) {
            raise_queued_for = slice_serial;
            Py_AddPendingCall(raise_queued_overrun, reinterpret_cast<void *>(slice_serial));
        } else if (PyTestOverrun_Mode == PYTEST_OVR_PREEMPT && zkqsx_may_wait()) {
            in_periodic_point = false;
            zkqsx_wait_a_slice();
            return;
        }
    }
    zkqsx_background_point();
    in_periodic_point = false;
}

void PyTestOverrun_Setup(int mode, double seconds)
{
    ++slice_serial;
    if (mode == PYTEST_OVR_DISABLED) {
        PyTestOverrun_StartTic = 0;
        PyTestOverrun_Tics = 0;
        PyTestOverrun_Mode = PYTEST_OVR_DISABLED;
        set_interval(1000);
        return;
    }
    // At least one tick, so that no slice switches the check off, and no
    // longer than the model step (a sequence cannot lift its own limit), in a
    // sample than the sequences' share of it; it ends with that share too.
    double limit = zkqsx_step_size > 0 ? zkqsx_step_size * (sample_code_end != 0 ? SAMPLE_CODE_SHARE : 1.0) : seconds;
    if (seconds > limit)
        seconds = limit;
    double ticks = tick_seconds() > 0 ? seconds / tick_seconds() : 1;
    PyTestOverrun_Tics = !(ticks >= 1) ? 1u : ticks >= 2147483647.0 ? 2147483647u : static_cast<uint32_t>(ticks);
    PyTestOverrun_StartTic = board::tb_read_lower();
    slice_start = board::device_clock();
    charged_ticks = 0;
    PyTestOverrun_Mode = mode;
    if (mode == PYTEST_OVR_RAISE)
        set_interval(20);
    else if (mode == PYTEST_OVR_PREEMPT)
        set_interval(1);
    else
        set_interval(zkqsx_check_interval);
}

// Every check that lets the code go on is a background interrupt point too:
// the runtime's own long native work (reading an archive member, unmarshalling
// a module) checks between its pieces.
bool zkqsx_slice_used_up() { return PyTestOverrun_Mode != PYTEST_OVR_DISABLED && slice_used_up(); }

int PyTestOverrun_CheckPreemption()
{
    if (slice_used_up())
        return PyTestOverrun_Action();
    zkqsx_background_point();
    return 0;
}

int PyTestOverrun_Action()
{
    switch (PyTestOverrun_Mode) {
    case PYTEST_OVR_RAISE:
        note_raise();
        return 1;
    case PYTEST_OVR_PREEMPT: {
        // Back to the context that called the coroutine, in the main thread
        // state and with the interpreter lock free; the interrupted code's
        // thread state waits in the coroutine's user word.
        PyThreadState *interrupted = PyThreadState_Swap(main_thread_state);
        if (!interrupted)
            Py_FatalError("PyEval_SaveThread: NULL tstate");
        if (PyEval_ThreadsInitialized())
            PyEval_ReleaseLock();
        co_current->user_word = interrupted;
        co_resume(ZKQSX_PREEMPTED);
        PyEval_RestoreThread(static_cast<PyThreadState *>(co_current->user_word));
        return 0;
    }
    case PYTEST_OVR_DISABLED:
        msg_warning_printf(MSG_SM_GENERIC, 0, "PyTestOverrun_Action(): should not happen while mode == PYTEST_OVR_DISABLED");
        PyErr_SetString(PyExc_RuntimeError, " PyTestOverrun_Action(): should not happen while mode == PYTEST_OVR_DISABLED ");
        return 0;
    default:
        msg_warning_printf(MSG_SM_GENERIC, 0, "PyTestOverrun_Action(): invalid mode");
        PyErr_SetString(PyExc_RuntimeError, " PyTestOverrun_Action(): invalid mode ");
        return 0;
    }
}

int zkqsx_overrun_exceptions_init()
{
    struct {
        PyObject **exc;
        const char *name, *qualified;
    } table[] = {{&PyExc_TestOverrunError, "TestOverrunError", "exceptions.TestOverrunError"},
                 {&PyExc_VecuStopError, "VecuStopError", "exceptions.VecuStopError"}};
    PyObject *exceptions = PyImport_ImportModule("exceptions");
    PyObject *builtins = PyImport_AddModule("__builtin__");  // borrowed
    int rc = exceptions && builtins ? 0 : -1;
    for (auto &e : table) {
        if (rc != 0)
            break;
        if (!*e.exc) {
            PyObject *dict = Py_BuildValue("{s:s}", "__doc__", "");
            *e.exc = dict ? zkqsx_new_error(e.qualified, PyExc_Exception, dict) : nullptr;
            Py_XDECREF(dict);
        }
        if (!*e.exc || PyObject_SetAttrString(exceptions, e.name, *e.exc) != 0 ||
            PyObject_SetAttrString(builtins, e.name, *e.exc) != 0)
            rc = -1;
    }
    Py_XDECREF(exceptions);
    if (rc == 0 && guard_hook_setters() != 0)
        rc = -1;
    if (rc == 0 && zkqsx_guard_instance_finalizers() != 0)
        rc = -1;
    if (!stock_type_new) {
        stock_type_new = PyType_Type.tp_new;
        PyType_Type.tp_new = checked_type_new;
        // type.__setattr__ and type.__delattr__ (a metaclass's own
        // __setattr__ calls them) go the same way as setattr().
        stock_type_setattro = PyType_Type.tp_setattro;
        PyType_Type.tp_setattro = checked_type_setattro;
        for (const char *slot : {"__setattr__", "__delattr__"}) {
            PyObject *d = PyDict_GetItemString(PyType_Type.tp_dict, slot);
            if (d && PyObject_TypeCheck(d, &PyWrapperDescr_Type) &&
                reinterpret_cast<PyWrapperDescrObject *>(d)->d_wrapped == reinterpret_cast<void *>(stock_type_setattro))
                reinterpret_cast<PyWrapperDescrObject *>(d)->d_wrapped = reinterpret_cast<void *>(checked_type_setattro);
        }
    }
    return rc;
}

int zkqsx_overrun_raise(const char *file, int line)
{
    // An error on its way out (a module body's, with its traceback) stays:
    // the native work that checks while it unwinds only stops.
    if (PyErr_Occurred())
        return -1;
    PyErr_Format(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError,
                 "Test overrun occurred. (%s %i)", zkqsx_file_name(file), line);
    return -1;
}

void zkqsx_overrun_hook_install() { PyEval_SetTrace(overrun_trace, nullptr); }

// Native work that builds large objects (a big number's digits, a growing
// list) runs without trace events or ticks: each large block it takes checks
// the slice, and a new one costs on virtual time what the board's memory
// takes to write it (a grown one only checks: most of it was there). Only a
// raising slice refuses: nothing may suspend inside the allocator.
bool zkqsx_large_allocation_refused(size_t bytes, bool written)
{
    if (bytes < LARGE_ALLOCATION || PyTestOverrun_Mode != PYTEST_OVR_RAISE)
        return false;
    const double ticks = !written || board::time_is_wall_clock() || tick_seconds() <= 0
                             ? 0.0
                             : double(bytes) / BOARD_WRITE_BYTES_PER_SECOND / tick_seconds();
    // One block is charged at most 65536 ticks (2.6 ms at 25 MHz): a single
    // request larger than the board's memory is MemoryError, not an overrun.
    if (!slice_used_up(ticks < 65536.0 ? uint32_t(ticks) : 65536u))
        return false;
    note_raise(true);
    refused_for = slice_serial;
    return true;
}

extern "C" PyObject *__real_PyErr_NoMemory();
extern "C" PyObject *__wrap_PyErr_NoMemory();
extern "C" PyObject *__wrap_PyErr_NoMemory()
{
    if (refused_for == 0 || refused_for != slice_serial) {
        // Already current: the interpreter's own test of that compares the
        // classes through a call that needs memory, and with none left its
        // failure is reported through this road again, until the stack ends.
        PyThreadState *ts = _PyThreadState_Current;
        PyObject *t = ts ? ts->curexc_type : nullptr;
        if (t && PyType_Check(t) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(t),
                                                     reinterpret_cast<PyTypeObject *>(PyExc_MemoryError)))
            return nullptr;
        return __real_PyErr_NoMemory();
    }
    refused_for = 0;
    PyErr_Format(PyExc_TestOverrunError, "Test overrun occurred. (%s %i)", zkqsx_file_name(__FILE__), __LINE__);
    return nullptr;
}

void zkqsx_sample_begins()
{
    const double ticks = tick_seconds() > 0 ? zkqsx_step_size * SAMPLE_CODE_SHARE / tick_seconds() : 0.0;
    sample_code_end = ticks >= 1.0 ? board::device_clock() + static_cast<uint64_t>(ticks) : 0;
}

void zkqsx_sample_ends() { sample_code_end = 0; }

bool zkqsx_overrun_ending() { return ending_serial == slice_serial && PyTestOverrun_Mode == PYTEST_OVR_RAISE; }

void zkqsx_overrun_end_code()
{
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, 0.0);
    ending_serial = slice_serial;
    set_interval(0);
}

zkqsx_sequence_code::zkqsx_sequence_code() : armed_(PyTestOverrun_Mode == PYTEST_OVR_DISABLED)
{
    if (!armed_)
        return;
    PyTestOverrun_Setup(PYTEST_OVR_RAISE, SEQUENCE_CODE_SLICE);
    if (_PyThreadState_Current)
        zkqsx_overrun_hook_install();
}

zkqsx_sequence_code::~zkqsx_sequence_code()
{
    if (armed_)
        PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
}

const char *zkqsx_file_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void zkqsx_background_point()
{
    if (zkqsx_background_points > 0)
        board::cpu_background_point();
}

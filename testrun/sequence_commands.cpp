// The host's commands on sequences: start (with a pickled argument), stop,
// pause and continue of one sequence, and remove, start, stop, pause,
// continue and error of all; the preparation that makes a sequence's tree.
#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/reslock.h"
#include "testrun/runtime.h"
#include "testrun/scheduler.h"
#include "testrun/datastream.h"
#include "testrun/sequence.h"
#include "testrun/sequence_commands.h"

// An owned reference to cPickle's loads, null until the first start argument arrives and looked up
// afresh for each one.
PyObject *pickle_loads = nullptr;

namespace {

constexpr double STOP_WAIT = 8.0;


// Zero is the running state; with any other value stop_wait releases the generators itself instead
// of waiting.
bool model_running() { return zkqsx_sim_state == 0; }

// A captured exception in the sequence's own name; the background's thread
// state is left without an error.
int capture(zkqsx_sequence *seq, int code)
{
    // Expects the exception to be set already; the code is handed back so that a caller can
    // capture and set its rc in one statement.
    zkqsx_set_exception_info(seq);
    return code;
}

// The argument unpickled into the start arguments; false (and a warning)
// when the unpickler is missing, an unpickling error is captured.
bool unpickle_start_argument(zkqsx_sequence *seq, const char *bytes, int32_t length)
{
    // Emptied first, so that after a failed load the field is null, which is what the success test
    // further down looks at.
    Py_CLEAR(seq->start_args);
    {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        // All these references are borrowed, and each lookup is skipped once the one before gave
        // null, so the message names the first link that is missing.
        PyObject *modules = PySys_GetObject(const_cast<char *>("modules"));
        PyObject *cpickle = modules ? PyDict_GetItemString(modules, "cPickle") : nullptr;
        PyObject *dict = cpickle ? PyModule_GetDict(cpickle) : nullptr;
        PyObject *loads = dict ? PyDict_GetItemString(dict, "loads") : nullptr;
        const char *missing = !modules ? "Unable to get 'sys.modules'."
                              : !cpickle ? "Unable to get 'cPickle_module'."
                              : !dict    ? "Unable to get 'cPickle'."
                              : !loads   ? "Unable to get 'loads'."
                                         : nullptr;
        if (missing) {
            // PyModule_GetDict raises a SystemError when the entry in sys.modules is not a module;
            // it must not stay pending here.
            PyErr_Clear();
            msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", missing);
            return false;
        }
        // The new reference is taken before the old one is dropped. When loads is the same object
        // as last time, its count goes up by one and down by one and it stays alive.
        Py_INCREF(loads);
        Py_XSETREF(pickle_loads, loads);
    }
    qsx_section lock(QSX_RES_SEQUENCE_STATE);
    // A sequence without a thread state of its own borrows the main one; the previous state is put
    // back before returning.
    PyThreadState *saved = PyThreadState_Swap(seq->thread_state ? seq->thread_state : main_thread_state);
    zkqsx_sequence_code bounded;  // the pickle may call the sequence's code
    PyObject *text = PyString_FromStringAndSize(bytes, length);
    PyObject *value = text ? PyObject_CallFunctionObjArgs(pickle_loads, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (value) {
        // The tuple is the positional argument list for MainGenerator: a pickled 5 becomes (5,)
        // and later MainGenerator(5). PyTuple_Pack takes its own reference, so value is released
        // right after.
        seq->start_args = PyTuple_Pack(1, value);
        Py_DECREF(value);
    }
    // One test covers three failures: the string could not be made, loads raised, or the tuple
    // could not be packed.
    bool ok = seq->start_args != nullptr;
    if (!ok) {
        // Reported, not left pending in the background, and the sequence keeps its state.
        PyObject *type, *val, *tb;
        // Fetching clears the error indicator and passes ownership of the three objects to this
        // function, so PyObject_Str runs with no error pending and the three are released below.
        PyErr_Fetch(&type, &val, &tb);
        PyObject *s = val ? PyObject_Str(val) : nullptr;
        // The exception's own __str__ may raise; then s is null, that second error is dropped and
        // the message shows "?".
        PyErr_Clear();
        msg_warning_printf(MSG_SM_TESTRUN, 0, "The start argument cannot be unpickled: %s",
                           s && PyString_Check(s) ? PyString_AsString(s) : "?");
        Py_XDECREF(s);
        Py_XDECREF(type);
        Py_XDECREF(val);
        Py_XDECREF(tb);
    }
    zkqsx_leave_thread_state(saved);
    return ok;
}

// Releases generator objects of stopped sequences until the post service or,
// with the model stopped, the background has done it; 0, or -8204 once
// `limit` passed (a device wait's bound: time the host charged the image
// without a look is none of it).
int stop_wait(const board::device_bound &limit)
{
    // The callers set this flag before waiting. The model's state is looked at again on each pass,
    // so a model that stops during the wait moves the work to this branch.
    while (delete_resources_state) {
        if (!model_running()) {
            PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
            qsx_section lock(QSX_RES_SEQUENCE_STATE);
            zkqsx_sequence_code bounded;  // generators' finally clauses, finalizers
            delete_resources_callback_run();
            // Ends the loop after this single pass.
            delete_resources_state = 0;
        } else if (board::device_bound_passed(limit)) {
            return ZKQSX_ERR_INVALID_STATE;
        } else {
            // This function holds no section while it sleeps, so the wait itself does not keep the
            // releasing side out.
            zkqsx_sleep(0.001);
        }
    }
    return 0;
}

void invalid_transition() { msg_warning_printf(MSG_SM_TESTRUN, 0, "An invalid state transistion was requested"); }

// A stopped sequence may be stopped again; it is simply flagged for release once more.
bool stoppable(uint32_t s) { return s == sesRunning || s == sesPaused || s == sesStopped; }
// Starting a paused sequence builds a new generator from the beginning; only the continue command
// resumes the old one. sesError is missing here, so a failed sequence is refused.
bool startable(uint32_t s) { return s == sesNew || s == sesTerminated || s == sesStopped || s == sesPaused; }

}  // namespace

// Works in three stages, each entered only while rc is 0: find MainGenerator, call it, wrap the
// generator in a scheduler root. Failures are captured in the record and returned as a negative
// code. The state is not set to running here: the start commands do that after looking at
// seq->state again.
int prepare_sequence_for_running(zkqsx_sequence *seq)
{
    msg_info_printf(MSG_SM_TESTRUN, 100, " Starting sequence '%s' ", seq->name);
    PyThreadState *saved = PyThreadState_Swap(seq->thread_state ? seq->thread_state : main_thread_state);
    // Releasing the last tree and calling MainGenerator (any callable) run the sequence's code.
    zkqsx_sequence_code bounded;
    int rc = 0;
    PyObject *main = nullptr;
    {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        PyObject *dict = seq->module ? PyModule_GetDict(seq->module) : nullptr;
        main = dict ? PyDict_GetItemString(dict, "MainGenerator") : nullptr;
        if (!seq->module) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Cannot run unintialized module.");
            // An exception is set by hand because the lookup itself raised none and capture needs
            // one to record.
            PyErr_SetString(PyExc_LookupError, "The root module of the sequence is invalid.");
            rc = capture(seq, ZKQSX_ERR_NO_MODULE);
        } else if (!dict) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Getting sequences module dictionary failed.");
            rc = capture(seq, ZKQSX_ERR_NO_DICT);
        } else if (!main) {
            const char *text = "Sequence does not contain a 'MainGenerator' function.";
            msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", text);
            PyErr_SetString(PyExc_TypeError, text);
            rc = capture(seq, ZKQSX_ERR_NO_MAIN_GENERATOR);
        } else if (PyFunction_Check(main)) {
            // Only a plain Python function has code flags to test, and a yield in its body sets
            // CO_GENERATOR. Other callables, such as a class or a bound method, skip this test and
            // are left to the stages below.
            auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(main));
            if (!(code->co_flags & CO_GENERATOR)) {
                msg_warning_printf(MSG_SM_TESTRUN, 0, "'MainGenerator' is not a generator function. (flags=0x%08X)",
                                   static_cast<unsigned>(code->co_flags));
                PyErr_SetString(PyExc_TypeError, "MainGenerator() doesn't contain a yield statement.");
                rc = capture(seq, ZKQSX_ERR_NOT_GENERATOR);
            }
        }
        // The dictionary lent this reference. Releasing the old tree below can run sequence code
        // that rebinds MainGenerator, so an own reference keeps the function alive until the call.
        // On the error paths main may be null.
        Py_XINCREF(main);
    }
    if (rc == 0) {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        // A restart drops the previous tree first (the board kept it to leak).
        zkqsx_delete_sequence_recources(seq);
        PyObject *args = seq->start_args;
        // A missing tuple, an empty one, or one holding just an empty string all mean a call
        // without arguments: ('',) gives MainGenerator(), while (0,) gives MainGenerator(0).
        bool none = !args || PyTuple_GET_SIZE(args) == 0 ||
                    (PyTuple_GET_SIZE(args) == 1 && PyString_Check(PyTuple_GET_ITEM(args, 0)) &&
                     PyString_GET_SIZE(PyTuple_GET_ITEM(args, 0)) == 0);
        seq->main_generator = none ? PyObject_CallObject(main, nullptr) : PyObject_CallObject(main, args);
        if (!seq->main_generator) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Error while creating main generator object.");
            rc = capture(seq, ZKQSX_ERR_MAIN_GENERATOR);
        }
    }
    Py_XDECREF(main);
    {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        // The argument serves one start only, even a failed one; a later start without an argument
        // calls MainGenerator with none.
        Py_CLEAR(seq->start_args);
    }
    if (rc == 0) {
        qsx_section lock(QSX_RES_SEQUENCE_STATE);
        seq->scheduler_root = zkqsxscheduler_create_sequence(seq->main_generator);
        if (!seq->scheduler_root) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Error while creating qsxscheduler node object.");
            rc = capture(seq, ZKQSX_ERR_SCHEDULER_NODE);
        }
    }
    // Placed after the last point where sequence code can run in this function, and on the failure
    // paths too, since code that failed may still have changed the shared state.
    zkqsx_note_shared_state(seq);
    zkqsx_leave_thread_state(saved);
    return rc;
}

// The return value is 0 on every path; the outcome is in *result, 0 or an error code. Only the
// start command uses args and length.
int zkqsx_sequence_command(int command, zkqsx_sequence *seq, const char *args, int32_t length, int32_t *result)
{
    *result = 0;
    switch (command) {
    case ZKQSX_SEQ_START: {
        // The message carries ZKQSX_ERR_HOSTCALLS_PENDING, but the host gets
        // ZKQSX_ERR_INVALID_STATE as the result.
        if (seq->host_calls) {
            msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_HOSTCALLS_PENDING,
                               "Cannot restart sequence while it is processing hostcalls.");
            *result = ZKQSX_ERR_INVALID_STATE;
            return 0;
        }
        // A running sequence is not started again (the board restarted it and
        // still reported failure).
        if (!startable(seq->state)) {
            invalid_transition();
            *result = ZKQSX_ERR_INVALID_STATE;
            return 0;
        }
        seq->steps = 0;
        seq->paused_samples = 0;
        // A failed load returns before the preparation, so the previous tree and the state stay as
        // they were. Without an argument the unpickler is not touched.
        if (length > 0 && args && !unpickle_start_argument(seq, args, length)) {
            *result = ZKQSX_ERR_INVALID_STATE;
            return 0;
        }
        const int filled = zkqsx_datastream_start_fill(seq, "");
        prepare_sequence_for_running(seq);
        // The state is read again because the fill and the preparation may have changed it. Still
        // sesNew, it becomes sesRunning and the fill's code is the result, even a nonzero one;
        // changed to sesError, it stays there and the result is the fill's error or, if that is 0,
        // ZKQSX_ERR_INVALID_STATE.
        if (startable(seq->state)) {
            seq->state = sesRunning;
            *result = filled;
        } else if (filled != 0) {
            *result = filled;
        } else {
            invalid_transition();
            *result = ZKQSX_ERR_INVALID_STATE;
        }
        return 0;
    }
    case ZKQSX_SEQ_STOP: {
        if (!stoppable(seq->state)) {
            msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_INVALID_STATE, "An invalid state transistion was requested");
            *result = ZKQSX_ERR_INVALID_STATE;
            return 0;
        }
        msg_info_printf(MSG_SM_TESTRUN, 103, " Stopping sequence '%s' ", seq->name);
        // Kept for the way back: if the wait times out, a paused sequence returns to sesPaused and
        // not to sesRunning.
        const uint32_t old = seq->state;
        {
            // State, flag and request change within one section: delete_flag says which record to
            // release, delete_resources_state that there is work at all. The section closes before
            // the wait, which takes it itself when the model is stopped.
            qsx_section lock(QSX_RES_SEQUENCE_STATE);
            seq->state = sesStopped;
            seq->delete_flag = 1;
            delete_resources_state = 1;
        }
        if (stop_wait(board::device_bound_after(STOP_WAIT)) != 0) {
            qsx_section lock(QSX_RES_SEQUENCE_STATE);
            seq->state = old;
            seq->delete_flag = 0;  // or the post service would release a sequence that runs again
            *result = ZKQSX_ERR_INVALID_STATE;
        }
        return 0;
    }
    case ZKQSX_SEQ_PAUSE:
        // Pausing a paused sequence is accepted and changes nothing.
        if (seq->state == sesRunning || seq->state == sesPaused) {
            msg_info_printf(MSG_SM_TESTRUN, 101, " Suspending sequence '%s' ", seq->name);
            seq->state = sesPaused;
        } else {
            msg_warning_printf(MSG_SM_TESTRUN, 101, " RT_SEQ_COMMAND_PAUSE: Sequence '%s' is not running (%d) ",
                               seq->name, static_cast<int>(seq->state));
            *result = ZKQSX_ERR_INVALID_STATE;
        }
        return 0;
    case ZKQSX_SEQ_CONTINUE:
        // The generator tree is left untouched, so the sequence goes on from where it was paused.
        if (seq->state == sesPaused) {
            msg_info_printf(MSG_SM_TESTRUN, 102, " Continuing sequence '%s' ", seq->name);
            seq->state = sesRunning;
        } else {
            msg_warning_printf(MSG_SM_TESTRUN, 101, " RT_SEQ_COMMAND_PAUSE: Sequence '%s' is not running (%d) ",
                               seq->name, static_cast<int>(seq->state));
            *result = ZKQSX_ERR_INVALID_STATE;
        }
        return 0;
    default:
        msg_warning_printf(MSG_SM_TESTRUN, 103, "Received invalid command (%d)", command);
        *result = ZKQSX_ERR_UNKNOWN_COMMAND;
        return 0;
    }
}

void zkqsx_gl_command_error_all(int32_t *result, PyObject *)
{
    // Marks every listed record whatever its state. Start, stop, pause and continue of a single
    // sequence all refuse sesError afterwards.
    qsx_section lock(QSX_RES_SEQUENCE_LIST);
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        s->state = sesError;
    *result = 0;
}

// The return value is 0 on every path, with the outcome in *result. The argument is a sequence
// handle or -1 for remove and a state for stop; the other commands ignore it.
int zkqsx_sequence_global_command(int command, int32_t argument, int32_t *result)
{
    *result = 0;
    switch (command) {
    case ZKQSX_GL_REMOVE: {
        if (argument == 0) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Nonexistent sequence error ");
            *result = ZKQSX_ERR_NO_SEQUENCE;
            return 0;
        }
        if (argument == -1) {
            // One that cannot go now (still importing) stays, and the rest go.
            for (zkqsx_sequence *s = global_sequence_list; s;) {
                zkqsx_sequence *next = s->next;  // a removal unlinks s
                zkqsx_delete_sequence(s, result);
                s = next;
            }
            // Numbers start again only when none is left: a new sequence must
            // not take the number and module names of one still alive.
            if (!global_sequence_list)
                sequence_counter = 0;
            return 0;
        }
        zkqsx_sequence *seq = nullptr;
        // The handle is compared unsigned because it arrives in a signed argument: 0x80001000
        // comes in as -2147479552 and still matches after the cast.
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            if (board_handle(s) == static_cast<uint32_t>(argument))
                seq = s;
        if (!seq) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Sequence-List: Sequence not found.");
            *result = ZKQSX_ERR_NOT_FOUND;
            return 0;
        }
        zkqsx_delete_sequence(seq, result);
        return 0;
    }
    case ZKQSX_GL_START: {
        // Only new sequences are started, not stopped or paused ones. This pass runs their code,
        // so it is done before the list section is taken.
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            if (s->state == sesNew) {
                zkqsx_datastream_start_fill(s, " Sequence name: ");
                prepare_sequence_for_running(s);
            }
        // The second pass switches the prepared sequences to running within one section. One whose
        // state changed during the preparation is no longer sesNew and is left out.
        qsx_section lock(QSX_RES_SEQUENCE_LIST);
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            if (s->state == sesNew)
                s->state = sesRunning;
        return 0;
    }
    case ZKQSX_GL_STOP: {
        // The argument names the state to stop: 0 and -1 stand for sesRunning, while 5 stops the
        // paused sequences.
        const uint32_t selected = argument == 0 || argument == -1 ? sesRunning : static_cast<uint32_t>(argument);
        board::device_bound limit = board::device_bound_after(STOP_WAIT);
        {
            qsx_section lock(QSX_RES_SEQUENCE_LIST);
            for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
                if (s->state != selected)
                    continue;
                msg_info_printf(MSG_SM_TESTRUN, 103, " Stopping sequence '%s' ", s->name);
                s->state = sesStopped;
                s->delete_flag = 1;
                delete_resources_state = 1;
                // Renewed for each sequence found, so the wait is measured from the last one
                // flagged and not from the start of the walk.
                limit = board::device_bound_after(STOP_WAIT);
            }
        }
        // The list section is closed by now, and with nothing to release the wait is skipped.
        if (delete_resources_state && stop_wait(limit) != 0) {
            qsx_section lock(QSX_RES_SEQUENCE_LIST);
            for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
                // After a timeout only records still flagged return to the selected state; one
                // whose flag is already cleared stays stopped.
                if (s->state == sesStopped && s->delete_flag) {
                    s->state = selected;
                    s->delete_flag = 0;
                }
            }
            *result = ZKQSX_ERR_INVALID_STATE;
        }
        return 0;
    }
    case ZKQSX_GL_PAUSE:
    case ZKQSX_GL_CONTINUE: {
        // One loop serves both commands: pause turns 4 into 5, continue turns 5 into 4. Sequences
        // in other states are passed over without an error.
        const uint32_t from = command == ZKQSX_GL_PAUSE ? sesRunning : sesPaused;
        const uint32_t to = command == ZKQSX_GL_PAUSE ? sesPaused : sesRunning;
        qsx_section lock(QSX_RES_SEQUENCE_LIST);
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            if (s->state == from)
                s->state = to;
        return 0;
    }
    case ZKQSX_GL_ERROR:
        zkqsx_gl_command_error_all(result, nullptr);
        return 0;
    default:
        msg_warning_printf(MSG_SM_TESTRUN, 0, "zkqsx_sequence_global_command command_id, unknown CMD_ID <%d>",
                           command);
        *result = ZKQSX_ERR_UNKNOWN_GLOBAL_COMMAND;
        return 0;
    }
}

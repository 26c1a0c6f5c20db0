// The hostcall module and the background's side of host calls.
#include "testrun/hostcall.h"

#include <cstring>

#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/memory.h"
#include "testrun/reslock.h"
#include "testrun/sequence.h"
#include "testrun/sequence_commands.h"
#include "testrun/vcm_entries.h"

// Lets a running sequence call a script on the host and collect the result without blocking.
// Making a call object pickles its arguments and appends it to the sequence's own list; iterating
// it yields None until an answer is in. A background pass sends the request at the head of a list
// and later files the reply in the same object. The next iteration then adds the result to the
// caller's list or raises, and unlinks the call. The two fields tell the stage: request set means
// unsent, both null means awaiting the host, reply set means answered.
int32_t zkqsx_hostcall_loopback_mode = 0;
PyTypeObject hostcall_type{};

namespace {

PyObject *pickle_dumps = nullptr;
PyObject *hc_pickle_loads = nullptr;
PyObject *HostExceptionObject = nullptr;
// One counter for all sequences. Zero is never sent, as a call that has not gone out carries it.
uint32_t hostcall_serial = 0;


// A paused sequence still has its requests sent and its replies accepted; in other states its
// calls are left alone.
bool serves(const zkqsx_sequence *s) { return s->state == sesRunning || s->state == sesPaused; }

PyObject *hostcall_new(PyTypeObject *, PyObject *args, PyObject *)
{
    zkqsx_sequence *seq = current_sequence;
    if (PyTuple_GET_SIZE(args) == 0) {
        PyErr_SetString(PyExc_TypeError, "A Hostcall must contain at least one argument for the return values.");
        return nullptr;
    }
    PyObject *results = PyTuple_GET_ITEM(args, 0);
    if (!PyList_Check(results)) {
        PyErr_SetString(PyExc_TypeError, "The first argument of the hostcall must be a list");
        return nullptr;
    }
    // Calls queue on the running sequence; without one there is nowhere to wait.
    if (!seq) {
        PyErr_SetString(PyExc_RuntimeError, "A Hostcall can only be made by a running sequence.");
        return nullptr;
    }
    // Old content is tolerated, since results are added behind it; the flag limits the warning to
    // one per sequence.
    if (PyList_GET_SIZE(results) != 0 && !seq->hostcall_warning_flag) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "The first argument of the hostcall should be an empty list");
        seq->hostcall_warning_flag = 1;
    }
    // Everything after the results list is what the host gets: (results, 'f', 3) is sent as ('f',
    // 3).
    PyObject *call = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (!call) {
        msg_error_printf(MSG_SM_GENERIC, 0, "PyTuple_GetSlice failed.");
        return nullptr;
    }
    // Pickled before the object exists, so arguments that cannot be pickled leave nothing queued.
    // Protocol 2 is the binary format.
    PyObject *request = pickle_dumps ? PyObject_CallFunction(pickle_dumps, const_cast<char *>("Oi"), call, 2) : nullptr;
    Py_DECREF(call);
    if (!request || !PyString_Check(request)) {
        Py_XDECREF(request);
        msg_warning_printf(MSG_SM_TESTRUN, 0, " Error while serializing HostCall arguments ");
        // The pickler's own exception says more, so it is kept when there is one.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "HostCall arguments cannot be pickled");
        return nullptr;
    }
    zkqsx_hostcall *hc = PyObject_New(zkqsx_hostcall, &hostcall_type);
    if (!hc) {
        Py_DECREF(request);
        return nullptr;
    }
    // PyObject_New sets up only the object header; every other field must be assigned before the
    // object can be released or queued.
    hc->request = request;
    hc->reply = nullptr;
    hc->time = 0.0;
    hc->status = 0;
    Py_INCREF(results);
    hc->results = results;
    hc->next = nullptr;
    hc->serial = 0;
    // The list takes a reference; the background cannot run while we append.
    Py_INCREF(hc);
    // Appending at the tail keeps the calls in the order they were made, which matters because
    // just the head is sent and answered.
    auto **link = reinterpret_cast<zkqsx_hostcall **>(&seq->host_calls);
    while (*link)
        link = &(*link)->next;
    *link = hc;
    return reinterpret_cast<PyObject *>(hc);
}

void hostcall_dealloc(PyObject *self)
{
    auto *hc = reinterpret_cast<zkqsx_hostcall *>(self);
    Py_CLEAR(hc->request);
    Py_CLEAR(hc->reply);
    Py_CLEAR(hc->results);
    // The link owns a reference, so releasing a call that nobody else holds may release the ones
    // behind it in turn.
    auto *next = hc->next;
    hc->next = nullptr;
    Py_XDECREF(reinterpret_cast<PyObject *>(next));
    PyObject_Del(self);
}

// Stores a successful result: 0, or -1 with the exception.
int store_result(zkqsx_hostcall *hc)
{
    if (!PyString_Check(hc->reply)) {
        msg_error_printf(MSG_SM_GENERIC, 0, "Error: recv_args is not a PyString.");
        return 1;
    }
    PyObject *result = hc_pickle_loads ? PyObject_CallFunctionObjArgs(hc_pickle_loads, hc->reply, nullptr) : nullptr;
    if (!result) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "pickle_loads failed.");
        return -1;
    }
    int rc = 0;
    // A tuple extends the list, anything else becomes one element: with results at [], a reply of
    // (1, 2) gives [1, 2], while a reply of [1, 2] gives [[1, 2]].
    if (!PyList_Check(hc->results))
        rc = 0;  // stored already
    else if (PyTuple_Check(result))
        rc = PyList_SetSlice(hc->results, PyList_GET_SIZE(hc->results), PyList_GET_SIZE(hc->results), result);
    else
        rc = PyList_Append(hc->results, result);
    Py_DECREF(result);
    if (rc != 0)
        return -1;
    // None in place of the list marks the result as stored, so a second pass through here adds
    // nothing, and it gives up the hold on the caller's list.
    Py_INCREF(Py_None);
    Py_XSETREF(hc->results, Py_None);
    return 0;
}

// The iterator step: None means still waiting, null with an exception set raises it in the
// sequence, and null without one ends the iteration.
PyObject *hostcall_next(PyObject *self)
{
    auto *hc = reinterpret_cast<zkqsx_hostcall *>(self);
    if (!hc->reply)
        Py_RETURN_NONE;
    zkqsx_sequence *seq = current_sequence;
    auto *head = seq ? static_cast<zkqsx_hostcall *>(seq->host_calls) : nullptr;
    if (head != hc)
        msg_warning_printf(MSG_SM_GENERIC, 0, "Error: lz != current_sequence->pending_hostcalls.");
    switch (hc->status) {
    case ZKQSX_HOSTCALL_OK: {
        int rc = store_result(hc);
        if (rc != 0)
            return nullptr;  // stays at the head: the later calls wait behind it
        break;
    }
    case ZKQSX_HOSTCALL_NO_SCRIPT:
        PyErr_SetString(PyExc_RuntimeError, " no host script connected (33000) ");
        msg_warning_printf(MSG_SM_TESTRUN, 0, " zkqsx: hostcall for 0x%08x failed (err=%d) ",
                           seq ? board::addr(seq) : 0u, static_cast<int>(hc->status));
        break;
    // Here the reply is the plain message text, not a pickle. The background uses the same status
    // for requests too large for the pipe.
    case ZKQSX_HOSTCALL_SCRIPT_ERROR:
        PyErr_SetString(HostExceptionObject,
                        PyString_Check(hc->reply) ? PyString_AsString(hc->reply) : "<unknown error>");
        break;
    default:
        break;
    }
    // The lock keeps the background from reading the list halfway through the unlinking. A call
    // that is not the head is left linked, because removing it here would cut off those before it.
    if (head == hc) {
        qsx_section lock(QSX_RES_HOSTCALLS);
        seq->host_calls = hc->next;  // the list takes over our reference to the next
        hc->next = nullptr;
        Py_DECREF(self);  // the list's reference; the scheduler still holds one
    }
    // Still touches the object after the list's reference is gone, so it depends on the reference
    // held by whoever is iterating.
    Py_CLEAR(hc->reply);
    return nullptr;
}

PyObject *set_loopback(PyObject *, PyObject *args)
{
    unsigned int mode;
    if (!PyArg_ParseTuple(args, "I:_SetLoopbackMode", &mode))
        return nullptr;
    // Takes effect at the next background pass; a nonzero mode answers calls on the board instead
    // of sending them.
    zkqsx_hostcall_loopback_mode = static_cast<int32_t>(mode);
    Py_RETURN_NONE;
}

PyMethodDef hostcall_methods[] = {
    {"_SetLoopbackMode", set_loopback, METH_VARARGS, " do not use (reserved for test and debug purposes only)"},
    {nullptr, nullptr, 0, nullptr},
};

const char hostcall_doc[] =
    " This module provides Remote Procedure Call services (to the windows host) for real-time sequences. \nThese "
    "hostcalls can take almost all Python data types or classes (except new style classes) \nas arguments. "
    "Hostcalls are implemented as generator objects, that is the real-time sequence is suspended \nuntil the host "
    "returns the result of the hostcall (see 'Implementing Generator Functions' for more \ndetails) \n";

PyObject *iter_self(PyObject *self)
{
    Py_INCREF(self);
    return self;
}

// Bytes a run of queue entries takes in a ring (length word, data, rounded to words).
uint32_t entry_bytes(uint32_t n) { return (n + 4 + 3) & ~3u; }

// Tells whether the entries fit now and, through `ever`, whether they would fit an empty ring.
// With a ring of 1024 bytes and 1000 used, 20 bytes fit; 24 do not, as the ring may not fill
// completely, but `ever` is true.
bool fits(mqueue_handle *q, uint32_t need, bool *ever)
{
    mqueue_properties p{};
    if (mqueue_get_properties(q, &p) != 0)
        return false;
    *ever = need < q->ring_size;
    return need < q->ring_size - static_cast<uint32_t>(p.used);
}

// The largest request bytes the queue ever takes: its three words and the
// bytes' own entry must leave a word of the ring free.
uint32_t largest_request(const mqueue_handle *q)
{
    // The fixed part is 3 * 8 + 4 = 28 bytes. A ring of 1024 gives 1024 - 28 - 4 = 992: such a
    // request needs 24 + 996 = 1020 bytes, while 993 would need 1024 and be refused.
    const uint32_t fixed = 3 * entry_bytes(4) + entry_bytes(0);
    return q->ring_size > fixed + 4 ? (q->ring_size - fixed - 4) & ~3u : 0;
}

}  // namespace

int zkqsx_hostcalls_send_args(mpipe *pipe, uint32_t handle, uint32_t word, const zkrpc_byte_block *request)
{
    // All of it or nothing: a request cut short would leave the host a broken pickle.
    const uint32_t need = 3 * entry_bytes(4) + entry_bytes(request->length);
    bool ever = false;
    if (!fits(pipe->send, need, &ever)) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "Hostcall queue full.");
        // The two codes part what is worth retrying from what is not: the background keeps the
        // request after the first and fails the call after the second.
        return ever ? int(ZKQSX_ERR_HOSTCALL_QUEUE_FULL) : int(MQUEUE_ERR_ENTRY_TOO_LARGE);
    }
    int rc = zkrpc_send_args(pipe, "%u%u%r", handle, word, request);
    return rc == ZKRPC_ERR_NO_ROOM ? ZKQSX_ERR_HOSTCALL_QUEUE_FULL : 0;
}

int zkqsx_hostcalls_receive_args(mpipe *pipe, uint32_t *handle, uint32_t *status, uint32_t *word,
                                 zkrpc_byte_block *reply)
{
    *reply = {};
    int rc = zkrpc_try_receive_args(pipe, "%u%u%u%r", handle, status, word, reply);
    if (rc < 0) {
        // A receive that fails partway may already have allocated the bytes. They are freed here,
        // so the caller owns a block only when 0 is returned.
        if (reply->bytes)
            hblib_free(reply->bytes);
        *reply = {};
        return ZKQSX_ERR_HOSTCALL_NONE;
    }
    return 0;
}

void zkqsx_close_hostcalls_comm() {}

void zkqsx_process_hostcalls()
{
    // Tested before the loopback mode, so looped-back calls need the pipe to exist as well.
    if (!hostcall_mpipe)
        return;
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
        zkrpc_byte_block block{};
        PyObject *request = nullptr;
        zkqsx_hostcall *head;
        uint32_t serial = 0;
        {
            // Held just for picking the request; the block ends before the send, and each
            // `continue` releases the lock too.
            qsx_section lock(QSX_RES_HOSTCALLS);
            head = static_cast<zkqsx_hostcall *>(s->host_calls);
            // A head without a request has already been sent or answered, and the calls behind it
            // wait their turn.
            if (!serves(s) || !head || !head->request)
                continue;
            // The reference moves from request to reply, so no count changes. The pickled argument
            // tuple is then unpickled as the result: ('f', 3) adds 'f' and 3 to the caller's list.
            if (zkqsx_hostcall_loopback_mode) {
                head->reply = head->request;
                head->request = nullptr;
                head->time = zkqsx_time_read();
                head->status = ZKQSX_HOSTCALL_OK;
                head->serial = 0;
                continue;
            }
            request = head->request;
            // The block points into this string, and the sequence may drop the call while the lock
            // is released; our own reference keeps the bytes alive through the send.
            Py_INCREF(request);
            block.length = static_cast<uint32_t>(PyString_GET_SIZE(request));
            block.bytes = reinterpret_cast<uint8_t *>(PyString_AS_STRING(request));
            serial = ++hostcall_serial;
            // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so the next serial is 1.
            if (serial == 0)
                serial = ++hostcall_serial;
        }
        int rc = zkqsx_hostcalls_send_args(hostcall_mpipe, board_handle(s), serial, &block);
        qsx_section lock(QSX_RES_HOSTCALLS);
        // The list may have changed during the send, so the call is marked as sent only if it is
        // still the head with the same request. After a full queue nothing is changed, and the
        // next pass tries again with a new serial.
        if (rc == 0 && s->host_calls == head && head->request == request) {
            head->time = zkqsx_time_read();
            head->serial = serial;
            Py_CLEAR(head->request);
        } else if (rc == MQUEUE_ERR_ENTRY_TOO_LARGE && s->host_calls == head) {
            // Can never fit: the call fails in the sequence instead of waiting for good.
            Py_CLEAR(head->request);
            // The explanation is filed as if the host had answered with an error, so hostcall_next
            // raises it as a HostException.
            head->reply = PyString_FromFormat("The hostcall's arguments take %u bytes pickled: a host call's "
                                              "arguments take at most %u (the HostCalls pipe).",
                                              static_cast<unsigned>(block.length),
                                              static_cast<unsigned>(largest_request(hostcall_mpipe->send)));
            head->status = ZKQSX_HOSTCALL_SCRIPT_ERROR;
            if (!head->reply)
                PyErr_Clear();
        }
        Py_DECREF(request);
    }

    uint32_t handle = 0, status = 0, word = 0;
    zkrpc_byte_block reply{};
    if (zkqsx_hostcalls_receive_args(hostcall_mpipe, &handle, &status, &word, &reply) != 0)
        return;
    bool found = false;
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
        qsx_section lock(QSX_RES_HOSTCALLS);
        if (board_handle(s) != handle)
            continue;
        // Set before the checks below, so a reply that comes too late is not reported as one for
        // an unknown sequence.
        found = true;
        auto *head = static_cast<zkqsx_hostcall *>(s->host_calls);
        // Only a call that was sent and has no answer yet may take a reply.
        if (!head || !serves(s) || head->request || head->reply)
            break;  // dropped
        // The handle names just the sequence. If its call 7 is gone and call 9 is pending, a late
        // reply to 7 must not be taken as the answer to 9.
        if (head->serial != word) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "Hostcall reply %u for 0x%08X dropped: the pending call is %u.",
                               word, handle, head->serial);
            break;
        }
        // Python makes its own copy of the bytes, so the heap block can be freed below whether the
        // reply was used or dropped.
        head->reply = PyString_FromStringAndSize(reinterpret_cast<const char *>(reply.bytes), reply.length);
        if (!head->reply)
            PyErr_Clear();
        head->status = static_cast<int32_t>(status);
        break;
    }
    if (!found)
        msg_warning_printf(MSG_SM_GENERIC, 0, "Cannot find the corresponding sequence (0x%08X).", handle);
    if (reply.bytes)
        hblib_free(reply.bytes);
}

void inithostcall()
{
    PyObject *cpickle = PyImport_ImportModule("cPickle");
    if (!cpickle) {
        PyErr_Clear();
        msg_warning_printf(MSG_SM_GENERIC, 0, "Unable to import 'cPickle'.");
        // Without the pickling functions no hostcall module is made, but start-up goes on.
        return;
    }
    PyObject *dict = PyModule_GetDict(cpickle);
    // The dictionary is borrowed from the module, which stays alive through its entry in
    // sys.modules.
    Py_DECREF(cpickle);
    if (!dict) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "Unable to get 'cPickle' for hostcalls.");
        return;
    }
    PyObject *loads = PyDict_GetItemString(dict, "loads");
    if (!loads) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "Unable to get 'loads' for hostcalls.");
        return;
    }
    PyObject *dumps = PyDict_GetItemString(dict, "dumps");
    if (!dumps) {
        msg_warning_printf(MSG_SM_GENERIC, 0, "Unable to get 'dumps' for hostcalls.");
        return;
    }
    // cPickle's pickling side is the library's pickler, loaded on first use:
    // here, since a sequence's step may load nothing.
    PyObject *pickler = PyImport_ImportModule("zkqsx_pickler");
    if (!pickler) {
        PyErr_Clear();
        msg_warning_printf(MSG_SM_GENERIC, 0, "Unable to import 'zkqsx_pickler' for hostcalls.");
    }
    Py_XDECREF(pickler);
    // Dictionary lookups return borrowed references, so both functions are retained before they
    // are stored; the exchange releases those of an earlier initialization.
    Py_INCREF(loads);
    Py_XSETREF(hc_pickle_loads, loads);
    Py_INCREF(dumps);
    Py_XSETREF(pickle_dumps, dumps);
    PyObject *m = Py_InitModule4("hostcall", hostcall_methods, hostcall_doc, nullptr, PYTHON_API_VERSION);
    // The type starts zeroed, so a count of 0 means it was never filled in. A repeated
    // initialization skips this and leaves the type in use untouched.
    if (m && Py_REFCNT(&hostcall_type) == 0) {
        Py_REFCNT(&hostcall_type) = 1;
        hostcall_type.tp_name = "hostcall.Hostcall";
        hostcall_type.tp_basicsize = sizeof(zkqsx_hostcall);
        hostcall_type.tp_dealloc = hostcall_dealloc;
        hostcall_type.tp_getattro = PyObject_GenericGetAttr;
        hostcall_type.tp_flags = Py_TPFLAGS_DEFAULT;
        hostcall_type.tp_iter = iter_self;
        hostcall_type.tp_iternext = hostcall_next;
        hostcall_type.tp_new = hostcall_new;
    }
    if (m && PyType_Ready(&hostcall_type) == 0) {
        zkqsx_module_add_type(m, "Hostcall", &hostcall_type);
        zkqsx_module_add_error(m, "hostcall.HostException", "HostException", &HostExceptionObject);
    }
    // Unlike a missing cPickle, an exception left by the module or type setup stops the
    // interpreter.
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError("Can't initialize module hostcall.");
    }
}

// Sequence standard output and error.
#include "testrun/stdout.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/module_ids.h"
#include "host/mqueue.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "testrun/reslock.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/vcm_entries.h"
#include "testrun/zkqsx_heap.h"

zkqsx_stdout_entry *zkqsx_message_list = nullptr;
zkqsx_stdout_entry *zkqsx_last_message = nullptr;
uint32_t zkqsx_stdout_memory_consumption = 0;
uint32_t zkqsx_stdout_max_memory_allowed = 0;
int32_t zkqsx_stdout_oom_message_issued = 0;

namespace {
// The number of the burst at the output limit (a sequence's record keeps the
// one it was told of), and whether the runtime's own output was told.
uint32_t limit_burst = 0;
bool limit_said_to_runtime = false;
}  // namespace
int32_t zkqsx_stdout_num_messages_dropped = 0;
uint32_t zkqsx_stderr_bytes = 0;
int32_t zkqsx_zkmsg_loglevel = 0;

namespace {

char line_buffer[ZKQSX_STDERR_LINE];
int32_t line_buf_used = 0;


void lower_consumption(uint32_t by)
{
    zkqsx_stdout_memory_consumption = zkqsx_stdout_memory_consumption > by ? zkqsx_stdout_memory_consumption - by : 0;
}

uint32_t cost_of(const zkqsx_stdout_entry *e)
{
    return ZKQSX_STDOUT_ENTRY_COST + static_cast<uint32_t>(PyString_GET_SIZE(e->text));
}

// An entry ends: it counts against the limit, and its sequence's share, from now on.
void complete(zkqsx_stdout_entry *e)
{
    e->status = ZKQSX_STDOUT_COMPLETE;
    zkqsx_stdout_memory_consumption += cost_of(e);
    if (e->owner)
        e->owner->stdout_queued += cost_of(e);
}

// A sequence that can still go on with its open line.
bool still_writing(const zkqsx_sequence *s)
{
    return s && !s->removed_flag &&
           (s->state == sesRunning || s->state == sesPaused || s->state == sesImporting || s->state == sesCreated ||
            s->state == sesStartingImport);
}

// Only the last entry may be open: one that is not would never be ended.
void append(zkqsx_stdout_entry *e)
{
    if (zkqsx_last_message && zkqsx_last_message->status == ZKQSX_STDOUT_OPEN)
        complete(zkqsx_last_message);
    if (zkqsx_last_message)
        zkqsx_last_message->next = e;
    else
        zkqsx_message_list = e;
    zkqsx_last_message = e;
}

zkqsx_stdout_entry *new_entry(PyObject *text, zkqsx_sequence *seq, int32_t direction, int32_t level)
{
    auto *e = static_cast<zkqsx_stdout_entry *>(zkqsx_calloc(1, sizeof(zkqsx_stdout_entry)));
    if (!e)
        return nullptr;
    e->text = text;
    e->status = ZKQSX_STDOUT_OPEN;
    e->direction = direction;
    e->level = level;
    e->owner = seq;
    e->pipe = seq ? static_cast<mpipe *>(seq->stdout_pipe) : nullptr;
    return e;
}

bool virtual_time() { return !board::time_is_wall_clock(); }

// On virtual time a followed sequence is waited for rather than losing lines.
bool may_wait(const zkqsx_sequence *s) { return virtual_time() && s->stdout_followed; }

// The sequence's reader learns, in order, how many of its lines were dropped,
// and why: on virtual time a followed sequence loses lines only to a step that
// printed more than the runtime holds; otherwise nobody read them in time.
void queue_drop_notice(zkqsx_sequence *seq)
{
    char text[96];
    const int n = std::snprintf(text, sizeof text,
                                seq->stdout_dropped_at_once
                                    ? "(%d lines dropped: more output in one step than the runtime holds)"
                                    : "(%d lines dropped: the output was not read in time)",
                                static_cast<int>(seq->stdout_dropped));
    PyObject *t = PyString_FromStringAndSize(text, n);
    zkqsx_stdout_entry *e = t ? new_entry(t, seq, ZKQSX_STDOUT_TO_HOST, -1) : nullptr;
    if (!e) {
        Py_XDECREF(t);
        PyErr_Clear();
        return;  // told with the next line
    }
    seq->stdout_dropped = 0;
    seq->stdout_dropped_at_once = 0;
    complete(e);
    append(e);
}

bool ends_in_newline(PyObject *text)
{
    const Py_ssize_t n = PyString_GET_SIZE(text);
    return n > 0 && PyString_AS_STRING(text)[n - 1] == '\n';
}

bool lone_newline(PyObject *text) { return PyString_GET_SIZE(text) == 1 && PyString_AS_STRING(text)[0] == '\n'; }

// Enters `text` into the message log cut at newlines, a stretch of `piece`
// characters without one being a piece of its own.
void log_lines(const char *text, size_t length, size_t piece, bool warning)
{
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != '\n' && end - start < piece)
            ++end;
        std::string line(text + start, end - start);
        if (warning)
            msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", line.c_str());
        else
            msg_info_printf(MSG_SM_TESTRUN, 0, "%s", line.c_str());
        start = end < length && text[end] == '\n' ? end + 1 : end;
    }
}

// The bytes a writer sends for `text` (new reference): a string as it is,
// unicode in UTF-8 as the console shows it, the bytes of anything a file
// takes as bytes (bytearray, buffer, memoryview). Null with no error set for
// any other object (the writers' "Invalid Input."); null with the error set
// when the copy found no memory, which the step then meets.
PyObject *text_bytes(PyObject *text)
{
    if (text && PyString_Check(text)) {
        Py_INCREF(text);
        return text;
    }
    if (!text)
        return nullptr;
    if (PyUnicode_Check(text))
        return PyUnicode_AsUTF8String(text);
    if (PyObject_CheckBuffer(text)) {
        Py_buffer view;
        if (PyObject_GetBuffer(text, &view, PyBUF_SIMPLE) != 0)
            return nullptr;
        PyObject *bytes = PyString_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
        PyBuffer_Release(&view);
        return bytes;
    }
    const void *buf;
    Py_ssize_t len;
    if (PyObject_CheckReadBuffer(text) && PyObject_AsReadBuffer(text, &buf, &len) == 0)
        return PyString_FromStringAndSize(static_cast<const char *>(buf), len);
    PyErr_Clear();
    return nullptr;
}

// writelines: each item written as write writes it; the first refused or
// failed one ends it with that answer.
PyObject *write_lines(PyObject *(*write)(PyObject *), PyObject *lines)
{
    PyObject *it = PyObject_GetIter(lines);
    if (!it)
        return nullptr;
    PyObject *r = nullptr;
    while (PyObject *line = PyIter_Next(it)) {
        Py_XDECREF(r);
        r = write(line);
        Py_DECREF(line);
        if (r != Py_None)
            break;
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) {
        Py_XDECREF(r);
        return nullptr;
    }
    if (!r)
        Py_RETURN_NONE;
    return r;
}

// What a file offers besides writing: nothing to flush (the list is the
// buffer), and no terminal behind it.
PyObject *stream_flush(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyObject *stream_isatty(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *stdout_write_one(PyObject *text) { return hblib_stdout_write_public(-1, -1, text); }

PyObject *stdout_write(PyObject *, PyObject *args)
{
    PyObject *text = nullptr;
    if (!PyArg_UnpackTuple(args, "write", 1, 1, &text))
        return nullptr;
    return stdout_write_one(text);
}

PyObject *stdout_writelines(PyObject *, PyObject *lines) { return write_lines(stdout_write_one, lines); }

PyObject *stderr_write_bytes(PyObject *text);
PyObject *stderr_write_one(PyObject *text);

PyObject *stderr_write(PyObject *, PyObject *args)
{
    PyObject *text = nullptr;
    if (!PyArg_UnpackTuple(args, "write", 1, 1, &text))
        return nullptr;
    return stderr_write_one(text);
}

PyObject *stderr_writelines(PyObject *, PyObject *lines) { return write_lines(stderr_write_one, lines); }

PyObject *stderr_write_one(PyObject *text)
{
    PyObject *bytes = text_bytes(text);
    if (!bytes) {
        if (PyErr_Occurred())
            return nullptr;
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(hblib_stderr_write) Invalid Input.");
        Py_RETURN_FALSE;
    }
    PyObject *r = stderr_write_bytes(bytes);
    Py_DECREF(bytes);
    return r;
}

PyObject *stderr_write_bytes(PyObject *text)
{
    const char *s = PyString_AS_STRING(text);
    const Py_ssize_t n = PyString_GET_SIZE(text);
    zkqsx_stderr_bytes += static_cast<uint32_t>(n);
    if (line_buf_used < ZKQSX_STDERR_LINE && !lone_newline(text)) {
        if (line_buf_used + n < ZKQSX_STDERR_LINE) {
            std::memcpy(line_buffer + line_buf_used, s, static_cast<size_t>(n));
            line_buf_used += static_cast<int32_t>(n);
        } else {
            const int32_t room = ZKQSX_STDERR_LINE - line_buf_used;
            std::memcpy(line_buffer + line_buf_used, s, static_cast<size_t>(room));
            line_buffer[ZKQSX_STDERR_LINE - 1] = '~';
            line_buf_used = ZKQSX_STDERR_LINE;
        }
    }
    if (std::memchr(s, '\n', static_cast<size_t>(n)) && line_buf_used > 0) {
        log_lines(line_buffer, static_cast<size_t>(line_buf_used), ZKQSX_STDERR_PIECE, true);
        line_buf_used = 0;
    }
    Py_RETURN_NONE;
}

PyMethodDef stdout_methods[] = {{"write", stdout_write, METH_VARARGS, nullptr},
                                 {"writelines", stdout_writelines, METH_O, nullptr},
                                 {"flush", stream_flush, METH_NOARGS, nullptr},
                                 {"isatty", stream_isatty, METH_NOARGS, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};
PyMethodDef stderr_methods[] = {{"write", stderr_write, METH_VARARGS, nullptr},
                                 {"writelines", stderr_writelines, METH_O, nullptr},
                                 {"flush", stream_flush, METH_NOARGS, nullptr},
                                 {"isatty", stream_isatty, METH_NOARGS, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

void make_module(const char *name, PyMethodDef *methods, const char *error_name, const char *fatal)
{
    PyObject *m = Py_InitModule(const_cast<char *>(name), methods);
    if (m)
        PyModule_AddObject(m, "error", PyString_FromString(error_name));
    if (PyErr_Occurred())
        Py_FatalError(fatal);
}

}  // namespace

static PyObject *stdout_write_bytes(int32_t direction, int32_t level, PyObject *text);

PyObject *hblib_stdout_write_public(int32_t direction, int32_t level, PyObject *text)
{
    PyObject *bytes = text_bytes(text);
    if (!bytes) {
        if (PyErr_Occurred())
            return nullptr;
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(hblib_stdout_write) Invalid Input.");
        Py_RETURN_FALSE;
    }
    PyObject *r = stdout_write_bytes(direction, level, bytes);
    Py_DECREF(bytes);
    return r;
}

static PyObject *stdout_write_bytes(int32_t direction, int32_t level, PyObject *text)
{
    const bool logging = direction >= 0;
    zkqsx_sequence *seq = current_sequence;
    // The limit of all queued output holds back the sequences nobody follows;
    // a followed one keeps its own share.
    // A burst at the limit lasts until half of it is free again: chatty
    // sequences keep the queue near the limit, and each hears of it once.
    if ((!seq || !seq->stdout_followed) && zkqsx_stdout_memory_consumption > zkqsx_stdout_max_memory_allowed) {
        if (!zkqsx_stdout_oom_message_issued) {
            zkqsx_stdout_oom_message_issued = 1;
            ++limit_burst;
            limit_said_to_runtime = false;
        }
        if (seq ? seq->stdout_limit_burst != limit_burst : !limit_said_to_runtime) {
            msg_warning_printf(MSG_SM_TESTRUN, 0,
                               "(qsx_stdout_write) Message buffer has reached memory limit. Further messages will be "
                               "dropped.");
            msg_warning_printf(MSG_SM_TESTRUN, 0,
                               "(qsx_stdout_write) Please start the Quillmont or reduce the number of PRINT statement "
                               "in the QSX sequence to avoid this warning.");
            if (seq)
                seq->stdout_limit_burst = limit_burst;
            else
                limit_said_to_runtime = true;
        }
        ++zkqsx_stdout_num_messages_dropped;
        if (seq && (logging || ends_in_newline(text)))
            ++seq->stdout_dropped;  // its reader is told too
        Py_RETURN_FALSE;
    }
    if (zkqsx_stdout_memory_consumption <= zkqsx_stdout_max_memory_allowed / 2)
        zkqsx_stdout_oom_message_issued = 0;
    if (zkqsx_stdout_num_messages_dropped && !zkqsx_stdout_oom_message_issued) {
        msg_warning_printf(MSG_SM_TESTRUN, 0,
                           "(qsx_stdout_write) %d previous messages have been dropped because the message buffer was "
                           "full.",
                           static_cast<int>(zkqsx_stdout_num_messages_dropped));
        zkqsx_stdout_num_messages_dropped = 0;
    }
    mpipe *own_pipe = seq ? static_cast<mpipe *>(seq->stdout_pipe) : nullptr;
    const bool newline = lone_newline(text);
    zkqsx_stdout_entry *last = zkqsx_last_message;
    // A piece continues the open entry of its own sequence only: another
    // sequence's text never goes out on that sequence's pipe.
    const bool continues =
        last && last->status == ZKQSX_STDOUT_OPEN && !logging && last->pipe == own_pipe && last->owner == seq;
    if (!continues) {
        // A removal's cleanup (finally clauses, finalizers) is still heard.
        if (!seq || (seq->removed_flag && seq->state != sesRemoving))
            Py_RETURN_NONE;
        // Any other entry ends the open one, of this sequence (a Logging write
        // in mid-line) or of another, also when this one is dropped.
        if (last && last->status == ZKQSX_STDOUT_OPEN)
            complete(last);
        // Beyond its share a sequence loses its own lines, not the others'; a
        // followed one on virtual time only past what one step may print (the
        // time waits for its reader before the next).
        const uint32_t share = may_wait(seq) ? ZKQSX_STDOUT_FOLLOWED_BURST : ZKQSX_STDOUT_SEQUENCE_SHARE;
        if (seq->stdout_queued > share) {
            if (logging || ends_in_newline(text))
                ++seq->stdout_dropped;
            seq->stdout_dropped_at_once |= share == ZKQSX_STDOUT_FOLLOWED_BURST;
            Py_RETURN_FALSE;
        }
        if (seq->stdout_dropped)
            queue_drop_notice(seq);
        PyObject *copy = PyString_FromStringAndSize(PyString_AS_STRING(text), PyString_GET_SIZE(text));
        if (!copy)
            return nullptr;
        zkqsx_stdout_entry *e = new_entry(copy, seq, logging ? direction : ZKQSX_STDOUT_TO_HOST, logging ? level : -1);
        if (!e) {
            Py_DECREF(copy);
            return PyErr_NoMemory();
        }
        // A new entry whose piece is too long keeps 4087 characters and "~".
        if (PyString_GET_SIZE(e->text) >= ZKQSX_STDOUT_TEXT_MAX) {
            std::string cut(PyString_AS_STRING(e->text), ZKQSX_STDOUT_TEXT_MAX - 1);
            cut += '~';
            Py_SETREF(e->text, PyString_FromStringAndSize(cut.data(), static_cast<Py_ssize_t>(cut.size())));
            e->truncated = 1;
            if (!e->text) {
                zkqsx_free(e);
                return nullptr;
            }
        }
        append(e);
    } else if (!newline && !last->truncated) {
        const Py_ssize_t have = PyString_GET_SIZE(last->text);
        Py_ssize_t add = PyString_GET_SIZE(text);
        std::string piece(PyString_AS_STRING(text), static_cast<size_t>(add));
        if (have + add >= ZKQSX_STDOUT_TEXT_MAX) {
            piece.resize(static_cast<size_t>(ZKQSX_STDOUT_TEXT_MAX - 1 - have));
            piece += '~';
            last->truncated = 1;
        }
        PyObject *p = PyString_FromStringAndSize(piece.data(), static_cast<Py_ssize_t>(piece.size()));
        if (!p) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "(hblib_stdout_write) out of memory");
            PyErr_Clear();
            Py_RETURN_FALSE;
        }
        // The entry keeps its text if the joined one finds no memory.
        PyObject *joined = last->text;
        Py_INCREF(joined);
        PyString_ConcatAndDel(&joined, p);
        if (!joined) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "(hblib_stdout_write) out of memory");
            PyErr_Clear();
            Py_RETURN_FALSE;
        }
        Py_SETREF(last->text, joined);
    }
    // A line ends with a newline whoever wrote it: a lone one (print) or the
    // end of a written text.
    if (logging || ends_in_newline(text))
        complete(zkqsx_last_message);
    Py_RETURN_NONE;
}

namespace {

// Serves one entry (`prev` the one before it); true when it stays for a
// retry because its pipe is full.
bool serve(zkqsx_stdout_entry *prev, zkqsx_stdout_entry *e)
{
    const auto unlink = [&](uint32_t cost) {
        qsx_section lock(QSX_RES_STDOUT);
        (prev ? prev->next : zkqsx_message_list) = e->next;
        if (zkqsx_last_message == e)
            zkqsx_last_message = prev;
        lower_consumption(cost);
        if (e->owner)
            e->owner->stdout_queued = e->owner->stdout_queued > cost ? e->owner->stdout_queued - cost : 0;
        Py_CLEAR(e->text);
    };
    if (e->ends) {
        if (e->pipe)
            zkqsx_vcm_output_done(static_cast<vcm_module_entry *>(e->ends), true);
        unlink(cost_of(e));
        zkqsx_free(e);
        return false;
    }
    if (!e->text || !PyString_Check(e->text)) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(zkqsx_send_stdout) Invalid Input.");
        unlink(ZKQSX_STDOUT_ENTRY_COST);
        zkqsx_free(e);
        return false;
    }
    const char *text = PyString_AS_STRING(e->text);
    const uint32_t length = static_cast<uint32_t>(PyString_GET_SIZE(e->text));
    static const char zero = 0;
    if ((e->status == ZKQSX_STDOUT_COMPLETE || e->status == ZKQSX_STDOUT_RETRY) &&
        (e->direction & ZKQSX_STDOUT_TO_HOST) && e->pipe) {
        int rc = length ? mpipe_send(e->pipe, text, length) : mpipe_send(e->pipe, &zero, 1);
        e->status = rc == MQUEUE_ERR_EMPTY_OR_FULL || rc == -13 ? ZKQSX_STDOUT_RETRY
                    : rc > 0                                     ? ZKQSX_STDOUT_SENT
                                                                 : ZKQSX_STDOUT_FAILED;
    }
    if (e->direction & ZKQSX_STDOUT_TO_LOG) {
        if (e->level == 0)
            msg_info_printf(MSG_SM_TESTRUN, 0, "%s", text);
        else if (e->level == 1)
            msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", text);
        else if (e->level == 2)
            msg_error_printf(MSG_SM_TESTRUN, 0, "%s", text);
        if (!(e->direction & ZKQSX_STDOUT_TO_HOST))
            e->status = ZKQSX_STDOUT_SENT;
        e->direction &= ~ZKQSX_STDOUT_TO_LOG;
        e->level = -1;
    }
    // For the host, but its pipe was cleared (the sequence has gone): dropped,
    // and not echoed as if it had been sent.
    const bool dropped = (e->status == ZKQSX_STDOUT_COMPLETE || e->status == ZKQSX_STDOUT_RETRY) && !e->pipe;
    if (dropped)
        e->status = ZKQSX_STDOUT_SENT;
    if (e->status == ZKQSX_STDOUT_SENT && !dropped && zkqsx_zkmsg_loglevel)
        log_lines(text, length, ZKQSX_STDOUT_ECHO_PIECE, false);
    if (e->status == ZKQSX_STDOUT_RETRY)
        return true;
    if (e->status == ZKQSX_STDOUT_FAILED)
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(hblib_stdout_write) error in message: %s", text);
    else if (e->status != ZKQSX_STDOUT_COMPLETE && e->status != ZKQSX_STDOUT_SENT)
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(hblib_stdout_write) unexpected message status %i",
                           static_cast<int>(e->status));
    unlink(ZKQSX_STDOUT_ENTRY_COST + length);
    zkqsx_free(e);
    return false;
}

// A sequence that has ended while its lines were being dropped still tells its reader.
void tell_ended_sequences_drops()
{
    qsx_section lock(QSX_RES_STDOUT);
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (s->stdout_dropped && !still_writing(s) && s->stdout_queued <= ZKQSX_STDOUT_SEQUENCE_SHARE)
            queue_drop_notice(s);
}

// Whether a reader on the host takes the sequence's lines: it says so on the
// pipe's other direction (before a followed start, and with every read), or
// the pipe's read position moves.
void look_for_readers()
{
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
        auto *pipe = static_cast<mpipe *>(s->stdout_pipe);
        if (!pipe || !pipe->send || !pipe->send->buffer)
            continue;
        bool reads = false;
        while (mpipe_receive(pipe, nullptr, 0) >= 0)
            reads = true;
        const uint32_t seen = uint32_t(pipe->send->buffer->read) + 1;
        if (reads || (s->stdout_read_seen && seen != s->stdout_read_seen)) {
            s->stdout_followed = 1;
            s->stdout_waits = 0;
        }
        s->stdout_read_seen = seen;
    }
}

}  // namespace

void zkqsx_send_stdout()
{
    look_for_readers();
    tell_ended_sequences_drops();
    // Each pipe keeps its order, but a pipe that is full, or whose sequence
    // is still writing its line, holds back only its own entries (marked with
    // this pass). Only this function unlinks, so the list is walked without
    // the lock; the timer task only appends.
    static uint32_t pass = 0;
    ++pass;
    // A removed sequence's entries have no owner: their pipe is held.
    mpipe *held_pipes[8];
    size_t pipes_held = 0;
    const auto held = [&](const zkqsx_stdout_entry *e) {
        if (e->owner)
            return e->owner->stdout_held_pass == pass;
        for (size_t i = 0; i < pipes_held && e->pipe; ++i)
            if (held_pipes[i] == e->pipe)
                return true;
        return e->pipe && pipes_held == sizeof held_pipes / sizeof *held_pipes;  // no room: all wait
    };
    const auto hold = [&](zkqsx_stdout_entry *e) {
        if (e->owner)
            e->owner->stdout_held_pass = pass;
        else if (e->pipe && pipes_held < sizeof held_pipes / sizeof *held_pipes)
            held_pipes[pipes_held++] = e->pipe;
    };
    zkqsx_stdout_entry *prev = nullptr;
    for (zkqsx_stdout_entry *e = zkqsx_message_list, *next; e; e = next) {
        next = e->next;
        if (held(e)) {
            prev = e;
            continue;
        }
        if (e->status == ZKQSX_STDOUT_OPEN) {
            qsx_section lock(QSX_RES_STDOUT);
            if (e->status == ZKQSX_STDOUT_OPEN) {
                if (e->pipe && still_writing(e->owner)) {
                    hold(e);
                    prev = e;
                    continue;
                }
                // Nobody will end this line any more.
                if (e->text && PyString_Check(e->text))
                    complete(e);
            }
        }
        if (serve(prev, e)) {
            hold(e);  // its pipe is full
            prev = e;
        }
    }
}

bool zkqsx_stdout_holds_time()
{
    bool waits = false;
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next) {
        if (!may_wait(s) || !still_writing(s) || s->stdout_queued <= ZKQSX_STDOUT_SEQUENCE_SHARE)
            continue;
        // A reader that stopped reading (its tool ended) is waited for no longer.
        if (++s->stdout_waits > ZKQSX_HOST_WAIT_IDLES) {
            s->stdout_followed = 0;
            continue;
        }
        waits = true;
    }
    return waits;
}

mpipe *zkqsx_clear_stdout_from_list(mpipe *pipe)
{
    qsx_section lock(QSX_RES_STDOUT);
    for (zkqsx_stdout_entry *e = zkqsx_message_list; e && pipe; e = e->next)
        if (e->pipe == pipe) {
            e->pipe = nullptr;
            e->owner = nullptr;
            // Its sequence will never end the line now.
            if (e->status == ZKQSX_STDOUT_OPEN)
                complete(e);
        }
    return pipe;
}

void zkqsx_stdout_sequence_gone(zkqsx_sequence *seq)
{
    auto *pipe = seq->registry_entry ? static_cast<mpipe *>(seq->stdout_pipe) : nullptr;
    bool queued = false;
    {
        qsx_section lock(QSX_RES_STDOUT);
        if (seq->stdout_dropped && pipe)
            queue_drop_notice(seq);  // its reader is told of the lines its cleanup lost too
        for (zkqsx_stdout_entry *e = zkqsx_message_list; e; e = e->next) {
            queued |= pipe && e->pipe == pipe;
            if (e->owner == seq) {
                e->owner = nullptr;
                if (e->status == ZKQSX_STDOUT_OPEN)
                    complete(e);
            }
        }
    }
    auto *mark = queued ? static_cast<zkqsx_stdout_entry *>(zkqsx_calloc(1, sizeof(zkqsx_stdout_entry))) : nullptr;
    PyObject *nothing = mark ? PyString_FromStringAndSize(nullptr, 0) : nullptr;
    qsx_section lock(QSX_RES_STDOUT);
    if (!nothing) {
        // All of it on the pipe already, or no memory for the mark: done now.
        PyErr_Clear();
        zkqsx_free(mark);
        if (pipe)
            zkqsx_vcm_output_done(static_cast<vcm_module_entry *>(seq->registry_entry), true);
        return;
    }
    mark->text = nothing;
    mark->pipe = pipe;
    mark->ends = seq->registry_entry;
    mark->level = -1;
    complete(mark);
    append(mark);
}

void inithblib_stdout()
{
    zkqsx_stdout_max_memory_allowed = 0x80000;
    make_module("hblib_stdout", stdout_methods, "hblib_stdout.error", "Can't initialize module hblib_stdout.");
}

void inithblib_stderr()
{
    make_module("hblib_stderr", stderr_methods, "hblib_stderr.error", "can't initialize module hblib_stderr");
}

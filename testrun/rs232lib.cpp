/*
 * Gives Python sequences a serial-port module: a handle object owns one UART channel, and the
 * module functions configure, read, write, purge and close it. OpenEx turns a board and port
 * number into a module address and a channel index, asks the driver for the channel and stores it
 * in the handle. The other functions that move data or change settings first check that the handle
 * still has a channel. Channel operations go through one table of driver calls. Closing or
 * deleting the handle gives the channel back, and the handle then counts as closed because its
 * channel is null.
 */
#include "testrun/rs232lib.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/module_ids.h"
#include "frame/cfg.h"
#include "host/msg.h"
#include "io/zkser.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/stdout.h"
#include "testrun/zkqsx_heap.h"

// Zero-filled until initrs232lib sets its slots. Argument parsing checks handles against this
// type, so the later casts to zkqsx_rs232_handle rest on it.
PyTypeObject zkqsx_rs232_handle_type{};

namespace {

// A program without the UART driver gets -1 ("Query failed").
int receive_level(zkser_channel *h)
{
    // The address of the driver function is tested before the call, since calling a function that
    // was not linked in would jump to null. Levels are returned as they are, so a negative number
    // is free to mean failure.
    return ser_tp1_receive_fifo_level ? static_cast<int>(ser_tp1_receive_fifo_level(h)) : -1;
}

}  // namespace

// The entries are matched to the struct's members by position, so their order here must follow the
// declaration. The table can be written at run time, and a replaced entry takes effect at the next
// call.
zkqsx_rs232_driver zkqsx_rs232_driver_calls = {zkser_init,       zkser_handle_get, zkser_config,
                                               zkser_enable,     zkser_transmit,   zkser_receive,
                                               zkser_fifo_reset, zkser_free,       receive_level,
                                               zkser_fifo_realloc};

namespace {

// OpenEx accepts ONBOARD alone; the other board codes are exported as constants and refused there.
// The purge values are separate bits, so RXCLEAR and TXCLEAR together give 4 | 8 = 12. The RESULT
// values are driver return codes that get their own handling below; other nonzero codes count as
// general failures.
enum : int32_t {
    ONBOARD = 1, ONBOARD_VQT = 5, ZK5120 = 6, ZK5140 = 7, ZK5141 = 8, ZK8550S = 9,
    PURGE_RXABORT = 1, PURGE_TXABORT = 2, PURGE_RXCLEAR = 4, PURGE_TXCLEAR = 8,
    DEFAULT_BUFFER = 64, MAX_BUFFER = 32768, MAX_PARITY_NAME = 10, CAN_TP1_TYPE = 1,
    RESULT_NO_DATA = 5, RESULT_OVERFLOW = 202, RESULT_TX_BUSY = 6,
};

// The address of a slot is the base plus the slot number times the stride: slot 0 gives 0x16000006
// and slot 3 gives 0x16000006 + 0x600000 = 0x16600006.
constexpr uint32_t CAN_TP1_MODULE_ADDRESS = 0x16000006u, CAN_TP1_SLOT_STRIDE = 0x200000u;

// Created by initrs232lib when it adds the exception to the module; until then it is null, so
// functions that raise it depend on that having run.
PyObject *rs232lib_error = nullptr;

// The format attribute lets the compiler check the arguments against the format string, which
// starts at parameter 2 with its values from parameter 3.
int zkqsx_rs232_msg_printf(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int zkqsx_rs232_msg_printf(uint32_t level, const char *format, ...)
{
    // Higher levels are more detailed. A message above the configured level is dropped before any
    // formatting work, and 136 tells the caller so.
    if (level > static_cast<uint32_t>(zkqsx_zkmsg_loglevel))
        return 136;
    // Longer messages are cut to 409 characters plus the terminator, as vsnprintf does not write
    // past the size it is given.
    char text[410];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text is passed as an argument to "%s", so a percent sign in it is not read as a
    // format a second time.
    msg_info_printf(MSG_SM_TESTRUN, 0, "%s", text);
    return 0;
}

PyObject *no_memory(const char *where)
{
    // The log line names the place, which the MemoryError does not. The null from PyErr_NoMemory
    // is passed on, so callers can return this call directly.
    zkqsx_rs232_msg_printf(0, "[rs232lib] Memory allocation error in function %s", where);
    return PyErr_NoMemory();
}

zkqsx_rs232_handle *valid(PyObject *o)
{
    // The cast needs an object whose type was already checked, which the callers do with "O!" in
    // their argument formats. What is tested here is whether the handle is open; a closed one
    // raises rs232libError.
    auto *h = reinterpret_cast<zkqsx_rs232_handle *>(o);
    if (!h->channel) {
        PyErr_SetString(rs232lib_error, "Handle invalid");
        return nullptr;
    }
    return h;
}

void clear(zkqsx_rs232_handle *h)
{
    // A null channel is what marks the handle as closed. The other fields are zeroed with it, so
    // the attributes of a closed handle read 0.
    h->channel = nullptr;
    h->board_type = h->board_index = h->port = h->buffer_size = 0;
    h->base_address = 0;
    h->reserved[0] = h->reserved[1] = 0;
}

// 0 closed; -1 with rs232libError (the handle keeps its channel).
int zkqsx_rs232_close(zkqsx_rs232_handle *h)
{
    // Closing twice counts as success, which lets deallocation call this on a handle that was
    // closed before or was never opened.
    if (!h->channel) {
        zkqsx_rs232_msg_printf(2, "[rs232lib] Handle already invalid");
        clear(h);
        return 0;
    }
    const auto &d = zkqsx_rs232_driver_calls;
    // A channel that is still sending refuses to be freed. Its FIFOs are then reset, which drops
    // the unsent data, and the free is tried once more. If the reset fails, the result is -1 and
    // the channel is not freed.
    int rc = d.free(h->channel);
    if (rc == RESULT_TX_BUSY)
        rc = d.fifo_reset(h->channel) == 0 ? d.free(h->channel) : -1;
    if (rc != 0) {
        zkqsx_rs232_msg_printf(1, "Could not close channel.");
        PyErr_SetString(rs232lib_error, "Could not close channel.");
        return -1;
    }
    zkqsx_rs232_msg_printf(2, "[rs232lib] Channel freed");
    // Clearing comes after the driver has let go of the channel. On the failure path above the
    // handle keeps its pointer, so a later Close can try again.
    clear(h);
    return 0;
}

PyObject *handle_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *names[] = {"Channel", nullptr};
    // The constructor's number is parsed and then ignored: Handle(5) gives a closed handle just as
    // Handle(0) does. A channel gets in through open_ex or zkqsx_rs232_attach.
    unsigned int unused = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "I:Handle", const_cast<char **>(names), &unused))
        return nullptr;
    PyObject *o = type->tp_alloc(type, 0);
    if (!o)
        return no_memory("zkqsx_rs232_handle_new");
    clear(reinterpret_cast<zkqsx_rs232_handle *>(o));
    return o;
}

void handle_dealloc(PyObject *o)
{
    PyObject *type, *value, *tb;
    // Deallocation can happen while an exception is on its way to the caller, for example when
    // open_ex drops a refused handle. The pending exception is set aside here and put back after
    // the close, so neither the close nor its error replaces it.
    PyErr_Fetch(&type, &value, &tb);
    if (zkqsx_rs232_close(reinterpret_cast<zkqsx_rs232_handle *>(o)) != 0)
        PyErr_Clear();  // a release cannot fail: the channel stays with the driver
    PyErr_Restore(type, value, tb);
    zkqsx_rs232_msg_printf(2, "[rs232lib] Handle deleted");
    Py_TYPE(o)->tp_free(o);
}

PyObject *get_channel(PyObject *o, void *)
{
    // The driver's channel pointer is shown as a plain number, with 0 for a closed handle.
    return PyInt_FromSize_t(reinterpret_cast<uintptr_t>(reinterpret_cast<zkqsx_rs232_handle *>(o)->channel));
}
// The field is a template argument, so each attribute in the table below gets its own getter and
// the closure pointer stays unused.
template <int32_t zkqsx_rs232_handle::*field>
PyObject *get_int(PyObject *o, void *)
{
    return PyInt_FromLong(reinterpret_cast<zkqsx_rs232_handle *>(o)->*field);
}

// The null setters make the attributes read-only from Python. `_port` shows the channel index
// counted from 0, not the port number given to OpenEx.
PyGetSetDef handle_getset[] = {
    {const_cast<char *>("_channel"), get_channel, nullptr, nullptr, nullptr},
    {const_cast<char *>("_boardtype"), get_int<&zkqsx_rs232_handle::board_type>, nullptr, nullptr, nullptr},
    {const_cast<char *>("_boardindex"), get_int<&zkqsx_rs232_handle::board_index>, nullptr, nullptr, nullptr},
    {const_cast<char *>("_port"), get_int<&zkqsx_rs232_handle::port>, nullptr, nullptr, nullptr},
    {const_cast<char *>("_buffersize"), get_int<&zkqsx_rs232_handle::buffer_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- module functions ----

PyObject *open_ex(PyObject *, PyObject *args)
{
    int type, board, port, buffer = DEFAULT_BUFFER;
    if (!PyArg_ParseTuple(args, "iii|i:OpenEx", &type, &board, &port, &buffer))
        return nullptr;
    zkqsx_rs232_msg_printf(2, "[rs232lib] [board type:%d] [board #:%d] [port:%d] [buffer=%d]", type, board, port,
                           buffer);
    // Ports can be opened while the sequence is being imported, not once it runs. With no current
    // sequence the call is refused as well.
    if (!current_sequence || current_sequence->state != sesImporting) {
        PyErr_SetString(rs232lib_error, "This function must not be executed in the MainGenerator");
        return nullptr;
    }
    PyObject *o = PyObject_CallFunction(reinterpret_cast<PyObject *>(&zkqsx_rs232_handle_type),
                                        const_cast<char *>("I"), 0u);
    if (!o)
        return nullptr;
    auto *h = reinterpret_cast<zkqsx_rs232_handle *>(o);
    // Each refusal drops the new handle. Its channel is still null at that point, so its
    // deallocation frees nothing in the driver, and the exception set here survives it.
    auto refuse = [&](PyObject *exc, const char *text) {
        PyErr_SetString(exc, text);
        Py_DECREF(o);
        return nullptr;
    };
    if (type != ONBOARD)
        return refuse(rs232lib_error, "Unsupported board type. For supported board types, see the documentation.");
    // The upper bound is the number of matching modules found in the slots, so with none fitted
    // every board number is refused.
    if (board < 1 || board > zkqsx_rs232_get_max_boardnumber())
        return refuse(PyExc_ValueError, "Board number invalid.");
    if (port < 1 || port > zkqsx_rs232_get_max_controller())
        return refuse(PyExc_ValueError, "Controller number out of range.");
    // -1 asks for the default size. The check after it then accepts 64 to 32768 bytes, both ends
    // included.
    if (buffer == -1)
        buffer = DEFAULT_BUFFER;
    if (buffer < DEFAULT_BUFFER || buffer > MAX_BUFFER)
        return refuse(PyExc_ValueError, "Invalid buffer size. For supported buffer sizes, see the documentation.");
    // zkqsx_rs232_access_board changes this copy from a port counted from 1 to a channel counted
    // from 0, so port 3 becomes channel 2. On failure it has already set the exception, and just
    // the handle is left to release.
    int channel = port;
    uint32_t base = 0;
    if (zkqsx_rs232_access_board(type, board, 0, &channel, &base) != 0) {
        Py_DECREF(o);
        return nullptr;
    }
    const auto &d = zkqsx_rs232_driver_calls;
    // A channel that the driver already has a handle for belongs to another owner and is not
    // shared.
    if (d.handle_get(base, static_cast<uint32_t>(channel)))
        return refuse(rs232lib_error, "Requested channel is busy. Close the channel first or choose another one.");
    const double t0 = zkqsx_time_read();
    // The channel is made with the driver's own FIFO size and grown after:
    // the driver ends the application on any other size.
    zkser_channel *c = d.init(base, channel, DEFAULT_BUFFER);
    zkqsx_rs232_msg_printf(2, "[rs232lib] Time consumed by zkser_init: %f", zkqsx_time_read() - t0);
    if (!c)
        return refuse(rs232lib_error,
                      "Channel initialization failed. Check your selected controller number and baud rate.");
    // The handle does not own the channel yet, so its deallocation would not free it. A failed
    // growth must therefore give the channel back here before the handle is dropped.
    if (buffer != DEFAULT_BUFFER && d.fifo_realloc(c, static_cast<uint32_t>(buffer)) != 0) {
        d.free(c);
        Py_DECREF(o);
        return no_memory("zkqsx_rs232_openex");
    }
    // Ownership passes to the handle after the last step that can fail. From here on, closing or
    // deleting the handle frees the channel.
    h->channel = c;
    h->board_type = type;
    h->board_index = board;
    h->port = channel;
    h->buffer_size = buffer;
    h->base_address = base;
    return o;
}

int parity_code(const char *name, int *code)
{
    // The result is 0 with the code stored, -1 for an unknown name and -2 for no memory;
    // set_config turns the last two into ValueError and MemoryError. The length limit keeps the
    // copy below small.
    const size_t n = std::strlen(name);
    if (n > MAX_PARITY_NAME)
        return -1;
    // An empty name means no parity, the same code as "NO".
    if (n == 0) {
        *code = 0;
        return 0;
    }
    auto *upper = static_cast<char *>(zkqsx_malloc(n + 1));
    if (!upper)
        return -2;
    // The loop runs to n inclusive so that the terminator is copied too. The cast to unsigned char
    // is needed because toupper is undefined for negative values other than EOF.
    for (size_t i = 0; i <= n; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    // The position in this list is the parity code given to the driver, so the order matters:
    // "even" becomes "EVEN" and gives 2.
    static const char *names[] = {"NO", "ODD", "EVEN", "MARK", "SPACE"};
    int rc = -1;
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(upper, names[i]) == 0) {
            *code = i;
            rc = 0;
        }
    zkqsx_free(upper);
    return rc;
}

PyObject *set_config(PyObject *, PyObject *args)
{
    PyObject *ho;
    unsigned int baud, bits = 8;
    const char *parity = "NO";
    double stop = 1.0;
    if (!PyArg_ParseTuple(args, "O!I|Isd:SetConfig", &zkqsx_rs232_handle_type, &ho, &baud, &bits, &parity, &stop))
        return nullptr;
    // The settings are checked one after another before the driver is called, so a bad value
    // leaves the channel's configuration as it was.
    zkqsx_rs232_handle *h = valid(ho);
    if (!h)
        return nullptr;
    if (bits < 5 || bits > 8) {
        PyErr_SetString(PyExc_ValueError, "Word length out of range. Allowed values are 5, 6, 7 and 8.");
        return nullptr;
    }
    int pcode = 0;
    int prc = parity_code(parity, &pcode);
    if (prc == -2)
        return no_memory("zkqsx_rs232_parity_to_zkser");
    if (prc != 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid parity. Parity must be either NO_PARITY, ODD, EVEN, MARK or SPACE.");
        return nullptr;
    }
    uint32_t stop_code;
    // The stop bits arrive as a floating-point number, so each allowed value has a tolerance of
    // 0.05. Code 1 stands for the longer stop, which is 1.5 bits at word length 5 and 2 bits at 6
    // to 8: 8 bits with 1.5 is refused, and so is 5 bits with 2.0.
    if (stop > 0.95 && stop < 1.05) {
        stop_code = 0;
    } else if ((bits == 5 && stop > 1.45 && stop < 1.55) || (bits != 5 && stop > 1.95 && stop < 2.05)) {
        stop_code = 1;
    } else {
        PyErr_SetString(PyExc_ValueError, "Invalid stop-bit value. Allowed stop-bit values are: 1.0 (all word lengths), "
                                          "1.5 (word length 5 only) or 2.0 (word length greater than 5 only).");
        return nullptr;
    }
    // Multiples of 300 from 300 to 115200 pass: 9600 is 32 * 300, while 1000 leaves 100 and is
    // refused. Zero is divisible by 300 too and is stopped by the lower bound.
    if (baud % 300 != 0 || baud < 110 || baud > 115200) {
        PyErr_SetString(PyExc_ValueError, "Baud rate invalid. See documentation for supported baud rates.");
        return nullptr;
    }
    // The driver's own answer is not looked at, as its siblings' are not for the configuration.
    zkqsx_rs232_driver_calls.config(h->channel, 1, baud, bits, stop_code, static_cast<uint32_t>(pcode), 2, 0, 0);
    zkqsx_rs232_msg_printf(2, "[rs232lib] [baud rate: %u] [data bits: %u] [parity mode: %u] [stop bits: %2.1f]", baud,
                           bits, static_cast<unsigned>(pcode), stop);
    Py_RETURN_NONE;
}

PyObject *rs232_read(PyObject *, PyObject *args)
{
    PyObject *ho;
    unsigned int n = 1;
    if (!PyArg_ParseTuple(args, "O!|I:Read", &zkqsx_rs232_handle_type, &ho, &n))
        return nullptr;
    zkqsx_rs232_handle *h = valid(ho);
    if (!h)
        return nullptr;
    // The driver takes a signed 32-bit count. The "I" format does not check for overflow, so -1
    // arrives as 0xFFFFFFFF and gives None here, without an allocation or a driver call.
    if (n == 0 || n > 0x7FFFFFFFu)
        Py_RETURN_NONE;
    auto *buffer = static_cast<uint8_t *>(zkqsx_malloc(n));
    if (!buffer)
        return no_memory("zkqsx_rs232_read");
    uint32_t received = 0;
    const int rc = zkqsx_rs232_driver_calls.receive(h->channel, static_cast<int32_t>(n), buffer, &received);
    PyObject *result = nullptr;
    // No data is an ordinary answer and gives None rather than an exception. A count of zero is
    // treated the same way, whatever the return code.
    if (rc == RESULT_NO_DATA || received == 0) {
        Py_INCREF(Py_None);
        result = Py_None;
    } else if (rc != 0) {
        PyErr_SetString(rs232lib_error, rc == RESULT_OVERFLOW ? "Receive buffer overflow. Increase your buffer size, "
                                                                "reduce baud rate or fetch data more frequently."
                                                              : "Unexpected error while receiving. Possible hardware "
                                                                "failure.");
    } else {
        // The length is capped at n, the size of the buffer, so the string is not built from
        // memory beyond it. Zero bytes are kept because the length is explicit.
        result = PyString_FromStringAndSize(reinterpret_cast<char *>(buffer), received < n ? received : n);
        if (!result)
            zkqsx_rs232_msg_printf(0, "[rs232lib] Could not create string in function %s", "zkqsx_rs232_read");
    }
    // The data, None and error branches all meet here, so the buffer is freed once whatever the
    // outcome; the string holds its own copy.
    zkqsx_free(buffer);
    return result;
}

// Shared by Write and WriteString, which have checked the handle before. Success needs a zero
// return code and at least one byte taken by the driver; anything else raises rs232libError.
PyObject *rs232_transmit(zkqsx_rs232_handle *h, const uint8_t *data, uint32_t length)
{
    uint32_t sent = 0;
    const int rc = zkqsx_rs232_driver_calls.transmit(h->channel, length, data, &sent);
    if (rc == 0 && sent > 0)
        Py_RETURN_NONE;
    PyErr_SetString(rs232lib_error, rc == RESULT_OVERFLOW
                                        ? "Transmit buffer overflow. Increase your buffer size or reduce baud rate."
                                        : "Could not send data. Possible hardware failure.");
    return nullptr;
}

PyObject *rs232_write(PyObject *, PyObject *args)
{
    PyObject *ho;
    unsigned char byte;
    // The "b" format accepts 0 to 255 and raises OverflowError for other integers, so the byte
    // needs no range check of its own.
    if (!PyArg_ParseTuple(args, "O!b:Write", &zkqsx_rs232_handle_type, &ho, &byte))
        return nullptr;
    zkqsx_rs232_handle *h = valid(ho);
    return h ? rs232_transmit(h, &byte, 1) : nullptr;
}

PyObject *write_string(PyObject *, PyObject *args)
{
    PyObject *ho;
    const char *text = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "O!s#:WriteString", &zkqsx_rs232_handle_type, &ho, &text, &length))
        return nullptr;
    zkqsx_rs232_handle *h = valid(ho);
    if (!h)
        return nullptr;
    if (!text) {
        PyErr_SetString(PyExc_ValueError, "Could not send data. String is invalid");
        return nullptr;
    }
    // The limit is tested before the length is narrowed to 32 bits for the driver.
    if (length >= 2147483647) {
        PyErr_SetString(PyExc_ValueError, "Could not send data. String is too long.");
        return nullptr;
    }
    return rs232_transmit(h, reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(length));
}

PyObject *get_num_in_bytes(PyObject *, PyObject *args)
{
    PyObject *ho;
    if (!PyArg_ParseTuple(args, "O!:GetNumInBytes", &zkqsx_rs232_handle_type, &ho))
        return nullptr;
    zkqsx_rs232_handle *h = valid(ho);
    if (!h)
        return nullptr;
    // A negative level means that the query failed or that the driver function is absent; 0 is a
    // valid answer for an empty FIFO.
    const int level = zkqsx_rs232_driver_calls.receive_fifo_level(h->channel);
    if (level < 0) {
        PyErr_SetString(rs232lib_error, "Query failed. Possible hardware failure.");
        return nullptr;
    }
    return PyInt_FromLong(level);
}

PyObject *purge_comm(PyObject *, PyObject *args)
{
    PyObject *ho;
    unsigned int flags = 0;
    if (!PyArg_ParseTuple(args, "O!|I:PurgeComm", &zkqsx_rs232_handle_type, &ho, &flags))
        return nullptr;
    zkqsx_rs232_handle *h = valid(ho);
    if (!h)
        return nullptr;
    // The driver's reset empties both directions at once, so a request for one direction is
    // refused. Flags must be 0, the default, or 4 | 8 = 12.
    if (flags != 0 && flags != (PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        PyErr_SetString(PyExc_ValueError, "Flag combination invalid. Due to hardware restrictions, only "
                                          "PURGE_RXCLEAR|PURGE_TXCLEAR is allowed and used by default.");
        return nullptr;
    }
    if (zkqsx_rs232_driver_calls.fifo_reset(h->channel) != 0) {
        PyErr_SetString(rs232lib_error, "Resetting buffers failed. Possible hardware failure.");
        return nullptr;
    }
    // The channel is enabled again after the reset so that it can go on working. If this step
    // fails the buffers are already emptied, and the handle stays open.
    if (zkqsx_rs232_driver_calls.enable(h->channel) != 0) {
        PyErr_SetString(rs232lib_error, "Re-enabling buffers after purging failed. Possible hardware failure.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *rs232_close(PyObject *, PyObject *args)
{
    PyObject *ho;
    if (!PyArg_ParseTuple(args, "O!:Close", &zkqsx_rs232_handle_type, &ho))
        return nullptr;
    // The handle is not passed through valid() here, so closing one that is already closed returns
    // None instead of raising.
    if (zkqsx_rs232_close(reinterpret_cast<zkqsx_rs232_handle *>(ho)) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *rs232_channels(PyObject *, PyObject *args)
{
    int filter;
    if (!PyArg_ParseTuple(args, "i:_Channels", &filter))
        return nullptr;
    // A filter of 0 asks for every board type; otherwise bit 0, the value of ONBOARD, must be set.
    // A filter of 2 therefore gives an empty list and 3 gives the on-board ports. One board with
    // two ports, the second in use, gives [("ONBOARD", 1, [(1, [(1, True), (2, False)])])].
    PyObject *list = PyList_New(0);
    if (!list || (filter != 0 && !(filter & 1)))
        return list;
    PyObject *boards = PyList_New(0);
    for (int b = 1; boards && b <= zkqsx_rs232_get_max_boardnumber(); ++b) {
        int channel = 1;
        uint32_t base = 0;
        // Quiet mode keeps a failed lookup from leaving an exception behind, which the check at
        // the end would turn into a failure of the whole call.
        if (zkqsx_rs232_access_board(ONBOARD, b, 1, &channel, &base) != 0)
            break;
        PyObject *ports = PyList_New(0);
        for (int p = 1; ports && p <= zkqsx_rs232_get_max_controller(); ++p) {
            // The lookup lowers its port argument by one, so it works on a copy while p stays as
            // the number reported to Python. The board was found above and p is within range, so
            // the result is not tested again.
            int ch = p;
            zkqsx_rs232_access_board(ONBOARD, b, 1, &ch, &base);
            const bool available = !zkqsx_rs232_driver_calls.handle_get(base, static_cast<uint32_t>(ch));
            PyObject *entry = Py_BuildValue("(iO)", p, available ? Py_True : Py_False);
            if (entry)
                PyList_Append(ports, entry);
            Py_XDECREF(entry);
        }
        // "N" hands the reference to `ports` over to the tuple, so it is not released separately.
        // The append takes a reference of its own, which is why `entry` is released afterwards.
        PyObject *entry = ports ? Py_BuildValue("(iN)", b, ports) : nullptr;
        if (entry)
            PyList_Append(boards, entry);
        Py_XDECREF(entry);
    }
    PyObject *entry = boards ? Py_BuildValue("(siN)", zkqsx_rs232_get_board_name(ONBOARD), ONBOARD, boards) : nullptr;
    if (entry)
        PyList_Append(list, entry);
    Py_XDECREF(entry);
    // Failed allocations and appends inside the loops are not reported one by one. Their exception
    // stays pending and is found here, and the list is then replaced by null so that Python sees
    // the error.
    if (PyErr_Occurred())
        Py_CLEAR(list);
    return list;
}

// The entries use METH_VARARGS without keywords, so the parameter names in the help texts are
// passed by position. The null entry ends the table.
PyMethodDef rs232_methods[] = {
    {"OpenEx", open_ex, METH_VARARGS,
     "OpenEx(board_type, board_index, port_index, buffer_size = 64) -> handle\n\nOpens a port; only during the "
     "sequence's initialisation. A port used by another owner must be closed by it first. board_index 1..16, "
     "port_index 1..9."},
    {"SetConfig", set_config, METH_VARARGS,
     "SetConfig(handle, baud_rate, word_length = 8, parity = 'NO', stop_bits = 1.0)\n\nDefaults to 8N1; word "
     "length 5..8, 1.5 stop bits for word length 5 only; below 8 the high bits of sent bytes are cut off."},
    {"Read", rs232_read, METH_VARARGS, "Read(handle, n = 1) -> string on received values, None otherwise"},
    {"Write", rs232_write, METH_VARARGS, "Write(handle, byte)\n\nSends one byte (0..255)."},
    {"WriteString", write_string, METH_VARARGS, "WriteString(handle, string)\n\nSends the string (zero bytes too)."},
    {"GetNumInBytes", get_num_in_bytes, METH_VARARGS, "GetNumInBytes(handle) -> int\n\nBytes waiting to be read."},
    {"Close", rs232_close, METH_VARARGS,
     "Close(handle)\n\nFrees the port; a failed Close leaves the handle valid and raises rs232lib.rs232libError."},
    {"PurgeComm", purge_comm, METH_VARARGS,
     "PurgeComm(handle, flags = 0)\n\nEmpties the buffers; receive and transmit buffers can only be purged together."},
    {"_Channels", rs232_channels, METH_VARARGS, "_Channels(filter) -> list\n\nBoards and ports (unsupported)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// The serial ports are the UART channels of the CAN type-1 modules: board b
// is the b-th such module counting the slots upwards.
bool serial_board_in(unsigned slot)
{
    // Both the class in the low byte and the type word must match, so other CAN modules are not
    // counted as serial boards.
    return (zk7310_io_cfg_word(ZK7310_IOCFG_CLASS + slot) & 0xFFu) == ZK7310_CLASS_CAN &&
           zk7310_io_cfg_word(ZK7310_IOCFG_TYPE + slot) == CAN_TP1_TYPE;
}

// The slot of board `index` (1-based), or -1.
int serial_board_slot(int index)
{
    // The && lowers the index at matching slots alone. With serial modules in slots 2 and 5, board
    // 2 goes to 1 at slot 2 and to 0 at slot 5, which is returned.
    for (unsigned slot = 0; slot < ZK7310_IO_SLOTS; ++slot)
        if (serial_board_in(slot) && --index == 0)
            return static_cast<int>(slot);
    return -1;
}

}  // namespace

int zkqsx_rs232_get_max_boardnumber()
{
    // The slots are counted again at each call with the same test as the lookup, so board numbers
    // from 1 to this count have a slot.
    int boards = 0;
    for (unsigned slot = 0; slot < ZK7310_IO_SLOTS; ++slot)
        boards += serial_board_in(slot);
    return boards;
}

int zkqsx_rs232_get_max_controller() { return zkser_board_descr[0]; }

const char *zkqsx_rs232_get_board_name(int type) { return type == ONBOARD ? "ONBOARD" : "UNDEFINED"; }

int zkqsx_rs232_access_board(int type, int board_index, int quiet, int *port, uint32_t *base_address)
{
    // Any type other than ONBOARD, or an index below 1, becomes slot -1 and fails together with a
    // missing board. `port` and `base_address` are written on success alone, and with `quiet` set
    // no exception is raised.
    const int slot = type == ONBOARD && board_index >= 1 ? serial_board_slot(board_index) : -1;
    if (slot < 0 || *port < 1 || *port > zkqsx_rs232_get_max_controller()) {
        if (!quiet)
            PyErr_SetString(PyExc_ValueError,
                            "Unsupported board type. For supported board types, see the documentation.");
        return -1;
    }
    // The module address the kernel names the slot by.
    *base_address = CAN_TP1_MODULE_ADDRESS + static_cast<uint32_t>(slot) * CAN_TP1_SLOT_STRIDE;
    *port -= 1;
    return 0;
}

void zkqsx_rs232_attach(PyObject *handle, zkser_channel *channel, int32_t port, int32_t buffer_size)
{
    // Binds a channel that was opened elsewhere, without the checks of open_ex. The handle should
    // be closed beforehand, since an earlier channel would be overwritten and not freed. From then
    // on the handle frees this channel when it is closed or deleted. The port is stored as given,
    // and the base address is left alone.
    auto *h = reinterpret_cast<zkqsx_rs232_handle *>(handle);
    h->channel = channel;
    h->board_type = ONBOARD;
    h->board_index = 1;
    h->port = port;
    h->buffer_size = buffer_size;
}

void initrs232lib()
{
    zkqsx_profiler_start(1, 0, -1, 65533);
    auto &t = zkqsx_rs232_handle_type;
    // A zero reference count shows that the static type has not been filled in yet. A second
    // initialisation skips this part and keeps the type that existing handles point to.
    if (Py_REFCNT(&t) == 0) {
        Py_REFCNT(&t) = 1;
        t.tp_name = "rs232lib.Handle";
        t.tp_basicsize = sizeof(zkqsx_rs232_handle);
        t.tp_dealloc = handle_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_getset = handle_getset;
        t.tp_new = handle_new;
        t.tp_doc = "";
    }
    PyObject *m = nullptr;
    // The type must be ready before it is added to the module. Py_InitModule3 returns a borrowed
    // reference, so `m` is not released here.
    if (PyType_Ready(&t) == 0 && (m = Py_InitModule3("rs232lib", rs232_methods, "")) != nullptr) {
        zkqsx_module_add_type(m, "Handle", &t);
        zkqsx_module_add_error(m, "rs232lib.rs232libError", "rs232libError", &rs232lib_error);
        const struct {
            const char *name;
            long value;
        } ints[] = {{"ONBOARD", ONBOARD},           {"ONBOARD_VQT", ONBOARD_VQT},     {"ZK5120", ZK5120},
                    {"ZK5140", ZK5140},             {"ZK5141", ZK5141},               {"ZK8550S", ZK8550S},
                    {"PURGE_RXABORT", PURGE_RXABORT}, {"PURGE_TXABORT", PURGE_TXABORT}, {"PURGE_RXCLEAR", PURGE_RXCLEAR},
                    {"PURGE_TXCLEAR", PURGE_TXCLEAR}};
        for (auto &c : ints)
            PyModule_AddIntConstant(m, c.name, c.value);
        // The parity constants hold the very names that parity_code looks up, so passing
        // rs232lib.NO_PARITY to SetConfig sends "NO" and gives code 0.
        const char *strings[][2] = {{"__version__", "1.1.0"}, {"NO_PARITY", "NO"}, {"ODD", "ODD"},
                                    {"EVEN", "EVEN"},         {"MARK", "MARK"},     {"SPACE", "SPACE"}};
        for (auto &s : strings)
            PyModule_AddStringConstant(m, s[0], s[1]);
    }
    zkqsx_profiler_end(1, 255, -1, 65533);
    // The results of the calls that add names are not checked one by one. A failure leaves its
    // exception pending, and it is printed here before the interpreter is stopped.
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError("Initialization of rs232lib module failed.");
    }
}

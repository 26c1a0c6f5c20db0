// canpkbaselib: controllers, channels and messages over the blockset's slots.
// The slots are plain model memory in the target's byte order; every slot is
// reached through the board's checked memory map.
#include "testrun/canpkbaselib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "testrun/runtime.h"
#include "testrun/stdout.h"
#include "testrun/varmanager_internal.h"

namespace {

// Null until initcanpkbaselib creates it; set_error raises through it, so the module has to be
// initialised before the helpers below run. It is created once and kept if the initialisation runs
// again.
PyObject *canpkbaselibErrorObject = nullptr;
// An owned reference, or null while no variable description is available. Null is a normal state:
// the next lookup in zkqsx_canpkbaselib_GetInfoFromVarManager tries to fetch the manager again.
PyObject *variableManager = nullptr;

PyTypeObject controller_type{}, channel_type{}, message_type{}, messagetx_type{}, messagerx_type{};

// The arrays are kept as board addresses, not pointers, and every access maps the slot anew.
// tp_alloc zeroes the object, so a controller whose init never ran has slots == 0 and refuses
// every index.
struct controller_object {
    PyObject_HEAD
    PyObject *channels;
    PyObject *name;
    uint32_t tx_array;
    uint32_t rx_array;
    // Number of slots in each array, read from a single byte of model memory, so at most 255.
    // Valid indexes are 0 to slots - 1, and the same index selects the matching transmit and
    // receive slot.
    uint8_t slots;
    // The raw byte from the model; only the value 1 lets message_set_format accept an FD format.
    uint8_t fd_support;
    // Version 0 selects the older slot size in stride(); any other value selects the current one.
    int32_t version;
};

struct channel_object {
    PyObject_HEAD
    PyObject *controller;
};

// A message owns its registration: index names the slot pair in the controller's arrays, while the
// slot pointers themselves live in the tx and rx objects. channel_register sets all three together
// and unbind resets them together.
struct message_object {
    PyObject_HEAD
    PyObject *tx;
    PyObject *rx;
    PyObject *channel;
    // -1 means not registered. Since 0 is a valid slot, the zeroed memory from tp_alloc is not
    // enough and message_new sets -1 explicitly.
    int32_t index;
    // The receive time stamp seen when DLC was last set. message_get_dlc compares it with the
    // current stamp to tell whether a frame has arrived since then.
    double dlc_stamp;
    char name[256];
};

// Shared layout of the messagetx and messagerx objects; the Python type tells which of the two
// slots is meant.
struct half_object {
    PyObject_HEAD
    PyObject *channel;
    // Points into model memory and is not owned, so it is never freed here. Null means unbound,
    // which is also the state after allocation because tp_alloc zeroes the object.
    uint8_t *slot;
};

const char *const MSG_NOT_REGISTERED = "Invalid message object. The message is not registered on the channel (ID)";
const char *const MSG_BAD_INDEX = "The message index is invalid.";
const char *const MSG_BAD_CONTROLLER = "The controller object is invalid.";

// These numbers are stored in the slot's format byte and exported again as literals in
// initcanpkbaselib, so both places have to agree. 4 and 5 are gaps that message_set_format
// refuses.
enum : uint8_t { FT_STD = 0, FT_EXT = 1, FT_FDSTD = 2, FT_FDEXT = 3, FT_FDSTDALTBR = 6, FT_FDEXTALTBR = 7 };

// The default branch answers for 7 and also for any unknown code, so callers pass only codes they
// have already checked.
const char *format_name(unsigned long f)
{
    switch (f) {
    case FT_STD: return "ftSTD";
    case FT_EXT: return "ftEXT";
    case FT_FDSTD: return "ftFDSTD";
    case FT_FDEXT: return "ftFDEXT";
    case FT_FDSTDALTBR: return "ftFDSTDALTBR";
    default: return "ftFDEXTALTBR";
    }
}
bool is_fd(uint8_t f) { return f == FT_FDSTD || f == FT_FDEXT || f == FT_FDSTDALTBR || f == FT_FDEXTALTBR; }

int zkqsx_canlib_msg_printf(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int zkqsx_canlib_msg_printf(uint32_t level, const char *format, ...)
{
    // Only level 0 depends on the log level: it is dropped while zkqsx_zkmsg_loglevel is 0.
    // Messages of other levels always go through.
    if (level == 0 && zkqsx_zkmsg_loglevel == 0)
        return 0;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The expanded text is passed as an argument to "%s", not as the format, so a percent sign
    // that came in with an argument is not interpreted a second time. Text beyond 511 characters
    // is cut by the buffer above.
    msg_info_printf(MSG_SM_TESTRUN, 0, "%s", text);
    return 0;
}

void set_error(const char *text) { PyErr_SetString(canpkbaselibErrorObject, text); }

// ---- slot fields ----

uint32_t u32_at(const uint8_t *s, uint32_t off) { return load_be32(s + off); }
double f64_at(const uint8_t *s, uint32_t off)
{
    // The byte order is converted on the integer form and the bits are then copied into the
    // double. This keeps a byte-swapped pattern from ever being handled as a floating-point value.
    const uint64_t bits = load_be64(s + off);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
void put_u32(uint8_t *s, uint32_t off, uint32_t v) { store_be32(s + off, v); }
void put_f64(uint8_t *s, uint32_t off, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    store_be64(s + off, bits);
}

uint32_t stride(const controller_object *c) { return c->version == 0 ? CANPK_SLOT_SIZE_V0 : CANPK_SLOT_SIZE; }

// The slot of `index` in the receive (1) or transmit (0) array; null with canpkerror.
uint8_t *zkqsx_canpkbaselib_controller_get_msg_data(controller_object *c, int32_t index, int rx)
{
    // Also catches the -1 of an unregistered message, which is how freeing such a message fails
    // with an error instead of reaching memory in front of the array.
    if (index < 0 || index >= c->slots) {
        set_error(MSG_BAD_INDEX);
        return nullptr;
    }
    // Computed in 64 bits so that a base near the top of the 32-bit address space cannot wrap
    // round to a low address. A slot ending exactly at 0x100000000 still passes; one byte more
    // gives null and the bad-index error.
    const uint64_t at = uint64_t(rx ? c->rx_array : c->tx_array) + uint64_t(index) * stride(c);
    void *p = at + stride(c) <= 0x100000000ull
                  ? board::ptr(static_cast<uint32_t>(at), stride(c), board::READ | board::WRITE)
                  : nullptr;
    if (!p)
        set_error(MSG_BAD_INDEX);
    return static_cast<uint8_t *>(p);
}

// The first free slot, marked in use; -1 with canpkerror when none is free.
int32_t zkqsx_canpkbaselib_controller_allocate_msg_data(controller_object *c)
{
    for (int32_t i = 0; i < c->slots; ++i) {
        uint8_t *s = zkqsx_canpkbaselib_controller_get_msg_data(c, i, 0);
        if (!s)
            return -1;
        // The in-use mark lives only in the transmit slot and reserves the receive slot of the
        // same index with it. The slot is taken from here on, so a caller that fails later has to
        // give it back, as channel_register does.
        if (s[CANPK_SLOT_IN_USE] == 0) {
            s[CANPK_SLOT_IN_USE] = 1;
            return i;
        }
    }
    set_error("No free message found.\nYou must define more messages in the canpk model configuration.\n"
              "Alternatively, you can release messages that were used.");
    return -1;
}

int zkqsx_canpkbaselib_controller_free_msg_data(controller_object *c, int32_t index)
{
    uint8_t *s = zkqsx_canpkbaselib_controller_get_msg_data(c, index, 0);
    if (!s)
        return -1;
    s[CANPK_SLOT_IN_USE] = 0;
    return 0;
}

// The DLC byte of a slot when it is a length a frame may have; a byte the
// model wrote out of range is refused before any data word is read.
int slot_dlc(const uint8_t *s, uint32_t *n)
{
    *n = s[CANPK_SLOT_DLC];
    // Callers rely on this bound: a valid length is at most 64, which is the size of the byte
    // buffers in half_get_data and tx_set_data.
    if (zkqsx_canpkbaselib_is_DLC_valid(*n))
        return 0;
    PyErr_Format(canpkbaselibErrorObject, "The DLC value '%u' of the message slot is invalid.", *n);
    return -1;
}

// An int or long as an unsigned number (wrapping, as the target's conversion).
int as_unsigned(PyObject *v, unsigned long *out)
{
    // Negative values wrap to large ones instead of failing, and the callers' range checks then
    // reject them where a range applies. An ID of -1, for example, is far above 0x1FFFFFFF and is
    // refused for both frame kinds.
    if (PyInt_Check(v))
        *out = static_cast<unsigned long>(PyInt_AS_LONG(v));
    else if (PyLong_Check(v))
        *out = PyLong_AsUnsignedLongMask(v);
    else {
        PyErr_Format(PyExc_TypeError, "Expected int or long, found %.200s", Py_TYPE(v)->tp_name);
        return -1;
    }
    // PyErr_Occurred is needed because a converted value has no spare number that could signal
    // failure.
    return PyErr_Occurred() ? -1 : 0;
}

int not_deletable(PyObject *v)
{
    // Python calls an attribute setter with a null value for a del statement, so each setter makes
    // this check before it touches the value.
    if (v)
        return 0;
    PyErr_SetString(PyExc_TypeError, "The attribute cannot be deleted.");
    return -1;
}

// ---- native helpers of the variable manager ----

PyObject *zkqsx_canpkbaselib_GetInfoFromVarManager(const char *path, uint32_t *type, uint32_t *address,
                                                    uint32_t *offset)
{
    zkqsx_variable_info info;
    std::memset(&info, 0, sizeof info);
    info.scalingMode = 3;
    info.m = 1.0;
    // Starting with a failure code sends the case without any manager down the same error path as
    // a failed search.
    int r = -1;
    if (!variableManager) {  // no description at start-up: take the one loaded since
        variableManager = reinterpret_cast<PyObject *>(zkqsx_get_variablemanager());
        // An error from the fetch is dropped so that the code below can raise its own error naming
        // the variable path.
        PyErr_Clear();
    }
    if (variableManager)
        r = zkqsx_get_variable_info(reinterpret_cast<zkqsx_variablemanager *>(variableManager), path, 0, &info,
                                    nullptr, nullptr, nullptr);
    *type = info.dataType;
    *address = info.address;
    *offset = info.offset;
    if (r != 0) {
        // An error the search has already raised is kept; the general text is only a fallback. The
        // three outputs are written in either case, so they are meaningful only when the result is
        // not null.
        if (!PyErr_Occurred())
            zud_set_error(varmgr_error(),
                          variableManager ? "Error during search for variable '%s'."
                                          : "ZKQSX_VariableManager is not available. (%s)",
                          path);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- controller ----

int controller_traverse(PyObject *o, visitproc visit, void *arg)
{
    auto *c = reinterpret_cast<controller_object *>(o);
    // The channels dictionary is visited because it can hold channels that refer back to this
    // controller, a cycle that only the collector can break. The name is a plain string and cannot
    // be part of a cycle, so it is released in controller_dealloc instead.
    Py_VISIT(c->channels);
    return 0;
}
int controller_clear(PyObject *o)
{
    auto *c = reinterpret_cast<controller_object *>(o);
    Py_CLEAR(c->channels);
    return 0;
}
void controller_dealloc(PyObject *o)
{
    // Untracking comes first so that the collector cannot visit the object while its references
    // are being dropped.
    PyObject_GC_UnTrack(o);
    controller_clear(o);
    Py_CLEAR(reinterpret_cast<controller_object *>(o)->name);
    Py_TYPE(o)->tp_free(o);
}
PyObject *controller_new(PyTypeObject *t, PyObject *, PyObject *)
{
    auto *c = reinterpret_cast<controller_object *>(t->tp_alloc(t, 0));
    // The dictionary is made here and not in init, so _Channels has something to return even if a
    // subclass never calls the base init. On failure the DECREF runs controller_dealloc, which
    // copes with the null fields.
    if (c && !(c->channels = PyDict_New())) {
        Py_DECREF(c);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(c);
}

int controller_init(PyObject *o, PyObject *args, PyObject *kw)
{
    auto *c = reinterpret_cast<controller_object *>(o);
    static const char *kwlist[] = {"Name", nullptr};
    const char *name;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char **>(kwlist), &name))
        return -1;
    PyObject *copy = PyString_FromString(name);
    if (!copy)
        return -1;
    // Py_XSETREF stores the new string before it releases the old one, so calling init again
    // neither leaks nor leaves a dangling name.
    Py_XSETREF(c->name, copy);
    // The order fixes the meaning of found[]: 0 transmit array, 1 receive array, 2 slot count, 3
    // FD support, 4 interface version. The last path has no placeholder, so snprintf ignores the
    // name there.
    const char *const suffixes[] = {"%s/RT/QSXTXStartAddress", "%s/RT/QSXRXStartAddress", "%s/RT/NumQSXMessages",
                                    "%s/RT/CANFDSupport", "BusSystems/CAN/QSXYMICANPKInterfaceVersion/VersionNumber"};
    uint32_t found[5];
    for (int i = 0; i < 5; ++i) {
        char path[1024];
        std::snprintf(path, sizeof path, suffixes[i], name);
        uint32_t type, offset;
        if (!zkqsx_canpkbaselib_GetInfoFromVarManager(path, &type, &found[i], &offset))
            return -1;
        // The lookup returns a new reference to None as its success value; it is given back here.
        Py_DECREF(Py_None);
    }
    // The first two addresses are kept as array bases, while these three are read through once.
    // The controller therefore holds a snapshot of count, FD support and version, and later
    // changes in model memory do not reach it until init runs again.
    const uint8_t *slots = static_cast<const uint8_t *>(board::ptr(found[2], 1));
    const uint8_t *fd = static_cast<const uint8_t *>(board::ptr(found[3], 1));
    const uint8_t *version = static_cast<const uint8_t *>(board::ptr(found[4], 4));
    if (!slots || !fd || !version) {
        zud_set_error(varmgr_error(), "The CAN controller '%s' has an invalid address.", name);
        return -1;
    }
    // Assigned only after every lookup and mapping has succeeded, so a failed init never leaves a
    // mix of old and new array data.
    c->tx_array = found[0];
    c->rx_array = found[1];
    c->slots = *slots;
    c->fd_support = *fd;
    c->version = static_cast<int32_t>(load_be32(version));
    return 0;
}

PyObject *controller_get_fd(PyObject *o, void *)
{
    return PyInt_FromLong(reinterpret_cast<controller_object *>(o)->fd_support == 1 ? 1 : 0);
}
PyObject *controller_get_channels(PyObject *o, void *)
{
    PyObject *d = reinterpret_cast<controller_object *>(o)->channels;
    Py_INCREF(d);
    return d;
}
PyObject *controller_get_name(PyObject *o, void *)
{
    PyObject *n = reinterpret_cast<controller_object *>(o)->name;
    if (!n)
        n = Py_None;
    Py_INCREF(n);
    return n;
}

PyGetSetDef controller_getset[] = {
    {const_cast<char *>("_Channels"), controller_get_channels, nullptr, nullptr, nullptr},
    {const_cast<char *>("Name"), controller_get_name, nullptr, nullptr, nullptr},
    {const_cast<char *>("IsCANFDSupportEnabled"), controller_get_fd, nullptr,
     const_cast<char *>("IsCANFDSupportEnabled"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- common init of the objects that hold one argument ----

int hold_argument(PyObject *o, PyObject **field, PyObject *args, PyObject *kw, const char *format,
                  const char *keyword, PyTypeObject *expected, const char *type_error)
{
    const char *kwlist[] = {keyword, nullptr};
    PyObject *arg;
    // The parsed argument is a borrowed reference. The part of the format after the colon only
    // supplies the function name for Python's error messages.
    if (!PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char **>(kwlist), &arg))
        return -1;
    if (!PyObject_TypeCheck(arg, expected)) {
        PyErr_SetString(PyExc_TypeError, type_error);
        return -1;
    }
    // The reference is taken before the old one is released, which matters when init is called
    // again with the object already held.
    Py_INCREF(arg);
    Py_XSETREF(*field, arg);
    (void)o;
    return 0;
}

// ---- channel ----

int channel_traverse(PyObject *o, visitproc visit, void *arg)
{
    Py_VISIT(reinterpret_cast<channel_object *>(o)->controller);
    return 0;
}
int channel_clear(PyObject *o)
{
    Py_CLEAR(reinterpret_cast<channel_object *>(o)->controller);
    return 0;
}
void channel_dealloc(PyObject *o)
{
    PyObject_GC_UnTrack(o);
    channel_clear(o);
    Py_TYPE(o)->tp_free(o);
}
int channel_init(PyObject *o, PyObject *args, PyObject *kw)
{
    return hold_argument(o, &reinterpret_cast<channel_object *>(o)->controller, args, kw, "O:channelinit",
                         "Controller", &controller_type, "Expected a CANPK controller object.");
}
PyObject *channel_get_controller(PyObject *o, void *)
{
    PyObject *c = reinterpret_cast<channel_object *>(o)->controller;
    if (!c)
        c = Py_None;
    Py_INCREF(c);
    return c;
}
PyGetSetDef channel_getset[] = {
    {const_cast<char *>("Controller"), channel_get_controller, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

controller_object *controller_of(PyObject *channel)
{
    // The cast relies on the caller passing a real channel: either self of a channel method or a
    // message's channel field, which message_init has checked. The controller is null when the
    // channel's init never succeeded.
    PyObject *c = channel ? reinterpret_cast<channel_object *>(channel)->controller : nullptr;
    if (!c || !PyObject_TypeCheck(c, &controller_type)) {
        set_error(MSG_BAD_CONTROLLER);
        return nullptr;
    }
    return reinterpret_cast<controller_object *>(c);
}

// The TX and RX attributes of a message accept any object, so the type is checked at each use and
// a foreign object counts as missing. Subclasses pass the check.
half_object *half(PyObject *o, PyTypeObject *t) { return o && PyObject_TypeCheck(o, t) ? reinterpret_cast<half_object *>(o) : nullptr; }

// Python code may keep the TX or RX object after the message is unregistered. Clearing the slot
// pointers makes such an object raise the not-registered error instead of reading or writing a
// slot that another message may have taken since.
void unbind(message_object *m)
{
    m->index = -1;
    if (half_object *h = half(m->rx, &messagerx_type))
        h->slot = nullptr;
    if (half_object *h = half(m->tx, &messagetx_type))
        h->slot = nullptr;
}

// The common unregister of a message from `channel`.
int zkqsx_UnRegisterMessage(PyObject *channel, message_object *m)
{
    controller_object *c = controller_of(channel);
    // The slot is released first, and the message is unbound only if that worked; after a failure
    // its index and pointers are unchanged.
    if (!c || zkqsx_canpkbaselib_controller_free_msg_data(c, m->index) != 0)
        return -1;
    unbind(m);
    return 0;
}

message_object *message_argument(PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"Message", nullptr};
    PyObject *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char **>(kwlist), &arg))
        return nullptr;
    if (!PyObject_TypeCheck(arg, &message_type)) {
        PyErr_SetString(PyExc_TypeError, "Expected a CANPK message object.");
        return nullptr;
    }
    // Borrowed: the argument tuple or keyword dictionary of the running call keeps the message
    // alive.
    return reinterpret_cast<message_object *>(arg);
}

// Binds a message to a free slot pair. All checks on the message and the controller come before
// the allocation, so a refused call uses up no slot.
PyObject *channel_register(PyObject *self, PyObject *args, PyObject *kw)
{
    message_object *m = message_argument(args, kw);
    if (!m)
        return nullptr;
    controller_object *c = controller_of(self);
    if (!c)
        return nullptr;
    half_object *tx = half(m->tx, &messagetx_type), *rx = half(m->rx, &messagerx_type);
    if (!tx || !rx) {
        PyErr_SetString(PyExc_TypeError, "The message has no TX and RX objects of this module.");
        return nullptr;
    }
    const int32_t index = zkqsx_canpkbaselib_controller_allocate_msg_data(c);
    if (index < 0)
        return nullptr;
    uint8_t *ts = zkqsx_canpkbaselib_controller_get_msg_data(c, index, 0);
    // The receive array has its own base address, so its slot can fail to map even though the
    // transmit slot of the same index did not.
    uint8_t *rs = ts ? zkqsx_canpkbaselib_controller_get_msg_data(c, index, 1) : nullptr;
    if (!rs) {
        PyObject *type, *value, *tb;
        // The mapping error is set aside while the slot is given back, because freeing can raise
        // an error of its own; the caller should see the first one.
        PyErr_Fetch(&type, &value, &tb);
        zkqsx_canpkbaselib_controller_free_msg_data(c, index);
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    // From here nothing can fail, so index and both pointers always change together.
    m->index = index;
    rx->slot = rs;
    tx->slot = ts;
    // A slot may still carry the values of its previous user. Resetting both halves gives a known
    // start: standard format, ID 0, length 8, no transmit request, counters and times at zero. The
    // in-use mark set by the allocation is left alone.
    put_f64(ts, CANPK_SLOT_DELAY_TIME, 0.0);
    put_f64(ts, CANPK_SLOT_RESERVED_304, 0.0);
    ts[CANPK_SLOT_RESERVED_261] = 0;
    ts[CANPK_SLOT_TX_REQUEST] = 0;
    put_u32(ts, CANPK_SLOT_ID, 0);
    ts[CANPK_SLOT_FORMAT] = FT_STD;
    ts[CANPK_SLOT_PENDING] = 0;
    ts[CANPK_SLOT_DLC] = 8;
    put_u32(ts, CANPK_SLOT_TX_COUNTER, 0);
    rs[CANPK_SLOT_DLC] = 8;
    put_u32(rs, CANPK_SLOT_RX_COUNTER, 0);
    put_f64(rs, CANPK_SLOT_DELTA_TIME, 0.0);
    put_f64(rs, CANPK_SLOT_TIME_STAMP, 0.0);
    put_u32(rs, CANPK_SLOT_ID, 0);
    rs[CANPK_SLOT_STATUS] = 0;
    rs[CANPK_SLOT_FORMAT] = 0;
    // Each data byte occupies a 32-bit word of its own, so the full 64-byte payload takes 64
    // words, or 256 bytes, and an 8-byte payload takes 32 bytes.
    const uint32_t words = c->fd_support <= 1 ? 64 : 8;
    std::memset(ts + CANPK_SLOT_DATA, 0, words * 4);
    std::memset(rs + CANPK_SLOT_DATA, 0, words * 4);
    Py_RETURN_NONE;
}

PyObject *channel_unregister(PyObject *self, PyObject *args, PyObject *kw)
{
    message_object *m = message_argument(args, kw);
    if (!m || zkqsx_UnRegisterMessage(self, m) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *channel_transmit(PyObject *, PyObject *args, PyObject *kw)
{
    message_object *m = message_argument(args, kw);
    if (!m)
        return nullptr;
    half_object *tx = half(m->tx, &messagetx_type);
    // The message's own binding decides which slot is sent; the channel the method is called on is
    // not consulted.
    if (m->index == -1 || !tx || !tx->slot) {
        set_error(MSG_NOT_REGISTERED);
        return nullptr;
    }
    tx->slot[CANPK_SLOT_TX_REQUEST] = 1;
    // IsReady reads False for as long as this byte is 1, so a script can poll it after
    // transmitting.
    tx->slot[CANPK_SLOT_PENDING] = 1;
    Py_RETURN_NONE;
}

PyObject *channel_receive(PyObject *, PyObject *args, PyObject *kw)
{
    message_object *m = message_argument(args, kw);
    if (!m)
        return nullptr;
    // Nothing is copied here. The RX attributes read the slot directly, so the call only confirms
    // that the message is registered.
    if (m->index == -1) {
        set_error(MSG_NOT_REGISTERED);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The functions take a third argument for keywords, which METH_KEYWORDS tells Python to pass. The
// detour through void (*)() makes the conversion to the two-argument PyCFunction type explicit.
PyMethodDef channel_methods[] = {
    {"_RegisterMessage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_register)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_UnRegisterMessage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_unregister)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_TransmitMessage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_transmit)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_ReceiveMessage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(channel_receive)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- message ----

int message_traverse(PyObject *o, visitproc visit, void *arg)
{
    auto *m = reinterpret_cast<message_object *>(o);
    Py_VISIT(m->tx);
    Py_VISIT(m->rx);
    Py_VISIT(m->channel);
    return 0;
}
int message_clear(PyObject *o)
{
    auto *m = reinterpret_cast<message_object *>(o);
    Py_CLEAR(m->rx);
    Py_CLEAR(m->tx);
    Py_CLEAR(m->channel);
    return 0;
}
PyObject *message_new(PyTypeObject *t, PyObject *, PyObject *)
{
    auto *m = reinterpret_cast<message_object *>(t->tp_alloc(t, 0));
    if (m)
        m->index = -1;
    return reinterpret_cast<PyObject *>(m);
}
void message_dealloc(PyObject *o)
{
    auto *m = reinterpret_cast<message_object *>(o);
    PyObject_GC_UnTrack(o);
    // The slot has to be released before message_clear, because unregistering needs the channel,
    // and through it the controller, as well as the tx and rx objects.
    if (m->index != -1) {
        PyObject *type, *value, *tb;
        // A destructor can run while an exception is on its way, so that exception is saved and
        // restored. An error from unregistering is dropped, since a destructor cannot report it.
        PyErr_Fetch(&type, &value, &tb);
        if (zkqsx_UnRegisterMessage(m->channel, m) != 0)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    message_clear(o);
    Py_TYPE(o)->tp_free(o);
}
int message_init(PyObject *o, PyObject *args, PyObject *kw)
{
    return hold_argument(o, &reinterpret_cast<message_object *>(o)->channel, args, kw, "O:messageinit", "Channel",
                         &channel_type, "Expected a CANPK channel object.");
}

// The bound slots of a registered message; null with canpkerror otherwise.
uint8_t *tx_slot(message_object *m)
{
    half_object *h = half(m->tx, &messagetx_type);
    if (m->index == -1 || !h || !h->slot) {
        set_error(MSG_NOT_REGISTERED);
        return nullptr;
    }
    return h->slot;
}
uint8_t *rx_slot(message_object *m)
{
    half_object *h = half(m->rx, &messagerx_type);
    if (m->index == -1 || !h || !h->slot) {
        set_error(MSG_NOT_REGISTERED);
        return nullptr;
    }
    return h->slot;
}

PyObject *message_get_dlc(PyObject *o, void *)
{
    auto *m = reinterpret_cast<message_object *>(o);
    uint8_t *ts = tx_slot(m), *rs = ts ? rx_slot(m) : nullptr;
    if (!rs)
        return nullptr;
    // Returns the length set by the script until a new frame arrives, then the received one. If
    // DLC was set to 4 at time stamp 12.5, reads give 4 while the stamp stays 12.5; once a frame
    // with stamp 12.6 and length 8 is in the slot, reads give 8.
    return PyInt_FromLong(f64_at(rs, CANPK_SLOT_TIME_STAMP) == m->dlc_stamp ? ts[CANPK_SLOT_DLC] : rs[CANPK_SLOT_DLC]);
}
int message_set_dlc(PyObject *o, PyObject *v, void *)
{
    auto *m = reinterpret_cast<message_object *>(o);
    unsigned long n;
    if (not_deletable(v) || as_unsigned(v, &n) != 0)
        return -1;
    uint8_t *ts = tx_slot(m), *rs = ts ? rx_slot(m) : nullptr;
    if (!rs)
        return -1;
    // The comparison with 64 has to come before the narrowing cast: where unsigned long has 64
    // bits, 0x100000008 would otherwise shrink to 8 and pass. The value is the byte count itself,
    // so 9 is refused and 12 is allowed.
    if (n > 64 || !zkqsx_canpkbaselib_is_DLC_valid(static_cast<uint32_t>(n))) {
        PyErr_Format(PyExc_ValueError,
                     "DLC value '%lu' is invalid. The valid DLC value are 0, 1, 2, 3, 4 ,5 ,6 ,7 ,8 ,12, 16, 20, 24, "
                     "32, 48 or 64.",
                     n);
        return -1;
    }
    const uint8_t f = ts[CANPK_SLOT_FORMAT];
    // Together with the matching test in message_set_format this keeps format and length
    // consistent, which dictates the order in a script: choose an FD format first and then a
    // length such as 12, and lower the length before going back to ftSTD or ftEXT.
    if (n > 8 && (f == FT_STD || f == FT_EXT)) {
        PyErr_Format(PyExc_ValueError,
                     "DLC value '%lu' is not valid for the CAN message format 'canpklib.canpkbaselib.%s'. The maximum "
                     "DLC value with that format is '8'.\nA DLC value of greater than '8' can only be set with the "
                     "following CAN FD message format values: \n'canpklib.canpkbaselib.ftFD<STD|EXT|STDALTBR|EXTALTBR>'.",
                     n, format_name(f));
        return -1;
    }
    ts[CANPK_SLOT_DLC] = static_cast<uint8_t>(n);
    m->dlc_stamp = f64_at(rs, CANPK_SLOT_TIME_STAMP);
    return 0;
}

PyObject *message_get_id(PyObject *o, void *)
{
    uint8_t *ts = tx_slot(reinterpret_cast<message_object *>(o));
    return ts ? PyInt_FromLong(static_cast<long>(u32_at(ts, CANPK_SLOT_ID))) : nullptr;
}
int message_set_id(PyObject *o, PyObject *v, void *)
{
    unsigned long id;
    if (not_deletable(v) || as_unsigned(v, &id) != 0)
        return -1;
    uint8_t *ts = tx_slot(reinterpret_cast<message_object *>(o));
    if (!ts)
        return -1;
    const uint8_t f = ts[CANPK_SLOT_FORMAT];
    // The ID is judged against the format currently in the slot, so an extended format has to be
    // set before its ID: 0x800 is refused under ftSTD and accepted under ftEXT.
    const bool extended = f == FT_EXT || f == FT_FDEXT || f == FT_FDEXTALTBR;
    if (!extended && id > 0x7FF) {
        PyErr_Format(PyExc_ValueError,
                     "ID value '%u' is invalid. The valid Identifier value of standard frame format is 0..0x7FF",
                     static_cast<unsigned>(id));
        return -1;
    }
    if (extended && id > 0x1FFFFFFF) {
        PyErr_Format(PyExc_ValueError,
                     "ID value '%u' is invalid. The valid Identifier value of extended frame format is 0..0x1FFFFFFF",
                     static_cast<unsigned>(id));
        return -1;
    }
    put_u32(ts, CANPK_SLOT_ID, static_cast<uint32_t>(id));
    return 0;
}

PyObject *message_get_format(PyObject *o, void *)
{
    uint8_t *ts = tx_slot(reinterpret_cast<message_object *>(o));
    return ts ? PyInt_FromLong(ts[CANPK_SLOT_FORMAT]) : nullptr;
}
int message_set_format(PyObject *o, PyObject *v, void *)
{
    auto *m = reinterpret_cast<message_object *>(o);
    unsigned long f;
    if (not_deletable(v) || as_unsigned(v, &f) != 0)
        return -1;
    uint8_t *ts = tx_slot(m);
    if (!ts)
        return -1;
    // The range is checked on the full-width value, before the casts to uint8_t below; 256 would
    // otherwise turn into 0 and be taken for ftSTD.
    if (f > 7 || f == 4 || f == 5) {
        PyErr_Format(PyExc_ValueError,
                     "Format value '%lu' is invalid. The valid Identifier format value is ftSTD, ftEXT, ftFDSTD, "
                     "ftFDEXT, ftFDSTDALTBR or ftFDEXTALTBR.",
                     f);
        return -1;
    }
    // FD support is a property of the controller, so it is reached through the channel the message
    // was created with.
    controller_object *c = controller_of(m->channel);
    if (!c)
        return -1;
    if (is_fd(static_cast<uint8_t>(f)) && c->fd_support != 1) {
        PyErr_Format(PyExc_ValueError,
                     "The CAN message format 'canpklib.canpkbaselib.%s' is not supported by this controller. \nThis "
                     "controller does not support CAN FD in its current configuration. \nTo allow for CAN FD message "
                     "formats the YMICANPK Controller Setup block and the respective YMICANPK MainSetup block of the "
                     "currently loaded application model have to be reconfigured.",
                     format_name(f));
        return -1;
    }
    if ((f == FT_STD || f == FT_EXT) && ts[CANPK_SLOT_DLC] > 8) {
        PyErr_Format(PyExc_ValueError,
                     "The CAN message format to be set is not valid for the currently set DLC '%d'. \nThe DLC has to be "
                     "set to a value of 0, 1, 2, 3, 4, 5, 6, 7 or 8 in order to set the format to "
                     "'canpklib.canpkbaselib.%s'.",
                     ts[CANPK_SLOT_DLC], format_name(f));
        return -1;
    }
    ts[CANPK_SLOT_FORMAT] = static_cast<uint8_t>(f);
    return 0;
}

PyObject *message_get_name(PyObject *o, void *) { return PyString_FromString(reinterpret_cast<message_object *>(o)->name); }
int message_set_name(PyObject *o, PyObject *v, void *)
{
    if (not_deletable(v))
        return -1;
    if (!PyString_Check(v)) {
        PyErr_Format(PyExc_TypeError, "Expected string, found %.200s", Py_TYPE(v)->tp_name);
        return -1;
    }
    auto *m = reinterpret_cast<message_object *>(o);
    // One byte of the 256 is needed for the terminator, so 255 characters is the longest name that
    // gets through.
    if (PyString_GET_SIZE(v) >= static_cast<Py_ssize_t>(sizeof m->name)) {
        PyErr_Format(PyExc_TypeError,
                     "The length of the message name '%s' is invalid. A message name can have %d characters as a "
                     "maximum",
                     PyString_AS_STRING(v), static_cast<int>(sizeof m->name));
        return -1;
    }
    // The extra byte copies the terminating null that Python strings carry, which message_get_name
    // depends on.
    std::memcpy(m->name, PyString_AS_STRING(v), static_cast<size_t>(PyString_GET_SIZE(v)) + 1);
    return 0;
}

PyObject *get_object(PyObject *o)
{
    if (!o)
        o = Py_None;
    Py_INCREF(o);
    return o;
}
// Takes any object, including None, without a type check. half() does that check later, when the
// object is used as a TX or RX part.
int set_object(PyObject **field, PyObject *v)
{
    if (not_deletable(v))
        return -1;
    Py_INCREF(v);
    Py_XSETREF(*field, v);
    return 0;
}
PyObject *message_get_tx(PyObject *o, void *) { return get_object(reinterpret_cast<message_object *>(o)->tx); }
PyObject *message_get_rx(PyObject *o, void *) { return get_object(reinterpret_cast<message_object *>(o)->rx); }
int message_set_tx(PyObject *o, PyObject *v, void *) { return set_object(&reinterpret_cast<message_object *>(o)->tx, v); }
int message_set_rx(PyObject *o, PyObject *v, void *) { return set_object(&reinterpret_cast<message_object *>(o)->rx, v); }
PyObject *message_get_index(PyObject *o, void *) { return PyInt_FromLong(reinterpret_cast<message_object *>(o)->index); }

PyObject *message_unregister(PyObject *o, PyObject *)
{
    auto *m = reinterpret_cast<message_object *>(o);
    // A valid controller is demanded even if there is nothing to release. With one, unregistering
    // a message that is not registered succeeds quietly, unlike _UnRegisterMessage on the channel,
    // which raises the bad-index error.
    if (!controller_of(m->channel))
        return nullptr;
    if (m->index != -1 && zkqsx_UnRegisterMessage(m->channel, m) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyGetSetDef message_getset[] = {
    {const_cast<char *>("DLC"), message_get_dlc, message_set_dlc, nullptr, nullptr},
    {const_cast<char *>("ID"), message_get_id, message_set_id, nullptr, nullptr},
    {const_cast<char *>("Format"), message_get_format, message_set_format, nullptr, nullptr},
    {const_cast<char *>("Name"), message_get_name, message_set_name, nullptr, nullptr},
    {const_cast<char *>("TX"), message_get_tx, message_set_tx, nullptr, nullptr},
    {const_cast<char *>("RX"), message_get_rx, message_set_rx, nullptr, nullptr},
    {const_cast<char *>("_Index"), message_get_index, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef message_methods[] = {
    {"UnRegister", message_unregister, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- messagetx, messagerx ----

int half_traverse(PyObject *o, visitproc visit, void *arg)
{
    // Only the channel is a Python reference; the slot pointer is model memory, which the
    // collector must not see.
    Py_VISIT(reinterpret_cast<half_object *>(o)->channel);
    return 0;
}
int half_clear(PyObject *o)
{
    Py_CLEAR(reinterpret_cast<half_object *>(o)->channel);
    return 0;
}
void half_dealloc(PyObject *o)
{
    PyObject_GC_UnTrack(o);
    half_clear(o);
    Py_TYPE(o)->tp_free(o);
}
int messagetx_init(PyObject *o, PyObject *args, PyObject *kw)
{
    return hold_argument(o, &reinterpret_cast<half_object *>(o)->channel, args, kw, "O:messagetxinit", "Channel",
                         &channel_type, "Expected a CANPK channel object.");
}
int messagerx_init(PyObject *o, PyObject *args, PyObject *kw)
{
    return hold_argument(o, &reinterpret_cast<half_object *>(o)->channel, args, kw, "O:messagerxinit", "Channel",
                         &channel_type, "Expected a CANPK channel object.");
}
// A TX or RX object has no index of its own, so its slot pointer alone tells whether it is bound.
// Every accessor goes through here and stops on null with the error already set.
uint8_t *bound(PyObject *o)
{
    uint8_t *s = reinterpret_cast<half_object *>(o)->slot;
    if (!s)
        set_error(MSG_NOT_REGISTERED);
    return s;
}
PyObject *half_get_channel(PyObject *o, void *) { return get_object(reinterpret_cast<half_object *>(o)->channel); }

// The frame's data bytes as one unsigned big-endian number.
PyObject *half_get_data(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    uint32_t n;
    if (!s || slot_dlc(s, &n) != 0)
        return nullptr;
    if (n == 0)
        return PyLong_FromLong(0);
    unsigned char bytes[64];
    // Takes the low byte of each 32-bit data word, the first word being the most significant byte.
    // With length 2 and words 0x12 and 0x34 the result is 0x1234, or 4660.
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(u32_at(s, CANPK_SLOT_DATA + 4 * i));
    return _PyLong_FromByteArray(bytes, n, 0, 0);
}
// Stores the number so that its least significant byte becomes the last byte of the frame. The
// current DLC decides how many bytes are written, so DLC has to be set before Data.
int tx_set_data(PyObject *o, PyObject *v, void *)
{
    if (not_deletable(v))
        return -1;
    uint8_t *s = bound(o);
    uint32_t n;
    if (!s || slot_dlc(s, &n) != 0)
        return -1;
    // The limit for a Python long follows the format, not the DLC: 8 bytes for classic frames, 64
    // for FD.
    const size_t max = is_fd(s[CANPK_SLOT_FORMAT]) ? 64 : 8;
    unsigned char bytes[64] = {};  // right-aligned: bytes[63] is the least significant
    if (PyInt_Check(v)) {
        uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(PyInt_AS_LONG(v)));
        // Keeps the low n bytes. With n = 2 the mask is 0xFFFF, so 0x12345 becomes 0x2345. The
        // test for n < 8 is required because shifting a 64-bit value by 64 is undefined.
        if (n < 8)
            x &= (uint64_t(1) << (8 * n)) - 1;
        for (int i = 0; i < 8; ++i)
            bytes[63 - i] = static_cast<unsigned char>(x >> (8 * i));
    } else if (PyLong_Check(v)) {
        // Unsigned conversion, so a negative long or one wider than max bytes raises an error. A
        // long that fits max but is wider than the DLC is accepted and loses its upper bytes in
        // the loop below.
        if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(v), bytes + 64 - max, max, 0, 0) != 0)
            return -1;
    } else {
        PyErr_Format(PyExc_TypeError, "Expected int or long, found %.200s", Py_TYPE(v)->tp_name);
        return -1;
    }
    // bytes[64 - n] is the first byte of the frame: with n = 2 and the value 0x2345, bytes[62] =
    // 0x23 goes to word 0 and bytes[63] = 0x45 to word 1. Words beyond n keep their old content.
    for (uint32_t i = 0; i < n; ++i)
        put_u32(s, CANPK_SLOT_DATA + 4 * i, bytes[64 - n + i]);
    return 0;
}
PyObject *tx_get_counter(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    return s ? PyInt_FromLong(static_cast<long>(u32_at(s, CANPK_SLOT_TX_COUNTER))) : nullptr;
}
int tx_set_counter(PyObject *o, PyObject *v, void *)
{
    unsigned long x;
    if (not_deletable(v) || as_unsigned(v, &x) != 0)
        return -1;
    uint8_t *s = bound(o);
    if (!s)
        return -1;
    // Only the low 32 bits are stored, so 0x100000005 sets the counter to 5.
    put_u32(s, CANPK_SLOT_TX_COUNTER, static_cast<uint32_t>(x));
    return 0;
}
PyObject *tx_get_delay(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    return s ? PyFloat_FromDouble(f64_at(s, CANPK_SLOT_DELAY_TIME)) : nullptr;
}
int tx_set_delay(PyObject *o, PyObject *v, void *)
{
    if (not_deletable(v))
        return -1;
    const double d = PyFloat_AsDouble(v);
    // -1.0 is both a legal value and the error return of PyFloat_AsDouble, so only a pending
    // exception marks a failure.
    if (d == -1.0 && PyErr_Occurred())
        return -1;
    uint8_t *s = bound(o);
    if (!s)
        return -1;
    put_f64(s, CANPK_SLOT_DELAY_TIME, d);
    return 0;
}
PyObject *tx_get_ready(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    if (!s)
        return nullptr;
    // Registration clears the byte, so a message that has not been sent yet is ready.
    return PyBool_FromLong(s[CANPK_SLOT_PENDING] != 1);
}
PyObject *rx_get_counter(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    return s ? PyInt_FromLong(static_cast<long>(u32_at(s, CANPK_SLOT_RX_COUNTER))) : nullptr;
}
PyObject *rx_get_status(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    return s ? PyInt_FromLong(s[CANPK_SLOT_STATUS]) : nullptr;
}
// The receive getters read model memory anew on every call. Values fetched one after the other,
// such as TimeStamp and then Data, can therefore belong to different frames.
PyObject *rx_get_time(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    return s ? PyFloat_FromDouble(f64_at(s, CANPK_SLOT_TIME_STAMP)) : nullptr;
}
PyObject *rx_get_delta(PyObject *o, void *)
{
    const uint8_t *s = bound(o);
    return s ? PyFloat_FromDouble(f64_at(s, CANPK_SLOT_DELTA_TIME)) : nullptr;
}

PyGetSetDef messagetx_getset[] = {
    {const_cast<char *>("Channel"), half_get_channel, nullptr, nullptr, nullptr},
    {const_cast<char *>("Data"), half_get_data, tx_set_data, nullptr, nullptr},
    {const_cast<char *>("Counter"), tx_get_counter, tx_set_counter, nullptr, nullptr},
    {const_cast<char *>("DelayTime"), tx_get_delay, tx_set_delay, nullptr, nullptr},
    {const_cast<char *>("IsReady"), tx_get_ready, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Every entry lacks a setter, so Python refuses assignments to the receive side.
PyGetSetDef messagerx_getset[] = {
    {const_cast<char *>("Channel"), half_get_channel, nullptr, nullptr, nullptr},
    {const_cast<char *>("Data"), half_get_data, nullptr, nullptr, nullptr},
    {const_cast<char *>("Counter"), rx_get_counter, nullptr, nullptr, nullptr},
    {const_cast<char *>("Status"), rx_get_status, nullptr, nullptr, nullptr},
    {const_cast<char *>("TimeStamp"), rx_get_time, nullptr, nullptr, nullptr},
    {const_cast<char *>("DeltaTime"), rx_get_delta, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef canpkdevice_methods[] = {{nullptr, nullptr, 0, nullptr}};

void make_type(PyTypeObject &t, const char *name, size_t size, destructor dealloc, traverseproc traverse,
               inquiry clear, initproc init, PyGetSetDef *getset, PyMethodDef *methods, newfunc new_fn)
{
    // A name that is already set means the type was filled earlier. Running the module
    // initialisation again must not overwrite a type that live objects still use.
    if (t.tp_name)
        return;
    // The type objects are static and start out zeroed; this reference stands for the static
    // storage, so the count does not drop to zero in balanced use.
    Py_REFCNT(&t) = 1;
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_dealloc = dealloc;
    // Subclassing is allowed, which is why the module checks arguments with PyObject_TypeCheck and
    // not for the exact type. The GC flag puts a collector header in front of each object, so
    // tp_free has to be PyObject_GC_Del.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "";
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = init;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = new_fn ? new_fn : PyType_GenericNew;
    t.tp_free = PyObject_GC_Del;
}

}  // namespace

int zkqsx_canpkbaselib_is_DLC_valid(uint32_t n)
{
    // Up to 8 every length is allowed; above that only the steps that CAN FD defines, so 10 is
    // refused while 12 passes.
    return n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
}

PyObject *zkqsx_canpkbaselib_InitVariableManager()
{
    // The old manager is released first, so a failed fetch leaves null and not a stale manager,
    // and the next variable lookup tries again.
    Py_CLEAR(variableManager);
    variableManager = reinterpret_cast<PyObject *>(zkqsx_get_variablemanager());
    if (!variableManager)
        return nullptr;
    Py_RETURN_NONE;
}

void zkqsx_canpkbaselib_use_variable_manager(PyObject *manager)
{
    // The new reference is taken before the old one is released, so passing the manager already in
    // use is harmless. Null is accepted and makes the next lookup fetch the manager itself.
    Py_XINCREF(manager);
    Py_XSETREF(variableManager, manager);
}

// A Python 2 module initialiser returns nothing, so failures are signalled by leaving an exception
// set. Types are filled and readied first, then the module receives them together with the error
// class and the constants.
void initcanpkbaselib()
{
    zkqsx_profiler_start(1, 0, -1, 65534);
    zkqsx_canlib_msg_printf(0, "Import of %s completed", "canpkbaselib");
    make_type(controller_type, "canpkbaselib.controller", sizeof(controller_object), controller_dealloc,
              controller_traverse, controller_clear, controller_init, controller_getset, nullptr, controller_new);
    make_type(channel_type, "canpkbaselib.channel", sizeof(channel_object), channel_dealloc, channel_traverse,
              channel_clear, channel_init, channel_getset, channel_methods, nullptr);
    make_type(message_type, "canpkbaselib.message", sizeof(message_object), message_dealloc, message_traverse,
              message_clear, message_init, message_getset, message_methods, message_new);
    make_type(messagetx_type, "canpkbaselib.messagetx", sizeof(half_object), half_dealloc, half_traverse, half_clear,
              messagetx_init, messagetx_getset, nullptr, nullptr);
    make_type(messagerx_type, "canpkbaselib.messagerx", sizeof(half_object), half_dealloc, half_traverse, half_clear,
              messagerx_init, messagerx_getset, nullptr, nullptr);
    struct {
        PyTypeObject *type;
        const char *name;
    } types[] = {{&controller_type, "controller"},
                 {&channel_type, "channel"},
                 {&message_type, "message"},
                 {&messagetx_type, "messagetx"},
                 {&messagerx_type, "messagerx"}};
    for (auto &t : types)
        if (PyType_Ready(t.type) < 0)
            return;
    PyObject *m = Py_InitModule4("canpkbaselib", canpkdevice_methods, "", nullptr, PYTHON_API_VERSION);
    if (m) {
        for (auto &t : types) {
            // PyModule_AddObject takes over a reference, so one is added for the module to own;
            // the static type and canpkbaselibErrorObject keep theirs.
            Py_INCREF(t.type);
            PyModule_AddObject(m, t.name, reinterpret_cast<PyObject *>(t.type));
        }
        // Reusing the existing class keeps canpkerror the same object across repeated
        // initialisation, so handlers that refer to it still match.
        if (!canpkbaselibErrorObject)
            canpkbaselibErrorObject = zkqsx_new_error("canpkbaselib.canpkerror", nullptr, nullptr);
        if (canpkbaselibErrorObject) {
            Py_INCREF(canpkbaselibErrorObject);
            PyModule_AddObject(m, "canpkerror", canpkbaselibErrorObject);
        }
        const struct {
            const char *name;
            long value;
        } constants[] = {{"__version__", 1}, {"undefined", -1},    {"ftSTD", 0},        {"ftEXT", 1},
                         {"ftFDSTD", 2},     {"ftFDEXT", 3},       {"ftFDSTDALTBR", 6}, {"ftFDEXTALTBR", 7}};
        for (auto &c : constants)
            PyModule_AddIntConstant(m, c.name, c.value);
    }
    // A missing variable description does not stop the import: the error is cleared, and
    // controller_init fetches the manager on its first lookup.
    PyObject *r = zkqsx_canpkbaselib_InitVariableManager();
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError("Cannot initialize module 'canpkbaselib'.\n");
    }
    zkqsx_profiler_end(1, 255, -1, 65534);
}

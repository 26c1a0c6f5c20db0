// The `variable` module: model variables by path, read and written as floats
// with the description's linear conversion and the data type's range, and
// the read-only pseudo variables of the runtime.
//
// Model memory holds its values in the build's own byte order (the model's
// records are native on every build), so values are read and written
// natively; every access goes through the board's checked memory map.
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/memory.h"
#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/stdout.h"
#include "testrun/varmanager_internal.h"

#include <structmember.h>

PyObject *g_ppyobVariableError = nullptr;
// Until the stepping measures them, the two durations stay 0.
__attribute__((weak)) double zkqsx_pre_comp_exec_time = 0.0;
__attribute__((weak)) double zkqsx_post_comp_exec_time = 0.0;

void dynvar_module_init(PyObject *module);
extern PyMethodDef zkqsx_dynvar_module_methods[];

// Half away from zero, exactly: floor(x + 0.5) rounds the sum first, and the
// largest double below one half became 1.
double zkqsx_variable_round(double x) { return std::round(x); }

namespace {

PyObject *variableManager = nullptr;  // the module's reference to the description
PyObject *InternValue = nullptr;
uint32_t current_time_word = 0;        // 32-bit pointer cell of "currentTime"

constexpr const char *type_names[] = {"Float", "Float", "Float32", "Float32", "Float64", "Float64", "integer",
                                      "integer", "Int8", "Int8", "Int16", "Int16", "", "", "UInt8", "UInt8",
                                      "UInt16", "UInt16", "UInt32", "UInt32"};
constexpr int type_sizes[] = {4, 4, 4, 4, 8, 8, 4, 4, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 4, 4};
constexpr int default_bits[] = {0, 0, 0, 0, 0, 0, 32, 32, 8, 8, 16, 16, 0, 0, 8, 8, 16, 16, 32, 32};

bool supported(uint32_t code) { return code <= 19 && type_sizes[code] != 0; }

PyObject *var_error()
{
    if (!g_ppyobVariableError)
        g_ppyobVariableError = zkqsx_new_error("variable.VariableError", nullptr, nullptr);
    return g_ppyobVariableError;
}

int set_error_data_type(uint32_t code)
{
    static constexpr const char *texts[] = {
        "The first attribute 'Value' must be a Float.",   "The first attribute 'Value' must be a Float32 type.",
        "The first attribute 'Value' must be a Float64.", "The first attribute 'Value' must be an integer.",
        "The first attribute 'Value' must be an Int8 type.", "The first attribute 'Value' must be an Int16 type."};
    const char *text;
    if (code > 25)
        text = "The data type of the first attribute 'Value' is unknown.";
    else if (!supported(code))
        text = "The data type of the first attribute 'Value' is not supported.";
    else if (code < 12)
        text = texts[code / 2];
    else
        text = code < 16 ? "The first attribute 'Value' must be a UInt8 type."
                         : code < 18 ? "The first attribute 'Value' must be a UInt16 type."
                                     : "The first attribute 'Value' must be a UInt32 type.";
    PyErr_SetString(var_error(), text);
    return -1;
}

int set_error_data_range(zkqsx_variable_object *v)
{
    const char *name = v->name && PyString_Check(v->name) ? PyString_AsString(v->name) : nullptr;
    zud_set_error(var_error(), "The input value for the variable %s exceeds the %s data type range.",
                  name && *name ? name : "<unkonwn variable name>", type_names[v->dataType % 20]);
    return -1;
}

// Where the value lies: address + offset, or for the pointer form the stored
// 32-bit pointer + offset. Null (and an error set) when that is not mapped.
uint8_t *locate(uint32_t code, uint32_t address, uint32_t offset, unsigned access)
{
    const uint32_t size = static_cast<uint32_t>(type_sizes[code]);
    uint32_t base = address;
    if (code & 1) {
        if (address == board::addr(&current_time_word))
            current_time_word = zkqsx_current_time ? board::addr(zkqsx_current_time) : 0;
        const void *cell = board::ptr(address, 4, board::READ);
        if (!cell) {
            zud_set_error(var_error(), "The pointer of the variable at 0x%08X lies outside the board's memory.", address);
            return nullptr;
        }
        std::memcpy(&base, cell, 4);
        if (base == 0) {
            zud_set_error(var_error(), "The pointer of the variable at 0x%08X is null.", address);
            return nullptr;
        }
    }
    const uint64_t at = static_cast<uint64_t>(base) + offset;
    void *p = at + size <= 0x100000000ull ? board::ptr(static_cast<uint32_t>(at), size, access) : nullptr;
    if (!p)
        zud_set_error(var_error(), "The variable's memory at 0x%08llX lies outside the board's memory.",
                      static_cast<unsigned long long>(at));
    return static_cast<uint8_t *>(p);
}

template <typename T>
T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// On the double as it will be stored: a fraction that rounds into the range passes.
bool range_check(int n, bool is_signed, double x)
{
    if (std::isnan(x))
        return false;
    x = zkqsx_variable_round(x);
    if (n < 1 || n >= 32)
        return is_signed ? (x >= -2147483648.0 && x <= 2147483647.0) : (x >= 0.0 && x <= 4294967295.0);
    return is_signed ? (x >= -std::ldexp(1.0, n - 1) && x <= std::ldexp(1.0, n - 1) - 1.0)
                     : (x >= 0.0 && x <= std::ldexp(1.0, n) - 1.0);
}

int32_t to_int32_saturated(double x)
{
    if (std::isnan(x) || x < -2147483648.0)
        return INT32_MIN;
    if (x > 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(x);
}

uint32_t to_uint32_pattern(double x)
{
    if (std::isnan(x))
        return std::signbit(x) ? 0x80000000u : 0xFFFFFFFFu;
    if (x >= 4294967296.0)
        return 0xFFFFFFFFu;
    if (x >= 0.0)
        return static_cast<uint32_t>(x);
    if (x >= -2147483648.0)
        return static_cast<uint32_t>(static_cast<int32_t>(x));
    return 0x80000000u;
}

}  // namespace

int zkqsx_variable_getSize(uint32_t code)
{
    if (!supported(code)) {
        set_error_data_type(code);
        return 0;
    }
    return type_sizes[code];
}

void zkqsx_variable_vmsg_printf(int force, int kind, const char *format, va_list args)
{
    if (!force && zkqsx_zkmsg_loglevel == 0)
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (kind == 1)
        msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", text);
    else if (kind == 2)
        msg_error_printf(MSG_SM_TESTRUN, 0, "%s", text);
    else
        msg_info_printf(MSG_SM_TESTRUN, 0, "%s", text);
}

void zkqsx_variable_msg_printf(int force, int kind, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    zkqsx_variable_vmsg_printf(force, kind, format, ap);
    va_end(ap);
}

int zkqsx_variable_getValue_basic(uint32_t code, uint32_t address, uint32_t offset, double *out, int conv, double m,
                                  double b)
{
    if (!supported(code))
        return -1;
    const uint8_t *p = locate(code, address, offset, board::READ);
    if (!p)
        return -2;
    double v;
    switch (code & ~1u) {
    case 0: case 2: v = load<float>(p); break;
    case 4: v = load<double>(p); break;
    case 6: v = load<int32_t>(p); break;
    case 8: v = load<int8_t>(p); break;
    case 10: v = load<int16_t>(p); break;
    case 14: v = load<uint8_t>(p); break;
    case 16: v = load<uint16_t>(p); break;
    default: v = load<uint32_t>(p); break;
    }
    *out = conv ? v * m + b : v;
    return 0;
}

int zkqsx_variable_setValue_basic(uint32_t code, uint32_t address, uint32_t offset, const double *in, int conv,
                                  double inv_m, double b)
{
    if (!supported(code))
        return -1;
    uint8_t *p = locate(code, address, offset, board::WRITE);
    if (!p)
        return -2;
    const double x = conv ? (*in - b) * inv_m : *in;
    uint8_t bytes[8];
    switch (code & ~1u) {
    case 0: case 2: {
        const float f = static_cast<float>(x);
        std::memcpy(bytes, &f, 4);
        break;
    }
    case 4: std::memcpy(bytes, &x, 8); break;
    case 6: case 8: case 10: {
        const int32_t i = to_int32_saturated(zkqsx_variable_round(x));
        const int8_t i8 = static_cast<int8_t>(i);
        const int16_t i16 = static_cast<int16_t>(i);
        if ((code & ~1u) == 6)
            std::memcpy(bytes, &i, 4);
        else if ((code & ~1u) == 8)
            std::memcpy(bytes, &i8, 1);
        else
            std::memcpy(bytes, &i16, 2);
        break;
    }
    default: {
        const uint32_t u = to_uint32_pattern(zkqsx_variable_round(x));
        const uint8_t u8 = static_cast<uint8_t>(u);
        const uint16_t u16 = static_cast<uint16_t>(u);
        if ((code & ~1u) == 14)
            std::memcpy(bytes, &u8, 1);
        else if ((code & ~1u) == 16)
            std::memcpy(bytes, &u16, 2);
        else
            std::memcpy(bytes, &u, 4);
    }
    }
    std::memcpy(p, bytes, static_cast<size_t>(type_sizes[code]));
    return 0;
}

PyObject *zkqsx_variable_getValue_custom(PyObject *o)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(o);
    if (!supported(v->dataType)) {
        set_error_data_type(v->dataType);
        return nullptr;
    }
    double d;
    if (zkqsx_variable_getValue_basic(v->dataType, v->address, v->offset, &d, v->ConversionRequired,
                                      v->ConversionCoefficient_m, v->ConversionCoefficient_b) != 0)
        return nullptr;
    return PyFloat_FromDouble(d);
}

namespace {

// The raw value's check by data type; true when it may be stored.
// `kind`: 0 float, 1 int, 2 long; `x` the value as a double; `exact` the
// integer value when kind is 1 or 2 and it fits in 64 bits.
bool value_fits(uint32_t code, int n, int kind, double x, bool exact_ok, long long exact)
{
    switch (code & ~1u) {
    case 0: case 2:
        return kind == 1 ? true : std::isnan(x) || std::fabs(x) <= 3.4028234663852886e+38;
    case 4:
        return kind != 2 || std::isfinite(x);
    case 6: case 8: case 10:
        if (kind == 2 && !(exact_ok && exact >= INT32_MIN && exact <= INT32_MAX))
            return false;
        return range_check(n, true, kind == 0 ? x : static_cast<double>(exact));
    case 14: case 16:
        if (kind == 2 && !(exact_ok && exact >= INT32_MIN && exact <= INT32_MAX))
            return false;
        return range_check(n, false, kind == 0 ? x : static_cast<double>(exact));
    default:  // UInt32
        if (kind == 1 && exact >= INT32_MIN && exact <= INT32_MAX) {
            // A 32-bit int by its two's-complement pattern, as the board takes it.
            return range_check(n, false, static_cast<double>(static_cast<uint32_t>(static_cast<int32_t>(exact))));
        }
        if (kind != 0 && !(exact_ok && exact >= 0 && exact <= 0xFFFFFFFFll))
            return false;
        return range_check(n, false, kind == 0 ? x : static_cast<double>(exact));
    }
}

}  // namespace

int zkqsx_variable_setValue_custom(PyObject *o, PyObject *value)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(o);
    if (!value) {
        PyErr_SetString(var_error(), "The attribute 'Value' cannot be deleted.");
        return -1;
    }
    if (v->readOnly) {
        PyErr_SetString(var_error(), "The variable is read-only.");
        return -1;
    }
    if (v->flags & ZUD_FLAG_INIT_ONLY) {
        zud_set_error(var_error(), "The variable '%s' can be written only during the model's initialization time.",
                      v->name && PyString_Check(v->name) ? PyString_AsString(v->name) : "");
        return -1;
    }
    if (!supported(v->dataType))
        return set_error_data_type(v->dataType);
    int kind;
    double x;
    long long exact = 0;
    bool exact_ok = true;
    if (PyFloat_Check(value)) {
        kind = 0;
        x = PyFloat_AS_DOUBLE(value);
    } else if (PyInt_Check(value)) {
        kind = 1;
        exact = PyInt_AS_LONG(value);
        x = static_cast<double>(exact);
    } else if (PyLong_Check(value)) {
        kind = 2;
        int overflow = 0;
        exact = PyLong_AsLongLongAndOverflow(value, &overflow);
        exact_ok = overflow == 0;
        x = PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return set_error_data_range(v);
        }
    } else {
        return set_error_data_type(v->dataType);
    }
    const int n = v->bitCount == -1 ? default_bits[v->dataType] : v->bitCount;
    bool ok;
    if (v->ConversionRequired) {
        double r = (x - v->ConversionCoefficient_b) * v->inverse_m;
        if (kind != 0)
            r = zkqsx_variable_round(r);
        ok = value_fits(v->dataType, n, 0, r, true, 0);
    } else {
        ok = value_fits(v->dataType, n, kind, x, exact_ok, exact);
    }
    if (!ok)
        return set_error_data_range(v);
    if (zkqsx_variable_setValue_basic(v->dataType, v->address, v->offset, &x, v->ConversionRequired, v->inverse_m,
                                      v->ConversionCoefficient_b) != 0)
        return -1;
    return 0;
}

int zkqsx_variable_setValue_Float64(PyObject *o, const double *value)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(o);
    if (v->readOnly || (v->flags & ZUD_FLAG_INIT_ONLY) || !supported(v->dataType))
        return -1;
    if (zkqsx_variable_setValue_basic(v->dataType, v->address, v->offset, value, v->ConversionRequired, v->inverse_m,
                                      v->ConversionCoefficient_b) != 0) {
        PyErr_Clear();
        return -1;
    }
    return 0;
}

namespace {

PyObject *var_new(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(type->tp_alloc(type, 0));
    if (!v)
        return nullptr;
    v->name = PyString_FromString("");
    v->value_name = PyString_FromString("Value");
    if (!v->name || !v->value_name) {
        Py_DECREF(v);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(v);
}

void var_dealloc(PyObject *o)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(o);
    Py_XDECREF(v->name);
    Py_XDECREF(v->value_name);
    Py_TYPE(o)->tp_free(o);
}

// The lookup; its result, with the info and the conversion object.
int lookup(const char *path, int scaling, zkqsx_variable_info *info, PyObject **conv)
{
    std::memset(info, 0, sizeof *info);
    info->scalingMode = scaling;
    info->m = 1.0;
    *conv = nullptr;
    return zkqsx_get_variable_info(reinterpret_cast<zkqsx_variablemanager *>(variableManager), path, 0, info, nullptr,
                                   nullptr, conv);
}

int unresolved(int r) { return r == -1 ? -1 : -r; }

int var_init(PyObject *o, PyObject *args, PyObject *kw)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(o);
    if (!variableManager) {
        PyErr_SetString(varmgr_error(),
                        "ZKQSX_VariableManager is not available. Please check log for further information.");
        return -1;
    }
    static const char *kwlist[] = {"VariableName", "disableScaling", nullptr};
    const char *path;
    int scaling = 3;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|i:Variable", const_cast<char **>(kwlist), &path, &scaling))
        return -1;
    if (scaling != 0 && scaling != 1 && scaling != 3) {
        PyErr_SetString(var_error(),
                        "The parameter for 'scaling disabled' must be 1 (disabled), 0 (enabled) or may be skipped.");
        return -1;
    }
    auto *mgr = reinterpret_cast<zkqsx_variablemanager *>(variableManager);
    int mode = scaling;
    if ((mgr->descriptionType == 1 && mgr->version < 0x02000004) ||
        (mgr->descriptionType != 1 && mgr->version < 0x03030003))
        mode = 1;
    if (!*path) {
        PyErr_SetString(var_error(), "TRC path is empty.");
        return -1;
    }
    PyObject *name = PyString_FromString(path);
    if (!name)
        return -1;
    Py_XSETREF(v->name, name);
    std::string work = path;

    zkqsx_variable_info info;
    PyObject *conv;
    int r = lookup(path, scaling, &info, &conv);
    if (r < 0) {
        const size_t plen = work.size();
        const size_t pre = work.find(")://") == std::string::npos ? 0 : work.find(")://") + 4;
        const size_t slash = work.find('/', pre);
        if (slash == std::string::npos)
            return -1;
        std::string shortp = work.substr(0, pre) + work.substr(slash + 1);
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        for (size_t i = pre; i < slash; ++i)
            work[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(work[i])));
        if (work.compare(pre, slash - pre, zkqsx_get_local_applicationname()) != 0 ||
            std::strlen(zkqsx_get_local_applicationname()) != slash - pre) {
            PyErr_Restore(et, ev, tb);
            return -1;
        }
        if (mgr->descriptionType == 1 && shortp.rfind('/') != std::string::npos)
            shortp = shortp.substr(shortp.rfind('/') + 1);
        const int r2 = lookup(shortp.c_str(), scaling, &info, &conv);
        if (r2 >= 0) {
            Py_XDECREF(et);
            Py_XDECREF(ev);
            Py_XDECREF(tb);
            r = r2;
        } else {
            const int k1 = unresolved(r), k2 = unresolved(r2);
            if (r != -1 && static_cast<size_t>(k1) < plen) {
                PyErr_Restore(et, ev, tb);
            } else {
                Py_XDECREF(et);
                Py_XDECREF(ev);
                Py_XDECREF(tb);
                if (!(r2 == -1 || static_cast<size_t>(k2) >= plen - slash - 1)) {
                    PyErr_Clear();
                    const std::string found = work.substr(0, work.size() - static_cast<size_t>(k2));
                    const std::string rest = work.substr(work.size() - static_cast<size_t>(k2));
                    PyObject *fmt = zkqsx_variablemanager_GetInvalidVarName();
                    zud_set_error(varmgr_error(), fmt ? PyString_AsString(fmt) : "%s%s%s", work.c_str(),
                                  found.c_str(), rest.c_str());
                    Py_XDECREF(fmt);
                }
            }
            return -1;
        }
    }
    v->dataType = info.dataType;
    v->address = info.address;
    v->offset = info.offset;
    v->flags = info.flags;
    v->bitCount = info.bitCount;
    v->scalingMode = mode;
    double m = 1.0, b = 0.0;
    if (conv && PyTuple_Check(conv) && PyTuple_GET_SIZE(conv) >= 2) {
        m = PyFloat_AsDouble(PyTuple_GET_ITEM(conv, 0));
        b = PyFloat_AsDouble(PyTuple_GET_ITEM(conv, 1));
    }
    Py_XDECREF(conv);
    v->ConversionCoefficient_m = m;
    v->ConversionCoefficient_b = b;
    v->inverse_m = 1.0;
    v->ConversionRequired = 0;
    if ((m != 1.0 || b != 0.0) && mode != 1) {
        if (m == 0.0) {
            msg_error_printf(MSG_SM_GENERIC, 0, "Error: invalid scaling coeficcient m = 0 for variable '%s'.",
                             work.c_str());
            v->inverse_m = 0.0;
        } else {
            v->ConversionRequired = 1;
            v->inverse_m = 1.0 / m;
        }
    }
    return 0;
}

PyObject *var_getattro(PyObject *o, PyObject *name)
{
    if (name == InternValue)
        return zkqsx_variable_getValue_custom(o);
    return PyObject_GenericGetAttr(o, name);
}

int var_setattro(PyObject *o, PyObject *name, PyObject *value)
{
    if (name == InternValue)
        return zkqsx_variable_setValue_custom(o, value);
    return PyObject_GenericSetAttr(o, name, value);
}

PyObject *get_value(PyObject *o, void *) { return zkqsx_variable_getValue_custom(o); }
int set_value(PyObject *o, PyObject *value, void *) { return zkqsx_variable_setValue_custom(o, value); }

}  // namespace

PyObject *zkqsx_variable_Name(PyObject *o, PyObject *)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(o);
    if (!v->name) {
        PyErr_SetString(PyExc_AttributeError, "VariableName");
        return nullptr;
    }
    Py_INCREF(v->name);
    return v->name;
}
PyObject *zkqsx_variable_Address(PyObject *o, PyObject *)
{
    return PyInt_FromLong(static_cast<long>(reinterpret_cast<zkqsx_variable_object *>(o)->address));
}
PyObject *zkqsx_variable_Offset(PyObject *o, PyObject *)
{
    return PyLong_FromUnsignedLong(reinterpret_cast<zkqsx_variable_object *>(o)->offset);
}
PyObject *zkqsx_variable_Type(PyObject *o, PyObject *)
{
    return PyLong_FromUnsignedLong(reinterpret_cast<zkqsx_variable_object *>(o)->dataType);
}

PyGetSetDef zkqsx_variable_getset[] = {{const_cast<char *>("Value"), get_value, set_value, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};

namespace {

PyMethodDef var_methods[] = {{"Name", zkqsx_variable_Name, METH_NOARGS, nullptr},
                             {"_Address", zkqsx_variable_Address, METH_NOARGS, nullptr},
                             {"_Offset", zkqsx_variable_Offset, METH_NOARGS, nullptr},
                             {"_Type", zkqsx_variable_Type, METH_NOARGS, nullptr},
                             {nullptr, nullptr, 0, nullptr}};

PyMemberDef var_members[] = {
    {const_cast<char *>("ConversionCoefficient_m"), T_DOUBLE, offsetof(zkqsx_variable_object, ConversionCoefficient_m),
     READONLY, nullptr},
    {const_cast<char *>("ConversionCoefficient_b"), T_DOUBLE, offsetof(zkqsx_variable_object, ConversionCoefficient_b),
     READONLY, nullptr},
    {const_cast<char *>("ConversionRequired"), T_INT, offsetof(zkqsx_variable_object, ConversionRequired), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// A read-only pseudo variable made without the constructor.
PyObject *pseudo(const char *name, uint32_t code, const void *where)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(PyType_GenericAlloc(&zkqsx_variableType, 0));
    if (!v)
        return nullptr;
    v->name = PyString_FromString(name);
    if (!v->name) {
        Py_DECREF(v);
        zud_set_error(var_error(), "Error in setting '%s' variable object name.", name);
        return nullptr;
    }
    v->value_name = PyString_FromString("Value");
    if (!v->value_name) {
        Py_DECREF(v);
        zud_set_error(var_error(), "Error in setting '%s' variable object property.", name);
        return nullptr;
    }
    v->dataType = code;
    v->address = board::addr(where);
    v->readOnly = 1;
    v->ConversionCoefficient_m = v->inverse_m = 1.0;
    v->bitCount = -1;
    return reinterpret_cast<PyObject *>(v);
}

PyObject *get_current_time(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":zkqsx_get_currentTime"))
        return nullptr;
    if (!zkqsx_current_time) {
        PyErr_SetString(var_error(), "Pointer to 'currentTime' is invalid. Use the function 'zkqsx_set_current_time' "
                                     "to initialize the pointer.");
        return nullptr;
    }
    current_time_word = board::addr(zkqsx_current_time);
    return pseudo("currentTime", 5, &current_time_word);
}

PyObject *get_step_size(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":zkqsx_get_modelStepSize"))
        return nullptr;
    if (!(zkqsx_step_size > 0.0)) {
        PyErr_SetString(var_error(), "Value of 'modelStepSize' is invalid. Use the function 'zkqsx_set_step_size' to "
                                     "update the value.");
        return nullptr;
    }
    return pseudo("modelStepSize", 4, &zkqsx_step_size);
}

PyObject *get_pre_time(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":zkqsx_get_preCompExecTime"))
        return nullptr;
    return pseudo("zkqsx_pre_comp_exec_time", 4, &zkqsx_pre_comp_exec_time);
}

PyObject *get_post_time(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":zkqsx_get_postCompExecTime"))
        return nullptr;
    return pseudo("zkqsx_post_comp_exec_time", 4, &zkqsx_post_comp_exec_time);
}

int prepare_variable_manager()
{
    Py_CLEAR(variableManager);
    variableManager = reinterpret_cast<PyObject *>(zkqsx_get_variablemanager());
    return variableManager ? 1 : 0;
}

PyObject *set_trc_file(PyObject *, PyObject *args)
{
    const char *path;
    if (!PyArg_ParseTuple(args, "s", &path)) {
        PyErr_Clear();
        PyErr_SetString(var_error(), "Invalid path name. ");
        return nullptr;
    }
    if (prepare_variable_manager())
        Py_RETURN_NONE;
    PyErr_Clear();
    if (!*path)
        Py_RETURN_NONE;
    zud_set_error(var_error(), "No variable description is loaded for '%s'.", path);
    return nullptr;
}

PyObject *trc_file_name(PyObject *, PyObject *) { return zkqsx_variablemanager_get_trc_file_name(); }
PyObject *is_a2l(PyObject *, PyObject *) { return PyInt_FromLong(zkqsx_variablemanager_isA2L()); }
PyObject *special_nan(PyObject *, PyObject *)
{
    const uint64_t bits = 0xFFF40000FFF40000ull;
    double d;
    std::memcpy(&d, &bits, 8);
    return PyFloat_FromDouble(d);
}
PyObject *invalid_var_name(PyObject *, PyObject *) { return zkqsx_variablemanager_GetInvalidVarName(); }

}  // namespace

bool zkqsx_variablemanager_take_description()
{
    if (prepare_variable_manager())
        return true;
    PyErr_Clear();
    return false;
}

PyTypeObject zkqsx_variableType{};

namespace {

std::vector<PyMethodDef> module_methods()
{
    std::vector<PyMethodDef> t = {
        {"_SetTrcFile", set_trc_file, METH_VARARGS, ""},
        {"_TrcFileName", trc_file_name, METH_NOARGS, ""},
        {"_GetCurrentTime", get_current_time, METH_VARARGS, ""},
        {"_GetModelStepSize", get_step_size, METH_VARARGS, ""},
        {"_GetPreCompExecTime", get_pre_time, METH_VARARGS, ""},
        {"_GetPostCompExecTime", get_post_time, METH_VARARGS, ""},
        {"_IsA2L", is_a2l, METH_NOARGS, ""},
        {"IsA2L", is_a2l, METH_NOARGS, ""},
        {"GetSpecialNaNValue", special_nan, METH_NOARGS, ""},
        {"_GetInvalidVarName", invalid_var_name, METH_NOARGS, ""},
    };
    for (PyMethodDef *d = zkqsx_dynvar_module_methods; d->ml_name; ++d)
        t.push_back(*d);
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
}

}  // namespace

void initvariable()
{
    auto &t = zkqsx_variableType;
    Py_REFCNT(&t) = 1;
    t.tp_name = "variable.Variable";
    t.tp_basicsize = sizeof(zkqsx_variable_object);
    t.tp_dealloc = var_dealloc;
    t.tp_getattro = var_getattro;
    t.tp_setattro = var_setattro;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_methods = var_methods;
    t.tp_members = var_members;
    t.tp_getset = zkqsx_variable_getset;
    t.tp_init = var_init;
    t.tp_new = var_new;
    t.tp_doc = "";
    if (PyType_Ready(&zkqsx_variableType) < 0 || PyType_Ready(&zkqsx_dynamic_variableType) < 0)
        return;
    static std::vector<PyMethodDef> methods = module_methods();
    PyObject *m = Py_InitModule3("variable", methods.data(), "Module that creates a variable class.\n");
    if (!m)
        return;
    PyObject *dv = PyImport_ImportModule("qsxlib.dynamicvariable");
    if (!dv) {
        PyErr_Clear();
        zkqsx_variable_msg_printf(1, 1, "Cannot import qsxlib.dynamicvariable.");
        return;
    }
    Py_INCREF(&zkqsx_variableType);
    PyModule_AddObject(m, "Variable", reinterpret_cast<PyObject *>(&zkqsx_variableType));
    Py_INCREF(&zkqsx_dynamic_variableType);
    PyModule_AddObject(m, "DynamicVariable", reinterpret_cast<PyObject *>(&zkqsx_dynamic_variableType));
    Py_INCREF(&zkqsx_dynamic_variableType);
    PyModule_AddObject(m, "_DynamicVariable", reinterpret_cast<PyObject *>(&zkqsx_dynamic_variableType));
    PyObject *err = var_error();
    Py_XINCREF(err);
    PyModule_AddObject(m, "VariableError", err);
    dynvar_module_init(dv);
    Py_DECREF(dv);
    if (PyErr_Occurred())
        return;
    InternValue = PyString_InternFromString("Value");
    initvariablemanager();
    if (!prepare_variable_manager()) {
        PyErr_Clear();
        return;
    }
    PyObject *vme = varmgr_error();
    Py_XINCREF(vme);
    PyModule_AddObject(m, "VariableManagerError", vme);
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError("Cannot initialize 'variable' module.\n");
    }
}

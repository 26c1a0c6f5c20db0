// Time for the interpreter: the processor time base, a wait on it, the
// reduced `time` module, and the runtime library's calendar functions, which
// have no calendar clock to read on the board.
#include "testrun/pyport.h"

#include <structseq.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "frame/timebase.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/cpu.h"

namespace {

uint64_t timebase_ticks()
{
    uint32_t tb[2];
    zk7310_timebase_read(tb);
    return static_cast<uint64_t>(tb[1]) << 32 | tb[0];
}

}  // namespace

double zkqsx_time_read() { return zk7310_timebase_fltread(); }
double zkqsx_clock_read() { return static_cast<double>(board::device_clock()) * 4 * zk7310_bus_prd; }
// Later than since + seconds, on the counted clock (a hold of the host is no
// time of the board's).
bool zkqsx_clock_passed(double since, double seconds)
{
    return board::device_clock_span_passed(zkqsx_clock_read() - since, seconds, board::span_bound::exceeded);
}

double zkqsx_host_clock_read() { return static_cast<double>(board::host_clock_ns()) / 1e9; }
bool zkqsx_host_clock_passed(double since, double seconds) { return zkqsx_host_clock_read() - since > seconds; }

// One time-base tick lasts four bus periods. The wait is measured on the
// whole 64-bit time base: the lower word alone wraps after 2^32 ticks (a few
// minutes), and waits that long are allowed (with the warning).
void zkqsx_sleep(double seconds)
{
    if (seconds > 450)
        msg_warning_printf(MSG_SM_GENERIC, 0, "(zkqsx_sleep) Delay-time is %e seconds.", seconds);
    const double tick = 4 * zk7310_bus_prd;
    if (!(seconds > 0) || !(tick > 0))
        return;
    const uint64_t start = timebase_ticks();
    for (;;) {
        double elapsed = static_cast<double>(timebase_ticks() - start) * tick;
        if (elapsed >= seconds)
            return;
        // Interrupts keep running while we wait; virtual time jumps ahead.
        double left = std::ceil((seconds - elapsed) / tick);
        board::cpu_idle(left >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(left));
    }
}

// ---- runtime-library calendar functions ----

struct tm default_tm = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, nullptr};
const char *default_str = "Mon Jan 01 00:00:00 1900\n";

time_t zkqsx_crt_time(time_t *t)
{
    if (t)
        *t = 0;
    return 0;
}
char *zkqsx_crt_asctime(const struct tm *) { return const_cast<char *>(default_str); }
char *zkqsx_crt_ctime(const time_t *) { return const_cast<char *>(default_str); }
struct tm *zkqsx_crt_gmtime(const time_t *) { return &default_tm; }
struct tm *zkqsx_crt_localtime(const time_t *) { return &default_tm; }
// No stream is interactive: the interpreter never waits for a console.
int zkqsx_crt_isatty(int) { return 0; }
// The board has no file system to name temporary files in (the posix
// module that asks is not built in, but its object is linked).
char *zkqsx_crt_tempnam(const char *, const char *)
{
    errno = ENOSYS;
    return nullptr;
}
char *zkqsx_crt_tmpnam_r(char *)
{
    errno = ENOSYS;
    return nullptr;
}

// ---- the `time` module ----

namespace {

PyObject *time_time(PyObject *, PyObject *)
{
    double t = zkqsx_time_read();
    if (t == 0.0)
        return PyErr_SetFromErrno(PyExc_IOError);
    return PyFloat_FromDouble(t);
}

PyObject *time_clock(PyObject *, PyObject *) { return PyFloat_FromDouble(zkqsx_time_read()); }

// The board has no calendar and waits are the system module's business:
// every other method refuses, whatever its arguments.
template <const char *Name>
PyObject *time_refused(PyObject *, PyObject *)
{
    PyErr_Format(PyExc_NotImplementedError, "Method '%s' not supported on this platform.", Name);
    return nullptr;
}

constexpr char n_sleep[] = "sleep", n_gmtime[] = "gmtime", n_localtime[] = "localtime", n_asctime[] = "asctime",
               n_ctime[] = "ctime", n_strftime[] = "strftime", n_strptime[] = "strptime";

PyStructSequence_Field struct_time_fields[] = {
    {const_cast<char *>("tm_year"), nullptr}, {const_cast<char *>("tm_mon"), nullptr},
    {const_cast<char *>("tm_mday"), nullptr}, {const_cast<char *>("tm_hour"), nullptr},
    {const_cast<char *>("tm_min"), nullptr},  {const_cast<char *>("tm_sec"), nullptr},
    {const_cast<char *>("tm_wday"), nullptr}, {const_cast<char *>("tm_yday"), nullptr},
    {const_cast<char *>("tm_isdst"), nullptr}, {nullptr, nullptr}};

PyStructSequence_Desc struct_time_desc = {const_cast<char *>("time.struct_time"), nullptr, struct_time_fields, 9};
PyTypeObject struct_time_type;
bool struct_time_ready = false;

}  // namespace

PyMethodDef zkqsx_time_methods[] = {
    {"time", time_time, METH_NOARGS, nullptr},
    {"clock", time_clock, METH_NOARGS, nullptr},
    {n_sleep, time_refused<n_sleep>, METH_VARARGS, nullptr},
    {n_gmtime, time_refused<n_gmtime>, METH_VARARGS, nullptr},
    {n_localtime, time_refused<n_localtime>, METH_VARARGS, nullptr},
    {n_asctime, time_refused<n_asctime>, METH_VARARGS, nullptr},
    {n_ctime, time_refused<n_ctime>, METH_VARARGS, nullptr},
    {n_strftime, time_refused<n_strftime>, METH_VARARGS, nullptr},
    {n_strptime, time_refused<n_strptime>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

void zkqsx_inittime()
{
    PyObject *m = Py_InitModule3("time", zkqsx_time_methods, nullptr);
    if (!m)
        return;
    // CPython's two-digit-year switch stays; the time-zone set-up has nothing to set.
    const char *y2k = Py_GETENV("PYTHONY2K");
    PyModule_AddIntConstant(m, "accept2dyear", static_cast<long>(!y2k || !*y2k));
    if (!struct_time_ready) {
        PyStructSequence_InitType(&struct_time_type, &struct_time_desc);
        struct_time_ready = true;
    }
    Py_INCREF(&struct_time_type);
    PyModule_AddObject(m, "struct_time", reinterpret_cast<PyObject *>(&struct_time_type));
}

// The `stimuluslib` module: stimulus segments that yield one value per sample,
// and the signals, loops and operations that compose them and write the
// values into model variables.
//
// Every segment kind is its own iterator type; the nine time-based kinds
// share one record. A signal or loop whose segments all end without a value
// gives up the step after one empty pass over them (no C loop that the time
// slice cannot stop), and a segment that ends with an error ends the signal
// with that error.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "testrun/overrun.h"
#include "testrun/reslock.h"
#include "testrun/stimulus.h"
#include "testrun/variables.h"
#include "testrun/watcher.h"

// Script functions build iterator objects, and each step pulls one result through them: a signal
// asks its current segment, loops and operations pass the call on to their children, and the
// signal writes a float result to its target. A null result without a pending exception means the
// end, while None means a step without a value. Time-based segments are back at their start once
// they end, which lets loops and signals repeat them. An operation signal does not step its
// children but combines the `last_value` they stored, so they have to be stepped before it.
PyObject *g_ppyobStimulusError = nullptr;

namespace {

constexpr double PI2 = 6.283185307179586;
// Absorbs the rounding that builds up in `t`: ten steps of 0.1 add up to 0.9999999999999999, which
// is still below a duration of 1.0 and would give an eleventh value without the margin.
constexpr double END_MARGIN = 1e-5;

// The values index both `type_names` and `types`, and segment_next gets its kind back from the
// position in `types`, so a new kind needs its name at the same place and has to stand before
// KINDS.
enum kind : int {
    K_CONST, K_IDLE, K_RAMP, K_RAMPSLOPE, K_EXP, K_SINE, K_SAW, K_PULSE, K_NOISE,
    K_SIGNALVALUE, K_DATAFILE, K_LOOP, K_OPERATION, K_SIGNAL, K_OPSIGNAL, KINDS
};

// Type names, in the order the module readies them is set in initstimuluslib.
constexpr const char *type_names[KINDS] = {
    "stimuluslib.ConstIterator",          "stimuluslib.IdleIterator",        "stimuluslib.RampIterator",
    "stimuluslib.RampSlopeIterator",      "stimuluslib.ExpIterator",         "stimuluslib.SineIterator",
    "stimuluslib.SawIterator",            "stimuluslib.PulseIterator",       "stimuluslib.NoiseIterator",
    "stimuluslib.SignalValueIterator",    "stimuluslib.DataFileSegmentIterator", "stimuluslib.LoopIterator",
    "stimuluslib.OperationIterator",      "stimuluslib.SignalIterator",      "stimuluslib.OperationSignalIterator"};

// Zeroed static storage; initstimuluslib has to fill and ready the entries before the first object
// is made.
PyTypeObject types[KINDS];

bool is_kind(PyObject *o, int k) { return o && PyObject_TypeCheck(o, &types[k]); }

// With a variable bound, `value` is refreshed from it at each step of the segment; otherwise it
// keeps the constant checked at construction.
struct slot {
    PyObject *var;  // bound Variable, or null
    double value;
};

// The nine time-based segments and DataFileSegment.
struct segment {
    PyObject_HEAD
    double t;
    // When set, it alone decides when the run ends, and `duration` stays 0.
    PyObject *watcher;
    double duration;
    // The order follows the script arguments after the duration. For sine, saw and pulse it is
    // amplitude, offset, period, phase and, for the last two, duty cycle; for a ramp it is start
    // and end value.
    slot s[5];
    int nslots;
    // Noise
    int32_t seed;
    // Generator state, set back to `seed` when a run ends or the segment is reset.
    uint32_t state;
    // 1 while the second value of a noise pair is still to be delivered from `angle` and `radius`.
    int32_t pair;
    double angle, radius, z;
    // DataFileSegment / SignalValue
    PyObject *stream;
    PyObject *replay;
    PyObject *variable;
    // 1 while `replay` holds a generator, 0 when the next step has to create one.
    int32_t replay_state;
};

// One layout for loops, operations and both signal kinds. opsignal_next relies on this when it
// reads `running` and `last_value` from either signal kind through the same cast.
struct composite {
    PyObject_HEAD
    PyObject *target;    // SegmentSignal, OperationSignal
    PyObject *items;     // the tuple
    // Not released in composite_dealloc; it stays valid as long as `items` holds the tuple.
    PyObject *current;   // borrowed from the tuple
    int32_t index;
    int32_t count;
    int32_t op;          // Operation, OperationSignal
    uint32_t repetitions;
    // Full passes over the items, counted by `advance`.
    uint32_t completed;
    int32_t running;
    double last_value;   // SegmentSignal: last float; OperationSignal: value
};

int raise(const char *text)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", text);
    PyErr_SetString(g_ppyobStimulusError, buf);
    return -1;
}

bool is_variable(PyObject *o)
{
    return o && (PyObject_TypeCheck(o, &zkqsx_variableType) || PyObject_TypeCheck(o, &zkqsx_dynamic_variableType));
}

bool is_nan_marker(double v) { return zkqsx_isnan(v) != 0; }

// Copies the bit pattern instead of computing a NaN, so that the variable receives exactly these
// bits.
double nan_marker()
{
    double d;
    const uint64_t bits = ZKQSX_NAN_BITS;
    std::memcpy(&d, &bits, 8);
    return d;
}

// ---- time-based segments ----

constexpr const char *DURATION_MSG = " The duration parameter has unsupported value, supported range: 0 < duration.";
constexpr const char *PERIOD_MSG = " The period parameter has unsupported value, supported range: 0 < period.";
constexpr const char *PHASE_MSG = " The phase parameter has unsupported value, supported range: -1 <= phase <= 1.";
constexpr const char *DUTY_MSG =
    " The dutycycle parameter has unsupported value, supported range: 0 <= duty cycle <= 1.";
constexpr const char *TAU_MSG = " The tau parameter has unsupported value, supported range: 0 != tau.";

// The test of slot `i` of kind `k`; `bound` for a value read at a step.
const char *slot_test(int k, int i, double v, bool bound)
{
    // Only these three kinds have a period in slot 2 and a phase in slot 3; slot 2 of an
    // exponential is tau.
    const bool periodic = k == K_SINE || k == K_SAW || k == K_PULSE;
    if (periodic && i == 2 && !(v > 0))
        return PERIOD_MSG;
    if (periodic && i == 3) {
        // The two forms differ for NaN: the sine test refuses it, while the saw and pulse test
        // lets it pass, because both of its comparisons are false.
        if (k == K_SINE ? !(v >= -1 && v <= 1) : (v < -1 || v > 1))
            return PHASE_MSG;
    }
    if ((k == K_SAW || k == K_PULSE) && i == 4) {
        // `bound` matters only for NaN, which is refused as a constant but passes when it is read
        // from a variable.
        if (bound ? (v < 0 || v > 1) : (v < 0 || !(v <= 1)))
            return DUTY_MSG;
    }
    if (k == K_EXP && i == 2 && v == 0)
        return TAU_MSG;
    return nullptr;
}

// Also serves half-built segments: fields not yet set are null from segment_new, and Py_XDECREF
// skips them.
void segment_dealloc(PyObject *o)
{
    auto *s = reinterpret_cast<segment *>(o);
    Py_XDECREF(s->watcher);
    for (auto &sl : s->s)
        Py_XDECREF(sl.var);
    Py_XDECREF(s->stream);
    Py_XDECREF(s->replay);
    Py_XDECREF(s->variable);
    PyObject_Del(o);
}

segment *segment_new(int k)
{
    auto *s = PyObject_New(segment, &types[k]);
    if (!s)
        return nullptr;
    // Clears everything behind the object header, which PyObject_New has already filled with the
    // type and reference count.
    std::memset(reinterpret_cast<char *>(s) + sizeof(PyObject), 0, sizeof(segment) - sizeof(PyObject));
    return s;
}

// Duration: a watcher iterator, or a number above 0.
bool set_duration(segment *s, PyObject *d, int k)
{
    if (PyObject_TypeCheck(d, &zkqsx_watcher_iterator_type)) {
        // A ramp divides by its duration to get the slope, and with a watcher that duration would
        // be 0.
        if (k == K_RAMP) {
            raise(" Use of 'Watcher' is not supported for 'Ramp' segments. Use constant duration instead.");
            return false;
        }
        Py_INCREF(d);
        s->watcher = d;
        return true;
    }
    // Objects that are neither float nor int become 0.0 here and so fail the range test below. The
    // negated comparison refuses NaN as well.
    zkqsx_stimulus_set_value_to_double(d, &s->duration);
    if (!(s->duration > 0)) {
        raise(DURATION_MSG);
        return false;
    }
    return true;
}

bool set_slot(segment *s, int k, int i, PyObject *arg)
{
    slot &sl = s->s[i];
    // A variable is kept and not tested here, since its value can change; segment_next reads and
    // tests it at each step.
    if (is_variable(arg)) {
        Py_INCREF(arg);
        sl.var = arg;
        return true;
    }
    zkqsx_stimulus_set_value_to_double(arg, &sl.value);
    if (const char *msg = slot_test(k, i, sl.value, false)) {
        raise(msg);
        return false;
    }
    return true;
}

// `format` decides how many of the six pointers are filled, and `nargs` counts the duration too.
// Sine passes "OOOOO" and 5, which gives a duration and four slots. On failure the half-built
// segment is released and the exception stays pending.
PyObject *make_segment(int k, PyObject *args, const char *format, int nargs)
{
    PyObject *a[6] = {};
    if (!PyArg_ParseTuple(args, format, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]))
        return nullptr;
    segment *s = segment_new(k);
    if (!s)
        return nullptr;
    // One argument is the duration, so the slots start at `a[1]`.
    s->nslots = nargs - 1;
    bool ok = set_duration(s, a[0], k);
    if (k == K_NOISE) {
        if (ok) {
            PyObject *seed = a[1];
            // The seed is read once, at construction. A later change of the variable has no
            // effect, unlike scale and offset, which can stay bound as slots.
            PyObject *read = is_variable(seed) ? zkqsx_variable_getValue_custom(seed) : nullptr;
            if (is_variable(seed) && !read)
                ok = false;
            zkqsx_stimulus_set_value_to_int(read ? read : seed, &s->seed);
            Py_XDECREF(read);
            s->state = static_cast<uint32_t>(s->seed);
            // The seed takes no slot, so the count drops from three to two.
            s->nslots = 2;
            // slot 0 scale, slot 1 offset
            ok = ok && set_slot(s, k, 0, a[2]) && set_slot(s, k, 1, a[3]);
        }
    } else {
        for (int i = 0; ok && i < s->nslots; ++i)
            ok = set_slot(s, k, i, a[i + 1]);
    }
    if (!ok) {
        Py_DECREF(s);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(s);
}

// The end test of a time-based segment: true when its run has ended (and it
// is back at its start); an error of the watcher stays pending.
bool run_ended(segment *s, int k)
{
    bool ended;
    if (s->watcher) {
        // Each end test advances the watcher by one item, so it has to run exactly once per step.
        PyObject *r = PyIter_Next(s->watcher);
        ended = r == nullptr;
        Py_XDECREF(r);
    } else {
        // With a duration of 1.0 and a step of 0.1 the run gives ten values, for `t` from 0 to
        // about 0.9. A duration of 0.00001 or less ends without a value.
        ended = !(s->t < s->duration - END_MARGIN);
    }
    if (ended) {
        // Going back to the start here lets the next call begin a new run without a reset.
        s->t = 0.0;
        if (k == K_NOISE)
            s->state = static_cast<uint32_t>(s->seed);
    }
    return ended;
}

// Returns a number from 0 up to but not including 1, made from 15 bits of the new state. From
// state 0 the state becomes 2531011; shifted right by 16 that is 38, and 38 / 32768 is about
// 0.00116. The unsigned multiplication wraps by design of the language.
double randNext(uint32_t *state)
{
    *state = *state * 0x343FDu + 2531011u;
    return static_cast<double>((*state >> 16) & 0x7FFF) / 32768.0;
}

PyObject *segment_next(PyObject *o)
{
    auto *s = reinterpret_cast<segment *>(o);
    // The position in `types` is the kind. This needs the exact type, which holds because the
    // types are not marked as subclassable.
    const int k = static_cast<int>(Py_TYPE(o) - types);
    if (run_ended(s, k))
        return nullptr;
    for (int i = 0; i < s->nslots; ++i) {
        slot &sl = s->s[i];
        if (!sl.var)
            continue;
        // Bound slots are refreshed before the value is computed. An error here returns before `t`
        // moves on, so the time position does not advance for a step that failed.
        PyObject *v = zkqsx_variable_getValue_custom(sl.var);
        if (!v)
            return nullptr;
        sl.value = PyFloat_AsDouble(v);
        Py_DECREF(v);
        const int test_index = k == K_NOISE ? -1 : i;
        if (const char *msg = slot_test(k, test_index, sl.value, true)) {
            raise(msg);
            return nullptr;
        }
    }
    const double t = s->t, D = s->duration;
    double v = 0.0;
    const double *p = nullptr;
    double sv[5];
    for (int i = 0; i < 5; ++i)
        sv[i] = s->s[i].value;
    p = sv;
    switch (k) {
    case K_CONST: v = p[0]; break;
    // The slope comes first and the offset second, so the value at `t` = 0 is the offset.
    case K_RAMPSLOPE: v = p[0] * t + p[1]; break;
    case K_RAMP: {
        // From 0 to 10 in 2 the slope is 5, so `t` = 1 gives 5. The clamp below depends on the
        // sign of the slope and keeps rounding, or an end value that changes during the run, from
        // overshooting the end.
        const double m = (p[1] - p[0]) / D;
        v = m * t + p[0];
        if (m < 0 ? v < p[1] : v > p[1])
            v = p[1];
        break;
    }
    // Starts at slot 0 and approaches slot 1; after one tau about 63 percent of the distance is
    // covered. A negative tau moves away from slot 1 instead.
    case K_EXP: v = (p[1] - p[0]) * (1 - std::exp(-t / p[2])) + p[0]; break;
    // The phase is a fraction of a period: 0.25 shifts the wave by a quarter turn, so it starts at
    // amplitude plus offset.
    case K_SINE: v = p[0] * std::sin((PI2 / p[2]) * t + p[3] * PI2) + p[1]; break;
    case K_SAW: case K_PULSE: {
        const double A = p[0], O = p[1], T = p[2], d = p[4];
        double ph = p[3];
        // Brings a negative phase into the range from 0 up, because std::fmod keeps the sign of
        // its first operand. -0.25 becomes 0.75, which is the same point of the period.
        if (ph < 0) {
            ph += 1;
            // Saves the conversion on later steps of a constant phase; a bound one is read afresh
            // each time.
            s->s[3].value = ph;
        }
        // Position within the period: with T = 2, a phase of 0.25 and t = 1.75 this is fmod(2.25,
        // 2) = 0.25.
        double x = std::fmod(ph * T + t, T);
        // A position just short of the period's end, such as 1.9999999 with T = 2, counts as the
        // start of the next period. Otherwise rounding could delay the edge by one step.
        if (T - END_MARGIN < x && x < T + END_MARGIN)
            x = 0;
        if (k == K_SAW) {
            const double r = T * d;
            // Rises from O to O + A over the first `r`, then falls back over the rest. With T = 2,
            // d = 0.25, A = 4 and O = 1, `r` is 0.5: x = 0.25 gives 1 + 8 * 0.25 = 3, and x = 1.25
            // gives 5 - (4 / 1.5) * 0.75 = 3. The test of `r > 0` keeps a duty cycle of 0 from
            // dividing by zero.
            v = (r > 0 && x <= r - END_MARGIN) ? O + (A / r) * x : O + A - (A / (T - r)) * (x - r);
        } else {
            // With T = 2 and d = 0.25 the output is A + O for positions below 0.49999 and O for
            // the rest. A duty cycle of 0 gives O throughout.
            v = x < d * T - END_MARGIN ? A + O : O;
        }
        break;
    }
    case K_NOISE:
        // Box-Muller method: two uniform numbers give two normally distributed values, the cosine
        // one now and the sine one on the next step, so the generator advances only on every other
        // step.
        if (s->pair == 0) {
            s->angle = randNext(&s->state) * PI2;
            // Subtracting from 1 turns the range into one that excludes 0, so the logarithm stays
            // finite.
            s->radius = std::sqrt(-2 * std::log(1 - randNext(&s->state)));
            s->z = std::cos(s->angle) * s->radius;
            s->pair = 1;
        } else {
            s->z = std::sin(s->angle) * s->radius;
            s->pair = 0;
        }
        v = s->z * p[0] + p[1];
        break;
    default: break;
    }
    // Moved on after the value is computed, so the first value belongs to `t` = 0.
    s->t = t + zkqsx_step_size;
    if (k == K_IDLE)
        Py_RETURN_NONE;
    return PyFloat_FromDouble(v);
}

// ---- data-stream segments ----

bool take_stream_variable(segment *s, PyObject *stream, PyObject *variable)
{
    // The source variable has to be one of the two variable types, and the next test narrows that
    // to the dynamic one.
    if (!is_variable(variable)) {
        raise(" The variable parameter must not be null.");
        return false;
    }
    if (!PyObject_TypeCheck(variable, &zkqsx_dynamic_variableType)) {
        raise(" Initialization of source variable failed.");
        return false;
    }
    // Until something else is written, the variable reads as NaN, which signal_next takes from a
    // SignalValue segment as "no value yet" and does not write to its target.
    const double marker = nan_marker();
    zkqsx_variable_setValue_Float64(variable, &marker);
    Py_INCREF(variable);
    s->variable = variable;
    Py_INCREF(stream);
    s->stream = stream;
    return true;
}

// Has no effect when no replay is active, so it can be called repeatedly. The next replay_step
// then creates a new generator and starts over.
void replay_stop(segment *s)
{
    if (s->replay_state == 1) {
        Py_CLEAR(s->replay);
        s->replay_state = 0;
    }
}

// One replay step; the variable's value, or null at the replay's end or on error.
PyObject *replay_step(segment *s)
{
    if (s->replay_state == 0) {
        PyObject *g = PyObject_CallMethod(s->stream, const_cast<char *>("Replay"), nullptr);
        if (!g) {
            // The original exception is replaced by the module's own error.
            PyErr_Clear();
            raise(" The replay generator could not be created.");
            return nullptr;
        }
        s->replay = g;
        s->replay_state = 1;
    }
    // The yielded object only marks the step; the value itself is read from the variable
    // afterwards. PyIter_Next returns null both at the end and on error, and leaves an exception
    // pending only for the error.
    PyObject *r = PyIter_Next(s->replay);
    if (!r) {
        replay_stop(s);
        return nullptr;
    }
    Py_DECREF(r);
    return zkqsx_variable_getValue_custom(s->variable);
}

PyObject *signalvalue_next(PyObject *o) { return replay_step(reinterpret_cast<segment *>(o)); }

// Ends when either the duration or the recorded data runs out, whichever comes first. Time moves
// on only for steps that delivered a value.
PyObject *datafile_next(PyObject *o)
{
    auto *s = reinterpret_cast<segment *>(o);
    if (run_ended(s, K_DATAFILE))
        return nullptr;
    PyObject *v = replay_step(s);
    if (v)
        s->t += zkqsx_step_size;
    return v;
}

// ---- composites ----

void composite_dealloc(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    Py_XDECREF(c->target);
    Py_XDECREF(c->items);
    PyObject_Del(o);
}

// The tuple is kept alive by a reference, which also keeps the children alive. `running` starts at
// 1, so an operation signal accepts a signal that has not been stepped yet and counts it as 0.0.
composite *composite_new(int k, PyObject *items)
{
    auto *c = PyObject_New(composite, &types[k]);
    if (!c)
        return nullptr;
    std::memset(reinterpret_cast<char *>(c) + sizeof(PyObject), 0, sizeof(composite) - sizeof(PyObject));
    Py_INCREF(items);
    c->items = items;
    c->count = static_cast<int32_t>(PyTuple_GET_SIZE(items));
    c->current = c->count ? PyTuple_GET_ITEM(items, 0) : nullptr;
    c->running = 1;
    return c;
}

bool is_iterator(PyObject *o)
{
    // Python fills tp_iternext with the placeholder for some types that cannot be iterated, so a
    // non-null pointer alone is not enough.
    return o && Py_TYPE(o)->tp_iternext && Py_TYPE(o)->tp_iternext != &_PyObject_NextNotImplemented;
}

// Checked once at construction, because the next functions call tp_iternext of the children
// without testing it. An empty tuple passes.
bool all_iterators(PyObject *items)
{
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i)
        if (!is_iterator(PyTuple_GET_ITEM(items, i)))
            return false;
    return true;
}

// After the last item the index wraps to 0 and one pass is counted: with two items, the second
// call sets `completed` to 1.
void advance(composite *c)
{
    if (++c->index >= c->count) {
        ++c->completed;
        c->index = 0;
    }
    c->current = PyTuple_GET_ITEM(c->items, c->index);
}

// Moves on to the next segment within the same step when one ends, so no sample is lost between
// two segments. Once the repetitions are used up the signal stays ended, since nothing here sets
// `completed` back.
PyObject *signal_next(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    // At most one pass over the segments per step that ends without a value.
    for (int32_t empty = 0;; ++empty) {
        if (!c->running || c->completed >= c->repetitions || c->count == 0) {
            // Tells an operation signal that uses this one to end as well.
            c->running = 0;
            return nullptr;
        }
        // None keeps the signal alive for the next step, where null would end it. With two
        // segments, `empty` values 0, 1 and 2 still ask a segment and 3 gives up.
        if (empty > c->count)
            Py_RETURN_NONE;
        PyObject *seg = c->current;
        PyObject *r = Py_TYPE(seg)->tp_iternext(seg);
        if (!r) {
            // Calling tp_iternext directly, unlike PyIter_Next, can leave StopIteration pending at
            // a normal end, so it is told apart from real errors and cleared.
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    c->running = 0;  // the segment's error ends the signal
                    return nullptr;
                }
                PyErr_Clear();
            }
            advance(c);
            continue;
        }
        // Results that are not floats, such as None from Idle, write nothing: the target and
        // `last_value` keep what they had.
        if (!PyFloat_Check(r)) {
            Py_DECREF(r);
            Py_RETURN_NONE;
        }
        const double v = PyFloat_AS_DOUBLE(r);
        // Stored before the NaN test, so an operation signal sees the NaN too and skips its own
        // write.
        c->last_value = v;
        // Without a target the value is only returned and remains available through `last_value`.
        if (!c->target)
            return r;
        if ((is_kind(seg, K_SIGNALVALUE) || is_kind(seg, K_OPERATION)) && is_nan_marker(v)) {
            Py_DECREF(r);
            Py_RETURN_NONE;
        }
        if (zkqsx_variable_setValue_custom(c->target, r) != 0)
            PyErr_Clear();  // a refused write does not stop the signal
        return r;
    }
}

// Works like signal_next but passes any child result through, None included, and writes no
// variable.
PyObject *loop_next(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    for (int32_t empty = 0;; ++empty) {
        if (c->completed >= c->repetitions) {
            // Set back so that an enclosing loop or signal can run this loop again. The index is
            // already 0, because `advance` wrapped it when it counted the last pass. Zero
            // repetitions end at once.
            c->completed = 0;
            return nullptr;
        }
        if (c->count == 0)
            return nullptr;
        if (empty > c->count)
            Py_RETURN_NONE;
        PyObject *r = Py_TYPE(c->current)->tp_iternext(c->current);
        if (r)
            return r;
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration))
                return nullptr;
            PyErr_Clear();
        }
        advance(c);
    }
}

// Steps every child once and combines the results. The first child that ends, or fails, ends the
// whole operation, and all children are reset so that they start together next time.
PyObject *operation_next(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    if (c->count == 0)
        return nullptr;
    double acc = 0.0;
    for (int32_t i = 0; i < c->count; ++i) {
        PyObject *child = PyTuple_GET_ITEM(c->items, i);
        PyObject *r = Py_TYPE(child)->tp_iternext(child);
        if (!r) {
            if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration))
                PyErr_Clear();
            PyObject *et, *ev, *tb;
            // A real error is set aside during the reset, which can run other Python code, and
            // restored for the caller. After a normal end there is nothing to restore and null
            // goes back without an exception.
            PyErr_Fetch(&et, &ev, &tb);
            zkqsx_stimuluslib_operation_segment_reset(o);
            PyErr_Restore(et, ev, tb);
            return nullptr;
        }
        // A child without a float value (Idle) adds nothing and multiplies by one.
        const bool num = PyFloat_Check(r);
        const double x = num ? PyFloat_AS_DOUBLE(r) : (c->op == 1 ? 1.0 : 0.0);
        Py_DECREF(r);
        // Results of 3, None and 4 give 7 when adding and 12 when multiplying. The first factor
        // replaces the initial 0, which would otherwise make every product 0.
        acc = c->op == 0 ? acc + x : (i == 0 ? x : acc * x);
    }
    return PyFloat_FromDouble(acc);
}

// Combines the last values of its children without stepping them, so a child stepped later in the
// same sample contributes its previous value.
PyObject *opsignal_next(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    if (c->count == 0)
        return nullptr;
    double acc = 0.0;
    for (int32_t i = 0; i < c->count; ++i) {
        auto *item = reinterpret_cast<composite *>(PyTuple_GET_ITEM(c->items, i));
        // One ended child ends this signal too, and clearing `running` passes that on to operation
        // signals built on top of it.
        if (!item->running) {
            c->running = 0;
            return nullptr;
        }
        const double x = item->last_value;
        if (c->op == 0)
            acc += x;
        else if (c->op == 1)
            acc = i == 0 ? x : acc * x;
    }
    c->last_value = acc;
    PyObject *v = PyFloat_FromDouble(acc);
    if (!v)
        return nullptr;
    // A NaN from any child makes the result NaN, and the target then keeps its old value.
    // `last_value` already holds the NaN for signals further up.
    if (is_nan_marker(acc)) {
        Py_DECREF(v);
        Py_RETURN_NONE;
    }
    // As in signal_next, a refused write is cleared and the signal goes on.
    if (c->target && zkqsx_variable_setValue_custom(c->target, v) != 0)
        PyErr_Clear();
    return v;
}

// ---- module functions ----

PyObject *fn_const(PyObject *, PyObject *a) { return make_segment(K_CONST, a, "OO", 2); }
PyObject *fn_sine(PyObject *, PyObject *a) { return make_segment(K_SINE, a, "OOOOO", 5); }
PyObject *fn_saw(PyObject *, PyObject *a) { return make_segment(K_SAW, a, "OOOOOO", 6); }
PyObject *fn_pulse(PyObject *, PyObject *a) { return make_segment(K_PULSE, a, "OOOOOO", 6); }
PyObject *fn_ramp(PyObject *, PyObject *a) { return make_segment(K_RAMP, a, "OOO", 3); }
PyObject *fn_rampslope(PyObject *, PyObject *a) { return make_segment(K_RAMPSLOPE, a, "OOO", 3); }
PyObject *fn_noise(PyObject *, PyObject *a) { return make_segment(K_NOISE, a, "OOOO", 4); }
PyObject *fn_idle(PyObject *, PyObject *a) { return make_segment(K_IDLE, a, "O", 1); }
PyObject *fn_exp(PyObject *, PyObject *a) { return make_segment(K_EXP, a, "OOOO", 4); }

PyObject *fn_signalvalue(PyObject *, PyObject *args)
{
    PyObject *stream, *variable;
    if (!PyArg_ParseTuple(args, "OO", &stream, &variable))
        return nullptr;
    segment *s = segment_new(K_SIGNALVALUE);
    if (!s)
        return nullptr;
    if (!take_stream_variable(s, stream, variable)) {
        Py_DECREF(s);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(s);
}

// Unlike SignalValue it takes a duration, which may also be a watcher.
PyObject *fn_datafile(PyObject *, PyObject *args)
{
    PyObject *duration, *stream, *variable;
    if (!PyArg_ParseTuple(args, "OOO", &duration, &stream, &variable))
        return nullptr;
    segment *s = segment_new(K_DATAFILE);
    if (!s)
        return nullptr;
    if (!set_duration(s, duration, K_DATAFILE) || !take_stream_variable(s, stream, variable)) {
        Py_DECREF(s);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(s);
}

PyObject *fn_loop(PyObject *, PyObject *args)
{
    unsigned int reps;
    PyObject *items;
    // The "I" format does no overflow check, so -1 arrives as 4294967295 repetitions.
    if (!PyArg_ParseTuple(args, "IO!", &reps, &PyTuple_Type, &items))
        return nullptr;
    if (!all_iterators(items)) {
        raise(" At least one segment of the LoopSegment is not a segment.");
        return nullptr;
    }
    composite *c = composite_new(K_LOOP, items);
    if (c)
        c->repetitions = reps;
    return reinterpret_cast<PyObject *>(c);
}

PyObject *fn_operation(PyObject *, PyObject *args)
{
    int op;
    PyObject *items;
    if (!PyArg_ParseTuple(args, "iO!", &op, &PyTuple_Type, &items))
        return nullptr;
    if (op != 0 && op != 1) {
        raise(" The specified Operation ID is not supported.");
        return nullptr;
    }
    if (!all_iterators(items)) {
        raise(" At least one child segment of the OperationSegment is null or not callable.");
        return nullptr;
    }
    composite *c = composite_new(K_OPERATION, items);
    if (c)
        c->op = op;
    return reinterpret_cast<PyObject *>(c);
}

PyObject *fn_signal(PyObject *, PyObject *args)
{
    PyObject *variable, *items;
    unsigned int reps = 1;
    if (!PyArg_ParseTuple(args, "OO!|I", &variable, &PyTuple_Type, &items, &reps))
        return nullptr;
    if (!all_iterators(items)) {
        raise(" At least one segment of the SegmentSignal is not a segment.");
        return nullptr;
    }
    composite *c = composite_new(K_SIGNAL, items);
    if (!c)
        return nullptr;
    // The count is optional, and 0 is treated as one pass, unlike in a loop, where 0 means none.
    c->repetitions = reps ? reps : 1;
    // Any other object, such as None, is accepted and leaves the signal without a target.
    if (is_variable(variable)) {
        Py_INCREF(variable);
        c->target = variable;
    }
    return reinterpret_cast<PyObject *>(c);
}

PyObject *fn_opsignal(PyObject *, PyObject *args)
{
    PyObject *variable, *items;
    int op;
    if (!PyArg_ParseTuple(args, "OiO!", &variable, &op, &PyTuple_Type, &items))
        return nullptr;
    // The type check is strict because opsignal_next casts the items to `composite` and reads
    // their fields directly; a plain iterator would not have that layout.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        PyObject *it = PyTuple_GET_ITEM(items, i);
        if (!is_kind(it, K_SIGNAL) && !is_kind(it, K_OPSIGNAL)) {
            raise(" All referenced objects in the tuple must be SegmentSignals or OperationSignals.");
            return nullptr;
        }
    }
    composite *c = composite_new(K_OPSIGNAL, items);
    if (!c)
        return nullptr;
    c->op = op;
    if (is_variable(variable)) {
        Py_INCREF(variable);
        c->target = variable;
    }
    return reinterpret_cast<PyObject *>(c);
}

PyMethodDef stimuluslib_methods[] = {
    {"Const", fn_const, METH_VARARGS, "ConstSegment --> Returns the generator for the ConstSegment."},
    {"Sine", fn_sine, METH_VARARGS, "SineSegment --> Returns the generator for the SineSegment."},
    {"Operation", fn_operation, METH_VARARGS, "OperationSegment --> Returns the generator for the OperationSegment."},
    {"Saw", fn_saw, METH_VARARGS, "SawSegment --> Returns the generator for the SawSegment."},
    {"Pulse", fn_pulse, METH_VARARGS, "PulseSegment --> Returns the generator for the PulseSegment."},
    {"Loop", fn_loop, METH_VARARGS, "LoopSegment --> Returns the generator for the LoopSegment."},
    {"Ramp", fn_ramp, METH_VARARGS, "RampSegment --> Returns the generator for the RampSegment."},
    {"RampSlope", fn_rampslope, METH_VARARGS, "RampSlopeSegment --> Returns the generator for the RampSlopeSegment."},
    {"Noise", fn_noise, METH_VARARGS, "NoiseSegment --> Returns the generator for the NoiseSegment."},
    {"Idle", fn_idle, METH_VARARGS, "IdleSegment --> Returns the generator for the IdleSegment."},
    {"Exp", fn_exp, METH_VARARGS, "ExpSegment --> Returns the generator for the ExpSegment."},
    {"SignalValue", fn_signalvalue, METH_VARARGS,
     "SignalValueSegment --> Returns the generator for the SignalValueSegment."},
    {"DataFileSegment", fn_datafile, METH_VARARGS, "DataFileSegment --> Returns the generator for the DataFileSegment."},
    {"SegmentSignal", fn_signal, METH_VARARGS, "SegmentSignal --> Returns the generator for the SegmentSignal."},
    {"OperationSignal", fn_opsignal, METH_VARARGS, "OperationSignal --> Returns the generator for the OperationSignal."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Does no error reporting: a null argument leaves the target untouched, and types other than float
// and int store 0.0, so callers rely on their own range tests.
void zkqsx_stimulus_set_value_to_double(PyObject *o, double *target)
{
    if (!o || !target)
        return;
    if (PyFloat_Check(o))
        *target = PyFloat_AS_DOUBLE(o);
    else if (PyInt_Check(o))
        *target = static_cast<double>(PyInt_AS_LONG(o));
    else
        *target = 0.0;
}

void zkqsx_stimulus_set_value_to_int(PyObject *o, int32_t *target)
{
    if (!o || !target)
        return;
    if (PyFloat_Check(o)) {
        // Casting a double outside the target range is undefined in C++, so the value is clamped
        // first: 3.9 becomes 3, 1e10 becomes INT32_MAX and NaN becomes INT32_MIN.
        const double d = PyFloat_AS_DOUBLE(o);
        *target = std::isnan(d) || d <= -2147483648.0 ? INT32_MIN : d >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(d);
    } else if (PyInt_Check(o)) {
        *target = static_cast<int32_t>(PyInt_AS_LONG(o));
    } else {
        *target = 0;
    }
}

void zkqsx_stimuluslib_msg_printf(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    zkqsx_variable_vmsg_printf(level != 0, 0, format, ap);
    va_end(ap);
}

void zkqsx_stimuluslib_signalvalue_stop(PyObject *o) { replay_stop(reinterpret_cast<segment *>(o)); }
void zkqsx_stimuluslib_datafilesegment_stop(PyObject *o) { replay_stop(reinterpret_cast<segment *>(o)); }

// Resets children recursively, so operations and loops nested in each other are covered.
void zkqsx_stimuluslib_operation_segment_reset(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    for (int32_t i = 0; i < c->count; ++i)
        zkqsx_stimuluslib_segment_reset(PyTuple_GET_ITEM(c->items, i));
}

// Puts the position back as well as the children, so a loop stopped in the middle starts again
// with its first item and full repetitions.
void zkqsx_stimuluslib_loop_segment_reset(PyObject *o)
{
    auto *c = reinterpret_cast<composite *>(o);
    c->completed = 0;
    c->index = 0;
    c->current = c->count ? PyTuple_GET_ITEM(c->items, 0) : nullptr;
    for (int32_t i = 0; i < c->count; ++i)
        zkqsx_stimuluslib_segment_reset(PyTuple_GET_ITEM(c->items, i));
}

// Finds the kind by testing the types, so it takes any object. Signals and foreign iterators,
// which the constructors do accept as children, only cause the mismatch message and keep their
// position.
void zkqsx_stimuluslib_segment_reset(PyObject *o)
{
    for (int k : {K_IDLE, K_CONST, K_RAMP, K_RAMPSLOPE, K_SAW, K_SINE, K_EXP, K_PULSE, K_NOISE, K_DATAFILE}) {
        if (is_kind(o, k)) {
            auto *s = reinterpret_cast<segment *>(o);
            s->t = 0.0;
            // The watcher decides the end of the run on its own, so setting `t` back would not be
            // enough.
            if (s->watcher)
                zkqsx_watcherlib_watcher_reset(s->watcher);
            if (k == K_NOISE)
                s->state = static_cast<uint32_t>(s->seed);
            if (k == K_DATAFILE)
                zkqsx_stimuluslib_datafilesegment_stop(o);
            return;
        }
    }
    if (is_kind(o, K_OPERATION))
        zkqsx_stimuluslib_operation_segment_reset(o);
    else if (is_kind(o, K_SIGNALVALUE))
        zkqsx_stimuluslib_signalvalue_stop(o);
    else if (is_kind(o, K_LOOP))
        zkqsx_stimuluslib_loop_segment_reset(o);
    else
        zkqsx_stimuluslib_msg_printf(1, " ---> (0) zkqsx_stimuluslib: SegmentType mismatch in Reset");
}

void initstimuluslib()
{
    PyObject *m = Py_InitModule4("stimuluslib", stimuluslib_methods, "", nullptr, PYTHON_API_VERSION);
    if (!m)
        return;
    // These values are the operation codes that fn_operation accepts and the next functions
    // compare with.
    if (PyModule_AddIntConstant(m, "eMult", 1) != 0 || PyModule_AddIntConstant(m, "eAdd", 0) != 0)
        Py_FatalError("can't add int const");
    g_ppyobStimulusError = PyString_FromString("stimuluslib.error");
    PyDict_SetItemString(PyModule_GetDict(m), "error", g_ppyobStimulusError);
    for (int k = 0; k < KINDS; ++k) {
        PyTypeObject &t = types[k];
        // Static types start with a zero reference count and have to hold one reference before
        // they are readied.
        Py_REFCNT(&t) = 1;
        t.tp_name = type_names[k];
        const bool comp = k == K_LOOP || k == K_OPERATION || k == K_SIGNAL || k == K_OPSIGNAL;
        // The size and the dealloc function have to match the structure that segment_new or
        // composite_new clears and fills for this kind.
        t.tp_basicsize = comp ? sizeof(composite) : sizeof(segment);
        t.tp_dealloc = comp ? composite_dealloc : segment_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        // Each object is its own iterator, so asking for an iterator twice gives the same object
        // with its current position.
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = k == K_SIGNALVALUE ? signalvalue_next
                        : k == K_DATAFILE  ? datafile_next
                        : k == K_LOOP      ? loop_next
                        : k == K_OPERATION ? operation_next
                        : k == K_SIGNAL    ? signal_next
                        : k == K_OPSIGNAL  ? opsignal_next
                                           : segment_next;
    }
    // The order in which the types are readied.
    for (int k : {K_CONST, K_SIGNAL, K_OPSIGNAL, K_SINE, K_IDLE, K_SAW, K_RAMP, K_RAMPSLOPE, K_NOISE, K_OPERATION,
                  K_LOOP, K_SIGNALVALUE, K_DATAFILE, K_PULSE, K_EXP})
        if (PyType_Ready(&types[k]) < 0)
            return;
    if (PyErr_Occurred())
        Py_FatalError("can't initialize module stimuluslib");
}

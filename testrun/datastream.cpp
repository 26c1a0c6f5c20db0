// The datastream module's objects: variable maps, the MatFile and MDFFile
// streams with their buffers and pipe, the packed stream information, and
// the answers to the host's commands 11 and 12.
#include "testrun/datastream.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/mqueue.h"
#include "host/msg.h"
#include "platform/memory.h"
#include "testrun/overrun.h"
#include "testrun/sequence.h"
#include "testrun/variables.h"
#include "testrun/zkqsx_heap.h"

extern "C" {
// Both error classes are created on the first run of initdatastream and kept in these globals, so
// a repeated module initialisation hands out the same class objects.
PyObject *g_ppyobDataStreamError = nullptr;
PyObject *g_ppyobVariableMapError = nullptr;
// Number used in the next stream's name. initdatastream sets it back to 0, and stream_init
// advances it once a stream has its name, even if the pickling after that fails.
int32_t datastream_counter = 0;
PyTypeObject zkqsx_datastream_type{};
PyTypeObject zkqsx_datastream_MDF_type{};
PyTypeObject zkqsx_datastream_variablemap_type{};
PyTypeObject zkqsx_datastream_variablemap_MDF_type{};
}

PyObject *zkqsx_datastream_replay(zkqsx_datastream *ds, PyObject *);  // datastream_replay.cpp
void zkqsx_datastream_detach_iterator(zkqsx_datastream *ds);
void zkqsx_datastream_reset_accepted(zkqsx_datastream *ds);

namespace {

const char module_doc[] =
    " Datastream Module \n                                                "
    "This module provides functions for data replay. \n                                                ";

// The text goes through "%s", so a percent sign in a message is not taken as a format directive.
// Like zkqsx_datastream_raise it returns -1, which lets the init functions write `return
// raise(...)`.
int raise(const char *text) { return zkqsx_datastream_raise("%s", text); }

bool in_import_phase() { return current_sequence && current_sequence->state == sesImporting; }

// Compares the exact type. That is enough because the map types are built without
// Py_TPFLAGS_BASETYPE and so cannot be subclassed from Python.
bool is_map(PyObject *o, bool mdf)
{
    return Py_TYPE(o) == (mdf ? &zkqsx_datastream_variablemap_MDF_type : &zkqsx_datastream_variablemap_type);
}

// Unlike is_map, this accepts subclasses of the two variable types as well.
bool is_variable(PyObject *o)
{
    return PyObject_TypeCheck(o, &zkqsx_variableType) || PyObject_TypeCheck(o, &zkqsx_dynamic_variableType);
}

// ---- variable maps ----

PyObject *map_new(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *m = reinterpret_cast<zkqsx_variablemap *>(type->tp_alloc(type, 0));
    if (!m)
        return nullptr;
    m->variables = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *)));
    if (!m->variables) {
        // Runs map_dealloc with `variables` still null, which is why the loop there tests the
        // pointer before the count.
        Py_DECREF(m);
        return PyErr_NoMemory();
    }
    m->variables[0] = nullptr;
    return reinterpret_cast<PyObject *>(m);
}

void map_dealloc(PyObject *self)
{
    auto *m = reinterpret_cast<zkqsx_variablemap *>(self);
    Py_CLEAR(m->sources);
    Py_CLEAR(m->paths);
    for (int32_t i = 0; m->variables && i < m->variable_count; ++i)
        Py_XDECREF(m->variables[i]);
    PyMem_Free(m->variables);
    Py_CLEAR(m->names);
    Py_TYPE(self)->tp_free(self);
}

// Starts the name list with the map's own name at index 0, ahead of any variable. From then on
// `names` has one entry more than `variables`: variable i belongs to names[i + 1].
int map_set_name(zkqsx_variablemap *m, const char *name)
{
    if (!in_import_phase())
        return raise(" The object must be created during the sequence init phase.");
    PyObject *s = PyString_FromString(name);
    if (!s)
        return -1;
    PyObject *list = PyList_New(1);
    if (!list) {
        Py_DECREF(s);
        return -1;
    }
    // PyList_SET_ITEM takes over the reference to `s`, so `s` must not be released after this
    // line.
    PyList_SET_ITEM(list, 0, s);
    Py_XSETREF(m->names, list);
    m->name_length_sum = static_cast<int32_t>(std::strlen(name));
    m->used = 0;
    return 0;
}

int map_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *keywords[] = {"TimeVectorName", nullptr};
    const char *name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char **>(keywords), &name))
        return -1;
    return map_set_name(reinterpret_cast<zkqsx_variablemap *>(self), name);
}

// Sources and paths start with one entry each, parallel to names[0], so that index i means the
// same channel in all three lists. Either both lists exist after this step or neither does.
int map_mdf_init(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *keywords[] = {"GroupName", "GroupSource", "GroupPath", nullptr};
    const char *name, *source, *path;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "sss", const_cast<char **>(keywords), &name, &source, &path))
        return -1;
    auto *m = reinterpret_cast<zkqsx_variablemap *>(self);
    Py_CLEAR(m->sources);
    Py_CLEAR(m->paths);
    m->sources = Py_BuildValue("[s]", source);
    m->paths = Py_BuildValue("[s]", path);
    if (!m->sources || !m->paths) {
        Py_CLEAR(m->sources);
        Py_CLEAR(m->paths);
        return -1;
    }
    return map_set_name(m, name);
}

// Name and variable go in together or not at all: the host and the replay
// rely on the name list matching the variable array.
int map_add(zkqsx_variablemap *m, const char *name, PyObject *variable)
{
    // The check comes first because a stream derives its packet layout and its pickled name list
    // from the map. A variable added later would fit neither.
    if (m->used)
        return raise(" The variable map must be completed before it is used in the data stream constructor.");
    if (!is_variable(variable)) {
        PyErr_SetString(PyExc_TypeError, " The argument is not of 'variable' or 'dynamicvariable' type.");
        return -1;
    }
    PyObject *s = PyString_FromString(name);
    if (!s)
        return -1;
    // Room for the new pointer and the terminator: with 2 variables stored, 4 slots are requested,
    // namely the two old ones, the new one and the null.
    auto **grown = static_cast<PyObject **>(
        PyMem_Realloc(m->variables, sizeof(PyObject *) * (static_cast<size_t>(m->variable_count) + 2)));
    if (!grown) {
        Py_DECREF(s);
        PyErr_SetString(g_ppyobVariableMapError, " Allocation of memory for variable map failed.\n");
        return -1;
    }
    // Stored at once because the realloc may have moved the block and freed the old one. If the
    // append below fails, the array merely has a spare slot and the count is unchanged.
    m->variables = grown;
    // The append is the last step that can fail. The reference, the array entry and the count
    // follow it, so no failure leaves a name without its variable.
    if (PyList_Append(m->names, s) != 0) {
        Py_DECREF(s);
        return -1;
    }
    Py_DECREF(s);
    Py_INCREF(variable);
    m->variables[m->variable_count++] = variable;
    m->variables[m->variable_count] = nullptr;
    // The running sum feeds the size estimate in pickle_info and saves walking the names there.
    m->name_length_sum += static_cast<int32_t>(std::strlen(name));
    return 0;
}

PyObject *map_add_variable(PyObject *self, PyObject *args)
{
    const char *name;
    PyObject *variable;
    if (!PyArg_ParseTuple(args, "sO", &name, &variable))
        return nullptr;
    if (map_add(reinterpret_cast<zkqsx_variablemap *>(self), name, variable) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Extends sources, paths, names and variables as one step. An omitted source or path becomes an
// empty string rather than a gap, because the lists are matched by index.
PyObject *map_mdf_add_variable(PyObject *self, PyObject *args, PyObject *kw)
{
    static const char *keywords[] = {"ChannelName", "Variable", "ChannelSource", "ChannelPath", nullptr};
    const char *name, *source = "", *path = "";
    PyObject *variable;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "sO|ss", const_cast<char **>(keywords), &name, &variable, &source,
                                     &path))
        return nullptr;
    auto *m = reinterpret_cast<zkqsx_variablemap *>(self);
    // map_add tests this too, but testing here refuses a completed map before sources and paths
    // are touched.
    if (m->used) {
        raise(" The variable map must be completed before it is used in the data stream constructor.");
        return nullptr;
    }
    PyObject *s = PyString_FromString(source);
    PyObject *p = s ? PyString_FromString(path) : nullptr;
    bool ok = p && PyList_Append(m->sources, s) == 0;
    if (ok && PyList_Append(m->paths, p) != 0) {
        // Assigning null to the slice [n - 1, n) deletes the last entry, which takes back the
        // source appended just before.
        PyList_SetSlice(m->sources, PyList_GET_SIZE(m->sources) - 1, PyList_GET_SIZE(m->sources), nullptr);
        ok = false;
    }
    if (ok && map_add(m, name, variable) != 0) {
        // map_add left names and variables as they were, so dropping the last source and the last
        // path brings all the lists back to equal length.
        PyList_SetSlice(m->sources, PyList_GET_SIZE(m->sources) - 1, PyList_GET_SIZE(m->sources), nullptr);
        PyList_SetSlice(m->paths, PyList_GET_SIZE(m->paths) - 1, PyList_GET_SIZE(m->paths), nullptr);
        ok = false;
    }
    // PyList_Append took its own references, so the local ones are released on success and failure
    // alike.
    Py_XDECREF(s);
    Py_XDECREF(p);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

const char add_doc[] = "MapVariable(name, variable) --> Adds a data vector name and a variable object to a map object.";
PyMethodDef map_methods[] = {{"AddVariable", map_add_variable, METH_VARARGS, add_doc}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef map_mdf_methods[] = {{"AddVariable", py_method(map_mdf_add_variable),
                                  METH_VARARGS | METH_KEYWORDS, add_doc},
                                 {nullptr, nullptr, 0, nullptr}};

// ---- streams ----

bool is_mdf_stream(const zkqsx_datastream *ds) { return Py_TYPE(ds) == &zkqsx_datastream_MDF_type; }

// Appends at the tail, so a stream's position in the list follows the order of creation.
// zkqsx_datastream_info finds streams by that position. The link is borrowed: the sequence's list
// holds no Python reference to the stream.
void link_to_owner(zkqsx_datastream *ds, zkqsx_sequence *seq)
{
    ds->owner = seq;
    if (!seq)
        return;
    auto **link = reinterpret_cast<zkqsx_datastream **>(&seq->data_streams);
    while (*link)
        link = &(*link)->next_stream;
    *link = ds;
}

// Splices the stream out of its owner's list; never raises (a stream
// released during an exception must not replace it).
void unlink_from_owner(zkqsx_datastream *ds)
{
    // A stream without an owner returns quietly. That is the normal case after
    // zkqsx_datastream_detach_all, or when the stream was created while no sequence was current.
    zkqsx_sequence *seq = ds->owner;
    ds->owner = nullptr;
    if (!seq) {
        return;
    }
    for (auto **link = reinterpret_cast<zkqsx_datastream **>(&seq->data_streams); *link;
         link = &(*link)->next_stream) {
        if (*link == ds) {
            *link = ds->next_stream;
            ds->next_stream = nullptr;
            return;
        }
    }
    msg_warning_printf(MSG_SM_TESTRUN, 0, " Handle to unlink not found in list, handle = '%p'.",
                       static_cast<void *>(ds));
}

// Links the stream to the current sequence before stream_init has run. The list can therefore hold
// streams whose init failed or has not finished; zkqsx_datastream_info reports those as having no
// information.
PyObject *stream_new(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *ds = reinterpret_cast<zkqsx_datastream *>(type->tp_alloc(type, 0));
    if (!ds)
        return nullptr;
    const bool mdf = type == &zkqsx_datastream_MDF_type;
    ds->buffer_level = 0.3;
    ds->data_type = ZKQSX_DS_FLOAT64;
    ds->element_size = 8;
    // These values double as the defaults for Start and Duration, since stream_init preloads its
    // locals from them. An MDFFile defaults to an unbounded range, a MatFile to NaN for both.
    ds->start = mdf ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    ds->duration = mdf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    link_to_owner(ds, current_sequence);
    return reinterpret_cast<PyObject *>(ds);
}

// Releases whatever stream_init managed to allocate, so init can return from any step without
// cleaning up. PyMem_Free accepts null, which covers buffers that were never allocated.
void stream_dealloc(PyObject *self)
{
    auto *ds = reinterpret_cast<zkqsx_datastream *>(self);
    PyObject *type, *value, *tb;
    // Dropping references below can run other destructors that disturb the error indicator. The
    // pending exception is set aside here and put back once the stream is unlinked.
    PyErr_Fetch(&type, &value, &tb);
    zkqsx_datastream_detach_iterator(ds);
    if (ds->pipe)
        mpipe_destroy(ds->pipe);
    // The descriptor comes from malloc_global, so it goes back through free_global; the buffers
    // below come from PyMem_Malloc.
    free_global(ds->pipe_descriptor);
    PyMem_Free(ds->packet_buffer);
    PyMem_Free(ds->previous_packet);
    PyMem_Free(ds->next_packet);
    PyMem_Free(ds->send_buffer);
    PyMem_Free(ds->accepted_header);
    if (ds->inbound_queue_copy) {
        // Only the area and the struct are freed. `own_buffer` in the struct points at
        // packet_buffer, which has already been freed above.
        PyMem_Free(ds->inbound_queue_copy->area);
        PyMem_Free(ds->inbound_queue_copy);
    }
    Py_CLEAR(ds->info);
    Py_CLEAR(ds->map);
    Py_CLEAR(ds->value_object);
    unlink_from_owner(ds);
    PyErr_Restore(type, value, tb);
    Py_TYPE(self)->tp_free(self);
}

// Looks at the text from the last dot and compares case-sensitively: "run.1.mat" matches ".mat",
// while "run.Mat" matches neither spelling. A name without a dot fails.
bool has_extension(const char *name, const char *a, const char *b)
{
    const char *dot = std::strrchr(name, '.');
    return dot && (std::strcmp(dot, a) == 0 || std::strcmp(dot, b) == 0);
}

}  // namespace

// The protocol-2 pickle of `object` as a new string, or null with an error set.
PyObject *zkqsx_pickle_object(PyObject *object, Py_ssize_t size_hint)
{
    // Checked on entry, before the import and the pickling start. This error keeps its own type so
    // that pickle_info and stream_init can tell an overrun from a failed pickle.
    if (PyTestOverrun_CheckPreemption()) {
        PyErr_SetString(PyExc_TestOverrunError, "Test overrun occurred in interpreter main loop.");
        return nullptr;
    }
    (void)size_hint;  // cStringIO grows on its own; the hint only saves reallocations on the board
    PyObject *pickle = PyImport_ImportModule("pickle");
    if (!pickle) {
        PyErr_SetString(g_ppyobDataStreamError, " Unable to import pickle module.");
        return nullptr;
    }
    PyObject *dumps = PyObject_GetAttrString(pickle, "dumps");
    Py_DECREF(pickle);
    if (!dumps) {
        PyErr_SetString(g_ppyobDataStreamError, " Unable to get 'dump' function.\n");
        return nullptr;
    }
    PyObject *out = PyObject_CallFunction(dumps, const_cast<char *>("Oi"), object, 2);
    Py_DECREF(dumps);
    if (!out || !PyString_Check(out)) {
        Py_XDECREF(out);
        PyErr_SetString(g_ppyobDataStreamError, " PyObject_CallObject returned null. \n");
        return nullptr;
    }
    return out;
}

namespace {

// On an overrun it also drops up to three references, so the caller can return -1 straight away
// and must not touch those objects again. Null arguments are allowed.
int overrun_check(PyObject *a, PyObject *b, PyObject *c)
{
    if (!PyTestOverrun_CheckPreemption())
        return 0;
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(c);
    PyErr_SetString(PyExc_TestOverrunError,
                    " Test overrun occurred during the preparation of data stream information.");
    return -1;
}

// Builds a pair of tuples, general stream data and replay data, pickles it and caches the bytes in
// the stream for zkqsx_datastream_info. The overrun checks between the steps let a long
// preparation stop early.
int pickle_info(zkqsx_datastream *ds)
{
    zkqsx_variablemap *m = ds->map;
    const bool mdf = is_map(reinterpret_cast<PyObject *>(m), true);
    // "N" hands the new PyLong over to the tuple, while "O" adds a reference to an object the map
    // still owns. Position carries the meaning here, so the reader of the pickle depends on this
    // order.
    PyObject *first = Py_BuildValue("(sssNNNNsdd)", ds->stream_name, ds->data_file_name, ds->sequence_file_name,
                                    PyLong_FromUnsignedLong(ds->reserved[0]), PyLong_FromUnsignedLong(ds->reserved[1]),
                                    PyLong_FromUnsignedLong(ds->reserved[2]),
                                    PyLong_FromUnsignedLong(ZKQSX_DS_PIPE_BUFFERS * ds->buffer_size), ds->extra_text,
                                    ds->start, ds->duration);
    PyObject *second = mdf ? Py_BuildValue("(NNOddNOO)", PyLong_FromUnsignedLong(ds->data_type),
                                           PyLong_FromUnsignedLong(ds->downsampling), m->names, zkqsx_step_size,
                                           ds->epsilon, PyLong_FromUnsignedLong(ds->replay_mode), m->sources, m->paths)
                           : Py_BuildValue("(NNOddN)", PyLong_FromUnsignedLong(ds->data_type),
                                           PyLong_FromUnsignedLong(ds->downsampling), m->names, zkqsx_step_size,
                                           ds->epsilon, PyLong_FromUnsignedLong(ds->replay_mode));
    // PyTuple_Pack adds its own references to `first` and `second`, so all three objects have to
    // be released separately on each way out.
    PyObject *pair = first && second ? PyTuple_Pack(2, first, second) : nullptr;
    if (!pair) {
        Py_XDECREF(first);
        Py_XDECREF(second);
        return -1;
    }
    if (overrun_check(first, second, pair) != 0)
        return -1;
    const Py_ssize_t items = mdf ? 8 : 6;
    // Estimate of the pickle's length plus ten percent. For a MatFile map with the names "t" and
    // "a": 2 + 4 + 12 + 20 + 1088 = 1126, and 112 more makes 1238. Sources and paths are not
    // counted.
    Py_ssize_t s = m->name_length_sum + 2 * PyList_GET_SIZE(m->names) + 2 * items + 2 * 10 + 1088;
    s += s / 10;
    if (overrun_check(first, second, pair) != 0)
        return -1;
    PyObject *bytes = zkqsx_pickle_object(pair, s);
    if (!bytes) {
        Py_DECREF(first);
        Py_DECREF(second);
        Py_DECREF(pair);
        if (!PyErr_ExceptionMatches(PyExc_TestOverrunError))
            PyErr_SetString(g_ppyobDataStreamError, " Error while serializing data stream arguments. ");
        return -1;
    }
    Py_XSETREF(ds->info, bytes);
    if (overrun_check(first, second, pair) != 0)
        return -1;
    Py_DECREF(first);
    Py_DECREF(second);
    Py_DECREF(pair);
    // The tuples are already gone at this point, so there is nothing left to hand over for
    // release.
    if (overrun_check(nullptr, nullptr, nullptr) != 0)
        return -1;
    ds->info_length = static_cast<uint32_t>(PyString_GET_SIZE(bytes));
    // Points into the string that `ds->info` owns, so it is valid only as long as that object is
    // kept.
    ds->info_bytes = PyString_AS_STRING(bytes);
    return 0;
}


// Checks the arguments first, then takes the map, sizes and allocates the buffers, and pickles the
// stream information last, when the names and sizes that go into it are settled.
int stream_init(PyObject *self, PyObject *args, PyObject *kw)
{
    auto *ds = reinterpret_cast<zkqsx_datastream *>(self);
    const bool mdf = is_mdf_stream(ds);
    static const char *keywords[] = {"DataStreamName", "VariableMap", "BufferSize", "Epsilon",  "ReplayMode",
                                     "BufferLevel",    "DataType",    "Downsampling", "Start", "Duration", nullptr};
    const char *file = nullptr;
    PyObject *map = nullptr;
    unsigned int buffer_size = 0, mode = RM_STRICT, data_type = ZKQSX_DS_FLOAT64, downsampling = 0;
    // PyArg_ParseTupleAndKeywords leaves omitted optional arguments untouched, so these initial
    // values are the defaults.
    double epsilon = 0.0, level = 0.3, start = ds->start, duration = ds->duration;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "sO|IdIdIIdd", const_cast<char **>(keywords), &file, &map,
                                     &buffer_size, &epsilon, &mode, &level, &data_type, &downsampling, &start,
                                     &duration))
        return -1;
    // The owner was fixed in stream_new. It must still be importing now, so creating the object in
    // time and initialising it later is refused as well.
    if (!ds->owner || ds->owner->state != sesImporting)
        return raise(" The object must be created during the sequence init phase.");
    if (data_type != ZKQSX_DS_FLOAT64)
        return raise(" The data type is not supported.");
    // Written as a negated range so that NaN, for which each comparison is false, is rejected too.
    // The epsilon test below works the same way.
    if (!(level >= 0.1 && level <= 1.0))
        return zkqsx_datastream_raise(
                       " The buffer level (%0.2f) is invalid. The limits of the buffer level are 0.1 and 1.0.", level);
    if (!(epsilon >= 0.0 && epsilon <= 0.25))
        return zkqsx_datastream_raise(
                       " The value '%0.2f' for Epsilon is invalid. The limits for Epsilon are 0.0 and 0.25.", epsilon);
    // The "I" format does no range check, so a negative mode arrives as a large unsigned number
    // and is refused here as well.
    if (mode > RM_BACKWARD)
        return raise(" Unsupported ReplayMode specified. Valid values are 'RM_STRICT' or 'RM_SAMPLED'.");
    const size_t length = std::strlen(file);
    if (length == 0)
        return raise(" The data file name must not be empty.");
    if (length > ZKQSX_DS_TEXT)
        return raise(" The data file name is limited to 256 characters.");
    if (!(mdf ? has_extension(file, ".mf4", ".MF4") : has_extension(file, ".mat", ".MAT"))) {
        PyErr_SetString(PyExc_TypeError, "File type to be streamed is not supported. Only following file types are "
                                         "valid: '.mf4', '.mat'.");
        return -1;
    }
    std::memcpy(ds->data_file_name, file, length + 1);
    // Two tests give two messages: an object that is no map at all fails here, a map of the other
    // file type fails below.
    if (!is_map(map, false) && !is_map(map, true)) {
        PyErr_SetString(PyExc_TypeError, " The argument is not of 'VariableMap' type.");
        return -1;
    }
    if (!is_map(map, mdf)) {
        PyErr_SetString(PyExc_TypeError,
                        "Wrong variable map type used. Use 'CreateVariableMap' for datastream with file type '.mat' "
                        "and 'CreatVariableMapMDF' for datastream with file type '.mf4'.");
        return -1;
    }
    // The buffer sizing divides by the step: a model that never set it has none.
    if (!(zkqsx_step_size > 0.0))
        return raise(" The model step size is not set.");
    ds->buffer_level = level;
    ds->epsilon = epsilon;
    ds->replay_mode = mode;
    ds->data_type = data_type;
    ds->downsampling = downsampling;
    ds->start = start;
    ds->duration = duration;
    Py_INCREF(map);
    Py_XSETREF(ds->map, reinterpret_cast<zkqsx_variablemap *>(map));
    // Freezes the map from here on. The data set size and the pickled names are derived from it
    // below and would no longer match if it grew.
    ds->map->used = 1;
    if (!ds->accepted_header)
        ds->accepted_header = static_cast<uint8_t *>(PyMem_Malloc(ZKQSX_DS_HEADER_SIZE));
    if (!ds->accepted_header)
        return raise(" Not enough memory for data stream buffer.");
    zkqsx_datastream_reset_accepted(ds);
    store_be32(ds->accepted_header + 12, 1);
    store_be32(ds->accepted_header + 16, 0);
    // Needs ds->map and the element size in place, so it cannot move above the assignments.
    const uint32_t set_size = zkqsx_datastream_set_size(ds);
    if (buffer_size == 0) {
        const double n = std::trunc(0.1 / zkqsx_step_size);
        // Enough packets for 0.1 s at one data set per step, at least 10 and at most 1000000. A
        // step of 0.003 gives 33; a step of 0.02 gives 5, which is raised to 10.
        const uint32_t packets = n > 10.0 ? (n < 1e6 ? static_cast<uint32_t>(n) : 1000000u) : 10u;
        buffer_size = packets * (set_size + ZKQSX_DS_HEADER_SIZE);
    }
    // A buffer must hold at least one packet of one data set; a queue must fit
    // the board's 32-bit sizes.
    if (buffer_size < ZKQSX_DS_HEADER_SIZE + set_size || buffer_size > 0x0FFFFFFFu / ZKQSX_DS_COPY_BUFFERS)
        return raise(" Not enough memory for data stream buffer.");
    ds->buffer_size = buffer_size;
    ds->read_offset = 0;
    ds->replay_state = 0;
    ds->remaining_length = 0;
    ds->resume_counter = 0;
    if (ds->pipe)
        return raise(" Could not initialize pipe.");
    // The first tuple in pickle_info reports this same product of ZKQSX_DS_PIPE_BUFFERS and the
    // buffer size, so the two expressions must change together.
    int rc = mpipe_create(1, ZKQSX_DS_SEND_QUEUE, ZKQSX_DS_PIPE_BUFFERS * buffer_size, 0, 0xFFFFFFFFu, 0xFFFFFFFFu,
                          &ds->pipe);
    if (rc == MQUEUE_ERR_NO_MEMORY)
        return raise(" Could not allocate memory to pipe.");
    if (rc != 0 || !ds->pipe)
        return raise(" Could not initialize pipe.");
    // The host reads it: host-visible memory.
    ds->pipe_descriptor = static_cast<uint8_t *>(malloc_global(sizeof(mpipe_description)));
    if (!ds->pipe_descriptor)
        return raise(" Not enough memory for data stream buffer.");
    mpipe_save_address(ds->pipe, ds->pipe_descriptor);
    ds->packet_buffer = static_cast<uint8_t *>(PyMem_Malloc(buffer_size));
    ds->previous_packet = static_cast<uint8_t *>(PyMem_Malloc(buffer_size));
    ds->next_packet = static_cast<uint8_t *>(PyMem_Malloc(buffer_size));
    ds->send_buffer = static_cast<uint8_t *>(PyMem_Malloc(ZKQSX_DS_SEND_BUFFER));
    auto *copy = static_cast<zkqsx_inbound_queue_copy *>(PyMem_Malloc(sizeof(zkqsx_inbound_queue_copy)));
    // Stored before the null test so that stream_dealloc can reach the block whichever later step
    // fails.
    ds->inbound_queue_copy = copy;
    if (copy) {
        *copy = {};
        copy->area_size = ZKQSX_DS_COPY_BUFFERS * buffer_size;
        copy->area = static_cast<uint8_t *>(PyMem_Malloc(copy->area_size));
    }
    // One test covers all the allocations. Those that succeeded are already stored in the stream
    // and are freed by stream_dealloc.
    if (!ds->packet_buffer || !ds->previous_packet || !ds->next_packet || !ds->send_buffer || !copy || !copy->area)
        return raise(" Not enough memory for data stream buffer.");
    std::memset(ds->packet_buffer, 0, buffer_size);
    std::memset(ds->previous_packet, 0, buffer_size);
    std::memset(ds->next_packet, 0, buffer_size);
    std::memset(ds->send_buffer, 0, ZKQSX_DS_SEND_BUFFER);
    copy->own_buffer = ds->packet_buffer;
    copy->position = copy->area;
    copy->packet_count = -1;
    // Number of whole packets of one data set that fit the area. As buffer_size holds at least one
    // such packet, the result is at least ZKQSX_DS_COPY_BUFFERS.
    copy->capacity = static_cast<int32_t>(copy->area_size / (ZKQSX_DS_HEADER_SIZE + set_size));
    copy->source = 0;
    copy->identifier = 0;
    // The first stream after module initialisation becomes "DataStream_0". The name must be set
    // before pickle_info, which packs it.
    std::snprintf(ds->stream_name, sizeof ds->stream_name, "DataStream_%d", static_cast<int>(datastream_counter));
    std::snprintf(ds->sequence_file_name, sizeof ds->sequence_file_name, "%s", ds->owner->file_name);
    ++datastream_counter;
    if (pickle_info(ds) != 0) {
        // An overrun passes through with its own exception type; other failures are replaced by a
        // DataStreamError.
        if (PyErr_ExceptionMatches(PyExc_TestOverrunError))
            return -1;
        return raise(" Could not pickle data for ZKRPC_RSM_GET_DATA_STREAM_INFO.");
    }
    if (!ds->value_object)
        ds->value_object = PyFloat_FromDouble(0.0);
    if (!ds->value_object)
        return -1;
    ds->in_use = 0;
    return 0;
}

PyMethodDef stream_methods[] = {{"Replay", py_method(zkqsx_datastream_replay), METH_NOARGS,
                                 "Replay() --> Starts the data stream replay."},
                                {nullptr, nullptr, 0, nullptr}};

// The slots must be filled before PyType_Ready, which builds the type's dictionary from tp_methods
// and inherits the slots that are still empty.
bool ready_type(PyTypeObject &t, const char *name, size_t size, PyMethodDef *methods, newfunc make, initproc init,
                destructor dealloc)
{
    zkqsx_datastream_type_base(t, name, size, dealloc);
    t.tp_methods = methods;
    t.tp_new = make;
    t.tp_init = init;
    return PyType_Ready(&t) == 0;
}

}  // namespace

bool zkqsx_datastream_ready_iterator_type();  // datastream_replay.cpp

// Formats into a fixed buffer, so text beyond 511 characters is cut off. The result is -1 in all
// cases, the failure value of a Python init function.
int zkqsx_datastream_raise(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PyErr_SetString(g_ppyobDataStreamError, text);
    return -1;
}

void zkqsx_datastream_type_base(PyTypeObject &t, const char *name, size_t size, destructor dealloc)
{
    // Clears the type and gives it one reference, as a static type needs. The metatype stays null
    // and PyType_Ready fills it in from the base. Py_TPFLAGS_DEFAULT alone means no subclassing
    // and no cyclic garbage collection.
    t = PyTypeObject{};
    Py_REFCNT(&t) = 1;
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = dealloc;
}

// Bytes of one data set: one element per variable plus one more, matching the map's name list with
// its extra first entry. Three variables of 8 bytes give (3 + 1) * 8 = 32. Without a map it is one
// element.
uint32_t zkqsx_datastream_set_size(const zkqsx_datastream *ds)
{
    const int32_t n = ds->map ? ds->map->variable_count : 0;
    return static_cast<uint32_t>(n + 1) * ds->element_size;
}

void initdatastream()
{
    // Stops at the first type that cannot be readied and returns with that Python error still set,
    // before the module exists.
    if (!ready_type(zkqsx_datastream_type, "datastream.MatFile", sizeof(zkqsx_datastream), stream_methods, stream_new,
                    stream_init, stream_dealloc) ||
        !ready_type(zkqsx_datastream_MDF_type, "datastream.MDFFile", sizeof(zkqsx_datastream), stream_methods,
                    stream_new, stream_init, stream_dealloc) ||
        !ready_type(zkqsx_datastream_variablemap_type, "datastream.CreateVariableMap", sizeof(zkqsx_variablemap),
                    map_methods, map_new, map_init, map_dealloc) ||
        !ready_type(zkqsx_datastream_variablemap_MDF_type, "datastream.CreateVariableMapMDF",
                    sizeof(zkqsx_variablemap), map_mdf_methods, map_new, map_mdf_init, map_dealloc) ||
        !zkqsx_datastream_ready_iterator_type())
        return;
    PyObject *m = Py_InitModule3("datastream", nullptr, module_doc);
    if (!m)
        return;
    PyModule_AddObject(m, "MatFile", reinterpret_cast<PyObject *>(&zkqsx_datastream_type));
    PyModule_AddObject(m, "MDFFile", reinterpret_cast<PyObject *>(&zkqsx_datastream_MDF_type));
    PyModule_AddObject(m, "CreateVariableMap", reinterpret_cast<PyObject *>(&zkqsx_datastream_variablemap_type));
    PyModule_AddObject(m, "CreateVariableMapMDF",
                       reinterpret_cast<PyObject *>(&zkqsx_datastream_variablemap_MDF_type));
    // PyModule_AddObject takes over a reference. The types are static storage, so each gets one
    // more to keep its count from falling to zero when the module lets go.
    for (PyTypeObject *t : {&zkqsx_datastream_type, &zkqsx_datastream_MDF_type, &zkqsx_datastream_variablemap_type,
                            &zkqsx_datastream_variablemap_MDF_type})
        Py_INCREF(t);
    if (!g_ppyobDataStreamError)
        g_ppyobDataStreamError = zkqsx_new_error("datastream.DataStreamError", nullptr, nullptr);
    if (g_ppyobDataStreamError) {
        // The module takes this reference; the global keeps its own, so raising still works if the
        // attribute is deleted from the module.
        Py_INCREF(g_ppyobDataStreamError);
        PyModule_AddObject(m, "DataStreamError", g_ppyobDataStreamError);
    }
    if (!g_ppyobVariableMapError)
        g_ppyobVariableMapError =
            zkqsx_new_error("datastream.VariableMapError", nullptr, nullptr);
    if (g_ppyobVariableMapError) {
        Py_INCREF(g_ppyobVariableMapError);
        PyModule_AddObject(m, "VariableMapError", g_ppyobVariableMapError);
    }
    PyModule_AddIntConstant(m, "RM_STRICT", RM_STRICT);
    PyModule_AddIntConstant(m, "RM_SAMPLED", RM_SAMPLED);
    PyModule_AddIntConstant(m, "RM_LINEAR", RM_LINEAR);
    PyModule_AddIntConstant(m, "RM_BACKWARD", RM_BACKWARD);
    PyModule_AddIntConstant(m, "FLOAT64", ZKQSX_DS_FLOAT64);
    datastream_counter = 0;
    // Catches an error left by the steps above whose results are not tested one by one.
    // Py_FatalError does not return.
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError(" Cannot initialize module 'datastream'.");
    }
}

// Cuts the streams loose without destroying them, since Python references may keep them alive
// longer than the sequence. With the owner null, their later release does not touch the sequence's
// list, and stream_init refuses them.
void zkqsx_datastream_detach_all(zkqsx_sequence *seq)
{
    auto *ds = static_cast<zkqsx_datastream *>(seq->data_streams);
    seq->data_streams = nullptr;
    while (ds) {
        // Read before next_stream is cleared, otherwise the walk would end after the first stream.
        zkqsx_datastream *next = ds->next_stream;
        ds->next_stream = nullptr;
        ds->owner = nullptr;
        ds = next;
    }
}

// Gives up once it passes ZKQSX_DS_MAX_STREAMS, which also ends the walk if the list is damaged
// and runs in a circle. `count` is written only on success.
int zkqsx_datastream_count(const zkqsx_sequence *seq, int32_t *count)
{
    int32_t n = 0;
    for (auto *ds = static_cast<const zkqsx_datastream *>(seq->data_streams); ds; ds = ds->next_stream)
        if (++n > static_cast<int32_t>(ZKQSX_DS_MAX_STREAMS))
            return ZKQSX_DS_ERR_COUNT;
    *count = n;
    return 0;
}

// The outputs are zeroed first, so a failure before a match leaves them null and 0. On success
// `bytes` is borrowed from the stream and lasts only as long as its `info`. The descriptor is
// passed on as a board address.
int zkqsx_datastream_info(const zkqsx_sequence *seq, int32_t index, const char **bytes, uint32_t *length,
                          uint32_t *descriptor)
{
    *bytes = nullptr;
    *length = 0;
    *descriptor = 0;
    auto *ds = static_cast<const zkqsx_datastream *>(seq->data_streams);
    if (!ds)
        return ZKQSX_DS_ERR_NO_STREAM;
    for (int32_t i = 0; ds; ds = ds->next_stream, ++i) {
        if (i > static_cast<int32_t>(ZKQSX_DS_MAX_STREAMS))
            return ZKQSX_DS_ERR_COUNT;
        if (i == index) {
            *bytes = ds->info_bytes;
            *length = ds->info_length;
            *descriptor = ds->pipe_descriptor ? board::addr(ds->pipe_descriptor) : 0;
            return ds->info_length ? 0 : ZKQSX_DS_ERR_NO_INFO;
        }
    }
    // Reached when the list ends before the index; a negative index matches no stream and ends
    // here too.
    return ZKQSX_DS_ERR_INDEX;
}

// The `datastream` module: recorded data that the host streams from a MAT or
// MDF file through one pipe per stream, replayed into model variables one
// data set per sample.
//
// Packet (one entry of the host-to-target queue, big-endian):
//   iCmd (-1 host text, 3/4 last packet), iCounter, iPaketSize, word, iIdentifier,
//   then iPaketSize bytes: data sets of (1 + variables) doubles, time stamp first.
// Message to the host (8 bytes): start/resume/stop word, identifier.
#pragma once

#include "testrun/pyport.h"

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

struct mpipe;
struct zkqsx_sequence;

enum : uint32_t {
    ZKQSX_DS_HEADER_SIZE = 20,
    ZKQSX_DS_MESSAGE_SIZE = 8,
    ZKQSX_DS_SEND_QUEUE = 192,
    ZKQSX_DS_SEND_BUFFER = 128,
    ZKQSX_DS_TEXT = 256,
    ZKQSX_DS_COPY_BUFFERS = 9,
    ZKQSX_DS_PIPE_BUFFERS = 8,
    ZKQSX_DS_FLOAT64 = 4,
    ZKQSX_DS_MAX_STREAMS = 1000,
};

enum : int32_t {
    ZKQSX_DS_ERR_INDEX = -8213,
    ZKQSX_DS_ERR_NO_INFO = -8214,
    ZKQSX_DS_ERR_NO_SEQUENCE = -8216,
    ZKQSX_DS_ERR_NO_STREAM = -8217,
    ZKQSX_DS_ERR_COUNT = -8218,
};

enum zkqsx_replay_mode : uint32_t { RM_STRICT = 0, RM_SAMPLED = 1, RM_LINEAR = 2, RM_BACKWARD = 3 };

// Header of a packet as it lies in the pipe.
struct zkqsx_ds_packet_header {
    be32 iCmd;
    be32 iCounter;
    be32 iPaketSize;
    be32 reserved;
    be32 iIdentifier;
};
static_assert(sizeof(zkqsx_ds_packet_header) == ZKQSX_DS_HEADER_SIZE);
static_assert(offsetof(zkqsx_ds_packet_header, iIdentifier) == 16);

// The first packets of a transmission, kept for repeated replays.
struct zkqsx_inbound_queue_copy {
    uint8_t *area;
    uint8_t *own_buffer;
    uint8_t *position;
    int32_t packet_count;
    int32_t capacity;
    uint32_t source;  // 0 pipe, 1 copy then a new transmission, 2 copy then the old one
    int32_t identifier;
    uint32_t area_size;
};

struct zkqsx_variablemap {
    PyObject_HEAD
    int32_t variable_count;
    PyObject **variables;  // variable_count + 1, null-terminated
    PyObject *names;
    int32_t name_length_sum;
    uint32_t used;
    PyObject *sources;  // MDF only
    PyObject *paths;
};

struct zkqsx_replayiter;

struct zkqsx_datastream {
    PyObject_HEAD
    uint32_t data_type;
    mpipe *pipe;
    uint8_t *pipe_descriptor;  // 12 bytes, board memory
    uint32_t downsampling;
    uint32_t reserved[3];
    char stream_name[ZKQSX_DS_TEXT];
    char data_file_name[ZKQSX_DS_TEXT + 1];
    char sequence_file_name[ZKQSX_DS_TEXT];
    double epsilon;
    uint32_t replay_mode;
    char extra_text[ZKQSX_DS_TEXT];
    double start;
    double duration;
    zkqsx_variablemap *map;
    zkqsx_replayiter *iterator;
    uint8_t replay_state;
    int32_t remaining_length;
    uint8_t *packet_buffer;
    uint8_t *send_buffer;
    uint32_t buffer_size;
    double buffer_level;
    uint32_t element_size;
    uint8_t *previous_packet;
    uint8_t *next_packet;
    int32_t previous_length;
    int32_t next_length;
    int32_t resume_counter;
    zkqsx_datastream *next_stream;
    uint32_t info_length;
    const char *info_bytes;
    PyObject *info;
    uint32_t read_offset;
    uint8_t *accepted_header;  // 20 bytes
    zkqsx_inbound_queue_copy *inbound_queue_copy;
    PyObject *value_object;
    uint8_t in_use;
    zkqsx_sequence *owner;
    int32_t end_seen;
};

struct zkqsx_replayiter {
    PyObject_HEAD
    zkqsx_datastream *stream;
    int32_t applied;
    double origin;
    double time_stamp;
    double previous_call_time;
    int32_t finished;
};

extern "C" {
extern PyTypeObject zkqsx_datastream_type;
extern PyTypeObject zkqsx_datastream_MDF_type;
extern PyTypeObject zkqsx_datastream_variablemap_type;
extern PyTypeObject zkqsx_datastream_variablemap_MDF_type;
extern PyTypeObject zkqsx_datastream_replayiterator_type;
extern PyObject *g_ppyobDataStreamError;
extern PyObject *g_ppyobVariableMapError;
extern int32_t datastream_counter;
extern int32_t zkqsx_debug_output;

void initdatastream();
// Initial filling of every stream of the sequence: 0, or -1 with an error set.
int zkqsx_datastream_fill_pipe(zkqsx_sequence *seq);
}

// The start commands' filling: 0 (also without streams), or -8215 with the
// exception captured for the sequence (the warning names it after `label`).
int zkqsx_datastream_start_fill(zkqsx_sequence *seq, const char *label);

// Shared by the module's files: a DataStreamError with a printf text (-1),
// and a type of the module with the fields all of them set.
int zkqsx_datastream_raise(const char *format, ...) __attribute__((format(printf, 1, 2)));
void zkqsx_datastream_type_base(PyTypeObject &t, const char *name, size_t size, destructor dealloc);

// The stream's data set: time stamp plus one double per mapped variable.
uint32_t zkqsx_datastream_set_size(const zkqsx_datastream *ds);
// The receive operation of the replay (mode-aware); new remaining length.
int32_t zkqsx_datastream_receive_message(zkqsx_datastream *ds, int service);
// Unlinks every stream of a sequence whose record goes away; the streams
// stay alive for whoever still holds them, without an owner.
void zkqsx_datastream_detach_all(zkqsx_sequence *seq);

// Host commands 11 and 12. Count: 0 with *count, or ZKQSX_DS_ERR_COUNT.
int zkqsx_datastream_count(const zkqsx_sequence *seq, int32_t *count);
// Stream `index`: 0 (or -8214 without information) with the information and
// the pipe descriptor's board address; -8213 past the last; -8217 none at
// all; -8218 a list too long.
int zkqsx_datastream_info(const zkqsx_sequence *seq, int32_t index, const char **bytes, uint32_t *length,
                          uint32_t *descriptor);

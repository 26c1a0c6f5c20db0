// Data stream transfer and replay: the receive step, the header check, the
// messages to the host, the initial filling before a start, and the replay
// iterator with the inbound queue copy and the linear interpolation.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/stdsvc.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/module_ids.h"
#include "host/mqueue.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "testrun/datastream.h"
#include "testrun/overrun.h"
#include "testrun/pyport.h"
#include "testrun/reslock.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/variables.h"

extern "C" {
// When nonzero, a counter mismatch in the header check also prints both headers and the state of
// the copy.
int32_t zkqsx_debug_output = 0;
PyTypeObject zkqsx_datastream_replayiterator_type{};
}

namespace {

// Each wait of the filling measures this bound from its own start, so a stream may use it once for
// its first packet and once more for its buffer level.
constexpr double FILL_TIMEOUT = 20.0;
// A pipe whose fill stops growing for this long counts as filled, so a recording too short to
// reach the buffer level does not run into the timeout.
constexpr double FILL_QUIET = 1.0;

int32_t cmd(const uint8_t *p) { return static_cast<int32_t>(load_be32(p)); }
int32_t counter(const uint8_t *p) { return static_cast<int32_t>(load_be32(p + 4)); }
uint32_t paket_size(const uint8_t *p) { return load_be32(p + 8); }
int32_t identifier(const uint8_t *p) { return static_cast<int32_t>(load_be32(p + 16)); }
double f64(const uint8_t *p) { return std::bit_cast<double>(load_be64(p)); }
void put_f64(uint8_t *p, double v) { store_be64(p, std::bit_cast<uint64_t>(v)); }
// Both words end the replay, but the linear mode's look-ahead tests for 3 alone.
bool last_packet(const uint8_t *p) { return cmd(p) == 3 || cmd(p) == 4; }

double now() { return zkqsx_current_time ? *zkqsx_current_time : 0.0; }

int raise(const char *text) { return zkqsx_datastream_raise("%s", text); }

template <typename... A> int raise_f(const char *format, A... args) { return zkqsx_datastream_raise(format, args...); }

void no_data(zkqsx_datastream *ds)
{
    raise_f(" No data in receive buffer of data stream '%s'. Possible reasons: \n    - No connection to host. \n    - "
            "The host PC is too busy to deliver the data in time. \n    - The application's background task has not "
            "enough computing time.\n",
            ds->stream_name);
}

void background_services()
{
    master_cmd_server();
    hsvc_service_flag_set(0);
    hsvc_service_interpreter(0, nullptr);
    hblib_rate_limited_background_services();
}

// One entry of the host-to-target queue.
int receive_step(zkqsx_datastream *ds, uint8_t *buffer, int service)
{
    if (service == 0)
        background_services();
    return mpipe_receive(ds->pipe, buffer, ds->buffer_size);
}

// Raised in the sequence's own thread state, under the runtime lock.
void raise_in_sequence(zkqsx_sequence *seq, const char *text)
{
    msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", text);
    qsx_section lock(QSX_RES_SEQUENCE_STATE);
    PyThreadState *saved = seq->thread_state ? PyThreadState_Swap(seq->thread_state) : nullptr;
    PyErr_SetString(g_ppyobDataStreamError, text);
    if (seq->thread_state)
        PyThreadState_Swap(saved);
}

}  // namespace

extern "C" void zkqsx_datastream_sleep()
{
    // The board's time runs on while the background waits.
    board::cpu_idle(board::time_rate() / 1000);
}

// `since`: the filling's start on the host's clock. It waits for the host's
// streamer, so its bound is the host's time on every board clock (--fast
// ran the 20 s in a fifth of a second of the wall).
int zkqsx_datastream_check_init_timeout(zkqsx_sequence *seq, double since)
{
    if (zkqsx_host_clock_passed(since, FILL_TIMEOUT)) {
        raise_in_sequence(seq, " Could not fill the data streaming buffer (timeout). ");
        return -1;
    }
    zkqsx_datastream_sleep();
    return 0;
}

void zkqsx_datastream_reset_accepted(zkqsx_datastream *ds)
{
    store_be32(ds->accepted_header, 0);
    // The header check expects the stored counter plus one, so -1 makes packet 0 the next valid
    // one. The identifier at offset 16 is left as it was.
    store_be32(ds->accepted_header + 4, static_cast<uint32_t>(-1));
    store_be32(ds->accepted_header + 8, 0);
}

// The packet in the packet buffer, `length` bytes as received. Sizes come
// from the host: they are checked before any data set is read.
int zkqsx_datastream_replayiter_checkheader(zkqsx_datastream *ds, int32_t length)
{
    const uint8_t *p = ds->packet_buffer;
    if (length < static_cast<int32_t>(ZKQSX_DS_HEADER_SIZE) || static_cast<uint32_t>(length) > ds->buffer_size)
        return raise_f(" Invalid packet length (%d) in data stream '%s'.", static_cast<int>(length), ds->stream_name);
    const uint32_t payload = static_cast<uint32_t>(length) - ZKQSX_DS_HEADER_SIZE;
    if (cmd(p) == -1) {
        const char *text = reinterpret_cast<const char *>(p + ZKQSX_DS_HEADER_SIZE);
        // The text may fill the payload without a terminator, so the search is bounded. At most
        // 255 characters plus the 26 of the frame and the terminator fit into the 320 bytes.
        const int n = static_cast<int>(strnlen(text, std::min<uint32_t>(payload, 255)));
        char message[320];
        std::snprintf(message, sizeof message, " Message from host PC: '%.*s'.", n, text);
        msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", message);
        return raise(message);
    }
    const uint32_t set = zkqsx_datastream_set_size(ds);
    // The payload must be a whole number of data sets. With three variables a set is 8 * (1 + 3) =
    // 32 bytes, so 96 bytes are three sets. The linear mode takes exactly one set per packet,
    // because it interpolates between two packets.
    if (paket_size(p) != payload || payload == 0 || payload % set != 0 ||
        (ds->replay_mode == RM_LINEAR && payload != set))
        return raise_f(" Invalid packet size (%u) in data stream '%s'.", static_cast<unsigned>(paket_size(p)),
                       ds->stream_name);
    const int32_t expected = counter(ds->accepted_header) + 1;
    if (counter(p) != expected) {
        if (zkqsx_debug_output) {
            const uint8_t *a = ds->accepted_header;
            msg_warning_printf(MSG_SM_TESTRUN, 0, "src:    iCmd: %d, iCounter: %d, iPaketSize: %d, iIdentifier: %d",
                               cmd(p), counter(p), static_cast<int>(paket_size(p)), identifier(p));
            msg_warning_printf(MSG_SM_TESTRUN, 0, "stored: iCmd: %d, iCounter: %d, iPaketSize: %d, iIdentifier: %d",
                               cmd(a), counter(a), static_cast<int>(paket_size(a)), identifier(a));
            msg_warning_printf(MSG_SM_TESTRUN, 0, "datastream->inbound_queue_copy->identifier: %d",
                               ds->inbound_queue_copy->identifier);
            msg_warning_printf(MSG_SM_TESTRUN, 0, "%s: Expected counter: %d, delivered: %d", ds->stream_name, expected,
                               counter(p));
            msg_warning_printf(MSG_SM_TESTRUN, 0, "%s: Stored nr of data sets: %d", ds->stream_name,
                               ds->inbound_queue_copy->packet_count);
        }
        const char *text = " Inconsistent data stream, counter failed. Maybe data packets are lost.";
        msg_warning_printf(MSG_SM_TESTRUN, 0, "%s", text);
        return raise(text);
    }
    // The replay later takes the packet's size, end mark and identifier from this copy, since
    // packet_buffer may point elsewhere by then.
    std::memcpy(ds->accepted_header, p, ZKQSX_DS_HEADER_SIZE);
    return 0;
}

// Sends one word and an identifier: -1 stops, -2 goes on with the old transmission, and 0 or more
// is the packet counter to start or resume from. A word equal to the capacity passes, since in
// linear mode the look-ahead can be one packet past the last copied one.
int zkqsx_datastream_report_to_host(zkqsx_datastream *ds, int32_t word, int32_t ident)
{
    if (word > ds->inbound_queue_copy->capacity || word < -2)
        return raise(" Fatal error in calculation for repetition of data streaming. ");
    store_be32(ds->send_buffer, static_cast<uint32_t>(word));
    store_be32(ds->send_buffer + 4, static_cast<uint32_t>(ident));
    if (mpipe_send(ds->pipe, ds->send_buffer, ZKQSX_DS_MESSAGE_SIZE) < 0)
        return raise(" Could not send the data streaming stop command. ");
    return 0;
}

namespace {

double step() { return zkqsx_step_size; }

// The origin moved by the gap rule (seen from the receive operation only).
double shifted_origin(const zkqsx_replayiter *it, double T)
{
    double origin = it->origin;
    if (now() > it->previous_call_time + step() + T)
        origin += (now() - it->previous_call_time) + step();
    return origin;
}

// With a step of 0.001 and an epsilon of 0.5 this gives 0.0005001, so epsilon is a fraction of the
// step and not a time.
double tolerance(const zkqsx_datastream *ds) { return step() * (0.0001 + ds->epsilon); }

// A packet of the linear mode may be read only when it holds its one data set.
bool whole(const zkqsx_datastream *ds, const uint8_t *p, int32_t length)
{
    return length >= static_cast<int32_t>(ZKQSX_DS_HEADER_SIZE + zkqsx_datastream_set_size(ds)) &&
           static_cast<uint32_t>(length) <= ds->buffer_size && cmd(p) != -1;
}

// Builds in packet_buffer a packet for the current sample from the two packets around it. Without
// a valid previous packet the buffer stays untouched; without a valid next one the previous values
// are held.
void interpolate(zkqsx_datastream *ds)
{
    uint8_t *b = ds->packet_buffer;
    const uint8_t *P = ds->previous_packet, *N = ds->next_packet;
    const bool have_next = whole(ds, N, ds->next_length);
    if (!whole(ds, P, ds->previous_length))
        return;
    std::memcpy(b, P, 4);
    // The counter at offset 4 is skipped on purpose. In linear mode it numbers the samples and not
    // the host's packets, so the header check still sees an unbroken sequence when several samples
    // fall between two packets or some packets are passed over.
    std::memcpy(b + 8, P + 8, 12);
    const double tP = f64(P + ZKQSX_DS_HEADER_SIZE);
    const double tN = have_next ? f64(N + ZKQSX_DS_HEADER_SIZE) : tP;
    double t;
    if (zkqsx_replayiter *it = ds->iterator) {
        const double origin = shifted_origin(it, tolerance(ds));
        // Ends the replay at the last sample before the final packet when that packet lies between
        // two samples. With a step of 0.001 and a final stamp of 0.0105, the sample at 0.010 is
        // 0.0005 away and gets the end mark, while the one at 0.009 does not.
        if (have_next && cmd(N) == 3 && std::fabs(now() - origin - tN) <= step() * 0.9999)
            store_be32(b, 3);
        t = now() - origin;
        // The stamp is the current time relative to the origin, so replay_next finds this data set
        // due at once.
        put_f64(b + ZKQSX_DS_HEADER_SIZE, t);
        store_be32(b + 4, static_cast<uint32_t>(counter(b) + 1));
        // At a recorded time the data set is taken over unchanged, which also covers the variables
        // that the loop below does not interpolate.
        if (std::fabs(t - tP) <= step() * 0.0001) {
            std::memcpy(b + ZKQSX_DS_HEADER_SIZE, P + ZKQSX_DS_HEADER_SIZE, ds->buffer_size - ZKQSX_DS_HEADER_SIZE);
            ds->remaining_length = ds->previous_length;
            return;
        }
    } else {
        // Before the replay starts, the first stamp is moved up to the model's step grid. With a
        // step of 0.5 and a stamp of 1.2, trunc(2.4) + 1 = 3 gives 1.5; a negative stamp becomes
        // 0. The counter is not raised here, so the packet remains number 0.
        if (tP <= 0.0)
            t = 0.0;
        else if (std::fmod(tP, step()) > step() * 0.0001)
            t = (std::trunc(tP / step()) + 1.0) * step();
        else
            t = tP;
        put_f64(b + ZKQSX_DS_HEADER_SIZE, t);
    }
    // Two packets at one time stamp give the earlier values, not a division by zero.
    const double span = tN - tP;
    for (int32_t i = 0; i < ds->map->variable_count && ds->data_type == ZKQSX_DS_FLOAT64; ++i) {
        const uint32_t code = reinterpret_cast<zkqsx_variable_object *>(ds->map->variables[i])->dataType;
        // Slots of other data types keep the value already in packet_buffer, so such variables are
        // held instead of interpolated.
        if (code != 4 && code != 5)
            continue;
        const uint32_t at = ZKQSX_DS_HEADER_SIZE + 8 * (static_cast<uint32_t>(i) + 1);
        const double p = f64(P + at);
        // For example, values 10 at time 1 and 20 at time 3 give 10 / 2 * 0.5 + 10 = 12.5 at time
        // 1.5.
        const double v = have_next && span != 0.0 && std::isfinite(span) ? (f64(N + at) - p) / span * (t - tP) + p : p;
        put_f64(b + at, v);
    }
}

}  // namespace

void zkqsx_datastream_interpolate_message(zkqsx_datastream *ds) { interpolate(ds); }

// Outside the linear mode this is a plain read into packet_buffer. In linear mode it moves the
// pair previous_packet and next_packet along until it encloses the current time, then
// interpolates. Besides the returned length, the caller must test for a pending Python error.
int32_t zkqsx_datastream_receive_message(zkqsx_datastream *ds, int service)
{
    zkqsx_inbound_queue_copy *copy = ds->inbound_queue_copy;
    if (ds->replay_mode != RM_LINEAR)
        return receive_step(ds, ds->packet_buffer, service);
    // While the copy is being replayed after a new request, the pipe may still hold packets of the
    // old transmission. One packet per call is read and overwritten until the look-ahead holds the
    // resume packet with the new identifier.
    if (copy->source == 1 &&
        (counter(ds->next_packet) != ds->resume_counter || identifier(ds->next_packet) != copy->identifier)) {
        ds->next_length = receive_step(ds, ds->next_packet, service);
        return ds->remaining_length;
    }
    if (copy->source != 0)
        return ds->remaining_length;
    // Without an iterator this is the initial filling: the packet already received becomes the
    // earlier one of the pair. If it was the last, nothing more is read, and the negative length
    // makes the look-ahead count as absent.
    if (!ds->iterator) {
        std::memcpy(ds->previous_packet, ds->packet_buffer, ds->buffer_size);
        ds->previous_length = ds->remaining_length;
        ds->next_length = ds->end_seen ? MQUEUE_ERR_EMPTY_OR_FULL : receive_step(ds, ds->next_packet, service);
    } else {
        const double origin = shifted_origin(ds->iterator, tolerance(ds));
        // Several packets may be passed in one sample when the recording is denser than the model
        // step; the last one reached becomes the start of the interpolation.
        while (whole(ds, ds->next_packet, ds->next_length) &&
               now() >= origin + f64(ds->next_packet + ZKQSX_DS_HEADER_SIZE) - step() * 0.0001) {
            std::memcpy(ds->previous_packet, ds->next_packet, ds->buffer_size);
            ds->previous_length = ds->remaining_length = ds->next_length;
            // No packet follows the final one, so another read would report missing data.
            if (cmd(ds->previous_packet) == 3)
                break;
            ds->next_length = receive_step(ds, ds->next_packet, service);
            if (ds->next_length <= 0) {
no_data(ds);
                return 0;
            }
        }
        if (ds->next_length > 0 && cmd(ds->next_packet) == -1 && cmd(ds->previous_packet) != 3) {
            // A host text in the look-ahead reaches the header check at once.
            std::memcpy(ds->previous_packet, ds->next_packet, ds->buffer_size);
            ds->previous_length = ds->next_length;
        }
    }
    // A host text must reach the header check as received; interpolating would read its characters
    // as doubles.
    if (cmd(ds->previous_packet) == -1)
        std::memcpy(ds->packet_buffer, ds->previous_packet, ds->buffer_size);
    else
        interpolate(ds);
    ds->remaining_length = ds->previous_length;
    return ds->remaining_length;
}

// ---- initial filling ----

int zkqsx_datastream_wait_buffer_filling(zkqsx_sequence *seq, zkqsx_datastream *ds)
{
    mpipe_properties props{};
    mpipe_get_properties(ds->pipe, &props);
    const double since = zkqsx_host_clock_read();
    double quiet_since = since;
    int32_t used_before = props.receive.used;
    while (!(props.receive.ratio > ds->buffer_level)) {
        background_services();
        mpipe_get_properties(ds->pipe, &props);
        if (ds->remaining_length > 0 && props.receive.used <= used_before) {
            auto *last = static_cast<uint8_t *>(PyMem_Malloc(ds->buffer_size));
            if (!last) {
                PyErr_NoMemory();
                return -1;
            }
            // Peeking leaves the entry in the pipe, so the replay still receives it in order.
            const int n = mpipe_peek_last_entry(ds->pipe, last, ds->buffer_size);
            const bool done = n >= static_cast<int>(ZKQSX_DS_HEADER_SIZE) && last_packet(last);
            PyMem_Free(last);
            if (done || zkqsx_host_clock_passed(quiet_since, FILL_QUIET))
                return 0;
        } else {
            // Growth restarts the quiet period, but not the overall timeout, which still counts
            // from the start of the wait.
            quiet_since = zkqsx_host_clock_read();
        }
        if (zkqsx_datastream_check_init_timeout(seq, since) != 0)
            return -1;
        used_before = props.receive.used;
    }
    return 0;
}

namespace {

// The length must have passed the header check, because it sets both the bytes copied and the
// place of the next packet. Capacity is left alone here.
void copy_restart(zkqsx_datastream *ds, const uint8_t *packet, int32_t length)
{
    zkqsx_inbound_queue_copy *copy = ds->inbound_queue_copy;
    std::memcpy(copy->area, packet, static_cast<uint32_t>(length));
    copy->packet_count = 1;
    copy->position = copy->area + length;
    copy->source = 0;
}

}  // namespace

// The first pass finds packet 0 of each stream, the second waits for the buffer levels and
// prepares the first data sets. After success each stream stands in replay_state 1 with its first
// packet checked and copied.
int zkqsx_datastream_fill_pipe(zkqsx_sequence *seq)
{
    auto *first = static_cast<zkqsx_datastream *>(seq->data_streams);
    for (zkqsx_datastream *ds = first; ds; ds = ds->next_stream) {
        if (!ds->pipe)
            return raise_f(" Data stream '%s' is not ready.", ds->stream_name);
        ds->read_offset = 0;
        zkqsx_datastream_reset_accepted(ds);
        const double since = zkqsx_host_clock_read();
        ds->remaining_length = MQUEUE_ERR_EMPTY_OR_FULL;
        bool got = false;
        while (!got) {
            ds->end_seen = 0;
            const int32_t n = receive_step(ds, ds->packet_buffer, 0);
            ds->remaining_length = n;
            // Only a whole packet counts; other results leave old bytes behind.
            if (n >= static_cast<int32_t>(ZKQSX_DS_HEADER_SIZE)) {
                if (last_packet(ds->packet_buffer))
                    ds->end_seen = 1;
                // A host text does not end the filling; it is treated as if nothing had arrived,
                // and the loop goes on until packet 0 or the timeout.
                if (cmd(ds->packet_buffer) == -1)
                    ds->remaining_length = MQUEUE_ERR_EMPTY_OR_FULL;
                else
                    got = counter(ds->packet_buffer) == 0;
            } else if (n >= 0) {
                char text[400];
                std::snprintf(text, sizeof text,
                              " Could not fill the data streaming buffer ('%s'). No data from host received.",
                              ds->stream_name);
                raise_in_sequence(seq, text);
                return -1;
            }
            if (!got && zkqsx_datastream_check_init_timeout(seq, since) != 0)
                return -1;
        }
    }
    for (zkqsx_datastream *ds = first; ds; ds = ds->next_stream) {
        // Once the last packet has been received, no more data is due and waiting for the level
        // would be pointless.
        if (!ds->end_seen && zkqsx_datastream_wait_buffer_filling(seq, ds) != 0)
            return -1;
        // Turns the first packet into the first sample and loads the look-ahead. This has to come
        // before the copy, so that later replays begin with the interpolated sample.
        if (ds->replay_mode == RM_LINEAR) {
            ds->remaining_length = zkqsx_datastream_receive_message(ds, 0);
            if (PyErr_Occurred())
                return -1;
        }
        if (counter(ds->packet_buffer) != 0)
            return raise("(zkqsx_datastream_fill_pipe): Wrong data set in pipe");
        // Checked before the copy: its size comes from the host.
        if (zkqsx_datastream_replayiter_checkheader(ds, ds->remaining_length) != 0)
            return -1;
        copy_restart(ds, ds->packet_buffer, ds->remaining_length);
        ds->read_offset = ZKQSX_DS_HEADER_SIZE;
        ds->remaining_length -= ZKQSX_DS_HEADER_SIZE;
        // State 0 asks for a new packet, 1 means one is ready at its first data set, 2 means data
        // sets are left in it, and 3 means that the replay has ended. Starting at 1 lets the first
        // sample run without a receive.
        ds->replay_state = 1;
    }
    return 0;
}

int zkqsx_datastream_start_fill(zkqsx_sequence *seq, const char *label)
{
    if (!seq->data_streams)
        return 0;
    // Python errors raised during the filling belong to the sequence, so its thread state stays
    // current until the exception has been captured below.
    PyThreadState *saved = seq->thread_state ? PyThreadState_Swap(seq->thread_state) : nullptr;
    const int rc = zkqsx_datastream_fill_pipe(seq);
    if (rc != 0) {
        if (*label)
            msg_warning_printf(MSG_SM_TESTRUN, 0, " QSXDataStream: Initial data buffer filling failed.%s%s", label,
                               seq->name);
        else
            msg_warning_printf(MSG_SM_TESTRUN, 0, " QSXDataStream: Initial data buffer filling failed.");
        zkqsx_set_exception_info(seq);
    }
    if (seq->thread_state)
        PyThreadState_Swap(saved);
    return rc != 0 ? ZKQSX_ERR_STREAM_FILL : 0;
}

// ---- the replay ----

namespace {

// The next packet from the copy; its length.
int32_t switch_data_source(zkqsx_datastream *ds)
{
    zkqsx_inbound_queue_copy *copy = ds->inbound_queue_copy;
    uint8_t *C = copy->position;
    uint8_t *B = copy->own_buffer;
    const uint32_t c_length = ZKQSX_DS_HEADER_SIZE + paket_size(C);
    // The own buffer already holds the last copied packet as the current transmission delivered
    // it, and the copy has reached the same number, so the change leaves no gap.
    if (counter(B) + 1 == copy->packet_count && counter(B) == counter(C) && identifier(B) == copy->identifier) {
        copy->source = 0;
    } else if (counter(C) + 1 == copy->packet_count) {
        copy->source = 0;
    } else {
        ds->packet_buffer = C;
    }
    if (copy->source == 0 && ds->replay_mode == RM_LINEAR) {
        std::memcpy(ds->previous_packet, C, c_length);
        ds->previous_length = static_cast<int32_t>(c_length);
        // The packet continues under the identifier of the transmission now in the look-ahead. The
        // counter is set one too low because interpolate adds one, which brings it back to the
        // number the header check expects.
        store_be32(ds->previous_packet + 16, static_cast<uint32_t>(identifier(ds->next_packet)));
        store_be32(B + 4, static_cast<uint32_t>(counter(C) - 1));
        ds->packet_buffer = B;
        interpolate(ds);
    }
    // The position moves on even when the own buffer is used. After the last copied packet it is
    // the end of the stored data, where further packets are appended.
    copy->position = C + c_length;
    return static_cast<int32_t>(c_length);
}

// A copy packet lies inside the area, was stored whole and fits a buffer.
bool copy_has_packet(const zkqsx_datastream *ds)
{
    const zkqsx_inbound_queue_copy *copy = ds->inbound_queue_copy;
    const uint8_t *end = copy->area + copy->area_size;
    if (copy->position + ZKQSX_DS_HEADER_SIZE > end)
        return false;
    // Computed in 64 bits, because a size such as 0xFFFFFFF0 plus the 20 header bytes would wrap
    // to 4 in 32 bits and pass the comparison.
    const uint64_t length = uint64_t(ZKQSX_DS_HEADER_SIZE) + paket_size(copy->position);
    return length <= ds->buffer_size && length <= uint64_t(end - copy->position);
}

// Receives write to packet_buffer, so it must not keep pointing into the copy between samples, or
// the next packet from the pipe would overwrite stored data.
void back_to_own(zkqsx_datastream *ds) { ds->packet_buffer = ds->inbound_queue_copy->own_buffer; }

// Types 4 and 5 are written directly as doubles; the other supported codes go through the Python
// conversion. Codes 12, 13 and those above 19 are refused.
int write_value(zkqsx_datastream *ds, PyObject *variable, double value)
{
    auto *v = reinterpret_cast<zkqsx_variable_object *>(variable);
    const uint32_t code = v->dataType;
    if (code == 4 || code == 5) {
        if (zkqsx_variable_setValue_Float64(variable, &value) != 0) {
            PyErr_Clear();
            return raise_f(" Error in writing to variable '%s'.", v->name ? PyString_AsString(v->name) : "");
        }
        return 0;
    }
    if (code <= 3 || (code >= 6 && code <= 11) || (code >= 14 && code <= 19)) {
        // One float object is refilled for these values, which saves an allocation per variable
        // and sample. Code that keeps a reference to it sees the value change.
        reinterpret_cast<PyFloatObject *>(ds->value_object)->ob_fval = value;
        return zkqsx_variable_setValue_custom(variable, ds->value_object) != 0 ? -1 : 0;
    }
    return raise_f(" The variable (%s) data type is not supported (%d).", v->name ? PyString_AsString(v->name) : "",
                   static_cast<int>(code));
}

// Applies at most one data set per call. None means that the replay goes on, whether or not a
// value was written; a null without an error ends the iteration, and a null with an error stops
// it.
PyObject *replay_next(PyObject *self)
{
    auto *it = reinterpret_cast<zkqsx_replayiter *>(self);
    zkqsx_datastream *ds = it->stream;
    if (it->finished || !ds)
        return nullptr;
    // Written as a negation so that a NaN is refused too. The tolerances and the interpolation
    // need a positive step.
    if (!(step() > 0.0)) {
        raise(" The model step size is not set.");
        return nullptr;
    }
    zkqsx_inbound_queue_copy *copy = ds->inbound_queue_copy;
    const double T = tolerance(ds);
    if (ds->replay_state == 0) {
        const uint8_t *own = copy->own_buffer;
        auto resumed = [&] { return counter(own) + 1 == copy->packet_count && identifier(own) == copy->identifier; };
        if (copy->source == 1) {
            if (!resumed()) {
                ds->remaining_length = zkqsx_datastream_receive_message(ds, 1);
                if (PyErr_Occurred())
                    return nullptr;
                // A second read in the same sample lets the pipe catch up with the resume packet
                // while the copy is still being replayed.
                if (copy->source == 1 && !resumed())
                    ds->remaining_length = zkqsx_datastream_receive_message(ds, 1);
            }
        } else if (copy->source == 0) {
            ds->remaining_length = zkqsx_datastream_receive_message(ds, 1);
        }
        if (PyErr_Occurred())
            return nullptr;
        int32_t length = ds->remaining_length;
        if (copy->source != 0) {
            if (!copy_has_packet(ds)) {
                copy->source = 0;
                no_data(ds);
                return nullptr;
            }
            length = ds->remaining_length = switch_data_source(ds);
            if (ds->packet_buffer == copy->own_buffer) {
                // Back on the pipe: the own buffer's packet is replayed, by its own size.
                const uint64_t own = uint64_t(ZKQSX_DS_HEADER_SIZE) + paket_size(ds->packet_buffer);
                // A size too large for the buffer becomes -1, which the header check refuses as an
                // invalid length.
                length = ds->remaining_length = own <= ds->buffer_size ? static_cast<int32_t>(own) : -1;
            }
        } else {
            if (length <= 0) {
                no_data(ds);
                return nullptr;
            }
            // Packets are collected during the replay itself until the copy is full, so a later
            // replay can start at once while the host catches up.
            if (copy->packet_count < copy->capacity) {
                if (copy->position + length <= copy->area + copy->area_size) {
                    std::memcpy(copy->position, ds->packet_buffer, static_cast<uint32_t>(length));
                    copy->position += length;
                    ++copy->packet_count;
                    ds->resume_counter = counter(ds->next_packet);
                } else {
                    // No room for this one: the copy counts as full from here.
                    copy->capacity = copy->packet_count;
                }
            }
        }
        ds->read_offset = 0;
        it->applied = 0;
        ds->replay_state = 1;
        if (zkqsx_datastream_replayiter_checkheader(ds, length) != 0)
            return nullptr;
        ds->read_offset = ZKQSX_DS_HEADER_SIZE;
        ds->remaining_length = length - static_cast<int32_t>(ZKQSX_DS_HEADER_SIZE);
    }
    if (ds->replay_state == 3) {
        back_to_own(ds);
        Py_RETURN_NONE;
    }
    // The pointer went back to the own buffer after the last call, but a copied packet can hold
    // several data sets. Its start is found again from the position behind it: at offset 200 with
    // 32 payload bytes it is 200 - 52 = 148.
    if (copy->source != 0)
        ds->packet_buffer = copy->position - (paket_size(ds->accepted_header) + ZKQSX_DS_HEADER_SIZE);
    if (ds->data_type != ZKQSX_DS_FLOAT64) {
        raise(" Currently defined data type for replay data is not supported.");
        return nullptr;
    }
    const uint32_t set = zkqsx_datastream_set_size(ds);
    if (ds->remaining_length < static_cast<int32_t>(set)) {
        back_to_own(ds);
        raise_f(" Difference between number of data packets (%u) and number of variable stimulations (%u). Maybe "
                "data is lost.",
                static_cast<unsigned>(paket_size(ds->accepted_header) / set), static_cast<unsigned>(it->applied));
        return nullptr;
    }
    // A negative stamp means that the next one has to be read. A data set that is not yet due
    // keeps its stamp for the following calls.
    if (it->time_stamp < 0.0)
        it->time_stamp = f64(ds->packet_buffer + ds->read_offset);
    const double t = now();
    if (t > it->previous_call_time + step() + T)
        it->origin += (t - it->previous_call_time) + step();
    it->previous_call_time = t;
    // The data set is not due yet, so nothing is consumed. With origin 2.0, stamp 0.010, step
    // 0.001 and epsilon 0.5, it is applied from 2.0094999 on.
    if (it->origin + it->time_stamp > t + T) {
        back_to_own(ds);
        Py_RETURN_NONE;
    }
    ds->read_offset += 8;
    ds->remaining_length -= 8;
    for (int32_t i = 0; i < ds->map->variable_count; ++i) {
        if (ds->data_type != ZKQSX_DS_FLOAT64) {
            raise(" The data type defined for the stream is not supported.");
            return nullptr;
        }
        const double value = f64(ds->packet_buffer + ds->read_offset);
        ds->read_offset += 8;
        ds->remaining_length -= 8;
        if (write_value(ds, ds->map->variables[i], value) != 0) {
            back_to_own(ds);
            return nullptr;
        }
    }
    ++it->applied;
    it->time_stamp = -1.0;
    // Further data sets in the packet wait for later calls; state 2 keeps those calls from
    // receiving a new packet over it.
    if (ds->remaining_length > 0) {
        ds->replay_state = 2;
        back_to_own(ds);
        Py_RETURN_NONE;
    }
    ds->replay_state = 0;
    const uint32_t sets = paket_size(ds->accepted_header) / set;
    if (static_cast<uint32_t>(it->applied) != sets) {
        back_to_own(ds);
        raise_f(" Difference between number of data packets (%u) and number of variable stimulations (%u). Maybe "
                "data is lost.",
                static_cast<unsigned>(sets), static_cast<unsigned>(it->applied));
        return nullptr;
    }
    if (last_packet(ds->accepted_header)) {
        // A recording that ended before the copy was full is complete, so the next replay treats
        // it as a full copy.
        if (copy->packet_count < copy->capacity)
            copy->capacity = copy->packet_count;
        // This call still returns None because its data set was applied; the next call ends the
        // iteration.
        it->finished = 1;
    }
    back_to_own(ds);
    Py_RETURN_NONE;
}

// Releasing the iterator is what stops the transmission, also when a script leaves its loop early.
// State 3 makes the next replay begin again from the copy.
void replay_dealloc(PyObject *self)
{
    auto *it = reinterpret_cast<zkqsx_replayiter *>(self);
    if (zkqsx_datastream *ds = it->stream) {
        PyObject *type, *value, *tb;
        // The release can happen while another exception is on its way, and a failed send would
        // replace it, so it is put aside and restored.
        PyErr_Fetch(&type, &value, &tb);
        // The identifier comes from the accepted header, so the stop is sent before that header is
        // reset.
        if (zkqsx_datastream_report_to_host(ds, -1, identifier(ds->accepted_header)) != 0)
            PyErr_Clear();  // the stop is lost, the replay ends all the same
        PyErr_Restore(type, value, tb);
        ds->read_offset = 0;
        zkqsx_datastream_reset_accepted(ds);
        ds->replay_state = 3;
        back_to_own(ds);
        ds->iterator = nullptr;
        ds->in_use = 0;
    }
    PyObject_Del(self);
}

}  // namespace

// Creates the stream's iterator, one at a time, and tells the host where to start. After an
// earlier replay it begins with the copy, so data is available before the host answers.
PyObject *zkqsx_datastream_replay(zkqsx_datastream *ds, PyObject *)
{
    zkqsx_inbound_queue_copy *copy = ds->inbound_queue_copy;
    if (!copy || !ds->pipe) {
        raise_f(" Could not create the iterator of data stream '%s' in sequence '%s'.", ds->stream_name,
                ds->sequence_file_name);
        return nullptr;
    }
    if (ds->in_use) {
        raise_f(" Data stream '%s' in sequence '%s' is already in use.", ds->stream_name, ds->sequence_file_name);
        return nullptr;
    }
    int32_t word = 0, ident = copy->identifier;
    if (ds->replay_state == 3) {
        ds->replay_state = 0;
        if (copy->packet_count == copy->capacity) {
            // The host resumes at the last copied packet, for example at counter 4 with five
            // packets copied, so the change to the pipe can be matched. The raised identifier
            // tells the new packets from old ones still queued.
            word = ds->replay_mode == RM_LINEAR ? ds->resume_counter : copy->packet_count - 1;
            ident = ++copy->identifier;
            copy->source = 1;
        } else {
            // The copy is not full, so the old transmission has not moved past it. The host
            // continues where it stopped, and the pipe's content stays valid.
            word = -2;
            copy->source = 2;
        }
        copy->position = copy->area;
    }
    auto *it = PyObject_New(zkqsx_replayiter, &zkqsx_datastream_replayiterator_type);
    if (!it) {
        raise_f(" Could not create the iterator of data stream '%s' in sequence '%s'.", ds->stream_name,
                ds->sequence_file_name);
        return nullptr;
    }
    ds->in_use = 1;
    ds->iterator = it;
    // The iterator takes no reference to the stream, so the stream has to be detached from it
    // before it goes away.
    it->stream = ds;
    it->applied = 0;
    it->time_stamp = -1.0;
    it->origin = now();
    // One step in the past, so that a first call in this same sample does not count as a gap and
    // move the origin.
    it->previous_call_time = now() - step();
    it->finished = 0;
    if (zkqsx_datastream_report_to_host(ds, word, ident) != 0) {
        // The iterator goes; its release frees the stream for another try.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Cleared before the reference is dropped, so the deallocation does not send a stop or set
        // the stream to state 3.
        it->stream = nullptr;
        ds->iterator = nullptr;
        ds->in_use = 0;
        Py_DECREF(it);
        PyErr_Restore(type, value, tb);
        PyErr_Clear();
        raise_f(" Could not report data of data stream '%s' in sequence '%s'.", ds->stream_name,
                ds->sequence_file_name);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(it);
}

// Afterwards the iterator ends quietly on its next call, and its release no longer touches the
// stream or the host.
void zkqsx_datastream_detach_iterator(zkqsx_datastream *ds)
{
    if (ds->iterator)
        ds->iterator->stream = nullptr;
    ds->iterator = nullptr;
}

// The slots must be set before PyType_Ready, which completes the type from them. It has to succeed
// before the first iterator is created.
bool zkqsx_datastream_ready_iterator_type()
{
    PyTypeObject &t = zkqsx_datastream_replayiterator_type;
    zkqsx_datastream_type_base(t, "datastream.ReplayIterator", sizeof(zkqsx_replayiter), replay_dealloc);
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = replay_next;
    return PyType_Ready(&t) == 0;
}

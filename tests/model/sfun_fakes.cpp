// TEST FAKES of the CAN blockset's message block and controller set-up block.
#include "tests/model/sfun_fakes.h"

#include <algorithm>
#include <cstring>

#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "model/sfun.h"

namespace fake_sfun {

// Stands in for two blocks that the simulation frame drives through callbacks. The two register
// functions at the end store the callbacks in the SimStruct; the frame then calls them for sizes,
// start, initial conditions, outputs and terminate. Calls pass through enter, which logs the event
// and runs a test's hook, and those that run to their end mostly pass through leave, which can
// raise an error on request. Tests queue frames with receive; the message block's outputs callback
// drains the queue through the decode table, and the set-up block reports how many frames were
// decoded.
std::vector<std::string> trace;
// When false, enter neither logs nor calls the hook, but leave still raises the error chosen by
// fail_at.
bool recording = true;
std::function<void(const std::string &, SimStruct *)> on_call;
// Holds the exact event text, such as "MAIN start", at whose end an error is set; empty means no
// failure.
std::string fail_at;
const char fail_text[] = "fake callback failed";
main_block_state main_block;
setup_block_state setup_block;

namespace {

// Set by the start callback and cleared by reset, so work() gives null before a start. It survives
// terminate, which lets a test see that the entries became null.
SimStruct *main_record;  // the message block's record, for work()

void enter(const std::string &event, SimStruct *S)
{
    if (!recording) {
        return;
    }
    trace.push_back(event);
    if (on_call) {
        // Runs after the event is logged and before the callback's own work, so a hook sees the
        // record as it was on entry.
        on_call(event, S);
    }
}

void leave(const std::string &event, SimStruct *S)
{
    // Reached just when a callback runs to its end: one that returns early sets no injected error,
    // and its work is already done when the error appears.
    if (!fail_at.empty() && event == fail_at) {
        sfun_set_error_status(S, fail_text);
    }
}

// A callback that only marks its call.
void traced(const std::string &event, SimStruct *S)
{
    enter(event, S);
    leave(event, S);
}

// The sizes both blocks share: no parameters (false when some were given),
// no states, one sample time.
bool common_sizes(SimStruct *S)
{
    // Stored before the check, so that on a mismatch the caller finds both counts in the record
    // and can report it.
    S->expectedParameterCount = 0;
    if (S->givenParameterCount != 0) {
        return false;
    }
    S->continuousStateCount = 0;
    S->discreteStateCount = 0;
    S->sampleTimeCount = 1;
    S->modeCount = 0;
    S->zeroCrossingCount = 0;
    S->optionFlags = 32;
    return true;
}

// ---- the message block ----

constexpr int32_T main_pointer_work = 16;
// The order must match the PW_ entries from PW_DECODE_TABLE on, because main_start steps through
// both together. Zero-sized entries are requested as well.
constexpr size_t start_blocks[] = {
    CAMERA_MESSAGES * sizeof(CameraDecodeFn),  // PW_DECODE_TABLE
    CAMERA_MESSAGES * sizeof(int32_T),         // PW_RX_STATUS
    CAMERA_MESSAGES * sizeof(real_T),          // PW_RX_TIME
    CAMERA_MESSAGES * sizeof(real_T),          // PW_RX_INTERVAL
    sizeof(real_T),                            // PW_LAST_TIME
    0, 0, 0, 0,                                // PW_EMPTY_FIRST to PW_EMPTY_LAST
};

template <typename T>
T *work_as(SimStruct *S, int entry)
{
    // An unchecked cast: T must be the type whose size start_blocks used for that entry. Before
    // start the result may be null, which the callers test.
    return static_cast<T *>(S->pointerWork[entry]);
}

void main_sizes(SimStruct *S)
{
    enter("MAIN sizes", S);
    if (!common_sizes(S)) {
        // Returns before any port is declared, and without passing through leave.
        return;
    }
    S->outputPortCount = CAMERA_PORTS;
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        // Each decoded signal has a scalar port of its own, typed from the same table that links
        // ports to variables.
        S->outputPorts[p].width = 1;
        S->outputPorts[p].dataType = camera_ports[p].type;
    }
    S->inputPortCount = 0;
    S->integerWorkCount = 0;
    S->realWorkCount = 1;
    S->pointerWorkCount = main_pointer_work;
    main_block.LastActiveState = -1;
    leave("MAIN sizes", S);
}

void sample_times(const std::string &event, SimStruct *S)
{
    enter(event, S);
    S->sampleTimes[0] = -1.0;  // inherited
    S->offsetTimes[0] = 1.0;
    leave(event, S);
}

void main_sample_times(SimStruct *S) { sample_times("MAIN sample times", S); }

void free_work(SimStruct *S)
{
    for (int e = 0; e <= PW_FREED_LAST; ++e) {
        // Covers entries 0 to PW_FREED_LAST; higher ones are left alone. Setting them to null lets
        // later callbacks detect the missing memory instead of using a freed pointer.
        board_free(S->pointerWork[e]);
        S->pointerWork[e] = nullptr;
    }
}

void main_start(SimStruct *S)
{
    enter("MAIN start", S);
    main_record = S;
    // A second start without a terminate in between keeps the blocks and merely resets their
    // contents. The flag alone decides, not the pointers, so record and flag must be kept in step.
    if (main_block.memAllocatedStart == 0) {
        main_block.memAllocatedStart = 1;
        int e = PW_DECODE_TABLE;
        for (size_t size : start_blocks) {
            S->pointerWork[e] = board_malloc(size);
            if (S->pointerWork[e] == nullptr) {
                msg_error_printf(MSG_SM_CANBLOCKSET, 10102, "%s: Memory allocation error", "CAN");
                // One failed request undoes them all. The flag goes back to 0 so that a later
                // start tries again.
                free_work(S);
                main_block.memAllocatedStart = 0;
                sfun_set_error_status(S, "CAN: Memory allocation error");
                return;
            }
            ++e;
        }
    }
    auto *status = work_as<int32_T>(S, PW_RX_STATUS);
    auto *time = work_as<real_T>(S, PW_RX_TIME);
    auto *interval = work_as<real_T>(S, PW_RX_INTERVAL);
    auto *last = work_as<real_T>(S, PW_LAST_TIME);
    if (!status || !time || !interval || !last) {
        // Counts the write that would have gone through a null pointer, so a test can detect it,
        // and leaves the record untouched.
        ++main_block.null_writes;  // the flag says allocated, the records say not
        return;
    }
    // -1 marks a message not yet received; main_outputs relies on it to give the first frame an
    // interval of 0.
    std::fill_n(status, CAMERA_MESSAGES, -1);
    std::fill_n(time, CAMERA_MESSAGES, 0.0);
    std::fill_n(interval, CAMERA_MESSAGES, 0.0);
    *last = 0.0;
    leave("MAIN start", S);
}

void main_initial_conditions(SimStruct *S)
{
    enter("MAIN initial conditions", S);
    // The table's memory comes from start, so this callback has to run after it. Outputs calls
    // through the entries filled here, so this must come before the first frame is processed.
    auto *table = work_as<CameraDecodeFn>(S, PW_DECODE_TABLE);
    if (table == nullptr) {
        ++main_block.null_writes;
        return;
    }
    camera_initialize_conditions(table);
    main_block.memAllocatedInitCond = 1;
    leave("MAIN initial conditions", S);
}

// Table index of the frame's message, -1 when none takes it: a binary search of
// the identifier, then the format code must match.
int find_message(uint32_T identifier, uint32_T format)
{
    const int32_T *first = CANPKCAN_MIDRX;
    const int32_T *last = CANPKCAN_MIDRX + CAMERA_MESSAGES;
    // The search needs CANPKCAN_MIDRX in ascending order. Identifier 0x93 is found at index 10 and
    // accepted if the frame's format equals entry 10 of CANPKCAN_MIDFRX, which is 6.
    const int32_T *at = std::lower_bound(first, last, static_cast<int32_T>(identifier));
    if (at == last || *at != static_cast<int32_T>(identifier)) {
        return -1;
    }
    const int i = static_cast<int>(at - first);
    return CANPKCAN_MIDFRX[i] == format ? i : -1;
}

void main_outputs(SimStruct *S, int32_T)
{
    enter("MAIN outputs", S);
    auto *table = work_as<CameraDecodeFn>(S, PW_DECODE_TABLE);
    auto *status = work_as<int32_T>(S, PW_RX_STATUS);
    auto *time = work_as<real_T>(S, PW_RX_TIME);
    auto *interval = work_as<real_T>(S, PW_RX_INTERVAL);
    if (!table || !status || !time || !interval) {
        // Waiting frames count as one null write per call, however many there are, and are
        // dropped; with an empty queue nothing is counted.
        main_block.null_writes += main_block.received.empty() ? 0 : 1;
        main_block.received.clear();
        return;
    }
    while (!main_block.received.empty()) {
        // The frame is copied into the block's state before it leaves the queue, so its bytes stay
        // valid after pop_front and after this callback returns.
        MsgData &f = main_block.frame;
        f = main_block.received.front();
        main_block.received.pop_front();
        real_T now = 0.0;
        // Gives -1 for a frame with flag bit 0 set, when no task time is available, or when no
        // message matches. The flag is tested first, so such a frame does not ask for the time.
        const int i = (f.flags & 1u) || !sfun_task_time(S, &now) ? -1 : find_message(f.identifier, f.format);
        if (i < 0) {
            ++main_block.passed_over;
            continue;
        }
        f.time = now;
        // Must come before time[i] and status[i] are overwritten. Frames at 2.0 and 2.5 give
        // intervals of 0.0 and then 0.5.
        interval[i] = status[i] < 0 ? 0.0 : now - time[i];
        time[i] = now;
        status[i] = 1;
        // Set after the copy, because the pointer has to refer to the bytes of this copy, not to
        // those of the queue element.
        f.dataPtr = f.data;
        table[i](&f, 0, S);
        ++main_block.decoded;
    }
    leave("MAIN outputs", S);
}

// The fake has no work to do here, but the call is logged and can be made to fail.
void main_update(SimStruct *S, int32_T) { traced("MAIN update", S); }

// Passes through enter alone, so naming this event in fail_at has no effect.
void main_derivatives(SimStruct *S) { enter("MAIN derivatives", S); }

void main_terminate(SimStruct *S)
{
    enter("MAIN terminate", S);
    // Either flag is enough to free the memory. Both are cleared, so a second terminate frees
    // nothing.
    if (main_block.memAllocatedStart || main_block.memAllocatedInitCond) {
        main_block.memAllocatedStart = 0;
        main_block.memAllocatedInitCond = 0;
        free_work(S);
    }
    main_block.received.clear();  // the client's reception stops
    leave("MAIN terminate", S);
}

// ---- the set-up block ----

template <typename T>
T input(SimStruct *S, int port)
{
    // Reads one value through the port's address; T must match the data type that setup_sizes
    // declares for the port.
    return *static_cast<const T *>(S->inputPorts[port].signalAddress);
}

void setup_sizes(SimStruct *S)
{
    enter("SETUP sizes", S);
    if (!common_sizes(S)) {
        return;
    }
    S->outputPortCount = 2;
    S->inputPortCount = 2;
    for (int i = 0; i < 2; ++i) {
        // Added with |= so that attribute bits already present in the record are kept.
        S->inputPorts[i].attributeFlags |= PORT_ATTR_CONTIGUOUS;
        // The outputs callback reads both inputs, so their values must be computed before it runs.
        S->inputPorts[i].directFeedthrough = 1;
        S->inputPorts[i].width = 1;
        S->outputPorts[i].width = 1;
        S->outputPorts[i].dataType = DTYPE_INT32;
    }
    S->inputPorts[0].dataType = DTYPE_UINT8;
    S->inputPorts[1].dataType = DTYPE_BOOLEAN;
    S->integerWorkCount = 0;
    S->realWorkCount = 0;
    S->pointerWorkCount = 0;
    leave("SETUP sizes", S);
}

void setup_sample_times(SimStruct *S) { sample_times("SETUP sample times", S); }

void setup_start(SimStruct *S)
{
    enter("SETUP start", S);
    // Takes the input at start as the reference, so the first outputs call counts a change just
    // when the input has moved since then.
    setup_block.TransceiverState = input<boolean_T>(S, 1);
    setup_block.started = true;
    leave("SETUP start", S);
}

void setup_initial_conditions(SimStruct *S)
{
    enter("SETUP initial conditions", S);
    setup_block.channelStarted = true;
    leave("SETUP initial conditions", S);
}

void setup_outputs(SimStruct *S, int32_T)
{
    enter("SETUP outputs", S);
    // Output 0 repeats this controller number. Output 1 is the message block's running count,
    // which includes the current step's frames if that block ran first.
    setup_block.controllerId = input<uint8_T>(S, 0);
    const boolean_T transceiver = input<boolean_T>(S, 1);
    if (transceiver != setup_block.TransceiverState) {
        // Counts transitions, not steps: inputs 0, 1, 1, 0 after a start at 0 add two.
        ++setup_block.transceiverChanges;
        setup_block.TransceiverState = transceiver;
    }
    *static_cast<int32_T *>(S->outputPorts[0].signalAddress) = setup_block.controllerId;
    *static_cast<int32_T *>(S->outputPorts[1].signalAddress) = static_cast<int32_T>(main_block.decoded);
    leave("SETUP outputs", S);
}

void setup_update(SimStruct *S, int32_T) { traced("SETUP update", S); }

void setup_derivatives(SimStruct *S) { enter("SETUP derivatives", S); }

void setup_terminate(SimStruct *S)
{
    enter("SETUP terminate", S);
    // The two running flags are cleared, while the controller number, transceiver state and change
    // count remain for a test to read.
    setup_block.channelStarted = false;
    setup_block.started = false;
    leave("SETUP terminate", S);
}

}  // namespace

// Puts the shared state back to its beginnings between tests. It frees no work memory; that is
// done by the terminate callback, which needs the flags cleared here and so has to run first.
void reset()
{
    trace.clear();
    recording = true;
    on_call = nullptr;
    fail_at.clear();
    main_block = main_block_state{};
    setup_block = setup_block_state{};
    main_record = nullptr;
}

void receive(uint32_T identifier, const uint8_T *payload, uint32_T length, uint32_T format, uint32_T flags)
{
    MsgData f{};
    f.identifier = identifier;
    f.length = length;
    f.format = format;
    f.flags = flags;
    // Copies at most MSGDATA_BYTES, while f.length keeps the number given. Bytes beyond a shorter
    // payload stay zero from the initialisation.
    std::memcpy(f.data, payload, std::min<uint32_T>(length, MSGDATA_BYTES));
    main_block.received.push_back(f);
}

void receive(uint32_T identifier, std::initializer_list<std::pair<int, uint8_T>> bytes, uint32_T length)
{
    uint8_T payload[MSGDATA_BYTES] = {};
    for (auto [at, value] : bytes) {
        // Positions must lie below MSGDATA_BYTES. A byte that is not listed is sent as 0, and a
        // repeated position keeps its last value.
        payload[at] = value;
    }
    receive(identifier, payload, length);
}

// Shows the block's raw work pointer for an entry, so a test can check allocation and release;
// null also means that start has not run.
void *work(int entry) { return main_record ? main_record->pointerWork[entry] : nullptr; }

}  // namespace fake_sfun

extern "C" void YMICANPK_MAIN_CAN(SimStruct *S)
{
    using namespace fake_sfun;
    enter("MAIN register", S);
    // Registration merely stores the callbacks. Ports and counts are filled in later, when the
    // frame calls main_sizes.
    S->initializeSizes = main_sizes;
    S->initializeSampleTimes = main_sample_times;
    S->initializeConditions = main_initial_conditions;
    S->start = main_start;
    S->outputs = main_outputs;
    S->update = main_update;
    S->derivatives = main_derivatives;
    S->terminate = main_terminate;
    leave("MAIN register", S);
}

extern "C" void YMICANPK_SETUP_ZOZO(SimStruct *S)
{
    using namespace fake_sfun;
    enter("SETUP register", S);
    // The same callback set as the message block but with its own state, so the trace can show the
    // order in which the two are called.
    S->initializeSizes = setup_sizes;
    S->initializeSampleTimes = setup_sample_times;
    S->initializeConditions = setup_initial_conditions;
    S->start = setup_start;
    S->outputs = setup_outputs;
    S->update = setup_update;
    S->derivatives = setup_derivatives;
    S->terminate = setup_terminate;
    leave("SETUP register", S);
}

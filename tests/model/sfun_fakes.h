// TEST FAKES of the generated CAN blockset's two S-functions, the model's children,
// until the blockset exists: YMICANPK_MAIN_CAN (the CAN message block) and
// YMICANPK_SETUP_ZOZO (the CAN controller set-up block).
//
// Both register recording callbacks: every call lands in `trace` ("MAIN register",
// "MAIN sizes", ..., "SETUP terminate"), `on_call` sees the record at that moment,
// and `fail_at` names the one callback that leaves an error status. Beyond that they
// behave as far as the model can tell:
//  - the message block declares its 5437 ports with their types and 16 pointer work
//    entries, allocates its work arrays from the board heap in its start (keyed on
//    its allocation flag, as the blockset is), fills the decoder table, identifiers
//    and start values in its initial conditions, hands the frames its controller
//    client received to their decoders in its outputs, and frees in its terminate.
//    A start whose allocation fails reports error 10102 of module 48, frees what it
//    got, clears its flag and sets the error status, so the model stops before
//    anything writes into the missing arrays;
//  - the set-up block declares its two inputs and two outputs, reads the
//    transceiver switch in its start and both inputs in its outputs, and writes its
//    outputs: the controller identity it read (standing in for the bus state) and
//    the number of frames the message block has decoded.
// No gtest here: the step benchmark links these too.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "model/camera/camera.h"
#include "model/msgdata.h"
#include "model/simstruct.h"

namespace fake_sfun {

// Entries of the message block's pointer work vector that its start allocates.
enum : int {
    PW_DECODE_TABLE = 1,  // 88 decoders by table index
    PW_RX_STATUS = 2,     // 88 int32: -1 never received, else 1 new data
    PW_RX_TIME = 3,       // 88 doubles: model time of the last reception
    PW_RX_INTERVAL = 4,   // 88 doubles: interval since the reception before
    PW_LAST_TIME = 5,     // one double
    PW_EMPTY_FIRST = 6,   // four blocks of size 0
    PW_EMPTY_LAST = 9,
    PW_FREED_LAST = 10,   // terminate frees the non-null entries 0 to 10
};

struct main_block_state {
    int32_T memAllocatedStart = 0;
    int32_T memAllocatedInitCond = 0;
    int32_T LastActiveState = 0;
    std::deque<MsgData> received;  // what its controller client holds
    MsgData frame{};               // the block's one frame record
    unsigned decoded = 0;          // frames handed to a decoder
    unsigned passed_over = 0;      // frames no decoder got
    unsigned null_writes = 0;      // writes refused because a work array was missing
};

struct setup_block_state {
    boolean_T TransceiverState = 0;
    int32_T controllerId = 0;  // CANPK_CTL_SETUP_ZOZO_ID
    unsigned transceiverChanges = 0;
    bool channelStarted = false;
    bool started = false;
};

extern std::vector<std::string> trace;
extern bool recording;  // false: callbacks leave no trace (benchmarks)
extern std::function<void(const std::string &event, SimStruct *S)> on_call;
extern std::string fail_at;
extern const char fail_text[];  // the error status a failing callback leaves
extern main_block_state main_block;
extern setup_block_state setup_block;

// Back to a blockset that has never run: no trace, no hooks, no frames, flags clear.
void reset();

// The controller client receives a frame: the first min(length, 64) bytes of
// `payload`, zeros from there to byte 63.
void receive(uint32_T identifier, const uint8_T *payload, uint32_T length, uint32_T format = CAMERA_FORMAT,
             uint32_T flags = 0);
void receive(uint32_T identifier, std::initializer_list<std::pair<int, uint8_T>> bytes, uint32_T length = 64);

// The message block's work array `entry` (nullptr when not allocated).
void *work(int entry);

}  // namespace fake_sfun

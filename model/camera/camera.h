// The camera's 88 receive messages as the CAN message block takes them.
//
// model/camera/*.tbl hold the layouts and the message set; at build time
// tools/camera_decoders.py turns them into YMICANPK_MAIN_CAN.h and its sources:
// one straight-line decode function per message, the signal variables
// CANPKCAN_RX_Msg_<k>_Sgn_<j>, the scratch words and per-message arrays, the start
// values, and the message and port tables declared here. The reference decoder
// below works the same effects out row by row from the tables; tests, fuzzing and
// benchmarks hold the generated decoders against it.
#pragma once

#include <cstddef>

#include "model/camera/YMICANPK_MAIN_CAN.h"
#include "model/model_types.h"
#include "model/msgdata.h"
#include "model/simstruct.h"

typedef void (*CameraDecodeFn)(const MsgData *frame, int32_T skip, SimStruct *S);

// One signal of a layout.
struct CameraRow {
    uint16_T start;      // payload bit of the least significant bit (Intel numbering)
    uint8_T length;      // bits, 1 to 32
    uint8_T is_signed;   // two's complement field
    DataTypeId type;     // of the signal variable and its port
    real_T factor;       // double rows: raw * factor; 0 for the other types
    real_T offset;       // added in one fused multiply-add; 0 for none
    real_T init;         // start value of the signal variable
};

struct CameraMessage {
    const char *name;
    const char *layout;
    int32_T id;          // CAN identifier
    uint8_T index;       // table index i: ascending identifier, from 0
    uint8_T number;      // message number k: byte-wise name order, from 1
    uint16_T first_port;
    uint16_T count;      // signals, one port each
    const CameraRow *rows;
    CameraDecodeFn decode;
};

// One output port of the message block.
struct CameraPort {
    void *variable;      // the signal variable that feeds it
    uint16_T slot;       // element of its type's group in the block-output record
    DataTypeId type;
    uint8_T message;     // table index of its message
    uint8_T signal;      // j
};

extern const CameraMessage camera_messages[CAMERA_MESSAGES];  // by table index
extern const CameraPort camera_ports[CAMERA_PORTS];           // by port number

// nullptr when there is no such message.
const CameraMessage *camera_message_by_name(const char *name);
const CameraMessage *camera_message_by_number(int k);

// Every signal variable takes its start value, written with the width of its type.
void camera_set_start_values();

// The message block's initial conditions, in their order: for every table index the
// decoder into decode_table, the identifier into CANPKCAN_MIDRX and the format code into
// CANPKCAN_MIDFRX; then the start values; then 64 into every CANPKCAN_RXLEN entry.
void camera_initialize_conditions(CameraDecodeFn decode_table[CAMERA_MESSAGES]);

// First elements of the block-output groups that hold the message block's ports.
struct CameraGroups {
    real_T *real;
    uint32_T *uint32;
    uint16_T *uint16;
    uint8_T *uint8;
    int8_T *int8;
    boolean_T *boolean;
};

// Points each port's signalAddress at its slot: the slot of port p is the number of
// ports before p that have p's type.
void camera_bind_ports(OutputPortRecord ports[CAMERA_PORTS], const CameraGroups &groups);

// A value of type `type` at `p`, widened without loss: an integer zero- or
// sign-extended, a double as its bits. Two values are the same value exactly when
// these words are equal.
uint64_T camera_value_bits(DataTypeId type, const void *p);

// Memory that every frame's decode runs through, for the board to keep in the
// host's caches: the decoders' code, and the span of the signal variables.
// Empty where the toolchain does not place the decoders together.
struct CameraSpan {
    const void *start;
    size_t bytes;
};
CameraSpan camera_decoder_code();
CameraSpan camera_signal_variables();

// Decodes `frame` as message `m` with the effects of m.decode, table-driven: each
// field is taken bit by bit from the payload, then stored and copied to its port.
void camera_reference_decode(const CameraMessage &m, const MsgData *frame, int32_T skip,
                             SimStruct *S);

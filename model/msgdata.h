// The CAN message block's frame record: the one received frame being matched and
// decoded. The controller client's read fills it; the receive decoders read
// length, format and the bytes behind the data pointer, and write nothing into it.
#pragma once

#include "model/model_types.h"

enum { MSGDATA_BYTES = 64 };

// Blockset format codes of a frame.
enum : uint32_T {
    MSG_FORMAT_STD = 0,          // classic CAN, standard identifier
    MSG_FORMAT_EXT = 1,          // classic CAN, extended identifier
    MSG_FORMAT_FD_STD = 2,       // CAN FD, standard identifier
    MSG_FORMAT_FD_EXT = 3,       // CAN FD, extended identifier
    MSG_FORMAT_FD_BRS_STD = 6,   // CAN FD, standard identifier, bit-rate switch
    MSG_FORMAT_FD_BRS_EXT = 7,   // CAN FD, extended identifier, bit-rate switch
};

struct MsgData {
    uint32_T flags;       // bit 0: an item of status 4, passed over
    real_T time;          // board time when read; the message block turns it into model time
    uint32_T identifier;
    uint32_T length;      // data bytes as received (0 to 64)
    uint32_T format;      // blockset format code
    uint8_T data[MSGDATA_BYTES];  // bus order; 0 from the received length up to byte 63
    uint32_T ownFrame;    // 1: a frame this node sent itself
    real_T rawTime;       // board time, never overwritten
    const uint8_T *dataPtr;       // the bytes a decoder reads: the record's own data
};

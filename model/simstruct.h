// The S-function record of a child block, as far as the receive decoders need it.
//
// A decoder reaches the model only through the output-port records of the message
// block's record: it stores each value through the port's signalAddress. The model
// completes SimStruct with the rest of its fields; outputPorts keeps its name and type.
#pragma once

#include "model/model_types.h"

// Data-type codes of port and data-work records.
enum DataTypeId : int32_T {
    DTYPE_DOUBLE = 0,
    DTYPE_INT8 = 2,
    DTYPE_UINT8 = 3,
    DTYPE_INT16 = 4,
    DTYPE_UINT16 = 5,
    DTYPE_INT32 = 6,
    DTYPE_UINT32 = 7,
    DTYPE_BOOLEAN = 8,
    DTYPE_POINTER = 11,  // untyped address, work vectors only
};

// attributeFlags bits of a port record.
enum : uint32_T {
    PORT_ATTR_CONTIGUOUS = 1u << 0,  // input: one value reached through signalAddress
    PORT_ATTR_MERGED = 1u << 1,      // output: feeds a merging block
};

struct OutputPortRecord {
    int32_T width;           // elements; 1 for every port here
    int32_T dataType;        // DataTypeId, written by the block's sizes callback
    int32_T complexity;      // 0 = real
    void *signalAddress;     // the port's value in the block-output record
    int32_T connected;       // 1 = connected
    uint32_T attributeFlags;
    int32_T *dimensions;     // the record's own width
    int32_T dimensionCount;  // 1
};

struct SimStruct {
    OutputPortRecord *outputPorts;  // one per output port, by port number
};

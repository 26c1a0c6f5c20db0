// The S-function record of a child block and the records it links.
//
// The model builds one SimStruct per child block inside its own record and reaches
// the block only through the record's method slots; the block reaches the model
// only through what the record links: its port records (whose signalAddress fields
// lead into the block-output record), its work vectors, its sample time, and the
// model's S-function information record, through which it sees the model's one
// error status. A decoder stores each value through the signalAddress of the
// message block's output ports.
//
// These records never leave the image: native pointers, native layout.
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

// Stamp a child record carries: 10000 times the record's size, plus this.
enum : int32_T { SIMSTRUCT_VERSION_BASE = 229 };

struct SimStruct;

typedef void (*SfunMethod)(SimStruct *S);
typedef void (*SfunTaskMethod)(SimStruct *S, int32_T tid);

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

struct InputPortRecord {
    int32_T width;              // 1
    int32_T directFeedthrough;  // 1 = the outputs step reads this input
    int32_T dataType;           // DataTypeId, written by the sizes callback
    int32_T complexity;         // 0 = real
    const void *signalAddress;  // contiguous input: the value itself
    int32_T connected;          // 1 = connected
    uint32_T attributeFlags;    // PORT_ATTR_CONTIGUOUS
    int32_T *dimensions;        // the record's own width
    int32_T reusingOutputPort;  // output port that reuses this input's storage; -1 none
    int32_T dimensionCount;     // 1
};

struct DataWorkRecord {
    int32_T width;       // elements
    int32_T dataType;    // DataTypeId
    int32_T complexity;  // 0 = real
    void *dataAddress;
};

// Installed and left empty.
struct DataWorkAuxRecord {
    const char *name;
    int32_T usage;
    int32_T storageClass;
};

// Solver information, published to the children through the information record.
// Only the first three fields are ever set.
struct SolverRecord {
    const char *solverKind;
    int32_T solverModeWord;
    real_T solverStep;
    real_T minStep;
    real_T maxStep;
    int32_T maxOrder;
};

// What the model publishes to every child: fifteen links into the model record.
struct SfunInfo {
    const char **errorStatus;         // the model's one error status; null text = no error
    int32_T *modelSampleTimeCount;
    real_T **taskTimeRefs;            // [task]: the time of the task
    real_T *modelStartTime;
    real_T *modelFinalTime;
    real_T *lastOutputTime;
    real_T *sfunStepSize;
    boolean_T *stopRequested;
    boolean_T *solverFlag2;
    boolean_T *solverFlag1;
    boolean_T *solverFlag3;
    int32_T **rateSampleHitsPtr;
    int32_T **taskSampleHitsPtr;
    int32_T *runMode;
    SolverRecord **solverRecordPtr;
};

// Unit identifiers and continuous-quantity flags per port (all 0 here).
struct PortInfo {
    int32_T *inputUnits;
    int32_T *outputUnits;
    uint8_T *inputContinuousFlags;
    uint8_T *outputContinuousFlags;
};

struct BlockInfo {
    SfunInfo *modelSfunInfo;  // first field: a child's way to the model
    void *reserved;
    PortInfo *portInfo;
};

// Method tables beyond the record's own slots; installed, all slots empty.
struct ThirdMethodTable {
    SfunMethod slots[4];
};
struct FourthMethodTable {
    SfunMethod slots[4];
};
struct ExtraMethods {
    SfunMethod slots[6];
    FourthMethodTable *fourthTable;
    ThirdMethodTable *thirdTable;
};

// Neither child has states: linked and left empty.
struct PeriodicStatesInfo {
    int32_T count;
    int32_T *indices;
    real_T *starts;
    real_T *widths;
};
struct StatesInfo {
    real_T *continuousStates;
    real_T *discreteStates;
    PeriodicStatesInfo *periodicStates;
};

struct SimStruct {
    const char *blockName;
    const char *path;
    SimStruct *parent;
    SimStruct *root;
    int32_T continuousStateCount;
    int32_T discreteStateCount;
    int32_T outputPortCount;
    int32_T inputPortCount;
    int32_T sampleTimeCount;
    int32_T expectedParameterCount;
    int32_T integerWorkCount;
    int32_T realWorkCount;
    int32_T pointerWorkCount;
    int32_T versionStamp;
    int32_T zeroCrossingCount;
    int32_T modeCount;
    uint32_T optionFlags;
    int32_T dataWorkCount;
    void *model;
    InputPortRecord *inputPorts;
    OutputPortRecord *outputPorts;  // one per output port, by port number
    int32_T givenParameterCount;
    StatesInfo *statesInfo;
    ExtraMethods *extraMethods;
    real_T *realWork;
    void **pointerWork;
    DataWorkRecord *dataWork;
    DataWorkAuxRecord *dataWorkAux;
    BlockInfo *blockInfo;
    real_T *sampleTimes;      // [sample time] seconds
    real_T *offsetTimes;      // [sample time] seconds
    int32_T *sampleTimeTasks; // [sample time] task number

    // Method slots in slot order; the positions between the named ones stay empty.
    SfunMethod initializeSizes;
    SfunMethod initializeSampleTimes;
    SfunMethod emptySlot1;
    SfunMethod initializeConditions;
    SfunMethod start;
    SfunMethod emptySlot2;
    SfunTaskMethod outputs;
    SfunTaskMethod update;
    SfunMethod derivatives;
    SfunMethod emptySlot3;
    SfunMethod terminate;
};

// The model's error status as a child sees it: blockInfo, its modelSfunInfo, and
// the information record's first link.
inline const char *sfun_error_status(const SimStruct *S) { return *S->blockInfo->modelSfunInfo->errorStatus; }
inline void sfun_set_error_status(SimStruct *S, const char *text) { *S->blockInfo->modelSfunInfo->errorStatus = text; }

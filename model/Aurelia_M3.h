// The generated model Aurelia_M3: a single-rate discrete model with a base step of
// 0.005 s hosting two child S-functions, the CAN message block (child 0) and the
// CAN controller set-up block (child 1).
//
// All its records are static and of fixed size:
//  - Aurelia_M3_M_ (through the constant pointer Aurelia_M3_M): timing, the error
//    status, the information record the children see, both child records and
//    everything they link, the message block's 5437 port records among it;
//  - Aurelia_M3_B: the value of every block output, one array per data type;
//  - Aurelia_M3_P: the parameters, which the host may overwrite at any time;
//  - Aurelia_M3_DW: the message block's work vectors.
//
// The application frame calls Aurelia_M3_initialize at the first start and on
// every restart (after Aurelia_M3_terminate), and the timer task calls
// Aurelia_M3_output and Aurelia_M3_update once per base step. The background loop
// reads the model time, the stop request and the error status without a lock:
// each is written whole by one store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/camera/YMICANPK_MAIN_CAN.h"
#include "model/model_types.h"
#include "model/setup_block_ports.h"
#include "model/simstruct.h"

enum : int32_T {
    AURELIA_M3_CHILDREN = 2,
    AURELIA_M3_MAIN_CHILD = 0,
    AURELIA_M3_SETUP_CHILD = 1,
    AURELIA_M3_MAIN_OUTPUTS = CAMERA_PORTS,  // 5437
    AURELIA_M3_SETUP_INPUTS = SETUP_BLOCK_INPUT_COUNT,  // as the host plug-in declares them too
    AURELIA_M3_SETUP_OUTPUTS = SETUP_BLOCK_OUTPUT_COUNT,
    AURELIA_M3_MAIN_PWORK = 16,  // the message block's pointer work vector
    AURELIA_M3_MAIN_DWORK = 2,   // its data-work records

    // Slots of each group of Aurelia_M3_B: the message block's ports first, then
    // what the other blocks own.
    AURELIA_M3_B_REAL = CAMERA_PORTS_DOUBLE + 1,
    AURELIA_M3_B_UINT32 = CAMERA_PORTS_UINT32,
    AURELIA_M3_B_INT32 = 2,
    AURELIA_M3_B_UINT16 = CAMERA_PORTS_UINT16,
    AURELIA_M3_B_UINT8 = CAMERA_PORTS_UINT8 + 1,
    AURELIA_M3_B_INT8 = CAMERA_PORTS_INT8,
    AURELIA_M3_B_BOOLEAN = CAMERA_PORTS_BOOLEAN + 1,

    AURELIA_M3_CONSTANT_SLOT = CAMERA_PORTS_DOUBLE,         // real_T: copy of constantValue
    AURELIA_M3_CONTROLLER_ID_SLOT = CAMERA_PORTS_UINT8,     // uint8_T: set-up input 0
    AURELIA_M3_TRANSCEIVER_SLOT = CAMERA_PORTS_BOOLEAN,     // boolean_T: set-up input 1
    AURELIA_M3_BUS_STATE_SLOT = 0,                          // int32_T: set-up output 0
    AURELIA_M3_FRAME_COUNTER_SLOT = 1,                      // int32_T: set-up output 1
};

// The counts follow the camera's tables (the generator checks them against
// the catalogue); the other blocks own five slots.
static_assert(AURELIA_M3_B_REAL + AURELIA_M3_B_UINT32 + AURELIA_M3_B_INT32 + AURELIA_M3_B_UINT16 +
                      AURELIA_M3_B_UINT8 + AURELIA_M3_B_INT8 + AURELIA_M3_B_BOOLEAN ==
                  CAMERA_PORTS + 5,
              "the message block's ports and the other blocks' slots");

// Base step of the model, seconds.
inline constexpr real_T AURELIA_M3_STEP = 0.005;

// The block-output record: seven groups, back to back, in this order.
struct Aurelia_M3_BlockOutputs {
    real_T real[AURELIA_M3_B_REAL];
    uint32_T uint32[AURELIA_M3_B_UINT32];
    int32_T int32[AURELIA_M3_B_INT32];
    uint16_T uint16[AURELIA_M3_B_UINT16];
    uint8_T uint8[AURELIA_M3_B_UINT8];
    int8_T int8[AURELIA_M3_B_INT8];
    boolean_T boolean[AURELIA_M3_B_BOOLEAN];
};
static_assert(offsetof(Aurelia_M3_BlockOutputs, boolean) ==
                  8 * AURELIA_M3_B_REAL + 4 * (AURELIA_M3_B_UINT32 + AURELIA_M3_B_INT32) + 2 * AURELIA_M3_B_UINT16 +
                      AURELIA_M3_B_UINT8 + AURELIA_M3_B_INT8,
              "the groups lie back to back");

struct Aurelia_M3_Parameters {
    real_T unused[6];                  // read by no code of the system
    real_T constantValue;              // copied into real_T slot 2074 in every output step
    boolean_T setupTransceiverSwitch;  // the set-up block's input 1
    uint8_T setupControllerId;         // the set-up block's input 0
};
static_assert(offsetof(Aurelia_M3_Parameters, setupTransceiverSwitch) == 56 &&
              offsetof(Aurelia_M3_Parameters, setupControllerId) == 57);

struct Aurelia_M3_Work {
    real_T mainRealWork;                          // the message block's real work vector
    void *mainPointerWork[AURELIA_M3_MAIN_PWORK]; // the message block's pointer work vector
};

// What a child record links, one set per child.
struct Aurelia_M3_ChildLinks {
    BlockInfo blockInfo;
    PortInfo portInfo;
    ExtraMethods extraMethods;
    ThirdMethodTable thirdTable;
    FourthMethodTable fourthTable;
    StatesInfo statesInfo;
    PeriodicStatesInfo periodicStates;
    real_T sampleTimes[1];
    real_T offsetTimes[1];
    int32_T sampleTimeTasks[1];
};

struct Aurelia_M3_MainBlockRecords {
    Aurelia_M3_ChildLinks links;
    DataWorkRecord dataWork[AURELIA_M3_MAIN_DWORK];
    DataWorkAuxRecord dataWorkAux[AURELIA_M3_MAIN_DWORK];
    OutputPortRecord outputPorts[AURELIA_M3_MAIN_OUTPUTS];
    int32_T outputUnits[AURELIA_M3_MAIN_OUTPUTS];
    uint8_T outputContinuousFlags[AURELIA_M3_MAIN_OUTPUTS];
};

struct Aurelia_M3_SetupBlockRecords {
    Aurelia_M3_ChildLinks links;
    InputPortRecord inputPorts[AURELIA_M3_SETUP_INPUTS];
    int32_T inputUnits[AURELIA_M3_SETUP_INPUTS];
    uint8_T inputContinuousFlags[AURELIA_M3_SETUP_INPUTS];
    OutputPortRecord outputPorts[AURELIA_M3_SETUP_OUTPUTS];
    int32_T outputUnits[AURELIA_M3_SETUP_OUTPUTS];
    uint8_T outputContinuousFlags[AURELIA_M3_SETUP_OUTPUTS];
};

// The model record.
struct Aurelia_M3_Model {
    SimStruct **childTable;    // childPointers
    const char *errorStatus;   // null = no error
    int32_T runMode;
    SolverRecord solverRecord;
    SolverRecord *solverRecordPtr;
    SfunInfo *sfunInfoPtr;
    SfunInfo sfunInfo;
    real_T *taskTimeRefs[1];   // the time of task 0 as the children see it
    SimStruct childRecords[AURELIA_M3_CHILDREN];
    SimStruct *childPointers[AURELIA_M3_CHILDREN];
    Aurelia_M3_MainBlockRecords mainBlock;
    Aurelia_M3_SetupBlockRecords setupBlock;
    boolean_T solverFlag1;
    boolean_T solverFlag2;
    boolean_T solverFlag3;
    int32_T modelSampleTimeCount;
    int32_T childCount;
    real_T sfunStepSize;
    uint32_T tickLow;           // base steps since the initialisation, low word
    uint32_T tickHigh;          // and high word
    real_T baseRateStepSize;
    real_T modelStartTime;
    real_T modelFinalTime;      // -1.0: none
    real_T lastOutputTime;
    boolean_T stopRequested;    // read by the application frame
    real_T *rateSampleTimesPtr;
    real_T *rateSampleOffsetsPtr;
    int32_T *rateTaskMapPtr;
    int32_T *rateSampleHitsPtr;
    int32_T *taskSampleHitsPtr; // one rate, one task: left null
    real_T *timePtr;            // modelTime
    real_T rateSampleTimes[1];
    real_T rateSampleOffsets[1];
    int32_T rateTaskMap[1];
    int32_T rateSampleHits[1];
    real_T modelTime[1];
};

extern "C" {
extern Aurelia_M3_Model Aurelia_M3_M_;
extern Aurelia_M3_Model *const Aurelia_M3_M;
extern Aurelia_M3_BlockOutputs Aurelia_M3_B;
extern Aurelia_M3_Parameters Aurelia_M3_P;
extern Aurelia_M3_Work Aurelia_M3_DW;

// Trace pointers: 32-bit board addresses of the first element of each group of the
// three records, for the host's variable description; 0 until the first
// initialisation. p_<record>_Aurelia_M3_<type>_<group within the record>.
extern uint32_T p_0_Aurelia_M3_real_T_0;
extern uint32_T p_0_Aurelia_M3_uint32_T_1;
extern uint32_T p_0_Aurelia_M3_int32_T_2;
extern uint32_T p_0_Aurelia_M3_uint16_T_3;
extern uint32_T p_0_Aurelia_M3_uint8_T_4;
extern uint32_T p_0_Aurelia_M3_int8_T_5;
extern uint32_T p_0_Aurelia_M3_boolean_T_6;
extern uint32_T p_1_Aurelia_M3_real_T_0;
extern uint32_T p_1_Aurelia_M3_boolean_T_1;
extern uint32_T p_1_Aurelia_M3_uint8_T_2;
extern uint32_T p_2_Aurelia_M3_real_T_0;

// Non-finite constants, set by rt_InitInfAndNaN.
extern real_T rtInf;
extern real_T rtMinusInf;
extern real_T rtNaN;
extern float rtInfF;
extern float rtMinusInfF;
extern float rtNaNF;
}

// Puts the model into its initial state; see Aurelia_M3.cpp for the sequence.
void Aurelia_M3_initialize();
// One base step: outputs of both children, then the parameter copies.
void Aurelia_M3_output();
// One base step's update: both children's update, then the step counter and time.
void Aurelia_M3_update();
// Terminates both children, child 0 first.
void Aurelia_M3_terminate();

// Sets the trace pointers (through ymi_init_trc_pointers_0).
void Aurelia_M3_ymi_init_trc_pointers();
void ymi_init_trc_pointers_0();

// Prepares the non-finite constants; `real_size` is the size of real_T.
void rt_InitInfAndNaN(size_t real_size);

// The model's records, its initialisation, its two step functions and its
// termination.
#include "model/Aurelia_M3.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "host/hsvc.h"
#include "kernel/ts.h"
#include "model/camera/camera.h"
#include "model/sfun.h"

extern "C" {
Aurelia_M3_Model Aurelia_M3_M_;
Aurelia_M3_Model *const Aurelia_M3_M = &Aurelia_M3_M_;
Aurelia_M3_BlockOutputs Aurelia_M3_B;
Aurelia_M3_Work Aurelia_M3_DW;
Aurelia_M3_Parameters Aurelia_M3_P = {
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    1.0,  // constantValue
    0,    // setupTransceiverSwitch
    1,    // setupControllerId
};
}

namespace {

const char solver_kind[] = "FixedStepDiscrete";
const char block_name[] = "sfcn";
const char main_block_path[] = "Aurelia_M3/YMICANPK MainBlock/sfcn";
const char setup_block_path[] = "Aurelia_M3/YMICANPK ControllerSetup/sfcn";

// Host service the set-up block runs for its bus monitoring; announced once here.
constexpr uint32_t bus_monitor_service = 31;

// Steps 1 to 3 of a child's set-up: sample-time arrays and the linked records.
void link_child(Aurelia_M3_Model *M, SimStruct *S, Aurelia_M3_ChildLinks &r)
{
    r.sampleTimes[0] = 0.0;
    r.offsetTimes[0] = 0.0;
    S->sampleTimes = r.sampleTimes;
    S->offsetTimes = r.offsetTimes;
    S->sampleTimeTasks = r.sampleTimeTasks;

    S->blockInfo = &r.blockInfo;
    r.blockInfo.portInfo = &r.portInfo;
    r.blockInfo.modelSfunInfo = M->sfunInfoPtr;

    S->extraMethods = &r.extraMethods;
    r.extraMethods.thirdTable = &r.thirdTable;
    r.extraMethods.fourthTable = &r.fourthTable;
    S->statesInfo = &r.statesInfo;
    r.statesInfo.periodicStates = &r.periodicStates;
}

void link_output_ports(SimStruct *S, Aurelia_M3_ChildLinks &r, OutputPortRecord *ports, int32_T count,
                       int32_T *units, uint8_T *continuous)
{
    S->outputPorts = ports;
    S->outputPortCount = count;
    r.portInfo.outputUnits = units;
    for (int32_T p = 0; p < count; ++p) {
        units[p] = 0;
    }
    r.portInfo.outputContinuousFlags = continuous;
    for (int32_T p = 0; p < count; ++p) {
        continuous[p] = 0;
    }
}

void shape_output_port(OutputPortRecord &port, void *slot)
{
    port.dimensionCount = 1;
    port.dimensions = &port.width;
    port.width = 1;
    port.signalAddress = slot;
}

// Step 6: names, links to the model and the version stamp.
void name_child(Aurelia_M3_Model *M, SimStruct *S, const char *path)
{
    S->blockName = block_name;
    S->path = path;
    S->model = M;
    S->parent = nullptr;
    S->root = S;
    S->versionStamp = static_cast<int32_T>(10000 * sizeof(SimStruct) + SIMSTRUCT_VERSION_BASE);
}

// Steps 8 and 9: the block registers and sizes itself; then the model's own sample
// time replaces the inherited one the block declared.
void register_child(SimStruct *S, void (*registration)(SimStruct *))
{
    registration(S);
    S->initializeSizes(S);
    S->initializeSampleTimes(S);
    S->sampleTimes[0] = AURELIA_M3_STEP;
    S->offsetTimes[0] = 0.0;
    S->sampleTimeTasks[0] = 0;
    S->zeroCrossingCount = 0;
}

// Step 10 for the output ports.
void connect_output_ports(OutputPortRecord *ports, int32_T count)
{
    for (int32_T p = 0; p < count; ++p) {
        ports[p].connected = 1;
    }
    for (int32_T p = 0; p < count; ++p) {
        ports[p].attributeFlags &= ~PORT_ATTR_MERGED;
    }
}

void set_up_main_block(Aurelia_M3_Model *M)
{
    SimStruct *S = &M->childRecords[AURELIA_M3_MAIN_CHILD];
    Aurelia_M3_MainBlockRecords &r = M->mainBlock;

    link_child(M, S, r.links);
    link_output_ports(S, r.links, r.outputPorts, AURELIA_M3_MAIN_OUTPUTS, r.outputUnits,
                      r.outputContinuousFlags);
    // Each port's slot is fixed when the system is built (the next free slot of its
    // type's group in port order); the block declares the types only later.
    for (OutputPortRecord &port : r.outputPorts) {
        shape_output_port(port, nullptr);
    }
    Aurelia_M3_BlockOutputs &B = Aurelia_M3_B;
    camera_bind_ports(r.outputPorts, CameraGroups{B.real, B.uint32, B.uint16, B.uint8, B.int8, B.boolean});

    name_child(M, S, main_block_path);
    S->realWork = &Aurelia_M3_DW.mainRealWork;
    S->pointerWork = Aurelia_M3_DW.mainPointerWork;
    S->dataWork = r.dataWork;
    S->dataWorkAux = r.dataWorkAux;
    S->dataWorkCount = AURELIA_M3_MAIN_DWORK;
    // Field by field: the records' padding stays as the clearing left it.
    r.dataWork[0].width = 1;
    r.dataWork[0].dataType = DTYPE_DOUBLE;
    r.dataWork[0].complexity = 0;
    r.dataWork[0].dataAddress = S->realWork;
    r.dataWork[1].width = AURELIA_M3_MAIN_PWORK;
    r.dataWork[1].dataType = DTYPE_POINTER;
    r.dataWork[1].complexity = 0;
    r.dataWork[1].dataAddress = S->pointerWork;

    register_child(S, YMICANPK_MAIN_CAN);
    connect_output_ports(r.outputPorts, AURELIA_M3_MAIN_OUTPUTS);
}

// The set-up block's ports lead to slots of the types and widths that both
// of its builds declare (model/setup_block_ports.h).
static_assert(SETUP_BLOCK_INPUTS[0].data_type == DTYPE_UINT8 && SETUP_BLOCK_INPUTS[1].data_type == DTYPE_BOOLEAN);
static_assert(SETUP_BLOCK_OUTPUTS[0].data_type == DTYPE_INT32 && SETUP_BLOCK_OUTPUTS[1].data_type == DTYPE_INT32);
static_assert(std::is_same_v<std::remove_reference_t<decltype(Aurelia_M3_B.uint8[0])>, uint8_T> &&
              std::is_same_v<std::remove_reference_t<decltype(Aurelia_M3_B.boolean[0])>, boolean_T> &&
              std::is_same_v<std::remove_reference_t<decltype(Aurelia_M3_B.int32[0])>, int32_T>);
static_assert(SETUP_BLOCK_INPUTS[0].width == 1 && SETUP_BLOCK_INPUTS[1].width == 1 &&
              SETUP_BLOCK_OUTPUTS[0].width == 1 && SETUP_BLOCK_OUTPUTS[1].width == 1);

void set_up_setup_block(Aurelia_M3_Model *M)
{
    SimStruct *S = &M->childRecords[AURELIA_M3_SETUP_CHILD];
    Aurelia_M3_SetupBlockRecords &r = M->setupBlock;
    Aurelia_M3_BlockOutputs &B = Aurelia_M3_B;

    link_child(M, S, r.links);

    S->inputPortCount = AURELIA_M3_SETUP_INPUTS;
    S->inputPorts = r.inputPorts;
    r.links.portInfo.inputUnits = r.inputUnits;
    r.inputUnits[0] = 0;
    r.inputUnits[1] = 0;
    r.links.portInfo.inputContinuousFlags = r.inputContinuousFlags;
    r.inputContinuousFlags[0] = 0;
    r.inputContinuousFlags[1] = 0;
    const void *const input_slots[AURELIA_M3_SETUP_INPUTS] = {&B.uint8[AURELIA_M3_CONTROLLER_ID_SLOT],
                                                              &B.boolean[AURELIA_M3_TRANSCEIVER_SLOT]};
    for (int32_T i = 0; i < AURELIA_M3_SETUP_INPUTS; ++i) {
        InputPortRecord &in = r.inputPorts[i];
        in.attributeFlags |= PORT_ATTR_CONTIGUOUS;
        in.signalAddress = input_slots[i];
        in.dimensionCount = 1;
        in.dimensions = &in.width;
        in.width = SETUP_BLOCK_INPUTS[i].width;
    }

    link_output_ports(S, r.links, r.outputPorts, AURELIA_M3_SETUP_OUTPUTS, r.outputUnits,
                      r.outputContinuousFlags);
    shape_output_port(r.outputPorts[0], &B.int32[AURELIA_M3_BUS_STATE_SLOT]);
    shape_output_port(r.outputPorts[1], &B.int32[AURELIA_M3_FRAME_COUNTER_SLOT]);

    name_child(M, S, setup_block_path);

    register_child(S, YMICANPK_SETUP_ZOZO);

    for (InputPortRecord &in : r.inputPorts) {
        in.connected = 1;
    }
    connect_output_ports(r.outputPorts, AURELIA_M3_SETUP_OUTPUTS);
    for (InputPortRecord &in : r.inputPorts) {
        in.reusingOutputPort = -1;
    }
}

// The model's records cleared and their model-level fields set.
void prologue(Aurelia_M3_Model *M)
{
    rt_InitInfAndNaN(sizeof(real_T));

    std::memset(M, 0, sizeof *M);
    M->solverRecord.solverKind = solver_kind;
    M->solverRecordPtr = &M->solverRecord;

    M->rateTaskMap[0] = 0;
    M->rateTaskMapPtr = M->rateTaskMap;
    M->rateSampleTimesPtr = M->rateSampleTimes;
    M->rateSampleOffsetsPtr = M->rateSampleOffsets;
    M->rateSampleTimesPtr[0] = AURELIA_M3_STEP;
    M->rateSampleOffsetsPtr[0] = 0.0;

    M->timePtr = &M->modelTime[0];
    M->rateSampleHits[0] = 1;
    M->rateSampleHitsPtr = M->rateSampleHits;

    M->modelFinalTime = -1.0;
    M->baseRateStepSize = AURELIA_M3_STEP;
    M->sfunStepSize = AURELIA_M3_STEP;
    M->solverRecord.solverStep = AURELIA_M3_STEP;
    M->solverRecord.solverModeWord = 1;

    std::memset(&Aurelia_M3_B, 0, sizeof Aurelia_M3_B);
    std::memset(&Aurelia_M3_DW, 0, sizeof Aurelia_M3_DW);

    M->sfunInfoPtr = &M->sfunInfo;
    SfunInfo &info = M->sfunInfo;
    info.errorStatus = &M->errorStatus;
    info.modelSampleTimeCount = &M->modelSampleTimeCount;
    M->taskTimeRefs[0] = M->timePtr;
    info.taskTimeRefs = M->taskTimeRefs;
    info.modelStartTime = &M->modelStartTime;
    info.modelFinalTime = &M->modelFinalTime;
    info.lastOutputTime = &M->lastOutputTime;
    info.sfunStepSize = &M->sfunStepSize;
    info.stopRequested = &M->stopRequested;
    info.solverFlag2 = &M->solverFlag2;
    info.solverFlag1 = &M->solverFlag1;
    info.solverFlag3 = &M->solverFlag3;
    info.rateSampleHitsPtr = &M->rateSampleHitsPtr;
    info.taskSampleHitsPtr = &M->taskSampleHitsPtr;
    info.runMode = &M->runMode;
    info.solverRecordPtr = &M->solverRecordPtr;

    M->childCount = AURELIA_M3_CHILDREN;

    std::memset(M->childRecords, 0, sizeof M->childRecords);
    M->childTable = M->childPointers;
    M->childPointers[AURELIA_M3_MAIN_CHILD] = &M->childRecords[AURELIA_M3_MAIN_CHILD];
    M->childPointers[AURELIA_M3_SETUP_CHILD] = &M->childRecords[AURELIA_M3_SETUP_CHILD];
}

}  // namespace

// Every call runs the same sequence: the records cleared and rebuilt, both children
// set up, registered and sized (the message block entirely before the set-up
// block), the trace pointers, host service 31 announced and run once, then the
// starts and the initial conditions. An error status a child leaves is tested after
// each start and after the message block's initial conditions, and ends the
// sequence there.
void Aurelia_M3_initialize()
{
    Aurelia_M3_Model *const M = Aurelia_M3_M;
    prologue(M);
    set_up_main_block(M);
    set_up_setup_block(M);

    Aurelia_M3_ymi_init_trc_pointers();

    hsvc_service_flag_set(bus_monitor_service);
    ts_timestamp zero_time = {0, 0};
    hsvc_service_interpreter(bus_monitor_service, &zero_time);

    SimStruct *const main_block = M->childTable[AURELIA_M3_MAIN_CHILD];
    SimStruct *const setup_block = M->childTable[AURELIA_M3_SETUP_CHILD];

    main_block->start(main_block);
    if (sfun_error_status(main_block) != nullptr) {
        return;
    }
    // The set-up block's start reads its transceiver input.
    Aurelia_M3_B.boolean[AURELIA_M3_TRANSCEIVER_SLOT] = Aurelia_M3_P.setupTransceiverSwitch;
    setup_block->start(setup_block);
    if (sfun_error_status(setup_block) != nullptr) {
        return;
    }
    main_block->initializeConditions(main_block);
    if (sfun_error_status(main_block) != nullptr) {
        return;
    }
    setup_block->initializeConditions(setup_block);
}

void Aurelia_M3_output()
{
    SimStruct *const main_block = Aurelia_M3_M->childTable[AURELIA_M3_MAIN_CHILD];
    main_block->outputs(main_block, 0);

    // The parameters are read anew in every step: the host may have changed them.
    Aurelia_M3_B.uint8[AURELIA_M3_CONTROLLER_ID_SLOT] = Aurelia_M3_P.setupControllerId;
    Aurelia_M3_B.boolean[AURELIA_M3_TRANSCEIVER_SLOT] = Aurelia_M3_P.setupTransceiverSwitch;

    SimStruct *const setup_block = Aurelia_M3_M->childTable[AURELIA_M3_SETUP_CHILD];
    setup_block->outputs(setup_block, 0);

    Aurelia_M3_B.real[AURELIA_M3_CONSTANT_SLOT] = Aurelia_M3_P.constantValue;
}

void Aurelia_M3_update()
{
    Aurelia_M3_Model *const M = Aurelia_M3_M;
    SimStruct *const main_block = M->childTable[AURELIA_M3_MAIN_CHILD];
    main_block->update(main_block, 0);
    if (sfun_error_status(main_block) != nullptr) {
        return;
    }
    SimStruct *const setup_block = M->childTable[AURELIA_M3_SETUP_CHILD];
    setup_block->update(setup_block, 0);
    if (sfun_error_status(setup_block) != nullptr) {
        return;
    }

    if (++M->tickLow == 0) {
        ++M->tickHigh;
    }
    // From the 64-bit step count, never by summing steps: no error builds up, and
    // the wrap of the low word carries on without a jump. One rounding for the low
    // word's product and the sum.
    const real_T high = (static_cast<real_T>(M->tickHigh) * M->baseRateStepSize) * 4294967296.0;
    *M->timePtr = std::fma(static_cast<real_T>(M->tickLow), M->baseRateStepSize, high);
}

void Aurelia_M3_terminate()
{
    SimStruct *const main_block = Aurelia_M3_M->childTable[AURELIA_M3_MAIN_CHILD];
    main_block->terminate(main_block);
    SimStruct *const setup_block = Aurelia_M3_M->childTable[AURELIA_M3_SETUP_CHILD];
    setup_block->terminate(setup_block);
}

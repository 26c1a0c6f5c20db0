/*
 * Declares the interface of a simulation block that does no work at run time, and routes the
 * engine's calls to its callbacks. mexFunction takes the block's record and a call number from its
 * arguments, checks the S-function name in the record and runs the matching callback. Port sizes
 * and sample time come from shared constants, and errors go back through error_status in the
 * record.
 */
#include "sfun_host/setup_zozo.h"

#include <cstring>

#include "model/setup_block_ports.h"

void mdlInitializeSizes(SimStruct *S)
{
    sfun_set_parameters_expected(S, SETUP_BLOCK_PARAMETERS);
    // The expected count is already in the record for the engine to compare; on a mismatch the
    // ports stay undeclared.
    if (sfun_parameters_given(S) != S->parameters_expected)
        return;  // the engine reports the mismatch
    sfun_set_state_counts(S, 0, 0);
    // The engine provides the port array during this call, so it must succeed before the loops
    // below write to the ports.
    if (!sfun_set_output_port_count(S, SETUP_BLOCK_OUTPUT_COUNT))
        return;
    if (!sfun_set_input_port_count(S, SETUP_BLOCK_INPUT_COUNT))
        return;
    for (int32_t i = 0; i < SETUP_BLOCK_INPUT_COUNT; i++) {
        sfun_port &in = S->inputs[i];
        in.width = SETUP_BLOCK_INPUTS[i].width;
        in.data_type = SETUP_BLOCK_INPUTS[i].data_type;
        in.direct_feedthrough = SETUP_BLOCK_DIRECT_FEEDTHROUGH;
        in.contiguous = 1;
    }
    for (int32_t i = 0; i < SETUP_BLOCK_OUTPUT_COUNT; i++) {
        S->outputs[i].width = SETUP_BLOCK_OUTPUTS[i].width;
        S->outputs[i].data_type = SETUP_BLOCK_OUTPUTS[i].data_type;
    }
    S->sample_time_count = 1;
    // Zero is a declared count, unlike the initial SFUN_UNSET (-1).
    S->real_work = 0;
    S->int_work = 0;
    S->pointer_work = 0;
    S->modes = 0;
    S->nonsampled_zero_crossings = 0;
    S->options = SETUP_BLOCK_OPTIONS;
}

void mdlInitializeSampleTimes(SimStruct *S) { sfun_set_sample_time(S, SETUP_BLOCK_SAMPLE_PERIOD, SETUP_BLOCK_SAMPLE_OFFSET); }

// The block has nothing to do on the PC: the board's build drives the CAN
// controller; these keep the simulation's calls harmless.
void mdlInitializeConditions(SimStruct *) {}
void mdlStart(SimStruct *) {}
void mdlOutputs(SimStruct *, int32_t) {}
void mdlUpdate(SimStruct *, int32_t) {}
void mdlDerivatives(SimStruct *) {}
void mdlTerminate(SimStruct *) {}

// ---- the MEX entry: the engine's call to the callback it asks for ----

extern "C" __attribute__((visibility("default"))) void mexFunction(int, mxArray *[], int nrhs, const mxArray *prhs[])
{
    // Tested left to right, so prhs[1] is read only after nrhs shows that it exists.
    if (nrhs < 2 || prhs == nullptr || prhs[0] == nullptr || prhs[1] == nullptr || prhs[0]->block == nullptr)
        return;  // no block to answer to
    SimStruct *S = prhs[0]->block;
    if (S->sfunction_name == nullptr || std::strcmp(S->sfunction_name, SETUP_BLOCK_SFUNCTION_NAME) != 0) {
        // The record keeps just the pointer; a string literal outlives this call.
        S->error_status = "S-function name mismatch: this plug-in is YMICANPK_SETUP_ZOZO";
        return;
    }
    // The call number arrives as a double and the cast drops any fraction: 3.0 selects start.
    switch (static_cast<int32_t>(prhs[1]->scalar)) {
    case SFUN_CALL_INITIALIZE_SIZES: mdlInitializeSizes(S); break;
    case SFUN_CALL_INITIALIZE_SAMPLE_TIMES: mdlInitializeSampleTimes(S); break;
    case SFUN_CALL_INITIALIZE_CONDITIONS: mdlInitializeConditions(S); break;
    case SFUN_CALL_START: mdlStart(S); break;
    case SFUN_CALL_OUTPUTS: mdlOutputs(S, 0); break;
    case SFUN_CALL_UPDATE: mdlUpdate(S, 0); break;
    case SFUN_CALL_DERIVATIVES: mdlDerivatives(S); break;
    case SFUN_CALL_TERMINATE: mdlTerminate(S); break;
    default: S->error_status = "YMICANPK_SETUP_ZOZO: unknown call"; break;
    }
}

extern "C" __attribute__((visibility("default"))) void mexfilerequiredapiversion(unsigned *built_by_release,
                                                                               unsigned *target_api_version)
{
    // Either pointer may be null, and the other value is still reported.
    if (built_by_release)
        *built_by_release = SFUN_API_RELEASE;
    if (target_api_version)
        *target_api_version = SFUN_API_VERSION;
}

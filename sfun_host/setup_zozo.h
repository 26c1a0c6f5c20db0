// The CAN controller set-up block's S-function for simulation on the PC
// (YMICANPK_SETUP_ZOZO): it declares the block's interface, the same as the
// image's build of the block (model/setup_block_ports.h), and does nothing
// at run time. Built as a shared library whose one entry is mexFunction.
#pragma once

#include "sfun_host/sfun_api.h"

void mdlInitializeSizes(SimStruct *S);
void mdlInitializeSampleTimes(SimStruct *S);
void mdlInitializeConditions(SimStruct *S);
void mdlStart(SimStruct *S);
void mdlOutputs(SimStruct *S, int32_t tid);
void mdlUpdate(SimStruct *S, int32_t tid);
void mdlDerivatives(SimStruct *S);
void mdlTerminate(SimStruct *S);

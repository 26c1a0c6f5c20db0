// The model's two child blocks as the model meets them: their registration
// functions, and what a block may rely on from its record.
//
// Child 0 is the CAN message block (registered by YMICANPK_MAIN_CAN), child 1 the
// CAN controller set-up block (YMICANPK_SETUP_ZOZO). Both come from the generated
// CAN blockset; a registration function stores the block's eight callbacks into the
// record's method slots (initializeSizes, initializeSampleTimes,
// initializeConditions, start, outputs, update, derivatives, terminate) and writes
// no other field. The model calls every slot without testing it, so a build
// without the blockset still registers callbacks that do nothing.
//
// A block reports a failure to the model only by setting the model's error status
// (sfun_set_error_status). The model tests it after the start of each child and
// after the initial conditions of child 0, and stops the initialisation there. The
// blockset's blocks set it nowhere: a message block whose start could not allocate
// its decoder table and receive tables reports error 10102, writes nothing through
// the missing arrays and decodes nothing until a later start gets them.
#pragma once

#include "model/model_types.h"
#include "model/simstruct.h"

extern "C" {
void YMICANPK_MAIN_CAN(SimStruct *S);
void YMICANPK_SETUP_ZOZO(SimStruct *S);
}

// The model time of task 0 as the model publishes it to its children, which a block
// stamps a received frame with. Returns false only when the record leads to no
// time (the model has not set the child up). Whether a time is valid is this flag,
// never the value: 0.0, the time of the first step after every initialisation, is a
// time like any other, and a frame received then is decoded like any other.
bool sfun_task_time(const SimStruct *S, real_T *time);

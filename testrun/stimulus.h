// The `stimuluslib` module: stimulus segments, signals, loops and operations.
#pragma once

#include "testrun/pyport.h"

#include <cstdint>

extern "C" {
// Declares the module's initialiser, the number conversions that store 0 for objects of other
// types, and the resets and stops that put segments back to their start so that they can run
// again.
extern PyObject *g_ppyobStimulusError;

void initstimuluslib();
void zkqsx_stimulus_set_value_to_double(PyObject *object, double *target);
void zkqsx_stimulus_set_value_to_int(PyObject *object, int32_t *target);
void zkqsx_stimuluslib_segment_reset(PyObject *segment);
void zkqsx_stimuluslib_operation_segment_reset(PyObject *operation);
void zkqsx_stimuluslib_loop_segment_reset(PyObject *loop);
void zkqsx_stimuluslib_signalvalue_stop(PyObject *segment);
void zkqsx_stimuluslib_datafilesegment_stop(PyObject *segment);
void zkqsx_stimuluslib_msg_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
}

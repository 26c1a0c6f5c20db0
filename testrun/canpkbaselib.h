// The CAN message module of the test runtime: sequences send and receive
// frames through the message slots that the model's CAN blockset publishes in
// the variable description (<controller>/RT/...).
#pragma once

#include "testrun/pyport.h"

#include <cstddef>
#include <cstdint>

// Byte offsets within a slot (transmit and receive arrays alike).
enum : uint32_t {
    CANPK_SLOT_DATA = 0,
    CANPK_SLOT_DLC = 256,
    CANPK_SLOT_FORMAT = 257,
    CANPK_SLOT_TX_REQUEST = 259,
    CANPK_SLOT_PENDING = 260,
    CANPK_SLOT_RESERVED_261 = 261,
    CANPK_SLOT_IN_USE = 262,
    CANPK_SLOT_ID = 264,
    CANPK_SLOT_DELTA_TIME = 280,
    CANPK_SLOT_TIME_STAMP = 288,
    CANPK_SLOT_DELAY_TIME = 296,
    CANPK_SLOT_RESERVED_304 = 304,
    CANPK_SLOT_STATUS = 312,
    CANPK_SLOT_TX_COUNTER = 332,
    CANPK_SLOT_RX_COUNTER = 336,
    CANPK_SLOT_SIZE_V0 = 344,
    CANPK_SLOT_SIZE = 352,
};

// 1 when n data bytes is a length a frame may have.
int zkqsx_canpkbaselib_is_DLC_valid(uint32_t n);

// The process-wide variable manager into the module's reference; None, or
// null when there is none.
PyObject *zkqsx_canpkbaselib_InitVariableManager();
// Replaces the module's reference (a test's own description); borrowed in, kept.
void zkqsx_canpkbaselib_use_variable_manager(PyObject *manager);

void initcanpkbaselib();

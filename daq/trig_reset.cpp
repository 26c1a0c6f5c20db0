// Resets of a trigger context by its owner, data acquisition.
#include <cstring>

#include "daq/trig_eqn.h"

void ZkDaq_ResetTriggerHistory(ZkRpnEqn_context *context)
{
    // Stops at the first empty slot: the slots behind it were not filled
    // since the last reset, or belong to stages the calls have not reached.
    for (uint32_t k = 0; k < ZKRPN_HISTORY_SLOTS && context->historyValid[k]; k++)
        context->historyValid[k] = 0;
    context->historyIndex = 0;
}

void resetTriggerHistory(uint32_t, ZkRpnEqn_context *trigger, uint32_t resultType)
{
    std::memset(trigger, 0, sizeof *trigger);
    trigger->resultType = resultType;
}

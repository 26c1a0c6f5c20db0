// The float32 member of the trigger equation evaluators.
#include "daq/trig_eval.h"

int32_t ZkRpnEqn_CalculateFloat32Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                       float *result, uint32_t, uint32_t)
{
    return zkrpn::evaluate(tokens, length, context, result);
}

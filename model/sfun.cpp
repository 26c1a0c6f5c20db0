// What a child block reads of the model through its record.
#include "model/sfun.h"

bool sfun_task_time(const SimStruct *S, real_T *time)
{
    if (S == nullptr || S->blockInfo == nullptr || S->blockInfo->modelSfunInfo == nullptr) {
        return false;
    }
    real_T **refs = S->blockInfo->modelSfunInfo->taskTimeRefs;
    if (refs == nullptr || refs[0] == nullptr) {
        return false;
    }
    *time = *refs[0];
    return true;
}

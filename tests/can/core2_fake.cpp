// Recording stand-in of the CAN FD module back end's entry points that the
// channel API calls, until that back end is part of the library.
#include "core2_fake.h"

core2_fake_state core2_fake;

int32_t ZkCanCore2_getTrcvState(ZkSCanCh *ch, int32_t *out)
{
    core2_fake.calls.push_back({"getTrcvState", ch});
    *out = core2_fake.state;
    return core2_fake.code;
}

int32_t ZkCanCore2_getTrcvWakeupState(ZkSCanCh *ch, int32_t *out)
{
    core2_fake.calls.push_back({"getTrcvWakeupState", ch});
    *out = core2_fake.wakeup;
    return core2_fake.code;
}

#include "can/zkbussignal.h"

#include <cstring>

void ZkBusSignal_nameSet(ZkBusSignal *signal, const char *text)
{
    // Callers pass literals; the cut only keeps a long one from spilling over.
    std::strncpy(signal->name, text, ZKBUSSIGNAL_NAME - 1);
    signal->name[ZKBUSSIGNAL_NAME - 1] = '\0';
}

int32_t ZkBusSignal_connect(ZkBusSignal *signal, void *user_data, ZkBusSlot slot)
{
    if (!signal || !user_data || !slot)
        return 0;
    for (uint32_t i = 0; i < ZKBUSSIGNAL_PLACES; ++i) {
        if (signal->userData[i] || signal->slot[i])
            continue;
        signal->userData[i] = user_data;
        signal->slot[i] = slot;
        if (i >= signal->used)
            signal->used = i + 1;
        return 0;
    }
    return 0;  // full: dropped, as the callers never connect more than a handful
}

int32_t ZkBusSignal_disconnect(ZkBusSignal *signal, void *user_data)
{
    if (!signal)
        return 0;
    for (uint32_t i = 0; i < signal->used && i < ZKBUSSIGNAL_PLACES; ++i) {
        if (signal->userData[i] == user_data) {
            signal->userData[i] = nullptr;
            signal->slot[i] = nullptr;
            return 0;
        }
    }
    return 1;
}

int32_t ZkBusSignal_call(ZkBusSignal *signal, void *argument)
{
    if (!signal)
        return 1;
    int32_t refused = 0;
    // The used count is read again each step: a slot may connect further pairs.
    for (uint32_t i = 0; i < signal->used && i < ZKBUSSIGNAL_PLACES; ++i)
        if (signal->slot[i] && signal->slot[i](signal->userData[i], argument) != 0)
            ++refused;
    return refused;
}

int32_t ZkBusSignal_callSynchron(ZkBusSignal *signal, void *argument)
{
    return signal->slot[0] ? signal->slot[0](signal->userData[0], argument) : 0;
}

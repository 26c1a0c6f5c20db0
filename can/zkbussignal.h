// Bus signal: a named list of up to 128 (user data, slot) pairs through which
// the layers of the CAN library call each other without knowing each other.
// Firing calls every connected slot with its user data and the caller's
// argument and counts the slots that answered non-zero. Signals live inside
// the records that own them and start zeroed with their owner; nothing here
// allocates or locks (signals are wired during set-up).
#pragma once

#include <cstdint>

using ZkBusSlot = int32_t (*)(void *user_data, void *argument);

enum : uint32_t {
    ZKBUSSIGNAL_NAME = 64,
    ZKBUSSIGNAL_PLACES = 128,
};

// User data is pointer-sized: it carries the owner's address.
struct ZkBusSignal {
    char name[ZKBUSSIGNAL_NAME];
    uint32_t used;  // one more than the highest place ever filled; never lowered
    void *userData[ZKBUSSIGNAL_PLACES];
    ZkBusSlot slot[ZKBUSSIGNAL_PLACES];
};

void ZkBusSignal_nameSet(ZkBusSignal *signal, const char *text);
int32_t ZkBusSignal_connect(ZkBusSignal *signal, void *user_data, ZkBusSlot slot);  // always 0
int32_t ZkBusSignal_disconnect(ZkBusSignal *signal, void *user_data);  // 0, 1 when not connected
int32_t ZkBusSignal_call(ZkBusSignal *signal, void *argument);         // non-zero answers; 1 for null
int32_t ZkBusSignal_callSynchron(ZkBusSignal *signal, void *argument); // place 0's answer, 0 without

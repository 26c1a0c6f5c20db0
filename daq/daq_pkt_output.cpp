// The packet transport as a data channel's output uses it.
#include "daq/daq_list.h"

// The packet engine's transport is not part of this build: no output gets a
// connection, so the manager never switches its channels to packets.
int ZkDaq_OutputConnect(ZkDaq_output *o)
{
    o->connection = nullptr;
    return ZKDAQ_ERR_NOT_SUPPORTED;
}

void ZkDaq_OutputDisconnect(ZkDaq_output *o) { o->connection = nullptr; }

int ZkDaq_OutputSend(ZkDaq_output *o, const uint8_t *, uint32_t)
{
    return o->connection ? 0 : ZKDAQ_PACKET_FIFO_FULL;
}

void ZkDaq_OutputClear(ZkDaq_output *) {}

uint32_t ZkDaq_OutputPortAndNumber(const ZkDaq_output *) { return 0; }

void ZkDaq_PacketGarbageCollection() {}

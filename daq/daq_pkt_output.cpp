// The packet transport as a data channel's output uses it.
#include "daq/daq_list.h"

// Without a transport handle an output has no connection: every record it
// is given counts as refused.
int ZkDaq_OutputConnect(ZkDaq_output *o)
{
    o->connection = nullptr;
    return 0;
}

void ZkDaq_OutputDisconnect(ZkDaq_output *o) { o->connection = nullptr; }

int ZkDaq_OutputSend(ZkDaq_output *o, const uint8_t *, uint32_t)
{
    return o->connection ? 0 : ZKDAQ_PACKET_FIFO_FULL;
}

// The foreground half of the data acquisition service: called once per
// occurrence of a numbered service (0..63). It never allocates, takes no lock
// and never talks to the host.
#include "daq/daq_intern.h"
#include "daq/zkdaq.h"

int _ZkDaq_Service(int, int, int index, ts_timestamp *)
{
    if (uint32_t(index) >= ZKDAQ_SERVICES)
        return ZKDAQ_ERR_RANGE;
    if (g_DaqManagerBG.initialised == 0)
        return 0;
    return 0;
}

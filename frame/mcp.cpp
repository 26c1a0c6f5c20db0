#include "frame/mcp.h"

// Default while no supervision unit is linked: nothing of ours raised it.
__attribute__((weak)) int zk7310_mcp_int_handle() { return 0; }

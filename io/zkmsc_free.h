// Giving a protocol handle back, for the code that made it and alone holds
// it (a burn's own handle). Not a call for user code: a handle a user holds
// may be in use by a call that is running the user's callback, and would be
// read after it went back to the heap.
#pragma once

#include "io/zkmsc.h"

// From then on the handle is refused as no handle. A handle with parameter
// sets or FIFOs placed on it is kept: they name it.
void zkmsc_handle_free(zkmsc_handle *h);

// The subsystems this build of the image does not contain, as the board
// library and the application frame meet them: each answers as "not present"
// (does nothing, reports success or "not active" with the codes its
// interface gives), so the image links and runs without them.
#include "app/image.h"
#include "can/zkcanhw.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/cfg.h"
#include "host/msg.h"

// ---- real-time test runtime ----
// Only where the embedded interpreter does not exist (the PowerPC build): no
// interpreter and no sequences, no test archive is taken over, the computation
// services are "not initialised" (0), time and step are not kept.
#ifndef ZK_HAVE_TESTRUN
void hblib_zud_copy_and_handshake() {}
void zkqsx_init() {}
void zkqsx_set_current_time(double *) {}
void zkqsx_set_step_size(double) {}
int zkqsx_script_service_pre_computation() { return 0; }
int zkqsx_script_service_post_computation() { return 0; }
bool zkqsx_waits_for_host() { return false; }
#endif

// ---- slave-processor I/O ----
// The interrupt drivers of the slave-processor modules (and of the multi-I/O
// and FlexRay modules) stay absent on purpose: the kernel and the command
// server treat a missing driver as "no such module" (kernel/rud_slave_io.h,
// host/cmdsrv.cpp). The I/O extension unit's board reset is io/zkbrcu_run.cpp.

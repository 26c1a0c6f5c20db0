// The subsystems this build of the image does not contain, as the board
// library and the application frame meet them: each answers as "not present"
// (does nothing, reports success or "not active" with the codes its
// interface gives), so the image links and runs without them. When a
// subsystem's own code arrives, its group here goes.
#include "app/image.h"
#include "can/zkcanhw.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/cfg.h"
#include "host/msg.h"
#include "model/sfun.h"

// ---- generated CAN blockset ----
// The CAN message block and the CAN controller set-up block are not part of
// this image. The model calls every method slot of its two children without
// testing it, so each registration function installs callbacks that do
// nothing: the model initialises, steps and terminates, the message block's
// outputs stay 0 and no CAN channel is touched. Without a set-up block there
// is nothing whose absence the background function could count and report.
namespace {

void absent_method(SimStruct *) {}
void absent_task_method(SimStruct *, int32_T) {}

void register_absent_block(SimStruct *S)
{
    S->initializeSizes = absent_method;
    S->initializeSampleTimes = absent_method;
    S->initializeConditions = absent_method;
    S->start = absent_method;
    S->outputs = absent_task_method;
    S->update = absent_task_method;
    S->derivatives = absent_method;
    S->terminate = absent_method;
}

}  // namespace

extern "C" void YMICANPK_MAIN_CAN(SimStruct *S) { register_absent_block(S); }
extern "C" void YMICANPK_SETUP_ZOZO(SimStruct *S) { register_absent_block(S); }
void backgroundFunction_21143421() {}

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
#endif

// ---- slave-processor I/O ----
// The interrupt drivers of the slave-processor modules (and of the multi-I/O
// and FlexRay modules) stay absent on purpose: the kernel and the command
// server treat a missing driver as "no such module" (kernel/rud_slave_io.h,
// host/cmdsrv.cpp). The I/O extension unit's board reset is io/zkbrcu_run.cpp.

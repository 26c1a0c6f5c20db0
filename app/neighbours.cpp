// The subsystems this build of the image does not contain, as the board
// library and the application frame meet them: each answers as "not present"
// (does nothing, reports success or "not active" with the codes its
// interface gives), so the image links and runs without them. When a
// subsystem's own code arrives, its group here goes.
#include "app/image.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/cfg.h"
#include "host/msg.h"
#include "model/sfun.h"

// ---- CAN channel API and its multi-client ring buffers ----
// No CAN board objects exist, so there is nothing to update; the ring-buffer
// module has nothing to set up and registers nothing.
int ZkCanBoard_updateAll() { return 0; }
void zkmcr_init() {}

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

// ---- data acquisition ----
// Never set up: initialisation creates nothing, the foreground and background
// services do nothing (0). The rate-limited background services find no DAQ
// hooks and skip them.
int _ZkDaq_Init(void *, int, int) { return 0; }
int _ZkDaq_Service(int, int, int, ts_timestamp *) { return 0; }
int _ZkDaq_Background(void *) { return 0; }

// ---- real-time test runtime ----
// No interpreter and no sequences: no test archive is taken over, the
// computation services are "not initialised" (0), time and step are not kept.
void hblib_zud_copy_and_handshake() {}
void zkqsx_init() {}
void zkqsx_set_current_time(double *) {}
void zkqsx_set_step_size(double) {}
int zkqsx_script_service_pre_computation() { return 0; }
int zkqsx_script_service_post_computation() { return 0; }

// ---- flash storage, flight recorder and non-volatile data ----
// No flash administration and no flight recorder: opening succeeds with
// nothing to open, no step ever runs, the recorder is never initialised (so
// the power-down and host-reset interrupts leave flash alone), and no
// registry entries are made.
extern "C" {
volatile uint16_t ZKFlashGlobalExitFlag = 0;
volatile uint16_t ZKFlashStateMachineSafe = 0;
volatile uint16_t ZkFlRecInitDone = 0;
}

void zkflash_init(zkflash_handle *) { zk7310_cfg_section->__cfg_zkflash_error_state = 0; }

void zkflash_error_handler()
{
    msg_error_printf(MSG_SM_HBLIB, 0, "Flash administration error %u (no flash storage in this build)",
                     static_cast<unsigned>(zk7310_cfg_section->__cfg_zkflash_error_state.get()));
}

int zkflash_background_service() { return 0; }

// Nothing to write back; what remains of "serve flash for ever" is waiting
// until the supply goes.
void zkflash_exit()
{
    for (;;) {
        zkflash_background_service();
        image_wait_pass();
    }
}

void zkflash_vcm_register() {}
void zkflrec_vcm_register() {}
void zknvdata_vcm_register() {}
int zkflrec_usb_background() { return 0; }
int zk_usb_flrec_msg_background() { return 0; }

// ---- slave-processor I/O and the I/O extension unit ----
// No I/O extension unit to reset and no modules to register. The interrupt
// drivers of these modules (and of the multi-I/O and FlexRay modules) stay
// absent on purpose: the kernel and the command server treat a missing driver
// as "no such module" (kernel/rud_slave_io.h, host/cmdsrv.cpp).
int zkbrcu_board_reset() { return 0; }

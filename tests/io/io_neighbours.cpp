// What board initialisation (linked for its debug switch and module look-ups)
// expects of the subsystems the slave-I/O tests do not link: each as "not
// present", as the image's own stand-ins answer.
#include "frame/board_init.h"
#include "platform/exit.h"

extern "C" {
volatile uint16_t ZKFlashGlobalExitFlag = 0;
volatile uint16_t ZKFlashStateMachineSafe = 0;
volatile uint16_t ZkFlRecInitDone = 0;
}

void hblib_zud_copy_and_handshake() {}
int zkbrcu_board_reset() { return 0; }
void zkflash_error_handler() {}
void zkflash_exit() { board::board_exit(0); }
void zkflash_init(zkflash_handle *) {}
void zkflash_vcm_register() {}
void zkflrec_vcm_register() {}
void zknvdata_vcm_register() {}
void zkmcr_init() {}

// What board initialisation meets of the subsystems the flash tests do not
// link (the request machine reads the board's debug word, which brings the
// board initialisation in): each answers "not present".
#include <cstdint>

int zkbrcu_board_reset() { return 0; }
int zkmcr_init() { return 0; }
void zkmcom_vcm_register() {}
void zkser_vcm_register() {}
void hblib_zud_copy_and_handshake() {}

// Driver of the ECU interface module type 1 (class 80, type 1): a 16-bit
// dual-port memory shared with an external ECU (or an I/O extension unit).
// It binds the module's interrupt line to a sub-interrupt receiver or
// sender, raises and ends sub-interrupts, moves single words between model
// values and the DPM, checks the ECU software's revision and its connection.
// Messages are those of module 22; set-up errors end the application.
#pragma once

#include <cstdint>

enum : uint32_t {
    ECU_TP1_INT_WORD = 32764,    // interrupt word: acknowledge/trigger address; 0 ends an interrupt
    ECU_TP1_CONNECTION = 32766,  // bit 0 set while the ECU software is connected
    ECU_TP1_BUILT_FOR_BOARD = 4, // build flag: made for this board
};

void ecu_tp1_sint_receiver_init(uint32_t module, uint16_t n, uint16_t flag_offset, uint16_t ack_offset);
void ecu_tp1_sint_bb_receiver_init(uint32_t module, uint16_t n, uint16_t flag_offset, uint16_t ack_offset);
void ecu_tp1_sint_sender_init(uint32_t module, uint16_t n, uint16_t flag_offset, uint16_t ack_offset);
void ecu_tp1_subint_init(uint32_t module, uint16_t n, uint16_t area_offset);
uint32_t ecu_tp1_sint_interrupt(uint32_t module, uint32_t k);
void ecu_tp1_end_of_sint_set(uint32_t module, uint32_t k);
void ecu_tp1_end_of_int_set(uint32_t module);
void ecu_tp1_write(uint32_t module, uint32_t count, const double *values, const uint32_t *offsets);
void ecu_tp1_read(uint32_t module, uint32_t count, double *values, const uint32_t *offsets);
// 0 revision 2.0 or higher built for this board; 1 not yet available; 3 too old; 4 not built for this board.
int ecu_tp1_version_check(uint32_t module);
int ecu_tp1_check_connection(uint32_t module);

// Tests: forget every set-up and reported state (a fresh application).
void ecu_tp1_forget();

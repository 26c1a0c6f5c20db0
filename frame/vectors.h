// Handler tables of the interrupt entries: one handler and one save word per
// interrupt line (line 0 is the decrementer), one of each for the system
// management interrupt. The entries dispatch through them; the interrupt
// controller layer (frame/intc.h) installs handlers into them.
//
// The tables are reached through the pt* pointers, as the start-up code
// hands them out; they point at the tables from the start, and the start-up
// fills the tables with its default handler (zk7310_vector_tables_init).
#pragma once

#include <cstdint>

using zk7310_int_handler = void (*)();

enum : unsigned {
    ZK7310_VEC_LINES = 32,  // VecTable / SaveRegTable entries: lines 0..31
};

extern "C" {
extern zk7310_int_handler VecTable[ZK7310_VEC_LINES];
extern uint32_t SaveRegTable[ZK7310_VEC_LINES];  // non-zero: full save around the handler
extern zk7310_int_handler SmiTable[1];
extern uint32_t SmiSaveRegTable[1];

extern zk7310_int_handler *ptVecTable;
extern uint32_t *ptSaveRegTable;
extern zk7310_int_handler *ptSmiTable;
extern uint32_t *ptSmiSaveRegTable;
}

// Points the pt* pointers at the tables and fills every handler entry with
// `default_handler` and every save word with 1 (the start-up's table set-up).
void zk7310_vector_tables_init(zk7310_int_handler default_handler);

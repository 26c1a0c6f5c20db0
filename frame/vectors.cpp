/*
 * Provides the interrupt handler tables and the pointers to them. The pointers are valid from
 * load, but the handler entries start out null until zk7310_vector_tables_init fills them; running
 * it again discards handlers installed since.
 */
#include "frame/vectors.h"

extern "C" {
zk7310_int_handler VecTable[ZK7310_VEC_LINES];
uint32_t SaveRegTable[ZK7310_VEC_LINES];
zk7310_int_handler SmiTable[1];
uint32_t SmiSaveRegTable[1];

zk7310_int_handler *ptVecTable = VecTable;
uint32_t *ptSaveRegTable = SaveRegTable;
zk7310_int_handler *ptSmiTable = SmiTable;
uint32_t *ptSmiSaveRegTable = SmiSaveRegTable;
}

void zk7310_vector_tables_init(zk7310_int_handler default_handler)
{
    ptVecTable = VecTable;
    ptSaveRegTable = SaveRegTable;
    ptSmiTable = SmiTable;
    ptSmiSaveRegTable = SmiSaveRegTable;
    for (unsigned i = 0; i < ZK7310_VEC_LINES; i++) {
        VecTable[i] = default_handler;
        SaveRegTable[i] = 1;
    }
    SmiTable[0] = default_handler;
    SmiSaveRegTable[0] = 1;
}

// Trace pointers: where each data-type group of the model's records begins, under
// fixed names for the host's variable description. Nothing in the image reads them.
#include "model/Aurelia_M3.h"
#include "platform/memory.h"

extern "C" {
uint32_T p_0_Aurelia_M3_real_T_0;
uint32_T p_0_Aurelia_M3_uint32_T_1;
uint32_T p_0_Aurelia_M3_int32_T_2;
uint32_T p_0_Aurelia_M3_uint16_T_3;
uint32_T p_0_Aurelia_M3_uint8_T_4;
uint32_T p_0_Aurelia_M3_int8_T_5;
uint32_T p_0_Aurelia_M3_boolean_T_6;
uint32_T p_1_Aurelia_M3_real_T_0;
uint32_T p_1_Aurelia_M3_boolean_T_1;
uint32_T p_1_Aurelia_M3_uint8_T_2;
uint32_T p_2_Aurelia_M3_real_T_0;
}

void ymi_init_trc_pointers_0()
{
    p_0_Aurelia_M3_real_T_0 = board::addr(&Aurelia_M3_B.real[0]);
    p_0_Aurelia_M3_uint32_T_1 = board::addr(&Aurelia_M3_B.uint32[0]);
    p_0_Aurelia_M3_int32_T_2 = board::addr(&Aurelia_M3_B.int32[0]);
    p_0_Aurelia_M3_uint16_T_3 = board::addr(&Aurelia_M3_B.uint16[0]);
    p_0_Aurelia_M3_uint8_T_4 = board::addr(&Aurelia_M3_B.uint8[0]);
    p_0_Aurelia_M3_int8_T_5 = board::addr(&Aurelia_M3_B.int8[0]);
    p_0_Aurelia_M3_boolean_T_6 = board::addr(&Aurelia_M3_B.boolean[0]);
    // The parameters' real group comes first; then the boolean, then the uint8.
    p_1_Aurelia_M3_real_T_0 = board::addr(&Aurelia_M3_P);
    p_1_Aurelia_M3_boolean_T_1 = board::addr(&Aurelia_M3_P.setupTransceiverSwitch);
    p_1_Aurelia_M3_uint8_T_2 = board::addr(&Aurelia_M3_P.setupControllerId);
    p_2_Aurelia_M3_real_T_0 = board::addr(&Aurelia_M3_DW);
}

void Aurelia_M3_ymi_init_trc_pointers() { ymi_init_trc_pointers_0(); }

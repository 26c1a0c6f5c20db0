// The interface of the CAN controller set-up block, as both of its builds
// declare it: the image's (the model wires the block's ports to it) and the
// host plug-in's (sfun_host/, for simulation on the PC). One definition, so
// the two cannot drift apart; each build checks itself against it at compile
// time. Data-type numbers are the simulation engine's (uint8 3, boolean 8,
// int32 6), the same numbers the image's port records carry.
#pragma once

#include <cstdint>

struct setup_block_port {
    int32_t data_type;
    int32_t width;
};

inline constexpr char SETUP_BLOCK_SFUNCTION_NAME[] = "YMICANPK_SETUP_ZOZO";
inline constexpr int32_t SETUP_BLOCK_PARAMETERS = 0;
// Input 0: the controller id (uint8); input 1: the transceiver switch (boolean).
inline constexpr setup_block_port SETUP_BLOCK_INPUTS[] = {{3, 1}, {8, 1}};
// Outputs 0 and 1: int32 each.
inline constexpr setup_block_port SETUP_BLOCK_OUTPUTS[] = {{6, 1}, {6, 1}};
inline constexpr int32_t SETUP_BLOCK_INPUT_COUNT = 2;
inline constexpr int32_t SETUP_BLOCK_OUTPUT_COUNT = 2;
inline constexpr int32_t SETUP_BLOCK_DIRECT_FEEDTHROUGH = 1;  // every input
inline constexpr double SETUP_BLOCK_SAMPLE_PERIOD = -1.0;     // inherited
inline constexpr double SETUP_BLOCK_SAMPLE_OFFSET = 1.0;
inline constexpr uint32_t SETUP_BLOCK_OPTIONS = 0x20;

static_assert(sizeof SETUP_BLOCK_INPUTS / sizeof SETUP_BLOCK_INPUTS[0] == SETUP_BLOCK_INPUT_COUNT);
static_assert(sizeof SETUP_BLOCK_OUTPUTS / sizeof SETUP_BLOCK_OUTPUTS[0] == SETUP_BLOCK_OUTPUT_COUNT);

// The variable description of the image Aurelia_M3 (tools/aurelia_zud_tree.cpp).
#pragma once

#include <cstdint>

#include "tools/zud_writer.h"

// Board address of a symbol of the image; the callee ends the program or
// fails the test when there is none.
typedef uint32_t (*aurelia_symbol_fn)(const char *name);

// Version 4.0.0.1, every variable with a linear (identity) conversion.
zud_description aurelia_zud_description(aurelia_symbol_fn symbol);

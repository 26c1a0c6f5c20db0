// Basic types of the generated model code and its records.
//
// boolean_T is one byte that holds 0 or 1, never C++ bool: its slots are written
// byte for byte (also by the host), and reading a bool that holds 2 is undefined.
#pragma once

#include <cstdint>

typedef double real_T;
typedef uint64_t uint64_T;
typedef uint32_t uint32_T;
typedef int32_t int32_T;
typedef uint16_t uint16_T;
typedef int16_t int16_T;
typedef uint8_t uint8_T;
typedef int8_t int8_T;
typedef uint8_t boolean_T;

static_assert(sizeof(boolean_T) == 1 && sizeof(real_T) == 8);

// The runtime's one nesting lock over its shared data, and its NaN test.
#pragma once

#include <cstdint>

enum : int {
    QSX_RES_SEQUENCE_LIST = 1,
    QSX_RES_SEQUENCE_STATE = 3,
    QSX_RES_STDOUT = 4,
    QSX_RES_HOSTCALLS = 5,
    QSX_RES_DYNVARS = 6,
};

extern "C" {
extern uint32_t qsx_lock_nesting_depth;
extern double nan_ref;

// Only the outermost pair locks and unlocks interrupts; `state` keeps what
// the outermost lock found. The resource number names the caller's data.
int qsx_lock_ressource_hblib(int resource, uint32_t *state);
int qsx_unlock_ressource_hblib(int resource, uint32_t *state);

// 1 when the 64 bits of x are those of the missing-value NaN.
int zkqsx_isnan(double x);
}

// The missing-value marker: the quiet NaN 0x7FF8000000000000, built from its
// bits so that every processor has the same one (x86 makes 0.0 / 0.0 with the
// sign bit set).
inline constexpr uint64_t ZKQSX_NAN_BITS = 0x7FF8000000000000ull;

// One locked section for the scope of a block.
struct qsx_section {
    int resource;
    uint32_t state = 0;
    explicit qsx_section(int r) : resource(r) { qsx_lock_ressource_hblib(resource, &state); }
    ~qsx_section() { qsx_unlock_ressource_hblib(resource, &state); }
    qsx_section(const qsx_section &) = delete;
    qsx_section &operator=(const qsx_section &) = delete;
};

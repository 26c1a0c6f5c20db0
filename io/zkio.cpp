#include "io/zkio.h"

#include "platform/cpu.h"

bool zkio_stable_read(zkmcom_read_fn read, uint32_t user, uint32_t address, uint32_t index, uint16_t *out)
{
    uint16_t last = read(user, address, index);
    for (unsigned n = 1; n < ZKMCOM_STABLE_READS; ++n) {
        const uint16_t v = read(user, address, index);
        if (v == last) {
            *out = v;
            return true;
        }
        last = v;
    }
    *out = last;
    return false;
}

void zkio_poll() { board::cpu_poll(); }

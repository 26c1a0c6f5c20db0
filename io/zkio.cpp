/*
 * Lets drivers read words another processor may be changing, yield inside wait loops and enter
 * their module in the registry.
 */
#include "io/zkio.h"

#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/cpu.h"
#include "platform/exit.h"

bool zkio_stable_read(zkmcom_read_fn read, uint32_t user, uint32_t address, uint32_t index, uint16_t *out)
{
    uint16_t last = read(user, address, index);
    for (unsigned n = 1; n < ZKMCOM_STABLE_READS; ++n) {
        const uint16_t v = read(user, address, index);
        if (v == last) {
            *out = v;
            return true;
        }
        // Only neighbouring reads are compared: 7, 8, 7 has not settled, while 7, 8, 8 has.
        last = v;
    }
    *out = last;
    return false;
}

void zkio_poll() { board::cpu_poll(); }

vcm_module_entry *zkio_vcm_register(uint32_t id, const char *name, unsigned mar, unsigned mir, unsigned mai,
                                    int module, int number)
{
    vcm_module_entry *e = vcm_module_register(id, vcm_module_find(VCM_ID_HBLIB7310, nullptr), name, mar, mir, mai,
                                              VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    // Callers get a usable entry or the application ends, so they need no null check.
    if (e == nullptr) {
        msg_error_printf(module, number, "Memory allocation error.");
        board::board_exit(1);
    }
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return e;
}

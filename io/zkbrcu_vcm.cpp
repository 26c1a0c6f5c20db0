// Version registration of a synchronised I/O extension unit: the topology id
// the unit reports in its information list (tag 0x1501). The rest of the
// unit's registry tree is not built yet.
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/zkbrcu.h"
#include "platform/exit.h"

namespace {

constexpr uint16_t TAG_TOPOLOGY = 0x1501;

}  // namespace

void zkbrcu_board_vcm_register(ZkBrcuAccess *a, uint16_t *topology_id)
{
    const zkmsc_info_section *info = ZkBrcuInfoSecPtr[a->slot];
    const uint16_t *l = info ? info->slave_list : nullptr;
    const uint32_t words = info ? info->slave_list_words : 0;
    bool seen = false;
    // The first two words are not entries; the walk stays inside the copy.
    for (uint32_t pos = 2; l != nullptr && pos + 1 < words && l[pos] != 0xFFFF; pos += 2u + l[pos + 1]) {
        if (l[pos] == TAG_TOPOLOGY && l[pos + 1] >= 1 && pos + 2 < words) {
            *topology_id = l[pos + 2];
            seen = true;
        }
    }
    if (!seen) {
        msg_error_printf(MSG_SM_IOX, 30729, "M%d Init: unequal TopologyID for Brevant system send by slave",
                         zkbrcu_module_number(a->slot));
        board::board_exit(1);
    }
}

void zkbrcu_vcm_register(ZkBrcuAccess *) {}

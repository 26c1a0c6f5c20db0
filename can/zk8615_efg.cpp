// Error frame generators of the CAN FD module: one generator's register block
// from the channel API's configuration record.
#include "can/zk8615.h"
#include "can/zkcanefg.h"
#include "can/zkcanprint.h"

int Zk8615_configEfg(Zk8615Ch *c, const ZkSCanEfgConfig *cfg)
{
    if (!c) {
        ZKCAN_WARN_NULL(g_Zk8615DefaultDescriptor, "pCh", "Zk8615_configEfg");
        return 1;
    }
    // the images hold sixteen generators: an index past them is refused
    if (!cfg || cfg->index > 15)
        return 1;
    const uint16_t base = static_cast<uint16_t>(0x840 + 64 * cfg->index);
    uint32_t &ctl = c->efgImage[cfg->index][0];
    ctl &= ~0x1u;
    ctl &= ~0x2u;
    ctl &= ~0x4u;
    Zk8615_write32(c, base, ctl);
    const uint32_t words[8] = {cfg->id,     cfg->control,   cfg->data0,     cfg->data4,
                               cfg->idMask, cfg->controlMask, cfg->dataMask0, cfg->dataMask4};
    for (uint16_t k = 0; k < 8; ++k)
        Zk8615_write32(c, static_cast<uint16_t>(base + 0x10 + 4 * k), words[k]);
    if (cfg->active)
        ctl |= 0x5u;
    if (cfg->mode == 1)
        ctl = ((ctl | 0x8u) & 0xFFFFu) | 1u << 16;
    else
        ctl = (ctl & ~0x8u & 0xFFFFu) | static_cast<uint32_t>(cfg->number) << 16;
    Zk8615_write32(c, base, ctl);
    return 0;
}

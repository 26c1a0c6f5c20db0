// Version registration of a synchronised I/O extension unit: the hardware
// description tree from the unit's information list (units, modules, board
// and PLD versions, slots, clock, boot firmware, application and protocol
// versions, an engineering branch for custom builds), and the master-side
// "Brevant Module" with the negotiated protocol version.
#include <cstdio>
#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/zkbrcu.h"
#include "platform/exit.h"

// Builds the version tree of an extension unit from the information section it sent.
// zkbrcu_board_vcm_register walks the tagged list and hands its entries to entry(), which formats
// a name and registers it under the current system, unit or module. The tree record carries these
// parents from one entry to the next, so the order of the list decides where a version is
// attached. The walk also yields the clock and the topology ID, and start-up ends if either is
// missing. zkbrcu_vcm_register adds the master side separately; both need a live, synchronised
// unit.
double ZkBrcuClockFreq;
// Clock in Hz by slot, filled by zkbrcu_board_vcm_register. zkbrcu_cpu_load_init computes its
// ticks from it, so registration has to come first.
double ZkBrcuClockFreqUnit[ZKBRCU_UNITS];
// The raw version word, major in the high byte and minor in the low four bits, not the formatted
// text.
uint16_t ZkBrcu7382IOFPGAVer[ZKBRCU_UNITS];
// While this major version is 0, application() leaves out the custom module branch.
uint16_t ZKBRCUCustVerMAR = 0, ZKBRCUCustVerMIR = 0, ZKBRCUCustVerMAI = 0, ZKBRCUCustVerSPB = 15,
         ZKBRCUCustVerSPN = 0, ZKBRCUCustVerPLV = 0;

namespace {

constexpr uint32_t ID_SYSTEM = 0x1500;
constexpr uint32_t ID_ENGINEERING = 0x5000;
constexpr const char *PROJECT_PREFIX = "CSP-";  // customer-support designation

// State of one walk. unit and module are the latest ones registered and become parents of the
// entries that follow; a new unit does not clear module.
struct tree {
    const ZkBrcuAccess *a;
    vcm_module_entry *system = nullptr;
    vcm_module_entry *unit = nullptr;
    vcm_module_entry *module = nullptr;
    const uint16_t *block = nullptr;
    // Kept apart from the ID so that a received ID of 0 still counts as received.
    bool topology = false;
    uint16_t topology_id = 0;
    double clock = 0.0;
};

[[noreturn]] void fail(const ZkBrcuAccess *a, int number, const char *text)
{
    msg_error_printf(MSG_SM_IOX, number, text, zkbrcu_module_number(a->slot));
    board::board_exit(1);
}

// A ready entry; none: the registry is out of memory and the start-up ends.
vcm_module_entry *reg(const ZkBrcuAccess *a, uint32_t id, vcm_module_entry *parent, const char *name,
                      const uint16_t *v = nullptr, uint32_t kind = VCM_KIND_SUBENTRY)
{
    // A version is six words: the first four are cut to their low byte, the last two are passed
    // whole. Without one, zeros are registered.
    vcm_module_entry *e = v ? vcm_module_register(id, parent, name, v[0] & 0xFFu, v[1] & 0xFFu, v[2] & 0xFFu,
                                                  v[3] & 0xFFu, v[4], v[5], 0, kind)
                            : vcm_module_register(id, parent, name, 0, 0, 0, 0, 0, 0, 0, kind);
    if (e == nullptr)
        fail(a, 30725, "M%d Init: memory allocation error");
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return e;
}

// Entries named "<what>: major.minor" from w0 (major the high byte, minor
// the low four bits), under the current unit or the current module.
struct version_tag {
    uint16_t tag;
    bool under_unit;
    const char *what;
};
constexpr version_tag version_tags[] = {
    {0x1506, true, "Board Version"},        {0x1516, true, "I/O PLD Version"},
    {0x1510, false, "Version"},             {0x1517, false, "I/O PLD Version"},
    {0x1518, false, "System PLD Version"},  {0x1519, false, "PLD Version"},
    {0x151A, false, "PLD Version"},         {0x151B, false, "PLD Version"},
};

// Reads six-word versions at fixed offsets in the unit's block: 0 slave protocol, 6 engineering
// slave protocol, 12 application, 18 custom application. Word 31 is the project number.
void application(tree &t)
{
    const uint16_t *b = t.block;
    // A nonzero custom major version marks a custom build, which gets the engineering tree in
    // addition to the standard entries below.
    if (b[18] != 0) {
        vcm_module_entry *eng = reg(t.a, ID_ENGINEERING, nullptr, "Engineering Software");
        vcm_module_entry *sys = reg(t.a, ID_SYSTEM, eng, t.system->name);
        char project[VCM_NAME_LENGTH];
        // One zero is put before numbers under 10000: 1234 gives CSP-01234, 12345 gives CSP-12345.
        // The entry ID differs in the same way.
        std::snprintf(project, sizeof project, b[31] < 10000 ? "%s0%u" : "%s%u", PROJECT_PREFIX, b[31]);
        vcm_module_entry *p = reg(t.a, b[31] < 10000 ? 0x1522 : 0x1521, sys, project);
        vcm_module_entry *custom = reg(t.a, 0x151E, p, "MPC565 Custom Appl Version:", b + 18, VCM_KIND_TOOL);
        reg(t.a, 0x1520, custom, "based on MPC565 Appl Version:", b + 12, VCM_KIND_TOOL);
        vcm_module_entry *eng_slave = reg(t.a, 0x151D, custom, "Eng Slave Protocol Version", b + 6, VCM_KIND_TOOL);
        reg(t.a, 0x1523, eng_slave, "based on Slave Protocol Version:", b, VCM_KIND_TOOL);
        if (ZKBRCUCustVerMAR != 0) {
            const uint16_t cust[6] = {ZKBRCUCustVerMAR, ZKBRCUCustVerMIR, ZKBRCUCustVerMAI,
                                      ZKBRCUCustVerSPB, ZKBRCUCustVerSPN, ZKBRCUCustVerPLV};
            const uint16_t eng_master[6] = {ZKBRCUEngProtocolVerMAR, ZKBRCUEngProtocolVerMIR,
                                            ZKBRCUEngProtocolVerMAI, ZKBRCUEngProtocolVerSPB,
                                            ZKBRCUEngProtocolVerSPN, ZKBRCUEngProtocolVerPLV};
            vcm_module_entry *cm = reg(t.a, 0x1525, p, "Brevant Custom Module", cust, VCM_KIND_TOOL);
            vcm_module_entry *em = reg(t.a, 0x151C, cm, "Eng Master Protocol Version", eng_master, VCM_KIND_TOOL);
            reg(t.a, 0x1524, em, "based on Master Protocol Version:", ZkBrcuInfoSecPtr[t.a->slot]->master_set1,
                VCM_KIND_TOOL);
        }
    }
    vcm_module_entry *appl = reg(t.a, 0x1508, t.module, "MPC565 Appl Version:", b + 12, VCM_KIND_MODULE);
    reg(t.a, 0x1514, appl, "Slave Protocol Version", b, VCM_KIND_MODULE);
}

// One entry of the list: `n` data words at `w` (missing words read 0).
void entry(tree &t, uint16_t tag, const uint16_t *w, uint32_t n)
{
    // Defaults keep a short entry from reading words that belong to the next one.
    const uint16_t w0 = n > 0 ? w[0] : 0, w1 = n > 1 ? w[1] : 0;
    char name[VCM_NAME_LENGTH];
    for (const version_tag &v : version_tags) {
        if (v.tag != tag)
            continue;
        // For example, 0x0C01 gives 12.1; bits 4 to 7 are ignored.
        std::snprintf(name, sizeof name, "%s: %d.%d", v.what, w0 >> 8, w0 & 15);
        reg(t.a, tag, v.under_unit ? t.unit : t.module, name);
        if (tag == 0x1516)
            ZkBrcu7382IOFPGAVer[t.a->slot] = w0;
        return;
    }
    switch (tag) {
    case 0x1501:
        std::snprintf(name, sizeof name, "TopologyID: 0x%X", w0);
        reg(t.a, tag, t.system, name);
        t.topology = true;
        t.topology_id = w0;
        return;
    case 0x1502:
    case 0x1503:
    case 0x1504:
        t.unit = reg(t.a, tag, t.system, tag == 0x1502 ? "Control Unit" : tag == 0x1503 ? "Power Unit" : "SC Unit");
        std::snprintf(name, sizeof name, "Layer: %d", w0);
        reg(t.a, 0x1505, t.unit, name);
        return;
    case 0x1509:
    case 0x150A:
    case 0x150B:
    case 0x150E:
    case 0x1515: {
        const char *what = tag == 0x1509   ? "Com Module Type"
                           : tag == 0x150E ? "Processor Module Type"
                           : tag == 0x1515 ? "Transceiver Module Type"
                                           : "Module Type";
        std::snprintf(name, sizeof name, "%s: %d", what, w0);
        // Later version, slot and clock entries attach here until the next module type arrives.
        t.module = reg(t.a, tag, t.unit, name);
        return;
    }
    case 0x150F: {
        // As many slot numbers as the name holds: a long list is cut, never overrun.
        int at = std::snprintf(name, sizeof name, "Slot Number: %d", w0);
        for (uint32_t k = 1; k < n; ++k) {
            char more[16];
            const int m = std::snprintf(more, sizeof more, ", %d", w[k]);
            // Equality is refused too, as the terminator needs a byte.
            if (at < 0 || m < 0 || size_t(at + m) >= sizeof name)
                break;  // only whole numbers
            std::memcpy(name + at, more, size_t(m) + 1);
            at += m;
        }
        reg(t.a, tag, t.module, name);
        return;
    }
    case 0x1511:
        // High word first: 0x03D0 and 0x9000 make 0x03D09000, which is 64000000 Hz or "64 MHz".
        t.clock = static_cast<int32_t>(static_cast<uint32_t>(w0) << 16 | w1);
        std::snprintf(name, sizeof name, "Clock: %.0lf MHz", t.clock / 1000000.0);
        reg(t.a, tag, t.module, name);
        return;
    case 0x1507: {
        // Bits 8 to 11 choose the form. With w0 0x0203, a w1 of 0x0A50 gives 2.3a5, while 0x4000
        // gives 2.3.4.
        const unsigned kind = (w1 >> 8) & 15u;
        const char *suffix = kind == 10 ? "a" : kind == 11 ? "b" : ".";
        const unsigned number = kind == 10 || kind == 11 ? (w1 >> 4) & 15u : w1 >> 12;
        std::snprintf(name, sizeof name, "MPC565 Bfw Version: %d.%d%s%u", w0 >> 8, w0 & 15, suffix, number);
        reg(t.a, tag, t.module, name);
        return;
    }
    // The entry's own words are not used; the versions come from the block.
    case 0x1508: application(t); return;
    default: return;  // tags without a meaning here
    }
}

}  // namespace

void zkbrcu_board_vcm_register(ZkBrcuAccess *a, uint16_t *topology_id)
{
    // A record that is no started unit's, or a unit not yet synchronised:
    // there is no list to register from.
    if (!zkbrcu_access_live(a) || ZkBrcuInfoSecPtr[a->slot] == nullptr)
        return;
    const zkmsc_info_section *info = ZkBrcuInfoSecPtr[a->slot];
    tree t{a};
    t.block = info->slave_block;
    char name[VCM_NAME_LENGTH];
    std::snprintf(name, sizeof name, "Brevant at %d. ECU Module", a->slot + 1);
    t.system = reg(a, ID_SYSTEM, nullptr, name);
    // The walk stays inside the list the unit sent (its terminator included):
    // an entry whose length runs past it ends the walk.
    const uint16_t *l = info->slave_list;
    const uint32_t length = l ? info->slave_list_length : 0;
    // The first two words of the list are skipped; entries start at the third.
    uint32_t pos = 2;
    // Both the tag and the length word must lie inside the list before they are read.
    while (pos + 1 < length) {
        const uint16_t n = l[pos + 1];
        // With length 10 and pos 2, n = 6 just fits, while n = 7 would reach 11 and stops the
        // walk.
        if (pos + 2u + n > length)
            break;
        entry(t, l[pos], l + pos + 2, n);
        pos += 2u + n;
        if (pos >= length || l[pos] == 0xFFFF)
            break;
    }
    ZkBrcuClockFreqUnit[a->slot] = t.clock;
    // A zero clock does not overwrite the shared value, so it holds the last nonzero clock
    // registered by any unit.
    if (t.clock > 1e-12 || t.clock < -1e-12)
        ZkBrcuClockFreq = t.clock;
    // Checked after the walk because the two entries may come in any order. The caller's
    // topology_id is written only when both were found.
    if (!t.topology || (t.clock <= 1e-12 && t.clock >= -1e-12))
        fail(a, 30729, "M%d Init: unequal TopologyID for Brevant system send by slave");
    if (topology_id != nullptr)
        *topology_id = t.topology_id;
}

void zkbrcu_vcm_register(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a) || ZkBrcuInfoSecPtr[a->slot] == nullptr)
        return;
    vcm_module_entry *board = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    const uint16_t version[6] = {2, 1, 3, 15, 0, 0};
    vcm_module_entry *brevant = reg(a, 0x1512, board, "Brevant Module", version, VCM_KIND_MODULE);
    // The same words whose first two protocol_at_least compares as major and minor, so the tree
    // shows the version the run-time checks use.
    reg(a, 0x1513, brevant, "Master Protocol Version", ZkBrcuInfoSecPtr[a->slot]->master_set1, VCM_KIND_MODULE);
}

// Start-up of an I/O extension unit behind an ECU type-1 module (io/zkbrcu.h).
#include "io/zkbrcu.h"

#include <cstring>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/ecu_tp1.h"
#include "io/zkio.h"
#include "platform/brcu_words.h"
#include "platform/cpu.h"
#include "platform/exit.h"

// The three arrays share one index, the module position 0 to 15. A start-up fills them in stages:
// the record pointer first, the flag once the unit has reported ready, the info section during
// synchronisation. An entry here therefore does not prove that the unit is running;
// zkbrcu_access_live also checks the protocol handle.
ZkBrcuAccess *ZkBrcuAccessPtrArray[ZKBRCU_UNITS];
zkmsc_info_section *ZkBrcuInfoSecPtr[ZKBRCU_UNITS];
uint8_t ZkBrcuInitFlag[ZKBRCU_UNITS];
uint16_t ZkBrcuInit;
uint16_t ZkBrcuMstInfoSec = 0xFFFF;  // the terminator only: the master announces no entries
uint16_t ZKBRCUEngProtocolVerMAR = 0, ZKBRCUEngProtocolVerMIR = 0, ZKBRCUEngProtocolVerMAI = 0,
         ZKBRCUEngProtocolVerSPB = 15, ZKBRCUEngProtocolVerSPN = 0, ZKBRCUEngProtocolVerPLV = 0;
uint16_t ZkBrcuSlotNoInfo;

namespace {

constexpr unsigned HW_LINE_UNIT = 3;

// The text must hold exactly one %d, which receives the module number.
[[noreturn]] void fail(uint16_t position, int number, const char *text)
{
    msg_error_printf(MSG_SM_IOX, number, text, zkbrcu_module_number(position));
    board::board_exit(1);
}

// A full fence: writes before it stay ahead of writes after it, so the unit does not see a start
// or ready word before the data that belongs to it.
void barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void put(const ZkBrcuAccess *a, uint32_t offset, uint16_t v) { a->msc->write(a->msc->user, offset, 0, v); }

void connection_wait(uint32_t base, uint16_t position)
{
    if (!zkbrcu_connection_wait(base, ZKBRCU_CONNECT_TIMEOUT))
        fail(position, 30720, "M%d Init: timeout during check connection");
}

void check(uint16_t position, int result)
{
    if (result != ZKMSC_OK)
        zkbrcu_msc_communication_error(position, static_cast<uint16_t>(result));
}

// The request word goes first so that it is in place when the unit restarts. The control word is
// then written twice, the second time with bit 0 set, and the barrier keeps those two writes in
// order.
void restart_unit(const ZkBrcuAccess *a, uint16_t request)
{
    put(a, brcu::REQUEST, request);
    put(a, brcu::RESET_CONTROL, brcu::START_NORMAL);
    barrier();
    put(a, brcu::RESET_CONTROL, brcu::START_NORMAL | 1u);
}

// Common path of both public start-ups. It works strictly in order: check the arguments, create
// the record, check the module, connect, open the protocol handle, restart the unit, synchronise,
// and register versions if full is set. Failures do not return, so no step has to undo an earlier
// one.
void start(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id, bool full)
{
    // Nowhere to hand the record out: a unit nobody could reach is not started.
    if (access == nullptr)
        return;
    // Set before the checks and also when the unit is already up, so it records that a start-up
    // was requested, not that one succeeded.
    ZkBrcuInit = 1;
    // Bits 21 to 24 of the address give the position, one per 2 MB: 0x00600000 >> 21 is 3.
    const uint16_t position = (base >> 21) & 0xFu;
    if (channel != 1)
        fail(position, 30723, "M%d Init: illegal ECU channel number specified");
    // With channel fixed at 1 the index equals the position, so it cannot pass 15.
    const unsigned index = position + channel - 1;
    // A unit already started is not restarted, and *access is left as the caller had it.
    if (ZkBrcuInitFlag[index])
        return;
    auto *a = static_cast<ZkBrcuAccess *>(board_malloc(sizeof(ZkBrcuAccess)));
    if (a == nullptr)
        fail(position, 30725, "M%d Init: memory allocation error");
    // Zeroing leaves msc null until zkmsc_handle_get fills it; no put may run on the record before
    // that.
    std::memset(a, 0, sizeof *a);
    *access = a;
    ZkBrcuAccessPtrArray[index] = a;
    a->slot = position;
    a->topology_id = topology_id;
    a->power_down_param = nullptr;

    zk7310_enable_hardware_int(HW_LINE_UNIT);
    // Opens external interrupts on the processor; reading the register first keeps its other bits.
    board::msr_write(board::msr_read() | board::MSR_EE);
    // Ends the image unless the address belongs to an ECU type-1 module, before the connection
    // check below uses that address.
    zkbrcu_board_init(base);
    connection_wait(base, position);
    ecu_tp1_sint_bb_receiver_init(base, 128, brcu::SUBINT_FLAGS, brcu::SUBINT_ACKS);
    check(position, zkmsc_handle_get(&a->msc, base, channel, 0, brcu::DPM_BYTES, 2, 2, zk7310_dpm_write_fcn,
                                     zk7310_dpm_read_fcn, brcu::CMD_RING, brcu::ERR_RING));
    // Init commands end below the unit's control words.
    zkmsc_init_cmd_limit_set(a->msc, brcu::REQUEST);
    if (!zkbrcu_ready_wait(a->msc, ZKBRCU_READY_TIMEOUT))
        fail(position, 30726, "M%d Init: no BRCU board connected");
    ZkBrcuInitFlag[index] = 1;

    put(a, brcu::INT_WORD, 0);
    barrier();
    restart_unit(a, brcu::REQ_START);
    // The unit has just been restarted, so the connection must be confirmed again before its
    // memory is written.
    connection_wait(base, position);
    // Overwrites the unit's pattern area with the complement, so that a pattern left from an
    // earlier run cannot pass for a new answer in zkmsc_synchronize. A pattern word 0x1234 would
    // be stored as 0xEDCB; the cast drops the upper bits that ~ sets after promotion to int.
    for (unsigned k = 0; k < 8; ++k)
        put(a, brcu::SLAVE_AREA + 2 * k, static_cast<uint16_t>(~brcu::UNIT_PATTERN[k]));
    barrier();
    // Announced only after the area above is prepared, hence the barrier between them.
    put(a, brcu::MASTER_READY, brcu::READY_CODE);
    barrier();

    check(position, zkmsc_info_section_init(&ZkBrcuInfoSecPtr[index], brcu::MASTER_INFO, brcu::SLAVE_INFO,
                                            brcu::INFO_MARKER, brcu::INIT_CMDS, brcu::INIT_STATUS, &ZkBrcuMstInfoSec));
    zkmsc_info_section *info = ZkBrcuInfoSecPtr[index];
    check(position, zkmsc_version_set(info, 1, 1, 14, 0, 15, 0, 0));
    check(position, zkmsc_version_set(info, 2, ZKBRCUEngProtocolVerMAR, ZKBRCUEngProtocolVerMIR,
                                      ZKBRCUEngProtocolVerMAI, ZKBRCUEngProtocolVerSPB, ZKBRCUEngProtocolVerSPN,
                                      ZKBRCUEngProtocolVerPLV));
    check(position, zkmsc_synchronize(a->msc, info, brcu::MASTER_AREA, brcu::SLAVE_AREA, brcu::MASTER_PATTERN,
                                      brcu::UNIT_PATTERN));
    // Reached only when synchronisation succeeded, since check does not return on an error.
    put(a, brcu::REQUEST, brcu::REQ_SYNCHRONISED);

    // Without full, neither the versions nor the topology are looked at; topology_id is then
    // merely stored in the record.
    if (full) {
        // The registry out of memory ends the start-up here as it does for the unit's own entries.
        if (!zkmsc_vcm_register())
            fail(position, 30725, "M%d Init: memory allocation error");
        uint16_t reported = 0;
        zkbrcu_board_vcm_register(a, &reported);
        zkbrcu_vcm_register(a);
        // An expected id of 0 accepts whatever the unit reports. With 5 expected and 6 reported,
        // the unit is restarted first, because fail ends the image.
        if (reported != a->topology_id && a->topology_id != 0) {
            restart_unit(a, brcu::REQ_RESTART);
            fail(position, 30729, "M%d Init: unequal TopologyID for Brevant system send by slave");
        }
    }
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_IOX, 14336, "M%d Init: BRCU initialized successfully", zkbrcu_module_number(position));
}

}  // namespace

bool zkbrcu_connection_wait(uint32_t base, double limit)
{
    const auto connected = [base] {
        int r = 0;
        // Up to seven checks per polling pass, stopping at the first 1; any other result counts as
        // not connected.
        for (unsigned k = 0; k < ZKBRCU_CONNECT_TRIES && r != 1; ++k)
            r = ecu_tp1_check_connection(base);
        return r == 1;
    };
    // A connection the unit made only after the limit still fails.
    return board::poll_until(limit, connected, zkio_poll);
}

bool zkbrcu_ready_wait(const zkmsc_handle *h, double limit)
{
    return board::poll_until(
        limit, [h] { return h->read(h->user, brcu::UNIT_READY, 0) == brcu::READY_CODE; }, zkio_poll);
}

void zkbrcu_init(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id)
{
    start(access, base, channel, topology_id, true);
}

void zkbrcu_init2(ZkBrcuAccess **access, uint32_t base, uint32_t channel, uint16_t topology_id)
{
    start(access, base, channel, topology_id, false);
}

void zkbrcu_board_init(uint32_t base)
{
    int found = -1;
    for (unsigned k = 0; k < ZK7310_MODULE_TABLE_SIZE; ++k)
        if (ecu_tp1_address_table[k] == base)
            found = static_cast<int>(k);  // the last match counts
    if (!zk7310_names_module(base) || found < 0) {
        // The number shown is the address plus one: for an address that
        // names no module it is the missing module's number.
        msg_error_printf(MSG_SM_IOX, 30721, "Init: ECU TP1 module number %d is not available in this Corvida variant.",
                         static_cast<int>(base + 1));
        board::board_exit(1);
    }
    const unsigned position = (base >> 21) & 0xFu;
    // Without a configuration section both values become 0; type 0 is not 1, so the module is
    // refused.
    const uint16_t cls = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[ZK7310_IOCFG_CLASS + position]) : 0;
    const uint16_t type = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[ZK7310_IOCFG_TYPE + position]) : 0;
    if (cls == ZK7310_CLASS_ECU && type == 1)
        return;
    ZkBrcuSlotNoInfo = static_cast<uint16_t>(found + 1);
    msg_error_printf(MSG_SM_IOX, 30722, "M%d Init: No ECU TP1 at module position %d.", found + 1, position);
    board::board_exit(1);
}

// Compares addresses only and reads through the pointer after a match, so a stale or invented
// pointer is never dereferenced.
bool zkbrcu_access_live(const ZkBrcuAccess *a)
{
    if (a == nullptr)
        return false;
    // A start-up that ended before the unit's protocol handle was made left
    // its record behind without one: no unit to reach through it.
    for (const ZkBrcuAccess *p : ZkBrcuAccessPtrArray)
        if (p == a)
            return zkmsc_handle_live(a->msc);
    return false;
}

void zkbrcu_init_cmd_finished(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a) || a->init_cmd_finished)
        return;
    // Set before the call, so a repeated call does nothing.
    a->init_cmd_finished = 1;
    const int r = zkmsc_init_cmd_finished(a->msc);
    if (r == ZKMSC_TIMEOUT)
        zkbrcu_msc_communication_error(a->slot, ZKMSC_TIMEOUT);
    // A timeout has already ended the image; what remains is treated as the unit's own code.
    // zkbrcu_slave_error may return, so the exit follows explicitly.
    if (r != ZKMSC_OK) {
        zkbrcu_slave_error(a, static_cast<int16_t>(r));
        board::board_exit(1);
    }
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_IOX, 14337, "M%d Init command finished: initialization finished successfully",
                        zkbrcu_module_number(a->slot));
}

// Drops the pointers without freeing the records. Old record pointers are then refused by
// zkbrcu_access_live, and the cleared flags let each position start again.
void zkbrcu_forget()
{
    std::memset(ZkBrcuAccessPtrArray, 0, sizeof ZkBrcuAccessPtrArray);
    std::memset(ZkBrcuInfoSecPtr, 0, sizeof ZkBrcuInfoSecPtr);
    std::memset(ZkBrcuInitFlag, 0, sizeof ZkBrcuInitFlag);
    ZkBrcuInit = 0;
    ZkBrcuSlotNoInfo = 0;
}

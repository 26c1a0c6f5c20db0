// CAN type-1 module services outside the channels: the alive signal, raw
// access to the slave's data RAM, the firmware variant word and the
// sub-interrupts between master and slave.
#include "frame/board_init.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/can_tp1.h"
#include "io/can_tp1_start.h"
#include "io/zkio.h"
#include "io/zksint.h"

// The LIN board's sub-interrupt decoder comes with the LIN driver; without it
// the module has no LIN sub-interrupts to hand out.
int zklin_interrupt_decode(uint32_t slot) __attribute__((weak));

uint16_t can_tp1_alive_init[CAN_TP1_SLOTS];
uint16_t can_tp1_alive_count[CAN_TP1_SLOTS];

namespace {

void dummy_handler(uint32_t module, int) { can_tp1_callback_dummy_fcn(module); }

}  // namespace

can_tp1_subint_fn can_tp1_subint_handler[CAN_TP1_SLOTS] = {dummy_handler, dummy_handler, dummy_handler, dummy_handler,
                                             dummy_handler, dummy_handler, dummy_handler, dummy_handler,
                                             dummy_handler, dummy_handler, dummy_handler, dummy_handler,
                                             dummy_handler, dummy_handler, dummy_handler, dummy_handler};

namespace {

zksint_receiver *receiver_of(uint32_t slot)
{
    const uint16_t line = zk7310_module_descriptor_table[slot & 0xF];
    if (line >= ZK7310_INT_DESCRIPTORS)
        return nullptr;
    return static_cast<zksint_receiver *>(zk7310_int_descriptor_table[line].receiver);
}

void registered_info(uint32_t slot, const char *what)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, 0, "CAN_Tp%d_M%d: %s function registered.", can_tp1_module_type(slot),
                        can_tp1_module_number(slot), what);
}

}  // namespace

uint32_t can_tp1_callback_dummy_fcn(uint32_t value) { return value; }

void can_tp1_alive_signal_enable(uint32_t module, double *period)
{
    const uint32_t slot = can_tp1_slot(module);
    if (can_tp1_alive_init[slot])
        return;
    if (period == nullptr || !(*period >= 0.0005)) {  // no number is as good as too low
        can_tp1_error_handler(slot, 201, "can_tp1_alive_signal_enable");
        return;
    }
    if (*period > 0.699) {
        can_tp1_error_handler(slot, 202, "can_tp1_alive_signal_enable");
        return;
    }
    const uint32_t clock = can_tp1_cpu_freq[slot];
    if (clock == 0) {  // never started: no clock and no client set to send to
        can_tp1_error_handler(slot, ZKMCOM_BAD_CLIENT, "can_tp1_alive_signal_enable");
        return;
    }
    const uint32_t divider = clock == 64000000 ? 1024 : clock == 36000000 ? 512 : 256;
    const uint32_t n = static_cast<uint32_t>(*period * clock / divider);
    const uint32_t w[1] = {0x10000u - n};
    const int r = zkmcom_send(can_tp1_task_list[slot], 0, CAN_TP1_CMD_ALIVE, 1, w);
    if (!can_tp1_send_ok(r)) {
        can_tp1_error_handler(slot, static_cast<uint32_t>(r), "can_tp1_alive_signal_enable");
        return;
    }
    can_tp1_alive_init[slot] = 1;
    *period = double(n) * divider / clock;
}

uint16_t can_tp1_alive_signal_read(uint32_t module, uint16_t *counter, uint16_t *difference)
{
    if (counter == nullptr || difference == nullptr)  // nothing read: the next read still sees the step
        return 0;
    const uint32_t slot = can_tp1_slot(module);
    uint16_t v = 0;
    zkio_stable_read(zk7310_dpm_read_fcn, module, CAN_TP1_DPM_ALIVE, 0, &v);
    const uint16_t d = static_cast<uint16_t>(v - can_tp1_alive_count[slot]);
    can_tp1_alive_count[slot] = v;
    *counter = v;
    *difference = d;
    return d;
}

// 1 while the module is alive: its counter has moved since the last read.
int can_tp1_alive(uint32_t module)
{
    uint16_t counter, difference;
    return can_tp1_alive_signal_read(module, &counter, &difference) != 0 ? 1 : 0;
}

namespace {

// A data-RAM registration takes a new entry (-1) or one of its own kind (read
// or write) on that client; another (a message's, a dump's, a status
// record's) would be registered over, and its owner would lose its frames or
// read the memory's words as its own. Refused as an entry never handed out.
void mem_register(uint32_t module, uint32_t client, int32_t *entry, uint16_t command, uint8_t owner,
                  uint32_t results, uint32_t exec_count, uint32_t address, uint32_t count, const char *function,
                  const char *info)
{
    const uint32_t slot = can_tp1_slot(module);
    const bool again = entry != nullptr && *entry != -1;
    if (again && !can_tp1_entry_is(slot, client, static_cast<uint32_t>(*entry), owner)) {
        can_tp1_error_handler(slot, ZKMCOM_BAD_ENTRY, function);
        return;
    }
    const uint32_t w[2] = {address, count};
    const int r = zkmcom_register(can_tp1_task_list[slot], client, entry, command, results, exec_count, 2, w);
    if (!can_tp1_send_ok(r)) {
        can_tp1_error_handler(slot, static_cast<uint32_t>(r), function);
        return;
    }
    if (!can_tp1_entry_note(slot, client, static_cast<uint32_t>(*entry), owner)) {
        can_tp1_error_handler(slot, 101, function);
        return;
    }
    if (!again)
        can_tp1_max_idx[slot][client]++;
    registered_info(slot, info);
}

bool mem_entry(uint32_t module, uint32_t client, uint32_t entry, uint8_t owner)
{
    return can_tp1_entry_is(can_tp1_slot(module), client, entry, owner);
}

}  // namespace

void can_tp1_mem_read_register(uint32_t module, uint32_t, int32_t *entry, uint32_t address, uint32_t count)
{
    mem_register(module, CAN_TP1_SERVICE_CLIENT, entry, CAN_TP1_CMD_MEM_READ, CAN_TP1_ENTRY_DATA_RAM_READ, count, 0,
                 address, count,
                 "can_tp1_mem_read_register", "Data RAM read");
}

int can_tp1_mem_read_request(uint32_t module, uint32_t, uint32_t entry)
{
    if (!mem_entry(module, CAN_TP1_SERVICE_CLIENT, entry, CAN_TP1_ENTRY_DATA_RAM_READ))
        return ZKMCOM_BAD_ENTRY;
    return zkmcom_execute(can_tp1_task_list[can_tp1_slot(module)], CAN_TP1_SERVICE_CLIENT, entry);
}

int can_tp1_mem_read(uint32_t module, uint32_t, uint32_t entry, uint32_t *out)
{
    if (!mem_entry(module, CAN_TP1_SERVICE_CLIENT, entry, CAN_TP1_ENTRY_DATA_RAM_READ))
        return ZKMCOM_BAD_ENTRY;
    return zkmcom_data_read_varlen(can_tp1_task_list[can_tp1_slot(module)], CAN_TP1_SERVICE_CLIENT, entry, out);
}

void can_tp1_mem_write_register(uint32_t module, uint32_t client, int32_t *entry, uint32_t address, uint32_t count)
{
    mem_register(module, client, entry, CAN_TP1_CMD_MEM_WRITE, CAN_TP1_ENTRY_DATA_RAM_WRITE, 0, count, address, count,
                 "can_tp1_mem_write_register",
                 "Data RAM write");
}

int can_tp1_mem_write(uint32_t module, uint32_t client, uint32_t entry, const uint32_t *words)
{
    if (!mem_entry(module, client, entry, CAN_TP1_ENTRY_DATA_RAM_WRITE))
        return ZKMCOM_BAD_ENTRY;
    return zkmcom_execute_data(can_tp1_task_list[can_tp1_slot(module)], client, entry, words);
}

uint16_t can_tp1_fw_variant_get(uint32_t module) { return zk7310_dpm_read_fcn(module, CAN_TP1_DPM_FW_VARIANT, 0); }

can_tp1_subint_fn can_tp1_subint_handler_install(uint32_t module, can_tp1_subint_fn handler)
{
    const uint32_t slot = can_tp1_slot(module);
    can_tp1_subint_fn old = can_tp1_subint_handler[slot];
    can_tp1_subint_handler[slot] = handler ? handler : dummy_handler;
    return old;
}

int can_tp1_subint_get(uint32_t module)
{
    const uint32_t slot = can_tp1_slot(module);
    if (zksint_receiver *r = receiver_of(slot)) {
        const int k = zksint_decode(r);
        if (k >= 0)
            return k;
    }
    return zklin_interrupt_decode ? zklin_interrupt_decode(slot) : -1;
}

void can_tp1_subint_acknowledge(uint32_t module)
{
    if (zksint_receiver *r = receiver_of(can_tp1_slot(module)))
        zksint_acknowledge(r);
}

int can_tp1_subint_request(uint32_t module, uint32_t n)
{
    const uint32_t slot = can_tp1_slot(module);
    if (n >= 16) {
        can_tp1_error_handler(slot, 141, "can_tp1_subint_request");
        return 141;
    }
    const uint32_t w[1] = {n};
    return zkmcom_send(can_tp1_task_list[slot], 0, CAN_TP1_CMD_SUBINT, 1, w);
}

// Start-up of a CAN type-1 module: the slave's clock and firmware choice,
// the slave start through the module control register and the start-up
// words of the dual-port memory, the communication set-up (version, registry,
// command rings, go-on, clock, tables, sub-interrupts, time synchronisation,
// interrupt line), and the interrupt handler that hands the slave's
// sub-interrupts to the CAN driver, the buffer warning and the serial layer.
#include <cstring>
#include <initializer_list>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "frame/vectors.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/can_tp1.h"
#include "io/can_tp1_start.h"
#include "io/ser_tp1.h"
#include "io/zkio.h"
#include "io/zksint.h"
#include "kernel/rud_packages.h"
#include "kernel/timesync.h"
#include "platform/cpu.h"
#include "platform/io.h"

// Non-zero once can_tp1_communication_init has started the slot's slave. From then on the clock is
// frozen: can_tp1_frequency_select and can_tp1_set_frequency refuse a change, the support and
// maximum queries answer from can_tp1_cpu_freq, and a repeated set-up stops after its address and
// type checks and the optional restart command.
uint16_t init_done[CAN_TP1_SLOTS];
// 15 means that no choice was made. Each slot needs its own initialiser here: a slot left out
// would start as 0, which can_tp1_firmware_select takes for a choice already made.
uint32_t can_tp1_firmware[CAN_TP1_SLOTS] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
uint32_t can_tp1_firmware_version[CAN_TP1_SLOTS];

namespace {

constexpr const char *COMM_INIT = "can_tp1_communication_init";

// Without a configuration section every word reads as 0, so the processor type becomes 0 and no
// slot's line mask matches an interrupt line.
uint16_t io_word(unsigned k) { return zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[k]) : uint16_t{0}; }

uint32_t ctrl_address(uint32_t module) { return module + CAN_TP1_CTRL_OFFSET; }

// Read, change and write back, so that the bits outside both masks keep their state. A bit given
// in both masks ends up cleared, because the clearing is applied last. The fence keeps the
// register write ahead of the memory accesses that follow.
void ctrl_update(uint32_t module, uint16_t set, uint16_t clear)
{
    const uint16_t v = io_read16(ctrl_address(module));
    io_write16(ctrl_address(module), static_cast<uint16_t>(io_bits_clear(io_bits_set(v, set), clear)));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void dpm_put(uint32_t module, uint32_t index, uint16_t v) { zk7310_dpm_write_fcn(module, index, 0, v); }
uint16_t dpm_get(uint32_t module, uint32_t index) { return zk7310_dpm_read_fcn(module, index, 0); }

// Code 6 is the one positive code that does not stop the start-up.
bool passes(int code) { return code <= 0 || code == 6; }

// Time synchronisation hands the slot as an int.
int sync_fn(int slot)
{
    can_tp1_timer_synch(static_cast<uint32_t>(slot));
    return 0;
}
int sync_reset_fn(int slot)
{
    can_tp1_timer_synch_reset(static_cast<uint32_t>(slot));
    return 0;
}
int bufferwarn_fn(int slot)
{
    can_tp1_bufferwarn_handler2(static_cast<uint32_t>(slot));
    return 0;
}

// The registry's module-information block of this module, when the host
// provided one (entries 0x1021, 0x3111 with the address, then 0x3104).
void module_info_fill(uint32_t module, uint16_t version, uint16_t id_low, uint16_t id_high)
{
    vcm_module_entry *host = vcm_module_find(0x1021, nullptr);
    if (host == nullptr)
        return;
    // The search for 0x3111 starts behind the host entry and resumes behind each entry that did
    // not match, so it ends either at this module's entry or at null.
    vcm_module_entry *e = host;
    while ((e = vcm_module_find(0x3111, e)) != nullptr)
        if ((uint32_t(e->instance) & 0x1FFFFFFu) == (module & 0x1FFFFFFu))
            break;
    if (e == nullptr)
        return;
    vcm_module_entry *info = vcm_module_find(0x3104, e);
    // The five 32-bit words written below take 20 bytes, so a shorter block is left untouched.
    if (info == nullptr || uint32_t(info->mem_offs) == 0 || uint32_t(info->mem_length) < 20)
        return;
    auto *block = static_cast<be32 *>(vcm_memory_ptr_get(info));
    if (block == nullptr)
        return;
    block[0] = version & 1u;
    block[1] = module;
    // The two 16-bit halves form one word: low 0x1234 and high 0x0001 give 0x00011234.
    block[2] = uint32_t(id_low) | uint32_t(id_high) << 16;
    block[3] = vcm_version_high_word(3, 1, 0, 15);
    block[4] = 0;
}

}  // namespace

// Maps the slot's revision and variant words to a type from 1 to 3. Any pair not listed, for
// example revision 2 with variant 3, gives 0, which the frequency functions treat as 64 MHz only.
unsigned can_tp1_get_processor_type(uint32_t module)
{
    const unsigned slot = can_tp1_slot(module);
    const uint16_t r = io_word(CAN_TP1_IOCFG_REVISION + slot), v = io_word(CAN_TP1_IOCFG_VARIANT + slot);
    if (r == 1)
        return 1;
    if (r == 2 && v == 0)
        return 2;
    if (r == 2 && (v == 1 || v == 2))
        return 3;
    return 0;
}

int can_tp1_is_frequency_supported(uint32_t module, uint32_t hz)
{
    const unsigned slot = can_tp1_slot(module);
    // Once the slave runs, only the frequency it was started with counts as supported, whatever
    // the hardware could do.
    if (init_done[slot])
        return hz == can_tp1_cpu_freq[slot] ? 1 : 0;
    switch (can_tp1_get_processor_type(module)) {
    case 1: return hz == 24000000 ? 1 : 0;
    case 2: return hz == 24000000 || hz == 36000000 ? 1 : 0;
    case 3:
        // Type 3 covers variants 1 and 2 of revision 2, and variant 2 takes 64 MHz only. The
        // configuration words are therefore looked at again here.
        if (io_word(CAN_TP1_IOCFG_REVISION + slot) == 2 && io_word(CAN_TP1_IOCFG_VARIANT + slot) == 2)
            return hz == 64000000 ? 1 : 0;
        return hz == 24000000 || hz == 36000000 || hz == 64000000 ? 1 : 0;
    default: return hz == 64000000 ? 1 : 0;
    }
}

// Before the start this is the highest rate that can_tp1_is_frequency_supported accepts for the
// type, so can_tp1_default_frequency_set can pass it on without being refused. Keep the two
// switches in step.
uint32_t can_tp1_max_frequency_get(uint32_t module)
{
    const unsigned slot = can_tp1_slot(module);
    if (init_done[slot])
        return can_tp1_cpu_freq[slot];
    switch (can_tp1_get_processor_type(module)) {
    case 1: return 24000000;
    case 2: return 36000000;
    default: return 64000000;
    }
}

// Stores the frequency and sets the clock bits at once, whereas can_tp1_set_frequency only stores
// it for the start. An unsupported rate or a started slot is reported as 157, with the register
// and the stored value unchanged.
void can_tp1_frequency_select(uint32_t module, uint32_t hz)
{
    const unsigned slot = can_tp1_slot(module);
    if (!can_tp1_is_frequency_supported(module, hz) || init_done[slot]) {
        can_tp1_error_handler(slot, 157, "can_tp1_frequency_select");
        return;
    }
    can_tp1_cpu_freq[slot] = hz;
    switch (hz) {
    case 64000000:
        ctrl_update(module, CAN_TP1_CTRL_CLOCK_A, 0);
        ctrl_update(module, CAN_TP1_CTRL_CLOCK_B, 0);
        break;
    case 36000000:
        // B goes first: setting A while B is still set would select 64 MHz for a moment on the way
        // to 36 MHz.
        ctrl_update(module, 0, CAN_TP1_CTRL_CLOCK_B);
        ctrl_update(module, CAN_TP1_CTRL_CLOCK_A, 0);
        break;
    default:
        // With A clear the clock counts as 24 MHz whatever B says, so clearing A first goes there
        // directly, even from 64 MHz.
        ctrl_update(module, 0, CAN_TP1_CTRL_CLOCK_A);
        ctrl_update(module, 0, CAN_TP1_CTRL_CLOCK_B);
        break;
    }
}

// Leaves a wish that can_tp1_default_frequency_set picks up when the slave is started; the control
// register is not touched. On a started slot the answer is 157 without a report, even for the
// frequency already in use.
int can_tp1_set_frequency(uint32_t module, uint32_t hz)
{
    const unsigned slot = can_tp1_slot(module);
    if (!can_tp1_is_frequency_supported(module, hz) && !init_done[slot]) {
        can_tp1_error_handler(slot, 157, "can_tp1_frequency_set");
        return 157;
    }
    if (init_done[slot])
        return 157;
    can_tp1_cpu_freq[slot] = hz;
    return 0;
}

// A frequency stored earlier wins over the maximum. For example, 24 MHz stored on a type 2 module
// stays 24 MHz, while an empty slot (0) gets 36 MHz. On a started slot nothing is written and the
// frequency in use is returned.
uint32_t can_tp1_default_frequency_set(uint32_t module)
{
    const unsigned slot = can_tp1_slot(module);
    if (!init_done[slot])
        can_tp1_frequency_select(module, can_tp1_cpu_freq[slot] ? can_tp1_cpu_freq[slot]
                                                                : can_tp1_max_frequency_get(module));
    return can_tp1_cpu_freq[slot];
}

// Decodes the control register itself, so it shows what the clock bits say and not what
// can_tp1_cpu_freq holds.
uint32_t can_tp1_frequency_get(uint32_t module)
{
    const uint16_t v = io_read16(ctrl_address(module));
    if (!(v & CAN_TP1_CTRL_CLOCK_A))
        return 24000000;
    return (v & CAN_TP1_CTRL_CLOCK_B) ? 64000000 : 36000000;
}

// The first valid choice sticks. A later call gets that choice back, and its own argument is
// neither checked nor used. A first choice above 1 is reported as 158, returns 0 and leaves the
// slot open for another.
uint32_t can_tp1_firmware_select(uint32_t module, uint32_t choice)
{
    const unsigned slot = can_tp1_slot(module);
    if (can_tp1_firmware[slot] == 15) {
        if (choice > 1) {
            can_tp1_error_handler(slot, 158, "can_tp1_firmware_select");
            return 0;
        }
        can_tp1_firmware[slot] = choice;
    }
    return can_tp1_firmware[slot];
}

void can_tp1_init(uint32_t module)
{
    const unsigned slot = can_tp1_slot(module);
    // RUN stays clear while the memory is wiped and the start-up words are laid down, and is set
    // again only when the clock code and firmware word are in place.
    ctrl_update(module, 0, CAN_TP1_CTRL_RUN);
    // The step of 8 bytes gives the even indices 0, 2, 4 up to 0x1FFE, the same spacing as the
    // start-up words. The version and go-on words are among them, so a later non-zero version is
    // not left over from an earlier run.
    for (uint32_t offset = 0; offset <= 0x7FF8; offset += 8)
        zk7310_dpm_write_fcn(module, offset / 4, 0, 0);
    const uint32_t f = can_tp1_default_frequency_set(module);
    // The code must match the clock bits just selected: 2 for 64 MHz, 1 for 36 MHz, 0 for 24 MHz.
    dpm_put(module, CAN_TP1_DPM_CLOCK_CODE, f == 64000000 ? 2 : f == 36000000 ? 1 : 0);
    // Asking for 0 only fills an open slot; a choice of 1 made before the start is returned and
    // kept.
    dpm_put(module, CAN_TP1_DPM_FIRMWARE, can_tp1_firmware_select(module, 0) == 1 ? 1 : 0);
    ctrl_update(module, CAN_TP1_CTRL_PREPARED, 0);
    // at least 10 us of the board's time: a hold of the host is none of it
    const uint64_t ten_us = board::device_clock_after(0.00001);
    while (!board::device_clock_passed(ten_us))
        zkio_poll();
    ctrl_update(module, CAN_TP1_CTRL_RUN, 0);
    // READY is awaited for at most half a second. On a timeout 106 is reported and the timer tick
    // below stays unset; the caller gets no code from here.
    if (!board::poll_until(0.5, [module] { return (io_read16(ctrl_address(module)) & CAN_TP1_CTRL_READY) != 0; },
                           zkio_poll)) {
        can_tp1_error_handler(slot, 106, "can_tp1_init");
        return;
    }
    // One tick is eight clock periods in seconds: 125 ns at 64 MHz, about 333 ns at 24 MHz.
    can_tp1_timerticks[slot] = 8.0 / f;
}

// The handshake is complete when the slave has set the word back to 0, for which it gets 10 ms. A
// timeout is only reported; can_tp1_communication_init learns the slave's state from the
// acknowledge check that follows.
void can_tp1_go_on(uint32_t module)
{
    dpm_put(module, CAN_TP1_DPM_GO_ON, CAN_TP1_GO_ON);
    if (!board::poll_until(0.01, [module] { return dpm_get(module, CAN_TP1_DPM_GO_ON) == 0; }, zkio_poll))
        can_tp1_error_handler(can_tp1_slot(module), 106, "can_tp1_go_on");
}

int can_tp1_freq_info(uint32_t module)
{
    const unsigned slot = can_tp1_slot(module);
    const uint32_t f = can_tp1_cpu_freq[slot];
    // The frequency travels as two 16-bit halves, high first: 64000000 is sent as 976 and 36864,
    // since 976 * 65536 + 36864 = 64000000.
    const uint32_t w[2] = {f >> 16, f & 0xFFFFu};
    const int r = zkmcom_send(can_tp1_task_list[slot], 0, CAN_TP1_CMD_FREQ_INFO, 2, w);
    if (!passes(r))
        can_tp1_error_handler(slot, static_cast<uint32_t>(r), "can_tp1_freq_info");
    return r;
}

// Enters the receiver and the sender under the interrupt line, which is the index of the
// descriptor table. Code 105 stands for a line outside the table as well as for a receiver or
// sender that could not be defined.
int can_tp1_sint_init(uint32_t module, uint32_t line)
{
    if (line >= ZK7310_INT_DESCRIPTORS)
        return 105;
    zksint_receiver *r = zksint_define_int_receiver_function(32, CAN_TP1_DPM_RECV_FLAG, CAN_TP1_DPM_RECV_ACK,
                                                             CAN_TP1_DPM_RECV_INT_ACK, module, 16, zksint_dpm_write,
                                                             zksint_dpm_read, ZKSINT_INIT_FRESH,
                                                             ZKSINT_METHOD_MASTER_SLAVE);
    zk7310_int_descriptor_table[line].receiver = r;
    zksint_sender *s =
        zksint_define_int_sender_fcn(32, CAN_TP1_DPM_SEND_FLAG, CAN_TP1_DPM_SEND_ACK, CAN_TP1_DPM_SEND_TRIGGER, module,
                                     16, zksint_dpm_write, zksint_dpm_read, ZKSINT_INIT_FRESH);
    zk7310_int_descriptor_table[line].sender = s;
    return r && s ? 0 : 105;
}

// Brings a module from its configuration words to an enabled interrupt. The order matters: the
// slave must run before its version can be read, the command rings must exist before go-on and the
// first command, and the interrupt is enabled last, when the handler can find everything it uses.
int can_tp1_communication_init(uint32_t module, uint32_t mode)
{
    const unsigned slot = can_tp1_slot(module);
    // Every step's code is judged alike: 0 or below, or 6, passes.
    auto fail = [&](int code) {
        can_tp1_error_handler(slot, static_cast<uint32_t>(code), COMM_INIT);
        return code;
    };
    // Sent only for mode 1, both at the end of a full set-up and on a call for a slot already
    // started, so it lives in one place for both exits.
    auto command_67 = [&]() {
        if (mode != 1)
            return 0;
        const int r = zkmcom_send(can_tp1_task_list[slot], 0, CAN_TP1_CMD_RESTART_INFO, 0, nullptr);
        return passes(r) ? r : fail(r);
    };
    if ((module & 0x06000000u) == 0)
        return fail(110);
    if (io_word(ZK7310_IOCFG_CLASS + slot) != CAN_TP1_CLASS || io_word(ZK7310_IOCFG_TYPE + slot) != 1)
        return fail(100);
    if (init_done[slot])
        return command_67();
    uint16_t line = 0;
    // The line is looked up before the slave is touched, so a slot without a usable line fails
    // with 200 and the slave is not started.
    if (zk7310_get_hw_interrupt(module, CAN_TP1_CLASS, 1, &line) != 0 || line >= ZK7310_INT_DESCRIPTORS)
        return fail(200);
    can_tp1_init(module);
    init_done[slot] = 1;

    // The slave's version word: two equal non-zero reads.
    uint16_t version = 0;
    {
        const auto read = [module, &version] {
            // A slave still writing is caught by the second read: 0 is retried, and so is a first
            // read that the second does not confirm. Up to one second is allowed, then the set-up
            // ends with 7.
            const uint16_t a = dpm_get(module, CAN_TP1_DPM_VERSION);
            version = a;
            return a != 0 && dpm_get(module, CAN_TP1_DPM_VERSION) == a;
        };
        if (!board::poll_until(1.0, read, zkio_poll))
            return fail(7);
    }
    // The identification words are copied now, because the loop below sets them to 0.
    const uint16_t id_low = dpm_get(module, CAN_TP1_DPM_MODULE_ID), id_high = dpm_get(module, CAN_TP1_DPM_MODULE_ID + 2);
    can_tp1_fw_info info{version, dpm_get(module, CAN_TP1_DPM_FW_ID), dpm_get(module, CAN_TP1_DPM_FW_ID + 2),
                         dpm_get(module, CAN_TP1_DPM_FW_ID + 4), dpm_get(module, CAN_TP1_DPM_FW_ID + 6)};
    for (uint32_t index : {26u, 28u, 18u, 20u, 22u, 24u, 30u, 32u})
        dpm_put(module, index, 0);
    // The fences on both sides make the version word the last one cleared: whoever sees it at 0
    // finds the other start-up words already cleared.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    dpm_put(module, CAN_TP1_DPM_VERSION, 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    can_tp1_firmware_version[slot] = version;
    can_tp1_print_version(module, &info);

    // The module is registered beneath the board library's entry. Without that entry the
    // registration is skipped, and the start-up goes on all the same.
    if (vcm_module_entry *board_lib = vcm_module_find(VCM_ID_HBLIB7310, nullptr)) {
        vcm_module_entry *e = vcm_module_register(0x3105, board_lib, "ZK7310 CAN_Tp1 Module", _can_tp1_software_ver_mar,
                                                  _can_tp1_software_ver_mir, _can_tp1_software_ver_mai,
                                                  _can_tp1_software_ver_spb, _can_tp1_software_ver_spn,
                                                  _can_tp1_software_ver_plv, 0, 0);
        if (e != nullptr)
            vcm_module_status_set(e, VCM_STATUS_RUNNING);
    }
    module_info_fill(module, version, id_low, id_high);
    if (const int r = can_tp1_check_version(version); !passes(r))
        return fail(r);
    if (zk7310_cfg_section != nullptr) {
        be16 &flag = zk7310_cfg_section->__cfg_io_module_flag[slot];
        flag = static_cast<uint16_t>(flag | 1u);
    }
    if (const int r = zkmcom_init(&can_tp1_task_list[slot], 0, module, CAN_TP1_CLIENTS, 256, 2, 2,
                                  zk7310_dpm_write_fcn, zk7310_dpm_read_fcn);
        !passes(r))
        return fail(r);
    can_tp1_go_on(module);
    if (const int r = zkmcom_slave_acknowledge_check(can_tp1_task_list[slot], 0); !passes(r))
        return fail(r);
    can_tp1_freq_info(module);
    // The driver's tables are emptied before the interrupt can reach them.
    if (const int r = can_tp1_tables_reset(slot); !passes(r))
        return fail(r);
    if (const int r = can_tp1_sint_init(module, line); !passes(r))
        return fail(r);
    zk7310_module_descriptor_table[slot] = line;
    if (const int r = zkmcom_slave_acknowledge_check(can_tp1_task_list[slot], 0); !passes(r))
        return fail(r);
    ZkTimeSync_initModule(module, sync_fn, sync_reset_fn, bufferwarn_fn, 1.0);
    ser_tp1_subint_handler_install(module, ser_tp1_callback_dummy_fcn);
    // The vector is set before the line is enabled; the other way round, an interrupt could arrive
    // without this handler.
    zk7310_set_interrupt_vector(line, can_tp1_int_handler, 1);
    zk7310_enable_hardware_int(line);
    return command_67();
}

int can_tp1_tables_reset(uint32_t slot)
{
    // Only the low four bits count, so the index stays within 0 to 15.
    slot &= 0xF;
    for (unsigned ch = 0; ch < CAN_TP1_CHANNELS; ++ch) {
        can_tp1_rm_msg_no[slot][ch] = 0;
        auto *list = static_cast<uint32_t *>(board_malloc(CAN_TP1_MAX_RM * sizeof(uint32_t)));
        if (list == nullptr)
            return 101;
        std::memset(list, 0, CAN_TP1_MAX_RM * sizeof(uint32_t));
        can_tp1_rm_id_list[slot][ch] = list;
    }
    for (unsigned c = 0; c < CAN_TP1_CLIENTS; ++c) {
        can_tp1_max_idx[slot][c] = 0;
        can_tp1_msg_map[slot][c] = nullptr;
    }
    can_tp1_msg_no[slot] = 0;
    can_tp1_entry_owners_forget(slot);
    return 0;
}

unsigned can_tp1_slot_of_line(uint32_t line)
{
    const uint32_t bit = line >= 1 && line <= 24 ? 1u << (line - 1) : 0;
    const bool wide = zk7310_cfg_section != nullptr &&
                      (uint32_t(zk7310_cfg_section->__cfg_version) > 1 ||
                       (uint32_t(zk7310_cfg_section->__cfg_version) == 1 && uint32_t(zk7310_cfg_section->__cfg_revision) >= 20));
    for (unsigned s = 0; s < CAN_TP1_SLOTS; ++s) {
        uint32_t mask = uint32_t(io_word(ZK7310_IOCFG_LINES_9_16 + s)) << 8 | (io_word(ZK7310_IOCFG_LINES_1_8 + s) & 0xFFu);
        if (wide)
            mask = (mask | uint32_t(io_word(ZK7310_IOCFG_LINES_17_24 + s)) << 16) & 0xFFFFFFu;
        // If several slots hold the line, the lowest slot is returned.
        if (mask & bit)
            return s;
    }
    return CAN_TP1_SLOTS;  // no slot holds the line: nothing to serve
}

int can_tp1_dispatch_can(uint32_t module, unsigned slot, int n)
{
    if (n < 15 || n > 31) {
        can_tp1_subint_handler[slot](module, n);
        return 1;
    }
    if (n == 15) {
        can_tp1_bufferwarn_handler(module);
        return 0;
    }
    return -1;
}

// Takes numbers until can_tp1_subint_get answers below 0. Each side that had numbers then gets one
// closing call with -1, so its handler can finish the batch after the last number. The buffer
// warning (15) alone causes no closing call.
void can_tp1_dispatch(uint32_t module, unsigned slot)
{
    can_tp1_subint_acknowledge(module);
    bool can = false, serial = false;
    for (;;) {
        const int n = can_tp1_subint_get(module);
        if (n < 0)
            break;
        if (const int k = can_tp1_dispatch_can(module, slot, n); k >= 0) {
            // The flag stays set once a number went to the CAN handler, even if a buffer warning
            // follows.
            can = can || k == 1;
        } else if (ser_tp1_subint_valid(module, static_cast<uint32_t>(n)) == 1) {
            // The serial handler counts from 0, so number 16 arrives as 0 and 31 as 15. A number
            // the serial layer does not accept is dropped.
            if (ser_tp1_subint_handler[slot])
                ser_tp1_subint_handler[slot](module, n - 16);
            serial = true;
        }
    }
    if (can)
        can_tp1_subint_handler[slot](module, -1);
    if (serial && ser_tp1_subint_handler[slot])
        ser_tp1_subint_handler[slot](module, -1);
}

void can_tp1_int_handler()
{
    const unsigned slot = can_tp1_slot_of_line(zk7310_last_int_vector);
    if (slot >= CAN_TP1_SLOTS)
        return;
    const uint16_t n = zk7310_get_current_module_number(CAN_TP1_CLASS, io_word(ZK7310_IOCFG_TYPE + slot), slot);
    // Module numbers start at 1 and the address table at 0. A number outside the table, or an
    // empty entry, ends the interrupt without a dispatch.
    const uint32_t module = n >= 1 && n <= ZK7310_MODULE_TABLE_SIZE ? can_tp1_address_table[n - 1] : 0;
    if (module == 0)
        return;
    can_tp1_dispatch(module, slot);
}

// ---- the serial layer's sub-interrupt handlers ----

// Empty until a module's start-up installs the dummy (or the serial layer its own).
ser_tp1_subint_fn ser_tp1_subint_handler[CAN_TP1_SLOTS];

void ser_tp1_callback_dummy_fcn(uint32_t, int) {}

// Returns the handler it replaces, so that the caller can put it back. A null handler is allowed:
// can_tp1_dispatch checks before each call.
ser_tp1_subint_fn ser_tp1_subint_handler_install(uint32_t module, ser_tp1_subint_fn handler)
{
    const unsigned slot = can_tp1_slot(module);
    const ser_tp1_subint_fn old = ser_tp1_subint_handler[slot];
    ser_tp1_subint_handler[slot] = handler;
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_CANTP1, 505, "TP%d_M%d Init: Sub-interrupt handler installed.",
                        can_tp1_module_type(slot), can_tp1_module_number(slot));
    return old;
}

void can_tp1_start_forget()
{
    for (unsigned s = 0; s < CAN_TP1_SLOTS; ++s) {
        init_done[s] = 0;
        // 15 and not 0, so that the firmware choice is open again.
        can_tp1_firmware[s] = 15;
        can_tp1_firmware_version[s] = 0;
        ser_tp1_subint_handler[s] = nullptr;
    }
}

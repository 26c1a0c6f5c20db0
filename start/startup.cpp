#include "start/startup.h"

#include <cstring>

#include "frame/cfg.h"
#include "frame/fpexc.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "frame/vectors.h"
#include "platform/cpu.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "start/entry.h"
#include "start/runtime.h"

extern "C" {
uint32_t zk7310_stack_pointer_init;
uint32_t zk7310_stack_bottom;
uint32_t CRVXII_8MB_DaqMem_Size = 0;
uint32_t ptPMVecTable = 0;
}

namespace {

zk7310_progress_hook progress_hook;

inline zk7310_cfg *cfg() { return zk7310_cfg_block(); }

void progress(uint32_t code)
{
    cfg()->__cfg_comm_flag = code;
    if (progress_hook)
        progress_hook(code);
}

// One command of the start-up hand-shake: the controller echoes the command
// byte in the register's high byte. No time limit, as on the board.
void sysctrl_exchange(uint16_t value)
{
    io_write16(ZK7310_SYSCTRL_CMD, value);
    while ((io_read16(ZK7310_SYSCTRL_CMD) >> 8) != (value >> 8))
        board::cpu_poll();
}

void quiesce_intc()
{
    if (zk7310_is_new_generation()) {
        io_write32(ZK7310_INTC_MASK32, 0xFFFFFFFFu);
        io_write32(ZK7310_INTC_FLAG32, 0xFFFFFFFFu);
        io_write32(ZK7310_INTC_SMI32, 0);
    } else {
        io_write16(ZK7310_INTC_MASK16, 0xFFFF);
        io_write16(ZK7310_INTC_FLAG16, 0xFFFF);
        io_write16(ZK7310_INTC_SMI16, 0);
    }
}

inline uint32_t board_local(uint32_t local) { return board::LOCAL_BASE + local; }

// Fills the stack word by word, each written through to memory so the host
// sees the pattern. A stack outside the simulated local memory is left
// alone: the local memory check halts right after.
void stack_fill(uint32_t bottom)
{
    uint8_t *p = static_cast<uint8_t *>(board::ptr(board_local(bottom), ZK7310_STACK_SIZE, board::WRITE));
    if (p == nullptr)
        return;
    for (uint32_t off = 0; off < ZK7310_STACK_SIZE; off += 4) {
        store_be32(p + off, ZK7310_STACK_FILL);
        zk7310_data_cache_block_flush(board_local(bottom + off));
    }
}

}  // namespace

void zk7310_progress_hook_set(zk7310_progress_hook hook) { progress_hook = hook; }

zk7310_layout zk7310_layout_compute(const zk7310_layout_in &in)
{
    zk7310_layout l{};
    l.end_of_prog = in.end_of_prog & 0x00FFFFFFu;
    if (in.sel_flag != 1)
        l.end_of_prog -= ZK7310_FLASH_END_ADJUST;
    l.stack_pointer_init = (in.local_ram_size - 1u) & ~15u;
    l.stack_bottom = (l.stack_pointer_init - ZK7310_STACK_SIZE + 3u) & ~3u;
    l.zk_heap_start = (l.end_of_prog + 1u + 15u) & ~15u;
    l.zk_heap_end = (l.zk_heap_start + 0xFFFFu) & ~15u;
    uint32_t next = (l.zk_heap_end + 1u + 15u) & ~15u;
    if (in.heap_monitor) {
        l.heap_monitor = next;
        next += HEAP_MON_BITMAP_BYTES;
    }
    l.heap_start = next;
    l.heap_end = (l.stack_pointer_init - ZK7310_STACK_SIZE - 1u) & ~15u;

    // The board only checks end of program + 64 KB against the end of local
    // memory; the board heap, the monitor area and the stack must fit too,
    // or the application heap would end before it starts. Worked out again
    // without wrapping, so a tiny or absurd value cannot pass by overflow.
    const int64_t local = in.local_ram_size;
    const int64_t end = int64_t(in.end_of_prog & 0x00FFFFFFu) - (in.sel_flag != 1 ? int64_t(ZK7310_FLASH_END_ADJUST) : 0);
    const int64_t sp = (local - 1) & ~int64_t(15);
    const int64_t heap_start = ((end + 1 + 15) & ~int64_t(15)) + ZK_HEAP_SIZE + (in.heap_monitor ? int64_t(HEAP_MON_BITMAP_BYTES) : 0);
    const int64_t heap_end = (sp - ZK7310_STACK_SIZE - 1) & ~int64_t(15);
    l.fits = end >= 0 && end + 0x10000 <= local - 1 && heap_start < heap_end;
    return l;
}

zk7310_hostmem zk7310_hostmem_compute(const zk7310_hostmem_in &in)
{
    zk7310_hostmem h{};
    const uint64_t global_end = uint64_t(board::GLOBAL_BASE) + in.global_ram_size;
    const bool newer = zk7310_is_new_generation(in.version, in.revision);
    const uint64_t reserved = newer ? ZK7310_GLOBAL_RESERVED : 0u;
    h.daq_written = in.version == 1 && in.revision >= 20 && in.revision <= 22;
    // Check before subtracting: a start outside global memory, or inside the
    // reserved end, leaves no host memory (and the global check halts).
    if (in.hostmem_start < board::GLOBAL_BASE || uint64_t(in.hostmem_start) + 1u >= global_end ||
        uint64_t(in.hostmem_start) + reserved >= global_end)
        return h;
    uint32_t size = static_cast<uint32_t>(global_end - in.hostmem_start - reserved);
    if (h.daq_written) {
        h.daqmem_size = in.daq_request < size ? in.daq_request : size;
        size -= h.daqmem_size;
    }
    h.hostmem_size = size;
    h.fits = true;
    return h;
}

bool zk7310_iabr_arm()
{
    zk7310_cfg *c = cfg();
    for (unsigned i = 0; i < 4; i++) {
        if (c->__cfg_kw_iabr[i] != load_be32(ZK7310_IABR_CODE_WORD + 4 * i))
            return false;
        c->__cfg_kw_iabr[i] = ZK7310_IABR_KEEP_WORD;  // consumed: arms one start at most
    }
    zk7310_spr_iabr = c->__cfg_iabr | ZK7310_IABR_ARM_BITS;
    return true;
}

void zk7310_go_startup()
{
    zk7310_cfg *c = cfg();
    progress(ZK7310_COMM_CPU_START);
    zk7310_spr_hid0 |= HID0_EMCP;

    sysctrl_exchange(0x6200);
    sysctrl_exchange(0);
    sysctrl_exchange(0x6000);
    sysctrl_exchange(0);
    progress(ZK7310_COMM_SYSCTRL_HANDSHAKE);

    // The floating-point registers start at 0.0 on the board; nothing to do here.
    io_write16(ZK7310_ONBOARD_REG_26, 0);
    quiesce_intc();
    progress(ZK7310_COMM_INTC_QUIESCED);

    zk7310_vector_tables_init(default_int_handler);
    ptExcTable = ExcTable;
    ptExcCounterTable = ExcCounterTable;
    ptExcModeTable = ExcModeTable;
    ptPMVecTable = 0;
    zk7310_entries_install();

    const zk7310_layout l = zk7310_layout_compute({c->__cfg_local_ram_size, c->__cfg_end_of_prog, c->__cfg_sel_flag,
                                                   zk7310_app_heap_mon_on_off == HEAP_MON_ENABLE});
    // Local memory the firmware reports but this board does not have cannot
    // hold the stack: the local memory check fails.
    const bool local_mapped = c->__cfg_local_ram_size <= board::LOCAL_SIZE;
    c->__cfg_stacksize = ZK7310_STACK_SIZE;
    zk7310_stack_pointer_init = board_local(l.stack_pointer_init);
    zk7310_stack_bottom = board_local(l.stack_bottom);
    stack_fill(l.stack_bottom);
    progress(ZK7310_COMM_STACK_SET);

    c->__cfg_end_of_prog = l.end_of_prog;
    if (l.fits && local_mapped) {
        heap_layout hl{};
        hl.zk_start = board_local(l.zk_heap_start);
        hl.zk_end = board_local(l.zk_heap_end);
        hl.usage_bitmap = l.heap_monitor ? board_local(l.heap_monitor) : 0;  // heap_setup clears it
        hl.heap_start = board_local(l.heap_start);
        hl.heap_end = board_local(l.heap_end);
        heap_setup(hl);
    }
    progress(ZK7310_COMM_HEAPS_SET);

    const zk7310_hostmem h = zk7310_hostmem_compute(
        {c->__cfg_global_ram_size, c->__cfg_hostmem_start, c->__cfg_version, c->__cfg_revision, CRVXII_8MB_DaqMem_Size});
    if (h.daq_written)
        c->__cfg_zkdaqmem_size = h.daqmem_size;
    c->__cfg_hostmem_size = h.hostmem_size;
    // The uninitialised data were cleared by the host's loader before any
    // constructor ran; clearing them now would destroy the runtime's state.
    progress(ZK7310_COMM_HOSTMEM_SIZED);

    if (!l.fits || !local_mapped) {
        progress(ZK7310_COMM_LOCAL_MEM_FAIL);
        zk7310_halt("local memory check");
    }
    progress(ZK7310_COMM_LOCAL_MEM_OK);

    if (!h.fits) {
        progress(ZK7310_COMM_GLOBAL_MEM_FAIL);
        zk7310_halt("global memory check");
    }
    progress(ZK7310_COMM_GLOBAL_MEM_OK);
    progress(ZK7310_COMM_RUNTIME_START);

    if (c->__cfg_revision >= 8 && zk7310_links.cache_load)
        zk7310_links.cache_load(board::LOCAL_BASE, 0xFFFFFFFFu);
    zk7310_iabr_arm();
}

void zk_board_startup(zk_main_fn app_main)
{
    zk7310_go_startup();
    _ZK_START(app_main);
}

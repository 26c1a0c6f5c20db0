// The processor start-up after reset: progress codes in __cfg_comm_flag,
// the system-controller hand-shake, a quiet interrupt controller, the vector
// tables, the stack with its fill pattern, the heaps, host memory, the memory
// checks, the cache preload, the host's breakpoint, then the runtime start-up.
//
// Local memory. The board's local memory starts at address 0, which this
// machine cannot map; it lives at board::LOCAL_BASE instead. The layout is
// computed in local addresses, exactly as the board does (the configuration
// block's __cfg_local_ram_size and __cfg_end_of_prog stay local), and every
// variable that code dereferences (_ZK_HEAP*, _HEAP*, the heap-monitor map,
// the stack bounds) holds the board address LOCAL_BASE + local address.
#pragma once

#include <cstdint>

extern "C" {
extern uint32_t zk7310_stack_pointer_init;  // top of the stack (board address)
extern uint32_t zk7310_stack_bottom;        // lowest stack address (board address)
extern uint32_t CRVXII_8MB_DaqMem_Size;     // data-acquisition memory asked for on 1.20-1.22 boards (0)
extern uint32_t ptPMVecTable;               // handed out with the other table pointers; no table behind it here
}

enum : uint32_t {
    ZK7310_STACK_SIZE = 0x10000u,
    ZK7310_STACK_FILL = 0x53544143u,  // "STAC"
    ZK7310_SYSCTRL_CMD = 0x03800016u,  // system-controller command register (16-bit)
    ZK7310_ONBOARD_REG_26 = 0x03810026u,
    ZK7310_GLOBAL_RESERVED = 0x200000u,  // end of global memory kept back on the newer generation
    ZK7310_FLASH_END_ADJUST = 0x2000u,   // not started from flash: end of program minus this
    ZK7310_IABR_KEEP_WORD = 0xA5A5A5A5u, // a matched breakpoint code word is overwritten with this
    ZK7310_IABR_ARM_BITS = 3u,           // breakpoint enabled, translation enabled
};

// The breakpoint code word the host writes into __cfg_kw_iabr (16 characters,
// compared as four big-endian words) to arm a breakpoint for the start.
inline constexpr char ZK7310_IABR_CODE_WORD[17] = "ZK7310 IABR ARM!";

// What the layout depends on (configuration block values, local addresses).
struct zk7310_layout_in {
    uint32_t local_ram_size;
    uint32_t end_of_prog;  // as the boot firmware left it
    uint32_t sel_flag;     // 1: started from flash
    bool heap_monitor;
};

// The local memory layout (local addresses, as on the board).
struct zk7310_layout {
    uint32_t end_of_prog;  // written back to __cfg_end_of_prog
    uint32_t stack_pointer_init;
    uint32_t stack_bottom;
    uint32_t zk_heap_start;
    uint32_t zk_heap_end;
    uint32_t heap_monitor;  // 0 when the monitor is off
    uint32_t heap_start;
    uint32_t heap_end;
    bool fits;  // program, board heap, monitor area, application heap and stack fit in local memory
};
zk7310_layout zk7310_layout_compute(const zk7310_layout_in &in);

// What host memory sizing depends on.
struct zk7310_hostmem_in {
    uint32_t global_ram_size;
    uint32_t hostmem_start;  // board address
    uint32_t version, revision;
    uint32_t daq_request;    // CRVXII_8MB_DaqMem_Size
};
struct zk7310_hostmem {
    uint32_t hostmem_size;
    uint32_t daqmem_size;
    bool daq_written;  // board version 1, revision 20-22
    bool fits;         // host memory starts inside global memory and keeps room after the reserved end
};
zk7310_hostmem zk7310_hostmem_compute(const zk7310_hostmem_in &in);

// Steps of the start-up up to the call of the runtime start-up, on the board
// the configuration block describes (halts through zk7310_halt at code 241
// or 242). Installs the processor entries and the heap layout.
void zk7310_go_startup();

// The image's start: zk7310_go_startup, then the runtime start-up, which
// calls `app_main`. Never returns.
using zk_main_fn = int (*)(int argc, char **argv, char **envp);
[[noreturn]] void zk_board_startup(zk_main_fn app_main);

// Called with every progress code as it is written (tests).
using zk7310_progress_hook = void (*)(uint32_t code);
void zk7310_progress_hook_set(zk7310_progress_hook hook);

// Compares the breakpoint code word in __cfg_kw_iabr with ours word by word,
// overwriting each matching word; arms the breakpoint register with
// __cfg_iabr when all four matched. Returns true when armed.
bool zk7310_iabr_arm();

// The configuration block: 2,344 bytes at the start of global memory
// (board address 0x03000000), shared by the boot firmware, the host's tools
// and the application.
//
// Every multi-byte field is big-endian (be16/be32), whatever the machine, so
// the host reads the same bytes it would read from the board. Library code
// reaches the block through `zk7310_cfg_section`; the start-up and exception
// code use `zk7310_cfg_block()` (the address is fixed, no C data is needed).
// The block is never cleared by the application: what the boot firmware left
// there must survive start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

// ---- addresses ----
enum : uint32_t {
    ZK7310_CFG_ADDR = 0x03000000u,  // board address of the block (start of global memory)
    ZK7310_CFG_SIZE = 2344u,
    // Boot firmware revision word in the boot ROM: a read-only register word
    // (io_read32); low 16 bits: major in bits 11-15, minor in bits 7-10.
    ZK7310_BOOT_FW_REV_ADDR = 0x02FF0FC0u,
};

// Layout version of the block as the application knows it (`__cfg_config_version_appl`).
constexpr uint32_t ZK7310_CFG_CONFIG_VERSION_APPL = 0x00020001u;

// ---- sub-records ----

// Register dump of a fatal or first floating-point exception: r0..r31, then
// f0..f31 as big-endian doubles (each kept as two words, high word first, so
// the block keeps 4-byte alignment as on the board).
struct zk7310_cfg_register_dump {
    be32 gpr[32];
    be32 fpr[32][2];
};

// One on-board I/O configuration record: class and type, then the record's
// own data.
struct zk7310_bb_io_cfg_rec {
    be16 cls;
    be16 type;
    uint8_t data[60];
};

// A firmware version as the firmware writes it: major, minor, two further
// words (for the system logic device the fourth is the secured-mode word).
struct zk7310_fw_version {
    be16 major;
    be16 minor;
    be16 third;
    be16 fourth;  // system logic device: 1 = started in secured mode
};

// ---- the block ----
struct zk7310_cfg {
    union {                                  // 0x000
        be32 __cfg_comm_flag;                // progress and fatal-condition code
        be32 __cfg_start;                    // the same word
    };
    be32 __cfg_code_word_0;                  // 0x004
    be32 __cfg_code_word_1;                  // 0x008
    be32 __cfg_code_word_2;                  // 0x00C
    be32 __cfg_code_word_3;                  // 0x010
    be32 __cfg_keyprom_addr;                 // 0x014
    be32 __cfg_appl_addr;                    // 0x018
    be32 __cfg_hostmem_addr;                 // 0x01C
    be32 __cfg_io_config_addr;               // 0x020 address of the I/O configuration words
    be32 __cfg_reboot_flag;                  // 0x024
    be32 __cfg_host_subint;                  // 0x028 1: line 3 is the host reset
    be32 __cfg_vcm_version_high;             // 0x02C registry header
    be32 __cfg_vcm_version_low;              // 0x030
    be32 __cfg_vcm_num_modules;              // 0x034
    be32 __cfg_vcm_max_name_length;          // 0x038
    be32 __cfg_vcm_valid_word;               // 0x03C
    be32 __cfg_vcm_first_entry;              // 0x040 offset from 0x03000000
    be32 __cfg_config_version;               // 0x044
    be32 __cfg_btstrp_version;               // 0x048
    be32 __cfg_pic_version;                  // 0x04C
    be32 __cfg_fl_rec_version;               // 0x050
    be32 __cfg_boardname;                    // 0x054
    be32 __cfg_serial_nr;                    // 0x058
    be32 __cfg_version;                      // 0x05C board hardware version
    be32 __cfg_revision;                     // 0x060 board hardware revision
    be32 __cfg_sub_version;                  // 0x064
    be32 __cfg_cpu_clock;                    // 0x068 Hz
    be32 __cfg_bus_clock;                    // 0x06C Hz
    be32 __cfg_global_ram_size;              // 0x070
    be32 __cfg_flash_ram_size;               // 0x074
    be32 __cfg_local_ram_size;               // 0x078
    be32 __cfg_end_of_prog;                  // 0x07C
    be32 __cfg_stacksize;                    // 0x080
    be32 __cfg_hostmem_start;                // 0x084
    be32 __cfg_hostmem_size;                 // 0x088
    be32 __cfg_except_flag;                  // 0x08C exception code, 0 = none
    be32 __cfg_sel_flag;                     // 0x090 0 undefined, 1 flash, 2 RAM
    be32 __cfg_STP;                          // 0x094
    be32 __cfg_STRP;                         // 0x098
    be32 __cfg_CQP;                          // 0x09C
    be32 __cfg_AQP;                          // 0x0A0
    be32 __cfg_HostService_Struct;           // 0x0A4
    be32 __cfg_MallocSecStart;               // 0x0A8
    be32 __cfg_MallocSecEnd;                 // 0x0AC
    be32 __cfg_MallocSecPtr;                 // 0x0B0
    be32 __cfg_ver_string_tbl_ptr;           // 0x0B4
    be32 __cfg_slv_boot_flag;                // 0x0B8
    be32 __cfg_overtemp_flag;                // 0x0BC 1 processor, 2 case
    be32 __cfg_time_stamp_flag;              // 0x0C0
    be32 __cfg_time_stamp_resolution;        // 0x0C4
    zk7310_cfg_register_dump __cfg_register_dump;  // 0x0C8 (384)
    be32 __cfg_exc_addr;                     // 0x248 SRR0
    be32 __cfg_exc_srr1;                     // 0x24C
    be32 __cfg_exc_summary;                  // 0x250 kind index 0-11
    be32 __cfg_exc_counter[12];              // 0x254
    be32 __cfg_msg_offs;                     // 0x284
    be32 __cfg_key_info_code;                // 0x288
    be16 __cfg_keyprom[16];                  // 0x28C copy of the key PROM (32)
    be32 __cfg_key_check_sum;                // 0x2AC
    be16 __cfg_io_config[170];               // 0x2B0 I/O configuration words (340)
    be32 __cfg_io_cfg_check_sum;             // 0x404
    be32 __cfg_board_temp;                   // 0x408
    be32 __cfg_board_temp_max;               // 0x40C
    be32 __cfg_board_temp_min;               // 0x410
    be32 __cfg_ppc_temp;                     // 0x414
    be32 __cfg_ppc_temp_max;                 // 0x418
    be32 __cfg_ppc_temp_min;                 // 0x41C
    be32 __cfg_vol;                          // 0x420
    be32 __cfg_vol_max;                      // 0x424
    be32 __cfg_vol_min;                      // 0x428
    be16 __cfg_io_module_flag[16];           // 0x42C one word per slot (32)
    char __cfg_ppc_appl[256];                // 0x44C
    char __cfg_appl_date[16];                // 0x54C
    be16 __cfg_loader_version;               // 0x55C
    be16 __cfg_loader_filler;                // 0x55E
    be32 __cfg_iabr;                         // 0x560
    be32 __cfg_kw_iabr[4];                   // 0x564 16 characters, compared as words
    be32 __cfg_exc_dsisr;                    // 0x574
    be32 __cfg_exc_dar;                      // 0x578
    be32 __cfg_cr_register_dump;             // 0x57C
    be32 __cfg_xer_register_dump;            // 0x580
    be32 __cfg_ctr_register_dump;            // 0x584
    be32 __cfg_lr_register_dump;             // 0x588
    be32 __cfg_data_cache_flushed;           // 0x58C
    be32 __cfg_kw_cmd_server_valid;          // 0x590
    be32 __cfg_kw_bfw_stop;                  // 0x594
    be32 __cfg_slvfw_start;                  // 0x598
    be32 __cfg_slvfw_size;                   // 0x59C
    be32 __cfg_memptr_temp_hostmem_start;    // 0x5A0
    be32 __cfg_hostmem_temp_size;            // 0x5A4
    be32 __cfg_temp_locked_hostmem_size;     // 0x5A8
    be32 __cfg_zkflash_error_state;          // 0x5AC
    be32 __cfg_flash_error_state;            // 0x5B0
    be32 __cfg_memptr_flash_burn_end;        // 0x5B4
    be32 __cfg_appl_switch_pos;              // 0x5B8
    union {                                  // 0x5BC
        be32 __cfg_l2_cache_size;
        be32 __cfg_l2_cache_info;
    };
    be32 __cfg_cache_init_code;              // 0x5C0
    be32 __cfg_zkqsx_flag;                   // 0x5C4
    zk7310_bb_io_cfg_rec __cfg_bb_io_cfg[4]; // 0x5C8 (256)
    be32 __cfg_bb_io_cfg_check_sum;          // 0x6C8
    zk7310_fw_version __cfg_system_pld_fw_version;  // 0x6CC
    zk7310_fw_version __cfg_host_pld_fw_version;    // 0x6D4
    zk7310_fw_version __cfg_host_fw_version;        // 0x6DC
    uint8_t __cfg_io_module_pld_fw_version[128];    // 0x6E4
    be32 __cfg_operation_time_counter;       // 0x764
    be32 __cfg_rtc_starttime_magic;          // 0x768
    be16 __cfg_rtc_starttime_value[6];       // 0x76C
    be32 __cfg_cn_runstate;                  // 0x778
    be32 __cfg_zkdaqmem_start;               // 0x77C
    be32 __cfg_zkdaqmem_size;                // 0x780
    be32 __cfg_ext_global_ram_size;          // 0x784
    be32 __cfg_zkdaq_start_flag;             // 0x788
    uint8_t __cfg_date_of_adjustment[160];   // 0x78C
    uint8_t __cfg_io_module_pld_fw_version_from_IMBUS[128];  // 0x82C
    be32 __cfg_appl_state;                   // 0x8AC
    be32 __cfg_appl_guid[4];                 // 0x8B0
    be32 __cfg_background_loop_counter;      // 0x8C0
    be32 __cfg_host_ack;                     // 0x8C4
    be32 __cfg_host_time[2];                 // 0x8C8 (8)
    be32 __cfg_config_version_appl;          // 0x8D0
    be32 __cfg_usb_shutdown_request;         // 0x8D4
    be32 __cfg_usb_eject_request;            // 0x8D8
    be32 __cfg_boot_fw_cmd_req;              // 0x8DC
    be32 __cfg_boot_fw_cmd_ack;              // 0x8E0
    be32 __cfg_boot_fw_debug_value;          // 0x8E4
    be32 __cfg_zud_handshake;                // 0x8E8
    be32 __cfg_kw_zud_file_load[4];          // 0x8EC
    be32 __cfg_zud_file_size;                // 0x8FC
    be32 __cfg_zud_file_start;               // 0x900
    // The I/O drivers read one 16-bit word per slot from here on (the area
    // runs on through the compatibility identifiers): see
    // zk7310_cfg_io_board_extension_word().
    be16 __cfg_io_board_extension[2];        // 0x904
    be16 __cfg_io_hw_compatibility_id[16];   // 0x908 (32)
    // 0x928 __cfg_end_of_cfg_struct
};

// Offset of the end marker `__cfg_end_of_cfg_struct` (the block's length).
constexpr uint32_t ZK7310_CFG_END_OF_CFG_STRUCT = 0x928u;

static_assert(sizeof(zk7310_cfg) == ZK7310_CFG_SIZE, "configuration block must be 2344 bytes");
static_assert(alignof(zk7310_cfg) == 4);
static_assert(sizeof(zk7310_cfg_register_dump) == 384);
static_assert(sizeof(zk7310_bb_io_cfg_rec) == 64);
static_assert(sizeof(zk7310_fw_version) == 8);

#define ZK7310_CFG_AT(field, off) static_assert(offsetof(zk7310_cfg, field) == (off), #field)
ZK7310_CFG_AT(__cfg_comm_flag, 0x000);
ZK7310_CFG_AT(__cfg_start, 0x000);
ZK7310_CFG_AT(__cfg_keyprom_addr, 0x014);
ZK7310_CFG_AT(__cfg_io_config_addr, 0x020);
ZK7310_CFG_AT(__cfg_host_subint, 0x028);
ZK7310_CFG_AT(__cfg_vcm_version_high, 0x02C);
ZK7310_CFG_AT(__cfg_vcm_first_entry, 0x040);
ZK7310_CFG_AT(__cfg_config_version, 0x044);
ZK7310_CFG_AT(__cfg_serial_nr, 0x058);
ZK7310_CFG_AT(__cfg_version, 0x05C);
ZK7310_CFG_AT(__cfg_revision, 0x060);
ZK7310_CFG_AT(__cfg_bus_clock, 0x06C);
ZK7310_CFG_AT(__cfg_local_ram_size, 0x078);
ZK7310_CFG_AT(__cfg_hostmem_size, 0x088);
ZK7310_CFG_AT(__cfg_except_flag, 0x08C);
ZK7310_CFG_AT(__cfg_sel_flag, 0x090);
ZK7310_CFG_AT(__cfg_HostService_Struct, 0x0A4);
ZK7310_CFG_AT(__cfg_MallocSecPtr, 0x0B0);
ZK7310_CFG_AT(__cfg_time_stamp_resolution, 0x0C4);
ZK7310_CFG_AT(__cfg_register_dump, 0x0C8);
ZK7310_CFG_AT(__cfg_exc_addr, 0x248);
ZK7310_CFG_AT(__cfg_exc_counter, 0x254);
ZK7310_CFG_AT(__cfg_msg_offs, 0x284);
ZK7310_CFG_AT(__cfg_keyprom, 0x28C);
ZK7310_CFG_AT(__cfg_key_check_sum, 0x2AC);
ZK7310_CFG_AT(__cfg_io_config, 0x2B0);
ZK7310_CFG_AT(__cfg_io_cfg_check_sum, 0x404);
ZK7310_CFG_AT(__cfg_vol_min, 0x428);
ZK7310_CFG_AT(__cfg_io_module_flag, 0x42C);
ZK7310_CFG_AT(__cfg_ppc_appl, 0x44C);
ZK7310_CFG_AT(__cfg_appl_date, 0x54C);
ZK7310_CFG_AT(__cfg_loader_version, 0x55C);
ZK7310_CFG_AT(__cfg_loader_filler, 0x55E);
ZK7310_CFG_AT(__cfg_iabr, 0x560);
ZK7310_CFG_AT(__cfg_kw_iabr, 0x564);
ZK7310_CFG_AT(__cfg_exc_dsisr, 0x574);
ZK7310_CFG_AT(__cfg_lr_register_dump, 0x588);
ZK7310_CFG_AT(__cfg_kw_cmd_server_valid, 0x590);
ZK7310_CFG_AT(__cfg_zkflash_error_state, 0x5AC);
ZK7310_CFG_AT(__cfg_l2_cache_size, 0x5BC);
ZK7310_CFG_AT(__cfg_l2_cache_info, 0x5BC);
ZK7310_CFG_AT(__cfg_zkqsx_flag, 0x5C4);
ZK7310_CFG_AT(__cfg_bb_io_cfg, 0x5C8);
ZK7310_CFG_AT(__cfg_bb_io_cfg_check_sum, 0x6C8);
ZK7310_CFG_AT(__cfg_system_pld_fw_version, 0x6CC);
ZK7310_CFG_AT(__cfg_host_pld_fw_version, 0x6D4);
ZK7310_CFG_AT(__cfg_host_fw_version, 0x6DC);
ZK7310_CFG_AT(__cfg_io_module_pld_fw_version, 0x6E4);
ZK7310_CFG_AT(__cfg_operation_time_counter, 0x764);
ZK7310_CFG_AT(__cfg_rtc_starttime_magic, 0x768);
ZK7310_CFG_AT(__cfg_rtc_starttime_value, 0x76C);
ZK7310_CFG_AT(__cfg_cn_runstate, 0x778);
ZK7310_CFG_AT(__cfg_zkdaqmem_start, 0x77C);
ZK7310_CFG_AT(__cfg_zkdaq_start_flag, 0x788);
ZK7310_CFG_AT(__cfg_date_of_adjustment, 0x78C);
ZK7310_CFG_AT(__cfg_io_module_pld_fw_version_from_IMBUS, 0x82C);
ZK7310_CFG_AT(__cfg_appl_state, 0x8AC);
ZK7310_CFG_AT(__cfg_appl_guid, 0x8B0);
ZK7310_CFG_AT(__cfg_background_loop_counter, 0x8C0);
ZK7310_CFG_AT(__cfg_host_time, 0x8C8);
ZK7310_CFG_AT(__cfg_config_version_appl, 0x8D0);
ZK7310_CFG_AT(__cfg_boot_fw_debug_value, 0x8E4);
ZK7310_CFG_AT(__cfg_zud_handshake, 0x8E8);
ZK7310_CFG_AT(__cfg_kw_zud_file_load, 0x8EC);
ZK7310_CFG_AT(__cfg_zud_file_start, 0x900);
ZK7310_CFG_AT(__cfg_io_board_extension, 0x904);
ZK7310_CFG_AT(__cfg_io_hw_compatibility_id, 0x908);
#undef ZK7310_CFG_AT

// ---- access ----

// Pointer to the block (initially the board address 0x03000000). Global
// memory must be mapped (board::memory_init) before it is dereferenced.
extern zk7310_cfg *zk7310_cfg_section;

// The block at its fixed address, for code that must not depend on C data.
inline zk7310_cfg *zk7310_cfg_block() { return reinterpret_cast<zk7310_cfg *>(static_cast<uintptr_t>(ZK7310_CFG_ADDR)); }

// The generation test: the newer board generation is version above 1, or
// version 1 with revision 20 or more. Decided afresh on every call.
constexpr bool zk7310_is_new_generation(uint32_t version, uint32_t revision)
{
    return version > 1 || (version == 1 && revision >= 20);
}
bool zk7310_is_new_generation();  // from the block at zk7310_cfg_section
// Version 1.23 or later: external data-acquisition memory, cache preload.
bool zk7310_at_least_1_23(const zk7310_cfg *c);

// ---- I/O configuration words (16-bit, at __cfg_io_config_addr; slot 0..15) ----
enum : unsigned {
    ZK7310_IO_SLOTS = 16,
    ZK7310_IOCFG_WORDS = 170,            // words in __cfg_io_config
    ZK7310_IOCFG_CLASS = 4,              // + slot: module class
    ZK7310_IOCFG_TYPE = 20,              // + slot: module type within the class
    ZK7310_IOCFG_VARIANT = 36,           // + slot: variant word (IP carrier: < 3 IP bus path)
    ZK7310_IOCFG_LINES_1_8 = 84,         // + slot: lines 1-8 in the low byte (line n = bit n-1)
    ZK7310_IOCFG_LINES_9_16 = 100,       // + slot: lines 9-16 in the low byte
    ZK7310_IOCFG_WINDOW = 116,           // + slot: address window (1 or 2)
    ZK7310_IOCFG_LINES_17_24 = 148,      // + slot: lines 17-24 in the low byte (newer generation)
};

// Module classes in the I/O configuration.
enum : uint16_t {
    ZK7310_CLASS_EMPTY = 0x00,
    ZK7310_CLASS_ADC = 0x10,
    ZK7310_CLASS_DAC = 0x20,
    ZK7310_CLASS_DIO = 0x30,
    ZK7310_CLASS_CAN = 0x40,
    ZK7310_CLASS_ECU = 0x50,
    ZK7310_CLASS_IP = 0x60,
    ZK7310_CLASS_FPGA = 0x70,
    ZK7310_CLASS_AIO = 0x80,
    ZK7310_CLASS_FREE = 0xFF,  // a free interrupt line in the descriptor table
};

// Word `index` of the I/O configuration at __cfg_io_config_addr; 0 when the
// address or the index lies outside the mapped memory / the 170 words.
uint16_t zk7310_io_cfg_word(unsigned index);

// The slot's 16-bit word of the area that starts at __cfg_io_board_extension
// (0x904 + 2 * slot); 0 for a slot above 15.
uint16_t zk7310_cfg_io_board_extension_word(unsigned slot);

// ---- codes in __cfg_comm_flag: start-up progress and fatal conditions ----
enum : uint32_t {
    ZK7310_COMM_CPU_START = 14,        // processor start-up entered
    ZK7310_COMM_SYSCTRL_HANDSHAKE = 15,  // system-controller hand-shake done
    ZK7310_COMM_INTC_QUIESCED = 16,    // interrupt controller quiesced, vector tables set
    ZK7310_COMM_STACK_SET = 17,        // stack set up and filled
    ZK7310_COMM_HEAPS_SET = 18,        // heaps laid out
    ZK7310_COMM_HOSTMEM_SIZED = 19,    // host memory sized, uninitialised data cleared
    ZK7310_COMM_LOCAL_MEM_OK = 20,     // local memory check passed
    ZK7310_COMM_GLOBAL_MEM_OK = 21,    // global memory check passed
    ZK7310_COMM_RUNTIME_START = 22,    // cache preload and breakpoint arming; runtime start-up follows
    ZK7310_COMM_BOARD_INIT = 128,      // board initialisation running (stays while running)
    ZK7310_COMM_MC_MONITOR = 234,      // machine check by the monitoring units
    ZK7310_COMM_GLOBAL_MEM_FAIL = 241,
    ZK7310_COMM_LOCAL_MEM_FAIL = 242,
    ZK7310_COMM_MC_UNKNOWN = 243,      // processor put to sleep
    ZK7310_COMM_MC_WATCHDOG = 244,
    ZK7310_COMM_MC_VOLT_LOW = 245,
    ZK7310_COMM_MC_VOLT_HIGH = 246,
    ZK7310_COMM_MC_CASE_TEMP_LOW = 247,
    ZK7310_COMM_MC_CASE_TEMP_HIGH = 248,
    ZK7310_COMM_MC_CPU_TEMP_LOW = 249,
    ZK7310_COMM_MC_CPU_TEMP_HIGH = 250,
};

// ---- codes in __cfg_except_flag ----
enum : uint32_t {
    ZK7310_EXC_NONE = 0,
    ZK7310_EXC_DSI = 2,             // data access
    ZK7310_EXC_ISI = 3,             // instruction access
    ZK7310_EXC_EXT_NO_HANDLER = 4,  // external interrupt with no handler installed
    ZK7310_EXC_ALIGNMENT = 5,
    ZK7310_EXC_PROGRAM = 6,         // program exception, not an enabled floating-point one
    ZK7310_EXC_FP_ENABLED = 7,      // floating-point enabled exception
    ZK7310_EXC_FP_UNAVAILABLE = 8,
    ZK7310_EXC_SYSCALL = 9,         // system call that is not a stack check
    ZK7310_EXC_TRACE = 10,
    ZK7310_EXC_IABR = 14,           // instruction address breakpoint
};

// ---- codes in __cfg_appl_state ----
enum : uint32_t {
    ZK7310_APPL_INIT_RUNNING = 100,
    ZK7310_APPL_INIT_DONE = 200,
    ZK7310_APPL_MAIN_RETURNED = 300,
    ZK7310_APPL_ENDED = 310,             // exit routine, no other code given
    ZK7310_APPL_ENDED_EXCEPTION = 320,   // after a fatal exception
    ZK7310_APPL_ENDED_OVERTEMP = 330,    // board powers down
    ZK7310_APPL_FW_REFUSED = 340,        // boot firmware or logic device firmware refused
    ZK7310_APPL_ENDED_IN_INIT = 350,     // exit while the state was 100
};

// ---- other fixed words of the block ----
enum : uint32_t {
    ZK7310_RTC_STARTTIME_MAGIC = 0x52544356u,  // "RTCV"
    ZK7310_RUNSTATE_INIT_DONE = 0x88404088u,
    ZK7310_RUNSTATE_HOST_RESET = 0x00040400u,
    ZK7310_RUNSTATE_EXIT = 0x00101000u,
    ZK7310_ZKDAQ_START_FLAG = 0xAC41u,
    ZK7310_KEYPROM_HW_VERSION = 8,   // halfword index of the PROM's hardware version (+16)
    ZK7310_KEYPROM_HW_REVISION = 9,  // halfword index of the PROM's hardware revision (+18)
};

// Board address of a field, for publishing it.
#define ZK7310_CFG_FIELD_ADDR(field) (ZK7310_CFG_ADDR + static_cast<uint32_t>(offsetof(zk7310_cfg, field)))

// The boot firmware of the simulated board: what the board's own firmware
// leaves behind before it starts the image. `apply()` fills the configuration
// block (identity, clocks, memory sizes, firmware versions, I/O configuration,
// on-board records, the host-visible allocation section), publishes the boot
// firmware revision word, lays the version registry's header, its own entry
// 1001 with the change counter and the firmware's entries 0x1020 and
// 0x1022-0x1024, sets the time-base rate from the bus clock and installs the
// interrupt controller model of the board's generation.
//
// Tests change a few fields and apply:
//     boot_firmware_fixture fw;
//     fw.version = 1; fw.revision = 19;   // older generation
//     fw.apply();
// The default is the newer generation (1.23: external data-acquisition memory,
// cache preload) with the model's slot layout: a CAN FD module on an IP
// carrier in slot 0.
//
// Where things go in global memory:
//   0x03000000  configuration block (2344 bytes)
//   0x03000928  registry entry 1001 and its 4-byte change counter (the gap
//               before 0x03000A28 that board initialisation keeps free)
//   0x03000A28  the firmware's registry entries and their 32-byte blocks
//               (newer boot firmware only); __cfg_MallocSecStart/Ptr point
//               after them, so the application's allocations never overwrite
//               them
//   hostmem_start (default 0x03200000) host memory, up to the reserved last 2 MB
// The boot firmware revision word at 0x02FF0FC0 lies in the boot ROM: it is a
// read-only register word served by a device model (read it with io_read32;
// the low 16 bits carry major in bits 11-15, minor in bits 7-10).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "frame/cfg.h"
#include "platform/memory.h"

// One slot of the I/O configuration.
struct zk7310_slot_cfg {
    uint16_t cls = 0;       // module class (ZK7310_CLASS_*), 0 empty
    uint16_t type = 0;      // module type within the class
    uint32_t lines = 0;     // interrupt lines: bit n-1 = line n (lines 1..24)
    uint16_t window = 1;    // address window (1 or 2)
    uint16_t variant = 0;   // variant word (IP carrier: below 3 IP bus, 3+ communication interface)
};

enum class zk7310_io_layout {
    canfd_ip,  // slot 0: IP carrier (0x60, 1) with the CAN FD module, line 5, window 1, communication interface
    empty,     // no modules
    mixed,     // several classes in several slots and both windows (see boot_fixture.cpp)
};

struct boot_firmware_fixture {
    // ---- board identity ----
    uint32_t version = 1;
    uint32_t revision = 23;
    uint32_t sub_version = 0;
    uint32_t serial_nr = 731042;
    uint32_t boardname = 7310;
    // Hardware version and revision as the key PROM states them (halfwords at
    // +16 and +18); -1 = the same as version / revision.
    int32_t keyprom_version = -1;
    int32_t keyprom_revision = -1;

    // ---- clocks ----
    uint32_t bus_clock = 100000000;  // Hz; the time base runs at a quarter of it
    uint32_t cpu_clock = 1000000000;

    // ---- memory ----
    uint32_t global_ram_size = board::GLOBAL_SIZE;
    uint32_t local_ram_size = board::LOCAL_SIZE;
    uint32_t ext_global_ram_size = 0x00800000u + board::DAQ_SIZE;  // DAQ memory = this - 8 MB
    uint32_t flash_ram_size = 0x01000000u;
    uint32_t hostmem_start = 0x03200000u;  // 2 MB of host-visible allocations before it
    uint32_t end_of_prog = 0x00200000u;
    uint32_t l2_cache_size = 0x00100000u;
    uint32_t sel_flag = 2;  // 0 undefined, 1 flash, 2 RAM

    // ---- firmware ----
    unsigned boot_fw_major = 3;  // boot firmware revision 3.12
    unsigned boot_fw_minor = 12;
    zk7310_fw_version system_pld_fw{1, 5, 0, 0};  // fourth word: 1 = secured mode
    zk7310_fw_version host_pld_fw{1, 3, 0, 0};
    zk7310_fw_version host_fw{4, 6, 0, 0};
    uint16_t loader_version = 0x0200;
    uint16_t loader_filler = 4;
    uint32_t host_subint = 1;  // line 3 is the host reset
    const char *appl_name = "Aurelia_M3";
    const char *appl_date = "2024-06-03";

    // ---- I/O ----
    zk7310_io_layout io_layout = zk7310_io_layout::canfd_ip;
    // Slots set here win over the layout (an empty zk7310_slot_cfg empties the slot).
    std::array<std::optional<zk7310_slot_cfg>, ZK7310_IO_SLOTS> slot_override{};
    // On-board records: (class, type) of each of the four.
    std::array<std::array<uint16_t, 2>, 4> bb_records{{{0x30, 5}, {0x10, 5}, {0x20, 5}, {0, 0}}};

    // ---- what apply() does besides the block ----
    bool registry = true;          // header, entry 1001 and the firmware's entries
    bool install_devices = true;   // boot ROM word and interrupt controller model

    // Fills the block (which it clears first: a fresh power-up) and the rest.
    void apply();

    // The layout's slots with the overrides applied.
    std::array<zk7310_slot_cfg, ZK7310_IO_SLOTS> slots() const;
    bool new_generation() const { return zk7310_is_new_generation(version, revision); }
    uint16_t boot_fw_revision_word() const
    {
        return static_cast<uint16_t>(((boot_fw_major & 0x1Fu) << 11) | ((boot_fw_minor & 0xFu) << 7));
    }
};

// Writes one slot into the I/O configuration words at __cfg_io_config_addr
// (lines 17-24 only on the newer generation).
void zk7310_fixture_set_slot(unsigned slot, const zk7310_slot_cfg &cfg);

// The boot ROM's revision word model alone (apply() installs it).
void zk7310_fixture_boot_rom_install(uint16_t revision_word);

// Registry placement of the fixture (see above).
enum : uint32_t {
    ZK7310_FW_REGISTRY_ADDR = 0x03000928u,   // entry 1001, then its counter
    ZK7310_FW_ENTRIES_ADDR = 0x03000A28u,    // firmware entries (newer boot firmware)
    ZK7310_FW_ENTRY_BLOCK = 32u,             // bytes of each firmware entry's memory block
};

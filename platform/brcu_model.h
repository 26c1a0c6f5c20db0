// Model of an I/O extension unit behind an ECU type-1 interface module: the
// module's 32 KB dual-port memory and the unit's processor as the main
// processor sees it through that memory. The unit
// - keeps the ECU connection bit and its ready code (both can come late),
// - restarts when the master writes the start mode to the reset/start word,
//   then answers the master's ready word by showing its handshake pattern,
//   its block (version sets, firmware words) and its information list,
// - answers the master's pattern (checks it, lowers its own protocol version
//   to the master's when that is lower, clears its pattern once the master
//   cleared its own),
// - takes the initialisation command list when the master ends it and
//   answers in the status word,
// - takes the master's command and error ring words, and offers its own.
// Parameter sets and FIFOs are reached through the unit-side helpers below.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/dpm_model.h"

namespace board {

struct brcu_model;

struct brcu_unit_cfg {
    uint16_t set1[6] = {1, 14, 0, 15, 0, 0};  // protocol version set 1
    uint16_t set2[6] = {};                    // engineering protocol version set
    uint16_t fw[5] = {2, 3, 0, 15, 0};        // block words 12-16: major, minor, sub, kind (registry), kind (text)
    uint16_t user_fw[3] = {};                 // block words 24-26
    std::vector<uint16_t> info_list = {0xFFFF};  // the unit's information list, terminator included
    bool lowers = true;           // takes a lower master version as its own
    bool shows_pattern = true;    // after a restart, once the master is ready
    bool clears_pattern = true;   // answers the master's cleared pattern
    uint16_t init_answer = 0xFFFF;  // status word after the init commands
    double init_delay = 0.0;      // seconds before that answer
    double ready_delay = 0.0;     // seconds after install (or restart) before the ready code shows
    double connect_delay = 0.0;   // seconds before the ECU connection bit is set
    bool alive = true;            // false: never ready
    // Boot firmware and flash loader (programming modes).
    uint16_t bfw_protocol = 0x0100;  // major in the high byte
    int16_t bfw_error = 0;        // not 0: blocks are not taken, this code is left in the error word
    bool app_starts = true;       // the new application reports it started
};

brcu_model *brcu_model_install(uint32_t module_address, const brcu_unit_cfg &cfg = {});
void brcu_model_remove_all();
dpm_model *brcu_model_dpm(brcu_model *m);
brcu_unit_cfg &brcu_model_cfg(brcu_model *m);

// Shows the pattern, block and list now (what a restart leads to).
void brcu_model_present(brcu_model *m);
// Sets or clears the ECU connection bit at once.
void brcu_model_connect(brcu_model *m, bool on);
// Fault: while on, the unit takes no words from the master's rings, which
// fill; switched off, it takes at once what waits there (it caught up).
void brcu_model_stall(brcu_model *m, bool on);

// What the unit saw.
struct brcu_seen {
    unsigned restarts = 0;                 // start mode written to the reset/start word
    std::vector<uint16_t> requests;        // request words in order
    bool master_pattern_ok = false;        // the master's pattern was the expected one
    bool synchronised = false;             // both patterns cleared
    uint16_t master_block[19] = {};        // the master block as last seen complete
    std::vector<std::vector<uint16_t>> init_cmds;  // {code, words...} of the last complete list
    std::vector<uint16_t> commands;        // master command ring words taken
    std::vector<uint16_t> errors;          // master error ring words taken
    // Programming: blocks taken {address, length, counter}, the flash bytes
    // written, and the loader the master placed in the DPM.
    struct block {
        uint32_t address, length;
        uint16_t counter;
    };
    std::vector<block> blocks;
    std::map<uint32_t, uint8_t> flash;
    std::vector<uint8_t> loader;
    unsigned programming_starts = 0, loader_starts = 0;
};
const brcu_seen &brcu_model_seen(const brcu_model *m);
// The unit's agreed version set 1 as it stands now.
void brcu_model_set1(const brcu_model *m, uint16_t out[6]);

// The unit's own rings: false when full (nothing written).
bool brcu_model_command(brcu_model *m, uint16_t word);
bool brcu_model_error(brcu_model *m, uint16_t word);

// Unit side of a parameter-set area of n sets of w words (the length word
// included) at `base`: publish the next set (write counter + 1), take the
// next set to read (read counter + 1). Take returns false when nothing is new.
struct brcu_set_area {
    uint32_t base;
    uint16_t n;
    uint16_t w;
};
void brcu_model_set_publish(brcu_model *m, const brcu_set_area &a, const uint16_t *words);
bool brcu_model_set_take(brcu_model *m, const brcu_set_area &a, uint16_t *out);

// Unit side of a FIFO of d words at `base`: put returns the words written
// (stops when full), take the words read (stops when empty).
unsigned brcu_model_fifo_put(brcu_model *m, uint32_t base, uint16_t d, const uint16_t *words, unsigned n);
unsigned brcu_model_fifo_take(brcu_model *m, uint32_t base, uint16_t d, uint16_t *out, unsigned n);

}  // namespace board

// Model of the dual-port memory (DPM) of a slave-processor module in an I/O
// slot: 16-bit words shared by the main processor and the module's own
// processor. The main processor reaches DPM byte address a at module address
// + 4*a (the board's DPM callbacks add 4*address + 8*index), so the model
// claims 4 bytes of the slot window per DPM byte address.
//
// The other side (the slave processor) is a peer model (platform/mslave_peer.h
// and the module kinds built on it) that reads and writes the words directly
// and hears of every write of the main processor.
#pragma once

#include <cstdint>

namespace board {

struct dpm_model;

// Installs a DPM of `dpm_bytes` byte addresses (dpm_bytes / 2 words, all 0)
// at `module_address`; a DPM installed there before is replaced.
dpm_model *dpm_model_install(uint32_t module_address, uint32_t dpm_bytes);
void dpm_model_remove(dpm_model *m);
void dpm_model_remove_all();
// The DPM installed at `module_address`, or null.
dpm_model *dpm_model_at(uint32_t module_address);
uint32_t dpm_model_bytes(const dpm_model *m);

// The slave's side: plain accesses, no hooks, no injected faults. Byte
// addresses outside the DPM read 0 and are not written.
uint16_t dpm_peer_read(const dpm_model *m, uint32_t byte_address);
void dpm_peer_write(dpm_model *m, uint32_t byte_address, uint16_t value);

// Called after every write of the main processor, with the DPM byte address.
using dpm_write_hook = void (*)(void *ctx, uint32_t byte_address, uint16_t value);
void dpm_model_on_master_write(dpm_model *m, dpm_write_hook hook, void *ctx);

// Fault: the next `reads` reads of the main processor at `byte_address` see
// the word and its complement in turn, so no two consecutive reads agree
// (a word the slave keeps rewriting). 0 ends the fault.
void dpm_model_flicker(dpm_model *m, uint32_t byte_address, unsigned reads);

// Accesses of the main processor since installation.
uint64_t dpm_model_master_reads(const dpm_model *m);
uint64_t dpm_model_master_writes(const dpm_model *m);

}  // namespace board

// The runtime's entries in the version registry and the pipes behind them:
// how the host finds the runtime, its command pipes and every sequence's.
// A sequence's handle is the address of its registry entry.
#pragma once

#include <cstdint>

#include "host/mqueue.h"
#include "host/vcm.h"
#include "testrun/sequence.h"

enum : uint32_t {
    ZKQSX_VCM_RUNTIME = 5632,       // "Sequira Module"
    ZKQSX_VCM_SEQUENCE = 5633,      // one per sequence, its name
    ZKQSX_VCM_RAVELIN = 5634,       // "Ravelininterpreter" (not made in this application)
    ZKQSX_VCM_GLOBAL_CONTROL = 5648,
    ZKQSX_VCM_STDOUT = 5649,
    ZKQSX_VCM_BACKANNOTATION = 5650,
    ZKQSX_VCM_SCRIPT_CONTROL = 5651,
    ZKQSX_VCM_HOSTCALLS = 5652,
    ZKQSX_PIPE_BLOCK = 16,          // memory block of a pipe entry
};

extern "C" {
extern vcm_module_entry *qsx_mod_vcm_entry;
extern mpipe *global_sequence_control;
extern mpipe *hostcall_mpipe;
extern uint32_t recycled_sequence_vcms;

// 0; 1 without the board library's entry or when a registration fails; -1
// when a pipe cannot be made.
int zkqsx_vcm_add_qsx();
// 1, or 0 with *status -8200 (no runtime entry, registration failed) or the
// failing pipe's error. A removed sequence's entries are reused first.
int zkqsx_vcm_create_sequence(zkqsx_sequence *seq, int32_t *status);
// 1 when the entry left the runtime's children (kept for reuse), 0 when it is not among them.
int zkqsx_vcm_remove_sequence(vcm_module_entry *entry);
// The removed sequence's entry (and its pipes) for the next sequence: only
// once its removal is over, so that nothing of it reaches the next one.
void zkqsx_vcm_recycle_sequence(vcm_module_entry *entry);
// The removed sequence's output is all on its pipe (its "Standard Out" entry
// marked removed), or is not (running).
void zkqsx_vcm_output_done(vcm_module_entry *entry, bool done);
// 0 with a copy of the record whose entry is `handle`; -1 otherwise.
int zkqsx_vcm_get_sequence(const vcm_module_entry *handle, zkqsx_sequence *out);
void zkqsx_vcm_set_initialized();
void zkqsx_vcm_set_uninitialized();
void zkqsx_vcm_print_version();
void zkqsx_init_hostcommunication();
}

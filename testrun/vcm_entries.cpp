/*
 * Keeps a registry tree for the runtime: one module entry, two module-wide pipes beneath it, and
 * an entry with three pipes of its own for each sequence. zkqsx_vcm_add_qsx has to run first,
 * because it sets the module entry that sequence creation requires. A removed sequence is unlinked
 * from the tree and can then be recycled onto a separate chain, from which creation takes entries
 * back with their pipes before it registers new ones. Both chains run through the same sibling
 * field, so an entry can be on only one of them at a time.
 */
#include "testrun/vcm_entries.h"

#include <cstring>
#include <initializer_list>

#include "host/module_ids.h"
#include "host/msg.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "testrun/python_init.h"
#include "testrun/stdout.h"

vcm_module_entry *qsx_mod_vcm_entry = nullptr;
mpipe *global_sequence_control = nullptr;
mpipe *hostcall_mpipe = nullptr;
// Offset of the first recycled entry; 0 means the chain is empty.
uint32_t recycled_sequence_vcms = 0;

namespace {

// An entry with a pipe behind it: its 16-byte block holds the two queue
// buffers, the channel and the pipe's handle. >0: registration failed;
// <0: the pipe's error; 0 done.
int pipe_entry(vcm_module_entry *parent, uint32_t id, const char *name, uint32_t count, mpipe **pipe)
{
    vcm_module_entry *e = vcm_module_register(id, parent, name, 1, 0, 0, 0, 0, 0, 0, 2);
    if (!e)
        return 1;
    auto *block = static_cast<be32 *>(vcm_cfg_malloc(ZKQSX_PIPE_BLOCK));
    if (!block)
        return 1;
    int rc = mpipe_create(count, 1, 1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, pipe);
    // Callers read a positive result as a registry failure, so a positive pipe error is folded to
    // -1: 5 becomes -1, while -5 is passed on as it is.
    if (rc != 0)
        return rc < 0 ? rc : -1;
    // Filled before it is published (a tool may look while the image starts).
    mpipe_save_address(*pipe, block);
    // pipe_of reads this same word back when a recycled entry is reused, so the index must match
    // there.
    block[3] = board::addr(*pipe);
    if (vcm_memory_ptr_set(e, block, ZKQSX_PIPE_BLOCK) != 0)
        return 1;
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return 0;
}

mpipe *pipe_of(const vcm_module_entry *e)
{
    auto *block = static_cast<const be32 *>(vcm_memory_ptr_get(e));
    return block ? board::unchecked<mpipe>(block[3].get()) : nullptr;
}

// Whatever a previous sequence left in a pipe goes, whatever its entries' sizes.
void drain(mpipe *p)
{
    if (!p)
        return;
    // Messages are received without a buffer until the call returns a negative value. The cap of
    // 100000 per queue ends the loop even if that never happens.
    for (mqueue_handle *q : {p->send, p->receive})
        for (int guard = 0; guard < 100000 && mqueue_receive(q, nullptr, 0) >= 0; ++guard) {
        }
}

// Returns null only for a null start, which callers use to detect an empty chain. For A, B, C
// linked in that order it returns C.
vcm_module_entry *last_sibling(vcm_module_entry *e)
{
    for (vcm_module_entry *next; e && (next = vcm_entry_at(e->sibling)); e = next) {
    }
    return e;
}

}  // namespace

int zkqsx_vcm_add_qsx()
{
    vcm_module_entry *hblib = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    if (!hblib)
        return 1;
    qsx_mod_vcm_entry = vcm_module_register(ZKQSX_VCM_RUNTIME, hblib, "Sequira Module", 4, 1, 0, 15, 0, 0, 0, 0);
    if (!qsx_mod_vcm_entry)
        return 1;
    // Registered ahead of HostCalls and the sequences, since zkqsx_vcm_remove_sequence counts on
    // this entry heading the child chain.
    int rc = pipe_entry(qsx_mod_vcm_entry, ZKQSX_VCM_GLOBAL_CONTROL, "Global Control", 65024, &global_sequence_control);
    if (rc > 0)
        return 1;
    // The pipe's own error shows up only in the message; the caller gets -1 whatever the value
    // was.
    if (rc < 0) {
        msg_error_printf(MSG_SM_TESTRUN, 0, "Unable to create mqueue for global commands (status %d)", rc);
        return -1;
    }
    rc = pipe_entry(qsx_mod_vcm_entry, ZKQSX_VCM_HOSTCALLS, "HostCalls", 16000, &hostcall_mpipe);
    if (rc > 0)
        return 1;
    if (rc < 0) {
        msg_error_printf(MSG_SM_TESTRUN, 0, "Unable to create mqueue for hostcalls (status %d)", rc);
        return -1;
    }
    // The module stays at this status until zkqsx_vcm_set_initialized moves it to running.
    vcm_module_status_set(qsx_mod_vcm_entry, VCM_STATUS_REGISTERED);
    zkqsx_vcm_print_version();
    return 0;
}

void zkqsx_vcm_print_version()
{
    char version[VCM_VERSION_TEXT];
    vcm_module_version_print(version, qsx_mod_vcm_entry);
    msg_info_printf(MSG_SM_TESTRUN, 107, " ZKQSX Version %s ", version);
    // The date and time are those of compiling this source file, so a build that doesn't recompile
    // it keeps the old values.
    msg_info_printf(MSG_SM_TESTRUN, 108, " ZKQSX Build Date: %s, Time %s ", __DATE__, __TIME__);
}

// Returns 1 on success and 0 on failure, with the reason for a 0 in *status.
int zkqsx_vcm_create_sequence(zkqsx_sequence *seq, int32_t *status)
{
    if (!qsx_mod_vcm_entry) {
        *status = ZKQSX_ERR_NO_MEMORY;
        return 0;
    }
    if (vcm_module_entry *e = vcm_entry_at(recycled_sequence_vcms)) {
        // The head moves on before the link is cleared; the other way round, the rest of the
        // recycled chain would be lost.
        recycled_sequence_vcms = e->sibling.get();
        e->sibling = 0;
        vcm_module_entry *tail = last_sibling(vcm_entry_at(qsx_mod_vcm_entry->child));
        if (tail)
            tail->sibling = vcm_offset(e);
        else
            qsx_mod_vcm_entry->child = vcm_offset(e);
        std::memset(e->name, 0, sizeof e->name);
        // Copies at most one byte less than the field holds, so the zeroing above always leaves a
        // terminator.
        std::memcpy(e->name, seq->name, strnlen(seq->name, sizeof e->name - 1));
        // Children are matched to these slots by position, not by id, so this order must stay the
        // same as in the table used for new entries below.
        void **pipes[3] = {&seq->script_control_pipe, &seq->stdout_pipe, &seq->backannotation_pipe};
        vcm_module_entry *child = vcm_entry_at(e->child);
        for (void **slot : pipes) {
            // What the removed sequence printed and nobody read goes now.
            mpipe *p = zkqsx_clear_stdout_from_list(child ? pipe_of(child) : nullptr);
            drain(p);
            *slot = p;
            vcm_module_status_set(child, VCM_STATUS_RUNNING);
            child = child ? vcm_entry_at(child->sibling) : nullptr;
        }
        vcm_module_status_set(e, VCM_STATUS_RUNNING);
        vcm_entry_changed();
        seq->registry_entry = e;
        return 1;
    }
    vcm_module_entry *e = vcm_module_register(ZKQSX_VCM_SEQUENCE, qsx_mod_vcm_entry, seq->name, 1, 0, 0, 0, 0, 0, 0, 2);
    if (!e) {
        *status = ZKQSX_ERR_NO_MEMORY;
        return 0;
    }
    // Set before the pipes exist, so the sequence refers to its entry even when a pipe below fails
    // and 0 is returned.
    seq->registry_entry = e;
    struct {
        uint32_t id;
        const char *name, *failure;
        uint32_t count;
        void **slot;
    } pipes[] = {
        {ZKQSX_VCM_SCRIPT_CONTROL, "Script Control", "unable to create mqueue for sequence commands (%d)", 4096,
         &seq->script_control_pipe},
        // The longest message (4088 characters) must fit one entry: 4,096 bytes
        // leave a ring of 4,064 on this pipe layer, so the pipe gets 64 more.
        {ZKQSX_VCM_STDOUT, "Standard Out", "unable to create mqueue for STDOUT (%d)", 4096 + 64, &seq->stdout_pipe},
        // 1 byte per queue on the board; the board's pipe layer needs room for
        // one word-sized entry, so the smallest ring it accepts is used here.
        {ZKQSX_VCM_BACKANNOTATION, "Backannotation", "Unable to create mqueue for backannotation (%d)", 64,
         &seq->backannotation_pipe},
    };
    for (auto &p : pipes) {
        mpipe *pipe = nullptr;
        int rc = pipe_entry(e, p.id, p.name, p.count, &pipe);
        if (rc > 0) {
            *status = ZKQSX_ERR_NO_MEMORY;
            return 0;
        }
        *status = rc;
        if (rc < 0) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, p.failure, rc);
            return 0;
        }
        *p.slot = pipe;
    }
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return 1;
}

// Changes only the standard output child and leaves the sequence's other pipes alone; a null entry
// does nothing.
void zkqsx_vcm_output_done(vcm_module_entry *entry, bool done)
{
    for (vcm_module_entry *c = entry ? vcm_entry_at(entry->child) : nullptr; c; c = vcm_entry_at(c->sibling))
        if (c->id.get() == ZKQSX_VCM_STDOUT)
            vcm_module_status_set(c, done ? VCM_STATUS_REMOVED : VCM_STATUS_RUNNING);
}

// Returns 1 if the entry was found among the module's children and unlinked, otherwise 0. The
// status changes even when it isn't found.
int zkqsx_vcm_remove_sequence(vcm_module_entry *entry)
{
    vcm_module_status_set(entry, VCM_STATUS_REMOVED);
    if (!qsx_mod_vcm_entry || !entry)
        return 0;
    vcm_module_entry *prev = vcm_entry_at(qsx_mod_vcm_entry->child);  // "Global Control", never removed
    for (vcm_module_entry *cur = prev ? vcm_entry_at(prev->sibling) : nullptr; cur;
         prev = cur, cur = vcm_entry_at(cur->sibling)) {
        if (cur != entry)
            continue;
        // With children G, H, S1, S2, removing S1 links H to S2. The entry's own link is then
        // cleared so that zkqsx_vcm_recycle_sequence can append it without dragging S2 along.
        prev->sibling = cur->sibling.get();
        cur->sibling = 0;
        vcm_entry_changed();
        return 1;
    }
    return 0;
}

// Call after zkqsx_vcm_remove_sequence has unlinked the entry. Its children and pipes stay
// attached for reuse, and appending at the tail means the entry recycled longest ago is reused
// first.
void zkqsx_vcm_recycle_sequence(vcm_module_entry *entry)
{
    if (!entry)
        return;
    entry->name[0] = '\0';
    if (vcm_module_entry *tail = last_sibling(vcm_entry_at(recycled_sequence_vcms)))
        tail->sibling = vcm_offset(entry);
    else
        recycled_sequence_vcms = vcm_offset(entry);
}

// Gives the caller a snapshot of the listed sequence; on -1 nothing is written to out.
int zkqsx_vcm_get_sequence(const vcm_module_entry *handle, zkqsx_sequence *out)
{
    if (!out)
        return -1;
    zkqsx_sequence *seq = zkqsx_sequencelist_get_by_vcm_address(handle);
    if (!seq)
        return -1;
    *out = *seq;
    return 0;
}

void zkqsx_vcm_set_initialized() { vcm_module_status_set(qsx_mod_vcm_entry, VCM_STATUS_RUNNING); }
void zkqsx_vcm_set_uninitialized() { vcm_module_status_set(qsx_mod_vcm_entry, VCM_STATUS_REGISTERED); }

// The entry is looked up on each call, so nothing happens if it isn't registered.
void zkqsx_vcm_set_ravelin_initialized()
{
    if (vcm_module_entry *e = vcm_module_find(ZKQSX_VCM_RAVELIN, nullptr))
        vcm_module_status_set(e, VCM_STATUS_RUNNING);
}

void zkqsx_vcm_set_ravelin_uninitialized()
{
    if (vcm_module_entry *e = vcm_module_find(ZKQSX_VCM_RAVELIN, nullptr))
        vcm_module_status_set(e, VCM_STATUS_REGISTERED);
}

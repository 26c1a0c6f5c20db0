// The sequence list: ascending priority, the newest first among equals. Links
// change only under the runtime lock; the timer task reads them between two
// locked sections and never sees a half-linked list.
#include <cstddef>
#include <cstring>

#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/overrun.h"
#include "testrun/reslock.h"
#include "testrun/sequence.h"

// Head of a singly linked list threaded through each record's own next field; null means the list
// is empty.
zkqsx_sequence *global_sequence_list = nullptr;

// zkqsx_sequence_info_block copies this many bytes in one go starting at state, so a field added
// or resized in that span has to stop the build.
static_assert(offsetof(zkqsx_sequence, reserved1) + sizeof(zkqsx_sequence::reserved1) -
                      offsetof(zkqsx_sequence, state) ==
                  ZKQSX_SEQUENCE_INFO_SIZE,
              "the info block is the record from state through the second reserved field");

int zkqsx_sequencelist_insert(zkqsx_sequence *seq)
{
    uint32_t lock;
    qsx_lock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &lock);
    zkqsx_sequence **link = &global_sequence_list;
    // The strict comparison stops at the first record of equal priority: inserting a 5 into 1, 5,
    // 8 puts it between the 1 and the old 5.
    while (*link && (*link)->priority < seq->priority)
        link = &(*link)->next;
    seq->next = *link;
    *link = seq;
    qsx_unlock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &lock);
    return 0;
}

// Only unlinks and flags the record, freeing nothing. The list lock is released before the output
// lock is taken, so the two are not held together.
void zkqsx_sequencelist_remove(zkqsx_sequence *seq)
{
    if (!seq || !global_sequence_list)
        return;
    uint32_t lock;
    if (global_sequence_list == seq) {
        qsx_lock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &lock);
        global_sequence_list = seq->next;
        qsx_unlock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &lock);
    } else {
        zkqsx_sequence *prev = global_sequence_list;
        // Stops at the predecessor of seq, or at the tail if seq is not in the list.
        while (prev->next && prev->next != seq)
            prev = prev->next;
        if (!prev->next) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, "[zkqsx_sequence_remove] Sequence %s not found in list.", seq->name);
            return;
        }
        qsx_lock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &lock);
        prev->next = seq->next;
        seq->next = nullptr;
        qsx_unlock_ressource_hblib(QSX_RES_SEQUENCE_LIST, &lock);
    }
    // The standard-output writer takes the same lock before it looks at the flag.
    qsx_lock_ressource_hblib(QSX_RES_STDOUT, &lock);
    seq->removed_flag = 1;
    qsx_unlock_ressource_hblib(QSX_RES_STDOUT, &lock);
}

zkqsx_sequence *zkqsx_sequencelist_get() { return global_sequence_list; }

zkqsx_sequence *zkqsx_sequencelist_get_by_vcm_address(const void *entry)
{
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (s->registry_entry == entry)
            return s;
    return nullptr;
}

// Finds the record that has the given address at byte offset distance from its start; the address
// is compared, not read through.
zkqsx_sequence *zkqsx_sequencelist_get_by_value(const void *address, size_t distance)
{
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (reinterpret_cast<const char *>(s) + distance == address)
            return s;
    return nullptr;
}

namespace {

// Low word first: 0x100000002 is stored as 2, 1.
void put64(uint32_t words[2], uint64_t v)
{
    words[0] = static_cast<uint32_t>(v);
    words[1] = static_cast<uint32_t>(v >> 32);
}

}  // namespace

void zkqsx_sequence_info_block(zkqsx_sequence *seq, uint8_t block[ZKQSX_SEQUENCE_INFO_SIZE])
{
    const uint64_t step_ns = static_cast<uint64_t>(zkqsx_step_size * 1000000000.0);
    put64(seq->step_size, step_ns);
    // With a step size of 0.001, 2000 steps and 500 paused samples, step_ns is 1000000, the
    // running time 2000000000 and the active time 2500000000.
    put64(seq->running_time, step_ns * static_cast<uint64_t>(static_cast<int64_t>(seq->steps)));
    put64(seq->active_time,
          step_ns * static_cast<uint64_t>(static_cast<int64_t>(seq->steps) + seq->paused_samples));
    std::memcpy(block, &seq->state, ZKQSX_SEQUENCE_INFO_SIZE);
}

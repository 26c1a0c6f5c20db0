// The test runtime's command pipes as a hostile host fills them: identifier
// and argument entries from the input on the Global Control pipe and on the
// Script Control pipe of the newest sequence, served by the command server
// over its state machines (access board, create, remove) with samples of the
// base rate in between. Every pass must end; nothing may read or write
// outside what the runtime owns. The interpreter and the board stay up from
// one input to the next; each input ends with every sequence removed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_entries.h"
#include "platform/cpu.h"
#include "pctools/hostlink.h"
#include "platform/memory.h"
#include "support/board_up.h"
#include "testrun/archives.h"
#include "testrun/command_server.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/vcm_entries.h"

namespace {

hostlink::link *view;

void drain(mpipe *p)
{
    if (p)
        for (mqueue_handle *q : {p->send, p->receive})
            while (mqueue_receive(q, nullptr, 0) >= 0) {
            }
}

uint32_t board_of(const void *block) { return board::addr(block); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    board::time_advance(1000);
    zkqsx_vcm_add_qsx();
    zkqsx_python_setup_stdlib_bcg();
    zkqsx_python_init();
    zkqsx_initialized = 1;
    zkqsx_set_step_size(0.005);
    view = new hostlink::link(board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    zkqsx_sim_state = data[0] & 1 ? 0 : 1;  // the model running or stopped
    const size_t split = 1 + data[1] % (size - 1);
    const auto *global_block = vcm_memory_ptr_get(vcm_entry_at(qsx_mod_vcm_entry->child));
    hostlink::pipe_client global(*view, board_of(global_block));
    fuzz_send_entries(global.to_target(), data + 2, split > 2 ? split - 2 : 0);
    for (int pass = 0; pass < 64; ++pass) {
        if (pass == 8 && global_sequence_list) {
            auto *block = vcm_memory_ptr_get(vcm_entry_at(
                static_cast<vcm_module_entry *>(global_sequence_list->registry_entry)->child));
            hostlink::pipe_client script(*view, board_of(block));
            fuzz_send_entries(script.to_target(), data + split, size - split);
        }
        zkqsx_rpc_server();
        if (zkqsx_sim_state == 0) {
            zkqsx_script_service_pre_computation();
            zkqsx_script_service_post_computation();
        }
        board::time_advance(board::time_rate() / 200);
    }
    // Back to an empty runtime for the next input.
    zkqsx_sim_state = 1;
    int32_t result = 0;
    for (int guard = 0; global_sequence_list && guard < 64; ++guard)
        zkqsx_delete_sequence(global_sequence_list, &result);
    zkqsx_finish_pending_operations();
    zkqsx_rpc_server_reset();
    drain(global_sequence_control);
    drain(hostcall_mpipe);
    sequence_removed = 0;
    return 0;
}

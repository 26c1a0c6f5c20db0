// The data acquisition service's remote calls as a hostile host sends them:
// well-formed queue entries of any length and content in its pipe, served by
// background passes. The service must never crash, never end the image, and
// must always drain or answer what it was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/image.h"
#include "daq/zkdaq.h"
#include "platform/cpu.h"
#include "pctools/daq_client.h"
#include "platform/memory.h"
#include "fuzz_entries.h"
#include "support/board_up.h"

void image_wait_pass() {}

namespace {

hostlink::link *view;
hostlink::pipe_client *pc;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .daq_memory = true});
    _ZkDaq_Init(nullptr, 32, 1);
    view = new hostlink::link(board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true);
    std::string problem;
    auto s = hostlink::find_daq_service(*view, problem);
    if (!s)
        std::abort();
    pc = new hostlink::pipe_client(*view, s->pipe_description);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A waiting receive gives up after 2,500 looks of a second each.
    board::cpu_set_poll_step(board::time_rate());
    const size_t size0 = size;
    fuzz_send_entries(pc->to_target(), data, size);
    // One call per pass, and no input holds more than its size in entries.
    for (size_t pass = 0; pass <= size0 && pc->to_target().pending() > 0; pass++) {
        _ZkDaq_Background(nullptr);
        std::vector<uint8_t> reply;
        while (pc->from_target().receive(reply) >= 0) {
        }
    }
    if (pc->to_target().pending() > 0)
        std::abort();  // the service stopped draining its pipe
    return 0;
}

// RPC argument decoding of what a hostile host sends: well-formed queue
// entries of any length and content (written through the PC side, so that
// the queue layer passes them on) decoded by formats taken from the input,
// over a pipe and over the staging area. Counts and lengths must be bounded
// before anything is allocated; nothing may end the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/heap.h"
#include "host/rpc.h"
#include "platform/cpu.h"
#include "pctools/pipe_client.h"
#include "platform/memory.h"
#include "fuzz_entries.h"
#include "support/board_up.h"

namespace {

mpipe *pipe_;
hostlink::link *view;
hostlink::pipe_client *pc;
mbuffer_admin_block *admin;
uint8_t *area;
constexpr uint32_t AREA = 512;

const char *formats[] = {"%d", "%u", "%f", "%p", "%r", "%d %r %d", "%p %p", "%r %f %u", "%d  %d", "%x", "%"};

void receive(const char *format)
{
    int d1 = 0, d2 = 0;
    unsigned u = 0;
    double f = 0;
    zkrpc_word_array p1{}, p2{};
    zkrpc_byte_block r{};
    if (!std::strcmp(format, "%d %r %d"))
        zkrpc_receive_args(pipe_, format, &d1, &r, &d2);
    else if (!std::strcmp(format, "%p %p"))
        zkrpc_receive_args(pipe_, format, &p1, &p2);
    else if (!std::strcmp(format, "%r %f %u"))
        zkrpc_receive_args(pipe_, format, &r, &f, &u);
    else if (format[1] == 'p')
        zkrpc_receive_args(pipe_, format, &p1);
    else if (format[1] == 'r')
        zkrpc_receive_args(pipe_, format, &r);
    else if (format[1] == 'f')
        zkrpc_receive_args(pipe_, format, &f);
    else
        zkrpc_receive_args(pipe_, format, &d1, &d2);
    hblib_free(p1.words);
    hblib_free(p2.words);
    hblib_free(r.bytes);
}

}  // namespace

// The board once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    mpipe_create(8, 64, 64, 0, 0, 0, &pipe_);
    auto *desc = static_cast<uint8_t *>(malloc_global(12));
    mpipe_save_address(pipe_, desc);
    view = new hostlink::link(board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true);
    pc = new hostlink::pipe_client(*view, board::addr(desc));
    admin = static_cast<mbuffer_admin_block *>(malloc_global(sizeof(mbuffer_admin_block)));
    area = static_cast<uint8_t *>(malloc_global(AREA));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // A waiting receive gives up after 2,500 looks of a second each.
    board::cpu_set_poll_step(board::time_rate());
    const char *format = formats[data[0] % (sizeof formats / sizeof *formats)];
    bool staging = data[1] & 1;
    data += 2;
    size -= 2;
    zkrpc_forget();
    mpipe_receive_b(pipe_, nullptr, 0);
    if (staging) {
        mbuffer_create(pipe_, AREA, admin);
        std::memset(area, 0, AREA);
        std::memcpy(area, data, size < AREA ? size : AREA);
        admin->address = board::addr(area);
        admin->state = MBUFFER_STATE_REQUEST;
        uint32_t w1, w2, w3;
        if (zkrpc_receive_identifier(pipe_, &w1, &w2, &w3) == 0)
            receive(format);
        return 0;
    }
    fuzz_send_entries(pc->to_target(), data, size);
    receive(format);
    return 0;
}

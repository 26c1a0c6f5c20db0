// Random write/read/connect/disconnect/clear sequences on multi-client rings
// with random modes, checked against a model of each reader's queue: every
// reader reads exactly what the model says, in order, and never more than
// the depth unread. Modes and callback answers that end the image (3) are
// left out; every other value, valid or not, is allowed.
//
// Input: byte 0 depth (1..8), byte 1 client count (1..4), bytes 2.. one mode
// byte per client, then operations of two bytes (op, argument).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "can/zkmcr.h"
#include "support/board_up.h"

namespace {

uint8_t callback_answer;
int answer(uint32_t, uint32_t, const void *) { return callback_answer; }

uint32_t effective(uint32_t mode) { return mode >= 1 && mode <= 4 ? mode : 2; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true});
    zkmcr_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    uint32_t depth = 1 + data[0] % 8;
    uint32_t n = 1 + data[1] % 4;
    if (size < 2 + n)
        return 0;
    uint32_t ring;
    zkmcr_buffer(4, depth, &ring);
    std::vector<uint32_t> modes(n), clients(n);
    std::vector<std::deque<uint32_t>> model(n);
    std::vector<bool> connected(n, true);
    for (uint32_t i = 0; i < n; ++i) {
        modes[i] = data[2 + i] == 3 ? 1 : data[2 + i];
        zkmcr_client(ring, modes[i], answer, &clients[i]);
        modes[i] = effective(modes[i]);
    }
    uint32_t value = 0;
    for (size_t p = 2 + n; p + 1 < size; p += 2) {
        uint8_t op = data[p], arg = data[p + 1];
        uint32_t c = arg % n;
        switch (op % 5) {
        case 0: {  // write
            callback_answer = arg % 8 == 3 ? 1 : arg % 8;
            uint32_t decision = 0;
            bool asked = false;
            uint32_t answer_max = 0;
            for (uint32_t i = 0; i < n; ++i) {
                if (!connected[i] || model[i].size() < depth)
                    continue;
                uint32_t m = modes[i];
                if (m == 4) {
                    asked = true;
                    uint32_t a = callback_answer >= 1 && callback_answer <= 3 ? callback_answer : 2;
                    answer_max = a > answer_max ? a : answer_max;
                }
                decision = m > decision ? m : decision;
            }
            if (asked)
                decision = answer_max;
            ++value;
            int r = zkmcr_write(ring, &value);
            if (r != (decision == 0 ? 0 : decision == 1 ? 1 : 2))
                std::abort();
            if (decision <= 1)
                for (uint32_t i = 0; i < n; ++i) {
                    if (!connected[i])
                        continue;
                    if (model[i].size() == depth)
                        model[i].pop_front();
                    model[i].push_back(value);
                }
            break;
        }
        case 1: {  // read
            uint32_t v = 0;
            int r = zkmcr_read(ring, clients[c], &v);
            if (!connected[c] || model[c].empty()) {
                if (r != 1)
                    std::abort();
            } else if (r != 0 || v != model[c].front()) {
                std::abort();
            } else {
                model[c].pop_front();
            }
            break;
        }
        case 2:
            zkmcr_client_disconnect(ring, clients[c]);
            connected[c] = false;
            break;
        case 3:
            zkmcr_client_connect(ring, clients[c]);
            if (!connected[c])
                model[c].clear();
            connected[c] = true;
            break;
        case 4:
            zkmcr_clear(ring);
            for (auto &m : model)
                m.clear();
            break;
        }
    }
    zkmcr_destroy(ring);
    return 0;
}

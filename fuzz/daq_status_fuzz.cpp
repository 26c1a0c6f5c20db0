// A list's status block as a hostile host writes it: any request word (event
// bits to clear, the sample count reset, the consumed-bytes acknowledge) and
// any consumed count, mixed with base steps, background passes, the host
// reading the data queue, status queries and activation. The list must stay
// in a valid state, its unacknowledged byte count must grow only by shipping,
// and it must go on shipping once the host behaves.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/image.h"
#include "daq/daq_list.h"
#include "daq/zkdaq.h"
#include "frame/heap.h"
#include "platform/endian.h"
#include "pctools/pipe_client.h"
#include "platform/memory.h"
#include "support/board_up.h"

void image_wait_pass() {}

namespace {

ZkDaq_object_handle list_handle;
ZkDaq_list *list;
hostlink::link *view;
hostlink::queue_view *queue;
ts_timestamp now{0, 0};
uint32_t activated;  // the host's last word: 1 activated

void steps(uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        now.mit += 1250000;
        _ZkDaq_Service(0, 0, 1, &now);
    }
}

void drain()
{
    std::vector<uint8_t> e;
    while (queue->receive(e) >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .daq_memory = true});
    _ZkDaq_Init(nullptr, 32, 1);
    ZkDaq_object_handle manager{0xFFFFFFFFu, ZKDAQ_FIRST_KEY, 1}, server{};
    const void *d = nullptr;
    uint32_t version = 0;
    auto *values = static_cast<uint8_t *>(malloc_global(64));
    const uint32_t at = board::addr(values);
    const uint32_t words[] = {at, 8, 0, 0, 0, 0, at + 8, 4, 0, 0, 0, 0, at + 12, 1, 0, 0, 0, 0};
    if (ZkDaq_CreateObject(nullptr, 0, ZKDAQ_OBJ_SERVER, &manager, &server) != 0 ||
        ZkDaq_ApplyConfiguration(nullptr, 0, &server, &d, &version) != 0 ||
        ZkDaq_CreateObject(nullptr, 0, ZKDAQ_OBJ_LIST, &server, &list_handle) != 0 ||
        ZkDaq_Set64BitParameter(nullptr, 0, &list_handle, 0x12003104, 0.005) != 0 ||
        ZkDaq_Set32BitParameter(nullptr, 0, &list_handle, 0x06003002, 1) != 0 ||
        ZkDaq_AddVariables(nullptr, 0, &list_handle, 3, words) != 0 ||
        ZkDaq_ApplyConfiguration(nullptr, 0, &list_handle, &d, &version) != 0)
        std::abort();
    list = ZkDaq_ListOf(&list_handle);
    const uint32_t *reply = static_cast<const uint32_t *>(d);
    view = new hostlink::link(board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true);
    queue = new hostlink::queue_view(*view, reply[1]);
    if (!list || !list->status || !queue->valid())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    auto *b = reinterpret_cast<uint8_t *>(list->status);
    ZkDaq_output *o = list->channel ? list->channel->first_output : nullptr;
    if (!o)
        std::abort();
    while (in.remaining_bytes()) {
        const uint32_t before = o->unacknowledged;
        const int op = in.ConsumeIntegralInRange<int>(0, 6);
        switch (op) {
        case 0: {
            // Mostly the words a host uses, now and then any.
            static const uint32_t usual[] = {1, 0x10000, 0x10001, ZKDAQ_EV_SHIPPED, ZKDAQ_EV_LOST,
                                             ZKDAQ_EV_STARTED | ZKDAQ_EV_STOPPED, 0xFFFFFFFFu};
            store_be32(b + 12, in.ConsumeBool() ? usual[in.ConsumeIntegralInRange<size_t>(0, 6)]
                                                : in.ConsumeIntegral<uint32_t>());
            break;
        }
        case 1:
            store_be32(b + 8, in.ConsumeIntegral<uint32_t>());
            break;
        case 2:
            steps(in.ConsumeIntegralInRange<uint32_t>(1, 12));
            break;
        case 3:
            _ZkDaq_Background(nullptr);
            break;
        case 4:
            drain();
            break;
        case 5: {
            uint32_t word = 0, samples = 0;
            ZkDaq_GetListStatus(nullptr, 0, &list_handle, in.ConsumeIntegral<uint32_t>(), &word);
            ZkDaq_GetObjectState2(nullptr, 0, &list_handle, in.ConsumeIntegral<uint32_t>(), &word, &samples);
            break;
        }
        default:
            if (in.ConsumeBool())
                ZkDaq_ActivateObject(nullptr, 0, &list_handle);
            else
                ZkDaq_DeactivateObject(nullptr, 0, &list_handle);
            break;
        }
        if (list->state->state > ZKDAQ_LIST_RECORDING)
            std::abort();
        // Only shipping adds to what is unacknowledged, and only the
        // background ships: the host's words can only lower it.
        if (op != 3 && o->unacknowledged > before)
            std::abort();
    }
    // A host that behaves again: requests cleared, data taken, the list
    // (re)activated. It ships again.
    store_be32(b + 12, 0);
    store_be32(b + 8, 0);
    drain();
    _ZkDaq_Background(nullptr);
    drain();
    ZkDaq_ActivateObject(nullptr, 0, &list_handle);
    const uint32_t sent = list->samples_sent;
    for (int i = 0; i < 4 && list->samples_sent == sent; i++) {
        steps(2);
        _ZkDaq_Background(nullptr);
        drain();
    }
    if (list->state->state == ZKDAQ_LIST_RECORDING && list->samples_sent == sent)
        std::abort();
    return 0;
}

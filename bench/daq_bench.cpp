// The data acquisition foreground: one service call sampling 1, 10 or 15
// lists (the global memory section holds the 128 KiB data queues of 15) of
// 10, 500 or 5,442 variables (the whole model's block outputs, in its mix of
// sizes), with and without start and stop equations to evaluate,
// with the variables in memory order (apply joins them into runs) and in
// reverse order (every variable copied on its own).
// The background's reading is stood in for by moving the read sequence.
// Reported per variable and per list; records written into a packet FIFO,
// per record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "daq/daq_list.h"
#include "daq/zkpkt.h"
#include "frame/heap.h"
#include "kernel/ts.h"
#include "platform/memory.h"
#include "support/board_up.h"

namespace {

// The model's block outputs: real_T 2075, uint32_T 43, int32_T 2, uint16_T
// 212, uint8_T 494, int8_T 11, boolean_T 2605.
constexpr struct {
    uint32_t size, count;
} model_groups[] = {{8, 2075}, {4, 43}, {4, 2}, {2, 212}, {1, 494}, {1, 11}, {1, 2605}};
alignas(8) uint8_t model_block[20314];
uint32_t flags[2];

std::vector<uint32_t> descriptors(uint32_t n, bool reversed)
{
    std::vector<uint32_t> w;
    uint32_t at = 0, left = n;
    for (auto g : model_groups)
        for (uint32_t i = 0; i < g.count && left; i++, left--) {
            w.insert(w.end(), {board::addr(model_block) + at, g.size, 0, 0, 0, 0});
            at += g.size;
        }
    if (reversed)
        for (size_t i = 0, j = w.size() - 6; i < j; i += 6, j -= 6)
            std::swap_ranges(w.begin() + long(i), w.begin() + long(i) + 6, w.begin() + long(j));
    return w;
}

std::vector<uint32_t> above_zero(const uint32_t *flag)
{
    // Host order: the check turns them into the board's.
    std::vector<uint32_t> t{0x205, board::addr(flag), 0, 0, 0, 0, 0x305, 0, 0x416};
    if (zk::host_is_big_endian)
        for (uint32_t &x : t)
            x = __builtin_bswap32(x);
    return t;
}

void setup(benchmark::State &state, uint32_t lists, uint32_t vars, bool triggers, bool reversed)
{
    board_up({.reset = true, .daq_memory = true});
    _ZkDaq_Init(nullptr, 32, 1);
    ZkDaq_object_handle manager{0xFFFFFFFFu, ZKDAQ_FIRST_KEY, 1}, server{}, list{};
    ZkDaq_CreateObject(nullptr, 0, ZKDAQ_OBJ_SERVER, &manager, &server);
    const void *d = nullptr;
    uint32_t version = 0;
    ZkDaq_ApplyConfiguration(nullptr, 0, &server, &d, &version);
    const std::vector<uint32_t> words = descriptors(vars, reversed);
    for (uint32_t i = 0; i < lists; i++) {
        if (ZkDaq_CreateObject(nullptr, 0, ZKDAQ_OBJ_LIST, &server, &list) != 0) {
            state.SkipWithError("no list");
            return;
        }
        ZkDaq_Set64BitParameter(nullptr, 0, &list, 0x12003104, 0.005);
        ZkDaq_Set32BitParameter(nullptr, 0, &list, 0x06003009, 1);
        if (triggers)
            for (uint32_t id : {0xA1003201u, 0xA1003202u}) {
                std::vector<uint32_t> t = above_zero(&flags[id & 1]);
                ZkDaq_trigger_equation eq{0, 0x105, uint32_t(t.size() * 4), t.data()};
                ZkDaq_SetRpnEqnParameter(nullptr, 0, &list, id, &eq);
            }
        ZkDaq_AddVariables(nullptr, 0, &list, vars, words.data());
        if (ZkDaq_ApplyConfiguration(nullptr, 0, &list, &d, &version) != 0) {
            state.SkipWithError("apply refused");
            return;
        }
        ZkDaq_ActivateObject(nullptr, 0, &list);
    }
}

void run(benchmark::State &state)
{
    const uint32_t lists = uint32_t(state.range(0)), vars = uint32_t(state.range(1));
    const bool triggers = state.range(2) != 0;
    setup(state, lists, vars, triggers, state.range(3) != 0);
    ZkDaq_service_group *g = g_DaqManagerBG.first_application->groups[1];
    ts_timestamp t{0, 0};
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        t.mit += 1250000;
        _ZkDaq_Service(0, 0, 1, &t);
        for (ZkDaq_list_state *s = g->first; s; s = s->next_in_group)
            s->current.admin->read_seq = s->current.admin->write_seq;
    }
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count());
    const double calls = double(state.iterations());
    state.counters["ns_per_variable"] = ns / (calls * lists * vars);
    state.counters["ns_per_list"] = ns / (calls * lists);
}

}  // namespace

BENCHMARK(run)
    ->ArgNames({"lists", "variables", "triggers", "reversed"})
    ->ArgsProduct({{1, 10, 15}, {10, 500, 5442}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

namespace {

// Records into a packet FIFO as the data channel writes them (a 4-byte user
// header with the length), the far side's part stood in for by marking every
// closed block finished and collecting when the FIFO is out of blocks.
void fifo_records(benchmark::State &state)
{
    board_up({.reset = true, .daq_memory = true});
    const uint32_t size = uint32_t(state.range(0));
    ZkFifoBuffer *f = ZkFifoBuffer_create(8192, 1456, 128);
    if (!f) {
        state.SkipWithError("no FIFO");
        return;
    }
    std::vector<uint8_t> record(size, 0x5A);
    be32 header;
    header = size;
    uint64_t records = 0;
    for (auto _ : state) {
        while (ZkFifoBuffer_writeData(f, record.data(), size, &header, 4) != 0) {
            for (ZkFifoBlock *b = ZkFifoBuffer_block(f->first); b && board::addr(b) != f->current;
                 b = ZkFifoBuffer_block(b->next))
                b->consumed = ZKFIFO_CONSUMED;
            while (ZkFifoBuffer_GarbageCollection(f)) {
            }
            f->errors = 0;
        }
        records++;
    }
    state.counters["ns_per_record"] =
        benchmark::Counter(double(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(int64_t(records) * size);
    ZkFifoBuffer_destroy(f);
}

}  // namespace

BENCHMARK(fifo_records)->ArgName("record_bytes")->Arg(40)->Arg(1024)->Arg(20342);

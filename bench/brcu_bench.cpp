// The I/O extension unit's regular traffic over its DPM: a parameter set
// sent by the master and taken by the unit's model, per set; a set the unit
// published read by the master, per set; words through a FIFO to the unit,
// per word; a 512-byte programming block written and verified, per byte.
#include <benchmark/benchmark.h>

#include "frame/slot.h"
#include "io/zkbrcu.h"
#include "io/zkmsc.h"
#include "platform/brcu_model.h"
#include "platform/brcu_words.h"
#include "support/board_up.h"

namespace {

constexpr uint32_t MODULE = 0x06000006u;

zkmsc_handle *unit_up(board::brcu_model **unit)
{
    board_up({.reset = true, .host_services = false});
    *unit = board::brcu_model_install(MODULE);
    zkmsc_handle *h = nullptr;
    zkmsc_handle_get(&h, MODULE, 1, 0, brcu::DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                     brcu::CMD_RING, brcu::ERR_RING);
    return h;
}

void per_item(benchmark::State &state, const char *name, double items_per_iteration)
{
    state.counters[name] = benchmark::Counter(double(state.iterations()) * items_per_iteration * 1e-9,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BrcuSetSend(benchmark::State &state)
{
    board::brcu_model *unit;
    zkmsc_handle *h = unit_up(&unit);
    zkmsc_param_handle *p = nullptr;
    zkmsc_param_handle_get(h, &p, 0x102, ZKMSC_DIR_WRITE, 0, 4, 4);
    const uint16_t words[4] = {1, 2, 3, 4};
    uint16_t out[4];
    for (auto _ : state) {
        if (zkmsc_send(h, p, 0, 0, words) != 0 || !board::brcu_model_set_take(unit, {p->base, 4, 4}, out))
            state.SkipWithError("the set did not go through");
    }
    per_item(state, "ns_per_set", 1);
    board::brcu_model_remove_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_BrcuSetSend);

void BM_BrcuSetRead(benchmark::State &state)
{
    board::brcu_model *unit;
    zkmsc_handle *h = unit_up(&unit);
    zkmsc_param_handle *p = nullptr;
    zkmsc_param_handle_get(h, &p, 0x102, ZKMSC_DIR_READ, 0, 4, 4);
    const uint16_t words[4] = {1, 2, 3, 4};
    uint16_t out[4], sets;
    for (auto _ : state) {
        board::brcu_model_set_publish(unit, {p->base, 4, 4}, words);
        if (zkmsc_read(h, p, &sets, out) != 0 || sets != 1)
            state.SkipWithError("the set did not come through");
    }
    per_item(state, "ns_per_set", 1);
    board::brcu_model_remove_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_BrcuSetRead);

void BM_BrcuFifoSend(benchmark::State &state)
{
    board::brcu_model *unit;
    zkmsc_handle *h = unit_up(&unit);
    zkmsc_fifo_handle *f = nullptr;
    zkmsc_fifo_handle_get(h, &f, 0x102, 0, 64);
    uint16_t words[16] = {}, out[16];
    for (auto _ : state) {
        if (zkmsc_fifo_send(h, f, 0, 0, 16, words) != 0 || board::brcu_model_fifo_take(unit, f->base, 64, out, 16) != 16)
            state.SkipWithError("the words did not go through");
    }
    per_item(state, "ns_per_word", 16);
    board::brcu_model_remove_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_BrcuFifoSend);

void BM_BrcuBlockTransfer(benchmark::State &state)
{
    board::brcu_model *unit;
    zkmsc_handle *h = unit_up(&unit);
    // the unit in programming mode does not look at the block area: the DPM alone
    board::dpm_model_on_master_write(board::brcu_model_dpm(unit), nullptr, nullptr);
    uint8_t block[ZKBRCU_BLOCK];
    for (unsigned k = 0; k < sizeof block; ++k)
        block[k] = static_cast<uint8_t>(k);
    for (auto _ : state)
        if (zkbrcu_block_dpmem_transfer(h, block, 0, sizeof block) != 0)
            state.SkipWithError("verify error");
    per_item(state, "ns_per_byte", ZKBRCU_BLOCK);
    board::brcu_model_remove_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_BrcuBlockTransfer);

}  // namespace

// Master-slave traffic over the dual-port memory model: one 13-word command
// into a ring the slave peer empties, one 8-word answer drained and read, and
// one acknowledge/decode round of 32 toggle-bit sub-interrupts.
#include <benchmark/benchmark.h>

#include "frame/slot.h"
#include "io/zkmcom.h"
#include "io/zksint.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_up.h"

namespace {

// The memory model, the master and the sub-interrupt ends must all use this same module address to
// meet.
constexpr uint32_t MODULE = 0x06000006u;

// Nanoseconds of CPU time per iteration.
benchmark::Counter ns_per_iteration(const benchmark::State &state)
{
    // The 1e-9 turns the inverted rate into nanoseconds: 1,000,000 iterations in 0.5 s give 0.001
    // / 0.5 = 0.002, inverted 500.
    return benchmark::Counter(double(state.iterations()) * 1e-9,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Sets up a fresh board, the memory model, the master on top of it and then the slave peer, in
// that order since each uses the one before. The caller gets the set and the peer, and must detach
// the peer and remove the model when done.
zkmcom_set client_set(board::mslave_peer **peer)
{
    board_up({.reset = true, .clocks = true, .host_services = false});
    board::dpm_model *dpm = board::dpm_model_install(MODULE, 0x2000);
    zkmcom_set set = nullptr;
    // The figures 7, 256, 2 and 2 return in the peer's attachment below; both sides must agree on
    // the layout.
    zkmcom_init(&set, 0, MODULE, 7, 256, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn);
    board::mslave_kind kind;
    // Every command counts as 13 words, whatever its code, which matches what BM_ZkmcomSend13
    // sends.
    kind.command_words = [](void *, unsigned, uint16_t) { return 13u; };
    *peer = board::mslave_peer_attach(dpm, {0, 7, 256, 2, 2}, kind);
    return set;
}

void BM_ZkmcomSend13(benchmark::State &state)
{
    board::mslave_peer *peer;
    zkmcom_set set = client_set(&peer);
    const uint32_t words[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (auto _ : state) {
        benchmark::DoNotOptimize(zkmcom_send(set, 0, 60, 13, words));
        // Part of the timed pass; it keeps handled commands from piling up in the peer.
        board::mslave_peer_commands_clear(peer);
    }
    state.counters["ns_per_command"] = ns_per_iteration(state);
    board::mslave_peer_detach_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_ZkmcomSend13);

void BM_ZkmcomAnswer8(benchmark::State &state)
{
    board::mslave_peer *peer;
    zkmcom_set set = client_set(&peer);
    int32_t entry = -1;
    // Fills in entry, under which the peer answers and the master reads.
    zkmcom_register(set, 1, &entry, 40, 8, 0, 0, nullptr);
    const uint16_t answer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t out[8];
    for (auto _ : state) {
        // Both halves are timed: the peer placing the answer and the master fetching it.
        board::mslave_peer_answer(peer, 1, uint16_t(entry), answer, 8);
        benchmark::DoNotOptimize(zkmcom_data_read(set, 1, entry, out));
    }
    state.counters["ns_per_answer"] = ns_per_iteration(state);
    board::mslave_peer_detach_all();
    board::dpm_model_remove_all();
}
BENCHMARK(BM_ZkmcomAnswer8);

void BM_ZksintDecode32(benchmark::State &state)
{
    board_up({.reset = true, .host_services = false});
    board::dpm_model_install(MODULE, 0x2000);
    // Receiver and sender share the first two offsets and differ in the third; all lie inside the
    // 0x2000 window.
    zksint_receiver *r = zksint_define_int_receiver_function(32, 0x1FF4, 0x1FF8, 0x1FFC, MODULE, 16,
                                                             zksint_dpm_write, zksint_dpm_read, 0, 0);
    zksint_sender *s = zksint_define_int_sender_fcn(32, 0x1FF4, 0x1FF8, 0x1FFE, MODULE, 16, zksint_dpm_write,
                                                    zksint_dpm_read, 0);
    for (auto _ : state) {
        // Raises every fourth sub-interrupt, 0 to 28, so eight of the 32 are pending per round.
        for (uint32_t k = 0; k < 32; k += 4)
            zksint_interrupt(s, k);
        zksint_acknowledge(r);
        // A negative result means nothing is left, so each round ends drained.
        while (zksint_decode(r) >= 0) {
        }
    }
    state.counters["ns_per_round"] = ns_per_iteration(state);
    board::dpm_model_remove_all();
}
BENCHMARK(BM_ZksintDecode32);

}  // namespace

// The FPGA I/O paths a model calls in its step, per item: a register of a
// 256-register write group (with the commit), an element of an 8192-element
// read buffer, a PWM and a frequency update of the multi-I/O board, and one
// FlexRay sync step. Each register access goes through the simulated board's
// register dispatch, so the figures are the driver's cost on this model.
#include <benchmark/benchmark.h>

#include <vector>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "io/fpga_tp1.h"
#include "io/zk7365.h"
#include "io/zkfr.h"
#include "platform/fpga_tp1_model.h"
#include "support/board_up.h"

namespace {

constexpr unsigned SLOT = 6;
// For slot 6 this is 0x06000006 + 0xC00000 = 0x06C00006. The slot set up in fpga_up and the
// address the driver calls use must come from the same SLOT.
constexpr uint32_t BASE = 0x06000006u + SLOT * 0x200000u;

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so each call resets the board and replaces any model left installed. The slot is
// described before the configuration sections are set.
board::fpga_tp1_model *fpga_up()
{
    board_up({.reset = true, .host_services = false});
    zk7310_fixture_set_slot(SLOT, {ZK7310_CLASS_FPGA, 1, 1u << 9, 1, 5});
    zk7310_io_cfg_sections_set();
    board::fpga_tp1_model_remove_all();
    return board::fpga_tp1_model_install(BASE);
}

// Call it after the loop, when the iteration count is final. The count is in units of 1e9 items,
// so the inverted rate comes out in nanoseconds: 1,000 iterations of 256 items in 1 ms give 1e6 /
// 256,000, about 3.9 ns.
void per_item(benchmark::State &state, double items, const char *name)
{
    state.counters[name] = benchmark::Counter(double(state.iterations()) * items * 1e-9,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FpgaWriteGroup256(benchmark::State &state)
{
    fpga_up();
    std::vector<uint32_t> regs(256);
    std::vector<double> values(256, 1234.0), scales(256, 1.0);
    std::vector<uint32_t> formats(256, 0);
    for (uint32_t k = 0; k < 256; ++k)
        regs[k] = k + 1;
    for (auto _ : state)
        fpga_tp1_write_reg_grp(BASE, 3, 256, regs.data(), values.data(), scales.data(), formats.data());
    per_item(state, 256, "ns_per_register");
}
BENCHMARK(BM_FpgaWriteGroup256);

void BM_FpgaReadBuffer8192(benchmark::State &state)
{
    board::fpga_tp1_model *m = fpga_up();
    std::vector<double> values(8192);
    // Two 16-bit halves per element, so 16,384 for 8,192 elements. Both halves are 7, which makes
    // their order irrelevant.
    const std::vector<uint16_t> halves(2 * 8192, 7);
    const double scale = 1.0;
    uint32_t count = 0, status = 0;
    for (auto _ : state) {
        // Each read gets a newly filled buffer, and the model's filling stays out of the driver's
        // time.
        state.PauseTiming();
        board::fpga_tp1_model_fill_read_buffer(m, 0xC000, 0xC0000, halves, 8192, 0);
        state.ResumeTiming();
        fpga_tp1_read_buf(BASE, 1, &count, values.data(), 8192, &scale, 1, &status);
    }
    per_item(state, 8192, "ns_per_element");
}
BENCHMARK(BM_FpgaReadBuffer8192)->Unit(benchmark::kMillisecond);

void BM_MultiIoUpdates(benchmark::State &state)
{
    board::fpga_tp1_model *m = fpga_up();
    board::fpga_tp1_model_set_application(m, "ZK7365", ZK7365_FIRMWARE_APPL_ID);
    // The driver's and interrupt table's state from an earlier run is cleared before the
    // initialisation calls below.
    zk7365_forget();
    zk7310_idt_clear();
    zk7310_io_cfg_sections_set();
    zk7310_init_int_descriptor();
    zk_7365_init(BASE);
    dio_7365_tp1_init(BASE);
    // The PWM is set up with 0x1 and the frequency output with 0x2; the updates in the loop pass
    // the same numbers and must change with them.
    dio_7365_tp1_pwm_init(BASE, 0x1, 0, 1, 1, 0);
    dio_7365_tp1_freq_init(BASE, 0x2, 0, 1, 1, 0);
    double period = 1e-3;
    for (auto _ : state) {
        dio_7365_tp1_pwm_update(BASE, 1, period, 0.25);
        dio_7365_tp1_freq_update(BASE, 2, 1.0 / period);
        // Sweeps the period from 1 ms to about 2 ms in 1 µs steps and starts over, so successive
        // updates carry different values.
        period = period < 2e-3 ? period + 1e-6 : 1e-3;
    }
    per_item(state, 2, "ns_per_update");
}
BENCHMARK(BM_MultiIoUpdates);

void BM_FlexRaySyncStep(benchmark::State &state)
{
    board_up({.reset = true, .host_services = false});
    board::flexray_model_reset();
    zkflexray_forget();
    zkflexray_driver_rec *d = board::flexray_model_driver(1);
    // The records are built as a chain, each from the one before: the cluster and driver give the
    // controller, the controller the dispatch cycle, and that the sync service.
    zkflexray_cluster_rec *cl = zkflexray_clustercycle_init(5000, 1e-6);
    zkflexray_ctrl_rec *c = zkflexray_ctrl_init(d, 0, cl);
    board::flexray_model_set_status(c, 2);
    zkflexray_syncsvc_rec *r = zkflexray_syncsvc_init(zkflexray_dispcycle_init(c, 40000, 0, 0.0), 1, 0.001, 0.002, 5e-6);
    uint16_t cycle = 0;
    for (auto _ : state) {
        // Setting the model's time is inside the timed loop, so its cost is part of ns_per_step.
        board::flexray_model_set_time(c, cycle, 1000);
        // The cycle count runs 0 to 63 and then back to 0, so the wrap is part of the measured
        // load.
        cycle = uint16_t((cycle + 1) % 64);
        ts_timestamp t;
        zkflexray_syncsvc_sync(r, &t);
        benchmark::DoNotOptimize(t);
    }
    per_item(state, 1, "ns_per_step");
}
BENCHMARK(BM_FlexRaySyncStep);

}  // namespace

// One whole 5 ms base step of the image: the decrementer interrupt, the
// kernel's dispatch of "Timer Task 1" and baseRateService with the generated
// model's output and update steps and host service 1 running a capture
// program of 1000 model outputs. The whole image is booted once, as the
// system tests do; each iteration moves the virtual time to the next
// decrementer interrupt and takes it. Reported per base step. The data
// acquisition case samples the whole model (every block output, 5,442
// variables) in service 1 with a start trigger to evaluate in every step.
//
//   basestep_bench [benchmark options]
//   basestep_bench --steps wall|virtual [N [NS [LIMIT [CLOCK_LIMIT]]]]
//                    N steps with the burst (20) and nothing else, on the wall
//                    clock with the counted host clock (NS a read, 100) or on
//                    virtual time, for an instruction count of
//                    `basestep_bench_step` (callgrind --toggle-collect); fails
//                    above LIMIT reads of the host processor's count or above
//                    CLOCK_LIMIT reads of the host clock a step
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>

#include "app/image.h"
#include "daq/daq_list.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "model/Aurelia_M3.h"
#include "camera_burst.h"
#include "image_boot.h"
#include "model/canpk/canpk.h"
#include "platform/board_devices.h"
#include "platform/canfd_module.h"
#include "platform/cpu.h"
#include "pctools/command_client.h"
#include "pctools/daq_client.h"
#include "pctools/hsvc_program_builder.h"
#include "platform/memory.h"
#include "start/startup.h"
#include "benchmark_main.h"

namespace {

// The PC tool adds a ring-buffer program capturing `count` doubles of the
// model's block outputs (with time stamps) to service 1.
bool attach_capture(unsigned count)
{
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    hostlink::command_client client{view};
    if (!client.ready())
        return false;
    std::vector<hostlink::hsvc_var> vars;
    for (unsigned i = 0; i < count; i++)
        vars.push_back(hostlink::hsvc_var::direct(8, board::addr(&Aurelia_M3_B.real[i])));
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
    b.capture(vars, true);
    const uint32_t bytes = 16 * b.sample_bytes();
    const uint32_t host = *client.host_memory_start();
    b.descriptor().start = host;
    b.descriptor().end = host + bytes;
    const std::vector<uint8_t> program = b.build();
    auto answer = client.add_program(1, program, host + bytes, 3, image_pass);
    return answer && answer->code >= 0;
}

// Up to the next base step: other events of the board (the module's frame
// arrivals, for one) may come first.
void one_step()
{
    const double steps = *pYmi_TIMERA_TCnt;
    for (int e = 0; e < 1000 && *pYmi_TIMERA_TCnt == steps; ++e) {
        board::time_advance(board::next_event_clock() - board::device_clock());
        board::cpu_interrupt_point();
    }
}

// Base steps outside any measurement.
void base_steps_quiet(int n)
{
    for (int i = 0; i < n; i++)
        one_step();
}

// One base step: the next decrementer interrupt, taken with interrupts on.
void base_steps(benchmark::State &state)
{
    const double before = *pYmi_TIMERA_TCnt;
    for (auto _ : state) {
        board::time_advance(board::next_event_clock() - board::device_clock());
        board::cpu_interrupt_point();
    }
    const double steps = *pYmi_TIMERA_TCnt - before;
    if (steps < static_cast<double>(state.iterations()))
        state.SkipWithError("a base step did not run");
    state.SetItemsProcessed(static_cast<int64_t>(steps));
}

void BM_BaseStepModelOnly(benchmark::State &state)
{
    image_boot();
    base_steps(state);
}
BENCHMARK(BM_BaseStepModelOnly);

void BM_BaseStepCapture1000(benchmark::State &state)
{
    image_boot();
    static bool attached = attach_capture(1000);
    if (!attached) {
        state.SkipWithError("capture program refused");
        return;
    }
    base_steps(state);
}

// The PC tool's list over the image's remote calls: every block output of
// the model, service 1, start trigger "real[0] > -1" (true in every step);
// made once, activated only while its case runs.
ZkDaq_object_handle daq_list_handle;

ZkDaq_list_state *attach_daq_list()
{
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    std::string problem;
    auto service = hostlink::find_daq_service(view, problem);
    if (!service)
        return nullptr;
    static hostlink::pipe_client pipe(view, service->pipe_description);
    hostlink::daq_client k(pipe, image_pass);
    auto server = k.create_object(hostlink::daq_layout::OBJ_SERVER, service->manager);
    if (server.result != 0 || k.apply(server.handle).result != 0)
        return nullptr;
    auto list = k.create_object(hostlink::daq_layout::OBJ_LIST, server.handle);
    const hostlink::daq_handle l = list.handle;
    constexpr struct {
        uint32_t size, count;
    } groups[] = {{8, AURELIA_M3_B_REAL},   {4, AURELIA_M3_B_UINT32}, {4, AURELIA_M3_B_INT32}, {2, AURELIA_M3_B_UINT16},
                  {1, AURELIA_M3_B_UINT8}, {1, AURELIA_M3_B_INT8},   {1, AURELIA_M3_B_BOOLEAN}};
    std::vector<hostlink::daq_variable> vars;
    uint32_t at = board::addr(&Aurelia_M3_B);
    for (auto g : groups)
        for (uint32_t i = 0; i < g.count; i++, at += g.size)
            vars.push_back({at, g.size});
    const std::vector<uint32_t> t{0x20A, board::addr(&Aurelia_M3_B.real[0]), 0, 0, 0, 0, 0x30A, 0, 0xBFF00000u, 0x416};
    if (list.result != 0 || k.set64(l, 0x12003104, 0.005) != 0 || k.set32(l, 0x06003009, 1) != 0 ||
        k.set_equation(l, 0xA1003201, 0, 0x10A, t) != 0)
        return nullptr;
    // A few descriptors per call: a call's arguments travel in pipe entries.
    for (size_t i = 0; i < vars.size(); i += 8) {
        const std::vector<hostlink::daq_variable> part(vars.begin() + long(i),
                                                       vars.begin() + long(std::min(vars.size(), i + 8)));
        if (k.add_variables(l, part) != 0)
            return nullptr;
    }
    if (k.apply(l).result != 0)
        return nullptr;
    daq_list_handle = {l.owner, l.key, 0};
    for (ZkDaq_list_state *s = g_DaqManagerBG.first_application->groups[1]->first; s; s = s->next_in_group)
        return s;
    return nullptr;
}

void BM_BaseStepDaqWholeModel(benchmark::State &state)
{
    image_boot();
    static ZkDaq_list_state *list = attach_daq_list();
    if (!list) {
        state.SkipWithError("data acquisition list refused");
        return;
    }
    ZkDaq_ActivateObject(nullptr, 0, &daq_list_handle);
    const double before = *pYmi_TIMERA_TCnt;
    const uint64_t written = list->current.admin ? list->current.admin->write_seq : 0;
    for (auto _ : state) {
        board::time_advance(board::next_event_clock() - board::device_clock());
        board::cpu_interrupt_point();
        // The background's reading, stood in for by moving its mark (a store).
        list->current.admin->read_seq = list->current.admin->write_seq;
    }
    if (*pYmi_TIMERA_TCnt - before < static_cast<double>(state.iterations()))
        state.SkipWithError("a base step did not run");
    state.counters["samples"] = double(list->current.admin->write_seq - written);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    ZkDaq_DeactivateObject(nullptr, 0, &daq_list_handle);
    base_steps_quiet(1);
    // The background would have shipped the window: its marks go.
    ZkDaq_list_buffer *b = list->current.admin;
    b->read_seq = b->write_seq;
    for (int k = 0; k < 2; k++)
        b->window_start[k] = b->window_stop[k] = ZKDAQ_NONE64;
}

BENCHMARK(BM_BaseStepDaqWholeModel);
BENCHMARK(BM_BaseStepCapture1000);

// The camera's 88 messages, one 64-byte frame each, waiting in the CAN FD
// module when the decrementer fires: the step reads, finds and decodes all of
// them while host service 1 runs the 1000-variable capture. Timed per step
// with the burst; the same step without frames is timed beside it, and the
// difference is the burst's share, per frame and per signal (5437 signals).
// Returns the module once the camera's channel runs (null: skipped).
board::canfd_module_state *camera_ready(const char *&problem)
{
    image_boot();
    static bool attached = attach_capture(1000);
    board::canfd_module_state *mod =
        board::canfd_module_at(zk7310_slot_module_address(zk7310_cfg_block()->__cfg_io_config, 0));
    if (!attached || !mod) {
        problem = attached ? "no CAN FD module" : "capture program refused";
        return nullptr;
    }
    // until the set-up block has the channel running and the message block reads it
    for (int i = 0; i < 400 && !(CanPK_channel && CanPK_channel->started && CANPK_CTL_SETUP_ZOZO_ID == 1); ++i)
        one_step();
    one_step();
    return mod;
}
board::canfd_module_state *camera_ready(benchmark::State &state)
{
    const char *problem = nullptr;
    board::canfd_module_state *mod = camera_ready(problem);
    if (!mod)
        state.SkipWithError(problem);
    return mod;
}

void BM_BaseStepCamera88Capture1000(benchmark::State &state)
{
    static const camera_burst burst;
    if (board::canfd_module_state *mod = camera_ready(state))
        burst.run(state, mod, one_step);
}
BENCHMARK(BM_BaseStepCamera88Capture1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Back to back, the step finds its memory in the host's caches; on the
// board's own period it does not: in 5 ms the host's other work takes them
// (on a shared host a 5 ms sleep costs the step as much as a read of 64 MiB
// between steps). So the step is also timed from cold caches, the same on
// every run: a read of `mib` MiB of a buffer of its own (untimed, before
// each step) leaves none of the step's lines in any cache smaller than that
// (4 MiB: the first and second level; 64 MiB: the last level as well). The
// step after a 5 ms sleep on virtual time is the one to hold the wall
// clock's against: the same caches, the same step.
void host_caches_cold(size_t mib)
{
    static std::vector<uint64_t> buffer;
    const size_t words = mib << 17;
    if (buffer.size() < words)
        buffer.assign(words, 1);
    uint64_t sum = 0;
    for (size_t i = 0; i < words; i += 8)
        sum += buffer[i];
    benchmark::DoNotOptimize(sum);
}

void BM_BaseStepCamera88Capture1000Cold(benchmark::State &state)
{
    static const camera_burst burst;
    board::canfd_module_state *mod = camera_ready(state);
    if (!mod)
        return;
    const size_t mib = size_t(state.range(0));
    burst.run(state, mod, one_step, [mib] { host_caches_cold(mib); });
    state.SetLabel(std::to_string(mib) + " MiB read between steps");
}
BENCHMARK(BM_BaseStepCamera88Capture1000Cold)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(400);

void BM_BaseStepCamera88Capture1000Sleep5ms(benchmark::State &state)
{
    static const camera_burst burst;
    if (board::canfd_module_state *mod = camera_ready(state))
        burst.run(state, mod, one_step, [] {
            timespec d{0, 5'000'000};
            nanosleep(&d, nullptr);
        });
}
BENCHMARK(BM_BaseStepCamera88Capture1000Sleep5ms)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

// The same step on the wall clock, the image's own mode: the board sleeps to
// the decrementer with interrupts held off (untimed), and the step is timed
// from letting them in to its end. Every step waits its 5 ms, so the run is
// a fixed 400 steps with the burst (and 400 without).
void wall_wait()
{
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    while (!board::dec_pending())
        board::cpu_idle();
}

void wall_step()
{
    const double steps = *pYmi_TIMERA_TCnt;
    board::msr_write(board::msr_read() | board::MSR_EE);
    if (*pYmi_TIMERA_TCnt == steps)
        std::abort();  // the decrementer's interrupt ran no base step
}

void BM_BaseStepCamera88Capture1000WallClock(benchmark::State &state)
{
    static const camera_burst burst;
    board::canfd_module_state *mod = camera_ready(state);
    if (!mod)
        return;
    board::time_set_wall_clock(true);
    const uint64_t reads = board::time_host_clock_reads();
    burst.run(state, mod, wall_step, wall_wait);
    state.counters["host_clock_reads_per_step"] =
        double(board::time_host_clock_reads() - reads) / (2.0 * double(state.iterations()));
    board::msr_write(board::msr_read() | board::MSR_EE);
    board::time_set_wall_clock(false);
}
BENCHMARK(BM_BaseStepCamera88Capture1000WallClock)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

// The wall clock's own cost: each iteration takes a step on the wall clock
// and then one on virtual time after the same wait (the sleep, the read of
// the step's memory and the wait awake), both with the burst; the
// iteration's time is the wall clock's step. Interleaved, both meet the same
// load and the same caches, so the ratio of the medians is the wall clock's
// share alone (against the virtual step back to back it is the caches').
void BM_BaseStepCamera88Capture1000WallVsVirtual(benchmark::State &state)
{
    static const camera_burst burst;
    board::canfd_module_state *mod = camera_ready(state);
    if (!mod)
        return;
    using clock = std::chrono::steady_clock;
    std::vector<double> wall, virt;
    uint64_t decoded = 0;
    board::time_set_wall_clock(true);
    for (auto _ : state) {
        for (int on_wall = 1; on_wall >= 0; on_wall--) {
            for (const board::canfd_frame &f : burst.frames)
                board::canfd_module_inject(mod, 1, f);
            wall_wait();
            if (!on_wall)
                board::time_set_wall_clock(false);
            const auto t0 = clock::now();
            wall_step();
            const auto t1 = clock::now();
            if (!on_wall)
                board::time_set_wall_clock(true);
            for (uint8_T s : CANPKCAN_RXsta)
                decoded += s;
            const double seconds = std::chrono::duration<double>(t1 - t0).count();
            (on_wall ? wall : virt).push_back(seconds * 1e6);
            if (on_wall)
                state.SetIterationTime(seconds);
        }
    }
    board::msr_write(board::msr_read() | board::MSR_EE);
    board::time_set_wall_clock(false);
    if (decoded != 2 * state.iterations() * uint64_t(CAMERA_MESSAGES))
        state.SkipWithError("not every frame was taken in its step");
    min_median_counters(state, "wall", wall);
    min_median_counters(state, "virtual", virt);
    if (state.counters["virtual_median_us"] > 0.0)
        state.counters["wall_over_virtual"] = state.counters["wall_median_us"] / state.counters["virtual_median_us"];
}
BENCHMARK(BM_BaseStepCamera88Capture1000WallVsVirtual)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

}  // namespace

// Outside the anonymous namespace: an instruction count names it plainly.
[[gnu::noipa]] void basestep_bench_step(void (*step)()) { step(); }

namespace {

// `n` steps with the camera's burst, each after its wait, on the wall clock
// with the counted host clock (`ns_per_read`) or on virtual time, for an
// instruction count of `basestep_bench_step`; prints the host reads a step
// and fails above `count_limit` reads of the host processor's count or
// `clock_limit` reads of the host clock a step: each is a time source the
// step may come to read too often, and a look may read the clock alone.
int steps_once(bool wall, int n, uint64_t ns_per_read, double count_limit, double clock_limit)
{
    static const camera_burst burst;
    const char *problem = nullptr;
    board::canfd_module_state *mod = camera_ready(problem);
    if (!mod) {
        std::fprintf(stderr, "basestep_bench: %s\n", problem);
        return 1;
    }
    void (*step)() = one_step;
    void (*wait)() = [] {};
    if (wall) {
        board::time_set_counted_host_clock(ns_per_read);
        board::time_set_wall_clock(true);
        step = wall_step;
        wait = wall_wait;
        for (int i = 0; i < 4; i++) {  // the count's rate measured
            wait();
            step();
        }
    }
    uint64_t clock = 0, count = 0, decoded = 0;
    for (int i = 0; i < n; i++) {
        for (const board::canfd_frame &f : burst.frames)
            board::canfd_module_inject(mod, 1, f);
        wait();
        const uint64_t clock0 = board::time_host_clock_reads(), count0 = board::time_host_count_reads();
        basestep_bench_step(step);
        clock += board::time_host_clock_reads() - clock0;
        count += board::time_host_count_reads() - count0;
        for (uint8_T s : CANPKCAN_RXsta)
            decoded += s;
    }
    std::printf("%d steps on %s: %.1f host clock reads, %.1f host count reads a step\n", n,
                wall ? "the wall clock" : "virtual time", double(clock) / n, double(count) / n);
    if (wall) {
        board::msr_write(board::msr_read() | board::MSR_EE);
        board::time_set_wall_clock(false);
        board::time_set_counted_host_clock(0);
    }
    bool over = false;
    if (double(count) / n > count_limit) {
        std::printf("FAILED: above %.0f reads of the host processor's count a step\n", count_limit);
        over = true;
    }
    if (double(clock) / n > clock_limit) {
        std::printf("FAILED: above %.0f reads of the host clock a step\n", clock_limit);
        over = true;
    }
    if (over)
        return 1;
    return decoded == uint64_t(n) * CAMERA_MESSAGES ? 0 : 1;
}

// A whole positive number (a step count, ns a read).
bool positive_arg(const char *text, uint64_t &value)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text || *end || v == 0 || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    value = v;
    return true;
}

// A check that ran no step, on virtual time by a typo, or on the host's own
// clocks (no count read counted) would pass whatever the step reads.
int steps_main(int argc, char **argv)
{
    uint64_t n = 20, ns = 100;
    double limit = 1e18, clock_limit = 1e18;
    // a limit: a number, 0 or more
    auto limit_arg = [](const char *text, double &value) {
        char *end = nullptr;
        value = std::strtod(text, &end);
        return value >= 0.0 && end != text && !*end;
    };
    const bool wall = argc > 2 && std::strcmp(argv[2], "wall") == 0;
    const bool ok = argc > 2 && argc <= 7 && (wall || std::strcmp(argv[2], "virtual") == 0) &&
                    (argc <= 3 || (positive_arg(argv[3], n) && n <= 1'000'000)) &&
                    (argc <= 4 || positive_arg(argv[4], ns)) &&
                    (argc <= 5 || limit_arg(argv[5], limit)) && (argc <= 6 || limit_arg(argv[6], clock_limit));
    if (!ok) {
        std::fprintf(stderr, "usage: basestep_bench --steps wall|virtual [N [NS [LIMIT [CLOCK_LIMIT]]]]\n"
                             "  N steps (20, at least 1), NS ns a read of the counted host clock (100, at least 1),\n"
                             "  LIMIT reads of the host processor's count a step, CLOCK_LIMIT reads of the host\n"
                             "  clock a step (numbers, 0 or more)\n");
        return 2;
    }
    return steps_once(wall, int(n), ns, limit, clock_limit);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--steps") == 0)
        return steps_main(argc, argv);
    return run_benchmarks(argc, argv);
}

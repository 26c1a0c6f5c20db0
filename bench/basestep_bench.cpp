// One whole 5 ms base step of the image: the decrementer interrupt, the
// kernel's dispatch of "Timer Task 1" and baseRateService with the generated
// model's output and update steps and host service 1 running a capture
// program of 1000 model outputs. The whole image is booted once, as the
// system tests do; each iteration moves the virtual time to the next
// decrementer interrupt and takes it. Reported per base step.
#include <benchmark/benchmark.h>

#include <cstring>

#include "app/image.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "model/Aurelia_M3.h"
#include "platform/board_devices.h"
#include "platform/cpu.h"
#include "platform/hostlink/command_client.h"
#include "platform/hostlink/hsvc_program_builder.h"
#include "platform/memory.h"
#include "start/startup.h"

namespace {

bool booted = false;

void pass()
{
    ymi_background_pass();
    board::cpu_idle(board::time_rate() / 1000);
}

bool boot_image()
{
    if (booted)
        return true;
    board::memory_init();
    board::memory_clear();
    board::cpu_reset();
    msg_echo_set(false);
    boot_firmware_fixture fw;
    fw.apply();
    board::board_devices_install();
    zk7310_go_startup();
    image_model_bind();
    ymi_main_startup();
    pass();
    booted = true;
    return true;
}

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
    auto answer = client.add_program(1, program, host + bytes, 3, pass);
    return answer && answer->code >= 0;
}

// One base step: the next decrementer interrupt, taken with interrupts on.
void base_steps(benchmark::State &state)
{
    const double before = *pYmi_TIMERA_TCnt;
    for (auto _ : state) {
        board::time_advance(board::next_event_tick() - board::tb_read());
        board::cpu_interrupt_point();
    }
    const double steps = *pYmi_TIMERA_TCnt - before;
    if (steps < static_cast<double>(state.iterations()))
        state.SkipWithError("a base step did not run");
    state.SetItemsProcessed(static_cast<int64_t>(steps));
}

void BM_BaseStepModelOnly(benchmark::State &state)
{
    boot_image();
    base_steps(state);
}
BENCHMARK(BM_BaseStepModelOnly);

void BM_BaseStepCapture1000(benchmark::State &state)
{
    boot_image();
    static bool attached = attach_capture(1000);
    if (!attached) {
        state.SkipWithError("capture program refused");
        return;
    }
    base_steps(state);
}
BENCHMARK(BM_BaseStepCapture1000);

}  // namespace

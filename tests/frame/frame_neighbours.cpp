/*
 * Replaces the frame's neighbours with functions that append a text to one shared trace and
 * otherwise do little, so a test can check which calls were made and in what order. The model
 * functions also drive the fake_model record, whose fields the frame reaches through the pointers
 * that SetUp puts into ymi_model. Messages are moved out of the board's buffer into a list that
 * grows until the next SetUp. A test calls power_up after SetUp, then run_for, which alternates
 * background passes with idle time and empties the message buffer as it goes.
 */
#include "frame_neighbours.h"

#include <algorithm>
#include <cstring>

#include "frame/fpexc.h"
#include "frame/heap.h"
#include "frame/intc.h"
#include "host/msg.h"
#include "platform/board_devices.h"
#include "platform/cpu.h"
#include "start/entry.h"
#include "start/runtime.h"
#include "start/startup.h"

std::vector<std::string> neighbour_trace;
fake_model_state fake_model;
namespace {
std::vector<frame_msg> frame_msgs;
}

// Moves whatever waits in the buffer to the end of frame_msgs and returns the whole list, so a
// repeated call loses nothing. The reference stays valid, but pointers to elements may not survive
// a later call that adds messages.
std::vector<frame_msg> &msgs()
{
    msg_buffer_entry *e = nullptr;
    while (msg_buffer_get_next_entry(&e) > 0) {
        const uint32_t h = e->header;
        // The text is copied with a bounded length, so a text that fills its array without a
        // terminating zero is still read correctly.
        frame_msgs.push_back({static_cast<int>(msg_header_class(h)), static_cast<int>(msg_header_dialog(h)),
                              static_cast<int>(msg_header_module(h)), static_cast<int>(e->msg_no.get()),
                              std::string(e->text, strnlen(e->text, sizeof e->text))});
        // Comes after the copy, because nothing may refer to the entry once it has been handed
        // back.
        msg_buffer_quit_next_entry();
    }
    return frame_msgs;
}

size_t neighbour_count(const std::string &name)
{
    return static_cast<size_t>(std::count(neighbour_trace.begin(), neighbour_trace.end(), name));
}

std::vector<int> msg_numbers(int module)
{
    std::vector<int> out;
    for (const frame_msg &m : msgs())
        if (m.module == module)
            out.push_back(m.number);
    return out;
}

// Returns the first match in arrival order, or null. The pointer leads into frame_msgs, so use it
// before the next call that reads messages.
const frame_msg *msg_find(int module, int number)
{
    for (const frame_msg &m : msgs())
        if (m.module == module && m.number == number)
            return &m;
    return nullptr;
}

bool msg_seen(int module, int number) { return msg_find(module, number) != nullptr; }

namespace {

void trace(const char *name) { neighbour_trace.emplace_back(name); }

// Throwing leaves the halted code and returns control to the test, which can catch the reason.
[[noreturn]] void throw_halt(const char *why) { throw board_halted_frame{why}; }

// The exit routine's host loop ends after its first pass in tests.
bool end_exit_loop() { return true; }

}  // namespace

// ---- the generated model ----
void Aurelia_M3_initialize()
{
    trace("Aurelia_M3_initialize");
    fake_model.ticks = 0;
    fake_model.modelTime = 0.0;
    fake_model.timePtr = &fake_model.modelTime;
    // Set before the hook runs, so on_initialize can still replace the error text. The source
    // field is not cleared, so a second initialise reports the same error.
    fake_model.errorStatus = fake_model.error_on_initialize;
    if (fake_model.on_initialize)
        fake_model.on_initialize();
}

void Aurelia_M3_output()
{
    trace("Aurelia_M3_output");
    if (fake_model.on_output)
        fake_model.on_output();
}

void Aurelia_M3_update()
{
    trace("Aurelia_M3_update");
    ++fake_model.ticks;
    // Computed from the step count rather than summed, so rounding errors do not build up: 200
    // steps give 1.0 s.
    fake_model.modelTime = static_cast<double>(fake_model.ticks) * 0.005;
}

void Aurelia_M3_terminate() { trace("Aurelia_M3_terminate"); }

// ---- CAN ----
int ZkCanBoard_updateAll()
{
    trace("ZkCanBoard_updateAll");
    return 0;
}
void backgroundFunction_21143421() { trace("backgroundFunction_21143421"); }
int zkmcr_init()
{
    trace("zkmcr_init");
    return 0;
}

// ---- data acquisition ----
int _ZkDaq_Init(void *daq, int services, int arg)
{
    // The arguments become part of the trace entry, for example "_ZkDaq_Init(obj,2,0)", so
    // neighbour_count needs that full text to find it.
    neighbour_trace.push_back("_ZkDaq_Init(" + std::string(daq ? "obj" : "null") + "," + std::to_string(services) +
                              "," + std::to_string(arg) + ")");
    return 0;
}
int _ZkDaq_Service(int a, int b, int index, ts_timestamp *time)
{
    neighbour_trace.push_back("_ZkDaq_Service(" + std::to_string(a) + "," + std::to_string(b) + "," +
                              std::to_string(index) + "," + (time ? "time" : "null") + ")");
    return 0;
}
int _ZkDaq_Background(void *daq)
{
    neighbour_trace.push_back(daq ? "_ZkDaq_Background(obj)" : "_ZkDaq_Background(null)");
    return 0;
}

// ---- test runtime ----
void hblib_zud_copy_and_handshake() { trace("hblib_zud_copy_and_handshake"); }
void zkqsx_init() { trace("zkqsx_init"); }
void zkqsx_set_current_time(double *t) { trace(t ? "zkqsx_set_current_time" : "zkqsx_set_current_time(null)"); }
void zkqsx_set_step_size(double) { trace("zkqsx_set_step_size"); }
int zkqsx_script_service_pre_computation()
{
    trace("zkqsx_script_service_pre_computation");
    return 0;
}
int zkqsx_script_service_post_computation()
{
    trace("zkqsx_script_service_post_computation");
    return 0;
}

// ---- flash ----
extern "C" {
volatile uint16_t ZKFlashGlobalExitFlag = 0;
volatile uint16_t ZKFlashStateMachineSafe = 0;
volatile uint16_t ZkFlRecInitDone = 0;
}
void zkflash_init(zkflash_handle *) { trace("zkflash_init"); }
void zkflash_error_handler() { trace("zkflash_error_handler"); }
void zkflash_exit()
{
    trace("zkflash_exit");
    throw flash_exit_called{};
}
int16_t zkflash_background_service()
{
    trace("zkflash_background_service");
    return 0;
}
void zkflash_vcm_register() { trace("zkflash_vcm_register"); }
void zkflrec_vcm_register() { trace("zkflrec_vcm_register"); }
void zknvdata_vcm_register() { trace("zknvdata_vcm_register"); }
int zkflrec_usb_background()
{
    trace("zkflrec_usb_background");
    return 0;
}
int zk_usb_flrec_msg_background()
{
    trace("zk_usb_flrec_msg_background");
    return 0;
}

// ---- slave-processor I/O ----
int zkbrcu_board_reset()
{
    trace("zkbrcu_board_reset");
    return 0;
}
void zkmcom_vcm_register() { trace("zkmcom_vcm_register"); }
void zkser_vcm_register() { trace("zkser_vcm_register"); }

// ---- the fixture ----

void FrameTest::SetUp()
{
    BoardTest::SetUp();
    neighbour_trace.clear();
    frame_msgs.clear();
    // Also drops the hooks, which may hold references to locals of a finished test.
    fake_model = fake_model_state{};
    ZKFlashGlobalExitFlag = 0;
    ZKFlashStateMachineSafe = 0;
    ZkFlRecInitDone = 0;
    ymi_frame_forget();
    zk7310_board_init_forget();
    msg_module_clear();
    msg_echo_set(false);
    heap_fail_nth_alloc(0);
    ppc_exception_state_reset();
    zk7310_links_reset();
    zk7310_halt_hook_set(throw_halt);
    zk7310_progress_hook_set(nullptr);
    zk7310_intc_reset_state();
    zk7310_stack_ctrl_overflow = 0;
    zk7310_exit_pass_hook_set(end_exit_loop);
    // Holds addresses inside fake_model, which stay valid because the record is assigned in place.
    // The time entry is the address of timePtr itself, so the value set later by the initialise
    // step is seen.
    ymi_model = {&fake_model.errorStatus, &fake_model.stopRequested, &fake_model.timePtr};
}

void FrameTest::TearDown()
{
    // The hooks are global, so they are removed here to keep them from acting in tests of other
    // fixtures.
    zk7310_halt_hook_set(nullptr);
    heap_fail_nth_alloc(0);
    zk7310_exit_pass_hook_set(nullptr);
}

// The firmware data is applied before the devices are installed and start-up runs, so a changed
// fixture has to be passed in here.
void FrameTest::power_up(boot_firmware_fixture fw)
{
    fw.apply();
    board::board_devices_install();
    zk7310_go_startup();
}

void FrameTest::run_for(double seconds)
{
    const uint64_t rate = board::time_rate();
    // Adding 0.5 rounds to the nearest tick instead of cutting off the fraction.
    const uint64_t total = static_cast<uint64_t>(seconds * static_cast<double>(rate) + 0.5);
    uint64_t elapsed = 0;
    while (elapsed < total) {
        const uint64_t before = board::tb_read();
        ymi_background_pass();
        msgs();  // the buffer holds 32: read as the host does, every pass
        const uint64_t left = total - elapsed;
        // Idles for 1 ms at most, less when little time is left. The pass may use time of its own,
        // so the total can be overshot slightly.
        board::cpu_idle(std::min<uint64_t>(rate / 1000, left));
        // If the time base went backwards, only the ticks since the restart count: before 1000 and
        // after 300 adds 300, not a huge wrapped difference.
        const uint64_t after = board::tb_read();
        // A restart sets the time base back to zero.
        elapsed += after >= before ? after - before : after;
    }
}

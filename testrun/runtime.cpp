// Start-up of the test runtime and its per-sample services.
#include "testrun/runtime.h"

#include <cctype>
#include <cstring>

#include "frame/appframe.h"
#include "frame/cfg.h"
#include "frame/intlock.h"
#include "frame/stdsvc.h"
#include "frame/timebase.h"
#include "platform/cpu.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/archives.h"
#include "testrun/overrun.h"
#include "testrun/pyport.h"
#include "testrun/python_init.h"
#include "testrun/sequence.h"
#include "testrun/sequence_commands.h"
#include "testrun/stdout.h"
#include "testrun/zkqsx_heap.h"
#include "testrun/vcm_entries.h"
#include "testrun/zud.h"

// Brings the test runtime up once and then serves the model's base rate and its start and stop
// transitions. zkqsx_init starts Python only when the model's ZUD file can be had; the pre and
// post services and the start and stop hooks test zkqsx_python_initialized and leave the
// interpreter alone without it. The pre and post services run the foreground work and mark their
// phase in zkqsx_current_channel. A start restores the shared interpreter state before it reports
// running, and a stop ends the running and the paused sequences.
int32_t zkqsx_initialized = 0;
int32_t zkqsx_step_size_ready = 0;
double *zkqsx_current_time = nullptr;
int32_t zkqsx_sim_state = 1;
int32_t zkqsx_current_channel = -1;
int32_t zkqsx_async_flag = 0;
int32_t zkqsx_num_applications = 1;
int32_t zkqsx_num_connected_applications_via_mp = 0;
int32_t vecu_disconnected = 0;
char local_applicationname[512] = {};
void *zkqsx_model_zud_file_buf = nullptr;
int32_t zkqsx_model_zud_file_size = 0;

namespace {

// APPNAME_RAW is the number of bytes read from the host's block and must stay a multiple of 4,
// because the copy swaps whole words. APPNAME_MAX matches the size of local_applicationname.
enum : size_t { APPNAME_MAX = 512, APPNAME_RAW = 256 };


}  // namespace

void zkqsx_set_async(int flag) { zkqsx_async_flag = flag; }
const char *zkqsx_set_debug_poll_info(const char *text) { return text; }
int zkqsx_add_c_extension_module(void (*init)(void)) { return zkqsx_python_add_c_extension_module(init); }
void zkqsx_deinit() {}
void zkqsx_deinit_srtk() {}
int zkqsx_vecu_disconnected() { return vecu_disconnected; }
const char *zkqsx_get_local_applicationname() { return local_applicationname; }

// Reduces the host's path to the lower-case file name without extension. On -1 the previous name
// stays in place, since local_applicationname is written only after the length check.
int zkqsx_set_local_applicationname(const void *raw)
{
    // Zeroed, and 3 bytes longer than the 256 copied below, so the string is terminated even when
    // the host's block is full.
    auto *scratch = static_cast<char *>(zkqsx_calloc(1, 259));
    if (!scratch) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "zkqsx_mp_set_applicationname: out of memory");
        return -1;
    }
    zkqsx_sleep(1.0);
    // The host writes the path as little-endian words into the big-endian block.
    const auto *src = static_cast<const unsigned char *>(raw);
    // Reverses each group of four: the bytes "dcba" in the block become "abcd" in scratch.
    for (size_t w = 0; w < APPNAME_RAW; w += 4)
        for (size_t b = 0; b < 4; ++b)
            scratch[w + b] = static_cast<char>(src[w + 3 - b]);
    const char *slash = std::strrchr(scratch, '\\');
    const char *name = slash ? slash + 1 : scratch;
    size_t len = std::strlen(name);
    if (len - 3 > APPNAME_MAX) {  // unsigned: shorter than 3 or longer than 515
        msg_warning_printf(MSG_SM_TESTRUN, 0, "zkqsx_mp_set_applicationname: size of '%s' is %i greater than %i", name,
                           static_cast<int>(len), static_cast<int>(APPNAME_MAX));
        zkqsx_free(scratch);
        return -1;
    }
    size_t i = 0;
    // The first dot ends the name, so "C:\Work\Engine.V2.ppc" gives "engine". The bound leaves
    // room for the terminator, and the unsigned char cast keeps characters above 127 valid for
    // tolower.
    for (; name[i] && name[i] != '.' && i < APPNAME_MAX - 1; ++i)
        local_applicationname[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    local_applicationname[i] = '\0';
    zkqsx_free(scratch);
    return 0;
}

void zkqsx_init()
{
    zkqsx_profiler_init();
    if (zkqsx_initialized) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "Sequira already initialized.");
        return;
    }
    zkqsx_python_setup_stdlib_bcg();
    // Loaded now, before the model runs, not when the host starts the interpreter.
    zkqsx_port_load_extensions();
    zkqsx_init_hostcommunication();
    hblib_simstate_register_hook(-1, 2, zkqsx_script_service_start);
    hblib_simstate_register_hook(0, 2, zkqsx_script_service_start);
    hblib_simstate_register_hook(1, 2, zkqsx_script_service_start);
    hblib_simstate_register_hook(-1, 0, zkqsx_script_service_stop);
    hblib_simstate_register_hook(2, 0, zkqsx_script_service_stop);
    hblib_simstate_register_hook(1, 0, zkqsx_script_service_stop);
    // The result is not used: a name that can't be read does not stop the start-up.
    zkqsx_set_local_applicationname(zk7310_cfg_section->__cfg_ppc_appl);
    if (hblib_zud_file_get(&zkqsx_model_zud_file_buf, &zkqsx_model_zud_file_size) != 0) {
        if (zk7310_cfg_section->__cfg_sel_flag.get() == 1)
            msg_warning_printf(MSG_SM_TESTRUN, 0,
                               " ZKQSX: ZUD file not available because application is running from flash.");
        else
            msg_warning_printf(MSG_SM_TESTRUN, 0, " ZKQSX: ZUD file not available !");
    } else {
        // The only place here that starts the interpreter; without the ZUD file this branch is
        // skipped.
        zkqsx_python_init();
        zkqsx_vcm_set_initialized();
    }
    // Set on both paths, so after a start without a ZUD file a second call is refused as well.
    zkqsx_initialized = 1;
}

// Only the first call counts. The flag is set before the value is tested, and every later call
// returns at once.
void zkqsx_set_step_size(double step)
{
    if (zkqsx_step_size_ready)
        return;
    zkqsx_step_size_ready = 1;
    if (step < 0) {
        msg_error_printf(MSG_SM_TESTRUN, 0, " Setting modelStepSize failed. ");
        return;
    }
    zkqsx_step_size = step;
}

// Keeps the pointer, not the time it points at, so the caller's variable must outlive the
// runtime's use of it. A null argument leaves the earlier pointer in force.
void zkqsx_set_current_time(double *current_time)
{
    if (!current_time) {
        msg_error_printf(MSG_SM_TESTRUN, 0, " Setting currentTime failed. ");
        return;
    }
    zkqsx_current_time = current_time;
}

int zkqsx_script_service_pre_computation()
{
    zkqsx_current_channel = 0;
    if (!zkqsx_python_initialized)
        return 0;
    zkqsx_set_debug_poll_info("scPreComputation start.");
    zkqsx_foreground_precomputation();
    zkqsx_set_debug_poll_info("scPreComputation stop.");
    zkqsx_current_channel = -1;
    return 0;
}

int zkqsx_script_service_post_computation()
{
    zkqsx_current_channel = 1;
    if (!zkqsx_python_initialized)
        return 0;
    zkqsx_set_debug_poll_info("scPostComputation start.");
    zkqsx_foreground_postcomputation();
    zkqsx_set_debug_poll_info("scPostComputation stop.");
    zkqsx_current_channel = -1;
    return 0;
}

void zkqsx_script_service_start()
{
    if (!zkqsx_python_initialized)
        return;
    zkqsx_num_connected_applications_via_mp = zkqsx_num_applications;
    // A model restart gives every sequence the interpreter as start-up left it.
    {
        // The restore runs under the main thread state, and the caller's own state is put back
        // right after it.
        PyThreadState *saved = PyThreadState_Swap(main_thread_state);
        zkqsx_shared_state_restore(true);
        PyThreadState_Swap(saved);
        // The shared state is fresh again, so no sequence counts as having changed it.
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            s->changed_shared = 0;
    }
    // Comes last, so the state reads as running only once the interpreter has been restored.
    zkqsx_sim_state = 0;
}

void zkqsx_script_service_stop()
{
    if (!zkqsx_python_initialized)
        return;
    zkqsx_sim_state = 1;
    // Stopped already: both stops release the generator objects at once.
    int32_t result = 0;
    // The command takes one sequence state at a time, hence one call for the running and one for
    // the paused.
    zkqsx_sequence_global_command(ZKQSX_GL_STOP, sesRunning, &result);
    zkqsx_sequence_global_command(ZKQSX_GL_STOP, sesPaused, &result);
}

void zkqsx_script_service_pause() { zkqsx_sim_state = 2; }
void zkqsx_script_service_continue() { zkqsx_sim_state = 0; }

bool zkqsx_waits_for_host()
{
    if (board::time_is_wall_clock())
        return false;
    // Both are asked: each counts this idle against its own peer.
    const bool transfer = zkqsx_rpc_receive_file_waits();
    // Kept in locals because `||` on the calls themselves would skip the second one whenever the
    // first is true.
    const bool reader = zkqsx_stdout_holds_time();
    return transfer || reader;
}

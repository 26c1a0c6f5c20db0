#include "app/image.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "flash/zkflash_cmd.h"
#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "kernel/rud.h"
#include "kernel/rud_packages.h"
#include "platform/board_devices.h"
#include "platform/canfd_frames.h"
#include "platform/canfd_module.h"
#include "platform/pkt_engine_model.h"
#include "platform/signal_hold.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/file_mapping.h"
#include "platform/host_stalls.h"
#include "platform/intc_model.h"
#include "platform/memory.h"
#include "platform/output_file.h"
#include "platform/std_streams.h"
#include "start/fault.h"
#include "start/halt.h"
#include "start/startup.h"

namespace {

// Passes after raising the power-down line before the supply is taken away
// even if the board never took the interrupt (external interrupts off).
constexpr unsigned POWER_DOWN_GRACE_PASSES = 1000;
// The supply's hold-up after the power-down line: it lasts while the flash
// finishes its work (a block erase and the pages queued behind it take tens
// of milliseconds), at most this long.
constexpr uint64_t POWER_HOLD_UP_MS = 500;

volatile std::sig_atomic_t stop_signal = 0;

// Code that never reaches an interrupt point (a native call that does not
// return) keeps the power-down interrupt from being taken: a signal still
// ends the image once it has had this much processor time after the signal,
// saying so. The board's thread's own time, on its CPU-time clock: a host
// that keeps it waiting for a processor (a shared core) or stopped (Ctrl-Z)
// gives it none, however long that lasts on the wall.
constexpr long POWER_DOWN_DEADLINE_MS = 1500;
timer_t power_down_deadline{};
bool deadline_made = false;
volatile std::sig_atomic_t deadline_armed = 0;
volatile uint64_t signal_at_ns = 0;  // the first signal, on the host's clock, for the final line

// A console nobody reads (a stalled pipe, a held terminal) blocks the
// image's writes, and a blocked thread has no processor time to end it by:
// from the signal on, a nudge this often ends every wait in a write (EINTR),
// the line lost, and the power-down goes on.
constexpr long POWER_DOWN_NUDGE_MS = 50;
timer_t power_down_nudge{};
bool nudge_made = false;
void nudged(int) {}

// Interrupt points reached since the signal came: with none the code never
// reaches one; with some the interrupts are locked out where it runs.
volatile std::sig_atomic_t points_since_signal = 0;

// The signal that asked for the power-down, as the messages name it (also
// from a handler: no allocation).
// A file the image maps that another program cut short (the flash file,
// the host memory) ends the image as a signal does, under this name, with
// status 1.
char file_lost_reason[4300] = "";
volatile std::sig_atomic_t file_lost = 0;

const char *stop_signal_name()
{
    if (file_lost)
        return file_lost_reason;
    return stop_signal == SIGTERM ? "SIGTERM" : stop_signal == SIGHUP ? "SIGHUP" : "SIGINT";
}

uint64_t monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// "12.3": ns in seconds with one decimal, into `to` (24 bytes); from a
// handler, where printf may not run.
const char *seconds_text(uint64_t ns, char *to)
{
    uint64_t tenths = (ns + 50'000'000u) / 100'000'000u;
    char digits[24];
    int n = 0;
    digits[n++] = char('0' + tenths % 10);
    digits[n++] = '.';
    tenths /= 10;
    do {
        digits[n++] = char('0' + tenths % 10);
        tenths /= 10;
    } while (tenths != 0);
    for (int i = 0; i < n; i++)
        to[i] = digits[n - 1 - i];
    to[n] = '\0';
    return to;
}

void deadline_passed(int)
{
    static const char prefix[] = "Aurelia_M3: ";
    static const char after[] = ": the processor did not take the power-down interrupt within 1.5 s of its own time (";
    static const char wall[] = " s on the host's clock since the signal): it runs ";
    static const char text[] = "code that reaches no interrupt point (a native call that does not return); ending, "
                               "the flash file as it stands\n";
    static const char locked_text[] = "code with the interrupts locked out (it passes interrupt points, none may take "
                                      "it); ending, the flash file as it stands\n";
    char waited[24];
    const char *name = stop_signal_name();
    const char *said = seconds_text(monotonic_ns() - signal_at_ns, waited);
    const char *why = points_since_signal != 0 ? locked_text : text;
    board::memory_release_name();  // the exit routines do not run from here
    for (const char *at : {prefix, name, after, said, wall, why}) {
        ssize_t ignored = write(STDOUT_FILENO, at, std::strlen(at));
        (void)ignored;
    }
    _exit(1);
}

struct image_state {
    bool final_time_mode = false;
    bool power_down_raised = false;
    unsigned passes_since_power_down = 0;
    uint64_t power_down_acks = 0;
    bool hold_up_started = false;
    board::device_bound hold_up_end{};  // device clock: a model restart meanwhile moves the time base
    uint64_t idle_ticks = 0;  // longest idle between two passes
} img;

// A signal handler may only set flags: the loop acts on it in its next pass,
// and so does every interrupt point (a pass may be long in coming).
// The 1.5 s are the running board's: a signal during the start (whose own
// long native steps, such as the interpreter's set-up, reach no interrupt
// point) is timed from the first background pass.
volatile std::sig_atomic_t board_running = 0;

void start_deadline()
{
    if (deadline_made && !deadline_armed) {
        deadline_armed = 1;
        itimerspec at{};
        at.it_value.tv_sec = POWER_DOWN_DEADLINE_MS / 1000;
        at.it_value.tv_nsec = POWER_DOWN_DEADLINE_MS % 1000 * 1'000'000;
        timer_settime(power_down_deadline, 0, &at, nullptr);
    }
}

// A second signal changes nothing: the power-down and its 1.5 s are the first's.
// The nudges start at once: the start's own writes may wait on the console too.
void on_signal(int sig)
{
    if (stop_signal == 0) {
        signal_at_ns = monotonic_ns();
        stop_signal = sig;
        if (nudge_made) {
            itimerspec every{};
            every.it_value.tv_nsec = every.it_interval.tv_nsec = POWER_DOWN_NUDGE_MS * 1'000'000;
            timer_settime(power_down_nudge, 0, &every, nullptr);
        }
    }
    board::cpu_request_attention();
    if (board_running)
        start_deadline();
}

// A file the image maps taken away under it ends the image as a signal
// does, `what` and `how` naming it (no allocation, no stdio: the fault
// handler calls it too).
void file_taken_away(const char *what, const char *how, const char *text)
{
    const size_t room = sizeof file_lost_reason - std::strlen(how) - 1;
    const size_t n = std::min(std::strlen(what), room);
    std::memcpy(file_lost_reason, what, n);
    std::memcpy(file_lost_reason + n, how, std::strlen(how) + 1);
    static const char head[] = "Aurelia_M3: the ";
    for (const auto &[at, size] : {std::pair{head, sizeof head - 1}, std::pair{what, n},
                                   std::pair{text, std::strlen(text)}}) {
        ssize_t ignored = write(STDOUT_FILENO, at, size);
        (void)ignored;
    }
    file_lost = 1;
    on_signal(SIGTERM);
}

void on_file_lost(const char *what)
{
    file_taken_away(what, " cut short",
                    " was cut short under the running image (another program truncated it): its contents past the "
                    "cut are gone and nothing more reaches it; powering down, then ending with status 1\n");
}

// A file the image shares (the flash file, the host memory) removed, or
// another file moved over its name: the board would go on with a file
// nobody can open again. Looked at every so many passes; a stat is cheap
// beside a pass.
constexpr unsigned MOVED_FILE_CHECK_PASSES = 64;

void check_files_in_place(bool now)
{
    static unsigned passes;
    if (file_lost || (!now && ++passes % MOVED_FILE_CHECK_PASSES != 0))
        return;
    if (const char *what = board::file_mapping_moved())
        file_taken_away(what, " moved away",
                        " was removed or replaced under the running image (its name now leads to no file or to "
                        "another one): what the board writes there reaches no later program; powering down, then "
                        "ending with status 1\n");
}

void say(const char *text)
{
    std::printf("Aurelia_M3: %s\n", text);
    std::fflush(stdout);
}

// The hold-up runs from the first moment of the end, whichever road came
// first; its end is taken once, a device wait's bound (a hold of the host,
// or time it charged the image without a look, is none of the supply's
// hold-up).
const board::device_bound &hold_up_from()
{
    if (!img.hold_up_started) {
        img.hold_up_started = true;
        img.hold_up_end = board::device_bound_after(POWER_HOLD_UP_MS / 1000.0);
    }
    return img.hold_up_end;
}

bool supply_may_go()
{
    return (zkflash_pages_queued() && !zkflash_busy()) || board::device_bound_passed(hold_up_from());
}

// Every road that ends the image once the board is up comes here last (the
// final time, a stop before it, the exit after a fatal error, a signal, the
// host's stop, the processor's halt): as in the supply's hold-up after a
// power failure, the flash writes what the recorder took (its open page and
// the pages queued) before the process ends, or the hold-up is over. After
// the power-down interrupt's own road (zkflash_exit) nothing is left and it
// returns at once. Whatever a fatal error cut short in the flash machine is
// taken up as it stands: the background loop that would finish it never
// runs again.
void power_down_flash()
{
    if (zkflash_pages_queued() && !zkflash_busy())
        return;
    hold_up_from();
    zkflash_exit_begin();
    while (!zkflash_exit_step() && !supply_may_go())
        board::cpu_idle(img.idle_ticks);
}

[[noreturn]] void supply_off()
{
    say("power down: the supply is switched off");
    board::board_exit(file_lost ? 1 : 0);
}

// The power-down line stands for the supply failing: raised once, then the
// board gets its chance to take the interrupt before the supply is gone.
// Interrupt points look too (`pass` false), but only passes count the grace.
void watch_power(bool pass)
{
    if (stop_signal != 0 && !img.power_down_raised) {
        std::printf("Aurelia_M3: %s: raising the power-down interrupt\n",
                    stop_signal_name());
        std::fflush(stdout);
        img.power_down_acks = board::intc_model_ack_count(ZK7310_LINE_POWER_DOWN);
        img.power_down_raised = true;
        hold_up_from();
        board::intc_raise(ZK7310_LINE_POWER_DOWN);
        return;
    }
    if (img.power_down_raised &&
        (board::intc_model_ack_count(ZK7310_LINE_POWER_DOWN) != img.power_down_acks ||
         (pass && ++img.passes_since_power_down >= POWER_DOWN_GRACE_PASSES)) &&
        supply_may_go())
        supply_off();
}

void power_attention()
{
    if (stop_signal != 0)
        points_since_signal = 1;
    watch_power(false);
}

// Test hook (AURELIA_M3_FAULT_TEST=task|background|locked|restart): once the
// model runs, a store to an address no memory lies behind, from a kernel task
// or from the background loop, so the fatal-exception path can be seen from
// outside; or (locked) the background loop spins through interrupt points
// with the interrupts locked out, so what a signal then says can be seen;
// or (restart) the task's store once the model runs again after a stop, so
// that a client can set the image up before it ends.
enum class fault_test { none, task, background, locked, restart } fault_test_mode = fault_test::none;
bool fault_test_stopped = false;  // restart: the model was seen out of RUN

volatile uintptr_t fault_address = 0x10;  // page zero: never mapped

__attribute__((noinline)) void fault_on_purpose()
{
    *reinterpret_cast<volatile uint32_t *>(fault_address) = 0xDEAD;
}

void fault_task(rud_tcb *) { fault_on_purpose(); }

void run_fault_test()
{
    if (fault_test_mode == fault_test::restart) {
        if (lastSimState != 2 && lastSimState >= 0)
            fault_test_stopped = true;
        if (!fault_test_stopped)
            return;
        fault_test_mode = fault_test::task;
    }
    if (fault_test_mode == fault_test::none || lastSimState != 2)
        return;
    const fault_test mode = fault_test_mode;
    fault_test_mode = fault_test::none;
    if (mode == fault_test::background)
        fault_on_purpose();
    if (mode == fault_test::locked) {
        say("fault test: the background loop spins with the interrupts locked out");
        board::msr_write(board::msr_read() & ~board::MSR_EE);
        for (;;)
            board::cpu_interrupt_point();
    }
    // A software-triggered service runs its task at once, as a task.
    const int s = rud_get_new_service();
    rud_tcb *t = rud_create_task(fault_task, 2, 1, nullptr, 1, 0);
    if (t == nullptr || rud_define_service(s, -1, nullptr, rud_softint_enable_fcn, rud_softint_disable_fcn, nullptr) != 1 ||
        rud_bind_interrupt(s, 0, t, 1, 0, nullptr, 0.0) != 0) {
        say("fault test: cannot set up the task");
        return;
    }
    rud_subint_enable(s, 0, -1);
    rud_trigger_interrupt(s, 0);
}

// Time the host did not run the image (other processes had its core) is no
// board time and no overrun: the board's time waited. Said in one short line
// while it happens, at ever longer gaps (a host busy for hours is no news
// every few seconds), and in all, with what it means, at the end.
constexpr uint64_t HOST_STALL_REPORT_FIRST_NS = 5'000'000'000u;
constexpr uint64_t HOST_STALL_REPORT_MOST_NS = 60'000'000'000u;
board::host_stalls stalls_said;
uint64_t stalls_said_at_ns = 0;
uint64_t stall_report_gap_ns = HOST_STALL_REPORT_FIRST_NS;

// Time charged to the image's thread in a step is not plainly the host's:
// a call of the step that ran that long looks the same.
std::string charged_text(uint64_t ns, uint64_t count)
{
    if (ns < 1'000'000u)
        return "";
    char text[256];
    std::snprintf(text, sizeof text,
                  "; %llu ms of it (%llu times) were charged to the image in a step without a look at the clock: a "
                  "hold of its processor by the host, or a call in the step that ran that long, counted as no overrun",
                  static_cast<unsigned long long>(ns / 1'000'000u), static_cast<unsigned long long>(count));
    return text;
}

void say_host_stalls()
{
    const board::host_stalls now = board::time_host_stalls();
    const uint64_t at = monotonic_ns();
    // A short stretch charged in a step is a time too: said once a whole ms has come.
    if (now.count == stalls_said.count || now.ns - stalls_said.ns < 1'000'000u ||
        at - stalls_said_at_ns < stall_report_gap_ns)
        return;
    const uint64_t charged_ms = (now.charged_ns - stalls_said.charged_ns) / 1'000'000u;
    char charged[64] = "";
    if (charged_ms)
        std::snprintf(charged, sizeof charged, ", %llu ms of it charged in a step",
                      static_cast<unsigned long long>(charged_ms));
    std::printf("Aurelia_M3: the host did not run the image for %llu ms (%llu times%s; %.1f s in all); the board's "
                "time waited\n",
                static_cast<unsigned long long>((now.ns - stalls_said.ns) / 1'000'000u),
                static_cast<unsigned long long>(now.count - stalls_said.count), charged, double(now.ns) / 1e9);
    stalls_said = now;
    stalls_said_at_ns = at;
    stall_report_gap_ns = std::min(2 * stall_report_gap_ns, HOST_STALL_REPORT_MOST_NS);
}

void say_host_stalls_in_all()
{
    const board::host_stalls all = board::time_host_stalls();
    if (all.count && all.ns >= 1'000'000u)
        std::printf("Aurelia_M3: in all the host did not run the image for %llu ms (%llu times); the board's time "
                    "waited%s\n",
                    static_cast<unsigned long long>(all.ns / 1'000'000u), static_cast<unsigned long long>(all.count),
                    charged_text(all.charged_ns, all.charged_count).c_str());
}

// A step that overran says what took its period: its own work (the time
// base counts nothing else) or the host, which held the image besides.
int32_t overruns_said = 0;
uint64_t late_work_said = 0;

void say_overrun_cause()
{
    const int32_t overruns = pYmi_TIMERA_OCnt ? *pYmi_TIMERA_OCnt : 0;
    const board::late_work l = board::time_late_work();
    if (overruns > overruns_said && l.count != late_work_said) {
        char unseen[96] = "";
        if (l.unseen_ns >= 100'000u)
            std::snprintf(unseen, sizeof unseen, " (%.1f ms of it charged without a look at the clock)",
                          double(l.unseen_ns) / 1e6);
        std::printf("Aurelia_M3: the overrun: the step's own work took %.1f ms of its %.1f ms period%s; the host held "
                    "the image %.1f ms besides (no board time)\n",
                    double(l.own_ns) / 1e6, double(l.period_ns) / 1e6, unseen, double(l.held_ns) / 1e6);
    }
    overruns_said = overruns;
    late_work_said = l.count;
}

// Between two background passes.
void idle_between_passes()
{
    if (!board_running) {
        board_running = 1;
        if (stop_signal != 0)
            start_deadline();
    }
    say_host_stalls();
    say_overrun_cause();
    run_fault_test();
    const bool final_pass = img.final_time_mode && lastSimState == 0;
    check_files_in_place(final_pass);
    watch_power(true);
    if (final_pass) {
        const bool reached = zkTFinal > 0.0 && currentTime != nullptr && *currentTime > zkTFinal;
        std::printf("Aurelia_M3: %s: Timer Task 1 ran %.0f times, model time %.3f s; ending\n",
                    reached ? "final time reached" : "simulation stopped before the final time",
                    pYmi_TIMERA_TCnt ? *pYmi_TIMERA_TCnt : 0.0, currentTime ? *currentTime : 0.0);
        board::board_exit(reached && !file_lost ? 0 : 1);
    }
    // On virtual time the board's time waits for a host tool the test runtime
    // waits for (it is not idle: host time passes instead).
    if (!board::time_is_wall_clock() && zkqsx_waits_for_host()) {
        usleep(1000);
        board::cpu_interrupt_point();
        return;
    }
    board::cpu_idle(img.idle_ticks);
}

// Once per pass of the exit routine's host-serving loop.
bool exit_pass()
{
    if (img.final_time_mode) {
        power_down_flash();
        return true;
    }
    if (stop_signal != 0) {
        std::printf("Aurelia_M3: %s: the exit routine stops serving the host; ending\n",
                    stop_signal_name());
        power_down_flash();
        return true;
    }
    board::cpu_idle(img.idle_ticks);
    if (!board::time_is_wall_clock())
        usleep(1000);  // nobody waits for virtual time here: serve the host at a human pace
    return false;
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: Aurelia_M3 [--fast] [--final-time SECONDS] [--host-memory NAME] [--flash FILE]\n"
                 "                  [--can-log FILE [--can-log-loop SECONDS]] [--can-out FILE]\n"
                 "  --fast             run on virtual time as fast as the machine allows\n"
                 "                     (default: real time on the wall clock)\n"
                 "  --final-time S     stop the simulation once the model time passes S seconds,\n"
                 "                     then end the image (status 0 when the time was reached)\n"
                 "  --host-memory NAME shared-memory name of the global memory for zkhost\n"
                 "                     (default: aurelia_m3_<process id>)\n"
                 "  --flash FILE       file that keeps the flash contents across runs; a new file\n"
                 "                     is a cleared flash (default: Aurelia_M3.flash beside the program)\n"
                 "  --can-log FILE     replay a candump log into the CAN FD module at its time stamps\n"
                 "                     (from the moment the channel starts receiving; with --fast as\n"
                 "                     fast as the machine allows); when it ends the bus is silent\n"
                 "  --can-log-loop S   play the log's first S seconds again and again, each pass\n"
                 "                     S seconds after the one before\n"
                 "  --can-out FILE     write the frames the image transmits as a candump log\n"
                 "SIGINT, SIGTERM or SIGHUP raise the power-down interrupt and end the image; if the\n"
                 "processor does not take it within 1.5 s of the image's own processor time (code that\n"
                 "never reaches an interrupt point), the image ends anyway with status 1, the flash\n"
                 "file as it stands.\n");
}

// The signals that end the image: held (blocked) from the program's first
// instruction until their handlers are in place. A held signal waits, even
// one whose inherited disposition is to be ignored (a background job of a
// script ignores SIGINT), and so does one that comes while the program
// starts itself again with its fixed layout (the hold goes over).
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// From the first instruction: a signal that comes while the board starts (its
// memory or flash file half made) is taken like any later one, and a console
// that went away before the first line (`| head -1`) is no reason to skip the
// power-down either: the image goes on without it, its writes failing.
void install_signal_handlers()
{
    std::signal(SIGPIPE, SIG_IGN);
    zk::file_limit_fails_writes();  // a host memory or flash file past `ulimit -f` is an error at start
    struct sigaction late{};
    late.sa_handler = deadline_passed;
    sigemptyset(&late.sa_mask);
    sigaction(SIGALRM, &late, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    // (this is the board's thread: the clock is its own)
    deadline_made = timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &power_down_deadline) == 0;
    struct sigaction nudge{};
    nudge.sa_handler = nudged;  // no SA_RESTART: its whole point
    sigemptyset(&nudge.sa_mask);
    sigaction(SIGRTMIN, &nudge, nullptr);
    ev.sigev_signo = SIGRTMIN;
    nudge_made = timer_create(CLOCK_MONOTONIC, &ev, &power_down_nudge) == 0;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A terminal that closes (SIGHUP) takes the console, not the board's
    // supply in order; under nohup it stays ignored and the image runs on.
    struct sigaction hangup{};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    // What came while they were held is taken now.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : STOP_SIGNALS)
        sigaddset(&held, sig);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace

void image_hold_stop_signals(int, char **, char **)
{
    zk::hold_signals_raw(STOP_SIGNALS);
}

bool image_parse_options(int argc, char **argv, image_options &opt, std::string &error)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--fast") {
            opt.fast = true;
        } else if (a == "--final-time" || a == "--host-memory" || a == "--flash" || a == "--can-log" ||
                   a == "--can-out" || a == "--can-log-loop") {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            const std::string v = argv[++i];
            // `--host-memory --fast` names no memory "--fast".
            if (v.rfind("--", 0) == 0) {
                error = a + " needs a value before the next option \"" + v + "\"";
                return false;
            }
            if (a == "--flash" || a == "--can-log" || a == "--can-out") {
                if (v.empty()) {
                    error = a + ": no file name";
                    return false;
                }
                (a == "--flash" ? opt.flash : a == "--can-log" ? opt.can_log : opt.can_out) = v;
                continue;
            }
            if (a == "--host-memory") {
                // "." and ".." are /dev/shm itself and its parent, no object.
                if (v.empty() || v.find('/') != std::string::npos || v == "." || v == "..") {
                    error = "--host-memory: \"" + v + "\" is no shared-memory name";
                    return false;
                }
                // zkhost's socket is named after it too.
                if (v.size() > board::PKT_ENGINE_HOST_MEMORY_MAX) {
                    error = "--host-memory: \"" + v + "\" is no shared-memory name (at most " +
                            std::to_string(board::PKT_ENGINE_HOST_MEMORY_MAX) + " characters)";
                    return false;
                }
                opt.host_memory = v;
                continue;
            }
            char *end = nullptr;
            errno = 0;
            const double t = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(t > 0.0) || (errno != 0 && t <= 1e9)) {
                error = a + ": \"" + v + "\" is no positive number of seconds";
                return false;
            }
            if (t > 1e9) {
                error = a == "--final-time" ? "--final-time: " + v + " s is above the largest final time, 1e9 s"
                                            : a + ": " + v + " s is above the longest loop, 1e9 s";
                return false;
            }
            if (a == "--can-log-loop") {
                if (t < board::CANFD_LOG_SHORTEST_LOOP) {
                    error = "--can-log-loop: " + v + " s is below the shortest loop, 0.001 s";
                    return false;
                }
                opt.can_log_loop = t;
                continue;
            }
            opt.final_time = t;
            opt.final_time_set = true;
        } else {
            error = "unknown option \"" + a + "\"";
            return false;
        }
    }
    if (opt.can_log_loop > 0.0 && opt.can_log.empty()) {
        error = "--can-log-loop needs --can-log FILE";
        return false;
    }
    return true;
}

void image_wait_pass()
{
    watch_power(true);
    board::cpu_idle(img.idle_ticks);
    if (stop_signal != 0 && img.power_down_raised && supply_may_go())
        supply_off();
}

namespace {

// The CAN FD module's bus: frames from the log, transmitted frames to the file.
// Both files are opened before the board starts, so a name that cannot be used
// ends the program with a clear error and nothing half started.
struct can_traffic {
    board::canfd_log_reader *log = nullptr;
    board::canfd_sink out;
} traffic;

void malformed_line(const char *path, unsigned line, const char *why)
{
    std::fprintf(stderr, "Aurelia_M3: --can-log: %s line %u skipped: %s\n", path, line, why);
}

// The flash's file: --flash, else Aurelia_M3.flash beside the program.
std::string flash_file_of(const image_options &opt)
{
    if (!opt.flash.empty())
        return opt.flash;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    const std::string prog = n > 0 ? std::string(exe) : std::string("Aurelia_M3");
    const size_t slash = prog.rfind('/');
    return (slash == std::string::npos ? std::string() : prog.substr(0, slash + 1)) + "Aurelia_M3.flash";
}

// The name a dangling symbolic link would make its file under (the name
// itself when it is no link).
std::string link_target(std::string p)
{
    for (int hops = 0; hops < 40; ++hops) {
        char to[4096];
        const ssize_t n = readlink(p.c_str(), to, sizeof to - 1);
        if (n <= 0)
            break;
        to[n] = '\0';
        const size_t slash = p.rfind('/');
        p = to[0] == '/' || slash == std::string::npos ? std::string(to) : p.substr(0, slash + 1) + to;
    }
    return p;
}

// Whether two names reach one file, by whatever road (another spelling, a
// hard or a symbolic link): the same inode; for names of files not made yet,
// the same name in the same directory once links are followed.
bool same_file(const std::string &a_name, const std::string &b_name)
{
    struct stat sa, sb;
    const bool has_a = stat(a_name.c_str(), &sa) == 0, has_b = stat(b_name.c_str(), &sb) == 0;
    if (has_a || has_b)
        return has_a && has_b && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    const std::string a = link_target(a_name), b = link_target(b_name);
    const auto split = [](const std::string &p) {
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos)
            return std::pair<std::string, std::string>(".", p);
        return std::pair<std::string, std::string>(slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1));
    };
    const auto [dir_a, name_a] = split(a);
    const auto [dir_b, name_b] = split(b);
    return name_a == name_b && stat(dir_a.c_str(), &sa) == 0 && stat(dir_b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A word as a shell needs it on a command line: as it stands when it holds
// nothing the shell would take, else in single quotes.
std::string shell_word(const std::string &w)
{
    if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.,:+=@%/") ==
                          std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void can_traffic_open(const image_options &opt)
{
    // Before anything is opened for writing: the output must not empty the
    // log it would replay, nor the flash it would overwrite.
    if (!opt.can_out.empty()) {
        const std::pair<const char *, std::string> kept[] = {{"--can-log", opt.can_log},
                                                             {"--flash", flash_file_of(opt)}};
        for (const auto &[option, path] : kept)
            if (!path.empty() && same_file(opt.can_out, path)) {
                std::fprintf(stderr, "Aurelia_M3: --can-out: %s is the file of %s; refused\n", opt.can_out.c_str(),
                             option);
                std::exit(2);
            }
    }
    const char *why = "";
    if (!opt.can_log.empty()) {
        traffic.log = board::canfd_log_open(opt.can_log.c_str(), malformed_line, &why);
        if (!traffic.log) {
            std::fprintf(stderr, "Aurelia_M3: --can-log: cannot read %s: %s\n", opt.can_log.c_str(), why);
            std::exit(2);
        }
        board::canfd_log_set_loop(traffic.log, opt.can_log_loop);
    }
    // Emptied only once nothing can refuse the run (can_traffic_begin).
    if (!opt.can_out.empty() && !board::canfd_sink_open(&traffic.out, opt.can_out.c_str(), &why, false)) {
        std::fprintf(stderr, "Aurelia_M3: --can-out: cannot write %s: %s\n", opt.can_out.c_str(), why);
        std::exit(2);
    }
}

void can_traffic_begin(const image_options &opt)
{
    if (traffic.out.file && !board::canfd_sink_empty(&traffic.out)) {
        std::fprintf(stderr, "Aurelia_M3: --can-out: cannot empty %s: %s\n", opt.can_out.c_str(),
                     std::strerror(errno));
        board::board_exit(2);
    }
}

void can_traffic_flush()
{
    if (traffic.out.lost != 0)
        std::fprintf(stderr, "Aurelia_M3: --can-out: %llu of %llu transmitted frames could not be written: %s\n",
                     static_cast<unsigned long long>(traffic.out.lost),
                     static_cast<unsigned long long>(traffic.out.lost + traffic.out.frames),
                     std::strerror(traffic.out.error));
    board::canfd_sink_close(&traffic.out);
}

// Hands the traffic to the first CAN FD module of the slot layout.
void can_traffic_attach(const boot_firmware_fixture &fw)
{
    if (!traffic.log && !traffic.out.file)
        return;
    const auto slots = fw.slots();
    for (unsigned i = 0; i < slots.size(); i++) {
        if (slots[i].cls != ZK7310_CLASS_IP || slots[i].type != 1)
            continue;
        board::canfd_module_state *m =
            board::canfd_module_at(zk7310_slot_module_address(zk7310_cfg_block()->__cfg_io_config, i));
        if (!m)
            continue;
        if (traffic.log)
            board::canfd_module_set_source(m, board::canfd_log_source(traffic.log));
        if (traffic.out.file) {
            board::canfd_module_set_sink(m, &traffic.out);
            board::board_atexit(can_traffic_flush);
        }
        std::printf("Aurelia_M3: CAN FD module in slot %u:%s%s%s\n", i, traffic.log ? " frames from the log" : "",
                    traffic.log && traffic.out.file ? "," : "",
                    traffic.out.file ? " transmitted frames to the output file" : "");
        return;
    }
    std::fprintf(stderr, "Aurelia_M3: --can-log/--can-out: the slot layout has no CAN FD module\n");
    board::board_exit(2);
}

}  // namespace

void image_run(const image_options &opt)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // messages appear as they are taken
    can_traffic_open(opt);
    std::string name = opt.host_memory;
    if (name.empty())
        name = "aurelia_m3_" + std::to_string(static_cast<long>(getpid()));
    // The name goes with the process, whichever way the image ends (also
    // when the board's memory cannot be set up after it was made).
    board::board_atexit(board::memory_release_name);
    if (!board::memory_init(name.c_str())) {
        std::fprintf(stderr, "Aurelia_M3: cannot set up the board's memory (host memory \"%s\")\n", name.c_str());
        std::exit(3);
    }
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    // In the build tree zkhost lies beside the image's folder and is on no
    // PATH: the line names it by its path, so it can be run as printed.
    std::string zkhost = "zkhost";
    if (n > 0) {
        std::string dir(exe);
        dir.erase(dir.find_last_of('/') + 1);
        const std::string beside = dir + "../pctools/zkhost";
        char real[4096];
        if (access(beside.c_str(), X_OK) == 0 && realpath(beside.c_str(), real) != nullptr)
            zkhost = shell_word(real);
    }
    std::printf("Aurelia_M3: host memory \"%s\" (%s --host-memory %s --image %s ...), %s\n", name.c_str(),
                zkhost.c_str(), shell_word(name).c_str(), shell_word(n > 0 ? exe : "Aurelia_M3").c_str(),
                opt.fast ? "virtual time" : "real time");

    // Power-up: the boot firmware leaves the configuration block, then the
    // board's devices come alive.
    board::cpu_reset();
    boot_firmware_fixture fw;
    fw.apply();
    board::board_devices_install(false);  // the flash comes from its file, below
    can_traffic_attach(fw);
    // The flash keeps its contents in a file between runs; a new file is a
    // board's flash as it leaves the factory.
    const std::string flash_file = flash_file_of(opt);
    std::string flash_error;
    bool flash_created = false;
    if (!board::flash_model_install(flash_file.c_str(), &flash_error, &flash_created)) {
        std::fprintf(stderr, "Aurelia_M3: --flash: %s\n", flash_error.c_str());
        board::board_exit(2);  // runs the exit routines so far: the host memory's name goes
    }
    std::printf("Aurelia_M3: flash contents in %s%s\n", flash_file.c_str(), flash_created ? " (new, cleared)" : "");
    can_traffic_begin(opt);
    board::time_set_wall_clock(!opt.fast);
    if (!opt.fast)
        board::board_atexit(say_host_stalls_in_all);
    // Between passes the processor idles at most 1 ms, so host commands are
    // served promptly between the 5 ms steps.
    img.idle_ticks = board::time_rate() / 1000;
    // The packet engine behind the host interface, the far side of fast data
    // acquisition: zkhost reaches it through a socket named after the host memory.
    board::pkt_engine_install(board::DAQ_BASE, board::time_rate() / 1000, false);
    board::pkt_engine_listen(name);
    img.final_time_mode = opt.final_time_set;

    // A fault of the image's own code ends in the board's fatal path.
    zk7310_fault_entries_install();
    board::file_mapping_on_lost(on_file_lost);
    board::cpu_set_attention_hook(power_attention);
    if (const char *f = std::getenv("AURELIA_M3_FAULT_TEST"))
        fault_test_mode = std::strcmp(f, "task") == 0 ? fault_test::task
                          : std::strcmp(f, "background") == 0 ? fault_test::background
                          : std::strcmp(f, "locked") == 0     ? fault_test::locked
                          : std::strcmp(f, "restart") == 0    ? fault_test::restart
                                                                : fault_test::none;

    if (opt.final_time_set)
        zkTFinal = opt.final_time;
    image_model_bind();
    ymi_idle_hook_set(idle_between_passes);
    zk7310_exit_pass_hook_set(exit_pass);
    zkflash_exit_pass_set(image_wait_pass);
    // A processor that stops for good (an over-temperature) is switched off
    // by a person, whose signal then ends it at once: its flash work first.
    zk7310_halt_hook_set([](const char *) { power_down_flash(); });
    zk_board_startup(ymi_main);
}

int image_main(int argc, char **argv)
{
    install_signal_handlers();
    // Before anything is opened: the host memory must not become "standard output".
    if (!zk::keep_standard_streams_open())
        return 2;
    image_options opt;
    std::string error;
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return zk::usage_status("Aurelia_M3");
        }
    if (!image_parse_options(argc, argv, opt, error)) {
        std::fprintf(stderr, "Aurelia_M3: %s\n\n", error.c_str());
        usage(stderr);
        return 2;
    }
    image_run(opt);
}

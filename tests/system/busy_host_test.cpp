// A real-time run beside a busy host: the time the host gives the image to
// other processes is not the model's overrun. A minute long; CTest runs it
// as an entry of its own (label "long"), beside the rest of this program.
#include <gtest/gtest.h>

#include "image_process.h"
#include "testrun_image.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace image_process;

// The first core this process may run on.
cpu_set_t first_core()
{
    cpu_set_t set, core;
    CPU_ZERO(&set);
    CPU_ZERO(&core);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) {
                CPU_SET(c, &core);
                break;
            }
    return core;
}

// Four busy processes per core this process may run on (taskset), not the
// machine's: the image runs on the same ones. They end with the object.
// With `one_core`: four on the first of those cores, each pinned there.
struct busy_processes {
    std::vector<pid_t> busy;
    cpu_set_t core = first_core();
    explicit busy_processes(bool one_core = false)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        for (int i = 0; i < 4 * (cores > 0 && !one_core ? cores : 1); i++) {
            const pid_t p = fork();
            if (p == 0) {
                if (one_core)
                    sched_setaffinity(0, sizeof core, &core);
                volatile unsigned long n = 0;
                for (;;)
                    n = n + 1;
            }
            busy.push_back(p);
        }
    }
    void pin(pid_t p) { sched_setaffinity(p, sizeof core, &core); }
    ~busy_processes()
    {
        for (pid_t p : busy) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
};

TEST(BusyHost, ARealTimeRunBesideFourBusyProcessesPerCoreKeepsTheModelRunning)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "under the emulator a step's own work may run past its period";
#endif
    std::optional<busy_processes> busy(std::in_place);
    const std::string name = unique_name("busy_host");
    const std::string log = "/tmp/" + name + ".txt";
    // The board's time waits while the host does not run the image: the
    // minute of model time takes longer on the wall clock. The camera's
    // traffic plays all the while, as users run it (each frame is a device
    // read of the step).
    // A flash file of its own: the rest of the program runs images beside it.
    const std::string flash = "/tmp/" + name + ".flash";
    const auto began = std::chrono::steady_clock::now();
    const int status =
        wait_for(start(AURELIA_M3_PATH,
                       {"--final-time", "60", "--host-memory", name, "--flash", flash, "--can-log", CAMERA_SAMPLE_LOG,
                        "--can-log-loop", "3"},
                       log),
                 600);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string out = read_file(log);
    unlink(log.c_str());
    unlink(flash.c_str());
    busy.reset();
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(contains(out, "final time reached")) << out;
    EXPECT_FALSE(contains(out, "Task Overrun")) << out;
    EXPECT_TRUE(contains(out, "the host did not run the image for ")) << out;
    // The report while it happens is one short line, and a host busy for
    // long does not fill the console with it (ever longer gaps, at most a
    // minute).
    std::istringstream lines(out);
    int reports = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Aurelia_M3: the host did not run the image for ", 0) == 0) {
            reports++;
            EXPECT_LE(line.size(), 160u) << line;
        }
    EXPECT_LE(reports, 2 + int(wall_s / 20)) << wall_s << " s\n" << out;
}

// The generation a data-set run said it stored last ("" where none).
std::string last_stored(const std::string &out)
{
    const size_t last = out.rfind("nv stored ");
    return last == std::string::npos ? "" : out.substr(last + 10, out.find('\n', last) - last - 10);
}

// The next start of a data-set run, briefly and on virtual time: the
// generation its sets hold as the run left them ("mixed" where they differ).
// The run's log and flash file go.
std::string next_start_generation(const std::string &name, const std::string &log, const std::string &flash)
{
    const int status = wait_for(
        start(NVCYCLE_IMAGE_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name, "--flash", flash}, log), 120);
    const std::string next = read_file(log);
    unlink(log.c_str());
    unlink(flash.c_str());
    EXPECT_EQ(status, 0) << next;
    const size_t at = next.find("nv start ");
    EXPECT_NE(at, std::string::npos) << next;
    return at == std::string::npos ? "" : next.substr(at + 9, next.find('\n', at) - at - 9);
}

// A data-set run of 8 s of board time (`core`: the one core the image
// takes), its surroundings up meanwhile; then every transfer completed,
// none read back other than stored, and the next start finds the last
// generation in every set.
template <class Surroundings>
void expect_every_transfer_stored(const char *what, const cpu_set_t *core = nullptr)
{
    const std::string name = unique_name(what);
    const std::string log = "/tmp/" + name + ".txt", flash = "/tmp/" + name + ".flash";
    std::string out;
    {
        const Surroundings around;
        const pid_t image = start(NVCYCLE_IMAGE_PATH, {"--final-time", "8", "--host-memory", name, "--flash", flash}, log);
        if (core)
            sched_setaffinity(image, sizeof *core, core);
        const int status = wait_for(image, 600);
        out = read_file(log);
        EXPECT_EQ(status, 0) << out;
    }
    EXPECT_TRUE(contains(out, "final time reached")) << out;
    EXPECT_FALSE(contains(out, "/551")) << out;
    EXPECT_FALSE(contains(out, "read back")) << out;
    const std::string stored = last_stored(out);
    ASSERT_NE(stored, "") << out;
    EXPECT_EQ(next_start_generation(name, log, flash), stored);
}

// Data sets saved without end (three of 65,535 bytes among them) while the
// recorder takes 20 values a step, beside the busy processes: every transfer
// completes (a device wait of the flash never fails because the host held
// the image or charged it time it did not use), and the next start finds
// the last generation stored in every set.
TEST(BusyHost, DataSetsSavedWithoutEndBesideFourBusyProcessesPerCoreAreAllStored)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "under the emulator a step's own work may run past its period";
#endif
    expect_every_transfer_stored<busy_processes>("busy_nv");
}

// A host whose kernel charges its own interrupt work to the thread it
// interrupts (interrupt time not accounted apart, as a guest's kernel
// charges its hypervisor's holds): a process on the image's core keeps
// thousands of timers that expire together every 10 ms, so that each expiry
// is one long timer interrupt, charged to the image whenever it lands while
// the image runs. It ends with the object.
struct timer_storm {
    pid_t pid;
    explicit timer_storm(const cpu_set_t &core)
    {
        pid = fork();
        if (pid != 0)
            return;
        sched_setaffinity(0, sizeof core, &core);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        const rlim_t n = std::min<rlim_t>(files.rlim_cur > 100 ? files.rlim_cur - 100 : 1, 19000);
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        const itimerspec every{{0, 10'000'000}, {at.tv_sec + 1, 0}};
        std::vector<int> timers;
        for (rlim_t i = 0; i < n; i++) {
            const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
            if (fd < 0 || timerfd_settime(fd, TFD_TIMER_ABSTIME, &every, nullptr) != 0)
                break;
            timers.push_back(fd);
        }
        if (timers.empty())
            _exit(0);
        // a timer is set for its next expiry when it is read
        for (uint64_t v;;) {
            while (read(timers[0], &v, sizeof v) != sizeof v) {
                const timespec nap{0, 500'000};
                nanosleep(&nap, nullptr);
            }
            for (int fd : timers)
                (void)!read(fd, &v, sizeof v);
        }
    }
    ~timer_storm()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A flash whose devices say a buffer program takes at most four times its
// typical 128 us (a driver's bound of 512 us), data sets saved without end
// while the host charges the image for its interrupts: the time charged
// without a look at the clock, before a device wait or in it, is no part
// of the wait, so every transfer completes (counted in, it had the first
// transfer of every run fail with 551) and the next start finds the last
// generation in every set.
TEST(BusyHost, DataSetsSavedOnATightFlashWhileTheHostChargesTheImageForItsInterruptsAreAllStored)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "under the emulator a step's own work may run past its period";
#endif
    struct storm_on_a_tight_flash {
        timer_storm storm{first_core()};
        storm_on_a_tight_flash() { setenv("NVCYCLE_BUFFER_MAX", "2", 1); }
        ~storm_on_a_tight_flash() { unsetenv("NVCYCLE_BUFFER_MAX"); }
    };
    const cpu_set_t core = first_core();
    expect_every_transfer_stored<storm_on_a_tight_flash>("busy_irq", &core);
}

// A power-down asked for while the host starves the image (its core shared
// with four busy processes, the image at the lowest priority) in the middle
// of its data-set cycles: the host's holds are none of the 1.5 s the
// processor has to take the interrupt, so the supply ends the image as
// ever (the recorder's pages written), and the sets are whole.
TEST(BusyHost, APowerDownOfAStarvedImageMidTransferEndsByTheSupply)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "under the emulator a step's own work may run past its period";
#endif
    const std::string name = unique_name("busy_pd");
    const std::string log = "/tmp/" + name + ".txt", flash = "/tmp/" + name + ".flash";
    std::string out;
    {
        busy_processes busy(true);
        const pid_t image = start(NVCYCLE_IMAGE_PATH, {"--host-memory", name, "--flash", flash}, log);
        busy.pin(image);
        EXPECT_TRUE(log_holds(log, "nv stored ", 600));
        setpriority(PRIO_PROCESS, id_t(image), 19);
        kill(image, SIGTERM);
        const int status = wait_for(image, 600);
        out = read_file(log);
        EXPECT_EQ(status, 0) << out;
    }
    EXPECT_TRUE(contains(out, "power down: the supply is switched off")) << out;
    EXPECT_FALSE(contains(out, "did not take the power-down interrupt")) << out;
    EXPECT_FALSE(contains(out, "/551")) << out;
    const std::string stored = last_stored(out);
    ASSERT_NE(stored, "") << out;
    // the cycle the power-down came in may have stored its generation too
    const std::string next = next_start_generation(name, log, flash);
    EXPECT_TRUE(next == stored || next == std::to_string(std::stoul(stored) + 1)) << "stored " << stored << ", " << next;
}

// A signal to an image stuck in a native call that never returns (the
// README's own example in a sequence's step), its core shared with four busy
// processes: the processor never takes the power-down interrupt, and the
// image ends once it has had 1.5 s of its own processor time after the
// signal, however little of the core the host gives it.
TEST(BusyHost, AnImageStuckInANativeCallEndsAfterOneAndAHalfSecondsOfItsOwnTimeOnASharedCore)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "under the emulator a step's own work may run past its period";
#endif
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("busy_native");
    const std::string body = dir.write("native.py", "import itertools, sys\n"
                                                    "def MainGenerator():\n"
                                                    "    sys.stderr.write('the native call comes\\n')\n"
                                                    "    sum(itertools.repeat(1))\n"
                                                    "    yield\n");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        busy_processes busy(true);
        running_image image("busy_native", {});
        busy.pin(image.pid);
        ASSERT_TRUE(loaded(image));
        std::string out;
        ASSERT_EQ(image.zkhost({"seq", "create", body}, out), 0) << out;
        ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out)}, out), 0) << out;
        ASSERT_TRUE(image.wait_for_output("the native call comes")) << read_file(image.log);
        const double at_signal = cpu_seconds(image.pid);
        kill(image.pid, sig);
        double in_all = 0.0;
        EXPECT_EQ(wait_for(image.pid, 60, &in_all), 1) << read_file(image.log);
        image.pid = 0;
        const std::string said = read_file(image.log);
        EXPECT_TRUE(says_power_down_not_taken(said, sig, "code that reaches no interrupt point")) << said;
        // 1.5 s of its own, give or take the kernel's tick and the time
        // between this look and the signal's arrival
        EXPECT_GE(in_all - at_signal, 1.4) << said;
        EXPECT_LE(in_all - at_signal, 2.0) << said;
    }
}

}  // namespace

// The programs in odd surroundings: standard streams closed, a console that
// goes away, an image killed and started again under a running tool.
#include <gtest/gtest.h>

#include "image_process.h"
#include "testrun_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace image_process;

// What a tool must leave as it was: the registry, the build check, and the
// image's own end through its power-down.
void expect_image_untouched(running_image &image)
{
    std::string out;
    EXPECT_EQ(image.zkhost({"versions"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "version registry: valid")) << out;
    EXPECT_EQ(image.zkhost({"state"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "simState: 2 (RUN)")) << out;
}

TEST(Surroundings, ToolsWithClosedStandardStreamsWriteNothingIntoTheImage)
{
    running_image image("closed");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const struct {
        std::vector<std::string> args;
        std::vector<int> closed;
    } runs[] = {
        {{"capture", "zkStepSize", "simState", "--count", "100"}, {1}},
        {{"state"}, {1}},
        {{"state"}, {1, 2}},
        {{"messages"}, {1}},
        {{"write", "no_such_variable", "1"}, {2}},
        {{"daq", "simState", "--count", "3"}, {1}},
        {{"state", "no_such_state"}, {1, 2}},
    };
    for (const auto &r : runs) {
        std::string out;
        image.zkhost(r.args, out, r.closed);
    }
    expect_image_untouched(image);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    EXPECT_TRUE(contains(read_file(image.log), "power down: the supply is switched off")) << read_file(image.log);
}

TEST(Surroundings, AnImageWithClosedStandardOutputKeepsItsHostMemory)
{
    const std::string name = unique_name("closed_image");
    const std::string log = "/tmp/" + name + ".txt";
    const pid_t pid = start(AURELIA_M3_PATH, {"--fast", "--host-memory", name}, log, {1});
    std::string out;
    bool up = false;
    for (int i = 0; i < 250 * LOADED_MACHINE && !up; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        up = run(ZKHOST_PATH, {"--host-memory", name, "messages"}, out) == 0 &&
             contains(out, "Simulation state: RUN");
    }
    EXPECT_TRUE(up) << out << read_file(log);
    EXPECT_EQ(run(ZKHOST_PATH, {"--host-memory", name, "versions"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "version registry: valid")) << out;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0) << read_file(log);
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "the exit routine removes the name";
    unlink(log.c_str());
}

// Status and whether it ended by itself, within a generous bound (a run
// still going then is killed and counts as not ended).
struct ending {
    bool ended = false;
    int status = 0;
    std::string said() const
    {
        if (!ended)
            return "still running";
        return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "status " + std::to_string(WEXITSTATUS(status));
    }
    bool exited(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Its end within `seconds` as an idle machine needs them, times the loaded
// machine's factor as every wait here.
ending end_of_run(pid_t pid, int seconds = 60)
{
    ending e;
    for (int i = 0; i < seconds * 100 * LOADED_MACHINE && !(e.ended = waitpid(pid, &e.status, WNOHANG) == pid); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!e.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return e;
}

// The image with its standard output into `out_fd` and its errors into `log`.
// Its stop signals are held from the fork on, as the image holds them from its
// first instruction: one sent before the exec, or while the loader still
// readies the program, waits for the image's handlers; unheld it would end
// the child, or be dropped where this process ignores it (a script's
// background job ignores SIGINT).
pid_t start_image_into(int out_fd, int reader_fd, const std::vector<std::string> &args, const std::string &log)
{
    // Held before the fork: the child exists (and can be signalled) before
    // its first line runs.
    sigset_t stop, was;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &was);
    const pid_t pid = fork();
    if (pid != 0)
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out_fd, 1);
        dup2(fd, 2);
        close(fd);
        close(out_fd);
        if (reader_fd >= 0)
            close(reader_fd);
        // The arguments outlive the pointers into them.
        std::vector<char *> argv = command_line(AURELIA_M3_PATH, args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// `Aurelia_M3 ... | grep -m1 'state: RUN'`, then Ctrl-C: the console is gone
// (here before the image's first instruction), the power-down and the exit
// routine are not.
TEST(Surroundings, AnImageWhoseConsoleWentAwayStillPowersDown)
{
    const std::string name = unique_name("console_gone");
    host_memory_names::all().add(name);
    const std::string log = "/tmp/" + name + ".txt";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = start_image_into(p[1], p[0], {"--fast", "--host-memory", name}, log);
    close(p[1]);
    close(p[0]);  // the reader goes at once
    std::string out;
    bool up = false;
    for (int i = 0; i < 250 * LOADED_MACHINE && !up && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        up = run(ZKHOST_PATH, {"--host-memory", name, "messages"}, out) == 0 && contains(out, "state: RUN");
    }
    ASSERT_TRUE(up) << out << read_file(log);
    kill(pid, SIGINT);
    const ending e = end_of_run(pid);
    EXPECT_TRUE(e.exited(0)) << e.said() << "\n" << read_file(log);
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "the exit routine removes the name";
    unlink(log.c_str());
}

// The image's console a pipe whose reader is there but reads no more (a
// stalled pipe, a held terminal), full: its writes wait for ever, and a
// waiting thread has no processor time to end it by. A signal still ends it,
// whether it waits in the start's first line or later: through the
// power-down, or, with the interrupts locked out, after its 1.5 s, the last
// line lost.
TEST(Surroundings, AnImageWhoseConsoleNobodyReadsStillEndsBySignal)
{
    const struct {
        const char *fault_test, *up;  // up: filled once the console said it ("": before the start)
        int status;
    } cases[] = {{"", "", 0}, {"", "Simulation state: RUN", 0}, {"locked", "fault test: the background loop spins", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault_test) + " filled at \"" + c.up + "\"");
        const std::string name = unique_name("console_full");
        host_memory_names::all().add(name);
        const std::string log = "/tmp/" + name + ".txt";
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Filled through a description of its own: the image's stays blocking.
        const int filler = open(("/proc/self/fd/" + std::to_string(p[1])).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        char chunk[4096] = {};
        const auto fill = [&] {
            while (write(filler, chunk, sizeof chunk) > 0) {
            }
        };
        if (!*c.up)
            fill();
        setenv("AURELIA_M3_FAULT_TEST", c.fault_test, 1);
        const pid_t pid = start_image_into(p[1], p[0], {"--fast", "--host-memory", name}, log);
        unsetenv("AURELIA_M3_FAULT_TEST");
        std::string said;
        for (int i = 0; i < 500 * LOADED_MACHINE && !contains(said, c.up); i++) {
            pollfd in{p[0], POLLIN, 0};
            if (poll(&in, 1, 20) == 1) {
                const ssize_t n = read(p[0], chunk, sizeof chunk);
                said.append(chunk, size_t(n > 0 ? n : 0));
            }
        }
        ASSERT_TRUE(contains(said, c.up)) << said << read_file(log);
        if (*c.up)
            fill();
        else  // until the image's first line waits
            for (int i = 0; i < 500 * LOADED_MACHINE && !contains(read_file("/proc/" + std::to_string(pid) + "/wchan"), "pipe_write"); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, SIGINT);
        const ending e = end_of_run(pid, 20);
        EXPECT_TRUE(e.exited(c.status)) << e.said() << "\n" << said << read_file(log);
        EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "/dev/shm/" << name << " left behind";
        close(filler);
        close(p[0]);
        close(p[1]);
        unlink(log.c_str());
    }
}

// A flash with records to read back, made at `path`: the recording test
// build powers itself down after a few steps.
static void record_a_flash(const std::string &path, const char *what)
{
    std::string out;
    setenv("FLREC_POWER_DOWN_AFTER", "20", 1);
    const int recording = run(FLREC_IMAGE_PATH, {"--fast", "--flash", path, "--host-memory", unique_name(what)}, out);
    unsetenv("FLREC_POWER_DOWN_AFTER");
    ASSERT_EQ(recording, 0) << out;
}

// A program run with its files limited to `limit` bytes (a disk that fills
// during the last buffers); its exit status, -1 when it did not exit.
static int run_on_a_small_disk(const char *program, const std::vector<std::string> &args, rlim_t limit,
                               std::string &out)
{
    const std::string log = "/tmp/" + unique_name("small_disk") + ".txt";
    const int status = wait_for(start(program, args, log, {}, limit));
    out = read_file(log);
    unlink(log.c_str());
    return status;
}

// Every file a tool writes: one whose last buffers found no room is gone, not
// left cut for a whole one, and no tool writes over the file it reads.
TEST(Surroundings, ToolsLeaveNoCutFileAndNeverWriteTheirInput)
{
    const std::string dir = "/tmp/" + unique_name("tool_files");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string out = dir + "/out", symbols = dir + "/image.symbols", bad = dir + "/bad.symbols",
                      big = dir + "/big.txt";
    {
        std::ofstream(symbols) << read_file(AURELIA_M3_PATH ".symbols");
        std::ofstream(bad) << "10000000 D simState\nnot-an-address D other\n";
        std::ofstream b(big);
        for (int i = 0; i < 20000; i++)
            b << i * 7919 % 100003 << "\n";
    }
    struct row {
        const char *program;
        std::vector<std::string> args;
        const char *says;
    };
    // A flash with records, and an image that runs on a CAN log: the
    // recorder's and the daq's output, and what a running image holds.
    const std::string recorded = dir + "/recorded.flash", can_log = dir + "/in.log";
    std::string said;
    ASSERT_NO_FATAL_FAILURE(record_a_flash(recorded, "files_rec"));
    std::ofstream(can_log) << "(0.0) can0 123#00\n(0.5) can0 124#01\n";
    const std::string can_log_text = read_file(can_log);
    running_image image("files", {"--fast", "--flash", dir + "/image.flash", "--can-log", can_log});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const auto zkhost = [&](std::vector<std::string> a) {
        a.insert(a.begin(), {"--host-memory", image.name, "--image", AURELIA_M3_PATH});
        return a;
    };
    // Past `ulimit -f` a write fails (EFBIG) as on a full disk, with no
    // SIGXFSZ ignored for them: each program ends by itself, says so and
    // leaves no cut file.
    const struct {
        row r;
        rlim_t limit;
    } small_disk[] = {
        {{CAMERA_TRAFFIC_PATH, {out}, "File too large"}, 4096},
#ifdef AURELIA_ZUD_PATH  // the description writer is built for the host only
        {{AURELIA_ZUD_PATH, {symbols, out}, "File too large"}, 4096},
#endif
        {{ZKCOMPRESS_PATH, {"pack", big, out}, "File too large"}, 4096},
        {{ZKHOST_PATH, {"recorder", recorded, "--out", out}, "File too large"}, 512},
        {{ZKHOST_PATH, zkhost({"daq", "simState", "--count", "200", "--out", out}), "File too large"}, 256},
    };
    for (const auto &d : small_disk) {
        const row &r = d.r;
        SCOPED_TRACE(std::string(r.program) + " " + r.args.front());
        EXPECT_EQ(run_on_a_small_disk(r.program, r.args, d.limit, said), std::string(r.program) == ZKHOST_PATH ? 4 : 1) << said;
        EXPECT_TRUE(contains(said, r.says)) << said;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "a cut file left";
    }
    // The image itself: its host memory or its new flash file past the
    // limit is an error at start, and neither is left behind.
    for (const rlim_t limit : {rlim_t{4096}, rlim_t{8} << 20}) {
        SCOPED_TRACE("the image under ulimit -f of " + std::to_string(limit) + " bytes");
        const std::string name = unique_name("small_disk_image");
        EXPECT_GT(run_on_a_small_disk(AURELIA_M3_PATH,
                                      {"--fast", "--final-time", "0.01", "--host-memory", name, "--flash", dir + "/small.flash"},
                                      limit, said),
                  0)
            << said;
        EXPECT_TRUE(contains(said, "File too large")) << said;
        EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "host memory left";
        EXPECT_NE(access((dir + "/small.flash").c_str(), F_OK), 0) << "a flash file left";
        EXPECT_NE(access((dir + "/small.flash.new").c_str(), F_OK), 0) << "a half-made flash file left";
    }
    const std::string before = read_file(symbols);
#ifdef AURELIA_ZUD_PATH
    const row refused[] = {
        {AURELIA_ZUD_PATH, {symbols, symbols}, "is the input itself; refused"},
        {AURELIA_ZUD_PATH, {bad, out}, ":2: no symbol address"},
    };
    for (const row &r : refused) {
        SCOPED_TRACE(r.args.back());
        std::string said;
        EXPECT_EQ(run(r.program, r.args, said), 2) << said;
        EXPECT_TRUE(contains(said, r.says)) << said;
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
#endif
    EXPECT_TRUE(read_file(symbols) == before) << "the input was written";
    // A file a running image holds (its flash, locked while it runs) is no
    // output: emptied under it, the board's mapped pages would be gone.
    const std::string held = dir + "/held.flash";
    std::ofstream(held) << "a running image's flash\n";
    const int lock = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const row taken[] = {
        {CAMERA_TRAFFIC_PATH, {held}, ""},
#ifdef AURELIA_ZUD_PATH  // the description writer is built for the host only
        {AURELIA_ZUD_PATH, {symbols, held}, ""},
#endif
        {ZKCOMPRESS_PATH, {"pack", big, held}, ""},
        {AURELIA_M3_PATH, {"--fast", "--final-time", "0.01", "--flash", dir + "/own.flash", "--can-out", held}, ""},
    };
    for (const row &r : taken) {
        SCOPED_TRACE(r.program);
        std::string said;
        EXPECT_NE(run(r.program, r.args, said), 0) << said;
        EXPECT_TRUE(contains(said, held + ": in use by a running image; refused")) << said;
        EXPECT_TRUE(read_file(held) == "a running image's flash\n") << "the held file was written";
    }
    close(lock);
    // What a running image holds by other locks: its host memory (emptied,
    // the image dies of SIGBUS) and the CAN log it reads. And a FIFO nobody
    // reads: refused at once, no tool waits in its open past Ctrl-C.
    const std::string memory = "/dev/shm/" + image.name, fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct stat memory_before{};
    ASSERT_EQ(stat(memory.c_str(), &memory_before), 0);
    for (const std::string &target : {memory, can_log, fifo}) {
        const row outputs[] = {
            {CAMERA_TRAFFIC_PATH, {target}, ""},
#ifdef AURELIA_ZUD_PATH
            {AURELIA_ZUD_PATH, {symbols, target}, ""},
#endif
            {ZKCOMPRESS_PATH, {"pack", big, target}, ""},
            {ZKHOST_PATH, {"recorder", recorded, "--out", target}, ""},
            {ZKHOST_PATH, zkhost({"daq", "simState", "--count", "3", "--out", target}), ""},
            {AURELIA_M3_PATH, {"--fast", "--final-time", "0.01", "--flash", dir + "/own.flash", "--can-out", target}, ""},
        };
        for (const row &r : outputs) {
            SCOPED_TRACE(std::string(r.program) + " writing " + target);
            EXPECT_NE(run(r.program, r.args, said), 0) << said;
            EXPECT_TRUE(contains(said, target)) << said;
            EXPECT_TRUE(contains(said, target == fifo ? "a FIFO without a reader" : "in use by a running image; refused"))
                << said;
        }
    }
    struct stat memory_after{};
    EXPECT_EQ(stat(memory.c_str(), &memory_after), 0);
    EXPECT_EQ(memory_after.st_size, memory_before.st_size) << "the image's host memory was emptied";
    EXPECT_TRUE(read_file(can_log) == can_log_text) << "the image's CAN log was written";
    expect_image_untouched(image);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    unlink(held.c_str());
    for (const std::string &f : {out, symbols, bad, big, recorded, can_log, fifo, dir + "/own.flash", dir + "/image.flash"})
        unlink(f.c_str());
    rmdir(dir.c_str());
}

// The name a new flash file is made under belongs to the image only while
// it makes it: whatever else stands there (a link to another file, a second
// name of one, a FIFO) is refused with the way out, and left as it is.
TEST(Surroundings, ANewFlashFileIsMadeInNoOtherFile)
{
    const std::string dir = "/tmp/" + unique_name("making");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flash = dir + "/Aurelia_M3.flash", making = flash + ".new", other = dir + "/other";
    for (const char *kind : {"symbolic link", "hard link", "fifo"}) {
        SCOPED_TRACE(kind);
        std::ofstream(other) << "someone else's data\n";
        const std::string k = kind;
        ASSERT_EQ(k == "symbolic link" ? symlink(other.c_str(), making.c_str())
                  : k == "hard link"   ? link(other.c_str(), making.c_str())
                                       : mkfifo(making.c_str(), 0600),
                  0);
        std::string out;
        EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.01", "--flash", flash}, out), 2) << out;
        EXPECT_TRUE(contains(out, making + ": not a file of its own; remove it")) << out;
        EXPECT_TRUE(read_file(other) == "someone else's data\n") << "the other file was written";
        struct stat st{};
        EXPECT_EQ(lstat(making.c_str(), &st), 0) << "left as it is";
        EXPECT_NE(access(flash.c_str(), F_OK), 0);
        // The way out, followed.
        unlink(making.c_str());
        EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.01", "--flash", flash}, out), 0) << out;
        unlink(flash.c_str());
    }
    unlink(other.c_str());
    rmdir(dir.c_str());
}

// A signal in the first milliseconds, the console a `| head -1`: the image
// ends cleanly (the signal may also come before it runs at all, and then it
// made nothing); a flash file it made is one the next start takes as it is,
// and no name is left in /dev/shm. The delays are inputs only: whatever the
// image had reached, the outcome must hold.
TEST(Surroundings, AnImageSignalledAsItStartsLeavesNothingHalfMade)
{
    const std::string dir = "/tmp/" + unique_name("early");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flash = dir + "/Aurelia_M3.flash", log = dir + "/log.txt";
    // As a script's background job (a CI run) starts it: SIGINT ignored,
    // sent at once, before the image's first instruction.
    struct sigint_ignored {
        struct sigaction was{};
        sigint_ignored()
        {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGINT, &ignore, &was);
        }
        ~sigint_ignored() { sigaction(SIGINT, &was, nullptr); }
    } ignored;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int ms = 0; ms <= 200; ms += 10) {
        const int sig = signals[ms / 10 % 3];
        SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(ms) + " ms");
        const std::string name = unique_name(("early" + std::to_string(ms)).c_str());
        host_memory_names::all().add(name);
        unlink(flash.c_str());
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const pid_t pid = start_image_into(p[1], p[0], {"--fast", "--host-memory", name, "--flash", flash}, log);
        close(p[1]);
        // head -1: one line, then the reader goes.
        std::thread head([fd = p[0]] {
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n') {
            }
            close(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(pid, sig);
        const ending e = end_of_run(pid);
        head.join();
        const bool made_flash = access(flash.c_str(), F_OK) == 0;
        EXPECT_TRUE(e.exited(0) || (e.ended && WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig && !made_flash))
            << e.said() << (made_flash ? ", flash file made" : "") << "\n" << read_file(log);
        EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "/dev/shm/" << name << " left behind";
        std::vector<std::string> left;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *f = readdir(d))
                if (f->d_name[0] != '.' && std::string(f->d_name) != "Aurelia_M3.flash" &&
                    std::string(f->d_name) != "log.txt")
                    left.push_back(f->d_name);
            closedir(d);
        }
        EXPECT_TRUE(left.empty()) << left.front() << " left beside the flash file";
        if (!made_flash)
            continue;
        std::string out;
        EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--flash", flash}, out), 0) << out;
        EXPECT_TRUE(contains(out, "Simulation Stop time reached")) << out;
        // The one warning of every start: the test runtime has no variable description yet.
        EXPECT_EQ(count(out, "WARNING"), count(out, "ZKQSX: ZUD file not available")) << out;
        EXPECT_FALSE(contains(out, "Please clear flash")) << out;
    }
    unlink(flash.c_str());
    unlink(log.c_str());
    rmdir(dir.c_str());
}

// Every program's output to a full disk (/dev/full): its standard output or
// the file it was given. The last buffer and the close count as writes: the
// command fails, never with status 0, and says why.
TEST(Surroundings, EveryOutputToAFullDiskFails)
{
    const std::string dir = "/tmp/" + unique_name("full");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flash = dir + "/f.flash", small = dir + "/small.txt", packed = dir + "/small.zkc";
    const std::string recorded = dir + "/recorded.flash";
    std::string out;
    ASSERT_NO_FATAL_FAILURE(record_a_flash(recorded, "full_rec"));
    {
        std::ofstream(small) << "a few bytes to pack\n";
    }
    ASSERT_EQ(run(ZKCOMPRESS_PATH, {"pack", small, packed}, out), 0) << out;
    running_image image("full", {"--fast", "--flash", flash});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::vector<std::string> tool = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
    const auto with_image = [&](std::vector<std::string> a) {
        a.insert(a.begin(), tool.begin(), tool.end());
        return a;
    };
    const struct {
        const char *program;
        std::vector<std::string> args;
        bool standard_output;  // else the file the command names
    } rows[] = {
        {ZKHOST_PATH, {"--help"}, true},
        {ZKHOST_PATH, with_image({"messages"}), true},
        {ZKHOST_PATH, with_image({"versions"}), true},
        {ZKHOST_PATH, with_image({"state"}), true},
        {ZKHOST_PATH, with_image({"capture", "simState", "--count", "2"}), true},
        {ZKHOST_PATH, with_image({"daq", "simState", "--count", "3"}), true},
        {ZKHOST_PATH, with_image({"daq", "simState", "--count", "3", "--out", "/dev/full"}), false},
        {ZKHOST_PATH, with_image({"calibrate", "Aurelia_M3_P:f64"}), true},
        {ZKHOST_PATH, {"recorder", recorded}, true},
        {ZKHOST_PATH, {"recorder", recorded, "--out", "/dev/full"}, false},
        {AURELIA_M3_PATH, {"--help"}, true},
        {ZKCOMPRESS_PATH, {"--help"}, true},
        {ZKCOMPRESS_PATH, {"pack", small, "/dev/full"}, false},
        {ZKCOMPRESS_PATH, {"unpack", packed, "/dev/full"}, false},
        {CAMERA_TRAFFIC_PATH, {"--help"}, true},
        {CAMERA_TRAFFIC_PATH, {"/dev/full"}, false},
    };
    const std::string log = dir + "/log.txt";
    for (const auto &r : rows) {
        std::string line = r.program;
        for (const std::string &a : r.args)
            line += " " + a;
        SCOPED_TRACE(line);
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int full = r.standard_output ? open("/dev/full", O_WRONLY) : fd;
            dup2(full, 1);
            dup2(fd, 2);
            std::vector<char *> argv = command_line(r.program, r.args);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const ending e = end_of_run(pid);
        const std::string said = read_file(log);
        EXPECT_TRUE(e.ended && WIFEXITED(e.status) && WEXITSTATUS(e.status) != 0) << e.said() << "\n" << said;
        EXPECT_TRUE(contains(said, "No space left on device")) << said;
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    for (const std::string &f : {flash, recorded, small, packed, log})
        unlink(f.c_str());
    rmdir(dir.c_str());
}

// A daq into a FIFO whose reader stops taking rows blocks in its write;
// Ctrl-C ends it there all the same, and the image's turn is free again.
TEST(Surroundings, CtrlCEndsADaqBlockedOnAReaderThatStalls)
{
    const std::string dir = "/tmp/" + unique_name("stalled");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/rows", log = dir + "/daq.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    running_image image("stalled", {"--fast", "--flash", dir + "/image.flash"});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // there, and never reading
    ASSERT_GE(reader, 0);
    const pid_t daq = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq", "simState",
                                          "--count", "10000000", "--out", fifo},
                            log);
    // Until the pipe is full: the daq then waits in its write.
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    int held = 0;
    for (int i = 0; i < 60 * 50 * LOADED_MACHINE && held < capacity; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(ioctl(reader, FIONREAD, &held), 0);
    }
    ASSERT_EQ(held, capacity) << read_file(log);
    kill(daq, SIGINT);
    EXPECT_NE(wait_for(daq), -1) << "still blocked\n" << read_file(log);
    close(reader);
    expect_image_untouched(image);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    for (const std::string &f : {fifo, log, dir + "/image.flash"})
        unlink(f.c_str());
    rmdir(dir.c_str());
}

// A hint a tool prints, followed as it stands, works: a daq waiting on a
// stopped model says how to start it without meeting its own turn, and a
// capture on one says so at its end.
TEST(Surroundings, TheHintsForAStoppedModelWorkWhenFollowed)
{
    running_image image("hints");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
    const std::string log = "/tmp/" + image.name + "_daq.txt";
    const pid_t daq = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq", "simState"},
                            log);
    ASSERT_TRUE(log_holds(log, "`zkhost state run` starts it", 60)) << read_file(log);
    if (contains(read_file(log), "Ctrl-C here first"))
        kill(daq, SIGINT);
    // A tool that still waited would hold `state run` for good: the bound is a verdict on that only.
    const pid_t run_it = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "state", "run"},
                               log + ".run");
    EXPECT_EQ(wait_for(run_it, 30), 0) << read_file(log + ".run") << read_file(log);
    EXPECT_TRUE(contains(read_file(log + ".run"), "simState: 2 (RUN)")) << read_file(log + ".run");
    kill(daq, SIGINT);
    EXPECT_NE(wait_for(daq), -1) << read_file(log);
    unlink(log.c_str());
    unlink((log + ".run").c_str());

    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
    EXPECT_EQ(image.zkhost({"capture", "simState", "--count", "3"}, out), 1) << out;
    EXPECT_TRUE(contains(out, "`zkhost state run` starts it")) << out;
    EXPECT_EQ(image.zkhost({"state", "run"}, out), 0) << out;
    EXPECT_EQ(image.zkhost({"capture", "simState", "--count", "3"}, out), 0) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// Neither a long sampling period nor a host that did not run the image for
// a while (here: the image stopped, less long than the daq takes for an image
// that has gone) is a silence: the period is the board's time, and the daq
// says nothing of missing data between two samples of it.
TEST(Surroundings, ADaqOfALongPeriodWaitsForItsSamplesQuietly)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "an emulator on a loaded machine cannot keep the base step";
#endif
    const struct {
        const char *period;
        bool held;  // the image stopped for longer than the period and the 2 s after which a silence is told
    } cases[] = {{"0x10", false}, {"0.5", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string("--period ") + k.period + (k.held ? ", the image held" : ""));
        running_image image("long_period", {});
        ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
        const std::string log = "/tmp/" + image.name + "_daq.txt";
        const pid_t daq = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq",
                                              "simState", "--period", k.period},
                                log);
        const auto rows_at_least = [&](size_t n) {
            for (int i = 0; i < 1500 * LOADED_MACHINE; ++i) {
                if (count(read_file(log), "\n") >= n)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        };
        // The header and a first row.
        ASSERT_TRUE(rows_at_least(2)) << read_file(log);
        const size_t rows = count(read_file(log), "\n");
        if (k.held) {
            kill(image.pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            kill(image.pid, SIGCONT);
            rows_at_least(rows + 2);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        }
        kill(daq, SIGINT);
        EXPECT_NE(wait_for(daq), -1) << read_file(log);
        if (k.held) {
            EXPECT_GE(count(read_file(log), "\n"), rows + 2) << read_file(log);
        }
        EXPECT_FALSE(contains(read_file(log), "no data for")) << read_file(log);
        unlink(log.c_str());
        EXPECT_EQ(image.end(), 0) << read_file(image.log);
    }
}

// Ctrl-C on a `seq list` whose image does not answer (stopped here, as a
// runtime held by a long import would be): the tool ends at once, says so
// and fails, rather than wait out its time and show "state unknown" with 0.
TEST(Surroundings, CtrlCEndsASeqListThatWaitsForItsAnswer)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    running_image image("seq_wait");
    ASSERT_TRUE(loaded(image));
    scratch_dir dir("seq_wait");
    const std::string seq = dir.write("idle.py", "def MainGenerator():\n    yield\n");
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << out;
    const std::string handle = handle_of(out);
    kill(image.pid, SIGSTOP);
    const std::string log = dir.path + "/list.txt";
    dir.files.push_back(log);
    const pid_t list = start(ZKHOST_PATH, {"--host-memory", image.name, "seq", "list"}, log);
    const bool waited = log_holds(log, "still waiting", 60);
    kill(list, SIGINT);
    // Its own time is 60 s: ending within a third of that is ending on the signal.
    const int status = wait_for(list, 20);
    kill(image.pid, SIGCONT);
    ASSERT_TRUE(waited) << read_file(log);
    EXPECT_EQ(status, 4) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "interrupted")) << read_file(log);
    EXPECT_FALSE(contains(read_file(log), "state unknown")) << read_file(log);
    // The next one works (the answer it left is dropped first).
    EXPECT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_TRUE(contains(out, handle + "  ")) << out;
    EXPECT_FALSE(contains(out, "state unknown")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A tool that comes while the image is still starting (its host memory is
// there, its model's initialisation is not done) waits for it instead of
// finding no test runtime, data acquisition or build to check against.
TEST(Surroundings, AToolThatComesEarlyWaitsForTheImageToStart)
{
    std::vector<std::vector<std::string>> commands = {
        {"state"}, {"daq", "simState", "--count", "1"}, {"calibrate", "simState"}};
#ifdef ZK_HAVE_TESTRUN
    commands.push_back({"seq", "load"});
#endif
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        const std::string name = unique_name("early_tool");
        const std::string log = "/tmp/" + name + ".txt";
        // Real time: its start takes a second of the wall clock.
        const pid_t pid = start(AURELIA_M3_PATH, {"--host-memory", name}, log);
        // There and sized (made, then given its size): a tool that came
        // between would find no image yet, as the README says.
        bool there = false;
        struct stat st{};
        for (int i = 0; i < 6000 * LOADED_MACHINE &&
                        !(there = stat(("/dev/shm/" + name).c_str(), &st) == 0 && st.st_size > 0);
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(there) << read_file(log);
        // Held there (a busy host, an emulator): the tool comes long before
        // the image has published anything, its build's identity too.
        kill(pid, SIGSTOP);
        std::vector<std::string> args = {"--host-memory", name, "--image", AURELIA_M3_PATH};
        args.insert(args.end(), command.begin(), command.end());
        const std::string tool_log = "/tmp/" + name + "_tool.txt";
        const pid_t tool = start(ZKHOST_PATH, args, tool_log);
        // Let go once the tool has the image's memory mapped: it came while
        // the image was held, however slow its own start (a wall wait let a
        // slow tool come after the image had started, and check nothing).
        const std::string maps = "/proc/" + std::to_string(tool) + "/maps";
        bool came = false;
        for (int i = 0; i < 6000 * LOADED_MACHINE && !(came = contains(read_file(maps), "/dev/shm/" + name)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(pid, SIGCONT);
        EXPECT_TRUE(came) << read_file(tool_log);
        EXPECT_EQ(wait_for(tool), 0) << read_file(tool_log);
        kill(pid, SIGTERM);
        EXPECT_EQ(wait_for(pid), 0) << read_file(log);
        unlink(log.c_str());
        unlink(tool_log.c_str());
    }
}

// A program's standard output and error apart; its exit status.
int run_apart(const char *program, const std::vector<std::string> &args, std::string &out, std::string &err)
{
    const std::string base = "/tmp/" + unique_name("apart");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv = command_line(program, args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int status = wait_for(pid);
    out = read_file(base + ".out");
    err = read_file(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return status;
}

// Asked for, the usage is no error: every program prints it on standard
// output with status 0, and nothing on standard error.
TEST(Surroundings, EveryProgramAnswersHelpOnStandardOutput)
{
    for (const char *program : {ZKHOST_PATH, AURELIA_M3_PATH, ZKCOMPRESS_PATH, CAMERA_TRAFFIC_PATH}) {
        SCOPED_TRACE(program);
        for (const char *help : {"--help", "-h"}) {
            std::string out, err;
            EXPECT_EQ(run_apart(program, {help}, out, err), 0) << out << err;
            EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
            EXPECT_EQ(err, "");
        }
    }
}

// A refusal is a failure: its reason goes to standard error, as every
// command's does.
TEST(Surroundings, ARefusedSequenceCommandSaysWhyOnStandardError)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    running_image image("seq_refusal");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    scratch_dir dir("seq_refusal");
    const std::string seq = dir.write("idle.py", "def MainGenerator():\n    yield\n");
    const std::vector<std::string> tool = {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq"};
    const auto with = [&](std::vector<std::string> a) {
        a.insert(a.begin(), tool.begin(), tool.end());
        return a;
    };
    std::string out, err;
    EXPECT_EQ(run_apart(ZKHOST_PATH, with({"create", seq}), out, err), 4) << out << err;
    EXPECT_TRUE(contains(err, "create: refused (-8204): the interpreter is not started, run `seq load` first"))
        << err;
    EXPECT_FALSE(contains(out, "refused")) << out;
    // The hint, followed.
    ASSERT_EQ(run_apart(ZKHOST_PATH, with({"load"}), out, err), 0) << out << err;
    EXPECT_EQ(run_apart(ZKHOST_PATH, with({"create", seq}), out, err), 0) << out << err;
    EXPECT_EQ(run_apart(ZKHOST_PATH, with({"load"}), out, err), 4) << out << err;
    EXPECT_TRUE(contains(err, "load: refused (")) << err;
    EXPECT_FALSE(contains(out, "refused")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A tool waiting for the turn of a stopped one (Ctrl-Z) says how to end
// that one: the commands it names, run as they stand, end it, and the
// waiting tool goes on.
TEST(Surroundings, TheHintToEndAStoppedToolWorksWhenFollowed)
{
    running_image image("stopped_tool");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string daq_log = "/tmp/" + image.name + "_daq.txt", state_log = "/tmp/" + image.name + "_state.txt";
    const std::vector<std::string> tool = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
    std::vector<std::string> daq_args = tool, state_args = tool;
    daq_args.insert(daq_args.end(), {"daq", "simState"});
    state_args.push_back("state");
    const pid_t daq = start(ZKHOST_PATH, daq_args, daq_log);
    ASSERT_TRUE(log_holds(daq_log, "\n", 30)) << read_file(daq_log);
    kill(daq, SIGSTOP);
    const pid_t state = start(ZKHOST_PATH, state_args, state_log);
    ASSERT_TRUE(log_holds(state_log, " ends it", 30)) << read_file(state_log);
    // The hint: "... `kill -CONT P` lets it go on, `COMMANDS` ends it".
    const std::string said = read_file(state_log);
    const size_t end = said.rfind("` ends it"), begin = said.rfind('`', end - 1);
    ASSERT_NE(begin, std::string::npos) << said;
    const std::string commands = said.substr(begin + 1, end - begin - 1);
    EXPECT_EQ(std::system(commands.c_str()), 0) << commands;
    // A waiting tool still waiting then waits for good: the bound judges that only.
    EXPECT_EQ(wait_for(state, 30), 0) << read_file(state_log);
    EXPECT_TRUE(contains(read_file(state_log), "simState: 2 (RUN)")) << read_file(state_log);
    kill(daq, SIGCONT);
    kill(daq, SIGKILL);
    waitpid(daq, nullptr, 0);
    unlink(daq_log.c_str());
    unlink(state_log.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A tool waiting for another's turn and ended by Ctrl-C did not do what was
// asked (status 4, as every interrupted wait), and takes nothing with it:
// once the turn is free the same command is served whole.
TEST(Surroundings, ATurnWaitEndedByCtrlCFailsAndTheSameCommandWorksAfterIt)
{
    running_image image("turn_wait");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string holder_log = "/tmp/" + image.name + "_daq.txt", log = "/tmp/" + image.name + "_wait.txt";
    const std::vector<std::string> tool = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
    std::vector<std::string> holder_args = tool;
    holder_args.insert(holder_args.end(), {"daq", "simState"});
    const pid_t holder = start(ZKHOST_PATH, holder_args, holder_log);
    ASSERT_TRUE(log_holds(holder_log, "\n", 30)) << read_file(holder_log);
    std::vector<std::vector<std::string>> commands = {{"write", "Aurelia_M3_P:f64", "0.25"},
                                                      {"calibrate", "Aurelia_M3_P:f64"},
                                                      {"capture", "simState", "--count", "2"},
                                                      {"state"}};
    for (const auto &command : commands) {
        std::vector<std::string> args = tool;
        args.insert(args.end(), command.begin(), command.end());
        unlink(log.c_str());  // the last command's words are not this one's
        const pid_t waiting = start(ZKHOST_PATH, args, log);
        ASSERT_TRUE(log_holds(log, "waiting while another zkhost", 30)) << command[0] << ": " << read_file(log);
        kill(waiting, SIGINT);
        EXPECT_EQ(wait_for(waiting), 4) << command[0] << ": " << read_file(log);
        EXPECT_TRUE(contains(read_file(log), "zkhost: interrupted while waiting")) << read_file(log);
    }
    std::string out;
#ifdef ZK_HAVE_TESTRUN
    // seq takes turns on the runtime's pipes only: it is served beside the daq.
    EXPECT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "load: done")) << out;
    EXPECT_FALSE(contains(out, "waiting while another zkhost")) << out;
#endif
    kill(holder, SIGINT);
    EXPECT_EQ(wait_for(holder), 0) << read_file(holder_log);
    for (const auto &command : commands)
        EXPECT_EQ(image.zkhost(command, out), 0) << command[0] << ": " << out;
    unlink(holder_log.c_str());
    unlink(log.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A terminal that closes hangs its programs up (SIGHUP): the image powers
// down as on Ctrl-C. One started with SIGHUP ignored (nohup) runs on.
TEST(Surroundings, AnImageWhoseTerminalClosedPowersDown)
{
    {
        running_image image("hangup");
        ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
        kill(image.pid, SIGHUP);
        EXPECT_EQ(wait_for(image.pid), 0) << read_file(image.log);
        image.pid = 0;
        EXPECT_TRUE(contains(read_file(image.log), "power down: the supply is switched off")) << read_file(image.log);
        EXPECT_NE(access(("/dev/shm/" + image.name).c_str(), F_OK), 0) << "the exit routine removes the name";
    }
    struct sigaction was{}, ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &was);
    running_image image("nohup");
    sigaction(SIGHUP, &was, nullptr);
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    kill(image.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_image_untouched(image);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// After SIGKILL the image's name stays, but nobody answers there: a tool
// says so at once rather than show old messages or wait for a reply.
TEST(Surroundings, AToolSaysAtOnceThatNoImageRunsOnTheName)
{
    running_image image("dead");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    kill(image.pid, SIGKILL);
    waitpid(image.pid, nullptr, 0);
    const std::vector<std::string> commands[] = {
        {"messages"}, {"versions"}, {"state"}, {"state", "stop"}, {"capture", "simState", "--count", "5"},
        {"daq", "simState", "--count", "5"},
    };
    for (const auto &args : commands) {
        std::string out;
        EXPECT_NE(image.zkhost(args, out), 0) << out;
        EXPECT_TRUE(contains(out, "no image runs on host memory \"" + image.name + "\"")) << args[0] << "\n" << out;
    }
}

// Until the image runs its model (after a start, the log may still be the
// last run's).
bool model_runs(const running_image &image)
{
    std::string out;
    for (int i = 0; i < 100 * LOADED_MACHINE; i++) {
        if (image.zkhost({"state"}, out) == 0 && contains(out, "simState: 2 (RUN)"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The last lines of a tool's output (a daq on virtual time writes megabytes).
std::string end_of(const std::string &log)
{
    const std::string all = read_file(log);
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Until the tool watches its image (zkhost's one thread besides the main
// one starts once it has reached a running image; a native tool, the
// emulator has threads of its own): from then on the image's end is the
// session's, whenever it comes. False when the tool ended first.
bool watches_its_image(pid_t tool)
{
    const std::string status = "/proc/" + std::to_string(tool) + "/status";
    for (int i = 0; i < 6000 * LOADED_MACHINE; i++) {
        const std::string said = read_file(status);
        if (said.empty() || contains(said, "State:\tZ"))
            return false;
        if (!contains(said, "Threads:\t1\n"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A tool whose image is killed and started again under the same name (at
// several moments of its run) ends with the reason, never by a signal, and
// never works on with the new image's memory.
TEST(Surroundings, ASessionEndsWithTheReasonWhenItsImageIsStartedAgain)
{
    const struct {
        std::vector<std::string> tool;
        bool real_time;        // else virtual time, where a daq's rows come at once
        int kill_after_ms;     // after its first rows (real time: after its session's start)
        bool queued_capture;   // a capture waits for its turn behind the tool
    } rows[] = {
        {{"daq", "simState"}, false, 0, false},
        {{"daq", "simState", "zkStepSize"}, false, 300, false},
        {{"daq", "simState"}, false, 1500, false},
        {{"capture", "simState", "--count", "3000"}, true, 1500, false},
        {{"capture", "simState", "--count", "3000"}, true, 3000, false},
        {{"daq", "simState"}, false, 0, true},
    };
    for (const auto &r : rows) {
#ifdef ZK_EMULATOR
        if (r.real_time)
            continue;  // a step's own work may run past its period under the emulator
#endif
        SCOPED_TRACE(r.tool[0] + " killed " + std::to_string(r.kill_after_ms) + " ms after " +
                     (r.real_time ? "its session's start" : "its first rows") +
                     (r.queued_capture ? ", a capture queued behind it" : ""));
        const std::string flash = "/tmp/" + unique_name("restarted") + ".flash";
        std::vector<std::string> options = {"--flash", flash};
        if (!r.real_time)
            options.push_back("--fast");
        running_image image("restarted", options);
        ASSERT_TRUE(model_runs(image)) << read_file(image.log);
        const std::vector<std::string> args = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
        const auto tool_run = [&](const std::vector<std::string> &tool, const std::string &log) {
            std::vector<std::string> a = args;
            a.insert(a.end(), tool.begin(), tool.end());
            return start(ZKHOST_PATH, a, log);
        };
        const std::string log = image.log + ".tool", queued_log = image.log + ".queued";
        const pid_t tool = tool_run(r.tool, log);
        if (!r.real_time) {
            ASSERT_TRUE(log_holds(log, ",2", 20)) << end_of(log);
        } else {
            // Timed from its session's start, not its process's: a tool slow
            // to start would come after the kill, to the new image (and work
            // there to the end) or to the dead one's name (no session to end).
            ASSERT_TRUE(watches_its_image(tool)) << end_of(log);
        }
        pid_t queued = -1;
        if (r.queued_capture) {
            queued = tool_run({"capture", "simState", "--count", "10"}, queued_log);
            EXPECT_TRUE(log_holds(queued_log, "works with this image", 20)) << end_of(queued_log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(r.kill_after_ms));
        image.restart(SIGKILL);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 * LOADED_MACHINE && !(ended = waitpid(tool, &status, WNOHANG) == tool); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) {
            kill(tool, SIGKILL);
            waitpid(tool, &status, 0);
        }
        EXPECT_TRUE(ended) << "the tool still ran " << 10 * LOADED_MACHINE << " s after its image was killed\n" << end_of(log);
        EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << end_of(log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << end_of(log);
        // Said when heard: a capture prints the rows it took after it.
        EXPECT_TRUE(contains(read_file(log), "this session ends")) << end_of(log);
        if (queued > 0) {
            const int q = wait_for(queued, 10);
            EXPECT_NE(q, 0) << end_of(queued_log);
            EXPECT_NE(q, -1) << end_of(queued_log);
            EXPECT_TRUE(contains(end_of(queued_log), "this session ends")) << end_of(queued_log);
        }
        // The new image is whole: its registry and its build check.
        ASSERT_TRUE(model_runs(image)) << read_file(image.log);
        expect_image_untouched(image);
        unlink(log.c_str());
        unlink(queued_log.c_str());
        unlink(flash.c_str());
    }
}

}  // namespace

// Running the image and zkhost as separate programs, as a person would:
// output into a log file, bounded waits, the emulator in cross builds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace image_process {

// Every host-memory name this program hands an image. An image that ends
// by itself removes its name; one killed (a failed assertion, a stuck run,
// a test that means to) cannot, and a name left in /dev/shm stays there
// for good since it carries this program's pid.
struct host_memory_names {
    std::mutex lock;
    std::vector<std::string> names;

    static host_memory_names &all()
    {
        static host_memory_names n;
        return n;
    }
    void add(const std::string &name)
    {
        std::lock_guard<std::mutex> hold(lock);
        names.push_back(name);
    }
    static void remove(const std::string &name) { shm_unlink(("/" + name).c_str()); }
    void remove_all()
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string &n : names)
            remove(n);
        names.clear();
    }
};

inline std::string unique_name(const char *what) { return std::string("zk_sys_") + what + "_" + std::to_string(getpid()); }

// Names of this program's images still in /dev/shm.
inline std::vector<std::string> host_memory_left()
{
    std::vector<std::string> left;
    const std::string suffix = "_" + std::to_string(getpid());
    if (DIR *d = opendir("/dev/shm")) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("zk_sys_", 0) == 0 && n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                left.push_back(n);
        }
        closedir(d);
    }
    return left;
}

// After the last test: the names of the images the tests started go, and
// any other name of this program's still there is a fault of the test that
// made it.
class host_memory_check : public testing::Environment {
  public:
    void TearDown() override
    {
        host_memory_names::all().remove_all();
        for (const std::string &n : host_memory_left()) {
            ADD_FAILURE() << "host memory /dev/shm/" << n << " left behind by the tests";
            host_memory_names::remove(n);
        }
    }
};
inline testing::Environment *const host_memory_check_installed =
    testing::AddGlobalTestEnvironment(new host_memory_check);

// The test program's pid, taken before any fork: a child names its files by it too.
inline const pid_t test_program = getpid();

// The flash file of the images a test starts without --flash: the test's own
// (the default beside the program is the user's, who may run an image on it
// while the tests run), the same for every image of that test.
inline std::string test_flash_file(const testing::TestInfo *test)
{
    const std::string whole =
        test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("outside a test");
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(whole));
    return "/tmp/zk_sys_" + std::to_string(test_program) + "_" + hash + ".flash";
}
inline std::string test_flash_file() { return test_flash_file(testing::UnitTest::GetInstance()->current_test_info()); }

// A test's flash file goes when the test ends.
class test_flash_files : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override
    {
        const std::string flash = test_flash_file(&test);
        unlink(flash.c_str());
        unlink((flash + ".new").c_str());
    }
};
inline const bool test_flash_files_installed =
    (testing::UnitTest::GetInstance()->listeners().Append(new test_flash_files), true);

// The image programs of these tests (each takes --flash).
inline bool is_image(const char *program)
{
    const std::string p = program;
#ifdef AURELIA_M3_PATH
    if (p == AURELIA_M3_PATH)
        return true;
#endif
#ifdef FLREC_IMAGE_PATH
    if (p == FLREC_IMAGE_PATH)
        return true;
#endif
#ifdef NVCYCLE_IMAGE_PATH
    if (p == NVCYCLE_IMAGE_PATH)
        return true;
#endif
    return false;
}

inline std::vector<char *> command_line(const char *program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
#ifdef ZK_EMULATOR
    argv.push_back(const_cast<char *>(ZK_EMULATOR));
#endif
    argv.push_back(const_cast<char *>(program));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // An image without --flash gets the test's own, given first so that what
    // the test says about its other options stays as it wrote them: the
    // program itself, or an image a shell or the like runs (not zkhost's
    // --image, which names the image's file).
    static thread_local std::string flash;
    static char option[] = "--flash";
    if (std::find(args.begin(), args.end(), "--flash") == args.end())
        for (size_t i = argv.size() - args.size() - 1; i < argv.size(); ++i)
            if (is_image(argv[i]) && !(i > 0 && std::string(argv[i - 1]) == "--image")) {
                flash = test_flash_file();
                argv.insert(argv.begin() + long(i) + 1, {option, const_cast<char *>(flash.c_str())});
                break;
            }
    argv.push_back(nullptr);
    return argv;
}

// Starts a program with standard output and error into `log` (those of
// `closed` closed, as `>&-` leaves them; its files limited to `file_limit`
// bytes when not 0, `ulimit -f` as a shell sets it: SIGXFSZ is the
// program's to handle); returns its pid.
inline pid_t start(const char *program, const std::vector<std::string> &args, const std::string &log,
                   const std::vector<int> &closed = {}, rlim_t file_limit = 0)
{
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--host-memory")
            host_memory_names::all().add(args[i + 1]);
    std::fflush(stdout);
    // Emptied before the child exists: a wait on the log that runs before
    // the child gets a processor must not read the last run's lines.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        for (int c : closed)
            close(c);
        if (file_limit != 0) {
            const rlimit small{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &small);
        }
        std::vector<char *> argv = command_line(program, args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    return pid;
}

// Bounds on waits are written as an idle machine needs them; each allows
// this many times as long, for the CI's 2 cores beside a loaded machine
// under the sanitizers or the emulator. A wait that is met ends at once.
constexpr int LOADED_MACHINE = 5;

// Exit status, or -1 when it did not end normally within the time;
// `cpu_s`: the processor time the process had in all (user and system).
inline int wait_for(pid_t pid, int timeout_s = 60, double *cpu_s = nullptr)
{
    for (int i = 0; i < timeout_s * 100 * LOADED_MACHINE; i++) {
        int status = 0;
        rusage used{};
        if (wait4(pid, &status, WNOHANG, &used) == pid) {
            if (cpu_s)
                *cpu_s = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                         double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The processor time a running (or stopped) process has had so far, user
// and system, as wait_for counts it at the end.
inline double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // after the name, which may hold blanks: eleven fields from the state on, then utime and stime
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 0; i < 11 && rest >> field; i++) {
    }
    rest >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a program to its end; its output in `out`, its exit status returned.
inline int run(const char *program, const std::vector<std::string> &args, std::string &out,
               const std::vector<int> &closed = {})
{
    static std::atomic<int> runs{0};  // one log per run: tests run tools side by side
    const std::string log = "/tmp/zk_system_" + std::to_string(getpid()) + "_run" + std::to_string(runs++) + ".txt";
    const int status = wait_for(start(program, args, log, closed));
    out = read_file(log);
    unlink(log.c_str());
    return status;
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Until the file at `log` holds `text`, at most `seconds`.
inline bool log_holds(const std::string &log, const std::string &text, int seconds)
{
    for (int i = 0; i < seconds * 50 * LOADED_MACHINE; i++) {
        if (contains(read_file(log), text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The image's last line when a signal's power-down was not taken within the
// image's 1.5 s (`runs`: what it says the processor runs).
inline bool says_power_down_not_taken(const std::string &said, int sig, const std::string &runs)
{
    const std::string line = std::string("Aurelia_M3: ") + (sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                             ": the processor did not take the power-down interrupt within 1.5 s of its own time (";
    const size_t at = said.find(line);
    return at != std::string::npos &&
           said.find(" s on the host's clock since the signal): it runs " + runs, at + line.size()) != std::string::npos;
}

inline size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

#if defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)
// An Aurelia_M3 run in the background on virtual time (under an emulator on
// a loaded machine the wall clock can stall the image for more than a base
// step, which it rightly reports as an overrun and stops), killed should a
// failed assertion leave it running.
struct running_image {
    std::string name, log;
    pid_t pid = -1;

    std::vector<std::string> options;

    explicit running_image(const char *what, std::vector<std::string> o = {"--fast"})
        : name(unique_name(what)), log("/tmp/" + name + ".txt"), options(std::move(o))
    {
        options.insert(options.end(), {"--host-memory", name});
        pid = start(AURELIA_M3_PATH, options, log);
    }
    // Ends the image by `sig` and starts it again under the same name.
    void restart(int sig)
    {
        kill(pid, sig);
        wait_for(pid);
        // Emptied here, not only in the child: a wait that reads the log
        // before the child gets to it must not find the last run's lines.
        if (truncate(log.c_str(), 0) != 0 && errno != ENOENT)
            ADD_FAILURE() << log << ": " << std::strerror(errno);
        pid = start(AURELIA_M3_PATH, options, log);
    }
    ~running_image()
    {
        if (pid > 0 && kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        host_memory_names::remove(name);
        unlink(log.c_str());
    }
    // Until the image's output holds `text`.
    bool wait_for_output(const char *text) const { return log_holds(log, text, 10); }
    int zkhost(std::vector<std::string> args, std::string &out, const std::vector<int> &closed = {}) const
    {
        args.insert(args.begin(), {"--host-memory", name, "--image", AURELIA_M3_PATH});
        return run(ZKHOST_PATH, args, out, closed);
    }
    // SIGTERM; the exit status.
    int end()
    {
        kill(pid, SIGTERM);
        const int status = wait_for(pid);
        pid = 0;
        return status;
    }
};
#endif

}  // namespace image_process

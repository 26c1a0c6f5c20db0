// The shared-memory name an image runs with: a second image started with the
// name of a running one must not take (and wipe) that image's host memory;
// a name a dead image left behind is taken again.
#include <gtest/gtest.h>

#include "image_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace image_process;

TEST(HostMemoryName, ASecondImageLeavesTheRunningOnesMemoryAlone)
{
    const std::string name = "zk_sys_twice_" + std::to_string(getpid());
    const std::string log = "/tmp/" + name + ".txt";
    const pid_t first = start(AURELIA_M3_PATH, {"--host-memory", name}, log);
    bool up = false;
    for (int i = 0; i < 500 * LOADED_MACHINE && !up; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        up = count(read_file(log), "Simulation state: RUN") > 0;
    }
    ASSERT_TRUE(up) << read_file(log);

    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name}, out), 3) << out;
    EXPECT_EQ(count(out, "host memory \"" + name + "\" is in use by another running image"), 1u) << out;

    // The first image's messages are still its own, and it can still be reached.
    ASSERT_EQ(run(ZKHOST_PATH, {"--host-memory", name, "messages"}, out), 0) << out;
    EXPECT_EQ(count(out, "Initializing ..."), 1u) << out;
    EXPECT_EQ(count(out, "Simulation Stop time reached"), 0u) << out;

    kill(first, SIGTERM);
    EXPECT_EQ(wait_for(first), 0) << read_file(log);
    unlink(log.c_str());
}

// A name that is no shared-memory object (a directory, a FIFO, a device
// node) is refused as a name in use is, and left where it was.
TEST(HostMemoryName, ANameThatIsNoSharedMemoryObjectIsRefusedAndLeftAlone)
{
    const std::string name = "zk_sys_other_" + std::to_string(getpid()), path = "/dev/shm/" + name;
    const struct {
        const char *what;
        std::function<int()> make;
    } kinds[] = {
        {"directory", [&] { return mkdir(path.c_str(), 0700); }},
        {"FIFO", [&] { return mkfifo(path.c_str(), 0600); }},
        {"device", [&] { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},  // as /dev/null
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        if (k.make() != 0) {
            EXPECT_EQ(std::string(k.what), "device") << std::strerror(errno);  // a device needs the right to make one
            continue;
        }
        std::string out;
        EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name}, out), 3) << out;
        EXPECT_TRUE(contains(out, "host memory \"" + name + "\" names something else in /dev/shm")) << out;
        struct stat st{};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "removed";
        if (std::string(k.what) == "directory")
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}

TEST(HostMemoryName, ANameADeadImageLeftIsTakenAgain)
{
    const std::string name = "zk_sys_stale_" + std::to_string(getpid());
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "left over", 9), 9);
    close(fd);

    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name}, out), 0) << out;
    EXPECT_EQ(count(out, "Simulation Stop time reached"), 1u) << out;
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "the name goes with the image";
}

// An image killed (as a failed assertion or a stuck run leaves it) cannot
// remove its name; the fixture does, or /dev/shm fills run by run.
TEST(HostMemoryName, AKilledImageLeavesNoNameBehind)
{
    std::string name;
    {
        running_image image("killed");
        name = image.name;
        ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
        ASSERT_EQ(access(("/dev/shm/" + name).c_str(), F_OK), 0);
    }
    EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "/dev/shm/" << name << " left behind";
}

// /dev/shm without room for the host memory: the image refuses with the
// reason before the board starts (never a SIGBUS at the first page it
// writes) and leaves no name. Run on a small /dev/shm of its own (a user
// and mount namespace); skipped where the host allows none.
TEST(HostMemoryName, AFullDevShmIsAClearRefusal)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the namespace's shell would run the image without the emulator";
#endif
    const std::string name = unique_name("shm_full");
    const std::string script = std::string("mount -t tmpfs -o size=256k tmpfs /dev/shm || exit 99; ") + AURELIA_M3_PATH +
                               " --fast --final-time 0.1 --host-memory " + name + " --flash " + test_flash_file() +
                               "; echo \"image status $?\"; ls /dev/shm";
    std::string out;
    const int status = run("/usr/bin/unshare", {"-rm", "sh", "-c", script}, out);
    if (status == 99 || !contains(out, "image status"))
        GTEST_SKIP() << "no /dev/shm of its own here: " << out;
    EXPECT_TRUE(contains(out, "image status 3")) << out;
    EXPECT_TRUE(contains(out, "no room for host memory \"" + name + "\"")) << out;
    EXPECT_TRUE(contains(out, "No space left on device")) << out;
    EXPECT_FALSE(contains(out, name + "\n")) << out;
}

// Little address space (`ulimit -v`): at each limit the image runs or
// refuses, and its host memory's name goes either way.
TEST(HostMemoryName, LittleAddressSpaceLeavesNoNameBehind)
{
#if defined(ZK_EMULATOR) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the emulator's or the sanitizer's own address space is what the limit would meet";
#endif
    for (const char *kib : {"20000", "40000", "60000", "80000", "100000", "150000"}) {
        SCOPED_TRACE(kib);
        const std::string name = unique_name("ulimit");
        std::string out;
        const int status = run("/bin/sh", {"-c", std::string("ulimit -v ") + kib + "; exec \"$@\"", "sh",
                                           AURELIA_M3_PATH, "--fast", "--final-time", "0.05", "--host-memory", name},
                               out);
        EXPECT_TRUE(status == 0 || (status == 70 && contains(out, "board memory: cannot map"))) << status << out;
        EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0) << "/dev/shm/" << name << " left behind\n" << out;
        host_memory_names::remove(name);
    }
}

// The start-up line's zkhost hint is a command line the shell takes as it
// stands, whatever the name holds.
TEST(HostMemoryName, TheStartUpHintQuotesTheName)
{
    const std::string name = "zk_sys_q 'a';$(b)_" + std::to_string(getpid());
    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.05", "--host-memory", name}, out), 0) << out;
    EXPECT_TRUE(contains(out, "zkhost --host-memory 'zk_sys_q '\\''a'\\'';$(b)_" + std::to_string(getpid()) +
                                  "' --image ")) << out;
    const std::string plain = "zk_sys_plain_" + std::to_string(getpid());
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.05", "--host-memory", plain}, out), 0) << out;
    EXPECT_TRUE(contains(out, "zkhost --host-memory " + plain + " --image ")) << out;
#ifdef ZKHOST_PATH
    // Run as printed: in the build tree the hint names the tool by its path.
    char real[4096];
    ASSERT_NE(realpath(ZKHOST_PATH, real), nullptr);
    EXPECT_TRUE(contains(out, "(" + std::string(real) + " --host-memory " + plain + " --image ")) << out;
#endif
}

// The process keeps its program's name (ps -C, pgrep, top find it by that),
// also when it starts itself again with a fixed address layout (as from a
// shell, which has none: this program has it, and its children inherit it).
TEST(HostMemoryName, TheImageRunsUnderItsOwnName)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the process is the emulator's";
#endif
    const std::string name = unique_name("comm"), log = "/tmp/" + name + ".txt";
    // Started as from a shell: without the fixed layout this program runs with.
    const int own = personality(0xffffffff);
    if (own != -1)
        personality(own & ~ADDR_NO_RANDOMIZE);
    const pid_t pid = start(AURELIA_M3_PATH, {"--fast", "--host-memory", name}, log);
    if (own != -1)
        personality(own);
    ASSERT_TRUE(log_holds(log, "Simulation state: RUN", 10)) << read_file(log);
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "Aurelia_M3\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0) << read_file(log);
    unlink(log.c_str());
}

}  // namespace

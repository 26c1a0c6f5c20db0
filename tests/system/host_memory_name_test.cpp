// The shared-memory name an image runs with: a second image started with the
// name of a running one must not take (and wipe) that image's host memory;
// a name a dead image left behind is taken again.
#include <gtest/gtest.h>

#include "image_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    for (int i = 0; i < 500 && !up; i++) {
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

}  // namespace

// The flash file of an image run: one image at a time, and what the flight
// recorder leaves in it read back by zkhost.
#include <gtest/gtest.h>

#include "image_process.h"

#include <unistd.h>

#include <string>

namespace {

using namespace image_process;

// A second image started with the flash file of a running one is refused
// (status 2, the reason named) before it touches the file, and leaves no
// host memory behind.
TEST(FlashFile, ASecondImageOnTheSameFlashFileIsRefused)
{
    const std::string flash = "/tmp/" + unique_name("flash_lock") + ".flash";
    running_image first("flash_lock", {"--fast", "--flash", flash});
    ASSERT_TRUE(first.wait_for_output("Simulation state: RUN")) << read_file(first.log);

    const std::string second = unique_name("flash_lock_2");
    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--flash", flash, "--host-memory", second}, out),
              2)
        << out;
    EXPECT_TRUE(contains(out, "Aurelia_M3: --flash: " + flash + ": in use by another running image")) << out;
    EXPECT_NE(access(("/dev/shm/" + second).c_str(), F_OK), 0) << "no host memory left behind";

    EXPECT_EQ(first.end(), 0) << read_file(first.log);
    // Once the first has ended the file is free again.
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--flash", flash, "--host-memory", second}, out),
              0)
        << out;
    unlink(flash.c_str());
}

}  // namespace

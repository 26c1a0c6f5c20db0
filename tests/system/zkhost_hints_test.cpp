// What zkhost says where it cannot do what was asked: a variable name that
// names several, an --image that is no executable or a huge one, an image
// that has ended.
#include <gtest/gtest.h>

#include "image_process.h"
#include "testrun_image.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace image_process;

// A static name that two files of the image define (the test runtime's
// Python has such) is refused: zkhost cannot tell which is meant.
TEST(ZkhostHints, ANameOfSeveralStaticsIsRefused)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "the name is the test runtime's";
#endif
    running_image image("twice");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    EXPECT_EQ(image.zkhost({"capture", "_pythread_stacksize:u32", "--count", "1"}, out), 2) << out;
    EXPECT_TRUE(contains(out, "\"_pythread_stacksize\" names 2 variables in the image (static ones of several files)"))
        << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// An --image that is no executable is refused by its first bytes, and a huge
// one by its size, before either is read (a 2 GB file was read whole first).
TEST(ZkhostHints, AHugeImageFileIsRefusedUnread)
{
    running_image image("huge");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string path = "/tmp/" + image.name + "_huge";
    const struct {
        const char *start, *said;
    } cases[] = {{"\x7f" "ELF", "the image takes at most 1073741824"}, {"text", "is no ELF file"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.said);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, k.start, 4), 4);
        ASSERT_EQ(ftruncate(fd, (off_t(1) << 30) + (off_t(1) << 26)), 0);  // sparse: no disk taken
        close(fd);
        std::string out;
        EXPECT_EQ(run(ZKHOST_PATH, {"--host-memory", image.name, "--image", path, "state"}, out), 4) << out;
        EXPECT_TRUE(contains(out, k.said)) << out;
    }
    unlink(path.c_str());
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// `seq list` on an image that ended before `seq load` says that it has
// stopped, not to run a `seq load` that it would refuse.
TEST(ZkhostHints, ASeqListOnAnEndedImageSaysItStopped)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    setenv("AURELIA_M3_FAULT_TEST", "restart", 1);  // the fault comes once the model runs again
    running_image image("ended_list");
    unsetenv("AURELIA_M3_FAULT_TEST");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
    image.zkhost({"state", "run"}, out);
    ASSERT_TRUE(image.wait_for_output("Application terminated.")) << read_file(image.log);
    EXPECT_EQ(image.zkhost({"seq", "list"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "the image has stopped")) << out;
    EXPECT_FALSE(contains(out, "seq load")) << out;
    EXPECT_EQ(image.end(), 1) << read_file(image.log);
}

// A stop that ends the image (it has a final time) took effect: what zkhost
// says of the read-back after it must not read as if the stop was withdrawn.
TEST(ZkhostHints, AStopThatEndsTheImageIsNotCalledWithdrawn)
{
    running_image image("stop_ends", {"--fast", "--final-time", "100000"});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    // Either order is right, and the status says which came: the read-back
    // before the end (0, also when the end is heard before the tool is out),
    // or the end before the read-back (4: set, not read back).
    const int status = image.zkhost({"state", "stop"}, out);
    EXPECT_FALSE(contains(out, "withdrawn")) << out;
    EXPECT_EQ(contains(out, "simState: 0 (STOP)"), status == 0) << status << "\n" << out;
    if (status != 0) {
        EXPECT_EQ(status, 4) << out;
        // One line: the stop was taken, the read after it was not.
        EXPECT_TRUE(contains(out, "simState was set to stop, but not read back: the image ended after it took the "
                                  "write\n"))
            << out;
        EXPECT_FALSE(contains(out, "before it took the command")) << out;
    }
    ASSERT_TRUE(image.wait_for_output("Application terminated.")) << read_file(image.log);
    EXPECT_EQ(image.end(), 1) << read_file(image.log);
}

}  // namespace

// The flash file of an image run: one image at a time, and what the flight
// recorder leaves in it read back by zkhost.
#include <gtest/gtest.h>

#include "flrec_log.h"
#include "image_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The tests run beside an image a user started with the default flash file
// (beside the program): each test's images use a flash file of their own, so
// neither is in the other's way; an image the test restarts finds its file
// again.
TEST(FlashFile, TheTestsImagesRunBesideAnImageOnTheDefaultFlashFile)
{
    std::string program = AURELIA_M3_PATH;
    const std::string beside = program.substr(0, program.rfind('/') + 1) + "Aurelia_M3.flash";
    // As the user runs it: the default file (named here, since a test's
    // images otherwise get their own). Held by another image already is as good.
    running_image user("user_default", {"--fast", "--flash", beside});
    bool up = false;
    for (int i = 0; i < 500 * LOADED_MACHINE && !up; ++i) {
        const std::string said = read_file(user.log);
        up = contains(said, "Simulation state: RUN") || contains(said, "in use by another running image");
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << read_file(user.log);

    running_image mine("own_flash");
    ASSERT_TRUE(mine.wait_for_output("Simulation state: RUN")) << read_file(mine.log);
    EXPECT_FALSE(contains(read_file(mine.log), beside)) << read_file(mine.log);
    const std::string first = read_file(mine.log);
    const size_t at = first.find("flash contents in ");
    ASSERT_NE(at, std::string::npos) << first;
    // The line up to the file's name: a new file's start adds " (new, cleared)".
    const std::string file = first.substr(at, first.find_first_of(" \n", at + 18) - at);
    mine.restart(SIGTERM);
    ASSERT_TRUE(mine.wait_for_output("Simulation state: RUN")) << read_file(mine.log);
    EXPECT_TRUE(contains(read_file(mine.log), file)) << read_file(mine.log);
}

// A new flash file on a disk without room for it: a clear error (status 2)
// before the board starts, and no file of the flash's size left behind that
// a later start would take for a flash. Run on a small file system of its
// own (a user and mount namespace); skipped where the host allows none.
TEST(FlashFile, ANewFlashFileOnAFullDiskIsAClearError)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the namespace's shell would run the image without the emulator";
#endif
    const std::string dir = "/tmp/" + unique_name("flash_full");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flash = dir + "/f.flash";
    const std::string script = "mount -t tmpfs -o size=4m tmpfs " + dir + " || exit 99; " + AURELIA_M3_PATH +
                               " --fast --final-time 0.1 --host-memory " + unique_name("flash_full") +
                               " --flash " + flash + "; echo \"image status $?\"; ls " + dir;
    std::string out;
    const int status = run("/usr/bin/unshare", {"-rm", "sh", "-c", script}, out);
    rmdir(dir.c_str());
    if (status == 99 || !contains(out, "image status"))
        GTEST_SKIP() << "no file system of its own here: " << out;
    EXPECT_TRUE(contains(out, "image status 2")) << out;
    EXPECT_TRUE(contains(out, "Aurelia_M3: --flash: " + flash + ": No space left on device")) << out;
    EXPECT_FALSE(contains(out, "f.flash\n")) << out;
}

// zkhost recorder's statuses follow the table every command does: a file it
// cannot take is a failure (4), a flash nobody recorded into has nothing to
// show (1).
TEST(FlashFile, TheRecorderSaysWhyWithTheStatusesOfEveryCommand)
{
    const std::string dir = "/tmp/" + unique_name("rec_status");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flash = dir + "/f.flash", other = dir + "/other.txt";
    std::string out;
    ASSERT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.05", "--flash", flash, "--host-memory",
                                    unique_name("rec_status")},
                  out),
              0)
        << out;
    {
        std::ofstream(other) << "no flash\n";
    }
    const struct {
        std::string file;
        int status;
        const char *says;
    } rows[] = {
        {dir + "/missing.flash", 4, "No such file or directory"},
        {other, 4, "not a whole flash image"},
        {dir, 4, "not a regular file"},
        {flash, 1, "no flight recorder header block in the flash"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(run(ZKHOST_PATH, {"recorder", r.file}, out), r.status) << r.file << "\n" << out;
        EXPECT_TRUE(contains(out, r.says)) << out;
    }
    unlink(flash.c_str());
    unlink(other.c_str());
    rmdir(dir.c_str());
}

#ifdef FLREC_IMAGE_PATH
using namespace flrec_log;

// A program on the board frame records through the recorder API into a
// --flash file, is cut off (killed: no power-down), starts again, records
// more and powers down; zkhost recorder gives exactly the values of both
// runs with their times and the lost-record markers, but the first run's
// last pages, which were still in RAM when it was cut off.
TEST(FlashFile, RecorderDataSurviveACutAndAreDecodedByZkhost)
{
    const std::string flash = "/tmp/" + unique_name("flrec") + ".flash";
    unlink(flash.c_str());
    const std::string name1 = unique_name("flrec_1"), name2 = unique_name("flrec_2");
    const std::string log1 = "/tmp/" + name1 + ".txt", log2 = "/tmp/" + name2 + ".txt";

    setenv("FLREC_FIRST", "0", 1);
    pid_t pid = start(FLREC_IMAGE_PATH, {"--fast", "--flash", flash, "--host-memory", name1}, log1);
    const bool first_done = log_holds(log1, "flrec 0 300 ", 30);
    kill(pid, SIGKILL);
    wait_for(pid);
    host_memory_names::remove(name1);  // a killed image leaves its name
    ASSERT_TRUE(first_done) << read_file(log1);

    setenv("FLREC_FIRST", "100000", 1);
    pid = start(FLREC_IMAGE_PATH, {"--fast", "--flash", flash, "--host-memory", name2}, log2);
    unsetenv("FLREC_FIRST");
    const bool second_done = log_holds(log2, "flrec 0 100300 ", 30);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 0) << read_file(log2);
    ASSERT_TRUE(second_done) << read_file(log2);

    std::string csv;
    ASSERT_EQ(run(ZKHOST_PATH, {"recorder", flash}, csv), 0) << csv;
    const std::vector<std::vector<item>> runs = decoded_runs(csv);
    ASSERT_EQ(runs.size(), 2u) << csv;
    const std::vector<item> want1 = expected_from_log(read_file(log1)), want2 = expected_from_log(read_file(log2));
    ASSERT_GE(want1.size(), 300u - 150u);
    // The first run: a prefix, short of at most the pages still in RAM
    // (three page buffers and the one being written: 64 records).
    ASSERT_LE(runs[0].size(), want1.size());
    EXPECT_GE(runs[0].size() + 64, want1.size());
    expect_same(runs[0], want1, runs[0].size());
    // The second run: everything, its open page written at power-down.
    ASSERT_EQ(runs[1].size(), want2.size()) << csv;
    expect_same(runs[1], want2, want2.size());
    size_t markers = 0;
    for (const std::vector<item> &r : runs)
        for (const item &x : r)
            markers += x.lost;
    EXPECT_EQ(markers, 2u) << "one burst per run overflowed the page buffers";

    unlink(log1.c_str());
    unlink(log2.c_str());
    unlink(flash.c_str());
}

// The power fails right after a burst that filled every page buffer, with
// the flash still busy: the supply holds until the queued pages and the
// open one are written, so every record the recorder took is in the flash.
TEST(FlashFile, APowerCutWithEveryPageBufferFullLosesNoTakenRecord)
{
    const std::string flash = "/tmp/" + unique_name("flrec_cut") + ".flash";
    unlink(flash.c_str());
    const std::string name = unique_name("flrec_cut");
    const std::string log = "/tmp/" + name + ".txt";
    setenv("FLREC_FIRST", "0", 1);
    setenv("FLREC_POWER_DOWN_AFTER", "50", 1);
    const pid_t pid = start(FLREC_IMAGE_PATH, {"--fast", "--flash", flash, "--host-memory", name}, log);
    unsetenv("FLREC_FIRST");
    unsetenv("FLREC_POWER_DOWN_AFTER");
    EXPECT_EQ(wait_for(pid), 0) << read_file(log);
    ASSERT_TRUE(contains(read_file(log), "power down")) << read_file(log);

    std::string csv;
    ASSERT_EQ(run(ZKHOST_PATH, {"recorder", flash}, csv), 0) << csv;
    const std::vector<std::vector<item>> runs = decoded_runs(csv);
    ASSERT_EQ(runs.size(), 1u) << csv;
    const std::vector<item> want = expected_from_log(read_file(log));
    ASSERT_GE(want.size(), 50u);
    ASSERT_EQ(runs[0].size(), want.size()) << csv;
    expect_same(runs[0], want, want.size());
    unlink(log.c_str());
    unlink(flash.c_str());
}
#endif

}  // namespace

#ifdef NVCYCLE_IMAGE_PATH
namespace {

// A file the image maps, taken away by another program while the image
// works in it (data sets and the recorder writing the flash): cut short,
// removed, or another file moved over its name. The image names the file
// and what happened, powers down and ends with status 1, its host memory's
// name gone (a file now under a name is left as it is); never a fault of
// its own code, never a bus error.
enum class taken { cut, removed, replaced };

struct taken_file_case {
    const char *what;
    bool host_memory;  // else the flash file
    taken how;
    off_t size;  // cut to
};

class FileTakenAway : public ::testing::TestWithParam<taken_file_case> {};

TEST_P(FileTakenAway, EndsTheImageWithItsReason)
{
    const taken_file_case c = GetParam();
    const std::string name = unique_name(c.what);
    const std::string log = "/tmp/" + name + ".txt", flash = "/tmp/" + name + ".flash";
    const std::string file = c.host_memory ? "/dev/shm/" + name : flash, other = file + ".other";  // one file system
    unlink(flash.c_str());
    const pid_t pid = start(NVCYCLE_IMAGE_PATH, {"--fast", "--host-memory", name, "--flash", flash}, log);
    const bool working = log_holds(log, "nv stored 2", 60);
    if (c.how == taken::cut) {
        EXPECT_EQ(truncate(file.c_str(), c.size), 0) << std::strerror(errno);
    } else {
        EXPECT_EQ(unlink(file.c_str()), 0) << std::strerror(errno);
    }
    if (c.how == taken::replaced) {
        std::ofstream(other) << "x";
        EXPECT_EQ(rename(other.c_str(), file.c_str()), 0) << std::strerror(errno);
    }
    const int status = wait_for(pid);
    const std::string out = read_file(log);
    ASSERT_TRUE(working) << out;
    EXPECT_EQ(status, 1) << out;
    const std::string said = c.host_memory ? "the host memory \"" + name + "\" (/dev/shm/" + name + ")"
                                           : "the flash file " + flash;
    const bool cut = c.how == taken::cut;
    EXPECT_TRUE(contains(out, said + (cut ? " was cut short" : " was removed or replaced") +
                                  " under the running image"))
        << out;
    EXPECT_TRUE(contains(out, cut ? " cut short: raising the power-down interrupt"
                                  : " moved away: raising the power-down interrupt"))
        << out;
    EXPECT_FALSE(contains(out, "exception")) << out;
    if (c.how == taken::replaced) {
        EXPECT_EQ(read_file(file), "x") << "the file now under the name was changed";
        unlink(file.c_str());
    }
    const std::vector<std::string> left = host_memory_left();
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << "the host memory's name is left";
    host_memory_names::remove(name);
    unlink(log.c_str());
    unlink(flash.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTakenAway,
                         ::testing::Values(taken_file_case{"cut_flash_empty", false, taken::cut, 0},
                                           taken_file_case{"cut_flash_3mb", false, taken::cut, 3 << 20},
                                           taken_file_case{"cut_host_memory", true, taken::cut, 0},
                                           taken_file_case{"flash_removed", false, taken::removed, 0},
                                           taken_file_case{"flash_replaced", false, taken::replaced, 0},
                                           taken_file_case{"host_memory_removed", true, taken::removed, 0},
                                           taken_file_case{"host_memory_replaced", true, taken::replaced, 0}),
                         [](const ::testing::TestParamInfo<taken_file_case> &i) { return std::string(i.param.what); });

}  // namespace
#endif

#if defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)
namespace {

// The host memory cut short under a zkhost that reads it (a follow of the
// messages, the image stopped): the tool names the object and ends with status 4, never of
// SIGBUS (a core, status 135 from a shell).
TEST(FileCutShort, UnderZkhostEndsTheToolWithItsReason)
{
    running_image img("cut_under_zkhost");
    ASSERT_TRUE(img.wait_for_output("Simulation state: RUN")) << read_file(img.log);
    const std::string log = "/tmp/" + img.name + "_zkhost.txt";
    const pid_t tool = start(ZKHOST_PATH, {"--host-memory", img.name, "messages", "--follow"}, log);
    const bool following = log_holds(log, "Simulation state: RUN", 10);
    // The image held still: its own end on the cut would end the follow first.
    kill(img.pid, SIGSTOP);
    EXPECT_EQ(truncate(("/dev/shm/" + img.name).c_str(), 0), 0) << std::strerror(errno);
    const int status = wait_for(tool);
    kill(img.pid, SIGCONT);
    const std::string out = read_file(log);
    unlink(log.c_str());
    ASSERT_TRUE(following) << out;
    EXPECT_EQ(status, 4) << out;  // -1: ended by a signal
    EXPECT_TRUE(contains(out, "zkhost: the host memory \"" + img.name + "\" (/dev/shm/" + img.name +
                                  ") was cut short under the tool"))
        << out;
}

}  // namespace
#endif

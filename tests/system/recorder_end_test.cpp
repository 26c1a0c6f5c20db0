// Every way the image ends writes what the flight recorder took: the pages
// in RAM and those queued reach the flash file, and zkhost recorder shows
// each value whose write returned 0.
#include <gtest/gtest.h>

#include "flrec_log.h"
#include "image_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace image_process;
using namespace flrec_log;

#ifdef FLREC_IMAGE_PATH
// zkhost recorder on the flash file shows one run: every value the log
// says was stored, at its time, and the lost-record markers.
void expect_every_stored_value(const std::string &flash, const std::string &log_text, bool wall_clock)
{
    std::string csv;
    ASSERT_EQ(run(ZKHOST_PATH, {"recorder", flash}, csv), 0) << csv;
    const std::vector<std::vector<item>> runs = decoded_runs(csv);
    ASSERT_EQ(runs.size(), 1u) << csv;
    const std::vector<item> want = expected_from_log(log_text);
    ASSERT_GE(want.size(), 100u) << log_text;
    ASSERT_EQ(runs[0].size(), want.size()) << "last written " << want.back().value << "\n" << csv;
    expect_same(runs[0], want, want.size(), wall_clock);
}

struct end_case {
    const char *what;
    const char *mode;  // FLREC_MODE: 0 linear, 1 ring
    bool fast;
};

class RecorderEnd : public ::testing::TestWithParam<end_case> {};

// The final time ends a recording image in the middle of its steps: its
// open page and the pages still queued are written before it ends. On the
// wall clock a loaded machine may stop the model first (an overrun): that
// end writes them too.
TEST_P(RecorderEnd, TheFinalTimeKeepsEveryStoredValue)
{
    const end_case c = GetParam();
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("flrec_end");
    const std::string flash = "/tmp/" + name + ".flash", log = "/tmp/" + name + ".txt";
    unlink(flash.c_str());
    setenv("FLREC_FIRST", "0", 1);
    setenv("FLREC_MODE", c.mode, 1);
    std::vector<std::string> args = {"--final-time", "1.2", "--flash", flash, "--host-memory", name};
    if (c.fast)
        args.insert(args.begin(), "--fast");
    const pid_t pid = start(FLREC_IMAGE_PATH, args, log);
    unsetenv("FLREC_FIRST");
    unsetenv("FLREC_MODE");
    const int status = wait_for(pid);
    const std::string out = read_file(log);
    if (c.fast)
        EXPECT_EQ(status, 0) << out;
    else
        EXPECT_TRUE(status == 0 || status == 1) << out;
    ASSERT_TRUE(contains(out, c.fast ? "final time reached" : "; ending")) << out;

    expect_every_stored_value(flash, out, !c.fast);
    unlink(log.c_str());
    unlink(flash.c_str());
}

// A fatal exception in the middle of the recording: the exit routine serves
// the host until the signal, and the image's end writes what was taken.
TEST(RecorderEndAfterFault, TheSignalKeepsEveryStoredValue)
{
    const std::string name = unique_name("flrec_fault");
    const std::string flash = "/tmp/" + name + ".flash", log = "/tmp/" + name + ".txt";
    unlink(flash.c_str());
    setenv("FLREC_FIRST", "0", 1);
    setenv("FLREC_FAULT_AFTER", "120", 1);
    const pid_t pid = start(FLREC_IMAGE_PATH, {"--fast", "--flash", flash, "--host-memory", name}, log);
    unsetenv("FLREC_FIRST");
    unsetenv("FLREC_FAULT_AFTER");
    const bool ended = log_holds(log, "Application terminated.", 30);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 1) << read_file(log);
    const std::string out = read_file(log);
    ASSERT_TRUE(ended) << out;
    ASSERT_TRUE(contains(out, "An exception(ID=0x0002)")) << out;

    expect_every_stored_value(flash, out, false);
    unlink(log.c_str());
    unlink(flash.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecorderEnd,
                         ::testing::Values(end_case{"linear, virtual time", "0", true},
                                           end_case{"ring, virtual time", "1", true},
                                           end_case{"linear, wall clock", "0", false},
                                           end_case{"ring, wall clock", "1", false}));
#endif

}  // namespace

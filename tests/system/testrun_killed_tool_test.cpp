// A follow as the model around it changes: zkhost ended by SIGKILL (the OOM
// killer, a closed terminal) in the middle of its work on a sequence, after
// which the next zkhost finds the sequence as it was and follows, stops and
// removes it; and a model paused or stopped under a follow.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace image_process;

#if defined(ZK_HAVE_TESTRUN) && defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)

// A sequence that prints a line in every step, for ever.
const char *const TICKING = "def MainGenerator():\n"
                            "    i = 0\n"
                            "    while True:\n"
                            "        print 'tick', i\n"
                            "        i += 1\n"
                            "        yield\n";

TEST(TestRuntimeKilledTool, AFollowKilledMidRunLeavesTheSequenceToTheNextTool)
{
    scratch_dir dir("killed");
    const std::string loop = dir.write("loop.py", TICKING);
    running_image image("killfollow");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", loop}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_FALSE(h.empty()) << out;
    // Killed at different moments of its loop: in a call, between calls.
    for (int k = 0; k < 12; ++k) {
        const std::string log = dir.write(("follow" + std::to_string(k) + ".txt").c_str(), "");
        std::vector<std::string> args{"seq", k == 0 ? "start" : "follow", h};
        if (k == 0)
            args.push_back("--follow");
        const pid_t pid = zkhost_in_background(image, args, log);
        ASSERT_TRUE(log_holds(log, "tick", 60)) << read_file(log);
        // Right after it printed, zkhost asks for the sequence's state: most
        // of these kills land in that call.
        const size_t printed = read_file(log).size();
        for (int i = 0; i < 20000 && read_file(log).size() == printed; ++i)
            usleep(100);
        usleep(useconds_t(k % 3) * 300);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "running (4)")) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "running")) << out;
    EXPECT_FALSE(contains(out, "unknown")) << out;

    // Followed again: its lines come; Ctrl-C ends the follow.
    const std::string log = dir.write("follow.txt", "");
    const pid_t pid = zkhost_in_background(image, {"seq", "follow", h}, log);
    ASSERT_TRUE(log_holds(log, "tick", 60)) << read_file(log);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_for(pid), 4) << read_file(log);
    EXPECT_TRUE(follow_ended_saying(read_file(log), h, "running (4)"));

    // Followed into a full disk: the follow ends at its first failed write,
    // saying so, and the next tool takes the image.
    const std::string err = dir.write("full.txt", "");
    const std::string command = std::string(ZKHOST_PATH) + " --host-memory " + image.name + " seq follow " + h +
                                " > /dev/full 2> " + err;
    const int full = std::system(("timeout 60 sh -c '" + command + "'").c_str());
    EXPECT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 4) << full << " " << read_file(err);
    EXPECT_TRUE(contains(read_file(err), "zkhost: the output could not be written: No space left on device"))
        << read_file(err);

    ASSERT_EQ(image.zkhost({"seq", "stop", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "stop: done")) << out;
    ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "remove: done")) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_FALSE(contains(out, "QSXSequence_")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// Starts a ticking sequence on the loaded image, then pauses the model.
void start_ticking_then_pause(const running_image &image, const std::string &loop, std::string &handle)
{
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", loop}, out), 0) << out;
    handle = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", handle}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"state", "pause"}, out), 0) << out;
}

// A paused model: the follow says that the sequence waits; a stopped model
// ends the follow, saying why, also one stopped beside it (a follow holds
// no other tool).
TEST(TestRuntimeKilledTool, AFollowSaysWhenTheModelIsPausedOrStopped)
{
    scratch_dir dir("killed");
    const std::string loop = dir.write("loop.py", TICKING);
    running_image image("followpause");
    ASSERT_TRUE(loaded(image));
    std::string out, h;
    ASSERT_NO_FATAL_FAILURE(start_ticking_then_pause(image, loop, h));
    const std::string log = dir.write("follow.txt", "");
    const pid_t follow = zkhost_in_background(image, {"seq", "follow", h}, log);
    ASSERT_TRUE(log_holds(log, "the model is paused: the sequence waits until it runs again (`zkhost state run`)", 60))
        << read_file(log);
    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
    EXPECT_EQ(wait_for(follow), 4) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "the model was stopped (zkhost state stop)")) << read_file(log);
    EXPECT_EQ(image.zkhost({"seq", "follow", h}, out), 4) << out;
    EXPECT_TRUE(contains(out, "the model was stopped (zkhost state stop)")) << out;
    // The buffer tells the model's state: the follow opens no second
    // session for simState, so it never reads the executable (here not the
    // image's: such a session says it carries no application UUID).
    EXPECT_EQ(run(ZKHOST_PATH, {"--host-memory", image.name, "--image", ZKHOST_PATH, "seq", "follow", h}, out), 4)
        << out;
    EXPECT_TRUE(contains(out, "the model was stopped (zkhost state stop)")) << out;
    EXPECT_FALSE(contains(out, "application UUID")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// The message buffer keeps the last 32 lines: a model stopped before a
// sequence's error output pushed its STOP line out still ends a follow of a
// start, saying why (simState tells), instead of waiting in silence.
TEST(TestRuntimeKilledTool, AFollowOnAModelStoppedLongBeforeSaysSo)
{
    scratch_dir dir("killed");
    const std::string loop = dir.write("loop.py", TICKING);
    const std::string filler = dir.write("filler.py", "import sys\n"
                                                      "for i in range(40):\n"
                                                      "    sys.stderr.write('filler %d\\n' % i)\n"
                                                      "def MainGenerator():\n"
                                                      "    yield\n");
    running_image image("followstopped");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", loop}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "create", filler}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"messages"}, out), 0) << out;
    ASSERT_TRUE(contains(out, "filler 39")) << out;
    ASSERT_FALSE(contains(out, "Simulation state")) << out;
    const std::string log = dir.write("follow.txt", "");
    const pid_t pid = zkhost_in_background(image, {"seq", "start", h, "--follow"}, log);
    EXPECT_TRUE(log_holds(log, "the model was stopped (zkhost state stop)", 60)) << read_file(log);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_for(pid), 4) << read_file(log);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A paused model runs no steps, and a stop or removal waits for them: the
// tool says so and how to run the model; once the model runs, both are
// served and nothing of the waits is left.
TEST(TestRuntimeKilledTool, AStopOrRemovalInAPausedModelSaysWhatItWaitsFor)
{
    scratch_dir dir("pausedremove");
    const std::string loop = dir.write("loop.py", TICKING);
    running_image image("pausedremove");
    ASSERT_TRUE(loaded(image));
    std::string out, h;
    ASSERT_EQ(image.zkhost({"seq", "create", loop}, out), 0) << out;  // not started: only removed
    const std::string other = handle_of(out);
    ASSERT_NO_FATAL_FAILURE(start_ticking_then_pause(image, loop, h));
    EXPECT_EQ(image.zkhost({"seq", "stop", h}, out), 4) << out;
    EXPECT_TRUE(contains(out, "the model is paused")) << out;
    // The hint, followed as it stands while the removal waits: `seq` holds
    // only its pipes, so `state run` runs beside it and the removal ends.
    const std::string log = dir.write("remove.txt", "");
    const pid_t remove = zkhost_in_background(image, {"seq", "remove", other}, log);
    ASSERT_TRUE(log_holds(log, "the model is paused", 60)) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), "`zkhost state run` starts it\n")) << read_file(log);
    ASSERT_EQ(image.zkhost({"state", "run"}, out), 0) << out;
    EXPECT_EQ(wait_for(remove), 0) << read_file(log);
    ASSERT_EQ(image.zkhost({"seq", "stop", h}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_TRUE(contains(out, h + "  QSXSequence_1        stopped")) << out;
    EXPECT_FALSE(contains(out, other.substr(2))) << out;
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

#endif

}  // namespace

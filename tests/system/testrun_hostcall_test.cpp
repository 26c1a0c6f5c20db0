// Host scripts as a test engineer writes them, on the running image through
// zkhost on both clocks: whatever the script does (prints, answers any size,
// fails to load, raises, runs zkhost itself), the follow ends with the
// answer or with a reason that the sequence and the user both see; readers
// are not held behind a follow, and Ctrl-C ends one that waits for its script.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace {

using namespace image_process;

#if defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)

// The sequence asks `what` with `n` and prints what came back (its length
// and start), or ends in error with the host's reason.
const char *const ASKING = "import hostcall\n"
                           "def MainGenerator(a):\n"
                           "    n, what = a\n"
                           "    r = []\n"
                           "    yield hostcall.Hostcall(r, what, 'x' * n if what == 'send' else n)\n"
                           "    print 'answer', len(r[0]), r[0][:24]\n";

const char *const HOST = "import os, subprocess\n"
                         "print 'the script loads'\n"
                         "def hostcall(what, n):\n"
                         "    if what == 'size':\n"
                         "        print 'asked for', n\n"
                         "        return 'x' * n\n"
                         "    if what == 'state':\n"
                         "        return subprocess.check_output(os.environ['ZK_STATE'].split('|'))\n"
                         "    if what == 'fd3':\n"
                         "        os.write(3, 'no frame of the link ' * 4)\n"
                         "        os.close(3)\n"
                         "        return 'x' * n\n"
                         "    if what == 'link':\n"
                         "        for fd in map(int, os.listdir('/proc/self/fd')):\n"
                         "            if 'socket:' in os.path.realpath('/proc/self/fd/%d' % fd):\n"
                         "                os.write(fd, '\\0\\0\\0\\0\\x7f\\xff\\xff\\xff')\n"
                         "        return n\n"
                         "    if what == 'wait':\n"
                         "        import time\n"
                         "        time.sleep(n)\n"
                         "    raise ValueError('no %s here' % what)\n";

const char *const FAILS_TO_LOAD = "def hostcall(*args):\n"
                                  "    return 1\n"
                                  "import no_such_module_here\n";

class HostCall : public testing::TestWithParam<const char *> {};

TEST_P(HostCall, EveryHostScriptEndsWithItsAnswerOrItsReason)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("hostcall");
    const std::string asking = dir.write("asking.py", ASKING), host = dir.write("host.py", HOST),
                      broken = dir.write("broken.py", FAILS_TO_LOAD);
    running_image image("hostcall", GetParam()[0] ? std::vector<std::string>{GetParam()} : std::vector<std::string>{});
    ASSERT_TRUE(loaded(image));
    // The script's own zkhost call, beside the follow that waits for it.
    setenv("ZK_STATE",
           (std::string(ZKHOST_PATH) + "|--host-memory|" + image.name + "|--image|" + AURELIA_M3_PATH + "|state").c_str(),
           1);
    // The most an answer takes is what the image's HostCalls pipe holds in
    // one go, less the answer's own words: 15,928 bytes, so a string of
    // 15,920 characters (its pickle adds 8).
    const std::string too_large = "HostException: the host script's answer takes ";
    const struct {
        const char *what;
        int n;
        const char *script;
        int status;
        std::vector<std::string> shown;
    } cases[] = {
        {"size", 10, "host", 0, {"the script loads", "asked for 10", "answer 10 xxxxxxxxxx", ": terminated (1)"}},
        {"size", 15920, "host", 0, {"answer 15920 xxx", ": terminated (1)"}},
        // The script's first free descriptor is no part of the exchange.
        {"fd3", 5, "host", 0, {"answer 5 xxxxx", ": terminated (1)"}},
        // One that finds the link and writes into it ends, saying so.
        {"link", 1, "host", 4,
         {"HostException: the host script ended (it wrote into its link to zkhost: a frame of 2147483647 bytes)",
          ": error (2)"}},
        {"size", 15921, "host", 4, {too_large + "15929 bytes pickled: a host call's answer takes at most 15928"}},
        {"size", 15999, "host", 4, {too_large + "16007 bytes pickled", ": error (2)"}},
        {"size", 16000, "host", 4, {too_large + "16008 bytes pickled", ": error (2)"}},
        {"size", 100000, "host", 4, {too_large + "100008 bytes pickled", ": error (2)"}},
        {"size", 1000000, "host", 4, {too_large + "1000008 bytes pickled", ": error (2)"}},
        // Arguments as large are refused by the image, naming their most.
        {"send", 20000, "host", 4,
         {"HostException: The hostcall's arguments take 20021 bytes pickled: a host call's arguments take at most "
          "15936 (the HostCalls pipe)."}},
        {"nothing", 1, "host", 4,
         {"in hostcall\n    raise ValueError('no %s here' % what)", "HostException: no nothing here", ": error (2)"}},
        {"state", 1, "host", 0, {"simState: 2 (RUN)", ": terminated (1)"}},
        {"size", 1, "broken", 4,
         {"did not load:\nTraceback (most recent call last):\n  File \"" + broken +
              "\", line 3, in <module>\n    import no_such_module_here\nImportError: No module named "
              "no_such_module_here\nnothing was started"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.what) + " " + std::to_string(k.n));
        std::string out;
        ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
        const std::string h = handle_of(out);
        const std::string log = dir.write("follow.txt", "");
        const pid_t follow = zkhost_in_background(
            image,
            {"seq", "start", h, "--args", "(" + std::to_string(k.n) + ", '" + k.what + "')", "--follow",
             "--host-script", std::string(k.script) == "host" ? host : broken},
            log);
        // The bound is a verdict on a hang only.
        EXPECT_EQ(wait_for(follow, 30), k.status) << read_file(log);
        out = read_file(log);
        for (const std::string &text : k.shown)
            EXPECT_TRUE(contains(out, text)) << text << "\n" << out;
        // The pickle of a large answer never reaches the output.
        EXPECT_LT(out.size(), 20000u);
        ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
        const char *state = k.script == std::string("broken") ? "new (0)" : k.status ? "error (2)" : "terminated (1)";
        EXPECT_TRUE(contains(out, state)) << state << "\n" << out;
        ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    }
    unsetenv("ZK_STATE");
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

INSTANTIATE_TEST_SUITE_P(BothClocks, HostCall, testing::Values("", "--fast"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return p.param[0] ? std::string("VirtualTime") : std::string("WallClock");
                         });

// While a follow waits for its script, the readers answer (state, capture,
// seq list, seq state); Ctrl-C then ends the follow at once, and the call
// stays for the next follow.
TEST(HostCallFollow, ReadersAnswerDuringAFollowAndCtrlCEndsItsWait)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("hostwait");
    const std::string asking = dir.write("asking.py", ASKING), host = dir.write("host.py", HOST);
    running_image image("hostwait", {});
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
    const std::string h = handle_of(out);
    const std::string log = dir.write("follow.txt", "");
    const pid_t follow = zkhost_in_background(
        image, {"seq", "start", h, "--args", "(600, 'wait')", "--follow", "--host-script", host}, log);
    ASSERT_TRUE(log_holds(log, "start: done", 30)) << read_file(log);
    const std::vector<std::vector<std::string>> readers = {{"state"},
                                                           {"capture", "simState", "--count", "2"},
                                                           {"seq", "list"},
                                                           {"seq", "state", h}};
    for (const auto &args : readers) {
        const pid_t reader = zkhost_in_background(image, args, log + ".reader");
        EXPECT_EQ(wait_for(reader, 10), 0) << args[0] << "\n" << read_file(log + ".reader");
        EXPECT_FALSE(contains(read_file(log + ".reader"), "waiting while another zkhost")) << read_file(log + ".reader");
    }
    EXPECT_TRUE(contains(read_file(log + ".reader"), "running (4)")) << read_file(log + ".reader");
    unlink((log + ".reader").c_str());
    // A second follow waits for the first (one answers the host calls), and says so.
    const std::string second = dir.write("second.txt", "");
    const pid_t other = zkhost_in_background(image, {"seq", "follow", h, "--host-script", host}, second);
    EXPECT_TRUE(log_holds(second, "one follow at a time answers the image's host calls", 30)) << read_file(second);
    kill(other, SIGINT);
    EXPECT_EQ(wait_for(other, 10), 4) << read_file(second);
    kill(follow, SIGINT);
    EXPECT_EQ(wait_for(follow, 10), 4) << read_file(log);
    EXPECT_TRUE(follow_ended_saying(read_file(log), h, "running (4)"));
    // The call was left for the next follow, whose script answers it.
    const std::string quick = dir.write("quick.py", "def hostcall(what, n):\n    return 'late'\n");
    ASSERT_EQ(image.zkhost({"seq", "follow", h, "--host-script", quick}, out), 0) << out;
    EXPECT_TRUE(contains(out, "answer 4 late")) << out;
    // A `seq stop` from another zkhost while the script is inside the call:
    // the follow ends with the stopped state, its script (and what that
    // started) ended, not when the call returns.
    const std::string pid_file = dir.write("script.pid", "");
    const std::string sleeper = dir.write("sleeper.py", "import os, subprocess\n"
                                                        "def hostcall(what, n):\n"
                                                        "    p = subprocess.Popen(['sleep', str(n)])\n"
                                                        "    open('" + pid_file + "', 'w').write('%d' % p.pid)\n"
                                                        "    p.wait()\n");
    ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
    const std::string stopped = handle_of(out);
    const pid_t held = zkhost_in_background(
        image, {"seq", "start", stopped, "--args", "(600, 'wait')", "--follow", "--host-script", sleeper}, log);
    for (int i = 0; i < 300 && read_file(pid_file).empty(); ++i)
        usleep(100000);
    const pid_t child = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(child, 0) << read_file(log);
    ASSERT_EQ(image.zkhost({"seq", "stop", stopped}, out), 0) << out;
    EXPECT_EQ(wait_for(held, 30), 4) << read_file(log);
    EXPECT_TRUE(contains(read_file(log), stopped + ": stopped (3)")) << read_file(log);
    // Ended: gone, or a zombie its new parent has yet to reap.
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    EXPECT_TRUE(stat.empty() || contains(stat.substr(stat.rfind(')')), ") Z ")) << stat;
    kill(child, SIGKILL);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A follow ended by Ctrl-C while its script ran a call, then the sequence
// removed: a sequence created and followed next (its handle is likely the
// same) gets its own call answered, and the script is not asked the old one.
TEST(HostCallFollow, TheCallOfARemovedSequenceIsAskedNoMore)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("hoststale");
    const std::string asking = dir.write("asking.py", ASKING),
                      host = dir.write("host.py", "import time\n"
                                                  "def hostcall(what, n):\n"
                                                  "    print 'asked', what\n"
                                                  "    time.sleep(600 if what == 'wait' else 0)\n"
                                                  "    return 'x' * n\n");
    running_image image("hoststale", {});
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
    std::string h = handle_of(out);
    const std::string log = dir.write("follow.txt", "");
    const pid_t follow = zkhost_in_background(
        image, {"seq", "start", h, "--args", "(1, 'wait')", "--follow", "--host-script", host}, log);
    ASSERT_TRUE(log_holds(log, "asked wait", 30)) << read_file(log);
    kill(follow, SIGINT);
    EXPECT_EQ(wait_for(follow, 10), 4) << read_file(log);
    // The follow says the state the sequence is in.
    EXPECT_TRUE(follow_ended_saying(read_file(log), h, "running (4)"));
    ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
    h = handle_of(out);
    const pid_t next = zkhost_in_background(
        image, {"seq", "start", h, "--args", "(3, 'size')", "--follow", "--host-script", host}, log);
    EXPECT_EQ(wait_for(next, 30), 0) << read_file(log);
    out = read_file(log);
    EXPECT_TRUE(contains(out, "answer 3 xxx")) << out;
    EXPECT_FALSE(contains(out, "asked wait")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A sequence removed while its follow waits for the script's call, by the
// script itself or by another zkhost: the follow says so and ends, not after
// the image's silence on the removed sequence's pipes.
TEST(HostCallFollow, AFollowEndsOnceItsSequenceIsRemoved)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("hostremoved");
    const std::string asking = dir.write("asking.py", ASKING),
                      host = dir.write("host.py", "import os, subprocess, time\n"
                                                  "def hostcall(what, n):\n"
                                                  "    if what == 'remove':\n"
                                                  "        return subprocess.check_output(os.environ['ZK_REMOVE'].split('|'))\n"
                                                  "    time.sleep(n)\n");
    running_image image("hostremoved", {});
    ASSERT_TRUE(loaded(image));
    const std::string log = dir.write("follow.txt", "");
    for (const char *args : {"(1, 'remove')", "(600, 'wait')"}) {
        std::string out;
        ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
        const std::string h = handle_of(out);
        setenv("ZK_REMOVE",
               (std::string(ZKHOST_PATH) + "|--host-memory|" + image.name + "|--image|" + AURELIA_M3_PATH +
                "|seq|remove|" + h).c_str(),
               1);
        const pid_t follow =
            zkhost_in_background(image, {"seq", "start", h, "--args", args, "--follow", "--host-script", host}, log);
        if (std::string(args).find("wait") != std::string::npos) {
            ASSERT_TRUE(log_holds(log, "start: done", 30)) << read_file(log);
            ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
        }
        EXPECT_EQ(wait_for(follow, 30), 4) << args << "\n" << read_file(log);
        EXPECT_TRUE(contains(read_file(log), h + ": removed")) << read_file(log);
    }
    unsetenv("ZK_REMOVE");
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A follow killed outright ends what its script started; a script that
// stopped itself is said to be stopped.
TEST(HostCallFollow, AKilledFollowLeavesNoneOfItsScriptAndAStoppedScriptIsSaid)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    scratch_dir dir("hostkilled");
    const std::string child_file = dir.write("child.pid", ""), script_file = dir.write("script.pid", "");
    const std::string asking = dir.write("asking.py", ASKING),
                      host = dir.write("host.py", "import os, signal, subprocess\n"
                                                  "def hostcall(what, n):\n"
                                                  "    open('" + script_file + "', 'w').write('%d' % os.getpid())\n"
                                                  "    os.kill(os.getpid(), signal.SIGSTOP)\n"
                                                  "    p = subprocess.Popen(['sleep', str(n)])\n"
                                                  "    open('" + child_file + "', 'w').write('%d' % p.pid)\n"
                                                  "    p.wait()\n");
    running_image image("hostkilled", {});
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", asking}, out), 0) << out;
    const std::string h = handle_of(out), log = dir.write("follow.txt", "");
    const pid_t follow = zkhost_in_background(
        image, {"seq", "start", h, "--args", "(600, 'wait')", "--follow", "--host-script", host}, log);
    EXPECT_TRUE(log_holds(log, "is stopped: `kill -CONT", 30)) << read_file(log);
    const pid_t script = std::atoi(read_file(script_file).c_str());
    ASSERT_GT(script, 0) << read_file(log);
    kill(script, SIGCONT);
    for (int i = 0; i < 300 && read_file(child_file).empty(); ++i)
        usleep(100000);
    const pid_t child = std::atoi(read_file(child_file).c_str());
    ASSERT_GT(child, 0) << read_file(log);
    kill(follow, SIGKILL);
    wait_for(follow, 10);
    // Ended: gone, or a zombie its new parent has yet to reap.
    auto ended = [child] {
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || contains(stat.substr(stat.rfind(')')), ") Z ");
    };
    for (int i = 0; i < 100 && !ended(); ++i)
        usleep(100000);
    EXPECT_TRUE(ended());
    kill(child, SIGKILL);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

#endif

}  // namespace

// What a sequence and its tools take of the host, on the running image: the
// interpreter's memory is the board's, a create killed half way leaves the
// next create alone, and a followed sequence's lines all arrive on virtual
// time whatever other sequences print.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include <signal.h>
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

#if defined(ZK_HAVE_TESTRUN) && defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Asking for 800 MB in a step: MemoryError, the image's resident memory
// never more than 200 MB above what it was, another sequence steps on.
TEST(TestRuntimeHost, AnAllocationBeyondTheBoardsMemoryEndsInMemoryError)
{
    scratch_dir dir("hostmem");
    const std::string greedy = dir.write("greedy.py", "def MainGenerator():\n"
                                                      "    x = [0] * 10**8\n"
                                                      "    yield\n");
    const std::string ticking = dir.write("ticking.py", "def MainGenerator():\n"
                                                        "    while True:\n"
                                                        "        yield\n");
    running_image image("hostmem");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", ticking}, out), 0) << out;
    const std::string other = handle_of(out);
    ASSERT_EQ(image.zkhost({"seq", "start", other}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", greedy}, out), 0) << out;
    const std::string h = handle_of(out);
    const long before = status_kb(image.pid, "VmRSS");
    ASSERT_GT(before, 0);
    image.zkhost({"seq", "start", h, "--follow"}, out);
    EXPECT_TRUE(contains(out, "MemoryError")) << out;
    EXPECT_LT(status_kb(image.pid, "VmHWM") - before, 200 * 1024) << "kB resident before: " << before;
    ASSERT_EQ(image.zkhost({"seq", "state", other}, out), 0) << out;
    EXPECT_TRUE(contains(out, "running (4)")) << out;
}

// The board heap used up in small pieces that nothing collects: the step
// ends in MemoryError, a command the image cannot answer for want of memory
// says so, and once the sequence is removed the runtime serves the next one.
TEST(TestRuntimeHost, AHeapUsedUpInSmallPiecesLeavesTheRuntimeServing)
{
    scratch_dir dir("smallpieces");
    const std::string cycles = dir.write("cycles.py", "import gc\n"
                                                      "def MainGenerator():\n"
                                                      "    gc.disable()\n"
                                                      "    while 1:\n"
                                                      "        for i in xrange(2000):\n"
                                                      "            a = []; b = [a, 'x' * 100]; a.append(b)\n"
                                                      "        yield\n");
    const std::string hello = dir.write("hello.py", "def MainGenerator():\n"
                                                    "    print 'hello after'\n"
                                                    "    yield\n");
    running_image image("smallpieces");
    ASSERT_TRUE(loaded(image));
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", cycles}, out), 0) << out;
    const std::string h = handle_of(out);
    image.zkhost({"seq", "start", h, "--follow"}, out);
    EXPECT_TRUE(contains(out, ": error (2)")) << out;
    image.zkhost({"seq", "exception", h}, out);
    EXPECT_TRUE(contains(out, "MemoryError") || contains(out, "the image is out of memory (-8200)")) << out;
    EXPECT_FALSE(contains(out, "the link failed")) << out;
    ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "create", hello}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "hello after")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// `seq create` of an 8 MB archive killed at moments of its life, then a
// create of a small sequence: it is created and imported under its own
// handle, and no half-sent sequence stays listed.
TEST(TestRuntimeHost, AKilledCreateLeavesTheNextCreateAlone)
{
    scratch_dir dir("killcreate");
    // What the archive holds does not matter to its transfer (nor to a killed create).
    const std::string big = dir.write("big.zip", std::string(8 << 20, 'b'));
    const std::string hello = dir.write("hello.py", "def MainGenerator():\n    print 'hello'\n    yield\n");
    running_image image("killcreate");
    ASSERT_TRUE(loaded(image));
    // The moments: fractions of a whole create of the archive, the tool's
    // start included, so most land in the transfer.
    std::string out;
    const auto t0 = std::chrono::steady_clock::now();
    image.zkhost({"seq", "create", big}, out);
    ASSERT_TRUE(contains(out, "created")) << out;
    const auto whole = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    for (int eighth = 1; eighth < 8; ++eighth) {
        SCOPED_TRACE("killed after " + std::to_string(eighth) + "/8 of a create");
        const std::string log = dir.write(("create" + std::to_string(eighth) + ".txt").c_str(), "");
        const pid_t pid = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq",
                                              "create", big},
                                log);
        std::this_thread::sleep_for(whole * eighth / 8);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(image.zkhost({"seq", "create", hello}, out), 0) << out << read_file(image.log);
        EXPECT_FALSE(contains(out, "failed")) << out;
        const std::string h = handle_of(out);
        ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
        EXPECT_TRUE(contains(out, "new (0)")) << out;
        ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
        EXPECT_FALSE(contains(out, "never imported")) << out;
        ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    }
    EXPECT_TRUE(contains(read_file(image.log), "the transfer is dropped")) << "no kill landed in a transfer";
}

// 10,000 lines of a followed sequence on --fast, all in order, while 16
// sequences nobody follows print a 300-character line in every step.
TEST(TestRuntimeHost, AFollowedSequenceGetsEveryLineWhileOthersChatter)
{
    scratch_dir dir("followed");
    const std::string chatty = dir.write("chatty.py", "def MainGenerator():\n"
                                                      "    while True:\n"
                                                      "        print 'c' * 300\n"
                                                      "        yield\n");
    const std::string lines = dir.write("lines.py", "def MainGenerator():\n"
                                                    "    for i in xrange(2000):\n"
                                                    "        for k in xrange(5):\n"
                                                    "            print 'line', 5 * i + k\n"
                                                    "        yield\n");
    running_image image("followed");
    ASSERT_TRUE(loaded(image));
    std::string out;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(image.zkhost({"seq", "create", chatty}, out), 0) << out;
        ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out)}, out), 0) << out;
    }
    ASSERT_EQ(image.zkhost({"seq", "create", lines}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
    std::istringstream in(out);
    int next = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("line ", 0) != 0)
            continue;
        ASSERT_EQ(line, "line " + std::to_string(next)) << out.substr(0, 2000);
        ++next;
    }
    EXPECT_EQ(next, 10000);
    EXPECT_FALSE(contains(out, "dropped")) << out.substr(0, 2000);
}

#endif

}  // namespace

// What a sequence and its tools take of the host, on the running image: the
// interpreter's memory is the board's, a create killed half way leaves the
// next create alone, and a followed sequence's lines all arrive on virtual
// time whatever other sequences print.
#include <gtest/gtest.h>

#include "testrun_image.h"

#include "pctools/hostlink.h"
#include "pctools/pipe_client.h"
#include "pctools/seq_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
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

// How far the image has taken a file a tool sends it: the offset of the
// oldest file entry still waiting in the runtime's Global Control pipe, read
// from the image's host memory (the pipe's words as the image keeps them).
class transfer_watch {
public:
    explicit transfer_watch(const std::string &name)
    {
        std::string error;
        link_ = hostlink::link::attach(name, error);
        if (!link_)
            return;
        for (const hostlink::registry_entry &e : hostlink::read_registry(*link_).entries)
            if (e.id == hostlink::seq_layout::VCM_GLOBAL_CONTROL && e.mem_offs)
                pipe_.emplace(*link_, hostlink::layout::GLOBAL_BASE + e.mem_offs);
    }
    bool valid() const { return pipe_ && pipe_->valid(); }
    // The bytes the pipe holds: a tool cannot be further ahead of the image.
    long room() const { return long(pipe_->to_target().capacity()); }
    // -1 while no file entry waits there.
    long offset() const
    {
        using namespace hostlink::pipe_layout;
        const uint32_t q = pipe_->to_target().board_address() - hostlink::layout::GLOBAL_BASE;
        const uint32_t data = word(q + Q_DATA), ring = word(q + Q_END) - data;
        const uint32_t w = word(q + Q_WRITE), r = word(q + Q_READ);
        if (w == r || ring == 0 || r >= ring)
            return -1;
        // A length word, then the entry: magic, identity, offset.
        const auto at = [&](uint32_t k) { return word(q + data + (r + 4 * k) % ring); };
        return at(1) == hostlink::seq_layout::FILE_ENTRY_MAGIC ? long(at(3)) : -1;
    }

private:
    uint32_t word(uint32_t off) const { return link_->read32(off).value_or(0); }
    std::unique_ptr<hostlink::link> link_;
    mutable std::optional<hostlink::pipe_client> pipe_;
};

// `seq create` of an 8 MB archive killed while the image has taken 1/8 to
// 7/8 of it, then a create of a small sequence: it is created and imported
// under its own handle, and no half-sent sequence stays listed. Each kill
// is aimed at the transfer as the pipe shows it, not at a moment of the
// wall clock, which a loaded machine moves.
TEST(TestRuntimeHost, AKilledCreateLeavesTheNextCreateAlone)
{
    scratch_dir dir("killcreate");
    // What the archive holds does not matter to its transfer (nor to a killed create).
    const size_t size = 8 << 20;
    const std::string big = dir.write("big.zip", std::string(size, 'b'));
    const std::string hello = dir.write("hello.py", "def MainGenerator():\n    print 'hello'\n    yield\n");
    running_image image("killcreate");
    ASSERT_TRUE(loaded(image));
    std::string out;
    image.zkhost({"seq", "create", big}, out);
    ASSERT_TRUE(contains(out, "created")) << out;
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    const transfer_watch watch(image.name);
    ASSERT_TRUE(watch.valid());
    for (int eighth = 1; eighth < 8; ++eighth) {
        SCOPED_TRACE("killed after " + std::to_string(eighth) + "/8 of the archive was taken");
        // A machine that keeps this test from looking may let a whole create
        // pass unseen: that create is removed, and the next one aimed at.
        pid_t pid = -1;
        for (int tries = 0; pid < 0 && tries < 20; ++tries) {
            const std::string log = dir.write(("create" + std::to_string(eighth) + ".txt").c_str(), "");
            const pid_t tool = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq",
                                                   "create", big},
                                     log);
            bool aimed = false, ended = false;
            while (!aimed && !ended) {
                aimed = watch.offset() >= long(size * eighth / 8);
                ended = !aimed && waitpid(tool, nullptr, WNOHANG) == tool;
                if (!aimed && !ended)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // Held where it is, the tool has sent no more than the pipe holds
            // beyond what the image took: with more than that left of the
            // archive, the transfer cannot end without it.
            if (aimed) {
                kill(tool, SIGSTOP);
                const long taken = watch.offset();
                if (taken >= 0 && long(size) - taken > watch.room())
                    pid = tool;
                kill(tool, SIGKILL);
                waitpid(tool, nullptr, 0);
            }
            if (pid < 0) {
                ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
            }
        }
        ASSERT_GT(pid, 0) << "no create of 20 was seen with that much of its archive taken";
        ASSERT_EQ(image.zkhost({"seq", "create", hello}, out), 0) << out << read_file(image.log);
        EXPECT_FALSE(contains(out, "failed")) << out;
        const std::string h = handle_of(out);
        ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
        EXPECT_TRUE(contains(out, "new (0)")) << out;
        ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
        EXPECT_FALSE(contains(out, "never imported")) << out;
        ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    }
    // Every kill aimed at left the image in the middle of a transfer, which the next command ended.
    EXPECT_GE(count(read_file(image.log), "the transfer is dropped"), 7u) << read_file(image.log);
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

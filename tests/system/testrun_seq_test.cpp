// A test sequence on the running image through zkhost, as a test engineer
// runs one: the board accessed, a sequence created from Python source,
// started with an argument and followed (output, a host call), its state and
// exception read, a failing one, and both removed.
#include <gtest/gtest.h>

#include "image_process.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace image_process;

std::string write_file(const std::string &dir, const char *name, const char *text)
{
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

std::string handle_of(const std::string &create_output)
{
    const size_t at = create_output.find("sequence 0x");
    return at == std::string::npos ? "" : create_output.substr(at + 9, 10);
}

TEST(TestRuntime, ASequenceEndToEndThroughZkhost)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
    char dir_template[] = "/tmp/zk_seq_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string hello = write_file(dir, "hello.py",
                                         "import hostcall, variable\n"
                                         "out1 = variable.Variable('Model Root/Constant/Out1')\n"
                                         "def MainGenerator(n=1):\n"
                                         "    for i in range(n):\n"
                                         "        print 'step', i, 'Out1 =', out1.Value\n"
                                         "        yield\n"
                                         "    r = []\n"
                                         "    yield hostcall.Hostcall(r, 'add', 2, 3)\n"
                                         "    print 'host says', r[0]\n");
    const std::string failing = write_file(dir, "failing.py",
                                           "def MainGenerator():\n"
                                           "    yield\n"
                                           "    raise ValueError('boom')\n");
    const std::string script = write_file(dir, "host.py",
                                          "def hostcall(name, *args):\n"
                                          "    if name == 'add': return sum(args)\n"
                                          "    raise ValueError('unknown ' + name)\n");

    running_image image("seq");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    // The image's own variable description, written beside it by the build.
    ASSERT_EQ(image.zkhost({"seq", "load"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "load: done")) << out;

    ASSERT_EQ(image.zkhost({"seq", "create", hello, "--description", "end to end"}, out), 0) << out;
    const std::string h = handle_of(out);
    ASSERT_FALSE(h.empty()) << out;
    ASSERT_EQ(image.zkhost({"seq", "start", h, "--args", "3", "--follow", "--host-script", script}, out), 0) << out;
    const char *in_order[] = {"start: done", "step 0 Out1 = 1.0", "step 1", "step 2", "host says 5",
                              ": terminated (1)"};
    size_t at = 0;
    for (const char *line : in_order) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found;
    }
    ASSERT_EQ(image.zkhost({"seq", "state", h}, out), 0) << out;
    // The host call takes as many samples as the PC needs to answer.
    EXPECT_TRUE(contains(out, "QSXSequence_0 (hello.py): terminated (1), channel 0, priority 0, ")) << out;
    ASSERT_EQ(image.zkhost({"seq", "exception", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "no exception")) << out;

    ASSERT_EQ(image.zkhost({"seq", "create", failing}, out), 0) << out;
    const std::string f = handle_of(out);
    EXPECT_NE(image.zkhost({"seq", "start", f, "--follow"}, out), 0) << out;
    EXPECT_TRUE(contains(out, ": error (2)")) << out;
    ASSERT_EQ(image.zkhost({"seq", "exception", f}, out), 0) << out;
    EXPECT_TRUE(contains(out, "File \"failing.py\", line 3, in MainGenerator\nValueError: boom")) << out;

    ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"seq", "list"}, out), 0) << out;
    EXPECT_FALSE(contains(out, "QSXSequence_")) << out;
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
    for (const std::string &p : {hello, failing, script})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

}  // namespace

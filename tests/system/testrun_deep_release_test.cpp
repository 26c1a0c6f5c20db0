// Chains a sequence builds one stage a step on the running image (each
// stage holds the one before directly: islice, enumerate, partial, bound
// methods, a defaultdict, ...), from a little past what the coroutines' 64 KiB stacks hold
// to a million stages, let go by every road a sequence's objects go: the
// image stays whole and three plain sequences run after each.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "testrun_image.h"

namespace {

using namespace image_process;

#if defined(ZK_HAVE_TESTRUN) && defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)

// Builds the chain to `depth` stages, 500 a step, the kinds in turn;
// `single` makes it of that stage alone (400,000 of the smallest fit the
// board's heap).
std::string builder(long depth, const char *single)
{
    return "import itertools, functools, types, collections, time, operator\n"
           "def _stages():\n"
           "    its = (lambda x: itertools.islice(x, 0, None), enumerate,\n"
           "           lambda x: itertools.ifilter(None, x), lambda x: itertools.imap(None, x),\n"
           "           itertools.chain, itertools.izip, lambda x: itertools.takewhile(bool, x),\n"
           "           lambda x: itertools.tee(x, 1)[0], lambda x: itertools.dropwhile(bool, x),\n"
           "           itertools.chain.from_iterable, lambda x: itertools.compress(x, x), itertools.groupby)\n"
           "    objs = (lambda x: functools.partial(len, x), lambda x: types.MethodType(len, x),\n"
           "            property, staticmethod, slice, lambda x: (lambda: x),\n"
           "            lambda x: collections.deque([x]), lambda x: time.struct_time((x,) * 9),\n"
           "            lambda x: collections.defaultdict(None, {0: x}), lambda x: x.__sizeof__,\n"
           "            lambda x: super(object, x), Exception, operator.itemgetter, lambda x: iter(int, x))\n"
           "    return its, objs\n"
           "def build():\n"
           "    its, objs = _stages()\n"
           "    x = iter(xrange(3))\n"
           "    n = 0\n"
           "    while n < " + std::to_string(depth) + ":\n"
           "        for i in xrange(500):\n" +
           (single ? std::string("            x = ") + single + "\n"
                        : std::string("            x = its[i // 2 % len(its)](x) if i % 2 else objs[i // 2 % len(objs)](x)\n"
                                      "            if i % 2 == 0: x = iter([x])\n")) +
           "        n += 500\n"
           "        yield x\n"
           "    print 'built', n\n";
}

enum class road { remove, stop, state_stop, failed_import, step };

TEST(TestRuntimeDeepRelease, DeepChainsByEveryRoadLeaveTheImageServing)
{
    scratch_dir dir("deeprelease");
    const std::string plain = dir.write("plain.py", "def MainGenerator():\n    print 'plain ran'\n    yield\n");
    running_image image("deeprelease");
    ASSERT_TRUE(loaded(image));
    const struct {
        road how;
        const char *name;
    } roads[] = {{road::remove, "remove"},
                 {road::stop, "stop"},
                 {road::state_stop, "state stop"},
                 {road::failed_import, "failed import"},
                 {road::step, "inside a step"}};
    const struct {
        long depth;
        const char *single;
    } sizes[] = {{4500, nullptr}, {100000, nullptr}, {400000, "slice(x)"}};
    int made = 0;
    for (const auto &size : sizes) {
        for (const auto &r : roads) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(size.depth) + " deep");
            std::string out;
            const std::string name = "deep" + std::to_string(made++);
            const std::string build = builder(size.depth, size.single);
            // Each keeps the chain where its road lets it go: the module,
            // the generator's frame, sys for another sequence's import, or
            // no one once the step ends.
            std::string body;
            switch (r.how) {
            case road::remove:
            case road::failed_import:
                body = "import sys\ndef MainGenerator():\n    for c in build():\n        sys.deep_chain = c\n"
                       "        yield\n";
                break;
            case road::stop:
            case road::state_stop:
                body = "def MainGenerator():\n    for c in build():\n        yield\n    while True:\n        yield\n";
                break;
            case road::step:
                body = "def MainGenerator():\n    for c in build():\n        yield\n    del c\n    print 'let go'\n"
                       "    yield\n";
                break;
            }
            const std::string file = dir.write((name + ".py").c_str(), build + body);
            ASSERT_EQ(image.zkhost({"seq", "create", file}, out), 0) << out;
            const std::string h = handle_of(out);
            if (r.how == road::stop || r.how == road::state_stop) {
                const std::string log = dir.write((name + ".txt").c_str(), "");
                std::vector<std::string> args = {"--host-memory", image.name, "--image", AURELIA_M3_PATH,
                                                 "seq",           "start",    h,       "--follow"};
                const pid_t pid = start(ZKHOST_PATH, args, log);
                ASSERT_TRUE(log_holds(log, "built", 120)) << read_file(log);
                kill(pid, SIGINT);
                wait_for(pid);
                if (r.how == road::stop) {
                    ASSERT_EQ(image.zkhost({"seq", "stop", h}, out), 0) << out;
                    EXPECT_TRUE(contains(out, "stop: done")) << out;
                } else {
                    ASSERT_EQ(image.zkhost({"state", "stop"}, out), 0) << out;
                    ASSERT_EQ(image.zkhost({"state", "run"}, out), 0) << out;
                }
            } else {
                ASSERT_EQ(image.zkhost({"seq", "start", h, "--follow"}, out), 0) << out;
                EXPECT_TRUE(contains(out, "built")) << out;
                if (r.how == road::step) {
                    EXPECT_TRUE(contains(out, "let go")) << out;
                }
            }
            if (r.how == road::failed_import) {
                const std::string taker =
                    dir.write((name + "_taker.py").c_str(), "import sys\nkept = sys.deep_chain\ndel sys.deep_chain\n"
                                                            "raise ValueError('the body fails')\n"
                                                            "def MainGenerator():\n    yield\n");
                image.zkhost({"seq", "create", taker}, out);
                EXPECT_TRUE(contains(out, "the body fails")) << out;
                ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
            } else {
                ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << out;
                EXPECT_TRUE(contains(out, "remove: done")) << out;
            }
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(image.zkhost({"seq", "create", plain}, out), 0) << out << read_file(image.log);
                ASSERT_EQ(image.zkhost({"seq", "start", handle_of(out), "--follow"}, out), 0) << out;
                EXPECT_TRUE(contains(out, "plain ran")) << out;
            }
            ASSERT_EQ(image.zkhost({"seq", "remove", "all"}, out), 0) << out;
        }
    }
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

// A chain of OrderedDict subclasses, 25 stages a step for 800 steps (few
// enough that a step's share fits its slice on a loaded machine too), let go
// by a stop while the model runs: its release, deferred past the
// interpreter's nesting limit, goes on over the next samples and the model
// keeps running.
TEST(TestRuntimeDeepRelease, AStoppedOrderedDictChainLeavesTheModelRunning)
{
    scratch_dir dir("deepstop");
    running_image image("deepstop", {});  // the default clock: the release must fit the step
    ASSERT_TRUE(loaded(image));
    const std::string file = dir.write("chain.py", "import collections\n"
                                                   "class Link(collections.OrderedDict):\n    pass\n"
                                                   "def MainGenerator():\n"
                                                   "    x = Link()\n"
                                                   "    for step in xrange(800):\n"
                                                   "        for i in xrange(25):\n"
                                                   "            d = Link()\n"
                                                   "            d['n'] = x\n"
                                                   "            x = d\n"
                                                   "        yield\n"
                                                   "    print 'built'\n"
                                                   "    while True:\n"
                                                   "        yield\n");
    std::string out;
    ASSERT_EQ(image.zkhost({"seq", "create", file}, out), 0) << out;
    const std::string h = handle_of(out);
    const std::string log = dir.write("chain.txt", "");
    const pid_t pid = start(ZKHOST_PATH,
                            {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "seq", "start", h, "--follow"}, log);
    ASSERT_TRUE(log_holds(log, "built", 120)) << read_file(log);
    kill(pid, SIGINT);
    wait_for(pid);
    ASSERT_EQ(image.zkhost({"seq", "stop", h}, out), 0) << out;
    EXPECT_TRUE(contains(out, "stop: done")) << out;
    ASSERT_EQ(image.zkhost({"state"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "(RUN)")) << out << read_file(image.log);
    EXPECT_FALSE(contains(read_file(image.log), "Task Overrun")) << read_file(image.log);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

#endif

}  // namespace

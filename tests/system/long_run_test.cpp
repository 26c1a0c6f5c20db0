// A user who leaves the image running and repeats things: sequences created
// and removed, captures and daqs attached and ended in between (one tool at a
// time, as zkhost has it), on the camera's traffic. Once warm, the image's resident size stays where
// it was. The run counts cycles, not seconds: a slow machine only takes longer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testrun_image.h"

namespace {

using namespace image_process;

long resident_kb(pid_t pid)
{
    long kb = -1;
    if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb;
}

// The runtime's modules and some of the standard library, with a class and
// a compiled pattern: a removal leaves cycles behind.
const char *const IMPORTING = "import sys, os, re, json, collections, string, copy, StringIO\n"
                              "import qsxlib, qsxlib.utilities, qsxlib.dynamicvariable, qsxlib.errors\n"
                              "import variable, scheduler, datastream, watcherlib, stimuluslib, hostcall\n"
                              "class Mine(object):\n    pass\n"
                              "R = re.compile(r'(\\d+)-(\\w+)')\n"
                              "def MainGenerator():\n    yield\n";

const char *const SIGNAL = "CANPKCAN_RX_Msg_9_Sgn_1";

TEST(LongRun, ResidentSizeStaysFlatOnceWarm)
{
#ifndef ZK_HAVE_TESTRUN
    GTEST_SKIP() << "this build has no test runtime";
#endif
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the emulator's own translation cache grows with what it runs";
#endif
    scratch_dir dir("longrun");
    const std::string seq = dir.write("importing.py", IMPORTING);
    // A flash file of its own: this entry runs beside the rest of the system
    // tests, whose images use the default one.
    dir.files.push_back(dir.path + "/board.flash");
    running_image image("longrun", {"--fast", "--can-log", CAMERA_SAMPLE_LOG, "--flash", dir.files.back()});
    ASSERT_TRUE(loaded(image));

    constexpr int warm_up = 20, cycles = 200;
    long warm = -1;
    std::string out;
    for (int i = 1; i <= warm_up + cycles; i++) {
        ASSERT_EQ(image.zkhost({"seq", "create", seq}, out), 0) << "cycle " << i << ": " << out;
        const std::string h = handle_of(out);
        ASSERT_FALSE(h.empty()) << out;
        ASSERT_EQ(image.zkhost({"seq", "remove", h}, out), 0) << "cycle " << i << ": " << out;
        if (i % 10 == 0) {
            ASSERT_EQ(image.zkhost({"capture", SIGNAL, "--count", "20"}, out), 0) << out;
        }
        if (i % 20 == 5) {
            ASSERT_EQ(image.zkhost({"daq", SIGNAL, "--count", "20", "--out", "/dev/null"}, out), 0) << out;
        }
        if (i == warm_up)
            warm = resident_kb(image.pid);
    }
    const long end = resident_kb(image.pid);
    ASSERT_GT(warm, 0);
    constexpr long allowance_kb = 2048;
    EXPECT_LE(end - warm, allowance_kb) << "resident " << warm << " KB after " << warm_up << " cycles, " << end
                                        << " KB after " << cycles << " more";
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace

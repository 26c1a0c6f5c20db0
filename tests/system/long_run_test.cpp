// A user who leaves the image running and repeats things: sequences created
// and removed, captures and daqs attached and ended in between (one tool at a
// time, as zkhost has it), on the camera's traffic. Once warm, the image's resident size stays where
// it was. The run counts cycles, not seconds: a slow machine only takes longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "testrun_image.h"

namespace {

using namespace image_process;

// A figure of the process in kB from one of its /proc files.
long proc_kb(pid_t pid, const char *file, const char *format)
{
    long kb = -1;
    if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, format, &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb;
}

long resident_kb(pid_t pid) { return proc_kb(pid, "status", "VmRSS: %ld"); }

// The process's own memory, without the board's (host memory and flash
// are shared mappings): what the device models and the host side hold.
long anonymous_kb(pid_t pid) { return proc_kb(pid, "smaps_rollup", "Anonymous: %ld"); }

// The processor time the process has had, in clock ticks: a tool that got
// no answer from an image that got none either met a host that did not run
// the image, not a fault of the image.
long cpu_ticks(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    long utime = -1, stime = -1;
    if (name_end == std::string::npos ||
        std::sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
                    &stime) != 2)
        return -1;
    return utime + stime;
}

size_t lines_in(const std::string &path)
{
    const std::string text = read_file(path);
    return size_t(std::count(text.begin(), text.end(), '\n'));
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

// Data acquisitions killed in full flow, each stopped first (Ctrl-Z) so
// that the image's records pile up behind its socket: the packets it could
// no longer send go nowhere, and the image holds no more memory of its own
// after a hundred of them than after the first.
TEST(LongRun, KilledDaqsLeaveNothingInTheImage)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "the emulator's own translation cache grows with what it runs";
#endif
    scratch_dir dir("longrun_daq");
    dir.files.push_back(dir.path + "/board.flash");
    running_image image("longrun_daq", {"--fast", "--can-log", CAMERA_SAMPLE_LOG, "--can-log-loop", "3", "--flash",
                                        dir.files.back()});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    dir.files.push_back(dir.path + "/rows.csv");
    const std::string rows = dir.files.back();
    dir.files.push_back(dir.path + "/tool.txt");
    const std::string tool_log = dir.files.back();

    constexpr int warm_up = 10, cycles = 100;
    long warm = -1;
    for (int i = 1; i <= warm_up + cycles; i++) {
        unlink(rows.c_str());
        const pid_t tool = start(ZKHOST_PATH, {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq", SIGNAL,
                                               "CANPKCAN_RX_Msg_1_Sgn_7", "--out", rows},
                                 tool_log);
        const long image_ticks = cpu_ticks(image.pid);
        // A tool that ended has no more rows to give: its end is said at once.
        int status = 0;
        bool ended = false;
        for (int k = 0; k < 3000 * LOADED_MACHINE && lines_in(rows) < 20 && !ended; k++) {
            ended = waitpid(tool, &status, WNOHANG) == tool;
            if (!ended)
                usleep(10000);
        }
        ASSERT_GE(lines_in(rows), 20u)
            << "cycle " << i << ": "
            << (ended ? "zkhost ended (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                            "), the image meanwhile had " + std::to_string(cpu_ticks(image.pid) - image_ticks) +
                            " ticks of processor time (" + std::to_string(sysconf(_SC_CLK_TCK)) + " a second)\n"
                      : "")
            << read_file(tool_log);
        if (!ended) {
            kill(tool, SIGSTOP);
            usleep(100000);  // the records pile up meanwhile; how many does not matter
            kill(tool, SIGKILL);
            waitpid(tool, nullptr, 0);
        }
        if (i == warm_up)
            warm = anonymous_kb(image.pid);
    }
    const long end = anonymous_kb(image.pid);
    ASSERT_GT(warm, 0);
    std::string out;
    EXPECT_EQ(image.zkhost({"capture", SIGNAL, "--count", "5"}, out), 0) << out;
    constexpr long allowance_kb = 512;
    EXPECT_LE(end - warm, allowance_kb) << "the image's own memory " << warm << " KB after " << warm_up
                                        << " killed daqs, " << end << " KB after " << cycles << " more";
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace

// A bound or wait in board code decides on the board's counted time
// (device_clock_passed, poll_until): a raw clock difference counts a hold of
// the host as board time and ends a wait early or times out falsely. The
// board's sources are scanned for raw clock differences and comparisons;
// each one left is a time stamp or measurement listed here with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

struct raw_bound_allowed {
    const char *file;
    const char *text;  // a piece of the line
    const char *why;
};

const raw_bound_allowed raw_bound_allowed_sites[] = {
    {"can/zkcanfd7310.cpp", "tb_read_lower() - start_lower", "a measurement (the PLL's frequency)"},
    {"testrun/stepping.cpp", "zkqsx_pre_comp_exec_time", "a measured execution time"},
    {"testrun/stepping.cpp", "zkqsx_post_comp_exec_time", "a measured execution time"},
    {"testrun/rs232lib.cpp", "Time consumed by zkser_init", "a measured time, printed"},
    {"platform/canfd_module.cpp", "device_clock() < m->fram_busy_until", "a device model's own busy time"},
    {"platform/io.h", "device_clock_seen() >= *d.plain_until", "a device window's validity"},
    // Bounds still raw, each left for a reason of its own:
    {"io/can_tp1_start.cpp", "device_clock() - start < ten_us", "a fuzzer's run depends on the file as it is"},
    {"testrun/overrun.cpp", "tb_read_lower() - PyTestOverrun_StartTic", "the test runtime's own slice"},
    {"testrun/datastream_replay.cpp", "- start > FILL_TIMEOUT", "the test runtime's own wait"},
    {"testrun/datastream_replay.cpp", "- progress > FILL_QUIET", "the test runtime's own wait"},
    {"testrun/sequence_commands.cpp", "> since + STOP_WAIT", "the test runtime's own wait"},
};

bool raw_bound_is_allowed(const std::string &file, const std::string &line)
{
    for (const raw_bound_allowed &a : raw_bound_allowed_sites)
        if (file == a.file && line.find(a.text) != std::string::npos)
            return true;
    return false;
}

TEST(RawBoundScan, EveryBoundDecidesOnTheCountedClock)
{
    const std::filesystem::path root = ZK_SOURCE_DIR;
    const std::regex raw(
        R"(\b(device_clock|device_clock_seen|tb_read|tb_read_lower|tb_read_held|tb_now|ts_time_read|)"
        R"(zkqsx_time_read|zk7310_timebase_fltread)\(\)\s*(-[^>=-]|<|>))");
    std::vector<std::string> found;
    size_t scanned = 0;
    for (const char *dir : {"app", "buscustom", "can", "daq", "ecutbm", "flash", "frame", "host", "io", "kernel",
                            "platform", "start", "testrun"}) {
        if (!std::filesystem::is_directory(root / dir))
            continue;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root / dir)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                continue;
            const std::string file = std::filesystem::relative(e.path(), root).generic_string();
            const std::string name = e.path().filename().string();
            // the rule itself, and device models (a device's own time)
            if (file == "platform/cpu.h" || file == "platform/cpu.cpp" ||
                (file.rfind("platform/", 0) == 0 && name.find("_model.") != std::string::npos))
                continue;
            scanned++;
            std::ifstream in(e.path());
            std::string line;
            for (unsigned n = 1; std::getline(in, line); ++n)
                if (line.find("()") != std::string::npos && std::regex_search(line, raw) && !raw_bound_is_allowed(file, line))
                    found.push_back(file + ":" + std::to_string(n) + ": " + line);
        }
    }
    ASSERT_GT(scanned, 100u) << "the sources were not found under " << root;
    std::string all;
    for (const std::string &f : found)
        all += f + "\n";
    EXPECT_TRUE(found.empty()) << "raw clock bounds (use board::device_clock_passed or board::poll_until):\n" << all;
}

}  // namespace

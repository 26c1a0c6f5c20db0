// The Aurelia_M3 program as a person runs it: a run to a final time, and a
// running image steered with zkhost from a second process, ended by SIGTERM.
#include <gtest/gtest.h>

#include "image_process.h"
#include "pctools/command_client.h"
#include "pctools/hostlink.h"
#include "pctools/symbols.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace image_process;

TEST(ImageProgram, RunsToItsFinalTimeAndEnds)
{
    std::string out;
    const int status = run(AURELIA_M3_PATH, {"--fast", "--final-time", "1", "--host-memory", unique_name("final")},
                           out);
    EXPECT_EQ(status, 0) << out;
    const char *in_order[] = {"INFO      1/720   Initializing ...", "INFO      1/721   Initialization completed",
                              "INFO      1/700   Simulation state: RUN",
                              "INFO      1/703   Simulation Stop time reached",
                              "INFO      1/702   Simulation state: STOP",
                              // 200 steps reach exactly 1.0 s; the 201st carries the model time past it.
                              "Timer Task 1 ran 201 times, model time 1.005 s",
                              "ERROR     5/14    Application terminated."};
    size_t at = 0;
    for (const char *line : in_order) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found;
    }
}

// On the wall clock: the start-up waits a second with interrupts off, and the
// decrementer's reload then catches up the missed periods. Timer Task 1 must
// run afterwards, so the final time ends the run after its steps, and a live
// capture gets samples (on an image without a final time: a loaded machine
// may start zkhost later than any short final time).
TEST(ImageProgram, RunsInRealTime)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "an emulator on a loaded machine cannot keep the base step";
#endif
    // A machine too busy to give the image its 5 ms makes it report an
    // overrun and stop, rightly; that says nothing about the image.
    static constexpr const char *NOT_KEPT_IN_REAL_TIME =
        "NOT CHECKED: this machine did not keep the image in real time (RunsToItsFinalTimeAndEnds and "
        "ReplaysACanLog check the same on virtual time):\n";
    const auto kept_real_time = [](const running_image &image) {
        return !contains(read_file(image.log), "Task Overrun: Program cannot be executed in real-time.");
    };
    {
        running_image image("realtime_end", {"--final-time", "1"});
        const int status = wait_for(image.pid, 30);
        image.pid = 0;
        if (!kept_real_time(image))
            GTEST_SKIP() << NOT_KEPT_IN_REAL_TIME << read_file(image.log);
        EXPECT_EQ(status, 0) << read_file(image.log);
        EXPECT_TRUE(contains(read_file(image.log), "Timer Task 1 ran 201 times")) << read_file(image.log);
    }
    running_image image("realtime", {});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    const int status = image.zkhost({"capture", "CANPKCAN_RX_Msg_9_Sgn_1", "--count", "5"}, out);
    if (!kept_real_time(image))
        GTEST_SKIP() << NOT_KEPT_IN_REAL_TIME << read_file(image.log);
    ASSERT_EQ(status, 0) << out << read_file(image.log);
    EXPECT_EQ(count(out, "\n"), 6u) << out;  // heading and five samples
}

TEST(ImageProgram, RefusesBadOptions)
{
    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--final-time", "soon"}, out), 2);
    EXPECT_TRUE(contains(out, "--final-time: \"soon\" is no positive number of seconds")) << out;
    // Past the limit is not "no positive number"; an option is no option's value.
    const struct {
        std::vector<std::string> args;
        const char *says;
    } refused[] = {
        {{"--final-time", "2e9"}, "--final-time: 2e9 s is above the largest final time, 1e9 s"},
        {{"--host-memory", "--fast"}, "--host-memory needs a value before the next option \"--fast\""},
        // /dev/shm itself and its parent: no object's names.
        {{"--host-memory", "."}, "--host-memory: \".\" is no shared-memory name"},
        {{"--host-memory", ".."}, "--host-memory: \"..\" is no shared-memory name"},
        {{"--flash", "--can-log", "x.log"}, "--flash needs a value before the next option \"--can-log\""},
        {{"--can-log-loop", "3"}, "--can-log-loop needs --can-log FILE"},
        {{"--can-log", "x.log", "--can-log-loop", "0"}, "--can-log-loop: \"0\" is no positive number of seconds"},
        // A pass shorter than the time stamps' resolution would hand out frames for ever at one time.
        {{"--can-log", "x.log", "--can-log-loop", "1e-300"},
         "--can-log-loop: 1e-300 s is below the shortest loop, 0.001 s"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(run(AURELIA_M3_PATH, r.args, out), 2) << out;
        EXPECT_TRUE(contains(out, r.says)) << out;
    }
    // A host memory name the tool's socket could not be named after (it ran
    // without one, or the name's memory failed with "Invalid argument").
    for (const size_t length : {size_t{91}, size_t{300}}) {
        const std::string name(length, 'h');
        EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", name}, out), 2) << length;
        EXPECT_TRUE(contains(out, "--host-memory: \"" + name + "\" is no shared-memory name (at most 90 characters)"))
            << out;
    }
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--slow"}, out), 2);
    EXPECT_TRUE(contains(out, "usage: Aurelia_M3 [--fast] [--final-time SECONDS] [--host-memory NAME] [--flash FILE]")) << out;
    // CAN traffic files are opened before the board starts.
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--can-log", "/nonexistent/camera.log"}, out), 2);
    EXPECT_TRUE(contains(out, "--can-log: cannot read /nonexistent/camera.log: No such file or directory")) << out;
    EXPECT_FALSE(contains(out, "Initializing")) << out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--can-out", "/nonexistent/out.log"}, out), 2);
    EXPECT_TRUE(contains(out, "--can-out: cannot write /nonexistent/out.log")) << out;
}

// The sample log's 3 s played (on virtual time that is soon), the signals hold
// what the last frames of their messages carry; without frames they would stay
// at their start value 0.
TEST(ImageProgram, ReplaysACanLog)
{
    running_image image("canlog", {"--fast", "--can-log", CAMERA_SAMPLE_LOG});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string started = read_file(image.log);
    EXPECT_TRUE(contains(started, "CAN FD module in slot 0: frames from the log")) << started;
    std::string out;
    double t = 0.0, msg9 = 0.0, msg1 = 0.0;
    for (int tries = 0; tries < 100 && t < 4.0; ++tries) {
        const int status =
            image.zkhost({"capture", "CANPKCAN_RX_Msg_9_Sgn_1", "CANPKCAN_RX_Msg_1_Sgn_7", "--count", "1"}, out);
        ASSERT_EQ(status, 0) << out;
        std::istringstream lines(out);
        std::string heading;
        std::getline(lines, heading);
        lines >> t >> msg9 >> msg1;
        if (t < 4.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(t, 4.0) << out;
    EXPECT_EQ(msg9, 19006.0) << out;
    EXPECT_DOUBLE_EQ(msg1, 0.49) << out;
    EXPECT_EQ(image.end(), 0);
}

// Until the camera sample log has played out (model time 4 s): from then on
// the camera signals hold what its last frames left.
void wait_until_the_log_played_out(const running_image &image)
{
    std::string out;
    double t = 0.0;
    for (int tries = 0; tries < 100 && t < 4.0; ++tries) {
        ASSERT_EQ(image.zkhost({"capture", "CANPKCAN_RX_Msg_9_Sgn_1", "--count", "1"}, out), 0) << out;
        std::istringstream lines(out);
        std::string heading;
        std::getline(lines, heading);
        lines >> t;
        if (t < 4.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(t, 4.0) << "the log never played out\n" << out;
}

// Programs in service 1 as the image's host-service structure counts them.
uint32_t service1_programs(const hostlink::link &view)
{
    const uint32_t hs = view.read32(hostlink::cmd_layout::CFG_HOSTSVC).value_or(0);
    return hs ? view.read32(hs - hostlink::layout::GLOBAL_BASE + 268 + 4).value_or(0) : 0u;
}

// Commands sent to the image so far (its queue's write index moves on).
uint32_t commands_sent(const hostlink::link &view)
{
    const uint32_t q = view.read32(hostlink::cmd_layout::CFG_CQP).value_or(0);
    return q ? view.read32(q - hostlink::layout::GLOBAL_BASE + hostlink::cmd_layout::Q_WRITE).value_or(0) : 0u;
}

// Captures ended by SIGKILL at different moments (some stopped first), more
// of them than service 1 has slots: the capture after them prints only rows
// it took (the camera signals hold what the log's last frames left at every
// step), and a capture of 1000 variables still finds room.
TEST(ImageProgram, CapturesKilledAtAnyMomentLeaveNothingBehind)
{
    running_image image("killed_captures", {"--fast", "--can-log", CAMERA_SAMPLE_LOG});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string error;
    const auto view = hostlink::link::attach(image.name, error);
    ASSERT_TRUE(view) << error;
    const auto programs = [&] { return service1_programs(*view); };
    std::string out;
    ASSERT_NO_FATAL_FAILURE(wait_until_the_log_played_out(image));

    const auto sent = [&] { return commands_sent(*view); };
    const std::string log = "/tmp/" + image.name + "_killed.txt";
    // On virtual time a capture of 3800 steps takes some 20 ms once its
    // program is in: killed as it queues its first command, or up to 40 ms
    // after (the program added, capturing, full, removed), or while it starts.
    const int after_ms[] = {0, 1, 3, 6, 10, 15, 25, 40, -1, 2};
    for (int i = 0; i < 10; ++i) {
        const uint32_t before = sent();
        const pid_t pid = start(ZKHOST_PATH,
                                {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "capture", "simState",
                                 "--count", "3800"},
                                log);
        if (after_ms[i] >= 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (sent() == before && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms[i]));
        }
        if (i % 4 == 3) {
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    unlink(log.c_str());

    ASSERT_EQ(image.zkhost({"capture", "CANPKCAN_RX_Msg_9_Sgn_1", "CANPKCAN_RX_Msg_1_Sgn_7", "--count", "200"}, out), 0)
        << out;
    std::vector<std::string> rows;  // after the heading; it says what it took away, on its standard error
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("zkhost: removed the program a killed zkhost left", 0) != 0)
            rows.push_back(line);
    ASSERT_FALSE(rows.empty()) << out;
    rows.erase(rows.begin());
    double first = 0.0;
    for (size_t k = 0; k < rows.size(); ++k) {
        double time = 0.0, msg9 = 0.0, msg1 = 0.0;
        ASSERT_EQ(std::sscanf(rows[k].c_str(), "%lf %lf %lf", &time, &msg9, &msg1), 3) << rows[k] << "\n" << out;
        if (k == 0)
            first = time;
        EXPECT_NEAR(time - first, 0.005 * double(k), 1e-5) << rows[k];
        EXPECT_EQ(msg9, 19006.0) << rows[k];
        EXPECT_DOUBLE_EQ(msg1, 0.49) << rows[k];
    }
    EXPECT_EQ(rows.size(), 200u) << out;
    EXPECT_EQ(programs(), 0u) << "a killed capture's program stayed in service 1";

    // 1000 of the camera signals, each with the type of its size.
    hostlink::symbol_table symbols = hostlink::symbol_table::load(AURELIA_M3_PATH, error);
    std::vector<std::string> args{"capture"};
    for (int m = 1; m < 200 && args.size() <= 1000; ++m)
        for (int g = 1; g < 100 && args.size() <= 1000; ++g) {
            const std::string name = "CANPKCAN_RX_Msg_" + std::to_string(m) + "_Sgn_" + std::to_string(g);
            if (const auto s = symbols.find(name))
                args.push_back(name + (s->size == 8 ? ":f64" : s->size == 4 ? ":u32" : s->size == 2 ? ":u16" : ":u8"));
        }
    ASSERT_EQ(args.size(), 1001u);
    args.insert(args.end(), {"--count", "2"});
    ASSERT_EQ(image.zkhost(args, out), 0) << out;
    EXPECT_EQ(count(out, "\n"), 3u) << out;  // heading and two samples
    EXPECT_EQ(programs(), 0u);
    EXPECT_EQ(image.end(), 0);
}

// Captures of many variables, in name order, reversed and shuffled, up to the
// most the image's host service takes: every row holds every column, and
// each signal reads as it does captured alone (the log has played out, so
// the camera signals hold still). One variable more is refused before a
// command goes to the image, naming how many fit; the image itself refuses a
// program one word longer than the largest the tool sends.
TEST(ImageProgram, CapturesOfManyVariablesInAnyOrderPrintEveryRow)
{
    running_image image("many_variables", {"--fast", "--can-log", CAMERA_SAMPLE_LOG});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string error, out;
    const auto view = hostlink::link::attach(image.name, error);
    ASSERT_TRUE(view) << error;
    const auto sent = [&] {
        const uint32_t q = view->read32(hostlink::cmd_layout::CFG_CQP).value_or(0);
        return q ? view->read32(q - hostlink::layout::GLOBAL_BASE + hostlink::cmd_layout::Q_WRITE).value_or(0) : 0u;
    };
    ASSERT_NO_FATAL_FAILURE(wait_until_the_log_played_out(image));

    std::vector<std::string> names;  // every camera signal, in name order
    const hostlink::symbol_table symbols = hostlink::symbol_table::load(AURELIA_M3_PATH, error);
    for (int m = 1; m < 200; ++m)
        for (int g = 1; g < 200; ++g) {
            const std::string name = "CANPKCAN_RX_Msg_" + std::to_string(m) + "_Sgn_" + std::to_string(g);
            if (symbols.find(name))
                names.push_back(name);
        }
    std::sort(names.begin(), names.end());
    ASSERT_GT(names.size(), 1000u);

    // A list of n signals, each as often as the others (give or take one).
    const auto list_of = [&](size_t n) {
        std::vector<std::string> l;
        for (size_t i = 0; i < n; ++i)
            l.push_back(names[i % names.size()]);
        std::sort(l.begin(), l.end());
        return l;
    };
    const auto capture = [&](const std::vector<std::string> &vars, const char *count) {
        std::vector<std::string> args{"capture"};
        args.insert(args.end(), vars.begin(), vars.end());
        args.insert(args.end(), {"--count", count});
        std::string text;
        const int status = image.zkhost(args, text);
        return std::make_pair(status, text);
    };

    // How many the tool takes, as its refusal says; nothing goes to the image.
    const uint32_t before = sent();
    auto [status, refusal] = capture(list_of(40000), "2");
    EXPECT_EQ(status, 2) << refusal.substr(0, 2000);
    EXPECT_EQ(sent(), before) << "a refused capture sent commands";
    const std::string lead = "the first ";
    const size_t at = refusal.find(lead);
    ASSERT_NE(at, std::string::npos) << refusal.substr(0, 2000);
    const size_t most = std::stoul(refusal.substr(at + lead.size()));
    ASSERT_GT(most, 1000u) << refusal.substr(0, 2000);

    std::map<std::string, std::string> alone;
    for (const size_t i : {size_t(0), size_t(1), names.size() / 3, names.size() / 2, names.size() - 1}) {
        auto [s, text] = capture({names[i]}, "1");
        ASSERT_EQ(s, 0) << text;
        std::istringstream lines(text);
        std::string heading, time, value;
        std::getline(lines, heading);
        lines >> time >> value;
        alone[names[i]] = value;
    }

    std::mt19937 random(97);
    for (const size_t n : {size_t(1000), most})
        for (const char *order : {"name", "reversed", "random"}) {
            SCOPED_TRACE(std::to_string(n) + " variables in " + order + " order");
            std::vector<std::string> vars = list_of(n);
            if (order == std::string("reversed"))
                std::reverse(vars.begin(), vars.end());
            else if (order == std::string("random"))
                std::shuffle(vars.begin(), vars.end(), random);
            auto [s, text] = capture(vars, "2");
            ASSERT_EQ(s, 0) << text.substr(0, 2000);
            std::istringstream lines(text);
            std::vector<std::vector<std::string>> rows;
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                rows.emplace_back();
                for (std::string f; fields >> f;)
                    rows.back().push_back(f);
            }
            ASSERT_EQ(rows.size(), 3u) << text.substr(0, 2000);  // heading and two samples
            ASSERT_EQ(rows[0].size(), n + 2);                    // "time [s]"
            std::map<std::string, std::string> seen;
            for (size_t k = 1; k < 3; ++k) {
                ASSERT_EQ(rows[k].size(), n + 1) << "row " << k;
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(rows[0][i + 2], vars[i]);
                    const std::string &v = rows[k][i + 1];
                    const auto [it, first] = seen.emplace(vars[i], v);
                    ASSERT_EQ(it->second, v) << vars[i] << " in column " << i << ", row " << k;
                    if (alone.count(vars[i])) {
                        ASSERT_EQ(v, alone[vars[i]]) << vars[i] << " in column " << i << ", row " << k;
                    }
                }
            }
        }

    const uint32_t then = sent();
    auto [over, text] = capture(list_of(most + 1), "2");
    EXPECT_EQ(over, 2);
    EXPECT_TRUE(contains(text, "the first " + std::to_string(most) + " fit")) << text.substr(0, 2000);
    EXPECT_EQ(sent(), then) << "a refused capture sent commands";
    EXPECT_EQ(image.end(), 0);
}

// A daq that the image's end cuts short of its --count did not do what was
// asked: it says how many rows came, with a status that says so.
TEST(ImageProgram, ADaqCutShortByTheImagesEndFails)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "an emulator on a loaded machine cannot keep the base step";
#endif
    // On the wall clock (the rows come at the base step's pace), ended once
    // the daq's rows come in, however long a loaded machine took to start it.
    running_image image("daq_cut", {});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string tool_log = image.log + ".daq";
    const pid_t daq = start(ZKHOST_PATH,
                            {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq", "simState:i32", "--count",
                             "10000000"},
                            tool_log);
    EXPECT_TRUE(log_holds(tool_log, "\n", 60)) << read_file(image.log);
    image.end();
    EXPECT_EQ(wait_for(daq), 4) << read_file(tool_log).substr(0, 2000);
    const std::string out = read_file(tool_log);
    unlink(tool_log.c_str());
    EXPECT_TRUE(contains(out, " of 10000000 rows")) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

// A capture that the image's end cuts short prints every sample it took (the
// image is gone: they are all that is left of its run) and says how many of
// its --count that is, with a status that says so. A capture that had all its
// samples before the end did what was asked: each order with its status, and
// the rows are what was taken either way.
TEST(ImageProgram, ACaptureCutShortByTheImagesEndPrintsWhatItTook)
{
#ifdef ZK_EMULATOR
    GTEST_SKIP() << "an emulator on a loaded machine cannot keep the base step";
#endif
    const std::string count = "2000";  // 10 s of base steps
    running_image image("capture_cut", {});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string error;
    const auto view = hostlink::link::attach(image.name, error);
    ASSERT_TRUE(view) << error;
    const std::string tool_log = image.log + ".capture";
    const pid_t capture = start(ZKHOST_PATH,
                                {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "capture", "simState",
                                 "--count", count},
                                tool_log);
    // Ended once the capture's program takes samples (before that, there is
    // no capture to cut: a slow tool found the image ended and said so), a
    // second later, wherever the capture then is.
    bool taking = false;
    const std::string tool_status = "/proc/" + std::to_string(capture) + "/status";
    for (int i = 0; i < 6000 * LOADED_MACHINE && !(taking = service1_programs(*view) > 0) &&
                    !contains(read_file(tool_status), "State:\tZ");
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!taking && contains(read_file(image.log), "Task Overrun: Program cannot be executed in real-time."))
        GTEST_SKIP() << "NOT CHECKED: this machine did not keep the image in real time\n" << read_file(image.log);
    ASSERT_TRUE(taking) << read_file(tool_log);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    image.end();
    const int status = wait_for(capture);
    const std::string out = read_file(tool_log);
    unlink(tool_log.c_str());
    size_t rows = 0;  // a time first
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        rows += !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
    if (status == 0) {
        EXPECT_EQ(std::to_string(rows), count) << out;
    } else {
        EXPECT_EQ(status, 4) << out;
        EXPECT_TRUE(contains(out, "-- " + std::to_string(rows) + " of " + count + " samples: the image ended --"))
            << out;
    }
    EXPECT_FALSE(contains(out, "samples were printed")) << out;
}

// Log lines of another bus are reported with their line numbers, as malformed
// ones are; a log that is no regular file is refused before the board starts.
TEST(ImageProgram, RefusesCanLogsItCannotReplay)
{
    char dir[] = "/tmp/zk_canlog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--can-log", dir}, out), 2);
    EXPECT_TRUE(contains(out, std::string("--can-log: cannot read ") + dir + ": Is a directory")) << out;
    EXPECT_FALSE(contains(out, "Initializing")) << out;
    const std::string log = std::string(dir) + "/other.log";
    {
        std::ofstream f(log);
        f << "(0.0) can0 123#00\n(0.1) can2 123#01\n(0.2) vcan5 123#02\n(0.3) can11 123#03\n(0.4) can1 123#04\n";
    }
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "1", "--host-memory", unique_name("canlog_other"),
                                    "--can-log", log},
                  out),
              0)
        << out;
    for (const char *line : {" line 2 skipped: interface is neither can0 nor can1",
                             " line 3 skipped: interface is neither can0 nor can1",
                             " line 4 skipped: interface is neither can0 nor can1"})
        EXPECT_TRUE(contains(out, log + line)) << line << "\n" << out;
    EXPECT_EQ(count(out, "skipped"), 3u) << out;
    unlink(log.c_str());
    rmdir(dir);
}

// The output may never be a file the image reads or keeps (the log, the
// flash), by whatever name; a log that is no regular file, or an output FIFO
// without a reader, is refused at once. Each refusal comes before the board
// starts and changes no file.
TEST(ImageProgram, RefusesCanFilesThatWouldLoseDataOrWait)
{
    char dir[] = "/tmp/zk_canfiles_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir, log = d + "/in.log", flash = d + "/board.flash", fifo = d + "/fifo";
    const std::string log_text = "(0.0) can0 123#00\n(0.5) can0 124#01\n", flash_text = "flash contents";
    const std::string out_file = d + "/out.log", out_text = "a run's frames\n";
    std::ofstream(log) << log_text;
    std::ofstream(flash) << flash_text;
    std::ofstream(out_file) << out_text;
    ASSERT_EQ(link(log.c_str(), (d + "/hard.log").c_str()), 0);
    ASSERT_EQ(symlink(log.c_str(), (d + "/sym.log").c_str()), 0);
    ASSERT_EQ(symlink("board.flash", (d + "/sym.flash").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--can-log", log, "--can-out", log}, "--can-out: " + log + " is the file of --can-log; refused"},
        {{"--can-log", log, "--can-out", d + "/./in.log"}, "--can-out: " + d + "/./in.log is the file of --can-log"},
        {{"--can-log", d + "/hard.log", "--can-out", log}, "--can-out: " + log + " is the file of --can-log"},
        {{"--can-out", d + "/sym.log", "--can-log", log}, "--can-out: " + d + "/sym.log is the file of --can-log"},
        {{"--flash", flash, "--can-out", d + "/sym.flash"}, "--can-out: " + d + "/sym.flash is the file of --flash"},
        {{"--can-log", fifo}, "--can-log: cannot read " + fifo + ": not a regular file"},
        {{"--can-log", "/dev/zero"}, "--can-log: cannot read /dev/zero: not a regular file"},
        {{"--can-out", fifo}, "--can-out: cannot write " + fifo + ": a FIFO without a reader"},
        {{"--flash", fifo}, "--flash: " + fifo + ": not a regular file"},
        {{"--flash", "/dev/null"}, "--flash: /dev/null: not a regular file"},
        {{"--can-out", out_file, "--flash", fifo}, "--flash: " + fifo + ": not a regular file"},
        {{"--can-out", out_file, "--flash", flash}, "--flash: " + flash + ": not a flash image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fast", "--final-time", "1", "--host-memory", unique_name("canfiles")});
        std::string out;
        EXPECT_EQ(run(AURELIA_M3_PATH, args, out), 2) << out;
        EXPECT_TRUE(contains(out, "Aurelia_M3: " + c.said)) << out;
        EXPECT_FALSE(contains(out, "Initializing")) << out;
        EXPECT_EQ(read_file(log), log_text);
        EXPECT_EQ(read_file(flash), flash_text);
        EXPECT_EQ(read_file(out_file), out_text);
    }
    // A run that starts empties the output it was given.
    std::string out;
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "0.1", "--host-memory", unique_name("canfiles_run"),
                                    "--flash", d + "/run.flash", "--can-out", out_file},
                  out),
              0)
        << out;
    EXPECT_EQ(read_file(out_file), "");
    EXPECT_TRUE(contains(out, "Aurelia_M3: CAN FD module in slot 0: transmitted frames to the output file\n")) << out;
    // Two names of files not made yet are told apart by their directory.
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "1", "--host-memory", unique_name("canfiles_new"),
                                    "--flash", d + "/new.flash", "--can-out", d + "/./new.flash"},
                  out),
              2)
        << out;
    EXPECT_TRUE(contains(out, "--can-out: " + d + "/./new.flash is the file of --flash")) << out;
    // Nor by a symbolic link to the one not made yet (the output made it, the
    // flash then took it as a new flash and the frames went into it).
    ASSERT_EQ(symlink("new.flash", (d + "/to_new.flash").c_str()), 0);
    EXPECT_EQ(run(AURELIA_M3_PATH, {"--fast", "--final-time", "1", "--host-memory", unique_name("canfiles_link"),
                                    "--flash", d + "/new.flash", "--can-out", d + "/to_new.flash"},
                  out),
              2)
        << out;
    EXPECT_TRUE(contains(out, "--can-out: " + d + "/to_new.flash is the file of --flash")) << out;
    EXPECT_NE(access((d + "/new.flash").c_str(), F_OK), 0) << "nothing made";
    for (const char *f : {"in.log", "hard.log", "sym.log", "board.flash", "sym.flash", "fifo", "new.flash",
                          "to_new.flash", "out.log", "run.flash"})
        unlink((d + "/" + f).c_str());
    rmdir(dir);
}

TEST(ImageProgram, SteeredByZkhostAndEndedBySigterm)
{
    running_image image("steer");
    // Until the image has published its command queue.
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    auto zkhost = [&](std::vector<std::string> args, std::string &out) { return image.zkhost(args, out); };
    std::string out;
    ASSERT_EQ(zkhost({"state", "pause"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "simState: 1 (PAUSE)")) << out;
    ASSERT_EQ(zkhost({"state", "run"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "simState: 2 (RUN)")) << out;
    // The image puts its state back, and the write says so.
    EXPECT_EQ(zkhost({"write", "simState", "9"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "zkhost write: the value did not hold: 9 was written, the image has 2")) << out;
    // A calibration write the image puts back fails as that write does.
    EXPECT_EQ(zkhost({"calibrate", "simState", "7"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "zkhost calibrate: the value did not hold: 7 was written, the image has 2")) << out;
    ASSERT_EQ(zkhost({"state"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "simState: 2 (RUN)")) << "an invalid value is not kept\n" << out;

    ASSERT_EQ(zkhost({"messages"}, out), 0) << out;
    const char *in_order[] = {"1/701   Simulation state: PAUSE", "1/723   Restarting simulation",
                              "1/700   Simulation state: RUN",
                              "WARNING    1/602   Invalid simState value 9 was set. simState has been restored to 2"};
    size_t at = 0;
    for (const char *line : in_order) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        at = found;
    }

    EXPECT_EQ(image.end(), 0);
    const std::string image_out = read_file(image.log);
    EXPECT_TRUE(contains(image_out, "SIGTERM: raising the power-down interrupt")) << image_out;
    EXPECT_TRUE(contains(image_out, "5/14    Application terminated.")) << image_out;
    EXPECT_NE(access(("/dev/shm/" + image.name).c_str(), F_OK), 0) << "the shared-memory name goes with the image";
}

// A fault of the image's own code (a store to page zero, from a kernel task
// and from the background loop) is a data-access exception of the board: the
// dump, the exit routine's message, and the host still served.
TEST(ImageProgram, AFaultInATaskOrTheBackgroundLoopEndsInTheFatalExceptionPath)
{
    for (const char *where : {"task", "background"}) {
        SCOPED_TRACE(where);
        setenv("AURELIA_M3_FAULT_TEST", where, 1);
        running_image image(where);
        unsetenv("AURELIA_M3_FAULT_TEST");
        ASSERT_TRUE(image.wait_for_output("Application terminated.")) << read_file(image.log);
        std::string out;
        ASSERT_EQ(image.zkhost({"messages"}, out), 0) << out;
        EXPECT_TRUE(contains(out, "WARNING    5/0     An exception(ID=0x0002) occured at address 0x")) << out;
        ASSERT_EQ(image.zkhost({"state"}, out), 0) << out;
        EXPECT_TRUE(contains(out, "application state: 320 (ended after a fatal exception)")) << out;
        EXPECT_TRUE(contains(out, "exception: 0x0002 (data access) at address 0x")) << out;
        // Only the data-access bit: under qemu-ppc the signal frame carries no store bit.
        EXPECT_TRUE(contains(out, "data address 0x00000010, DSISR 0x4")) << out;
        // What needs the ended application's services says so at once, not
        // after waiting for answers or samples that never come.
        for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
                 {"calibrate", "Aurelia_M3_P:f64"}, {"daq", "simState", "--count", "1"}, {"capture", "simState"}}) {
            SCOPED_TRACE(command[0]);
            EXPECT_EQ(image.zkhost(command, out), 4) << out;
            EXPECT_TRUE(contains(out, "the image has stopped (application state 320, ended after a fatal exception)"))
                << out;
        }
        EXPECT_EQ(image.end(), 1) << "the fatal path exits with 1\n" << read_file(image.log);
    }
}

// Code that passes interrupt points with the interrupts locked out keeps the
// power-down interrupt from being taken: a signal ends the image after 1.5 s
// of its processor time and says that, not that a native call does not return.
TEST(ImageProgram, ASignalWhileTheInterruptsAreLockedOutSaysSo)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        setenv("AURELIA_M3_FAULT_TEST", "locked", 1);
        running_image image("locked");
        unsetenv("AURELIA_M3_FAULT_TEST");
        ASSERT_TRUE(image.wait_for_output("fault test: the background loop spins")) << read_file(image.log);
        kill(image.pid, sig);
        EXPECT_EQ(wait_for(image.pid, 20), 1) << read_file(image.log);
        image.pid = 0;
        const std::string said = read_file(image.log);
        EXPECT_TRUE(says_power_down_not_taken(said, sig, "code with the interrupts locked out")) << said;
        EXPECT_FALSE(contains(said, "a native call")) << said;
        EXPECT_NE(access(("/dev/shm/" + image.name).c_str(), F_OK), 0) << "/dev/shm/" << image.name << " left behind";
    }
}

// A stop of the image (SIGSTOP, Ctrl-Z) after the signal is the host's time,
// not the processor's: however long it lasts, the image still has the rest
// of its 1.5 s of processor time after the continue.
TEST(ImageProgram, AStopAfterTheSignalGivesTheProcessorItsTimeAgain)
{
    // The stop shows something only when it landed well within the 1.5 s of
    // the image's time from the signal: a loaded host may hold this test
    // longer, and such a run is made again (a count of them is no verdict
    // on the image).
    bool shown = false;
    for (int run = 0; run < 5 && !shown; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        setenv("AURELIA_M3_FAULT_TEST", "locked", 1);
        running_image image("lockedstop");
        unsetenv("AURELIA_M3_FAULT_TEST");
        ASSERT_TRUE(image.wait_for_output("fault test: the background loop spins")) << read_file(image.log);
        const double at_signal = cpu_seconds(image.pid);
        kill(image.pid, SIGINT);
        ASSERT_TRUE(image.wait_for_output("raising the power-down interrupt")) << read_file(image.log);
        kill(image.pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(image.pid, &status, WUNTRACED), image.pid);
        if (!WIFSTOPPED(status)) {
            image.pid = 0;
            continue;  // the deadline may have passed before the stop
        }
        const double at_stop = cpu_seconds(image.pid);
        if (at_stop - at_signal > 1.0) {
            kill(image.pid, SIGCONT);
            continue;
        }
        shown = true;
        usleep(2000 * 1000);
        kill(image.pid, SIGCONT);
        double in_all = 0.0;
        EXPECT_EQ(wait_for(image.pid, 20, &in_all), 1) << read_file(image.log);
        // A stop counted as the processor's time would have ended it at
        // the continue, short of its 1.5 s (the kernel's tick allowed for).
        EXPECT_GE(in_all - at_signal, 1.45) << "processor time after the signal; at the stop " << at_stop - at_signal;
        image.pid = 0;
        EXPECT_TRUE(contains(read_file(image.log), "did not take the power-down")) << read_file(image.log);
    }
    EXPECT_TRUE(shown) << "no stop landed within the first second of the image's time after the signal";
}

// Data acquisition from a second process: a calibration write and read, a
// count of samples, and one triggered window with its pre-trigger samples,
// each run of zkhost making and deleting its own server on the running image.
TEST(ImageProgram, DataAcquisitionAndCalibrationByZkhost)
{
    running_image image("daq");
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out;
    ASSERT_EQ(image.zkhost({"calibrate", "Aurelia_M3_P:f64", "0.5"}, out), 0) << out;
    ASSERT_EQ(image.zkhost({"calibrate", "Aurelia_M3_P:f64"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "Aurelia_M3_P = 0.5")) << out;

    const std::string csv = "/tmp/" + image.name + ".csv";
    // The rows after the header, split at the commas; consecutive base steps.
    auto rows = [&](const char *header) {
        std::istringstream lines(read_file(csv));
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, header);
        std::vector<std::vector<std::string>> r;
        while (std::getline(lines, line)) {
            std::vector<std::string> cells;
            std::istringstream cols(line);
            for (std::string c; std::getline(cols, c, ',');)
                cells.push_back(c);
            if (!r.empty()) {
                EXPECT_NEAR(std::stod(cells[0]) - std::stod(r.back()[0]), 0.005, 1e-6) << line;
            }
            r.push_back(cells);
        }
        return r;
    };
    ASSERT_EQ(image.zkhost({"daq", "Aurelia_M3_P:f64", "simState", "--count", "5", "--out", csv}, out), 0) << out;
    auto r = rows("time,Aurelia_M3_P,simState");
    ASSERT_EQ(r.size(), 5u);
    for (const auto &row : r)
        EXPECT_EQ(std::vector<std::string>(row.begin() + 1, row.end()), (std::vector<std::string>{"0.5", "2"}));

    // Start and stop hold at once: the window is the three samples before
    // the start and the start's own.
    ASSERT_EQ(image.zkhost({"daq", "Aurelia_M3_P:f64", "--start", "Aurelia_M3_P:f64 0.25 >", "--stop",
                            "Aurelia_M3_P:f64 0.25 >", "--pretrigger", "3", "--out", csv},
                           out),
              0)
        << out;
    r = rows("time,Aurelia_M3_P");
    EXPECT_EQ(r.size(), 4u);
    unlink(csv.c_str());

    // A malformed equation is refused with what is wrong and where, before
    // anything is made on the image.
    EXPECT_EQ(image.zkhost({"daq", "simState", "--start", "1 +"}, out), 2);
    EXPECT_TRUE(contains(out, "in \"1 +\" at character 3: \"+\" takes 2 values, only 1 comes before it")) << out;
    EXPECT_EQ(image.end(), 0);
}

// An image the host does not run (stopped here, as a starved one) longer
// than a command's wait has had no chance to take the capture's command: the
// capture waits for it, and its rows come once the image runs again.
TEST(ImageProgram, ACaptureWaitsForAnImageTheHostDoesNotRun)
{
    running_image image("held_image", {});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string error;
    const auto view = hostlink::link::attach(image.name, error);
    ASSERT_TRUE(view) << error;
    const uint32_t before = commands_sent(*view);
    kill(image.pid, SIGSTOP);
    const std::string tool_log = image.log + ".capture";
    const pid_t capture = start(ZKHOST_PATH,
                                {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "capture", "simState",
                                 "--count", "20"},
                                tool_log);
    for (int i = 0; i < 6000 * LOADED_MACHINE && commands_sent(*view) == before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool queued = commands_sent(*view) != before;
    std::this_thread::sleep_for(std::chrono::seconds(12));  // longer than the capture waits for a command
    kill(image.pid, SIGCONT);
    const int status = wait_for(capture);
    const std::string out = read_file(tool_log);
    unlink(tool_log.c_str());
    ASSERT_TRUE(queued) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(contains(out, "in time")) << out;
}

}  // namespace

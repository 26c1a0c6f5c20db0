// zkhost given bad input, against this process as the image: values that do
// not fit a variable, types wider than it, writes the image refuses, bad
// numbers on the command line, a capture in a service without a time, a
// capture ended by Ctrl-C, and two zkhost capturing at once. Each says what
// went wrong and changes nothing.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "kernel/ts.h"
#include "pctools/zkhost_daq.h"
#include "pctools/zkhost_watch.h"
#include "run_zkhost.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/value_cases.h"

// Variables and a function zkhost finds by name.
uint8_t zk_input_byte = 7;
int32_t zk_input_word = 7;
double zk_input_real = 7.0;
extern "C" __attribute__((used, noinline)) int zk_input_function() { return zk_input_word; }
// One variable of each type, in value_types()' order, for the round trips.
uint8_t zk_round_u8;
int8_t zk_round_i8;
uint16_t zk_round_u16;
int16_t zk_round_i16;
uint32_t zk_round_u32;
int32_t zk_round_i32;
uint64_t zk_round_u64;
int64_t zk_round_i64;
float zk_round_f32;
double zk_round_f64;
extern int simState;  // the image's, or the stand-in of the watch tests

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Several zkhost at once, `serve` running between looks at their output;
// their outputs and exit statuses.
std::vector<int> run_zkhosts_at_once(const std::vector<std::vector<std::string>> &runs, std::vector<std::string> &outs,
                                     const std::function<void()> &serve)
{
    std::vector<pid_t> pids;
    std::vector<int> fds;
    std::fflush(stdout);
    for (const std::vector<std::string> &args : runs) {
        int fd = -1;
        pid_t pid = spawn_zkhost(args, fd);
        if (pid < 0)
            return {};
        fds.push_back(fd);
        pids.push_back(pid);
    }
    outs.assign(runs.size(), "");
    for (size_t open = fds.size(); open;) {
        serve();
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), 1);  // the image's pace: a pass per millisecond at most
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char b[4096];
            ssize_t n = read(fds[i], b, sizeof b);
            if (n > 0) {
                outs[i].append(b, size_t(n));
            } else {
                close(fds[i]);
                fds[i] = -1;
                open--;
            }
        }
    }
    std::vector<int> statuses;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

class ZkhostInputTest : public ZkhostImageTest {
protected:
    void SetUp() override
    {
        ZkhostImageTest::SetUp();
        zk_input_byte = 7;
        zk_input_word = 7;
        zk_input_real = 7.0;
    }
};

TEST_F(ZkhostInputTest, ValuesThatDoNotFitAreRefusedAndNothingIsWritten)
{
    struct refused {
        const char *target, *value, *says;
    } cases[] = {
        {"zk_input_byte", "256", "\"256\" is no value for zk_input_byte (u8)"},
        {"zk_input_byte", "-1", "\"-1\" is no value for zk_input_byte (u8)"},
        {"zk_input_byte:i8", "-129", "(i8)"},
        // A signed type's largest value, not the unsigned one's (hex stays a bit pattern).
        {"zk_input_byte:i8", "200", "\"200\" is no value for zk_input_byte (i8)"},
        {"zk_input_byte:i8", "128", "(i8)"},
        {"zk_input_word", "2147483648", "(i32)"},
        {"zk_input_word:i16", "40000", "(i16)"},
        {"zk_input_real:i64", "9223372036854775808", "(i64)"},
        {"zk_input_word", "4294967296", "(i32)"},
        {"zk_input_word", "99999999999999999999", "(i32)"},
        {"zk_input_word", "", "\"\" is no value"},
        {"zk_input_word", "1.5", "(i32)"},
        {"zk_input_real", "1e400", "(f64)"},
        {"zk_input_word:f32", "1e39", "(f32)"},
        {"zk_input_word:f32", "1e-50", "(f32)"},  // too small to be told from 0, as too big is refused
        {"zk_input_real", "-1e-400", "(f64)"},
        {"zk_input_word", "0x", "(i32)"},
        {"zk_input_word", "0o10", "(i32)"},
        {"zk_input_byte:i16", "1", "\"zk_input_byte\" is 1 byte: i16 is wider"},
        {"zk_input_word:f64", "1", "\"zk_input_word\" is 4 bytes: f64 is wider"},
    };
    for (const refused &c : cases) {
        std::string out;
        EXPECT_NE(zkhost({"write", c.target, c.value}, out), 0) << c.target << " " << c.value << "\n" << out;
        EXPECT_TRUE(contains(out, c.says)) << out;
        EXPECT_EQ(zk_input_byte, 7);
        EXPECT_EQ(zk_input_word, 7);
        EXPECT_EQ(zk_input_real, 7.0);
    }
}

TEST_F(ZkhostInputTest, EdgesOfEachTypeAreWritten)
{
    std::string out;
    ASSERT_EQ(zkhost({"write", "zk_input_byte", "255"}, out), 0) << out;
    EXPECT_EQ(zk_input_byte, 255);
    ASSERT_EQ(zkhost({"write", "zk_input_byte:i8", "-128"}, out), 0) << out;
    EXPECT_EQ(zk_input_byte, 0x80);
    ASSERT_EQ(zkhost({"write", "zk_input_byte:i8", "127"}, out), 0) << out;
    EXPECT_EQ(zk_input_byte, 127);
    ASSERT_EQ(zkhost({"write", "zk_input_word", "2147483647"}, out), 0) << out;
    EXPECT_EQ(zk_input_word, INT32_MAX);
    ASSERT_EQ(zkhost({"write", "zk_input_word", "-2147483648"}, out), 0) << out;
    EXPECT_EQ(zk_input_word, INT32_MIN);
    ASSERT_EQ(zkhost({"write", "zk_input_word", "0xFFFFFFFF"}, out), 0) << out;  // a bit pattern
    EXPECT_EQ(zk_input_word, -1);
    EXPECT_EQ(out, "zk_input_word = -1\n");
    // Decimal text is decimal, a leading 0 or not; hex only after 0x.
    ASSERT_EQ(zkhost({"write", "zk_input_byte", "010"}, out), 0) << out;
    EXPECT_EQ(zk_input_byte, 10);
    ASSERT_EQ(zkhost({"write", "zk_input_word", "-0x10"}, out), 0) << out;
    EXPECT_EQ(zk_input_word, -16);
    ASSERT_EQ(zkhost({"write", "zk_input_word:f32", "010.5"}, out), 0) << out;
    EXPECT_EQ(out, "zk_input_word = 10.5\n");
    ASSERT_EQ(zkhost({"capture", "zk_input_byte", "--service", "0", "--count", "010"}, out), 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11) << out;
}

// What zkhost shows is the value stored: every text it prints, and the hex
// of every bit pattern, reads back to the same bits, for every type.
TEST(ZkhostValues, EveryValueShownReadsBackToItsBits)
{
    size_t tried = 0;
    for (const value_type &t : value_types()) {
        const hostlink::watched_variable v{std::string("x:") + t.name, 0, t.kind, t.width};
        for (uint64_t raw : value_cases(t, 100000, t.width * 131 + uint64_t(t.kind))) {
            const std::string shown = hostlink::show(v, raw);
            const auto back = hostlink::parse_value(v, shown);
            ASSERT_TRUE(back && *back == raw) << t.name << " " << hex_text(raw, t.width) << " shown as " << shown;
            const auto bits = hostlink::parse_value(v, hex_text(raw, t.width));
            ASSERT_TRUE(bits && *bits == raw) << t.name << " " << hex_text(raw, t.width);
            tried++;
        }
    }
    EXPECT_GT(tried, 1000000u);
    // Doubles keep all their digits; hex is the bit pattern for floats too.
    const hostlink::watched_variable f64{"x", 0, 'f', 8}, f32{"x", 0, 'f', 4};
    EXPECT_EQ(hostlink::show(f64, std::bit_cast<uint64_t>(1234567891.0)), "1234567891");
    EXPECT_EQ(hostlink::show(f64, std::bit_cast<uint64_t>(1000000.004)), "1000000.004");
    EXPECT_EQ(hostlink::parse_value(f64, "0x3FF0000000000000"), std::bit_cast<uint64_t>(1.0));
    EXPECT_EQ(hostlink::parse_value(f32, "0x3F800000"), std::bit_cast<uint32_t>(1.0f));
    EXPECT_EQ(hostlink::parse_value(f32, "0x13F800000"), std::nullopt);  // wider than the type
    EXPECT_EQ(hostlink::parse_value(f32, "-0x3F800000"), std::nullopt);  // a pattern has no sign
}

// One reader and one printer for every number: a value is shown by the
// shortest text that reads back to its bits, and what a user typed reads
// back as typed; the equations of a data acquisition read numbers as a
// write does (hex after 0x the bit pattern, inf, nan, subnormals), and
// refuse the same text.
TEST(ZkhostValues, NumbersAreShownShortestAndReadOneWay)
{
    const hostlink::watched_variable f64{"x", 0, 'f', 8}, f32{"x", 0, 'f', 4};
    const struct {
        const char *typed, *shown64, *shown32;
    } cases[] = {
        {"1234567891.123", "1234567891.123", "1234567936"},
        {"0.1", "0.1", "0.1"},
        {"1e-310", "1e-310", nullptr},
        {"-2.5", "-2.5", "-2.5"},
        {"inf", "inf", "inf"},
        {"-inf", "-inf", "-inf"},
        {"100", "100", "100"},
        {"0.3", "0.3", "0.3"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.typed);
        const auto bits = hostlink::parse_value(f64, k.typed);
        ASSERT_TRUE(bits);
        EXPECT_EQ(hostlink::show(f64, *bits), k.shown64);
        if (!k.shown32)
            continue;
        const auto bits32 = hostlink::parse_value(f32, k.typed);
        ASSERT_TRUE(bits32);
        EXPECT_EQ(hostlink::show(f32, *bits32), k.shown32);
    }
    // The equations take each number as the write takes it.
    std::string error;
    hostlink::image_variables t;
    ASSERT_TRUE(t.load("/proc/self/exe", error)) << error;
    for (const char *number : {"1e-310", "inf", "-inf", "nan", "0x3FF0000000000000", "0.1", "+2", ".5"}) {
        SCOPED_TRACE(number);
        const auto w = hostlink::daq_rpn_compile(t, number, error);
        ASSERT_TRUE(w) << error;
        ASSERT_EQ(w->size(), 3u);
        const uint64_t bits = uint64_t((*w)[2]) << 32 | (*w)[1];
        EXPECT_EQ(bits, hostlink::parse_value(f64, number));
    }
    // Text no write takes is no number there either, and is said to be none.
    for (const char *text : {"1e400", "1e-400", "5abc", "0x1p3", "1.5.2"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(hostlink::parse_value(f64, text));
        EXPECT_FALSE(hostlink::daq_rpn_compile(t, text, error));
        EXPECT_TRUE(contains(error, "no float64 number")) << error;
    }
}

// The same through the tool: each value written as its bit pattern is
// stored to the last bit, `write` shows the text that reads back to it, and
// a capture of every type at once shows the same text.
TEST_F(ZkhostInputTest, ValuesWrittenReadBackToTheLastBitThroughWriteAndCapture)
{
    void *const stores[] = {&zk_round_u8,  &zk_round_i8,  &zk_round_u16, &zk_round_i16, &zk_round_u32,
                            &zk_round_i32, &zk_round_u64, &zk_round_i64, &zk_round_f32, &zk_round_f64};
    const std::vector<value_type> &types = value_types();
    size_t rows = 0;
    const std::vector<std::vector<uint64_t>> cases = cases_of_every_type(1, 0, true, rows);
    std::vector<std::string> capture{"capture"};
    for (const value_type &t : types)
        capture.push_back(std::string("zk_round_") + t.name + ":" + t.name);
    capture.insert(capture.end(), {"--count", "1"});
    for (size_t row = 0; row < rows; row++) {
        std::string shown;
        for (size_t i = 0; i < types.size(); i++) {
            const value_type &t = types[i];
            const uint64_t raw = cases[i][std::min(row, cases[i].size() - 1)];
            const std::string name = std::string("zk_round_") + t.name;
            const hostlink::watched_variable v{name, 0, t.kind, t.width};
            const std::string text = hostlink::show(v, raw);
            shown += " " + text;
            if (row >= cases[i].size())
                continue;  // this type's cases are done: its last value stays
            SCOPED_TRACE(name + " " + hex_text(raw, t.width));
            std::string out;
            ASSERT_EQ(zkhost({"write", name + ":" + t.name, hex_text(raw, t.width)}, out), 0) << out;
            EXPECT_EQ(stored_bits(stores[i], t.width), raw);
            EXPECT_EQ(out, name + " = " + text + "\n");
        }
        std::string out;
        ASSERT_EQ(zkhost(capture, out), 0) << out;
        const size_t last = out.rfind('\n', out.size() - 2);
        std::istringstream cells(out.substr(last + 1));
        std::string time, cell, seen;
        cells >> time;
        while (cells >> cell)
            seen += " " + cell;
        EXPECT_EQ(seen, shown) << out;
    }
}

TEST_F(ZkhostInputTest, AWriteTheImageRefusesIsAFailure)
{
    std::string out;
    EXPECT_EQ(zkhost({"write", "zk_input_function:i32", "0"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "zkhost: the image refused the command: zkserver: Invalid address")) << out;
    EXPECT_FALSE(contains(out, "zk_input_function =")) << out;
    EXPECT_EQ(zk_input_function(), 7);
}

TEST_F(ZkhostInputTest, BadCommandLinesSayWhatIsWrong)
{
    struct bad {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"capture", "zk_input_word", "--count", "abc"}, "--count needs a number (not \"abc\")"},
        {{"capture", "zk_input_word", "--count", "5x"}, "--count needs a number (not \"5x\")"},
        {{"capture", "zk_input_word", "--service", "-1"}, "--service needs a number (not \"-1\")"},
        {{"capture", "zk_input_word", "--count"}, "--count needs a number"},
        {{"state", "run", "pause"}, "zkhost state: [stop|pause|run]"},
        {{"capture", "zk_input_word", "--count", "0"}, "zkhost capture: --count takes 1 or more samples (default 10)"},
        {{"daq", "zk_input_word", "--count", "0"}, "zkhost daq: --count takes 1 or more rows"},
        {{"state", "--image", self_path()}, "zkhost: --image goes before the command"},
        // A name or type the image does not have is the command line's fault, as for daq and calibrate.
        {{"capture", "no_such_symbol"}, "zkhost: no symbol \"no_such_symbol\" in the image"},
        {{"write", "no_such_symbol", "1"}, "zkhost: no symbol \"no_such_symbol\" in the image"},
        {{"capture", "zk_input_word:q8"}, "unknown type \"q8\""},
        {{"write", "zk_input_word:q8", "1"}, "unknown type \"q8\""},
    };
    for (const bad &c : cases) {
        std::string out;
        EXPECT_EQ(zkhost(c.args, out), 2) << out;
        EXPECT_TRUE(contains(out, c.says)) << out;
    }
    EXPECT_EQ(hsvc_host_service->num_programs[0] + hsvc_host_service->num_programs[1], 0u);

    // Without the image's memory named, or without a command.
    std::string out;
    EXPECT_EQ(run_zkhost({"messages"}, out), 2);
    EXPECT_TRUE(contains(out, "zkhost: name the image's shared memory with --host-memory NAME")) << out;
    EXPECT_EQ(run_zkhost({"messages", "--host-memory"}, out), 2);
    EXPECT_EQ(run_zkhost({"--host-memory"}, out), 2);
    EXPECT_TRUE(contains(out, "zkhost: --host-memory needs a NAME")) << out;
    EXPECT_EQ(run_zkhost({"--host-memory", board::host_memory_name()}, out), 2);
    EXPECT_TRUE(contains(out, "zkhost: no command given")) << out;
    // A command that names variables needs the image's executable: a usage error, not a failure.
    EXPECT_EQ(run_zkhost({"--host-memory", board::host_memory_name(), "capture", "zk_input_word"}, out), 2) << out;
    EXPECT_TRUE(contains(out, "zkhost capture: name the image's executable with --image PATH")) << out;
    // /dev/shm and its parent are no image's memory.
    for (const char *name : {".", ".."}) {
        EXPECT_EQ(run_zkhost({"--host-memory", name, "messages"}, out), 2) << out;
        EXPECT_TRUE(contains(out, "--host-memory: \"" + std::string(name) + "\" is no shared-memory name")) << out;
    }
    // An option is no option's value.
    EXPECT_EQ(run_zkhost({"--host-memory", "--image", self_path(), "state"}, out), 2) << out;
    EXPECT_TRUE(contains(out, "zkhost: --host-memory needs a NAME before the next option \"--image\"")) << out;
    // The help names every command and subcommand, and says what the statuses mean.
    EXPECT_EQ(run_zkhost({"--help"}, out), 0) << out;
    for (const char *part : {"seq dynvars", "seq dynvar NAME", "default 10", "Exit status",
                             "usage: zkhost --host-memory NAME [--image PATH] <command>",
                             "zkhost recorder FLASH_FILE [--out CSV]"})
        EXPECT_TRUE(contains(out, part)) << part << "\n" << out;
    // Asked after a command, too: the help, without looking for an image first.
    EXPECT_EQ(run_zkhost({"--host-memory", "zk_no_such_image", "messages", "--help"}, out), 0) << out;
    EXPECT_TRUE(contains(out, "usage: zkhost")) << out;
}

TEST_F(ZkhostInputTest, SamplesOfAServiceWithoutATimeShowNoTime)
{
    std::string out;
    ASSERT_EQ(zkhost({"capture", "zk_input_word", "--service", "0", "--count", "2"}, out), 0) << out;
    EXPECT_EQ(out, "time [s]        zk_input_word\n"
                   "-                           7\n"
                   "-                           7\n");
}

TEST_F(ZkhostInputTest, CtrlCEndsACaptureAndTakesItsProgramAway)
{
    // No base step runs here, so the capture waits; the third look at the
    // buffer finds Ctrl-C pressed.
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    volatile std::sig_atomic_t stop = 0;
    int looks = 0;
    hostlink::watch_context c{view, self_path(), [&] {
                                  master_cmd_server();
                                  if (hsvc_host_service->num_programs[1] && ++looks == 3)
                                      stop = 1;
                              }};
    c.stop = &stop;
    hsvc_service_flag_set(1);
    testing::internal::CaptureStdout();
    const int status = hostlink::zkhost_capture(c, {"zk_input_word", "--count", "4"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(contains(out, "-- 0 of 4 samples: interrupted --")) << out;
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u) << "the program is removed";
}

// A capture that takes longer than the tool's wait but whose service keeps
// running completes: only a service that stops giving samples ends the wait.
TEST_F(ZkhostInputTest, ALongCaptureWhoseServiceKeepsRunningCompletes)
{
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    // A base step every 200 ms of the wall clock, the wait 1 s: 12 samples
    // take more than twice the wait.
    auto last = std::chrono::steady_clock::now();
    hostlink::watch_context c{view, self_path(),
                              [&] {
                                  master_cmd_server();
                                  if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200)) {
                                      last = std::chrono::steady_clock::now();
                                      step();
                                  }
                                  usleep(1000);
                              },
                              1000};
    hsvc_service_flag_set(1);
    testing::internal::CaptureStdout();
    const int status = hostlink::zkhost_capture(c, {"zk_input_word", "--count", "12"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 13) << out;  // the header and 12 rows
    EXPECT_EQ(out.find("samples"), std::string::npos) << out;
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u) << "the program is removed";
}

// On a stopped model the base step's service does not run: the capture says
// so, and how the model starts, rather than blame the service.
TEST_F(ZkhostInputTest, ACaptureOnAStoppedModelSaysSo)
{
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    hostlink::watch_context c{view, self_path(), [] { master_cmd_server(); }, 300};
    hsvc_service_flag_set(1);
    const int32_t was = simState;
    simState = 0;
    testing::internal::CaptureStdout();
    const int status = hostlink::zkhost_capture(c, {"zk_input_word", "--count", "4"});
    const std::string out = testing::internal::GetCapturedStdout();
    simState = was;
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(contains(out, "-- 0 of 4 samples: the model is stopped (simState 0): `zkhost state run` starts it --"))
        << out;
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u) << "the program is removed";
}

TEST_F(ZkhostInputTest, TwoCapturesAtOnceTakeTurns)
{
    zk_input_word = 1111;
    zk_input_real = 2222.5;
    const std::vector<std::string> common{"--host-memory", board::host_memory_name(), "--image", self_path(),
                                          "capture"};
    std::vector<std::string> word = common, real = common;
    word.insert(word.end(), {"zk_input_word", "--count", "50"});
    real.insert(real.end(), {"zk_input_real", "--count", "50"});
    std::vector<std::string> outs;
    const std::vector<int> statuses = run_zkhosts_at_once({word, real}, outs, [this] { pass(); });
    ASSERT_EQ(statuses, (std::vector<int>{0, 0})) << outs[0] << outs[1];
    const char *values[] = {" 1111\n", " 2222.5\n"};
    for (int k = 0; k < 2; k++) {
        EXPECT_FALSE(contains(outs[k], "program stays")) << outs[k];
        size_t samples = 0;
        for (size_t a = 0, b; (b = outs[k].find('\n', a)) != std::string::npos; a = b + 1) {
            const std::string line = outs[k].substr(a, b - a + 1);
            if (contains(line, "time [s]") || contains(line, "waiting while another zkhost"))
                continue;
            EXPECT_TRUE(contains(line, values[k])) << "a sample of the other capture: " << line;
            samples++;
        }
        EXPECT_EQ(samples, 50u) << outs[k];
    }
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

// A tool waiting for its turn names the one that has it, and says when that
// one is stopped (Ctrl-Z): it waits for nothing else.
TEST_F(ZkhostInputTest, AWaitForTheTurnNamesTheToolThatHasIt)
{
    std::fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        std::string error;
        auto l = hostlink::link::attach(board::host_memory_name(), error, true);
        if (!l || !l->take_turn())
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::string pid = std::to_string(holder);
    const std::string said = "zkhost: waiting while another zkhost (process " + pid +
                             ") works with this image, and it is stopped: `kill -CONT " + pid +
                             "` lets it go on, `kill " + pid + "; kill -CONT " + pid + "` ends it\n";
    bool killed = false;
    int passes = 0;
    std::vector<std::string> outs;
    const std::vector<int> statuses = run_zkhosts_at_once(
        {{"--host-memory", board::host_memory_name(), "--image", self_path(), "state"}}, outs, [&] {
            pass();
            // The turn goes with the holder once the tool has said whom it
            // waits for: a count of passes is no moment of the tool's (one
            // slow to start found the turn free and had nothing to say). The
            // bound, a minute at a millisecond a pass, only ends a tool that
            // never says it.
            if (!killed && (contains(outs[0], said) || ++passes == 60000))
                killed = kill(holder, SIGKILL) == 0;
        });
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(statuses, std::vector<int>{0}) << outs[0];
    EXPECT_TRUE(contains(outs[0], said)) << outs[0];
}

}  // namespace

namespace {

// Output that never reached its file (a full disk, a closed standard
// output) is a failure, whatever the command: exit status 4, not 0.
TEST_F(ZkhostInputTest, OutputThatCannotBeWrittenIsAFailure)
{
    std::string prefix;
#ifdef ZKHOST_EMULATOR
    prefix = std::string(ZKHOST_EMULATOR) + " ";
#endif
    prefix += std::string(ZKHOST_PATH) + " ";
    const std::string memory = std::string("--host-memory ") + board::host_memory_name() + " ";
    for (const std::string &command : {memory + "messages", memory + "versions", memory + "capture --help",
                                       std::string("--help")})
        for (const char *output : {">/dev/full", ">&-"}) {
            const std::string line = prefix + command + " " + output + " 2>/dev/null";
            const int status = std::system(line.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << line << ": " << status;
        }
}

}  // namespace

namespace {

// A reader that went away before the tool printed (`zkhost --help | true`)
// is an ordinary end, also for what runs before the image is attached: a
// status, not the tool killed by SIGPIPE.
TEST(ZkhostOutput, AReaderGoneBeforeTheStartIsAnOrdinaryEnd)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--host-memory", "zk_no_such_image", "capture", "--help"}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
            dup2(fds[1], 1);
            exec_zkhost(args);
        }
        close(fds[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << ": " << status;
    }
}

}  // namespace

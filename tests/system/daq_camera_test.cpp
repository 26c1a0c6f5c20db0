// Data acquisition by zkhost on the running image, fed a camera log whose
// lane message changes value in every frame: daq and capture print each of
// the message's int8, uint8, uint16, uint32, boolean and double signals as
// the table-driven reference decoder gives them for one of the frames; a
// trigger window opens on a change with its pre-trigger samples; a killed
// capture, a period the service does not have and a capture of service 0
// each leave the next capture whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image_process.h"
#include "model/camera/camera.h"
#include "pctools/zkhost_watch.h"
#include "tests/model/camera_state.h"

namespace {

using namespace image_process;

// ICM_Lanes_Host_Prot_A_1 (message 1): signal 1 uint16, 2 uint32, 3 int8
// (2 bits, signed), 5 uint8, 7 double, 17 boolean, 23 double (signed field).
const int SIGNALS[] = {1, 2, 3, 5, 7, 17, 23};
constexpr uint32_t LANE_ID = 0x4C;
// One frame every 2 s for 11 hours of model time: --fast runs the image
// hundreds of times faster than the wall clock, and the log must outlast the
// test.
constexpr int FRAMES = 20000, FRAME_SECONDS = 2;
constexpr uint16_t HIGH = 65000;

std::string signal_name(int j) { return "CANPKCAN_RX_Msg_1_Sgn_" + std::to_string(j); }

// The name as zkhost takes it. The PowerPC build's zkhost reads no debug
// information: there it is given the type the image's would give.
// With the type given, zkhost needs no debug information (and starts faster).
std::string given_type(int j)
{
    static const std::map<int, const char *> types = {{1, ":u16"}, {2, ":u32"},  {3, ":i8"},  {5, ":u8"},
                                                      {7, ":f64"}, {17, ":u8"}, {23, ":f64"}};
    return signal_name(j) + types.at(j);
}
std::string typed_signal(int j)
{
#ifdef ZK_EMULATOR
    return given_type(j);
#else
    return signal_name(j);
#endif
}

// Frame i: pseudo-random bytes, signal 1 low but every 25th frame HIGH.
std::vector<uint8_t> payload(int i)
{
    std::vector<uint8_t> d(64);
    uint32_t x = 2463534242u ^ uint32_t(i) * 2654435761u;
    for (uint8_t &b : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 24);
    }
    const uint16_t s1 = i % 25 == 24 ? HIGH : uint16_t(1000 + i % 25);
    d[0] = uint8_t(s1);
    d[1] = uint8_t(s1 >> 8);
    return d;
}

// A value of the port as zkhost prints it.
std::string printed(DataTypeId type, uint64_T bits)
{
    char b[64];
    switch (type) {
    case DTYPE_DOUBLE: {
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return hostlink::show_double(v);  // the shortest text that reads back to its bits
    }
    case DTYPE_INT8: std::snprintf(b, sizeof b, "%d", int(int8_T(bits))); break;
    default: std::snprintf(b, sizeof b, "%" PRIu64, uint64_t(bits));
    }
    return b;
}

using row = std::vector<std::string>;

class DaqCameraTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        log_path = "/tmp/" + unique_name("daq_camera") + ".log";
        std::ofstream log(log_path);
        const CameraMessage *m = camera_message_by_name("ICM_Lanes_Host_Prot_A_1");
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(uint32_t(m->id), LANE_ID);
        static CameraOutputs out;
        for (int i = 0; i < FRAMES; i++) {
            const std::vector<uint8_t> d = payload(i);
            char head[64];
            std::snprintf(head, sizeof head, "(%010d.000000) can0 %03X##1", i * FRAME_SECONDS, unsigned(LANE_ID));
            log << head;
            for (uint8_t b : d) {
                char h[3];
                std::snprintf(h, sizeof h, "%02X", b);
                log << h;
            }
            log << "\n";
            MsgData f{};
            f.identifier = LANE_ID;
            f.length = 64;
            f.format = CAMERA_FORMAT;
            std::memcpy(f.data, d.data(), 64);
            f.dataPtr = f.data;
            camera_reference_decode(*m, &f, 0, &out.S);
            row r;
            for (int j : SIGNALS) {
                const int p = m->first_port + j - 1;
                r.push_back(printed(camera_ports[p].type, out.port_bits(p)));
            }
            frames.insert(r);
        }
    }
    static void TearDownTestSuite() { unlink(log_path.c_str()); }

    // The CSV's rows without the time; the times in `times`.
    static std::vector<row> csv(const std::string &path, std::vector<double> *times = nullptr)
    {
        std::istringstream lines(read_file(path));
        std::string line;
        std::getline(lines, line);
        std::vector<row> rows;
        while (std::getline(lines, line)) {
            row r;
            std::istringstream cells(line);
            for (std::string c; std::getline(cells, c, ',');)
                r.push_back(c);
            if (times)
                times->push_back(std::stod(r.at(0)));
            rows.push_back(row(r.begin() + 1, r.end()));
        }
        return rows;
    }
    // Until the capture at `path` exists and holds `rows` records (60 s at most).
    static bool holds(const std::string &path, size_t rows)
    {
        for (int i = 0; i < 6000; i++) {
            if (access(path.c_str(), F_OK) == 0 && csv(path).size() >= rows)
                return true;
            usleep(10000);
        }
        return false;
    }
    static std::vector<std::string> all_signals()
    {
        std::vector<std::string> v;
        for (int j : SIGNALS)
            v.push_back(typed_signal(j));
        return v;
    }

    // The image's options: the log looped, so that no slow start of a tool
    // on a loaded machine finds it played out.
    static std::vector<std::string> replayed_log()
    {
        return {"--fast", "--can-log", log_path, "--can-log-loop", std::to_string(FRAMES * FRAME_SECONDS)};
    }

    static std::string log_path;
    static std::set<row> frames;  // every frame's values as printed
};
std::string DaqCameraTest::log_path;
std::set<row> DaqCameraTest::frames;

TEST_F(DaqCameraTest, DaqCaptureAndTheReferenceDecoderAgreeInEveryType)
{
    running_image image("daq_types", replayed_log());
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string out_csv = "/tmp/" + image.name + ".csv";
    std::string out;
    std::vector<std::string> args = {"daq"};
    for (const std::string &s : all_signals())
        args.push_back(s);
    // One sample a second: frames change on the way.
    args.insert(args.end(), {"--period", "1", "--count", "40", "--out", out_csv});
    ASSERT_EQ(image.zkhost(args, out), 0) << out;
    const std::vector<row> daq_rows = csv(out_csv);
    unlink(out_csv.c_str());
    ASSERT_EQ(daq_rows.size(), 40u);
    std::set<row> seen;
    for (const row &r : daq_rows) {
        EXPECT_TRUE(frames.count(r)) << "daq: no frame decodes to " << testing::PrintToString(r);
        seen.insert(r);
    }
    EXPECT_GT(seen.size(), 1u) << "the values change";

    args[0] = "capture";
    args.resize(1 + std::size(SIGNALS));  // without --period
    args.insert(args.end(), {"--count", "40"});
    ASSERT_EQ(image.zkhost(args, out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    size_t n = 0;
    for (; std::getline(lines, line); n++) {
        std::istringstream cells(line);
        row r;
        std::string time;
        cells >> time;
        for (std::string c; cells >> c;)
            r.push_back(c);
        EXPECT_TRUE(frames.count(r)) << "capture: no frame decodes to " << line;
    }
    EXPECT_EQ(n, 40u) << out;

    // The calibration mailbox reads a uint32 as what it is: signal 2 takes
    // values above 2^31 in about every second frame, which a signed reading
    // would print negative.
    std::set<std::string> signal2;
    for (const row &f : frames)
        signal2.insert(f[1]);
    bool high = false;
    for (int i = 0; i < 40 && !high; i++) {
        ASSERT_EQ(image.zkhost({"calibrate", typed_signal(2)}, out), 0) << out;
        const std::string prefix = signal_name(2) + " = ";
        ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
        const std::string value = out.substr(prefix.size(), out.find('\n') - prefix.size());
        EXPECT_TRUE(signal2.count(value)) << "no frame has signal 2 = " << value;
        high = std::stoull(value) > 0x7FFFFFFFu;
    }
    EXPECT_TRUE(high) << "no reading of signal 2 above 2^31";

    // A window on signal 1 rising past 60000 (an unsigned comparison): the
    // three samples before it and the one that starts it.
    ASSERT_EQ(image.zkhost({"daq", typed_signal(1), "--start", typed_signal(1) + " 60000 rises", "--pretrigger", "3",
                            "--count", "4", "--out", out_csv},
                           out),
              0)
        << out;
    const std::vector<row> window = csv(out_csv);
    unlink(out_csv.c_str());
    ASSERT_EQ(window.size(), 4u);
    for (int i = 0; i < 3; i++)
        EXPECT_LT(std::stoi(window[i][0]), 60000) << i;
    EXPECT_EQ(window[3][0], std::to_string(HIGH));
    EXPECT_EQ(image.end(), 0);
}

TEST_F(DaqCameraTest, AKilledCaptureAPeriodMismatchAndServiceZeroLeaveTheNextCaptureWhole)
{
    running_image image("daq_misuse", replayed_log());
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string out_csv = "/tmp/" + image.name + ".csv";
    std::string out;
    auto whole_capture = [&](const char *after) {
        SCOPED_TRACE(after);
        std::vector<double> times;
        ASSERT_EQ(image.zkhost({"daq", typed_signal(1), typed_signal(2), "--count", "1000", "--out", out_csv}, out), 0)
            << out;
        EXPECT_EQ(csv(out_csv, &times).size(), 1000u) << out;
        for (size_t i = 1; i < times.size(); i++)
            ASSERT_NEAR(times[i] - times[i - 1], 0.005, 1e-6) << "row " << i;
        EXPECT_EQ(out.find("lost"), std::string::npos) << out;
    };

    // kill -9 of a capture in full flow.
    const std::string killed_csv = "/tmp/" + image.name + "_killed.csv";
    const pid_t tool = start(ZKHOST_PATH,
                             {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq", typed_signal(1),
                              typed_signal(2), "--out", killed_csv},
                             "/tmp/" + image.name + "_killed.txt");
    for (int i = 0; i < 3000 && csv(killed_csv).size() < 50; i++)
        usleep(10000);
    ASSERT_GE(csv(killed_csv).size(), 50u) << read_file("/tmp/" + image.name + "_killed.txt");
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    unlink(killed_csv.c_str());
    unlink(("/tmp/" + image.name + "_killed.txt").c_str());
    whole_capture("after kill -9");
    whole_capture("after kill -9, again");

    // A period the base step has no whole multiple of is refused; a multiple
    // records every n-th step.
    EXPECT_EQ(image.zkhost({"daq", typed_signal(1), "--period", "0.007", "--count", "5"}, out), 2) << out;
    EXPECT_NE(out.find("no whole multiple of service 1's period (0.005 s)"), std::string::npos) << out;
    std::vector<double> times;
    ASSERT_EQ(image.zkhost({"daq", typed_signal(1), "--period", "0.01", "--count", "5", "--out", out_csv}, out), 0)
        << out;
    ASSERT_EQ(csv(out_csv, &times).size(), 5u);
    EXPECT_NEAR(times[4] - times[3], 0.01, 1e-6);
    whole_capture("after --period 0.01");

    // Service 0 runs in the background loop: the board's time stamps it.
    times.clear();
    ASSERT_EQ(image.zkhost({"daq", typed_signal(1), "--service", "0", "--count", "5", "--out", out_csv}, out), 0)
        << out;
    ASSERT_EQ(csv(out_csv, &times).size(), 5u);
    EXPECT_GT(times[0], 0);
    EXPECT_GT(times[4], times[3]);
    whole_capture("after --service 0");
    unlink(out_csv.c_str());
    EXPECT_EQ(image.end(), 0);
}

// Whatever ended a zkhost before (a reader that went away, kill -9 at any
// moment, a request larger than one call, the image started again under
// it), the next capture is whole and calibrate works; no number of them
// uses the image up.
TEST_F(DaqCameraTest, EveryEndOfAToolLeavesTheNextCaptureAndCalibrateWorking)
{
    running_image image("daq_ends", replayed_log());
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string out_csv = "/tmp/" + image.name + ".csv", tool_log = "/tmp/" + image.name + "_tool.txt";
    const std::vector<std::string> tool = {"--host-memory", image.name, "--image", AURELIA_M3_PATH};
    std::string out;
    auto works = [&](const std::string &after) {
        SCOPED_TRACE(after);
        ASSERT_EQ(image.zkhost({"daq", given_type(1), given_type(2), "--count", "200", "--out", out_csv}, out), 0)
            << out;
        const std::vector<row> rows = csv(out_csv);
        ASSERT_EQ(rows.size(), 200u) << out;
        EXPECT_EQ(out.find("lost"), std::string::npos) << out;
        ASSERT_EQ(image.zkhost({"calibrate", given_type(1)}, out), 0) << out;
        EXPECT_EQ(out.rfind(signal_name(1) + " = ", 0), 0u) << out;
    };
    works("at the start");

    // A reader that takes two lines and goes: zkhost ends as on Ctrl-C.
    std::string pipeline = "set -o pipefail; '" ZKHOST_PATH "'";
    for (const std::string &a : tool)
        pipeline += " '" + a + "'";
    pipeline += " daq " + given_type(1) + " | head -2";
    // (the shell is a host program, which the test's runner would start under
    // the emulator: the PowerPC build leaves this part out)
#ifdef ZK_EMULATOR
    const int head_runs = 0;
#else
    const int head_runs = 12;
#endif
    for (int i = 0; i < head_runs; i++) {
        ASSERT_EQ(run("/bin/bash", {"-c", pipeline}, out), 0) << out;
        EXPECT_EQ(count(out, "\n"), 2u) << out;
        works("after | head -2, run " + std::to_string(i + 1));
    }

    // kill -9: at once, once the output exists (before the first record),
    // and after 1, 50, 500 and 2000 records.
    for (int rows : {-1, 0, 1, 50, 500, 2000}) {
        unlink(out_csv.c_str());
        std::vector<std::string> args = tool;
        args.insert(args.end(), {"daq", given_type(1), given_type(2), "--out", out_csv});
        const pid_t pid = start(ZKHOST_PATH, args, tool_log);
        EXPECT_TRUE(rows < 0 || holds(out_csv, size_t(rows))) << read_file(tool_log);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        works("after kill -9 at " + std::to_string(rows) + " records");
    }

    // More variables than one remote call carries: sent in parts.
    std::vector<std::string> many = {"daq"};
    for (int i = 0; i < 2000; i++)
        many.push_back(given_type(SIGNALS[i % std::size(SIGNALS)]));
    many.insert(many.end(), {"--count", "2", "--out", out_csv});
    ASSERT_EQ(image.zkhost(many, out), 0) << out;
    const std::vector<row> wide = csv(out_csv);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].size(), 2000u);
    works("after 2000 variables");

    // The image ends and starts again under a running capture: the capture
    // ends with the reason (it could not go on: status 4), the next one works
    // on the new image.
    std::vector<std::string> args = tool;
    args.insert(args.end(), {"daq", given_type(1), "--out", out_csv});
    unlink(out_csv.c_str());
    const pid_t pid = start(ZKHOST_PATH, args, tool_log);
    EXPECT_TRUE(holds(out_csv, 10)) << read_file(tool_log);
    image.restart(SIGTERM);
    EXPECT_EQ(wait_for(pid), 4) << read_file(tool_log);
    EXPECT_TRUE(contains(read_file(tool_log), "this session ends")) << read_file(tool_log);
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    works("after the image started again");

    unlink(out_csv.c_str());
    unlink(tool_log.c_str());
    EXPECT_EQ(image.end(), 0);
}

// A build other than the one that runs is refused before anything is read
// or written; a write the image cannot do is reported as failed.
TEST_F(DaqCameraTest, AnotherBuildAndAWriteTheImageCannotDoAreRefused)
{
    running_image image("daq_refusals", replayed_log());
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string out, before;
    ASSERT_EQ(image.zkhost({"calibrate", "Aurelia_M3_P:f64"}, before), 0) << before;
    const std::vector<std::string> other = {"--host-memory", image.name, "--image", FLREC_IMAGE_PATH};
    auto with_other = other;
    with_other.insert(with_other.end(), {"calibrate", "Aurelia_M3_P:f64", "0.75"});
    EXPECT_EQ(run(ZKHOST_PATH, with_other, out), 4) << out;
    EXPECT_TRUE(contains(out, "is not the build that runs")) << out;
    with_other = other;
    with_other.insert(with_other.end(), {"daq", "Aurelia_M3_P:f64", "--count", "1"});
    EXPECT_EQ(run(ZKHOST_PATH, with_other, out), 4) << out;
    EXPECT_TRUE(contains(out, "is not the build that runs")) << out;
    EXPECT_FALSE(contains(out, "time,")) << out;
    // Nothing was written: the parameter holds its value.
    ASSERT_EQ(image.zkhost({"calibrate", "Aurelia_M3_P:f64"}, out), 0) << out;
    EXPECT_EQ(out, before);

    // A constant of the image lies in memory the image does not write (the
    // PowerPC build's memory map does not yet tell its constants apart).
#ifndef ZK_EMULATOR
    EXPECT_EQ(image.zkhost({"calibrate", "zkbrcu_slave_generic_count:u32", "5"}, out), 4) << out;
    EXPECT_TRUE(contains(out, "the image cannot write zkbrcu_slave_generic_count")) << out;
#endif
    EXPECT_EQ(image.end(), 0);
}

// Every signal short of SIGKILL ends a capture as Ctrl-C does: the tool
// takes its objects off the image and exits normally.
TEST_F(DaqCameraTest, EverySignalShortOfKillEndsACaptureCleanly)
{
    running_image image("daq_signals", replayed_log());
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    const std::string out_csv = "/tmp/" + image.name + ".csv", tool_log = "/tmp/" + image.name + "_tool.txt";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        unlink(out_csv.c_str());
        const pid_t pid = start(ZKHOST_PATH,
                                {"--host-memory", image.name, "--image", AURELIA_M3_PATH, "daq", given_type(1),
                                 "--out", out_csv},
                                tool_log);
        EXPECT_TRUE(holds(out_csv, 5)) << read_file(tool_log);
        kill(pid, sig);
        EXPECT_EQ(wait_for(pid), 0) << read_file(tool_log);
    }
    unlink(out_csv.c_str());
    unlink(tool_log.c_str());
    EXPECT_EQ(image.end(), 0);
}

}  // namespace

// The PC tool's data acquisition commands against the service in this
// process: the test program's own symbols name the variables, and every look
// of the tool for data runs one base step and one background pass.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "daq_fixture.h"
#include "frame/stdsvc.h"
#include "pctools/var_types.h"
#include "pctools/zkhost_daq.h"
#include "platform/pkt_engine_model.h"

extern "C" {
// What the model would compute: a counter and a value that follows it.
uint32_t daq_tool_counter;
double daq_tool_value;
uint16_t daq_tool_setting = 7;
// Values whose bits mean another number in another type.
int8_t daq_tool_small = -2;
uint16_t daq_tool_full = 65535;
uint32_t daq_tool_wide = 3892098;
bool daq_tool_flag = true;
}

namespace {

class DaqTool : public DaqTest {
protected:
    // The model counts only while the tool's list is activated, so the
    // values do not depend on how many calls the set-up took.
    static void step()
    {
        static ts_timestamp t{0, 0};
        const ZkDaq_server *s = g_DaqManagerBG.first_server;
        if (s && s->first_list && s->first_list->state && s->first_list->state->state != ZKDAQ_LIST_INACTIVE) {
            daq_tool_counter++;
            daq_tool_value = daq_tool_counter * 0.5;
        }
        t.mit += 625000;
        board::time_advance(board::time_rate() / 200);
        _ZkDaq_Service(0, 0, 1, &t);
        // The background loop's service: no time of its own.
        static ts_timestamp none{0, 0};
        _ZkDaq_Service(0, 0, 0, &none);
        _ZkDaq_Background(nullptr);
        board::pkt_engine_poll();
    }
    hostlink::watch_context context()
    {
        hblib_copy_uuid_to_config_section();  // zkhost checks the executable against it
        return {view, "/proc/self/exe", step, 3000};
    }
    static std::string file(const std::string &path)
    {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(DaqTool, RpnTextBecomesTheHostsTokens)
{
    std::string error;
    hostlink::image_variables t;
    ASSERT_TRUE(t.load("/proc/self/exe", error)) << error;
    auto w = hostlink::daq_rpn_compile(t, "daq_tool_counter 5 >", error);
    ASSERT_TRUE(w) << error;
    ASSERT_EQ(w->size(), 10u);
    // A uint32 variable; a zkhost without the debug reader (the PowerPC
    // build) goes by its size, an int32.
    EXPECT_EQ((*w)[0], hostlink::var_types::supported() ? 0x205u : 0x206u);
    EXPECT_EQ((*w)[1], board::addr(&daq_tool_counter));
    EXPECT_EQ((*w)[6], 0x30Au);
    EXPECT_EQ((*w)[7], 0u);              // 5.0: low word
    EXPECT_EQ((*w)[8], 0x40140000u);     // high word
    EXPECT_EQ((*w)[9], 0x416u);
    EXPECT_FALSE(hostlink::daq_rpn_compile(t, "no_such_symbol 1 >", error));
    EXPECT_NE(error.find("no_such_symbol"), std::string::npos);
}

// Through the list's data queue, and through the packet transport with the
// packet engine's model passing the packets on to the tool.
TEST_F(DaqTool, CaptureWritesTheWindowAsCsv)
{
    for (bool packets : {false, true}) {
        SCOPED_TRACE(packets ? "packets" : "data queue");
        const std::string out = "/tmp/daq_tool_" + std::to_string(getpid()) + ".csv";
        daq_tool_counter = 0;
        auto c = context();
        if (packets) {
            c.host_memory = "daq_tool_" + std::to_string(getpid());
            board::pkt_engine_install(board::DAQ_BASE, 0, false);
            ASSERT_TRUE(board::pkt_engine_listen(c.host_memory));
        }
        int rc = hostlink::zkhost_daq(c, {"daq_tool_value", "daq_tool_counter:u32", "--start", "daq_tool_counter 5 >",
                                          "--stop", "daq_tool_counter 8 >", "--out", out});
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(bool(g_DaqManagerBG.flags & ZKDAQ_MANAGER_PACKETS), packets);
        std::string csv = file(out);
        std::remove(out.c_str());
        // The window: the start call (6), then 7, 8 and the stop call (9).
        std::istringstream lines(csv);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "time,daq_tool_value,daq_tool_counter");
        std::vector<std::string> values;
        while (std::getline(lines, line))
            values.push_back(line.substr(line.find(',') + 1));
        ASSERT_FALSE(values.empty()) << csv;
        EXPECT_EQ(values.front(), "3,6") << csv;
        EXPECT_EQ(values.back(), "4.5,9") << csv;
        EXPECT_EQ(values.size(), 4u) << csv;
        // The tool's server is gone again.
        EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
        board::pkt_engine_remove();
    }
}

// daq, calibrate and the trigger operands take a variable in its declared
// type, as capture does.
TEST_F(DaqTool, EveryCommandTakesTheVariablesDeclaredType)
{
    if (!hostlink::var_types::supported())
        GTEST_SKIP() << "this zkhost reads no debug information";
    daq_tool_wide = 4000000000u;
    daq_tool_full = 65535;
    const std::string out = "/tmp/daq_tool_types_" + std::to_string(getpid()) + ".csv";
    auto c = context();
    // As an i32 the trigger's operand would be negative and never start.
    ASSERT_EQ(hostlink::zkhost_daq(c, {"daq_tool_small", "daq_tool_full", "daq_tool_wide", "daq_tool_flag", "--start",
                                       "daq_tool_wide 3000000000 >", "--count", "2", "--out", out}),
              0);
    std::istringstream lines(file(out));
    std::remove(out.c_str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "time,daq_tool_small,daq_tool_full,daq_tool_wide,daq_tool_flag");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.substr(line.find(',') + 1), "-2,65535,4000000000,1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_full"}), 0);
    EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_small"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "daq_tool_full = 65535\ndaq_tool_small = -2\n");
    EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_full", "65534"}), 0);
    EXPECT_EQ(daq_tool_full, 65534);
}

// The rows of a CSV capture: time and the values, as numbers.
static std::vector<std::vector<double>> csv_rows(const std::string &text)
{
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::vector<double> r;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, ',');)
            r.push_back(std::stod(c));
        rows.push_back(r);
    }
    return rows;
}

// The image keeps a service's first period for every later list of it: the
// tool takes the service's own, records every n-th step for a multiple of
// it, and leaves the service usable for the next capture.
TEST_F(DaqTool, PeriodIsTheServicesOwnOrAWholeMultipleOfIt)
{
    const std::string out = "/tmp/daq_tool_period_" + std::to_string(getpid()) + ".csv";
    auto c = context();
    ASSERT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--period", "0.01", "--count", "3", "--out", out}), 0);
    const auto slow = csv_rows(file(out));
    ASSERT_EQ(slow.size(), 3u);
    ASSERT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--count", "3", "--out", out}), 0);
    auto r = csv_rows(file(out));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2][1] - r[1][1], 1);
    for (size_t i = 1; i < slow.size(); i++) {
        EXPECT_EQ(slow[i][1] - slow[i - 1][1], 2) << "every second step";
        EXPECT_NEAR(slow[i][0] - slow[i - 1][0], 2 * (r[2][0] - r[1][0]), 1e-9);
    }
    EXPECT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--period", "0.007", "--count", "3"}), 2);
    // Service 0 has no time of its own: the board's time stamps it.
    ASSERT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--service", "0", "--count", "3", "--out", out}), 0);
    r = csv_rows(file(out));
    std::remove(out.c_str());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_GT(r[0][0], 0);
    EXPECT_GT(r[2][0], r[1][0]);
}

TEST_F(DaqTool, CalibrateReadsAndWrites)
{
    auto c = context();
    EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_setting:u16", "300"}), 0);
    EXPECT_EQ(daq_tool_setting, 300);
    EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_setting:u16"}), 0);
    EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_setting:u16", "70000"}), 2);
    EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
}

}  // namespace

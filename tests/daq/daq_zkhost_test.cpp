// The PC tool's data acquisition commands against the service in this
// process: the test program's own symbols name the variables, and every look
// of the tool for data runs one base step and one background pass.
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "daq_fixture.h"
#include "frame/stdsvc.h"
#include "pctools/var_types.h"
#include "pctools/zkhost_daq.h"
#include "platform/pkt_engine_model.h"
#include "support/value_cases.h"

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
// One of each type, in value_types()' order, for the round trips.
uint8_t daq_round_u8;
int8_t daq_round_i8;
uint16_t daq_round_u16;
int16_t daq_round_i16;
uint32_t daq_round_u32;
int32_t daq_round_i32;
uint64_t daq_round_u64;
int64_t daq_round_i64;
float daq_round_f32;
double daq_round_f64;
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
    static size_t csv_lines(const std::string &path)
    {
        const std::string text = file(path);
        const size_t n = size_t(std::count(text.begin(), text.end(), '\n'));
        return n ? n - 1 : 0;  // without the header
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

// A value written by calibrate as its bit pattern is stored to the last
// bit, and calibrate and the daq CSV show the text that reads back to it,
// for every type: the edges and random values.
TEST_F(DaqTool, ValuesReadBackToTheLastBitThroughCalibrateAndTheCsv)
{
    void *const stores[] = {&daq_round_u8,  &daq_round_i8,  &daq_round_u16, &daq_round_i16, &daq_round_u32,
                            &daq_round_i32, &daq_round_u64, &daq_round_i64, &daq_round_f32, &daq_round_f64};
    const std::vector<value_type> &types = value_types();
    size_t rows = 0;
    const std::vector<std::vector<uint64_t>> cases = cases_of_every_type(1, 1, true, rows);
    const std::string out = "/tmp/daq_round_" + std::to_string(getpid()) + ".csv";
    std::vector<std::string> daq, names;
    for (const value_type &t : types) {
        names.push_back(std::string("daq_round_") + t.name + ":" + t.name);
        daq.push_back(names.back());
    }
    daq.insert(daq.end(), {"--count", "1", "--out", out});
    for (size_t row = 0; row < rows; row++) {
        std::string shown, read;
        std::vector<std::string> reads;
        for (size_t i = 0; i < types.size(); i++) {
            const value_type &t = types[i];
            const uint64_t raw = cases[i][std::min(row, cases[i].size() - 1)];
            SCOPED_TRACE(names[i] + " " + hex_text(raw, t.width));
            const std::string text = hostlink::show({names[i], 0, t.kind, t.width}, raw);
            shown += "," + text;
            if (row >= cases[i].size())
                continue;  // this type's cases are done: its last value stays
            reads.push_back(names[i]);
            read += names[i].substr(0, names[i].find(':')) + " = " + text + "\n";
            auto c = context();
            ASSERT_EQ(hostlink::zkhost_calibrate(c, {names[i], hex_text(raw, t.width)}), 0);
            EXPECT_EQ(stored_bits(stores[i], t.width), raw);
        }
        testing::internal::CaptureStdout();
        for (const std::string &n : reads) {
            auto c = context();
            EXPECT_EQ(hostlink::zkhost_calibrate(c, {n}), 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), read);
        auto c = context();
        ASSERT_EQ(hostlink::zkhost_daq(c, daq), 0);
        const std::string csv = file(out);
        std::remove(out.c_str());
        const size_t row_at = csv.find('\n') + 1;
        const std::string values = csv.substr(row_at, csv.find('\n', row_at) - row_at);
        EXPECT_EQ(values.substr(values.find(',')), shown) << csv;
    }
}

// Ctrl-C while the calibration command waits for the image's answer: the
// tool says it was interrupted, not that the image failed to answer. An
// answer that does not come in time is said the same way: a write may still
// be made either way.
struct left_road {
    bool interrupted;
    std::vector<std::string> args;
    const char *said;
};

class DaqToolLeft : public DaqTool, public testing::WithParamInterface<left_road> {};

TEST_P(DaqToolLeft, BeforeTheCalibrationAnswerSaysSo)
{
    const left_road &r = GetParam();
    volatile std::sig_atomic_t stop = 0;
    bool in_mailbox = false;
    auto c = context();
    c.stop = &stop;
    c.step = [&] {
        const ZkDaq_server *s = g_DaqManagerBG.first_server;
        in_mailbox = in_mailbox || (s && s->mailbox && uint32_t(s->mailbox->size) != 0);
        if (in_mailbox) {
            // The command is in the mailbox: Ctrl-C, or an image that
            // stands still, before it takes it.
            if (r.interrupted)
                stop = 1;
            else
                c.timeout_ms = 100;
            return;
        }
        step();
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostlink::zkhost_calibrate(c, r.args), 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.said), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DaqToolLeft,
    testing::Values(
        left_road{true, {"daq_tool_setting:u16"}, "zkhost calibrate: interrupted before the image answered\n"},
        left_road{true, {"daq_tool_setting:u16", "5"},
                  "zkhost calibrate: interrupted before the image answered (it may still write the value)\n"},
        left_road{false, {"daq_tool_setting:u16"}, "zkhost calibrate: the image did not answer in time\n"},
        left_road{false, {"daq_tool_setting:u16", "5"},
                  "zkhost calibrate: the image did not answer in time (it may still write the value)\n"}));

// Every sync of both tools draws the same first size: the stopped tool's
// reply to its sync is then no mark of the next one's (the calling thread is
// the next tool).
struct same_first_sync_sizes {
    same_first_sync_sizes()
    {
        const std::thread::id next_tool = std::this_thread::get_id();
        hostlink::daq_sync_sizes_from([next_tool] {
            static thread_local unsigned draws;
            return draws++ % 2 == 0 ? 100u : std::this_thread::get_id() == next_tool ? 300u : 200u;
        });
    }
    ~same_first_sync_sizes() { hostlink::daq_sync_sizes_from(nullptr); }
};

// A tool on a thread of its own that stops where it calls freeze(), as a
// killed tool would (it never runs again while the test looks), until the
// test lets it go and it ends as interrupted.
class stopped_tool {
public:
    explicit stopped_tool(std::function<void(stopped_tool &)> run)
        : t_([this, run] {
              run(*this);
              std::lock_guard<std::mutex> hold(m_);
              done_ = true;
              cv_.notify_all();
          })
    {
    }
    ~stopped_tool() { let_go(); }
    // The tool's Ctrl-C: set when it is let go.
    volatile std::sig_atomic_t *stop() { return &stop_; }
    void freeze()
    {
        std::unique_lock<std::mutex> hold(m_);
        frozen_ = true;
        cv_.notify_all();
        cv_.wait(hold, [&] { return released_; });
    }
    // Frozen (or ended before its moment came).
    bool wait_until_frozen()
    {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, std::chrono::seconds(120), [&] { return frozen_ || done_; });
    }
    bool frozen()
    {
        std::lock_guard<std::mutex> hold(m_);
        return frozen_;
    }
    void let_go()
    {
        {
            std::lock_guard<std::mutex> hold(m_);
            stop_ = 1;
            released_ = true;
            cv_.notify_all();
        }
        if (t_.joinable())
            t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool frozen_ = false, done_ = false, released_ = false;
    volatile std::sig_atomic_t stop_ = 0;
    std::thread t_;  // last: it starts once the rest is made
};

// A tool that stops at any moment (killed: it never runs again) leaves
// nothing the next one trips on: its half-served call, its reply, its server
// and list. The stopped tool is frozen in its wait for the image; the next
// one captures and calibrates, and removes what the frozen one made.
TEST_F(DaqTool, AToolStoppedAtAnyMomentLeavesTheNextOneWhole)
{
    same_first_sync_sizes sizes;
    const std::string out = "/tmp/daq_tool_frozen_" + std::to_string(getpid()) + ".csv";
    for (int at : {1, 2, 3, 4, 6, 9, 14, 40}) {
        SCOPED_TRACE("frozen at its wait " + std::to_string(at));
        hblib_copy_uuid_to_config_section();
        stopped_tool dead([&](stopped_tool &self) {
            int waits = 0;
            hostlink::watch_context c{view, "/proc/self/exe",
                                      [&] {
                                          if (++waits == at)
                                              self.freeze();
                                          step();
                                      },
                                      500};
            c.stop = self.stop();
            hostlink::zkhost_daq(c, {"daq_tool_counter", "--out", out + ".dead"});
        });
        ASSERT_TRUE(dead.wait_until_frozen());
        auto c = context();
        EXPECT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--count", "3", "--out", out}), 0);
        EXPECT_EQ(csv_lines(out), 3u);
        EXPECT_EQ(hostlink::zkhost_calibrate(c, {"daq_tool_setting:u16", std::to_string(100 + at)}), 0);
        EXPECT_EQ(daq_tool_setting, 100 + at);
        EXPECT_EQ(g_DaqManagerBG.first_server, nullptr) << "the frozen tool's server is removed";
        dead.let_go();
        EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
        std::remove((out + ".dead").c_str());
    }
    std::remove(out.c_str());
}

// A tool stopped as it marks the server it made (the image's answer to the
// create is in): the next tool still finds that server and removes it.
TEST_F(DaqTool, AToolStoppedAsItMarksItsServerLeavesItToTheNext)
{
    same_first_sync_sizes sizes;
    const std::thread::id next_tool = std::this_thread::get_id();
    struct at_end {
        ~at_end() { hostlink::daq_on_server_marking(nullptr); }
    } hook_off;
    const std::string out = "/tmp/daq_tool_marking_" + std::to_string(getpid()) + ".csv";
    hblib_copy_uuid_to_config_section();
    stopped_tool dead([&](stopped_tool &self) {
        hostlink::daq_on_server_marking([&self, next_tool] {
            if (std::this_thread::get_id() != next_tool)
                self.freeze();
        });
        hostlink::watch_context c{view, "/proc/self/exe", [&] { step(); }, 500};
        c.stop = self.stop();
        hostlink::zkhost_daq(c, {"daq_tool_counter", "--out", out + ".dead"});
    });
    ASSERT_TRUE(dead.wait_until_frozen());
    ASSERT_TRUE(dead.frozen()) << "the tool ended before it marked a server";
    auto c = context();
    EXPECT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--count", "3", "--out", out}), 0);
    EXPECT_EQ(csv_lines(out), 3u);
    EXPECT_EQ(g_DaqManagerBG.first_server, nullptr) << "the stopped tool's server is removed";
    dead.let_go();
    std::remove((out + ".dead").c_str());
    std::remove(out.c_str());
}

// A list longer than one remote call carries goes in parts; a call that no
// pipe could carry is refused before anything is queued, and the pipe stays
// in step.
TEST_F(DaqTool, LongListsGoInPartsAndOversizedCallsAreRefusedUpFront)
{
    std::vector<hostlink::daq_variable> many(2000, {board::addr(&daq_tool_counter), 4});
    ASSERT_LT(client->variables_per_call(), many.size());
    auto s = client->create_object(hostlink::daq_layout::OBJ_SERVER, manager());
    ASSERT_EQ(client->apply(s.handle).result, 0);
    auto l = client->create_object(hostlink::daq_layout::OBJ_LIST, s.handle);
    ASSERT_EQ(client->add_variables(l.handle, many), 0);
    ZkDaq_object_handle h{l.handle.owner, l.handle.key, 0};
    EXPECT_EQ(ZkDaq_ListOf(&h)->state->pending_cfg.variable_count, 2000u);
    const std::vector<uint8_t> huge(64 * 1024, 1);
    EXPECT_EQ(client->write_variables(s.handle, {{board::addr(&daq_tool_counter), 4}}, huge),
              hostlink::pipe_layout::RPC_TOO_LARGE);
    EXPECT_EQ(client->get32(s.handle, 0x06002001u).value, 0x0001000Fu) << "the pipe is in step";
    EXPECT_EQ(client->delete_object(s.handle), 0);

    const std::string out = "/tmp/daq_tool_wide_" + std::to_string(getpid()) + ".csv";
    std::vector<std::string> args(2000, "daq_tool_counter");
    args.insert(args.end(), {"--count", "2", "--out", out});
    auto c = context();
    ASSERT_EQ(hostlink::zkhost_daq(c, args), 0);
    std::istringstream lines(file(out));
    std::remove(out.c_str());
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 2000);
}

// A capture that gets no records says why, and a capture ends when its
// window closes, by a stop trigger alone too.
TEST_F(DaqTool, QuietCapturesSayWhyAndAStopAloneEndsTheCapture)
{
    auto c = context();
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"daq_tool_counter", "--service", "5", "--count", "1"},
         "the list waits for the first step of service 5: the service does not run"},
        {{"daq_tool_counter", "--start", "daq_tool_counter 0 <", "--count", "1"},
         "the list is armed and waits for its start trigger (or service 1 does not run)"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.said);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(hostlink::zkhost_daq(c, k.args), 1);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("zkhost daq: no data for ")), std::string::npos) << err;
        EXPECT_NE(err.find(k.said), std::string::npos) << err;
    }
    daq_tool_counter = 0;
    const std::string out = "/tmp/daq_tool_stop_" + std::to_string(getpid()) + ".csv";
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--stop", "daq_tool_counter 3 >=", "--out", out}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << "no wait after the window closed";
    // Counter 1 to 3, and the stop's own sample.
    EXPECT_EQ(csv_lines(out), 4u) << file(out);
    std::remove(out.c_str());
}

// An image whose data acquisition serves no calls ends the session with
// the reason, and nothing of it is waited for again.
TEST_F(DaqTool, AnImageThatServesNoCallsEndsTheSessionWithTheReason)
{
    auto c = context();
    c.step = [] {};
    c.timeout_ms = 300;
    for (const char *command : {"daq", "calibrate"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(command[0] == 'd' ? hostlink::zkhost_daq(c, {"daq_tool_counter"})
                                    : hostlink::zkhost_calibrate(c, {"daq_tool_counter"}),
                  4);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "zkhost: the image's data acquisition does not answer its remote calls\n") << command;
    }
}

// Records the image could not keep are named at the end of the capture.
TEST_F(DaqTool, LostRecordsAreNamedAtTheEnd)
{
    auto c = context();
    // The list's service runs far more often than the background ships.
    c.step = [] {
        static ts_timestamp t{0, 0};
        for (int i = 0; i < 400; i++) {
            t.mit += 625000;
            _ZkDaq_Service(0, 0, 1, &t);
        }
        _ZkDaq_Background(nullptr);
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Rows are missing: not what was asked, whatever came.
    EXPECT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--count", "300"}), 4);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the image lost records of this capture"), std::string::npos) << err;
}

// A pre-trigger beyond the image's largest ring is refused before anything
// is sent, naming the most the image keeps, which it then takes (it answered
// a bare -225 at apply). The image counts it in service steps, 32 bits: at
// a long period more would be cut to what the count holds, unsaid.
TEST_F(DaqTool, APreTriggerBeyondTheImagesRingIsRefusedNamingTheMostItKeeps)
{
    const struct {
        std::vector<std::string> list;
        unsigned long least, most;
    } lists[] = {
        {{"daq_tool_counter"}, 500000, 524288},
        {{"daq_tool_counter", "daq_tool_value:f64", "--period", "0.01"}, 400000, 419430},
        {{"daq_tool_counter", "--service", "0"}, 500000, 524288},
        // every 2e9th step: 2 samples are 4e9 steps, 3 would be more than 2^32
        {{"daq_tool_counter", "--period", "10000000"}, 2, 2},
    };
    for (const auto &[list, least, most_kept] : lists) {
        SCOPED_TRACE(list.back());
        auto run = [&](const std::string &pretrigger, std::string &err) {
            volatile std::sig_atomic_t stop = 0;
            auto c = context();
            // Stopped once the list runs: the image took its ring.
            c.step = [&] {
                const ZkDaq_server *s = g_DaqManagerBG.first_server;
                if (s && s->first_list && s->first_list->state &&
                    s->first_list->state->state != ZKDAQ_LIST_INACTIVE)
                    stop = 1;
                step();
            };
            c.stop = &stop;
            std::vector<std::string> args = list;
            args.insert(args.end(), {"--start", "daq_tool_counter 0 <", "--pretrigger", pretrigger, "--count", "1"});
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const int rc = hostlink::zkhost_daq(c, args);
            testing::internal::GetCapturedStdout();
            err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
            return rc;
        };
        std::string err;
        ASSERT_EQ(run("4294967295", err), 2) << err;
        const size_t at = err.find("at most ");
        ASSERT_NE(at, std::string::npos) << err;
        const unsigned long most = std::stoul(err.substr(at + 8));
        EXPECT_GE(most, least) << err;
        EXPECT_LE(most, most_kept) << err;
        EXPECT_EQ(run(std::to_string(most + 1), err), 2) << err;
        EXPECT_EQ(run(std::to_string(most), err), 1) << "the image takes the most named: " << err;
    }
}

// A sample larger than the image takes is refused before anything is sent,
// naming how many of the variables fit (the image answered the adding of
// them with a bare -220); as many as fit are captured.
TEST_F(DaqTool, ASampleBeyondTheImagesLargestIsRefusedNamingHowManyFit)
{
    auto c = context();
    std::vector<std::string> args(ZKDAQ_MAX_ELEMENT / 8 + 1, "daq_tool_value:f64");
    args.insert(args.end(), {"--count", "1"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostlink::zkhost_daq(c, args), 2);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("131073 variables take 1048584 bytes a sample; the image takes at most 1048576 (1 MiB): "
                       "the first 131072 of them fit"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("(-"), std::string::npos) << err;
    EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
    // A sample of 1 MiB takes the background many passes to ship.
    args.erase(args.begin());
    args.insert(args.end(), {"--period", "0.1"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(hostlink::zkhost_daq(c, args), 0);
    const std::string rows = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows.substr(0, 200);
}

// Equations the image would refuse with a bare code are refused with what
// is wrong and where.
TEST_F(DaqTool, MalformedEquationsSayWhatIsWrongAndWhere)
{
    std::string error;
    hostlink::image_variables t;
    ASSERT_TRUE(t.load("/proc/self/exe", error)) << error;
    const struct {
        const char *text, *said;
    } cases[] = {
        {"daq_tool_counter +", "at character 18: \"+\" takes 2 values, only 1 comes before it"},
        {"not", "at character 1: \"not\" takes 1 value, none comes before it"},
        {"1 2", "it leaves 2 values, one is its result: an operator is missing"},
        {"1 ;", "it leaves no value after \";\""},
        {"daq_tool_counter 10 %", "at character 21: \"%\" works on whole numbers only"},
    };
    for (const auto &k : cases) {
        EXPECT_FALSE(hostlink::daq_rpn_compile(t, k.text, error)) << k.text;
        EXPECT_NE(error.find(k.said), std::string::npos) << k.text << ": " << error;
    }
    // An 8-byte variable without a type is hinted a type of its size (the
    // PowerPC build's zkhost has no debug reader and goes by symbol size).
#if !defined(__powerpc__)
    EXPECT_FALSE(hostlink::resolve_variable(t.symbols(), "daq_tool_value", error));
    EXPECT_NE(error.find("(daq_tool_value:i64, :u64 or :f64)"), std::string::npos) << error;
#endif
}

}  // namespace

namespace {

// --out is where the rows go: the image's own executable is never written
// over, and rows that could not be written are a failure, not a success.
TEST_F(DaqTool, AnOutputThatCannotTakeTheRowsIsAFailure)
{
#if defined(__powerpc__)
    GTEST_SKIP() << "under the emulator /proc/PID/exe is the emulator, not this program";
#endif
    const std::string copy = "/tmp/daq_tool_image_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("cp /proc/" + std::to_string(getpid()) + "/exe " + copy).c_str()), 0);
    const std::string before = file(copy);
    auto c = context();
    c.image = copy;
    EXPECT_EQ(hostlink::zkhost_daq(c, {"daq_tool_counter", "--count", "3", "--out", copy}), 2);
    EXPECT_TRUE(file(copy) == before) << "the image's executable was written over";
    std::remove(copy.c_str());
    auto d = context();
    EXPECT_EQ(hostlink::zkhost_daq(d, {"daq_tool_counter", "--count", "3", "--out", "/dev/full"}), 4);
    EXPECT_EQ(g_DaqManagerBG.first_server, nullptr);
}

}  // namespace

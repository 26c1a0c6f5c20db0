#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "canfd_fixture.h"
#include "platform/cpu.h"

namespace {

using board::canfd_frame;

struct parse_case {
    const char *line;
    int result;
    uint32_t id;
    bool ext, fdf, brs, rtr;
    unsigned len, channel;
};

TEST(CanFdLog, LinesAsCandumpWritesThem)
{
    const parse_case cases[] = {
        {"(1436509052.249713) can0 123#DEADBEEF", 1, 0x123, false, false, false, false, 4, 1},
        {"(0.5) can1 12345678##1" "00112233445566778899AABB", 1, 0x12345678, true, true, true, false, 12, 2},
        {"(1.000000) can0 7FF##0", 1, 0x7FF, false, true, false, false, 0, 1},
        {"(1.0) can0 091##3" "00.11.22.33.44.55.66.77", 1, 0x91, false, true, true, false, 8, 1},
        {"(1.0) can0 100#R", 1, 0x100, false, false, false, true, 0, 1},
        {"(1.0) can0 100#R5 T", 1, 0x100, false, false, false, true, 5, 1},
        {"(2.0) can0 001#1122334455667788_9", 1, 0x1, false, false, false, false, 8, 1},
        {"   ", 0, 0, false, false, false, false, 0, 1},
        {"# comment", 0, 0, false, false, false, false, 0, 1},
        {"can0 123#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 800#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 123#001", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 123#112233445566778899", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 123##1" "00112233445566778899", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 20000080#0000000000000000", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 123#00 junk", -1, 0, false, false, false, false, 0, 1},
        {"(nan) can0 123#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can0 123###00", -1, 0, false, false, false, false, 0, 1},
        // only the module's two channels: no other bus replays into them
        {"(1.0) vcan0 123#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can2 123#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) vcan5 123#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) can11 123#00", -1, 0, false, false, false, false, 0, 1},
        {"(1.0) CAN1 123#00", -1, 0, false, false, false, false, 0, 1},
    };
    for (const parse_case &c : cases) {
        canfd_frame f;
        const char *why = nullptr;
        EXPECT_EQ(board::canfd_log_parse(c.line, &f, &why), c.result) << c.line;
        if (c.result != 1)
            continue;
        EXPECT_EQ(f.id, c.id) << c.line;
        EXPECT_EQ(f.ext, c.ext) << c.line;
        EXPECT_EQ(f.fdf, c.fdf) << c.line;
        EXPECT_EQ(f.brs, c.brs) << c.line;
        EXPECT_EQ(f.rtr, c.rtr) << c.line;
        EXPECT_EQ(f.len, c.len) << c.line;
        EXPECT_EQ(f.channel, c.channel) << c.line;
    }
    canfd_frame f;
    const char *why;
    ASSERT_EQ(board::canfd_log_parse("(12.25) can0 091##1" "0102", &f, &why), 1);
    EXPECT_DOUBLE_EQ(f.t, 12.25);
    EXPECT_EQ(f.data[1], 2);
    char line[200];
    board::canfd_log_format(line, sizeof line, 12.25, "can0", f);
    EXPECT_STREQ(line, "(0000000012.250000) can0 091##10102");
}

// Every digit in both cases at every place of a 64-byte payload, and a
// character that is no digit at each place: the frame's bytes or a refusal.
TEST(CanFdLog, PayloadDigitsAtEveryPlace)
{
    const std::string digits = "0123456789abcdefABCDEF";
    std::string payload;
    uint8_t want[64];
    for (unsigned b = 0; b < 64; ++b) {
        const char hi = digits[(5 * b + 1) % digits.size()], lo = digits[(3 * b + 2) % digits.size()];
        payload += hi;
        payload += lo;
        want[b] = static_cast<uint8_t>(std::stoul(std::string{hi, lo}, nullptr, 16));
    }
    canfd_frame f;
    const char *why;
    ASSERT_EQ(board::canfd_log_parse(("(1.0) can0 091##1" + payload).c_str(), &f, &why), 1);
    ASSERT_EQ(f.len, 64u);
    EXPECT_EQ(std::memcmp(f.data, want, 64), 0);
    for (unsigned k = 0; k < payload.size(); ++k)
        for (char bad : {'g', 'G', '/', ':', '@', '`', '\x80', ' '}) {
            std::string line = "(1.0) can0 091##1" + payload;
            line[17 + k] = bad;
            EXPECT_EQ(board::canfd_log_parse(line.c_str(), &f, &why), -1) << line;
        }
}

std::vector<std::pair<unsigned, std::string>> reports;
void report(const char *, unsigned line, const char *why) { reports.push_back({line, why}); }

std::string temp_file(const std::string &text)
{
    char path[] = "/tmp/canfd_logXXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

// The identifiers of the frames a log with this text hands out; what it
// skipped is in `reports`.
std::vector<uint32_t> replay_ids(const std::string &text)
{
    const std::string path = temp_file(text);
    reports.clear();
    std::vector<uint32_t> ids;
    board::canfd_log_reader *r = board::canfd_log_open(path.c_str(), report);
    EXPECT_NE(r, nullptr);
    if (r) {
        const board::canfd_source src = board::canfd_log_source(r);
        for (canfd_frame f; src.next(src.ctx, &f);)
            ids.push_back(f.id);
        board::canfd_log_close(r);
    }
    unlink(path.c_str());
    return ids;
}

TEST(CanFdLog, OtherInterfacesAreReportedWithTheirLineNumbers)
{
    const std::string path = temp_file("(1.0) can0 100#01\n(1.1) can2 101#02\n(1.2) vcan5 102#03\n"
                                       "(1.3) can11 103#04\n(1.4) can1 104#05\n");
    reports.clear();
    board::canfd_log_reader *r = board::canfd_log_open(path.c_str(), report);
    ASSERT_NE(r, nullptr);
    const board::canfd_source src = board::canfd_log_source(r);
    std::vector<std::pair<uint32_t, unsigned>> frames;  // identifier, channel
    for (canfd_frame f; src.next(src.ctx, &f);)
        frames.push_back({f.id, f.channel});
    EXPECT_EQ(frames, (std::vector<std::pair<uint32_t, unsigned>>{{0x100, 1}, {0x104, 2}}));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].first, 2u);
    EXPECT_EQ(reports[1].first, 3u);
    EXPECT_EQ(reports[2].first, 4u);
    EXPECT_NE(reports[0].second.find("can0"), std::string::npos) << reports[0].second;
    EXPECT_EQ(board::canfd_log_malformed(r), 3u);
    board::canfd_log_close(r);
    unlink(path.c_str());
}

// A line is what lies between two newlines, whatever bytes it holds: a NUL
// character makes it malformed (it hid the rest of the line, and of a long
// line the part beyond the reading buffer came as a line of its own).
TEST(CanFdLog, ALineWithANulCharacterIsMalformedWhole)
{
    const std::string text = std::string("(1.0) can0 100#01\0(1.1) can0 666#66\n", 36) +  // 1
                             std::string(1, '\0') + std::string(512, 'x') + "(1.2) can0 667#67\n" +  // 2
                             "(1.3) can0 101#02\r\n" +                                           // 3
                             "(1.4) can0 102#03 " + std::string(400, ' ') + "\n" +                 // 4
                             std::string(600, 'x') + "(1.5) can0 668#68\n" +                      // 5
                             "(1.6) can1 103#04";                                                 // 6, no newline
    const std::vector<uint32_t> ids = replay_ids(text);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x101, 0x102, 0x103}));
    const std::vector<std::pair<unsigned, std::string>> want = {
        {1, "NUL character in the line"}, {2, "NUL character in the line"}, {5, "line too long"}};
    EXPECT_EQ(reports, want);
}

// The longest line that is read whole is 512 characters, its newline aside,
// wherever the line ends: at a newline or at the end of the file.
TEST(CanFdLog, LinesAtTheLengthLimit)
{
    const auto padded = [](const char *line, size_t length) {
        return std::string(line) + std::string(length - std::strlen(line), ' ');
    };
    const std::string text = padded("(1.0) can0 100#01", 512) + "\n" +  // 1
                             padded("(1.1) can0 666#66", 513) + "\n" +  // 2
                             padded("(1.2) can0 101#02", 511) + "\n" +  // 3
                             padded("(1.3) can0 102#03", 512) +         // 4, no newline
                             "\n" + std::string("(1.4) can0 667#67\0", 18);  // 5, no newline
    const std::vector<uint32_t> ids = replay_ids(text);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x100, 0x101, 0x102}));
    const std::vector<std::pair<unsigned, std::string>> want = {{2, "line too long"},
                                                                {5, "NUL character in the line"}};
    EXPECT_EQ(reports, want);
}

// Only a regular file is a log: a directory opens for reading but has no
// lines, a pipe would wait for a writer.
// A looped log plays its first `period` seconds again and again, each pass
// one period later; a frame at or past the period ends a pass unplayed, and
// a bad line is reported once, not once a pass.
TEST(CanFdLog, ALoopedLogPlaysItsPeriodAgainAndAgain)
{
    const std::string path = temp_file("(10.0) can0 100#01\n(10.4) can0 101#02\nbad\n(10.9) can0 102#03\n"
                                       "(11.2) can0 103#04\n");
    reports.clear();
    board::canfd_log_reader *r = board::canfd_log_open(path.c_str(), report);
    ASSERT_NE(r, nullptr);
    board::canfd_log_set_loop(r, 1.0);
    const board::canfd_source src = board::canfd_log_source(r);
    std::vector<std::pair<double, uint32_t>> frames;
    canfd_frame f;
    for (int i = 0; i < 8 && src.next(src.ctx, &f); i++)
        frames.push_back({f.t, f.id});
    const std::vector<std::pair<double, uint32_t>> want = {{10.0, 0x100}, {10.4, 0x101}, {10.9, 0x102},
                                                           {11.0, 0x100}, {11.4, 0x101}, {11.9, 0x102},
                                                           {12.0, 0x100}, {12.4, 0x101}};
    ASSERT_EQ(frames.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NEAR(frames[i].first, want[i].first, 1e-9) << i;
        EXPECT_EQ(frames[i].second, want[i].second) << i;
    }
    EXPECT_EQ(reports.size(), 1u);
    board::canfd_log_close(r);
    // A pass shorter than the shortest loop is taken as that: time goes on.
    r = board::canfd_log_open(path.c_str(), report);
    ASSERT_NE(r, nullptr);
    board::canfd_log_set_loop(r, 1e-300);
    const board::canfd_source tiny = board::canfd_log_source(r);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(tiny.next(tiny.ctx, &f));
        EXPECT_NEAR(f.t, 10.0 + i * board::CANFD_LOG_SHORTEST_LOOP, 1e-9) << i;
    }
    board::canfd_log_close(r);
    unlink(path.c_str());
    // Without a frame a looped log ends, as it would unlooped.
    const std::string empty = temp_file("# nothing\n");
    r = board::canfd_log_open(empty.c_str(), report);
    ASSERT_NE(r, nullptr);
    board::canfd_log_set_loop(r, 1.0);
    const board::canfd_source none = board::canfd_log_source(r);
    EXPECT_FALSE(none.next(none.ctx, &f));
    board::canfd_log_close(r);
    unlink(empty.c_str());
}

TEST(CanFdLog, OnlyARegularFileOpens)
{
    char dir[] = "/tmp/canfd_dirXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    errno = 0;
    EXPECT_EQ(board::canfd_log_open(dir), nullptr);
    EXPECT_EQ(errno, EISDIR);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(board::canfd_log_open(fifo.c_str()), nullptr);
    EXPECT_NE(errno, 0);
    unlink(fifo.c_str());
    rmdir(dir);
    errno = 0;
    EXPECT_EQ(board::canfd_log_open("/nonexistent/canfd.log"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

class CanFdTrafficTest : public CanFdTest {
protected:
    // Channel 1 receives: buffer and filters 2/3 on, as the driver leaves them.
    void receive_on(uint32_t base = 0)
    {
        board::canfd_module_reg_write(mod, base + 0x190E, 0x8000);
        board::canfd_module_reg_write(mod, base + 0x1916, 0x8000);
        board::canfd_module_reg_write(mod, base + 0x1800, 0x0002);
    }
    // The frame in the receive window, then released.
    canfd_frame take(uint32_t base = 0)
    {
        canfd_frame f;
        auto rd = [&](uint32_t o) { return board::canfd_module_reg_read(mod, base + o); };
        const uint16_t ctl = rd(0x1828);
        f.fdf = ctl & 0x20;
        f.brs = ctl & 0x40;
        const uint32_t id = rd(0x182C) | uint32_t(rd(0x182E)) << 16;
        f.id = id & 0x1FFFFFFF;
        f.ext = id >> 29 & 1;
        static const uint8_t len[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
        f.len = len[ctl & 0xF];
        for (unsigned b = 0; b < f.len; b += 2) {
            const uint16_t h = rd(0x1830 + b);
            f.data[b] = static_cast<uint8_t>(h);
            f.data[b + 1] = static_cast<uint8_t>(h >> 8);
        }
        board::canfd_module_reg_write(mod, base + 0x1870, 1);
        return f;
    }
    uint16_t rx_level(uint32_t base = 0) { return board::canfd_module_reg_read(mod, base + 0x1806); }
};

TEST_F(CanFdTrafficTest, ALogIsReplayedAtItsTimesAndBadLinesAreSkipped)
{
    reports.clear();
    const std::string path = temp_file("(100.000) can0 091##1" "0011223344556677\n"
                                       "garbage line\n"
                                       "(100.002) can0 092##1" "AABBCCDD\n"
                                       "(100.004) can1 7FF#01\n"
                                       "(100.004) can0 123#0\n");
    board::canfd_log_reader *r = board::canfd_log_open(path.c_str(), report);
    ASSERT_NE(r, nullptr);
    board::canfd_module_set_source(mod, board::canfd_log_source(r));
    EXPECT_EQ(rx_level(), 0) << "nothing arrives before reception is on";
    receive_on();
    EXPECT_EQ(rx_level(), 1);
    board::time_advance(board::time_rate() / 1000);  // 1 ms
    EXPECT_EQ(rx_level(), 1);
    board::time_advance(board::time_rate() / 1000);
    EXPECT_EQ(rx_level(), 2);
    canfd_frame a = take();
    EXPECT_EQ(a.id, 0x91u);
    EXPECT_TRUE(a.fdf && a.brs);
    EXPECT_EQ(a.len, 8u);
    EXPECT_EQ(a.data[7], 0x77);
    canfd_frame b = take();
    EXPECT_EQ(b.id, 0x92u);
    EXPECT_EQ(b.data[3], 0xDD);
    board::time_advance(board::time_rate());
    EXPECT_EQ(rx_level(), 0) << "channel 2 was not receiving";
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, 2u);
    EXPECT_EQ(reports[1].first, 5u);
    EXPECT_EQ(board::canfd_log_malformed(r), 2u);
    EXPECT_EQ(mod->frames_dropped, 1u);
    board::canfd_log_close(r);
    std::remove(path.c_str());
    EXPECT_EQ(board::canfd_log_open("/nonexistent/x.log"), nullptr);
}

// A time stamp whose distance from the log's start the module's 64-bit time
// base never reaches: that frame, and so the rest of the log, waits for ever
// rather than coming at once.
TEST_F(CanFdTrafficTest, AFrameBeyondTheTimeBasesReachIsHeldForEver)
{
    const std::string path = temp_file("(0.0) can0 091#01\n(999999999999.0) can0 092#02\n(999999999999.5) can0 093#03\n");
    board::canfd_log_reader *r = board::canfd_log_open(path.c_str(), report);
    ASSERT_NE(r, nullptr);
    board::canfd_module_set_source(mod, board::canfd_log_source(r));
    receive_on();
    board::time_advance(board::time_rate());
    ASSERT_EQ(rx_level(), 1);
    EXPECT_EQ(take().id, 0x91u);
    board::time_advance(board::time_rate() * 1000);
    EXPECT_EQ(rx_level(), 0);
    board::canfd_log_close(r);
    std::remove(path.c_str());
}

// A frame the sink could not write is counted as lost with the reason, not
// as written.
TEST(CanFdSink, AFrameThatCouldNotBeWrittenIsCountedLost)
{
    board::canfd_sink sink;
    ASSERT_TRUE(board::canfd_sink_open(&sink, "/dev/full"));
    canfd_frame f{};
    f.id = 0x123;
    f.len = 1;
    for (int k = 0; k < 3; ++k)
        board::canfd_sink_write(&sink, 0.5, f);
    EXPECT_EQ(sink.frames, 0u);
    EXPECT_EQ(sink.lost, 3u);
    EXPECT_EQ(sink.error, ENOSPC);
    board::canfd_sink_close(&sink);
}

TEST_F(CanFdTrafficTest, TransmittedFramesGoToTheSinkAndComeBackAsOwn)
{
    char path[] = "/tmp/canfd_outXXXXXX";
    close(mkstemp(path));
    board::canfd_sink sink;
    ASSERT_TRUE(board::canfd_sink_open(&sink, path));
    board::canfd_module_set_sink(mod, &sink);
    receive_on();
    // a CAN FD frame of 12 bytes with BRS, identifier 0x123
    board::canfd_module_reg_write(mod, 0x102A, 9 | 0x20 | 0x40);
    board::canfd_module_reg_write(mod, 0x102C, 0x123);
    board::canfd_module_reg_write(mod, 0x102E, 0);
    for (unsigned k = 0; k < 6; ++k)
        board::canfd_module_reg_write(mod, 0x1030 + 2 * k, static_cast<uint16_t>((2 * k) | (2 * k + 1) << 8));
    board::canfd_module_reg_write(mod, 0x1070, 0x8000);
    EXPECT_EQ(board::canfd_module_reg_read(mod, 0x1006), 0);
    ASSERT_EQ(rx_level(), 1);
    EXPECT_TRUE(board::canfd_module_reg_read(mod, 0x1828) & 0x100) << "own flag";
    canfd_frame own = take();
    EXPECT_EQ(own.len, 12u);
    board::canfd_sink_close(&sink);

    // the sink reads back as a log
    board::canfd_log_reader *r = board::canfd_log_open(path);
    ASSERT_NE(r, nullptr);
    canfd_frame f;
    board::canfd_source src = board::canfd_log_source(r);
    ASSERT_TRUE(src.next(src.ctx, &f));
    EXPECT_EQ(f.id, 0x123u);
    EXPECT_TRUE(f.fdf && f.brs);
    EXPECT_EQ(f.len, 12u);
    EXPECT_EQ(std::memcmp(f.data, own.data, 12), 0);
    EXPECT_EQ(f.data[11], 11);
    board::canfd_log_close(r);
    std::remove(path);
}

TEST_F(CanFdTrafficTest, CounterLatchesItsHighWordOnTheLowRead)
{
    board::time_advance(board::time_rate() * 3);
    const uint16_t lo = board::canfd_module_reg_read(mod, 0x138);
    board::time_advance(board::time_rate() * 1000);  // the counter runs on
    const uint16_t lo_hi = board::canfd_module_reg_read(mod, 0x13A);
    const uint16_t hi = board::canfd_module_reg_read(mod, 0x13C);
    const uint64_t v = lo | uint64_t(lo_hi) << 16 | uint64_t(hi) << 32;
    EXPECT_EQ(v, 30000000u) << "3 s in 100 ns counts, as latched";
    EXPECT_EQ(rx_level(), 0);
}

TEST_F(CanFdTrafficTest, TheReceiveFifoHoldsThirtyTwo)
{
    receive_on();
    canfd_frame f;
    f.fdf = true;
    f.len = 64;
    for (unsigned i = 0; i < 40; ++i) {
        f.id = i;
        board::canfd_module_inject(mod, 1, f);
    }
    EXPECT_EQ(rx_level(), 32);
    EXPECT_EQ(mod->ch[0].rx_lost, 8u);
    EXPECT_EQ(take().id, 0u);
}

// The module is polled: a frame from the log is not an event of the board's
// time (a replay would wake the processor for every frame), it comes in when
// an access catches the module up, with the stamp and statistics period of the
// moment it was due.
TEST_F(CanFdTrafficTest, LoggedFramesComeInWhenTheModuleIsRead)
{
    const std::string path = temp_file("(1.000) can0 091##1" "00\n"
                                       "(1.002) can0 092##1" "00\n"
                                       "(1.015) can0 093##1" "00\n");
    board::canfd_log_reader *r = board::canfd_log_open(path.c_str(), report);
    ASSERT_NE(r, nullptr);
    const uint64_t ms = board::time_rate() / 1000;
    const uint64_t next = board::next_event_clock();
    // statistics every 10 ms (core clock 80 MHz)
    board::canfd_module_reg_write(mod, 0x400, static_cast<uint16_t>(800000));
    board::canfd_module_reg_write(mod, 0x402, static_cast<uint16_t>(800000 >> 16));
    receive_on();
    const uint64_t t0 = board::device_clock();
    board::canfd_module_set_source(mod, board::canfd_log_source(r));
    EXPECT_EQ(board::next_event_clock(), next) << "no timed event for a frame";

    // through the window, as the driver reads: the level read catches up
    const auto word = [&](uint32_t k) { return io_read16(addr + 4 * k); };
    io_write16(addr + 4 * board::CANFD_IDX_CSR, board::CANFD_CSR_COMIF | board::CANFD_CSR_RUN);
    board::time_advance(3 * ms);
    EXPECT_EQ(word(0x1806), 2);
    EXPECT_EQ(word(0x182C), 0x91);
    io_write16(addr + 4 * 0x1870, 1);
    EXPECT_EQ(word(0x182C), 0x92);
    const uint64_t stamp = word(0x1824) | uint64_t(word(0x1826)) << 16 | uint64_t(word(0x1820)) << 32;
    EXPECT_EQ(stamp, board::canfd_module_counter(mod, t0 + 2 * ms)) << "stamped when it was due";
    board::time_advance(22 * ms);
    EXPECT_EQ(word(0x1806), 2);
    EXPECT_EQ(board::canfd_module_peek(mod, 0x404), 2) << "two sets published";
    EXPECT_EQ(board::canfd_module_peek(mod, 0x414), 1) << "the frame of 15 ms in the second set";
    board::canfd_module_set_source(mod, {});
    board::canfd_log_close(r);
    std::remove(path.c_str());
}

// With the communication interface on, the receive level and window words are
// plain reads from the model's window image: they must answer as the
// registers do through every change of the FIFOs, and stop being plain where a
// read has to reach the model.
TEST_F(CanFdTrafficTest, TheWindowImageAnswersAsTheRegistersDo)
{
    const auto window = [&](uint32_t idx) { return addr + 4 * idx; };
    const auto plain = [&](uint32_t k) { return bool(mod->win_plain[k >> 6] >> (k & 63) & 1); };
    std::vector<uint32_t> words;
    for (uint32_t base : {0u, 0x2000u}) {
        words.push_back(base + 0x1804);
        words.push_back(base + 0x1806);
        for (uint32_t k = 0x1820; k < 0x1870; k += 2)
            words.push_back(base + k);
    }
    const auto same = [&](const char *when) {
        for (uint32_t k : words)
            ASSERT_EQ(io_read16(window(k)), board::canfd_module_reg_read(mod, k)) << when << " word 0x" << std::hex << k;
    };
    EXPECT_FALSE(plain(0x1806)) << "the IP-bus path reads through cycles";
    io_write16(window(board::CANFD_IDX_CSR), board::CANFD_CSR_COMIF | board::CANFD_CSR_RUN);
    receive_on(0);
    receive_on(0x2000);
    for (uint32_t k : words)
        EXPECT_TRUE(plain(k)) << std::hex << k;
    same("empty");

    canfd_frame f;
    f.id = 0x91;
    f.len = 3;
    f.data[0] = 0xA1, f.data[1] = 0xB2, f.data[2] = 0xC3;
    board::canfd_module_inject(mod, 1, f);
    f.id = 0x1ABCDEF;
    f.ext = f.fdf = f.brs = true;
    f.len = 64;
    for (unsigned b = 0; b < 64; ++b)
        f.data[b] = static_cast<uint8_t>(7 * b + 1);
    board::canfd_module_inject(mod, 1, f, 0x123456789ABCull);
    board::canfd_module_inject(mod, 2, f);
    same("three frames in");
    EXPECT_EQ(take().id, 0x91u);
    same("one taken by registers");
    io_write16(window(0x1870), 1);  // released through the window
    same("one released through the window");
    io_write16(window(0x3870), 1);
    same("both empty");

    mod->ch[0].rx_level_override = 7;
    (void)io_read16(window(0x1006));  // any access the model sees brings the image up to date
    EXPECT_EQ(io_read16(window(0x1806)), 7);
    mod->ch[0].rx_level_override = -1;

    // a timed frame waiting: the level is read through the model, which sends it when due
    board::canfd_module_reg_write(mod, 0x1020, 0xFFFF);
    board::canfd_module_reg_write(mod, 0x1022, 0x7FFF);
    board::canfd_module_reg_write(mod, 0x102A, 0x80 | 1);
    board::canfd_module_reg_write(mod, 0x1070, 0x8000);
    EXPECT_FALSE(plain(0x1806));
    EXPECT_TRUE(plain(0x3806) && plain(0x1830));
    same("a timed frame waits");

    unsigned hooked = 0;
    static unsigned *count;
    count = &hooked;
    mod->on_read = [](board::canfd_module_state *, uint32_t) { ++*count; };
    (void)io_read16(window(0x1006));
    for (uint32_t k : words)
        EXPECT_FALSE(plain(k)) << std::hex << k;
    hooked = 0;
    (void)io_read16(window(0x1830));
    EXPECT_EQ(hooked, 1u) << "a read hook sees every read";
    mod->on_read = nullptr;
}

}  // namespace

// zkhost as a second process against a running image: this process is the
// image (named global memory, command server, host services, a base step
// that runs service 1), zkhost finds the variables in this program's own
// symbol table and reads, writes and captures them through the command queue.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "frame/cfg.h"
#include "kernel/ts.h"
#include "pctools/hsvc_program_builder.h"
#include "pctools/symbols.h"
#include "pctools/zkhost_watch.h"
#include "run_zkhost.h"
#include "support/board_test.h"
#include "support/board_up.h"

// The image's variables, found by name. simState belongs to the application
// frame; this program stands in for it when the frame is not linked.
__attribute__((weak)) int simState = 0;
double zk_watch_speed = 12.5;
int16_t zk_watch_count = 0;
float zk_watch_gain = 0;
struct zk_watch_pair {
    int32_t a, b;
} zk_watch_record __attribute__((used));
__attribute__((used)) uint32_t zk_watch_unsigned;
__attribute__((used)) double *zk_watch_pointer = &zk_watch_speed;
// A variable at an address no board memory holds: the image refuses a
// program that captures it.
asm(".globl zk_watch_unmapped\n\t.type zk_watch_unmapped, @object\n\t.size zk_watch_unmapped, 4\n"
    "\t.set zk_watch_unmapped, 0x1000\n");

namespace {

class ZkhostWatchTest : public ZkhostImageTest {
protected:
    void SetUp() override
    {
        ZkhostImageTest::SetUp();
        simState = 0;
        zk_watch_count = 0;
    }
    void before_step() override { zk_watch_count++; }

    // The command the image takes next (0: none).
    static uint32_t next_command()
    {
        const zk_cmd_queue *q = __ZkCmdQueue;
        const uint32_t r = q->read, w = q->write;
        return r == w || r >= ZKCMD_QUEUE_SLOTS ? 0 : uint32_t(q->cmd[r].code);
    }
    static bool adds(uint32_t code) { return code == ZKCMD_ADD_SERVICE_TABLE || code == ZKCMD_ADD_SERVICE_TABLE_EX; }
    static bool removes(uint32_t code)
    {
        return code == ZKCMD_REMOVE_SERVICE_TABLE || code == ZKCMD_REMOVE_SERVICE_TABLE_EX;
    }

    // A pass that takes only the command `next`, seen in the queue before
    // (one the tool queued since would go unseen: the add, and the steps
    // would never start, or the moment waited for it in vain), and runs a
    // base step once `added`: on a running board a killed capture's program
    // goes on writing while the next tool starts, here it would only fill
    // its buffer before.
    void serve_seen(uint32_t next, bool added)
    {
        if (next != 0)
            master_cmd_server();
        if (added)
            step();
    }
    // What a killed tool left in the queue, taken as a running image would.
    void take_what_is_queued()
    {
        for (int i = 0; i < 64 && next_command(); i++)
            master_cmd_server();
    }
    int zkhost_paced(const std::vector<std::string> &args, std::string &out)
    {
        take_what_is_queued();
        bool added = false;
        return run_zkhost(zkhost_args(args), out, [&] {
            const uint32_t next = next_command();
            added = added || adds(next);
            serve_seen(next, added);
        });
    }

    enum class moment {
        add_queued,
        added_before_a_sample,
        capturing,
        remove_queued,
        stopped_while_capturing,
        removing_what_the_last_left,
    };

    // A capture of other variables than the checked one, ended by `sig` at
    // `when` (the image served up to that moment and not past it).
    void kill_capture(moment when, int sig = SIGKILL)
    {
        take_what_is_queued();
        pass();  // the services have run, as on a running board
        int fd = -1;
        const std::string count = when == moment::remove_queued ? "3" : "3000";
        const pid_t pid =
            spawn_zkhost(zkhost_args({"capture", "zk_watch_count", "zk_watch_gain:f32", "--count", count}), fd);
        ASSERT_GT(pid, 0);
        bool added = false;
        int runs = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (bool reached = false; !reached;) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the capture never reached the moment";
            const uint32_t next = next_command();
            switch (when) {
            case moment::add_queued: reached = adds(next); break;
            case moment::added_before_a_sample:
                if ((reached = adds(next)))
                    master_cmd_server();
                break;
            case moment::remove_queued: reached = added && removes(next); break;
            case moment::removing_what_the_last_left: reached = !added && removes(next); break;
            default: reached = added && runs > 20;
            }
            if (reached)
                break;
            added = added || adds(next);
            runs += added;
            serve_seen(next, added);
            usleep(100);
        }
        if (when == moment::stopped_while_capturing) {
            kill(pid, SIGSTOP);
            for (int i = 0; i < 20; i++)
                pass();
        }
        kill(pid, sig);
        waitpid(pid, nullptr, 0);
        close(fd);
    }

    // `count` rows of zk_watch_speed (at `speed`) and zk_watch_count (one
    // more each base step) in the columns given.
    static void expect_rows(const std::string &out, size_t count, double speed, int speed_column = 1,
                            int count_column = 2)
    {
        std::vector<std::string> lines;
        for (size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
            lines.push_back(out.substr(a, b - a));
        ASSERT_EQ(lines.size(), count + 1) << out;
        EXPECT_NE(lines[0].find("time [s]"), std::string::npos) << out;
        long first = -1;
        double first_time = 0;
        for (size_t i = 1; i < lines.size(); i++) {
            double cells[3] = {};
            ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %lf", &cells[0], &cells[1], &cells[2]), 3) << lines[i];
            EXPECT_EQ(cells[speed_column], speed) << lines[i];
            const long n = long(cells[count_column]);
            if (first < 0) {
                first = n;
                first_time = cells[0];
            }
            EXPECT_EQ(n, first + long(i) - 1) << lines[i];  // one sample per base step
            EXPECT_NEAR(cells[0] - first_time, 0.005 * double(i - 1), 1e-5) << lines[i];
        }
    }
};

TEST(ZkhostSymbols, TheImageNamesItsVariables)
{
    std::string error;
    hostlink::symbol_table t = hostlink::symbol_table::load(self_path(), error);
    ASSERT_GT(t.size(), 0u) << error;
    auto s = t.find("zk_watch_speed");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->address, board::addr(&zk_watch_speed));
    EXPECT_EQ(s->size, 8u);
    EXPECT_EQ(t.big_endian(), zk::host_is_big_endian);
    auto v = hostlink::resolve_variable(t, "zk_watch_count", error);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 2u);
    EXPECT_EQ(v->type, 'i');
    EXPECT_FALSE(hostlink::resolve_variable(t, "zk_watch_speed:q7", error));
    EXPECT_FALSE(hostlink::resolve_variable(t, "no_such_variable", error));
    EXPECT_EQ(hostlink::symbol_table::load("/dev/null", error).size(), 0u);
}

// --image naming what is no regular file: refused with its name, without
// waiting for a writer, reading for ever or throwing.
TEST(ZkhostSymbols, AnImagePathThatIsNoRegularFileIsRefused)
{
    const std::string fifo = "/tmp/zk_watch_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {std::string("/tmp"), fifo, std::string("/dev/zero")}) {
        std::string error;
        EXPECT_EQ(hostlink::symbol_table::load(path, error).size(), 0u) << path;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    unlink(fifo.c_str());
}

// An image without debug information: said once; a variable of the image's
// pointer size (or a record's) needs its type, the others go by size.
// A file larger than its reader takes (a 1 GB sparse file given to the
// recorder) is refused by its size, before a byte of it is read.
TEST(ZkhostSymbols, AFileLargerThanItsReaderTakesIsRefusedUnread)
{
    const std::string big = "/tmp/zk_watch_sparse_" + std::to_string(getpid());
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 1 GiB: the PowerPC build's off_t has 32 bits.
    ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
    close(fd);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(hostlink::read_regular_file(big, bytes, error, 16252928, "a board's flash"));
    EXPECT_EQ(error, big + " has 1073741824 bytes: a board's flash takes at most 16252928");
    EXPECT_EQ(bytes.capacity(), 0u) << "read before it was sized";
    unlink(big.c_str());
}

TEST(ZkhostSymbols, WithoutDebugInformationAPointerSizedVariableNeedsAType)
{
    const std::string stripped = "/tmp/zk_watch_nodebug_" + std::to_string(getpid());
    if (std::system(("objcopy --strip-debug " + self_path() + " " + stripped + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine's objcopy cannot strip the test program";
    hostlink::image_variables vars;
    std::string error;
    ASSERT_TRUE(vars.load(stripped, error)) << error;
    const std::string pointer_sized = sizeof(void *) == 8 ? "zk_watch_speed" : "zk_watch_unsigned";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vars.resolve(pointer_sized, error));
    EXPECT_NE(error.find("give its type"), std::string::npos) << error;
    auto count = vars.resolve("zk_watch_count", error);
    const std::string said = testing::internal::GetCapturedStderr();
    std::remove(stripped.c_str());
    ASSERT_TRUE(count) << error;
    EXPECT_EQ(count->type, 'i');
    EXPECT_EQ(count->width, 2u);
    EXPECT_TRUE(vars.resolve(pointer_sized + ":u32", error)) << error;
    if (hostlink::var_types::supported()) {
        EXPECT_NE(said.find("has no debug information"), std::string::npos) << said;
        EXPECT_EQ(said.find("debug information"), said.rfind("debug information")) << "once\n" << said;
    }
}

TEST_F(ZkhostWatchTest, StateIsReadAndSet)
{
    std::string out;
    simState = 1;
    zk7310_cfg_block()->__cfg_appl_state = ZK7310_APPL_INIT_DONE;
    ASSERT_EQ(zkhost({"state"}, out), 0) << out;
    EXPECT_EQ(out, "simState: 1 (PAUSE)\napplication state: 200 (running)\n");
    ASSERT_EQ(zkhost({"state", "run"}, out), 0) << out;
    EXPECT_EQ(simState, 2);
    EXPECT_EQ(out, "simState: 2 (RUN)\napplication state: 200 (running)\n");
    EXPECT_EQ(zkhost({"state", "faster"}, out), 2) << out;
}

TEST_F(ZkhostWatchTest, StateShowsAnImageEndedByAnExceptionAndItsDump)
{
    zk7310_cfg *c = zk7310_cfg_block();
    c->__cfg_appl_state = ZK7310_APPL_ENDED_EXCEPTION;
    c->__cfg_except_flag = ZK7310_EXC_DSI;
    c->__cfg_exc_addr = 0x10002E57u;
    c->__cfg_exc_dar = 0x10u;
    c->__cfg_exc_dsisr = 0x42000000u;
    simState = 2;
    std::string out;
    ASSERT_EQ(zkhost({"state"}, out), 0) << out;
    EXPECT_NE(out.find("simState: 2 (RUN)\napplication state: 320 (ended after a fatal exception)\n"
                       "exception: 0x0002 (data access) at address 0x10002E57, data address 0x00000010, "
                       "DSISR 0x42000000"),
              std::string::npos)
        << out;
}

TEST_F(ZkhostWatchTest, AnotherBuildOrAnImageNotYetStartedIsRefused)
{
    std::string out;
    zk7310_cfg *c = zk7310_cfg_block();
    c->__cfg_appl_guid[2] = c->__cfg_appl_guid[2] ^ 1u;
    EXPECT_EQ(zkhost({"write", "zk_watch_speed", "1"}, out), 4) << out;
    EXPECT_NE(out.find("is not the build that runs: its application UUID is"), std::string::npos) << out;
    for (int i = 0; i < 4; i++)
        c->__cfg_appl_guid[i] = 0;
    EXPECT_EQ(zkhost({"capture", "zk_watch_speed"}, out), 4) << out;
    EXPECT_NE(out.find("the image is still starting: it has not published its application UUID yet"), std::string::npos) << out;
    EXPECT_EQ(zk_watch_speed, 12.5);
}

// What a tool waits for on an image still starting is looked for once more
// when the image is found started: it may have been published between the
// two looks (the emulator met that order: a calibrate that came early said
// the image had no data acquisition service).
TEST_F(ZkhostWatchTest, AWaitForAStartingImageLooksAgainOnceItHasStarted)
{
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::GLOBAL_SIZE, true};
    hostlink::watch_context c{view, self_path(), nullptr, 3000};
    ASSERT_TRUE(hostlink::image_starting(view));
    int looks = 0;
    EXPECT_TRUE(hostlink::wait_while_starting(c, [&] {
        if (looks++ > 0)
            return true;
        // Right after this look: published, and the start-up done.
        msg_info_set(MSG_SM_FRAME, 721, "Initialization completed");
        return false;
    }));
    EXPECT_EQ(looks, 2);
}

TEST_F(ZkhostWatchTest, DebugInformationGivesTheTypeAndRefusesPointersAndRecords)
{
    if (!hostlink::var_types::supported())
        GTEST_SKIP() << "this build reads no debug information";
    std::string out;
    EXPECT_EQ(zkhost({"capture", "zk_watch_pointer"}, out), 2) << out;  // the command line names no number
    EXPECT_NE(out.find("\"zk_watch_pointer\" is a pointer (double *), not a number"), std::string::npos) << out;
    EXPECT_EQ(zkhost({"write", "zk_watch_record", "1"}, out), 2) << out;
    EXPECT_NE(out.find("\"zk_watch_record\" is a record (struct zk_watch_pair)"), std::string::npos) << out;
    // 4 bytes went as i32 by size: the debug information says unsigned
    ASSERT_EQ(zkhost({"write", "zk_watch_unsigned", "4000000000"}, out), 0) << out;
    EXPECT_EQ(zk_watch_unsigned, 4000000000u);
    // a type given still decides
    ASSERT_EQ(zkhost({"write", "zk_watch_pointer:u32", "0"}, out), 0) << out;
}

TEST_F(ZkhostWatchTest, WriteGoesThroughTheCommandQueue)
{
    std::string out;
    ASSERT_EQ(zkhost({"write", "zk_watch_gain:f32", "0.75"}, out), 0) << out;
    EXPECT_EQ(zk_watch_gain, 0.75f);
    EXPECT_EQ(out, "zk_watch_gain = 0.75\n");
    ASSERT_EQ(zkhost({"write", "zk_watch_speed", "-3.25"}, out), 0) << out;
    EXPECT_EQ(zk_watch_speed, -3.25);
    EXPECT_NE(zkhost({"write", "zk_watch_speed", "fast"}, out), 0);
    EXPECT_NE(out.find("is no value"), std::string::npos) << out;
}

TEST_F(ZkhostWatchTest, CaptureAddsAProgramAndPrintsTheSamples)
{
    std::string out;
    zk_watch_speed = 8.5;
    ASSERT_EQ(zkhost({"capture", "zk_watch_speed", "zk_watch_count", "--count", "4"}, out), 0) << out;
    std::vector<std::string> lines;
    for (size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(out.substr(a, b - a));
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_NE(lines[0].find("time [s]"), std::string::npos) << out;
    EXPECT_NE(lines[0].find("zk_watch_count"), std::string::npos) << out;
    long first = -1;
    for (size_t i = 1; i < lines.size(); i++) {
        double t = 0, speed = 0;
        long count = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %ld", &t, &speed, &count), 3) << lines[i];
        EXPECT_EQ(speed, 8.5);
        if (first < 0)
            first = count;
        EXPECT_EQ(count, first + long(i) - 1);  // one sample per base step
    }
    // The tool took its program away again.
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

// The time column is the sample's time stamp to the tick, in whole seconds
// and nanoseconds: 2^32 ticks and more are past 171 s, where six decimals of
// a double dropped the last digits the stamp holds.
TEST_F(ZkhostWatchTest, CaptureShowsEachTimeStampToTheTick)
{
    const uint64_t rate = board::time_rate(), step = rate / 200;
    ASSERT_EQ(1000000000u % rate, 0u) << "a tick is a whole number of nanoseconds";
    step_time = {1, 3};
    std::string out;
    ASSERT_EQ(zkhost({"capture", "zk_watch_count", "--count", "4"}, out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    int rows = 0;
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string time;
        long count = 0;
        ASSERT_TRUE(cells >> time >> count) << line;
        const uint64_t ticks = (uint64_t(1) << 32) + 3 + uint64_t(count) * step;
        char want[48];
        std::snprintf(want, sizeof want, "%llu.%09llu", static_cast<unsigned long long>(ticks / rate),
                      static_cast<unsigned long long>(ticks % rate * 1000000000u / rate));
        EXPECT_EQ(time, want) << line;
        rows++;
    }
    EXPECT_EQ(rows, 4) << out;
}

// Captures ended by SIGKILL at every moment of their life, more of them than
// the service has slots: the next capture finds what they left, takes it
// away, and every row it prints is its own.
TEST_F(ZkhostWatchTest, CapturesKilledAtAnyMomentLeaveNothingBehind)
{
    // The last one's program, left before its first sample, would write behind the next capture's rows.
    const moment moments[] = {moment::add_queued, moment::capturing, moment::remove_queued,
                              moment::stopped_while_capturing, moment::added_before_a_sample,
                              moment::removing_what_the_last_left, moment::add_queued, moment::capturing,
                              moment::capturing, moment::added_before_a_sample};
    for (moment m : moments) {
        SCOPED_TRACE(int(m));
        ASSERT_NO_FATAL_FAILURE(kill_capture(m));
    }
    zk_watch_speed = 8.5;
    std::string out;
    ASSERT_EQ(zkhost_paced({"capture", "zk_watch_speed", "zk_watch_count", "--count", "40"}, out), 0) << out;
    // It says what it took away.
    const size_t note = out.find("zkhost: removed the program a killed zkhost left in service 1, slot ");
    ASSERT_NE(note, std::string::npos) << out;
    out.erase(note, out.find('\n', note) + 1 - note);
    expect_rows(out, 40, 8.5);
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u) << "a killed capture's program stayed";
}

// Any command that steers the image takes away what a killed capture left,
// before it uses the tool's host memory itself.
TEST_F(ZkhostWatchTest, AWriteAfterAKilledCaptureRemovesItsProgram)
{
    ASSERT_NO_FATAL_FAILURE(kill_capture(moment::capturing));
    ASSERT_EQ(hsvc_host_service->num_programs[1], 1u);
    std::string out;
    ASSERT_EQ(zkhost({"write", "zk_watch_gain:f32", "0.5"}, out), 0) << out;
    EXPECT_NE(out.find("zkhost: removed the program a killed zkhost left in service 1, slot 0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("zk_watch_gain = 0.5\n"), std::string::npos) << out;
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

// A capture interrupted while the image does not answer gives up on removing
// its program: the next tool removes it and says who left it.
TEST_F(ZkhostWatchTest, AProgramACaptureGaveUpOnIsToldAsSuch)
{
    ASSERT_NO_FATAL_FAILURE(kill_capture(moment::capturing, SIGINT));
    ASSERT_EQ(hsvc_host_service->num_programs[1], 1u);
    std::string out;
    ASSERT_EQ(zkhost({"write", "zk_watch_gain:f32", "0.5"}, out), 0) << out;
    EXPECT_NE(out.find("zkhost: removed the program a zkhost that gave up on its command left in service 1, slot 0\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

// A killed capture's program that no record names (a zkhost of before, or
// its record overwritten) writes into the same buffer from another service:
// the capture prints none of its rows rather than rows it cannot vouch for.
TEST_F(ZkhostWatchTest, RowsAnotherProgramMayHaveWrittenAreNotPrinted)
{
    ASSERT_NO_FATAL_FAILURE(kill_capture(moment::capturing));
    const zk7310_cfg *c = zk7310_cfg_block();
    const uint32_t corner =
        (uint32_t(c->__cfg_hostmem_start) + uint32_t(c->__cfg_hostmem_size) - hostlink::tool_corner::SIZE) & ~7u;
    std::memset(board::unchecked(corner + hostlink::tool_corner::RECORD), 0, hostlink::tool_corner::RECORD_SIZE);
    std::string out;
    EXPECT_EQ(zkhost_paced({"capture", "zk_watch_speed", "zk_watch_count", "--count", "40", "--service", "0"}, out),
              4)
        << out;
    EXPECT_NE(out.find("another program writes into the tool's buffer: no rows printed"), std::string::npos) << out;
    EXPECT_EQ(out.find("8.5"), std::string::npos) << out;
    hsvc_program_remove_all(-1);
}

// A program the image refuses: its reason, from the image's warning.
TEST_F(ZkhostWatchTest, ARefusedCaptureSaysTheImagesReason)
{
    std::string out;
    EXPECT_EQ(zkhost({"capture", "zk_watch_unmapped:i32"}, out), 4) << out;
    EXPECT_NE(out.find("add refused: the target refused the program"), std::string::npos) << out;
    EXPECT_NE(out.find(hsvc_program_error_text(HSVC_PROGRAM_BAD_ADDRESS)), std::string::npos) << out;
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

// Captures of one variable named n times, up to the most the image's host
// service takes: programs whose words reach past where the tool once kept its
// mirror and buffer print every row with every value. One more is refused,
// naming how many fit, before a command is sent; and the image itself finds
// no room for a program one variable longer than the largest the tool sends.
TEST_F(ZkhostWatchTest, CapturesUpToTheServicesLimitPrintEveryRow)
{
    zk_watch_speed = 8.5;
    pass();  // the services have run, as on a running board
    const auto capture = [](size_t n) {
        std::vector<std::string> args{"capture"};
        args.insert(args.end(), n, "zk_watch_speed");
        args.insert(args.end(), {"--count", "2"});
        return args;
    };
    std::string out;
    uint32_t sent = __ZkCmdQueue->write;
    ASSERT_EQ(zkhost(capture(40000), out), 2) << out.substr(0, 500);
    EXPECT_EQ(uint32_t(__ZkCmdQueue->write), sent) << "a refused capture sent commands";
    const size_t at = out.find("the first ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 500);
    const size_t most = std::stoul(out.substr(at + 10));
    ASSERT_GT(most, 1000u) << out.substr(0, 500);

    for (const size_t n : {size_t(1), size_t(900), size_t(1000), most}) {
        SCOPED_TRACE(std::to_string(n) + " variables");
        // The first step a while after the program is in: the tool reads its
        // mirror before the service ever ran, as it may on a busy board.
        int looks = 0;
        ASSERT_EQ(run_zkhost(zkhost_args(capture(n)), out,
                             [&] {
                                 master_cmd_server();
                                 if (hsvc_host_service->num_programs[1] && ++looks > 100)
                                     pass();
                             }),
                  0)
            << out.substr(0, 500);
        size_t rows = 0;
        for (size_t a = 0, b; (b = out.find('\n', a)) != std::string::npos; a = b + 1, rows++) {
            std::istringstream fields(out.substr(a, b - a));
            std::vector<std::string> f;
            for (std::string x; fields >> x;)
                f.push_back(x);
            if (rows == 0) {
                ASSERT_EQ(f.size(), n + 2);  // "time [s]"
                continue;
            }
            ASSERT_EQ(f.size(), n + 1) << "row " << rows;
            for (size_t i = 1; i <= n; i++)
                ASSERT_EQ(f[i], "8.5") << "row " << rows << ", column " << i;
        }
        EXPECT_EQ(rows, 3u);
        EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
    }

    sent = __ZkCmdQueue->write;
    EXPECT_EQ(zkhost(capture(most + 1), out), 2);
    EXPECT_NE(out.find("the first " + std::to_string(most) + " fit"), std::string::npos) << out.substr(0, 500);
    EXPECT_EQ(uint32_t(__ZkCmdQueue->write), sent) << "a refused capture sent commands";

    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::linear);
    b.capture(std::vector<hostlink::hsvc_var>(most + 1, hostlink::hsvc_var::direct(8, board::addr(&zk_watch_speed))),
              true);
    const std::vector<uint8_t> program = b.build();
    const zk7310_cfg *c = zk7310_cfg_block();
    const uint32_t corner =
        (uint32_t(c->__cfg_hostmem_start) + uint32_t(c->__cfg_hostmem_size) - hostlink::tool_corner::SIZE) & ~7u;
    std::memcpy(board::unchecked(corner + hostlink::tool_corner::PROGRAM), program.data(), program.size());
    EXPECT_EQ(hsvc_program_add(1, corner + hostlink::tool_corner::PROGRAM, uint32_t(program.size()), 0, nullptr),
              HSVC_ADD_NO_MEMORY);
}

TEST_F(ZkhostWatchTest, CaptureOfAServiceThatNeverRanIsRefused)
{
    std::string out;
    EXPECT_EQ(zkhost({"capture", "zk_watch_speed", "--service", "9"}, out), 4) << out;
    EXPECT_NE(out.find("host service 9 has never run: no sample would come (those that ran: "), std::string::npos)
        << out;
}

// The image copies the descriptor into the mirror word by word while the tool
// looks: a look in the middle of the first copy (start and end there, the
// mark not yet) is no other program's; a mirror marked by another, or one
// whose mark goes again once it was there, is.
TEST(CaptureMirror, AFirstCopyUnderWayIsNoOtherProgramsAndAForeignMarkIs)
{
    namespace L = hostlink::hsvc_layout;
    const uint32_t tag = 0x1235, start = 0x3100000, end = start + 40 * 16;
    const auto mirror = [](std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
        std::vector<uint8_t> m(4 * L::DESC_WORDS, 0);
        for (auto [i, v] : words)
            for (int b = 0; b < 4; b++)
                m[4 * i + b] = uint8_t(v >> (24 - 8 * b));
        return m;
    };
    const auto half = mirror({{L::D_START, start}, {L::D_END, end}, {L::D_WRITE, start + 16}, {L::D_STATE, 0}});
    const auto whole = mirror({{L::D_START, start}, {L::D_END, end}, {L::D_WRITE, start + 32}, {L::D_TAG, tag}});
    const auto full = mirror({{L::D_START, start}, {L::D_END, end}, {L::D_WRITE, end}, {L::D_STATE, 1},
                              {L::D_TAG, tag}});
    hostlink::capture_mirror seen{tag, start, end};
    seen.look(mirror({}).data());
    seen.look(half.data());
    EXPECT_TRUE(seen.ours);
    EXPECT_EQ(seen.written, start);  // nothing vouched for yet
    seen.look(whole.data());
    EXPECT_TRUE(seen.ours);
    EXPECT_EQ(seen.written, start + 32);
    seen.look(full.data());
    EXPECT_TRUE(seen.ours);
    EXPECT_EQ(seen.state, 1u);
    EXPECT_EQ(seen.written, end);
    // Once marked, a mark gone again is another program's copy.
    hostlink::capture_mirror again{tag, start, end};
    again.look(whole.data());
    again.look(half.data());
    EXPECT_FALSE(again.ours);
    // Another's mark, or our mark over another buffer.
    hostlink::capture_mirror other{tag, start, end};
    other.look(mirror({{L::D_START, start}, {L::D_END, end}, {L::D_TAG, 0x777}}).data());
    EXPECT_FALSE(other.ours);
    hostlink::capture_mirror moved{tag, start, end};
    moved.look(mirror({{L::D_START, start + 8}, {L::D_END, end}, {L::D_TAG, tag}}).data());
    EXPECT_FALSE(moved.ours);
}

}  // namespace

// The host link against a live image: global memory of this process is
// backed by a named shared-memory object, the image's message module and
// registry write into it, and the PC side reads it back, in this process
// through the library and in a second process through zkhost.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/heap.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "pctools/hostlink.h"
#include "platform/endian.h"
#include "run_zkhost.h"
#include "support/board_test.h"
#include "support/board_up.h"

namespace {

// The process number keeps two runs of this program at the same time from sharing one object. The
// tests pass the same name to zkhost.
std::string memory_name = "/zk-hostlink-test-" + std::to_string(getpid());

// Every test of this program runs on named global memory: map it before
// anything maps private memory.
class NamedMemory : public ::testing::Environment {
public:
    // The framework calls this once, before the first test's own set-up, so all tests of the
    // program share one mapping.
    void SetUp() override { board::memory_init(memory_name.c_str()); }
    void TearDown() override { board::memory_release_name(); }
};
// Registered while statics are initialized, so it is in place before any test runs and no main of
// its own is needed. The framework owns the object and deletes it.
[[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new NamedMemory);

namespace L = hostlink::layout;

// Brings up an image with a running library module for each test. `view` reads the global memory
// where this process has it mapped, without going through the name.
class HostlinkTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // Without the name a second process would have nothing to attach to, so a mismatch ends
        // the test here and not later in some confusing way.
        ASSERT_STREQ(board::host_memory_name(), memory_name.c_str());
        // The library version given here is the one that the registry tests expect back as 4.5p2.
        hblib = board_up(
            {.clocks = false, .library = {4, 5, 0, 15, 0, 2}, .time_stamps = false, .host_services = false});
        vcm_module_status_set(hblib, VCM_STATUS_RUNNING);
    }
    // One test switches the echo off. Switching it on here covers that test also when an assertion
    // ends it early.
    void TearDown() override { msg_echo_set(true); }

    vcm_module_entry *hblib = nullptr;
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, false};
};

// The PC side reads the image's memory through its own constants, not through the image's
// structures. Any change to a record that is not made on both sides would let it read the wrong
// bytes, and shows here first.
TEST(HostlinkLayout, MatchesTheImageRecords)
{
    EXPECT_EQ(offsetof(zk7310_cfg, __cfg_vcm_version_high), L::CFG_VCM_VERSION_HIGH);
    EXPECT_EQ(offsetof(zk7310_cfg, __cfg_vcm_valid_word), L::CFG_VCM_VALID_WORD);
    EXPECT_EQ(offsetof(zk7310_cfg, __cfg_vcm_first_entry), L::CFG_VCM_FIRST_ENTRY);
    EXPECT_EQ(offsetof(zk7310_cfg, __cfg_msg_offs), L::CFG_MSG_OFFS);
    EXPECT_EQ(sizeof(vcm_module_entry), L::VCM_ENTRY_SIZE);
    EXPECT_EQ(offsetof(vcm_module_entry, sibling), L::VCM_SIBLING);
    EXPECT_EQ(offsetof(vcm_module_entry, child), L::VCM_CHILD);
    EXPECT_EQ(offsetof(vcm_module_entry, next), L::VCM_NEXT);
    EXPECT_EQ(offsetof(vcm_module_entry, mem_offs), L::VCM_MEM_OFFS);
    EXPECT_EQ(offsetof(vcm_module_entry, kind), L::VCM_KIND);
    EXPECT_EQ(offsetof(vcm_module_entry, name), L::VCM_NAME);
    EXPECT_EQ(sizeof(msg_buffer), L::MSG_BUFFER_SIZE);
    EXPECT_EQ(sizeof(msg_buffer_entry), L::MSG_ENTRY_SIZE);
    EXPECT_EQ(offsetof(msg_buffer_entry, tail_seq), L::MSG_TAIL);
    EXPECT_EQ(offsetof(msg_buffer_entry, text), L::MSG_TEXT);
}

TEST(HostlinkVersionText, AgreesWithTheImage)
{
    const unsigned cases[][6] = {{4, 5, 0, 15, 0, 2}, {1, 5, 0, 15, 0, 0}, {2, 7, 11, 15, 0, 0},
                                 {1, 0, 0, 11, 0, 0}, {3, 1, 0, 10, 2, 0}, {9, 2, 1, 12, 5, 7}};
    // The first four numbers go into the high version word and the last two into the low one.
    // Between them the rows vary all six: {4, 5, 0, 15, 0, 2}, for one, prints as 4.5p2.
    for (auto &c : cases) {
        char image[VCM_VERSION_TEXT];
        vcm_version_print(image, c[0], c[1], c[2], c[3], c[4], c[5]);
        EXPECT_EQ(hostlink::version_text(vcm_version_high_word(c[0], c[1], c[2], c[3]), vcm_version_low_word(c[4], c[5])),
                  image);
    }
}

TEST_F(HostlinkTest, ReadsCompleteMessagesInOrder)
{
    msg_info_set(MSG_SM_HBLIB, 200, "Zk7310 initialization completed");
    msg_error_printf(MSG_SM_FRAME, 12, "Task Overrun: %s", "Program cannot be executed in real-time.");
    hostlink::message_reader reader;
    hostlink::message_poll p = reader.poll(view);
    ASSERT_TRUE(p.buffer.present);
    EXPECT_EQ(p.buffer.offset, zk7310_cfg_section->__cfg_msg_offs);
    EXPECT_EQ(p.buffer.mode, 1u);
    EXPECT_EQ(p.buffer.total, 2u);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0].seq, 1u);
    EXPECT_EQ(p.messages[0].cls, 1u);
    EXPECT_EQ(p.messages[0].module, 5u);
    EXPECT_EQ(p.messages[0].number, 200u);
    EXPECT_EQ(p.messages[0].text, "Zk7310 initialization completed");
    EXPECT_EQ(p.messages[1].cls, 3u);
    EXPECT_EQ(p.messages[1].dialog, 2u);
    EXPECT_EQ(p.messages[1].text, "Task Overrun: Program cannot be executed in real-time.");
    // The reader keeps its position between polls, so the same two messages are not handed out
    // again.
    EXPECT_TRUE(reader.poll(view).messages.empty());  // nothing new
}

TEST_F(HostlinkTest, IncompleteEntryWaitsForTheNextPoll)
{
    hostlink::message_reader reader;
    msg_info_set(MSG_SM_HBLIB, 1, "one");
    msg_info_set(MSG_SM_HBLIB, 2, "two");
    // An entry counts as complete once its tail holds its own sequence number. Entry 1 holds
    // message 2, so a tail of 0 makes it look half written.
    msg_descriptor->entry[1].tail_seq = 0;  // the writer has not finished
    hostlink::message_poll p = reader.poll(view);
    ASSERT_EQ(p.messages.size(), 1u);
    // The reader hands out what comes before the unfinished entry and reports that more is on the
    // way, instead of skipping it.
    EXPECT_TRUE(p.pending);
    msg_descriptor->entry[1].tail_seq = 2;
    // The second poll goes on at the entry it waited for: it brings "two" alone and does not
    // repeat "one".
    p = reader.poll(view);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].text, "two");
    EXPECT_FALSE(p.pending);
}

TEST_F(HostlinkTest, FortyMessagesLeaveTheLastThirtyTwo)
{
    for (int i = 1; i <= 40; i++)
        msg_info_printf(MSG_SM_HBLIB, i, "message %d", i);
    hostlink::message_reader reader;
    hostlink::message_poll p = reader.poll(view);
    // The buffer has 32 entries, so messages 33 to 40 overwrote 1 to 8. The oldest one left is
    // number 9, in entry (9 - 1) % 32 = 8.
    EXPECT_EQ(p.lost, 8u);
    ASSERT_EQ(p.messages.size(), 32u);
    EXPECT_EQ(p.messages.front().seq, 9u);
    EXPECT_EQ(p.messages.front().entry, 8u);
    EXPECT_EQ(p.messages.back().text, "message 40");

    msg_info_set(MSG_SM_HBLIB, 41, "message 41");
    p = reader.poll(view);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].seq, 41u);
    // The loss is counted per poll: the eight from before are not reported again.
    EXPECT_EQ(p.lost, 0u);

    // The reset starts the sequence at 1 again, while the reader has already seen 41. It must
    // notice the step back, or it would wait for message 42.
    msg_reset();
    msg_info_set(MSG_SM_HBLIB, 1, "after reset");
    p = reader.poll(view);
    EXPECT_TRUE(p.restarted);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].seq, 1u);
}

TEST_F(HostlinkTest, RegistryTreeAsTheHostSeesIt)
{
    vcm_module_entry *rud = vcm_module_register(VCM_ID_RUD7310, nullptr, "RUD7310", 4, 5, 0, 15, 0, 0, 0, 0);
    // Registered under a parent, so it appears one level deeper, right after that parent.
    vcm_module_register(VCM_ID_RTKERNEL, rud, "Real-Time Kernel", 1, 17, 2, 15, 0, 0, 0, 0);
    vcm_module_register(VCM_ID_TIMESYNC, hblib, "Timer Synchronization for IO Modules", 1, 0, 0, 11, 0, 0, 0, 0);

    hostlink::registry r = hostlink::read_registry(view);
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    ASSERT_TRUE(r.change_counter.has_value());
    // The image keeps the counter as the first word of the version control module's own memory
    // block, in big-endian order.
    EXPECT_EQ(*r.change_counter, *static_cast<be32 *>(vcm_memory_ptr_get(vcm_module_find(VCM_ID_VCM, nullptr))));

    std::vector<std::string> lines;
    // `tree` holds indices into `entries` in display order, parents before their children. The
    // depth becomes two spaces a level.
    for (size_t i : r.tree) {
        const hostlink::registry_entry &e = r.entries[i];
        lines.push_back(std::string(size_t(e.depth) * 2, ' ') + e.name + " " +
                        hostlink::version_text(e.version_high, e.version_low) + " " + hostlink::status_text(e.status));
    }
    // The timer module's name is cut to its first 31 characters. The three modules registered in
    // this test were never set to running, so they show as registered.
    std::vector<std::string> want = {
        "Version Control Module 1.9.1 running",
        "Boot Firmware 3.12 running",
        "System PLD Firmware 1.5 running",
        "Host IF PLD Firmware 1.3 running",
        "Host IF Firmware 4.6 running",
        "HBLib7310 4.5p2 running",
        "  Message Module 1.5 running",
        "  Timer Synchronization for IO Mo 1.0b0 registered",
        "RUD7310 4.5 registered",
        "  Real-Time Kernel 1.17.2 registered",
    };
    EXPECT_EQ(lines, want);
}

TEST_F(HostlinkTest, DamagedRegistryIsReportedNotFollowedForever)
{
    vcm_module_entry *e = vcm_module_find(VCM_ID_MESSAGE, nullptr);
    // The message module is a child of the library module, so a next link back to its parent
    // closes a circle that a plain walk would never leave.
    e->next = vcm_offset(hblib);  // loop
    hostlink::registry r = hostlink::read_registry(view);
    EXPECT_FALSE(r.problems.empty());
    // The bring-up registers seven modules. A larger count would mean that the reader went round
    // the loop and took entries twice.
    EXPECT_LE(r.entries.size(), 7u);
}

TEST_F(HostlinkTest, AttachesByName)
{
    msg_warning_set(MSG_SM_SERIAL, 3, "through the name");
    std::string error;
    // This goes through the name like a separate tool would, but inside this process, so a failure
    // is easier to tell from one of starting zkhost.
    auto l = hostlink::link::attach(memory_name, error);
    ASSERT_NE(l, nullptr) << error;
    hostlink::message_reader reader;
    hostlink::message_poll p = reader.poll(*l);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].text, "through the name");

    EXPECT_EQ(hostlink::link::attach("/zk-no-such-image", error), nullptr);
    EXPECT_NE(error.find("cannot open host memory"), std::string::npos);
}

// A name in /dev/shm that is no memory object: a FIFO nobody writes would
// hold the tool in its open for good (only a signal's default ended it).
TEST_F(HostlinkTest, AttachRefusesANameThatIsNoMemoryObjectAtOnce)
{
    const std::string fifo = "/zk-hostlink-fifo-" + std::to_string(getpid());
    // On Linux the shared-memory names are files in /dev/shm, so a FIFO made there can be reached
    // by the same kind of name.
    ASSERT_EQ(mkfifo(("/dev/shm" + fifo).c_str(), 0600), 0);
    // The attempt runs in a child, since a blocked open would otherwise hold up the whole test
    // program.
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang fails the case, not the whole program
        std::string why;
        const bool refused = hostlink::link::attach(fifo, why) == nullptr &&
                             why.find("is no shared-memory object") != std::string::npos;
        // `_exit` leaves without running the exit handlers and static destructors the child
        // inherited from the test program.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Removed before the result is checked, so that the FIFO does not stay behind in either case.
    unlink(("/dev/shm" + fifo).c_str());
    // A child ended by the alarm did not exit normally, so a hang fails here as well as a wrong
    // answer.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HostlinkTest, SecondProcessReadsMessagesAndRegistry)
{
    msg_info_set(MSG_SM_HBLIB, 200, "Zk7310 initialization completed");
    msg_warning_printf(MSG_SM_RTKERNEL, 602, "Simulation state: invalid value %d", 7);
    vcm_module_entry *rud = vcm_module_register(VCM_ID_RUD7310, nullptr, "RUD7310", 4, 5, 0, 15, 0, 0, 0, 0);
    vcm_module_status_set(rud, VCM_STATUS_RUNNING);

    std::string out;
    // The helper gives the tool's exit status and puts its output into `out`, which every check
    // prints when it fails.
    ASSERT_EQ(run_zkhost({"--host-memory", memory_name, "messages"}, out), 0) << out;
    EXPECT_NE(out.find("mode OVERWRITE (1), 32 entries, total count 2"), std::string::npos) << out;
    EXPECT_NE(out.find("#1      INFO       5/200   Zk7310 initialization completed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("#2      WARNING   23/602   Simulation state: invalid value 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2 messages read"), std::string::npos) << out;
    // A negative number as the image means it.
    msg_warning_set(44, -8216, "negative");
    ASSERT_EQ(run_zkhost({"--host-memory", memory_name, "messages"}, out), 0) << out;
    EXPECT_NE(out.find("#3      WARNING   44/-8216 negative\n"), std::string::npos) << out;

    ASSERT_EQ(run_zkhost({"--host-memory", memory_name, "versions"}, out), 0) << out;
    // Eight entries: the seven of the bring-up and the RUD7310 module registered above.
    EXPECT_NE(out.find("version registry: valid (0xA56BDCE7), format 1.9.1, 8 entries, change counter"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("HBLib7310                                0x1105  4.5p2        running"), std::string::npos) << out;
    EXPECT_NE(out.find("  Message Module                         0x1111  1.5          running    block 0x"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RUD7310                                  0x2006  4.5          running"), std::string::npos) << out;
    EXPECT_EQ(out.find("problem:"), std::string::npos) << out;
}

// A binary time stamp is a double the image stored: shown with every digit
// it holds, read back to the same bits (past 10^6 s six decimals dropped
// the sub-microsecond ticks).
TEST_F(HostlinkTest, BinaryTimeStampsReadBackToTheStoredDouble)
{
    // The call returns the mode that was set before, which is put back once the messages are
    // written.
    const int before = msg_timestamp_mode_set(MSG_TIMESTAMP_BINARY);
    msg_echo_set(false);
    // The advances add up, so the stamps lie at a few ticks, past 10^6 seconds and past a year
    // more. The odd ticks at the end are the digits that a short format would lose.
    for (uint64_t ticks : {uint64_t(3), board::time_rate() * 1000000 + 3, board::time_rate() * 86400 * 365 + 7}) {
        board::time_advance(ticks);
        msg_info_set(MSG_SM_HBLIB, 1, "stamped");
    }
    msg_timestamp_mode_set(before);
    hostlink::message_reader reader;
    const hostlink::message_poll p = reader.poll(view);
    ASSERT_EQ(p.messages.size(), 3u);
    std::string out;
    ASSERT_EQ(run_zkhost({"--host-memory", memory_name, "messages", "--binary-ts"}, out), 0) << out;
    size_t at = 0;
    // `at` moves on through the output, so each message is compared with its own line and not with
    // the first match again.
    for (const hostlink::message &m : p.messages) {
        at = out.find("] stamped", at);
        ASSERT_NE(at, std::string::npos) << out;
        // Searching backwards from the closing bracket finds the opening one of the same stamp,
        // whatever else stands earlier in the output.
        const size_t open = out.rfind('[', at);
        const double shown = std::strtod(out.substr(open + 1, at - open - 1).c_str(), nullptr);
        // The bits are compared and not the values, so that the text must give back exactly the
        // stored double.
        EXPECT_EQ(std::bit_cast<uint64_t>(shown), std::bit_cast<uint64_t>(m.binary_stamp))
            << out.substr(open, at - open + 1) << " for " << m.binary_stamp;
        at++;
    }
}

// Whether the follow ends on its own (30 s at most; at once when right);
// killed otherwise.
static bool ends_by_itself(pid_t pid, int &status)
{
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop looks 3000 times with
    // 10 ms between, 30 s in all. An error gives -1, which ends the loop too and counts as a
    // failure.
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; i++) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0)
            usleep(10 * 1000);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        // The killed child must still be collected, or it would stay behind as a zombie process.
        waitpid(pid, &status, 0);
    }
    return ended == pid;
}

// `messages --follow | head -2`: no message comes after the first lines, and
// the tool ends once its output is closed, not at the next message.
TEST_F(HostlinkTest, FollowEndsWhenItsOutputIsClosed)
{
    msg_info_set(MSG_SM_HBLIB, 200, "only message");
    int fd = -1;
    const pid_t pid = spawn_zkhost({"--host-memory", memory_name, "messages", "--follow"}, fd);
    ASSERT_GT(pid, 0);
    std::string out;
    // The output may arrive in pieces, so it is collected until the message is complete. An end of
    // the output or an error leaves the loop, and the assertion below reports it.
    while (out.find("only message") == std::string::npos) {
        char b[512];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0)
            break;
        out.append(b, size_t(n));
    }
    ASSERT_NE(out.find("only message"), std::string::npos) << out;
    // Closed only after the message has arrived, so the tool is already past its first lines. No
    // further message is written, so it cannot find out through a failing write of the next one.
    close(fd);
    int status = 0;
    const bool ended = ends_by_itself(pid, status);
    EXPECT_TRUE(ended) << "zkhost still followed a closed output";
}

// `messages --follow >/dev/full`: the first lines cannot be written, so the
// tool says so and ends, instead of following for no one.
TEST_F(HostlinkTest, FollowEndsWhenItsOutputFails)
{
    msg_info_set(MSG_SM_HBLIB, 200, "only message");
    int fd = -1;
    // With standard output going to /dev/full, where every write fails for lack of space, the
    // descriptor carries the tool's error text instead.
    const pid_t pid = spawn_zkhost({"--host-memory", memory_name, "messages", "--follow"}, fd, "/dev/full");
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool ended = ends_by_itself(pid, status);
    std::string err;
    // Read after the tool has ended: its short message waits in the pipe until then. A result of 0
    // or below ends the loop.
    for (char b[512]; const ssize_t n = read(fd, b, sizeof b);)
        if (n > 0)
            err.append(b, size_t(n));
        else
            break;
    close(fd);
    ASSERT_TRUE(ended) << "zkhost still followed an output that fails";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_NE(err.find("the output could not be written: No space left on device"), std::string::npos) << err;
}

TEST_F(HostlinkTest, ZkhostSaysPlainlyWhatIsWrong)
{
    // The exit status tells the cases apart: 3 for memory that cannot be opened, 2 for a wrong
    // command line, 1 for an image without a message buffer.
    std::string out;
    EXPECT_EQ(run_zkhost({"--host-memory", "/zk-no-such-image", "messages"}, out), 3);
    EXPECT_NE(out.find("cannot open host memory \"/zk-no-such-image\""), std::string::npos) << out;
    EXPECT_EQ(run_zkhost({"--host-memory", memory_name, "frobnicate"}, out), 2);
    EXPECT_NE(out.find("unknown command or option \"frobnicate\""), std::string::npos) << out;
    EXPECT_EQ(run_zkhost({"messages"}, out), 2);
    EXPECT_NE(out.find("usage: zkhost --host-memory NAME"), std::string::npos) << out;

    // This changes the live image, so it comes last: no message could be found through the
    // configuration section afterwards.
    zk7310_cfg_section->__cfg_msg_offs = 0;
    EXPECT_EQ(run_zkhost({"--host-memory", memory_name, "messages"}, out), 1);
    EXPECT_NE(out.find("no message buffer published (__cfg_msg_offs is 0)"), std::string::npos) << out;
}

// An image's object as the image makes it: its memory, then its instance
// record, whose first byte it holds locked while it runs. Closing the
// descriptor ends the image.
int image_object(const std::string &name)
{
    // Size of the board memory in front, and so the offset at which the instance record begins and
    // at which its locked byte lies.
    const uint32_t board = 0x1000;
    // O_EXCL makes this fail if the name already exists, instead of taking over an object left by
    // someone else.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, board + L::INSTANCE_RECORD_SIZE) != 0)
        return -1;
    uint8_t record[16] = {};
    store_be32(record + L::INSTANCE_WORD_MAGIC, L::INSTANCE_MAGIC);
    store_be32(record + L::INSTANCE_WORD_PID, uint32_t(getpid()));
    store_be64(record + L::INSTANCE_WORD_STARTED, 1);
    // Zeroed as a whole, because the open-file-description lock used below requires `l_pid` to be
    // 0.
    struct flock f{};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = board;
    f.l_len = 1;
    // Such a lock belongs to the open file and not to the process. So the link in the same process
    // still meets it as someone else's lock, and it lasts until this descriptor is closed. An
    // ordinary record lock would not conflict within one process.
    if (pwrite(fd, record, sizeof record, board) != ssize_t(sizeof record) || fcntl(fd, F_OFD_SETLK, &f) != 0)
        return -1;
    return fd;
}

// The image's end fails a command only when it came before the command had
// done what was asked: a value read back keeps the command's status, also
// when the end was heard before the command got to say so (a stop that ends
// the image, read back first: the emulator meets every order).
TEST(HostlinkImageEnd, FailsOnlyACommandItCutShort)
{
    // Each row says whether the command reports itself done before the image ends, after the end
    // was heard, or not at all. Only the last may count as cut short.
    const struct {
        const char *order;
        bool done_before, done_after, cut_short;
    } cases[] = {
        {"done, then the end", true, false, false},
        {"the end heard, then done", false, true, false},
        {"the end heard, never done", false, false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.order);
        // In a child: what the watcher heard is the whole process's.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string name = "/zk-hostlink-end-" + std::to_string(getpid());
            const int image = image_object(name);
            std::string error;
            auto l = image < 0 ? nullptr : hostlink::link::attach(name, error);
            // The name is no longer needed once the link is attached or has failed. Removing it
            // here leaves nothing behind however the child ends, while the open object lives on.
            shm_unlink(name.c_str());
            // 10 means that the set-up failed and 11, below, that the end was not heard properly.
            // Neither can be taken for the 0 or 1 of a real result.
            if (!l)
                _exit(10);
            volatile std::sig_atomic_t stop = 0;
            // The watch starts while the image still holds its lock, so the end it reports is one
            // that happened under its eyes.
            l->watch_image(&stop);
            if (k.done_before)
                l->done();
            // Closing the last descriptor of the open file drops the lock, which is how the
            // image's end appears to the watcher.
            close(image);
            // Waits up to 60 s. `done_after` must not be tried earlier, or the order it stands for
            // would not be the one tested.
            for (int i = 0; i < 6000 && !stop; i++)  // until the watcher heard the end
                usleep(10 * 1000);
            if (!stop || !l->gone() || !hostlink::stop_is_image_end())
                _exit(11);
            if (k.done_after)
                l->done();
            _exit(l->ended_first() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), k.cut_short ? 1 : 0);
    }
}

// The time a wait gives the image, looked at every `every` ms of host time.
TEST(ImageChance, CountsHostTimeOnlyWhileTheImageCouldRun)
{
    // What a look at the image finds: nothing, an image waiting of its own accord, one that wants
    // to run and makes no progress, or one that wants to run and does.
    enum kind { gone, sleeps, held, held_but_runs };
    struct phase {
        int64_t ms, every;
        kind k;
    };
    const struct {
        const char *name;
        std::vector<phase> phases;
        // The time that must be credited. Time without progress while held counts nothing, and one
        // step after a long gap counts BURST_MS at most. So 8 s held and then 2 s asleep give
        // BURST_MS for the first step and 1 ms for each of the other 1999.
        int64_t given;
    } cases[] = {
        {"stopped (SIGSTOP) 8 s", {{8000, 1, held}}, 0},
        {"asleep of its own 8 s", {{8000, 1, sleeps}}, 8000},
        {"busy and run 8 s", {{8000, 1, held_but_runs}}, 8000},
        {"not run for 71 s, then a burst", {{71000, 1, held}, {1, 1, held_but_runs}}, hostlink::image_chance::BURST_MS},
        {"stopped 8 s, then asleep 2 s", {{8000, 1, held}, {2000, 1, sleeps}}, 1999 + hostlink::image_chance::BURST_MS},
        {"gone", {{8000, 1, gone}}, 8000},
        {"the tool not run for 8 s", {{8000, 8000, sleeps}}, hostlink::image_chance::BURST_MS},
    };
    for (const auto &c : cases) {
        int64_t now = 0;
        uint64_t progress = 0;
        // Captured by reference below, as are the clock and the progress: the phases change them
        // and the next look sees the new state.
        kind k = sleeps;
        hostlink::image_chance chance(
            [&]() -> std::optional<hostlink::image_chance::look> {
                if (k == gone)
                    return std::nullopt;
                if (k == held_but_runs)
                    progress++;
                // The first field is true for both held kinds. Only the progress count, which
                // grows at each look in one of them, tells them apart.
                return hostlink::image_chance::look{k != sleeps, progress};
            },
            [&] { return now; });
        int64_t given = 0;
        for (const phase &p : c.phases) {
            k = p.k;
            for (int64_t t = 0; t < p.ms; t += p.every) {
                // The clock moves before the question, so each call accounts for the step just
                // past. With a step of 8000 ms the whole phase is a single call.
                now += p.every;
                given = chance.given_ms();
            }
        }
        EXPECT_EQ(given, c.given) << c.name;
    }
}

}  // namespace

// A wait on the image ends as its time-out of the image's chance runs out,
// whatever the host held back, and looks at the image at most every
// LOOK_MS however often it is asked.
TEST(ImageWait, EndsOnlyOnceTheImageHadItsTime)
{
    // `ms` is the host time that passes and `timeout_ms` the time the image must have had. Using
    // up the time-out exactly is not yet over. The third case adds LOOK_MS, as the wait may notice
    // only at its next look.
    const struct {
        const char *name;
        bool held;
        int64_t ms;
        int timeout_ms;
        bool over;
    } cases[] = {
        {"stopped three times its time-out", true, 3000, 1000, false},
        {"run for its time-out", false, 1000, 1000, false},
        {"run past its time-out", false, 1000 + hostlink::image_wait::LOOK_MS, 1000, true},
        {"no time-out: over at once", true, 0, 0, true},
    };
    for (const auto &c : cases) {
        int64_t now = 0, looks = 0;
        hostlink::image_wait bound(hostlink::image_chance(
                                       [&]() -> std::optional<hostlink::image_chance::look> {
                                           looks++;
                                           // The progress stays at 0, so a held image never earns
                                           // any time, and three times the time-out still does not
                                           // end the wait.
                                           return hostlink::image_chance::look{c.held, 0};
                                       },
                                       [&] { return now; }),
                                   c.timeout_ms);
        // Asked once before any time passes: this is the only call in the case without a time-out,
        // which must be over right away.
        bool over = bound.over();
        while (now < c.ms) {
            now++;
            over = bound.over();
        }
        EXPECT_EQ(over, c.over) << c.name;
        EXPECT_FALSE(bound.interrupted()) << c.name;
        // One look at the start and one for each full LOOK_MS, although the loop asks every
        // millisecond.
        EXPECT_LE(looks, c.ms / hostlink::image_wait::LOOK_MS + 1) << c.name;
    }
}

// Master command server driven by the PC tool's command client: queue
// wrap, invalid codes, writes of every width, copies, adding and removing
// programs with their answers, time, forwarding, and the host's bad indexes
// and addresses, which are reported and consumed without touching memory.
#include <array>
#include <bit>
#include <csignal>
#include <string>

#include "hsvc_fixture.h"
#include "pctools/command_client.h"

using hostlink::command;
using hostlink::command_client;
namespace C = hostlink::cmd_layout;

// The FlexRay module subsystem as a test fake: a controller in normal-active
// state that answers with a recognisable record.
void zkflexray_timestruct_get(void *record)
{
    // The record is 36 bytes, stored big-endian field by field. FlexRayTimeRecordFromItsModule
    // allocates exactly that much and reads offsets 0, 16 and 28 back, so the offsets must change
    // in both places together.
    auto *w = static_cast<uint8_t *>(record);
    store_be32(w + 0, 1);           // present
    store_be32(w + 4, 1);           // valid
    store_be32(w + 8, 0x11);        // time stamp
    store_be32(w + 12, 0x22);
    store_be64(w + 16, std::bit_cast<uint64_t>(2.5));
    store_be32(w + 24, 63);         // cycle
    store_be32(w + 28, 4711);       // macrotick
    store_be32(w + 32, 0xC0FFEE);
}

namespace {


// Tool and server share one thread here: the client puts a command into the queue in board memory,
// and the callback serve runs the server in place of a board loop. The view and the client are
// constructed before SetUp runs, so ready() may be asked only after HsvcTest::SetUp has brought
// the board up.
class CmdsrvTest : public HsvcTest {
protected:
    void SetUp() override
    {
        HsvcTest::SetUp();
        ASSERT_TRUE(client.ready()) << client.problem();
    }
    static void serve() { master_cmd_server(); }
    // The assertion ends exec alone, not the test that called it: after a failed command the test
    // carries on with its own checks.
    void exec(const command &c) { ASSERT_TRUE(client.execute(c, serve)) << client.problem(); }
    // The message entries form a ring of 32, so the newest is at (total - 1) % 32: after 33
    // messages it is entry 0. A total of zero is answered first, because 0 - 1 would wrap and pick
    // entry 31.
    static std::string last_text()
    {
        uint32_t n = msg_descriptor->hdr.total_count;
        return n ? msg_descriptor->entry[(n - 1) % 32].text : "";
    }
    static uint32_t total() { return msg_descriptor->hdr.total_count; }

    // Must stay declared before client, which is initialised from it.
    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true};
    command_client client{view};
};

TEST_F(CmdsrvTest, InitPublishesQueuesAndTables)
{
    zk7310_cfg *cfg = zk7310_cfg_section;
    EXPECT_EQ(cfg->__cfg_CQP, A(__ZkCmdQueue));
    EXPECT_EQ(cfg->__cfg_AQP, A(__ZkAckQueue));
    EXPECT_EQ(cfg->__cfg_STP, A(ServiceTable));
    EXPECT_EQ(cfg->__cfg_STRP, A(ServiceTableRoute));
    EXPECT_EQ(__ZkCmdQueue->slots, 64u);
    EXPECT_EQ(int32_t(uint32_t(ServiceTableRoute[0])), -1);
    EXPECT_EQ(zk_num_cpu, 1);
    vcm_module_entry *e = vcm_module_find(VCM_ID_CMD_SERVER, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Master Command Server Module");
    EXPECT_EQ(e->status, VCM_STATUS_RUNNING);

    zk_cmd_queue *q = __ZkCmdQueue;
    EXPECT_EQ(master_cmd_server_init(1), 0);  // set up again: the queues stay
    EXPECT_EQ(__ZkCmdQueue, q);
    // With the count at 2, asking for 1 ends the image with exit code 1. The opposite step, from 1
    // to 2, is accepted in ForwardedCommandWaitsForAnEmptyMailbox.
    zk_num_cpu = 2;
    EXPECT_BOARD_EXIT(master_cmd_server_init(1), 1);
    EXPECT_EQ(msg_last_error_number(), 1000);
    EXPECT_EQ(last_text(), "master_cmd_server_init(): Illegal CPU number!");
}

TEST_F(CmdsrvTest, ReadIndexWrapsAfterSlot63)
{
    // Equal indexes mean an empty queue, so moving both to 63 puts the next command into the last
    // slot without sending 63 others first. Afterwards read has to be 0, not 64.
    __ZkCmdQueue->read = 63;
    __ZkCmdQueue->write = 63;
    exec({C::ACKNOWLEDGE, 0, 4});
    EXPECT_EQ(__ZkCmdQueue->read, 0u);
    EXPECT_EQ(*client.ack(4), 4u);
}

TEST_F(CmdsrvTest, OneCommandPerCall)
{
    // Both commands are queued before the server runs, so the acknowledge words show how far one
    // call gets: after the first call word 1 holds 1 and word 2 is still 0.
    client.send({C::ACKNOWLEDGE, 0, 1});
    client.send({C::ACKNOWLEDGE, 0, 2});
    master_cmd_server();
    EXPECT_EQ(*client.ack(1), 1u);
    EXPECT_EQ(*client.ack(2), 0u);
    master_cmd_server();
    EXPECT_EQ(*client.ack(2), 2u);
    master_cmd_server();  // empty: nothing
    EXPECT_TRUE(client.done());
}

// A command the tool gives up on (Ctrl-C, or its time) before the server
// takes it is withdrawn: the server passes it by, and nothing is written.
// One the server took already stays taken, and is said to take effect yet.
TEST_F(CmdsrvTest, ACommandGivenUpOnIsWithdrawnUnlessTheServerTookIt)
{
    auto *word = reinterpret_cast<uint32_t *>(host_alloc(4));
    for (bool ctrl_c : {true, false}) {
        SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "time-out");
        // In the Ctrl-C pass the flag is set before the wait begins, so the wait ends at once
        // despite its limit of 60000. In the other pass it stays 0 and the limit of 1 ends the
        // wait.
        volatile std::sig_atomic_t stop = ctrl_c;
        hostlink::hear_stop(&stop);
        // Takes the pointer to stop back at the end of the pass, also when an ASSERT returns
        // early. It is declared after stop and so destroyed before it, which leaves no pointer to
        // a dead local.
        struct unhear {
            ~unhear() { hostlink::hear_stop(nullptr); }
        } done_with_it;
        *word = 7;
        ASSERT_TRUE(client.send({C::WRITE_ADR32, 0, A(word), 0, 9}));
        // Without a serve callback nothing runs the server during the wait, so the command cannot
        // be taken meanwhile.
        EXPECT_FALSE(client.wait(nullptr, ctrl_c ? 60000 : 1));
        EXPECT_TRUE(client.withdrawn());
        EXPECT_NE(client.problem().find("withdrawn and does not take effect"), std::string::npos) << client.problem();
        master_cmd_server();
        EXPECT_TRUE(client.done());
        EXPECT_EQ(*word, 7u);
        // Taken by the server (its exchange), not yet done: not withdrawn.
        ASSERT_TRUE(client.send({C::WRITE_ADR32, 0, A(word), 0, 9}));
        host_command *slot = &__ZkCmdQueue->cmd[uint32_t(__ZkCmdQueue->read)];
        // Does by hand what the server does when it takes a command: it swaps the code for 0 in
        // one atomic step. The client then finds no code left to withdraw. The old code is kept as
        // raw big-endian bytes.
        const uint32_t code = __atomic_exchange_n(reinterpret_cast<uint32_t *>(&slot->code), 0u, __ATOMIC_ACQ_REL);
        EXPECT_FALSE(client.wait(nullptr, ctrl_c ? 60000 : 1));
        EXPECT_FALSE(client.withdrawn());
        EXPECT_NE(client.problem().find("may take effect yet"), std::string::npos) << client.problem();
        // load_be32 turns the raw bytes into a number and the assignment stores it big-endian
        // again, so the slot holds its first content and the next server call writes the 9.
        slot->code = load_be32(&code);  // the server carries it out
        master_cmd_server();
        EXPECT_EQ(*word, 9u);
    }
}

TEST_F(CmdsrvTest, InvalidAndEmptyCommandsAreConsumed)
{
    // The message prints the code as a signed number, so 0xFFFFFFFF appears as -1.
    for (uint32_t code : {39u, 0xFFFFFFFFu}) {
        exec({code});
        EXPECT_EQ(last_text(), "zkserver: Invalid command: " + std::to_string(int32_t(code)));
    }
    uint32_t before = total();
    exec({3});
    EXPECT_EQ(total(), before);
}

TEST_F(CmdsrvTest, AcknowledgeIndexPastTheAreaIsRefused)
{
    auto *after = reinterpret_cast<be32 *>(__ZkAckQueue + ZKCMD_ACK_WORDS);
    // The word behind the area is compared with its own earlier value, since its content is not
    // this test's to choose.
    uint32_t old = *after;
    exec({C::ACKNOWLEDGE, 0, 51});
    EXPECT_EQ(uint32_t(*after), old);
    EXPECT_EQ(last_text(), "zkserver: Invalid acknowledge index: 51");
}

// ---- writes and copies ----

// Native byte images of the written values.
template <typename T>
std::array<uint8_t, 8> image(T v)
{
    // The filler 0xAA is also what the test puts into the target memory. Comparing 8 bytes
    // therefore checks the value and the untouched bytes behind it at once: a 16-bit write leaves
    // six bytes of 0xAA.
    std::array<uint8_t, 8> b;
    b.fill(0xAA);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST_F(CmdsrvTest, WritesOfEachWidthLeaveTheNeighbouringBytes)
{
    // Narrow writes take the low part of the first value word, 0x5678 or 0x78 out of 0x12345678.
    // The 64-bit write takes its high half from the first word and its low half from the second.
    struct {
        const char *name;
        uint32_t direct, through;
        uint32_t c, d;
        std::array<uint8_t, 8> expect;
    } cases[] = {
        {"32", C::WRITE_ADR32, C::WRITE_PTR32, 0x12345678, 0, image<uint32_t>(0x12345678)},
        {"16", C::WRITE_ADR16, C::WRITE_PTR16, 0x12345678, 0, image<uint16_t>(0x5678)},
        {"8", C::WRITE_ADR8, C::WRITE_PTR8, 0x12345678, 0, image<uint8_t>(0x78)},
        {"64", C::WRITE_ADR64, C::WRITE_PTR64, 0x01234567, 0x89ABCDEF, image<uint64_t>(0x0123456789ABCDEFull)},
    };
    uint8_t *mem = host_alloc(32);
    auto *ptr = reinterpret_cast<uint32_t *>(host_alloc(4));
    *ptr = A(mem) + 8;  // the pointer variable, native
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool through : {false, true}) {
            std::memset(mem, 0xAA, 32);
            // The direct form writes to mem + 17. The pointer form adds its offset 8 to the
            // pointer's value mem + 8 and arrives at mem + 16, so at names the target in both
            // forms.
            uint8_t *at = mem + 16 + (through ? 0 : 1);  // odd address too: the copy keeps word access
            if (through)
                exec({c.through, 0, A(ptr), 8, c.c, c.d});
            else
                exec({c.direct, 0, A(at), 0, c.c, c.d});
            EXPECT_EQ(at[-1], 0xAA);
            EXPECT_EQ(std::memcmp(at, c.expect.data(), 8), 0);
            for (uint8_t *p = at + 8; p < mem + 32; p++)
                EXPECT_EQ(*p, 0xAA);
        }
    }
}

TEST_F(CmdsrvTest, CopiesByteAndDoubleArrays)
{
    uint8_t *src = host_alloc(64), *dst = host_alloc(64);
    auto *ptr = reinterpret_cast<uint32_t *>(host_alloc(4));
    for (int i = 0; i < 64; i++)
        src[i] = uint8_t(i + 1);
    // The offset b belongs to whichever side goes through the pointer. The pointer is set 4 bytes
    // short, so with b = 4 the copy starts at src or dst exactly; ignoring the offset would shift
    // the data by 4 and fail the comparison.
    struct {
        uint32_t code;
        uint32_t a, b, c;
        uint32_t pointer_value;
    } cases[] = {
        {C::COPY_ARRAY_DIRECT, A(src), 0, A(dst), 0},
        {C::COPY_ARRAY_INDIRECT, A(ptr), 4, A(dst), A(src) - 4},
        {C::COPY_ARRAY_DST_INDIRECT, A(src), 4, A(ptr), A(dst) - 4},
        {C::COPY_DIRECT_MISALG, A(src), 0, A(dst), 0},
        {C::COPY_INDIRECT_MISALG, A(ptr), 4, A(dst), A(src) - 4},
        {C::COPY_DST_INDIRECT_MISALG, A(src), 4, A(ptr), A(dst) - 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        std::memset(dst, 0, 64);
        *ptr = c.pointer_value;
        // 13 is no multiple of a word, and dst[13] must stay 0: a copy rounded up to 16 bytes
        // would be seen. The source bytes run from 1 to 64, so a copied byte is never 0.
        exec({c.code, 0, c.a, c.b, c.c, 13});
        EXPECT_EQ(std::memcmp(dst, src, 13), 0);
        EXPECT_EQ(dst[13], 0);
    }
    for (uint32_t code : {C::COPY_DOUBLE_DIRECT, C::COPY_DOUBLE_INDIRECT, C::COPY_DOUBLE_DST_IND}) {
        SCOPED_TRACE(code);
        std::memset(dst, 0, 64);
        *ptr = code == C::COPY_DOUBLE_INDIRECT ? A(src) : A(dst);
        uint32_t a = code == C::COPY_DOUBLE_INDIRECT ? A(ptr) : A(src);
        uint32_t c = code == C::COPY_DOUBLE_DST_IND ? A(ptr) : A(dst);
        // The count is in doubles here: 3 of them make 24 bytes, and dst[24] must stay 0.
        exec({code, 0, a, 0, c, 3});
        EXPECT_EQ(std::memcmp(dst, src, 24), 0);
        EXPECT_EQ(dst[24], 0);
    }
}

TEST_F(CmdsrvTest, AddressesOutsideTheMapAreReportedAndNothingIsWritten)
{
    uint8_t *mem = host_alloc(16);
    auto *ptr = reinterpret_cast<uint32_t *>(host_alloc(4));
    *ptr = 0x00001000;  // unmapped
    // The pointer writes fail in two ways: ptr is readable but holds an unmapped address, while
    // 0xFFFFFFF0 is itself unreadable as a pointer. In the double copy, 8 x 0x20000001 is
    // 0x100000008, of which 32 bits keep just 8; a check on the wrapped length would let it pass.
    const command bad[] = {
        {C::WRITE_ADR32, 0, 0x00000010, 0, 1},
        {C::WRITE_PTR16, 0, A(ptr), 0, 1},
        {C::WRITE_PTR8, 0, 0xFFFFFFF0u, 0, 1},
        {C::COPY_ARRAY_DIRECT, 0, A(mem), 0, 0x00002000, 16},
        {C::COPY_ARRAY_DIRECT, 0, A(mem), 0, A(mem), 0x7FFFFFFF},  // the length runs out of the map
        {C::COPY_DOUBLE_DIRECT, 0, A(mem), 0, A(mem) + 8, 0x20000001},  // 8 x count wraps 32 bits
        {C::GET_TIME_STAMP, 0, 0, 0, 0x00000100},
    };
    for (const command &c : bad) {
        SCOPED_TRACE(c.code);
        uint32_t before = total();
        exec(c);
        EXPECT_EQ(total(), before + 1);
        EXPECT_NE(last_text().find("zkserver: Invalid address"), std::string::npos) << last_text();
    }
}

// ---- programs ----

class CmdsrvProgramTest : public CmdsrvTest {
protected:
    void SetUp() override
    {
        // The board must be up before memory is taken from its heap. The program is built once and
        // can be added repeatedly, because the service runs its own copy; scratch is where the
        // client puts the bytes for the server to fetch.
        CmdsrvTest::SetUp();
        buf = host_alloc(64);
        scratch = host_alloc(1024);
        hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
        b.capture({hostlink::hsvc_var::direct(4, A(&value))});
        b.descriptor().start = A(buf);
        b.descriptor().end = A(buf) + 64;
        program = b.build();
    }
    std::optional<hostlink::command_answer> add(uint32_t service, uint32_t ack = 7)
    {
        return client.add_program(service, program, A(scratch), ack, serve);
    }

    static inline int32_t value = 0;
    uint8_t *buf = nullptr, *scratch = nullptr;
    std::vector<uint8_t> program;
};

TEST_F(CmdsrvProgramTest, AddAnswersSlotOrCodeInTheAcknowledgeWord)
{
    // The answer word carries the code in its high half and the acknowledge index in its low half:
    // -1 with index 7 gives 0xFFFF0007, slot 0 with index 7 gives 0x00000007.
    EXPECT_EQ(add(40)->code, -1);
    EXPECT_EQ(*client.ack(7), 0xFFFF0007u);
    EXPECT_EQ(add(1)->code, -4);  // never called
    // Marks service 1 as called; until then an add is answered with -4.
    hsvc_service_flag_set(1);
    auto a = add(1);
    EXPECT_EQ(a->code, 0);
    EXPECT_EQ(a->low, 7u);
    EXPECT_EQ(*client.ack(7), 0x00000007u);
    EXPECT_EQ(hsvc_slot(1, 0)->user, 7u);
    // Slot 0 is taken, so these seven adds fill slots 1 to 7 and the ninth add finds no room and
    // answers -2.
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(add(1, 3)->code, i);
    EXPECT_EQ(add(1)->code, -2);

    // The _ex form answers at an address, with bit 0 set.
    EXPECT_EQ(hsvc_program_remove_all(1), 0);
    auto *answer = host_alloc(4);
    ASSERT_TRUE(client.write_bytes(A(scratch), program));
    // Here the low half of the answer is the low 16 bits of the answer's address with bit 0 set,
    // in place of an index. The high half is slot 0 again, since the service was emptied just
    // before.
    exec({C::ADD_SERVICE_TABLE_EX, 0, A(scratch), uint32_t(program.size()), A(answer), 1});
    uint32_t w = load_be32(answer);
    EXPECT_EQ(w >> 16, 0u);
    EXPECT_EQ(w & 0xFFFF, (A(answer) & 0xFFFF) | 1);
}

TEST_F(CmdsrvProgramTest, AddedProgramRunsAndIsRemoved)
{
    hsvc_service_flag_set(1);
    ASSERT_EQ(add(1)->code, 0);
    value = 42;
    hsvc_service_interpreter(1, nullptr);
    EXPECT_EQ(load_be32(buf), 42u);
    EXPECT_EQ(client.remove_program(1, 0, 9, serve)->code, 0);
    EXPECT_EQ(*client.ack(9), 9u);
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

TEST_F(CmdsrvProgramTest, RemoveKeepsTheChainInOrder)
{
    hsvc_service_flag_set(2);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(add(2)->code, i);
    // Takes out the head of the chain first and then two inner slots, which leaves 1, 3, 5 linked.
    // Removing 3 must then join 1 to 5 directly.
    for (uint32_t s : {0u, 2u, 4u})
        ASSERT_EQ(client.remove_program(2, s, 8, serve)->code, 0);
    // Chain 1, 3, 5: remove 3, then 4 is not in it.
    EXPECT_EQ(client.remove_program(2, 3, 8, serve)->code, 0);
    EXPECT_EQ(hsvc_host_service->first_slot[2], 1u);
    EXPECT_EQ(hsvc_slot(2, 1)->next, 5u);
    EXPECT_EQ(client.remove_program(2, 4, 8, serve)->code, -2);
    EXPECT_EQ(client.remove_program(40, 1, 8, serve)->code, -1);
    EXPECT_EQ(*client.ack(8), 0xFFFF0008u);
}

TEST_F(CmdsrvProgramTest, RemoveAllFreesEveryProgramOfTheService)
{
    hsvc_service_flag_set(3);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(3)->code, i);
    // Clears the word so that the 6 read below can only come from this command. The later commands
    // need no clearing, as their answers alternate between 0xFFFF0006 and 6.
    ASSERT_TRUE(client.clear_ack(6));
    exec({C::REMOVE_ALL_SERVICE_TABLES, 0, 0, 0, 6, 3});
    EXPECT_EQ(*client.ack(6), 6u);
    EXPECT_EQ(int32_t(uint32_t(hsvc_host_service->first_slot[3])), -1);
    EXPECT_EQ(hsvc_host_service->num_programs[3], 0u);
    for (uint32_t s = 0; s < 3; s++)
        EXPECT_EQ(hsvc_slot(3, s)->program, 0u);
    exec({C::REMOVE_ALL_SERVICE_TABLES, 0, 0, 0, 6, 32});
    EXPECT_EQ(*client.ack(6), 0xFFFF0006u);
    exec({C::REMOVE_ALL_SERVICE_TABLES, 0, 0, 0, 6, 0xFFFFFFFF});  // every service
    EXPECT_EQ(*client.ack(6), 6u);
}

TEST_F(CmdsrvProgramTest, BadProgramIsRefusedWithItsReason)
{
    hsvc_service_flag_set(1);
    // Words are big-endian, so byte 35 is the low byte of word 8. The message names word 2
    // instead, where the capture operation begins.
    program[8 * 4 + 3] = 50;  // list-4 count of the capture runs past the end
    EXPECT_EQ(add(1)->code, HSVC_ADD_BAD_PROGRAM);
    EXPECT_EQ(last_text(),
              "zkserver: Service table for service 1 refused: operation runs past the end of the program (word 2)");
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
}

TEST_F(CmdsrvProgramTest, AddWithAcknowledgeIndexPastTheAreaAddsNothing)
{
    hsvc_service_flag_set(1);
    // Places the program by hand, since the command is sent directly and not through add_program.
    // The index must be checked before the add: a program added without a place for its answer
    // would be unknown to the tool.
    ASSERT_TRUE(client.write_bytes(A(scratch), program));
    exec({C::ADD_SERVICE_TABLE, 0, A(scratch), uint32_t(program.size()), 51, 1});
    EXPECT_EQ(hsvc_host_service->num_programs[1], 0u);
    EXPECT_EQ(last_text(), "zkserver: Invalid acknowledge index: 51");
}

// ---- time ----

TEST_F(CmdsrvTest, CurrentTimeIsTheLatchedTaskTimePlusTheTimeSince)
{
    // Chosen so that the low word carries: 0xFFFFFF00 + 0x200 leaves 0x100 and raises the high
    // word from 5 to 6.
    ts_timestamp task{5, 0xFFFFFF00u};
    hsvc_service_flag_set(1);
    hsvc_service_interpreter(1, &task);
    board::time_advance(0x200);
    uint8_t *out = host_alloc(8);
    exec({C::GET_TIME_STAMP, 0, 0, 0, A(out)});
    EXPECT_EQ(load_be32(out), 6u);
    EXPECT_EQ(load_be32(out + 4), 0x100u);
}

// A model restart writes the time base back to zero: the step latched
// before it lies ahead of the time base, and until the next step the time is
// the time base's own, as before any step (not a difference gone negative).
TEST_F(CmdsrvTest, AStepLatchedBeforeTheTimeBaseWentBackIsNotAddedOn)
{
    board::tb_write_upper(7);
    ts_timestamp task{7, 0x1000};
    hsvc_service_flag_set(1);
    hsvc_service_interpreter(1, &task);
    board::tb_write_lower(0);
    board::tb_write_upper(0);
    board::time_advance(0x200);
    uint8_t *out = host_alloc(8);
    exec({C::GET_TIME_STAMP, 0, 0, 0, A(out)});
    EXPECT_EQ(load_be32(out), 0u);
    EXPECT_EQ(load_be32(out + 4), 0x200u);
}

TEST_F(CmdsrvTest, FlexRayTimeRecordFromItsModule)
{
    uint8_t *out = host_alloc(36);
    exec({C::GET_FR_TIME_STRUCT, 0, 0, 0, A(out)});
    EXPECT_EQ(load_be32(out), 1u);
    EXPECT_EQ(load_be32(out + 28), 4711u);
    EXPECT_EQ(std::bit_cast<double>(load_be64(out + 16)), 2.5);
}

// ---- routing ----

TEST_F(CmdsrvTest, ForwardedCommandWaitsForAnEmptyMailbox)
{
    ASSERT_EQ(master_cmd_server_init(2), 0);
    auto *mailbox = reinterpret_cast<be32 *>(host_alloc(24));
    // Enters a mailbox for CPU 2. Route 1 then holds 0, the index of its entry in ServiceTable,
    // where -1 would mean no entry.
    ASSERT_EQ(master_cmd_add_svc_entry(2, A(mailbox), 77, 16), 0);
    EXPECT_EQ(uint32_t(ServiceTableRoute[1]), 0u);
    EXPECT_EQ(ServiceTable[0].value, 77u);
    mailbox[0] = 99;  // still full
    // While word 0 of the mailbox is not zero the command stays in the queue, so done() is false.
    // Once it is zero, the next call copies the six words unchanged, the route included.
    client.send({C::WRITE_ADR32, 1, 0x1234, 5, 6, 7});
    master_cmd_server();
    EXPECT_FALSE(client.done());
    mailbox[0] = 0;
    master_cmd_server();
    EXPECT_TRUE(client.done());
    const uint32_t expect[6] = {C::WRITE_ADR32, 1, 0x1234, 5, 6, 7};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(uint32_t(mailbox[i]), expect[i]) << i;
}

TEST_F(CmdsrvTest, RouteOutsideTheTableIsReportedAndConsumed)
{
    exec({C::ACKNOWLEDGE, 1, 3});
    EXPECT_EQ(*client.ack(3), 0u);
    EXPECT_EQ(last_text(), "zkserver: Invalid route: 1");
}

TEST_F(CmdsrvTest, QueueIndexOutsideTheRingMovesNothing)
{
    client.send({C::ACKNOWLEDGE, 0, 3});
    // 64 is one past the last index. The command already sent stays in slot 0, and it is carried
    // out as soon as write is set to 1.
    __ZkCmdQueue->write = 64;
    uint32_t before = total();
    master_cmd_server();
    master_cmd_server();
    EXPECT_EQ(total(), before + 1);  // reported once
    EXPECT_EQ(last_text(), "zkserver: Invalid queue index: read 0, write 64");
    EXPECT_EQ(__ZkCmdQueue->read, 0u);
    EXPECT_EQ(*client.ack(3), 0u);
    __ZkCmdQueue->write = 1;
    master_cmd_server();
    EXPECT_EQ(*client.ack(3), 3u);
}

TEST_F(CmdsrvTest, ForwardingSetUpFailuresEndTheImage)
{
    EXPECT_BOARD_EXIT(master_cmd_add_svc_entry(2, 0, 0, 4), 1);
    EXPECT_EQ(last_text(), "master_cmd_add_svc_entry(): Illegal CPU number!");
    // With one CPU the table has room for a single entry, so the same call succeeds once and ends
    // the image the second time.
    ASSERT_EQ(master_cmd_add_svc_entry(1, 0, 0, 4), 0);
    EXPECT_BOARD_EXIT(master_cmd_add_svc_entry(1, 0, 0, 4), 1);
    EXPECT_EQ(last_text(), "master_cmd_add_svc_entry(): Memory overflow!");
}

}  // namespace

#include <cstring>

#include "frame/heap.h"
#include "host/vcm.h"
#include "io/zkmcom.h"
#include "io_board.h"
#include "support/msg_capture.h"

namespace {

// The CAN type-1 module's client set: 7 clients, rings of 256 words.
constexpr board::mslave_layout LAYOUT{0, 7, 256, 2, 2};
constexpr uint32_t QUEUE_WORDS = 256;

class ZkmcomTest : public IoBoardTest {
protected:
    void SetUp() override
    {
        IoBoardTest::SetUp();
        ASSERT_EQ(zkmcom_init(&set, 0, IO_MODULE, 7, QUEUE_WORDS, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn), 0);
        peer = board::mslave_peer_attach(dpm, LAYOUT);
    }

    int32_t registered(uint32_t client, uint32_t results, uint32_t exec = 0)
    {
        int32_t e = -1;
        EXPECT_EQ(zkmcom_register(set, client, &e, 40, results, exec, 0, nullptr), 0);
        return e;
    }

    static bool is_child(const vcm_module_entry *parent, const vcm_module_entry *e)
    {
        for (const vcm_module_entry *c = vcm_entry_at(parent->child); c != nullptr; c = vcm_entry_at(c->sibling))
            if (c == e)
                return true;
        return false;
    }

    uint16_t dpm_word(uint32_t word_offset) { return board::dpm_peer_read(dpm, word_offset * 2); }

    zkmcom_set set = nullptr;
    board::mslave_peer *peer = nullptr;
};

TEST_F(ZkmcomTest, InitLaysTheRingsOutAsTheSlaveExpects)
{
    const zkmcom_client *c = set[1];
    EXPECT_EQ(c->cmd_base, 0x0200u);
    EXPECT_EQ(c->data_base, 0x0E00u + 0x200u);
    EXPECT_EQ(set[0]->data_read_addr, 0x1C00u);
    EXPECT_EQ(set[0]->cmd_read_addr, 0x1C0Eu);
    EXPECT_EQ(set[0]->status_addr, 0x1C1Cu);
    EXPECT_EQ(c->next_entry, 1u);
    EXPECT_EQ(c->table_capacity, 8u);
}

TEST_F(ZkmcomTest, AnEmptyRingTakes253DataWordsButNot254)
{
    board::mslave_peer_set_silent(peer, true);
    std::vector<uint32_t> words(254, 0x1234);
    EXPECT_EQ(zkmcom_buffer_space(set[0]), 255u);
    EXPECT_EQ(zkmcom_send(set, 0, 5, 254, words.data()), ZKMCOM_RING_FULL);
    EXPECT_EQ(dpm_word(0), 0);  // nothing written
    EXPECT_EQ(zkmcom_send(set, 0, 5, 253, words.data()), 0);
    EXPECT_EQ(dpm_word(0), 0x8005);
    EXPECT_EQ(dpm_word(254), 0);  // the new end marker
    EXPECT_EQ(zkmcom_buffer_space(set[0]), 1u);
}

TEST_F(ZkmcomTest, TheSlavesReadIndexIsDividedByTheScale)
{
    board::dpm_peer_write(dpm, set[0]->cmd_read_addr, 20);  // position 10
    EXPECT_EQ(zkmcom_buffer_space(set[0]), 9u);
}

TEST_F(ZkmcomTest, EntriesReachTheSlaveWhole)
{
    board::mslave_kind kind;
    kind.command_words = [](void *, unsigned, uint16_t code) { return code == 9 ? board::MSLAVE_VARLEN : 2u; };
    kind.execute_words = [](void *, unsigned, uint16_t code, const std::vector<uint16_t> &) {
        return code == 40 ? 3u : 0u;
    };
    peer = board::mslave_peer_attach(dpm, LAYOUT, kind);
    const uint32_t two[] = {0x11, 0x10022};
    const uint32_t three[] = {7, 8, 9};
    ASSERT_EQ(zkmcom_send(set, 2, 5, 2, two), 0);
    ASSERT_EQ(zkmcom_var_send(set, 2, 9, 3, three), 0);
    const int32_t e = registered(2, 4, 3);
    ASSERT_EQ(zkmcom_execute_data(set, 2, e, three), 0);
    ASSERT_EQ(zkmcom_execute(set, 2, e + 1), ZKMCOM_OK);  // the slave finds no entry behind it

    const auto &cmds = board::mslave_peer_commands(peer);
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0].kind, board::MSLAVE_FIXED);
    EXPECT_EQ(cmds[0].words, (std::vector<uint16_t>{0x11, 0x22}));  // low halves
    EXPECT_EQ(cmds[1].kind, board::MSLAVE_VARIABLE);
    EXPECT_EQ(cmds[1].words, (std::vector<uint16_t>{7, 8, 9}));
    EXPECT_EQ(cmds[2].kind, board::MSLAVE_REGISTER);
    EXPECT_EQ(cmds[2].entry, 1);
    EXPECT_EQ(cmds[2].code, 40);
    EXPECT_EQ(cmds[3].kind, board::MSLAVE_EXECUTE);
    EXPECT_EQ(cmds[3].words, (std::vector<uint16_t>{7, 8, 9}));
    EXPECT_EQ(cmds[4].entry, e + 1);
    EXPECT_EQ(zkmcom_buffer_space(set[2]), 255u);  // the peer took it all
}

TEST_F(ZkmcomTest, EntryIndicesStartAt1AndTheTableGrowsAt8)
{
    for (int32_t want = 1; want <= 7; ++want)
        EXPECT_EQ(registered(0, 1), want);
    EXPECT_EQ(set[0]->table_capacity, 8u);
    EXPECT_EQ(registered(0, 1), 8);
    EXPECT_EQ(set[0]->table_capacity, 16u);
    EXPECT_EQ(board::mslave_peer_status(peer, 0), 0);  // every acknowledge cleared by the master
}

TEST_F(ZkmcomTest, RegistrationChecks)
{
    int32_t e = 5;
    EXPECT_EQ(zkmcom_register(set, 7, &e, 1, 1, 0, 0, nullptr), ZKMCOM_BAD_CLIENT);
    EXPECT_EQ(zkmcom_register(set, 0, &e, 1, 1, 0, 0, nullptr), ZKMCOM_BAD_ENTRY);
    board::mslave_peer_set_ack(peer, 10);
    e = -1;
    EXPECT_EQ(zkmcom_register(set, 0, &e, 1, 1, 0, 0, nullptr), ZKMCOM_SLAVE_MEMORY);
    board::mslave_peer_set_ack(peer, 11);
    e = -1;
    EXPECT_EQ(zkmcom_register(set, 0, &e, 1, 1, 0, 0, nullptr), ZKMCOM_SLAVE_OVERFLOW);
}

TEST_F(ZkmcomTest, ADeadSlaveFailsTheRegistrationAfterOneSecondWithInterruptsOn)
{
    board::mslave_peer_set_silent(peer, true);
    board::msr_write(board::msr_read() | board::MSR_EE);
    const uint64_t start = board::tb_read();
    int32_t e = -1;
    EXPECT_EQ(zkmcom_register(set, 0, &e, 1, 1, 0, 0, nullptr), ZKMCOM_TIMEOUT);
    EXPECT_NEAR(seconds_since(start), 1.0, 0.01);
    EXPECT_TRUE(board::interrupts_enabled());
}

TEST_F(ZkmcomTest, ASlowAcknowledgeIsAwaitedWithInterruptsEnabled)
{
    static bool ee_at_take;
    board::mslave_kind kind;
    kind.command = [](void *, board::mslave_peer *, const board::mslave_command &) {
        ee_at_take = board::interrupts_enabled();
    };
    peer = board::mslave_peer_attach(dpm, LAYOUT, kind);
    board::mslave_peer_set_delay(peer, board::time_rate() / 2);
    board::msr_write(board::msr_read() | board::MSR_EE);
    ee_at_take = false;
    const uint64_t start = board::tb_read();
    EXPECT_EQ(registered(0, 1), 1);
    EXPECT_TRUE(ee_at_take);
    EXPECT_NEAR(seconds_since(start), 0.5, 0.01);
}

TEST_F(ZkmcomTest, AcknowledgeStatus12IsClearedByTheMaster)
{
    board::mslave_peer_status_set(peer, 4, ZKMCOM_ST_ACK);
    EXPECT_EQ(zkmcom_slave_acknowledge_check(set, 4), 0);
    EXPECT_EQ(board::mslave_peer_status(peer, 4), 0);
}

TEST_F(ZkmcomTest, ReadResults)
{
    const int32_t e = registered(1, 2);
    uint32_t out[2] = {99, 99};
    EXPECT_EQ(zkmcom_data_read(set, 1, e, out), ZKMCOM_NO_DATA);
    EXPECT_EQ(out[0], 0u);  // the (old) words are copied all the same

    const uint16_t first[] = {1, 2}, second[] = {3, 4};
    board::mslave_peer_answer(peer, 1, e, first, 2);
    board::mslave_peer_answer(peer, 1, static_cast<uint16_t>(e | 0x8000), second, 2);  // bit 15 is ignored
    EXPECT_EQ(zkmcom_data_read(set, 1, e, out), ZKMCOM_OVERWRITTEN);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 4u);
    EXPECT_EQ(zkmcom_data_read(set, 1, e, out), ZKMCOM_NO_DATA);
    board::mslave_peer_answer(peer, 1, e, first, 2);
    EXPECT_EQ(zkmcom_data_read(set, 1, e, out), 0);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(dpm_word(2 * QUEUE_WORDS * 7 + 1), set[1]->data_read);  // read index published
    EXPECT_EQ(zkmcom_data_read(set, 1, 9, out), ZKMCOM_BAD_ENTRY);
}

TEST_F(ZkmcomTest, VariableLengthAnswers)
{
    const int32_t e = registered(0, 4);
    const uint16_t three[] = {5, 6, 7};
    board::mslave_peer_answer_var(peer, 0, e, three, 3);
    uint32_t out[4] = {};
    EXPECT_EQ(zkmcom_data_read_varlen(set, 0, e, out), 0);
    EXPECT_EQ(out[2], 7u);
}

TEST_F(ZkmcomTest, AVariableAnswerLongerThanItsBufferIsSkippedNotCopied)
{
    const int32_t e = registered(0, 2);
    const int32_t guard = registered(0, 2);
    std::vector<uint16_t> many(10, 0xEE);
    const uint16_t ok[] = {1, 2};
    board::mslave_peer_answer_var(peer, 0, e, many.data(), 10);
    board::mslave_peer_answer_var(peer, 0, e, ok, 2);
    uint32_t out[2] = {};
    EXPECT_EQ(zkmcom_data_read_varlen(set, 0, e, out), ZKMCOM_TOO_LONG);
    EXPECT_EQ(set[0]->table[guard]->result[0], 0u);  // nothing spilled into a neighbour
    EXPECT_EQ(zkmcom_data_read_varlen(set, 0, e, out), 0);  // the ring moved on
    EXPECT_EQ(out[1], 2u);
}

TEST_F(ZkmcomTest, AnEntryNamingNoRegisteredIndexIsSkipped)
{
    const int32_t e = registered(0, 1);
    const uint16_t junk[] = {0x0009, 0x4444, 0x5555};  // index 9 was never handed out
    const uint16_t one[] = {0x77};
    board::mslave_peer_raw(peer, 0, junk, 3);
    board::mslave_peer_answer(peer, 0, e, one, 1);
    uint32_t out[1] = {};
    EXPECT_EQ(zkmcom_data_read(set, 0, e, out), ZKMCOM_UNKNOWN_ENTRY);
    board::mslave_peer_answer(peer, 0, e, one, 1);
    EXPECT_EQ(zkmcom_data_read(set, 0, e, out), 0);
    EXPECT_EQ(out[0], 0x77u);
}

TEST_F(ZkmcomTest, GetEntryVarlen)
{
    const int32_t e = registered(3, 4);
    uint32_t out[4] = {};
    uint32_t index = 0;
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, &index), ZKMCOM_NO_DATA);
    const uint16_t five[] = {1, 2, 3, 4, 5}, two[] = {8, 9};
    board::mslave_peer_answer_var(peer, 3, e, five, 5);
    board::mslave_peer_answer_var(peer, 3, e, two, 2);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, &index), ZKMCOM_TOO_LONG);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, &index), 0);
    EXPECT_EQ(index, uint32_t(e));
    EXPECT_EQ(out[1], 9u);
    // the index the table would hand out next is not registered yet
    board::mslave_peer_answer_var(peer, 3, static_cast<uint16_t>(e + 1), two, 2);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, &index), ZKMCOM_UNKNOWN_ENTRY);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, &index), ZKMCOM_NO_DATA);
}

TEST_F(ZkmcomTest, AFlickeringFirstWordGivesUpAfterSevenReadsAndWarnsOnce)
{
    const int32_t e = registered(0, 2);
    zkmcom_sw_arbitration_enable(set[0]);
    const uint16_t two[] = {1, 2};
    board::mslave_peer_answer_var(peer, 0, e, two, 2);
    msg_capture_take();
    uint32_t out[2], index;
    for (int pass = 0; pass < 2; ++pass) {
        board::dpm_model_flicker(dpm, set[0]->data_base, 100);
        EXPECT_EQ(zkmcom_get_entry_varlen(set, 0, 2, out, &index), ZKMCOM_TIMEOUT);
    }
    const auto msgs = msg_capture_take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, 18);
    EXPECT_EQ(msgs[0].text, "zkmcom_vardata_update: DPM Read access error!");
    board::dpm_model_flicker(dpm, set[0]->data_base, 0);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 0, 2, out, &index), 0);
}

TEST_F(ZkmcomTest, AFlickeringReadIndexMeansNoRoom)
{
    board::mslave_peer_set_silent(peer, true);
    board::dpm_model_flicker(dpm, set[0]->cmd_read_addr, 100);
    const uint32_t w = 1;
    EXPECT_EQ(zkmcom_send(set, 0, 3, 1, &w), ZKMCOM_RING_FULL);
}

TEST_F(ZkmcomTest, SlaveErrorCodes)
{
    const struct {
        uint16_t status;
        uint32_t code;
    } cases[] = {{0, 0}, {10, 8}, {11, 9}, {12, 10}, {13, 12}, {99, 11}};
    for (const auto &c : cases) {
        board::mslave_peer_status_set(peer, 6, c.status);
        uint32_t code = 1234;
        zkmcom_slave_error_read(set, 6, &code);
        EXPECT_EQ(code, c.code) << "status " << c.status;
    }
    zkmcom_slave_error_clear(set, 6);
    EXPECT_EQ(board::mslave_peer_status(peer, 6), 0);
}

TEST_F(ZkmcomTest, FirmwareVersionText)
{
    const struct {
        uint16_t word;
        const char *text;
        int user;
    } cases[] = {{0x0B12, "1.6.b2", 1}, {0x0B00, "1.6", 1}, {0x1895, "3.1.a2", 0}, {0xFFFF, "31.15.15", 0},
                 {0x0B1E, "1.6.3", 1}};
    for (const auto &c : cases) {
        char text[ZKMCOM_FW_TEXT];
        EXPECT_EQ(zkmcom_fw_version_print(text, c.word), c.user) << std::hex << c.word;
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(ZkmcomTest, RegistryEntries)
{
    zkmcom_vcm_register();
    vcm_module_entry *me = vcm_module_find(VCM_ID_MASTER_SLAVE, nullptr);
    ASSERT_NE(me, nullptr);
    EXPECT_STREQ(me->name, "Master-Slv Communication Module");
    EXPECT_EQ(vcm_version_get(me).high, vcm_version_high_word(1, 4, 2, 15));
    EXPECT_EQ(vcm_module_status_get(me), VCM_STATUS_RUNNING);
    EXPECT_TRUE(is_child(vcm_module_find(VCM_ID_HBLIB7310, nullptr), me));

    ASSERT_EQ(zkmcom_fw_register_vcm(0x0B12, 0x3300, "Slave FW", 1, 2, 3, 4, 5, 6, 0x01020304, 7), 0);
    vcm_module_entry *fw = vcm_module_find(0x3300, nullptr);
    EXPECT_EQ(vcm_version_get(fw).high, vcm_version_high_word(1, 6, 0, VCM_SPB_BETA));
    EXPECT_EQ(vcm_version_get(fw).low, vcm_version_low_word(2, 0));
    const auto *block = static_cast<const uint8_t *>(vcm_memory_ptr_get(fw));
    const uint8_t want[20] = {0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 7, 1, 2, 3, 4, 0, 5, 0, 6};
    EXPECT_EQ(std::memcmp(block, want, 20), 0);

    ASSERT_EQ(zkmcom_user_fw_register_vcm(0x0B1F, 0x3301, "User FW", 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    vcm_module_entry *user = vcm_module_find(0x3301, nullptr);
    vcm_module_entry *based = vcm_module_find(0x33FF, nullptr);
    EXPECT_EQ(vcm_version_get(user).high, vcm_version_high_word(2, 0, 1, 0));
    EXPECT_EQ(vcm_version_get(based).high, vcm_version_high_word(1, 6, 3, VCM_SPB_RELEASE));
    EXPECT_TRUE(is_child(user, based));
    EXPECT_EQ(static_cast<const uint8_t *>(vcm_memory_ptr_get(user))[3], 0);  // user firmware
}

// Registry memory refused at each step: 0 only with both entries there and
// running, else 1 (the host would show a user firmware without its base).
TEST_F(ZkmcomTest, AFirmwareRegisteredWithoutRoomForAnEntryIsNoMemory)
{
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
        const uint32_t id = 0x3400 + n;
        const unsigned long before = heap_alloc_calls();
        heap_fail_nth_alloc(n);
        const int user = zkmcom_user_fw_register_vcm(0x0B1F, id, "User FW", 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0);
        heap_fail_nth_alloc(0);
        vcm_module_entry *module = vcm_module_find(id, nullptr);
        vcm_module_entry *based = module ? vcm_module_find(0x33FF, module) : nullptr;
        const bool whole = based != nullptr && vcm_module_status_get(module) == VCM_STATUS_RUNNING &&
                           vcm_module_status_get(based) == VCM_STATUS_RUNNING;
        EXPECT_EQ(user, whole ? 0 : 1);
        if (heap_alloc_calls() - before < n)
            break;
    }
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
        const uint32_t id = 0x3500 + n;
        const unsigned long before = heap_alloc_calls();
        heap_fail_nth_alloc(n);
        const int fw = zkmcom_fw_register_vcm(0x0B12, id, "Slave FW", 1, 2, 3, 4, 5, 6, 0x01020304, 7);
        heap_fail_nth_alloc(0);
        vcm_module_entry *module = vcm_module_find(id, nullptr);
        const bool whole = module != nullptr && vcm_module_status_get(module) == VCM_STATUS_RUNNING &&
                           vcm_memory_ptr_get(module) != nullptr;
        EXPECT_EQ(fw, whole ? 0 : 1);
        if (heap_alloc_calls() - before < n)
            break;
    }
}

}  // namespace

namespace {

// A variable answer whose length word names more words than the ring holds
// (within what the entry may return): no answer of the slave can be that
// long, so it is refused and skipped, not copied from round the ring.
TEST_F(ZkmcomTest, AVariableLengthPastTheRingIsRefusedNotReadRound)
{
    for (const uint32_t length : {QUEUE_WORDS - 2, QUEUE_WORDS, QUEUE_WORDS + 40}) {
        SCOPED_TRACE(length);
        const int32_t e = registered(2, 300);
        const uint16_t garbled[] = {static_cast<uint16_t>(e), static_cast<uint16_t>(length), 0x5A5A};
        const uint16_t ok[] = {1, 2};
        std::vector<uint32_t> out(300, 0);
        ASSERT_TRUE(board::mslave_peer_raw(peer, 2, garbled, 3));
        EXPECT_EQ(zkmcom_data_read_varlen(set, 2, e, out.data()), ZKMCOM_TOO_LONG);
        EXPECT_EQ(set[2]->table[e]->update_counter, 0u);
        ASSERT_TRUE(board::mslave_peer_answer_var(peer, 2, static_cast<uint16_t>(e), ok, 2));
        EXPECT_EQ(zkmcom_data_read_varlen(set, 2, e, out.data()), 0);
        EXPECT_EQ(out[1], 2u);
        uint32_t index = 0;
        ASSERT_TRUE(board::mslave_peer_raw(peer, 2, garbled, 3));
        EXPECT_EQ(zkmcom_get_entry_varlen(set, 2, 300, out.data(), &index), ZKMCOM_TOO_LONG);
        ASSERT_TRUE(board::mslave_peer_answer_var(peer, 2, static_cast<uint16_t>(e), ok, 2));
        EXPECT_EQ(zkmcom_get_entry_varlen(set, 2, 300, out.data(), &index), 0);
        EXPECT_EQ(out[1], 2u);
    }
}

}  // namespace

namespace {

// No place for the answer or its entry index: refused, and the answer stays
// for the read that has one; no place for a slave's error code: nothing.
TEST_F(ZkmcomTest, NoPlaceForAnAnswerLeavesItInTheRing)
{
    const int32_t e = registered(3, 4);
    const uint16_t two[] = {8, 9};
    board::mslave_peer_answer_var(peer, 3, static_cast<uint16_t>(e), two, 2);
    uint32_t out[4] = {}, index = 0;
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, nullptr, &index), ZKMCOM_BAD_ENTRY);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, nullptr), ZKMCOM_BAD_ENTRY);
    zkmcom_slave_error_read(set, 3, nullptr);
    zkmcom_slave_error_read(set, 9, nullptr);
    EXPECT_EQ(zkmcom_get_entry_varlen(set, 3, 4, out, &index), 0);
    EXPECT_EQ(index, uint32_t(e));
    EXPECT_EQ(out[1], 9u);
}

}  // namespace

namespace {

// The data ring names an entry in 15 bits: an index past 0x7FFF could never
// be answered (its answers would name another entry), so the table hands out
// none; the last index that fits works.
TEST_F(ZkmcomTest, NoEntryIndexPast15BitsIsHandedOut)
{
    zkmcom_client *c = set[4];
    int32_t e = -1;
    for (uint32_t k = 1; k < 0x7FFF; ++k) {
        e = -1;
        ASSERT_EQ(zkmcom_cmdtbl_write(c, &e, 0, 0), 0);
    }
    e = -1;
    ASSERT_EQ(zkmcom_cmdtbl_write(c, &e, 1, 0), 0);
    EXPECT_EQ(e, 0x7FFF);
    int32_t past = -1;
    EXPECT_EQ(zkmcom_cmdtbl_write(c, &past, 1, 0), ZKMCOM_NO_MEMORY);
    EXPECT_EQ(past, -1);
    past = -1;
    EXPECT_EQ(zkmcom_register(set, 4, &past, 40, 1, 0, 0, nullptr), ZKMCOM_NO_MEMORY);
    EXPECT_EQ(past, -1);
    const uint16_t one[] = {0x99};
    board::mslave_peer_answer(peer, 4, 0x7FFF, one, 1);
    uint32_t out[1] = {};
    EXPECT_EQ(zkmcom_data_read(set, 4, 0x7FFF, out), 0);
    EXPECT_EQ(out[0], 0x99u);
}

}  // namespace

namespace {

// The calls that take a client itself, given none (a set's place that a
// failed set-up left empty): refused, nothing read or written.
TEST_F(ZkmcomTest, TheClientCallsGivenNoClientAreRefused)
{
    int32_t e = -1;
    EXPECT_EQ(zkmcom_data_update(nullptr), ZKMCOM_BAD_CLIENT);
    EXPECT_EQ(zkmcom_vardata_update(nullptr), ZKMCOM_BAD_CLIENT);
    EXPECT_EQ(zkmcom_buffer_space(nullptr), 0u);
    EXPECT_EQ(zkmcom_cmdtbl_write(nullptr, &e, 1, 0), ZKMCOM_BAD_CLIENT);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(zkmcom_cmdtbl_write(set[0], nullptr, 1, 0), ZKMCOM_BAD_ENTRY);
    zkmcom_sw_arbitration_enable(nullptr);
    EXPECT_EQ(zkmcom_cmdtbl_write(set[0], &e, 1, 0), 0);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(zkmcom_data_update(set[0]), 0);
}

}  // namespace
namespace {

// The longest answer a working slave sends (a ring of Q words holds Q - 4 data
// words after the index and length words, with its end marker and the free
// word) is taken whole, and the ring goes on after it.
TEST_F(ZkmcomTest, TheLongestAnswerTheSlaveCanSendIsTaken)
{
    const int32_t e = registered(2, 300);
    std::vector<uint16_t> big(QUEUE_WORDS - 4, 0x1234);
    big.back() = 0x4321;
    ASSERT_TRUE(board::mslave_peer_answer_var(peer, 2, static_cast<uint16_t>(e), big.data(), unsigned(big.size())));
    std::vector<uint32_t> out(300, 0);
    EXPECT_EQ(zkmcom_data_read_varlen(set, 2, e, out.data()), 0);
    EXPECT_EQ(out[QUEUE_WORDS - 5], 0x4321u);
    const uint16_t ok[] = {1, 2};
    ASSERT_TRUE(board::mslave_peer_answer_var(peer, 2, static_cast<uint16_t>(e), ok, 2));
    EXPECT_EQ(zkmcom_data_read_varlen(set, 2, e, out.data()), 0);
    EXPECT_EQ(out[1], 2u);
}

// A result count whose bytes pass what the board's heap can address is no
// memory, for a new entry and for one registered again: on the 32-bit board
// the byte count wrapped to a few bytes, and the answers were copied past
// them. The entry registered before keeps its buffer and still reads.
TEST_F(ZkmcomTest, AResultCountPastTheHeapsReachIsNoMemory)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    for (const uint32_t count : {0x40000000u, 0x40000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        int32_t e = -1;
        EXPECT_EQ(zkmcom_register(set, 0, &e, 40, count, 0, 0, nullptr), ZKMCOM_NO_MEMORY);
        EXPECT_EQ(e, -1);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    int32_t e = registered(0, 2);
    for (const uint32_t count : {0x40000001u, 0xFFFFFFFFu})
        EXPECT_EQ(zkmcom_register(set, 0, &e, 40, count, 0, 0, nullptr), ZKMCOM_NO_MEMORY) << count;
    const uint16_t two[] = {8, 9};
    board::mslave_peer_answer_var(peer, 0, e, two, 2);
    uint32_t out[2] = {};
    EXPECT_EQ(zkmcom_data_read_varlen(set, 0, e, out), 0);
    EXPECT_EQ(out[1], 9u);
}

// A parameter count the heap cannot hold is no memory before an entry is
// taken: the entry was handed out first, so each such call used one up (and
// one registered again had its answers cleared) for a command never sent.
TEST_F(ZkmcomTest, AParameterCountPastTheHeapsReachTakesNoEntry)
{
    int32_t before = registered(0, 2);
    const uint16_t two[] = {8, 9};
    board::mslave_peer_answer_var(peer, 0, before, two, 2);
    const uint32_t used = dlmalloc_bytes_in_use();
    const uint32_t words[4] = {};
    for (const uint32_t p : {0x3FFFFFFDu, 0x40000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(p);
        int32_t e = -1;
        EXPECT_EQ(zkmcom_register(set, 0, &e, 40, 2, 0, p, words), ZKMCOM_NO_MEMORY);
        EXPECT_EQ(e, -1);
        int32_t again = before;
        EXPECT_EQ(zkmcom_register(set, 0, &again, 40, 2, 0, p, words), ZKMCOM_NO_MEMORY);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    uint32_t out[2] = {};
    EXPECT_EQ(zkmcom_data_read_varlen(set, 0, before, out), 0);
    EXPECT_EQ(out[1], 9u);
    EXPECT_EQ(registered(0, 2), before + 1);
}

// A client count whose pointer table passes what the board's heap can
// address is no memory: on the 32-bit board the table's bytes wrapped to a
// few, and each client's pointer was written past them. Nothing is taken
// from the heap, and the set made before still registers.
TEST_F(ZkmcomTest, AClientCountPastTheHeapsReachIsNoMemory)
{
    const uint32_t used = dlmalloc_bytes_in_use();
    for (const uint32_t n : {0x40000000u, 0x40000001u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        zkmcom_set other = nullptr;
        EXPECT_EQ(zkmcom_init(&other, 0, IO_MODULE, n, QUEUE_WORDS, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn),
                  ZKMCOM_NO_MEMORY);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), used);
    }
    EXPECT_GT(registered(1, 2), 0);
}

}  // namespace

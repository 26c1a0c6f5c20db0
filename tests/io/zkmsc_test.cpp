#include "io/zkmsc.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brcu_board.h"
#include "frame/heap.h"
#include "io/zkmsc_free.h"
#include "support/misuse_blocks.h"

namespace {

using namespace brcu;

class ZkmscTest : public BrcuTest {
protected:
    void SetUp() override
    {
        BrcuTest::SetUp();
        bring_up(cfg());
        ASSERT_EQ(zkmsc_handle_get(&h, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                                   CMD_RING, ERR_RING),
                  0);
        ASSERT_EQ(zkmsc_info_section_init(&info, MASTER_INFO, SLAVE_INFO, INFO_MARKER, INIT_CMDS, INIT_STATUS,
                                          master_list),
                  0);
        zkmsc_version_set(info, 1, 1, 14, 0, 15, 0, 0);
    }
    virtual board::brcu_unit_cfg cfg() { return {}; }

    int synchronize() { return zkmsc_synchronize(h, info, MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN); }
    // The unit's memory from `base` to the end of what the map gave out.
    std::vector<uint16_t> words_from(uint32_t base)
    {
        std::vector<uint16_t> words((h->free_addr - base) / 2);
        for (uint32_t k = 0; k < words.size(); ++k)
            words[k] = dpm(base + 2 * k);
        return words;
    }

    zkmsc_handle *h = nullptr;
    zkmsc_info_section *info = nullptr;
    const uint16_t master_list[4] = {0x21, 1, 0x77, 0xFFFF};
};

TEST_F(ZkmscTest, TheMapLeaves15740WordsAndAreasTakeTheirSize)
{
    EXPECT_EQ(h->free_addr, 0x508u);
    EXPECT_EQ(zkmsc_dpm_space_get(h), 15740u);
    EXPECT_EQ(h->mcmd_ridx_addr, 0x500u);
    EXPECT_EQ(h->serr_base, 0x480u);
    struct {
        uint16_t kind, var, n, w;
        uint32_t words;
    } cases[] = {{1, 0, 4, 2, 11}, {0x202, 0, 4, 2, 15}, {1, 1, 4, 2, 15}};
    for (const auto &c : cases) {
        const uint32_t before = h->free_addr;
        zkmsc_param_handle *p = nullptr;
        ASSERT_EQ(zkmsc_param_handle_get(h, &p, c.kind, 2, c.var, c.n, c.w), 0);
        EXPECT_EQ(h->free_addr - before, 2 * c.words) << c.kind;
    }
    zkmsc_fifo_handle *f = nullptr;
    const uint32_t before = h->free_addr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    EXPECT_EQ(h->free_addr - before, 2u * 19);
    // an area that would reach the last word is refused and changes nothing
    EXPECT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 0x4000), ZKMSC_NO_DPM);
    EXPECT_EQ(h->free_addr - before, 2u * 19);
    EXPECT_EQ(zkmsc_version_set(info, 3, 1, 1, 1, 1, 1, 1), ZKMSC_BAD_VERSION_SET);
}

TEST_F(ZkmscTest, SynchronisingExchangesBlocksAndListsAndLeavesTheAreasEmpty)
{
    auto &c = board::brcu_model_cfg(unit);
    c.info_list = {0x31, 2, 7, 8, 0x32, 0, 0xFFFF};
    c.fw[0] = 4;
    board::brcu_model_present(unit);
    ASSERT_EQ(synchronize(), 0);
    const auto &seen = board::brcu_model_seen(unit);
    EXPECT_TRUE(seen.master_pattern_ok);
    EXPECT_TRUE(seen.synchronised);
    EXPECT_EQ(seen.master_block[12], INFO_MARKER);
    EXPECT_EQ(seen.master_block[13], INIT_CMDS);
    EXPECT_EQ(seen.master_block[15], INIT_STATUS);
    EXPECT_EQ(seen.master_block[17], CMD_RING);
    EXPECT_EQ(seen.master_block[18], ERR_RING);
    EXPECT_EQ(info->slave_block[12], 4u);
    const uint16_t list[] = {0x31, 2, 7, 8, 0x32, 0, 0xFFFF};
    for (unsigned k = 0; k < 7; ++k)
        EXPECT_EQ(info->slave_list[k], list[k]) << k;
    // the master's areas are empty again; its pattern answer stays on the unit's side
    for (uint32_t a = MASTER_AREA; a < MASTER_AREA + 2 * 27; a += 2)
        EXPECT_EQ(dpm(a), 0u) << std::hex << a;
    for (uint32_t a = MASTER_INFO; a < MASTER_INFO + 8; a += 2)
        EXPECT_EQ(dpm(a), 0u);
    EXPECT_EQ(h->init_cmd_ptr, INIT_CMDS);
}

// A unit synchronised again with the same information section (a user's
// retry after a time-out, a second start-up of its protocol) keeps one copy
// of the unit's list: the heap in use stays where the first left it.
TEST_F(ZkmscTest, SynchronisingAgainKeepsOneCopyOfTheUnitsList)
{
    board::brcu_model_cfg(unit).info_list = {0x31, 40, 0xFFFF};
    board::brcu_model_cfg(unit).info_list.insert(board::brcu_model_cfg(unit).info_list.begin() + 2, 40, 7);
    uint32_t used_after_first = 0;
    for (int round = 0; round < 10; ++round) {
        board::brcu_model_present(unit);
        ASSERT_EQ(synchronize(), 0) << round;
        ASSERT_EQ(info->slave_list[42], 0xFFFFu);
        if (round == 0)
            used_after_first = dlmalloc_bytes_in_use();
        else
            EXPECT_EQ(dlmalloc_bytes_in_use(), used_after_first) << "round " << round;
    }
}

TEST_F(ZkmscTest, TheLowerProtocolVersionWins)
{
    struct {
        uint16_t unit_mir;
        bool lowers;
        int result;
        uint16_t master_mir;  // master's set 1 afterwards
        uint16_t unit_after;
    } cases[] = {{12, true, 0, 12, 12}, {16, true, 0, 14, 14}, {16, false, ZKMSC_TIMEOUT, 14, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit_mir);
        board::brcu_unit_cfg cfg;
        cfg.set1[1] = c.unit_mir;
        cfg.lowers = c.lowers;
        board::brcu_model_remove_all();
        unit = board::brcu_model_install(module, cfg);
        ASSERT_EQ(zkmsc_info_section_init(&info, MASTER_INFO, SLAVE_INFO, INFO_MARKER, INIT_CMDS, INIT_STATUS,
                                          master_list),
                  0);
        zkmsc_version_set(info, 1, 1, 14, 0, 15, 0, 0);
        board::brcu_model_present(unit);
        EXPECT_EQ(synchronize(), c.result);
        EXPECT_EQ(info->master_set1[1], c.master_mir);
        uint16_t s[6];
        board::brcu_model_set1(unit, s);
        EXPECT_EQ(s[1], c.unit_after);
    }
}

TEST_F(ZkmscTest, AUnitWithoutPatternTimesOutAfter10sWithNothingWritten)
{
    const uint64_t writes = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    const uint64_t t0 = board::tb_read();
    EXPECT_EQ(synchronize(), ZKMSC_TIMEOUT);
    EXPECT_NEAR(seconds_since(t0), 10.0, 0.01);
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), writes);
}

// A handle given back from an interrupt while a call of it waits for the
// unit is kept: the waiting call goes on with it (freed, it read freed memory).
TEST_F(ZkmscTest, AHandleGivenBackFromAnInterruptWhileItsCallWaitsIsKept)
{
    board::event_after(board::time_rate() / 10, [](void *handle) {
        zkmsc_handle_free(static_cast<zkmsc_handle *>(handle));
    }, h);
    EXPECT_EQ(synchronize(), ZKMSC_TIMEOUT);
    EXPECT_TRUE(zkmsc_handle_live(h));
}

TEST_F(ZkmscTest, TheListCopyGrowsAndStaysInsideTheDpm)
{
    std::vector<uint16_t> list{0x40, 40};
    for (uint16_t k = 0; k < 40; ++k)
        list.push_back(k);
    list.push_back(0xFFFF);
    board::brcu_model_cfg(unit).info_list = list;
    board::brcu_model_present(unit);
    ASSERT_EQ(synchronize(), 0);
    EXPECT_EQ(info->slave_list_words, 64u);
    EXPECT_EQ(info->slave_list[41], 39u);
    EXPECT_EQ(info->slave_list[42], 0xFFFFu);

    // a length running past the end of the DPM ends the copy with 4
    board::brcu_model_cfg(unit).info_list = {0x40, 0xFFF0, 0xFFFF};
    board::brcu_model_present(unit);
    EXPECT_EQ(synchronize(), ZKMSC_NO_DPM);
    // a tag that stays 0 ends it with 2
    board::brcu_model_cfg(unit).info_list = {0x40, 1, 5, 0xFFFF};
    board::brcu_model_present(unit);
    dpm_set(SLAVE_INFO + 6, 0);  // the second tag never comes
    EXPECT_EQ(synchronize(), ZKMSC_TIMEOUT);
}

// After each refused synchronisation (a list past the DPM, a tag that never
// comes, no memory for the copy) the next one with a right list works, its
// copy holding only the new list.
TEST_F(ZkmscTest, ARefusedSynchronisationThenTheRightOne)
{
    const struct {
        std::vector<uint16_t> list;
        bool no_memory;
        int result;
    } refusals[] = {{{0x40, 0xFFF0, 0xFFFF}, false, ZKMSC_NO_DPM},
                    {{0x40, 1, 5, 0xFFFF}, false, ZKMSC_TIMEOUT},
                    {{0x40, 40, 0xFFFF}, true, ZKMSC_NO_MEMORY}};
    for (const auto &r : refusals) {
        board::brcu_model_cfg(unit).info_list = r.list;
        board::brcu_model_present(unit);
        if (r.result == ZKMSC_TIMEOUT)
            dpm_set(SLAVE_INFO + 6, 0);  // the second tag never comes
        heap_fail_nth_alloc(r.no_memory ? 1 : 0, r.no_memory);
        EXPECT_EQ(synchronize(), r.result);
        heap_fail_nth_alloc(0);
        board::brcu_model_cfg(unit).info_list = {0x31, 2, 7, 8, 0xFFFF};
        board::brcu_model_present(unit);
        ASSERT_EQ(synchronize(), 0);
        EXPECT_EQ(info->slave_list_length, 5u);
        EXPECT_EQ(info->slave_list[3], 8u);
        EXPECT_EQ(info->slave_list[4], 0xFFFFu);
    }
}

TEST_F(ZkmscTest, InitCommandsEndAt0x201CAndTheStatusIsSignExtended)
{
    board::brcu_model_present(unit);
    ASSERT_EQ(synchronize(), 0);
    const uint16_t w[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 2, w), 0);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x11, 0, w), 0);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x12, 5, w), 0);
    EXPECT_EQ(h->init_cmd_ptr, 0x201Cu);
    EXPECT_EQ(zkmsc_init_cmd_finished(h), 0);
    EXPECT_EQ(dpm(0x201C), 0xFFFFu);
    EXPECT_EQ(dpm(INIT_STATUS), 0u);
    const auto &cmds = board::brcu_model_seen(unit).init_cmds;
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[2], (std::vector<uint16_t>{0x12, 1, 2, 3, 4, 5}));

    struct {
        uint16_t answer;
        double delay;
        int result;
    } cases[] = {{0xFFF0, 0.5, -16}, {0x0007, 0, 7}, {0, 0, ZKMSC_TIMEOUT}};
    for (const auto &c : cases) {
        board::brcu_model_cfg(unit).init_answer = c.answer;
        board::brcu_model_cfg(unit).init_delay = c.delay;
        EXPECT_EQ(zkmsc_init_cmd_finished(h), c.result) << c.answer;
    }
}

TEST_F(ZkmscTest, InitCommandsNeverReachTheControlWords)
{
    zkmsc_init_cmd_limit_set(h, REQUEST);
    h->init_cmd_ptr = REQUEST - 2 * 6;
    const uint16_t w[4] = {9, 9, 9, 9};
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 4, w), ZKMSC_NO_DPM);  // 6 words and the end marker
    EXPECT_EQ(dpm(REQUEST - 2 * 5), 0u);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 3, w), 0);
    EXPECT_EQ(dpm(REQUEST), 0u);
}

// Before a synchronisation there is no init command list: a command or the
// end of the list is refused as no room (4) with nothing written (the words
// would land on the unit's pattern, and the list's own end marker read back
// as "all processed" would tell a success); after it both work.
TEST_F(ZkmscTest, InitCommandsBeforeTheSynchronisationAreRefused)
{
    board::brcu_model_present(unit);
    const uint64_t writes = board::dpm_model_master_writes(board::brcu_model_dpm(unit));
    const uint16_t w[2] = {1, 2};
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 2, w), ZKMSC_NO_DPM);
    EXPECT_EQ(zkmsc_init_cmd_finished(h), ZKMSC_NO_DPM);
    EXPECT_EQ(board::dpm_model_master_writes(board::brcu_model_dpm(unit)), writes);
    ASSERT_EQ(synchronize(), 0);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 2, w), 0);
    EXPECT_EQ(zkmsc_init_cmd_finished(h), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).init_cmds, (std::vector<std::vector<uint16_t>>{{0x10, 1, 2}}));
}

// A synchronisation that was refused (no unit, a list past the DPM) names no
// init command list either: commands and the list's end are refused (4)
// with nothing written, until a synchronisation succeeds; one after a
// refused command starts the list afresh.
TEST_F(ZkmscTest, InitCommandsAfterARefusedSynchronisationAreRefused)
{
    const uint16_t w[2] = {1, 2};
    const auto writes = [&] { return board::dpm_model_master_writes(board::brcu_model_dpm(unit)); };
    EXPECT_EQ(synchronize(), ZKMSC_TIMEOUT);  // no unit yet
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "list past the DPM" : "no unit");
        if (present) {
            board::brcu_model_cfg(unit).info_list = {0x40, 0xFFF0, 0xFFFF};
            board::brcu_model_present(unit);
            ASSERT_EQ(synchronize(), ZKMSC_NO_DPM);
        }
        const uint64_t before = writes();
        EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 2, w), ZKMSC_NO_DPM);
        EXPECT_EQ(zkmsc_init_cmd_finished(h), ZKMSC_NO_DPM);
        EXPECT_EQ(writes(), before);
    }
    board::brcu_model_cfg(unit).info_list = {0x31, 2, 7, 8, 0xFFFF};
    board::brcu_model_present(unit);
    ASSERT_EQ(synchronize(), 0);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x10, 2, w), 0);
    EXPECT_EQ(zkmsc_init_cmd_finished(h), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).init_cmds, (std::vector<std::vector<uint16_t>>{{0x10, 1, 2}}));
    // A command too long for the list is refused; synchronised again, the
    // list starts afresh.
    std::vector<uint16_t> many(0xFFFF, 7);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x11, 0xFFFF, many.data()), ZKMSC_NO_DPM);
    board::brcu_model_present(unit);
    ASSERT_EQ(synchronize(), 0);
    EXPECT_EQ(h->init_cmd_ptr, INIT_CMDS);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 0x12, 1, w), 0);
    EXPECT_EQ(zkmsc_init_cmd_finished(h), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).init_cmds.back(), (std::vector<uint16_t>{0x12, 1}));
}

TEST_F(ZkmscTest, FirmwareTextAndUserFirmware)
{
    struct {
        uint16_t w12, w13, w14, w16, w24;
        const char *text;
        int user;
    } cases[] = {{2, 3, 0, 0, 0, "2.3", 0}, {2, 3, 1, 2, 0, "2.3.b1", 0}, {2, 3, 1, 4, 0, "2.3.a1", 0},
                 {2, 3, 5, 6, 1, "2.3.5", 1}};
    for (const auto &c : cases) {
        info->slave_block[12] = c.w12;
        info->slave_block[13] = c.w13;
        info->slave_block[14] = c.w14;
        info->slave_block[16] = c.w16;
        info->slave_block[24] = c.w24;
        char text[ZKMSC_FW_TEXT];
        EXPECT_EQ(zkmsc_fw_version_print(text, sizeof text, info), c.user);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(ZkmscTest, CommandAndErrorRings)
{
    EXPECT_EQ(zkmsc_cmd_send(h, 112, 3), 0);
    EXPECT_EQ(zkmsc_error_write(h, 0x4711), 0);
    EXPECT_EQ(board::brcu_model_seen(unit).commands, (std::vector<uint16_t>{0x3070}));
    EXPECT_EQ(board::brcu_model_seen(unit).errors, (std::vector<uint16_t>{0x4711}));
    EXPECT_EQ(dpm(0x500), 1u);
    ASSERT_TRUE(board::brcu_model_command(unit, 0x123));
    ASSERT_TRUE(board::brcu_model_error(unit, 0x456));
    uint16_t word;
    zkmsc_cmd_read(h, &word);
    EXPECT_EQ(word, 0x123u);
    zkmsc_cmd_read(h, &word);
    EXPECT_EQ(word, 0u);
    zkmsc_error_read(h, &word);
    EXPECT_EQ(word, 0x456u);
    EXPECT_EQ(dpm(0x506), 1u);
    // a unit that stopped reading: the ring holds A - 2 words, then 5
    dpm_set(0x500, 1);
    board::dpm_model_on_master_write(board::brcu_model_dpm(unit), nullptr, nullptr);
    int r = 0;
    unsigned sent = 0;
    while ((r = zkmsc_cmd_send(h, 1, 0)) == 0)
        ++sent;
    EXPECT_EQ(r, ZKMSC_CMD_FULL);
    EXPECT_EQ(sent, CMD_RING - 2u);
}

// ---- parameter sets ----

class ZkmscSetTest : public ZkmscTest {
protected:
    zkmsc_param_handle *set(uint16_t kind, uint16_t dir, uint16_t n, uint16_t w, uint16_t var = 0)
    {
        zkmsc_param_handle *p = nullptr;
        EXPECT_EQ(zkmsc_param_handle_get(h, &p, kind, dir, var, n, w), 0);
        return p;
    }
};

TEST_F(ZkmscSetTest, NewestValueSkipsTheSetTheUnitIsReading)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_WRITE, 4, 2);
    const uint16_t v[2] = {0xAA, 0xBB};
    ASSERT_EQ(zkmsc_send(h, p, 0, 0, v), 0);  // set 1, count 1
    dpm_set(p->reading_addr, 3);             // the unit copies set 2
    ASSERT_EQ(zkmsc_send(h, p, 0x21, 1, v), 0);
    EXPECT_EQ(p->counter, 3u);
    EXPECT_EQ(dpm(p->write_counter_addr), 3u);
    EXPECT_EQ(dpm(p->set_addr[3]), 0xAAu);
    EXPECT_EQ(dpm(p->set_addr[2]), 0u);
    EXPECT_EQ(board::brcu_model_seen(unit).commands.back(), 0x1021u);
}

TEST_F(ZkmscSetTest, SequentialSetsRefuseTheFifthUnreadSet)
{
    zkmsc_param_handle *p = set(ZKMSC_KIND_SEQ_ERROR, ZKMSC_DIR_WRITE, 4, 1);
    for (uint16_t k = 1; k <= 4; ++k)
        ASSERT_EQ(zkmsc_send(h, p, 0, 0, &k), 0) << k;
    const uint16_t five = 5;
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, &five), ZKMSC_SET_OVERRUN);
    EXPECT_EQ(dpm(p->write_counter_addr), 4u);
    EXPECT_EQ(dpm(p->set_addr[1]), 1u);  // set 1 (count 5) untouched
    uint16_t out;
    ASSERT_TRUE(board::brcu_model_set_take(unit, {p->base, 4, 1}, &out));
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, &five), 0);
    // a set the unit holds through its semaphore: 7
    zkmsc_param_handle *q = set(ZKMSC_KIND_SEQ_SEMAPHORE, ZKMSC_DIR_WRITE, 4, 1);
    dpm_set(q->sem_addr[1], ZKMSC_SEM_SLAVE);
    EXPECT_EQ(zkmsc_send(h, q, 0, 0, &five), ZKMSC_SEM_TAKEN);
    dpm_set(q->sem_addr[1], 0);
    EXPECT_EQ(zkmsc_send(h, q, 0, 0, &five), 0);
    EXPECT_EQ(dpm(q->sem_addr[1]), 0u);
}

TEST_F(ZkmscSetTest, ReadingTakesTheOldestIntactSet)
{
    zkmsc_param_handle *p = set(ZKMSC_KIND_SEQ_ERROR, ZKMSC_DIR_READ, 4, 2);
    for (uint16_t k = 0; k < 4; ++k) {
        dpm_set(p->set_addr[k], uint16_t(0x10 + k));
        dpm_set(p->set_addr[k] + 2, uint16_t(0x20 + k));
    }
    dpm_set(p->write_counter_addr, 6);
    uint16_t sets = 0, out[2] = {};
    ASSERT_EQ(zkmsc_read(h, p, &sets, out), 0);
    EXPECT_EQ(sets, 6u);
    EXPECT_EQ(out[0], 0x13u);
    EXPECT_EQ(dpm(p->read_counter_addr), 3u);
    EXPECT_EQ(dpm(p->reading_addr), 0u);
    ASSERT_EQ(zkmsc_read(h, p, &sets, out), 0);
    EXPECT_EQ(sets, 3u);
    EXPECT_EQ(out[1], 0x20u);  // count 4: set 0
    // newest-value reading takes the set of the write counter
    zkmsc_param_handle *q = set(1, ZKMSC_DIR_READ, 4, 1);
    board::brcu_set_area area{q->base, 4, 1};
    for (uint16_t k = 1; k <= 3; ++k)
        board::brcu_model_set_publish(unit, area, &k);
    ASSERT_EQ(zkmsc_read(h, q, &sets, out), 0);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(sets, 3u);
}

TEST_F(ZkmscSetTest, AVariableLengthFromTheUnitIsCutToTheSet)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_READ, 2, 3, 1);  // W = 4 with the length word
    dpm_set(p->set_addr[1], 50);
    dpm_set(p->set_addr[1] + 2, 7);
    dpm_set(p->write_counter_addr, 1);
    uint16_t sets, length, out[3] = {};
    ASSERT_EQ(zkmsc_var_read(h, p, &sets, &length, out), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(out[0], 7u);
    // and a send longer than the set writes only the set
    zkmsc_param_handle *q = set(1, ZKMSC_DIR_WRITE, 2, 2, 1);
    const uint16_t w[4] = {1, 2, 3, 4};
    ASSERT_EQ(zkmsc_var_send(h, q, 0, 0, 4, w), 0);
    EXPECT_EQ(dpm(q->set_addr[1]), 2u);
    EXPECT_EQ(dpm(q->set_addr[1] + 4), 2u);
    EXPECT_EQ(dpm(q->write_counter_addr), 1u);  // the word after the set is untouched
}

// An interrupting send of the same handle, run from inside the write of the
// first data word of the interrupted one.
zkmsc_handle *nested_h;
zkmsc_param_handle *nested_p;
bool nested_armed;
void nested_write(uint32_t user, uint32_t a, uint32_t i, uint16_t v)
{
    zk7310_dpm_write_fcn(user, a, i, v);
    if (nested_armed && v == 0x1111) {
        nested_armed = false;
        const uint16_t w = 0x2222;
        zkmsc_send(nested_h, nested_p, 0, 0, &w);
    }
}

TEST_F(ZkmscSetTest, TheWriteCounterCrossesFfffAndNeverMovesBack)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_WRITE, 4, 1);
    p->counter = 0xFFFE;
    dpm_set(p->write_counter_addr, 0xFFFE);
    const uint16_t a = 0x0A;
    ASSERT_EQ(zkmsc_send(h, p, 0, 0, &a), 0);
    EXPECT_EQ(dpm(p->write_counter_addr), 0xFFFFu);
    h->write = nested_write;
    nested_h = h;
    nested_p = p;
    nested_armed = true;
    const uint16_t b = 0x1111;
    ASSERT_EQ(zkmsc_send(h, p, 0, 0, &b), 0);  // count 0x10000; the interrupting send publishes 0x10001 first
    EXPECT_EQ(dpm(p->write_counter_addr), 0x0001u);
    EXPECT_EQ(dpm(p->set_addr[0]), 0x1111u);
    EXPECT_EQ(dpm(p->set_addr[1]), 0x2222u);
    h->write = zk7310_dpm_write_fcn;
    // without an interruption 0xFFFF becomes 0x0000
    p->counter = 0xFFFF;
    dpm_set(p->write_counter_addr, 0xFFFF);
    ASSERT_EQ(zkmsc_send(h, p, 0, 0, &a), 0);
    EXPECT_EQ(dpm(p->write_counter_addr), 0x0000u);
}

// ---- FIFOs and semaphores ----

TEST_F(ZkmscTest, FifoFullRefusesOrOverwrites)
{
    for (uint16_t kind : {uint16_t(ZKMSC_FIFO_REFUSE), uint16_t(1)}) {
        zkmsc_fifo_handle *f = nullptr;
        ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, kind, 0, 16), 0);
        const uint16_t w[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        ASSERT_EQ(zkmsc_fifo_send(h, f, 0, 0, 12, w), 0);
        EXPECT_EQ(zkmsc_fifo_space_get(h, f), 3u);
        const uint16_t more[5] = {21, 22, 23, 24, 25};
        if (kind == ZKMSC_FIFO_REFUSE) {
            EXPECT_EQ(zkmsc_fifo_send(h, f, 0, 0, 5, more), ZKMSC_FIFO_FULL);
            EXPECT_EQ(dpm(f->write_idx_addr), 12u);
            continue;
        }
        EXPECT_EQ(zkmsc_fifo_send(h, f, 0, 0, 5, more), ZKMSC_FIFO_OVERWRITTEN);
        EXPECT_EQ(dpm(f->write_idx_addr), 1u);  // (12 + 5) mod 16
        EXPECT_EQ(dpm(f->read_idx_addr), 2u);   // the new write index + 1
        EXPECT_EQ(dpm(f->sem_addr), 0u);
        uint16_t got[16];
        EXPECT_EQ(board::brcu_model_fifo_take(unit, f->base, 16, got, 16), 15u);
        EXPECT_EQ(got[0], 3u);  // words 1 and 2 were dropped
        EXPECT_EQ(got[14], 25u);
    }
}

// A send whose command the full command ring would refuse (5) publishes
// nothing: no set is counted, no FIFO word is handed over, so the same call
// once the unit caught up is the one send the unit sees.
TEST_F(ZkmscSetTest, ASendWhoseCommandTheRingRefusesPublishesNothing)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_WRITE, 4, 2);
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, ZKMSC_FIFO_REFUSE, 0, 16), 0);
    const uint16_t v[2] = {0xAA, 0xBB};
    board::brcu_model_stall(unit, true);
    while (zkmsc_cmd_send(h, 1, 0) == ZKMSC_OK) {
    }
    EXPECT_EQ(zkmsc_send(h, p, 0x21, 0, v), ZKMSC_CMD_FULL);
    EXPECT_EQ(p->counter, 0u);
    EXPECT_EQ(dpm(p->write_counter_addr), 0u) << "refused, yet a set was published";
    EXPECT_EQ(zkmsc_fifo_send(h, f, 0x22, 0, 2, v), ZKMSC_CMD_FULL);
    EXPECT_EQ(dpm(f->write_idx_addr), 0u) << "refused, yet the words were handed over";
    EXPECT_EQ(zkmsc_fifo_space_get(h, f), 15u);
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, v), 0) << "no command: nothing to refuse";
    board::brcu_model_stall(unit, false);
    ASSERT_EQ(zkmsc_send(h, p, 0x21, 0, v), 0);
    EXPECT_EQ(dpm(p->write_counter_addr), 2u);
    ASSERT_EQ(zkmsc_fifo_send(h, f, 0x22, 0, 2, v), 0);
    EXPECT_EQ(dpm(f->write_idx_addr), 2u);
    const auto &seen = board::brcu_model_seen(unit).commands;
    EXPECT_EQ(std::vector<uint16_t>(seen.end() - 2, seen.end()), (std::vector<uint16_t>{0x21, 0x22}));
}

// A command sent from an interrupt while a send copies its words takes the
// last room in the command ring: the send that started first still answers
// as it did (its set or words and its command reach the unit), and the
// interrupt's command is the one refused.
std::function<void()> on_aaaa;
void interrupting_write(uint32_t user, uint32_t a, uint32_t i, uint16_t v)
{
    zk7310_dpm_write_fcn(user, a, i, v);
    if (v == 0xAAAA && on_aaaa) {
        auto run = std::move(on_aaaa);
        on_aaaa = nullptr;
        run();
    }
}

TEST_F(ZkmscSetTest, ACommandFromAnInterruptNeverTakesTheRoomASendChecked)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_WRITE, 4, 2);
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, ZKMSC_FIFO_REFUSE, 0, 16), 0);
    const uint16_t v[2] = {0xAAAA, 0xBB};
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "set");
        board::brcu_model_stall(unit, true);
        for (unsigned k = 0; k < CMD_RING - 3u; ++k)
            ASSERT_EQ(zkmsc_cmd_send(h, 1, 0), ZKMSC_OK);  // one word of room left
        int from_interrupt = -1;
        on_aaaa = [&] { from_interrupt = zkmsc_cmd_send(h, 9, 0); };
        h->write = interrupting_write;
        const int r = fifo ? zkmsc_fifo_send(h, f, 0x22, 0, 2, v) : zkmsc_send(h, p, 0x21, 0, v);
        h->write = zk7310_dpm_write_fcn;
        EXPECT_EQ(r, ZKMSC_OK);
        EXPECT_EQ(from_interrupt, ZKMSC_CMD_FULL);
        EXPECT_EQ(fifo ? dpm(f->write_idx_addr) : dpm(p->write_counter_addr), fifo ? 2u : 1u);
        board::brcu_model_stall(unit, false);
        const auto &seen = board::brcu_model_seen(unit).commands;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), fifo ? 0x22u : 0x21u);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), uint16_t(9)), 0);
    }
}

// A DPM read inside a send's own checks (after the room check) runs code
// that fills the command ring: the send is refused with 5 and takes nothing;
// every command the callback sent reaches the unit and the ring goes on.
uint32_t fill_at;
zkmsc_handle *fill_h;
unsigned fill_sent;
uint16_t filling_read(uint32_t user, uint32_t a, uint32_t i)
{
    if (a == fill_at) {
        fill_at = ~0u;
        while (zkmsc_cmd_send(fill_h, 9, 0) == ZKMSC_OK)
            ++fill_sent;
    }
    return zk7310_dpm_read_fcn(user, a, i);
}

TEST_F(ZkmscSetTest, ASendWhoseCommandRoomIsTakenInItsOwnChecksIsRefusedWithNothingTaken)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_WRITE, 4, 2);
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    const uint16_t v[2] = {0xAA, 0xBB};
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "set");
        board::brcu_model_stall(unit, true);
        const size_t before = board::brcu_model_seen(unit).commands.size();
        const uint16_t counter = p->counter, published = dpm(p->write_counter_addr), widx = dpm(f->write_idx_addr);
        fill_h = h;
        fill_sent = 0;
        fill_at = fifo ? f->sem_addr : p->reading_addr;
        h->read = filling_read;
        const int r = fifo ? zkmsc_fifo_send(h, f, 0x22, 0, 2, v) : zkmsc_send(h, p, 0x21, 0, v);
        h->read = zk7310_dpm_read_fcn;
        ASSERT_GT(fill_sent, 0u);
        EXPECT_EQ(r, ZKMSC_CMD_FULL);
        EXPECT_EQ(p->counter, counter);
        EXPECT_EQ(dpm(p->write_counter_addr), published);
        EXPECT_EQ(dpm(f->write_idx_addr), widx);
        EXPECT_EQ(dpm(f->sem_addr), 0u);
        EXPECT_EQ(zkmsc_fifo_space_get(h, f), 15u);
        board::brcu_model_stall(unit, false);
        ASSERT_EQ(fifo ? zkmsc_fifo_send(h, f, 0x22, 0, 2, v) : zkmsc_send(h, p, 0x21, 0, v), ZKMSC_OK);
        const auto &seen = board::brcu_model_seen(unit).commands;
        std::vector<uint16_t> want(fill_sent, 9);
        want.push_back(fifo ? 0x22 : 0x21);
        EXPECT_EQ(std::vector<uint16_t>(seen.begin() + long(before), seen.end()), want);
        EXPECT_EQ(fifo ? dpm(f->write_idx_addr) : dpm(p->write_counter_addr), fifo ? widx + 2u : published + 1u);
    }
}

// A send of the same set from a DPM read inside a set send's checks: each
// count's words are in that count's set.
zkmsc_param_handle *inner_p;
uint16_t inner_at_read(uint32_t user, uint32_t a, uint32_t i)
{
    if (a == fill_at) {
        fill_at = ~0u;
        const uint16_t w[2] = {0x11, 0x12};
        fill_sent = zkmsc_send(fill_h, inner_p, 0x31, 0, w);
    }
    return zk7310_dpm_read_fcn(user, a, i);
}

TEST_F(ZkmscSetTest, ASendOfTheSameSetInsideASendsChecksKeepsEachCountInItsSet)
{
    for (uint16_t kind : {uint16_t(1), uint16_t(ZKMSC_KIND_SEQUENTIAL), uint16_t(ZKMSC_KIND_SEQ_SEMAPHORE)}) {
        SCOPED_TRACE(kind);
        zkmsc_param_handle *p = set(kind, ZKMSC_DIR_WRITE, 4, 2);
        const bool sem = kind == ZKMSC_KIND_SEQ_SEMAPHORE;
        fill_h = h;
        inner_p = p;
        fill_sent = ~0u;
        fill_at = sem ? p->sem_addr[1] : p->reading_addr;
        h->read = inner_at_read;
        const uint16_t v[2] = {0xAA, 0xBB};
        const int r = zkmsc_send(h, p, 0x21, 0, v);
        h->read = zk7310_dpm_read_fcn;
        EXPECT_EQ(fill_sent, 0u);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(dpm(p->write_counter_addr), 2u);
        EXPECT_EQ(dpm(p->set_addr[1]), 0x11u);
        EXPECT_EQ(dpm(p->set_addr[2]), 0xAAu);
    }
}

// Code a DPM write callback runs before the word is stored, inside the write
// of the command ring's end marker: the command it sends is either refused
// or reaches the unit, and the ring goes on.
int marker_answer;
void sending_before_store(uint32_t user, uint32_t a, uint32_t i, uint16_t v)
{
    if (v == 0 && fill_h != nullptr && a >= fill_h->mcmd_base && a < fill_h->mcmd_ridx_addr) {
        zkmsc_handle *h = fill_h;
        fill_h = nullptr;
        marker_answer = zkmsc_cmd_send(h, 9, 0);
    }
    zk7310_dpm_write_fcn(user, a, i, v);
}

TEST_F(ZkmscSetTest, ACommandSentInsideTheEndMarkersWriteIsNeverLost)
{
    zkmsc_param_handle *p = set(1, ZKMSC_DIR_WRITE, 4, 2);
    const uint16_t v[2] = {0xAA, 0xBB};
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way);
        const size_t before = board::brcu_model_seen(unit).commands.size();
        fill_h = h;
        marker_answer = -1;
        h->write = sending_before_store;
        const int r = way == 0 ? zkmsc_cmd_send(h, 0x21, 0) : zkmsc_send(h, p, 0x21, 0, v);
        h->write = zk7310_dpm_write_fcn;
        ASSERT_EQ(r, 0);
        ASSERT_EQ(zkmsc_cmd_send(h, 0x22, 0), 0);
        std::vector<uint16_t> want{0x21};
        if (marker_answer == 0)
            want.push_back(9);
        else
            EXPECT_EQ(marker_answer, ZKMSC_CMD_FULL);
        want.push_back(0x22);
        const auto &seen = board::brcu_model_seen(unit).commands;
        EXPECT_EQ(std::vector<uint16_t>(seen.begin() + long(before), seen.end()), want);
    }
}

// A FIFO send interrupted by another send of the same FIFO: the interrupted
// one publishes the words of both, and each command reaches the unit after
// them, the interrupted one's first.
TEST_F(ZkmscTest, AFifoSendNestedInAnotherSendsItsCommandAfterBothWords)
{
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, ZKMSC_FIFO_REFUSE, 0, 16), 0);
    for (uint16_t outer : {uint16_t(0x22), uint16_t(0)}) {
        SCOPED_TRACE(testing::Message() << "interrupted send's command " << outer);
        const size_t before = board::brcu_model_seen(unit).commands.size();
        const uint16_t first = dpm(f->write_idx_addr);
        int nested = -1;
        const uint16_t inner[1] = {0x77};
        on_aaaa = [&] {
            nested = zkmsc_fifo_send(h, f, 0x23, 0, 1, inner);
            // nothing of either send is out yet
            EXPECT_EQ(dpm(f->write_idx_addr), first);
            EXPECT_EQ(board::brcu_model_seen(unit).commands.size(), before);
        };
        h->write = interrupting_write;
        const uint16_t v[2] = {0xAAAA, 0xBB};
        EXPECT_EQ(zkmsc_fifo_send(h, f, outer, 0, 2, v), ZKMSC_OK);
        h->write = zk7310_dpm_write_fcn;
        EXPECT_EQ(nested, ZKMSC_OK);
        EXPECT_EQ(dpm(f->write_idx_addr), (first + 3u) % 16u);
        const auto &seen = board::brcu_model_seen(unit).commands;
        std::vector<uint16_t> want;
        if (outer != 0)
            want.push_back(outer);
        want.push_back(0x23);
        EXPECT_EQ(std::vector<uint16_t>(seen.begin() + long(before), seen.end()), want);
        uint16_t got[3];
        EXPECT_EQ(board::brcu_model_fifo_take(unit, f->base, 16, got, 16), 3u);
    }
    // four commands wait on one send; a fifth is refused before its words are taken
    const size_t before = board::brcu_model_seen(unit).commands.size();
    const uint16_t first = dpm(f->write_idx_addr);
    std::vector<int> answers;
    on_aaaa = [&] {
        const uint16_t inner[1] = {0x77};
        for (int k = 0; k < 5; ++k)
            answers.push_back(zkmsc_fifo_send(h, f, 0x24, 0, 1, inner));
    };
    h->write = interrupting_write;
    const uint16_t v[2] = {0xAAAA, 0xBB};
    EXPECT_EQ(zkmsc_fifo_send(h, f, 0x22, 0, 2, v), ZKMSC_OK);
    h->write = zk7310_dpm_write_fcn;
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0, ZKMSC_CMD_FULL}));
    EXPECT_EQ(dpm(f->write_idx_addr), (first + 6u) % 16u);
    const auto &seen = board::brcu_model_seen(unit).commands;
    EXPECT_EQ(std::vector<uint16_t>(seen.begin() + long(before), seen.end()),
              (std::vector<uint16_t>{0x22, 0x24, 0x24, 0x24, 0x24}));
}

// Sends nested in the checks of a nested send fill the list of commands
// waiting on the interrupted send: that nested send still goes through, and
// no command reaches the unit before the words.
zkmsc_fifo_handle *fill_f;
uint16_t four_sends_at_read(uint32_t user, uint32_t a, uint32_t i)
{
    if (a == fill_at) {
        fill_at = ~0u;
        const uint16_t w[1] = {0x66};
        for (int k = 0; k < 4; ++k)
            fill_sent += zkmsc_fifo_send(fill_h, fill_f, 0x25, 0, 1, w) == ZKMSC_OK;
    }
    return zk7310_dpm_read_fcn(user, a, i);
}

TEST_F(ZkmscTest, ANestedSendWhoseChecksFillTheWaitingListStillSendsAfterTheWords)
{
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, ZKMSC_FIFO_REFUSE, 0, 16), 0);
    for (uint16_t outer : {uint16_t(0x22), uint16_t(0)}) {
        SCOPED_TRACE(outer);
        const size_t before = board::brcu_model_seen(unit).commands.size();
        const uint16_t first = dpm(f->write_idx_addr);
        int nested = -1;
        on_aaaa = [&] {
            fill_h = h;
            fill_f = f;
            fill_sent = 0;
            fill_at = f->sem_addr;
            h->read = four_sends_at_read;
            const uint16_t inner[1] = {0x77};
            nested = zkmsc_fifo_send(h, f, 0x24, 0, 1, inner);
            h->read = zk7310_dpm_read_fcn;
            EXPECT_EQ(board::brcu_model_seen(unit).commands.size(), before) << "a command before its words";
        };
        h->write = interrupting_write;
        const uint16_t v[2] = {0xAAAA, 0xBB};
        EXPECT_EQ(zkmsc_fifo_send(h, f, outer, 0, 2, v), ZKMSC_OK);
        h->write = zk7310_dpm_write_fcn;
        EXPECT_EQ(fill_sent, 4u);
        EXPECT_EQ(nested, ZKMSC_OK);
        EXPECT_EQ(dpm(f->write_idx_addr), (first + 7u) % 16u);
        std::vector<uint16_t> want(4, 0x25);
        want.push_back(0x24);
        if (outer != 0)
            want.insert(want.begin(), outer);
        const auto &seen = board::brcu_model_seen(unit).commands;
        EXPECT_EQ(std::vector<uint16_t>(seen.begin() + long(before), seen.end()), want);
        uint16_t got[16] = {};
        EXPECT_EQ(board::brcu_model_fifo_take(unit, f->base, 16, got, 16), 7u);
        EXPECT_EQ(got[5], 0x66u);
        EXPECT_EQ(got[6], 0x77u);
    }
}

TEST_F(ZkmscTest, FifoReadTakesWhatTheUnitPut)
{
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    const uint16_t w[3] = {7, 8, 9};
    ASSERT_EQ(board::brcu_model_fifo_put(unit, f->base, 16, w, 3), 3u);
    uint16_t out[4] = {};
    EXPECT_EQ(zkmsc_fifo_read(h, f, 4, out), ZKMSC_FIFO_SHORT);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(zkmsc_fifo_count_get(h, f), 3u);
    EXPECT_EQ(zkmsc_fifo_read(h, f, 2, out), 0);
    EXPECT_EQ(out[1], 8u);
    EXPECT_EQ(dpm(f->read_idx_addr), 2u);
    EXPECT_EQ(dpm(f->sem_addr), 0u);
    dpm_set(f->sem_addr, ZKMSC_SEM_SLAVE);
    EXPECT_EQ(zkmsc_fifo_read(h, f, 1, out), ZKMSC_SEM_TAKEN);
    // wild index words from the unit stay inside the FIFO
    dpm_set(f->sem_addr, 0);
    dpm_set(f->write_idx_addr, 0xFFF5);
    EXPECT_LT(zkmsc_fifo_count_get(h, f), 16u);
}

// A user's read callback that calls the unit's API from inside any read of
// any call, on the same handle, sets and FIFO (a few times each run): no call
// crashes, hangs or leaves a semaphore word with the master, and once the
// callback is quiet the traffic goes on.
struct reentry {
    zkmsc_handle *h;
    zkmsc_param_handle *send, *read;
    zkmsc_fifo_handle *fifo, *in;  // the master's and the unit's
    unsigned budget, turn;
} re;
uint16_t reentering_read(uint32_t user, uint32_t a, uint32_t i)
{
    if (re.budget > 0) {
        --re.budget;
        uint16_t w[4] = {0x31, 0x32, 0x33, 0x34}, out[16], n = 0;
        zkmsc_param_handle *p = nullptr;
        zkmsc_fifo_handle *f = nullptr;
        switch (re.turn++ % 8) {
        case 0: zkmsc_send(re.h, re.send, 0x21, 0, w); break;
        case 1: zkmsc_read(re.h, re.read, &n, out); break;
        case 2: zkmsc_fifo_send(re.h, re.fifo, 0, 0, 3, w); break;
        case 3: zkmsc_fifo_read(re.h, re.in, 2, out); break;
        case 4: zkmsc_cmd_send(re.h, 0x22, 1); break;
        case 5: zkmsc_cmd_read(re.h, &n); break;
        case 6: zkmsc_param_handle_get(re.h, &p, 1, ZKMSC_DIR_WRITE, 0, 2, 2); break;
        default: zkmsc_fifo_handle_get(re.h, &f, 1, 0, 8); break;
        }
    }
    return zk7310_dpm_read_fcn(user, a, i);
}

TEST_F(ZkmscTest, ACallbackReenteringTheApiFromInsideAnyCallBreaksNothing)
{
    board::brcu_model_present(unit);
    ASSERT_EQ(synchronize(), 0);
    re = {h, nullptr, nullptr, nullptr, nullptr, 0, 0};
    ASSERT_EQ(zkmsc_param_handle_get(h, &re.send, ZKMSC_KIND_SEQ_SEMAPHORE, ZKMSC_DIR_WRITE, 0, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &re.read, ZKMSC_KIND_SEQ_SEMAPHORE, ZKMSC_DIR_READ, 0, 4, 4), 0);
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &re.fifo, 1, 0, 16), 0);
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &re.in, 1, 0, 16), 0);
    h->read = reentering_read;
    const board::brcu_set_area read_area{re.read->base, 4, 4}, send_area{re.send->base, 4, 4};
    const uint16_t w[4] = {1, 2, 3, 4};
    for (unsigned round = 0; round < 64; ++round) {
        board::brcu_model_set_publish(unit, read_area, w);
        uint16_t out[16], n = 0;
        board::brcu_model_set_take(unit, send_area, out);
        board::brcu_model_fifo_take(unit, re.fifo->base, 16, out, 16);
        board::brcu_model_fifo_put(unit, re.in->base, 16, w, 4);
        re.budget = 3;
        switch (round % 6) {
        case 0: zkmsc_send(h, re.send, 0x21, 0, w); break;
        case 1: zkmsc_read(h, re.read, &n, out); break;
        case 2: zkmsc_fifo_send(h, re.fifo, 0, 0, 4, w); break;
        case 3: zkmsc_fifo_read(h, re.in, 3, out); break;
        case 4: zkmsc_cmd_send(h, 0x23, 0); break;
        default: zkmsc_fifo_count_get(h, re.in); break;
        }
        re.budget = 0;
        ASSERT_LT(h->free_addr, DPM_BYTES) << round;
        for (unsigned k = 0; k < 4; ++k) {
            EXPECT_NE(dpm(re.send->sem_addr[k]), ZKMSC_SEM_MASTER) << round;
            EXPECT_NE(dpm(re.read->sem_addr[k]), ZKMSC_SEM_MASTER) << round;
        }
        EXPECT_NE(dpm(re.fifo->sem_addr), ZKMSC_SEM_MASTER) << round;
        EXPECT_NE(dpm(re.in->sem_addr), ZKMSC_SEM_MASTER) << round;
        EXPECT_EQ(dpm(re.read->reading_addr), 0u) << round;
        EXPECT_EQ(re.fifo->res_write_idx, re.fifo->write_idx) << round;
    }
    EXPECT_GE(re.turn, 64u);  // the callback did call in
    // quiet again: the sets and FIFOs carry the words
    uint16_t out[16] = {}, n = 0;
    board::brcu_model_set_take(unit, send_area, out);
    board::brcu_model_fifo_take(unit, re.fifo->base, 16, out, 16);
    const uint16_t v[4] = {9, 8, 7, 6};
    ASSERT_EQ(zkmsc_send(h, re.send, 0, 0, v), 0);
    ASSERT_TRUE(board::brcu_model_set_take(unit, send_area, out));
    EXPECT_EQ(out[3], 6u);
    ASSERT_EQ(zkmsc_fifo_send(h, re.fifo, 0, 0, 4, v), 0);
    EXPECT_EQ(board::brcu_model_fifo_take(unit, re.fifo->base, 16, out, 4), 4u);
    EXPECT_EQ(out[0], 9u);
    do  // the sets the unit published meanwhile, oldest first
        ASSERT_EQ(zkmsc_read(h, re.read, &n, out), 0);
    while (n > 1);
    board::brcu_model_set_publish(unit, read_area, v);
    ASSERT_EQ(zkmsc_read(h, re.read, &n, out), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[1], 8u);
    const uint16_t count = zkmsc_fifo_count_get(h, re.in);
    ASSERT_EQ(zkmsc_fifo_read(h, re.in, count, out), 0);
    ASSERT_EQ(board::brcu_model_fifo_put(unit, re.in->base, 16, v, 4), 4u);
    ASSERT_EQ(zkmsc_fifo_read(h, re.in, 4, out), 0);
    EXPECT_EQ(out[3], 6u);
}

TEST_F(ZkmscTest, SemaphoresTakeOneAttempt)
{
    const uint32_t s = h->free_addr;
    EXPECT_EQ(zkmsc_semaphore_set(h, s), 0);
    EXPECT_EQ(dpm(s), 1u);
    EXPECT_EQ(zkmsc_semaphore_clear(h, s), 0);
    dpm_set(s, 2);
    EXPECT_EQ(zkmsc_semaphore_set(h, s), ZKMSC_SEM_TAKEN);
    EXPECT_EQ(zkmsc_semaphore_clear(h, s), ZKMSC_SEM_NOT_HELD);
    EXPECT_EQ(dpm(s), 2u);
}

// Sizes whose product or sum passes 32 bits, or a width past 16 bits with
// its length word, are no area the DPM holds.
TEST_F(ZkmscTest, AreasAndMapsThatOverflowAreRefused)
{
    const uint32_t free_before = h->free_addr;
    zkmsc_param_handle *p = nullptr;
    EXPECT_EQ(zkmsc_param_handle_get(h, &p, 2, 1, 1, 32768, 65535), ZKMSC_NO_DPM);
    EXPECT_EQ(zkmsc_param_handle_get(h, &p, 0x202, 2, 0, 65535, 65535), ZKMSC_NO_DPM);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(h->free_addr, free_before);
    zkmsc_handle *wide = nullptr;
    EXPECT_EQ(zkmsc_handle_get(&wide, module, 1, 0, DPM_BYTES, 0x80000000u, 2, zk7310_dpm_write_fcn,
                               zk7310_dpm_read_fcn, CMD_RING, ERR_RING),
              ZKMSC_NO_DPM);
    EXPECT_EQ(zkmsc_handle_get(&wide, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                               0xFFFF, 0xFFFF),
              ZKMSC_NO_DPM);
    EXPECT_EQ(wide, nullptr);
}

// The addresses a handle's write callback was given.
std::vector<uint32_t> written_at;
void recording_write(uint32_t user, uint32_t address, uint32_t index, uint16_t value)
{
    written_at.push_back(address);
    zk7310_dpm_write_fcn(user, address, index, value);
}

// An area or list named near the top of the 32-bit range lies past the end
// of the unit's memory: its words are written nowhere, never wrapped round
// onto the start of the memory (the unit's block and the command ring).
TEST_F(ZkmscTest, AreasNamedPastTheEndOfTheMemoryNeverWrapOntoItsStart)
{
    zkmsc_handle *r = nullptr;
    ASSERT_EQ(zkmsc_handle_get(&r, module, 1, 0, DPM_BYTES, 2, 2, recording_write, zk7310_dpm_read_fcn, CMD_RING,
                               ERR_RING),
              0);
    // Past the unit's pattern (0-0xE, answered by the master) up to its list.
    const auto written_below_list = [] {
        return std::any_of(written_at.begin(), written_at.end(),
                           [](uint32_t a) { return a >= SLAVE_AREA + 16 && a < SLAVE_INFO; });
    };
    written_at.clear();
    board::brcu_model_present(unit);
    EXPECT_EQ(zkmsc_synchronize(r, info, 0xFFFFFFF0u, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN), ZKMSC_TIMEOUT);
    EXPECT_FALSE(written_below_list()) << "master area";
    std::vector<uint16_t> list{0x21, 20};
    list.resize(22, 0x77);
    list.push_back(0xFFFF);
    zkmsc_info_section *top = nullptr;
    ASSERT_EQ(
        zkmsc_info_section_init(&top, 0xFFFFFFF0u, SLAVE_INFO, INFO_MARKER, INIT_CMDS, INIT_STATUS, list.data()), 0);
    zkmsc_version_set(top, 1, 1, 14, 0, 15, 0, 0);
    written_at.clear();
    board::brcu_model_present(unit);
    EXPECT_EQ(zkmsc_synchronize(r, top, MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN), 0);
    EXPECT_FALSE(written_below_list()) << "master list";
    // the right areas after it
    board::brcu_model_present(unit);
    EXPECT_EQ(zkmsc_synchronize(r, info, MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN), 0);
}

// A handle given back is refused from then on; one with a set placed on it
// is kept (the set names it) and both go on working.
TEST_F(ZkmscTest, AHandleGivenBackIsNoHandleUnlessAreasNameIt)
{
    zkmsc_handle *b = nullptr;
    ASSERT_EQ(zkmsc_handle_get(&b, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                               CMD_RING, ERR_RING),
              0);
    zkmsc_handle_free(b);
    EXPECT_FALSE(zkmsc_handle_live(b));
    EXPECT_EQ(zkmsc_cmd_send(b, 1, 0), ZKMSC_BAD_HANDLE);
    zkmsc_handle_free(b);  // twice: nothing
    zkmsc_param_handle *p = nullptr;
    ASSERT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 0, 4, 1), 0);
    zkmsc_handle_free(h);
    EXPECT_TRUE(zkmsc_handle_live(h));
    const uint16_t w = 5;
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, &w), 0);
}

// A handle given back from inside one of its own DPM callbacks, while a call
// on it runs: it stays, and the call ends on live memory.
zkmsc_handle *freed_in_read;
uint16_t freeing_read(uint32_t user, uint32_t a, uint32_t i)
{
    if (freed_in_read != nullptr) {
        zkmsc_handle *b = freed_in_read;
        freed_in_read = nullptr;
        zkmsc_handle_free(b);
    }
    return zk7310_dpm_read_fcn(user, a, i);
}

TEST_F(ZkmscTest, AHandleGivenBackInsideItsOwnCallIsKeptUntilTheCallEnds)
{
    zkmsc_handle *b = nullptr;
    ASSERT_EQ(zkmsc_handle_get(&b, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, freeing_read, CMD_RING,
                               ERR_RING),
              0);
    freed_in_read = b;
    EXPECT_EQ(zkmsc_cmd_send(b, 1, 0), 0);
    EXPECT_TRUE(zkmsc_handle_live(b));
    EXPECT_EQ(zkmsc_cmd_send(b, 2, 0), 0);
    zkmsc_handle_free(b);
    EXPECT_FALSE(zkmsc_handle_live(b));
}

// What is no live handle of its kind (another kind, a zeroed or random
// block, no memory, a copy, a handle's middle) is refused without a word
// read or written through it; so is a semaphore word outside the DPM.
TEST_F(ZkmscTest, EveryCallRefusesWhatIsNoLiveHandle)
{
    zkmsc_param_handle *p = nullptr;
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_param_handle_get(h, &p, 1, 2, 0, 4, 2), 0);
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    misuse_blocks blocks(sizeof(zkmsc_handle) + sizeof(zkmsc_info_section));
    zkmsc_handle h_copy = *h;
    zkmsc_param_handle p_copy = *p;
    const uint32_t free_before = h->free_addr;
    uint16_t w[16] = {}, out[16] = {}, n = 0, len = 0;
    char text[ZKMSC_FW_TEXT];
    using H = zkmsc_handle *;
    using P = zkmsc_param_handle *;
    using F = zkmsc_fifo_handle *;
    using I = zkmsc_info_section *;
    const auto bad = [&](void *x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(zkmsc_cmd_send(H(x), 1, 0), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_error_write(H(x), 1), ZKMSC_BAD_HANDLE);
        uint16_t word = 9;
        zkmsc_cmd_read(H(x), &word);
        EXPECT_EQ(word, 0u);
        word = 9;
        zkmsc_error_read(H(x), &word);
        EXPECT_EQ(word, 0u);
        EXPECT_EQ(zkmsc_dpm_space_get(H(x)), 0u);
        EXPECT_EQ(zkmsc_param_handle_get(H(x), &p, 1, 2, 0, 4, 2), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_fifo_handle_get(H(x), &f, 1, 0, 16), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_init_cmd_send(H(x), 1, 1, w), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_init_cmd_finished(H(x)), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_semaphore_set(H(x), 0x600), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_semaphore_clear(H(x), 0x600), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_send(H(x), p, 0, 0, w), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_send(h, P(x), 0, 0, w), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_var_send(h, P(x), 0, 0, 1, w), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_read(h, P(x), &n, out), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_var_read(h, P(x), &n, &len, out), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_fifo_send(h, F(x), 0, 0, 1, w), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_fifo_read(h, F(x), 1, out), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_fifo_read(H(x), f, 1, out), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_fifo_space_get(h, F(x)), 0u);
        EXPECT_EQ(zkmsc_fifo_count_get(h, F(x)), 0u);
        EXPECT_EQ(zkmsc_version_set(I(x), 1, 1, 1, 1, 1, 1, 1), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_synchronize(H(x), info, MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN),
                  ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_synchronize(h, I(x), MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, UNIT_PATTERN),
                  ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_fw_version_print(text, sizeof text, I(x)), 0);
        EXPECT_EQ(zkmsc_fw_register_vcm(I(x), 0x6100, "x", 0, 0, 0, 0, 0, 0, 0, 0), ZKMSC_BAD_HANDLE);
        EXPECT_EQ(zkmsc_user_fw_register_vcm(I(x), 0x6101, "x", 0, 0, 0, 0, 0, 0, 0, 0), ZKMSC_BAD_HANDLE);
    };
    for (void *x : {blocks.zeroed(), blocks.random(),
                    blocks.unmapped(), static_cast<void *>(&h_copy), static_cast<void *>(&p_copy),
                    static_cast<void *>(reinterpret_cast<uint8_t *>(h) + 4),
                    static_cast<void *>(reinterpret_cast<uint8_t *>(p) + 4), static_cast<void *>(nullptr)})
        bad(x);
    // a live handle of another kind
    EXPECT_EQ(zkmsc_send(h, P(f), 0, 0, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_read(h, P(info), &n, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_send(h, F(p), 0, 0, 1, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_cmd_send(H(info), 1, 0), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_read(H(f), f, 1, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_version_set(I(h), 1, 1, 1, 1, 1, 1, 1), ZKMSC_BAD_HANDLE);
    EXPECT_TRUE(blocks.untouched());
    EXPECT_EQ(h->free_addr, free_before);
    // a semaphore word outside the unit's memory is no semaphore word
    EXPECT_EQ(zkmsc_semaphore_set(h, DPM_BYTES), ZKMSC_SEM_TAKEN);
    EXPECT_EQ(zkmsc_semaphore_clear(h, 0xFFFFFFFEu), ZKMSC_SEM_NOT_HELD);
    // the live ones still work
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, w), 0);
    EXPECT_EQ(zkmsc_fifo_send(h, f, 0, 0, 1, w), 0);
}

// A set or FIFO belongs to the unit it was made on: taken with another
// unit's live handle it is refused, and neither unit's memory nor the set's
// counters change (the other unit's map may hold its own data there).
TEST_F(ZkmscTest, ASetOrFifoOfOneUnitIsRefusedWithAnother)
{
    zkmsc_handle *b = nullptr;
    ASSERT_EQ(zkmsc_handle_get(&b, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn,
                               CMD_RING, ERR_RING),
              0);
    zkmsc_param_handle *p = nullptr, *v = nullptr, *r = nullptr, *rv = nullptr;
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 0, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &v, 1, ZKMSC_DIR_WRITE, 1, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &r, 1, ZKMSC_DIR_READ, 0, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &rv, 1, ZKMSC_DIR_READ, 1, 4, 4), 0);
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    const uint16_t w[4] = {0x1111, 0x2222, 0x3333, 0xDEAD};
    uint16_t out[16] = {}, n = 0, len = 0;
    const uint16_t counter = p->counter;
    const std::vector<uint16_t> before = words_from(p->base);
    EXPECT_EQ(zkmsc_send(b, p, 0, 0, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_send(b, v, 0, 0, 4, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_read(b, r, &n, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_read(b, rv, &n, &len, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_send(b, f, 0, 0, 4, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_read(b, f, 1, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_space_get(b, f), 0u);
    EXPECT_EQ(zkmsc_fifo_count_get(b, f), 0u);
    EXPECT_EQ(p->counter, counter);
    EXPECT_EQ(words_from(p->base), before);
    // with their own unit they work
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, w), 0);
    EXPECT_EQ(zkmsc_fifo_send(h, f, 0, 0, 4, w), 0);
}

// A set moves only the way it was made for: a send into a set the unit
// writes would write its counter word (the unit's) over the unit's data, a
// read of the master's own set would hand out the master's words as the
// unit's and write the reading words the unit owns. Refused as a set of
// another unit is, nothing moved; each works the right way after.
TEST_F(ZkmscTest, ASetIsMovedOnlyTheWayItWasMadeFor)
{
    zkmsc_param_handle *p = nullptr, *v = nullptr, *r = nullptr, *rv = nullptr;
    ASSERT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 0, 4, 1), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &v, 1, ZKMSC_DIR_WRITE, 1, 4, 1), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &r, 1, ZKMSC_DIR_READ, 0, 4, 1), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &rv, 1, ZKMSC_DIR_READ, 1, 4, 1), 0);
    const uint16_t mine = 12;
    ASSERT_EQ(zkmsc_send(h, p, 0, 0, &mine), 0);
    const uint16_t theirs = 37;
    board::brcu_model_set_publish(unit, {r->base, 4, 1}, &theirs);
    const std::vector<uint16_t> before = words_from(p->base);
    const uint16_t counter = p->counter;
    uint16_t out[2] = {0xAAAA, 0xAAAA}, n = 7, len = 7;
    EXPECT_EQ(zkmsc_send(h, r, 0, 0, &mine), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_send(h, rv, 0, 0, 1, &mine), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_read(h, p, &n, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_read(h, v, &n, &len, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(out[0], 0xAAAA);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(p->counter, counter);
    EXPECT_EQ(words_from(p->base), before);
    EXPECT_EQ(zkmsc_read(h, r, &n, out), 0);
    EXPECT_EQ(out[0], 37u);
    EXPECT_EQ(n, 1u);
}

// A set is made for one way only: a direction that is neither the master's
// reading (1) nor its writing (2) is refused as no set, nothing taken; such
// a set moved both ways (the master's words read back as the unit's).
TEST_F(ZkmscTest, ASetForNeitherWayIsRefused)
{
    const uint32_t free_addr = h->free_addr, in_use = dlmalloc_bytes_in_use();
    for (uint16_t direction : {0, 3, 0xFFFF}) {
        zkmsc_param_handle *p = nullptr;
        EXPECT_EQ(zkmsc_param_handle_get(h, &p, 1, direction, 0, 4, 1), ZKMSC_BAD_HANDLE) << direction;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(h->free_addr, free_addr);
        EXPECT_EQ(dlmalloc_bytes_in_use(), in_use);
    }
    zkmsc_param_handle *p = nullptr;
    EXPECT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_READ, 0, 4, 1), 0);
}

// The length-word calls take only a set made with a length word: on a fixed
// set they would move its W words through the caller's block of L words (at
// most W - 1), read past it or written past it. Refused as a set of another
// unit is, nothing moved; the fixed calls on it still work.
TEST_F(ZkmscTest, TheLengthWordCallsRefuseAFixedSet)
{
    zkmsc_param_handle *p = nullptr, *r = nullptr;
    ASSERT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 2, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &r, 1, ZKMSC_DIR_READ, 2, 4, 4), 0);
    const uint16_t counter = p->counter;
    const std::vector<uint16_t> before = words_from(p->base);
    const uint16_t w[3] = {1, 2, 3};
    uint16_t out[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA}, n = 0, len = 7;
    EXPECT_EQ(zkmsc_var_send(h, p, 0, 0, 3, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_read(h, r, &n, &len, out), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(out[3], 0xAAAA);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(p->counter, counter);
    EXPECT_EQ(words_from(p->base), before);
    const uint16_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, four), 0);
    EXPECT_EQ(zkmsc_read(h, r, &n, out), 0);
}

// A null block where the words go or come from is refused as a handle that is
// no set would be, the unit's memory untouched; the right call after it works.
TEST_F(ZkmscTest, ANullBlockForTheWordsIsRefusedAndTheNextCallWorks)
{
    zkmsc_param_handle *p = nullptr, *v = nullptr, *r = nullptr, *rv = nullptr;
    zkmsc_fifo_handle *f = nullptr;
    ASSERT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 0, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &v, 1, ZKMSC_DIR_WRITE, 1, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &r, 1, ZKMSC_DIR_READ, 0, 4, 4), 0);
    ASSERT_EQ(zkmsc_param_handle_get(h, &rv, 1, ZKMSC_DIR_READ, 1, 4, 4), 0);
    ASSERT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    uint16_t w[16] = {1, 2, 3, 4}, n = 0, len = 0;
    const uint16_t counter = p->counter;
    const std::vector<uint16_t> before = words_from(p->base);
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, nullptr), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_send(h, v, 0, 0, 2, nullptr), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_read(h, r, nullptr, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_read(h, r, &n, nullptr), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_var_read(h, rv, &n, nullptr, w), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_send(h, f, 0, 0, 4, nullptr), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(zkmsc_fifo_read(h, f, 1, nullptr), ZKMSC_BAD_HANDLE);
    EXPECT_EQ(p->counter, counter);
    EXPECT_EQ(words_from(p->base), before);
    EXPECT_EQ(zkmsc_send(h, p, 0, 0, w), 0);
    EXPECT_EQ(zkmsc_var_send(h, v, 0, 0, 2, w), 0);
    EXPECT_EQ(zkmsc_var_send(h, v, 0, 0, 0, nullptr), 0);  // no words need no block
    EXPECT_EQ(zkmsc_read(h, r, &n, w), 0);
    EXPECT_EQ(zkmsc_var_read(h, rv, &n, &len, w), 0);
    EXPECT_EQ(zkmsc_fifo_send(h, f, 0, 0, 4, w), 0);
}

// A null place for a handle, word or text a unit call gives back, a null
// block for the patterns or init-command words it takes, or no callback to
// reach the unit's memory through, is refused as a handle that is no set
// (14) before anything is taken from the heap or the unit's memory, nothing
// written; no words need no block. The right calls after each refusal work.
TEST_F(ZkmscTest, ANullPlaceForAHandleWordOrTextIsRefusedAndTheNextCallWorks)
{
    const uint32_t free_addr = h->free_addr, init_ptr = h->init_cmd_ptr;
    const uint32_t in_use = dlmalloc_bytes_in_use();
    const uint16_t words[2] = {1, 2};
    uint16_t w = 7;
    const struct {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"handle_get", [&] { return zkmsc_handle_get(nullptr, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn, CMD_RING, ERR_RING); }},
        {"handle_get write", [&] { zkmsc_handle *u = nullptr; return zkmsc_handle_get(&u, module, 1, 0, DPM_BYTES, 2, 2, nullptr, zk7310_dpm_read_fcn, CMD_RING, ERR_RING); }},
        {"handle_get read", [&] { zkmsc_handle *u = nullptr; return zkmsc_handle_get(&u, module, 1, 0, DPM_BYTES, 2, 2, zk7310_dpm_write_fcn, nullptr, CMD_RING, ERR_RING); }},
        {"info_section_init", [&] { return zkmsc_info_section_init(nullptr, MASTER_INFO, SLAVE_INFO, INFO_MARKER, INIT_CMDS, INIT_STATUS, master_list); }},
        {"param_handle_get", [&] { return zkmsc_param_handle_get(h, nullptr, 1, ZKMSC_DIR_WRITE, 0, 4, 4); }},
        {"fifo_handle_get", [&] { return zkmsc_fifo_handle_get(h, nullptr, 1, 0, 16); }},
        {"synchronize master", [&] { return zkmsc_synchronize(h, info, MASTER_AREA, SLAVE_AREA, nullptr, UNIT_PATTERN); }},
        {"synchronize slave", [&] { return zkmsc_synchronize(h, info, MASTER_AREA, SLAVE_AREA, MASTER_PATTERN, nullptr); }},
        {"init_cmd_send", [&] { return zkmsc_init_cmd_send(h, 9, 2, nullptr); }},
        {"cmd_read", [&] { return zkmsc_cmd_read(h, nullptr), int(ZKMSC_BAD_HANDLE); }},
        {"error_read", [&] { return zkmsc_error_read(h, nullptr), int(ZKMSC_BAD_HANDLE); }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), ZKMSC_BAD_HANDLE) << c.name;
        EXPECT_EQ(dlmalloc_bytes_in_use(), in_use) << c.name;
        EXPECT_EQ(h->free_addr, free_addr) << c.name;
        EXPECT_EQ(h->init_cmd_ptr, init_ptr) << c.name;
        EXPECT_FALSE(board::brcu_model_seen(unit).synchronised) << c.name;
    }
    EXPECT_EQ(zkmsc_fw_version_print(nullptr, 8, info), 0);  // no text: nothing written, no firmware told
    EXPECT_EQ(zkmsc_fw_version_print(nullptr, 0, info), 0);
    board::brcu_model_present(unit);  // init commands go to the list a synchronisation names
    ASSERT_EQ(synchronize(), 0);
    EXPECT_EQ(zkmsc_init_cmd_send(h, 9, 0, nullptr), 0);     // no words need no block
    EXPECT_EQ(zkmsc_init_cmd_send(h, 9, 2, words), 0);
    zkmsc_param_handle *p = nullptr;
    zkmsc_fifo_handle *f = nullptr;
    EXPECT_EQ(zkmsc_param_handle_get(h, &p, 1, ZKMSC_DIR_WRITE, 0, 4, 4), 0);
    EXPECT_EQ(zkmsc_fifo_handle_get(h, &f, 1, 0, 16), 0);
    zkmsc_cmd_read(h, &w);
    zkmsc_error_read(h, &w);
    board::brcu_model_present(unit);
    EXPECT_EQ(synchronize(), 0);
}

}  // namespace

namespace {

// Count c goes to set c mod N in 16 bits: across 0xFFFF a set of N sets
// that does not divide 0x10000 must put count 0 in set 0, or the unit reads
// the count before again and the new set is lost.
TEST_F(ZkmscSetTest, CountsAcrossFfffGoToTheirSetsForAnyNumberOfSets)
{
    for (const uint16_t n : {1, 3, 5, 7, 5000}) {
        for (const uint16_t kind : {uint16_t(ZKMSC_KIND_SEQ_ERROR), uint16_t(1)}) {
            SCOPED_TRACE(testing::Message() << n << " sets, kind " << kind);
            zkmsc_param_handle *p = set(kind, ZKMSC_DIR_WRITE, n, 1);
            p->counter = 0xFFFD;
            dpm_set(p->write_counter_addr, 0xFFFD);
            dpm_set(p->read_counter_addr, 0xFFFD);
            for (uint16_t v = 1; v <= 5; ++v) {
                ASSERT_EQ(zkmsc_send(h, p, 0, 0, &v), 0) << v;
                uint16_t out = 0;
                ASSERT_TRUE(board::brcu_model_set_take(unit, {p->base, n, 1}, &out));
                EXPECT_EQ(out, v);
            }
        }
    }
}

}  // namespace

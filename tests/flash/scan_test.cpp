/*
 * Lays out block headers in the modelled flash, runs the scan through zkflash_init and checks the
 * handle it fills, the headers it repairs and the error state it leaves. Most tests set the board
 * revision, call format_free to give every block a free header, and then damage or replace a few
 * headers before the scan. The revision matters because old boards turn erased or flagged blocks
 * into free ones, while newer boards report wholly erased flash as an error. The last part cuts
 * the power throughout allocation and release, and checks what the next scan makes of the remains.
 */
#include <cstdio>
#include <cstring>

#include "flash/zkflash_chain.h"
#include "flash_fixture.h"

namespace {

class ScanTest : public FlashTest {
protected:
    // Zeroed for each test, so an entry the scan did not reach still reads as 0. The chip failure
    // test at the end depends on this.
    zkflash_handle h{};

    // The first parameter word is the chain number in a data header and the slot in an application
    // header. The result carries the valid mark, so a test that wants a header without one has to
    // overwrite that word.
    static zkflash_header hdr(uint32_t magic, uint32_t p1, uint32_t p2, uint32_t seq, uint32_t count, uint32_t prev,
                              uint32_t next)
    {
        return zkflash_header_make(magic, p1, p2, seq, count, prev, next);
    }
};

TEST_F(ScanTest, ErasedFlashOnANewBoardAsksForAClear)
{
    // Revision 14 is the first on the new side of the limit; the next test takes 13 for the same
    // flash and gets the opposite outcome.
    set_revision(14);
    zkflash_init(&h);
    EXPECT_EQ(error_state(), ZKFLASH_ERR_ERASE_INFO);
    EXPECT_EQ(board::flash_model_get_stats().programs, 0u) << "nothing repaired before the second erased block";
    // The handler turns the stored code into a message and clears it, so the code has to be
    // checked before this call.
    zkflash_error_handler();
    const captured_msg *m = msg_capture::find(175);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "zkflash_handle_get: illegal flash erase information. Please clear flash!");
    EXPECT_EQ(m->module, 5);
    EXPECT_EQ(error_state(), 0u);
}

TEST_F(ScanTest, ErasedFlashOnAnOldBoardBecomesFree)
{
    set_revision(13);
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(h.block_count, ZKFLASH_BLOCKS);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
    EXPECT_EQ(h.block_usable, ZKFLASH_USABLE);
    EXPECT_EQ(h.block_addr[ZKFLASH_BLOCKS - 1], ZKFLASH_MANAGED_END - ZKFLASH_BLOCK_SIZE);
    EXPECT_EQ(h.head_block, ZKFLASH_NONE);
    // The scan has to have written a header to every block and not merely counted it as free; the
    // valid mark sits at byte 0x24.
    for (unsigned i = 0; i < ZKFLASH_BLOCKS; i++)
        ASSERT_EQ(board::flash_model_peek32(block(i) + 0x24), ZKFLASH_VALID);
}

TEST_F(ScanTest, OldBoardErasesABlockItsDevicesFlag)
{
    set_revision(13);
    format_free();
    put_header(block(3), hdr(ZKFLASH_MAGIC_NVDA, 0, 0, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    // A word beyond the header shows whether the block was really erased or only given a new
    // header.
    board::flash_model_poke32(block(3) + 0x100, 0x12345678u);
    // Only one of the four lanes is flagged, yet the whole block is erased. Its NVDA header goes
    // with it, which is why all blocks count as free afterwards.
    board::flash_model_set_lock_config(block(3), 0x4, 0x02);
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(h.nvda_block, ZKFLASH_NONE);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
    EXPECT_EQ(board::flash_model_peek32(block(3) + 0x100), 0xFFFFFFFFu);
}

TEST_F(ScanTest, HeaderWithoutValidMarkIsCompleted)
{
    set_revision(23);
    format_free();
    zkflash_header a = hdr(ZKFLASH_MAGIC_APPL, 2, ZKFLASH_NONE, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE);
    // Everything but the mark is in place, as after a header write that stopped just before its
    // last step. The scan adds the mark and keeps the application, so the block is not counted as
    // free.
    a.w[ZKFLASH_W_MARK] = ZKFLASH_NONE;
    put_header(block(5), a);
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(board::flash_model_peek32(block(5) + 0x24), ZKFLASH_VALID);
    EXPECT_EQ(h.appl_count, 1u);
    EXPECT_EQ(h.slot[2].appl_block, block(5));
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 1u);
}

// A header write over a free block that failed in the lanes of the use
// word (the others programmed): no use, yet not free either. The scan
// erases it; the next allocation there does not fail its verification.
TEST_F(ScanTest, AFreeBlockWithAPartlyWrittenHeaderIsErased)
{
    set_revision(23);
    format_free();
    zkflash_header a = hdr(ZKFLASH_MAGIC_DATA, 4, ZKFLASH_NONE, 0, 4, ZKFLASH_NONE, ZKFLASH_NONE);
    // Words 0, 2, 4, 6 and 8 are put back to the erased value. An 8-byte group across the four
    // lanes holds an even word and then an odd one, so two failed lanes lose just the even words.
    // The mark, at byte 0x24, is word 9 and survives, so the mark alone does not prove that a
    // header is whole.
    for (unsigned w = 0; w < ZKFLASH_W_MARK; w += 2)
        a.w[w] = ZKFLASH_NONE;  // the lanes of the even words failed
    a.w[ZKFLASH_W_MARK] = ZKFLASH_VALID;
    put_header(block(0), a);
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    const zkflash_header now = peek_header(block(0));
    const zkflash_header free_hdr = zkflash_free_header();
    EXPECT_EQ(std::memcmp(&now, &free_hdr, sizeof now), 0);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
    // An allocation of 8 bytes takes the repaired block, which shows that its cells accept a new
    // header.
    EXPECT_EQ(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_CUST, 0, 0), block(0));
    EXPECT_EQ(error_state(), 0u);
}

TEST_F(ScanTest, DataChainLinkToABlockWithoutHeaderIsRepaired)
{
    set_revision(23);
    format_free();
    put_header(block(0), hdr(ZKFLASH_MAGIC_HEAD, 0, 0, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    // A chain of three whose allocation stopped after the link to block 7.
    put_header(block(6), hdr(ZKFLASH_MAGIC_DATA, 4, ZKFLASH_NONE, 0, 3, ZKFLASH_NONE, block(7)));
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(h.data_block[4], block(6));
    // This counts chains and not blocks: blocks 6 and 7 both belong to chain 4.
    EXPECT_EQ(h.data_count, 1u);
    const zkflash_header b = peek_header(block(7));
    EXPECT_EQ(b.w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_DATA);
    EXPECT_EQ(b.w[ZKFLASH_W_P1], 4u);
    EXPECT_EQ(b.w[ZKFLASH_W_SEQ], 1u);
    EXPECT_EQ(b.w[ZKFLASH_W_COUNT], 3u);
    EXPECT_EQ(b.w[ZKFLASH_W_PREV], block(6));
    EXPECT_EQ(b.w[ZKFLASH_W_NEXT], ZKFLASH_NONE) << "no block of sequence 2 exists";
    EXPECT_EQ(b.w[ZKFLASH_W_MARK], ZKFLASH_VALID);
    // Blocks 0, 6 and 7 are in use. The third block of the chain was never linked, so it is still
    // among the free ones.
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 3u);
}

TEST_F(ScanTest, DataChainNamedByTheRecorderHeaderGetsItsHeader)
{
    set_revision(23);
    format_free();
    put_header(block(0), hdr(ZKFLASH_MAGIC_HEAD, 0, 0, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    // The record of chain n starts at stride times n + 1, and its third word, at byte 8, names the
    // first block of the chain. Block 9 has only a free header, so the scan can make it the start
    // of chain 4.
    board::flash_model_poke32(block(0) + ZKFLASH_HEAD_RECORD_STRIDE * 5 + 8, block(9));  // chain 4's record
    board::flash_model_poke32(block(0) + ZKFLASH_HEAD_RECORD_STRIDE * 1 + 8, block(1));  // chain 0 names an application...
    put_header(block(1), hdr(ZKFLASH_MAGIC_APPL, 0, ZKFLASH_NONE, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    // This address lies below the managed blocks, so it must be dropped and not turned into a
    // block index.
    board::flash_model_poke32(block(0) + ZKFLASH_HEAD_RECORD_STRIDE * 2 + 8, 0x02000000u);  // ...chain 1 no managed block
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(h.data_block[4], block(9));
    EXPECT_EQ(peek_header(block(9)).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_DATA);
    EXPECT_EQ(h.data_block[0], ZKFLASH_NONE);
    EXPECT_EQ(h.data_block[1], ZKFLASH_NONE);
    EXPECT_EQ(peek_header(block(1)).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_APPL) << "the application is left alone";
    EXPECT_EQ(h.data_count, 1u);
}

TEST_F(ScanTest, CustomChainHeadIsRebuilt)
{
    set_revision(23);
    format_free();
    // The head at block 10 lost its header (erased); block 20 is sequence 1.
    put_header(block(10), zkflash_header{});
    // Only the header bytes are set to the erased value. A single block like this is still
    // accepted at revision 23, unlike flash that is erased throughout.
    std::memset(board::flash_model_bytes() + (block(10) - board::FLASH_BASE), 0xFF, ZKFLASH_HEADER_SIZE);
    // Block 20 holds all that is needed to rebuild the head: it is sequence 1 of 2 and its back
    // link names block 10. The head therefore gets sequence 0, count 2 and a forward link to block
    // 20.
    put_header(block(20), hdr(ZKFLASH_MAGIC_CUST, ZKFLASH_NONE, ZKFLASH_NONE, 1, 2, block(10), ZKFLASH_NONE));
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    const zkflash_header head = peek_header(block(10));
    EXPECT_EQ(head.w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_CUST);
    EXPECT_EQ(head.w[ZKFLASH_W_SEQ], 0u);
    EXPECT_EQ(head.w[ZKFLASH_W_COUNT], 2u);
    EXPECT_EQ(head.w[ZKFLASH_W_NEXT], block(20));
    EXPECT_EQ(head.w[ZKFLASH_W_PREV], ZKFLASH_NONE);
    EXPECT_EQ(h.cust_block, block(10)) << "recorded at once, so no second custom chain can be allocated";
    // A second scan over the repaired flash has to reach the same answer from the headers alone.
    zkflash_handle_get(&h);
    EXPECT_EQ(h.cust_block, block(10));
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 2u);
}

TEST_F(ScanTest, BadIndicesAndLinkLoopsAreCorruptNotFatal)
{
    set_revision(23);
    format_free();
    put_header(block(0), hdr(ZKFLASH_MAGIC_HEAD, 0, 0, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    // A loop: 2 -> 3 -> 2.
    put_header(block(2), hdr(ZKFLASH_MAGIC_DATA, 4, ZKFLASH_NONE, 0, ZKFLASH_BLOCKS, ZKFLASH_NONE, block(3)));
    put_header(block(3), hdr(ZKFLASH_MAGIC_DATA, 4, ZKFLASH_NONE, 1, ZKFLASH_BLOCKS, block(2), block(2)));
    // Slot 7 does not exist.
    put_header(block(4), hdr(ZKFLASH_MAGIC_APPL, 7, ZKFLASH_NONE, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    zkflash_init(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(h.appl_count, 0u);
    // Written whole (its valid mark) with a word no allocation writes:
    // damage, kept for whoever reads it and reported, never erased.
    EXPECT_EQ(peek_header(block(4)).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_APPL);
    const captured_msg *m = msg_capture::find(175);
    ASSERT_NE(m, nullptr);
    char text[96];
    std::snprintf(text, sizeof text, "zkflash_handle_get: flash block 4 at 0x%08X has a damaged header; kept as it is",
                  unsigned(block(4)));
    EXPECT_EQ(m->text, text);
    // Blocks 0, 2, 3 and 4 are held back. Giving the damaged block out again would destroy what is
    // left in it.
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 4u) << "not free either";
    EXPECT_EQ(h.data_block[4], block(2));
}

TEST_F(ScanTest, BlockStatusAndSwitchPosition)
{
    format_free();
    put_header(block(ZKFLASH_BLOCKS - 1), hdr(ZKFLASH_MAGIC_NVDA, 0, 0, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
    // Any address inside a block will do, here the last byte of the last block. The results are 1
    // for a block in use, 0 for a free one and 2 for an address outside the managed range, and the
    // next three checks sit right at those borders.
    EXPECT_EQ(zkflash_block_status_get(0x02F7FFFFu), 1u);
    EXPECT_EQ(zkflash_block_status_get(0x02F40000u - 1), 0u);
    EXPECT_EQ(zkflash_block_status_get(0x02F80000u), 2u);
    EXPECT_EQ(zkflash_block_status_get(0x021FFFFFu), 2u);
    EXPECT_EQ(zkflash_switch_position_get(), 0u);
    EXPECT_EQ(zkflash_appl_switch_position_get(), 0u);
    EXPECT_EQ(zkflash_para_switch_position_get(), 0u);
}

TEST_F(ScanTest, VersionEntry)
{
    zkflash_vcm_register();
    vcm_module_entry *e = vcm_module_find(VCM_ID_FLASH, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vcm_module_status_get(e), 1u);
    EXPECT_EQ(vcm_version_get(e).high, vcm_version_high_word(2, 3, 1, 15));
}

// The real allocation and release of a three-block chain, cut at every
// programmed halfword and during every erase, on old and new boards: the
// next start's scan leaves a valid layout in which no block is lost, and
// the chain is either whole or gone (a released chain's blocks all free).
struct cut_case {
    const char *what;
    uint32_t magic;
    bool release;
    // The cases use 13 and 23, one on each side of the limit between old and new boards.
    uint32_t revision;
};

class ScanPowerCut : public ScanTest, public ::testing::WithParamInterface<cut_case> {};

TEST_P(ScanPowerCut, LeavesAValidLayoutWithNoBlockLost)
{
    const cut_case c = GetParam();
    set_revision(c.revision);
    // Exactly the usable bytes of three blocks; one byte more would need a fourth.
    const uint32_t size = 3 * ZKFLASH_USABLE;
    // Rebuilds the same starting layout for a run. The scan comes after the headers are placed
    // because allocation works from the handle it fills, and a release case also needs its chain
    // to exist before the power can be cut.
    auto setup = [&] {
        board::flash_model_erase_all();
        format_free();
        // Block 0 taken, so the chain starts at block 1.
        put_header(block(0), hdr(ZKFLASH_MAGIC_NVDA, 0, 0, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE));
        zkflash_init(&h);
        if (c.release) {
            ASSERT_EQ(zkflash_chain_malloc(&h, size, c.magic, 0, 0), block(1));
        }
    };
    // Only this step is subject to the power cut, so the setup is always complete when it starts.
    auto op = [&] {
        if (c.release)
            zkflash_chain_free(&h, block(1));
        else
            zkflash_chain_malloc(&h, size, c.magic, 0, 0);
    };
    power_cut_everywhere(h, setup, op, [&] {
        expect_valid_layout(h);
        if (!c.release)
            return;  // an allocation may stop part way: valid and nothing lost is all it owes
        const zkflash_header first = peek_header(block(1));
        // The chain counts as whole if its first header still gives three blocks and the third
        // still has the same use. Blocks 0 to 3 are then taken. In any other state only block 0
        // may be: if the cut came after one block was released, the scan has to release the other
        // two as well.
        if (first.w[ZKFLASH_W_MAGIC] == c.magic && first.w[ZKFLASH_W_COUNT] == 3 &&
            peek_header(block(3)).w[ZKFLASH_W_MAGIC] == c.magic) {
            EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 4u) << "the chain whole";
        } else {
            EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 1u) << "the chain gone, every block free";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanPowerCut,
    ::testing::Values(cut_case{"allocate custom, new board", ZKFLASH_MAGIC_CUST, false, 23},
                      cut_case{"allocate custom, old board", ZKFLASH_MAGIC_CUST, false, 13},
                      cut_case{"allocate application, new board", ZKFLASH_MAGIC_APPL, false, 23},
                      cut_case{"allocate application, old board", ZKFLASH_MAGIC_APPL, false, 13},
                      cut_case{"release custom, new board", ZKFLASH_MAGIC_CUST, true, 23},
                      cut_case{"release custom, old board", ZKFLASH_MAGIC_CUST, true, 13},
                      cut_case{"release application, new board", ZKFLASH_MAGIC_APPL, true, 23},
                      cut_case{"release application, old board", ZKFLASH_MAGIC_APPL, true, 13}));

// A chip failure while the scan repairs a block: the driver's code in both
// error words, and the scan ends there.
TEST_F(ScanTest, ChipFailureDuringARepairEndsTheScanWithItsCode)
{
    set_revision(23);
    format_free();
    zkflash_header a = hdr(ZKFLASH_MAGIC_APPL, 2, ZKFLASH_NONE, 0, 1, ZKFLASH_NONE, ZKFLASH_NONE);
    // The missing mark makes the scan program block 5, which gives the failure a place to happen.
    a.w[ZKFLASH_W_MARK] = ZKFLASH_NONE;
    put_header(block(5), a);
    // All four lanes are set to fail, so the test does not depend on which lanes the mark falls
    // into.
    for (unsigned lane = 0; lane < 4; lane++)
        board::flash_model_fail_program(lane, 1);
    zkflash_init(&h);
    EXPECT_NE(error_state(), 0u);
    EXPECT_EQ(zk7310_cfg_section->__cfg_flash_error_state, error_state());
    EXPECT_EQ(h.block_addr[6], 0u) << "the scan ended at block 5";
}

}  // namespace

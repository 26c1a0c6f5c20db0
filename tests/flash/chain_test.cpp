/*
 * Checks how flash blocks are allocated, linked into chains, filled with application images and
 * released, on a model of the flash chips. The handle h mirrors the layout stored in the block
 * headers: allocation and release update both, and zkflash_init reads the handle back from flash,
 * which is how the tests imitate a restart. Errors are read through error_state and cleared with
 * zkflash_error_set(0) before a further step is judged. The later tests interrupt a release or an
 * allocation by power cuts and chip faults, restart, and compare the recorder records and chains
 * with what was set up.
 */
#include <initializer_list>
#include <cstring>
#include <vector>

#include "flash/zkflash_chain.h"
#include "flash_fixture.h"
#include "frame/heap.h"

namespace {

// Starts with a formatted flash and a handle that counts ZKFLASH_BLOCKS free blocks, so the tests
// can expect the first allocation at block(0).
class ChainTest : public FlashTest {
protected:
    zkflash_handle h{};

    void SetUp() override
    {
        FlashTest::SetUp();
        set_revision(23);
        // The blocks are marked free before zkflash_init reads them, because the handle takes its
        // free count from what it finds in flash.
        format_free();
        zkflash_init(&h);
        ASSERT_EQ(h.free_count, ZKFLASH_BLOCKS);
    }
    // The location decides where recorder data goes: with 1 the requested chain number is used,
    // with 2 the data lands in chain 4 whatever number was asked for. Tests that allocate data
    // chains by number set 1 first.
    static void set_location(uint32_t l) { zk7310_cfg_section->__cfg_sel_flag = l; }
    // A header block and two-block data chains with their records, each
    // with a variable table of one entry (its third word names the chain).
    void recorders(std::initializer_list<uint32_t> chains)
    {
        // The header block has to come first, since a data chain is refused with
        // ZKFLASH_ERR_NO_HEAD without one.
        zkflash_chain_malloc(&h, ZKFLASH_USABLE, ZKFLASH_MAGIC_HEAD, 0, 0);
        for (uint32_t ch : chains) {
            zkflash_chain_malloc(&h, 2 * ZKFLASH_USABLE, ZKFLASH_MAGIC_DATA, ch, 0);
            // Records start one stride into the header block, leaving its beginning to the block
            // header: chain 0 is at stride 1, chain 4 at stride 5.
            const uint32_t at = h.head_block + ZKFLASH_HEAD_RECORD_STRIDE * (ch + 1);
            // The second word is the absolute address of the variable table, so it has to change
            // whenever the header block moves. The third is the chain's first block, which the
            // allocation above has just put into the handle.
            const uint32_t rec[4] = {0x486C5263u, at + 0x80, h.data_block[ch], ch};
            zkflash_block_write32(at, 4, rec);
            const uint32_t entry[3] = {0, 1 | 1u << 8, 0x41000000u + ch};
            zkflash_block_write32(at + 0x80, 3, entry);
        }
    }
};

// ZKFLASH_USABLE bytes fit one block and a single byte more takes a second. The two blocks point
// at each other through their next and previous words.
TEST_F(ChainTest, SizeDecidesTheBlockCount)
{
    const uint32_t a = zkflash_chain_malloc(&h, ZKFLASH_USABLE, ZKFLASH_MAGIC_CUST, 0, 0);
    EXPECT_EQ(a, block(0));
    EXPECT_EQ(peek_header(a).w[ZKFLASH_W_COUNT], 1u);
    // Releasing the first chain makes block(0) available again, so the second chain can take
    // block(0) and block(1).
    zkflash_custom_free(&h);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
    const uint32_t b = zkflash_chain_malloc(&h, ZKFLASH_USABLE + 1, ZKFLASH_MAGIC_CUST, 0, 0);
    EXPECT_EQ(peek_header(b).w[ZKFLASH_W_COUNT], 2u);
    EXPECT_EQ(peek_header(b).w[ZKFLASH_W_NEXT], block(1));
    EXPECT_EQ(peek_header(block(1)).w[ZKFLASH_W_PREV], b);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 2u);
    EXPECT_EQ(zkflash_chain_malloc(&h, 0, ZKFLASH_MAGIC_NVDA, 0, 0), 0u) << "size 0";
}

TEST_F(ChainTest, NotEnoughFreeBlocksTakesNothing)
{
    // The program count is taken before the refused request and compared afterwards: the shortage
    // must be noticed before anything is written, or a half-built chain would remain.
    const uint64_t programs = board::flash_model_get_stats().programs;
    EXPECT_EQ(zkflash_chain_malloc(&h, (ZKFLASH_BLOCKS + 1) * ZKFLASH_USABLE, ZKFLASH_MAGIC_CUST, 0, 0), 0u);
    EXPECT_EQ(error_state(), ZKFLASH_ERR_NO_SPACE);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
    EXPECT_EQ(board::flash_model_get_stats().programs, programs);
}

// Allocation refusals: magic, first and second parameter, code.
struct refusal {
    uint32_t magic, p1, p2, error;
};

// Runs one refused request per case against the same two existing chains.
class ChainRefusal : public ChainTest, public ::testing::WithParamInterface<refusal> {};

TEST_P(ChainRefusal, ReportsItsCode)
{
    const refusal r = GetParam();
    set_location(1);
    // Application 1 and its parameter set 2 give the "taken" cases something to collide with.
    // Position 0 stays empty, so a parameter set for it fails for want of an application. The
    // application is allocated first because a parameter set needs one.
    ASSERT_NE(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_APPL, 1, 0), 0u);
    ASSERT_NE(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_PARA, 1, 2), 0u);
    EXPECT_EQ(zkflash_chain_malloc(&h, 8, r.magic, r.p1, r.p2), 0u);
    EXPECT_EQ(error_state(), r.error);
}

// Positions run from 0 to 3, so 4 is the first value refused, both as application and as parameter
// set. The data case fails because no header block has been allocated.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainRefusal,
    ::testing::Values(refusal{ZKFLASH_MAGIC_APPL, 4, 0, ZKFLASH_ERR_APPL_SWITCH},
                      refusal{ZKFLASH_MAGIC_APPL, 1, 0, ZKFLASH_ERR_APPL_TAKEN},
                      refusal{ZKFLASH_MAGIC_PARA, 4, 0, ZKFLASH_ERR_APPL_SWITCH},
                      refusal{ZKFLASH_MAGIC_PARA, 1, 4, ZKFLASH_ERR_PARA_SWITCH},
                      refusal{ZKFLASH_MAGIC_PARA, 0, 0, ZKFLASH_ERR_NO_APPL},
                      refusal{ZKFLASH_MAGIC_PARA, 1, 2, ZKFLASH_ERR_PARA_TAKEN},
                      refusal{ZKFLASH_MAGIC_DATA, 0, 0, ZKFLASH_ERR_NO_HEAD},
                      refusal{0x12345678u, 0, 0, ZKFLASH_ERR_UNKNOWN_USE}));

TEST_F(ChainTest, SingletonsAndDataChainsByLocation)
{
    const uint32_t head = zkflash_chain_malloc(&h, ZKFLASH_USABLE, ZKFLASH_MAGIC_HEAD, 0, 0);
    ASSERT_NE(head, 0u);
    // Asking for a second header is no error: it returns the existing block and takes nothing from
    // the free count.
    EXPECT_EQ(zkflash_chain_malloc(&h, ZKFLASH_USABLE, ZKFLASH_MAGIC_HEAD, 0, 0), head) << "the existing one";
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 1u);

    set_location(2);
    const uint32_t d = zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 1, 0);
    EXPECT_EQ(h.data_block[4], d);
    EXPECT_EQ(peek_header(d).w[ZKFLASH_W_P1], 4u) << "a RAM application records in chain 4";
    // Chain 0 is requested here, but location 2 redirects it to chain 4 as well, and that one is
    // already in use.
    EXPECT_EQ(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 0, 0), 0u);
    EXPECT_EQ(error_state(), ZKFLASH_ERR_RECORDER_EXISTS);

    set_location(1);
    EXPECT_NE(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 2, 0), 0u);
    EXPECT_EQ(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 2, 0), 0u);
    EXPECT_EQ(error_state(), ZKFLASH_ERR_RECORDER_EXISTS);
    EXPECT_EQ(zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 9, 0), 0u) << "no chain 9";
    // Chains 4 and 2 are the two that were made. The refused requests have not raised the count.
    EXPECT_EQ(h.data_count, 2u);
}

TEST_F(ChainTest, FreeingAnyBlockFreesTheWholeChain)
{
    const uint32_t a = zkflash_chain_malloc(&h, 3 * ZKFLASH_USABLE, ZKFLASH_MAGIC_APPL, 3, 0);
    ASSERT_EQ(a, block(0));
    EXPECT_EQ(h.appl_count, 1u);
    // The address points into the middle of the third block, so the release has to find that
    // block's start and follow the links back as well as forward.
    zkflash_chain_free(&h, block(2) + 0x1234);
    EXPECT_EQ(h.appl_count, 0u);
    EXPECT_EQ(h.slot[3].appl_block, ZKFLASH_NONE);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
    for (unsigned i = 0; i < 3; i++) {
        // A released block is not simply blank: its magic word reads as erased while its mark says
        // the header is valid.
        EXPECT_EQ(peek_header(block(i)).w[ZKFLASH_W_MAGIC], ZKFLASH_NONE);
        EXPECT_EQ(peek_header(block(i)).w[ZKFLASH_W_MARK], ZKFLASH_VALID);
    }
    zkflash_chain_free(&h, 0x02100000u);  // outside: nothing
    zkflash_chain_free(&h, block(7));     // free: nothing
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
}

TEST_F(ChainTest, ApplicationFreeTakesItsParameterSetsAlong)
{
    set_location(1);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_APPL, 0, 0);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_PARA, 0, 1);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_PARA, 0, 3);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_HEAD, 0, 0);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 0, 0);
    // One block each for the application, two parameter sets, the header and data chain 0.
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - 5u);
    // Data chain 0 belongs to application 0 and is the only one, so the header goes along with it.
    zkflash_application_free(&h, 0);
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS) << "application, parameter sets, its recorder data and the header";
    EXPECT_EQ(h.slot[0].para_count, 0u);
    EXPECT_EQ(h.head_block, ZKFLASH_NONE);
    // A second handle is built from flash alone and compared byte for byte with the one the
    // release updated, so a field changed in only one of the two places shows up.
    zkflash_handle again{};
    zkflash_handle_get(&again);
    EXPECT_EQ(std::memcmp(&again, &h, sizeof h), 0) << "flash and handle agree";
}

// Adds a RAM buffer that serves both as the source of a burn and as the target of a load. A test
// has to clear it in between, or the old contents would pass for loaded ones.
class ImageTest : public ChainTest {
protected:
    std::vector<uint8_t> image_bytes;
    uint8_t *ram = nullptr;

    void SetUp() override
    {
        ChainTest::SetUp();
        // The image lies at the start of the buffer and the slave firmware at offset 0x80000,
        // which leaves 0x10000 bytes for the firmware.
        ram = static_cast<uint8_t *>(board_malloc(0x90000));
        ASSERT_NE(ram, nullptr);
        zkflash_burn_source = board::addr(ram);
        zkflash_load_target = board::addr(ram);
    }
    void TearDown() override
    {
        // Source and target are global, so they are put back before the next test could burn from
        // or load into this test's buffer.
        zkflash_burn_source = zkflash_load_target = board::LOCAL_BASE;
        ChainTest::TearDown();
    }
    void fill(uint32_t n)
    {
        // Neighbouring bytes differ (7, 20, 33 and so on), so shifted or swapped bytes are
        // noticed.
        for (uint32_t i = 0; i < n; i++)
            ram[i] = uint8_t(i * 13 + 7);
    }
};

TEST_F(ImageTest, BurnRoundsTheLengthsAndLoadsBack)
{
    zk7310_cfg *c = zk7310_cfg_section;
    // The burn end is an offset whose whole word is still burned: 13 lies in the word at 12, so
    // bytes 0 to 15 are taken.
    c->__cfg_memptr_flash_burn_end = 13;
    fill(16);
    uint8_t *fw = ram + 0x80000;
    std::memcpy(fw, "firmwa", 6);
    c->__cfg_slvfw_start = board::addr(fw);
    c->__cfg_slvfw_size = 6;
    std::strcpy(c->__cfg_ppc_appl, "Aurelia_M3");
    zkflash_application_burn(&h, 1);
    ASSERT_EQ(error_state(), 0u);
    const uint32_t first = h.slot[1].appl_block;
    ASSERT_NE(first, ZKFLASH_NONE);
    // The words at 0x60 to 0x6C give the address and length of the image, then of the firmware.
    // The image starts 0x1F8 into the first block and the firmware follows directly behind its 16
    // bytes.
    EXPECT_EQ(board::flash_model_peek32(first + 0x60), first + 0x1F8);
    EXPECT_EQ(board::flash_model_peek32(first + 0x64), 16u) << "burn end 13: 16 bytes";
    EXPECT_EQ(board::flash_model_peek32(first + 0x6C), 8u) << "slave firmware 6: 8 bytes";
    EXPECT_EQ(board::flash_model_peek32(first + 0x68), first + 0x1F8 + 16);

    // The expected bytes are saved and then RAM, firmware and application name are overwritten, so
    // a match after the load can only come from flash.
    std::vector<uint8_t> want(ram, ram + 16);
    std::memset(ram, 0, 16);
    std::memset(fw, 0, 8);
    std::strcpy(c->__cfg_ppc_appl, "other");
    c->__cfg_hostmem_start = 0x03100000u;
    c->__cfg_hostmem_size = 0x00100000u;
    const uint32_t hm_start = c->__cfg_hostmem_start;
    EXPECT_EQ(zkflash_application_load(&h, 1), 0u);
    EXPECT_EQ(std::vector<uint8_t>(ram, ram + 16), want);
    EXPECT_STREQ(c->__cfg_ppc_appl, "Aurelia_M3");
    // The load restores the rounded length: the configuration said 6 before the burn and says 8
    // now. The locked host memory has the same size.
    EXPECT_EQ(c->__cfg_slvfw_size, 8u);
    EXPECT_EQ(c->__cfg_slv_boot_flag, 1u);
    EXPECT_EQ(c->__cfg_temp_locked_hostmem_size, 8u);
    EXPECT_EQ(c->__cfg_hostmem_addr, 0x030005A0u);
    (void)hm_start;
}

TEST_F(ImageTest, FirmwareAfterAnImageEndingAtABlockEndStartsInTheNextBlock)
{
    zk7310_cfg *c = zk7310_cfg_section;
    const uint32_t len = ZKFLASH_BLOCK_SIZE - 0x1F8;  // exactly to the end of the first block
    // The word at len - 4 is the last one burned, which makes the image exactly len bytes long and
    // leaves no room behind it in the first block.
    c->__cfg_memptr_flash_burn_end = len - 4;
    fill(len);
    c->__cfg_slvfw_start = board::addr(ram + 0x80000);
    c->__cfg_slvfw_size = 4;
    zkflash_application_burn(&h, 0);
    ASSERT_EQ(error_state(), 0u);
    const uint32_t first = h.slot[0].appl_block;
    // In a following block the contents start at 0x60, behind the block header, and not at 0x1F8
    // as in the first.
    EXPECT_EQ(board::flash_model_peek32(first + 0x68), block(1) + 0x60);
    // Flash halfwords hold the earlier byte in the upper half, so the image's last two bytes are
    // joined in that order.
    EXPECT_EQ(board::flash_model_peek16(first + ZKFLASH_BLOCK_SIZE - 2), uint16_t(ram[len - 2] << 8 | ram[len - 1]));
}

TEST_F(ImageTest, LoadingAnEmptyPositionChangesNothing)
{
    zk7310_cfg before;
    // The whole configuration is kept for comparison, since a load that finds no application must
    // return 1 before it touches a single field.
    std::memcpy(&before, zk7310_cfg_section, sizeof before);
    EXPECT_EQ(zkflash_application_load(&h, 2), 1u);
    EXPECT_EQ(std::memcmp(&before, zk7310_cfg_section, sizeof before), 0);
}

TEST_F(ImageTest, LoadWithoutFirmwareLeavesTheSlaveWords)
{
    zk7310_cfg *c = zk7310_cfg_section;
    c->__cfg_memptr_flash_burn_end = 0;
    c->__cfg_slvfw_size = 0;
    zkflash_application_burn(&h, 0);
    // These values are planted after the burn. A load that handled the slave part despite its
    // length of 0 would overwrite them, as the load with firmware does.
    c->__cfg_slv_boot_flag = 7;
    c->__cfg_hostmem_addr = 0x1234;
    EXPECT_EQ(zkflash_application_load(&h, 0), 0u);
    EXPECT_EQ(c->__cfg_slv_boot_flag, 7u);
    EXPECT_EQ(c->__cfg_hostmem_addr, 0x1234u);
}

TEST_F(ChainTest, NvdataClearKeepsTheHeader)
{
    const uint32_t nv = zkflash_chain_malloc(&h, 100, ZKFLASH_MAGIC_NVDA, 0, 0);
    // The word is put in through the model, behind the driver's back, to give the clear something
    // to remove. An erase takes the block header as well, so the header has to be back afterwards.
    board::flash_model_poke32(nv + 0x100, 0x11223344u);
    zkflash_nvdata_clear(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(board::flash_model_peek32(nv + 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(peek_header(nv).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_NVDA);
    EXPECT_EQ(peek_header(nv).w[ZKFLASH_W_MARK], ZKFLASH_VALID);
}

TEST_F(ChainTest, WordAccessAndCrc)
{
    const uint32_t words[3] = {0x61626300u, 0x01020304u, 0xA5A5A5A5u};
    // The first word goes into the last four bytes of block 5, the other two to the start of block
    // 6.
    EXPECT_EQ(zkflash_block_write32(block(5) + ZKFLASH_BLOCK_SIZE - 4, 3, words), 0) << "crosses into the next block";
    uint32_t back[3] = {};
    EXPECT_EQ(zkflash_block_read32(block(5) + ZKFLASH_BLOCK_SIZE - 4, 3, back), 0);
    EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);
    const uint32_t abc = 0x61626300u;
    EXPECT_EQ(zkflash_block_write32(block(6) + 0x100, 1, &abc), 0);
    // The length counts bytes, so 3 covers the letters and leaves out the zero that fills up the
    // word.
    EXPECT_EQ(zkflash_crc_generation(block(6) + 0x100, 3), 0x2C17398Cu) << "\"abc\"";
    EXPECT_EQ(zkflash_crc_swop_generation(block(6) + 0x100, 4), zkflash_crc_swop_generation(block(6) + 0x100, 4));
}

TEST_F(ChainTest, CompleteFreeClearsEverything)
{
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_CUST, 0, 0);
    board::flash_model_poke32(0x02000000u, 0);  // below the managed area
    // Programming can only turn ones into zeros, so a block with this word at zero cannot be
    // marked free by writing over it; it has to be erased first.
    board::flash_model_poke32(block(9) + 0x24, 0);  // a word 9 the release mark cannot go over
    zkflash_complete_free(&h);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(board::flash_model_peek32(0x02000000u), 0xFFFFFFFFu);
    // An empty handle read from flash shows that the blocks themselves say they are free, not just
    // the handle that did the work.
    zkflash_handle again{};
    zkflash_handle_get(&again);
    EXPECT_EQ(again.free_count, ZKFLASH_BLOCKS);
    EXPECT_EQ(error_state(), 0u);
}

}  // namespace

namespace {

TEST_F(ChainTest, RecorderFreeKeepsTheOtherRecords)
{
    set_location(1);
    const uint32_t head = zkflash_chain_malloc(&h, ZKFLASH_USABLE, ZKFLASH_MAGIC_HEAD, 0, 0);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 1, 0);
    zkflash_chain_malloc(&h, 8, ZKFLASH_MAGIC_DATA, 3, 0);
    // Records of chains 1 and 3, chain 3 with a table of two entries.
    for (uint32_t c : {1u, 3u}) {
        const uint32_t at = head + ZKFLASH_HEAD_RECORD_STRIDE * (c + 1);
        const uint32_t rec[4] = {0x486C5263u, at + 0x80, h.data_block[c], c};
        zkflash_block_write32(at, 4, rec);
    }
    const uint32_t e0[2] = {0, 0x11111111u}, e1[2] = {0, 0x22222222u};
    // Chain 3 has its record at stride 4. Its table entries lie 0x80 bytes apart, the first 0x80
    // behind the record and the second at 0x100.
    zkflash_block_write32(head + ZKFLASH_HEAD_RECORD_STRIDE * 4 + 0x80, 2, e0);
    zkflash_block_write32(head + ZKFLASH_HEAD_RECORD_STRIDE * 4 + 0x100, 2, e1);

    // The release needs heap memory to carry the other records over into a new header block. With
    // the allocation failing it has to give up while the old block is still whole, so that the
    // same call can be repeated below.
    heap_fail_nth_alloc(1);
    zkflash_flight_rec_free(&h, 1);
    EXPECT_EQ(error_state(), ZKFLASH_ERR_RECORDER_MEMORY) << "no working memory: nothing released";
    EXPECT_NE(h.data_block[1], ZKFLASH_NONE);
    zkflash_error_set(0);

    zkflash_flight_rec_free(&h, 1);
    EXPECT_EQ(error_state(), 0u);
    EXPECT_EQ(h.data_block[1], ZKFLASH_NONE);
    // The header block is rebuilt in a fresh block; the old one is free.
    const uint32_t now = h.head_block;
    // A single record cannot be erased on its own, so the remaining ones move to another block and
    // the handle must follow.
    EXPECT_NE(now, head);
    EXPECT_EQ(peek_header(head).w[ZKFLASH_W_MAGIC], ZKFLASH_NONE);
    EXPECT_EQ(board::flash_model_peek32(now + ZKFLASH_HEAD_RECORD_STRIDE * 2), 0xFFFFFFFFu) << "record 1 gone";
    EXPECT_EQ(board::flash_model_peek32(now + ZKFLASH_HEAD_RECORD_STRIDE * 4), 0x486C5263u) << "record 3 kept";
    // The table address is absolute. Copied unchanged, it would still point into the released
    // block.
    EXPECT_EQ(board::flash_model_peek32(now + ZKFLASH_HEAD_RECORD_STRIDE * 4 + 4), now + ZKFLASH_HEAD_RECORD_STRIDE * 4 + 0x80) << "its table moved along";
    EXPECT_EQ(board::flash_model_peek32(now + ZKFLASH_HEAD_RECORD_STRIDE * 4 + 0x104), 0x22222222u) << "with its table";
    EXPECT_EQ(peek_header(now).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_HEAD);

    // Chain 3 is the last one left, so no record needs the header block any more and the free
    // count returns to its full value.
    zkflash_flight_rec_free(&h, 3);
    EXPECT_EQ(h.head_block, ZKFLASH_NONE) << "the last chain takes the header along";
    EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS);
}

}  // namespace

namespace {

// A recorder release cut at every programmed halfword and during every
// erase: the next start finds a valid layout with no block lost, every
// other recorder's record and variable table as they were, and the
// released chain whole or gone (all its blocks taken or all free).
struct release_case {
    const char *what;
    std::vector<uint32_t> chains;  // data chains set up, the first one released
};

class RecorderReleasePowerCut : public ChainTest, public ::testing::WithParamInterface<release_case> {};

TEST_P(RecorderReleasePowerCut, KeepsTheOtherRecordersWhole)
{
    const release_case c = GetParam();
    set_location(1);
    const uint32_t j = c.chains[0];
    // Looks up the header block at the time of the call, because a release moves it and a restart
    // may find it elsewhere.
    auto record_at = [&](uint32_t chain) { return h.head_block + ZKFLASH_HEAD_RECORD_STRIDE * (chain + 1); };
    // Starts from erased flash so that a cut is not judged on the remains of an earlier one.
    auto setup = [&] {
        board::flash_model_erase_all();
        format_free();
        zkflash_init(&h);
        zkflash_chain_malloc(&h, ZKFLASH_USABLE, ZKFLASH_MAGIC_HEAD, 0, 0);
        for (uint32_t ch : c.chains) {
            zkflash_chain_malloc(&h, 2 * ZKFLASH_USABLE, ZKFLASH_MAGIC_DATA, ch, 0);
            const uint32_t at = record_at(ch);
            const uint32_t rec[4] = {0x486C5263u, at + 0x80, h.data_block[ch], ch};
            zkflash_block_write32(at, 4, rec);
            for (uint32_t e = 0; e < 3; e++) {
                // The third word differs by chain and entry: entry 2 of chain 3 holds 0x41000032.
                // A record with another chain's table, or entries in the wrong order, would be
                // noticed.
                const uint32_t entry[3] = {0, (e + 1) | 1u << 8, 0x41000000u + ch * 16 + e};
                zkflash_block_write32(at + 0x80 + 128 * e, 3, entry);
            }
        }
    };
    unsigned cuts = 0, gone = 0;
    power_cut_everywhere(h, setup, [&] { zkflash_flight_rec_free(&h, j); }, [&] {
        cuts++;
        expect_valid_layout(h);
        for (uint32_t ch : c.chains) {
            if (ch == j)
                continue;
            SCOPED_TRACE("recorder " + std::to_string(ch));
            ASSERT_NE(h.head_block, ZKFLASH_NONE);
            const uint32_t at = record_at(ch);
            ASSERT_EQ(board::flash_model_peek32(at), 0x486C5263u);
            EXPECT_EQ(board::flash_model_peek32(at + 4), at + 0x80) << "its table where the record says";
            EXPECT_EQ(board::flash_model_peek32(at + 8), h.data_block[ch]);
            for (uint32_t e = 0; e < 3; e++)
                EXPECT_EQ(board::flash_model_peek32(at + 0x80 + 128 * e + 8), 0x41000000u + ch * 16 + e);
            // The place behind the third entry must still be blank, so the copy has added nothing
            // to the table.
            EXPECT_EQ(board::flash_model_peek32(at + 0x80 + 128 * 3), 0xFFFFFFFFu);
            ASSERT_NE(h.data_block[ch], ZKFLASH_NONE);
            EXPECT_EQ(peek_header(h.data_block[ch]).w[ZKFLASH_W_COUNT], 2u);
        }
        // Two blocks for each remaining chain and one for the header: releasing 1 out of {1, 3, 4}
        // leaves 2 * 2 + 1 = 5 blocks in use. With {4} alone nothing remains, not even the header.
        const uint32_t others = 2 * uint32_t(c.chains.size() - 1) + (c.chains.size() > 1 ? 1 : 0);
        if (h.data_block[j] == ZKFLASH_NONE) {
            gone++;
            EXPECT_EQ(h.free_count, ZKFLASH_BLOCKS - others) << "the chain gone, every block free";
        } else {
            const zkflash_header first = peek_header(h.data_block[j]);
            ASSERT_EQ(first.w[ZKFLASH_W_COUNT], 2u) << "the chain whole";
            // The link is checked before it is followed, as it may be damaged after a cut.
            ASSERT_TRUE(zkflash_is_block_start(first.w[ZKFLASH_W_NEXT]));
            EXPECT_EQ(peek_header(first.w[ZKFLASH_W_NEXT]).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_DATA);
        }
    });
    // Without a cut that finds the chain gone, the test would have seen only untouched chains and
    // proved little about the release.
    EXPECT_GT(gone, 0u);
    std::printf("[ cuts ] recorder release, %s: %u cuts, %u with the chain gone\n", c.what, cuts, gone);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecorderReleasePowerCut,
                         ::testing::Values(release_case{"one of three", {1, 3, 4}},
                                           release_case{"the last one", {4}}));

}  // namespace

namespace {

// A recorder release whose chip operation fails: it stops with the chip's
// code, and the next start finds the other recorders whole and the
// released chain whole or gone.
struct release_failure_case {
    const char *what;
    // A plain function pointer is enough because the lambdas below capture nothing. It is called
    // after the setup, so the fault strikes the release.
    void (*fault)();
};

class RecorderReleaseFailure : public ChainTest, public ::testing::WithParamInterface<release_failure_case> {};

TEST_P(RecorderReleaseFailure, KeepsTheOtherRecordersWhole)
{
    const release_failure_case c = GetParam();
    SCOPED_TRACE(c.what);
    set_location(1);
    recorders({1u, 4u});
    c.fault();
    zkflash_flight_rec_free(&h, 1);
    EXPECT_NE(error_state(), 0u);
    // The lane has to respond again before the restart below reads the flash and possibly repairs
    // it. In the other two cases no lane is stuck and the call changes nothing.
    board::flash_model_set_stuck(3, false);
    board::flash_model_power_restore();
    zkflash_error_set(0);
    zkflash_init(&h);
    expect_valid_layout(h);
    // Chain 4 has its record at stride 5. Offset 0x88 is the third word of its first table entry,
    // where recorders() wrote 0x41000000 + 4.
    const uint32_t at = h.head_block + ZKFLASH_HEAD_RECORD_STRIDE * 5;
    ASSERT_EQ(board::flash_model_peek32(at), 0x486C5263u);
    EXPECT_EQ(board::flash_model_peek32(at + 4), at + 0x80);
    EXPECT_EQ(board::flash_model_peek32(at + 0x88), 0x41000004u);
    ASSERT_NE(h.data_block[4], ZKFLASH_NONE);
    // The released chain may be gone or still there, but if it is there its second block must
    // still be a data block.
    if (h.data_block[1] != ZKFLASH_NONE) {
        EXPECT_EQ(peek_header(peek_header(h.data_block[1]).w[ZKFLASH_W_NEXT]).w[ZKFLASH_W_MAGIC], ZKFLASH_MAGIC_DATA);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderReleaseFailure,
    ::testing::Values(release_failure_case{"a lane's program fails", [] { board::flash_model_fail_program(2, 1); }},
                      release_failure_case{"an erase fails", [] { board::flash_model_fail_erase(0, 1); }},
                      release_failure_case{"a lane never gets ready", [] { board::flash_model_set_stuck(3, true); }}));

}  // namespace

namespace {

// A recorder release or an allocation whose n-th program or erase of a lane
// fails, for every n: the operation stops, and the next start finds a valid
// layout with no block lost, the other recorder whole, and the released or
// allocated chain whole or gone.
class ChainFailureEverywhere : public ChainTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChainFailureEverywhere, LeavesAValidLayout)
{
    const bool release = GetParam();
    set_location(1);
    unsigned failed = 0;
    // Lanes 0 and 2 are tried with 12 program positions and 4 erase positions each, 2 * 12 + 2 * 4
    // = 32 rounds. A round builds its own flash contents first.
    for (const bool erase : {false, true})
        for (unsigned lane = 0; lane < 4; lane += 2)
            for (unsigned after = 0; after < (erase ? 4u : 12u); after++) {
                SCOPED_TRACE(std::string(erase ? "erase" : "program") + " of lane " + std::to_string(lane) +
                             " after " + std::to_string(after));
                board::flash_model_erase_all();
                format_free();
                zkflash_init(&h);
                if (release)
                    recorders({1u, 4u});
                else
                    recorders({1u});
                // The fault is armed after the setup, so that "after" counts operations of the
                // release or allocation alone.
                if (erase)
                    board::flash_model_fail_erase(lane, 1, after);
                else
                    board::flash_model_fail_program(lane, 1, after);
                if (release)
                    zkflash_flight_rec_free(&h, 1);
                else
                    zkflash_chain_malloc(&h, 3 * ZKFLASH_USABLE, ZKFLASH_MAGIC_DATA, 4, 0);
                // Counted but not demanded, since an operation may end before it reaches the
                // position of the fault.
                failed += error_state() != 0;
                // A fault that never struck is still armed and would otherwise hit the restart or
                // the next round's setup, so both kinds are switched off.
                board::flash_model_fail_program(lane, 0);
                board::flash_model_fail_erase(lane, 0);
                board::flash_model_power_restore();
                zkflash_error_set(0);
                // The handle is emptied so that the restart can rely on nothing but the flash.
                h = zkflash_handle{};
                zkflash_init(&h);
                expect_valid_layout(h);
                // A fatal failure inside the helper only leaves the helper, so it is asked for
                // here before the layout is used.
                if (HasFatalFailure())
                    return;
                const uint32_t keep = release ? 4u : 1u, moved = release ? 1u : 4u;
                const uint32_t at = h.head_block + ZKFLASH_HEAD_RECORD_STRIDE * (keep + 1);
                ASSERT_EQ(board::flash_model_peek32(at), 0x486C5263u);
                EXPECT_EQ(board::flash_model_peek32(at + 4), at + 0x80);
                EXPECT_EQ(board::flash_model_peek32(at + 0x88), 0x41000000u + keep);
                ASSERT_NE(h.data_block[keep], ZKFLASH_NONE);
                if (h.data_block[moved] != ZKFLASH_NONE) {
                    // The released chain was set up with two blocks, while the allocation asks for
                    // three. A different count would mean a chain left in part.
                    EXPECT_EQ(peek_header(h.data_block[moved]).w[ZKFLASH_W_COUNT], release ? 2u : 3u);
                }
            }
    std::printf("[ failures ] %s: %u failed programs and erases\n", release ? "recorder release" : "allocation",
                failed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainFailureEverywhere, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "release" : "allocation");
                         });

}  // namespace

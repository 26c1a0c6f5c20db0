/*
 * Tests access to the memory, I/O, ID and interrupt spaces of an IP TP1 module. Calls go through
 * the module address addr, and the tests then look at the module state mod: its cycle counter,
 * control register, page and stored words. Carrier faults are injected through fields of mod and
 * come back as return codes. Misuse of init or reset ends the image instead, which the last test
 * catches together with the message text.
 */
#include <cstring>

#include "canfd_fixture.h"

namespace {

class IpTp1Test : public CanFdTest {};

struct range_case {
    const char *what;
    int (*access)(uint32_t module, uint32_t offset);
    uint32_t offset;
    int expected;
};

// These wrappers give calls with different value types one signature, so a single table can hold
// them all. The values read are thrown away, as only the return code and the cycle count matter.
int mem_word(uint32_t m, uint32_t o) { return ip_tp1_mem_write(m, o, 0x1234); }
int mem_byte(uint32_t m, uint32_t o) { return ip_tp1_mem_write_byte(m, o, 0x12); }
int io_word(uint32_t m, uint32_t o) { return ip_tp1_io_write(m, o, 0x1234); }
int io_byte(uint32_t m, uint32_t o) { return ip_tp1_io_write_byte(m, o, 0x12); }
int id_word(uint32_t m, uint32_t o) { uint16_t v; return ip_tp1_id_read(m, o, &v); }
int id_byte(uint32_t m, uint32_t o) { uint8_t v; return ip_tp1_id_read_byte(m, o, &v); }
int int_word(uint32_t m, uint32_t o) { uint16_t v; return ip_tp1_int_read(m, o, &v); }
int int_byte(uint32_t m, uint32_t o) { uint8_t v; return ip_tp1_int_read_byte(m, o, &v); }

TEST_F(IpTp1Test, OffsetsAreCheckedAgainstEachSpace)
{
    // The spaces are 8 MB, 128, 64 and 4 bytes long. A word needs two bytes inside the space, so
    // its last offset is the size minus 2, while a byte may still use the size minus 1.
    const range_case cases[] = {
        {"mem word top", mem_word, 0x7FFFFE, 0}, {"mem word past", mem_word, 0x7FFFFF, 1},
        {"mem byte top", mem_byte, 0x7FFFFF, 0}, {"mem byte past", mem_byte, 0x800000, 1},
        {"io word 126", io_word, 126, 0},        {"io word 127", io_word, 127, 1},
        {"io byte 127", io_byte, 127, 0},        {"io byte 128", io_byte, 128, 1},
        {"id word 62", id_word, 62, 0},          {"id word 63", id_word, 63, 1},
        {"id byte 63", id_byte, 63, 0},          {"int word 2", int_word, 2, 0},
        {"int word 3", int_word, 3, 1},          {"int byte 3", int_byte, 3, 0},
    };
    for (const range_case &c : cases) {
        const uint64_t before = mod->cycles;
        EXPECT_EQ(c.access(addr, c.offset), c.expected) << c.what;
        EXPECT_EQ(mod->cycles - before, c.expected == 0 ? 1u : 0u) << c.what << ": a refused access runs no cycle";
    }
}

TEST_F(IpTp1Test, ByteLanesPickTheHalfOfTheWord)
{
    ASSERT_EQ(ip_tp1_io_write(addr, 10, 0xA1B2), 0);
    // Byte offset 11 belongs to word 11 / 2 = 5 and replaces its low half, turning 0xA1B2 into
    // 0xA133. The two lane bits in the mask 0x60 show which half the last access used.
    EXPECT_EQ(ip_tp1_io_write_byte(addr, 11, 0x33), 0);  // odd: bits 0-7
    EXPECT_EQ(mod->csr & 0x60, 0x40);
    EXPECT_EQ(mod->io_space[5], 0xA133);
    EXPECT_EQ(ip_tp1_io_write_byte(addr, 10, 0x44), 0);  // even: bits 8-15
    EXPECT_EQ(mod->csr & 0x60, 0x20);
    EXPECT_EQ(mod->io_space[5], 0x4433);
    uint8_t b = 0;
    EXPECT_EQ(ip_tp1_io_read_byte(addr, 11, &b), 0);
    EXPECT_EQ(b, 0x33);
    uint16_t w = 0;
    EXPECT_EQ(ip_tp1_io_read(addr, 10, &w), 0);
    EXPECT_EQ(w, 0x4433);
    EXPECT_EQ(mod->csr & 0x60, 0) << "word accesses clear both lanes";
}

TEST_F(IpTp1Test, BlockAtAnOddAddressMovesAByteTwoWordsAndAByte)
{
    const uint8_t out[6] = {1, 2, 3, 4, 5, 6};
    const uint64_t before = mod->cycles;
    // The six bytes go out as a byte at 0x20001, words at 0x20002 and 0x20004 and a byte at
    // 0x20006, hence four cycles. The read back starts one byte earlier and ends one later to show
    // that the neighbours kept their 0.
    ASSERT_EQ(ip_tp1_mem_block_write(addr, 0x20001, 6, out), 0);
    EXPECT_EQ(mod->cycles - before, 4u);
    uint8_t in[8] = {};
    ASSERT_EQ(ip_tp1_mem_block_read(addr, 0x20000, 8, in), 0);
    const uint8_t expect[8] = {0, 1, 2, 3, 4, 5, 6, 0};
    EXPECT_EQ(std::memcmp(in, expect, 8), 0);
}

TEST_F(IpTp1Test, BlockCrossingAPageIsSplitAtTheBoundary)
{
    // Multiplying by 7 makes all 64 bytes different even after the cut to 8 bits, so a misplaced
    // chunk shows up.
    uint8_t out[0x40];
    for (unsigned i = 0; i < sizeof out; ++i)
        out[i] = static_cast<uint8_t>(i * 7);
    uint32_t chunk = 0x40;
    // chunk goes in as the length wanted and comes back as the length moved. From 0x1FFF0 only 16
    // bytes fit before 0x20000, so the caller has to continue with the other 48 itself.
    ASSERT_EQ(ip_tp1_mem_write_block_help(addr, 0x1FFF0, &chunk, out), 0);
    EXPECT_EQ(chunk, 16u);
    chunk = 0x30;
    ASSERT_EQ(ip_tp1_mem_write_block_help(addr, 0x20000, &chunk, out + 16), 0);
    EXPECT_EQ(chunk, 48u);
    EXPECT_EQ(mod->page, 2);
    uint8_t in[0x40] = {};
    ASSERT_EQ(ip_tp1_mem_block_read(addr, 0x1FFF0, sizeof in, in), 0);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    EXPECT_EQ(ip_tp1_mem_block_write(addr, 0x7FFFF0, 0x11, out), 1) << "past the 8 MB space";
}

TEST_F(IpTp1Test, CarrierErrorsAndASilentCarrierAreResults)
{
    uint16_t v = 0;
    mod->carrier_error = 3;
    // One cycle fails and the next succeeds, so the error must not stick to later accesses.
    mod->carrier_error_cycles = 1;
    EXPECT_EQ(ip_tp1_mem_read(addr, 0x100, &v), 3);
    EXPECT_EQ(ip_tp1_mem_read(addr, 0x100, &v), 0);
    mod->carrier_error = 2;
    mod->carrier_error_cycles = 1;
    EXPECT_EQ(ip_tp1_id_read(addr, 0, &v), 2);
    mod->carrier_dead = true;
    EXPECT_EQ(ip_tp1_io_write(addr, 0, 1), 2) << "no done bit is an access error, not a hang";
    // a block stops at the failing word
    mod->carrier_dead = false;
    mod->carrier_error = 3;
    mod->carrier_error_cycles = -1;
    uint8_t bytes[8] = {};
    EXPECT_EQ(ip_tp1_mem_block_write(addr, 0x30000, 8, bytes), 3);
}

TEST_F(IpTp1Test, InitChecksTheSlotOnceAndEndsTheImageOnErrors)
{
    EXPECT_BOARD_EXIT(ip_tp1_init(5, 0), 1);
    ASSERT_NE(msg_captured(5, 752), nullptr);
    EXPECT_EQ(msg_captured(5, 752)->text, "IP TP1 init: IP TP1 module number 6 is not available in this Corvida variant.");
    // Slots lie 0x200000 apart, and addr itself is slot 0.
    EXPECT_BOARD_EXIT(ip_tp1_init(addr + 0x200000, 0), 1);  // slot 1 is empty
    EXPECT_EQ(msg_captured(5, 750)->text, "IP TP1 init: No IP TP1 at module position 1.");
    EXPECT_BOARD_EXIT(ip_tp1_reset(addr + 0x200000), 1);
    EXPECT_NE(msg_captured(5, 754), nullptr);

    ip_tp1_init(addr, 1);
    EXPECT_EQ(mod->csr & 1, 1);
    ip_tp1_init(addr, 2);  // the slot is initialised: no illegal-mode error
    EXPECT_EQ(msg_captured(5, 751), nullptr);
    // Forgetting the slot makes init check its arguments again, so mode 2, ignored a moment ago,
    // now ends the image.
    ip_tp1_forget();
    EXPECT_BOARD_EXIT(ip_tp1_init(addr, 2), 1);
    EXPECT_EQ(msg_captured(5, 751)->text, "IP TP1_M1 init: illegal mode specified");

    ip_tp1_start(addr);
    EXPECT_TRUE(mod->csr & 0x10);
    ip_tp1_reset(addr);
    EXPECT_FALSE(mod->csr & 0x10);
}

}  // namespace

/*
 * Checks how the driver picks one of two ways to reach a CAN FD module and how each behaves.
 * ZkCanFd7310_initBoard returns 1 for the IP path and 2 for the communication interface, and the
 * tests compare the outcome with the registers of the simulated module. Bus errors are injected by
 * setting an error code and the number of cycles it lasts; single accesses then end the image,
 * while block transfers return a status.
 */
#include "canfd_fixture.h"

namespace {

class CanFdAccessTest : public CanFdTest {};

TEST_F(CanFdAccessTest, VariantWordChoosesThePathOnce)
{
    use_variant(1);
    EXPECT_EQ(ZkCanFd7310_initBoard(addr), 1);
    EXPECT_EQ(mod->csr & 0x0211, 0x0011) << "run and clock mode 1, no communication interface";
    // Clearing the bit by hand makes a repeated setup visible: had the second call written the
    // register again, 0x10 would be back.
    mod->csr &= ~0x10;
    EXPECT_EQ(ZkCanFd7310_initBoard(addr), 1);
    EXPECT_EQ(mod->csr & 0x10, 0) << "a chosen slot is not touched again";

    for (uint16_t variant : {2, 3}) {
        // This resets the board and forgets the chosen path, so each pass chooses anew; addr and
        // mod are looked up again as well.
        use_variant(variant);
        EXPECT_EQ(ZkCanFd7310_initBoard(addr), variant < 3 ? 1 : 2) << variant;
        EXPECT_EQ(g_ZkCanFd7310_BoardInitTable[0], variant < 3 ? 1 : 2);
        EXPECT_EQ(mod->csr & 0x0210, variant < 3 ? 0x0010 : 0x0210) << variant;
    }
}

TEST_F(CanFdAccessTest, BothPathsReachTheSameRegisters)
{
    for (uint16_t variant : {2, 3}) {
        use_variant(variant);
        const ZkCanFd7310RwFunc &f = ZkCanFd7310_initBoard(addr) == 1 ? g_ZkCanFd7310_IpFuncs : g_ZkCanFd7310_ComFuncs;
        f.write32(addr, 0, 0x1900, 0x87654321u);
        EXPECT_EQ(board::canfd_module_peek(mod, 0x1900), 0x4321) << variant;
        EXPECT_EQ(board::canfd_module_peek(mod, 0x1902), 0x8765) << variant;
        board::canfd_module_poke(mod, 0x2908, 0x1234);
        board::canfd_module_poke(mod, 0x290A, 0x5678);
        uint32_t v32 = 0;
        f.read32(addr, 0, 0x2908, &v32);
        EXPECT_EQ(v32, 0x56781234u) << "low half at the offset, high half at offset + 2";
        uint16_t v16 = 0;
        f.write16(addr, 0, 0x1000, 0x0002);
        f.read16(addr, 0, 0x1000, &v16);
        EXPECT_EQ(v16, 2);
        f.idRead16(addr, 0, 10, &v16);
        EXPECT_EQ(v16, 8615) << variant;
    }
}

TEST_F(CanFdAccessTest, AnIpErrorEndsTheImage)
{
    ZkCanFd7310_initBoard(addr);
    uint16_t v = 0;
    mod->carrier_error = 2;
    mod->carrier_error_cycles = 1;
    EXPECT_BOARD_EXIT(ZkCanFd7310_IpRead16(addr, 0, 0x100, &v), 1);
    ASSERT_NE(msg_captured(16, 105), nullptr);
    EXPECT_EQ(msg_captured(16, 105)->text, "ZkCanFd7310_IpRead16: IP access error on module 0");

    // msg_captured returns the first match, so without this the previous error's text would be
    // compared.
    msgs_clear();
    mod->carrier_dead = true;  // a carrier that stops answering is an IP error too
    EXPECT_BOARD_EXIT(ZkCanFd7310_IpWrite32(addr, 0, 0x110, 1), 1);
    EXPECT_EQ(msg_captured(16, 105)->text, "ZkCanFd7310_IpWrite32: IP access error on module 0");

    msgs_clear();
    mod->carrier_dead = false;
    mod->carrier_error = 3;
    mod->carrier_error_cycles = 1;
    EXPECT_BOARD_EXIT(ZkCanFd7310_IpIdRead16(addr, 0, 0, &v), 1);
    EXPECT_EQ(msg_captured(16, 105)->text,
              "ZkCanFd7310_IpIdRead16: IP access error on module slot 1. No module inserted?");
}

TEST_F(CanFdAccessTest, IpBlockStatusIsTheLastWords)
{
    uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(zkcanfd7310_ip_mem_block_write(addr, 0x1030, 1, bytes), 0);
    mod->carrier_error = 2;
    mod->carrier_error_cycles = 1;  // the first word fails, the last does not
    EXPECT_EQ(zkcanfd7310_ip_mem_block_write(addr, 0x1030, 6, bytes), 0);
    // The block write puts the first byte of each pair in the high half: 5 and 6 become 0x0506.
    EXPECT_EQ(board::canfd_module_peek(mod, 0x1034), 0x0506);
    mod->carrier_error_cycles = 1;
    // Two bytes make one word, so the failing word is also the last and its error code 2 comes
    // back.
    EXPECT_EQ(zkcanfd7310_ip_mem_block_write(addr, 0x1030, 2, bytes), 2);
    uint8_t in[5] = {};
    // This read stores the low half first: 0x0304 at 0x1032 gives 4, 3, and 0x0506 after it gives
    // 6.
    EXPECT_EQ(zkcanfd7310_ip_mem_block_read_sw(addr, 0x1032, 3, in), 0);
    EXPECT_EQ(in[0], 4);
    EXPECT_EQ(in[1], 3);
    EXPECT_EQ(in[2], 6) << "an odd length stores its last byte alone";
    EXPECT_EQ(in[3], 0);
}

TEST_F(CanFdAccessTest, EmptyFunctionsSayWhereTheyAre)
{
    ZkCanFd7310_ComReadBlock32(addr, 0, 0, 1, nullptr);
    ASSERT_NE(msg_captured(0, 0), nullptr);
    // The number 835 is part of the expected text, so the message must keep it even if the
    // function moves.
    EXPECT_EQ(msg_captured(0, 0)->text, "ZkCanFd7310_ComReadBlock32 - empty function at line 835. Will be implemented on request");
}

}  // namespace

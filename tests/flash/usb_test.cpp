/*
 * Checks the fixed-size FIFO on its own and then the USB recorder that sends its records through
 * one. The recorder tests play the host: a write puts 8-byte elements into the FIFO in shared
 * memory, and drain makes the interface model take them out and returns their words. Board version
 * and revision are set before zkflrec_usb_initialize, which has to succeed before variables are
 * added or records are stored. Later tests lead the recorder through shutdown by moving board time
 * and calling its background function.
 */
#include <cstring>
#include <string>
#include <vector>

#include "flash/zk_fixedsize_fifo.h"
#include "flash/zkflrec_usb.h"
#include "flash_fixture.h"
#include "frame/sysctl.h"
#include "platform/hif_model.h"
#include "platform/sysctl_model.h"

namespace {

class FifoTest : public BoardTest {
protected:
    // Room for the 16-byte FIFO header and five slots of 8 bytes. The header is accessed as 32-bit
    // words, hence the alignment.
    alignas(4) uint8_t mem[16 + 5 * 8] = {};
};

TEST_F(FifoTest, CapacityFromTheBlockSize)
{
    // The size covers header and slots together: 24 bytes leave room for one slot, and 23 leave
    // none, so the call is refused.
    EXPECT_EQ(zk_fixedsize_fifo_init(8 + 16, mem, 8), mem);
    EXPECT_EQ(zk_fixedsize_fifo_size(mem), 1u);
    EXPECT_EQ(zk_fixedsize_fifo_init(8 + 15, mem, 8), nullptr);
    EXPECT_EQ(zk_fixedsize_fifo_init(sizeof mem, nullptr, 8), nullptr);
}

TEST_F(FifoTest, WritesWhatFitsAndReadsInOrderAcrossTheEnd)
{
    void *f = zk_fixedsize_fifo_init(sizeof mem, mem, 8);
    uint64_t in[5] = {1, 2, 3, 4, 5}, out[5] = {};
    EXPECT_EQ(zk_fixedsize_fifo_read(f, 1, out), 0u) << "empty";
    // Two elements in and out move both positions to slot 2. The next five then fill slots 2, 3,
    // 4, 0 and 1, so only three can be read in one piece, and a read of all five has to copy 3 and
    // then 2.
    EXPECT_EQ(zk_fixedsize_fifo_write(f, 2, in), 2u);
    EXPECT_EQ(zk_fixedsize_fifo_read(f, 2, out), 2u);
    EXPECT_EQ(zk_fixedsize_fifo_write(f, 5, in), 5u);
    EXPECT_EQ(zk_fixedsize_fifo_write(f, 5, in), 0u) << "full";
    uint32_t n = 0;
    ASSERT_NE(zk_fixedsize_fifo_get_readptr(f, 10, &n), nullptr);
    EXPECT_EQ(n, 3u) << "readable before the end of the slots";
    EXPECT_EQ(zk_fixedsize_fifo_read(f, 5, out), 5u);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0) << "two copies, in order";
    EXPECT_EQ(zk_fixedsize_fifo_available(f), 0u);
    EXPECT_EQ(zk_fixedsize_fifo_free(f), 5u);
}

TEST_F(FifoTest, OldestInTheLastSlotReadsOneAtATime)
{
    void *f = zk_fixedsize_fifo_init(sizeof mem, mem, 8);
    uint64_t in[5] = {}, out[5];
    zk_fixedsize_fifo_write(f, 4, in);
    zk_fixedsize_fifo_read(f, 4, out);
    // These three go to slots 4, 0 and 1, so only one can be read before the end. With that one
    // gone, two are held, and slots 2 to 4 are free in a single piece.
    zk_fixedsize_fifo_write(f, 3, in);
    uint32_t n = 0;
    zk_fixedsize_fifo_get_readptr(f, 5, &n);
    EXPECT_EQ(n, 1u);
    zk_fixedsize_fifo_proceed_readptr(f, 1);
    EXPECT_EQ(zk_fixedsize_fifo_available(f), 2u);
    zk_fixedsize_fifo_get_writeptr(f, 5, &n);
    EXPECT_EQ(n, 3u);
}

TEST_F(FifoTest, BrokenHeadersAndCountsPastTheWrap)
{
    void *f = zk_fixedsize_fifo_init(sizeof mem, mem, 8);
    // The header starts with the running count of elements written, followed by the count read.
    // Their difference is the fill, and more than five cannot be true, so each access refuses and
    // does not touch the slots.
    store_be32(mem, 9);  // 9 written, 0 read: more than it holds
    uint64_t x = 0;
    uint32_t n = 0;
    EXPECT_EQ(zk_fixedsize_fifo_write(f, 1, &x), 0u);
    EXPECT_EQ(zk_fixedsize_fifo_read(f, 1, &x), 0u);
    EXPECT_EQ(zk_fixedsize_fifo_get_readptr(f, 1, &n), nullptr);
    EXPECT_EQ(zk_fixedsize_fifo_get_writeptr(f, 1, &n), nullptr);
    EXPECT_EQ(zk_fixedsize_fifo_is_initialized(sizeof mem, mem, 8), 0u);
    // The write count wrapped past 2^32, the read count not yet: two held.
    store_be32(mem, 1);
    // The subtraction is modulo 2^32: 1 - 0xFFFFFFFF gives 2, which is a valid fill.
    store_be32(mem + 4, 0xFFFFFFFFu);
    EXPECT_EQ(zk_fixedsize_fifo_is_initialized(sizeof mem, mem, 8), 1u);
    EXPECT_EQ(zk_fixedsize_fifo_available(f), 2u);
    EXPECT_EQ(zk_fixedsize_fifo_is_initialized(sizeof mem, mem, 4), 0u);
}

class UsbTest : public FlashTest {
protected:
    void SetUp() override
    {
        FlashTest::SetUp();
        // Interface version 4.1 offers the shutdown handshake, and remote-in starts switched on so
        // that no shutdown begins by itself. The recorder's own state outlives a test and is
        // dropped last.
        board::hif_model_install(4, 1);
        board::sysctl_model_install();
        board::sysctl_model_set_remote_in(true);
        zkflrec_usb_forget();
    }
    void TearDown() override
    {
        board::hif_model_remove();
        FlashTest::TearDown();
    }
    // Stands in for the host. It returns what was waiting and also makes room in the FIFO, which
    // the overflow test relies on.
    static std::vector<uint32_t> drain()
    {
        std::vector<uint32_t> w;
        board::hif_model_poll(true, &w);
        return w;
    }
};

TEST_F(UsbTest, InitialisationChecksBoardAndParameters)
{
    zk7310_cfg_section->__cfg_version = 1;
    zk7310_cfg_section->__cfg_revision = 19;
    // Revision 19 is the last one refused for board version 1; 20 is accepted below.
    EXPECT_BOARD_EXIT(zkflrec_usb_initialize(0, 10), 1);
    EXPECT_TRUE(msg_capture::has(1000));
    zk7310_cfg_section->__cfg_revision = 20;
    // The refused calls must leave the recorder uninitialised, or the first valid call would
    // return the code for a repeated one.
    EXPECT_EQ(zkflrec_usb_initialize(2, 10), ZKFLREC_USB_BAD_MODE);
    EXPECT_EQ(zkflrec_usb_initialize(0, 257), ZKFLREC_USB_BAD_COUNT);
    EXPECT_EQ(zkflrec_usb_initialize(0, 0), ZKFLREC_USB_BAD_COUNT);
    EXPECT_EQ(zkflrec_usb_initialize(1, 256), ZKFLREC_USB_OK);
    EXPECT_EQ(zkflrec_usb_initialize(1, 256), ZKFLREC_USB_AGAIN);
    vcm_module_entry *e = vcm_module_find(0x1210, nullptr);
    ASSERT_NE(e, nullptr);
    const auto *admin = static_cast<const uint8_t *>(vcm_memory_ptr_get(e));
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(load_be32(admin + 4), 256u);
    EXPECT_EQ(load_be32(admin + 12), 0x03688000u);
    EXPECT_EQ(load_be32(admin + 20) >> 24, 0xFBu);
}

TEST_F(UsbTest, VariablesInTheSharedTable)
{
    zk7310_cfg_section->__cfg_version = 2;
    ASSERT_EQ(zkflrec_usb_initialize(0, 250), 0);
    uint16_t ix = 0;
    EXPECT_EQ(zkflrec_usb_add_variable("abc", 3, &ix), 0);
    EXPECT_EQ(ix, 1);
    // Entries are 128 bytes long and the name starts at byte 6, stored as big-endian halfwords:
    // "abc" becomes 0x6162 and 0x6300, and the byte after it stays 0xFF.
    const uint8_t *e = board::unchecked<uint8_t>(0x03680000u);
    EXPECT_EQ(load_be16(e + 4), 0x0301);
    EXPECT_EQ(load_be16(e + 6), 0x6162);
    EXPECT_EQ(load_be16(e + 8), 0x6300) << "odd length: the NUL in the low byte";
    EXPECT_EQ(e[10], 0xFF);
    uint16_t ix2 = 0;
    EXPECT_EQ(zkflrec_usb_add_variable("ab", 1, &ix2), 0);
    EXPECT_EQ(load_be16(e + 128 + 8), 0x0000) << "even length: a whole NUL halfword";
    uint16_t keep = 77;
    // The name alone decides: another type does not make it a new variable, and the caller's index
    // keeps its old value.
    EXPECT_EQ(zkflrec_usb_add_variable("abc", 1, &keep), ZKFLREC_USB_EXISTS);
    EXPECT_EQ(keep, 77);
    // Two names are already in the table, so this loop brings it to the 250 asked for at
    // initialisation, and the next one is refused.
    for (int i = 3; i <= 250; i++) {
        uint16_t k;
        ASSERT_EQ(zkflrec_usb_add_variable(("v" + std::to_string(i)).c_str(), 1, &k), 0);
    }
    EXPECT_EQ(zkflrec_usb_add_variable("one more", 1, &keep), ZKFLREC_USB_TABLE_FULL);
    EXPECT_TRUE(msg_capture::has(495));
}

TEST_F(UsbTest, RecordsOverflowAndTimeBase)
{
    zk7310_cfg_section->__cfg_version = 2;
    EXPECT_EQ(zkflrec_usb_write_int32(1, 5), 0) << "before initialisation: nothing stored";
    ASSERT_EQ(zkflrec_usb_initialize(0, 10), 0);
    EXPECT_TRUE(drain().empty());
    uint16_t ix = 0;
    zkflrec_usb_add_variable("speed", 1, &ix);
    EXPECT_EQ(zkflrec_usb_write_int32(0, 5), ZKFLREC_USB_BAD_INDEX) << "index 0 has no variable";
    EXPECT_EQ(zkflrec_usb_write_int32(251, 5), ZKFLREC_USB_BAD_INDEX);
    EXPECT_TRUE(msg_capture::has(496));
    EXPECT_EQ(zkflrec_usb_write_float32(ix, 2.5f), 0);
    std::vector<uint32_t> w = drain();
    ASSERT_EQ(w.size(), 2u);
    float f;
    std::memcpy(&f, &w[0], 4);
    EXPECT_EQ(f, 2.5f);
    // An element is two words: the value with its bits unchanged, then a word with the variable's
    // index in the top byte.
    EXPECT_EQ(w[1] >> 24, ix);

    // Fill the FIFO: every write is lost until two elements fit.
    void *fifo = board::unchecked<void>(0x03688000u);
    const uint32_t cap = zk_fixedsize_fifo_size(fifo);
    // The 16-byte header costs two slots, which leaves 192510.
    EXPECT_EQ(cap, (0x178000u - 16) / 8);
    for (uint32_t i = 0; i < cap; i++)
        ASSERT_EQ(zkflrec_usb_write_int32(ix, int32_t(i)), 0);
    EXPECT_EQ(zkflrec_usb_write_int32(ix, 1), ZKFLREC_USB_LOST);
    EXPECT_EQ(zkflrec_usb_write_int32(ix, 2), ZKFLREC_USB_LOST);
    // After a loss, the next write that succeeds first stores an element with the number of lost
    // records and then its own. One free slot is therefore not enough, and this write is the third
    // to be lost.
    zk_fixedsize_fifo_proceed_readptr(fifo, 1);  // the host took one: still no room for two
    EXPECT_EQ(zkflrec_usb_write_int32(ix, 3), ZKFLREC_USB_LOST);
    drain();
    EXPECT_EQ(zkflrec_usb_write_int32(ix, 4), 0);
    w = drain();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], 3u) << "three records lost";
    EXPECT_EQ(w[1] >> 24, 0xFCu);
    EXPECT_EQ(w[2], 4u);

    // After a gap this long, the next write puts an extra element ahead of its record, so two
    // elements, or four words, arrive.
    board::time_advance(uint64_t(172.0 * double(board::time_rate())));
    zkflrec_usb_write_int32(ix, 9);
    w = drain();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1], 0xFE800000u);
}

TEST_F(UsbTest, ShutdownHandshakeFollowsRemoteIn)
{
    zk7310_cfg_section->__cfg_version = 2;
    ASSERT_EQ(zkflrec_usb_initialize(0, 10), 0);
    // The recorder is registered as a user of the power hold, so the board stays on until its
    // shutdown has ended.
    EXPECT_NE(sys7310_powerhold_users & ZK7310_POWERHOLD_USB, 0u);
    zkflrec_usb_background();
    EXPECT_EQ(gZkFlRecUsb, 1u);
    board::sysctl_model_set_remote_in(false);
    // With no acknowledgement from the host, only the time limit can end the wait.
    board::hif_model_set_acknowledge(false);
    zkflrec_usb_background();
    EXPECT_EQ(gZkFlRecUsb, 2u);
    EXPECT_TRUE(msg_capture::has(606));
    EXPECT_EQ(zkflrec_usb_write_int32(1, 1), 0) << "nothing recorded after the request";
    // First 7.9 s and then 0.2 s more put the two checks at 7.9 s and 8.1 s, one on each side of
    // the limit.
    board::time_advance(uint64_t(7.9 * double(board::time_rate())));
    zkflrec_usb_background();
    EXPECT_EQ(gZkFlRecUsb, 2u);
    board::time_advance(uint64_t(0.2 * double(board::time_rate())));
    zkflrec_usb_background();
    EXPECT_EQ(gZkFlRecUsb, 3u) << "no acknowledge: the power hold goes after 8 s";
    EXPECT_EQ(sys7310_powerhold_users & ZK7310_POWERHOLD_USB, 0u);
}

TEST_F(UsbTest, OldHostInterfaceFirmwareHasNoHandshake)
{
    zk7310_cfg_section->__cfg_version = 2;
    board::hif_model_set_version(4, 0);
    ASSERT_EQ(zkflrec_usb_initialize(0, 10), 0);
    int infos = 0;
    for (const captured_msg &m : msg_capture::all)
        infos += m.number == 123;
    EXPECT_EQ(infos, 2);
    board::sysctl_model_set_remote_in(false);
    zkflrec_usb_background();
    EXPECT_EQ(gZkFlRecUsb, 1u);
    // The major number is compared first: 4.0 is too old for 4.1, but 5.0 passes although its
    // minor number is lower.
    EXPECT_EQ(zkflrec_check_hcn_version(4, 1), -1);
    board::hif_model_set_version(5, 0);
    EXPECT_EQ(zkflrec_check_hcn_version(4, 1), 0);
}

TEST_F(UsbTest, MessagesThreeAPass)
{
    zk7310_cfg_section->__cfg_version = 2;
    ASSERT_EQ(zkflrec_usb_initialize(0, 10), 0);
    zk_usb_flrec_msg_init(1);
    // With the long message below, five are queued. Only the second has type 2, so the class check
    // further down also shows that the order is kept.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(zk_usb_flrec_msg_send(i == 1 ? 2 : 1, 700 + i, "message %d 100%%", i), 0);
    EXPECT_EQ(zk_usb_flrec_msg_send(1, 1, "%s", std::string(150, 'y').c_str()), 0);
    // Messages from initialisation are removed so that the counts below cover only what the
    // background passes deliver.
    msg_capture::all.clear();
    zk_usb_flrec_msg_background();
    ASSERT_EQ(msg_capture::all.size(), 3u);
    EXPECT_EQ(msg_capture::all[0].number, 700);
    EXPECT_EQ(msg_capture::all[1].cls, 2) << "type 2: a warning";
    // The text is formatted once, when it is sent. Using the result as a format again would
    // misread the single percent sign.
    EXPECT_EQ(msg_capture::all[2].text, "message 2 100%");
    zk_usb_flrec_msg_background();
    ASSERT_EQ(msg_capture::all.size(), 5u);
    // The second pass delivers the remaining two, and the text of 150 characters has been cut to
    // 109.
    EXPECT_EQ(msg_capture::all[4].text, std::string(109, 'y'));
}

}  // namespace

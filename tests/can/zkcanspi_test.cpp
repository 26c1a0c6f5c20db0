/*
 * Checks the SPI access to the transceiver chip, and the chip's driver, on the simulated CAN FD
 * module. SetUp stacks an SPI handle on channel 1 and the transceiver on that handle, and stops at
 * the first step that fails. The tests act through the driver, then compare the chip model's
 * registers or the module's own at 0xA8 and 0xAC. Faults come from a busy count in the model and
 * from hooks that run on register reads.
 */
#include "can/zkcanspi.h"
#include "can/zktja1145.h"
#include "zk8615_fixture.h"

namespace {

class SpiTest : public Zk8615Test {
protected:
    zkcanspi_handle *spi = nullptr;
    zktja1145 *tja = nullptr;
    board::tja1145_model &chip() { return mod->ch[0].tja; }
    void SetUp() override
    {
        Zk8615Test::SetUp();
        zkcanspi_settings s{&ch, 2, 1000000};
        ASSERT_EQ(zkcanspi_init(&spi, 1, &s), 0);
        ASSERT_EQ(zktja1145_init(&tja, spi, 0), 0);
    }
};

TEST_F(SpiTest, DividerAndRates)
{
    // The upper byte is the divider from 60 MHz less one: 60 / 1 - 1 = 59 here, and 60 / 4 - 1 =
    // 14 for 4 MHz.
    EXPECT_EQ(reg(0xA8), 59 << 8 | 1);
    EXPECT_EQ(zkcanspi_setBaudRate(spi, 4000000), 0);
    EXPECT_EQ(reg(0xA8), 14 << 8 | 1);
    EXPECT_EQ(zkcanspi_setBaudRate(spi, 4000001), -1);
    EXPECT_EQ(zkcanspi_setBaudRate(spi, 0), -1) << "a rate of 0 is refused";
    EXPECT_EQ(zkcanspi_getBaudRate(spi), 4000000u);
    zkcanspi_handle *none = nullptr;
    zkcanspi_settings s{&ch, 2, 1000000};
    // A handle of kind 0 accepts a write without data and reports a rate of 0.
    ASSERT_EQ(zkcanspi_init(&none, 0, &s), 0);
    EXPECT_EQ(zkcanspi_write(none, 0, nullptr), 0);
    EXPECT_EQ(zkcanspi_getBaudRate(none), 0u);
    EXPECT_EQ(zkcanspi_init(nullptr, 1, &s), -1);
}

TEST_F(SpiTest, WordsOnTheWire)
{
    uint16_t a = 0x7E, v = 0;
    ASSERT_EQ(zkcanspi_readRequest(spi, 0, &a), 0);
    // A read request is the register number shifted left with bit 0 set: 0x7E becomes 0xFD. In a
    // write bit 0 is 0, so register 1 gives 0x02.
    EXPECT_EQ(reg(0xAC) & 0xFF, 0xFD);
    ASSERT_EQ(zkcanspi_read(spi, 0, &v), 0);
    EXPECT_EQ(v, 0x74);
    const uint16_t w = 0x0207;
    ASSERT_EQ(zkcanspi_write(spi, 0, &w), 0);
    EXPECT_EQ(reg(0xAC) & 0xFF, 0x02) << "bits 8-15 go out first";
    EXPECT_EQ(chip().reg[0x01], 0x07);
}

unsigned busy_reads;
zkcanspi_handle *overtaken;
void count_busy(board::canfd_module_state *, uint32_t offset)
{
    if (offset == 0xAA)
        ++busy_reads;
}
void overtake_once(board::canfd_module_state *, uint32_t offset)
{
    if (offset == 0xAA && overtaken) {
        zkcanspi_getNewAccessId(overtaken);  // another context used the handle
        // Cleared after the first time, or the repeated attempt would be overtaken as well.
        overtaken = nullptr;
    }
}

TEST_F(SpiTest, BusyLimitAndOneRetry)
{
    mod->ch[0].spi_busy_reads = -1;
    busy_reads = 0;
    mod->on_read = count_busy;
    uint16_t a = 1;
    // Called one layer below the handle, so that the handle's repeat cannot add to the count. The
    // wait gives up at the 101st busy read.
    EXPECT_EQ(zkcanspi_zk8615_readRequest(spi->impl, 0, &a), -1);
    EXPECT_EQ(busy_reads, 101u);
    mod->ch[0].spi_busy_reads = 1;
    overtaken = spi;
    mod->on_read = overtake_once;
    const uint64_t before = chip().transfers;
    EXPECT_EQ(zkcanspi_readRequest(spi, 0, &a), 0);
    EXPECT_EQ(chip().transfers - before, 2u) << "the overtaken attempt is repeated once";
    mod->on_read = nullptr;
}

TEST_F(SpiTest, TransceiverSettings)
{
    // 800 kbit/s has no code of its own and gets that of 500 kbit/s.
    struct { uint32_t rate; uint8_t code; } rates[] = {{50000, 0}, {125000, 2}, {500000, 5}, {800000, 5}, {1000000, 7}};
    for (auto r : rates) {
        ASSERT_EQ(zktja1145_setBaudrate(tja, r.rate), 0);
        EXPECT_EQ(chip().reg[0x26] & 7, r.code) << r.rate;
    }
    ASSERT_EQ(zktja1145_setIdentifier(tja, 0x123, 0), 0);
    // An 11-bit identifier sits two bits up: 0x123 times 4 is 0x48C, split into 0x8C and 0x04. The
    // extended one below fills four registers from 0x27 unshifted.
    EXPECT_EQ(chip().reg[0x29], 0x8C);
    EXPECT_EQ(chip().reg[0x2A], 0x04);
    ASSERT_EQ(zktja1145_setIdentifier(tja, 0x12345, 1), 0);
    EXPECT_EQ(chip().reg[0x27], 0x45);
    EXPECT_EQ(chip().reg[0x28], 0x23);
    EXPECT_EQ(chip().reg[0x29], 0x01);
    EXPECT_EQ(chip().reg[0x2A], 0x00);
    EXPECT_EQ(chip().reg[0x2F] & 0x80, 0x80);
    const uint8_t data[8] = {0xA, 0xB, 0xC, 4, 5, 6, 7, 8};
    zktja1145_setDataLen(tja, 3);
    zktja1145_setDataMask(tja, data);
    // The mask ends at 0x6F, so it starts at 0x70 less the length: 0x6D for 3. A length of 12
    // would start at 0x64, hence the marker put there; it is cut to 8 and starts at 0x68.
    EXPECT_EQ(chip().reg[0x6D], 0xA);
    EXPECT_EQ(chip().reg[0x6F], 0xC);
    chip().reg[0x64] = 0x5A;
    zktja1145_setDataLen(tja, 12);
    EXPECT_EQ(chip().reg[0x2F] & 0xF, 8);
    zktja1145_setDataMask(tja, data);
    EXPECT_EQ(chip().reg[0x68], 0xA) << "the mask stays in the eight data registers";
    EXPECT_EQ(chip().reg[0x64], 0x5A);
    zktja1145_setDataIgnore(tja, 0);
    EXPECT_TRUE(chip().reg[0x2F] & 0x40);
    zktja1145_setDataIgnore(tja, 1);
    EXPECT_FALSE(chip().reg[0x2F] & 0x40);
    EXPECT_EQ(zktja1145_checkDeviceId(tja), 0);
    EXPECT_EQ(zktja1145_getDeviceId(tja), 0x74);
    EXPECT_EQ(zktja1145_testSpi(tja), 0);
    EXPECT_EQ(chip().reg[0x09], 19);
}

TEST_F(SpiTest, ModesAndWakeUps)
{
    ASSERT_EQ(zktja1145_setDefaultConfig(tja), 0);
    EXPECT_EQ(zktja1145_setMode(tja, 4), 0);
    EXPECT_EQ(zktja1145_getMode(tja), 0u);
    ASSERT_EQ(zktja1145_setNormalMode(tja), 0);
    EXPECT_EQ(chip().reg[0x01], 7);
    EXPECT_EQ(zktja1145_getInitStatus(tja), 2u);
    EXPECT_EQ(zkcanspi_getBaudRate(spi), 4000000u);
    ASSERT_EQ(zktja1145_setMode(tja, 3), 0);
    EXPECT_EQ(chip().reg[0x01], 1);
    EXPECT_EQ(zkcanspi_getBaudRate(spi), 1000000u) << "sleep lowers the rate";
    EXPECT_EQ(chip().reg[0x07] & 1, 1) << "the wake-up flag survives in the chip";
    ASSERT_EQ(zktja1145_setMode(tja, 5), 0);
    EXPECT_EQ(zktja1145_getCanMode(tja), 4u);
    uint16_t st = 0;
    ASSERT_EQ(zktja1145_getTransceiverStatus(tja, &st), 0);
    EXPECT_EQ(st & 7, 6) << "listen-only";

    // a CAN wake-up after our own sleep: reported once, later
    zktja1145_setMode(tja, 3);
    board::tja1145_model_wake(&chip());
    EXPECT_EQ(zktja1145_wasAwakened(tja), 1);
    EXPECT_EQ(chip().reg[0x63] & 1, 0) << "the event is cleared at start-up";
    uint16_t bits = 0;
    ASSERT_EQ(zktja1145_getWakeupStatus(tja, &bits), 0);
    EXPECT_EQ(bits & 2, 2);
    ASSERT_EQ(zktja1145_getWakeupStatus(tja, &bits), 0);
    EXPECT_EQ(bits & 2, 0);
    // a wake-up that did not follow our standby or sleep counts as none
    zktja1145_resetWupFlag(tja);
    board::tja1145_model_wake(&chip(), true);
    EXPECT_EQ(zktja1145_wasAwakened(tja), 0);
    EXPECT_EQ(chip().reg[0x63] & 1, 0);
    // a failed access marks the transceiver in error
    chip().spi_fail = true;
    mod->ch[0].spi_busy_reads = -1;
    EXPECT_NE(zktja1145_setBaudrate(tja, 500000), 0);
    EXPECT_EQ(zktja1145_getInitStatus(tja), 1u);
}

}  // namespace

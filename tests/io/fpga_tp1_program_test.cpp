/*
 * Runs the FPGA programming driver against the register model, from single flash commands up to
 * whole images for flash and SRAM. Most tests pack or make a bitstream, wrap it in a parameter
 * record, call fpga_tp1_program and then compare the model's flash or configuration words with the
 * bytes they began with. A refused or failed programming ends in a board exit with code 1, and the
 * number of the last captured message tells which check stopped it. Taking the messages empties
 * the capture, so tests take them between steps to tell one call's messages from the next.
 */
#include <functional>
#include <vector>

#include "fpga_tp1_board.h"
#include "frame/heap.h"
#include "host/vcm.h"
#include "io/zkcompress.h"
#include "support/zkc_inputs.h"

namespace {

using namespace board;
using Bytes = std::vector<uint8_t>;

// The same four bytes that flash_image puts in front, AA 99 55 66; the two must change together.
constexpr uint32_t PREAMBLE = 0xAA995566;
// Major module revisions the image is declared for. The fixture's 5.1 is covered, a 6.2 module is
// not.
const uint32_t COMPAT[2] = {4, 5};

// What a flash or configuration word holds for two image bytes: the first stays in the high half
// and the bits of each are mirrored, so 0x01, 0x80 becomes 0x8001.
uint16_t flash_word(uint8_t b0, uint8_t b1) { return fpga_tp1_program_swapbits(uint16_t(b0 << 8 | b1)); }

class FpgaProgramTest : public FpgaBoardTest {
protected:
    Bytes pack(const Bytes &in)
    {
        // The packer needs room for its worst case; the second resize cuts the buffer to the
        // length it returned.
        Bytes out(zkcompress_bound(uint32_t(in.size())));
        std::vector<int32_t> work(zkcompress_work_words(uint32_t(in.size())));
        out.resize(zkcompress_packFast(in.data(), out.data(), uint32_t(in.size()), work.data()));
        return out;
    }
    // The record points into the image and copies nothing, so the image must outlive it and must
    // not be resized meanwhile. The bitstream argument is the unpacked size, given as 0 for most
    // plain images.
    FpgaTp1ProgramParams params(const Bytes &image, uint32_t bitstream, uint32_t options)
    {
        return FpgaTp1ProgramParams{2, 5, 0, image.data(), uint32_t(image.size()), bitstream, COMPAT, 0, 2,
                                    PREAMBLE, options};
    }
    // The flash image: preamble (most significant byte first), then the bitstream.
    static Bytes flash_image(const Bytes &bits)
    {
        Bytes img = {0xAA, 0x99, 0x55, 0x66};
        img.insert(img.end(), bits.begin(), bits.end());
        return img;
    }
    // Word k of the image as the single layout keeps it (at 2k), or the
    // double layout (area k % 2 at word k / 2).
    void expect_flash_holds(const Bytes &img, bool double_layout)
    {
        for (size_t k = 0; 2 * k < img.size(); ++k) {
            // An image of odd length has its last byte paired with 0xFF, the value of erased
            // flash.
            const uint8_t b0 = img[2 * k], b1 = 2 * k + 1 < img.size() ? img[2 * k + 1] : 0xFF;
            // Word 5 is at byte 10 in the single layout, and at byte 4 of area 1 in the double
            // one.
            const uint32_t at = double_layout ? (k % 2 ? uint32_t{FPGA_TP1_FLASH_AREA1} : 0u) + 2 * uint32_t(k / 2) : 2 * uint32_t(k);
            ASSERT_EQ(fpga_tp1_model_flash_word(model, at), flash_word(b0, b1)) << "word " << k;
        }
    }
    // The registry entries the host provides for an SRAM configuration.
    vcm_module_entry *sram_entries()
    {
        // Builds the tree the driver searches: the list, the module below it, and the framework
        // and application entries below the module. It belongs to the current board, so it is made
        // again after each SetUp.
        vcm_module_entry *list = vcm_module_register(0x1021, nullptr, "FPGA", 1, 0, 0, 0, 0, 0, 0, 0);
        vcm_module_entry *mod = vcm_module_register(0x311b, list, "FPGA module", 1, 0, 0, 0, 0, 0, BASE + 0x100, 0);
        vcm_module_register(0x311c, mod, "framework", 0, 0, 0, 0, 0, 0, 0, 0);
        vcm_module_entry *rec = vcm_module_register(0x311d, mod, "application", 0, 0, 0, 0, 0, 0, 0, 0);
        // 276 bytes are 69 words of 32 bits, just enough for the application's ID, which ends in
        // word 68.
        vcm_memory_ptr_set(rec, vcm_cfg_malloc(276), 276);
        return mod;
    }
};

TEST_F(FpgaProgramTest, SwapBitsMirrorsEachByte)
{
    // Only bits within a byte change place: 0x12 turns into 0x48 and 0x34 into 0x2C, with the
    // bytes left in order.
    EXPECT_EQ(fpga_tp1_program_swapbits(0x0180), 0x8001);
    EXPECT_EQ(fpga_tp1_program_swapbits(0x1234), 0x482C);
}

TEST_F(FpgaProgramTest, EraseProgressAndBlocks)
{
    fpga_tp1_flsh_rst(BASE);
    fpga_tp1_flsh_unlock(BASE, 16 * FPGA_TP1_FLASH_BLOCK);
    msg_capture_take();
    fpga_tp1_flsh_erase(BASE, 16 * FPGA_TP1_FLASH_BLOCK, FPGA_TP1_OPT_VERBOSE);
    std::vector<std::string> want;
    // Percentages are cut, not rounded, and come after blocks 1, 3, 5 and so on, then after the
    // last: 1/16 is 6.25, shown as 6, and 15/16 is 93.75, shown as 93.
    for (int p : {6, 18, 31, 43, 56, 68, 81, 93, 100})
        want.push_back("fpga_tp1_flsh_erase (Module 1): " + std::to_string(p) + " percent erased ...");
    EXPECT_EQ(texts(msg_capture_take()), want);
    EXPECT_EQ(fpga_tp1_model_flash_erases(model), 16u);
    fpga_tp1_flsh_erase(BASE, 0x30000, FPGA_TP1_OPT_VERBOSE);
    // The model's count runs on from 16: 0x30000 bytes take two blocks, and so short an erase
    // reports only its end.
    EXPECT_EQ(fpga_tp1_model_flash_erases(model), 18u);
    EXPECT_EQ(texts(msg_capture_take()),
              (std::vector<std::string>{"fpga_tp1_flsh_erase (Module 1): 100 percent erased ..."}));
}

TEST_F(FpgaProgramTest, UnlockTimeOutGoesOnBusyTimeOutStops)
{
    // A block that stays locked is reported once and the driver goes on, hence one 337 for each of
    // the two blocks. A flash that never gets ready ends the run instead.
    fpga_tp1_model_set_flash_faults(model, {.stays_locked = true});
    fpga_tp1_flsh_unlock(BASE, 2 * FPGA_TP1_FLASH_BLOCK);
    EXPECT_EQ(numbers(msg_capture_take()), (std::vector<int>{337, 337}));
    fpga_tp1_model_set_flash_faults(model, {.never_ready = true});
    EXPECT_BOARD_EXIT(fpga_tp1_flsh_chk_busy(BASE), 1);
    EXPECT_EQ(msg_capture_take().back().text,
              "fpga_tp1_flsh_chk_busy (Module 1): Timeout error! Flash memory busy! Programming aborted!");
}

// A block erase takes the devices' time: the wait follows the board's clock,
// virtual or wall, never a count of status reads.
class FpgaEraseTime : public FpgaProgramTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override
    {
        // The clock choice is not part of the fixture's own state, so it is put back for the tests
        // that follow.
        time_set_wall_clock(false);
        FpgaProgramTest::TearDown();
    }
};

TEST_P(FpgaEraseTime, WaitsOnBoardTime)
{
    const bool wall = GetParam();
    // On the wall clock the test really waits, so the erase is kept to 20 ms; the four blocks
    // erased here then cost about 0.08 s.
    const double erase = wall ? 0.02 : 0.8;  // as slow as the devices get on virtual time
    time_set_wall_clock(wall);
    fpga_tp1_model_set_flash_erase_time(model, erase);
    fpga_tp1_flsh_rst(BASE);
    fpga_tp1_flsh_unlock(BASE, 2 * FPGA_TP1_FLASH_BLOCK);
    msg_capture_take();
    const uint64_t start = device_clock();
    fpga_tp1_flsh_erase(BASE, 2 * FPGA_TP1_FLASH_BLOCK, 0);
    EXPECT_EQ(numbers(msg_capture_take()), std::vector<int>{}) << "no time-out";
    EXPECT_EQ(fpga_tp1_model_flash_erases(model), 2u);
    // Two blocks of 0.8 s need at least 1.6 s worth of clock ticks. Only a lower bound holds, as
    // polling notices the end a little late.
    EXPECT_GE(double(device_clock() - start), 2 * erase * double(time_rate()));
    // Twelve bytes still take one block in each area, which gives two progress messages and raises
    // the count from 2 to 4.
    fpga_tp1_double_flsh_erase(BASE, 12, 0);
    EXPECT_EQ(numbers(msg_capture_take()), (std::vector<int>{323, 323})) << "progress, no time-out";
    EXPECT_EQ(fpga_tp1_model_flash_erases(model), 4u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, FpgaEraseTime, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "wall_clock" : "virtual_time";
                         });

TEST_F(FpgaProgramTest, DoubleLayoutSplitsEachWordPair)
{
    // Each byte equals its own index, so a misplaced word shows where it came from. The even words
    // 0, 2 and 4 go to area 0, the odd ones to area 1.
    const Bytes img = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    fpga_tp1_double_flsh_erase(BASE, 12, 0);
    EXPECT_EQ(fpga_tp1_model_flash_erases(model), 2u);  // one block in each area
    fpga_tp1_double_flsh_program(BASE, img.data(), 12, 12, 1);
    EXPECT_EQ(fpga_tp1_model_flash_word(model, 0), flash_word(0, 1));
    EXPECT_EQ(fpga_tp1_model_flash_word(model, 2), flash_word(4, 5));
    EXPECT_EQ(fpga_tp1_model_flash_word(model, 4), flash_word(8, 9));
    // Three words fill bytes 0 to 5 of the area; the next word must still be erased.
    EXPECT_EQ(fpga_tp1_model_flash_word(model, 6), 0xFFFF);
    EXPECT_EQ(fpga_tp1_model_flash_word(model, FPGA_TP1_FLASH_AREA1), flash_word(2, 3));
    EXPECT_EQ(fpga_tp1_model_flash_word(model, FPGA_TP1_FLASH_AREA1 + 4), flash_word(10, 11));
    EXPECT_EQ(fpga_tp1_double_flsh_verify(BASE, img.data(), 12, 12, 1), 0);
}

// Compress, program, verify, read back: both layouts and both command sets,
// bitstream sizes whose flash image (size + 4) ends in every way around a chunk.
TEST_F(FpgaProgramTest, FlashImagesComeBackWhole)
{
    struct Layout {
        uint16_t product;
        fpga_flash_kind kind;
        uint16_t rev_minor;  // 6.2 is the AMD-style flash
    } layouts[] = {{FPGA_TP1_PRODUCT_SINGLE, fpga_flash_kind::intel, 1},
                   {FPGA_TP1_PRODUCT_DOUBLE, fpga_flash_kind::intel, 1},
                   {FPGA_TP1_PRODUCT_DOUBLE, fpga_flash_kind::amd, 2}};
    for (const auto &l : layouts) {
        // With the preamble added, 0xFFFD becomes 0x10001, one byte past a multiple of 0x8000 and
        // odd, 0xFFFE becomes 0x10002, and 0x7FFF becomes 0x8003.
        for (uint32_t size : {100u, 0x10000u, 0x8000u + 0x7FFDu, 0x8000u + 0x7FFEu, 0x7FFFu}) {
            SetUp();
            fpga_tp1_model_set_product(model, l.product);
            fpga_tp1_model_set_flash(model, l.kind);
            // This has to follow SetUp, which sets revision 5.1 again. The revision must agree
            // with the flash kind given to the model.
            set_revision(l.rev_minor == 2 ? 6 : 5, l.rev_minor);
            const Bytes bits = zkc::bitstream_like(size, size);
            const Bytes image = pack(bits);
            // The checks are off because major revision 6 is not in COMPAT and would stop the
            // third layout.
            auto p = params(image, size, FPGA_TP1_OPT_FLASH | FPGA_TP1_OPT_COMPRESS | FPGA_TP1_OPT_NO_CHECKS);
            fpga_tp1_program(BASE, &p);
            expect_flash_holds(flash_image(bits), l.product == FPGA_TP1_PRODUCT_DOUBLE);
            auto t = texts(msg_capture_take());
            EXPECT_EQ(t.back(), "fpga_tp1_program (Module 1): Programming of Flash succeeded!");
            TearDown();
        }
    }
}

TEST_F(FpgaProgramTest, AFlippedBitFailsTheVerification)
{
    fpga_tp1_model_set_product(model, FPGA_TP1_PRODUCT_SINGLE);
    // The flash image is 304 bytes long, so the flipped bit at 0x20 falls within the data that is
    // verified.
    fpga_tp1_model_set_flash_faults(model, {.flip_at = 0x20});
    const Bytes bits = zkc::bitstream_like(300, 3);
    const Bytes image = pack(bits);
    auto p = params(image, 300, FPGA_TP1_OPT_FLASH | FPGA_TP1_OPT_COMPRESS);
    EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
    auto msgs = msg_capture_take();
    EXPECT_EQ(msgs.back().number, 362);
    // Looks through all the messages, since a 361 given before the failure would be just as wrong
    // as one at the end.
    for (const auto &m : msgs)
        EXPECT_NE(m.number, 361);
}

TEST_F(FpgaProgramTest, ACorruptImageNeverReachesTheFlashAsGood)
{
    const Bytes bits = zkc::bitstream_like(5000, 4);
    Bytes image = pack(bits);
    // Three ways for a packed stream not to give the 5000 bytes its record declares: a match that
    // copies from distance 0, a stream that ends halfway, and a good stream with 20 bytes left
    // over. All must end in the same message, 364.
    struct Case {
        const char *what;
        Bytes stream;
    } cases[] = {
        {"distance 0", {0xFF, 'a', 'b', 'c', 'd', 0xFF, 0x04, 0x00}},
        {"cut short", Bytes(image.begin(), image.begin() + image.size() / 2)},
        {"longer than the bitstream", [&] { Bytes b = image; b.insert(b.end(), 20, 'x'); return b; }()},
    };
    for (const auto &c : cases) {
        SetUp();
        auto p = params(c.stream, 5000, FPGA_TP1_OPT_FLASH | FPGA_TP1_OPT_COMPRESS);
        EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
        auto msgs = msg_capture_take();
        EXPECT_EQ(msgs.back().number, 364) << c.what;
        for (const auto &m : msgs)
            EXPECT_NE(m.number, 361) << c.what;
        TearDown();
    }
}

TEST_F(FpgaProgramTest, APlainImageIsProgrammedBehindThePreambleAndLeftAlone)
{
    const Bytes bits = zkc::random_bytes(0x8000 + 10, 9);
    const Bytes copy = bits;
    auto p = params(bits, 0, FPGA_TP1_OPT_FLASH);
    fpga_tp1_program(BASE, &p);
    // The driver must mirror the bits in memory of its own; doing it in place would spoil the
    // caller's image for a second use.
    EXPECT_EQ(bits, copy);
    expect_flash_holds(flash_image(bits), true);
}

TEST_F(FpgaProgramTest, SramConfigurationSendsTheSwappedBitstreamAndPublishesTheApplication)
{
    vcm_module_entry *mod = sram_entries();
    // Longer than 0x8000 bytes, so the data does not end on that boundary, and even, so each word
    // has two real bytes.
    const Bytes bits = zkc::bitstream_like(0x8000 + 1000, 6);
    const Bytes image = pack(bits);
    auto p = params(image, uint32_t(bits.size()), FPGA_TP1_OPT_SRAM | FPGA_TP1_OPT_COMPRESS);
    fpga_tp1_program(BASE, &p);
    const auto &words = fpga_tp1_model_config_words(model);
    // The preamble makes the first two words: 2 + 33768 / 2 = 16886 in all.
    ASSERT_EQ(words.size(), 2 + bits.size() / 2);
    EXPECT_EQ(words[0], fpga_tp1_program_swapbits(0xAA99));
    EXPECT_EQ(words[1], fpga_tp1_program_swapbits(0x5566));
    for (size_t k = 0; k < bits.size() / 2; ++k)
        ASSERT_EQ(words[2 + k], flash_word(bits[2 * k], bits[2 * k + 1])) << k;
    // Status 1 marks a finished configuration; the stopped ones in SramStops leave 2.
    EXPECT_EQ(mod->status.get(), 1u);
    vcm_module_entry *version = vcm_module_find(0x311c, mod);
    EXPECT_EQ(version->version_high.get(), 0x1503010Fu & 0xFFFFFF00u);  // 0x15.3.1, kind 0
    vcm_module_entry *rec = vcm_module_find(0x311d, mod);
    const auto *block = static_cast<const be32 *>(vcm_memory_ptr_get(rec));
    // Text is packed with its first character in the lowest byte, so "Blin" is the value
    // 0x6E696C42, whatever the byte order in memory.
    EXPECT_EQ(block[0].get(), uint32_t('B' | 'l' << 8 | 'i' << 16 | 'n' << 24));
    std::string id;
    // Words 64 to 68 hold 20 characters. The ID's 16 fill the first four words and the zero that
    // ends it is in word 68, which is why the string is cut with c_str before it is compared.
    for (unsigned i = 64; i < 69; ++i)
        for (unsigned c = 0; c < 4; ++c)
            id.push_back(char(block[i].get() >> (8 * c)));
    EXPECT_EQ(std::string(id.c_str()), "0x123456789ABCDE");
    EXPECT_EQ(msg_capture_take().back().number, 319);
}

TEST_F(FpgaProgramTest, SramStops)
{
    // Each case passes the stages before its own: with 2 ready reads the module gets ready, so a
    // mode delay of 1.2 is what stops the second, and with no delay the third gets as far as
    // waiting for the end.
    struct Case {
        const char *what;
        unsigned ready_reads;
        double mode_delay;
        bool fails;
        int number;
    } cases[] = {
        {"never ready", ~0u, 0.0, false, 301},
        {"configuration mode too late", 2, 1.2, false, 331},
        {"never done", 2, 0.0, true, 308},
    };
    for (const auto &c : cases) {
        SetUp();
        vcm_module_entry *mod = sram_entries();
        fpga_tp1_model_set_configuration(model, c.ready_reads, c.mode_delay, c.fails);
        const Bytes bits = zkc::random_bytes(64, 1);
        auto p = params(bits, 0, FPGA_TP1_OPT_SRAM);
        EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
        EXPECT_EQ(msg_capture_take().back().number, c.number) << c.what;
        EXPECT_EQ(mod->status.get(), 2u) << c.what;  // left for the host to see
        TearDown();
    }
    // The loop's last TearDown removed the model, so a new board is needed here; the framework's
    // own TearDown then clears it away.
    SetUp();
    const Bytes bits = zkc::random_bytes(64, 1);
    auto p = params(bits, 0, FPGA_TP1_OPT_SRAM);  // no registry entries
    EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
    EXPECT_EQ(msg_capture_take().back().number, 300);
}

TEST_F(FpgaProgramTest, RecordChecks)
{
    // Every byte value once: E = 0 occurs once, so 256 bytes pack to 258.
    Bytes bits(256);
    // With no byte repeated there is nothing to gain by packing, which makes this the largest
    // packed image for its size.
    for (unsigned k = 0; k < 256; ++k)
        bits[k] = uint8_t(k);
    Bytes image = pack(bits);
    ASSERT_EQ(image.size(), 258u);
    // Neither flash nor SRAM is asked for, so the call only runs its checks.
    auto p = params(image, 256, FPGA_TP1_OPT_COMPRESS);
    fpga_tp1_program(BASE, &p);  // 258 <= 256 * 257 / 256 + 1
    image.push_back(0);
    // The record is made anew because push_back may move the bytes and changes the size. At 259
    // bytes the image is one over the limit of 258.
    p = params(image, 256, FPGA_TP1_OPT_COMPRESS);
    EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
    EXPECT_EQ(msg_capture_take().back().number, 329);

    p = params(bits, 0, FPGA_TP1_OPT_VERBOSE);
    fpga_tp1_program(BASE, &p);
    EXPECT_EQ(numbers(msg_capture_take()), (std::vector<int>{312, 326, 315, 328, 316}));

    // The version is checked first: 4.0, 2.10 and 3.8 are refused with 333, while 3.7 and 2.0 get
    // through. Then 3.7 fails with 332 because its list holds only major revision 4 and the module
    // is 5.1, and 2.0 lists revision 6 but is stopped with 363 on a 6.2 module.
    struct Stop {
        uint32_t major, minor, compat, rev_major, rev_minor;
        int number;
    } stops[] = {{4, 0, 5, 5, 1, 333}, {2, 10, 5, 5, 1, 333}, {3, 8, 5, 5, 1, 333},
                 {3, 7, 4, 5, 1, 332}, {2, 0, 6, 6, 2, 363}};
    for (const auto &s : stops) {
        set_revision(uint16_t(s.rev_major), uint16_t(s.rev_minor));
        p = params(bits, 0, 0);
        p.version_major = s.major;
        p.version_minor = s.minor;
        p.compat_list = &s.compat;
        p.compat_count = 1;
        EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
        EXPECT_EQ(msg_capture_take().back().number, s.number) << s.major << "." << s.minor;
        // Option 0x10 skips every one of these checks, and message 326.
        p.options = FPGA_TP1_OPT_NO_CHECKS;
        // The very record that was just refused now runs to its end without a message.
        fpga_tp1_program(BASE, &p);
        EXPECT_TRUE(msg_capture_take().empty());
    }
}

// No record, or a record whose image is a null pointer with a size, ends the
// programming as a record of another version or a corrupt image does, before
// anything is erased or sent; the next right record programs.
TEST_F(FpgaProgramTest, ANullRecordOrImageStopsBeforeAnythingIsErased)
{
    // With no record there is no version to read, so the stop is the version's number, 333.
    EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, nullptr), 1);
    EXPECT_EQ(msg_capture_take().back().number, 333);
    const Bytes bits = zkc::random_bytes(100, 3);
    for (uint32_t options : {uint32_t{FPGA_TP1_OPT_FLASH | FPGA_TP1_OPT_COMPRESS}, uint32_t{FPGA_TP1_OPT_FLASH},
                             uint32_t{FPGA_TP1_OPT_SRAM}}) {
        auto p = params(bits, 100, options);
        p.image = nullptr;
        // Forgets earlier register writes, so the empty list below speaks for this call alone.
        fpga_tp1_model_clear_writes(model);
        EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
        EXPECT_EQ(msg_capture_take().back().number, 364) << options;
        EXPECT_TRUE(fpga_tp1_model_writes(model).empty()) << options;
    }
    // The flash calls themselves, given no block for a length.
    for (const auto &call : {std::function<void()>([] { fpga_tp1_single_flsh_program(BASE, nullptr, 16, 16, 1, 0); }),
                             std::function<void()>([] { fpga_tp1_double_flsh_program(BASE, nullptr, 16, 16, 1); }),
                             std::function<void()>([] { fpga_tp1_single_flsh_verify(BASE, nullptr, 16, 16, 1); }),
                             std::function<void()>([] { fpga_tp1_double_flsh_verify(BASE, nullptr, 16, 16, 1); })}) {
        fpga_tp1_model_clear_writes(model);
        EXPECT_BOARD_EXIT(call(), 1);
        EXPECT_EQ(msg_capture_take().back().number, 364);
        EXPECT_TRUE(fpga_tp1_model_writes(model).empty());
    }
    EXPECT_EQ(fpga_tp1_single_flsh_program(BASE, nullptr, 0, 16, 1, 0), 0);  // no bytes need no block
    auto p = params(bits, 0, FPGA_TP1_OPT_FLASH);
    // No SetUp in between: the stops above must leave the driver able to program on the same
    // board.
    fpga_tp1_program(BASE, &p);
    expect_flash_holds(flash_image(bits), true);
}

// A bitstream, packed or plain, whose flash image (the 4-byte preamble and
// the bitstream) passes 32 bits stops before anything is erased: the image's
// byte count wrapped to a few, so the flash was erased and programmed for
// those and reported programmed (plain), or stopped as corrupt only after
// the erase (packed). A packed one is an invalid bitstream size (329), a
// plain one an image that cannot be there (364). The next right record
// programs.
TEST_F(FpgaProgramTest, ABitstreamWhoseFlashImagePasses32BitsStopsBeforeTheErase)
{
    // 0xFFFFFFFC is the smallest size that no longer fits, as adding 4 gives 0 in 32 bits;
    // 0xFFFFFFFF would give 3.
    for (const uint32_t size : {0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        // One literal, then a match that repeats it up to the size.
        Bytes packed = {0xFF, 'a', 0xFF};
        uint8_t var[8];
        // The match length comes first and its distance second. One literal and size - 1 repeats
        // make exactly size bytes from a stream of a few, and var is filled before insert reads
        // it.
        packed.insert(packed.end(), var, var + zkcompress_WriteVarSize(size - 1, var));
        packed.insert(packed.end(), var, var + zkcompress_WriteVarSize(1, var));
        // Shows that the stream itself is well formed, so the 329 below can only come from its
        // size.
        ASSERT_EQ(zkcompress_unpacked_length(packed.data(), uint32_t(packed.size())), int64_t{size});
        auto p = params(packed, size, FPGA_TP1_OPT_FLASH | FPGA_TP1_OPT_COMPRESS);
        fpga_tp1_model_clear_writes(model);
        EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
        EXPECT_EQ(msg_capture_take().back().number, 329);
        EXPECT_TRUE(fpga_tp1_model_writes(model).empty());

        // A plain image said to be that long: only its first chunk is there.
        const Bytes plain(FPGA_TP1_CHUNK, 0x3C);
        p = params(plain, 0, FPGA_TP1_OPT_FLASH);
        // Only the record's size is raised; the buffer stays one chunk long, so the driver has to
        // stop before it reads on.
        p.image_size = size;
        fpga_tp1_model_clear_writes(model);
        EXPECT_BOARD_EXIT(fpga_tp1_program(BASE, &p), 1);
        EXPECT_EQ(msg_capture_take().back().number, 364);
        EXPECT_TRUE(fpga_tp1_model_writes(model).empty());
    }
    const Bytes bits = zkc::random_bytes(100, 5);
    auto p = params(bits, 0, FPGA_TP1_OPT_FLASH);
    fpga_tp1_program(BASE, &p);
    expect_flash_holds(flash_image(bits), true);
}

}  // namespace

// Host services: the published structure, capture into linear, ring and
// stream buffers as the PC tool reads them, time stamps, down-sampling, the
// mirror, program chains, and programs refused when they are added or cut
// short when the host changes them later.
#include <bit>
#include <cmath>
#include <string>

#include "hsvc_fixture.h"

using hostlink::hsvc_be16;
using hostlink::hsvc_be32;
using hostlink::hsvc_be64;
using hostlink::hsvc_buffer;
using hostlink::hsvc_program_builder;
using hostlink::hsvc_var;

namespace {

// Application variables of every width (native, in the image's data).
double g_f64;
double g_f64_target;
// The program holds the address of this pointer, not of its target. The capture follows it at run
// time, so changing the pointer later changes what is captured.
double *g_f64_ptr = &g_f64_target;
int32_t g_i32;
float g_f32;
// Captured through g_u32_ptr with an offset of 8 bytes, which is element 2; set_values therefore
// fills that element alone.
uint32_t g_u32_target[4];
uint32_t *g_u32_ptr = g_u32_target;
int16_t g_i16;
uint16_t g_u16_target;
uint16_t *g_u16_ptr = &g_u16_target;
uint8_t g_u8;
int8_t g_i8_target;
int8_t *g_i8_ptr = &g_i8_target;


// One capture of every list, in list order: f64, *f64, i32, f32, u32[2]
// through the pointer, i16, *u16, u8, *i8. 8+8+4+4+4+2+2+2+2 = 36 bytes,
// padded to 40.
std::vector<hsvc_var> every_type()
{
    // The order fixes the sample offsets that expect_sample reads: 0, 8, 16, 20, 24, 28, 30, 32
    // and 34. The two 8-bit values take two bytes each. A new entry here needs its offset there
    // and a new EVERY_TYPE_SAMPLE.
    return {hsvc_var::direct(8, A(&g_f64)),      hsvc_var::through(8, A(&g_f64_ptr), 0),
            hsvc_var::direct(4, A(&g_i32)),      hsvc_var::direct(4, A(&g_f32)),
            hsvc_var::through(4, A(&g_u32_ptr), 8), hsvc_var::direct(2, A(&g_i16)),
            hsvc_var::through(2, A(&g_u16_ptr), 0), hsvc_var::direct(1, A(&g_u8)),
            hsvc_var::through(1, A(&g_i8_ptr), 0)};
}
constexpr uint32_t EVERY_TYPE_SAMPLE = 40;

void set_values(int k)
{
    // The fractions are exact in binary, so the reader may compare for equality. The integers are
    // negative or have their top bit set, which makes a wrong sign extension visible, and k tells
    // the runs apart.
    g_f64 = 1.5 + k;
    g_f64_target = -2.25 * (k + 1);
    g_i32 = -100000 - k;
    g_f32 = 0.5f + float(k);
    g_u32_target[2] = 0x80000000u + uint32_t(k);
    g_i16 = int16_t(-300 - k);
    g_u16_target = uint16_t(0xFFF0u + k);
    g_u8 = uint8_t(0xFF - k);
    g_i8_target = int8_t(-1 - k);
}

// The PC tool's reading of one sample written with set_values(k).
void expect_sample(const uint8_t *s, int k)
{
    SCOPED_TRACE("sample of run value " + std::to_string(k));
    EXPECT_EQ(std::bit_cast<double>(hsvc_be64(s + 0)), 1.5 + k);
    EXPECT_EQ(std::bit_cast<double>(hsvc_be64(s + 8)), -2.25 * (k + 1));
    EXPECT_EQ(int32_t(hsvc_be32(s + 16)), -100000 - k);
    EXPECT_EQ(std::bit_cast<float>(hsvc_be32(s + 20)), 0.5f + float(k));
    EXPECT_EQ(hsvc_be32(s + 24), 0x80000000u + uint32_t(k));
    EXPECT_EQ(int16_t(hsvc_be16(s + 28)), -300 - k);
    EXPECT_EQ(hsvc_be16(s + 30), 0xFFF0u + k);
    EXPECT_EQ(hsvc_be16(s + 32), 0xFFu - k);                  // zero-extended
    EXPECT_EQ(int16_t(hsvc_be16(s + 34)), int16_t(-1 - k));  // sign-extended
}

TEST_F(HsvcTest, InitPublishesTheStructureAndRegisters)
{
    HostServiceStruct *hs = hsvc_host_service;
    EXPECT_EQ(zk7310_cfg_section->__cfg_HostService_Struct, A(hs));
    EXPECT_GE(A(hs), board::GLOBAL_BASE);  // the PC tool can read it
    EXPECT_EQ(hs->service_flags, 0u);
    EXPECT_EQ(hs->num_services, 32u);
    EXPECT_EQ(hs->slots_per_service, 8u);
    for (uint32_t n = 0; n < 32; n++) {
        // A service's slots lie together: 8 slots of 12 bytes make the 96 bytes from one group to
        // the next.
        EXPECT_EQ(hs->slot_group[n], A(hsvc_slot(0, 0)) + 96 * n);
        EXPECT_EQ(int32_t(uint32_t(hs->first_slot[n])), -1);
        EXPECT_EQ(hs->num_programs[n], 0u);
    }
    // The last slot of the last service shows that the initial values reach the end of the block.
    EXPECT_EQ(hsvc_slot(31, 7)->user, 0xFFFFFFFFu);
    EXPECT_EQ(int32_t(uint32_t(hsvc_slot(31, 7)->next)), -1);
    // The opcode is the index into this table. Numbers 0 and 72 have no function; the refused
    // programs below use 72 as an unknown operation.
    EXPECT_EQ(hsvc_function_table[0], nullptr);
    EXPECT_EQ(hsvc_function_table[4], hsvc_pre_trigger_int32_rise);
    EXPECT_EQ(hsvc_function_table[69], hsvc_post_trigger_puint8_fall);
    EXPECT_EQ(hsvc_function_table[72], nullptr);

    vcm_module_entry *e = vcm_module_find(VCM_ID_HOSTSVC, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Host Services Module");
    EXPECT_EQ(e->version_high, 0x0300010Fu);
    EXPECT_EQ(e->status, VCM_STATUS_RUNNING);
    EXPECT_NE(vcm_module_find(VCM_ID_CMD_SERVER, nullptr), nullptr);

    // Sets bit 3, value 8, as a mark: a second initialisation that started over would clear it.
    hsvc_service_flag_set(3);
    hsvc_init_hostsvc();  // once only
    EXPECT_EQ(hsvc_host_service, hs);
    EXPECT_EQ(hs->service_flags, 8u);
}

TEST_F(HsvcTest, InitWithoutMemoryEndsTheImage)
{
    // Initialisation runs once, so both modules must forget theirs before the failing allocation
    // can be reached.
    hsvc_forget();
    cmdsrv_forget();
    heap_fail_nth_alloc(2);  // the slot block
    EXPECT_BOARD_EXIT(hsvc_init_hostsvc(), 1);
    EXPECT_EQ(msg_last_error_number(), 1001);
    EXPECT_STREQ(msg_descriptor->entry[0].text, "hsvc_init_hostsvc(): Memory allocation error!");
}

// Capture of every type into each buffer kind, two samples of room, three runs.
struct buffer_case {
    const char *name;
    hsvc_buffer kind;
    // 1 means stopped: the run that found no room set it. The ring does not stop and stays at 0.
    uint32_t state_after;     // descriptor state after run 3
    bool third_at_start;      // run 3 captured at the start again
};

class HsvcBufferTest : public HsvcTest, public ::testing::WithParamInterface<buffer_case> {};

TEST_P(HsvcBufferTest, CapturesEveryTypeAsThePcToolReadsIt)
{
    const buffer_case &c = GetParam();
    // Room for two samples and three runs, so the third run shows how the kinds differ: linear and
    // stream stop and keep sample 0, while the ring goes back and puts sample 2 over it.
    uint8_t *buf = host_alloc(2 * EVERY_TYPE_SAMPLE);
    uint8_t *mirror = host_alloc(56);
    hsvc_program_builder b(c.kind);
    b.capture(every_type());
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 2 * EVERY_TYPE_SAMPLE;
    b.descriptor().mirror = A(mirror);
    b.descriptor().mirror_count = 14;
    // Guards the fixed offsets: if the builder laid the sample out in another size, the checks
    // below would read the wrong bytes.
    ASSERT_EQ(b.sample_bytes(), EVERY_TYPE_SAMPLE);
    ASSERT_EQ(add(1, b), 0);

    for (int k = 0; k < 3; k++) {
        set_values(k);
        run(1);
    }
    expect_sample(buf + EVERY_TYPE_SAMPLE, 1);
    expect_sample(buf, c.third_at_start ? 2 : 0);
    // The PC tool learns the fill state from the mirror.
    EXPECT_EQ(hsvc_be32(mirror + 4 * 0), A(buf));
    // Mirror word 2 is the write address. After three runs the ring stands one sample past the
    // start, having wrapped, and the others stand at the end.
    EXPECT_EQ(hsvc_be32(mirror + 4 * 2), A(buf) + (c.third_at_start ? 1 : 2) * EVERY_TYPE_SAMPLE);
    EXPECT_EQ(hsvc_be32(mirror + 4 * 4), c.state_after);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HsvcBufferTest,
                         ::testing::Values(buffer_case{"linear", hsvc_buffer::linear, 1, false},
                                           buffer_case{"ring", hsvc_buffer::ring, 0, true},
                                           buffer_case{"stream", hsvc_buffer::stream, 1, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(HsvcTest, StreamBufferRunsOnWhileThePcToolMovesTheReadAddress)
{
    uint8_t *buf = host_alloc(32);
    hsvc_program_builder b(hsvc_buffer::stream);
    b.capture({hsvc_var::direct(4, A(&g_i32))});  // 8 bytes a run
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 32;
    b.descriptor().read = A(buf) + 16;
    ASSERT_EQ(add(0, b), 0);
    hsvc_buffer_descriptor *d = desc_of(0, 0);

    // Two runs of 8 bytes bring the write address to 16, where the read address is. Meeting it is
    // noticed at the start of the third run, which captures nothing.
    run(0);
    run(0);
    EXPECT_EQ(d->write, A(buf) + 16);
    run(0);  // caught up with the read address: stops without capturing
    EXPECT_EQ(d->state, 1u);
    EXPECT_EQ(d->write, A(buf) + 16);

    // The PC tool has read up to the end and restarts the buffer.
    d->read = A(buf) + 8;
    // The read address must move before the state is cleared. With write still equal to read, a
    // run in between would stop the buffer again.
    d->state = 0;
    g_i32 = 77;
    run(0);  // 16
    run(0);  // 24
    run(0);  // overflow: back to the start
    EXPECT_EQ(hsvc_be32(buf), 77u);
    EXPECT_EQ(d->write, A(buf) + 8);
    // Write is 8 after the wrap and read is 8 as well, so the buffer stops a second time.
    run(0);  // write meets read
    EXPECT_EQ(d->state, 1u);
}

TEST_F(HsvcTest, LinearBufferFillsOnceAndStops)
{
    uint8_t *buf = host_alloc(16);
    hsvc_program_builder b(hsvc_buffer::linear);
    b.capture({hsvc_var::direct(8, A(&g_f64))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 16;
    ASSERT_EQ(add(0, b), 0);
    hsvc_buffer_descriptor *d = desc_of(0, 0);
    g_f64 = 3.0;
    run(0);
    EXPECT_EQ(d->write, A(buf) + 8);
    g_f64 = 4.0;
    run(0);
    EXPECT_EQ(d->write, A(buf) + 16);
    // Filling the last place does not stop the buffer. The state changes in the next run, which
    // finds no room and leaves the 4.0 in place.
    EXPECT_EQ(d->state, 0u);
    g_f64 = 5.0;
    run(0);
    EXPECT_EQ(d->state, 1u);
    EXPECT_EQ(d->write, A(buf) + 16);
    EXPECT_EQ(std::bit_cast<double>(hsvc_be64(buf + 8)), 4.0);
}

TEST_F(HsvcTest, ThreeSixteenBitValuesAdvanceTheWriteAddressByEight)
{
    uint8_t *buf = host_alloc(64);
    hsvc_program_builder b(hsvc_buffer::ring);
    b.capture({hsvc_var::direct(2, A(&g_i16)), hsvc_var::direct(2, A(&g_i16)), hsvc_var::direct(2, A(&g_i16))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 64;
    ASSERT_EQ(add(0, b), 0);
    std::memset(buf, 0xAA, 64);
    g_i16 = 0x1234;
    run(0);
    // 3 x 2 bytes are 6, and the write address moves on to the next multiple of 8.
    EXPECT_EQ(desc_of(0, 0)->write, A(buf) + 8);
    EXPECT_EQ(hsvc_be16(buf + 4), 0x1234u);
    EXPECT_EQ(hsvc_be16(buf + 6), 0xAAAAu);  // padding is skipped, not written
}

TEST_F(HsvcTest, CaptureWithTimeStoresTheServiceTimeOrMinusOne)
{
    uint8_t *buf0 = host_alloc(64), *buf1 = host_alloc(64);
    for (auto [service, buf] : {std::pair{0u, buf0}, std::pair{1u, buf1}}) {
        hsvc_program_builder b(hsvc_buffer::ring);
        b.capture({hsvc_var::direct(4, A(&g_i32))}, true);
        b.descriptor().start = A(buf);
        b.descriptor().end = A(buf) + 64;
        ASSERT_EQ(add(service, b), 0);
    }
    g_i32 = 5;
    ts_timestamp t{0x12, 0x3456789A};
    run(0);
    // Service 0 ran without a time and stores both time words as 0xFFFFFFFF; service 1 stores the
    // time it was given. The value follows at byte 8, and 12 bytes are rounded up to 16.
    run(1, &t);
    EXPECT_EQ(hsvc_be32(buf0), 0xFFFFFFFFu);
    EXPECT_EQ(hsvc_be32(buf0 + 4), 0xFFFFFFFFu);
    EXPECT_EQ(hsvc_be32(buf0 + 8), 5u);
    EXPECT_EQ(hsvc_be32(buf1), 0x12u);
    EXPECT_EQ(hsvc_be32(buf1 + 4), 0x3456789Au);
    EXPECT_EQ(hsvc_be32(buf1 + 8), 5u);
    EXPECT_EQ(desc_of(1, 0)->write, A(buf1) + 16);
}

TEST_F(HsvcTest, ServiceOneLatchesBothTimes)
{
    board::time_advance(1000);
    ts_timestamp t{7, 8};
    run(1, &t);
    EXPECT_EQ(hsvc_ts_hsvc_soft_time.mat, 7u);
    EXPECT_EQ(hsvc_ts_hsvc_soft_time.mit, 8u);
    // The hard time is the time base at the moment of the run, so no time may be advanced between
    // the run and this comparison.
    EXPECT_EQ(uint64_t(hsvc_ts_hsvc_hard_time.mat) << 32 | hsvc_ts_hsvc_hard_time.mit, board::tb_read());
    ts_timestamp u{9, 9};
    run(0, &u);  // only service 1 latches
    EXPECT_EQ(hsvc_ts_hsvc_soft_time.mat, 7u);
}

TEST_F(HsvcTest, DownSamplingByThreeCapturesEveryThirdRun)
{
    uint8_t *buf = host_alloc(256);
    hsvc_program_builder b(hsvc_buffer::ring);
    b.downsampling(3, 1);
    b.capture({hsvc_var::direct(4, A(&g_i32))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 256;
    ASSERT_EQ(add(0, b), 0);
    hsvc_buffer_descriptor *d = desc_of(0, 0);

    const bool captures[] = {true, false, false, true, false, false, true};
    // The bit tells what the next run will do: it is 0 after runs 3 and 6, and runs 4 and 7
    // capture. It is bit 1 of the flags word.
    const uint32_t skip_bit[] = {1, 1, 0, 1, 1, 0, 1};
    for (int r = 0; r < 7; r++) {
        SCOPED_TRACE("run " + std::to_string(r + 1));
        g_i32 = 100 + r;
        uint32_t before = d->write;
        run(0);
        // Three captures of 8 bytes do not come near the end of the 256-byte ring, so a changed
        // write address means a capture.
        EXPECT_EQ(d->write != before, captures[r]);
        EXPECT_EQ((uint32_t(d->flags) >> 1) & 1, skip_bit[r]);
    }
    EXPECT_EQ(hsvc_be32(buf + 0), 100u);
    EXPECT_EQ(hsvc_be32(buf + 8), 103u);
    EXPECT_EQ(hsvc_be32(buf + 16), 106u);
}

TEST_F(HsvcTest, MirrorCopiesTheCountedWordsOnly)
{
    uint8_t *buf = host_alloc(64);
    uint8_t *mirror = host_alloc(64);
    hsvc_program_builder b(hsvc_buffer::ring);
    b.capture({hsvc_var::direct(4, A(&g_i32))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 64;
    b.descriptor().mirror = A(mirror);
    b.descriptor().mirror_count = 14;
    ASSERT_EQ(add(0, b), 0);
    // Filled after the add, so a word that is still 0x5A5A5A5A was not copied. 14 words are 56
    // bytes, and the word at 56 is the first that must stay.
    std::memset(mirror, 0x5A, 64);
    run(0);
    const uint8_t *desc = reinterpret_cast<const uint8_t *>(desc_of(0, 0));
    EXPECT_EQ(std::memcmp(mirror, desc, 56), 0);
    EXPECT_EQ(hsvc_be32(mirror + 56), 0x5A5A5A5Au);

    // A count of zero switches the mirror off although its address is still set.
    desc_of(0, 0)->mirror_count = 0;
    std::memset(mirror, 0x5A, 64);
    run(0);
    EXPECT_EQ(hsvc_be32(mirror), 0x5A5A5A5Au);
}

TEST_F(HsvcTest, SetDescriptorWordFromAVariable)
{
    static uint32_t stop_request = 0;
    uint8_t *buf = host_alloc(64);
    hsvc_program_builder b(hsvc_buffer::ring);
    // Word 4 of the descriptor is its state, so the variable is copied over the state in the
    // middle of each run. The buffer operation has looked at the state before that, which is why
    // the run that copies the 1 still captures.
    b.set_descriptor_word(4, A(&stop_request));
    b.capture({hsvc_var::direct(4, A(&g_i32))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 64;
    ASSERT_EQ(add(0, b), 0);
    run(0);
    EXPECT_EQ(desc_of(0, 0)->write, A(buf) + 8);
    stop_request = 1;
    run(0);  // captures this run; the buffer operation stops the next one
    run(0);
    EXPECT_EQ(desc_of(0, 0)->write, A(buf) + 16);
    EXPECT_EQ(desc_of(0, 0)->state, 1u);
}

TEST_F(HsvcTest, ProgramsRunInTheOrderTheyWereAdded)
{
    uint8_t *buf = host_alloc(64);
    static int32_t first = 1, second = 2, third = 3;
    // Every program has its own descriptor over the same first word of the
    // buffer: what stays there comes from the program that ran last.
    for (int32_t *v : {&first, &second, &third}) {
        hsvc_program_builder b(hsvc_buffer::ring);
        b.capture({hsvc_var::direct(4, A(v))});
        b.descriptor().start = A(buf);
        b.descriptor().end = A(buf) + 64;
        ASSERT_GE(add(5, b), 0);
    }
    EXPECT_EQ(hsvc_host_service->num_programs[5], 3u);
    run(5);
    EXPECT_EQ(hsvc_be32(buf), 3u);

    // Remove the middle one, add a fourth: it lands in slot 1 but runs last.
    ASSERT_EQ(hsvc_program_remove(5, 1), 0);
    // The neighbour before the gap is linked past it. The freed slot 1 is the lowest free one and
    // takes the next program, but the chain appends it, which gives 0, 2, 1.
    EXPECT_EQ(hsvc_slot(5, 0)->next, 2u);
    static int32_t fourth = 4;
    hsvc_program_builder b(hsvc_buffer::ring);
    b.capture({hsvc_var::direct(4, A(&fourth))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 64;
    ASSERT_EQ(add(5, b), 1);
    EXPECT_EQ(hsvc_slot(5, 2)->next, 1u);
    EXPECT_EQ(int32_t(uint32_t(hsvc_slot(5, 1)->next)), -1);
    run(5);  // slots 0, 2, 1
    // The new program starts with a fresh descriptor and writes the first word, while slots 0 and
    // 2 now write their second sample at byte 8.
    EXPECT_EQ(hsvc_be32(buf), 4u);

    EXPECT_EQ(hsvc_program_remove_all(5), 0);
    EXPECT_EQ(int32_t(uint32_t(hsvc_host_service->first_slot[5])), -1);
    EXPECT_EQ(hsvc_host_service->num_programs[5], 0u);
    for (uint32_t s = 0; s < 8; s++)
        EXPECT_EQ(hsvc_slot(5, s)->program, 0u);
}

TEST_F(HsvcTest, AddAnswersItsCodesAndChangesNothingOnFailure)
{
    uint8_t *buf = host_alloc(64);
    hsvc_program_builder b(hsvc_buffer::ring);
    b.capture({hsvc_var::direct(4, A(&g_i32))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 64;
    std::vector<uint8_t> p = b.build();
    uint8_t *src = host_alloc(uint32_t(p.size()));
    std::memcpy(src, p.data(), p.size());

    EXPECT_EQ(hsvc_program_add(40, A(src), uint32_t(p.size()), 0), HSVC_ADD_BAD_SERVICE);
    EXPECT_EQ(hsvc_program_add(6, A(src), uint32_t(p.size()), 0), HSVC_ADD_NEVER_CALLED);
    // Without this mark the service counts as never called, and that answer comes before memory is
    // asked for.
    hsvc_service_flag_set(6);
    // The failing allocation is the program's copy. The count stays 0, and the adds that follow
    // still start at slot 0.
    heap_fail_nth_alloc(1);
    EXPECT_EQ(hsvc_program_add(6, A(src), uint32_t(p.size()), 0), HSVC_ADD_NO_MEMORY);
    EXPECT_EQ(hsvc_host_service->num_programs[6], 0u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(hsvc_program_add(6, A(src), uint32_t(p.size()), 7), i);
    EXPECT_EQ(hsvc_slot(6, 0)->user, 7u);
    EXPECT_EQ(hsvc_program_add(6, A(src), uint32_t(p.size()), 0), HSVC_ADD_FULL);

    EXPECT_EQ(hsvc_program_remove(40, 0), HSVC_ADD_BAD_SERVICE);
    // A service without programs gets the same code as a service number out of range.
    EXPECT_EQ(hsvc_program_remove(7, 0), HSVC_ADD_BAD_SERVICE);  // no programs
    ASSERT_EQ(hsvc_program_remove(6, 3), 0);
    // On removal this code means that the slot is not in the chain. The number is shared with a
    // full service on adding, so the caller must know which of the two it asked for.
    EXPECT_EQ(hsvc_program_remove(6, 3), HSVC_ADD_FULL);  // no longer in the chain
    EXPECT_EQ(hsvc_slot(6, 3)->user, 0u);
    // -1 stands for every service; 40 and -2 are outside both meanings and are refused.
    EXPECT_EQ(hsvc_program_remove_all(40), -1);
    EXPECT_EQ(hsvc_program_remove_all(-2), -1);
    EXPECT_EQ(hsvc_program_remove_all(-1), 0);
    EXPECT_EQ(hsvc_host_service->num_programs[6], 0u);
}

TEST_F(HsvcTest, ServiceNumbersAboveThirtyOneRunNothing)
{
    uint8_t *buf = host_alloc(64);
    hsvc_program_builder b(hsvc_buffer::ring);
    b.capture({hsvc_var::direct(4, A(&g_i32))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 64;
    ASSERT_EQ(add(1, b), 0);
    hsvc_service_interpreter(32, nullptr);
    hsvc_service_interpreter(0xFFFF, nullptr);
    EXPECT_EQ(desc_of(1, 0)->write, A(buf));
    // 0x10001 is cut to 16 bits and runs service 1, which writes one sample of 8 bytes.
    hsvc_service_interpreter(0x10001, nullptr);  // only the low 16 bits count
    EXPECT_EQ(desc_of(1, 0)->write, A(buf) + 8);
    hsvc_service_flag_set(32);
    // Number 32 sets no bit. The value 2 is bit 1, set when the program was added to service 1.
    EXPECT_EQ(hsvc_host_service->service_flags, 2u);
}

// ---- programs refused when added ----

struct bad_program {
    const char *name;
    hsvc_program_error error;
    // Gets the built program as words, the index of its descriptor and the buffer, and breaks one
    // rule. Words 0 and 1 are the buffer operation and its distance to the descriptor, the capture
    // starts at word 2, and the end word stands right before the descriptor.
    void (*spoil)(std::vector<uint32_t> &w, uint32_t desc, uint8_t *buf);
};

// at() throws on an index past the program, so a changed layout ends the test instead of writing
// outside the vector.
void put(std::vector<uint32_t> &w, size_t i, uint32_t v) { w.at(i) = v; }

const bad_program bad_programs[] = {
    {"not_whole_words", HSVC_PROGRAM_BAD_SIZE, [](auto &w, uint32_t, uint8_t *) { w.resize(5); }},
    {"first_op_capture", HSVC_PROGRAM_BAD_FIRST_OP, [](auto &w, uint32_t, uint8_t *) { put(w, 0, 16); }},
    {"unknown_opcode", HSVC_PROGRAM_UNKNOWN_OP, [](auto &w, uint32_t, uint8_t *) { put(w, 2, 72); }},
    {"opcode_above_78", HSVC_PROGRAM_UNKNOWN_OP, [](auto &w, uint32_t, uint8_t *) { put(w, 2, 79); }},
    {"skip_before_end", HSVC_PROGRAM_UNKNOWN_OP,
     [](auto &w, uint32_t d, uint8_t *) {
         // Puts an unknown word before the end word. This moves the descriptor by one, so both
         // distances are raised; otherwise the program would be refused for a wrong distance and
         // not for the word.
         w.insert(w.begin() + (d - 1), 0xFFFFFFFFu);
         put(w, 1, uint32_t(w[1]) + 1);
         put(w, 3, uint32_t(w[3]) + 1);
     }},
    {"end_before_descriptor", HSVC_PROGRAM_BAD_DESCRIPTOR,
     [](auto &w, uint32_t, uint8_t *) {
         // Puts an end word in front of the capture. The distance in word 1 grows by one, but the
         // capture moves along with the descriptor and its own distance stays right.
         w.insert(w.begin() + 2, 0u);
         put(w, 1, uint32_t(w[1]) + 1);
     }},
    {"capture_count_past_end", HSVC_PROGRAM_OP_PAST_END, [](auto &w, uint32_t, uint8_t *) { put(w, 2 + 4, 3); }},
    {"huge_capture_count", HSVC_PROGRAM_OP_PAST_END,
     [](auto &w, uint32_t, uint8_t *) { put(w, 2 + 3, 0xFFFFFFFF); }},
    {"no_end_word", HSVC_PROGRAM_NO_END, [](auto &w, uint32_t d, uint8_t *) { put(w, d - 1, 1); }},
    {"distance_of_first_op", HSVC_PROGRAM_BAD_DESCRIPTOR, [](auto &w, uint32_t, uint8_t *) { put(w, 1, 500); }},
    {"distance_of_second_op", HSVC_PROGRAM_BAD_DESCRIPTOR,
     [](auto &w, uint32_t, uint8_t *) { put(w, 3, uint32_t(w[3]) + 1); }},
    {"descriptor_cut_off", HSVC_PROGRAM_BAD_DESCRIPTOR, [](auto &w, uint32_t, uint8_t *) { w.pop_back(); }},
    {"mirror_count_15", HSVC_PROGRAM_BAD_MIRROR,
     [](auto &w, uint32_t d, uint8_t *) { put(w, d + 10, 15); }},
    {"mirror_unmapped", HSVC_PROGRAM_BAD_MIRROR,
     [](auto &w, uint32_t d, uint8_t *) { put(w, d + 9, 0x00001000); put(w, d + 10, 4); }},
    {"buffer_unmapped", HSVC_PROGRAM_BAD_BUFFER,
     [](auto &w, uint32_t d, uint8_t *) { put(w, d, 0x00001000); put(w, d + 1, 0x00001040); put(w, d + 2, 0x1000); }},
    {"write_outside_buffer", HSVC_PROGRAM_BAD_BUFFER,
     [](auto &w, uint32_t d, uint8_t *buf) { put(w, d + 2, A(buf) + 200); }},
    {"sample_size_too_small", HSVC_PROGRAM_BAD_SAMPLE_SIZE, [](auto &w, uint32_t d, uint8_t *) { put(w, d + 6, 4); }},
    {"variable_unmapped", HSVC_PROGRAM_BAD_ADDRESS, [](auto &w, uint32_t, uint8_t *) { put(w, 12, 0x00000010); }},
};

class HsvcRefusedTest : public HsvcTest, public ::testing::WithParamInterface<bad_program> {};

TEST_P(HsvcRefusedTest, IsRefusedWithItsReasonAndChangesNothing)
{
    uint8_t *buf = host_alloc(128);
    hsvc_program_builder b(hsvc_buffer::ring);
    b.capture({hsvc_var::direct(4, A(&g_i32))});
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 128;
    std::vector<uint32_t> w = b.words();
    GetParam().spoil(w, b.descriptor_index(), buf);
    std::vector<uint8_t> bytes;
    for (uint32_t v : w)
        for (int s = 24; s >= 0; s -= 8)
            bytes.push_back(uint8_t(v >> s));
    // The spoiler left 5 words, 20 bytes. Cutting 2 more gives 18, which is no multiple of 4; a
    // vector of words cannot express that.
    if (std::string(GetParam().name) == "not_whole_words")
        bytes.resize(bytes.size() - 2);

    uint32_t zk_heap_before = _ZK_HEAP;
    // Finds out where the next block of the heap would go. If the refused program's copy were
    // kept, the same request afterwards would land elsewhere.
    void *probe = zk_malloc(8);
    zk_free(probe);
    hsvc_program_check check{};
    EXPECT_EQ(add(0, bytes, &check), HSVC_ADD_BAD_PROGRAM);
    EXPECT_EQ(check.error, GetParam().error) << hsvc_program_error_text(check.error) << " at word " << check.word;
    EXPECT_EQ(hsvc_host_service->num_programs[0], 0u);
    EXPECT_EQ(int32_t(uint32_t(hsvc_host_service->first_slot[0])), -1);
    EXPECT_EQ(hsvc_slot(0, 0)->program, 0u);
    // The copy went back to the heap: the next block lands where the probe did.
    void *again = zk_malloc(8);
    EXPECT_EQ(again, probe);
    zk_free(again);
    (void)zk_heap_before;
}

INSTANTIATE_TEST_SUITE_P(Programs, HsvcRefusedTest, ::testing::ValuesIn(bad_programs),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(HsvcTest, ValidatorAcceptsWhatTheBuilderMakes)
{
    uint8_t *buf = host_alloc(512);
    hsvc_program_builder b(hsvc_buffer::linear);
    // Uses the builder's operations together in one program, so builder and validator are checked
    // against each other. Nothing is added or run.
    b.skip_word().downsampling(2);
    b.capture(every_type(), true);
    b.post_trigger({hostlink::hsvc_type::flt64, true, true, 1.0, 0.0, A(&g_f64_ptr), 0, 2});
    b.pre_trigger_chain({6, true, 1, 0, A(&g_u32_ptr), {4, 0}, 0, 3, 1});
    b.post_trigger_chain({4, false, 1, 0, A(&g_f64), {}, 1});
    b.set_descriptor_word(3, A(&g_i32));
    b.descriptor().start = A(buf);
    b.descriptor().end = A(buf) + 512;
    std::vector<uint8_t> p = b.build();
    hsvc_program_check c = hsvc_program_validate(p.data(), uint32_t(p.size()));
    EXPECT_EQ(c.error, HSVC_PROGRAM_OK) << hsvc_program_error_text(c.error) << " at word " << c.word;
    // The end word must be the one directly before the descriptor; an earlier zero taken for the
    // end would give a smaller index.
    EXPECT_EQ(c.end_word, b.descriptor_index() - 1);
}

// ---- programs the host changes after they were added ----

class HsvcRunTimeTest : public HsvcTest {
protected:
    void SetUp() override
    {
        HsvcTest::SetUp();
        buf = host_alloc(64);
        mirror = host_alloc(56);
        hsvc_program_builder b(hsvc_buffer::ring);
        b.capture({hsvc_var::through(2, A(&g_u16_ptr), 0)});
        b.descriptor().start = A(buf);
        b.descriptor().end = A(buf) + 64;
        b.descriptor().mirror = A(mirror);
        // Three words reach as far as the write address, which therefore appears at byte 8 of the
        // mirror.
        b.descriptor().mirror_count = 3;
        ASSERT_EQ(add(0, b), 0);
        // Both pointers go into the copy that the service runs, not into the bytes it was added
        // from, so a change takes effect at the next run without another check by the add.
        prog = copy_of(0, 0);
        d = desc_of(0, 0);
    }
    uint8_t *buf = nullptr, *mirror = nullptr;
    be32 *prog = nullptr;
    hsvc_buffer_descriptor *d = nullptr;
};

TEST_F(HsvcRunTimeTest, UnknownOperationEndsTheRunButTheMirrorIsRefreshed)
{
    prog[2] = 73;
    run(0);
    EXPECT_EQ(d->write, A(buf));
    // The mirror began as zeros, so the buffer address in it shows that it was refreshed although
    // the run was cut short.
    EXPECT_EQ(hsvc_be32(mirror + 8), A(buf));
}

TEST_F(HsvcRunTimeTest, UnreachablePointerCapturesZero)
{
    // The filler shows that a zero is really stored. The sample keeps its place and the write
    // address moves on by 8, so later samples stay aligned for the reader.
    std::memset(buf, 0xEE, 8);
    uint16_t *saved = g_u16_ptr;
    g_u16_ptr = nullptr;
    run(0);
    // The pointer is shared by the whole file and is put back before the checks.
    g_u16_ptr = saved;
    EXPECT_EQ(hsvc_be16(buf), 0u);
    EXPECT_EQ(d->write, A(buf) + 8);
}

TEST_F(HsvcRunTimeTest, WriteAddressOutsideTheBufferCapturesNothing)
{
    d->write = A(buf) - 8;  // the ring's overflow test does not catch it
    std::memset(buf - 8, 0xEE, 8);
    run(0);
    EXPECT_EQ(buf[-8], 0xEE);
    // The bad address is left as it was: the run neither captures nor corrects it.
    EXPECT_EQ(d->write, A(buf) - 8);
}

TEST_F(HsvcRunTimeTest, CountsRewrittenPastTheEndEndTheRun)
{
    prog[2 + 5] = 1000;  // list 5 count: operands would run past the program
    run(0);
    // The count was in order when the program was added, so the interpreter has to check it again
    // at run time.
    EXPECT_EQ(d->write, A(buf));
}

TEST_F(HsvcRunTimeTest, MirrorCountAboveFourteenCopiesFourteen)
{
    uint8_t *big = host_alloc(128);
    std::memset(big, 0x5A, 128);
    d->mirror = A(big);
    d->mirror_count = 1000;
    run(0);
    // Word 13 is the last one copied, and word 14 keeps its filler: a count of 1000 is cut to 14.
    EXPECT_EQ(hsvc_be32(big + 13 * 4), uint32_t(d->trigger_mit));
    EXPECT_EQ(hsvc_be32(big + 14 * 4), 0x5A5A5A5Au);
}

TEST_F(HsvcRunTimeTest, CorruptChainIsFollowedAtMostOncePerSlot)
{
    // Slot 0 now follows itself. The walk is limited to eight steps, the number of slots, so the
    // run ends even though the chain does not.
    hsvc_slot(0, 0)->next = 0;  // a loop
    run(0);
    EXPECT_EQ(d->write, A(buf) + 8 * 8);  // eight runs of slot 0, then stop (ring of 64 bytes wraps)
}

}  // namespace

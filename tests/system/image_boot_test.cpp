// The whole image booted in this process: boot firmware, device models,
// processor start-up, board initialisation, the generated model and the
// frame's start-up, then background passes on virtual time. The host is the
// PC tool's command client on the same global memory.
#include "image_boot_fixture.h"

namespace {

TEST_F(ImageBootTest, RunsTwoHundredBaseStepsPerSecond)
{
    EXPECT_EQ(frame_messages(), (std::vector<int>{720, 721, 700}));
    EXPECT_EQ(uint32_t(zk7310_cfg_section->__cfg_appl_state), uint32_t{ZK7310_APPL_INIT_DONE});
    run_for(1.0);
    EXPECT_DOUBLE_EQ(*pYmi_TIMERA_TCnt, 200.0);
    EXPECT_DOUBLE_EQ(*currentTime, 1.0);
    EXPECT_EQ(*pYmi_TIMERA_OCnt, 0);
    EXPECT_EQ(lastSimState, 2);
}

TEST_F(ImageBootTest, HostPausesStopsAndRestarts)
{
    run_for(0.1);
    frame_messages();
    host_sets_state(1);
    EXPECT_EQ(frame_messages(), (std::vector<int>{701}));
    const double paused = *currentTime;
    run_for(0.05);
    EXPECT_DOUBLE_EQ(*currentTime, paused);

    host_sets_state(2);
    EXPECT_EQ(frame_messages(), (std::vector<int>{723, 700}));
    run_for(0.05);
    EXPECT_GT(*currentTime, paused);

    host_sets_state(0);
    EXPECT_EQ(frame_messages(), (std::vector<int>{702}));
    host_sets_state(2);
    EXPECT_EQ(frame_messages(), (std::vector<int>{723, 700}));
    run_for(0.1);
    EXPECT_NEAR(*currentTime, 0.1, 0.0051) << "a restart begins the model at time 0";
}

TEST_F(ImageBootTest, CapturesTheModelTimeInEveryStep)
{
    // A ring buffer of 64 samples of the model time, with time stamps.
    hostlink::hsvc_program_builder b(hostlink::hsvc_buffer::ring);
    b.capture({hostlink::hsvc_var::direct(8, board::addr(currentTime))}, true);
    const uint32_t bytes = 64 * b.sample_bytes();
    const uint32_t host = *client.host_memory_start();
    b.descriptor().start = host;
    b.descriptor().end = host + bytes;
    const std::vector<uint8_t> program = b.build();
    const uint32_t scratch = host + bytes;
    auto answer = client.add_program(1, program, scratch, 3, pass);
    ASSERT_TRUE(answer.has_value()) << client.problem();
    ASSERT_GE(answer->code, 0);

    run_for(0.1);
    // The buffer holds model times in steps of 5 ms (written before the
    // update of their step).
    uint8_t sample[8];
    const uint32_t sample_bytes = b.sample_bytes();
    double previous = -1.0;
    unsigned seen = 0;
    for (uint32_t at = host; at + sample_bytes <= host + bytes && seen < 10; at += sample_bytes) {
        ASSERT_TRUE(client.read_bytes(at + sample_bytes - 8, sample, 8));
        const uint64_t bits = hostlink::hsvc_be64(sample);  // big-endian, as on the board
        double t;
        std::memcpy(&t, &bits, 8);
        if (previous >= 0.0) {
            EXPECT_NEAR(t - previous, 0.005, 1e-9);
        }
        previous = t;
        seen++;
    }
    EXPECT_EQ(seen, 10u);
}

}  // namespace

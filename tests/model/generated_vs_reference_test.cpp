// The generated decoders against the table-driven reference decoder, which takes
// every field bit by bit from the payload.
#include <random>

#include "tests/model/camera_fixture.h"

namespace {

using GeneratedDecoders = CameraDecoderTest;

// Payloads that reach sign bits, all-ones fields and single bits, not just noise.
void random_payload(std::mt19937 &rng, MsgData &f)
{
    const int kind = rng() % 4;
    const uint32_T length = rng() % (MSGDATA_BYTES + 1);
    camera_frame_init(f, length, rng() % 8 == 0 ? static_cast<uint32_T>(rng()) : uint32_T{CAMERA_FORMAT});
    for (uint32_T i = 0; i < length; ++i) {
        switch (kind) {
        case 0: f.data[i] = static_cast<uint8_T>(rng()); break;
        case 1: f.data[i] = rng() % 4 ? 0xFF : static_cast<uint8_T>(rng()); break;
        case 2: f.data[i] = rng() % 8 ? 0 : static_cast<uint8_T>(1u << rng() % 8); break;
        default: f.data[i] = static_cast<uint8_T>(rng() & rng()); break;
        }
    }
}

TEST_F(GeneratedDecoders, EqualTheReferenceOnRandomFrames)
{
    std::mt19937 rng(20240607);
    for (const CameraMessage &m : camera_messages) {
        for (int n = 0; n < 400; ++n) {
            // Scratch words as another decoder may have left them.
            unsignedTemp = rng();
            signedTemp = static_cast<int32_T>(rng());
            ulong64Temp = (uint64_T)rng() << 32 | rng();
            MsgData f;
            random_payload(rng, f);
            const int32_T skip = n % 50 == 0 ? static_cast<int32_T>(rng() | 1) : 0;
            const std::string diff = camera_decoders_differ(m, f, skip, *out);
            ASSERT_EQ(diff, "") << m.name << " length " << f.length << " frame " << n;
        }
    }
}

TEST_F(GeneratedDecoders, EqualTheReferenceOnSingleBits)
{
    for (const CameraMessage &m : camera_messages) {
        for (int bit = 0; bit < 8 * MSGDATA_BYTES; ++bit) {
            MsgData f;
            camera_frame_init(f, MSGDATA_BYTES);
            f.data[bit / 8] = static_cast<uint8_T>(1u << bit % 8);
            ASSERT_EQ(camera_decoders_differ(m, f, 0, *out), "") << m.name << " bit " << bit;
            // And every bit but one.
            for (uint8_T &b : f.data) {
                b = static_cast<uint8_T>(~b);
            }
            ASSERT_EQ(camera_decoders_differ(m, f, 0, *out), "") << m.name << " all bits but " << bit;
        }
    }
}

}  // namespace

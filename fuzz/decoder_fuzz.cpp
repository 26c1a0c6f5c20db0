// The generated camera decoders against the table-driven reference decoder, on
// frames from the fuzzer: any message, length, format code and payload.
//
// Input: byte 0 the message's table index (mod 88), byte 1 the received length,
// byte 2 the format code, byte 3 the skip flag (0xFF: skip, else 0), the rest the
// received bytes. As the message block's reader does, at most 64 bytes are copied
// and the record is zero from the received length on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/model/camera_state.h"

namespace {

CameraOutputs &outputs()
{
    static CameraOutputs *out = [] {
        CameraDecodeFn table[CAMERA_MESSAGES];
        camera_initialize_conditions(table);
        return new CameraOutputs;
    }();
    return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const CameraMessage &m = camera_messages[data[0] % CAMERA_MESSAGES];
    MsgData frame;
    camera_frame_init(frame, data[1], data[2]);
    size_t n = size - 4;
    if (n > frame.length) {
        n = frame.length;
    }
    if (n > MSGDATA_BYTES) {
        n = MSGDATA_BYTES;
    }
    std::memcpy(frame.data, data + 4, n);
    const int32_T skip = data[3] == 0xFF ? 1 : 0;
    const std::string diff = camera_decoders_differ(m, frame, skip, outputs());
    if (!diff.empty()) {
        std::fprintf(stderr, "%s: generated and reference decoders differ: %s\n", m.name, diff.c_str());
        std::abort();
    }
    return 0;
}

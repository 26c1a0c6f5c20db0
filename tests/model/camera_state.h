// Stand-ins for the decoder tests, fuzzing and benchmarks: the message block's
// ports bound to block-output groups of our own (as the model binds them), and a
// snapshot of everything a decoder may write.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/camera/camera.h"

struct CameraOutputs {
    real_T real[CAMERA_PORTS_DOUBLE] = {};
    uint32_T uint32[CAMERA_PORTS_UINT32] = {};
    uint16_T uint16[CAMERA_PORTS_UINT16] = {};
    uint8_T uint8[CAMERA_PORTS_UINT8] = {};
    int8_T int8[CAMERA_PORTS_INT8] = {};
    boolean_T boolean[CAMERA_PORTS_BOOLEAN] = {};
    OutputPortRecord ports[CAMERA_PORTS] = {};
    SimStruct S{};

    CameraOutputs()
    {
        camera_bind_ports(ports, CameraGroups{real, uint32, uint16, uint8, int8, boolean});
        S.outputPorts = ports;
    }
    CameraOutputs(const CameraOutputs &) = delete;

    uint64_T port_bits(int p) const { return camera_value_bits(camera_ports[p].type, ports[p].signalAddress); }
};

inline uint64_T camera_variable_bits(int p)
{
    return camera_value_bits(camera_ports[p].type, camera_ports[p].variable);
}

// Writes a value given as camera_value_bits gives it.
inline void camera_set_value_bits(DataTypeId type, void *p, uint64_T bits)
{
    switch (type) {
    case DTYPE_DOUBLE: std::memcpy(p, &bits, sizeof bits); break;
    case DTYPE_UINT32: *static_cast<uint32_T *>(p) = static_cast<uint32_T>(bits); break;
    case DTYPE_UINT16: *static_cast<uint16_T *>(p) = static_cast<uint16_T>(bits); break;
    case DTYPE_INT8: *static_cast<int8_T *>(p) = static_cast<int8_T>(bits); break;
    default: *static_cast<uint8_T *>(p) = static_cast<uint8_T>(bits); break;
    }
}

// Everything a decoder may write: signal variables, per-message arrays, scratch words
// and port values.
struct CameraState {
    std::vector<uint64_T> variables, ports;
    std::vector<uint8_T> midfrx, rxlen;
    uint32_T unsigned_temp = 0;
    int32_T signed_temp = 0;
    uint64_T ulong64_temp = 0;

    static CameraState capture(const CameraOutputs &out)
    {
        CameraState s;
        s.variables.resize(CAMERA_PORTS);
        s.ports.resize(CAMERA_PORTS);
        for (int p = 0; p < CAMERA_PORTS; ++p) {
            s.variables[p] = camera_variable_bits(p);
            s.ports[p] = out.port_bits(p);
        }
        s.midfrx.assign(CANPKCAN_MIDFRX, CANPKCAN_MIDFRX + CAMERA_MESSAGES);
        s.rxlen.assign(CANPKCAN_RXLEN, CANPKCAN_RXLEN + CAMERA_MESSAGES);
        s.unsigned_temp = unsignedTemp;
        s.signed_temp = signedTemp;
        s.ulong64_temp = ulong64Temp;
        return s;
    }

    void restore(CameraOutputs &out) const
    {
        for (int p = 0; p < CAMERA_PORTS; ++p) {
            camera_set_value_bits(camera_ports[p].type, camera_ports[p].variable, variables[p]);
            camera_set_value_bits(camera_ports[p].type, out.ports[p].signalAddress, ports[p]);
        }
        std::memcpy(CANPKCAN_MIDFRX, midfrx.data(), CAMERA_MESSAGES);
        std::memcpy(CANPKCAN_RXLEN, rxlen.data(), CAMERA_MESSAGES);
        unsignedTemp = unsigned_temp;
        signedTemp = signed_temp;
        ulong64Temp = ulong64_temp;
    }

    bool operator==(const CameraState &) const = default;
};

// A frame as the message block's reader leaves it: `length` bytes received, zeros
// from there to byte 63, the data pointer at the record's own bytes.
inline void camera_frame_init(MsgData &f, uint32_T length, uint32_T format = CAMERA_FORMAT)
{
    f = MsgData{};
    f.length = length;
    f.format = format;
    f.dataPtr = f.data;
}

// What a decode of message m may change: its variables and ports, the per-message
// arrays and the scratch words.
struct CameraMessageState {
    std::vector<uint64_T> variables, ports;
    uint8_T midfrx[CAMERA_MESSAGES], rxlen[CAMERA_MESSAGES];
    uint32_T unsigned_temp;
    int32_T signed_temp;
    uint64_T ulong64_temp;

    static CameraMessageState capture(const CameraMessage &m, const CameraOutputs &out)
    {
        CameraMessageState s;
        for (int p = m.first_port; p < m.first_port + m.count; ++p) {
            s.variables.push_back(camera_variable_bits(p));
            s.ports.push_back(out.port_bits(p));
        }
        std::memcpy(s.midfrx, CANPKCAN_MIDFRX, sizeof s.midfrx);
        std::memcpy(s.rxlen, CANPKCAN_RXLEN, sizeof s.rxlen);
        s.unsigned_temp = unsignedTemp;
        s.signed_temp = signedTemp;
        s.ulong64_temp = ulong64Temp;
        return s;
    }

    void restore(const CameraMessage &m, CameraOutputs &out) const
    {
        for (int j = 0; j < m.count; ++j) {
            const int p = m.first_port + j;
            camera_set_value_bits(camera_ports[p].type, camera_ports[p].variable, variables[j]);
            camera_set_value_bits(camera_ports[p].type, out.ports[p].signalAddress, ports[j]);
        }
        std::memcpy(CANPKCAN_MIDFRX, midfrx, sizeof midfrx);
        std::memcpy(CANPKCAN_RXLEN, rxlen, sizeof rxlen);
        unsignedTemp = unsigned_temp;
        signedTemp = signed_temp;
        ulong64Temp = ulong64_temp;
    }

    // The first difference in words, empty when there is none.
    std::string difference(const CameraMessageState &o) const
    {
        char text[160];
        for (size_t j = 0; j < variables.size(); ++j) {
            if (variables[j] != o.variables[j] || ports[j] != o.ports[j]) {
                std::snprintf(text, sizeof text, "signal %zu: variable %#llx / %#llx, port %#llx / %#llx", j + 1,
                              (unsigned long long)variables[j], (unsigned long long)o.variables[j],
                              (unsigned long long)ports[j], (unsigned long long)o.ports[j]);
                return text;
            }
        }
        if (std::memcmp(midfrx, o.midfrx, sizeof midfrx) != 0) return "CANPKCAN_MIDFRX";
        if (std::memcmp(rxlen, o.rxlen, sizeof rxlen) != 0) return "CANPKCAN_RXLEN";
        if (unsigned_temp != o.unsigned_temp) return "unsignedTemp";
        if (signed_temp != o.signed_temp) return "signedTemp";
        if (ulong64_temp != o.ulong64_temp) return "ulong64Temp";
        return {};
    }
};

// Decodes the frame with m's generated decoder and, from the same state, with the
// reference decoder; returns the first difference of their effects, empty when none.
// Leaves the generated decoder's effects in place.
inline std::string camera_decoders_differ(const CameraMessage &m, MsgData &frame, int32_T skip, CameraOutputs &out)
{
    const CameraMessageState before = CameraMessageState::capture(m, out);
    frame.dataPtr = frame.data;
    camera_reference_decode(m, &frame, skip, &out.S);
    const CameraMessageState reference = CameraMessageState::capture(m, out);
    before.restore(m, out);
    m.decode(&frame, skip, &out.S);
    return CameraMessageState::capture(m, out).difference(reference);
}

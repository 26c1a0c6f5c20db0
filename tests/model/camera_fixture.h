// Fixture of the decoder tests: the message block's initial conditions, its ports
// bound to groups of our own, and frames built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "tests/model/camera_state.h"

// The first two lane host messages, which several tables decode.
constexpr const char *A1 = "ICM_Lanes_Host_Prot_A_1";
constexpr const char *A2 = "ICM_Lanes_Host_Prot_A_2";

class CameraDecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera_initialize_conditions(decode_table);
        unsignedTemp = 0;
        signedTemp = 0;
        ulong64Temp = 0;
    }

    static const CameraMessage &msg(const char *name)
    {
        const CameraMessage *m = camera_message_by_name(name);
        if (m == nullptr) {
            ADD_FAILURE() << "no message " << name;
            return camera_messages[0];
        }
        return *m;
    }

    // `length` bytes received: the listed bytes set, every other byte 0.
    static MsgData frame(std::initializer_list<std::pair<int, uint8_T>> bytes = {}, uint32_T length = 64)
    {
        MsgData f;
        camera_frame_init(f, length);
        for (auto [i, v] : bytes) {
            f.data[i] = v;
        }
        return f;
    }

    // The first `length` bytes all `value`, zeros behind them.
    static MsgData filled(uint8_T value, uint32_T length = 64)
    {
        MsgData f;
        camera_frame_init(f, length);
        for (uint32_T i = 0; i < length && i < MSGDATA_BYTES; ++i) {
            f.data[i] = value;
        }
        return f;
    }

    // `raw` into payload bits start to start + length - 1, bit start least significant.
    static void put_field(MsgData &f, int start, int length, uint64_T raw)
    {
        for (int t = 0; t < length; ++t) {
            const int bit = start + t;
            const uint8_T mask = static_cast<uint8_T>(1u << bit % 8);
            f.data[bit / 8] = static_cast<uint8_T>((raw >> t & 1u) ? f.data[bit / 8] | mask : f.data[bit / 8] & ~mask);
        }
    }

    // `raw` into signal j of the message's layout.
    static void put_signal(MsgData &f, const char *name, int j, uint64_T raw)
    {
        const CameraRow &row = msg(name).rows[j - 1];
        put_field(f, row.start, row.length, raw);
    }

    // As the message block calls it: data pointer at the record's own bytes.
    void decode(const char *name, MsgData &f, int32_T skip = 0)
    {
        f.dataPtr = f.data;
        msg(name).decode(&f, skip, &out->S);
    }
    void decode(const char *name, MsgData &&f, int32_T skip = 0) { decode(name, f, skip); }

    static double as_double(DataTypeId type, const void *p)
    {
        switch (type) {
        case DTYPE_DOUBLE: return *static_cast<const real_T *>(p);
        case DTYPE_UINT32: return *static_cast<const uint32_T *>(p);
        case DTYPE_UINT16: return *static_cast<const uint16_T *>(p);
        case DTYPE_INT8: return *static_cast<const int8_T *>(p);
        default: return *static_cast<const uint8_T *>(p);
        }
    }

    // Signal variable j of the message; every type converts exactly.
    static double var(const char *name, int j)
    {
        const CameraPort &p = camera_ports[msg(name).first_port + j - 1];
        return as_double(p.type, p.variable);
    }

    double port(const char *name, int j) const
    {
        const int p = msg(name).first_port + j - 1;
        return as_double(camera_ports[p].type, out->ports[p].signalAddress);
    }

    std::vector<double> vars(const char *name) const
    {
        std::vector<double> v;
        for (int j = 1; j <= msg(name).count; ++j) {
            v.push_back(var(name, j));
        }
        return v;
    }

    // After a decode every port of the message holds its variable's value, bit for bit.
    void expect_ports_follow_variables(const char *name) const
    {
        const CameraMessage &m = msg(name);
        for (int p = m.first_port; p < m.first_port + m.count; ++p) {
            EXPECT_EQ(out->port_bits(p), camera_variable_bits(p)) << name << " signal " << p - m.first_port + 1;
        }
    }

    std::unique_ptr<CameraOutputs> out = std::make_unique<CameraOutputs>();
    CameraDecodeFn decode_table[CAMERA_MESSAGES] = {};
};

// Message lookup, initial conditions, port binding and the reference decoder.
#include "model/camera/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && defined(__ELF__)
// The linker's bounds of the decoders' section (CAMERA_DECODER).
extern "C" const char __start_camera_decoders[], __stop_camera_decoders[];
// The ELF linker defines the two bounds itself for a section named as a C identifier; both are
// char arrays, so their difference is the size in bytes.
CameraSpan camera_decoder_code()
{
    return {__start_camera_decoders, size_t(__stop_camera_decoders - __start_camera_decoders)};
}
#else
CameraSpan camera_decoder_code() { return {nullptr, 0}; }
#endif

// The span runs from the lowest to the highest variable address among the ports, so it also takes
// in whatever lies between them. The highest variable is counted as a real_T, the widest type; if
// it is narrower, the span ends a few bytes past it.
CameraSpan camera_signal_variables()
{
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (const CameraPort &p : camera_ports) {
        // Compared as integers, because the order of pointers to separate objects is unspecified.
        lo = std::min(lo, uintptr_t(p.variable));
        hi = std::max(hi, uintptr_t(p.variable));
    }
    return {reinterpret_cast<const void *>(lo), hi - lo + sizeof(real_T)};
}

const CameraMessage *camera_message_by_name(const char *name)
{
    for (const CameraMessage &m : camera_messages) {
        if (std::strcmp(m.name, name) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// Searches by the message number k, which is not the table index: camera_messages[k] would be a
// different message.
const CameraMessage *camera_message_by_number(int k)
{
    for (const CameraMessage &m : camera_messages) {
        if (m.number == k) {
            return &m;
        }
    }
    return nullptr;
}

void camera_initialize_conditions(CameraDecodeFn decode_table[CAMERA_MESSAGES])
{
    for (const CameraMessage &m : camera_messages) {
        // Each entry is placed by m.index, so the decoder, identifier and format of a message
        // share one subscript.
        decode_table[m.index] = m.decode;
        CANPKCAN_MIDRX[m.index] = m.id;
        CANPKCAN_MIDFRX[m.index] = CAMERA_FORMAT;
    }
    camera_set_start_values();
    for (uint8_T &len : CANPKCAN_RXLEN) {
        len = MSGDATA_BYTES;
    }
}

void camera_bind_ports(OutputPortRecord ports[CAMERA_PORTS], const CameraGroups &g)
{
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        const CameraPort &port = camera_ports[p];
        // Stays null for a type without a case, and that null would then be the port's address.
        void *slot = nullptr;
        switch (port.type) {
        case DTYPE_DOUBLE: slot = g.real + port.slot; break;
        case DTYPE_UINT32: slot = g.uint32 + port.slot; break;
        case DTYPE_UINT16: slot = g.uint16 + port.slot; break;
        case DTYPE_UINT8: slot = g.uint8 + port.slot; break;
        case DTYPE_INT8: slot = g.int8 + port.slot; break;
        case DTYPE_BOOLEAN: slot = g.boolean + port.slot; break;
        default: break;  // no port has another type
        }
        ports[p].signalAddress = slot;
    }
}

// Doubles are compared by their bits, so 0.0 and -0.0 differ while two NaNs with the same bits
// match. An int8 of -1 becomes 64 one bits.
uint64_T camera_value_bits(DataTypeId type, const void *p)
{
    switch (type) {
    case DTYPE_DOUBLE: {
        uint64_T bits;
        std::memcpy(&bits, p, sizeof bits);
        return bits;
    }
    case DTYPE_UINT32: return *static_cast<const uint32_T *>(p);
    case DTYPE_UINT16: return *static_cast<const uint16_T *>(p);
    case DTYPE_UINT8:
    case DTYPE_BOOLEAN: return *static_cast<const uint8_T *>(p);
    case DTYPE_INT8: return static_cast<uint64_T>(static_cast<int64_t>(*static_cast<const int8_T *>(p)));
    default: return 0;
    }
}

namespace {

// Bit t of the field is payload bit start + t: no windows, no shifts of words.
uint32_T field_bits(const uint8_T *d, const CameraRow &row)
{
    uint32_T raw = 0;
    for (unsigned t = 0; t < row.length; ++t) {
        const unsigned bit = row.start + t;
        // For start 12, the bit for t = 0 is bit 4 of d[1]; a field running past bit 7 carries on
        // at bit 0 of the next byte.
        raw |= static_cast<uint32_T>((d[bit / 8] >> (bit % 8)) & 1u) << t;
    }
    return raw;
}

// Bytes the decoder reads for the row: 1, 2, 4 or 8, the fewest that hold it.
unsigned window_bytes(const CameraRow &row)
{
    // Start 6 with length 4 needs 10 bits counted from its first byte, hence 2 bytes. The most is
    // 7 + 32 = 39 bits, hence 8.
    const unsigned need = row.start % 8 + row.length;
    return need <= 8 ? 1 : need <= 16 ? 2 : need <= 32 ? 4 : 8;
}

real_T scale(const CameraRow &row, real_T raw)
{
    // The fused form rounds once, where a product followed by a sum would round twice, so the last
    // bit can differ between them.
    return row.offset != 0.0 ? std::fma(raw, row.factor, row.offset) : raw * row.factor;
}

void copy_value(DataTypeId type, void *to, const void *from)
{
    switch (type) {
    case DTYPE_DOUBLE: *static_cast<real_T *>(to) = *static_cast<const real_T *>(from); break;
    case DTYPE_UINT32: *static_cast<uint32_T *>(to) = *static_cast<const uint32_T *>(from); break;
    case DTYPE_UINT16: *static_cast<uint16_T *>(to) = *static_cast<const uint16_T *>(from); break;
    case DTYPE_UINT8:
    case DTYPE_BOOLEAN: *static_cast<uint8_T *>(to) = *static_cast<const uint8_T *>(from); break;
    case DTYPE_INT8: *static_cast<int8_T *>(to) = *static_cast<const int8_T *>(from); break;
    default: break;
    }
}

}  // namespace

// Works in two passes: every row is first decoded into its signal variable, then the variables are
// copied to the ports. The ports must already be bound by camera_bind_ports, since the copy goes
// through signalAddress.
void camera_reference_decode(const CameraMessage &m, const MsgData *frame, int32_T skip,
                             SimStruct *S)
{
    // A skipped frame changes nothing: format, length, variables and ports all keep their previous
    // values.
    if (skip != 0) {
        return;
    }
    const uint8_T *d = frame->dataPtr;
    CANPKCAN_MIDFRX[m.index] = static_cast<uint8_T>(frame->format);
    CANPKCAN_RXLEN[m.index] = static_cast<uint8_T>(frame->length);
    for (unsigned j = 0; j < m.count; ++j) {
        const CameraRow &row = m.rows[j];
        // A message's ports are consecutive, so row j belongs to port first_port + j.
        void *var = camera_ports[m.first_port + j].variable;
        const uint32_T raw = field_bits(d, row);
        if (window_bytes(row) == 8) {
            // Only unsigned double rows take this path; the 32-bit scratch words keep their values.
            ulong64Temp = raw;
            *static_cast<real_T *>(var) = scale(row, static_cast<real_T>(raw));
            continue;
        }
        uint32_T value = raw;
        // Sign extension: a 12-bit raw 0xFFE has bit 11 set, so 0xFFFFF000 is or-ed in, giving
        // 0xFFFFFFFE, or -2. A 32-bit field is already complete, and shifting 1u by 32 would be
        // undefined.
        if (row.is_signed && row.length < 32 && (raw >> (row.length - 1)) & 1u) {
            value |= ~((1u << row.length) - 1u);
        }
        // The scratch words are part of the effects to reproduce: each keeps the value of the last
        // row that wrote it, and unsigned rows leave signedTemp alone.
        unsignedTemp = value;
        if (row.is_signed) {
            signedTemp = static_cast<int32_T>(value);
        }
        switch (row.type) {
        case DTYPE_DOUBLE:
            *static_cast<real_T *>(var) = scale(
                row, row.is_signed ? static_cast<real_T>(static_cast<int32_T>(value)) : static_cast<real_T>(value));
            break;
        case DTYPE_UINT32: *static_cast<uint32_T *>(var) = value; break;
        case DTYPE_UINT16: *static_cast<uint16_T *>(var) = static_cast<uint16_T>(value); break;
        case DTYPE_UINT8:
        case DTYPE_BOOLEAN: *static_cast<uint8_T *>(var) = static_cast<uint8_T>(value); break;
        case DTYPE_INT8: *static_cast<int8_T *>(var) = static_cast<int8_T>(static_cast<int32_T>(value)); break;
        default: break;
        }
    }
    for (unsigned j = 0; j < m.count; ++j) {
        const unsigned p = m.first_port + j;
        // The width copied comes from the row's type, whereas the slot was chosen by the port's
        // type, so the two tables must agree.
        copy_value(m.rows[j].type, S->outputPorts[p].signalAddress, camera_ports[p].variable);
    }
}

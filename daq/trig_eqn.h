// Trigger equations: RPN token streams that the host attaches to a DAQ list
// as its start or stop condition, their check on arrival, and the ten typed
// evaluators that data acquisition runs on every sample.
//
// Byte order: a checked stream is in the board's order (big-endian words,
// a 64-bit constant as one big-endian 8-byte value, so its upper half is the
// first value word); the host sends every word, and every 8-byte constant as
// a whole, little-endian. The evaluators read the board's order on any
// machine, so the simulated board and the PowerPC build see the same stream.
#pragma once

#include <cstdint>

using ZkRpnEqn_token = uint32_t;

// Opcodes: class in bits 8-11, value type in the low byte of operand tokens.
enum : uint32_t {
    ZKRPN_VAR = 0x200,    // + value type: 6 words (opcode, base, count, offset 1..3)
    ZKRPN_CONST = 0x300,  // + value type: 2 words, 3 for the 64-bit types
    ZKRPN_ADD = 0x401, ZKRPN_SUB, ZKRPN_MUL, ZKRPN_DIV, ZKRPN_POW, ZKRPN_MOD, ZKRPN_ABS, ZKRPN_NEG,
    ZKRPN_AND = 0x411, ZKRPN_OR, ZKRPN_XOR, ZKRPN_NOT, ZKRPN_EQ, ZKRPN_GT, ZKRPN_LT, ZKRPN_GE, ZKRPN_LE,
    ZKRPN_NE, ZKRPN_NAND, ZKRPN_NOR, ZKRPN_EQV,
    ZKRPN_MIN = 0x421, ZKRPN_MAX,
    ZKRPN_SIN = 0x431, ZKRPN_COS,
    ZKRPN_RISES = 0x501, ZKRPN_FALLS, ZKRPN_CHANGED, ZKRPN_CHANGED_BY, ZKRPN_INCREASED, ZKRPN_DECREASED,
    ZKRPN_INCREASED_BY, ZKRPN_DECREASED_BY,
    ZKRPN_BAND = 0x601, ZKRPN_BOR, ZKRPN_BXOR, ZKRPN_BNOT, ZKRPN_SHL, ZKRPN_SHR,
    ZKRPN_RESERVED = 0x701,
    ZKRPN_STAGE = 0x801,
};

// Value types (low byte of operand opcodes; result type = 0x100 + type).
enum : uint32_t {
    ZKRPN_UINT8 = 1, ZKRPN_INT8, ZKRPN_UINT16, ZKRPN_INT16, ZKRPN_UINT32, ZKRPN_INT32,
    ZKRPN_UINT64, ZKRPN_INT64, ZKRPN_FLOAT32, ZKRPN_FLOAT64,
};

// Status codes of the check and the evaluators.
enum : int32_t {
    ZKRPN_OK = 0,
    ZKRPN_E_NULL = -100,
    ZKRPN_E_OVERFLOW = -700,      // more than 50 values on the stack
    ZKRPN_E_UNDERFLOW = -701,     // a value missing, or a token cut off by the end of the stream
    ZKRPN_E_HISTORY = -702,       // more than 50 history operators evaluated
    ZKRPN_E_UNKNOWN = -703,       // no such opcode
    ZKRPN_E_NOT_ALLOWED = -704,   // opcode not allowed for the result type
    ZKRPN_E_RESULT_TYPE = -705,   // result type without an evaluator (the DAQ dispatcher's)
    ZKRPN_E_NO_ADDRESS = -706,    // a variable operand resolves to no readable address
    ZKRPN_E_NO_VALUE = -707,      // no value left at the end, or an indirection count above 3
    ZKRPN_E_EXTRA_VALUES = -708,  // more than one value left at the end
};

constexpr uint32_t ZKRPN_STACK_DEPTH = 50;
constexpr uint32_t ZKRPN_HISTORY_SLOTS = 50;

// The caller-owned state of one trigger equation between evaluations. All
// zero is the start state: first stage, empty history.
struct ZkRpnEqn_context {
    uint32_t resultType;         // owner's record of the equation's type; evaluators leave it alone
    uint32_t historyIndex;       // slot the next history operator takes
    uint32_t historyStartIndex;  // historyIndex at the start of a call: slots owned by passed stages
    uint32_t resumePosition;     // token word at which the next call begins
    uint8_t historyValid[ZKRPN_HISTORY_SLOTS];
    // 50 slots of the evaluator's width w: slot i is the w bytes at w * i.
    alignas(8) uint8_t historyValue[ZKRPN_HISTORY_SLOTS * 8];
};
static_assert(sizeof(ZkRpnEqn_context) == 472);

// Checks a whole stream against the result type and reverses its byte order
// in place. Only the low 8 bits of `swap` count: set, the stream arrives in
// host order and leaves in the board's; clear, the reverse. Opcodes and
// indirection counts are examined in the board's order either way. Returns 0
// or -100/-700/-701/-703/-704/-707/-708; after an error the stream is
// converted up to the failing token and must be discarded.
int32_t ZkRpnEqnCfg_Check(void *context, uint32_t resultType, ZkRpnEqn_token *tokens, uint32_t length,
                          uint32_t swap);

// Converts words 1-5 of the variable token whose word 1 is at `index`;
// -707 when its indirection count is above 3 (the words are converted anyway).
int32_t ZkRpnEqn_CheckVariable(void *context, ZkRpnEqn_token *tokens, uint32_t index, uint32_t swap);

// Reverses `count` bytes in place.
void ZkRpnCfgSwap(void *address, uint32_t count);

// Resolves the variable token whose opcode is at *position (board order):
// the base address, then up to three 32-bit pointers each plus its offset.
// Null when an address is 0 or the base, a pointer on the way or the value
// itself lies outside the board memory map. Always advances *position by 5.
void *ZkRpnEqn_GetVariable(const ZkRpnEqn_token *tokens, uint32_t *position);

// The evaluators: one evaluation of a checked stream from the context's
// resume position; 0 or -100/-700/-701/-702/-703/-704/-706. `result` is
// written by stage separators and the end of the equation and must point to
// a variable of the member's type. The spare words are not read.
int32_t ZkRpnEqn_CalculateUInt8Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                     uint8_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateUInt16Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                      uint16_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateUInt32Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                      uint32_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateUInt64Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                      uint64_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateInt8Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                    int8_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateInt16Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                     int16_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateInt32Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                     int32_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateInt64Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                     int64_t *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateFloat32Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                       float *result, uint32_t spare1, uint32_t spare2);
int32_t ZkRpnEqn_CalculateFloat64Value(const ZkRpnEqn_token *tokens, uint32_t length, ZkRpnEqn_context *context,
                                       double *result, uint32_t spare1, uint32_t spare2);

// The owner's resets of a context (data acquisition). After a trigger has
// fired: empties the history slots from slot 0 up to the first empty one
// and restarts the slot count; the stage the equation waits at stays.
void ZkDaq_ResetTriggerHistory(ZkRpnEqn_context *context);
// When a list configuration is applied: the whole context afresh (first
// stage, empty history) for an equation of `resultType`.
void resetTriggerHistory(uint32_t unused, ZkRpnEqn_context *trigger, uint32_t resultType);

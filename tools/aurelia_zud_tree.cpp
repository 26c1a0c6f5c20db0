// The variable description of Aurelia_M3 from the model's own tables: the
// message block's signals and ports by name and type, the parameters and the
// other block outputs; addresses from the caller's symbol look-up.
#include "tools/aurelia_zud.h"

#include <map>
#include <string>

#include "model/Aurelia_M3.h"
#include "model/camera/camera.h"

namespace {

// Codes for variables addressed directly. The next higher number means the same type reached
// through a pointer: double is 4 here and 5 in output() and the parameters.
uint32_t code_of(DataTypeId t)
{
    switch (t) {
    case DTYPE_DOUBLE: return 4;
    case DTYPE_INT8: return 8;
    case DTYPE_INT16: return 10;
    case DTYPE_INT32: return 6;
    case DTYPE_UINT16: return 16;
    case DTYPE_UINT32: return 18;
    default: return 14;  // uint8 and boolean
    }
}

// The trace pointer of a type's group in the block-output record.
const char *trace_pointer(DataTypeId t)
{
    // Unlike in code_of, uint8 and boolean are kept apart here, because each has its own group and
    // pointer.
    switch (t) {
    case DTYPE_DOUBLE: return "p_0_Aurelia_M3_real_T_0";
    case DTYPE_UINT32: return "p_0_Aurelia_M3_uint32_T_1";
    case DTYPE_INT32: return "p_0_Aurelia_M3_int32_T_2";
    case DTYPE_UINT16: return "p_0_Aurelia_M3_uint16_T_3";
    case DTYPE_UINT8: return "p_0_Aurelia_M3_uint8_T_4";
    case DTYPE_INT8: return "p_0_Aurelia_M3_int8_T_5";
    default: return "p_0_Aurelia_M3_boolean_T_6";
    }
}

// Bytes per element, which output() needs to turn a slot into an offset: slot 3 of the doubles
// lies at byte 24.
uint32_t type_size(DataTypeId t)
{
    switch (t) {
    case DTYPE_DOUBLE: return 8;
    case DTYPE_UINT32: case DTYPE_INT32: return 4;
    case DTYPE_UINT16: case DTYPE_INT16: return 2;
    default: return 1;
    }
}

// Set by aurelia_zud_description before it builds any node; symbol() calls through it unchecked.
aurelia_symbol_fn symbol_of = nullptr;

uint32_t symbol(const std::string &name) { return symbol_of(name.c_str()); }

zud_node var(const std::string &name, uint32_t code, uint32_t address, uint32_t offset = 0)
{
    zud_node n = zud_variable(name, code, address, offset);
    n.has_conv = true;  // identity: every variable's scaling is linear
    return n;
}

// A block output through its group's trace pointer.
zud_node output(const std::string &name, DataTypeId t, uint32_t slot)
{
    return var(name, code_of(t) + 1, symbol(trace_pointer(t)), slot * type_size(t));
}

}  // namespace

zud_description aurelia_zud_description(aurelia_symbol_fn lookup)
{
    // This has to come before the first var() or output(), since both get their addresses through
    // symbol().
    symbol_of = lookup;
    zud_description d;
    // One byte for each part of the version: 04, 00, 00, 01 is 4.0.0.1.
    d.version = 0x04000001;
    zud_node signals = zud_group("Signals"), ports = zud_group("Outputs");
    std::map<int, zud_node> by_message;
    // Every message gets its group before the ports are read, so one without ports still appears,
    // with no members.
    for (int i = 0; i < CAMERA_MESSAGES; ++i)
        by_message[i] = zud_group(camera_messages[i].name);
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        const CameraPort &port = camera_ports[p];
        const CameraMessage &msg = camera_messages[port.message];
        // The name serves both as the variable's label and as the image symbol to look up, so it
        // must match the model's spelling exactly.
        const std::string name =
            "CANPKCAN_RX_Msg_" + std::to_string(msg.number) + "_Sgn_" + std::to_string(port.signal);
        // Each port is described twice: as a signal at its own symbol, and as a numbered output
        // through its type's trace pointer. Port index 0 becomes "Out1".
        by_message[port.message].members.push_back(var(name, code_of(port.type), symbol(name)));
        ports.members.push_back(output("Out" + std::to_string(p + 1), port.type, port.slot));
    }
    // The map is ordered by message index, so the groups keep the order of camera_messages. They
    // are moved out, and by_message is not used afterwards.
    for (auto &[i, g] : by_message)
        signals.members.push_back(std::move(g));
    zud_node block = zud_group("CAN Message Block", {signals, ports});
    zud_node setup = zud_group("CAN Setup", {output("BusState", DTYPE_INT32, AURELIA_M3_BUS_STATE_SLOT),
                                             output("FrameCounter", DTYPE_INT32, AURELIA_M3_FRAME_COUNTER_SLOT),
                                             output("ControllerId", DTYPE_UINT8, AURELIA_M3_CONTROLLER_ID_SLOT),
                                             output("TransceiverSwitch", DTYPE_BOOLEAN, AURELIA_M3_TRANSCEIVER_SLOT)});
    zud_node constant = zud_group("Constant", {output("Out1", DTYPE_DOUBLE, AURELIA_M3_CONSTANT_SLOT)});
    // Address of the pointer to the double parameters; constantValue is found by its offset within
    // Aurelia_M3_Parameters.
    const uint32_t params = symbol("p_1_Aurelia_M3_real_T_0");
    zud_node unused = var("unused", 5, params, 0);
    // A matrix of 0 rows and 5 columns has no elements, so the entry describes a shape without any
    // data.
    unused.rows = 0;
    unused.cols = 5;
    zud_node parameters = zud_group(
        "Tunable Parameters",
        {var("constantValue", 5, params, offsetof(Aurelia_M3_Parameters, constantValue)), unused,
         var("setupTransceiverSwitch", 15, symbol("p_1_Aurelia_M3_boolean_T_1")),
         var("setupControllerId", 15, symbol("p_1_Aurelia_M3_uint8_T_2"))});
    d.root = zud_group("", {zud_group("Model Root", {block, setup, constant}), parameters});
    d.periods.push_back({"BaseRate", 0, AURELIA_M3_STEP});

    return d;
}

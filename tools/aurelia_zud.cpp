// Writes the variable description of Aurelia_M3 at build time, from the
// model's own tables (the message block's signals and ports by name and type,
// the parameters, the other block outputs) and the linked image's symbol
// addresses (`nm` output).
//
// usage: aurelia_zud SYMBOLS.txt OUT.zud
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "model/Aurelia_M3.h"
#include "model/camera/camera.h"
#include "tools/zud_writer.h"

namespace {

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

uint32_t type_size(DataTypeId t)
{
    switch (t) {
    case DTYPE_DOUBLE: return 8;
    case DTYPE_UINT32: case DTYPE_INT32: return 4;
    case DTYPE_UINT16: case DTYPE_INT16: return 2;
    default: return 1;
    }
}

std::map<std::string, uint32_t> symbols;

uint32_t symbol(const std::string &name)
{
    auto it = symbols.find(name);
    if (it == symbols.end()) {
        std::fprintf(stderr, "aurelia_zud: the image has no symbol %s\n", name.c_str());
        std::exit(1);
    }
    return it->second;
}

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

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: aurelia_zud SYMBOLS.txt OUT.zud\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string addr, kind, name;
        if (ls >> addr >> kind >> name)
            symbols[name] = static_cast<uint32_t>(std::stoull(addr, nullptr, 16));
    }

    zud_description d;
    d.version = 0x04000001;
    zud_node signals = zud_group("Signals"), ports = zud_group("Outputs");
    std::map<int, zud_node> by_message;
    for (int i = 0; i < CAMERA_MESSAGES; ++i)
        by_message[i] = zud_group(camera_messages[i].name);
    for (int p = 0; p < CAMERA_PORTS; ++p) {
        const CameraPort &port = camera_ports[p];
        const CameraMessage &msg = camera_messages[port.message];
        const std::string name =
            "CANPKCAN_RX_Msg_" + std::to_string(msg.number) + "_Sgn_" + std::to_string(port.signal);
        by_message[port.message].members.push_back(var(name, code_of(port.type), symbol(name)));
        ports.members.push_back(output("Out" + std::to_string(p + 1), port.type, port.slot));
    }
    for (auto &[i, g] : by_message)
        signals.members.push_back(std::move(g));
    zud_node block = zud_group("CAN Message Block", {signals, ports});
    zud_node setup = zud_group("CAN Setup", {output("BusState", DTYPE_INT32, AURELIA_M3_BUS_STATE_SLOT),
                                             output("FrameCounter", DTYPE_INT32, AURELIA_M3_FRAME_COUNTER_SLOT),
                                             output("ControllerId", DTYPE_UINT8, AURELIA_M3_CONTROLLER_ID_SLOT),
                                             output("TransceiverSwitch", DTYPE_BOOLEAN, AURELIA_M3_TRANSCEIVER_SLOT)});
    zud_node constant = zud_group("Constant", {output("Out1", DTYPE_DOUBLE, AURELIA_M3_CONSTANT_SLOT)});
    const uint32_t params = symbol("p_1_Aurelia_M3_real_T_0");
    zud_node unused = var("unused", 5, params, 0);
    unused.rows = 0;
    unused.cols = 5;
    zud_node parameters = zud_group(
        "Tunable Parameters",
        {var("constantValue", 5, params, offsetof(Aurelia_M3_Parameters, constantValue)), unused,
         var("setupTransceiverSwitch", 15, symbol("p_1_Aurelia_M3_boolean_T_1")),
         var("setupControllerId", 15, symbol("p_1_Aurelia_M3_uint8_T_2"))});
    d.root = zud_group("", {zud_group("Model Root", {block, setup, constant}), parameters});
    d.periods.push_back({"BaseRate", 0, AURELIA_M3_STEP});

    const std::string bytes = zud_write(d);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}

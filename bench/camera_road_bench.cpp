// The receive road of one camera frame without its decoder: the module's
// receive window read by the CAN FD back end (communication interface, as the image's slot
// has it), the receive dispatch into the clients' rings, the controller client's
// read into a MsgData, the message block's time conversion and search. The
// model steps with 88 frames (one per camera message) waiting in the module and
// without any; the difference per frame is the road. Decoders are replaced by
// one that does nothing, so the figure holds no decode.
#include <benchmark/benchmark.h>

#include "camera_burst.h"
#include "image_up.h"
#include "can/ip_tp1.h"
#include "frame/appframe.h"
#include "frame/idt.h"
#include "kernel/rud.h"
#include "model/Aurelia_M3.h"
#include "model/camera/camera.h"
#include "model/canpk/canpk.h"
#include "platform/canfd_module.h"
#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/can_reset.h"

namespace {

void no_decode(const MsgData *, int32_T, SimStruct *) {}

struct road {
    rud_tcb task{};
    board::canfd_module_state *mod = nullptr;

    road()
    {
        image_up(task);
        mod = board::canfd_module_at(ip_tp1_address_table[0]);
        step();  // reception starts in the second step
        step();
        auto *table = static_cast<CameraDecodeFn *>(
            Aurelia_M3_M_.childRecords[AURELIA_M3_MAIN_CHILD].pointerWork[CANPK_PW_DECODE_TABLE]);
        for (int i = 0; i < CAMERA_MESSAGES; ++i)
            table[i] = no_decode;
    }
    // One model step 5 ms after the last.
    static void step()
    {
        board::time_advance(board::time_rate() / 200);
        Aurelia_M3_output();
        Aurelia_M3_update();
    }
};

// ns_per_frame is the road; step_us the whole model step with the burst.
void BM_CameraRoadPerFrame(benchmark::State &state)
{
    static road r;
    static const camera_burst burst;
    burst.run(state, r.mod, road::step);
}
BENCHMARK(BM_CameraRoadPerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

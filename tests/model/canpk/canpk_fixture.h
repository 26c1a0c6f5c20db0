// The blockset on the board: the simulated CAN FD module on its IP carrier in
// slot 0 (the boot firmware's default layout) under the CAN library and its
// back end, the blockset's variables at their load values, the real model
// around the two blocks, and a running task whose trigger and absolute time
// are 0 (so a frame's model time is its board time). Frames and statistics
// records of a chosen time enter where the back end hands them over (the
// receive dispatch, the statistics slot); every message is captured.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/can_reset.h"
#include "tests/can/canfd_fixture.h"
#include "frame/appframe.h"
#include "kernel/rud.h"
#include "model/Aurelia_M3.h"
#include "model/canpk/canpk.h"
#include "platform/canfd_frames.h"

class CanPkTest : public CanFdTest {
protected:
    static constexpr uint32_t CHANNEL1_BUS_STATE = 0x104;  // bus state code in bits 0-2
    static inline int board_updates = 0;
    rud_tcb task{};

    void SetUp() override
    {
        CanFdTest::SetUp();
        msg_capture_start();
        can_library_forget();
        board::msr_write(board::msr_read() | board::MSR_EE);
        board_updates = 0;
        mod->on_read = [](board::canfd_module_state *, uint32_t offset) {
            if (offset == CHANNEL1_BUS_STATE)
                ++board_updates;  // read once in every update of the channel
        };
        CANPK_forget();
        Aurelia_M3_P = initial_parameters();
        rud_current_task = &task;
        rud_zkts_when_idle_mode_was_left = {0, 0};
        simState = 2;
    }

    void TearDown() override
    {
        EXPECT_TRUE(board::interrupts_enabled()) << "an interrupt lock was left held";
        currentTime = nullptr;
        rud_current_task = nullptr;
        msg_debug_hook_set(nullptr);
    }

    static const Aurelia_M3_Parameters &initial_parameters()
    {
        static const Aurelia_M3_Parameters p = Aurelia_M3_P;
        return p;
    }

    // The model initialised as the frame does it, the model time published.
    static void init()
    {
        Aurelia_M3_initialize();
        currentTime = Aurelia_M3_M->timePtr;
        *currentTime = 0.0;
        Aurelia_M3_M_.errorStatus = nullptr;
    }
    static void step()
    {
        Aurelia_M3_output();
        Aurelia_M3_update();
    }
    static void steps(int n)
    {
        for (int i = 0; i < n; ++i)
            step();
    }
    // Initialised and stepped until the message block receives (its first step
    // stops reception: the set-up block selects the identity after it).
    static void init_receiving()
    {
        init();
        steps(2);
    }

    static SimStruct *main_block() { return &Aurelia_M3_M_.childRecords[AURELIA_M3_MAIN_CHILD]; }
    static SimStruct *setup_block() { return &Aurelia_M3_M_.childRecords[AURELIA_M3_SETUP_CHILD]; }
    static int32_t bus_state_output() { return Aurelia_M3_B.int32[AURELIA_M3_BUS_STATE_SLOT]; }
    static int32_t frame_counter_output() { return Aurelia_M3_B.int32[AURELIA_M3_FRAME_COUNTER_SLOT]; }

    // A camera frame: standard identifier, CAN FD with bit-rate switch, 64 bytes.
    static board::canfd_frame camera_frame(uint32_t id, double t, uint8_t len = 64)
    {
        board::canfd_frame f;
        f.id = id;
        f.t = t;
        f.len = len;
        f.fdf = f.brs = true;
        return f;
    }
    // The frame as the back end hands it to the receive dispatch in a board update;
    // `own` marks an own transmission reported back, `flagged` one the module
    // flagged (status 4).
    static void receive(const board::canfd_frame &f, bool own = false, bool flagged = false)
    {
        ZkSCanMsgUpdate rec{};
        rec.kind = ZKCAN_UPDATE_FRAME;
        ZkSCanMsgItem &item = rec.item;
        item.time = f.t;
        item.id = f.id | (f.ext ? ZKCAN_ID_EXT_FLAG : 0u);
        item.length = f.len;
        item.format = f.fdf ? (f.ext ? ZKCAN_MSG_FORMAT_FD_EXT : ZKCAN_MSG_FORMAT_FD_STD)
                            : (f.ext ? ZKCAN_MSG_FORMAT_EXT : ZKCAN_MSG_FORMAT_STD);
        item.brs = f.brs ? ZKCAN_MSG_BRS_ENABLED : ZKCAN_MSG_BRS_DISABLED;
        item.rtr = f.rtr ? ZKCAN_MSG_RTR_ENABLED : ZKCAN_MSG_RTR_DISABLED;
        item.direction = own ? ZKCAN_MSG_DIR_TX : ZKCAN_MSG_DIR_RX;
        item.status = flagged ? ZKCAN_MSG_STATUS_FLAGGED : ZKCAN_MSG_STATUS_NEW_DATA;
        std::memcpy(item.data, f.data, f.len <= 64 ? f.len : 64);
        ZkCanMsg_updateRxMsg(CanPK_channel, &rec);
    }
    // A statistics record of the channel taken at `stamp` seconds, as the back end reports it.
    static void publish_stat(double stamp, const uint32_t counts[ZKCAN_BUSSTAT_COUNTS])
    {
        ZkSCanBusStatData d{};
        d.updatePeriod = 1.0;
        d.timeStamp = stamp;
        std::memcpy(d.counts, counts, sizeof d.counts);
        d.status = 2;
        ZkCanBusStat_signalBusStatEvent(CanPK_channel->busStat, &d);
    }
    // The module reports bus state code `code` (0-7): the channel's state code + 1.
    void set_bus_state_code(uint16_t code) { board::canfd_module_poke(mod, CHANNEL1_BUS_STATE, code); }

    // The channel's receive monitors: the message block's first, the set-up block's second.
    static ZkSCanMsg *monitor(int i) { return CanPK_channel->messages->list[ZKCAN_LIST_RX_MONITOR].items[i]; }
    static int monitors() { return CanPK_channel->messages->list[ZKCAN_LIST_RX_MONITOR].count; }
    static bool started(const ZkSCanMsg *m) { return m->item.state == ZKCAN_RUN_STARTED; }

    static std::vector<std::string> texts(int module, int number)
    {
        std::vector<std::string> out;
        for (const captured_msg &m : captured_msgs())
            if (m.module == module && m.number == number)
                out.push_back(m.text);
        return out;
    }
    static int count_of(int module, int number) { return int(texts(module, number).size()); }
};

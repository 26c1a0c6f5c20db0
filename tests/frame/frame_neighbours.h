// Recording stand-ins for what the application frame and board
// initialisation use of subsystems outside the board library (CAN, the
// generated model, data acquisition, test runtime, flash, slave-processor
// I/O), and the booted board the frame tests start from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frame/appframe.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "support/board_test.h"

// Every call of a stand-in, in order ("Aurelia_M3_output", "zkflash_init", ...).
extern std::vector<std::string> neighbour_trace;
size_t neighbour_count(const std::string &name);

// The fake generated model: a record with the three fields the frame reads,
// a step counter and hooks a test can put into its steps.
struct fake_model_state {
    const char *errorStatus = nullptr;
    uint8_t stopRequested = 0;
    double *timePtr = nullptr;
    double modelTime = 0.0;
    unsigned long ticks = 0;
    const char *error_on_initialize = nullptr;  // set as the error text by the next initialise
    std::function<void()> on_output;            // runs inside the output step
    std::function<void()> on_initialize;
};
extern fake_model_state fake_model;

// Thrown by the stand-in of zkflash_exit, which never returns.
struct flash_exit_called {};

// One message as the host reads it from the message buffer.
struct frame_msg {
    int cls, dialog, module, number;
    std::string text;
};
// Every message taken since the test began (read from the buffer, so what
// came before the message module existed is not there), in order.
std::vector<frame_msg> &msgs();
// Numbers of the messages of a module, in order.
std::vector<int> msg_numbers(int module);
bool msg_seen(int module, int number);
const frame_msg *msg_find(int module, int number);

struct board_halted_frame {
    std::string why;
};

// A powered-up board: firmware fixture, device models, processor start-up,
// fresh frame and board-initialisation state, stand-ins reset, messages
// captured (and not echoed).
class FrameTest : public BoardTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void power_up(boot_firmware_fixture fw = {});
    // Background passes with the processor idling up to 1 ms between them
    // until `seconds` of time base have passed.
    void run_for(double seconds);
    unsigned long base_steps() const { return fake_model.ticks; }
};

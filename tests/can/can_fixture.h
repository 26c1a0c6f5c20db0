// A fresh CAN library on a fresh board for every case: registry, messages
// and time stamps up, the ring module initialised, no boards, no channels,
// print limits and counters at their load values, external interrupts on.
// Every message is captured; after every case interrupts must be on again.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "can/zkcanboard.h"
#include "can/zkcanch.h"
#include "support/board_test.h"
#include "support/msg_capture.h"

using can_msg = captured_msg;

class CanTest : public BoardTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Messages captured since SetUp (or the last clear).
    static std::vector<can_msg> &msgs();
    static std::vector<int> numbers();  // message numbers in order
    static void clear_msgs() { msgs().clear(); }
    static int count_of(int number);  // captured messages with that number

    // A board of the simulated type 9 in `slot`, linked into the board list
    // as a create would (the slot query of the hardware dispatch never
    // answers 9).
    static ZkSCanBoard *sim_board(int32_t slot = 3);
    // Channel `no` (1 or 2) of a simulated board; fails the test when create does.
    static ZkSCanCh *sim_channel(ZkSCanBoard *board, uint32_t no = 1);

    static void expect_unlocked();
};

// A booted board for the start-up and exception tests: the boot firmware's
// configuration block and interrupt controller, fresh exception tables, the
// processor entries installed, and halts turned into an exception.
#pragma once

#include <string>

#include "frame/boot_fixture.h"
#include "support/board_test.h"
#include "support/msg_capture.h"

#include <vector>

extern std::vector<captured_msg> &start_msgs;  // every message taken, in order

struct board_halted {
    std::string why;
};

class StartTest : public BoardTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Applies the firmware fixture and installs the entries (tables filled
    // with the default handler as the start-up leaves them).
    void boot(boot_firmware_fixture fw = {});
};

#define EXPECT_BOARD_HALT(body)                                            \
    do {                                                                   \
        bool halted_ = false;                                              \
        try {                                                              \
            body;                                                          \
        } catch (const board_halted &) {                                   \
            halted_ = true;                                                \
        }                                                                  \
        EXPECT_TRUE(halted_) << "expected the board to halt";              \
    } while (0)

// A fresh simulated board for every test: memory zeroed, processor reset,
// no device models, exit turned into an exception.
#pragma once

#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"

// Thrown by board_exit in tests; `status` is what the image would exit with.
struct board_exit_called {
    int status;
};

// Resets the platform layer (memory, processor, registers, exit routines).
void board_test_reset();

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { board_test_reset(); }
};

// Host time passes and board time does not: the host's clock counted from
// now on (the processor's next reset gives the host's own back).
inline void host_time_passes(double seconds)
{
    board::time_set_counted_host_clock(100);
    board::time_counted_host_holds(uint64_t(seconds * 1e9));
}

// Runs `body`, expecting it to end the image with `status`.
#define EXPECT_BOARD_EXIT(body, expected_status)                                   \
    do {                                                                           \
        bool exited_ = false;                                                      \
        try {                                                                      \
            body;                                                                  \
        } catch (const board_exit_called &e_) {                                    \
            exited_ = true;                                                        \
            EXPECT_EQ(e_.status, (expected_status));                               \
        }                                                                          \
        EXPECT_TRUE(exited_) << "expected the image to exit";                      \
    } while (0)

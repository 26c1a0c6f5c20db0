// The CAN FD module model's receive and transmit buffers: once they have held
// a burst, the next bursts go through them without taking memory (the
// camera's 88 frames pass every 5 ms step).
#include <cstdlib>
#include <new>

#include "platform/canfd_module.h"
#include "support/board_test.h"

namespace {
bool counting = false;
unsigned allocations = 0;
}  // namespace

void *operator new(std::size_t n)
{
    if (counting)
        allocations++;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint32_t CANFD_AT = 0x06000000u;

class CanFdBuffers : public BoardTest {
protected:
    board::canfd_module_state *m = nullptr;
    const unsigned depth = board::canfd_module_fifo_depth;

    void SetUp() override
    {
        BoardTest::SetUp();
        m = board::canfd_module_install(CANFD_AT);
        board::canfd_module_reg_write(m, 0x190E, 0x8000);  // receive filter open
        board::canfd_module_reg_write(m, 0x1800, 0x0002);  // receive on
        board::canfd_module_fifo_depth = 2 * FRAMES;
    }
    void TearDown() override { board::canfd_module_fifo_depth = depth; }

    static constexpr unsigned FRAMES = 88;

    // A burst in, then each frame read off the window and released.
    void burst()
    {
        board::canfd_frame f;
        f.fdf = true;
        f.len = 64;
        for (unsigned k = 0; k < FRAMES; ++k) {
            f.id = 0x100 + k;
            ASSERT_TRUE(board::canfd_module_inject(m, 1, f));
        }
        for (unsigned k = 0; k < FRAMES; ++k) {
            ASSERT_EQ(board::canfd_module_reg_read(m, 0x182C), 0x100 + k);
            board::canfd_module_reg_write(m, 0x1870, 1);
        }
        EXPECT_TRUE(m->ch[0].rx.empty());
    }
};

TEST_F(CanFdBuffers, ABurstAfterTheFirstTakesNoMemory)
{
    burst();
    allocations = 0;
    counting = true;
    for (int round = 0; round < 3; ++round)
        burst();
    counting = false;
    EXPECT_EQ(allocations, 0u);
}

}  // namespace

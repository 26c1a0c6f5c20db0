// A user's callback that destroys its own channel (or board) from inside a
// call the user makes, not only from the inner function a back end calls:
// the call must read and write nothing of what the callback freed. With the
// heap's quarantine on, a sanitizer build reports any such access.
#include <cstring>
#include <vector>

#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can_fixture.h"
#include "frame/heap.h"

namespace {

class CallbackDestroyTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        heap_quarantine(true);
    }
    void TearDown() override
    {
        heap_quarantine(false);
        CanTest::TearDown();
    }
};

ZkSCanCh *doomed;

// A bus-off event on the apply of a simulated channel in the bus-off mode:
// the user's callback destroys the channel the user is applying.
TEST_F(CallbackDestroyTest, AnApplyWhoseBusStateCallbackDestroysTheChannel)
{
    doomed = sim_channel(sim_board());
    ZkSCanCh *ch = doomed;
    ASSERT_EQ(ZkCanCh_connectEvent(ch, 9, [](void *, int32_t) { ZkCanCh_destroy(&doomed); }, nullptr), 0);
    ASSERT_EQ(ZkCanCh_setBusMode(ch, 2), 0);
    EXPECT_EQ(ZkCanCh_apply(ch), 0);
    EXPECT_EQ(doomed, nullptr);
    // The handle is refused from then on, and a new channel works.
    EXPECT_EQ(ZkCanCh_apply(ch), 128);
}

}  // namespace

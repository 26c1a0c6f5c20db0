#include <algorithm>
#include <cstring>
#include <string>

#include "frame/heap.h"
#include "host/mqueue.h"
#include "testrun/runtime.h"
#include "testrun/zkqsx_heap.h"
#include "testrun_fixture.h"

namespace {

class ReceiverTest : public TestrunBoard {
protected:
    void SetUp() override
    {
        TestrunBoard::SetUp();
        ASSERT_EQ(mpipe_create(8, 64, 64, 0, 0, 0, &pipe_), 0);
        global_sequence_control = pipe_;
    }
    void TearDown() override
    {
        heap_fail_nth_alloc(0);
        global_sequence_control = nullptr;
        mpipe_destroy(pipe_);
    }
    void host_sends(const std::string &chunk) { ASSERT_GT(mqueue_send(pipe_->receive, chunk.data(), chunk.size()), 0); }
    mpipe *pipe_ = nullptr;
};

TEST_F(ReceiverTest, FileArrivesInChunks)
{
    void *buf = nullptr;
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), 1);  // buffer made, nothing read
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), 1);  // pipe empty
    host_sends("abcdef");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), 1);
    host_sends("ghij");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::memcmp(buf, "abcdefghij\0\0\0\0", 14), 0);  // four zero bytes behind
    zkqsx_free(buf);
}

TEST_F(ReceiverTest, ChunkBeyondTheAllowanceFails)
{
    void *buf = reinterpret_cast<void *>(1);
    zkqsx_rpc_receive_file_state_machine(10, &buf);
    host_sends("abcdef");
    zkqsx_rpc_receive_file_state_machine(10, &buf);
    host_sends("123456789");  // 9 bytes where at most 8 may come
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(testrun_msgs().back().text,
              "[zkqsx_rpc_receive_file_state_machine] error in mpipe_receive, status = -7002");
}

TEST_F(ReceiverTest, OutOfMemoryDiscardsTheFileInStep)
{
    void *buf = reinterpret_cast<void *>(1);
    heap_fail_nth_alloc(1);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), 1);
    EXPECT_EQ(testrun_msgs().back().text, "[zkqsx_rpc_receive_file_state_machine] Out of memory");
    host_sends("abcdef");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), 1);
    host_sends("ghij");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), -8200);
    EXPECT_EQ(buf, nullptr);
    // The next transfer starts afresh.
    heap_fail_nth_alloc(0);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(2, &buf), 1);
    host_sends("ok");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(2, &buf), 0);
    zkqsx_free(buf);
}

TEST_F(ReceiverTest, SizesOutOfRangeAreRefused)
{
    void *buf = reinterpret_cast<void *>(1);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(-5, &buf), -8209);
    // Nothing follows an empty file on the pipe: waiting for data would take
    // the next command's arguments as the file.
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(0, &buf), -8209);
    EXPECT_EQ(buf, nullptr);
    // The next transfer starts afresh.
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(2, &buf), 1);
    host_sends("ok");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(2, &buf), 0);
    zkqsx_free(buf);
}

TEST_F(ReceiverTest, OversizeFileIsReadToItsEndAndRefused)
{
    mpipe *wide = nullptr;
    ASSERT_EQ(mpipe_create(4, ZKQSX_FILE_SCRATCH, ZKQSX_FILE_SCRATCH, 0, 0, 0, &wide), 0);
    global_sequence_control = wide;
    constexpr int size = ZKQSX_FILE_LIMIT + 1;
    void *buf = reinterpret_cast<void *>(1);
    ASSERT_EQ(zkqsx_rpc_receive_file_state_machine(size, &buf), 1);
    EXPECT_EQ(testrun_msgs().back().text, "[zkqsx_rpc_receive_file_state_machine] File size out of range");
    const std::string chunk(ZKQSX_FILE_SCRATCH, 'x');
    int rc = 1;
    for (int sent = 0; sent < size && rc == 1; sent += ZKQSX_FILE_SCRATCH) {
        const size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(size - sent));
        ASSERT_GT(mqueue_send(wide->receive, chunk.data(), n), 0);
        rc = zkqsx_rpc_receive_file_state_machine(size, &buf);
    }
    EXPECT_EQ(rc, -8209);  // only after the last byte: the pipe stays in step
    EXPECT_EQ(buf, nullptr);
    global_sequence_control = pipe_;
    mpipe_destroy(wide);
}

}  // namespace

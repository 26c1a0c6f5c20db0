#include <algorithm>
#include <cstring>
#include <string>

#include "frame/heap.h"
#include "platform/cpu.h"
#include "host/mqueue.h"
#include "platform/endian.h"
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
    // One entry of the file as the host frames it: the transfer's identity
    // and the entry's offset in the file before its bytes.
    static std::string entry(const std::string &bytes, uint32_t offset, uint32_t identity = 7)
    {
        std::string e(ZKQSX_FILE_ENTRY_HEADER, '\0');
        store_be32(e.data(), ZKQSX_FILE_ENTRY_MAGIC);
        store_be32(e.data() + 4, identity);
        store_be32(e.data() + 8, offset);
        return e + bytes;
    }
    void host_sends(const std::string &chunk, mpipe *pipe = nullptr)
    {
        const std::string e = entry(chunk, sent_);
        ASSERT_GT(mqueue_send((pipe ? pipe : pipe_)->receive, e.data(), e.size()), 0);
        sent_ += static_cast<uint32_t>(chunk.size());
    }
    void next_file() { sent_ = 0; }
    mpipe *pipe_ = nullptr;
    uint32_t sent_ = 0;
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
    host_sends("12345");  // 5 bytes where at most 4 may come
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(10, &buf), -8209);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(testrun_msgs().back().text, "[zkqsx_rpc_receive_file_state_machine] An entry runs past the end of the file");
}

// What a dead tool left of its own file is not this file; a command that
// comes before the rest of the file ends it, and stays for the server.
TEST_F(ReceiverTest, OnlyTheTransfersOwnEntriesAreTaken)
{
    void *buf = reinterpret_cast<void *>(1);
    ASSERT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), 1);
    const std::string stale = entry("zzz", 3, 99);
    ASSERT_GT(mqueue_send(pipe_->receive, stale.data(), stale.size()), 0);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), 1);  // dropped
    EXPECT_EQ(testrun_msgs().back().text, "[zkqsx_rpc_receive_file_state_machine] An entry of another transfer was dropped");
    host_sends("abc");
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), 1);
    const char command[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    ASSERT_GT(mqueue_send(pipe_->receive, command, sizeof command), 0);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), ZKQSX_FILE_DROPPED);
    char left[12] = {};
    EXPECT_EQ(mqueue_receive(pipe_->receive, left, sizeof left), 12);  // the command, untouched
    EXPECT_EQ(left[11], 3);
    // The next file starts afresh, and one whose host went silent is given up.
    next_file();
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), 1);
    board::time_advance(board::time_rate() * 11);  // the host's time, not the board's
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), 1);
    host_time_passes(11.0);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), ZKQSX_FILE_DROPPED);
    EXPECT_EQ(testrun_msgs().back().text,
              "[zkqsx_rpc_receive_file_state_machine] No more of the file came in time: the transfer is dropped");
}

// A restart writes the time base back to zero while the file waits: the
// silent host is given up after the wait's own length all the same.
TEST_F(ReceiverTest, ASilentHostIsGivenUpAcrossARestart)
{
    board::time_advance(board::time_rate() * 1000);  // the board has run a while
    void *buf = reinterpret_cast<void *>(1);
    ASSERT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), 1);
    board::tb_write_lower(0);
    board::tb_write_upper(0);
    host_time_passes(11.0);
    EXPECT_EQ(zkqsx_rpc_receive_file_state_machine(6, &buf), ZKQSX_FILE_DROPPED);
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
    next_file();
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
    const std::string chunk(size_t(ZKQSX_FILE_SCRATCH) - ZKQSX_FILE_ENTRY_HEADER, 'x');
    int rc = 1;
    for (int sent = 0; sent < size && rc == 1; sent += static_cast<int>(chunk.size())) {
        const size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(size - sent));
        host_sends(chunk.substr(0, n), wide);
        rc = zkqsx_rpc_receive_file_state_machine(size, &buf);
    }
    EXPECT_EQ(rc, -8209);  // only after the last byte: the pipe stays in step
    EXPECT_EQ(buf, nullptr);
    global_sequence_control = pipe_;
    mpipe_destroy(wide);
}

}  // namespace

// On the wall clock, time in which the host did not run the board's thread
// is no board time (a busy host stopped the model with task overruns while
// the image used a tenth of a core); the thread's own work is.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/cpu.h"
#include "platform/host_stalls.h"
#include "support/board_test.h"

namespace {

using namespace board;

class HostStall : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        time_set_wall_clock(true);
    }
    void TearDown() override { time_set_wall_clock(false); }
};

uint64_t thread_cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

// Reads the time base until this thread has worked `ms` of its own.
void work(uint64_t ms)
{
    for (const uint64_t until = thread_cpu_ms() + ms; thread_cpu_ms() < until;)
        (void)tb_read();
}

TEST_F(HostStall, OnlyTheThreadsOwnWorkIsBoardTime)
{
    constexpr uint64_t WORK_MS = 60, STOPPED_MS = 300;
    const uint64_t ticks_per_ms = time_rate() / 1000;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the host stops the thread meanwhile" : "the thread only works");
        pid_t host = -1;
        const host_stalls before = time_host_stalls();
        const uint64_t start = tb_read();
        if (stopped) {
            const pid_t board = getpid();
            host = fork();
            if (host == 0) {
                usleep(10 * 1000);
                kill(board, SIGSTOP);
                usleep(STOPPED_MS * 1000);
                kill(board, SIGCONT);
                _exit(0);
            }
        }
        work(WORK_MS);
        if (host > 0)
            waitpid(host, nullptr, 0);
        work(1);  // a look after the stop, wherever it fell
        const uint64_t board_ms = (tb_read() - start) / ticks_per_ms;
        const host_stalls after = time_host_stalls();
        // Thread time overstates the work on a loaded host: the time its
        // hypervisor took the processor is charged to the thread and is no
        // board time either. Work taken for a stall would leave next to none.
        EXPECT_GE(board_ms, WORK_MS * 3 / 4);
        if (stopped) {
            EXPECT_LT(board_ms, WORK_MS + STOPPED_MS / 2);
            EXPECT_GE(after.ns - before.ns, (STOPPED_MS - 50) * 1000000u);
            EXPECT_GE(after.count, before.count + 1);
        }
    }
}

// A guest's kernel charges the time its hypervisor took the processor to
// the thread that was running: a stretch of a few host time slices without
// a look at the clock is that, not board code (which looks far more often);
// a long one is the program's own work.
TEST_F(HostStall, AShortStretchWithoutALookIsNotBoardTimeALongOneIs)
{
    const uint64_t ticks_per_ms = time_rate() / 1000;
    struct row {
        uint64_t stretch_ms;
        bool board_time;
    };
    for (const row r : {row{3, false}, row{30, false}, row{120, true}}) {
        SCOPED_TRACE(r.stretch_ms);
        work(1);
        const uint64_t start = tb_read();
        for (const uint64_t until = thread_cpu_ms() + r.stretch_ms; thread_cpu_ms() < until;) {
        }
        const uint64_t board_ms = (tb_read() - start) / ticks_per_ms;
        if (r.board_time)
            EXPECT_GE(board_ms + 2, r.stretch_ms);  // whole milliseconds on both clocks
        else
            EXPECT_LT(board_ms, r.stretch_ms / 2);
    }
}

}  // namespace

// The tool's waits on an image that the host does not run (stopped here, as
// a starved one): a wait gives up only once the image had its chance, so
// an image held back longer than a time-out is still answered.
#include <gtest/gtest.h>

#include "image_process.h"
#include "pctools/daq_client.h"
#include "pctools/hostlink.h"
#include "pctools/pipe_client.h"
#include "pctools/seq_client.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace image_process;

constexpr int WAIT_MS = 1000;

// The test runtime's and the data acquisition's calls, sent while the image
// is stopped for three times their time-out: both are answered once it runs
// (the data acquisition's alone in a build without the test runtime).
TEST(HeldImage, PipeCallsWaitForAnImageTheHostDoesNotRun)
{
    running_image image("held_pipes", {});
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    std::string error;
    const auto l = hostlink::link::attach(image.name, error, true);
    ASSERT_TRUE(l) << error;
#ifdef ZK_HAVE_TESTRUN
    hostlink::seq_client runtime(*l, nullptr, WAIT_MS);
    ASSERT_TRUE(runtime.ready()) << runtime.problem();
#endif
    const auto service = hostlink::find_daq_service(*l, error);
    ASSERT_TRUE(service) << error;
    hostlink::pipe_client pipe(*l, service->pipe_description);
    ASSERT_TRUE(pipe.valid()) << pipe.problem();
    hostlink::daq_client daq(pipe, nullptr, WAIT_MS);

    kill(image.pid, SIGSTOP);
    int runtime_rc = 1, daq_rc = 1;
    uint32_t version = 0;
#ifdef ZK_HAVE_TESTRUN
    std::thread a([&] { runtime_rc = runtime.python_version(version); });
#else  // a build without the test runtime: the data acquisition's call alone
    std::thread a([&] { runtime_rc = 0, version = 1; });
#endif
    std::thread b([&] { daq_rc = daq.sync(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * WAIT_MS));
    kill(image.pid, SIGCONT);
    a.join();
    b.join();
    EXPECT_EQ(runtime_rc, 0);
    EXPECT_NE(version, 0u);
    EXPECT_EQ(daq_rc, 0);
    EXPECT_EQ(image.end(), 0) << read_file(image.log);
}

}  // namespace

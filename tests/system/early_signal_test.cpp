// A stop signal in the image's first instant, before its handlers are in
// place: taken once they are, as the power-down, never the default end nor
// lost to an inherited ignore.
#include <gtest/gtest.h>

#include "image_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using namespace image_process;

#if defined(RAISE_EARLY_PATH) && !defined(ZK_EMULATOR)
struct early_case {
    const char *signal;  // RAISE_EARLY
    const char *name;    // as the image says it
    bool ignored;        // inherited ignored, as a script's background job has SIGINT
};

class EarlySignal : public ::testing::TestWithParam<early_case> {};

TEST_P(EarlySignal, IsTakenAsThePowerDown)
{
    const early_case c = GetParam();
    SCOPED_TRACE(c.name);
    const std::string name = unique_name("early_signal");
    const std::string log = "/tmp/" + name + ".txt";
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan ? asan : "";
    // The library comes before the sanitizer's runtime: no check of the order.
    setenv("ASAN_OPTIONS", (asan_before + (asan_before.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", RAISE_EARLY_PATH, 1);
    setenv("RAISE_EARLY", c.signal, 1);
    struct sigaction was{};
    if (c.ignored) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &was);
    }
    const pid_t pid = start(AURELIA_M3_PATH, {"--fast", "--final-time", "20", "--host-memory", name}, log);
    if (c.ignored)
        sigaction(SIGINT, &was, nullptr);
    unsetenv("RAISE_EARLY");
    unsetenv("LD_PRELOAD");
    if (asan)
        setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(wait_for(pid), 0) << read_file(log);
    const std::string out = read_file(log);
    EXPECT_TRUE(contains(out, std::string(c.name) + ": raising the power-down interrupt")) << out;
    EXPECT_TRUE(contains(out, "power down: the supply is switched off")) << out;
    EXPECT_FALSE(contains(out, "final time reached")) << out;
    unlink(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlySignal,
                         ::testing::Values(early_case{"TERM", "SIGTERM", false}, early_case{"INT", "SIGINT", true}));
#endif

}  // namespace

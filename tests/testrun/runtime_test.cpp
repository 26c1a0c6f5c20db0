/*
 * Checks the runtime's start-up state through its globals: the application name read from the
 * configuration block, the step size and time pointer, the channel mark and the one-time
 * initialisation. The fixture resets most of that state before each test, and host_path plays the
 * host by filling the block. Refusals are read from the last entry of testrun_msgs().
 */
#include <cstring>

#include "frame/cfg.h"
#include "testrun/runtime.h"
#include "testrun/overrun.h"
#include "testrun_fixture.h"

namespace {

class RuntimeTest : public TestrunBoard {
protected:
    void SetUp() override
    {
        TestrunBoard::SetUp();
        std::memset(local_applicationname, 0, sizeof local_applicationname);
        zkqsx_step_size_ready = 0;
        zkqsx_step_size = 0.0;
        zkqsx_current_channel = -1;
    }
    // The path as the host writes it: little-endian words into the block.
    static void host_path(const char *path)
    {
        char raw[256] = {};
        char text[256] = {};
        std::strncpy(text, path, sizeof text - 1);
        // Each group of four bytes is reversed, so 'C:\w' is stored as 'w\:C'.
        for (size_t w = 0; w < sizeof raw; w += 4)
            for (size_t b = 0; b < 4; ++b)
                raw[w + b] = text[w + 3 - b];
        std::memcpy(zk7310_cfg_section->__cfg_ppc_appl, raw, sizeof raw);
    }
};

TEST_F(RuntimeTest, ApplicationNameFromTheConfigurationBlock)
{
    struct { const char *path; int rc; const char *name; } cases[] = {
        {"C:\\work\\Demo.Model.x", 0, "demo"}, {"Plain_App", 0, "plain_app"}, {"D:\\ab", -1, ""}};
    for (auto &c : cases) {
        // Without this, 'plain_app' from the second case could still stand where the refused 'ab'
        // must leave an empty name.
        std::memset(local_applicationname, 0, sizeof local_applicationname);
        host_path(c.path);
        EXPECT_EQ(zkqsx_set_local_applicationname(zk7310_cfg_section->__cfg_ppc_appl), c.rc) << c.path;
        EXPECT_STREQ(zkqsx_get_local_applicationname(), c.name) << c.path;
    }
    EXPECT_EQ(testrun_msgs().back().text, "zkqsx_mp_set_applicationname: size of 'ab' is 2 greater than 512");
}

TEST_F(RuntimeTest, FirstStepSizeDecides)
{
    // The refused -0.005 uses up the single chance, so the valid 0.005 after it is not taken and
    // the size stays 0.0.
    zkqsx_set_step_size(-0.005);
    zkqsx_set_step_size(0.005);
    EXPECT_EQ(zkqsx_step_size, 0.0);
    EXPECT_EQ(testrun_msgs().back().text, " Setting modelStepSize failed. ");
    double t = 0;
    zkqsx_set_current_time(&t);
    zkqsx_set_current_time(nullptr);
    EXPECT_EQ(zkqsx_current_time, &t);
    EXPECT_EQ(testrun_msgs().back().text, " Setting currentTime failed. ");
}

TEST_F(RuntimeTest, ServicesBeforeTheInterpreterOnlyMarkTheChannel)
{
    zkqsx_script_service_pre_computation();
    EXPECT_EQ(zkqsx_current_channel, 0);
    zkqsx_script_service_post_computation();
    EXPECT_EQ(zkqsx_current_channel, 1);
}

TEST_F(RuntimeTest, StartWithoutVariableDescriptionStaysPassive)
{
    host_path("C:\\x\\Demo.Model.x");
    zkqsx_initialized = 0;
    zkqsx_init();
    EXPECT_EQ(zkqsx_initialized, 1);
    EXPECT_STREQ(local_applicationname, "demo");
    EXPECT_EQ(testrun_msgs().back().text, " ZKQSX: ZUD file not available !");
    zkqsx_init();
    EXPECT_EQ(testrun_msgs().back().text, "Sequira already initialized.");
    // The flag outlives the test; left at 1, a later zkqsx_init would only log that it is already
    // initialized.
    zkqsx_initialized = 0;
}

}  // namespace

// The data acquisition service started as the frame starts it, and the PC
// tool's side: the service found through the registry, its pipe, and the
// remote calls made with the host link's client. While the client waits for a
// reply, the image runs one background pass of the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daq/daq_intern.h"
#include "daq/zkdaq.h"
#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/hostlink/daq_client.h"
#include "platform/hostlink/hostlink.h"
#include "support/board_test.h"
#include "support/board_up.h"

// Messages entered while a test runs, as {module, number, text}.
struct daq_message {
    int cls, module, number;
    std::string text;
};
inline std::vector<daq_message> &daq_messages()
{
    static std::vector<daq_message> m;
    return m;
}

inline boot_firmware_fixture daq_old_board()
{
    boot_firmware_fixture fw;
    fw.version = 1;
    fw.revision = 19;
    return fw;
}

class DaqTest : public BoardTest {
protected:
    // The default board is of the newer generation with fast DAQ memory.
    void SetUp() override { start(boot_firmware_fixture{}); }
    void TearDown() override
    {
        msg_debug_hook_set(nullptr);
        msg_echo_set(true);
    }

    void start(boot_firmware_fixture fw, bool init = true)
    {
        BoardTest::SetUp();
        msg_module_clear();
        board_up({.daq_memory = true}, fw);
        daq_messages().clear();
        msg_debug_hook_set([](int cls, int, int module, int number, const char *text) {
            daq_messages().push_back({cls, module, number, text ? text : ""});
            return 0;
        });
        if (init)
            connect();
    }

    void connect()
    {
        ASSERT_EQ(_ZkDaq_Init(nullptr, 32, 1), 0);
        std::string problem;
        auto s = hostlink::find_daq_service(view, problem);
        ASSERT_TRUE(s) << problem;
        service = *s;
        pipe.emplace(view, service.pipe_description);
        ASSERT_TRUE(pipe->valid()) << pipe->problem();
        client.emplace(*pipe, [] { _ZkDaq_Background(nullptr); }, 2000);
    }

    hostlink::daq_handle manager() const { return service.manager; }
    hostlink::daq_handle new_server()
    {
        auto c = client->create_object(hostlink::daq_layout::OBJ_SERVER, manager());
        EXPECT_EQ(c.result, 0);
        return c.handle;
    }
    hostlink::daq_handle applied_server()
    {
        hostlink::daq_handle s = new_server();
        EXPECT_EQ(client->apply(s).result, 0);
        return s;
    }
    static ZkDaq_object_handle target_handle(hostlink::daq_handle h) { return {h.owner, h.key, 0}; }

    hostlink::link view{board::unchecked(board::GLOBAL_BASE), board::HOSTLINK_SIZE, true};
    hostlink::daq_service service;
    std::optional<hostlink::pipe_client> pipe;
    std::optional<hostlink::daq_client> client;
};

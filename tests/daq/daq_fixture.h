// The data acquisition service started as the frame starts it, and the PC
// tool's side: the service found through the registry, its pipe, and the
// remote calls made with the host link's client. While the client waits for a
// reply, the image runs one background pass of the service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daq/daq_intern.h"
#include "daq/daq_list.h"
#include "daq/zkdaq.h"
#include "frame/boot_fixture.h"
#include "frame/heap.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "pctools/daq_client.h"
#include "pctools/hostlink.h"
#include "support/board_test.h"
#include "support/board_up.h"

// The list parameter that holds its stop equation.
constexpr uint32_t STOP_EQN = 0xA1003202u;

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
        board_up({.startup_hostmem = true, .daq_memory = true}, fw);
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

// A list under an applied server, as the host makes one: sample period,
// variables of the given sizes (in a host-memory block of the test), apply.
class DaqListTest : public DaqTest {
protected:
    static constexpr uint32_t PERIOD = 0x12003104u, START_DELAY = 0x12003102u, DIVIDER = 0x06003003u,
                              COUNT_MODE = 0x06003001u, SECOND_TS = 0x06003010u, SERVICE = 0x06003009u,
                              DURATION = 0x12003101u, RECORD_PRETRIGGER = 0x06003014u, START_EQN = 0xA1003201u;

    void SetUp() override
    {
        DaqTest::SetUp();
        server = applied_server();
        values = static_cast<uint8_t *>(malloc_global(VALUES));
        ASSERT_NE(values, nullptr);
        for (uint32_t i = 0; i < VALUES; i++)
            values[i] = uint8_t(i);
    }

    hostlink::daq_handle new_list(hostlink::daq_handle under)
    {
        auto c = client->create_object(hostlink::daq_layout::OBJ_LIST, under);
        EXPECT_EQ(c.result, 0);
        return c.handle;
    }
    // Variables of these sizes back to back in `values`.
    std::vector<hostlink::daq_variable> vars(std::initializer_list<uint32_t> sizes)
    {
        std::vector<hostlink::daq_variable> v;
        uint32_t at = 0;
        for (uint32_t s : sizes) {
            v.push_back({board::addr(values) + at, s});
            at += s;
        }
        return v;
    }
    // A list with period and variables, applied; its target-side records.
    hostlink::daq_handle applied_list(std::initializer_list<uint32_t> sizes = {4, 4}, double period = 0.001)
    {
        hostlink::daq_handle l = new_list(server);
        EXPECT_EQ(client->set64(l, PERIOD, period), 0);
        EXPECT_EQ(client->add_variables(l, vars(sizes)), 0);
        EXPECT_EQ(client->apply(l).result, 0);
        return l;
    }
    static ZkDaq_list *list_of(hostlink::daq_handle h)
    {
        ZkDaq_object_handle t = target_handle(h);
        return ZkDaq_ListOf(&t);
    }
    // The foreground's take-over, as a step of the list's service does it.
    static void take_over(ZkDaq_list *l) { ZkDaq_configUpdate(nullptr, nullptr, l->state); }

    static constexpr uint32_t VALUES = 256;
    hostlink::daq_handle server;
    uint8_t *values = nullptr;
};

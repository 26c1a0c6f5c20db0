// A board with host services set up as board initialisation leaves them,
// and the PC tool's side: programs built with the host link's builder,
// written into host memory and attached, buffers read as big-endian words.
#pragma once

#include <cstring>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/timebase.h"
#include "host/cmdsrv.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "pctools/hsvc_program_builder.h"
#include "support/board_test.h"
#include "support/board_up.h"

// A board address of host memory, as the host service reads it in a list.
inline uint32_t A(const void *p) { return board::addr(p); }

class HsvcTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        msg_module_clear();
        board_up();
        ASSERT_NE(hsvc_host_service, nullptr);
    }
    void TearDown() override { msg_echo_set(true); }

    // Host memory for programs, buffers, mirrors (zeroed).
    static uint8_t *host_alloc(uint32_t bytes)
    {
        auto *p = static_cast<uint8_t *>(malloc_global(bytes));
        EXPECT_NE(p, nullptr);
        std::memset(p, 0, bytes);
        return p;
    }
    static uint32_t at(const void *p) { return board::addr(p); }

    // Writes the program into host memory and adds it as the add command does.
    static int add(uint32_t service, const std::vector<uint8_t> &program, hsvc_program_check *check = nullptr,
                   uint32_t user = 0)
    {
        uint8_t *src = host_alloc(uint32_t(program.size()));
        std::memcpy(src, program.data(), program.size());
        hsvc_service_flag_set(service);
        return hsvc_program_add(service, at(src), uint32_t(program.size()), user, check);
    }
    static int add(uint32_t service, const hostlink::hsvc_program_builder &b, hsvc_program_check *check = nullptr)
    {
        return add(service, b.build(), check);
    }

    // The program copy of a slot and its descriptor.
    static be32 *copy_of(uint32_t service, uint32_t slot)
    {
        return board::unchecked<be32>(hsvc_slot(service, slot)->program);
    }
    static hsvc_buffer_descriptor *desc_of(uint32_t service, uint32_t slot)
    {
        be32 *p = copy_of(service, slot);
        return reinterpret_cast<hsvc_buffer_descriptor *>(p + 1 + uint32_t(p[1]));
    }

    static void run(uint32_t service, const ts_timestamp *time = nullptr)
    {
        hsvc_service_flag_set(service);
        hsvc_service_interpreter(service, time);
    }
};

// The host-service words in host memory (first slot, program count of a
// service) written with garbage by the host: the interpreter, add and remove
// keep to the service's eight slots, and the host's remove-all brings the
// service back to a clean state with every program freed.
#include "hsvc_fixture.h"

namespace {

using hostlink::hsvc_buffer;
using hostlink::hsvc_program_builder;
using hostlink::hsvc_var;

uint32_t g_input_word = 0x11223344;

class HostServiceWordsTest : public HsvcTest {
protected:
    // A ring capture of one word in `service`; its slot.
    int add_capture(uint32_t service)
    {
        uint8_t *buf = host_alloc(64);
        hsvc_program_builder b(hsvc_buffer::ring);
        b.capture({hsvc_var::direct(4, at(&g_input_word))});
        b.descriptor().start = at(buf);
        b.descriptor().end = at(buf) + 64;
        return add(service, b);
    }
};

TEST_F(HostServiceWordsTest, GarbageFirstSlotAndCountNeverReachPastTheSlots)
{
    const uint32_t first_slots[] = {0x80000000u, 0xFFFFFFFEu, 8, 0x7FFFFFFFu, 3};
    const uint32_t counts[] = {0, 8, 0xFFFFFFFFu};
    HostServiceStruct *hs = hsvc_host_service;
    for (uint32_t first : first_slots)
        for (uint32_t count : counts) {
            ASSERT_EQ(add_capture(1), 0);
            ASSERT_EQ(add_capture(1), 1);
            hs->first_slot[1] = first;
            hs->num_programs[1] = count;
            for (int i = 0; i < 3; i++)
                run(1);
            add_capture(1);  // any answer will do
            hsvc_program_remove(1, 1);
            hsvc_program_remove(1, 7);
            hsvc_program_remove(1, 0xFFFFFFFFu);
            run(1);

            // The host's reset of the service frees every program in it.
            ASSERT_EQ(hsvc_program_remove_all(1), 0);
            EXPECT_EQ(int32_t(uint32_t(hs->first_slot[1])), -1);
            EXPECT_EQ(uint32_t(hs->num_programs[1]), 0u);
            for (uint32_t s = 0; s < HSVC_SLOTS_PER_SERVICE; s++)
                EXPECT_EQ(uint32_t(hsvc_slot(1, s)->program), 0u)
                    << "slot " << s << " kept after first slot " << first << ", count " << count;
        }
    // Every slot is free again.
    for (uint32_t s = 0; s < HSVC_SLOTS_PER_SERVICE; s++)
        EXPECT_EQ(add_capture(1), int(s));
}

}  // namespace

// Kernel start: registry entries, global data, the fixed service numbers and
// the package chosen for each slot line.
#include <string>

#include "fake_board.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "host/vcm.h"
#include "kernel/rud.h"
#include "kernel/rud_it.h"
#include "kernel/rud_packages.h"

namespace {

// Lines count from 1 and the mask from bit 0, so line(7) is 1 << 6 = 0x40. Pass 1 to 32: 0 would
// wrap n - 1 to a huge shift count.
constexpr uint32_t line(unsigned n) { return 1u << (n - 1); }

class InitTest : public KernelTest {
protected:
    // Returns a reference into the live table, without a range check on the service number.
    static rud_service_descriptor &desc(int s) { return rud_handler_descriptor_table[s]; }
    // Starts from the empty layout, so slots that the list leaves out carry no module and their
    // lines show the plain case. If a slot is listed twice, the later entry wins.
    static boot_firmware_fixture with(std::initializer_list<std::pair<unsigned, zk7310_slot_cfg>> slots)
    {
        boot_firmware_fixture fw;
        fw.io_layout = zk7310_io_layout::empty;
        for (const auto &[s, cfg] : slots)
            fw.slot_override[s] = cfg;
        return fw;
    }
};

TEST_F(InitTest, StartsWithRegistryEntriesDummyTaskAndRealTimeMode)
{
    ASSERT_TRUE(boot());
    vcm_module_entry *board_part = vcm_module_find(VCM_ID_RUD7310, nullptr);
    ASSERT_NE(board_part, nullptr);
    EXPECT_STREQ(board_part->name, "RUD7310");
    EXPECT_EQ(uint32_t(board_part->status), 1u);
    EXPECT_EQ(uint32_t(board_part->version_high), vcm_version_high_word(4, 5, 0, 15));
    ASSERT_NE(rud_version_ptr, nullptr);
    EXPECT_STREQ(rud_version_ptr->name, "Real-Time Kernel");
    EXPECT_EQ(uint32_t(rud_version_ptr->version_high), vcm_version_high_word(1, 17, 2, 15));
    EXPECT_EQ(uint32_t(rud_version_ptr->status), 1u);
    ASSERT_NE(rud_dummy_task, nullptr);
    // 128 is the last priority rud_create_task accepts, and a lower number runs first, so the
    // dummy task sorts behind the other tasks.
    EXPECT_EQ(rud_dummy_task->priority, 128);
    EXPECT_EQ(rud_dummy_task->ovc_max, 0x7FFFFFFF);
    ASSERT_NE(rud_status, nullptr);
    EXPECT_EQ(*rud_status, 0u);
    EXPECT_EQ(rud_idle_data->idle_linked_subentry, -1);
    for (int i = 0; i < RUD_NUM_PRIORITIES; ++i)
        EXPECT_EQ(rud_end_of_ready_queue[i], nullptr);
    EXPECT_EQ(rud_num_service_packages, 4);
    EXPECT_EQ(rud_service_package[RUD_PACKAGE_ECU].local_handler, rud_ecu_handler_local);
    EXPECT_EQ(desc(1).vector, 1);
    EXPECT_EQ(desc(1).init_fcn, rud_init_interval_int);
    EXPECT_EQ(desc(2).vector, 0);
    EXPECT_EQ(desc(2).idle_handler, rud_dec_handler_idle);
    EXPECT_EQ(desc(106).vector, 31);
    // A service without a line has vector -1 but still a default enable function, so its pointer
    // can be compared like the rest.
    for (int s : {0, 24, 65}) {
        EXPECT_EQ(desc(s).vector, -1) << s;
        EXPECT_EQ(desc(s).enable_fcn, rud_service_enable_fcn) << s;
    }
    EXPECT_EQ(rud_it_free_idx, 0);
}

TEST_F(InitTest, SystemTimerFollowsTheBusClock)
{
    boot_firmware_fixture fw;
    fw.bus_clock = 50000000;
    ASSERT_TRUE(boot(fw));
    // 8e-8 s is four periods of the 50 MHz bus clock: 4 / 50000000. The value has to come from the
    // fixture's clock, not from a constant.
    EXPECT_DOUBLE_EQ(rud_sys_time_per_tic, 8e-8);
}

TEST_F(InitTest, OlderBoardHasNoBypassEthernetServiceButTheLookupStillNamesIt)
{
    boot_firmware_fixture fw;
    fw.version = 1;
    fw.revision = 19;
    ASSERT_TRUE(boot(fw));
    EXPECT_LT(rud_num_services, 107) << "nothing above the ECU services";
    // The lookup answers 106 although the table of this board ends below it. A returned number is
    // therefore no proof that the service exists; compare it with rud_num_services before
    // indexing.
    EXPECT_EQ(rud_get_service(1, 0, 0, 0), 106);
}

TEST_F(InitTest, CanModuleGetsItsTwoSubInterruptServicesAndLeavesTheLineServiceDefault)
{
    ASSERT_TRUE(boot(with({{1, {0x40, 1, line(7), 1, 0}}})));
    // Both services share vector 7. Their numbers follow from the line: 20 + 7 = 27 and 40 + 7 =
    // 47.
    EXPECT_EQ(desc(27).vector, 7);
    EXPECT_EQ(desc(27).enable_fcn, rud_can_tp1_enable_fcn);
    EXPECT_EQ(desc(47).vector, 7);
    EXPECT_EQ(desc(47).init_fcn, rud_uart_tp1_init_fcn);
    EXPECT_EQ(desc(5).vector, -1);
    EXPECT_EQ(desc(5).package, -1);
    EXPECT_EQ(desc(5).enable_fcn, rud_service_enable_fcn);
}

TEST_F(InitTest, PackagesFollowClassTypeAndTheLinesBelow)
{
    ASSERT_TRUE(boot(with({
        {0, {0x30, 4, line(5) | line(6) | line(7) | line(8) | line(9), 1, 0}},
        {1, {0x30, 1, line(10) | line(11), 1, 0}},
        {2, {0x50, 1, line(12), 1, 0}},
        {3, {0x80, 1, line(13), 1, 0}},
        {4, {0x10, 4, line(14), 1, 0}},
        {5, {0x10, 1, line(15), 1, 0}},
        {6, {0x40, 1, line(24), 2, 0}},
    })));
    struct {
        int service, package, vector;
    } rows[] = {
        {3, 0, 5},  {4, 0, 6},   {5, 1, 7},   {6, 1, 8},   {7, 0, 9},    // DIO type 4: lower lines 2, 3 -> 1
        {8, 2, 10}, {9, 0, 11},                                          // DIO type 1: first line -> 2
        {10, 3, 12}, {73, 1, 12}, {93, 0, 12},                           // ECU interface on line 12
        {11, 1, 13}, {12, 1, 14}, {13, 0, 15},                           // AIO; ADC type 4; ADC type 1
        {14, 0, 16}, {21, 0, 23},                                        // empty lines: plain
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.service);
        EXPECT_EQ(desc(r.service).package, r.package);
        EXPECT_EQ(desc(r.service).vector, r.vector);
        // Comparing with the package's own entry shows that the package's function was installed,
        // not just its number stored. The package is used as an index here, so a service with
        // package -1 can't be a row and is checked after the loop.
        EXPECT_EQ(desc(r.service).enable_fcn, rud_service_package[r.package].enable_fcn);
    }
    EXPECT_EQ(desc(44).vector, 24);
    EXPECT_EQ(desc(64).vector, 24);
    EXPECT_EQ(desc(23).package, -1) << "line 24 carries a CAN module: its line service stays default";
}

TEST_F(InitTest, SlotLineServicesTakeTheDescriptorsReceivers)
{
    boot_firmware_fixture fw = with({{2, {0x50, 1, line(12), 1, 0}}});
    // Only the address is compared, so the variable needs no value.
    int wb;
    // the ECU driver has set its receiver before the kernel starts
    zk7310_int_descriptor_table[12].word_receiver = &wb;
    ASSERT_TRUE(boot(fw));
    EXPECT_EQ(desc(10).receiver_wb, &wb);
    EXPECT_EQ(desc(73).receiver_wb, &wb);
    EXPECT_EQ(desc(93).receiver_wb, &wb);
}

TEST_F(InitTest, ServiceOfAModuleInterrupt)
{
    ASSERT_TRUE(boot(with({
        {0, {0x40, 1, line(6), 1, 0}},
        {1, {0x30, 1, line(9) | line(10), 1, 0}},
        {3, {0x40, 1, line(11), 1, 0}},
        {4, {0x70, 1, line(24), 1, 0}},
    })));
    EXPECT_EQ(rud_get_service(0x40, 1, 0, 0), 26);
    EXPECT_EQ(rud_get_service(0x40, 1, 1, 0), 31);
    EXPECT_EQ(rud_get_service(0x140, 1, 1, 0), 51);
    // The last argument picks the interrupt within the module: 1 is its second line, 10, whose
    // service is 8.
    EXPECT_EQ(rud_get_service(0x30, 1, 0, 1), 8);
    EXPECT_EQ(rud_get_service(0x70, 1, 0, 0), 23);
    EXPECT_BOARD_EXIT(rud_get_service(0x20, 3, 0, 0), 1);
    ASSERT_FALSE(kernel_msgs.empty());
    EXPECT_EQ(kernel_msgs.back().module, 23);
    EXPECT_EQ(kernel_msgs.back().number, 100);
    EXPECT_EQ(kernel_msgs.back().text, "rud_get_service(): Can't find an interrupt 0 of module class DAC type 3 number 0!");
    // Type, number and interrupt all differ here, so swapped arguments in the message would show.
    EXPECT_BOARD_EXIT(rud_get_service(0x250, 1, 2, 1), 1);
    EXPECT_EQ(kernel_msgs.back().text,
              "rud_get_service(): Can't find an interrupt 1 of module class ECU external type 1 number 2!");
}

TEST_F(InitTest, EveryAllocationFailureEndsInAFailedStartNotACrash)
{
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        // A failed start leaves part of its tables behind, so each round begins with a full reset.
        board_test_reset();
        KernelTest::SetUp();
        ASSERT_TRUE(prepare());
        heap_fail_nth_alloc(n);
        const unsigned long before = heap_alloc_calls();
        const int rc = rud_initialize();
        const unsigned long used = heap_alloc_calls() - before;
        // Switched off at once, so that a count this start didn't reach can't fail a later
        // allocation.
        heap_fail_nth_alloc(0);
        // Fewer calls than n means the failure was never reached. With 40 allocations, rounds 1 to
        // 40 would each fail one, and round 41 would see 40 < 41, expect success and end the loop.
        if (used < n) {
            EXPECT_EQ(rc, 1);
            EXPECT_GT(n, 5u) << "the start allocates tasks, tables and packages";
            break;
        }
        if (rc == 1) {
            // only the event-log descriptions may fail without failing the start
            EXPECT_NE(rud_status, nullptr);
            EXPECT_NE(rud_dummy_task, nullptr);
            EXPECT_NE(rud_idle_data, nullptr);
        } else if (rud_version_ptr) {
            EXPECT_EQ(uint32_t(rud_version_ptr->status), 0u);
        }
        // Bounds the loop in case the start keeps allocating more than n times.
        ASSERT_LT(n, 400u);
    }
}

}  // namespace

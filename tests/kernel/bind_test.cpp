// Services, the mapping table and binding, with the sources of a booted board.
#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "fake_board.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/timebase.h"
#include "kernel/rud.h"
#include "platform/timer_model.h"
#include "kernel/rud_packages.h"
#include "platform/cpu.h"
#include "platform/intc_model.h"

namespace {

// Names of the tasks that ran, in running order and with repeats, so tests can check both order
// and count.
std::vector<std::string> ran;
void note_run(rud_tcb *t) { ran.push_back(t->task_name); }

int hook_calls;
// The mapping table position the last hook call received.
int hook_index;
// Stands in for an add-on hook and records how it was called.
int count_hook(int m)
{
    ++hook_calls;
    hook_index = m;
    return 0;
}

// Boots a fake board per test and watches activations through the log and hook counters above.
class BindTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // These variables live outside the fixture, so they would carry over from one test to the
        // next. The index starts at -1 because 0 is a real table position.
        ran.clear();
        hook_calls = 0;
        hook_index = -1;
    }
    // Boots board and kernel in one go. Tests that must set a driver's field in between call
    // prepare and rud_initialize themselves.
    void start(boot_firmware_fixture fw = {}) { ASSERT_TRUE(boot(fw)); }
    // Each task runs note_run, so its name is what identifies it in the log. A lower priority
    // number runs first.
    static rud_tcb *task(const char *name, int prio = 5)
    {
        rud_tcb *t = rud_create_task(note_run, prio, 0, nullptr, 0, 0);
        rud_task_name_set(t, name);
        return t;
    }
    // Looks the row up anew at each use; don't hold the reference across a call that defines or
    // binds, since that can grow the tables.
    static rud_service_descriptor &desc(int s) { return rud_handler_descriptor_table[s]; }
    // Dereferences the lookup unchecked, so it is only for sub-entries that exist. Binding another
    // service can shift the entries, so fetch again afterwards.
    static rud_mapping_entry &entry(int s, int k) { return *rud_get_mapping_table_entry(s, k); }
    static size_t runs_of(const char *name)
    {
        size_t n = 0;
        for (const auto &r : ran)
            n += r == name;
        return n;
    }
};

// Sub-entries of all services lie in one table in order of service number. Binding 24/3 needs four
// entries, which go in at position 1, right after service 2's single one: service 65 moves from 1
// to 5 and service 106 by 4.
TEST_F(BindTest, BindingASubEntryMovesTheLaterServicesAndTheirLines)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(65, 1, task("S"), 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(2, 0, task("D"), 1, -1, nullptr, 0.005), 0);
    EXPECT_EQ(desc(2).first_index, 0);
    EXPECT_EQ(desc(65).first_index, 1);
    const int later_106 = desc(106).first_index;
    EXPECT_EQ(rud_interrupt_descriptor_table[31].first_index, later_106);

    rud_tcb *t = task("T");
    ASSERT_EQ(rud_bind_interrupt(24, 3, t, 1, 7, nullptr, 0.0), 0);
    EXPECT_EQ(desc(24).first_index, 1);
    EXPECT_EQ(desc(24).num_subentries, 4);
    EXPECT_EQ(desc(65).first_index, 5);
    EXPECT_EQ(desc(106).first_index, later_106 + 4);
    EXPECT_EQ(rud_interrupt_descriptor_table[31].first_index, later_106 + 4) << "the line follows its service";
    EXPECT_EQ(rud_interrupt_descriptor_table[0].first_index, 0);
    // Sub-entries 0 to 2 were created only to reach number 3. They get the dummy task and a
    // divider of 1, so each is usable yet neither bound nor enabled.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(entry(24, k).task, rud_dummy_task);
        EXPECT_EQ(entry(24, k).divider, 1);
        EXPECT_EQ(entry(24, k).down_counter, 1);
        EXPECT_EQ(entry(24, k).flags, 0u);
    }
    EXPECT_EQ(entry(24, 3).task, t);
    EXPECT_EQ(entry(24, 3).flags, RUD_FLAG_BOUND | RUD_FLAG_RT_ENABLE);
    EXPECT_EQ(entry(24, 3).bind_value, 7);
    EXPECT_EQ(entry(24, 3).service, 24);
    EXPECT_EQ(entry(65, 1).task->task_name, std::string("S")) << "moved with its service";
    EXPECT_EQ(entry(2, 0).task->task_name, std::string("D"));
}

TEST_F(BindTest, RateDividersFollowTheShortestPeriod)
{
    start();
    rud_tcb *a = task("A"), *b = task("B"), *c = task("C");
    ASSERT_EQ(rud_bind_interrupt(200, 0, a, 1, 0, nullptr, 0.005), 0);
    EXPECT_EQ(a->rate_divider, 1);
    ASSERT_EQ(rud_bind_interrupt(200, 1, b, 1, 0, nullptr, 0.01), 0);
    EXPECT_EQ(b->rate_divider, 2);
    ASSERT_EQ(rud_bind_interrupt(200, 2, c, 1, 0, nullptr, 0.0025), 0);
    EXPECT_DOUBLE_EQ(desc(200).base_period, 0.0025);
    EXPECT_EQ(a->rate_divider, 2);
    EXPECT_EQ(b->rate_divider, 4);
    EXPECT_EQ(c->rate_divider, 1);
    // One call stands for one base period and counts down every task of the service, so eight
    // ticks give 8 / 2, 8 / 4 and 8 / 1 runs.
    for (int tick = 0; tick < 8; ++tick)
        rud_rate_scheduler(200, 0);
    EXPECT_EQ(runs_of("A"), 4u);
    EXPECT_EQ(runs_of("B"), 2u);
    EXPECT_EQ(runs_of("C"), 8u);
}

// Needs no booted board, as the function works on its argument alone.
TEST_F(BindTest, RoundingTakesHalvesUp)
{
    EXPECT_EQ(rud_round_double(1.5), 2);
    EXPECT_EQ(rud_round_double(1.4999), 1);
    EXPECT_EQ(rud_round_double(2.0), 2);
    EXPECT_EQ(rud_round_double(0.0), 0);
}

TEST_F(BindTest, SoftwareServiceTriggersOnlyOnceEnabledAndThroughItsDivider)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(150, 0, task("T"), 1, 0, nullptr, 0.0), 0);
    // A vector of -1 marks a service without an interrupt line; only a trigger call can start it.
    EXPECT_EQ(desc(150).vector, -1);
    EXPECT_EQ(desc(150).bound, 1);
    rud_trigger_interrupt(150, 0);
    EXPECT_EQ(runs_of("T"), 0u) << "not enabled yet";
    rud_enable_services();
    for (int i = 0; i < 3; ++i)
        rud_trigger_interrupt(150, 0);
    EXPECT_EQ(runs_of("T"), 3u);
    // The third argument, -1, addresses the entry itself and not one of a linked service; the 3 is
    // the new divider.
    ASSERT_EQ(rud_set_task_type(150, 0, -1, 0, nullptr, 3, 0.0), 0);
    for (int i = 0; i < 6; ++i)
        rud_trigger_interrupt(150, 0);
    // Six triggers at divider 3 add two runs to the three before.
    EXPECT_EQ(runs_of("T"), 5u) << "every third from the next one on";
    // A missing sub-entry and service numbers beyond either end of the table must be ignored; the
    // check is that these calls return.
    rud_trigger_interrupt(150, 9);
    rud_trigger_interrupt(9999, 0);
    rud_trigger_interrupt(-3, 0);
}

TEST_F(BindTest, HookTakesThePlaceOfTheTask)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(151, 1, task("T"), 1, 0, count_hook, 0.0), 0);
    rud_enable_services();
    rud_trigger_interrupt(151, 1);
    EXPECT_EQ(hook_calls, 1);
    // The hook is handed the position in the common mapping table, not the sub-entry number within
    // its service.
    EXPECT_EQ(hook_index, rud_get_mapping_pos(151, 1));
    EXPECT_EQ(runs_of("T"), 0u);
}

// The task keeps its 0.005 s period while the hardware ticks four times as fast, at 0.005 / 4 =
// 0.00125 s. In 0.0201 s that makes 16 interrupts and 16 / 4 = 4 runs.
TEST_F(BindTest, DecrementerWithDividerFourIsReprogrammedAndActivatesEveryFourth)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(2, 0, task("T", 1), 1, -1, nullptr, 0.005), 0);
    EXPECT_EQ(rud_dec_period, 0.005);
    ASSERT_EQ(rud_set_task_type(2, 0, -1, 0, nullptr, 4, 0.0), 0);
    // Dividing by 4 only changes the exponent of a double, so an exact comparison holds here.
    EXPECT_EQ(rud_dec_period, 0.00125);
    EXPECT_EQ(zk7310_dec_period_reg, static_cast<uint32_t>(0.00125 * board::time_rate()) - 1);
    rud_enable_services();
    EXPECT_EQ(entry(2, 0).flags,
              RUD_FLAG_BOUND | RUD_FLAG_RT_ENABLE | RUD_FLAG_ENABLED | RUD_FLAG_INITIALISED);
    run_for(0.0201);
    EXPECT_EQ(runs_of("T"), 4u);
}

TEST_F(BindTest, PlainSlotLineRunsItsTaskThroughThePackage)
{
    start();  // slot 0: IP carrier on line 5, service 3, package 0
    EXPECT_EQ(desc(3).package, RUD_PACKAGE_EXTINT);
    ASSERT_EQ(rud_bind_interrupt(3, 0, task("T"), 1, 0, nullptr, 0.0), 0);
    // Binding puts the package's handler on the line; nothing here installs it by hand.
    EXPECT_EQ(zk7310_get_interrupt_vector(5), rud_extint_handler_local);
    rud_enable_services();
    // Dropped after the set-up, so that the log read below holds the events of this one interrupt.
    events_clear();
    // The raised line is taken only at the interrupt point and only with MSR_EE set; clearing the
    // bit again keeps later code free of interrupts.
    board::msr_write(board::msr_read() | board::MSR_EE);
    board::intc_raise(5);
    board::cpu_interrupt_point();
    board::msr_write(board::msr_read() & ~board::MSR_EE);
    EXPECT_EQ(runs_of("T"), 1u);
    std::vector<uint32_t> is_ie;
    for (const auto &r : events())
        if (r.code == RUD_EV_IS || r.code == RUD_EV_IE)
            is_ie.push_back(r.arg2);
    // One start and one end, both carrying the line number 5.
    EXPECT_EQ(is_ie, (std::vector<uint32_t>{5, 5}));
}

// All reported sub-interrupts are registered before the scheduler runs. That is why P2 goes ahead
// of P5 although 3 was reported before 7; scheduling after each one would reverse them.
TEST_F(BindTest, CanSubInterruptsRegisterAllAndScheduleTheHighestFirst)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::mixed;  // CAN type-1 on line 8, slot 2
    start(fw);
    zk7310_module_descriptor_table[2] = 8;  // what the CAN driver writes
    ASSERT_EQ(rud_bind_interrupt(28, 3, task("P5", 5), 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(28, 7, task("P2", 2), 1, 0, nullptr, 0.0), 0);
    EXPECT_EQ(fake_io.can_handler[2], rud_can_tp1_callback_fcn_local);
    rud_enable_services();
    fake_can_tp1_raise(2, {3, 7, 12});  // 12: nothing bound there
    EXPECT_EQ(ran, (std::vector<std::string>{"P2", "P5"}));
    // a slot whose driver never wrote its line is not mistaken for service 20
    zk7310_module_descriptor_table[2] = 0;
    fake_can_tp1_raise(2, {3});
    EXPECT_EQ(ran.size(), 2u);
    // nor is a line whose service is no CAN service (30: serial service 50)
    zk7310_module_descriptor_table[2] = 30;
    // With a task bound at the same sub-entry number, a dispatch to the wrong service would show
    // up as an extra run.
    ASSERT_EQ(rud_bind_interrupt(50, 3, task("S"), 1, 0, nullptr, 0.0), 0);
    rud_enable_services();
    fake_can_tp1_raise(2, {3});
    EXPECT_EQ(ran.size(), 2u);
}

// The service's init function returns 1, which counts as a refusal. The entry has been filled by
// then and stays bound, but the service does not count as bound and the line keeps its former
// handler.
TEST_F(BindTest, InitRefusalLeavesTheEntryBoundAndNoHandler)
{
    start();
    ASSERT_EQ(rud_define_service(170, 20, nullptr, rud_service_enable_fcn, rud_service_disable_fcn,
                                 [](int, int, double) { return 1; }),
              1);
    // Read after the definition, so the comparison covers only what the bind does.
    const rud_handler before = zk7310_get_interrupt_vector(20);
    EXPECT_EQ(rud_bind_interrupt(170, 0, task("T"), 1, 0, nullptr, 0.01), RUD_BIND_INIT_FAILED);
    EXPECT_EQ(entry(170, 0).flags & RUD_FLAG_BOUND, RUD_FLAG_BOUND);
    EXPECT_EQ(desc(170).bound, 0);
    EXPECT_EQ(zk7310_get_interrupt_vector(20), before);
}

TEST_F(BindTest, OutOfMemoryKeepsTheTables)
{
    start();
    const int services = rud_num_services;
    // Created before the failure is armed, so the allocation that fails is one made by the bind.
    rud_tcb *t0 = task("T");
    heap_fail_nth_alloc(1);
    // A service number past the end forces the service table to grow first, while 65/2 below fails
    // on the mapping table; the two return codes tell them apart.
    EXPECT_EQ(rud_bind_interrupt(services + 5, 0, t0, 1, 0, nullptr, 0.0), RUD_BIND_DEFINE_FAILED);
    EXPECT_EQ(rud_num_services, services);
    rud_tcb *t = task("U");
    heap_fail_nth_alloc(1);
    EXPECT_EQ(rud_bind_interrupt(65, 2, t, 1, 0, nullptr, 0.0), RUD_BIND_NO_MEMORY);
    EXPECT_EQ(desc(65).num_subentries, 0);
    // The same call now succeeds: only one allocation was made to fail, and the refused attempt
    // left nothing half done.
    EXPECT_EQ(rud_bind_interrupt(65, 2, t, 1, 0, nullptr, 0.0), RUD_OK);
}

TEST_F(BindTest, LookupsAreRangeChecked)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(65, 2, task("T"), 1, 0, nullptr, 0.0), 0);
    int32_t v = 0;
    EXPECT_EQ(rud_get_mapping_pos(65, 3), -1) << "equal to num_subentries";
    EXPECT_EQ(rud_get_mapping_pos(65, 2), desc(65).first_index + 2);
    // Service, sub-entry and linked sub-entry, with -1 for no link. Binding 65/2 made entries 0 to
    // 2, so 3 is the first that does not exist; 65/0 exists but is not bound, and 65/2 has no
    // linked entry 5.
    struct {
        int s, k, j;
    } bad[] = {{-1, 0, -1}, {rud_num_services, 0, -1}, {65, -1, -1}, {65, 3, -1}, {65, 0, -1}, {65, 2, 5}};
    for (const auto &b : bad) {
        SCOPED_TRACE(::testing::Message() << b.s << "," << b.k << "," << b.j);
        EXPECT_EQ(rud_set_task_type(b.s, b.k, b.j, 0, nullptr, 1, 0.0), RUD_NO_ENTRY);
        EXPECT_EQ(rud_step_counter_set(b.s, b.k, b.j, 3), RUD_NO_ENTRY);
        EXPECT_EQ(rud_step_counter_get(b.s, b.k, b.j, &v), RUD_NO_ENTRY);
        EXPECT_EQ(rud_task_scheduling_policy_set(b.s, b.k, b.j, 1), RUD_NO_ENTRY);
        EXPECT_EQ(rud_task_scheduling_policy_get(b.s, b.k, b.j, &v), RUD_NO_ENTRY);
        EXPECT_EQ(rud_define_subint_mode_si(b.s, b.k, b.j, 3), RUD_NO_ENTRY);
    }
    EXPECT_EQ(rud_define_subint_mode(65, 0, 3), RUD_NO_ENTRY) << "exists, not bound";
    // These getters have no error code: a missing entry gives null or 0, so a 0 does not prove
    // that the entry exists.
    EXPECT_EQ(rud_get_task_pointer(9999, 0, -1), nullptr);
    EXPECT_EQ(rud_get_turnaround_time(-1, 0), 0.0);
    EXPECT_EQ(rud_get_ovc_counter(65, 9), 0);
    EXPECT_EQ(rud_reset_ovc_counter(65, 9), 0);
    EXPECT_EQ(rud_get_hook_service(65, 9), 0);
    EXPECT_EQ(rud_dispatch_int(-2), -1);
    EXPECT_EQ(rud_get_mapping_table_entry_si(65, 2, 0), nullptr) << "linked service 0 has no entries";
    EXPECT_EQ(rud_get_subentry(2, 0, 0), 0);
    // A bad service number fails at defining the service, a bad sub-entry number at finding the
    // entry, hence the different codes.
    EXPECT_EQ(rud_bind_interrupt(-1, 0, nullptr, 1, 0, nullptr, 0.0), RUD_BIND_DEFINE_FAILED);
    EXPECT_EQ(rud_bind_interrupt(65, -1, nullptr, 1, 0, nullptr, 0.0), RUD_NO_ENTRY);
}

// Setting and clearing touch just the bits given. A fresh bind leaves 0x3; adding 0x18 gives 0x1B,
// and clearing 0xA leaves 0x11.
TEST_F(BindTest, StatusBitsAreSetAndCleared)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(65, 0, task("T"), 1, 0, nullptr, 0.0), 0);
    EXPECT_EQ(rud_int_status_bit_set(65, 0, -1, 0x8 | 0x10), 0);
    EXPECT_EQ(entry(65, 0).flags, 0x1u | 0x2u | 0x8u | 0x10u);
    EXPECT_EQ(rud_int_status_bit_clear(65, 0, -1, 0x2 | 0x8), 0);
    EXPECT_EQ(entry(65, 0).flags, 0x1u | 0x10u);
    EXPECT_EQ(rud_int_status_bit_set(65, 4, -1, 1), RUD_NO_ENTRY);
    EXPECT_EQ(rud_int_status_bit_clear(400, 0, -1, 1), RUD_NO_ENTRY);
}

TEST_F(BindTest, LinkedEntriesCarryModesAndTaskTypes)
{
    start();
    rud_tcb *child0 = task("C0"), *child1 = task("C1");
    ASSERT_EQ(rud_bind_interrupt(160, 0, nullptr, 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(161, 0, child0, 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(161, 1, child1, 1, 0, nullptr, 0.0), 0);
    // This link is what makes the third index mean something: 160/0 with index 1 now leads to
    // entry 161/1.
    entry(160, 0).linked_service = 161;
    EXPECT_EQ(rud_get_task_pointer(160, 0, 1), child1);
    EXPECT_EQ(rud_get_hook_service(160, 0), 161);
    // With an index given, mode, reference task and divider go to the child and its entry, not to
    // the parent.
    EXPECT_EQ(rud_set_task_type(160, 0, 1, 2, child0, 3, 0.5), 0);
    EXPECT_EQ(child1->timing_mode, 2);
    EXPECT_EQ(child1->reference_task, child0);
    EXPECT_EQ(entry(161, 1).divider, 3);

    // The mode ends up in flag bits 0x2 and 0x4, so mode 2 leaves 0x4 alone. The parent carries
    // the union of its children's bits: 0x2 from child 0 and 0x4 from child 1 make 0x6.
    ASSERT_EQ(rud_define_subint_mode_si(160, 0, 1, 2), 0);  // idle only
    EXPECT_EQ(entry(161, 1).flags & 0x6, 0x4u);
    EXPECT_EQ(entry(160, 0).flags & 0x6, 0x6u) << "0x2 stays: child 0 still has it";
    // Mode 0 takes both bits from child 0, so no child is left with 0x2 and the parent loses it
    // too.
    ASSERT_EQ(rud_define_subint_mode_si(160, 0, 0, 0), 0);
    EXPECT_EQ(entry(160, 0).flags & 0x2, 0u) << "no child entry has 0x2 any more";
    EXPECT_EQ(entry(160, 0).flags & 0x4, 0x4u) << "child 1 still has 0x4";
}

// A number handed out is not handed out again, even though nothing has been defined under it.
// Defining a service beyond the last one handed out moves the next number past it, here from first
// + 10 to first + 11.
TEST_F(BindTest, NewServiceNumbersStartAboveTheDefinedOnes)
{
    start();
    const int first = rud_get_new_service();
    EXPECT_EQ(first, rud_num_services);
    EXPECT_EQ(rud_get_new_service(), first + 1);
    ASSERT_EQ(rud_define_service(first + 10, -1, nullptr, rud_service_enable_fcn, rud_service_disable_fcn, nullptr), 1);
    EXPECT_EQ(rud_get_new_service(), first + 11);
    // DBL_MAX means no period yet: whatever period is bound first is shorter and becomes the base.
    EXPECT_EQ(desc(first + 10).base_period, DBL_MAX);
    EXPECT_EQ(desc(first + 10).package, -1);
}

// The first number whose table, of entries of `bytes` each, passes 32 bits:
// on the 32-bit board the table's byte count wraps to less than one entry.
int wrapping_number(size_t bytes) { return int((int64_t{1} << 32) / int64_t(bytes)); }

// A service, line, package or sub-entry number whose table's bytes pass what
// the board's heap can address is refused as a table without memory is: on
// the 32-bit board the byte count wrapped to a few, and the new entries were
// written past them (the largest number also overflowed the count). The
// tables keep what they had, and the next right call works.
TEST_F(BindTest, ANumberWhoseTablePassesTheHeapsReachIsRefused)
{
    start();
    // Taken before the loop; a refused call that grew a table or raised a count would show as a
    // difference in some round.
    const int services = rud_num_services, lines = rud_num_int_vectors, packages = rud_num_service_packages;
    rud_tcb *t = task("T");
    // One number per table, since the entry sizes differ. With 64-byte entries the number would be
    // 2^32 / 64 = 67108864, and the table holding it 2^32 + 64 bytes, which wraps to 64.
    for (const int n : {wrapping_number(sizeof(rud_service_descriptor)), wrapping_number(sizeof(rud_mapping_entry)),
                        wrapping_number(sizeof(rud_interrupt_descriptor)),
                        wrapping_number(sizeof(rud_service_package_t)), INT32_MAX}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(rud_define_service(n, -1, nullptr, rud_service_enable_fcn, rud_service_disable_fcn, nullptr), 0);
        // Service 65 exists, so here it is the line table that cannot grow.
        EXPECT_EQ(rud_define_service(65, n, nullptr, rud_service_enable_fcn, rud_service_disable_fcn, nullptr), 0);
        EXPECT_EQ(rud_bind_interrupt(n, 0, t, 1, 0, nullptr, 0.0), RUD_BIND_DEFINE_FAILED);
        // The service is fine and only its entry cannot be held, so the code is that for memory,
        // not that for a failed definition.
        EXPECT_EQ(rud_bind_interrupt(65, n, t, 1, 0, nullptr, 0.0), RUD_BIND_NO_MEMORY);
        // a new service with a line or an entry no table can hold stays undefined
        EXPECT_EQ(rud_define_service(services, n, nullptr, rud_service_enable_fcn, rud_service_disable_fcn, nullptr), 0);
        EXPECT_EQ(rud_bind_interrupt(services, n, t, 1, 0, nullptr, 0.0), RUD_BIND_NO_MEMORY);
        EXPECT_EQ(rud_define_service_package(n, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(rud_num_services, services);
        EXPECT_EQ(rud_num_int_vectors, lines);
        EXPECT_EQ(rud_num_service_packages, packages);
        EXPECT_EQ(desc(65).num_subentries, 0);
    }
    // 65 had no sub-entries after all the refusals, so binding number 2 makes exactly three.
    EXPECT_EQ(rud_bind_interrupt(65, 2, t, 1, 0, nullptr, 0.0), RUD_OK);
    EXPECT_EQ(desc(65).num_subentries, 3);
    EXPECT_EQ(rud_define_service_package(packages, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(rud_num_service_packages, packages + 1);
}

}  // namespace

// ---- interrupt-source packages and add-on hook packages ----

#include "kernel/rud_hooks.h"

namespace {

// Adds real interrupt delivery to the fixture, to test the path from a line through its package to
// the tasks.
class PackageTest : public BindTest {
protected:
    // Interrupts are open for this one delivery only, so the test decides when a handler runs.
    static void raise_line(unsigned l)
    {
        board::msr_write(board::msr_read() | board::MSR_EE);
        board::intc_raise(l);
        board::cpu_interrupt_point();
        board::msr_write(board::msr_read() & ~board::MSR_EE);
    }
    static bool line_masked(unsigned l) { return board::intc_model_mask() & (1u << (l - 1)); }
};

// Each bound sub-entry counts as a user of the shared line, which is opened for the first and
// closed after the last. One interrupt then empties the receiver before scheduling, so High runs
// first although 0 was reported first.
TEST_F(PackageTest, GenericLineEnablesOnceAndDispatchesEveryPendingSubInterrupt)
{
    zksint_receiver rcv{3, {}, {}, 0};
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[3] = zk7310_slot_cfg{0x80, 1, 1u << 12, 1, 0};  // AIO on line 13: service 11, package 1
    ASSERT_TRUE(prepare(fw));
    zk7310_int_descriptor_table[13].receiver = &rcv;  // its driver sets it after board initialisation
    // Has to follow the assignment above, as this is where the service takes over the line's
    // receiver.
    ASSERT_EQ(rud_initialize(), 1);
    ASSERT_EQ(desc(11).package, RUD_PACKAGE_GENERIC);
    ASSERT_EQ(desc(11).receiver_1, &rcv);
    ASSERT_EQ(rud_bind_interrupt(11, 0, task("Low", 6), 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(11, 1, task("High", 2), 1, 0, nullptr, 0.0), 0);
    // If the enable did not drain this, High would appear a second time in the log below.
    rcv.raised = {1};  // stale, from before the enable
    rud_enable_services();
    EXPECT_EQ(desc(11).enable_count, 2);
    EXPECT_FALSE(line_masked(13));
    EXPECT_TRUE(rcv.pending.empty()) << "stale sub-interrupts drained";
    rcv.raised = {0, 7, 1};  // 7: beyond the bound sub-entries
    raise_line(13);
    EXPECT_EQ(ran, (std::vector<std::string>{"High", "Low"}));
    rud_subint_disable(11, 0, -1);
    EXPECT_FALSE(line_masked(13)) << "the other sub-entry still needs the line";
    rud_subint_disable(11, 1, -1);
    EXPECT_TRUE(line_masked(13));
    EXPECT_EQ(desc(11).enable_count, 0);
}

// This package has no sub-interrupts to decode: each interrupt on the line activates the task
// once. Binding alone keeps the line masked, so nothing arrives before the services are enabled.
TEST_F(PackageTest, BypassEthernetLineActivatesItsTaskOnceEnabled)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(106, 0, task("Eth", 3), 1, 0, nullptr, 0.0), 0);
    EXPECT_EQ(zk7310_get_interrupt_vector(31), rud_byp_eth_handler_local);
    EXPECT_TRUE(line_masked(31)) << "init leaves the line off";
    rud_enable_services();
    EXPECT_FALSE(line_masked(31));
    raise_line(31);
    raise_line(31);
    EXPECT_EQ(runs_of("Eth"), 2u);
    rud_disable_services();
    EXPECT_TRUE(line_masked(31));
}

TEST_F(PackageTest, OnBoardTimerPackageRearmsTheCompareAndActivatesEachPeriod)
{
    start();
    board::timer_model_install();  // the fake board has no timer of its own
    // Service 1 carries the interval timer in this system; the timer package
    // is hard-wired to it, so it takes its place here.
    ASSERT_EQ(rud_define_service(1, 1, rud_timer_handler_idle, rud_timer_enable_fcn, rud_timer_disable_fcn,
                                 rud_timer_init_fcn),
              1);
    ASSERT_EQ(rud_bind_interrupt(1, 0, task("Tmr", 3), 1, 0, nullptr, 0.001), 0);
    EXPECT_DOUBLE_EQ(desc(1).hw_period, 0.001);
    zk7310_set_interrupt_vector(1, rud_timer_handler_local, 1);
    rud_enable_services();
    EXPECT_FALSE(line_masked(1));
    // Kept to show that the handler moves the compare on; left at this value it would give no
    // regular further interrupts.
    const uint32_t first_compare = board::timer_model_compare();
    // Ten periods of 0.001 s and half a period of margin, so the count does not hang on an
    // interrupt right at the end.
    run_for(0.0105);
    EXPECT_EQ(runs_of("Tmr"), 10u) << "each interrupt arms the next compare";
    EXPECT_NE(board::timer_model_compare(), first_compare);
    // a longer period bound later leaves the programmed one
    ASSERT_EQ(rud_bind_interrupt(1, 1, task("Slow", 4), 1, 0, nullptr, 0.002), 0);
    EXPECT_DOUBLE_EQ(desc(1).hw_period, 0.001);
    // The test that installs the timer model also removes it, so the next test starts without it.
    board::timer_model_remove();
}

// One service covers two receivers. The first has three sub-interrupts and takes sub-entries 0 to
// 2, so the second's start at 3.
TEST_F(PackageTest, SecondReceiverNumbersFollowTheFirst)
{
    zksint_receiver r1{3, {}, {}, 0}, r2{2, {}, {}, 0};
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[1] = zk7310_slot_cfg{0x30, 1, 1u << 9, 1, 0};  // DIO type 1, first line 10: package 2
    ASSERT_TRUE(prepare(fw));
    zk7310_int_descriptor_table[10].receiver = &r1;
    // For this kind of module the line's sender field carries the second receiver.
    zk7310_int_descriptor_table[10].sender = &r2;
    ASSERT_EQ(rud_initialize(), 1);
    ASSERT_EQ(desc(8).package, RUD_PACKAGE_GENERIC_USER);
    ASSERT_EQ(rud_bind_interrupt(8, 4, task("R2-1"), 1, 0, nullptr, 0.0), 0);
    ASSERT_EQ(rud_bind_interrupt(8, 1, task("R1-1"), 1, 0, nullptr, 0.0), 0);
    rud_enable_services();
    // Set before the first receiver's, so the order of the runs comes from the handler and not
    // from the order of raising; both tasks have the same priority.
    r2.raised = {1};
    r1.raised = {1};
    raise_line(10);
    // receiver 1 is served first; receiver 2's sub-interrupt 1 is sub-entry 3 + 1
    EXPECT_EQ(ran, (std::vector<std::string>{"R1-1", "R2-1"}));
}

TEST_F(PackageTest, EcuLineUsesTheWordBasedReceiver)
{
    zksint_wb_receiver wb;
    // Four sub-interrupts, all off. Only the bound one, number 2, may be switched on by the
    // enable.
    wb.enabled.assign(4, 0);
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[2] = zk7310_slot_cfg{0x50, 1, 1u << 11, 1, 0};  // ECU on line 12: service 10, package 3
    // Set ahead of the boot, because start leaves no gap between preparing the board and
    // initialising the kernel.
    zk7310_int_descriptor_table[12].word_receiver = &wb;
    start(fw);
    ASSERT_EQ(rud_bind_interrupt(10, 2, task("E"), 1, 0, nullptr, 0.0), 0);
    rud_enable_services();
    EXPECT_EQ(wb.enabled, (std::vector<int>{0, 0, 1, 0}));
    EXPECT_FALSE(line_masked(12));
    // 3 lies past the last sub-entry, 2, and has to be dropped without disturbing the run of 2.
    wb.raised = {2, 3};
    raise_line(12);
    EXPECT_EQ(ran, (std::vector<std::string>{"E"}));
    rud_disable_services();
    EXPECT_EQ(wb.enabled, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(line_masked(12));
}

// Sub-entries run on across the channels of a module, four to each: 5 = 4 + 1 is bit 1 of channel
// 1, so its mask is 0x2.
TEST_F(PackageTest, SerialSubEntryFiveIsBitOneOfTheSecondChannel)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::mixed;  // CAN type-1 on line 8, slot 2: serial service 48
    start(fw);
    zk7310_module_descriptor_table[2] = 8;
    ASSERT_EQ(rud_bind_interrupt(48, 5, task("U"), 1, 0, nullptr, 0.0), 0);
    EXPECT_EQ(fake_io.serial_inits, 1) << "the second channel was created";
    rud_enable_services();
    zkser_channel *ch = zkser_lookup_table[2][1];
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->enabled_mask, 0x2u);
    EXPECT_EQ(ch->handler, rud_uart_tp1_callback_fcn_local);
    ch->handler(ch, 1);
    // -1 names no sub-interrupt, so the log must still hold a single run.
    ch->handler(ch, -1);
    EXPECT_EQ(ran, (std::vector<std::string>{"U"}));
    fake_io.refuse_serial_init = true;
    // Sub-entry 1 falls to the first channel, which does not exist yet; its refused creation has
    // to come back as a failed bind.
    EXPECT_EQ(rud_bind_interrupt(48, 1, task("V"), 1, 0, nullptr, 0.0), RUD_BIND_INIT_FAILED);
}

TEST_F(PackageTest, DecrementerHookAndLongerPeriods)
{
    start();
    ASSERT_EQ(rud_bind_interrupt(2, 0, task("T", 1), 1, -1, count_hook, 0.005), 0);
    ASSERT_EQ(rud_bind_interrupt(2, 1, task("Slow", 2), 1, -1, nullptr, 0.02), 0);
    EXPECT_EQ(rud_dec_period, 0.005) << "a longer period leaves the decrementer alone";
    rud_enable_services();
    // 0.0251 s holds five periods of 0.005 s with a little to spare.
    run_for(0.0251);
    EXPECT_EQ(hook_calls, 5);
    EXPECT_EQ(hook_index, rud_get_mapping_pos(2, 0));
    // Slow does not run either, though its 0.02 s have passed: with a hook on sub-entry 0 the
    // interrupt goes to the hook alone.
    EXPECT_TRUE(ran.empty()) << "the hook takes the task's place";
}

// A hook package splits one interrupt of a parent service over the sub-entries of a child service.
// The parent's entry has no task, only the hook, which asks the module for its pending channels
// and registers the child's tasks.
TEST_F(PackageTest, AdcHookPackageDispatchesPendingChannelsToTheChildService)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::mixed;  // ADC type 4 on line 9, slot 3: service 7
    start(fw);
    rud_hook_package pkg{};
    EXPECT_EQ(rud_hook_package_find(&pkg, 7, 4), 0) << "no such kind";
    EXPECT_EQ(rud_hook_package_find(&pkg, 22, 1), 0);
    EXPECT_EQ(rud_hook_package_find(&pkg, 3, 1), 0) << "line 5 carries an IP carrier";
    ASSERT_EQ(rud_hook_package_find(&pkg, 7, 1), 1);
    EXPECT_EQ(pkg.hook, rud7310_adc_tp4_data_ready_int_hook);

    // child service 300: channels 1..3 of the data-ready kind
    const int child = 300;
    ASSERT_EQ(rud_define_service(child, -1, nullptr, pkg.enable_fcn, pkg.disable_fcn, nullptr), 1);
    EXPECT_EQ(rud_handler_descriptor_table[child].idle_handler, rud_dummy_void_fcn) << "defined without one";
    // The tie is needed both ways: the child uses this to find its parent, and the parent's entry
    // gets linked_service below so that the hook finds the child.
    rud_handler_descriptor_table[child].parent_service = 7;
    rud_handler_descriptor_table[child].idle_hook = pkg.idle_hook;
    for (int k = 0; k < 3; ++k) {
        rud_tcb *t = task(k == 0 ? "C1" : k == 1 ? "C2" : "C3");
        ASSERT_EQ(rud_bind_interrupt(child, k, t, 1, 0, nullptr, 0.0), 0);
    }
    ASSERT_EQ(rud_bind_interrupt(7, 0, nullptr, 1, 0, pkg.hook, 0.0), 0);
    rud_get_mapping_table_entry(7, 0)->linked_service = child;

    // enable before init: the flag only, the module is left alone
    rud_subint_enable(child, 0, -1);
    EXPECT_TRUE(entry(child, 0).flags & RUD_FLAG_ENABLED);
    EXPECT_EQ(fake_io.adc_enabled[1], 0u);
    for (int k = 0; k < 3; ++k)
        pkg.init_fcn(child, k);
    // Takes back the early enable, so the channel mask checked next comes from the general enable
    // alone.
    rud_subint_disable(child, 0, -1);
    rud_enable_services();
    // Sub-entry k serves channel k + 1, so three sub-entries set bits 1 to 3.
    EXPECT_EQ(fake_io.adc_enabled[1], (1u << 1) | (1u << 2) | (1u << 3));
    EXPECT_EQ(fake_io.adc_module[1], 3 * 0x200000u + 0x16000006u);
    ASSERT_EQ(rud_set_task_type(child, 2, -1, 1, nullptr, 3, 0.0), 0);

    // The hook is called directly here and not through an interrupt, so the test sets the line it
    // would have come from.
    zk7310_last_int_vector = 9;
    fake_io.adc_pending[1] = {2, 1, 9};  // 9: beyond the child's channels
    {
        // The guard keeps interrupts out between the hook's registering and the scheduler's run,
        // as the line's handler would.
        zk_int_guard lock;
        pkg.hook(rud_get_mapping_pos(7, 0));
        rud_scheduler(rud_hp_registered_task);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"C2", "C1"})) << "in the order the module reports them";
    for (int i = 0; i < 3; ++i) {
        fake_io.adc_pending[1] = {3};
        zk_int_guard lock;
        pkg.hook(rud_get_mapping_pos(7, 0));
        // With divider 3 two of the three rounds register no task, and the scheduler must not be
        // given a null one.
        if (rud_hp_registered_task)
            rud_scheduler(rud_hp_registered_task);
    }
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "C3"), 1) << "divider 3";
}

// Several kinds may lead to one hook: 4, 5 and 6 all give the input hook, 7 has its own for
// outputs, and 8 is past the end and finds nothing.
TEST_F(PackageTest, MultiIoKindsShareTheDigitalInputMember)
{
    boot_firmware_fixture fw;
    fw.io_layout = zk7310_io_layout::empty;
    fw.slot_override[4] = zk7310_slot_cfg{0x70, 1, 1u << 5, 1, 0};  // FPGA on line 6: service 4
    start(fw);
    ASSERT_EQ(zk7310_virtual_class_set(0x08000000u + 4 * 0x200000u + 0x06000006u, 0x170, 1), 0);
    rud_hook_package pkg{};
    // The same package object is filled again each time, so every round checks the hook after a
    // fresh find.
    for (int kind : {4, 5, 6}) {
        ASSERT_EQ(rud_hook_package_find(&pkg, 4, kind), 1);
        EXPECT_EQ(pkg.hook, rud7365_dio_tp1_input_int_hook);
    }
    ASSERT_EQ(rud_hook_package_find(&pkg, 4, 7), 1);
    EXPECT_EQ(pkg.hook, rud7365_dio_tp1_output_int_hook);
    EXPECT_EQ(rud_hook_package_find(&pkg, 4, 8), 0);
}

}  // namespace

// Version registry: registration into both lists, search, status, memory
// blocks, version packing, comparison and printing, the change counter.
#include <cstring>
#include <string>

#include "frame/cfg.h"
#include "host/vcm.h"
#include "support/board_test.h"

namespace {

// Registry memory from a plain bump allocator in global memory, so these
// tests see the registry alone; `fail_after` makes allocations run out.
uint32_t bump_next;
// Negative means no limit, 0 means that the next allocation fails, and a positive number counts
// down to 0. With 1, the first call succeeds and the second returns null.
int allocations_left;

// Rounds lengths up to 8, so 4 takes 8 bytes and 9 takes 16, which keeps the blocks aligned.
// Nothing is given back; SetUp starts again from the same address.
void *bump_alloc(uint32_t length)
{
    if (allocations_left == 0)
        return nullptr;
    if (allocations_left > 0)
        allocations_left--;
    uint32_t a = bump_next;
    bump_next += (length + 7) & ~7u;
    return board::unchecked(a);
}

// Gives a test an empty registry with its own allocator, plus helpers to register entries, read
// the change counter and print the tree. SetUp does not call `vcm_init`, so a test that needs the
// module's own entry or the counter calls it first.
class VcmTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        bump_next = 0x03010000;
        allocations_left = -1;
        // Has to be in place before the first registration, since entries and the counter take
        // their memory from it.
        vcm_cfg_allocator_set(bump_alloc);
    }
    void TearDown() override { vcm_cfg_allocator_set(nullptr); }

    static zk7310_cfg *cfg() { return zk7310_cfg_section; }
    // Works only after a `vcm_init` that got memory for the counter: the value lies in the memory
    // block of the registry's own entry, and a missing block would be a null pointer here.
    static uint32_t counter() { return *static_cast<be32 *>(vcm_memory_ptr_get(vcm_module_find(VCM_ID_VCM, nullptr))); }
    // Registers version 1.0.0 with the release stage, for tests where just the links or the id
    // matter.
    static vcm_module_entry *reg(uint32_t id, vcm_module_entry *parent, const char *name)
    {
        return vcm_module_register(id, parent, name, 1, 0, 0, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    }

    // The tree as the host walks it: one line per entry, indented by depth.
    static std::string tree()
    {
        std::string out;
        walk(vcm_entry_at(cfg()->__cfg_vcm_first_entry), 0, out);
        return out;
    }
    // Goes down through `child` by recursion and along `sibling` by the loop, both ending at
    // offset 0. It has no guard against loops, so it is for intact lists.
    static void walk(vcm_module_entry *e, int depth, std::string &out)
    {
        for (; e; e = vcm_entry_at(e->sibling)) {
            char version[VCM_VERSION_TEXT];
            vcm_module_version_print(version, e);
            out += std::string(size_t(depth) * 2, ' ') + e->name + " " + version + "\n";
            walk(vcm_entry_at(e->child), depth + 1, out);
        }
    }
};

TEST_F(VcmTest, InitLaysHeaderAndOwnEntryWithCounter)
{
    EXPECT_EQ(vcm_init(), 0xA56BDCE7u);

    // One byte each for major, minor, maintenance and stage: 01 09 01 0F is 1.9.1 at stage 15, a
    // release.
    EXPECT_EQ(cfg()->__cfg_vcm_version_high, 0x0109010Fu);
    EXPECT_EQ(cfg()->__cfg_vcm_version_low, 0u);
    EXPECT_EQ(cfg()->__cfg_vcm_num_modules, 1u);
    EXPECT_EQ(cfg()->__cfg_vcm_max_name_length, 32u);
    EXPECT_EQ(cfg()->__cfg_vcm_valid_word, 0xA56BDCE7u);

    vcm_module_entry *self = vcm_entry_at(cfg()->__cfg_vcm_first_entry);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->id, 1001u);
    EXPECT_STREQ(self->name, "Version Control Module");
    EXPECT_EQ(self->version_high, 0x0109010Fu);
    EXPECT_EQ(self->status, VCM_STATUS_RUNNING);
    EXPECT_EQ(self->kind, VCM_KIND_VCM);
    EXPECT_EQ(self->mem_length, 4u);
    // Links are offsets from the configuration block's base.
    EXPECT_EQ(board::addr(self), 0x03000000u + cfg()->__cfg_vcm_first_entry);
    // The counter came after the registration: the block and the status bumped it.
    EXPECT_EQ(counter(), 2u);
}

TEST_F(VcmTest, CounterMissingWhenItsMemoryIsNot)
{
    allocations_left = 1;  // the entry, not its counter
    // Init still reports the valid word, because the entry counts as registered even without a
    // counter.
    EXPECT_EQ(vcm_init(), 0xA56BDCE7u);
    vcm_module_entry *self = vcm_module_find(VCM_ID_VCM, nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->mem_offs, 0u);
    EXPECT_EQ(vcm_module_status_get(self), VCM_STATUS_RUNNING);
    vcm_entry_changed();  // nothing to bump, nothing breaks
}

TEST_F(VcmTest, FirstTopLevelRegistrationsFormBothLists)
{
    // Registration works without `vcm_init`; the first entry then becomes the head of both lists.
    vcm_module_entry *a = reg(0x10, nullptr, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cfg()->__cfg_vcm_first_entry, vcm_offset(a));
    EXPECT_EQ(a->sibling, 0u);
    EXPECT_EQ(a->next, 0u);

    vcm_module_entry *b = reg(0x11, nullptr, "B");
    EXPECT_EQ(a->sibling, vcm_offset(b));
    // Among top-level entries `sibling` and `next` agree. They part once children are registered.
    EXPECT_EQ(a->next, vcm_offset(b));
    EXPECT_EQ(cfg()->__cfg_vcm_num_modules, 2u);
}

TEST_F(VcmTest, ChildrenHangInRegistrationOrder)
{
    vcm_init();
    vcm_module_entry *p = reg(0x1105, nullptr, "HBLib7310");
    vcm_module_entry *c1 = reg(0x1110, p, "one");
    vcm_module_entry *c2 = reg(0x1111, p, "two");
    vcm_module_entry *c3 = reg(0x1113, p, "three");

    // The parent links to its first child alone; later children are appended to the end of that
    // child's sibling chain.
    EXPECT_EQ(p->child, vcm_offset(c1));
    EXPECT_EQ(c1->sibling, vcm_offset(c2));
    EXPECT_EQ(c2->sibling, vcm_offset(c3));
    EXPECT_EQ(c3->sibling, 0u);
    EXPECT_EQ(c1->next, vcm_offset(c2));  // registration list runs through everything
}

TEST_F(VcmTest, TreeAfterSeveralRegistrations)
{
    vcm_init();
    vcm_module_entry *hb = vcm_module_register(VCM_ID_HBLIB7310, nullptr, "HBLib7310", 4, 5, 0, 15, 0, 2, 0, 0);
    vcm_module_register(VCM_ID_MESSAGE, hb, "Message Module", 1, 5, 0, 15, 0, 0, 0, 0);
    vcm_module_entry *rud = vcm_module_register(VCM_ID_RUD7310, nullptr, "RUD7310", 4, 5, 0, 15, 0, 0, 0, 0);
    // Registered after RUD7310 but under HBLib7310: the tree has to follow the parent and not the
    // order of the calls.
    vcm_module_register(VCM_ID_TIMESYNC, hb, "Timer Synchronization for IO Modules", 1, 0, 0, 11, 0, 0, 0, 0);
    vcm_module_register(VCM_ID_RTKERNEL, rud, "Real-Time Kernel", 1, 17, 2, 15, 0, 0, 0, 0);
    vcm_module_entry *ml = vcm_module_register(VCM_ID_MATLAB, nullptr, "MATLAB", 9, 5, 0, 15, 0, 0, 0, 4);
    vcm_module_register(VCM_ID_SIMULINK, ml, "Simulink", 9, 2, 0, 15, 0, 0, 0, 4);

    // The long timer name appears cut to 31 characters, and its stage 11 with number 0 prints as
    // b0.
    EXPECT_EQ(tree(),
              "Version Control Module 1.9.1\n"
              "HBLib7310 4.5p2\n"
              "  Message Module 1.5\n"
              "  Timer Synchronization for IO Mo 1.0b0\n"
              "RUD7310 4.5\n"
              "  Real-Time Kernel 1.17.2\n"
              "MATLAB 9.5\n"
              "  Simulink 9.2\n");
    // Seven registrations and the registry's own entry.
    EXPECT_EQ(cfg()->__cfg_vcm_num_modules, 8u);
}

TEST_F(VcmTest, FindWalksRegistrationOrderFromStart)
{
    vcm_init();
    vcm_module_entry *first = reg(0x1129, nullptr, "serial 1");
    reg(0x1111, nullptr, "other");
    vcm_module_entry *second = reg(0x1129, nullptr, "serial 2");

    // A null start searches from the head. Passing an entry searches after it, so callers can step
    // through several entries with the same id until null comes back.
    EXPECT_EQ(vcm_module_find(0x1129, nullptr), first);
    EXPECT_EQ(vcm_module_find(0x1129, first), second);
    EXPECT_EQ(vcm_module_find(0x1129, second), nullptr);
    EXPECT_EQ(vcm_module_find(0x4242, nullptr), nullptr);
}

TEST_F(VcmTest, LongNameCutTo31Characters)
{
    const char *name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";  // 40
    vcm_module_entry *e = reg(0x77, nullptr, name);
    EXPECT_EQ(std::string(e->name), std::string(name, 31));
    // The name field has 32 bytes, and the last one is kept for the terminator.
    EXPECT_EQ(e->name[31], '\0');
}

TEST_F(VcmTest, VersionFieldsCutToTheirWidths)
{
    // Values are masked, not limited to their maximum: 0x1FF becomes 0xFF, 0x102 becomes 0x02,
    // 0x12345 becomes 0x2345 and 0x10006 becomes 0x0006.
    vcm_module_entry *e = vcm_module_register(0x77, nullptr, "x", 0x1FF, 0x102, 3, 0x10F, 0x12345, 0x10006, 9, 2);
    EXPECT_EQ(e->version_high, 0xFF02030Fu);
    EXPECT_EQ(e->version_low, 0x23450006u);
    EXPECT_EQ(e->instance, 9u);
    EXPECT_EQ(e->kind, 2u);
    vcm_version v = vcm_version_get(e);
    EXPECT_EQ(v.high, 0xFF02030Fu);
    EXPECT_EQ(v.low, 0x23450006u);
}

TEST_F(VcmTest, CompareWithMasks)
{
    vcm_module_entry *e = vcm_module_register(0x77, nullptr, "x", 1, 5, 0, 15, 0, 0, 0, 0);
    // Mask bit 1 asks for an entry older than the given version, 2 for equal and 4 for newer. The
    // result is the bit that holds if the mask has it, else 0: version 1.5 against 1.6 gives 1
    // with mask 1 but 0 with mask 6.
    struct {
        int mask;
        unsigned mar, mir, plv;
        int want;
    } cases[] = {
        {6, 1, 5, 0, 2}, {6, 1, 6, 0, 0}, {1, 1, 6, 0, 1}, {6, 1, 4, 0, 4},
        {7, 1, 5, 1, 1},  // equal high words: the low words decide
        {0, 1, 5, 0, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(vcm_version_compare(e, c.mask, c.mar, c.mir, 0, 15, 0, c.plv), c.want)
            << "mask " << c.mask << " against " << c.mar << "." << c.mir << "p" << c.plv;
    EXPECT_EQ(vcm_version_compare(nullptr, 7, 1, 5, 0, 15, 0, 0), 0);
}

TEST_F(VcmTest, VersionText)
{
    // Maintenance and patch level are left out when 0. Stages 10 and 11 add a or b with its
    // number, even 0, while stage 12 prints no letter and drops its number 7.
    struct {
        unsigned mar, mir, mai, spb, spn, plv;
        const char *text;
    } cases[] = {
        {4, 5, 0, 15, 0, 2, "4.5p2"},    {1, 5, 0, 15, 0, 0, "1.5"},     {2, 7, 11, 15, 0, 0, "2.7.11"},
        {1, 0, 0, 11, 0, 0, "1.0b0"},    {3, 1, 0, 10, 2, 0, "3.1a2"},   {1, 2, 3, 12, 7, 0, "1.2.3"},
        {0, 0, 0, 0, 0, 0, "0.0"},       {255, 255, 255, 11, 65535, 65535, "255.255.255b65535p65535"},
    };
    for (auto &c : cases) {
        char buf[VCM_VERSION_TEXT];
        // The last case is the longest text, 23 characters and a terminator, with each field at
        // its maximum. The count returned leaves out the terminator.
        int n = vcm_version_print(buf, c.mar, c.mir, c.mai, c.spb, c.spn, c.plv);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, int(std::strlen(c.text)));
    }
    char buf[VCM_VERSION_TEXT] = "unchanged";
    EXPECT_EQ(vcm_module_version_print(buf, nullptr), 0);
}

TEST_F(VcmTest, Uint2chWritesDigitsOnly)
{
    char buf[12];
    // The filler shows where writing stops: no terminator is added, so callers must place their
    // own after the returned count.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(uint2ch(buf, 0), 1);
    EXPECT_EQ(std::string(buf, 2), "0#");
    EXPECT_EQ(uint2ch(buf, 4294967295u), 10);
    EXPECT_EQ(std::string(buf, 11), "4294967295#");
}

TEST_F(VcmTest, NullEntryIsHarmless)
{
    char buf[VCM_VERSION_TEXT];
    uint32_t words[2] = {};
    // For a null entry the calls that change something return -1, and those that read return 0 or
    // null.
    EXPECT_EQ(vcm_module_status_set(nullptr, 1), -1);
    EXPECT_EQ(vcm_module_status_get(nullptr), 0u);
    EXPECT_EQ(vcm_memory_ptr_set(nullptr, words, 8), -1);
    EXPECT_EQ(vcm_memory_ptr_get(nullptr), nullptr);
    EXPECT_EQ(vcm_memory_update(nullptr, words, 8), -1);
    EXPECT_EQ(vcm_version_update(nullptr, 1, 2, 3, 15, 0, 0), -1);
    EXPECT_EQ(vcm_version_get(nullptr).high, 0u);
    EXPECT_EQ(vcm_module_version_print(buf, nullptr), 0);
}

TEST_F(VcmTest, NoMemoryGivesNullAndLeavesTheListsAlone)
{
    vcm_init();
    // Set after init, so the registry already has one entry whose links and count must stay as
    // they are. A new entry may be linked in only once its memory is there.
    allocations_left = 0;
    EXPECT_EQ(reg(0x77, nullptr, "x"), nullptr);
    EXPECT_EQ(cfg()->__cfg_vcm_num_modules, 1u);
    EXPECT_EQ(vcm_module_find(VCM_ID_VCM, nullptr)->next, 0u);
}

TEST_F(VcmTest, EveryChangeBumpsTheCounterOnce)
{
    vcm_init();
    vcm_module_entry *e = reg(0x77, nullptr, "x");
    // Read after the registration of `e`, which bumped the counter itself.
    uint32_t c = counter();
    vcm_module_status_set(e, 1);
    EXPECT_EQ(counter(), c + 1);
    vcm_module_status_set(e, 0);
    EXPECT_EQ(counter(), c + 2);
    vcm_version_update(e, 2, 0, 0, 15, 0, 0);
    EXPECT_EQ(counter(), c + 3);
    // A registration fills many fields and links but counts as one change.
    reg(0x78, nullptr, "y");
    EXPECT_EQ(counter(), c + 4);
}

TEST_F(VcmTest, MemoryBlockAndUpdate)
{
    vcm_init();
    vcm_module_entry *e = reg(0x77, nullptr, "x");
    auto *block = static_cast<uint8_t *>(vcm_cfg_malloc(8));
    std::memset(block, 0xEE, 8);
    EXPECT_EQ(vcm_memory_ptr_set(e, block, 8), 0);
    EXPECT_EQ(vcm_memory_ptr_get(e), block);
    // Like the links, the block is stored as an offset from the configuration block's base, so it
    // has to lie in global memory.
    EXPECT_EQ(e->mem_offs, board::addr(block) - 0x03000000u);

    const uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(vcm_memory_update(e, data, 9), -3);  // more than the block holds: nothing copied
    EXPECT_EQ(block[0], 0xEE);
    // Taken after the refused update, so the single bump below belongs to the successful one.
    uint32_t c = counter();
    // 7 bytes are cut to one word of 4, so bytes 4 to 6 are not copied although the block has room
    // for them.
    EXPECT_EQ(vcm_memory_update(e, data, 7), 0);  // whole words only
    EXPECT_EQ(std::memcmp(block, data, 4), 0);
    EXPECT_EQ(block[4], 0xEE);
    EXPECT_EQ(counter(), c + 1);

    // A null block detaches the memory, and the getter then returns null instead of the base
    // address.
    vcm_memory_ptr_set(e, nullptr, 0);
    EXPECT_EQ(vcm_memory_ptr_get(e), nullptr);
}

// The lists lie in host-writable memory: a link bent into a loop must not
// hang the target or let registration write outside global memory.
TEST_F(VcmTest, DamagedLinksEndTheWalk)
{
    vcm_init();
    vcm_module_entry *a = reg(0x77, nullptr, "a");
    // The entry now follows itself, so a search for an absent id would never meet the end of the
    // list without a bound on the walk.
    a->next = vcm_offset(a);
    EXPECT_EQ(vcm_module_find(0x4242, nullptr), nullptr);
    // The end of the registration list cannot be found, so the entry is refused and not linked at
    // a guess.
    EXPECT_EQ(reg(0x78, nullptr, "b"), nullptr);

    a->next = 0;
    // A new top-level entry is appended along this chain, and following the link would mean
    // writing far outside the registry's memory.
    a->sibling = 0x7FFFFFF0;  // far outside global memory
    EXPECT_EQ(reg(0x79, nullptr, "c"), nullptr);
    a->sibling = 0;
    // With the link mended registration works again, so the refused attempts left no lasting
    // damage.
    EXPECT_NE(reg(0x7A, nullptr, "d"), nullptr);
}

}  // namespace

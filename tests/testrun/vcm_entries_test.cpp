/*
 * Checks the registry entries that the runtime keeps for itself and for its sequences, along with
 * the pipes attached to them. zkqsx_vcm_add_qsx has to come first, because it sets
 * qsx_mod_vcm_entry, under which the sequence entries are then listed as children. A sequence
 * entry goes through create, remove and recycle in that order, after which the next create takes
 * the same entry and pipes again. The globals that carry this state outlive a test, so the fixture
 * resets them before and after each one.
 */
#include <cstring>
#include <string>

#include "host/module_ids.h"
#include "testrun/vcm_entries.h"
#include "testrun_fixture.h"

namespace {

class VcmEntriesTest : public TestrunBoard {
protected:
    void SetUp() override
    {
        TestrunBoard::SetUp();
        // Creation fails while this is null, which WithoutTheRuntimeEntryNothingIsMade relies on;
        // a pointer left from an earlier test would change its result.
        qsx_mod_vcm_entry = nullptr;
        recycled_sequence_vcms = 0;
    }
    void TearDown() override
    {
        qsx_mod_vcm_entry = nullptr;
        global_sequence_control = hostcall_mpipe = nullptr;
        recycled_sequence_vcms = 0;
    }
    // Lists the direct children in sibling order as "name/id " with a trailing space, so one
    // string comparison checks names, ids, order and the absence of extra entries.
    static std::string children(const vcm_module_entry *parent)
    {
        std::string names;
        for (auto *e = vcm_entry_at(parent->child); e; e = vcm_entry_at(e->sibling))
            names += std::string(e->name) + "/" + std::to_string(e->id.get()) + " ";
        return names;
    }
};

TEST_F(VcmEntriesTest, RuntimeEntryWithItsTwoPipes)
{
    ASSERT_EQ(zkqsx_vcm_add_qsx(), 0);
    ASSERT_NE(qsx_mod_vcm_entry, nullptr);
    EXPECT_EQ(vcm_entry_at(vcm_module_find(VCM_ID_HBLIB7310, nullptr)->child) != nullptr, true);
    EXPECT_STREQ(qsx_mod_vcm_entry->name, "Sequira Module");
    EXPECT_EQ(qsx_mod_vcm_entry->version_high.get(), vcm_version_high_word(4, 1, 0, 15));
    EXPECT_EQ(vcm_module_status_get(qsx_mod_vcm_entry), 0u);
    EXPECT_EQ(children(qsx_mod_vcm_entry), "Global Control/5648 HostCalls/5652 ");
    auto *gc = vcm_entry_at(qsx_mod_vcm_entry->child);
    EXPECT_EQ(gc->kind.get(), 2u);
    EXPECT_EQ(vcm_module_status_get(gc), 1u);
    EXPECT_EQ(gc->mem_length.get(), 16u);
    // The 16 bytes are four big-endian words: the receive buffer, the send buffer, -1 and the
    // control pipe itself, the pointers given as board addresses.
    auto *block = static_cast<const be32 *>(vcm_memory_ptr_get(gc));
    EXPECT_EQ(block[0].get(), board::addr(global_sequence_control->receive->buffer));
    EXPECT_EQ(block[1].get(), board::addr(global_sequence_control->send->buffer));
    EXPECT_EQ(static_cast<int32_t>(block[2].get()), -1);
    EXPECT_EQ(block[3].get(), board::addr(global_sequence_control));
    EXPECT_EQ(testrun_msgs().back().number, 108);
    zkqsx_vcm_set_initialized();
    EXPECT_EQ(vcm_module_status_get(qsx_mod_vcm_entry), 1u);
}

TEST_F(VcmEntriesTest, RemovedSequenceEntriesAreReusedWithEmptyPipes)
{
    ASSERT_EQ(zkqsx_vcm_add_qsx(), 0);
    zkqsx_sequence a{}, b{};
    std::strcpy(a.name, "QSXSequence_0");
    std::strcpy(b.name, "QSXSequence_1");
    int32_t status = 0;
    // Success is 1 here, unlike the 0 of zkqsx_vcm_add_qsx. The message list is tested first
    // because back() on an empty one is undefined.
    ASSERT_EQ(zkqsx_vcm_create_sequence(&a, &status), 1) << status << " " << (testrun_msgs().empty() ? "" : testrun_msgs().back().text);
    auto *entry = static_cast<vcm_module_entry *>(a.registry_entry);
    EXPECT_EQ(children(entry), "Script Control/5651 Standard Out/5649 Backannotation/5650 ");
    auto *stdout_pipe = static_cast<mpipe *>(a.stdout_pipe);
    // Data is left in one queue of each direction, so the checks after reuse show that both the
    // send and the receive side were emptied.
    ASSERT_GT(mpipe_send(stdout_pipe, "left over", 9), 0);
    ASSERT_GT(mqueue_send(static_cast<mpipe *>(a.script_control_pipe)->receive, "cmd", 3), 0);

    EXPECT_EQ(zkqsx_vcm_remove_sequence(entry), 1);
    EXPECT_EQ(vcm_module_status_get(entry), 2u);
    EXPECT_EQ(children(qsx_mod_vcm_entry), "Global Control/5648 HostCalls/5652 ");
    EXPECT_EQ(zkqsx_vcm_remove_sequence(entry), 0);  // no longer among the children
    zkqsx_vcm_recycle_sequence(entry);                // its removal is over

    ASSERT_EQ(zkqsx_vcm_create_sequence(&b, &status), 1);
    EXPECT_EQ(b.registry_entry, entry);  // reused
    EXPECT_STREQ(entry->name, "QSXSequence_1");
    EXPECT_EQ(b.stdout_pipe, a.stdout_pipe);
    char buf[16];
    EXPECT_EQ(mqueue_receive(stdout_pipe->send, buf, sizeof buf), MQUEUE_ERR_EMPTY_OR_FULL);
    EXPECT_EQ(mpipe_receive(static_cast<mpipe *>(b.script_control_pipe), buf, sizeof buf), MQUEUE_ERR_EMPTY_OR_FULL);
    // The status has gone from 2, set by the removal, back to 1.
    EXPECT_EQ(vcm_module_status_get(entry), 1u);
    EXPECT_EQ(children(qsx_mod_vcm_entry), "Global Control/5648 HostCalls/5652 QSXSequence_1/5633 ");
}

TEST_F(VcmEntriesTest, WithoutTheRuntimeEntryNothingIsMade)
{
    zkqsx_sequence s{};
    int32_t status = 0;
    EXPECT_EQ(zkqsx_vcm_create_sequence(&s, &status), 0);
    EXPECT_EQ(status, -8200);
    zkqsx_sequence copy{};
    EXPECT_EQ(zkqsx_vcm_get_sequence(nullptr, nullptr), -1);
    EXPECT_EQ(zkqsx_vcm_get_sequence(nullptr, &copy), -1);  // the list is empty
}

}  // namespace

namespace {

// The registry keeps 31 characters of a name, on first registration and on reuse.
TEST_F(VcmEntriesTest, LongSequenceNamesAreCutToThirtyOne)
{
    ASSERT_EQ(zkqsx_vcm_add_qsx(), 0);
    zkqsx_sequence a{}, b{};
    const std::string forty(40, 'n');
    std::strcpy(a.name, forty.c_str());
    // An "m" and 39 "n" make 40 characters again; the different first letter shows that reuse
    // rewrote the name. The registry then holds the "m" and 30 "n", 31 in all.
    std::strcpy(b.name, ("m" + forty.substr(1)).c_str());
    int32_t status = 0;
    ASSERT_EQ(zkqsx_vcm_create_sequence(&a, &status), 1);
    auto *entry = static_cast<vcm_module_entry *>(a.registry_entry);
    EXPECT_EQ(std::string(entry->name), forty.substr(0, 31));
    ASSERT_EQ(zkqsx_vcm_remove_sequence(entry), 1);
    zkqsx_vcm_recycle_sequence(entry);
    ASSERT_EQ(zkqsx_vcm_create_sequence(&b, &status), 1);
    ASSERT_EQ(b.registry_entry, entry);  // reused
    EXPECT_EQ(std::string(entry->name), "m" + forty.substr(0, 30));
}

}  // namespace

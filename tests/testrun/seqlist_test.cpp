/*
 * Tests the global list of sequences and the information block made from one record. The records
 * live in the fixture and are linked by pointer, so the effect of priorities, insertions and
 * removals shows in the numbers read along the list. The block is checked by reading words at
 * fixed byte offsets.
 */
#include <cstring>
#include <vector>

#include "testrun/overrun.h"
#include "testrun/sequence.h"
#include "testrun_fixture.h"

namespace {

class SequenceListTest : public TestrunBoard {
protected:
    void SetUp() override
    {
        TestrunBoard::SetUp();
        global_sequence_list = nullptr;
    }
    void TearDown() override
    {
        // The list points into seqs, which goes away with the fixture; a head left set would
        // dangle after the test.
        global_sequence_list = nullptr;
        zkqsx_step_size = 0.0;
    }
    std::vector<int> order()
    {
        std::vector<int> numbers;
        for (zkqsx_sequence *s = zkqsx_sequencelist_get(); s; s = s->next)
            numbers.push_back(s->number);
        return numbers;
    }
    zkqsx_sequence seqs[4]{};
};

TEST_F(SequenceListTest, AscendingPriorityNewestFirstAmongEquals)
{
    const int priorities[] = {5, 1, 5, 3};
    for (int i = 0; i < 4; ++i) {
        seqs[i].number = i + 1;
        seqs[i].priority = priorities[i];
        std::snprintf(seqs[i].name, sizeof seqs[i].name, "QSXSequence_%d", i);
        EXPECT_EQ(zkqsx_sequencelist_insert(&seqs[i]), 0);
    }
    // Priority 1 is number 2 and priority 3 is number 4; of the two with priority 5, number 3 was
    // inserted after number 1 and so stands before it.
    EXPECT_EQ(order(), (std::vector<int>{2, 4, 3, 1}));
    // No record was given an address, so null finds the first in the list.
    EXPECT_EQ(zkqsx_sequencelist_get_by_vcm_address(nullptr), &seqs[1]);
    EXPECT_EQ(zkqsx_sequencelist_get_by_value(&seqs[2].number, offsetof(zkqsx_sequence, number)), &seqs[2]);

    zkqsx_sequencelist_remove(&seqs[2]);
    EXPECT_EQ(order(), (std::vector<int>{2, 4, 1}));
    EXPECT_EQ(seqs[2].removed_flag, 1);
    zkqsx_sequencelist_remove(&seqs[1]);  // the head
    EXPECT_EQ(order(), (std::vector<int>{4, 1}));

    zkqsx_sequence stranger{};
    std::strcpy(stranger.name, "QSXSequence_9");
    zkqsx_sequencelist_remove(&stranger);
    EXPECT_EQ(testrun_msgs().back().text, "[zkqsx_sequence_remove] Sequence QSXSequence_9 not found in list.");
    EXPECT_EQ(stranger.removed_flag, 0);
    EXPECT_EQ(order(), (std::vector<int>{4, 1}));
}

TEST_F(SequenceListTest, InfoBlockCarriesTheTimesLowWordFirst)
{
    zkqsx_sequence &s = seqs[0];
    s.state = sesRunning;
    std::strcpy(s.name, "QSXSequence_0");
    s.channel = scPostComputation;
    s.priority = 7;
    s.steps = 200;
    s.paused_samples = 50;
    zkqsx_step_size = 0.005;
    uint8_t block[ZKQSX_SEQUENCE_INFO_SIZE];
    zkqsx_sequence_info_block(&s, block);
    auto word = [&](size_t at) {
        uint32_t w;
        std::memcpy(&w, block + at, 4);
        return w;
    };
    auto u64 = [&](size_t at) { return uint64_t(word(at)) | uint64_t(word(at + 4)) << 32; };
    EXPECT_EQ(word(0), uint32_t(sesRunning));
    EXPECT_STREQ(reinterpret_cast<const char *>(block + 4), "QSXSequence_0");
    EXPECT_EQ(word(1028), 1u);
    EXPECT_EQ(word(1032), 7u);
    // Times are in nanoseconds: 200 steps of 0.005 s make 1 s, the 50 paused samples bring it to
    // 1.25 s, and one step is 5000000 ns.
    EXPECT_EQ(u64(1040), 1000000000ull);
    EXPECT_EQ(u64(1048), 1250000000ull);
    EXPECT_EQ(u64(1056), 5000000ull);
    EXPECT_EQ(u64(1064), 0ull);
}

}  // namespace

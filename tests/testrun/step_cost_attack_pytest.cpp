// What a careless or hostile sequence leaves to its removal: the runtime's
// own work after it finds the board heap full, and the sequence's memory
// comes back all the same.
#include <gtest/gtest.h>

#include <string>

#include "frame/heap.h"
#include "sequence_fixture.h"
#include "testrun/sequence.h"
#include "testrun/sequence_commands.h"

namespace {

// The sequence's module holds most of the heap (a chain built until
// MemoryError does): its removal, with not a byte left, takes the module off
// the list of modules all the same (it stayed listed and kept the heap full
// for every later sequence), and the memory is back.
TEST_F(SequenceTest, ARemovalWithTheHeapFullLetsTheModuleGo)
{
    model_running(true);
    const uint32_t largest = set_hog_size_below_largest();
    zkqsx_sequence *seq = create("import __main__\n"
                                 "hog = bytearray(__main__.hog_size)\n"
                                 "def MainGenerator():\n"
                                 "    while 1:\n"
                                 "        yield\n");
    ASSERT_EQ(import(seq), 0);
    run(seq);
    sample();
    int32_t result = 0;
    sequence_removed = 0;
    heap_fail_nth_alloc(1, true);
    ASSERT_EQ(zkqsx_delete_sequence(seq, &result), 0);
    for (int i = 0; i < 1000 && !sequence_removed; ++i)
        sample();
    heap_fail_nth_alloc(0);
    ASSERT_EQ(sequence_removed, 1);
    zkqsx_finish_pending_operations();
    EXPECT_EQ(py_eval("[k for k in __import__('sys').modules if k.startswith('MyTest')]"), "[]");
    EXPECT_GE(largest_free_piece(), largest - (1 << 20));
}

}  // namespace

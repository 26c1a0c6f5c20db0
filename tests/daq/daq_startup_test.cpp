// Start-up of the data acquisition service: its registry entries with the
// manager's handle, the start-up application, the stop hook, what a second
// start-up leaves alone and how start-up failures end or degrade the service.
#include <cstring>

#include "daq_fixture.h"
#include "frame/stdsvc.h"
#include "host/module_ids.h"
#include "host/rpc.h"

namespace {

// Starts the service on different boards and checks what start-up leaves in the module registry,
// the manager's globals and the message log. The tests call start() themselves, and those that
// provoke failures pass false to it so that they can run the initialisation by hand with a chosen
// allocation failing. Registry blocks are read back as big-endian words, the form in which the PC
// side finds them. An injected allocation failure is shared state and has to be switched off
// before a test goes on.
const vcm_module_entry *entry(uint32_t id) { return vcm_module_find(id, nullptr); }

// An unknown id and an entry without memory both give an empty vector, so a comparison fails
// instead of reading through null. Bytes short of a full word are dropped; a 12-byte block gives 3
// words.
std::vector<uint32_t> block_words(uint32_t id)
{
    const vcm_module_entry *e = entry(id);
    std::vector<uint32_t> w;
    if (!e)
        return w;
    auto *b = static_cast<const uint8_t *>(vcm_memory_ptr_get(e));
    for (uint32_t i = 0; b && i < e->mem_length / 4; i++)
        w.push_back(load_be32(b + 4 * i));
    return w;
}

class DaqStartup : public DaqTest {
protected:
    // Left empty so that the base class starts nothing and each test can choose its board.
    void SetUp() override {}
};

TEST_F(DaqStartup, OldBoardPublishesTheManagerHandleInATwelveByteBlock)
{
    start(daq_old_board());
    const vcm_module_entry *e = entry(VCM_ID_DAQ);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "Data Acquisition Module");
    EXPECT_EQ(vcm_version_get(e).high, vcm_version_high_word(1, 15, 0, 0));
    EXPECT_EQ(uint32_t(e->instance), 0u);
    // The first two words are the manager's handle, owner and then key.
    EXPECT_EQ(block_words(VCM_ID_DAQ), (std::vector<uint32_t>{0xFFFFFFFFu, 0x0ABC0000u, 1}));
    EXPECT_EQ(g_DaqManagerBG.initialised, 1u);
    EXPECT_EQ(g_DaqManagerBG.object, 0x0001000Fu);
    EXPECT_EQ(entry(VCM_ID_DAQ_MBUFFER), nullptr);
    EXPECT_EQ(block_words(VCM_ID_DAQ_RPC).size(), 3u);
    EXPECT_EQ(block_words(VCM_ID_DAQ_RPC)[2], 0xFFFFFFFFu);
    EXPECT_TRUE(daq_messages().empty());
}

TEST_F(DaqStartup, FastBoardAddsSizeAndFlagsAndTheStagingChannel)
{
    start(boot_firmware_fixture{});
    const vcm_module_entry *e = entry(VCM_ID_DAQ);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->instance), 1u);
    // The first three words are those of the old board's block, so the handle is found at the same
    // place in both forms; size and flags follow it.
    EXPECT_EQ(block_words(VCM_ID_DAQ), (std::vector<uint32_t>{0xFFFFFFFFu, 0x0ABC0000u, 1, board::DAQ_SIZE, 1}));
    EXPECT_EQ(g_DaqManagerBG.flags, 1u);
    ASSERT_NE(entry(VCM_ID_DAQ_MBUFFER), nullptr);
    EXPECT_EQ(uint32_t(entry(VCM_ID_DAQ_MBUFFER)->mem_length), 44u);
    // The pool is published at the start of the DAQ memory with its size.
    ASSERT_NE(pZkPktTxRxAdmin, nullptr);
    EXPECT_EQ(load_be32(board::unchecked(board::DAQ_BASE)), board::addr(pZkPktTxRxAdmin));
    EXPECT_EQ(load_be32(static_cast<uint8_t *>(pZkPktTxRxAdmin) + ZKPKT_POOL_MEMORY_SIZE), board::DAQ_SIZE);
}

TEST_F(DaqStartup, OneApplicationWithAnEmptyForegroundTableAndTheStopHooks)
{
    start(daq_old_board());
    ZkDaq_application *a = g_DaqManagerBG.first_application;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(a->id, 0xFFFFFFFFu);
    ASSERT_NE(a->foreground, nullptr);
    for (ZkDaq_service_group *g : a->foreground->groups)
        EXPECT_EQ(g, nullptr);
    for (auto [from, to] : {std::pair{2, 0}, std::pair{1, 0}}) {
        hblib_simstate_entry *h = hblib_simstate_get_hook_entry(from, to);
        ASSERT_NE(h, nullptr);
        // A count of 1 shows that the stop hook was registered once for each of the two
        // transitions.
        EXPECT_EQ(h->count, 1u);
    }
    EXPECT_EQ(ZkDaq_LoadApplication(nullptr, 0, 0, 0), ZKDAQ_ERR_NOT_SUPPORTED);
    // Preset to a value other than the expected -1, so the check proves that the call wrote it.
    int32_t timeout = 0;
    EXPECT_EQ(ZkDaq_GetCmdTimeout(nullptr, 0, &timeout), 0);
    EXPECT_EQ(timeout, -1);
}

TEST_F(DaqStartup, SecondStartUpChangesNothingButTheProcessorCount)
{
    start(daq_old_board());
    ZkDaq_manager before = g_DaqManagerBG;
    // Holds 1 when the search, resumed after the first entry, finds no second one. The same test
    // after the second start-up would then show a duplicate registration.
    uint32_t entries = vcm_module_find(VCM_ID_DAQ, entry(VCM_ID_DAQ)) == nullptr;
    EXPECT_EQ(_ZkDaq_InitMP(nullptr, 4, 0, 0), 0);
    EXPECT_EQ(std::memcmp(&before, &g_DaqManagerBG, sizeof before), 0);
    EXPECT_EQ(vcm_module_find(VCM_ID_DAQ, entry(VCM_ID_DAQ)) == nullptr, entries);
    // The processor count is kept in the foreground manager, outside the structure compared above.
    EXPECT_EQ(g_DaqManagerFG.processors, 4u);
}

TEST_F(DaqStartup, FailedPipeEndsTheImageWithTheMessage)
{
    start(daq_old_board(), false);
    heap_fail_nth_alloc(1, true);
    EXPECT_BOARD_EXIT(ZkDaq_HostCommunicationInit(nullptr), 1);
    heap_fail_nth_alloc(0);
    // Stops the test here if there is no message, since back() on an empty list is undefined.
    ASSERT_FALSE(daq_messages().empty());
    EXPECT_EQ(daq_messages().back().module, 5);
    EXPECT_EQ(daq_messages().back().number, 0);
    EXPECT_EQ(daq_messages().back().text, "ZkDaq_HostCommunicationInit: Error calling mpipe_create()");
}

// Every allocation of start-up failing in turn: the image either ends through
// the exit seam, or starts without the service (nothing served, said once),
// or starts fully; never a null pipe served or a crash.
TEST_F(DaqStartup, EveryAllocationFailureIsReportedOrFatal)
{
    start(daq_old_board(), false);
    unsigned before = heap_alloc_calls();
    // A run without failures first counts the allocations of start-up, so the loop below covers
    // each of them without a fixed number that would go stale.
    ASSERT_EQ(_ZkDaq_Init(nullptr, 32, 1), 0);
    const unsigned calls = heap_alloc_calls() - before;
    // Guards against a count so small that the loop would test next to nothing.
    ASSERT_GT(calls, 5u);
    for (unsigned n = 1; n <= calls; n++) {
        // Every round begins from a fresh start, so that allocation n is the same one as in the
        // counting run.
        start(daq_old_board(), false);
        heap_fail_nth_alloc(n);
        int rc = 0;
        bool exited = false;
        try {
            rc = _ZkDaq_Init(nullptr, 32, 1);
        } catch (const board_exit_called &) {
            exited = true;
        }
        heap_fail_nth_alloc(0);
        // Ending through the exit seam is an accepted outcome, and there is no service left to
        // check.
        if (exited)
            continue;
        // Any one of these signs means a reduced start, and that must have left a message; a
        // complete start may stay silent.
        if (rc != 0 || !g_DaqManagerBG.rpc_pipe || !g_DaqManagerBG.first_application) {
            EXPECT_FALSE(daq_messages().empty()) << "allocation " << n << " failed silently";
        }
        // The background loop runs on after a reduced start too, so a pass must return 0 even
        // without a pipe.
        EXPECT_EQ(_ZkDaq_Background(nullptr), 0);
    }
}

}  // namespace

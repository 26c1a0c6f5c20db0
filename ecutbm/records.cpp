// Time-record tables of a manager: what the time base looked like before and
// after every bus global time, in two rings of numbered blocks.
#include "ecutbm/manager.h"

#include <new>

#include "ecutbm/posal.h"

// Runs each record table as a ring whose current number is -1 when empty, counts up with each
// record and returns to 0 at the configured count. A synchronised record is made in two steps: the
// first picks the slot and stores the local time, the second overwrites that slot from the data
// object and advances the number. An offset record does all of this in one step. Calls that need a
// table return 0 when it is absent, and a block that cannot be stored for lack of memory does not
// hold up the numbering.
void ZkCEcuTbmSynchronizedTBRecordTable::sync_tb_init(ZkTEcuTbmData *data)
{
    head.TimeBaseNumber = data ? data->TimeBaseNumber : 0;
    head.HWFrequency = data ? getHWFrequencyPosAl(data) : 1;
    head.HWPrescaler = 1;
}

int ZkCEcuTbM::setStbMTimeRecordingSupport(uint8_t v)
{
    StbMTimeRecordingSupport = v;
    // Any value other than 1 means off. The counts drop to 0 here, so both rings are emptied and
    // their numbers reset along with them.
    if (v != 1) {
        StbMSyncTimeRecordTableBlockCount = StbMOffsetTimeRecordTableBlockCount = 0;
        StbMSyncTimeRecordTableCurrentBlockNo = StbMOffsetTimeRecordTableCurrentBlockNo = -1;
        if (SynchronizedTBRecordTable)
            SynchronizedTBRecordTable->Blocks.clear();
        if (OffsetTBRecordTable)
            OffsetTBRecordTable->Blocks.clear();
    }
    return 1;
}

// Counts grow only, so every recorded block number stays below its count.
int ZkCEcuTbM::setStbMSyncTimeRecordTableBlockCount(uint32_t n)
{
    if (n < StbMSyncTimeRecordTableBlockCount)
        return 0;
    // Raising the count on a full ring extends it: with 3 blocks written and the current number at
    // 3, a new count of 5 makes the next record block 3 instead of wrapping to 0.
    StbMSyncTimeRecordTableBlockCount = n;
    return 1;
}

int ZkCEcuTbM::setStbMOffsetTimeRecordTableBlockCount(uint32_t n)
{
    if (n < StbMOffsetTimeRecordTableBlockCount)
        return 0;
    StbMOffsetTimeRecordTableBlockCount = n;
    return 1;
}

int ZkCEcuTbM::getSyncTimeRecordHead(ZkEcuTbmSynchronizedTBRecordTableT *out)
{
    if (!SynchronizedTBRecordTable)
        return 0;
    *out = SynchronizedTBRecordTable->head;
    return 1;
}

int ZkCEcuTbM::getOffsetTimeRecordHead(ZkEcuTbmOffsetTBRecordTableT *out)
{
    if (!OffsetTBRecordTable)
        return 0;
    *out = OffsetTBRecordTable->head;
    return 1;
}

namespace {

template <typename Table, typename Block>
int read_block(Table *t, int blockNo, Block *out)
{
    if (!t)
        return 0;
    // Uses find because operator[] would insert an empty block for a number that was never
    // recorded.
    auto it = t->Blocks.find(blockNo);
    if (it == t->Blocks.end())
        return 0;
    *out = it->second;
    return 1;
}

// A block into its table's map: false, nothing changed, when the memory
// cannot hold a new entry (a ring as large as its count allows grows by one
// block per update); the update it records goes on without it.
template <typename Table, typename Block>
bool store_block(Table *t, int32_t n, const Block &work)
{
    try {
        // Creates the entry or overwrites the one from the previous round. Only the plain struct
        // part of work is copied, since the map holds the base type.
        t->Blocks[n] = work;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The block the next update writes: the current number, or 0 once the ring is through.
int32_t ring_slot(int32_t &current, uint32_t count)
{
    // The comparison is made in 64 bits so that a count above the int32_t range is not misread.
    // With a count of 3, -1 and 3 both become 0 while 2 stays 2. The result is written back
    // through the reference, so the call after the update finds the same slot.
    if (current < 0 || int64_t(current) >= int64_t(count))
        current = 0;
    return current;
}

}  // namespace

int ZkCEcuTbM::syncTimeRecordBlockCallback(int blockNo, ZkEcuTbmSynchronizedTBRecordTableBlockT *out)
{
    return read_block(SynchronizedTBRecordTable, blockNo, out);
}

int ZkCEcuTbM::offsetTimeRecordBlockCallback(int blockNo, ZkEcuTbmOffsetTBRecordTableBlockT *out)
{
    return read_block(OffsetTBRecordTable, blockNo, out);
}

int ZkCEcuTbM::setSyncTimeRecordBlockBeforeUpdate()
{
    ZkCEcuTbmSynchronizedTBRecordTableBlock work;
    if (!SynchronizedTBRecordTable)
        return 0;
    const int32_t n = ring_slot(StbMSyncTimeRecordTableCurrentBlockNo, StbMSyncTimeRecordTableBlockCount);
    // Stays 0 without a data object, and the block is then stored with a zero local time.
    double t = 0.0;
    if (data)
        data->getOrbalinkTimeStamp(&t);
    work.LocalSeconds = ZkTEcuTbmData::splitTimeStamp(t, &work.LocalNanoSeconds);
    store_block(SynchronizedTBRecordTable, n, work);
    return 1;
}

int ZkCEcuTbM::setSyncTimeRecordBlockAfterUpdate()
{
    ZkCEcuTbmSynchronizedTBRecordTableBlock work;
    const int32_t n = StbMSyncTimeRecordTableCurrentBlockNo;
    // A negative number means that no update has been opened since the last clear, so there is no
    // block to complete.
    if (!SynchronizedTBRecordTable || n < 0)
        return 0;
    ZkEcuTbmSynchronizedTBRecordTableBlockT before;
    // Completes a block only if the first step managed to store it; the copy in before serves
    // purely as that test.
    if (data && syncTimeRecordBlockCallback(n, &before)) {
        const ZkTEcuTbmData &d = *data;
        work.GlobalSeconds = ZkTEcuTbmData::splitTimeStamp(d.ReceivedGlobalTimeTG, &work.GlobalNanoSeconds);
        work.TimeBaseStatus = d.TimeBaseStatus;
        work.Reserved = 0;
        work.Rrc = d.Rrc;
        work.LocalSeconds = ZkTEcuTbmData::splitTimeStamp(d.SynchronizedTimeStampTL, &work.LocalNanoSeconds);
        work.PropagationDelay = d.PropagationDelay;
        store_block(SynchronizedTBRecordTable, n, work);
    }
    // Advances even when nothing was stored. The number may now equal the count, which ring_slot
    // resolves at the next update.
    StbMSyncTimeRecordTableCurrentBlockNo = n + 1;
    return 1;
}

int ZkCEcuTbM::setOffsetTimeRecordBlock()
{
    ZkCEcuTbmOffsetTBRecordTableBlock work;
    if (!OffsetTBRecordTable)
        return 0;
    const int32_t n = ring_slot(StbMOffsetTimeRecordTableCurrentBlockNo, StbMOffsetTimeRecordTableBlockCount);
    // Without data an all-zero block is still stored and counted.
    if (data) {
        work.VirtualLocalSeconds = ZkTEcuTbmData::splitTimeStamp(data->OrbalinkTimeStampTVSync, &work.VirtualLocalNanoSeconds);
        work.TimeBaseStatus = data->TimeBaseStatus;
    }
    store_block(OffsetTBRecordTable, n, work);
    StbMOffsetTimeRecordTableCurrentBlockNo = n + 1;
    return 1;
}

int ZkCEcuTbM::clearSynchTimeRecordTable()
{
    if (!SynchronizedTBRecordTable)
        return 0;
    // The block count is kept, so recording can go on at block 0 without being configured again.
    SynchronizedTBRecordTable->Blocks.clear();
    SynchronizedTBRecordTable->sync_tb_init(data);
    StbMSyncTimeRecordTableCurrentBlockNo = -1;
    return 1;
}

int ZkCEcuTbM::clearOffsetTimeRecordTable()
{
    if (!OffsetTBRecordTable)
        return 0;
    OffsetTBRecordTable->Blocks.clear();
    OffsetTBRecordTable->offset_tb_init();
    StbMOffsetTimeRecordTableCurrentBlockNo = -1;
    return 1;
}

// The handle database: keys handed out from 0x0ABC0000, buckets by key
// modulo the bucket count, look-ups by key alone, removal once.
#include "daq_fixture.h"

namespace {

// Each test gets a database of its own on a board brought up without host services, so the key
// counter starts afresh and the tests can name absolute keys.
class DaqHandle : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up({.host_services = false});
        db = ZkDaq_CreateDatabase(nullptr, ZKDAQ_BUCKETS);
        ASSERT_NE(db, nullptr);
    }
    ZkDaq_object_handle *make(uint32_t type = ZKDAQ_OBJ_SERVER)
    {
        // All handles made here point to the one object, so the tests tell them apart by key and
        // type.
        return ZkDaq_CreateObjectHandle(nullptr, db, 0xFFFFFFFFu, &object, type);
    }
    ZkDaq_database *db = nullptr;
    uint32_t object = 0;
};

TEST_F(DaqHandle, KeysAreConsecutiveAndSpreadOverTheBuckets)
{
    ZkDaq_object_handle *first = make(ZKDAQ_OBJ_MANAGER);
    ZkDaq_object_handle *second = make();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->key, 0x0ABC0000u);
    EXPECT_EQ(second->key, 0x0ABC0001u);
    // 0x0ABC0000 is 180092928; divided by 59 buckets it leaves 30.
    EXPECT_EQ(ZkDaq_Hash(db, first->key), 30u);
    EXPECT_EQ(ZkDaq_Hash(db, second->key), 31u);
    // Handles 3 to 59 fill the round, so the sixtieth key, 0x0ABC0000 + 59, falls into bucket 30
    // again beside the first.
    for (int i = 2; i < 59; i++)
        make();
    ZkDaq_object_handle *sixtieth = make(ZKDAQ_OBJ_LIST);
    EXPECT_EQ(ZkDaq_Hash(db, sixtieth->key), 30u);
    // Two keys in one bucket: each finds its own, the newer first in the chain.
    EXPECT_EQ(db->buckets[30]->key, sixtieth->key);
    EXPECT_EQ(ZkDaq_GetObjectType(nullptr, db, first), ZKDAQ_OBJ_MANAGER);
    EXPECT_EQ(ZkDaq_GetObjectType(nullptr, db, sixtieth), ZKDAQ_OBJ_LIST);
    EXPECT_EQ(ZkDaq_getHashEntryCount(db), 60u);
}

TEST_F(DaqHandle, LookUpReadsTheKeyAlone)
{
    ZkDaq_object_handle *h = make(ZKDAQ_OBJ_LIST);
    // Owner and type differ from the stored handle, so the type returned below comes from the
    // database entry.
    ZkDaq_object_handle other{0, h->key, 7};
    void *o = nullptr;
    EXPECT_EQ(ZkDaq_GetObject(nullptr, db, &other, &o), ZKDAQ_OBJ_LIST);
    EXPECT_EQ(o, &object);
    ZkDaq_object_handle absent{0xFFFFFFFFu, h->key + 1, ZKDAQ_OBJ_LIST};
    EXPECT_EQ(ZkDaq_GetObject(nullptr, db, &absent, &o), ZKDAQ_OBJ_NONE);
    // A failed look-up clears the output, which still held the object from the call before.
    EXPECT_EQ(o, nullptr);
}

TEST_F(DaqHandle, RemovedOnceThenUnknown)
{
    ZkDaq_object_handle *h = make();
    make();
    // The second removal needs the key after the first has taken the handle out, so both work on a
    // copy.
    ZkDaq_object_handle copy = *h;
    EXPECT_EQ(ZkDaq_RemoveObjectHandle(nullptr, db, &copy), 0);
    EXPECT_EQ(ZkDaq_RemoveObjectHandle(nullptr, db, &copy), ZKDAQ_ERR_HANDLE);
    EXPECT_EQ(ZkDaq_getHashEntryCount(db), 1u);
}

TEST_F(DaqHandle, NoHandleForNoObjectAndNoKeyTaken)
{
    // A null object is refused before a key is drawn: the next handle still gets the first key.
    EXPECT_EQ(ZkDaq_CreateObjectHandle(nullptr, db, 0, nullptr, ZKDAQ_OBJ_CLIENT), nullptr);
    EXPECT_EQ(make()->key, 0x0ABC0000u);
}

TEST_F(DaqHandle, FailedInsertKeepsNothingAndSkipsTheKey)
{
    heap_fail_nth_alloc(2);  // the handle is allocated, the entry is not
    EXPECT_EQ(make(), nullptr);
    heap_fail_nth_alloc(0);
    EXPECT_EQ(ZkDaq_getHashEntryCount(db), 0u);
    // Here the failed attempt has used up 0x0ABC0000, unlike the refusal of a null object.
    EXPECT_EQ(make()->key, 0x0ABC0001u);
}

}  // namespace

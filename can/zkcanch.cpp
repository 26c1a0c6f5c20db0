// The channel object: record and defaults, create, lookup, destroy, the list
// of initialised channels and the user strings.
#include "can/zkcanch.h"

#include <cstring>

#include "can/zkcanboard.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanefg.h"
#include "can/zkcanpn.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "frame/heap.h"
#include "frame/intlock.h"

extern "C" {
// Holds the channels that ZkCanCh_updateChannelList last found with initialized set, in board list
// order and, within a board, in slot order. It stays null until a rebuild first finds such a
// channel.
ZkSCanCh **g_pChannelList;
// Number of valid entries, not the size of the array. Entries past it may be left over from an
// earlier, longer list and must not be read.
uint32_t g_ChannelListCount;
}

void ZkCanCh_setupSimulatedSignals(ZkSCanCh *ch);  // simulated back end

namespace {

constexpr uint32_t USER_STRINGS_INITIAL = 4;
// Added per growth step, not multiplied: a table goes from 4 slots to 6, then 8.
constexpr uint32_t USER_STRINGS_GROWTH = 2;

// Capacity of the array behind g_pChannelList. The array is never freed nor
// shrunk: a caller of ZkCanCh_getChannelList may still hold it when a rebuild
// runs. When it must grow, the old array stays allocated as it was.
uint32_t channel_list_capacity;

// Answers 1 for a null board, 128 for one ZkCanBoard_isLive rejects and 0 otherwise. It runs
// before anything reads a field of the board, so its warnings use the default descriptor.
int32_t board_check(ZkSCanBoard *board, const char *func)
{
    if (!board) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "Board", func);
        return 1;
    }
    if (!ZkCanBoard_isLive(board)) {
        ZKCAN_WARN_TYPE("ZkSCanBoard", func);
        return 128;
    }
    return 0;
}

// Looks up a board's channel slot for create and register. The result is 2 for an existing
// channel, 135 for an empty slot, 20 for a channel number other than 1 or 2, and 1 or 128 for bad
// arguments; 0 is not among them. Once out is known to be non-null, *out is null on every result
// but 2.
int32_t getChannelHandle(ZkSCanCh **out, ZkSCanBoard *board, uint32_t channel_no, bool add_ref,
                         uint32_t *slot_index)
{
    const char *func = "ZkCanCh_getChannelHandle";
    if (!out) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pCh", func);
        return 1;
    }
    // A caller that takes a reference is about to create the channel if it is absent, so it must
    // also be able to receive the slot index.
    if (add_ref && !slot_index) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pChannelNo", func);
        return 1;
    }
    *out = nullptr;
    if (int32_t r = board_check(board, func))
        return r;
    if (channel_no == 0) {
        ZKCAN_ERROR(func, 20, "%s: The selected channel %d is not supported.", g_ZkCanDefaultDescriptor,
                    int(channel_no));
        return 20;
    }
    if (channel_no > 2)
        return 20;
    // Held to the end of the function, so the slot read and the reference count change are one
    // step for other lock holders.
    zk_int_guard lock;
    ZkSCanCh *ch = board->channel[channel_no - 1];
    if (!ch) {
        // Channel numbers count from 1 and slots from 0: channel 2 on a board without it gives
        // index 1.
        if (slot_index)
            *slot_index = channel_no - 1;
        return 135;
    }
    *out = ch;
    if (add_ref && ch->refCount < UINT32_MAX)  // held at its top, as a board's
        ++ch->refCount;
    return 2;
}

// Fills in the defaults and then brings up the back end: in place for a simulated board, through
// ZkCanChHw_Setup for the others. Non-zero means failure, and undoing what was done is left to
// create. The caller must have set ch->board already, since the board type selects the branches.
int32_t setupChannel(ZkSCanCh *ch)
{
    if (!zkcan_type_is(ch, "ZkSCanCh"))
        return 128;
    // The first reference belongs to the caller of create; each later create of the same channel
    // adds one, and each destroy takes one away.
    ch->refCount = 1;
    std::strcpy(ch->descriptor, g_ZkCanDefaultDescriptor);
    ch->baudRate = ch->baudRateDataPhase = 1000000;
    ch->actualBaudRate = ch->actualBaudRateDataPhase = 1000000;
    // Sample points are kept as fractions, so 0.8 stands for 80 percent.
    ch->samplePoint = ch->samplePointDataPhase = 0.8f;
    ch->actualSamplePoint = ch->actualSamplePointDataPhase = 0.8f;
    ch->busMode = 2;
    ch->busState = 1;
    ch->transceiverType = 1;
    ch->terminationType = 0;
    ch->feedThroughMode = 0;
    ch->receiveMode = 1;
    ch->busOffRecoveryMode = 1;
    ch->timestampMode = 2;
    ch->lastEvent = 1;
    // Rate and transceiver begin as pending changes, although the user has set neither yet.
    ch->pendingChanges = ZKCAN_CHG_BAUDRATE | ZKCAN_CHG_TRANSCEIVER;
    ch->started = 0;
    ch->fdMode = 1;
    ch->fdIsoMode = 5;
    ch->preferredMessageFormat = 1;
    ch->initialized = 0;
    ch->hwTxFifoLevel = 0;
    ch->txMovedSinceLevel = 0;
    if (ch->board->type == 11 || ch->board->type == 12) {
        ch->autoWakeupMode = 1;
        ch->pendingChanges |= ZKCAN_CHG_AUTOWUP_MODE;
    }
    // Event codes start at 1, so the loop leaves entry 0 alone.
    for (uint32_t e = 1; e < ZKCAN_EVENTS; ++e) {
        ch->eventCb[e] = nullptr;
        ch->eventUserData[e] = nullptr;
    }
    // These fields are cleared here, the message lists included. Create keeps its own pointer to
    // the lists and puts it back afterwards.
    ch->busStat = nullptr;
    ch->efgs = nullptr;
    ch->messages = nullptr;
    ch->pn = nullptr;
    if (ch->board->type == ZKCAN_BOARD_SIM) {
        ZkCanCh_setupSimulatedSignals(ch);
        ch->initialized = 1;
        ch->backEnd = ch;
        ZkCanCh_updateChannelList();
        return 0;
    }
    return ZkCanChHw_Setup(ch);
}

// Frees the user string table before the object, because the pointer to the table lives in the
// object. Message lists, statistics and back-end state are not touched, so callers must deal with
// those first.
void release(ZkSCanCh *ch)
{
    zkcan_free(ch->userStrings);
    zkcan_object_free(ch);
}

}  // namespace

// The channel's own descriptor can't be read before its type is known, so the warnings name the
// default descriptor instead.
int32_t zkcan_ch_check(ZkSCanCh *ch, const char *arg, const char *func, zkcan_place *at)
{
    return zkcan_check_object(ch, "ZkSCanCh", g_ZkCanDefaultDescriptor, arg, func, at);
}

// Drops the array without freeing it. The capacity has to go to 0 together with the pointer;
// otherwise the next rebuild would take the array as large enough and write through null.
void ZkCanCh_forget()
{
    g_pChannelList = nullptr;
    g_ChannelListCount = 0;
    channel_list_capacity = 0;
}

// Answers 0 for a new channel and 2 when the slot already holds one, which is then returned with
// one more reference. Both are successes, and both must be balanced by a destroy. Failed
// allocations give 3 and a failed set-up gives 5.
int32_t ZkCanCh_create(ZkSCanCh **out, ZkSCanBoard *board, uint32_t channel_no)
{
    const char *func = "ZkCanCh_create";
    uint32_t index = 0;
    int32_t r = getChannelHandle(out, board, channel_no, true, &index);
    // Only an empty slot (135) leads on to building a channel; an existing channel and every error
    // are returned as they are.
    if (r != 135)
        return r;
    auto *ch = static_cast<ZkSCanCh *>(zkcan_object_new(sizeof(ZkSCanCh), "ZkSCanCh"));
    if (!ch) {
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
        return 3;
    }
    ch->userStringCapacity = USER_STRINGS_INITIAL;
    ch->userStrings = static_cast<ZkCanUserString *>(hblib_calloc(USER_STRINGS_INITIAL, sizeof(ZkCanUserString)));
    if (!ch->userStrings) {
        // There is no string table to free yet, so the object is freed directly and not through
        // release.
        zkcan_object_free(ch);
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
        return 3;
    }
    ch->board = board;
    if (board->type == ZKCAN_BOARD_SIM)
        ZkCanCh_setupInventorySimulated(ch);
    ch->backEnd = nullptr;
    ch->index = index;
    ch->channelNo = channel_no;

    // Held until the channel is in its board slot and in the list, so other lock holders see it
    // either complete or not at all.
    uint32_t lock = zk_int_lock();
    // The message lists and the server come before the back end's set-up, so
    // that nothing the back end registers ever refers to a half-made channel,
    // and a failure after the set-up has nothing left to undo but the table.
    bool two_queues = board->type == 2 || board->type == 3 || board->type == 4 || board->type == 5 ||
                      board->type == 6 || board->type == 8;
    ZkCanMsgSrv_init(&ch->msgServer, 0, two_queues);
    ch->messages = ZkCanMsg_setupMsgs();
    if (!ch->messages) {
        zk_int_unlock(lock);
        release(ch);
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
        return 3;
    }
    // Kept in a local because setupChannel nulls ch->messages. Both the failure path and the
    // success path below depend on this copy.
    ZkSCanMsgLists *lists = ch->messages;
    // Undoes a failed set-up. The hardware side forgets the channel while the lock is still held;
    // the freeing follows after the unlock. The lists are freed through the local pointer, as the
    // field may be null by now.
    if (setupChannel(ch) != 0) {
        ZkCanHw_forgetChannel(ch);
        if (ch->initialized) {
            ch->initialized = 0;
            ZkCanCh_updateChannelList();
        }
        zk_int_unlock(lock);
        ZkCanChHw_Release(ch);
        ZkCanBusStat_destroy(ch);
        zkcan_free(lists);
        release(ch);
        ZKCAN_ERROR_NO_HW(g_ZkCanDefaultDescriptor, func);
        return 5;
    }
    ch->messages = lists;  // the set-up clears the field with the others
    board->channel[index] = ch;
    *out = ch;
    // The rebuild has to follow the store into the board slot, because it reaches channels only
    // through the boards. A rebuild made during the set-up could not find this one.
    if (ch->initialized)
        ZkCanCh_updateChannelList();
    zk_int_unlock(lock);
    return 0;
}

// Gives back one reference and nulls the caller's pointer. Only the last reference tears the
// channel down: it is first unlinked from everything under the lock, then its parts are freed
// outside it.
int32_t ZkCanCh_destroy(ZkSCanCh **pch)
{
    const char *func = "ZkCanCh_destroy";
    if (!pch) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pCh", func);
        return 1;
    }
    if (!*pch) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "*pCh", func);
        return 1;
    }
    ZkSCanCh *ch = *pch;
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", func);
        return 128;
    }
    ZkSCanBoard *orphan = nullptr;  // a destroyed board that goes with its last channel
    {
        uint32_t lock = zk_int_lock();
        *pch = nullptr;
        // With two references, the first destroy ends here with 0 and the channel stays in use.
        if (--ch->refCount != 0) {
            zk_int_unlock(lock);
            return 0;
        }
        if (ZkBusSignal_call(&ch->signals[ZKCAN_SIG_DESTROY], nullptr) != 0) {
            zk_int_unlock(lock);
            ZKCAN_WARN_COMM(ch->descriptor, func);
            return 4;
        }
        // The slot is emptied before ZkCanBoard_unlinkUnused is asked whether the board can go as
        // well.
        ch->board->channel[ch->index] = nullptr;
        orphan = ZkCanBoard_unlinkUnused(ch->board);
        // Neither the slot table nor the list may name a freed channel.
        ZkCanHw_forgetChannel(ch);
        ch->initialized = 0;
        ZkCanCh_updateChannelList();
        zk_int_unlock(lock);
    }
    // Unreachable now: no back end may keep using it.
    ZkCanChHw_Release(ch);
    // Each step runs only if the one before returned 0, and the first failing code becomes the
    // result. The channel object is freed last, since every step still reads it.
    int32_t r = ZkCanMsg_destroy(ch);
    if (r == 0)
        r = ZkCanBusStat_destroy(ch);
    if (r == 0)
        r = ZkCanEfg_destroy(ch);
    if (r == 0) {
        ZkCanPn_destroyAll(ch);
        ZkCanMsgSrv_destroy(&ch->msgServer);
        release(ch);
    }
    // Called whatever the result above; orphan is null unless the board was unlinked together with
    // this channel.
    ZkCanBoard_release(orphan);
    return r;
}

// Rebuilds the list from the boards in two passes, one to count and one to fill. Callers hold the
// interrupt lock, which keeps both passes seeing the same channels, so the second can't write past
// the count.
int32_t ZkCanCh_updateChannelList()
{
    uint32_t count = 0;
    auto walk = [&](auto visit) {
        // The board list is a ring closed by its head. The null test covers a head that has not
        // been linked yet.
        for (ZkLinkedList *l = g_pZkCanBoardList.next; l && l != &g_pZkCanBoardList; l = l->next) {
            ZkSCanBoard *b = ZkCanBoard_of(l);
            for (ZkSCanCh *ch : b->channel)
                if (ch && ch->initialized)
                    visit(ch);
        }
    };
    walk([&](ZkSCanCh *) { ++count; });
    if (count > channel_list_capacity) {
        // Starts at 8 and doubles until the count fits: 9 channels in an array of 8 lead to 16.
        uint32_t capacity = channel_list_capacity ? channel_list_capacity : 8;
        while (capacity < count)
            capacity *= 2;
        auto *list = static_cast<ZkSCanCh **>(hblib_calloc(capacity, sizeof(ZkSCanCh *)));
        if (!list) {
            // Without memory the list reads as empty, while the old array and its capacity stay
            // for the next rebuild.
            g_ChannelListCount = 0;
            return -1;
        }
        g_pChannelList = list;
        channel_list_capacity = capacity;
    }
    uint32_t i = 0;
    walk([&](ZkSCanCh *ch) { g_pChannelList[i++] = ch; });
    g_ChannelListCount = count;
    return 0;
}

// Hands out the live array, not a copy, so a later rebuild may change its entries. With count 0
// the pointer may be null.
int32_t ZkCanCh_getChannelList(ZkSCanCh ***list, uint32_t *count)
{
    if (!list) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pCh", "ZkCanCh_getChannelList");
        return 1;
    }
    if (!count) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pSize", "ZkCanCh_getChannelList");
        return 1;
    }
    *list = g_pChannelList;
    *count = g_ChannelListCount;
    return 0;
}

// Attaches a user string to an existing channel without taking a reference, so it is not to be
// balanced by a destroy. Strings are not compared: registering the same one twice uses two slots.
int32_t ZkCanCh_register(ZkSCanCh **out, ZkSCanBoard *board, uint32_t channel_no, const char *user_string)
{
    const char *func = "ZkCanCh_register";
    if (!user_string) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pUserString", func);
        return 1;
    }
    int32_t r = getChannelHandle(out, board, channel_no, false, nullptr);
    if (r == 135) {
        ZKCAN_ERROR(func, 135, "%s: Channel Object not created for the board before register", board->typeName);
        return 135;
    }
    if (r != 2)
        return r;
    ZkSCanCh *ch = *out;
    uint32_t lock = zk_int_lock();
    if (ch->userStringCount >= ch->userStringCapacity) {
        uint32_t capacity = ch->userStringCapacity + USER_STRINGS_GROWTH;
        auto *table = static_cast<ZkCanUserString *>(hblib_realloc(ch->userStrings, capacity * sizeof(ZkCanUserString)));
        if (!table) {
            zk_int_unlock(lock);
            ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
            return 3;
        }
        // The added slots come from realloc with undefined content, and a stray used flag would
        // hide a free slot.
        std::memset(table + ch->userStringCapacity, 0, USER_STRINGS_GROWTH * sizeof(ZkCanUserString));
        ch->userStrings = table;
        ch->userStringCapacity = capacity;
    }
    // Takes the first free slot, which may be a gap left by unregister. One exists, since the
    // table has just grown if it was full.
    for (uint32_t i = 0; i < ch->userStringCapacity; ++i) {
        ZkCanUserString &e = ch->userStrings[i];
        if (e.used)
            continue;
        // Text beyond 255 characters is cut, and strncpy adds no terminator in that case, so the
        // next line does.
        std::strncpy(e.text, user_string, ZKCAN_USER_STRING - 1);
        e.text[ZKCAN_USER_STRING - 1] = '\0';
        e.used = 1;
        ++ch->userStringCount;
        break;
    }
    zk_int_unlock(lock);
    return 0;
}

// Removes the first slot whose text matches, one per call. The reference count and *pch stay as
// they are.
int32_t ZkCanCh_unregister(ZkSCanCh **pch, const char *user_string)
{
    const char *func = "ZkCanCh_unregister";
    if (!pch) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pCh", func);
        return 1;
    }
    if (int32_t r = zkcan_ch_check(*pch, "*pCh", func, ZKCAN_HERE))
        return r;
    ZkSCanCh *ch = *pch;
    if (!user_string) {
        ZKCAN_WARN_NULL(ch->descriptor, "pUserString", func);
        return 1;
    }
    {
        zk_int_guard lock;
        for (uint32_t i = 0; i < ch->userStringCapacity; ++i) {
            ZkCanUserString &e = ch->userStrings[i];
            if (e.used && std::strcmp(e.text, user_string) == 0) {
                // The slot is cleared in place and the others don't move, so gaps are normal and
                // readers must scan the whole capacity.
                std::memset(&e, 0, sizeof e);
                --ch->userStringCount;
                return 0;
            }
        }
    }
    ZKCAN_ERROR(func, 136, "%s: No channel registered with the user string - %s", ch->descriptor, user_string);
    return 136;
}

// Copies the n-th string, counting from 1 over used slots only: with slots 0 and 2 in use, n = 2
// gives slot 2. No size is passed, so the buffer must have room for ZKCAN_USER_STRING bytes. No
// strings at all answers 137, an n outside the count 138.
int32_t ZkCanCh_getUserString(ZkSCanCh *ch, char *buffer, uint32_t n)
{
    const char *func = "ZkCanCh_getUserString";
    if (int32_t r = zkcan_ch_check(ch, "Ch", func, ZKCAN_HERE))
        return r;
    if (!buffer) {
        ZKCAN_WARN_NULL(ch->descriptor, "pUser", func);
        return 1;
    }
    if (ch->userStringCount == 0)
        return 137;
    if (n == 0 || n > ch->userStringCount)
        return 138;
    zk_int_guard lock;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < ch->userStringCapacity; ++i) {
        if (!ch->userStrings[i].used || ++seen != n)
            continue;
        std::memcpy(buffer, ch->userStrings[i].text, std::strlen(ch->userStrings[i].text) + 1);
        return 0;
    }
    // Reached only if fewer used slots turn up than the count tested before the lock was taken.
    return 96;
}

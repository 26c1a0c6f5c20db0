/*
 * Connects the board and channel objects to the hardware drivers. A board's configuration words
 * decide its type, and that type selects the classic or the CAN FD back end in set-up, release and
 * transceiver queries. Slot-indexed tables lead from a slot and channel index to the live objects
 * and to the transmit queues; they must be told when a board or channel goes away. A board has to
 * be set up before its channels, whose set-up reads the type and slot stored there. Classic driver
 * records can also be turned into channel objects and back into handles.
 */
#include "can/zkcanhw.h"

#include <cstring>

#include "can/zkcanbusstat.h"
#include "can/zkcancore2.h"
#include "can/zkcanefg.h"
#include "can/zkcanmsg.h"
#include "can/zkcanprint.h"
#include "can/zkmcr.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/slot.h"
#include "host/vcm.h"

extern "C" {
// Holds plain references: clearing or replacing an entry here frees no object.
ZkCanBoardSlot g_ZkCanBoards[ZKCAN_SLOTS];
// The queue pairs are allocated in this file and stay until ZkCanMsgHw_freeTwoTxQueues, so they
// outlive the channel they were made for.
ZkCanTxQueuePair *g_ZkCanTxMsgs[ZKCAN_SLOTS][2];
}

namespace {

bool registered;

// The legacy record `p` when it is one of the classic driver's channel
// records, else null: any other pointer is refused, never read as a record.
const can_tp1_ch_record *legacy_record(const void *p)
{
    // Needed before the search: the map has null entries for absent channels, and a null p would
    // match one of them.
    if (!p)
        return nullptr;
    for (auto &slot : can_tp1_ch_map)
        for (can_tp1_channel_rec *r : slot)
            if (static_cast<const void *>(r) == p)
                return static_cast<const can_tp1_ch_record *>(p);
    return nullptr;
}

// The rings go first because their handles are stored in the pair. The count says how many of them
// exist.
void free_pair(ZkCanTxQueuePair *pair, int rings)
{
    if (rings >= 1)
        zkmcr_destroy(pair->ring1);
    if (rings >= 2)
        zkmcr_destroy(pair->ring2);
    hblib_free(pair);
}

}  // namespace

// Only drops the references. Queue pairs still in the table have to be released with
// ZkCanMsgHw_freeTwoTxQueues before this, since nothing else here can find them afterwards.
void ZkCanHw_forget()
{
    std::memset(g_ZkCanBoards, 0, sizeof g_ZkCanBoards);
    std::memset(g_ZkCanTxMsgs, 0, sizeof g_ZkCanTxMsgs);
    registered = false;
}

namespace {

// One module may have two boards (created under two addresses of its slot):
// when the one the slot table names goes, the table names a listed board of
// the same slot that is not going, so the module's frames still reach a
// live channel. Null when there is none.
ZkSCanBoard *other_board(uint32_t slot, const ZkSCanBoard *going, int index, const ZkSCanCh *channel_going)
{
    // The list is circular and ends at its head. With a negative index any live board of the slot
    // will do; with 0 or 1 the board must also have a channel there other than the one going.
    for (ZkLinkedList *l = g_pZkCanBoardList.next; l != &g_pZkCanBoardList; l = l->next) {
        ZkSCanBoard *b = ZkCanBoard_of(l);
        if (b == going || !ZkCanBoard_isLive(b) || uint32_t(b->slot) != slot)
            continue;
        if (index < 0 || (b->channel[index] != nullptr && b->channel[index] != channel_going))
            return b;
    }
    return nullptr;
}

}  // namespace

// Must run while the other boards are still listed, as the replacement is looked up in the board
// list.
void ZkCanHw_forgetChannel(const ZkSCanCh *ch)
{
    for (uint32_t slot = 0; slot < ZKCAN_SLOTS; ++slot)
        for (int index = 0; index < 2; ++index)
            if (g_ZkCanBoards[slot].channel[index] == ch) {
                // No board is excluded here: the channel's own board may stay alive, and it is
                // passed over because its entry is still the channel that goes.
                ZkSCanBoard *other = other_board(slot, nullptr, index, ch);
                g_ZkCanBoards[slot].channel[index] = other ? other->channel[index] : nullptr;
            }
}

// Replaces only the board reference; the slot's channel entries are handled by
// ZkCanHw_forgetChannel.
void ZkCanHw_forgetBoard(const ZkSCanBoard *board)
{
    for (uint32_t slot = 0; slot < ZKCAN_SLOTS; ++slot)
        if (g_ZkCanBoards[slot].board == board)
            g_ZkCanBoards[slot].board = other_board(slot, board, -1, nullptr);
}

int32_t ZkCanBoardHw_getType(uint32_t address, ZkCanBoardType *out_type)
{
    if (!out_type) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "pType", "ZkCanBoardHw_getType");
        return 1;
    }
    int32_t slot = ZkCanBoard_slotOf(address);
    // Class words start at 4 and type words at 20, one per slot: slot 3 reads words 7 and 23.
    uint16_t cls = zk7310_io_cfg_word(4 + slot);
    uint16_t type = zk7310_io_cfg_word(20 + slot);
    // A module number where the address belongs names no module (its slot
    // bits would say slot 0, whose driver ends the application on it).
    if (!zk7310_names_module(address))
        cls = 0;
    // Both words must match. A class cleared to 0 above fits neither pair, so such an address ends
    // as "none" with result 5.
    if (cls == 96 && type == 1)
        *out_type = ZKCAN_BOARD_CANFD;
    else if (cls == 64 && type == 1)
        *out_type = ZKCAN_BOARD_TP1;
    else {
        *out_type = ZKCAN_BOARD_NONE;
        return 5;
    }
    return 0;
}

int32_t ZkCanBoardHw_Setup(ZkSCanBoard *board, uint32_t address)
{
    const char *func = "ZkCanBoardHw_Setup";
    if (!board) {
        ZKCAN_WARN_NULL(g_ZkCanDefaultDescriptor, "Board", func);
        return 1;
    }
    if (!ZkCanBoard_isLive(board)) {
        ZKCAN_WARN_TYPE("ZkSCanBoard", func);
        return 128;
    }
    ZkCanBoardType type;
    // Returns before a field or the table is touched, so an unknown module leaves the board as it
    // was.
    if (ZkCanBoardHw_getType(address, &type) == 5)
        return 5;
    board->type = type;
    board->address = address;
    board->slot = ZkCanBoard_slotOf(address);
    // The board set up last for a slot takes the entry. An earlier one stays in the board list,
    // where other_board can find it again when this one goes.
    g_ZkCanBoards[board->slot].board = board;
    if (!registered) {
        // An entry the registry memory could not hold is asked for again by
        // the next set-up: once lost, the host would never see the library.
        vcm_module_entry *e = vcm_module_register(VCM_ID_CAN, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                                  "CAN Communication Module", 3, 4, 0, VCM_SPB_RELEASE, 0, 0, 0, 0);
        registered = e != nullptr;
        if (e)
            vcm_module_status_set(e, VCM_STATUS_RUNNING);
    }
    // The back end is started last, when the board's fields and table entry are already in place.
    if (type == ZKCAN_BOARD_TP1)
        ZkCanBoardTp1_init(address);
    else
        ZkCanCore2_initBoard(address);
    return 0;
}

// Expects a channel whose board is set and whose index is 0 or 1, since both are used as table
// subscripts without a check.
int32_t ZkCanChHw_Setup(ZkSCanCh *ch)
{
    const char *func = "ZkCanChHw_Setup";
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", func);
        return 128;
    }
    // Entered before the back end is set up, so the slot tables already lead to the channel when
    // the drivers are connected. The entry stays if a later step returns an error;
    // ZkCanHw_forgetChannel takes it out.
    g_ZkCanBoards[ch->board->slot].channel[ch->index] = ch;
    ZkSCanBusStat *stat = nullptr;
    switch (ch->board->type) {
    case ZKCAN_BOARD_TP1:
        ZkCanTp1_SetupChannel(ch, &ch->signals[ZKCAN_SIG_APPLY]);
        ZkCanMsgHw_SetupTwoTxQueues(ch);
        if (ZkCanBusStat_create(&stat, ch) != 0) {
            ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
            return 3;
        }
        ZkCanTp1_setupBusStat(ch, &ch->signals[ZKCAN_SIG_BUSSTAT_APPLY], ZkCanBusStat_signalBusStatEvent);
        return 0;
    case ZKCAN_BOARD_CANFD:
        // The back end gets the channel's apply signal to listen to and four slots to report
        // through: received messages, channel update, channel events and bus state. Any failure
        // comes back as 5.
        if (ZkCanCore2_setupChannel(ch, &ch->signals[ZKCAN_SIG_APPLY], ZkCanMsg_updateRxMsgSlot,
                                    ZkCanCh_updateChannelSlot, ZkCanCh_signalChannelEventSlot,
                                    ZkCanCh_updateBusStateSlot) != 0) {
            ZKCAN_ERROR_NO_HW(g_ZkCanDefaultDescriptor, func);
            return 5;
        }
        // Has to come before ZkCanCore2_setupBusStat, which is handed the new object.
        if (ZkCanBusStat_create(&stat, ch) != 0) {
            ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
            return 3;
        }
        ZkCanCore2_setupBusStat(ch, stat, &ch->signals[ZKCAN_SIG_BUSSTAT_APPLY], ZkCanBusStat_signalBusStatEvent);
        // Error frame generators are connected for CAN FD boards only.
        ZkCanCore2_setupEfg(ch, &ch->signals[ZKCAN_SIG_EFG_APPLY], &ch->signals[ZKCAN_SIG_EFG_TRIGGER],
                            ZkCanEfg_signalEfgEvent);
        return 0;
    default:
        return 0;
    }
}

void ZkCanChHw_Release(ZkSCanCh *ch)
{
    // A channel without a board counts as type none, and nothing is released.
    switch (ch->board ? ch->board->type : ZKCAN_BOARD_NONE) {
    case ZKCAN_BOARD_TP1:
        ZkCanTp1_releaseChannel(ch);
        break;
    case ZKCAN_BOARD_CANFD:
        // The pointer is cleared after the destroy, so a second release does nothing.
        if (ch->backEnd)
            ZkCanCore2_destroy(static_cast<ZkSCanCore2 *>(ch->backEnd));
        ch->backEnd = nullptr;
        break;
    default:
        break;
    }
}

int32_t ZkCanMsgHw_SetupTwoTxQueues(ZkSCanCh *ch)
{
    const char *func = "ZkCanMsgHw_SetupTwoTxQueues";
    if (!ch) {
        ZKCAN_ERROR_NULL(g_ZkCanDefaultDescriptor, "Ch", func);
        return 1;
    }
    if (!zkcan_type_is(ch, "ZkSCanCh")) {
        ZKCAN_WARN_TYPE("ZkSCanCh", func);
        return 128;
    }
    int32_t slot = ch->board->slot;
    if (g_ZkCanTxMsgs[slot][ch->index])
        return 0;  // a channel created again reuses its rings
    auto *pair = static_cast<ZkCanTxQueuePair *>(hblib_calloc(1, sizeof(ZkCanTxQueuePair)));
    if (!pair) {
        ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
        return 3;
    }
    // Rings the heap cannot hold are error 3, as the pair's own memory is.
    bool made[2] = {};
    for (int k = 0; k < 2; ++k) {
        uint32_t &ring = k == 0 ? pair->ring1 : pair->ring2;
        made[k] = zkmcr_buffer_try(ZKCAN_ITEM_SIZE_SHORT, 64, &ring) == 0;
        // A ring without its client is of no use, so a nonzero result from either call undoes the
        // whole pair.
        if (!made[k] || zkmcr_client_try(ring, ZKMCR_MODE_REFUSE, nullptr, k == 0 ? &pair->client1 : &pair->client2)) {
            // Covers rings 0 to k but destroys only those made: if the second ring's client fails
            // both go, if the second ring itself fails only the first does.
            for (int j = 0; j <= k; ++j)
                if (made[j])
                    zkmcr_destroy(j == 0 ? pair->ring1 : pair->ring2);
            hblib_free(pair);
            ZKCAN_ERROR_ALLOC(g_ZkCanDefaultDescriptor, func);
            return 3;
        }
    }
    pair->slot = slot;
    pair->index = int32_t(ch->index);
    // Published only when complete, so a non-null entry means both rings and both clients exist.
    g_ZkCanTxMsgs[slot][ch->index] = pair;
    return 0;
}

void ZkCanMsgHw_freeTwoTxQueues()
{
    for (auto &slot : g_ZkCanTxMsgs)
        for (ZkCanTxQueuePair *&p : slot)
            if (p) {
                free_pair(p, 2);
                // Cleared so that the next channel set-up builds a new pair instead of reusing
                // freed memory.
                p = nullptr;
            }
}

ZkSCanCh *ZkCanHw_recoverFromLegacyChannel(void *p)
{
    if (zkcan_type_is(p, "ZkSCanCh"))
        return static_cast<ZkSCanCh *>(p);
    const can_tp1_ch_record *rec = legacy_record(p);
    if (!rec)
        return nullptr;
    // The ranges are tested before the values index the tables, and a board must already be set up
    // in that slot to carry the channel.
    if (rec->slot < 0 || rec->slot > 15 || !g_ZkCanBoards[rec->slot].board || rec->index < 0 || rec->index > 1)
        return nullptr;
    ZkCanBoardSlot &s = g_ZkCanBoards[rec->slot];
    // A second call for the same record finds the channel made by the first.
    if (s.channel[rec->index])
        return s.channel[rec->index];
    ZkSCanCh *ch = nullptr;
    // Records count channels from 0, ZkCanCh_create from 1: record index 1 asks for channel 2.
    int32_t r = ZkCanCh_create(&ch, s.board, uint32_t(rec->index) + 1);
    // Result 2 is accepted like 0, and the channel is used in both cases.
    if (r != 0 && r != 2)
        return nullptr;
    ZkCanCh_setBusMode(ch, 1);
    ZkCanCh_apply(ch);
    // For a classic channel the back end is the driver's record itself, which
    // ZkCanHw_getTransceiverState casts back.
    ch->backEnd = p;
    ch->initialized = 1;
    ch->isLegacy = 1;
    ZkCanCh_updateChannelList();
    return ch;
}

// Gives the classic driver's own record, the pointer that ZkCanHw_recoverFromLegacyChannel
// accepts. The index counts from 0, and on result 5 the output is null.
int32_t ZkCanCh_getHandle(void **out, uint32_t address, uint32_t index)
{
    const char *func = "ZkCanCh_getHandle";
    if (!out) {
        ZKCAN_ERROR_NULL(g_ZkCanDefaultDescriptor, "ppLegacyCanCh", func);
        return 1;
    }
    *out = nullptr;
    // A module number where the address belongs would name slot 0's record.
    if (index >= 2 || !zk7310_names_module(address))
        return 5;
    can_tp1_channel_rec *rec = can_tp1_ch_map[ZkCanBoard_slotOf(address)][index];
    if (!rec)
        return 5;  // the classic driver has no channel there
    *out = rec;
    return 0;
}

int32_t ZkCanHw_getTransceiverState(ZkSCanCh *ch, int32_t *out, bool wakeup)
{
    // The board type also tells what backEnd points to, so the cast below is valid only in the
    // classic branch.
    switch (ch->board ? ch->board->type : ZKCAN_BOARD_NONE) {
    case ZKCAN_BOARD_CANFD:
        return wakeup ? ZkCanCore2_getTrcvWakeupState(ch, out) : ZkCanCore2_getTrcvState(ch, out);
    case ZKCAN_BOARD_TP1: {
        auto *legacy = static_cast<can_tp1_channel_rec *>(ch->backEnd);
        uint32_t state = 0;
        int32_t r = wakeup ? can_tp1_channel_pn_getWakeupState(legacy, &state)
                           : can_tp1_channel_pn_getTrcvState(legacy, &state);
        if (r == 0 || r == 6)
            *out = int32_t(state);  // the driver writes the state for these two
        // Translates the classic driver's results into this library's codes; others, 0 included,
        // pass unchanged. Result 6 is special: the caller gets 118 and a valid state as well.
        switch (r) {
        case 152:
            return 129;
        case 302:
            return 120;
        case 5:
            return 122;
        case 6:
            return 118;
        default:
            return r;
        }
    }
    // Without a known board type the result is 0 and the output is not written.
    default:
        return 0;
    }
}

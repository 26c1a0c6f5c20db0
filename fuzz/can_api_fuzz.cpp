// The CAN channel API as a user's code calls it, in any order, on both back
// ends (the CAN FD module on its carrier, the CAN type-1 module) and on
// simulated boards: boards and channels created, registered, destroyed;
// messages, monitors and queues with their settings; bus statistics;
// partial networking; the error frame generator; updates. Handles are live,
// destroyed, of another kind or made up; every event callback makes further
// calls from the same input.
#include <cstddef>
#include <cstdint>

#include "api_calls.h"
#include "can/can_tp1_backend.h"
#include "can/zkcanbusstat.h"
#include "can/zkcanefg.h"
#include "can/zkcanhw.h"
#include "can/zkcanmsg.h"
#include "can/zklinkedlist.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "io/can_tp1.h"
#include "io/can_tp1_start.h"
#include "kernel/timesync.h"
#include "platform/cantp1_model.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_up.h"
#include "support/can_reset.h"
#include "support/can_tp1_up.h"

namespace {

// The calls this family's API says end the application: only a board of a
// CAN type-1 module, whose start-up stops when the module's processor does
// not answer (an address in the module's slot where the module is not).
const fuzz_ends ENDS = {"ZkCanBoard_create on a type-1 module"};

constexpr uint32_t TP1_SLOT = 3;
constexpr unsigned TP1_LINE = 7;
// The order is shared with TYPE_NAMES, which live() indexes by these values; a new kind needs its
// name at the same position there and is then swept by step() without further change.
enum kind : unsigned { BOARD, CHANNEL, MSG, STAT, PN, EFG, KINDS };
constexpr const char *TYPE_NAMES[KINDS] = {"ZkSCanBoard", "ZkSCanCh",  "ZkSCanMsg",
                                           "ZkSCanBusStat", "ZkSCanPn", "ZkSCanEfg"};

fuzz_calls *in;
fuzz_handles *handles;
// Serves as message data, as data masks, as the target of ZkCanCh_getBitTiming and as a pointer
// that is no message. It is filled once at start-up, so the pattern may have been partly
// overwritten by an earlier call.
uint8_t bytes[256];
char text[128];
char user_text[ZKCAN_USER_STRING];  // the room a user string takes

// Declared ahead because the callbacks below go back into step() through nest(), so a callback can
// make any call the main sequence can, including destroying the object it was called for.
void step();
void nest() { in->nested(step); }
void ch_event(void *, int32_t) { nest(); }
void msg_event(void *, ZkSCanMsgItem *) { nest(); }
void stat_event(void *, ZkSCanBusStatData *) { nest(); }
void efg_event(void *) { nest(); }
// The channel's pre-transmit callback: calls of its own, then lets the item
// go, holds it back or changes its run state.
int32_t pre_transmit(void *, ZkSCanMsgItem *item)
{
    // The nested calls take their bytes from the input before the answer is drawn; swapping the
    // two would change what a stored input does.
    nest();
    // Answer 1 returns 1; answers 0 and 2 both return 0, but 2 also sets the item's state to 1
    // first.
    const unsigned answer = in->pick(3);
    if (answer == 2)
        item->state = 1;
    return answer == 1 ? 1 : 0;
}

// Tells a live object by the type name stored in it. A board keeps its name at typeName, the other
// kinds at their very start, so a wrong offset would make the sweep drop live boards or keep dead
// ones.
bool live(unsigned k, void *p)
{
    const size_t at = k == BOARD ? offsetof(ZkSCanBoard, typeName) : 0;
    return p != nullptr && zkcan_type_is(static_cast<uint8_t *>(p) + at, TYPE_NAMES[k]);
}

// The cast is unchecked on purpose: k chooses the kind asked for, but the pool may answer with a
// destroyed, foreign or made-up pointer, so the result must only be passed to the API and never
// dereferenced here.
template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}
ZkSCanCh *channel(fuzz_site at = {}) { return any<ZkSCanCh>(CHANNEL, at); }
ZkSCanMsg *msg(fuzz_site at = {}) { return any<ZkSCanMsg>(MSG, at); }
int32_t format(fuzz_site at = {}) { return in->signed_size({1, 2, 4, 5}, at); }
// The two bounds are the largest standard identifier (11 bits) and the largest extended one (29
// bits).
uint32_t id(fuzz_site at = {}) { return in->size({0x7FF, 0x1FFFFFFF}, at); }

// Mixes the two module tables' first entries with computed and arbitrary addresses. Case 2 puts a
// slot number from 0 to 15 at bit 21: slot 3 gives 0x06600000 and slot 15 gives 0x07E00000,
// whether or not a module is there.
uint32_t board_address(fuzz_site at = {})
{
    switch (in->pick(5, at)) {
    case 0: return ip_tp1_address_table[0];
    case 1: return can_tp1_address_table[0];
    case 2: return 0x06000000u | in->pick(16, at) << 21;
    case 3: return in->pick(16, at);  // a module number where the address belongs
    default: return in->u32(at);
    }
}

// A simulated board (type 9) in the board list, as the tests make one.
ZkSCanBoard *sim_board()
{
    // The offset passed here is the one live() reads the type name from; the two must agree, or
    // the sweep would take the new board for a dead one.
    auto *b = static_cast<ZkSCanBoard *>(
        zkcan_object_new(sizeof(ZkSCanBoard), "ZkSCanBoard", offsetof(ZkSCanBoard, typeName)));
    if (b == nullptr)
        return nullptr;
    b->type = ZKCAN_BOARD_SIM;
    b->slot = 9;
    // Slot 9 gives 0x07200000 by the same rule as in board_address(), so that function can also
    // draw this board's address.
    b->address = 0x06000000u | 9u << 21;
    b->refCount = 1;
    ZkLinkedList_insertFirst(&b->link, &g_pZkCanBoardList);
    return b;
}

// The call name is passed by reference because creating a board can replace the general name set
// by step() with a more exact one.
void board_call(fuzz_calls &c, fuzz_call &call)
{
    switch (c.pick(7)) {
    case 0: {
        ZkSCanBoard *b = nullptr;
        if (c.flag()) {
            const uint32_t address = board_address();
            ZkCanBoardType type = 0;
            // The type is asked before the create call because that call may not return. The name
            // must already be set by then, and must match the entry in ENDS letter for letter, for
            // the end to count as an expected one.
            const bool tp1 = ZkCanBoardHw_getType(address, &type) == 0 && type == ZKCAN_BOARD_TP1;
            call = tp1 ? "ZkCanBoard_create on a type-1 module" : "ZkCanBoard_create";
            ZkCanBoard_create(in->block(&b), address);
            handles->made(BOARD, b);
        } else {
            handles->made(BOARD, sim_board());
        }
        break;
    }
    case 1: {
        // The API gets the address of this local copy, so whatever it writes back does not reach
        // the pool; the sweep at the end of step() finds out that the board is gone.
        ZkSCanBoard *b = any<ZkSCanBoard>(BOARD);
        ZkCanBoard_destroy(c.pick(8) ? &b : nullptr);
        break;
    }
    case 2:
        if (c.flag()) {
            ZkCanBoardType type = 0;
            drawn{board_address(), in->block(&type)}(ZkCanBoardHw_getType);
        }
        ZkCanBoard_update(any<ZkSCanBoard>(BOARD));
        break;
    case 3: ZkCanBoard_updateAll(); break;
    case 4: ZkCanBoard_service(); break;
    case 5: {
        ZkSCanCh *ch = nullptr;
        // Both ways of getting a channel fill the same pointer, so one made() call below records
        // either; registering also takes a user name, which may be null.
        if (c.flag())
            drawn{in->block(&ch), any<ZkSCanBoard>(BOARD), c.size({1, 2})}(ZkCanCh_create);
        else
            drawn{in->block(&ch), any<ZkSCanBoard>(BOARD), c.size({1, 2}), c.flag() ? "user" : nullptr}(
                ZkCanCh_register);
        handles->made(CHANNEL, ch);
        break;
    }
    default: {
        ZkSCanCh *ch = channel();
        if (c.flag())
            ZkCanCh_destroy(c.pick(8) ? &ch : nullptr);
        else
            drawn{c.pick(8) ? &ch : nullptr, c.flag() ? "user" : nullptr}(ZkCanCh_unregister);
        break;
    }
    }
}

// One channel is drawn up front and shared by the cases, except that the list query in the default
// case does not use it. The locals are result space for the getters, and pick(41) covers cases 0
// to 39 plus that default.
void channel_call(fuzz_calls &c)
{
    ZkSCanCh *ch = channel();
    uint32_t u = 0;
    int32_t i = 0, j = 0;
    float f = 0;
    uint8_t used = 0;
    ZkCanChStatus status{};
    ZkSCanBitTiming bt{};
    switch (c.pick(41)) {
    case 0: ZkCanCh_apply(ch); break;
    case 1: ZkCanCh_start(ch); break;
    case 2: ZkCanCh_stop(ch); break;
    case 3: ZkCanCh_update(ch); break;
    case 4: drawn{ch, c.signed_size({2, 12, 13}), c.flag() ? ch_event : nullptr, nullptr}(ZkCanCh_connectEvent); break;
    case 5: drawn{ch, c.signed_size({2, 12}), c.signed_size({1, 64})}(ZkCanCh_connectTaskId); break;
    case 6: ZkCanCh_setBaudRate(ch, c.size({500000, 1000000, 10000})); break;
    case 7: ZkCanCh_setBaudRateDataPhase(ch, c.size({2000000, 8000000})); break;
    case 8: ZkCanCh_getBaudRate(ch, in->block(&u)); break;
    case 9: ZkCanCh_setSamplePoint(ch, float(c.real())); break;
    case 10: ZkCanCh_setSamplePointDataPhase(ch, float(c.real())); break;
    case 11: ZkCanCh_getSamplePoint(ch, in->block(&f)); break;
    case 12: ZkCanCh_setBusMode(ch, c.signed_size({1, 3})); break;
    case 13: ZkCanCh_getBusState(ch, in->block(&i)); break;
    case 14: ZkCanCh_setTransceiver(ch, c.signed_size({1, 8})); break;
    case 15: ZkCanCh_setTermination(ch, c.signed_size({1, 2})); break;
    case 16: ZkCanCh_setFeedThroughMode(ch, c.signed_size({1, 2})); break;
    case 17: ZkCanCh_setReceiveMode(ch, c.signed_size({1, 2})); break;
    case 18: ZkCanCh_setTimestampMode(ch, c.signed_size({1, 2})); break;
    case 19: ZkCanCh_setBusOffRecoveryMode(ch, c.signed_size({1, 2})); break;
    case 20: ZkCanCh_setFeature(ch, c.signed_size({1, 8, 32})); break;
    case 21: drawn{ch, c.signed_size({1, 2}), c.size({255, 256})}(ZkCanCh_setTxRetryCount); break;
    case 22: ZkCanCh_setTransmissionSuspend(ch, c.size({1})); break;
    case 23: ZkCanCh_setTransceiverMode(ch, c.signed_size({1, 4})); break;
    case 24: ZkCanCh_setAutoWupMode(ch, c.signed_size({1})); break;
    case 25: ZkCanCh_setAutoWupSwitch(ch, c.signed_size({1})); break;
    case 26: {
        // The remainder leaves n at 127 at most, so the terminator below still fits: 127 fills
        // text exactly, with 127 letters and the zero in the last byte.
        const uint32_t n = c.size({31, 32, 63, 64, 127}) % sizeof text;
        std::memset(text, 'd', n);
        text[n] = 0;
        ZkCanCh_setDescriptor(ch, c.pick(8) ? text : nullptr);
        break;
    }
    // Here the size is a room, not a text length, so the full 128 bytes are allowed; that is why
    // the remainder is taken by one more than the buffer's size.
    case 27: ZkCanCh_getDescriptor(ch, text, c.size({1, 32, 64, 128}) % (sizeof text + 1)); break;
    case 28: ZkCanCh_getUserString(ch, user_text, c.size({1, 32, 64, 128}) % (sizeof text + 1)); break;
    case 29: ZkCanCh_setPreferredMessageFormat(ch, format()); break;
    case 30: ZkCanCh_getLastEvent(ch, in->block(&i)); break;
    case 31: ZkCanCh_getStatus(ch, in->block(&status)); break;
    case 32: {
        // The listed values are drawn for the fields one by one with no regard to each other, so
        // most combinations make no usable timing and test how the API refuses them.
        bt.Brp = c.signed_size({1, 64, 1024});
        bt.Tseg1 = c.signed_size({16, 256});
        bt.Tseg2 = c.signed_size({8, 128});
        bt.Sjw = c.signed_size({4, 128});
        bt.Spl = c.signed_size({1, 3});
        bt.Clock = c.size({80000000, 40000000});
        if (c.flag())
            ZkCanCh_setBitTiming(ch, in->block(&bt));
        else
            ZkCanCh_setBitTimingDataPhase(ch, in->block(&bt));
        break;
    }
    // The structure's size is the value of interest, while the remainder keeps other sizes below
    // the 256 bytes of the buffer that receives the copy.
    case 33: ZkCanCh_getBitTiming(ch, bytes, c.size({sizeof bt}) % sizeof bytes); break;
    case 34: ZkCanCh_isUsed(ch, in->block(&used)); break;
    case 35: drawn{ch, in->block(&i), in->block(&j)}(ZkCanCh_getFdMode); break;
    case 36: {
        ZkCanTransceiverInfo info{};
        drawn{ch, c.signed_size({1, 8}), c.flag() ? &info : nullptr}(ZkCanCh_hasTransceiver);
        break;
    }
    case 37: drawn{ch, c.flag() ? "CanFd" : "no such", in->block(&u)}(ZkCanCh_getFeature); break;
    case 38: ZkCanCh_getTransceiverState(ch, in->block(&i)); break;
    case 39: drawn{ch, c.signed_size({2, 3}), c.flag() ? pre_transmit : nullptr, nullptr}(ZkCanCh_connectEvent2); break;
    default: {
        ZkSCanCh **list = nullptr;
        // The list is brought up to date first, so that the query that follows sees the channels
        // made or destroyed by earlier steps.
        ZkCanCh_updateChannelList();
        drawn{in->block(&list), in->block(&u)}(ZkCanCh_getChannelList);
        break;
    }
    }
}

// Cases 0 to 4 can fill m and the rest leave it null. The single made() call at the end therefore
// runs with null for calls that create nothing, and the pool has to accept that.
void msg_call(fuzz_calls &c)
{
    ZkSCanMsg *m = nullptr;
    ZkSCanMsgItem item{};
    uint32_t u = 0;
    switch (c.pick(34)) {
    case 0: drawn{in->block(&m), channel(), id(), format()}(ZkCanMsg_createTx); break;
    case 1: drawn{in->block(&m), channel()}(ZkCanMsg_createTxQueue); break;
    case 2: drawn{in->block(&m), channel(), id(), format()}(ZkCanMsg_createRx); break;
    case 3: drawn{in->block(&m), channel()}(ZkCanMsg_createRxMonitor); break;
    case 4: drawn{in->block(&m), channel(), c.signed_size({4, 70000, 1000000})}(ZkCanMsg_createDataMonitor); break;
    // Takes a channel and not a message, so which message handles die is not known here; the sweep
    // in step() works it out from the type names.
    case 5: ZkCanMsg_destroy(channel()); break;
    case 6: drawn{msg(), id(), c.u32(), format(), c.signed_size({1, 3})}(ZkCanMsg_setFilter); break;
    case 7: ZkCanMsg_start(msg()); break;
    case 8: ZkCanMsg_stop(msg()); break;
    case 9: drawn{msg(), in->block(&item)}(ZkCanMsg_readRxItem); break;
    case 10: drawn{msg(), in->block(&item)}(ZkCanMsg_readTxItem); break;
    case 11: {
        ZkSCanMsgUpdate rec{};
        // The size can be anything from 0 to the whole record but never more, since the record is
        // a local that the call writes into.
        drawn{msg(), c.size({sizeof rec}) % (sizeof rec + 1), &rec}(ZkCanMsg_readDataMonitorItem);
        break;
    }
    case 12: drawn{msg(), c.flag() ? msg_event : nullptr, nullptr}(ZkCanMsg_connectEvent); break;
    case 13: drawn{msg(), c.flag() ? msg_event : nullptr, nullptr}(ZkCanMsg_connectEventFilter); break;
    case 14:
        switch (c.pick(7)) {
        case 0: drawn{msg(), id()}(ZkCanMsg_setEventFilterId); break;
        case 1: drawn{msg(), c.u32()}(ZkCanMsg_setEventFilterIdMask); break;
        case 2: drawn{msg(), format()}(ZkCanMsg_setEventFilterFormat); break;
        case 3: drawn{msg(), c.signed_size({1, 3})}(ZkCanMsg_setEventFilterRtr); break;
        case 4: drawn{msg(), c.signed_size({1, 3})}(ZkCanMsg_setEventFilterBrs); break;
        case 5: drawn{msg(), c.signed_size({1, 3})}(ZkCanMsg_setEventFilterDir); break;
        default: drawn{msg(), c.signed_size({1, 3})}(ZkCanMsg_setEventFilterErr); break;
        }
        break;
    case 15: drawn{msg(), c.size({8, 15, 64})}(ZkCanMsg_setDlc); break;
    case 16: drawn{msg(), c.pick(8) ? bytes : nullptr}(ZkCanMsg_setData); break;
    case 17: drawn{msg(), c.signed_size({1})}(ZkCanMsg_setRtr); break;
    case 18: drawn{msg(), c.signed_size({1})}(ZkCanMsg_setBrs); break;
    case 19: drawn{msg(), c.real()}(ZkCanMsg_setTxTime); break;
    case 20: drawn{msg(), c.size({2, 255, 65535, 1000000})}(ZkCanMsg_setQueueSize); break;
    case 21: drawn{msg(), in->block(&u)}(ZkCanMsg_getTxQueueCount); break;
    case 22: drawn{msg(), in->block(&u)}(ZkCanMsg_getRxMonitorLevel); break;
    case 23: drawn{msg(), c.size({255})}(ZkCanMsg_setTxRetryCount); break;
    case 24: ZkCanMsg_apply(msg()); break;
    case 25: ZkCanMsg_transmit(msg()); break;
    // Two picks share this body, which doubles the share of item transmits among the message
    // calls.
    case 26:
    case 27: {
        item.id = id();
        item.length = c.size({8, 64});
        item.format = format();
        item.rtr = c.signed_size({1});
        item.brs = c.signed_size({1});
        // The whole data array is drawn whatever length says, so a length above the real data
        // still meets bytes from the input.
        for (uint8_t &b : item.data)
            b = c.u8();
        drawn{msg(), in->block(&item)}(ZkCanMsg_transmitItem);
        break;
    }
    case 28: ZkCanMsg_enableTxTimeout(msg()); break;
    case 29: {
        // A frame as a back end hands it up: the receive dispatch.
        ZkSCanMsgUpdate rec{};
        // Half of the records get kind 2 outright and the others a drawn kind, so one kind is met
        // often without shutting out the rest.
        rec.kind = c.flag() ? 2 : c.signed_size({2});
        rec.item.id = id();
        // Bits 29 and 30 lie just above a 29-bit identifier, so they can be set without disturbing
        // it: 0x7FF with both becomes 0x600007FF.
        rec.item.id |= c.flag() ? 1u << 29 : 0;
        rec.item.id |= c.flag() ? 1u << 30 : 0;
        rec.item.length = c.size({8, 64});
        rec.item.format = format();
        rec.item.status = c.signed_size({2, 4});
        rec.item.direction = c.signed_size({1});
        // (the back ends hand up frames of their own live channels only)
        if (auto *ch = static_cast<ZkSCanCh *>(handles->live_one(c, CHANNEL)))
            ZkCanMsg_updateRxMsg(ch, in->block(&rec));
        break;
    }
    // Works on a live channel only, like the receive dispatch above, because this is an inner
    // routine and not a call made with a user's handle. Without a live channel the step does
    // nothing.
    case 30:
    case 31:
        if (auto *ch = static_cast<ZkSCanCh *>(handles->live_one(c, CHANNEL)))  // the channel's apply
            ZkCanCh_reallocMcrRxMonitor(ch);
        break;
    case 32: ZkCanCh_printState(channel()); break;
    default: {
        ZkSCanMsgItem tx{};
        // Half of the draws pass the byte buffer instead of a message, so the callback also meets
        // a readable pointer that is not a message object.
        drawn{c.flag() ? static_cast<void *>(msg()) : bytes, in->block(&tx)}(ZkCanMsg_transmitSimulatedCb);
        break;
    }
    }
    handles->made(MSG, m);
}

// Three small families share one pick: cases 0 to 7 are statistics, 8 to 13 partial networking,
// and the rest the error frame generator. New objects are recorded in their own case, as each
// family has its own handle kind.
void stat_pn_efg_call(fuzz_calls &c)
{
    switch (c.pick(24)) {
    case 0: {
        ZkSCanBusStat *s = nullptr;
        drawn{in->block(&s), channel()}(ZkCanBusStat_create);
        handles->made(STAT, s);
        break;
    }
    // Like the message destroy, this and the two other destroy calls below take the channel, and
    // the sweep then drops the handles that died.
    case 1: ZkCanBusStat_destroy(channel()); break;
    case 2: drawn{any<ZkSCanBusStat>(STAT), c.real()}(ZkCanBusStat_setUpdatePeriod); break;
    case 3: ZkCanBusStat_start(any<ZkSCanBusStat>(STAT)); break;
    case 4: ZkCanBusStat_stop(any<ZkSCanBusStat>(STAT)); break;
    case 5: ZkCanBusStat_apply(any<ZkSCanBusStat>(STAT)); break;
    case 6: {
        ZkSCanBusStatData d{};
        uint8_t on = 0;
        double period = 0;
        drawn{any<ZkSCanBusStat>(STAT), in->block(&d)}(ZkCanBusStat_getData);
        drawn{any<ZkSCanBusStat>(STAT), in->block(&on), in->block(&period)}(ZkCanBusStat_getStatus);
        break;
    }
    case 7:
        if (c.flag())
            drawn{any<ZkSCanBusStat>(STAT), c.flag() ? stat_event : nullptr, nullptr}(ZkCanBusStat_connectEvent);
        else
            ZkCanBusStat_disconnectEvent(any<ZkSCanBusStat>(STAT), stat_event, nullptr);
        break;
    case 8: {
        ZkSCanPn *p = nullptr;
        drawn{in->block(&p), channel()}(ZkCanPn_create);
        handles->made(PN, p);
        break;
    }
    case 9:
        switch (c.pick(7)) {
        case 0: drawn{any<ZkSCanPn>(PN), c.size({500000, 125000})}(ZkCanPn_setBaudRate); break;
        case 1: drawn{any<ZkSCanPn>(PN), id(), format()}(ZkCanPn_setId); break;
        case 2: drawn{any<ZkSCanPn>(PN), c.u32()}(ZkCanPn_setIdMask); break;
        case 3: drawn{any<ZkSCanPn>(PN), c.size({8})}(ZkCanPn_setDataLen); break;
        case 4: drawn{any<ZkSCanPn>(PN), c.pick(8) ? bytes : nullptr}(ZkCanPn_setDataMask); break;
        case 5: drawn{any<ZkSCanPn>(PN), c.signed_size({1})}(ZkCanPn_setDataIgnore); break;
        default: ZkCanPn_findPNBaudRate(c.size({500000})); break;
        }
        break;
    case 10: ZkCanPn_apply(any<ZkSCanPn>(PN)); break;
    case 11: ZkCanPn_start(any<ZkSCanPn>(PN)); break;
    case 12: ZkCanPn_stop(any<ZkSCanPn>(PN)); break;
    case 13: ZkCanPn_destroyAll(channel()); break;
    case 14: {
        ZkSCanEfg *e = nullptr;
        drawn{in->block(&e), channel(), c.size({1, 2, 16})}(ZkCanEfg_create);
        handles->made(EFG, e);
        break;
    }
    case 15: ZkCanEfg_destroy(channel()); break;
    case 16: drawn{any<ZkSCanEfg>(EFG), c.signed_size({1, 2}), uint16_t(c.size({0xFFFF}))}(ZkCanEfg_setNumber); break;
    case 17: drawn{any<ZkSCanEfg>(EFG), c.signed_size({0xF}), c.signed_size({8, 15})}(ZkCanEfg_setDlc); break;
    // Only the first pointer may be null; the second is always the byte buffer.
    case 18: drawn{any<ZkSCanEfg>(EFG), c.flag() ? bytes : nullptr, bytes}(ZkCanEfg_setData); break;
    case 19: drawn{any<ZkSCanEfg>(EFG), c.u32(), id(), format()}(ZkCanEfg_setId); break;
    case 20: {
        int32_t state = 0;
        ZkSCanEfgConfig cfg{};
        drawn{any<ZkSCanEfg>(EFG), in->block(&state)}(ZkCanEfg_getState);
        drawn{any<ZkSCanEfg>(EFG), in->block(&cfg)}(ZkCanEfg_copyConfig);
        break;
    }
    case 21:
        switch (c.pick(5)) {
        case 0: ZkCanEfg_start(any<ZkSCanEfg>(EFG)); break;
        case 1: ZkCanEfg_stop(any<ZkSCanEfg>(EFG)); break;
        case 2: ZkCanEfg_apply(any<ZkSCanEfg>(EFG)); break;
        case 3: drawn{any<ZkSCanEfg>(EFG), c.signed_size({1})}(ZkCanEfg_setRtr); break;
        default: drawn{any<ZkSCanEfg>(EFG), c.signed_size({1})}(ZkCanEfg_setBrs); break;
        }
        break;
    case 22: ZkCanEfg_sendErrorFrame(any<ZkSCanEfg>(EFG)); break;
    default: drawn{any<ZkSCanEfg>(EFG), c.flag() ? efg_event : nullptr, nullptr}(ZkCanEfg_connectEvent); break;
    }
}

// Weights the families: one step in eight for boards and channels, two for channel settings, three
// for messages and two for the rest. It is also entered from the callbacks, so it must not rely on
// state left half changed by an outer step.
void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    switch (c.pick(8)) {
    case 0: call = "boards and channels"; board_call(c, call); break;
    case 1:
    case 2: call = "channel"; channel_call(c); break;
    case 3:
    case 4:
    case 5: call = "messages"; msg_call(c); break;
    default: call = "statistics, partial networking, error frames"; stat_pn_efg_call(c); break;
    }
    // Destroying a board or channel may take other objects with it, so all kinds are checked after
    // each step and not only the one just called. This comes before fuzz_after_call so that the
    // pool it receives is up to date.
    for (unsigned k = 0; k < KINDS; ++k)
        handles->sweep(k, [k](void *p) { return live(k, p); });
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    // 37 is odd, so the 256 bytes are all different: 0, 37, 74 and so on, wrapping at index 7 to
    // 3. A shifted or misplaced copy is thus easy to see.
    for (unsigned k = 0; k < sizeof bytes; ++k)
        bytes[k] = uint8_t(k * 37);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    // Taken from the length's lowest bit, so the choice uses up no input bytes: an even size gives
    // revision 0, an odd one revision 1.
    const uint16_t revision = uint16_t(size & 1);  // with a transceiver of its own, or of type 2
    fuzz_on_fresh_board(c, *handles, {.host_services = false}, ENDS, [revision] {
        // The models of the previous input go first, before the slot is described and a fresh
        // type-1 model is installed; otherwise modules left from an earlier run could still
        // answer.
        board::cantp1_model_remove_all();
        board::mslave_peer_detach_all();
        board::dpm_model_remove_all();
        // A poll moves the clock by a ten-thousandth of a second, so a wait of 10 ms ends after
        // about a hundred polls.
        board::cpu_set_poll_step(board::time_rate() / 10000);
        // The slot has to be described before the configuration sections and module addresses are
        // set up from it, and the model is installed last, at the address then in the table.
        zk7310_fixture_set_slot(TP1_SLOT, {ZK7310_CLASS_CAN, 1, 1u << (TP1_LINE - 1), 1, revision});
        zk7310_io_cfg_sections_set();
        zk7310_init_module_address();
        can_tp1_start_forget();
        can_tp1_tables_clear();
        ZkTimeSync_forget();
        canfd_drivers_forget();
        ZkCanTp1_forget();
        board::cantp1_model_install(can_tp1_address_table[0], 24000000);
        g_ZkCanMaxWarningPrintCount = 0;
        g_ZkCanMaxInfoPrintCount = 0;
        g_ZkCanMaxErrorPrintCount = 0;
    }, step);
    return 0;
}

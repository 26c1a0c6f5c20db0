// Diagnosis services of the I/O extension unit: diagnosis data of I/O
// modules, the global and per-module resets, and alive supervision of the
// unit's layers (a master time-out kept by the unit, a slave time-out tested
// here). Set-up failures end the application with a message of module 22.
#include <cstring>

#include "frame/board_init.h"
#include "frame/heap.h"
#include "frame/live.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/zkbrcu.h"
#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/brcu_words.h"
#include "platform/cpu.h"
#include "platform/exit.h"

// These four tables hold the alive supervision of each layer, indexed by unit and by layer - 1.
// The state is 0 until a first counter value arrives, 1 while the counter is followed and 2 after
// a failure. The flag is 1 while a silence is being timed, and the control value says whether
// messages are judged, drained or ignored.
uint8_t BoardAliveCounter[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
uint8_t BoardAliveState[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
uint8_t BoardAliveTimeoutFlag[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
uint8_t BoardAliveCtrl[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
// In seconds and shared by every unit and layer; -1 switches the silence test off but leaves the
// counter test running.
double ZKBRCUDiagSlaveTimeOutVal = 2.0;

namespace {

// The codes marked with + are bases to which a handle's index is added. Alive requests for layers
// 1 to 14 thus use 48 to 61 and stay below CMD_DIAG_INIT.
enum : uint16_t {
    CMD_DIAG_INIT = 63,
    CMD_DIAG_REQUEST = 64,       // + diagnosis index
    CMD_GLOBAL_RESET_INIT = 384,
    CMD_GLOBAL_RESET = 385,
    CMD_MODULE_RESET_INIT = 386,
    CMD_MODULE_RESET = 387,      // + reset index
    CMD_ALIVE_INIT = 2304,
    CMD_ALIVE_REQUEST = 48,      // + layer - 1
    CMD_MASTER_TIMEOUT = 2305,
    KIND_SEQUENTIAL = 258,
};
constexpr double ALIVE_RESTART = 2.0;
// The depth requested for every parameter set here. The overrun arithmetic in
// zkbrcu_diag_alive_read relies on the same number, so the two must change together.
constexpr unsigned SETS = 4;

// One flag per service already set up on a unit, so that a repeated init sends no second command.
// Layers and slots index it directly from 1, which is why 9 entries serve slots up to 8 and entry
// 0 stays unused.
struct registrations {
    uint8_t diag[ZKBRCU_LAYERS][9];   // (layer, first slot)
    uint8_t reset[ZKBRCU_LAYERS][9];
    uint8_t alive[ZKBRCU_LAYERS];
    uint8_t global_reset;
    uint8_t alive_master;
};

// Links a unit's master time-out set to the access it is sent through. There is one node for each
// unit with alive supervision, added by the first alive init of that unit.
struct alive_node {
    zkmsc_param_handle *master;
    ZkBrcuAccess *access;
    alive_node *next;
};

registrations *ZkBrcuDiagHandle[ZKBRCU_DIAG_UNITS];
// The next free diagnosis index of each unit. It advances once per init command sent, and the
// index becomes part of the request code.
uint8_t ModuleIndex[ZKBRCU_DIAG_UNITS];
uint8_t ModuleResetIndex[ZKBRCU_DIAG_UNITS];
// Serves two waits that never overlap for a layer: the start of the restart pause, and the first
// read that found no message.
ts_timestamp BoardAliveTimeoutVal[ZKBRCU_DIAG_UNITS][ZKBRCU_LAYERS];
alive_node *DAliveParamSetPtrMemRoot;

// The remainder keeps the result inside the per-unit tables. Every service must go through this
// function to reach the same row for an access.
unsigned unit_of(const ZkBrcuAccess *a) { return (a->slot + a->msc->second) % ZKBRCU_DIAG_UNITS; }

// Does not return, so callers go on without an else branch. A null access is allowed for settings
// that belong to no single unit; the message then names module 1.
[[noreturn]] void fail(const ZkBrcuAccess *a, int number, const char *text)
{
    msg_error_printf(MSG_SM_IOX, number, text, a ? zkbrcu_module_number(a->slot) : 1);
    board::board_exit(1);
}

void info(const ZkBrcuAccess *a, int number, const char *text, int x = 0, int y = 0)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_IOX, number, text, zkbrcu_module_number(a->slot), x, y);
}

void check(const ZkBrcuAccess *a, int result)
{
    if (result != ZKMSC_OK)
        zkbrcu_msc_communication_error(a->slot, static_cast<uint16_t>(result));
}

// Creates the unit's table on first use, zeroed so that nothing counts as registered. The
// reference to the array element makes the new pointer stay in ZkBrcuDiagHandle.
registrations &table_of(const ZkBrcuAccess *a)
{
    registrations *&t = ZkBrcuDiagHandle[unit_of(a)];
    if (t == nullptr) {
        t = static_cast<registrations *>(board_malloc(sizeof(registrations)));
        if (t == nullptr)
            fail(a, 29952, "M%d DIAG: memory allocation error");
        std::memset(t, 0, sizeof *t);
    }
    return *t;
}

// The minor number counts only when the major numbers are equal: for a required 1.4, both 1.7 and
// 2.0 pass and 1.3 does not. A slot without an information section counts as too old.
bool protocol_at_least(const ZkBrcuAccess *a, uint16_t major, uint16_t minor)
{
    const zkmsc_info_section *s = ZkBrcuInfoSecPtr[a->slot];
    return s && (s->master_set1[0] > major || (s->master_set1[0] == major && s->master_set1[1] >= minor));
}

// Module slots of a board type, 0 for an unknown type.
unsigned slots_of(uint16_t type) { return type == 7382 ? 6 : type == 7391 ? 8 : type == 7358 ? 6 : 0; }
// Board type 7382 exists only on layer 1, and the other types only on layers 2 to 14.
bool layer_ok(uint16_t type, uint16_t layer)
{
    return layer >= 1 && layer <= 14 && (type == 7382 ? layer == 1 : layer != 1);
}

// Handles are never taken back; those of an earlier heap lay-out went with it.
zk_live_set *live()
{
    static zk_live_set handles[ZKBRCU_HANDLE_KINDS];
    static unsigned long layout = 0;
    // Checked on every access, so the first lookup or entry after a change of heap lay-out already
    // sees empty sets. Otherwise an old address could match a block allocated later.
    if (layout != heap_layouts()) {
        for (zk_live_set &set : handles)
            set.forget();
        layout = heap_layouts();
    }
    return handles;
}

// A handle is taken only by the unit and the service it was made for.
bool handle_ok(const ZkBrcuAccess *a, const zkbrcu_diag_handle *h, zkbrcu_handle_kind kind)
{
    // Liveness comes first: h->access may be read only once h is known to be a handle of this
    // kind.
    return zkbrcu_handle_live(kind, h) && h->access == a;
}

// Returns a zeroed handle that is bound to its access and already entered as live. Both a failed
// allocation and a failed entry end the application, so callers need no null test.
zkbrcu_diag_handle *new_handle(const ZkBrcuAccess *a, zkbrcu_handle_kind kind, int number, const char *text)
{
    auto *h = static_cast<zkbrcu_diag_handle *>(board_malloc(sizeof(zkbrcu_diag_handle)));
    if (h == nullptr)
        fail(a, number, text);
    std::memset(h, 0, sizeof *h);
    h->access = a;
    if (!zkbrcu_handle_enter(kind, h))
        fail(a, number, text);
    return h;
}

// A run-time command, then the ECU interface's interrupt word.
int run_command(const ZkBrcuAccess *a, uint16_t code)
{
    // The interrupt word is written even when the send failed; the caller gets the result of the
    // send.
    const int r = zkmsc_cmd_send(a->msc, code, 0);
    a->msc->write(a->msc->user, brcu::INT_WORD, 0, 0);
    return r;
}

// Seconds since the stamp. A model restart sets the time base back to zero:
// a stamp from before it is ahead of now, and the wait starts afresh from now
// (else it would last as long as the model had run).
double alive_seconds_since(ts_timestamp &t)
{
    ts_timestamp now;
    ts_timestamp_read(&now);
    // The caller's stamp is moved as well. With a stamp of 100 s and a time base now at 3 s, this
    // call returns 0 and a call at 4 s returns 1.
    if (ts_timestamp_compare(&now, &t, TS_LESS)) {
        t = now;
        return 0.0;
    }
    return ts_timestamp_interval(&t, &now);
}

bool is_minus_one(double t) { return t > -1.0 - 1e-12 && t < -1.0 + 1e-12; }

// A failure (state 2) survives the restart. Other layers fall back to state 0, so the first
// counter value after the pause becomes the new reference and is not compared with the old one.
void restart_all(unsigned u)
{
    for (unsigned l = 0; l < ZKBRCU_LAYERS; ++l) {
        BoardAliveTimeoutFlag[u][l] = 0;
        BoardAliveCtrl[u][l] = ZKBRCU_ALIVE_RESTART;
        if (BoardAliveState[u][l] != 2)
            BoardAliveState[u][l] = 0;
    }
}

// Looks without creating: unlike table_of, it allocates nothing for a unit that was never set up.
bool alive_master(const ZkBrcuAccess *a)
{
    const registrations *t = ZkBrcuDiagHandle[unit_of(a)];
    return t != nullptr && t->alive_master;
}

}  // namespace

bool zkbrcu_handle_enter(zkbrcu_handle_kind kind, const void *h)
{
    return kind < ZKBRCU_HANDLE_KINDS && live()[kind].enter(h);
}
bool zkbrcu_handle_live(zkbrcu_handle_kind kind, const void *h)
{
    return kind < ZKBRCU_HANDLE_KINDS && live()[kind].has(h);
}

// Checks all arguments before anything is allocated or sent; a bad one ends the application. A
// second init for the same layer and first slot returns silently and leaves *out unchanged, so the
// caller must keep the handle of the first.
void zkbrcu_diag_init(ZkBrcuAccess *a, zkbrcu_diag_handle **out, uint16_t board_type, uint16_t layer, uint16_t n,
                      const uint16_t *slots, const uint16_t *channels, uint32_t, uint32_t, uint16_t fixed_bytes,
                      uint16_t bytes_per_8)
{
    if (!zkbrcu_access_live(a))
        return;
    const unsigned u = unit_of(a);
    if (ModuleIndex[u] >= ZKBRCU_DIAG_MAX)
        fail(a, 29968, "M%d DIAG Init: maximum number of diagnosis modules exceeded");
    registrations &t = table_of(a);
    const unsigned board_slots = slots_of(board_type);
    if (board_slots == 0)
        fail(a, 29969, "M%d Diag Init: illegal board type specified");
    if (!layer_ok(board_type, layer))
        fail(a, 29970, "M%d Diag Init: illegal layer number specified");
    if (n == 0 || n > board_slots)
        fail(a, 29971, "M%d Diag Init: illegal number of module slots specified");
    unsigned sum = 0;
    for (unsigned k = 0; k < n; ++k) {
        if (slots == nullptr || slots[k] == 0 || slots[k] > board_slots)
            fail(a, 29972, "M%d Diag Init: illegal slot number specified");
        if (channels == nullptr || channels[k] > 8)
            fail(a, 29973, "M%d Diag Init: illegal number of slot channel specified");
        // The channel total over all the slots sizes the data set, including slots beyond the four
        // that fit the command.
        sum += channels[k];
    }
    // No place for the handle: nothing is registered that nobody could read.
    if (t.diag[layer][slots[0]] || out == nullptr)
        return;
    // Channels are counted in started groups of 8, and the size is made even because sets are
    // measured in words. With 5 fixed bytes, 2 bytes per group and 12 channels, this gives 5 + 2 *
    // 2 = 9, rounded up to 10 bytes or 5 words.
    uint32_t size = fixed_bytes + bytes_per_8 * ((sum + 7) / 8);
    size += size & 1u;
    zkbrcu_diag_handle *h = new_handle(a, ZKBRCU_DIAG_HANDLE, 29952, "M%d DIAG: memory allocation error");
    // A set's width is 16 bits of words: a larger size is no set of its low bits.
    check(a, size / 2 > 0xFFFFu ? int(ZKMSC_NO_DPM)
                                : zkmsc_param_handle_get(a->msc, &h->set, KIND_SEQUENTIAL, ZKMSC_DIR_READ, 2, SETS,
                                                         static_cast<uint16_t>(size / 2)));
    // Must equal the number of diagnosis inits sent to this unit before, since the request code is
    // built from it. The counter therefore moves on only after the command below.
    h->index = ModuleIndex[u];
    // Room for four (slot, channels) pairs; the rest of the module slots do
    // not fit the command, and unused pairs are 0.
    uint16_t w[15] = {static_cast<uint16_t>(h->set->base), static_cast<uint16_t>(h->set->base >> 16), layer, n,
                      fixed_bytes, bytes_per_8, 2};
    // The fourth pair fills w[13] and w[14], the last two of the 15 words. w[3] still carries the
    // full n when more slots were given.
    for (unsigned k = 0; k < n && k < 4; ++k) {
        w[7 + 2 * k] = slots[k];
        w[8 + 2 * k] = channels[k];
    }
    check(a, zkmsc_init_cmd_send(a->msc, CMD_DIAG_INIT, 15, w));
    ++ModuleIndex[u];
    t.diag[layer][slots[0]] = 1;
    *out = h;
    info(a, 13568, "M%d Diag Init: module on slot %d on unit %d initialized for diagnosis", slots[0], layer);
}

// Only asks the unit for new data; the answer is fetched separately with zkbrcu_diag_read.
int zkbrcu_diag_request(ZkBrcuAccess *a, zkbrcu_diag_handle *h)
{
    if (!handle_ok(a, h, ZKBRCU_DIAG_HANDLE))
        return ZKMSC_BAD_HANDLE;
    return run_command(a, static_cast<uint16_t>(CMD_DIAG_REQUEST + h->index));
}

// The buffer must hold a whole set, h->set->w words. The handle is checked before that width is
// read from it.
int zkbrcu_diag_read(ZkBrcuAccess *a, zkbrcu_diag_handle *h, uint16_t *data, uint16_t *fresh)
{
    // No place for a result, or for the set's words: refused as a handle
    // that is no set, nothing written and no set taken.
    if (fresh == nullptr)
        return ZKMSC_BAD_HANDLE;
    if (!handle_ok(a, h, ZKBRCU_DIAG_HANDLE)) {
        *fresh = 0;
        return ZKMSC_BAD_HANDLE;
    }
    if (!zkio_block_ok(data, h->set->w))
        return ZKMSC_BAD_HANDLE;
    // zkmsc_read reports a number of sets, which is reduced to 0 or 1 for the caller. Starting
    // from 0 keeps *fresh defined if the read fails early.
    uint16_t sets = 0;
    const int r = zkmsc_read(a->msc, h->set, &sets, data);
    *fresh = sets >= 1 ? 1 : 0;
    return r;
}

void zkbrcu_diag_global_reset_init(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a))
        return;
    if (!protocol_at_least(a, 1, 4))
        fail(a, 30000,
             "M%d Diag Global Reset Init: wrong protocol version. Please update application firmware of the Brevant "
             "system.");
    registrations &t = table_of(a);
    // One registration serves the whole unit, whichever caller asks first; later calls send
    // nothing.
    if (t.global_reset)
        return;
    check(a, zkmsc_init_cmd_send(a->msc, CMD_GLOBAL_RESET_INIT, 0, nullptr));
    t.global_reset = 1;
    info(a, 13570, "M%d Diag Global Reset Init: global diagnosis reset initialized successfully");
}

int zkbrcu_diag_global_reset(ZkBrcuAccess *a)
{
    return zkbrcu_access_live(a) ? run_command(a, CMD_GLOBAL_RESET) : ZKMSC_BAD_HANDLE;
}

// Registers a run of n slots starting at first_slot. The run is identified by layer and first slot
// alone, so a second init with the same start but another n is ignored and gives no handle.
void zkbrcu_diag_module_reset_init(ZkBrcuAccess *a, zkbrcu_diag_handle **out, uint16_t board_type, uint16_t layer,
                                   uint16_t n, uint16_t first_slot)
{
    if (!zkbrcu_access_live(a))
        return;
    if (!protocol_at_least(a, 1, 4))
        fail(a, 30016,
             "M%d Diag Module Reset Init: wrong protocol version. Please update application firmware of the Brevant "
             "system.");
    const unsigned u = unit_of(a);
    if (ModuleResetIndex[u] >= ZKBRCU_DIAG_MAX)
        fail(a, 30017, "M%d Diag Module Reset Init: maximum number of diagnosis modules exceeded");
    registrations &t = table_of(a);
    const unsigned board_slots = slots_of(board_type);
    if (board_slots == 0)
        fail(a, 30018, "M%d Diag Module Reset Init: illegal board type specified");
    if (!layer_ok(board_type, layer))
        fail(a, 30019, "M%d Diag Module Reset Init: illegal layer number specified");
    if (first_slot == 0 || first_slot > board_slots)
        fail(a, 30021, "M%d Diag Module Reset Init: illegal first slot number specified");
    // Tests the last slot of the run. With 8 slots and a first slot of 7, n = 2 ends at 8 and
    // passes, while n = 3 ends at 9 and fails. Zero is excluded first because the run would then
    // end before it starts.
    if (n == 0 || first_slot + n - 1u > board_slots)
        fail(a, 30020, "M%d Diag Module Reset Init: illegal number of module slots specified");
    if (t.reset[layer][first_slot] || out == nullptr)
        return;
    zkbrcu_diag_handle *h = new_handle(a, ZKBRCU_RESET_HANDLE, 29952, "M%d DIAG: memory allocation error");
    // Reset handles are numbered separately from diagnosis handles, so each service's request
    // codes start at its own base.
    h->index = ModuleResetIndex[u];
    const uint16_t w[3] = {layer, n, first_slot};
    check(a, zkmsc_init_cmd_send(a->msc, CMD_MODULE_RESET_INIT, 3, w));
    ++ModuleResetIndex[u];
    t.reset[layer][first_slot] = 1;
    *out = h;
    info(a, 13571, "M%d Diag Module Reset Init: module on slot %d on unit %d initialized for reset", first_slot, layer);
}

int zkbrcu_diag_module_reset(ZkBrcuAccess *a, zkbrcu_diag_handle *h)
{
    if (!handle_ok(a, h, ZKBRCU_RESET_HANDLE))
        return ZKMSC_BAD_HANDLE;
    return run_command(a, static_cast<uint16_t>(CMD_MODULE_RESET + h->index));
}

// Sets up supervision of one layer. The unit's first alive init also creates the master time-out
// set that all its layers share.
void zkbrcu_diag_alive_init(ZkBrcuAccess *a, zkbrcu_diag_handle **out, uint16_t board_type, uint16_t layer)
{
    if (!zkbrcu_access_live(a))
        return;
    if (!protocol_at_least(a, 1, 7))
        fail(a, 30022,
             "M%d DIAG ALIVE Init: wrong protocol version. Please update application firmware of the Brevant system.");
    registrations &t = table_of(a);
    if (slots_of(board_type) == 0)
        fail(a, 29984, "M%d Diag Alive Init: illegal board type specified");
    if (!layer_ok(board_type, layer))
        fail(a, 29985, "M%d Diag Alive Init: illegal layer number specified");
    if (t.alive[layer] || out == nullptr)
        return;
    zkbrcu_diag_handle *h = new_handle(a, ZKBRCU_ALIVE_HANDLE, 29953, "M%d DIAG ALIVE Init: memory allocation error.");
    zkmsc_param_handle *master = nullptr;
    if (!t.alive_master) {
        check(a, zkmsc_param_handle_get(a->msc, &master, 1, ZKMSC_DIR_WRITE, 2, SETS, 1));
        auto *node = static_cast<alive_node *>(board_malloc(sizeof(alive_node)));
        if (node == nullptr)
            fail(a, 29953, "M%d DIAG ALIVE Init: memory allocation error.");
        *node = {master, a, nullptr};
        // Appended at the end, so time-outs are sent to the units in the order of their first
        // alive init.
        alive_node **end = &DAliveParamSetPtrMemRoot;
        while (*end != nullptr)
            end = &(*end)->next;
        *end = node;
    }
    check(a, zkmsc_param_handle_get(a->msc, &h->set, KIND_SEQUENTIAL, ZKMSC_DIR_READ, 2, SETS, 1));
    // Here the index follows from the layer and not from a counter. It selects both the request
    // code and the column of the BoardAlive tables, whereas t.alive is indexed by the layer
    // itself.
    h->index = static_cast<uint16_t>(layer - 1);
    // Only the init that created the master set passes its address; later layers of the unit send
    // 0.
    const uint32_t m = master ? master->base : 0;
    const uint16_t w[5] = {static_cast<uint16_t>(h->set->base), static_cast<uint16_t>(h->set->base >> 16),
                           h->index, static_cast<uint16_t>(m), static_cast<uint16_t>(m >> 16)};
    check(a, zkmsc_init_cmd_send(a->msc, CMD_ALIVE_INIT, 5, w));
    const unsigned u = unit_of(a);
    BoardAliveCounter[u][h->index] = BoardAliveState[u][h->index] = 0;
    BoardAliveTimeoutFlag[u][h->index] = BoardAliveCtrl[u][h->index] = 0;
    t.alive[layer] = 1;
    t.alive_master = 1;
    // This applies to all units, so a different slave time-out has to be set after the last alive
    // init.
    ZKBRCUDiagSlaveTimeOutVal = 2.0;
    *out = h;
    info(a, 13569, "M%d Diag Alive Init: unit %d initialized for diagnosis", layer);
}

// While supervision is off this reports success without sending anything, so a cyclic caller need
// not know about the switch.
int zkbrcu_diag_alive_request(ZkBrcuAccess *a, zkbrcu_diag_handle *h)
{
    if (!handle_ok(a, h, ZKBRCU_ALIVE_HANDLE))
        return ZKMSC_BAD_HANDLE;
    if (BoardAliveCtrl[unit_of(a)][h->index % ZKBRCU_LAYERS] == ZKBRCU_ALIVE_OFF)
        return 0;
    return run_command(a, static_cast<uint16_t>(CMD_ALIVE_REQUEST + h->index));
}

// Call this cyclically: each call moves the layer one step through restart, pause and judging. Off
// and pause still report an earlier failure but never set *fresh. A failure stays reported until
// the state is cleared, even if good messages return.
int zkbrcu_diag_alive_read(ZkBrcuAccess *a, zkbrcu_diag_handle *h, uint16_t *failed, uint16_t *fresh)
{
    if (failed == nullptr || fresh == nullptr)
        return ZKMSC_BAD_HANDLE;
    if (!handle_ok(a, h, ZKBRCU_ALIVE_HANDLE)) {
        *fresh = 0;
        return ZKMSC_BAD_HANDLE;
    }
    const unsigned u = unit_of(a), l = h->index % ZKBRCU_LAYERS;
    uint8_t &ctrl = BoardAliveCtrl[u][l], &state = BoardAliveState[u][l];
    *fresh = 0;
    if (ctrl == ZKBRCU_ALIVE_OFF) {
        *failed = state == 2;
        return 0;
    }
    if (ctrl == ZKBRCU_ALIVE_RESTART) {
        // The pause is measured from the first read after the restart, not from the restart call
        // itself.
        ts_timestamp_read(&BoardAliveTimeoutVal[u][l]);
        ctrl = ZKBRCU_ALIVE_RESTARTING;
    }
    uint16_t sets = 0, value = 0;
    if (ctrl == ZKBRCU_ALIVE_RESTARTING) {
        // The unit's messages of the pause are drained unjudged: at most a
        // read per set and one that finds none, so a unit whose words always
        // show a new set (a reading word left set) cannot hold the caller;
        // the next read goes on draining.
        *failed = state == 2;
        for (unsigned k = 0; k <= SETS; ++k) {
            if (const int r = zkmsc_read(a->msc, h->set, &sets, &value); r != ZKMSC_OK)
                return r;
            if (sets == 0)
                break;
        }
        // Judging begins with the next call, after more than 2 s of pause.
        if (board::device_clock_span_passed(alive_seconds_since(BoardAliveTimeoutVal[u][l]), ALIVE_RESTART,
                                            board::span_bound::exceeded))
            ctrl = ZKBRCU_ALIVE_ON;
        return 0;
    }
    if (const int r = zkmsc_read(a->msc, h->set, &sets, &value); r != ZKMSC_OK)
        return r;
    if (sets != 0) {
        *fresh = 1;
        BoardAliveTimeoutFlag[u][l] = 0;
        // There is nothing to compare the first value with, so it is taken as the reference. Only
        // the low byte of the counter is kept and compared.
        if (state == 0) {
            state = 1;
            BoardAliveCounter[u][l] = static_cast<uint8_t>(value);
        } else if (state == 1) {
            // The read takes the oldest set still intact: after an overrun of
            // the 4 sets the counter jumps by the sets lost, which is no failure.
            const unsigned step = sets > SETS ? sets - SETS + 1 : 1;
            // If 6 sets arrived since the last read, the step is 6 - 4 + 1 = 3, so a counter last
            // seen at 10 must now be 13. Up to 4 sets give a step of 1. The cast lets the counter
            // wrap from 255 to 0.
            if (static_cast<uint8_t>(value) != static_cast<uint8_t>(BoardAliveCounter[u][l] + step))
                state = 2;
            BoardAliveCounter[u][l] = static_cast<uint8_t>(value);
        }
    } else if (BoardAliveTimeoutFlag[u][l] == 0) {
        // Silence is timed from the first empty read, not from the last message. With a limit of 2
        // s and a first empty read at 10.5 s, the layer fails at the first empty read after 12.5
        // s. Any message in between clears the flag and ends the timing.
        ts_timestamp_read(&BoardAliveTimeoutVal[u][l]);
        BoardAliveTimeoutFlag[u][l] = 1;
    } else if (!is_minus_one(ZKBRCUDiagSlaveTimeOutVal) &&
               board::device_clock_span_passed(alive_seconds_since(BoardAliveTimeoutVal[u][l]), ZKBRCUDiagSlaveTimeOutVal,
                                               board::span_bound::exceeded)) {
        // This also catches a layer that has never sent anything, because state 0 is not exempt.
        state = 2;
    }
    *failed = state == 2;
    return 0;
}

// Takes seconds from 0 to 600, or -1. Only units already on the list are reached, so it belongs
// after the alive inits; a unit added later does not get the value from this call.
void zkbrcu_diag_alive_master_timeout_set(double t)
{
    uint16_t value;
    if (is_minus_one(t)) {
        value = 0xFFFF;
    } else {
        // Written as a negated range so that a NaN, for which every comparison is false, is
        // refused too.
        if (!(t >= 0.0 && t <= 600.0))
            fail(nullptr, 30023, "M%d DIAG ALIVE master timeout set: illegal timeout value specified");
        // Rounded to hundredths of a second: 1.5 becomes 150. The maximum of 600 gives 60000,
        // which cannot collide with the 0xFFFF sent for -1.
        value = static_cast<uint16_t>(t * 100.0 + 0.5);
    }
    // Every unit's failure is reported, not only the last one's.
    for (alive_node *n = DAliveParamSetPtrMemRoot; n != nullptr; n = n->next) {
        const uint16_t words[1] = {value};
        const int r = zkmsc_send(n->access->msc, n->master, CMD_MASTER_TIMEOUT, 0, words);
        n->access->msc->write(n->access->msc->user, brcu::INT_WORD, 0, 0);
        if (r != ZKMSC_OK)
            msg_error_printf(MSG_SM_IOX, 30024, "M%d DIAG ALIVE master timeout set: error during timeout value setup",
                             1);
    }
}

// Nothing is sent to the units; the next alive read uses the new limit, even for a silence already
// being timed.
void zkbrcu_diag_alive_slave_timeout_set(double t)
{
    if (!is_minus_one(t) && !(t >= 0.0 && t <= 600.0))
        fail(nullptr, 30025, "M%d DIAG ALIVE slave timeout set: illegal timeout value specified");
    ZKBRCUDiagSlaveTimeOutVal = t;
}

void zkbrcu_diag_alive_slave_timeout_reset(ZkBrcuAccess *a)
{
    if (zkbrcu_access_live(a) && alive_master(a))
        restart_all(unit_of(a));
}

// Restarts the unit's layers if at least one is off. When none is off it does nothing, so repeated
// calls do not keep throwing supervision back into its pause.
void zkbrcu_diag_alive_slave_timeout_enable(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a) || !alive_master(a))
        return;
    const unsigned u = unit_of(a);
    for (unsigned l = 0; l < ZKBRCU_LAYERS; ++l)
        if (BoardAliveCtrl[u][l] == ZKBRCU_ALIVE_OFF) {
            restart_all(u);
            return;
        }
}

// Leaves the states alone, so alive reads go on reporting a failure found earlier. Requests are no
// longer sent until supervision is restarted.
void zkbrcu_diag_alive_slave_timeout_disable(ZkBrcuAccess *a)
{
    if (!zkbrcu_access_live(a) || !alive_master(a))
        return;
    const unsigned u = unit_of(a);
    for (unsigned l = 0; l < ZKBRCU_LAYERS; ++l)
        BoardAliveCtrl[u][l] = ZKBRCU_ALIVE_OFF;
}

// Returns everything to the state before the first init. Tables and list nodes are dropped without
// being freed, and handles held by callers are refused afterwards. The time stamps may stay, since
// a cleared flag makes the next empty read take a new one.
void zkbrcu_diag_forget()
{
    for (unsigned k = 0; k < ZKBRCU_HANDLE_KINDS; ++k)
        live()[k].forget();
    std::memset(ZkBrcuDiagHandle, 0, sizeof ZkBrcuDiagHandle);
    std::memset(ModuleIndex, 0, sizeof ModuleIndex);
    std::memset(ModuleResetIndex, 0, sizeof ModuleResetIndex);
    std::memset(BoardAliveCounter, 0, sizeof BoardAliveCounter);
    std::memset(BoardAliveState, 0, sizeof BoardAliveState);
    std::memset(BoardAliveTimeoutFlag, 0, sizeof BoardAliveTimeoutFlag);
    std::memset(BoardAliveCtrl, 0, sizeof BoardAliveCtrl);
    DAliveParamSetPtrMemRoot = nullptr;
    ZKBRCUDiagSlaveTimeOutVal = 2.0;
}

// Start-up of the data acquisition service and its top-level state: the
// manager (whose handle the host finds in the registry), the applications
// with their foreground tables, the application-stop hook, and the clean-ups
// of an application or a host process.
#include <cstring>

#include "daq/daq_intern.h"
#include "daq/zkdaq.h"
#include "frame/board_init.h"
#include "frame/heap.h"
#include "frame/stdsvc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/memory.h"

extern "C" {
ZkDaq_manager g_DaqManagerBG;
ZkDaq_manager_fg g_DaqManagerFG;
}

namespace {

}  // namespace

// Null when the allocation fails, otherwise zeroed: a new foreground table thus has no service
// groups, and _ZkDaq_Service finds nothing to run in it.
void *ZkDaq_zalloc(size_t n)
{
    void *p = hblib_malloc(n);
    if (p)
        std::memset(p, 0, n);
    return p;
}

namespace {

// The text goes through %s so that a percent sign in it is not read as a format.
void report(const char *text) { msg_error_printf(MSG_SM_HBLIB, 0, "%s", text); }

}  // namespace

int _ZkDaq_Init(void *ctx, int, int) { return _ZkDaq_InitMP(ctx, 1, 0, 0); }

// The set-up runs once, the topology on each successful call. Only a failed manager ends the
// start-up; a missing stop hook or application is just reported. As initialised is already 1 by
// then, a later call does not repeat those steps.
int _ZkDaq_InitMP(void *ctx, uint32_t processors, uint32_t application, uint32_t spare)
{
    if (g_DaqManagerBG.initialised == 0) {
        int r = ZkDaq_InitManager(ctx);
        if (r != 0) {
            // The host could not address the service at all; a later start-up tries again.
            msg_error_printf(MSG_SM_HBLIB, 0,
                             "ZkDaq_InitMP: Error initializing the manager (out of memory, %d), data acquisition is "
                             "not available.",
                             r);
            return r;
        }
        // Lists that ask for it end their recording when the simulation stops.
        if (hblib_simstate_register_hook(2, 0, ZkDaq_ApplicationStopHook) != 0 ||
            hblib_simstate_register_hook(1, 0, ZkDaq_ApplicationStopHook) != 0)
            report("ZkDaq_InitMP: Error registering the application stop hook, lists keep recording after STOP.");
        // Without an application no list can be created (-260): say so now.
        if (ZkDaq_CreateApplication(ctx, 0xFFFFFFFFu, 0, processors, 0, 0) != 0)
            report("ZkDaq_InitMP: Error creating the application (out of memory), no lists can be created.");
        // The background state is set up before the hooks that run the service are entered.
        ZkDaqBG_Init();
        // The frame's rate-limited background services run service 0 and
        // the background service every 25 ms.
        hblib_daq_service_hook = _ZkDaq_Service;
        hblib_daq_background_hook = _ZkDaq_Background;
    }
    return ZkDaq_SetMpTopology(ctx, processors, application, spare);
}

// Makes the manager known to the host through a module entry whose registry block carries the
// manager's handle. The flags decide whether the block also describes fast memory. On an error
// return initialised stays 0, so the next _ZkDaq_InitMP runs all of this again.
int ZkDaq_InitManager(void *ctx)
{
    uint32_t size = 0, flags = 0;
    zk7310_daq_pp_info_get(&size, &flags, 1);
    const uint32_t fast = flags & ZKDAQ_MANAGER_FAST_MEMORY;
    if (fast) {
        auto *pool = static_cast<uint8_t *>(ZkPktTxRx_startUp(nullptr));
        if (!pool)
            return ZKDAQ_ERR_NULL;
        store_be32(pool + ZKPKT_POOL_MEMORY_SIZE, size);
        zk7310_daq_pp_pool_ptr_set(pool);
    }
    vcm_module_entry *entry = vcm_module_register(VCM_ID_DAQ, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                                  "Data Acquisition Module", 1, 15, 0, 0, 0, 0, fast, 0);
    // 12 bytes hold owner, key and type; the other 8 hold the fast size and flags, which may
    // therefore be written only when fast is set.
    const uint32_t length = fast ? 20 : 12;
    auto *block = static_cast<ZkDaq_registry_block *>(vcm_cfg_malloc(length));
    if (!entry || !block)
        return ZKDAQ_ERR_NULL;
    std::memset(static_cast<void *>(block), 0, length);
    vcm_memory_ptr_set(entry, block, length);
    if (fast) {
        block->fast_size = size;
        block->fast_flags = flags;
    }
    g_DaqManagerBG.flags = flags;
    g_DaqManagerBG.database = ZkDaq_CreateDatabase(ctx, ZKDAQ_BUCKETS);
    g_DaqManagerBG.object = ZKDAQ_MANAGER_VERSION;
    // A database that could not be created needs no check of its own: ZkDaq_CreateObjectHandle
    // returns null for it.
    ZkDaq_object_handle *h = ZkDaq_CreateObjectHandle(ctx, g_DaqManagerBG.database, 0xFFFFFFFFu,
                                                      &g_DaqManagerBG.object, ZKDAQ_OBJ_MANAGER);
    if (!h)
        return ZKDAQ_ERR_NULL;
    block->owner = h->owner;
    block->key = h->key;
    block->type = h->type;
    g_DaqManagerBG.rpc_pipe = ZkDaq_HostCommunicationInit(ctx);
    if (!g_DaqManagerBG.rpc_pipe)
        report("ZkDaq_InitManager: Error publishing the RPC channel (vcm_cfg_malloc() failed), host calls are not "
               "served.");
    // Set last: until then _ZkDaq_Service returns at its first check and does not work with a
    // half-built manager.
    g_DaqManagerBG.initialised = 1;
    return 0;
}

// Creates the application and its foreground table, both or neither. It enters the chain at the
// head and only when filled in; _ZkDaq_Service serves just the first application, which is then
// the newest.
int ZkDaq_CreateApplication(void *, uint32_t id, uint32_t data, uint32_t, uint32_t flag, uint32_t creator)
{
    if (flag != 0)
        return ZKDAQ_ERR_RANGE;
    auto *a = static_cast<ZkDaq_application *>(ZkDaq_zalloc(sizeof(ZkDaq_application)));
    auto *fg = a ? static_cast<ZkDaq_foreground_table *>(ZkDaq_zalloc(sizeof(ZkDaq_foreground_table))) : nullptr;
    if (!fg) {
        if (a)
            hblib_free(a);
        return ZKDAQ_ERR_NULL;
    }
    a->id = id;
    a->creator = creator;
    a->data = data;
    a->foreground = fg;
    fg->application_id = id;
    fg->application_data = data;
    a->next = g_DaqManagerBG.first_application;
    g_DaqManagerBG.first_application = a;
    return 0;
}

namespace {

// Deletes every server the predicate picks; the last non-zero result.
template <typename Pick>
int delete_servers(void *ctx, Pick pick)
{
    int last = 0;
    ZkDaq_server *next = nullptr;
    for (ZkDaq_server *s = g_DaqManagerBG.first_server; s; s = next) {
        // Read before the deletion, after which s must not be touched.
        next = s->next;
        if (!pick(s))
            continue;
        // The owner can stay 0, since look-ups go by the key alone.
        ZkDaq_object_handle h{0, s->key, ZKDAQ_OBJ_SERVER};
        int r = ZkDaq_DeleteServer(ctx, 0, &h);
        if (r != 0)
            last = r;
    }
    return last;
}

}  // namespace

// Id 0 clears every application. Each one leaves the chain first, so that _ZkDaq_Service no longer
// finds it. Then its servers go, then the groups their lists were chained in, and the application
// itself last, because the steps before still read it. After a removal link already leads to the
// next one and must not be advanced.
int ZkDaq_ClearApplication(void *ctx, uint32_t id)
{
    ZkDaq_application **link = &g_DaqManagerBG.first_application;
    while (ZkDaq_application *a = *link) {
        if (id != 0 && a->id != id) {
            link = &a->next;
            continue;
        }
        *link = a->next;
        ZkDaq_DeleteServerForAppl(ctx, a->id);
        // Servers bound to it at apply go too: their lists sit in its groups.
        delete_servers(ctx, [a](const ZkDaq_server *s) { return s->application == a; });
        ZkDaq_FreeServiceGroups(a);
        hblib_free(a->foreground);
        hblib_free(a);
    }
    return 0;
}


// A failed deletion does not show in the result here, unlike in ZkDaq_ClearHostProcess.
int ZkDaq_DeleteServerForAppl(void *ctx, uint32_t id)
{
    delete_servers(ctx, [id](const ZkDaq_server *s) { return s->application_id == id; });
    return 0;
}

int ZkDaq_ClearHostProcess(void *ctx, uint32_t process)
{
    return delete_servers(ctx, [process](const ZkDaq_server *s) { return s->host_process == process; });
}

// Only the handle goes: its key no longer finds the manager, but g_DaqManagerBG and its
// initialised flag stay as they are.
int ZkDaq_DeleteManager(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    return ZkDaq_RemoveObjectHandle(ctx, g_DaqManagerBG.database, h);
}

int ZkDaq_DeleteClient(void *ctx, uint32_t, const ZkDaq_object_handle *h)
{
    return ZkDaq_RemoveObjectHandle(ctx, g_DaqManagerBG.database, h);
}

void ZkDaq_ApplicationStopHook()
{
    const ts_timestamp zero{0, 0};
    ZkDaq_OnApplicationStop(nullptr, 0, &zero);
}

// A null time counts as the zero stamp, the same value the hook passes.
int ZkDaq_OnApplicationStop(void *ctx, uint32_t, const ts_timestamp *t)
{
    ts_timestamp copy = t ? *t : ts_timestamp{0, 0};
    return ZkDaq_StopAllLists(ctx, &copy);
}

// Zeroing also drops the pointer to a loaded entry, which is why callers test initialised first.
void ZkDaq_InitRealTimePart()
{
    g_DaqManagerFG = {};
    g_DaqManagerFG.initialised = 1;
}

int ZkDaq_SetMpTopology(void *ctx, uint32_t processors, uint32_t application, uint32_t)
{
    if (g_DaqManagerFG.initialised != 1)
        ZkDaq_LoadApplication(ctx, application, 0, 0);
    // The count only grows: 2 followed by 1 stays 2.
    if (processors >= g_DaqManagerFG.processors)
        g_DaqManagerFG.processors = processors;
    return 0;
}

int ZkDaq_LoadApplication(void *, uint32_t application, uint32_t first_word, uint32_t)
{
    if (g_DaqManagerFG.initialised != 1)
        ZkDaq_InitRealTimePart();
    // There is one entry at most: a second load is refused until ZkDaq_UnloadApplication has
    // removed the first.
    if (g_DaqManagerFG.first)
        return ZKDAQ_ERR_NOT_SUPPORTED;
    auto *e = static_cast<ZkDaq_foreground_entry *>(ZkDaq_zalloc(sizeof(ZkDaq_foreground_entry)));
    if (!e)
        return ZKDAQ_ERR_NULL;
    e->first_word = first_word;
    e->application = application;
    e->next = g_DaqManagerFG.first;
    g_DaqManagerFG.first = e;
    return 0;
}

// An empty chain is no error. initialised stays 1, so ZkDaq_SetMpTopology does not load an entry
// again; that takes a direct call of ZkDaq_LoadApplication.
int ZkDaq_UnloadApplication()
{
    if (ZkDaq_foreground_entry *e = g_DaqManagerFG.first) {
        g_DaqManagerFG.first = e->next;
        hblib_free(e);
    }
    return 0;
}

int ZkDaq_GetApplicationHandle(void *, uint32_t, uint32_t *out)
{
    if (out)
        *out = 0;
    return 0;
}

int ZkDaq_GetManagerFGPtr(void *, ZkDaq_manager_fg **out)
{
    if (out)
        *out = &g_DaqManagerFG;
    return 0;
}

// There is no command time-out on this board.
int ZkDaq_SetCmdTimeout(void *, uint32_t, uint32_t) { return 0; }

int ZkDaq_GetCmdTimeout(void *, uint32_t, int32_t *out)
{
    if (out)
        *out = -1;
    return 0;
}

int ZkDaqCom_Init() { return 0; }
int ZkDaqCom_Deinit() { return 0; }
void sendOverflowWarning() {}

// Puts the service back to its state before start-up. The pointers in both managers are dropped
// without freeing what they name; with initialised at 0 the next _ZkDaq_InitMP builds everything
// anew.
void ZkDaq_forget()
{
    g_DaqManagerBG = {};
    g_DaqManagerFG = {};
    ZkDaqBG_Init();
    ZkDaq_ForgetTransport();
}

namespace {
// Registers the hook during static initialisation; the comma expression only gives the constant a
// value.
const bool forget_on_clear = (board::memory_clear_hook(ZkDaq_forget), true);
}

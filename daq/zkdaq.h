// Data acquisition: the host creates servers and lists on the target by
// remote calls over a pipe, configures them by numbered parameters, and
// receives their samples. This header holds the records every part of the
// service shares: object handles and their database, the manager, the
// applications, servers and the remote-call channel.
//
// Operations take a context pointer first (only passed on; the frame and the
// stubs give null); those the host reaches take a reserved word second and
// the object handle third. Results: 0 (or a count), or a negative ZKDAQ_ERR_*.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/mqueue.h"
#include "kernel/ts.h"
#include "platform/endian.h"

enum : int {
    ZKDAQ_ERR_BUFFER_SHORT = -1,        // caller's buffer cannot take the next variable
    ZKDAQ_ERR_TIME_SLOT = -11,          // background time slot used up
    ZKDAQ_ERR_NULL = -100,              // null pointer, missing record, memory exhausted
    ZKDAQ_ERR_HANDLE = -130,            // handle not in the database or of the wrong type
    ZKDAQ_ERR_OBJECT_TYPE = -140,       // unknown object type in a create
    ZKDAQ_ERR_PARAMETER_ID = -150,
    ZKDAQ_ERR_RANGE = -160,             // value out of range, service index above 63
    ZKDAQ_ERR_VALUE_SIZE = -162,
    ZKDAQ_ERR_FROZEN = -165,            // server setting changed after apply
    ZKDAQ_ERR_INCONSISTENT = -167,
    ZKDAQ_ERR_OLD_RING = -168,
    ZKDAQ_ERR_RING_FULL = -220,         // ring full, or list element larger than 1 MiB
    ZKDAQ_ERR_ACCESS = -221,            // a variable or a link of its chain the access may not reach
    ZKDAQ_ERR_RING_CREATE = -225,
    ZKDAQ_ERR_ACTIVE = -230,            // list must be deactivated first
    ZKDAQ_ERR_SERVERS = -231,           // more than 64 servers
    ZKDAQ_ERR_APPLIED = -240,           // server already applied
    ZKDAQ_ERR_NO_APPLICATION = -260,
    ZKDAQ_ERR_NOT_APPLIED = -330,
    ZKDAQ_ERR_NOT_SUPPORTED = -450,
};

enum : uint32_t {
    ZKDAQ_OBJ_NONE = 0,
    ZKDAQ_OBJ_MANAGER = 1,
    ZKDAQ_OBJ_SERVER = 2,
    ZKDAQ_OBJ_LIST = 3,
    ZKDAQ_OBJ_CLIENT = 4,

    ZKDAQ_FIRST_KEY = 0x0ABC0000u,
    ZKDAQ_BUCKETS = 59,
    ZKDAQ_MANAGER_VERSION = 0x0001000Fu,  // 1.15 as major << 16 | minor
    ZKDAQ_MAX_SERVERS = 64,
    ZKDAQ_SERVICES = 64,

    ZKDAQ_MANAGER_FAST_MEMORY = 1u << 0,  // flags word: the board has fast DAQ memory
    ZKDAQ_MANAGER_PACKETS = 1u << 1,      // flags word: data channels use the packet transport

    ZKDAQ_SERVER_BUFFER_SIZE = 0x800000u,
    ZKDAQ_SERVER_BUFFER_MAX = 0x3200000u,
    ZKDAQ_SERVER_MAILBOX_SIZE = 0x8000u,
    ZKDAQ_SERVER_BUDGET_EXTRA = 0x10000u,
    ZKDAQ_MAILBOX_KIND = 11,

    ZKDAQ_RPC_ENTRIES = 100,
    ZKDAQ_RPC_ENTRY_SIZE = 260,
    ZKDAQ_MBUFFER_SIZE = 26000,
    ZKDAQ_RPC_FUNCTIONS = 26,  // slot 0 empty
};

// ---- object handles and their database ----

struct ZkDaq_object_handle {
    uint32_t owner;  // 0xFFFFFFFF under the manager; 0 in the service's own temporary handles
    uint32_t key;    // the only field a look-up reads
    uint32_t type;   // ZKDAQ_OBJ_*
};
static_assert(sizeof(ZkDaq_object_handle) == 12);

struct ZkDaq_hash_value {
    void *object;
    uint32_t type;
    ZkDaq_object_handle *handle;  // owned by the database
};

struct ZkDaq_hash_entry {
    ZkDaq_hash_entry *next;
    uint32_t key;
    ZkDaq_hash_value *value;
};

struct ZkDaq_database {
    ZkDaq_hash_entry **buckets;
    uint32_t count;
    uint32_t next_key;
    uint32_t entries;
};

ZkDaq_database *ZkDaq_CreateDatabase(void *ctx, uint32_t buckets);
ZkDaq_database *ZkDaq_HashInit(uint32_t buckets);
uint32_t ZkDaq_Hash(const ZkDaq_database *db, uint32_t key);
int ZkDaq_InsertKey(ZkDaq_database *db, uint32_t key, const ZkDaq_hash_value *value);  // 0, 1 no memory
int ZkDaq_DeleteKey(ZkDaq_database *db, uint32_t key);                                 // 0, 2 absent
ZkDaq_hash_value *ZkDaq_FindKey(const ZkDaq_database *db, uint32_t key);
uint32_t ZkDaq_getHashEntryCount(const ZkDaq_database *db);
ZkDaq_object_handle *ZkDaq_CreateObjectHandle(void *ctx, ZkDaq_database *db, uint32_t owner, void *object,
                                              uint32_t type);
int ZkDaq_RemoveObjectHandle(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h);
uint32_t ZkDaq_GetObject(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h, void **object);
void *ZkDaq_GetObjectAddress(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h);
uint32_t ZkDaq_GetObjectType(void *ctx, ZkDaq_database *db, const ZkDaq_object_handle *h);

// ---- manager, applications, foreground table ----

struct ZkDaq_server;
struct ZkDaq_application;
struct ZkDaq_service_group;

struct ZkDaq_manager {
    uint32_t object;       // ZKDAQ_MANAGER_VERSION; what the manager's handle denotes
    uint32_t initialised;  // 1 once start-up has completed
    uint32_t flags;        // ZKDAQ_MANAGER_*
    ZkDaq_database *database;
    ZkDaq_server *first_server;
    ZkDaq_application *first_application;
    mpipe *rpc_pipe;       // null: no channel, nothing is served
};

struct ZkDaq_foreground_table {
    uint32_t application_id;
    uint32_t application_data;
    ZkDaq_service_group *groups[ZKDAQ_SERVICES];
    ts_timestamp task_time;   // handed in by the latest call of a service other than 0
    ts_timestamp board_time;  // the time base read in that call
};

struct ZkDaq_application {
    uint32_t id;             // 0xFFFFFFFF for the one made at start-up
    uint32_t creator;
    uint32_t address_base;   // added to calibration addresses
    ZkDaq_application *next;
    uint32_t data;
    ZkDaq_foreground_table *foreground;
    ZkDaq_service_group *groups[ZKDAQ_SERVICES];
};

struct ZkDaq_foreground_entry {
    uint32_t first_word;
    uint32_t application;
    ZkDaq_foreground_entry *next;
};

struct ZkDaq_manager_fg {
    ZkDaq_foreground_entry *first;
    uint32_t processors;
    uint8_t initialised;
};

extern "C" {
extern ZkDaq_manager g_DaqManagerBG;
extern ZkDaq_manager_fg g_DaqManagerFG;
extern uint32_t g_SchedulingRoundRobin;
extern uint32_t g_SchedulingCooperative;
extern uint64_t g_ZkAcquisitionBufferSize;
extern uint32_t g_ListDelay;
}

// The registry block of the service's entry: the manager's handle, and on a
// board with fast DAQ memory its size and flags.
struct ZkDaq_registry_block {
    be32 owner;
    be32 key;
    be32 type;
    be32 fast_size;
    be32 fast_flags;
};
static_assert(sizeof(ZkDaq_registry_block) == 20);

int _ZkDaq_Init(void *ctx, int unused1, int unused2);
int _ZkDaq_InitMP(void *ctx, uint32_t processors, uint32_t application, uint32_t spare);
int _ZkDaq_Background(void *ctx);
int _ZkDaq_Service(int arg, int unused, int index, ts_timestamp *time);
int ZkDaq_InitManager(void *ctx);
int ZkDaq_CreateApplication(void *ctx, uint32_t id, uint32_t data, uint32_t processors, uint32_t flag,
                            uint32_t creator);
int ZkDaq_ClearApplication(void *ctx, uint32_t id);
int ZkDaq_DeleteServerForAppl(void *ctx, uint32_t id);
int ZkDaq_ClearHostProcess(void *ctx, uint32_t process);
int ZkDaq_DeleteManager(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_DeleteClient(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
void ZkDaq_ApplicationStopHook();
int ZkDaq_OnApplicationStop(void *ctx, uint32_t reserved, const ts_timestamp *t);
void ZkDaq_InitRealTimePart();
int ZkDaq_SetMpTopology(void *ctx, uint32_t processors, uint32_t application, uint32_t spare);
int ZkDaq_LoadApplication(void *ctx, uint32_t application, uint32_t first_word, uint32_t spare);
int ZkDaq_UnloadApplication();
int ZkDaq_GetApplicationHandle(void *ctx, uint32_t reserved, uint32_t *out);
int ZkDaq_GetManagerFGPtr(void *ctx, ZkDaq_manager_fg **out);
int ZkDaq_SetCmdTimeout(void *ctx, uint32_t reserved, uint32_t timeout);
int ZkDaq_GetCmdTimeout(void *ctx, uint32_t reserved, int32_t *out);
void ZkDaqBG_Init();
int ZkDaqCom_Init();
int ZkDaqCom_Deinit();
void sendOverflowWarning();

// The service back to its power-on state (a fresh board: tests).
void ZkDaq_forget();

// ---- servers ----

struct ZkDaq_list;

// Calibration mailbox in host-visible memory, and its descriptor.
struct ZkDaq_mailbox {
    be32 sequence;  // of the last completed command
    be32 size;      // of the pending command, bytes
    be32 address;   // of the pending command
};
static_assert(sizeof(ZkDaq_mailbox) == 12);

struct ZkDaq_mailbox_descriptor {
    uint32_t capacity;  // mailbox size rounded up to 32
    uint32_t address;   // board address of the mailbox
    uint32_t kind;      // ZKDAQ_MAILBOX_KIND
};

struct ZkDaq_server {
    uint32_t host_process;
    uint32_t application_id;
    uint32_t host_word;
    uint32_t buffer_size;
    uint32_t mailbox_size;
    uint32_t key;
    uint32_t budget;        // overflow bytes the server's lists may still take
    uint32_t applied;
    uint32_t calibration_sequence;
    ZkDaq_mailbox *mailbox;
    ZkDaq_mailbox_descriptor *mailbox_descriptor;
    ZkDaq_list *first_list;
    ZkDaq_server *next;
    ZkDaq_application *application;
    uint32_t delete_request;
    ZkDaq_list *resume_list;
};

int ZkDaq_CreateServer(void *ctx, uint32_t reserved, const ZkDaq_object_handle *parent, ZkDaq_object_handle *out);
int ZkDaq_DeleteServer(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ApplyServerConfiguration(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h,
                                   ZkDaq_mailbox_descriptor **out);
int ZkDaq_ActivateServer(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_DeactivateServer(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_enableBackground(int flag);
int ZkDaq_ServerShmBufferCreate(void *ctx, ZkDaq_server *s, uint32_t size);
int ZkDaq_ServerShmBufferDestroy(void *ctx, ZkDaq_server *s);
// The server of a handle (type 2), or null.
ZkDaq_server *ZkDaq_ServerOf(const ZkDaq_object_handle *h);
uint32_t ZkDaq_ServerCount();

// ---- remote-call channel ----

using ZkDaq_stub = int (*)(mpipe *pipe);
extern "C" {
extern const ZkDaq_stub zk_daq_handler_table[ZKDAQ_RPC_FUNCTIONS];
}

mpipe *ZkDaq_HostCommunicationInit(void *ctx);
int ZkDaq_RpcServer(void *ctx, const ZkDaq_stub *table, mpipe *pipe);

// ---- host operations on objects ----

int ZkDaq_CreateObject(void *ctx, uint32_t reserved, uint32_t type, const ZkDaq_object_handle *parent,
                       ZkDaq_object_handle *out);
int ZkDaq_DeleteObject(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ActivateObject(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_DeactivateObject(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ApplyConfiguration(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, const void **descriptor,
                             uint32_t *completion);
int ZkDaq_GetTimeStamp(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, ts_timestamp *out);
int ZkDaq_GetCurrentSimTime(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, ts_timestamp *out);
int ZkDaq_enableRemoteStartTrigger(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t *out);
int ZkDaq_enableRemoteStopTrigger(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t *out);
int ZkDaq_disableRemoteStartTrigger(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_disableRemoteStopTrigger(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ackRemoteTrigger(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t a, uint32_t b);
int ZkDaq_ActivateDataLogging(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_DeactivateDataLogging(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_StoreDataLoggingConfiguration(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_GetDataLoggingPersistanceID(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
int ZkDaq_ReadData();

// ---- object parameters ----

enum : uint32_t {
    ZKDAQ_PARAM_CLASS_32 = 0x06,
    ZKDAQ_PARAM_CLASS_64 = 0x12,
    ZKDAQ_PARAM_CLASS_PTR = 0x22,
    ZKDAQ_PARAM_CLASS_EQN = 0xA1,
};

// A trigger equation: host word, result type (0x101..0x10A), byte length and
// the token words.
struct ZkDaq_trigger_equation {
    uint32_t host_word;
    uint32_t result_type;
    uint32_t length;
    uint32_t *tokens;
};

int ZkDaq_Set32BitParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, uint32_t value);
int ZkDaq_Set64BitParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, double value);
int ZkDaq_SetPtrParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id,
                          const void *bytes, uint32_t length);
int ZkDaq_SetRpnEqnParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id,
                             ZkDaq_trigger_equation *eq);
int ZkDaq_Get32BitParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id,
                            uint32_t *value);
int ZkDaq_Get64BitParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, double *value);
// `capacity`: bytes the caller's token buffer holds. With no buffer (null
// tokens) host word, result type and length are filled and -100 returned.
int ZkDaq_GetRpnEqnParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id,
                             ZkDaq_trigger_equation *eq, uint32_t capacity);
int ZkDaq_GetPtrParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, void **bytes,
                          uint32_t *length);

// ---- lists and variables as the host reaches them ----

// A variable as the host sends it: base address, size, indirection count
// (0..3), three offsets.
struct ZkDaq_wire_descriptor {
    uint32_t address;
    uint32_t size;
    uint32_t indirection;
    uint32_t offset[3];
};
static_assert(sizeof(ZkDaq_wire_descriptor) == 24);

int ZkDaq_AddVariables(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t count,
                       const uint32_t *words);
int ZkDaq_ReadVariables(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t count,
                        const uint32_t *words, void *buffer, uint32_t size);
int ZkDaq_WriteVariables(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t count,
                         const uint32_t *words, const void *buffer, uint32_t size);
int ZkDaq_ClearData(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h);
// Where a variable's `d.size` bytes lie for a read or a write, `base` added
// to its address: 1 with `*at` set; 0 when a link of its chain is null (it
// reads as zeros and is not written, `*at` null); ZKDAQ_ERR_ACCESS when the
// count is above 3, a link cannot be read or the value cannot be reached
// for this access (read-only memory, outside the map): a write that would
// not happen, or a read that would give made-up zeros, is refused.
int ZkDaq_VariableMemory(const ZkDaq_wire_descriptor &d, uint32_t base, bool write, void **at);

// The generic pair, by the class in the id's top byte; -162 when the value
// size does not fit the class.
int ZkDaq_SetParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, const void *value,
                       uint32_t size);
int ZkDaq_GetParameter(void *ctx, uint32_t reserved, const ZkDaq_object_handle *h, uint32_t id, void *buffer,
                       uint32_t *size);

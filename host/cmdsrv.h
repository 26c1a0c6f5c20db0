// The master command server: the PC tool's direct hand on the running
// application. The tool writes six-word commands into a ring in host-visible
// memory; the server executes one per call of master_cmd_server (background
// loop and the polling loops of long waits) and answers, where a command has
// an answer, in the acknowledge area or at an address the command names.
//
// The link is unauthenticated and the host outside the image: indexes are
// range-checked, every host-given address is checked against the board memory
// map, and a command that fails those checks is reported and consumed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

enum : uint32_t {
    ZKCMD_QUEUE_SLOTS = 64,
    ZKCMD_WORDS = 6,
    ZKCMD_ACK_WORDS = 51,  // 17 groups of 3 words
    ZKCMD_COUNT = 39,      // command codes 0 .. 38
    ZKCMD_SERVICE_ENTRY_WORDS = 8,
};

// One command (all words big-endian).
struct host_command {
    be32 code;   // 0 .. 38
    be32 route;  // index into ServiceTableRoute
    be32 a;      // address / pointer variable / acknowledge index / slot index
    be32 b;      // byte offset / program size
    be32 c;      // value / destination / acknowledge index or result address
    be32 d;      // lower value word / byte or element count / service number
};
static_assert(sizeof(host_command) == 24);

// The command queue (__cfg_CQP).
struct zk_cmd_queue {
    be32 slots;  // 64
    be32 read;   // next slot to execute; the target advances it
    be32 write;  // next slot the PC tool fills; the PC tool advances it
    host_command cmd[ZKCMD_QUEUE_SLOTS];
};
static_assert(sizeof(zk_cmd_queue) == 1548);
static_assert(offsetof(zk_cmd_queue, cmd) == 12);

// A forwarding entry of ServiceTable (__cfg_STP).
struct zk_service_entry {
    be32 words_per_command;  // 6
    be32 mailbox;            // further processor's mailbox (word 0 = 0: empty)
    be32 size;               // n, buffer words
    be32 value;              // given at registration
    be32 reserved0;
    be32 reserved1;
    be32 size2;              // n again
    be32 buffer;             // n zeroed words from the application heap
};
static_assert(sizeof(zk_service_entry) == 32);

enum zkcmd_code : uint32_t {
    ZKCMD_NONE = 0,
    ZKCMD_ACKNOWLEDGE = 2,
    ZKCMD_WRITE_ADR32 = 7,
    ZKCMD_WRITE_PTR32 = 8,
    ZKCMD_WRITE_ADR64 = 9,
    ZKCMD_WRITE_PTR64 = 10,
    ZKCMD_COPY_ARRAY_DIRECT = 15,
    ZKCMD_COPY_ARRAY_INDIRECT = 16,
    ZKCMD_ADD_SERVICE_TABLE = 17,
    ZKCMD_REMOVE_SERVICE_TABLE = 18,
    ZKCMD_WRITE_ADR16 = 19,
    ZKCMD_WRITE_PTR16 = 20,
    ZKCMD_WRITE_ADR8 = 21,
    ZKCMD_WRITE_PTR8 = 22,
    ZKCMD_COPY_ARRAY_DST_INDIRECT = 23,
    ZKCMD_COPY_ARRAY_DIRECT_MISALG = 24,
    ZKCMD_COPY_ARRAY_INDIRECT_MISALG = 25,
    ZKCMD_COPY_ARRAY_DST_INDIRECT_MISALG = 26,
    ZKCMD_COPY_DOUBLE_ARRAY_DIRECT = 27,
    ZKCMD_COPY_DOUBLE_ARRAY_INDIRECT = 28,
    ZKCMD_COPY_DOUBLE_ARRAY_DST_IND = 29,
    ZKCMD_REMOVE_ALL_SERVICE_TABLES = 30,
    ZKCMD_GET_TIME_STAMP = 32,
    ZKCMD_GET_FR_TIME_STRUCT = 33,
    ZKCMD_ADD_SERVICE_TABLE_EX = 36,
    ZKCMD_REMOVE_SERVICE_TABLE_EX = 37,
    ZKCMD_REMOVE_ALL_SERVICE_TABLES_EX = 38,
};

// Answer word of the add and remove commands: code (slot, 0, or -1..-5) in
// bits 31-16, the low half of word c in bits 15-0, bit 0 set in the _ex forms.
constexpr uint32_t zkcmd_answer(int code, uint32_t c, bool ex)
{
    return (uint32_t(code) & 0xFFFFu) << 16 | (c & 0xFFFFu) | (ex ? 1u : 0u);
}
constexpr int zkcmd_answer_code(uint32_t answer) { return int16_t(uint16_t(answer >> 16)); }

using zkcmd_handler = void (*)();

extern "C" {
extern zk_cmd_queue *__ZkCmdQueue;
extern be32 *__ZkAckQueue;                // 51 words
extern be32 *ServiceTableRoute;           // i32 per route: -1 local, else a ServiceTable index
extern zk_service_entry *ServiceTable;
extern int32_t ServiceCpuCount;
extern int32_t ServiceEntryCount;
extern int32_t zk_num_cpu;                // routes once set up, 0 before
extern host_command *CmdPtr;              // the command being executed
extern zkcmd_handler ZkMCmdFunction[ZKCMD_COUNT];
}

// Executes or forwards at most one command.
void master_cmd_server();
// Once with 1 from hsvc_init_hostsvc: creates and publishes the queues and the
// route tables; 0, or ends the image (errors 1000/1001 of module 5, exit 1).
int master_cmd_server_init(int32_t routes);
// Forwarding for route r (1 .. routes); 0, or ends the image (1000/1001/1002).
int master_cmd_add_svc_entry(int32_t route, uint32_t mailbox, uint32_t value, uint32_t words);
// Frees the programs of a service, or of all (-1); 0, or -1 for another number.
int master_RemoveAllServiceTables(int32_t service);

void ZKCMD_None();
void ZKCMD_Acknowledge();
void ZKCMD_WriteAdr32();
void ZKCMD_WritePtr32();
void ZKCMD_WriteAdr64();
void ZKCMD_WritePtr64();
void ZKCMD_CopyArrayDirect();
void ZKCMD_CopyArrayIndirect();
void ZKCMD_AddServiceTable();
void ZKCMD_RemoveServiceTable();
void ZKCMD_WriteAdr16();
void ZKCMD_WritePtr16();
void ZKCMD_WriteAdr8();
void ZKCMD_WritePtr8();
void ZKCMD_CopyArrayDstIndirect();
void ZKCMD_CopyArrayDirectMisAlg();
void ZKCMD_CopyArrayIndirectMisAlg();
void ZKCMD_CopyArrayDstIndirectMisAlg();
void ZKCMD_CopyDoubleArrayDirect();
void ZKCMD_CopyDoubleArrayIndirect();
void ZKCMD_CopyDoubleArrayDstInd();
void ZKCMD_RemoveAllServiceTables();
void ZKCMD_GetTimeStamp();
void ZKCMD_GetFRTimeStruct();
void ZKCMD_AddServiceTable_ex();
void ZKCMD_RemoveServiceTable_ex();
void ZKCMD_RemoveAllServiceTables_ex();

// Service of the FlexRay module subsystem: fills the 36-byte big-endian
// FlexRay time record at `record`.
void zkflexray_timestruct_get(void *record);

// Forget the module (a fresh board: tests).
void cmdsrv_forget();

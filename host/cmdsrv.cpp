// The master command server: one command per call, from the queue the PC
// tool fills in host-visible memory.
#include "host/cmdsrv.h"

#include <atomic>
#include <cstring>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/hsvc.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/exit.h"
#include "platform/memory.h"

// Runs the PC tool's commands one at a time. master_cmd_server_init allocates the ring, the
// acknowledge words and the route tables, fills the handler table and publishes the addresses in
// the configuration section; master_cmd_add_svc_entry can then point a route at a further
// processor's mailbox. Each call of master_cmd_server looks at the slot under the read index and
// either calls the handler for its code or copies its six words to that mailbox. Handlers have no
// parameters: they read their operands through CmdPtr and check host-given addresses with
// cmd_target.
zk_cmd_queue *__ZkCmdQueue;
be32 *__ZkAckQueue;
be32 *ServiceTableRoute;
zk_service_entry *ServiceTable;
int32_t ServiceCpuCount;
int32_t ServiceEntryCount;
int32_t zk_num_cpu;
// Points straight into the ring, not at a copy, so the operands hold only until the read index
// moves past the slot.
host_command *CmdPtr;
zkcmd_handler ZkMCmdFunction[ZKCMD_COUNT];

// Services of the FlexRay module subsystem. A board without a FlexRay
// controller answers "not present"; that subsystem's own code takes over this
// definition when it is linked.
__attribute__((weak)) void zkflexray_timestruct_get(void *record)
{
    std::memset(record, 0, 36);
}

namespace {

vcm_module_entry *cmdsrv_vcm_entry;
bool cmdsrv_index_warned;  // a bad queue index is reported once, not every pass

constexpr int32_t ROUTE_LOCAL = -1;

inline void io_barrier()
{
    // eieio on the board: the host sees the store before anything after it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Callers carry on after this without a return of their own, so it has to end the image.
void cmdsrv_fatal(int number, const char *text)
{
    msg_error_set(MSG_SM_HBLIB, number, text);
    vcm_module_status_set(cmdsrv_vcm_entry, VCM_STATUS_REMOVED);
    board::board_exit(1);
}

// A host-given range the command would touch; reported when outside the map.
void *cmd_target(uint32_t addr, uint64_t len, unsigned acc)
{
    // The length is 64 bits wide so that an oversized request is refused before the cast could
    // shorten it. A length of 0 is checked as one byte, so even an empty copy needs mapped
    // addresses.
    void *p = len <= 0xFFFFFFFFu ? board::ptr(addr, uint32_t(len ? len : 1), acc) : nullptr;
    if (!p)
        msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Invalid address 0x%08x in command %u", addr,
                           uint32_t(CmdPtr->code));
    return p;
}

// (32-bit value of the pointer variable at a) + b, or false when the pointer
// variable itself is outside the map.
bool cmd_pointer(uint32_t a, uint32_t b, uint32_t *out)
{
    const void *p = cmd_target(a, 4, board::READ);
    if (!p)
        return false;
    // The variable is in native byte order, unlike the command words. If it holds 0x1000 and b is
    // 0x20, the target is 0x1020; the sum wraps at 32 bits, so b = 0xFFFFFFFC steps back 4 bytes.
    // Only the variable is checked here, the target by the write or copy that follows.
    uint32_t v;
    std::memcpy(&v, p, 4);  // the low word of a 64-bit pointer on this machine
    *out = v + b;
    return true;
}

// Acknowledge word `index`, or null (reported) when it lies past the 51 words.
be32 *ack_word(uint32_t index)
{
    if (index < ZKCMD_ACK_WORDS)
        return &__ZkAckQueue[index];
    msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Invalid acknowledge index: %u", index);
    return nullptr;
}

template <typename T>
void write_value(uint32_t addr, T v)
{
    if (void *p = cmd_target(addr, sizeof(T), board::WRITE)) {
        std::memcpy(p, &v, sizeof(T));  // application variables are native values
        io_barrier();
    }
}

void write_value64(uint32_t addr)
{
    // Word c is the upper half: c = 1 and d = 2 give 0x0000000100000002.
    uint64_t v = uint64_t(uint32_t(CmdPtr->c)) << 32 | uint32_t(CmdPtr->d);
    write_value<uint64_t>(addr, v);
}

void write_byte(uint32_t addr)
{
    // Only aligned word accesses may touch the destination (I/O memory).
    if (void *p = cmd_target(addr, 1, board::WRITE)) {
        // Only the low byte of c counts: 0x1234 writes 0x34.
        uint8_t b = uint8_t(uint32_t(CmdPtr->c));
        zk_memcpyx(p, &b, 1);
    }
}

enum class copy_kind { bytes, words, doubles };

// Shared by the nine copy commands; d counts bytes, or doubles for copy_kind::doubles. Nothing is
// written unless both whole ranges pass the check.
void copy(uint32_t src, uint32_t dst, copy_kind kind)
{
    // Held in 64 bits so that the scaling below cannot wrap: 0x20000000 doubles become 0x100000000
    // bytes, which cmd_target refuses, where 32 bits would give 0.
    uint64_t n = uint32_t(CmdPtr->d);
    if (kind == copy_kind::doubles)
        n *= 8;
    void *s = cmd_target(src, n, board::READ);
    void *d = s ? cmd_target(dst, n, board::WRITE) : nullptr;
    if (!d || n == 0)
        return;
    switch (kind) {
    // memmove, because the host may name overlapping ranges.
    case copy_kind::bytes: std::memmove(d, s, n); break;
    case copy_kind::words: zk_memcpyx(d, s, n); break;
    case copy_kind::doubles:
        // Moves whole eight-byte values in ascending order; memcpy through a local asks no
        // alignment of either address.
        for (uint64_t i = 0; i < n; i += 8) {
            double v;
            std::memcpy(&v, static_cast<uint8_t *>(s) + i, 8);
            std::memcpy(static_cast<uint8_t *>(d) + i, &v, 8);
        }
        break;
    }
}

// Where the add and remove commands answer: acknowledge word c, or the
// address c in the _ex forms. Null (reported) when c names neither.
be32 *answer_target(bool ex)
{
    uint32_t c = CmdPtr->c;
    if (!ex)
        return ack_word(c);
    return static_cast<be32 *>(cmd_target(c, 4, board::WRITE));
}

// Slot 2 with c = 5 is answered as 0x00020005, and code -1 as 0xFFFF0005. In the _ex forms bit 0
// is set, so the answer is nonzero even when the code and the low half of c are both 0, and a
// cleared result word can be told from an answered one.
void answer(be32 *to, int code, bool ex)
{
    uint32_t v = zkcmd_answer(code, CmdPtr->c, ex);
    store_be32(to, v);
}

void add_program(bool ex)
{
    // Looked up before anything changes: the slot number in the answer is what the tool needs to
    // remove the program later.
    be32 *to = answer_target(ex);
    if (!to)
        return;  // no place to answer: nothing is added
    hsvc_program_check check{};
    uint32_t service = CmdPtr->d;
    // Here a is the program's address, b its size in bytes and c, besides naming the answer place,
    // is stored with the slot as its user word.
    int code = hsvc_program_add(service, CmdPtr->a, CmdPtr->b, CmdPtr->c, &check);
    if (code == HSVC_ADD_BAD_PROGRAM)
        msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Service table for service %u refused: %s (word %u)", service,
                           hsvc_program_error_text(check.error), check.word);
    answer(to, code, ex);
}

void remove_program(bool ex)
{
    if (be32 *to = answer_target(ex))
        answer(to, hsvc_program_remove(CmdPtr->d, CmdPtr->a), ex);
}

void remove_all_programs(bool ex)
{
    if (be32 *to = answer_target(ex))
        answer(to, master_RemoveAllServiceTables(int32_t(uint32_t(CmdPtr->d))), ex);
}

void cmdsrv_fill_table()
{
    // Fills the gaps between the known codes too (1, 3 to 6, 11 to 14, 31, 34 and 35), so that the
    // server can call any entry below ZKCMD_COUNT without a null test.
    for (uint32_t i = 0; i < ZKCMD_COUNT; i++)
        ZkMCmdFunction[i] = ZKCMD_None;
    ZkMCmdFunction[ZKCMD_ACKNOWLEDGE] = ZKCMD_Acknowledge;
    ZkMCmdFunction[ZKCMD_WRITE_ADR32] = ZKCMD_WriteAdr32;
    ZkMCmdFunction[ZKCMD_WRITE_PTR32] = ZKCMD_WritePtr32;
    ZkMCmdFunction[ZKCMD_WRITE_ADR64] = ZKCMD_WriteAdr64;
    ZkMCmdFunction[ZKCMD_WRITE_PTR64] = ZKCMD_WritePtr64;
    ZkMCmdFunction[ZKCMD_COPY_ARRAY_DIRECT] = ZKCMD_CopyArrayDirect;
    ZkMCmdFunction[ZKCMD_COPY_ARRAY_INDIRECT] = ZKCMD_CopyArrayIndirect;
    ZkMCmdFunction[ZKCMD_ADD_SERVICE_TABLE] = ZKCMD_AddServiceTable;
    ZkMCmdFunction[ZKCMD_REMOVE_SERVICE_TABLE] = ZKCMD_RemoveServiceTable;
    ZkMCmdFunction[ZKCMD_WRITE_ADR16] = ZKCMD_WriteAdr16;
    ZkMCmdFunction[ZKCMD_WRITE_PTR16] = ZKCMD_WritePtr16;
    ZkMCmdFunction[ZKCMD_WRITE_ADR8] = ZKCMD_WriteAdr8;
    ZkMCmdFunction[ZKCMD_WRITE_PTR8] = ZKCMD_WritePtr8;
    ZkMCmdFunction[ZKCMD_COPY_ARRAY_DST_INDIRECT] = ZKCMD_CopyArrayDstIndirect;
    ZkMCmdFunction[ZKCMD_COPY_ARRAY_DIRECT_MISALG] = ZKCMD_CopyArrayDirectMisAlg;
    ZkMCmdFunction[ZKCMD_COPY_ARRAY_INDIRECT_MISALG] = ZKCMD_CopyArrayIndirectMisAlg;
    ZkMCmdFunction[ZKCMD_COPY_ARRAY_DST_INDIRECT_MISALG] = ZKCMD_CopyArrayDstIndirectMisAlg;
    ZkMCmdFunction[ZKCMD_COPY_DOUBLE_ARRAY_DIRECT] = ZKCMD_CopyDoubleArrayDirect;
    ZkMCmdFunction[ZKCMD_COPY_DOUBLE_ARRAY_INDIRECT] = ZKCMD_CopyDoubleArrayIndirect;
    ZkMCmdFunction[ZKCMD_COPY_DOUBLE_ARRAY_DST_IND] = ZKCMD_CopyDoubleArrayDstInd;
    ZkMCmdFunction[ZKCMD_REMOVE_ALL_SERVICE_TABLES] = ZKCMD_RemoveAllServiceTables;
    ZkMCmdFunction[ZKCMD_GET_TIME_STAMP] = ZKCMD_GetTimeStamp;
    ZkMCmdFunction[ZKCMD_GET_FR_TIME_STRUCT] = ZKCMD_GetFRTimeStruct;
    ZkMCmdFunction[ZKCMD_ADD_SERVICE_TABLE_EX] = ZKCMD_AddServiceTable_ex;
    ZkMCmdFunction[ZKCMD_REMOVE_SERVICE_TABLE_EX] = ZKCMD_RemoveServiceTable_ex;
    ZkMCmdFunction[ZKCMD_REMOVE_ALL_SERVICE_TABLES_EX] = ZKCMD_RemoveAllServiceTables_ex;
}

void advance_read(zk_cmd_queue *q, uint32_t rd)
{
    // Wraps from slot 63 to 0. The index is computed from the checked local value, not read again
    // from host memory.
    q->read = rd + 1 >= ZKCMD_QUEUE_SLOTS ? 0 : rd + 1;
}

// The server takes a command by exchanging its code for ZKCMD_NONE (0 in
// either byte order); a tool that gives up on a command it queued withdraws
// it by the same exchange, and exactly one of the two gets the code.
uint32_t take_code(host_command *c)
{
    // The exchange works on the raw big-endian word, and the conversion follows on the private
    // copy. Afterwards the slot's code reads 0, so callers must use the returned value.
    const uint32_t raw = __atomic_exchange_n(reinterpret_cast<uint32_t *>(&c->code), 0u, __ATOMIC_ACQ_REL);
    return load_be32(&raw);
}

}  // namespace

// ---- handlers ----

void ZKCMD_None() {}

void ZKCMD_Acknowledge()
{
    // Read once, so that the index checked and the value stored are the same. The word ends up
    // holding its own index, which the tool can wait for.
    uint32_t a = CmdPtr->a;
    if (be32 *w = ack_word(a))
        *w = a;
}

void ZKCMD_WriteAdr32() { write_value<uint32_t>(CmdPtr->a, CmdPtr->c); }
void ZKCMD_WriteAdr16() { write_value<uint16_t>(CmdPtr->a, uint16_t(uint32_t(CmdPtr->c))); }
void ZKCMD_WriteAdr64() { write_value64(CmdPtr->a); }
void ZKCMD_WriteAdr8() { write_byte(CmdPtr->a); }

// The pointer forms go through two checks: cmd_pointer for the variable at a, then the write
// itself for the address found in it plus b.
void ZKCMD_WritePtr32()
{
    uint32_t t;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &t))
        write_value<uint32_t>(t, CmdPtr->c);
}

void ZKCMD_WritePtr16()
{
    uint32_t t;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &t))
        write_value<uint16_t>(t, uint16_t(uint32_t(CmdPtr->c)));
}

void ZKCMD_WritePtr64()
{
    uint32_t t;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &t))
        write_value64(t);
}

void ZKCMD_WritePtr8()
{
    uint32_t t;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &t))
        write_byte(t);
}

void ZKCMD_CopyArrayDirect() { copy(CmdPtr->a, CmdPtr->c, copy_kind::bytes); }
void ZKCMD_CopyArrayDirectMisAlg() { copy(CmdPtr->a, CmdPtr->c, copy_kind::words); }
void ZKCMD_CopyDoubleArrayDirect() { copy(CmdPtr->a, CmdPtr->c, copy_kind::doubles); }

void ZKCMD_CopyArrayIndirect()
{
    uint32_t s;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &s))
        copy(s, CmdPtr->c, copy_kind::bytes);
}

void ZKCMD_CopyArrayIndirectMisAlg()
{
    uint32_t s;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &s))
        copy(s, CmdPtr->c, copy_kind::words);
}

void ZKCMD_CopyDoubleArrayIndirect()
{
    uint32_t s;
    if (cmd_pointer(CmdPtr->a, CmdPtr->b, &s))
        copy(s, CmdPtr->c, copy_kind::doubles);
}

// In the destination-indirect forms c names the pointer variable and b is added to the
// destination, while a is the plain source address. In the indirect forms above, a and b give the
// source instead.
void ZKCMD_CopyArrayDstIndirect()
{
    uint32_t d;
    if (cmd_pointer(CmdPtr->c, CmdPtr->b, &d))
        copy(CmdPtr->a, d, copy_kind::bytes);
}

void ZKCMD_CopyArrayDstIndirectMisAlg()
{
    uint32_t d;
    if (cmd_pointer(CmdPtr->c, CmdPtr->b, &d))
        copy(CmdPtr->a, d, copy_kind::words);
}

void ZKCMD_CopyDoubleArrayDstInd()
{
    uint32_t d;
    if (cmd_pointer(CmdPtr->c, CmdPtr->b, &d))
        copy(CmdPtr->a, d, copy_kind::doubles);
}

void ZKCMD_AddServiceTable() { add_program(false); }
void ZKCMD_AddServiceTable_ex() { add_program(true); }
void ZKCMD_RemoveServiceTable() { remove_program(false); }
void ZKCMD_RemoveServiceTable_ex() { remove_program(true); }
void ZKCMD_RemoveAllServiceTables() { remove_all_programs(false); }
void ZKCMD_RemoveAllServiceTables_ex() { remove_all_programs(true); }

void ZKCMD_GetTimeStamp()
{
    void *to = cmd_target(CmdPtr->c, 8, board::WRITE);
    if (!to)
        return;
    ts_timestamp now, task;
    {
        // hsvc_service_interpreter updates the soft and hard time under the same guard. Holding it
        // here keeps the pair consistent with each other and with the time just read.
        zk_int_guard lock;
        ts_timestamp_read_fast(&now);
        // No step since a model restart: the time base's own time, as
        // before the first step.
        if (!ts_timestamp_offset_since(&hsvc_ts_hsvc_soft_time, &hsvc_ts_hsvc_hard_time, &now, &task))
            task = now;
    }
    // The result is eight bytes, mat first and then mit, both big-endian. It is stored after the
    // guard is released, which keeps the locked stretch short.
    store_be32(to, task.mat);
    store_be32(static_cast<uint8_t *>(to) + 4, task.mit);
}

void ZKCMD_GetFRTimeStruct()
{
    // The filler gets no length, so the full 36 bytes are checked before the call.
    if (void *to = cmd_target(CmdPtr->c, 36, board::WRITE))
        zkflexray_timestruct_get(to);
}

// ---- server ----

void master_cmd_server()
{
    zk_cmd_queue *q = __ZkCmdQueue;
    if (!q)
        return;
    // Copied to locals because the host can change them at any moment; the range check and the
    // later use must see the same values.
    uint32_t rd = q->read, wr = q->write;
    // Both indexes lie in host-writable memory: one outside the ring would
    // have the server run stale slots for ever.
    if (rd >= ZKCMD_QUEUE_SLOTS || wr >= ZKCMD_QUEUE_SLOTS) {
        if (!cmdsrv_index_warned)
            msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Invalid queue index: read %u, write %u", rd, wr);
        cmdsrv_index_warned = true;
        return;
    }
    // A valid pair arms the warning again, so a later bad index is reported too.
    cmdsrv_index_warned = false;
    // Equal indexes mean empty, so the ring can hold at most 63 waiting commands.
    if (rd == wr)
        return;

    host_command *c = &q->cmd[rd];
    CmdPtr = c;
    uint32_t route = c->route;
    if (route >= uint32_t(ServiceCpuCount)) {
        msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Invalid route: %u", route);
        advance_read(q, rd);
        return;
    }
    int32_t r = int32_t(uint32_t(ServiceTableRoute[route]));
    if (r == ROUTE_LOCAL) {
        // A withdrawn command yields code 0 and runs ZKCMD_None, but its slot is still consumed. A
        // code such as 0xFFFFFFFF turns into -1 and is rejected before the table is indexed.
        int32_t code = int32_t(take_code(c));
        if (code < 0 || code >= int32_t(ZKCMD_COUNT))
            msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Invalid command: %i", code);
        else
            ZkMCmdFunction[code]();
        // Advanced only after the handler returns, since the tool may refill the slot as soon as
        // the read index has passed it.
        advance_read(q, rd);
        return;
    }

    // A mailbox is six words, 24 bytes, and is checked as a whole before any of them is touched.
    be32 *mailbox = r >= 0 && r < ServiceEntryCount
                        ? static_cast<be32 *>(board::ptr(ServiceTable[r].mailbox, 24, board::READ | board::WRITE))
                        : nullptr;
    if (!mailbox) {
        msg_warning_printf(MSG_SM_HBLIB, 0, "zkserver: Invalid route: %u", route);
        advance_read(q, rd);
        return;
    }
    // The code has not been taken yet, so the tool can still withdraw the command. The commands
    // behind it wait as well, which keeps their order.
    if (mailbox[0] != 0)
        return;  // still full: offered again at the next call
    const uint32_t code = take_code(c);
    // Treats the command as an array of six consecutive words. Word 0 has been zeroed by
    // take_code, so the loop below stops at 1 and the code comes from the local.
    const be32 *words = &c->code;
    if (code != ZKCMD_NONE) {  // a withdrawn command is passed on to no one
        for (int i = ZKCMD_WORDS - 1; i >= 1; i--)
            mailbox[i] = uint32_t(words[i]);
        io_barrier();
        // Written last: a nonzero word 0 marks the mailbox full, so the operands must be in place
        // before it.
        mailbox[0] = code;
    }
    advance_read(q, rd);
}

int master_cmd_server_init(int32_t routes)
{
    cmdsrv_vcm_entry = vcm_module_register(VCM_ID_CMD_SERVER, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                           "Master Command Server Module", 3, 0, 1, VCM_SPB_RELEASE, 0, 0, 0, 0);
    if (zk_num_cpu > 1 || routes < 1)
        cmdsrv_fatal(1000, "master_cmd_server_init(): Illegal CPU number!");

    // The queue and acknowledge words are created only while zk_num_cpu is 0. A repeated call with
    // zk_num_cpu at 1 keeps them and rebuilds just the route tables.
    if (zk_num_cpu == 0) {
        auto *q = static_cast<zk_cmd_queue *>(malloc_global(sizeof(zk_cmd_queue)));
        if (!q)
            cmdsrv_fatal(1001, "master_cmd_server_init(): Memory allocation error!");
        if (hsvc_host_service)
            zk7310_cfg_section->__cfg_HostService_Struct = board::addr(hsvc_host_service);
        std::memset(q, 0, sizeof(*q));
        auto *ack = static_cast<be32 *>(malloc_global(ZKCMD_ACK_WORDS * 4));
        if (!ack) {
            free_global(q);
            cmdsrv_fatal(1001, "master_cmd_server_init(): Memory allocation error!");
        }
        q->slots = ZKCMD_QUEUE_SLOTS;
        q->read = 0;
        q->write = 0;
        for (uint32_t i = 0; i < ZKCMD_ACK_WORDS; i++)
            ack[i] = 0;
        __ZkCmdQueue = q;
        __ZkAckQueue = ack;
        cmdsrv_fill_table();
    }

    auto *route = static_cast<be32 *>(dlrealloc_fse(ServiceTableRoute, sizeof(be32) * uint32_t(routes)));
    auto *table = route ? static_cast<zk_service_entry *>(
                              dlrealloc_fse(ServiceTable, sizeof(zk_service_entry) * uint32_t(routes)))
                        : nullptr;
    if (!table) {
        // If route is set, the reallocation has already replaced the old block, and the new one is
        // freed; if it is null, the old block is still there and is freed instead.
        board_free(route ? route : ServiceTableRoute);
        free_global(__ZkAckQueue);
        free_global(__ZkCmdQueue);
        ServiceTableRoute = nullptr;
        __ZkAckQueue = nullptr;
        __ZkCmdQueue = nullptr;
        cmdsrv_fatal(1001, "master_cmd_server_init(): Memory allocation error!");
    }
    // Every route starts out local, until master_cmd_add_svc_entry gives it a table index.
    for (int32_t i = 0; i < routes; i++)
        route[i] = uint32_t(ROUTE_LOCAL);
    std::memset(table, 0, sizeof(zk_service_entry) * uint32_t(routes));
    ServiceTableRoute = route;
    ServiceTable = table;
    ServiceCpuCount = routes;
    ServiceEntryCount = 0;

    zk7310_cfg *cfg = zk7310_cfg_section;
    // Published only now, when the ring, the acknowledge words and both tables have their starting
    // contents.
    cfg->__cfg_CQP = board::addr(__ZkCmdQueue);
    cfg->__cfg_AQP = board::addr(__ZkAckQueue);
    cfg->__cfg_STP = board::addr(ServiceTable);
    cfg->__cfg_STRP = board::addr(ServiceTableRoute);
    zk_num_cpu = routes;
    vcm_module_status_set(cmdsrv_vcm_entry, VCM_STATUS_RUNNING);
    return 0;
}

int master_cmd_add_svc_entry(int32_t route, uint32_t mailbox, uint32_t value, uint32_t words)
{
    // Routes count from 1 here but from 0 in a command's route word. With two routes, registering
    // route 2 first uses table entry 0 and sets ServiceTableRoute[1] to 0, so commands with route
    // word 1 go to that mailbox.
    if (route < 1 || route > ServiceCpuCount) {
        msg_error_set(MSG_SM_HBLIB, 1000, "master_cmd_add_svc_entry(): Illegal CPU number!");
        board::board_exit(1);
    }
    // The table was sized for one entry per route, and each call takes a new entry, even for a
    // route registered before.
    if (ServiceEntryCount >= ServiceCpuCount) {
        msg_error_set(MSG_SM_HBLIB, 1002, "master_cmd_add_svc_entry(): Memory overflow!");
        board::board_exit(1);
    }
    int32_t e = ServiceEntryCount;
    auto *buffer = static_cast<be32 *>(board_malloc(uint64_t(words) * 4 <= 0xFFFFFFFFu ? size_t(words) * 4 : 0));
    if (!buffer) {
        msg_error_set(MSG_SM_HBLIB, 1001, "master_cmd_add_svc_entry(): Memory allocation error!");
        board::board_exit(1);
    }
    std::memset(buffer, 0, size_t(words) * 4);
    zk_service_entry &s = ServiceTable[e];
    s.words_per_command = ZKCMD_WORDS;
    s.mailbox = mailbox;
    s.size = words;
    s.value = value;
    s.reserved0 = 0;
    s.reserved1 = 0;
    s.size2 = words;
    s.buffer = board::addr(buffer);
    // The route is switched over only after its entry is filled in.
    ServiceTableRoute[route - 1] = uint32_t(e);
    ServiceEntryCount = e + 1;
    return 0;
}

int master_RemoveAllServiceTables(int32_t service)
{
    return hsvc_program_remove_all(service);
}

// Drops the pointers without freeing, as the memory behind them goes with the cleared board.
// Setting zk_num_cpu back to 0 makes the next master_cmd_server_init create the queue again.
void cmdsrv_forget()
{
    __ZkCmdQueue = nullptr;
    __ZkAckQueue = nullptr;
    ServiceTableRoute = nullptr;
    ServiceTable = nullptr;
    ServiceCpuCount = 0;
    ServiceEntryCount = 0;
    zk_num_cpu = 0;
    CmdPtr = nullptr;
    cmdsrv_vcm_entry = nullptr;
    cmdsrv_index_warned = false;
}

#include "io/zkmcom.h"

#include <cstdio>
#include <cstring>

#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/zkio.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/endian.h"

namespace {

uint16_t rd(const zkmcom_client *c, uint32_t address, uint32_t index) { return c->read(c->user, address, index); }
void wr(const zkmcom_client *c, uint32_t address, uint32_t index, uint32_t v)
{
    c->write(c->user, address, index, static_cast<uint16_t>(v));
}

zkmcom_client *client_of(zkmcom_set set, uint32_t n)
{
    if (set == nullptr || set[0] == nullptr || n >= set[0]->clients)
        return nullptr;
    return set[n];
}

bool stable(const zkmcom_client *c, uint32_t address, uint16_t *out)
{
    return zkio_stable_read(c->read, c->user, address, 0, out);
}

uint32_t mask(const zkmcom_client *c) { return c->cmd_len - 1; }

// Writes one entry into the command ring: the words after the first (head
// words, then data), a new end marker, and the first word last, so the
// slave never sees half an entry. Callers hold the lock.
int put_locked(zkmcom_client *c, uint16_t first, const uint32_t *head, uint32_t nhead, const uint32_t *data,
               uint32_t k)
{
    if (uint64_t(nhead) + k + 2 > zkmcom_buffer_space(c))
        return ZKMCOM_RING_FULL;
    const uint32_t h = c->cmd_write;
    uint32_t at = h;
    for (uint32_t n = 0; n < nhead; ++n) {
        at = (at + 1) & mask(c);
        wr(c, c->cmd_base, at, head[n]);
    }
    for (uint32_t n = 0; n < k; ++n) {
        at = (at + 1) & mask(c);
        wr(c, c->cmd_base, at, data[n]);
    }
    at = (at + 1) & mask(c);
    wr(c, c->cmd_base, at, 0);
    c->cmd_write = at;
    wr(c, c->cmd_base, h, first);
    return ZKMCOM_OK;
}

int put(zkmcom_set set, uint32_t n, uint16_t first, const uint32_t *head, uint32_t nhead, const uint32_t *data,
        uint32_t k)
{
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    zk_int_guard lock;
    return put_locked(c, first, head, nhead, data, k);
}

zkmcom_cmdtbl_entry *entry_of(const zkmcom_client *c, uint32_t index)
{
    if (index == 0 || index >= c->next_entry)
        return nullptr;
    return c->table[index];
}

void publish_read(zkmcom_client *c) { wr(c, c->data_read_addr, 0, c->data_read); }

uint16_t data_word(const zkmcom_client *c, uint32_t pos) { return rd(c, c->data_base, pos & (c->data_len - 1)); }

// A data-ring entry that cannot be taken must not stop the ring for good:
// step over it when its length is known, otherwise up to the slave's end
// marker (the position it will write its next entry at).
void skip_to_marker(zkmcom_client *c)
{
    const uint32_t q = c->data_len;
    uint32_t pos = (c->data_read + 1) & (q - 1);
    for (uint32_t n = 1; n < q && data_word(c, pos) != 0; ++n)
        pos = (pos + 1) & (q - 1);
    c->data_read = pos;
    publish_read(c);
}

void skip_varlen(zkmcom_client *c, uint32_t k)
{
    if (k + 2 >= c->data_len) {
        skip_to_marker(c);
        return;
    }
    c->data_read = (c->data_read + 2 + k) & (c->data_len - 1);
    publish_read(c);
}

// One entry at the read index: 0 taken, ZKMCOM_NO_DATA for an empty ring,
// or the refusal (the entry skipped). Callers hold the lock.
int take_one_locked(zkmcom_client *c, bool varlen)
{
    const uint32_t q = c->data_len;
    if (data_word(c, c->data_read) == 0)
        return ZKMCOM_NO_DATA;
    const uint32_t index = data_word(c, c->data_read) & 0x7FFFu;
    zkmcom_cmdtbl_entry *e = entry_of(c, index);
    uint32_t at = c->data_read + 1;
    uint32_t k;
    if (varlen) {
        k = data_word(c, at);
        at += 1;
        if (e == nullptr) {
            skip_varlen(c, k);
            return ZKMCOM_UNKNOWN_ENTRY;
        }
        // No answer of the slave is longer than the ring: such a length is
        // garbled, and its words would be read round the ring.
        if (k > e->result_count || k + 2 >= q) {
            skip_varlen(c, k);
            return ZKMCOM_TOO_LONG;
        }
    } else {
        if (e == nullptr || e->result_count + 1 >= q) {
            skip_to_marker(c);
            return ZKMCOM_UNKNOWN_ENTRY;
        }
        k = e->result_count;
    }
    for (uint32_t n = 0; n < k; ++n)
        e->result[n] = data_word(c, at + n);
    c->data_read = (at + k) & (q - 1);
    e->update_counter++;
    publish_read(c);
    return ZKMCOM_OK;
}

int drain(zkmcom_client *c, bool varlen)
{
    // At most one ring's worth per call: a slave that keeps writing cannot
    // hold the caller here.
    if (!varlen) {
        zk_int_guard lock;
        for (uint32_t n = 0; n < c->data_len; ++n) {
            const int r = take_one_locked(c, false);
            if (r == ZKMCOM_NO_DATA)
                return ZKMCOM_OK;
            if (r != ZKMCOM_OK)
                return r;
        }
        return ZKMCOM_OK;
    }
    for (uint32_t n = 0; n < c->data_len; ++n) {
        zk_int_guard lock;  // released between two entries
        const int r = take_one_locked(c, true);
        if (r == ZKMCOM_NO_DATA)
            return ZKMCOM_OK;
        if (r != ZKMCOM_OK)
            return r;
    }
    return ZKMCOM_OK;
}

// `words`: the size of `out`. An entry registered again for more results
// (a user can name any entry) is no longer the reader's: refused, and
// nothing written past its buffer.
int read_answer(zkmcom_set set, uint32_t n, uint32_t index, uint32_t *out, bool varlen, uint32_t words)
{
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    zkmcom_cmdtbl_entry *e = entry_of(c, index);
    // No place for the answer is refused as an entry never handed out: the
    // answer stays for a read that has one.
    if (e == nullptr || !zkio_block_ok(out, e->result_count))
        return ZKMCOM_BAD_ENTRY;
    if (const int r = drain(c, varlen); r != ZKMCOM_OK)
        return r;
    zk_int_guard lock;
    if (e->result_count > words)
        return ZKMCOM_TOO_LONG;
    for (uint32_t k = 0; k < e->result_count; ++k)
        out[k] = e->result[k];
    const uint32_t updates = e->update_counter;
    e->update_counter = 0;
    if (updates == 0)
        return ZKMCOM_NO_DATA;
    return updates == 1 ? ZKMCOM_OK : ZKMCOM_OVERWRITTEN;
}

// Version word -> mar, mir, mai, spb, spn as the registry shows it.
struct fw_version {
    unsigned major, minor, sub, kind;
};

fw_version fw_split(uint16_t v)
{
    return {v >> 11u & 0x1Fu, v >> 7u & 0xFu, v >> 3u & 0xFu, v & 6u};
}

vcm_module_entry *fw_module(uint16_t version, uint32_t id, vcm_module_entry *parent, const char *name)
{
    const fw_version f = fw_split(version);
    return zkmcom_fw_module(f.major, f.minor, f.sub, f.kind, id, parent, name);
}

}  // namespace

vcm_module_entry *zkmcom_fw_module(unsigned major, unsigned minor, unsigned sub, unsigned kind, uint32_t id,
                                   vcm_module_entry *parent, const char *name)
{
    if (kind == 2 || kind == 4)
        return vcm_module_register(id, parent, name, major, minor, 0, kind == 2 ? VCM_SPB_BETA : VCM_SPB_ALPHA, sub, 0,
                                   0, VCM_KIND_MODULE);
    return vcm_module_register(id, parent, name, major, minor, sub, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
}

// The 20-byte description block the host reads beside a firmware entry.
struct fw_description {
    be32 standard;
    be32 a;
    be32 b;
    uint8_t c[4];
    be16 d;
    be16 e;
};
static_assert(sizeof(fw_description) == 20);
static_assert(offsetof(fw_description, c) == 12);
static_assert(offsetof(fw_description, d) == 16);

int zkmcom_fw_describe(vcm_module_entry *module, uint32_t standard, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3,
                uint8_t d, uint8_t e, uint32_t a, uint32_t b)
{
    auto *block = static_cast<fw_description *>(vcm_cfg_malloc(sizeof(fw_description)));
    if (block == nullptr)
        return 1;
    block->standard = standard;
    block->a = a;
    block->b = b;
    block->c[0] = c0;
    block->c[1] = c1;
    block->c[2] = c2;
    block->c[3] = c3;
    block->d = d;
    block->e = e;
    vcm_memory_ptr_set(module, block, sizeof(fw_description));
    return 0;
}

void zkmcom_vcm_register()
{
    vcm_module_entry *board = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    vcm_module_entry *me = vcm_module_register(VCM_ID_MASTER_SLAVE, board, "Master-Slv Communication Module", 1, 4,
                                               2, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    vcm_module_status_set(me, VCM_STATUS_RUNNING);
}

int zkmcom_init(zkmcom_set *out, uint32_t base, uint32_t user, uint32_t n, uint32_t q, uint32_t stride,
                uint32_t scale, zkmcom_write_fn write, zkmcom_read_fn read)
{
    // The rings are addressed modulo q and the slave's index is divided by
    // the scale: anything else is a set-up fault of the caller.
    if (n == 0 || q < 4 || (q & (q - 1)) != 0 || scale == 0 || write == nullptr || read == nullptr)
        return ZKMCOM_NO_MEMORY;
    if (!heap_takes(n, sizeof(zkmcom_client *)))
        return ZKMCOM_NO_MEMORY;
    auto *set = static_cast<zkmcom_client **>(board_malloc(n * sizeof(zkmcom_client *)));
    if (set == nullptr)
        return ZKMCOM_NO_MEMORY;
    std::memset(set, 0, n * sizeof(zkmcom_client *));
    *out = set;
    for (uint32_t i = 0; i < n; ++i) {
        auto *c = static_cast<zkmcom_client *>(board_malloc(sizeof(zkmcom_client)));
        if (c == nullptr)
            return ZKMCOM_NO_MEMORY;
        std::memset(c, 0, sizeof *c);
        c->data_read_addr = base + (2 * q * n + i) * stride;
        c->cmd_read_addr = base + ((2 * q + 1) * n + i) * stride;
        c->status_addr = base + ((2 * q + 2) * n + i) * stride;
        c->scale = scale;
        c->cmd_base = base + i * q * stride;
        c->data_base = base + (n + i) * q * stride;
        c->cmd_len = q;
        c->data_len = q;
        c->user = user;
        c->write = write;
        c->read = read;
        c->clients = n;
        c->next_entry = 1;
        c->table = static_cast<zkmcom_cmdtbl_entry **>(board_malloc(ZKMCOM_TABLE_STEP * sizeof(void *)));
        if (c->table == nullptr) {
            board_free(c);
            return ZKMCOM_NO_MEMORY;
        }
        std::memset(c->table, 0, ZKMCOM_TABLE_STEP * sizeof(void *));
        c->table_capacity = ZKMCOM_TABLE_STEP;
        set[i] = c;
        for (uint32_t k = 0; k < q; ++k)
            wr(c, c->cmd_base, k, 0);
        for (uint32_t k = 0; k < q; ++k)
            wr(c, c->data_base, k, 0);
        wr(c, c->data_read_addr, 0, 0);
        wr(c, c->status_addr, 0, 0);
    }
    return ZKMCOM_OK;
}

// The calls that take a client itself refuse none (a place a failed set-up
// left empty) before reading through it.
void zkmcom_sw_arbitration_enable(zkmcom_client *client)
{
    if (client != nullptr)
        client->sw_arbitration = 1;
}

uint32_t zkmcom_buffer_space(zkmcom_client *c)
{
    uint16_t r;
    if (c == nullptr || !stable(c, c->cmd_read_addr, &r))
        return 0;
    return (r / c->scale - c->cmd_write - 1) & mask(c);
}

int zkmcom_cmdtbl_write(zkmcom_client *c, int32_t *entry, uint32_t result_count, uint32_t exec_count)
{
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    if (entry == nullptr)
        return ZKMCOM_BAD_ENTRY;
    if (!heap_takes(result_count, sizeof(uint32_t)))
        return ZKMCOM_NO_MEMORY;
    zk_int_guard lock;
    zkmcom_cmdtbl_entry *e;
    if (*entry == -1) {
        // The data ring names an entry in 15 bits: a later index would be
        // answered as another entry's, so the table is full there.
        if (c->next_entry > 0x7FFFu)
            return ZKMCOM_NO_MEMORY;
        if (c->next_entry >= c->table_capacity) {
            const uint32_t grown = c->table_capacity + ZKMCOM_TABLE_STEP;
            auto *t = static_cast<zkmcom_cmdtbl_entry **>(dlrealloc_fse(c->table, grown * sizeof(void *)));
            if (t == nullptr)
                return ZKMCOM_NO_MEMORY;
            for (uint32_t k = c->table_capacity; k < grown; ++k)
                t[k] = nullptr;
            c->table = t;
            c->table_capacity = grown;
        }
        e = static_cast<zkmcom_cmdtbl_entry *>(board_malloc(sizeof(zkmcom_cmdtbl_entry)));
        if (e == nullptr)
            return ZKMCOM_NO_MEMORY;
        e->result = nullptr;
        if (result_count != 0) {
            e->result = static_cast<uint32_t *>(board_malloc(result_count * sizeof(uint32_t)));
            if (e->result == nullptr) {
                board_free(e);
                return ZKMCOM_NO_MEMORY;
            }
        }
        c->table[c->next_entry] = e;
        *entry = static_cast<int32_t>(c->next_entry++);
    } else {
        e = entry_of(c, static_cast<uint32_t>(*entry));
        if (e == nullptr)
            return ZKMCOM_BAD_ENTRY;
        if (result_count != 0) {
            auto *r = static_cast<uint32_t *>(dlrealloc_fse(e->result, result_count * sizeof(uint32_t)));
            if (r == nullptr)
                return ZKMCOM_NO_MEMORY;
            e->result = r;
        } else {
            result_count = e->result_count;  // the old buffer stays, and with it its size
        }
    }
    e->update_counter = 0;
    e->result_count = result_count;
    e->exec_count = exec_count;
    for (uint32_t k = 0; k < result_count; ++k)
        e->result[k] = 0;
    return ZKMCOM_OK;
}

int zkmcom_send(zkmcom_set set, uint32_t n, uint16_t code, uint32_t k, const uint32_t *words)
{
    return put(set, n, static_cast<uint16_t>(code | 0x8000u), nullptr, 0, words, k);
}

int zkmcom_var_send(zkmcom_set set, uint32_t n, uint16_t code, uint32_t k, const uint32_t *words)
{
    return put(set, n, static_cast<uint16_t>(code | 0x8000u), &k, 1, words, k);
}

int zkmcom_execute(zkmcom_set set, uint32_t n, uint32_t entry)
{
    return put(set, n, static_cast<uint16_t>(entry & 0x7FFFu), nullptr, 0, nullptr, 0);
}

int zkmcom_execute_data(zkmcom_set set, uint32_t n, uint32_t entry, const uint32_t *words)
{
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    zk_int_guard lock;
    const zkmcom_cmdtbl_entry *e = entry_of(c, entry);
    if (e == nullptr || !zkio_block_ok(words, e->exec_count))
        return ZKMCOM_BAD_ENTRY;
    return put_locked(c, static_cast<uint16_t>(entry & 0x7FFFu), nullptr, 0, words, e->exec_count);
}

int zkmcom_register(zkmcom_set set, uint32_t n, int32_t *entry, uint32_t slave_code, uint32_t result_count,
                    uint32_t exec_count, uint32_t p, const uint32_t *params)
{
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    if (entry == nullptr || !zkio_block_ok(params, p))  // no place for the entry it hands out
        return ZKMCOM_BAD_ENTRY;
    // The message first: a refusal then takes no entry (and clears no
    // answers of one registered again) for a command never sent.
    uint32_t *msg;
    {
        zk_int_guard lock;
        msg = heap_takes(uint64_t(p) + 3, sizeof(uint32_t))
                  ? static_cast<uint32_t *>(board_malloc((uint64_t(p) + 3) * sizeof(uint32_t)))
                  : nullptr;
    }
    if (msg == nullptr)
        return ZKMCOM_NO_MEMORY;
    if (const int r = zkmcom_cmdtbl_write(c, entry, result_count, exec_count); r != ZKMCOM_OK) {
        zk_int_guard lock;
        board_free(msg);
        return r;
    }
    {
        zk_int_guard lock;
        msg[0] = static_cast<uint32_t>(*entry);
        msg[1] = slave_code;
        msg[2] = p;
        for (uint32_t k = 0; k < p; ++k)
            msg[3 + k] = params[k];
        const int r = put_locked(c, ZKMCOM_CMD_REGISTER | 0x8000u, nullptr, 0, msg, p + 3);
        board_free(msg);
        if (r != ZKMCOM_OK)
            return r;
    }
    // The acknowledge is awaited with interrupts enabled: a slow or dead
    // slave must not keep the board's interrupts off for a second.
    return zkmcom_slave_acknowledge_check(set, n);
}

int zkmcom_slave_acknowledge_check(zkmcom_set set, uint32_t n)
{
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    uint16_t s = 0;
    const auto answered = [c, &s] {
        return stable(c, c->status_addr, &s) &&
               (s == ZKMCOM_ST_NO_MEMORY || s == ZKMCOM_ST_OVERFLOW || s == ZKMCOM_ST_ACK);
    };
    if (!board::poll_until(ZKMCOM_ACK_TIMEOUT, answered, zkio_poll))
        return ZKMCOM_TIMEOUT;
    if (s == ZKMCOM_ST_NO_MEMORY)
        return ZKMCOM_SLAVE_MEMORY;
    if (s == ZKMCOM_ST_OVERFLOW)
        return ZKMCOM_SLAVE_OVERFLOW;
    wr(c, c->status_addr, 0, 0);
    return ZKMCOM_OK;
}

int zkmcom_data_update(zkmcom_client *client) { return client ? drain(client, false) : int(ZKMCOM_BAD_CLIENT); }
int zkmcom_vardata_update(zkmcom_client *client) { return client ? drain(client, true) : int(ZKMCOM_BAD_CLIENT); }

int zkmcom_data_read(zkmcom_set set, uint32_t n, uint32_t entry, uint32_t *out)
{
    return read_answer(set, n, entry, out, false, UINT32_MAX);
}

int zkmcom_data_read_varlen(zkmcom_set set, uint32_t n, uint32_t entry, uint32_t *out)
{
    return read_answer(set, n, entry, out, true, UINT32_MAX);
}

int zkmcom_data_read_varlen_into(zkmcom_set set, uint32_t n, uint32_t entry, uint32_t *out, uint32_t words)
{
    return read_answer(set, n, entry, out, true, words);
}

int zkmcom_get_entry_varlen(zkmcom_set set, uint32_t n, uint32_t max, uint32_t *out, uint32_t *entry)
{
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr)
        return ZKMCOM_BAD_CLIENT;
    // No place for the answer or its index: refused as read_answer refuses
    // it, and the answer stays for a read that has one.
    if (entry == nullptr || !zkio_block_ok(out, max))
        return ZKMCOM_BAD_ENTRY;
    zk_int_guard lock;
    uint16_t w = data_word(c, c->data_read);
    if (c->sw_arbitration) {
        if (!zkio_stable_read(c->read, c->user, c->data_base, c->data_read, &w)) {
            static bool warned = false;
            if (!warned) {
                warned = true;
                msg_warning_printf(MSG_SM_HBLIB, 18, "zkmcom_vardata_update: DPM Read access error!");
            }
            return ZKMCOM_TIMEOUT;
        }
    }
    if (w == 0)
        return ZKMCOM_NO_DATA;
    const uint32_t index = data_word(c, c->data_read) & 0x7FFFu;
    *entry = index;
    const uint32_t k = data_word(c, c->data_read + 1);
    if (entry_of(c, index) == nullptr) {
        skip_varlen(c, k);
        return ZKMCOM_UNKNOWN_ENTRY;
    }
    if (k > max || k + 2 >= c->data_len) {
        skip_varlen(c, k);
        return ZKMCOM_TOO_LONG;
    }
    for (uint32_t i = 0; i < k; ++i)
        out[i] = data_word(c, c->data_read + 2 + i);
    c->data_read = (c->data_read + 2 + k) & (c->data_len - 1);
    publish_read(c);
    return ZKMCOM_OK;
}

void zkmcom_slave_error_read(zkmcom_set set, uint32_t n, uint32_t *code)
{
    if (code == nullptr)
        return;
    zkmcom_client *c = client_of(set, n);
    if (c == nullptr) {
        *code = ZKMCOM_STATUS_OTHER;
        return;
    }
    zk_int_guard lock;
    uint16_t s = 0;
    if (!stable(c, c->status_addr, &s)) {
        *code = ZKMCOM_STATUS_OTHER;
        return;
    }
    switch (s) {
    case ZKMCOM_ST_NONE: *code = ZKMCOM_OK; break;
    case ZKMCOM_ST_NO_MEMORY: *code = ZKMCOM_SLAVE_MEMORY; break;
    case ZKMCOM_ST_OVERFLOW: *code = ZKMCOM_SLAVE_OVERFLOW; break;
    case ZKMCOM_ST_ACK: *code = ZKMCOM_STATUS_ACK; break;
    case ZKMCOM_ST_OTHER: *code = ZKMCOM_STATUS_COND; break;
    default: *code = ZKMCOM_STATUS_OTHER; break;
    }
}

void zkmcom_slave_error_clear(zkmcom_set set, uint32_t n)
{
    if (zkmcom_client *c = client_of(set, n))
        wr(c, c->status_addr, 0, 0);
}

int zkmcom_fw_version_print(char *text, uint16_t version)
{
    const fw_version f = fw_split(version);
    if ((version & 0x7Eu) == 0) {
        std::snprintf(text, ZKMCOM_FW_TEXT, "%u.%u", f.major, f.minor);
    } else {
        const char *letter = f.kind == 2 ? "b" : f.kind == 4 ? "a" : "";
        std::snprintf(text, ZKMCOM_FW_TEXT, "%u.%u.%s%u", f.major, f.minor, letter, f.sub);
    }
    return (version & 1u) ? 0 : 1;
}

int zkmcom_fw_register_vcm(uint16_t version, uint32_t id, const char *name, uint8_t c0, uint8_t c1, uint8_t c2,
                           uint8_t c3, uint8_t d, uint8_t e, uint32_t a, uint32_t b)
{
    // No room in the registry for an entry is no memory, as for its block.
    vcm_module_entry *module = fw_module(version, id, nullptr, name);
    if (module == nullptr || zkmcom_fw_describe(module, 1, c0, c1, c2, c3, d, e, a, b) != 0)
        return 1;
    vcm_module_status_set(module, VCM_STATUS_RUNNING);
    return 0;
}

int zkmcom_user_fw_register_vcm(uint16_t version, uint32_t id, const char *name, uint8_t user_mar,
                                uint8_t user_mir, uint8_t user_mai, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3,
                                uint8_t d, uint8_t e, uint32_t a, uint32_t b)
{
    vcm_module_entry *module =
        vcm_module_register(id, nullptr, name, user_mar, user_mir, user_mai, 0, 0, 0, 0, VCM_KIND_MODULE);
    if (module == nullptr)
        return 1;
    vcm_module_entry *based = fw_module(version, 0x33FF, module, "based on Zelkor Firmware");
    if (based == nullptr || zkmcom_fw_describe(module, 0, c0, c1, c2, c3, d, e, a, b) != 0)
        return 1;
    vcm_module_status_set(module, VCM_STATUS_RUNNING);
    vcm_module_status_set(based, VCM_STATUS_RUNNING);
    return 0;
}

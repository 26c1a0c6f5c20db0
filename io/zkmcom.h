// Master-slave communication over a module's dual-port memory (DPM): per
// slave client a command ring (master to slave), a data ring (slave to
// master), a status word and a table of registered commands whose answers
// the slave delivers through the data ring; and the plain word FIFOs with
// their semaphores (zkmcom_fifo_*).
//
// Every DPM access goes through the creator's callbacks (normally the
// board's, frame/slot.h) with its user-data word first; the rings never
// touch the memory directly. Ring and table work runs under the interrupt
// lock so handlers and tasks can share a client.
#pragma once

#include <cstdint>

// (user data, address, index, value) / (user data, address, index): the word
// `index` words after `address`.
using zkmcom_write_fn = void (*)(uint32_t user, uint32_t address, uint32_t index, uint16_t value);
using zkmcom_read_fn = uint16_t (*)(uint32_t user, uint32_t address, uint32_t index);

// Results.
enum : int {
    ZKMCOM_OK = 0,
    ZKMCOM_NO_MEMORY = 1,
    ZKMCOM_BAD_CLIENT = 2,
    ZKMCOM_BAD_ENTRY = 3,        // entry index not yet handed out
    ZKMCOM_RING_FULL = 4,        // nothing written
    ZKMCOM_NO_DATA = 5,
    ZKMCOM_OVERWRITTEN = 6,
    ZKMCOM_TIMEOUT = 7,          // no acknowledge within 1 s, or a word never read twice alike
    ZKMCOM_SLAVE_MEMORY = 8,     // status 10
    ZKMCOM_SLAVE_OVERFLOW = 9,   // status 11
    ZKMCOM_STATUS_ACK = 10,      // status 12 (error read)
    ZKMCOM_STATUS_OTHER = 11,    // any other status (error read)
    ZKMCOM_STATUS_COND = 12,     // status 13 (error read)
    ZKMCOM_UNKNOWN_ENTRY = 13,   // data-ring entry naming no registered entry (skipped)
    ZKMCOM_TOO_LONG = 14,        // variable-length entry longer than the buffer (skipped)
    ZKMCOM_SEM_NOT_HELD = 200,
};

// Status words the slave writes.
enum : uint16_t {
    ZKMCOM_ST_NONE = 0,
    ZKMCOM_ST_NO_MEMORY = 10,
    ZKMCOM_ST_OVERFLOW = 11,
    ZKMCOM_ST_ACK = 12,
    ZKMCOM_ST_OTHER = 13,
};

constexpr uint16_t ZKMCOM_CMD_REGISTER = 2;  // the slave's registration command
constexpr uint32_t ZKMCOM_TABLE_STEP = 8;    // command table grows by this many entries
constexpr double ZKMCOM_ACK_TIMEOUT = 1.0;   // seconds
constexpr double ZKMCOM_SEM_TIMEOUT = 1.0;   // seconds
// A word the other processor writes is read until two consecutive reads
// agree, at most this often (a word that keeps changing is an error).
constexpr unsigned ZKMCOM_STABLE_READS = 7;
constexpr unsigned ZKMCOM_FW_TEXT = 16;      // "31.15.b15" and its NUL fit

struct zkmcom_cmdtbl_entry {
    uint32_t update_counter;  // answers since the last read
    uint32_t result_count;    // words the slave returns for this entry
    uint32_t *result;         // result_count slots, one 16-bit word each
    uint32_t exec_count;      // words zkmcom_execute_data sends with the entry
};

struct zkmcom_client {
    uint32_t cmd_write;       // command-ring write index (end marker position)
    uint32_t data_read;       // data-ring read index
    uint32_t data_read_addr;  // data-ring read-index word (master)
    uint32_t cmd_read_addr;   // command-ring read-index word (slave, times scale)
    uint32_t status_addr;
    uint32_t scale;
    uint32_t cmd_base;
    uint32_t data_base;
    uint32_t cmd_len;
    uint32_t data_len;
    uint32_t user;
    zkmcom_write_fn write;
    zkmcom_read_fn read;
    uint32_t clients;
    uint32_t table_capacity;
    uint32_t next_entry;      // next index handed out; 0 is never given
    zkmcom_cmdtbl_entry **table;
    uint32_t sw_arbitration;
};

// A client set: n pointers, client i at position i.
using zkmcom_set = zkmcom_client **;

void zkmcom_vcm_register();

int zkmcom_init(zkmcom_set *out, uint32_t base, uint32_t user, uint32_t n, uint32_t ring_len, uint32_t stride,
                uint32_t scale, zkmcom_write_fn write, zkmcom_read_fn read);
void zkmcom_sw_arbitration_enable(zkmcom_client *client);
uint32_t zkmcom_buffer_space(zkmcom_client *client);  // 0 when the slave's index never reads stable
int zkmcom_cmdtbl_write(zkmcom_client *client, int32_t *entry, uint32_t result_count, uint32_t exec_count);

int zkmcom_send(zkmcom_set set, uint32_t client, uint16_t code, uint32_t k, const uint32_t *words);
int zkmcom_var_send(zkmcom_set set, uint32_t client, uint16_t code, uint32_t k, const uint32_t *words);
// entry: in -1 for a new entry, out the entry's index.
int zkmcom_register(zkmcom_set set, uint32_t client, int32_t *entry, uint32_t slave_code, uint32_t result_count,
                    uint32_t exec_count, uint32_t p, const uint32_t *params);
int zkmcom_execute(zkmcom_set set, uint32_t client, uint32_t entry);
int zkmcom_execute_data(zkmcom_set set, uint32_t client, uint32_t entry, const uint32_t *words);

int zkmcom_data_update(zkmcom_client *client);
int zkmcom_data_read(zkmcom_set set, uint32_t client, uint32_t entry, uint32_t *out);
int zkmcom_vardata_update(zkmcom_client *client);
int zkmcom_data_read_varlen(zkmcom_set set, uint32_t client, uint32_t entry, uint32_t *out);
// The same into a buffer of `words` words: an entry with more results (one
// registered again for more since) gives ZKMCOM_TOO_LONG, nothing read.
int zkmcom_data_read_varlen_into(zkmcom_set set, uint32_t client, uint32_t entry, uint32_t *out, uint32_t words);
int zkmcom_get_entry_varlen(zkmcom_set set, uint32_t client, uint32_t max, uint32_t *out, uint32_t *entry);

void zkmcom_slave_error_read(zkmcom_set set, uint32_t client, uint32_t *code);
void zkmcom_slave_error_clear(zkmcom_set set, uint32_t client);
int zkmcom_slave_acknowledge_check(zkmcom_set set, uint32_t client);

// Firmware version word: bits 15-11 major, 10-7 minor, 6-3 sub-version,
// 2-1 release kind (2 beta, 4 alpha, 0 and 6 final), bit 0 standard firmware.
// `text` holds ZKMCOM_FW_TEXT bytes. Returns 1 for user firmware (bit 0 clear).
int zkmcom_fw_version_print(char *text, uint16_t version);
int zkmcom_fw_register_vcm(uint16_t version, uint32_t id, const char *name, uint8_t c0, uint8_t c1, uint8_t c2,
                           uint8_t c3, uint8_t d, uint8_t e, uint32_t a, uint32_t b);
int zkmcom_user_fw_register_vcm(uint16_t version, uint32_t id, const char *name, uint8_t user_mar,
                                uint8_t user_mir, uint8_t user_mai, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3,
                                uint8_t d, uint8_t e, uint32_t a, uint32_t b);

struct vcm_module_entry;
// Shared with the I/O extension unit: a firmware's registry entry from its
// version parts (kind 2 beta, 4 alpha, other final) and the 20-byte
// description block beside it (1 when the registry has no memory for it).
vcm_module_entry *zkmcom_fw_module(unsigned major, unsigned minor, unsigned sub, unsigned kind, uint32_t id,
                                   vcm_module_entry *parent, const char *name);
int zkmcom_fw_describe(vcm_module_entry *module, uint32_t standard, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3,
                       uint8_t d, uint8_t e, uint32_t a, uint32_t b);

// ---- DPM FIFOs ----

struct zkmcom_fifo {
    uint32_t tx_write;        // transmit write index (last word written)
    uint32_t rx_read;         // receive read index (master's copy)
    uint32_t err_ack;         // error acknowledge copy
    uint32_t tx_write_addr;   // the seven index words, in layout order
    uint32_t rx_read_addr;
    uint32_t rx_write_addr;   // slave, times scale
    uint32_t tx_read_addr;    // slave, times scale
    uint32_t err_flag_addr;
    uint32_t err_ack_addr;
    uint32_t sem_addr;
    uint32_t scale;
    uint32_t tx_base;
    uint32_t rx_base;
    uint32_t tx_len;
    uint32_t rx_len;
    uint32_t user;
    zkmcom_write_fn write;
    zkmcom_read_fn read;
    uint32_t count;           // FIFOs in the set
};

using zkmcom_fifo_set = zkmcom_fifo **;

int zkmcom_fifo_init(zkmcom_fifo_set *out, uint32_t base, uint32_t user, uint16_t n, uint16_t len, uint16_t stride,
                     uint16_t scale, zkmcom_write_fn write, zkmcom_read_fn read);
void zkmcom_fifo_clear(zkmcom_fifo_set set, uint16_t i);
uint32_t zkmcom_fifo_transmit_space_get(zkmcom_fifo_set set, uint16_t i);
uint32_t zkmcom_fifo_receive_count_get(zkmcom_fifo_set set, uint16_t i);
void zkmcom_fifo_write(zkmcom_fifo_set set, uint16_t i, uint16_t k, const uint16_t *words);
void zkmcom_fifo_read(zkmcom_fifo_set set, uint16_t i, uint16_t k, uint16_t *out);
void zkmcom_fifo_error_read(zkmcom_fifo_set set, uint32_t *flags);
void zkmcom_fifo_error_clear(zkmcom_fifo_set set, uint32_t mask);
int zkmcom_fifo_semaphore_set(zkmcom_fifo_set set, uint16_t i);
int zkmcom_fifo_semaphore_clear(zkmcom_fifo_set set, uint16_t i);

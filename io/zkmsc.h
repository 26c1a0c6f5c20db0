// Master side of the I/O extension unit's protocol over its 32 KB dual-port
// memory: the handle with its fixed map of rings, the start-up handshake
// (patterns, information lists, protocol version negotiation, initialisation
// commands), then the regular traffic: single words in command and error
// rings, parameter sets (a small ring of fixed-size blocks with counters)
// and word FIFOs, kept apart from the unit's processor by semaphore words.
//
// All DPM words are 16-bit and go through the handle's callbacks; addresses
// are in the callbacks' units, a word is `stride` units. Waits are bounded
// (10 s on the board's time base) and poll the simulated board.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/zkmcom.h"

// Results.
enum : int {
    ZKMSC_OK = 0,
    ZKMSC_NO_MEMORY = 1,
    ZKMSC_TIMEOUT = 2,
    ZKMSC_BAD_VERSION_SET = 3,
    ZKMSC_NO_DPM = 4,          // not enough DPM for an area (or an init command, or a list)
    ZKMSC_CMD_FULL = 5,
    ZKMSC_ERR_FULL = 6,
    ZKMSC_SEM_TAKEN = 7,       // held by the slave
    ZKMSC_SEM_NOT_HELD = 8,
    ZKMSC_NO_FREE_SET = 9,
    ZKMSC_SET_OVERRUN = 10,
    ZKMSC_FIFO_FULL = 11,
    ZKMSC_FIFO_OVERWRITTEN = 12,
    ZKMSC_FIFO_SHORT = 13,
    ZKMSC_BAD_HANDLE = 14,
};

constexpr double ZKMSC_TIMEOUT_S = 10.0;
constexpr uint16_t ZKMSC_LIST_END = 0xFFFF;
constexpr uint16_t ZKMSC_INIT_DONE = 0xFFFF;
constexpr unsigned ZKMSC_PATTERN_WORDS = 8;
constexpr unsigned ZKMSC_MASTER_BLOCK = 19;
constexpr unsigned ZKMSC_SLAVE_BLOCK = 32;
constexpr unsigned ZKMSC_LIST_STEP = 32;    // the slave list's copy grows by this many words
constexpr unsigned ZKMSC_FW_TEXT = 24;      // "65535.65535.b65535" and its NUL fit

// Parameter-set kinds and directions.
enum : uint16_t {
    ZKMSC_KIND_SEQUENTIAL = 2,        // low byte: every set matters
    ZKMSC_KIND_SEQ_ERROR = 0x102,     // overrun -> 10
    ZKMSC_KIND_SEQ_SEMAPHORE = 0x202, // per-set semaphore words
    ZKMSC_FIFO_REFUSE = 0x102,        // FIFO: refuse when full (others overwrite)
    ZKMSC_DIR_READ = 1,
    ZKMSC_DIR_WRITE = 2,
};

// Semaphore word values.
enum : uint16_t { ZKMSC_SEM_FREE = 0, ZKMSC_SEM_MASTER = 1, ZKMSC_SEM_SLAVE = 2 };

struct zkmsc_handle {
    uint32_t user;
    uint32_t second;          // recorded only
    uint32_t start;           // recorded only: the map starts at address 0
    uint32_t size;            // DPM size in address units
    uint32_t stride;
    uint32_t slave_stride;    // inside the slave's synchronisation area
    zkmcom_write_fn write;
    zkmcom_read_fn read;
    uint32_t free_addr;
    uint32_t init_cmd_ptr;
    uint32_t init_status_addr;
    uint32_t init_cmd_limit;  // init commands and their end marker stay below this address
    uint16_t cmd_len;
    uint32_t mcmd_base, mcmd_ridx_addr;
    uint16_t mcmd_widx;
    uint32_t scmd_base, scmd_ridx_addr;
    uint16_t scmd_ridx;
    uint16_t err_len;
    uint32_t merr_base, merr_ridx_addr;
    uint16_t merr_widx;
    uint32_t serr_base, serr_ridx_addr;
    uint16_t serr_ridx;
    // The master rings (bit 0 commands, bit 1 errors) whose end marker is
    // being written: a word sent meanwhile from a DPM callback is refused,
    // as the marker's store could land on it.
    uint16_t marking;
    // DPM callbacks running on it, and calls waiting for the unit (with
    // interrupts running): a handle given back from inside one stays (the
    // call goes on through the handle).
    uint16_t in_callback;
};

struct zkmsc_info_section {
    uint32_t master_section;
    uint32_t slave_section;
    uint16_t master_set1[6];
    uint16_t master_set2[6];
    uint16_t marker;
    uint32_t cmd_list_addr;
    uint32_t status_addr;
    uint16_t slave_block[ZKMSC_SLAVE_BLOCK];
    const uint16_t *master_list;
    uint16_t *slave_list;     // copy made by zkmsc_synchronize
    uint32_t slave_list_words; // room of the copy
    uint32_t slave_list_length; // words of the list in the copy, its terminator included (0: none)
};

struct zkmsc_param_handle {
    uint16_t kind;
    uint16_t direction;
    uint16_t var_length;
    uint32_t base;
    uint16_t n;
    uint16_t w;               // words per set, the length word included
    uint16_t counter;
    uint16_t *busy;           // direction 2 only
    uint32_t *set_addr;
    uint32_t *sem_addr;       // kind 0x202 only
    uint32_t write_counter_addr;
    uint32_t read_counter_addr;
    uint32_t reading_addr;
    const zkmsc_handle *unit; // the unit it was made on: its addresses are in that unit's map
};

struct zkmsc_fifo_handle {
    uint16_t kind;
    uint16_t second;          // recorded only
    uint32_t base;
    uint16_t d;
    uint32_t write_idx_addr;
    uint32_t read_idx_addr;
    uint32_t sem_addr;
    uint16_t write_idx;
    uint16_t read_idx;
    uint16_t res_write_idx;
    uint16_t res_read_idx;
    const zkmsc_handle *unit; // the unit it was made on
    // Commands of sends nested in one not yet published: their ring slots
    // and words, written by the interrupted send once the words are out.
    uint16_t held_cmds;
    uint16_t held_slot[4];
    uint16_t held_word[4];
};

// ---- start-up ----
// False when the registry had no room for the entry.
bool zkmsc_vcm_register();
// True for a handle zkmsc_handle_get made (not a copy, not made up).
bool zkmsc_handle_live(const zkmsc_handle *h);
int zkmsc_handle_get(zkmsc_handle **out, uint32_t user, uint32_t second, uint32_t start, uint32_t size,
                     uint32_t stride, uint32_t slave_stride, zkmcom_write_fn write, zkmcom_read_fn read, uint16_t a,
                     uint16_t b);
// Init commands and their end marker must end below `address` (default: the DPM size).
void zkmsc_init_cmd_limit_set(zkmsc_handle *h, uint32_t address);
int zkmsc_info_section_init(zkmsc_info_section **out, uint32_t master_section, uint32_t slave_section,
                            uint16_t marker, uint32_t cmd_list_addr, uint32_t status_addr,
                            const uint16_t *master_list);
int zkmsc_version_set(zkmsc_info_section *info, uint16_t set, uint16_t mar, uint16_t mir, uint16_t mai, uint16_t spb,
                      uint16_t spn, uint16_t plv);
int zkmsc_synchronize(zkmsc_handle *h, zkmsc_info_section *info, uint32_t master_area, uint32_t slave_area,
                      const uint16_t master_pattern[ZKMSC_PATTERN_WORDS],
                      const uint16_t slave_pattern[ZKMSC_PATTERN_WORDS]);
int zkmsc_init_cmd_send(zkmsc_handle *h, uint16_t code, uint16_t n, const uint16_t *words);
int zkmsc_init_cmd_finished(zkmsc_handle *h);
// `text` holds `size` bytes (ZKMSC_FW_TEXT is enough). 1 when a user firmware is loaded.
int zkmsc_fw_version_print(char *text, size_t size, const zkmsc_info_section *info);
int zkmsc_fw_register_vcm(const zkmsc_info_section *info, uint32_t id, const char *name, uint8_t c0, uint8_t c1,
                          uint8_t c2, uint8_t c3, uint8_t d, uint8_t e, uint32_t a, uint32_t b);
int zkmsc_user_fw_register_vcm(const zkmsc_info_section *info, uint32_t id, const char *name, uint8_t c0, uint8_t c1,
                               uint8_t c2, uint8_t c3, uint8_t d, uint8_t e, uint32_t a, uint32_t b);

// ---- traffic ----
int zkmsc_param_handle_get(zkmsc_handle *h, zkmsc_param_handle **out, uint16_t kind, uint16_t direction,
                           uint16_t var_length, uint16_t n, uint16_t w);
int zkmsc_fifo_handle_get(zkmsc_handle *h, zkmsc_fifo_handle **out, uint16_t kind, uint16_t second, uint16_t d);
uint32_t zkmsc_dpm_space_get(const zkmsc_handle *h);
int zkmsc_cmd_send(zkmsc_handle *h, uint16_t code, uint16_t sub);
void zkmsc_cmd_read(zkmsc_handle *h, uint16_t *word);
int zkmsc_error_write(zkmsc_handle *h, uint16_t code);
void zkmsc_error_read(zkmsc_handle *h, uint16_t *code);
int zkmsc_send(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t code, uint16_t sub, const uint16_t *words);
int zkmsc_var_send(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t code, uint16_t sub, uint16_t length,
                   const uint16_t *words);
int zkmsc_read(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t *sets, uint16_t *out);
// `out` holds W - 1 words; a length above that from the unit is cut to it.
int zkmsc_var_read(zkmsc_handle *h, zkmsc_param_handle *p, uint16_t *sets, uint16_t *length, uint16_t *out);
int zkmsc_fifo_send(zkmsc_handle *h, zkmsc_fifo_handle *f, uint16_t code, uint16_t sub, uint16_t n,
                    const uint16_t *words);
int zkmsc_fifo_read(zkmsc_handle *h, zkmsc_fifo_handle *f, uint16_t n, uint16_t *out);
uint16_t zkmsc_fifo_space_get(zkmsc_handle *h, zkmsc_fifo_handle *f);
uint16_t zkmsc_fifo_count_get(zkmsc_handle *h, zkmsc_fifo_handle *f);
int zkmsc_semaphore_set(zkmsc_handle *h, uint32_t address);
int zkmsc_semaphore_clear(zkmsc_handle *h, uint32_t address);

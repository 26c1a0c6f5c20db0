// The slave processor's side of the master-slave rings in a module's DPM:
// the firmware loop that takes the main processor's commands from the
// command rings, acknowledges registrations in the status words and writes
// answers into the data rings. What a command means is the module kind's
// business (a table of callbacks); this model only speaks the ring protocol,
// so every slave-processor module model shares it.
//
// Layout of one client set (n clients, rings of q words, stride s, B base):
// command ring i at B + i*q*s, data ring i at B + (n+i)*q*s, the data-ring
// read index of client i (the master's) at B + (2q*n + i)*s, the command-ring
// read index (the slave's, times the index scale) at B + ((2q+1)*n + i)*s,
// the status word at B + ((2q+2)*n + i)*s. Addresses are DPM byte addresses.
//
// Faults for tests: a delay before commands are taken, silence (nothing is
// taken or answered), another acknowledge value (10, 11, 13) or none.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dpm_model.h"

namespace board {

struct mslave_peer;

struct mslave_layout {
    uint32_t base = 0;
    unsigned clients = 7;
    unsigned ring = 256;  // words, a power of two
    unsigned stride = 2;
    unsigned scale = 2;   // the command-ring read index is written times this
};

enum mslave_entry_kind { MSLAVE_FIXED, MSLAVE_VARIABLE, MSLAVE_EXECUTE, MSLAVE_REGISTER, MSLAVE_UNKNOWN };

// One command taken from a command ring.
struct mslave_command {
    unsigned client;
    mslave_entry_kind kind;
    uint16_t code;        // command code (fixed, variable); registration: the slave command code
    uint16_t entry;       // execute, registration: the entry index
    std::vector<uint16_t> words;  // data words (registration: its parameters)
};

// Data words of a command code the module knows, or MSLAVE_VARLEN when a
// length word follows the code.
constexpr unsigned MSLAVE_VARLEN = 0xFFFFFFFFu;

// What one module kind's firmware knows of its commands.
struct mslave_kind {
    void *ctx = nullptr;
    // Data words after a command `code` (bit 15 already taken off); code 2 is
    // the registration, which the peer handles itself.
    unsigned (*command_words)(void *ctx, unsigned client, uint16_t code) = nullptr;
    // Data words that come with running an entry registered for `slave_code`
    // with these parameters.
    unsigned (*execute_words)(void *ctx, unsigned client, uint16_t slave_code,
                              const std::vector<uint16_t> &params) = nullptr;
    // A command has been taken (the read index is already published).
    void (*command)(void *ctx, mslave_peer *peer, const mslave_command &cmd) = nullptr;
    // A write of the main processor outside the command rings (module words).
    void (*master_write)(void *ctx, mslave_peer *peer, uint32_t byte_address, uint16_t value) = nullptr;
};

// Attaches a peer to the DPM: it hears every write of the main processor and
// takes complete commands (an entry is complete once its first word is not 0,
// as the master writes that word last). Replaces a peer attached before.
mslave_peer *mslave_peer_attach(dpm_model *dpm, const mslave_layout &layout, const mslave_kind &kind = {});
void mslave_peer_detach(mslave_peer *peer);
void mslave_peer_detach_all();  // before the DPMs go
dpm_model *mslave_peer_dpm(mslave_peer *peer);
const mslave_layout &mslave_peer_layout(const mslave_peer *peer);

// Faults and timing.
void mslave_peer_set_delay(mslave_peer *peer, uint64_t ticks);  // commands taken this long after the write
void mslave_peer_set_silent(mslave_peer *peer, bool silent);     // takes nothing (a dead slave)
void mslave_peer_set_ack(mslave_peer *peer, int status);         // registration answer; -1 none
void mslave_peer_poll(mslave_peer *peer);                        // take what is complete now

// Every command taken so far, in order; cleared on request.
const std::vector<mslave_command> &mslave_peer_commands(const mslave_peer *peer);
void mslave_peer_commands_clear(mslave_peer *peer);
// The slave command code and parameters a client's entry was registered with
// (0 and none when it was not).
uint16_t mslave_peer_entry_code(const mslave_peer *peer, unsigned client, uint16_t entry);

// Answers into the data ring of a client, published with the first word
// last. Each returns false (and sets status 11, ring overflow) when the
// ring has no room; nothing is written then.
bool mslave_peer_answer(mslave_peer *peer, unsigned client, uint16_t entry, const uint16_t *words, unsigned n);
bool mslave_peer_answer_var(mslave_peer *peer, unsigned client, uint16_t entry, const uint16_t *words, unsigned n);
// Raw words as one entry (first word, then the rest): for malformed answers.
bool mslave_peer_raw(mslave_peer *peer, unsigned client, const uint16_t *words, unsigned n);
// Free words of a client's data ring as the slave sees them.
unsigned mslave_peer_data_space(const mslave_peer *peer, unsigned client);

void mslave_peer_status_set(mslave_peer *peer, unsigned client, uint16_t status);
uint16_t mslave_peer_status(const mslave_peer *peer, unsigned client);

}  // namespace board

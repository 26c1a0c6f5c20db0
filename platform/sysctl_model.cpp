/*
 * Plays the system controller behind its mailbox as a small state machine, along with a few raw
 * registers that just return stored values. A command moves it from idle to working, its echo to
 * answered, and the processor's 0 through clearing back to idle. The delays are counted in mailbox
 * reads, not in time, so without reads a delayed step does not happen. All of it lives in one
 * state, which install resets and the public functions set or inspect.
 */
#include "platform/sysctl_model.h"

#include <string>

#include "platform/io.h"

namespace board {
namespace {

enum class phase { idle, working, answered, clearing };

struct sysctl_state {
    bool installed = false;
    phase ph = phase::idle;
    uint16_t out = 0;       // what a read of the mailbox shows
    uint8_t cmd = 0, data = 0;
    // Reads left before the pending step: the echo while working, the return to 0 while clearing.
    unsigned countdown = 0;
    unsigned answer_delay = 0, clear_delay = 0;
    unsigned budget = 100000;
    unsigned waiting_reads = 0;  // reads since the processor's last write while not idle
    bool mute = false;
    // Indexed by command byte; an entry nobody has set answers 0.
    uint8_t answers[256] = {};
    uint16_t vbat = 0, pressure = 0;
    uint32_t status = 0xFFFFFFFFu;
    uint16_t log[SYSCTL_MODEL_KEPT] = {};  // a ring: the board writes commands for as long as it runs
    uint64_t total = 0;
    unsigned counts[256] = {};
    unsigned violations = 0;
    bool power = false;
    bool wdt_unlocked = false, wdt_on = false;
    uint8_t wdt_code = 0;
    // Last command carried out, not merely written; the hand-shake depends on it.
    uint8_t last_cmd = 0;
    bool handshake = false;
};

sysctl_state s;

void *as_ctx(uint32_t addr) { return reinterpret_cast<void *>(uintptr_t(addr)); }

std::string hex2(unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    return {'0', 'x', digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// Carries out the command and returns its answer byte.
uint8_t execute()
{
    uint8_t c = s.cmd, d = s.data;
    bool unlocked = s.wdt_unlocked;
    // The unlock lasts for one command. 0x53A5 followed directly by 0x5C10 turns the watchdog on
    // with code 0x10; with 0x5A00 in between, the enable is ignored.
    s.wdt_unlocked = false;
    switch (c) {
    case SYSCTL_CMD_POWER_HOLD_ON: s.power = true; break;
    case SYSCTL_CMD_POWER_HOLD_OFF: s.power = false; break;
    // A minimum is stored as the answer to its reading command: after 0x2350, command 0x2400 is
    // echoed as 0x2450.
    case SYSCTL_CMD_BOARD_TEMP_SET_MIN: s.answers[SYSCTL_CMD_BOARD_TEMP_MIN] = d; break;
    case SYSCTL_CMD_PPC_TEMP_SET_MIN: s.answers[SYSCTL_CMD_PPC_TEMP_MIN] = d; break;
    case SYSCTL_CMD_VOLTAGE_SET_MIN: s.answers[SYSCTL_CMD_VOLTAGE_MIN] = d; break;
    case SYSCTL_CMD_WDT_UNLOCK: s.wdt_unlocked = d == SYSCTL_WDT_GUARD; break;
    case SYSCTL_CMD_WDT_ENABLE:
        // only right after the unlock with its guard byte
        if (unlocked) {
            s.wdt_on = true;
            s.wdt_code = d;
        }
        break;
    case SYSCTL_CMD_HANDSHAKE_2:
        // Another command carried out between the two breaks the hand-shake. last_cmd is updated
        // after the switch so that this still sees the previous one.
        if (s.last_cmd == SYSCTL_CMD_HANDSHAKE_1)
            s.handshake = true;
        break;
    default: break;
    }
    s.last_cmd = c;
    return s.answers[c];
}

void answer_now()
{
    // The command takes effect here, together with its echo. One replaced or abandoned while still
    // working is therefore logged but never carried out. With a reading of 147, command 0x20 shows
    // 0x2093.
    s.out = uint16_t(s.cmd << 8 | execute());
    s.ph = phase::answered;
}

uint16_t mailbox_read()
{
    // Reads of an echo not yet taken back count as well. With a budget of 100000 the 100001st read
    // throws; a budget of 0 skips the counting.
    if (s.ph != phase::idle && s.budget && ++s.waiting_reads > s.budget)
        throw sysctl_model_stuck("system controller mailbox: " + std::to_string(s.waiting_reads) +
                                 " polls without progress (command " + hex2(s.cmd) + ")");
    switch (s.ph) {
    case phase::working:
        // A muted controller stays in this phase showing the busy value, so polling it ends at the
        // budget.
        if (s.mute)
            break;
        // An answer delay of 3 gives three busy reads, and the fourth shows the echo.
        if (s.countdown) {
            s.countdown--;
            break;
        }
        answer_now();
        break;
    case phase::clearing:
        // The old echo stays visible during these reads, as out is cleared only at the end.
        if (s.countdown) {
            s.countdown--;
            break;
        }
        s.out = 0;
        s.ph = phase::idle;
        break;
    default: break;
    }
    return s.out;
}

void mailbox_write(uint16_t w)
{
    // Any write counts as progress and restarts the poll budget.
    s.waiting_reads = 0;
    // Only the upper byte decides: a word such as 0x0012 is handled like 0.
    if (w >> 8) {
        if (s.ph != phase::idle)
            s.violations++;
        s.cmd = uint8_t(w >> 8);
        s.data = uint8_t(w);
        // total never wraps to the ring size itself; the remainder picks the slot, and the oldest
        // word is overwritten once 256 are held.
        s.log[s.total++ % SYSCTL_MODEL_KEPT] = w;
        s.counts[s.cmd]++;
        s.ph = phase::working;
        s.out = SYSCTL_BUSY;
        s.countdown = s.answer_delay;
        // Without a delay the echo is in place before the write returns, so the first read already
        // finds it.
        if (!s.mute && s.countdown == 0)
            answer_now();
        return;
    }
    // the processor takes the answer back
    if (s.ph == phase::idle || s.ph == phase::clearing)
        return;
    if (s.ph == phase::working)
        s.violations++;  // abandoned before the echo came
    s.ph = phase::clearing;
    s.countdown = s.clear_delay;
    // Without a delay the mailbox is idle at once, and a new command may follow directly.
    if (s.countdown == 0) {
        s.out = 0;
        s.ph = phase::idle;
    }
}

// Each register is mapped on its own; ctx carries its address.
uint32_t reg_read(void *ctx, uint32_t off, unsigned width)
{
    uint32_t a = uint32_t(reinterpret_cast<uintptr_t>(ctx)) + off;
    switch (a) {
    case SYSCTL_MAILBOX: return mailbox_read();
    case SYSCTL_PRESSURE: return s.pressure;
    case SYSCTL_VBAT: return s.vbat;
    default: return width == 4 ? 0xFFFFFFFFu : 0xFFFFu;
    }
}

void reg_write(void *ctx, uint32_t off, uint32_t v, unsigned)
{
    if (uint32_t(reinterpret_cast<uintptr_t>(ctx)) + off == SYSCTL_MAILBOX)
        mailbox_write(uint16_t(v));
    // the raw readings are read-only
}

uint32_t status_read(void *, uint32_t off, unsigned width)
{
    if (width == 4)
        return s.status;
    // Big-endian order: offset 0 holds the most significant part. For status 0xDFFFFFFF the
    // halfword at 0 is 0xDFFF and the byte at 0 is 0xDF, so the remote-in bit is in the first
    // byte.
    if (width == 2)
        return off < 2 ? s.status >> 16 : s.status & 0xFFFFu;
    return (s.status >> (8 * (3 - (off & 3)))) & 0xFFu;
}

void status_write(void *, uint32_t, uint32_t, unsigned) {}  // read-only

}  // namespace

void sysctl_model_install()
{
    // Delays, budget and mute return to their defaults too, so they have to be configured after
    // this call.
    s = sysctl_state{};
    s.installed = true;
    s.answers[SYSCTL_CMD_BOARD_TEMP] = 147;     // about 40 degC
    s.answers[SYSCTL_CMD_PPC_TEMP] = 167;       // about 55 degC
    s.answers[SYSCTL_CMD_VOLTAGE] = 74;         // about 23.8 V
    s.answers[SYSCTL_CMD_BOARD_TEMP_MAX] = 255;  // none recorded
    s.answers[SYSCTL_CMD_PPC_TEMP_MAX] = 255;
    s.answers[SYSCTL_CMD_VOLTAGE_MAX] = 255;
    s.answers[SYSCTL_CMD_VERSION] = 0x23;
    s.vbat = 983;       // 24.0 V
    s.pressure = 800;   // about 100.8 kPa
    io_map(SYSCTL_PRESSURE, 2, io_device{"pressure sensor", reg_read, reg_write, as_ctx(SYSCTL_PRESSURE)});
    io_map(SYSCTL_MAILBOX, 2, io_device{"system controller", reg_read, reg_write, as_ctx(SYSCTL_MAILBOX)});
    io_map(SYSCTL_VBAT, 2, io_device{"supply voltage", reg_read, reg_write, as_ctx(SYSCTL_VBAT)});
    io_map(BOARD_STATUS, 4, io_device{"board status", status_read, status_write, nullptr});
}

void sysctl_model_remove()
{
    io_unmap(SYSCTL_PRESSURE);
    io_unmap(SYSCTL_MAILBOX);
    io_unmap(SYSCTL_VBAT);
    io_unmap(BOARD_STATUS);
    // The rest of the state is kept and can still be inspected.
    s.installed = false;
}

bool sysctl_model_installed() { return s.installed; }

void sysctl_model_set_delays(unsigned answer_polls, unsigned clear_polls)
{
    // Loaded at the next command or taken-back answer; a countdown already running is not changed.
    s.answer_delay = answer_polls;
    s.clear_delay = clear_polls;
}
void sysctl_model_set_poll_budget(unsigned polls) { s.budget = polls; }
void sysctl_model_set_mute(bool mute) { s.mute = mute; }
// For the minima, a later set-minimum command from the board replaces this value.
void sysctl_model_set_reading(uint8_t cmd, uint8_t raw) { s.answers[cmd] = raw; }
uint8_t sysctl_model_reading(uint8_t cmd) { return s.answers[cmd]; }
void sysctl_model_set_vbat_raw(uint16_t raw) { s.vbat = raw; }
void sysctl_model_set_pressure_raw(uint16_t raw) { s.pressure = raw; }
void sysctl_model_set_remote_in(bool active)
{
    // The line is active low: active clears bit 29, turning 0xFFFFFFFF into 0xDFFFFFFF, and the
    // other bits are kept.
    s.status = active ? s.status & ~uint32_t(BOARD_STATUS_REMOTE_IN) : s.status | BOARD_STATUS_REMOTE_IN;
}
void sysctl_model_set_board_status(uint32_t word) { s.status = word; }

std::vector<uint16_t> sysctl_model_commands()
{
    std::vector<uint16_t> kept;
    // Starts at the oldest word still held: after 300 commands that is number 44, in slot 44, and
    // the loop ends with 299 in slot 43.
    for (uint64_t i = s.total > SYSCTL_MODEL_KEPT ? s.total - SYSCTL_MODEL_KEPT : 0; i < s.total; i++)
        kept.push_back(s.log[i % SYSCTL_MODEL_KEPT]);
    return kept;
}
uint64_t sysctl_model_command_total() { return s.total; }
unsigned sysctl_model_command_count(uint8_t cmd) { return s.counts[cmd]; }
void sysctl_model_clear_log()
{
    // A total of 0 is enough to empty the list; the old words stay in the ring unseen. The mailbox
    // phase and a command in progress are not touched.
    s.total = 0;
    for (unsigned &c : s.counts)
        c = 0;
    s.violations = 0;
}
unsigned sysctl_model_violations() { return s.violations; }
// With a clear delay this turns true only after enough mailbox reads, not by waiting.
bool sysctl_model_idle() { return s.ph == phase::idle; }
bool sysctl_model_power_held() { return s.power; }
bool sysctl_model_wdt_enabled() { return s.wdt_on; }
uint8_t sysctl_model_wdt_code() { return s.wdt_code; }
// Stays true until the next install, whatever commands follow.
bool sysctl_model_handshake_done() { return s.handshake; }

}  // namespace board

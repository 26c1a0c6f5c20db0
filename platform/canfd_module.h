// Model of the CAN FD interface module on its IP carrier.
//
// The carrier (a slot window of 16-bit words, one per 4 bytes from the module
// address): IP memory space 0x00000-0x0FFFE (the page register 0x1A000 picks
// the 64 KB page), I/O space 0x10000+, ID space 0x14000+, interrupt space
// 0x18000+, the read data latch 0x1C000 and the control/status word 0x1E000
// (bit 0 clock mode, 1 done, 2 and 3 errors, 4 run, 5/6 byte lanes, 9
// communication interface). On the IP bus a write to a space starts a cycle and
// a read starts a read cycle whose data lands in the latch; with bit 9 set the
// module's registers lie straight in the window (index = register offset).
//
// The module answers in page 0 of the memory space: per channel a block of
// 16-bit registers (channel 1 at 0x0000, channel 2 at 0x2000; a 32-bit
// register at X is X bits 0-15 and X+2 bits 16-31). Offsets below 0x40 are
// module-global: ID PROM words, the transceiver type word 0x22 and the FRAM
// interface 0x30-0x36. Side effects the drivers rely on: receive and transmit
// windows with FIFOs, the 64-bit 100 ns time-stamp counter (reading the low
// half of 0x138 latches all four halves), inventory, statistics sets with a
// stamp, error frame generators with an event register (write 1 to clear),
// the clock synthesiser's programming engine with an output cycle counter, the
// switches confirmed in FRAM status word 9, the reset bit that clears after a
// few reads and the SPI master with a TJA1145 transceiver behind it.
//
// Received frames come from a source (a candump log or a generator); their
// time runs from the moment reception is first enabled. Transmitted frames go
// to the sink and come back through the receive window as own frames.
//
// Like the other device models the state is one record; tests reach into it
// for settings and faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/canfd_frames.h"

namespace board {

enum : uint32_t {
    CANFD_WINDOW_SPAN = 0x80000u,  // bytes of slot window the carrier answers
    CANFD_IDX_IO = 0x10000u,
    CANFD_IDX_ID = 0x14000u,
    CANFD_IDX_INT = 0x18000u,
    CANFD_IDX_PAGE = 0x1A000u,
    CANFD_IDX_LATCH = 0x1C000u,
    CANFD_IDX_CSR = 0x1E000u,
    CANFD_CSR_CLOCK = 0x0001u,
    CANFD_CSR_DONE = 0x0002u,
    CANFD_CSR_ERR2 = 0x0004u,
    CANFD_CSR_ERR3 = 0x0008u,
    CANFD_CSR_RUN = 0x0010u,
    CANFD_CSR_LANE_EVEN = 0x0020u,
    CANFD_CSR_LANE_ODD = 0x0040u,
    CANFD_CSR_COMIF = 0x0200u,
    CANFD_CH2_BASE = 0x2000u,
};

// One frame as the module holds it: its windows' words.
struct canfd_module_frame {
    uint64_t stamp = 0;  // receive time stamp, or the send time of a timed frame
    uint16_t ctl = 0;    // window control bits (DLC, RTR, FDF, BRS, ESI/timed, own, source)
    uint32_t idword = 0; // identifier | IDE << 29
    uint8_t data[64] = {};
};

// A module buffer, first in first out. Its slots stay when frames leave, so
// a buffer that once held a burst takes the next ones without allocating (a
// deque gave a block back and took a new one every few frames).
class canfd_frame_queue {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    canfd_module_frame &front() { return slots_[head_]; }
    const canfd_module_frame &front() const { return slots_[head_]; }
    void push_back(const canfd_module_frame &f)
    {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = f;
        count_++;
    }
    void pop_front()
    {
        head_ = (head_ + 1) % slots_.size();
        count_--;
    }
    void clear() { head_ = count_ = 0; }

private:
    // The frames move to the start of a buffer twice the size.
    void grow()
    {
        std::vector<canfd_module_frame> more(slots_.empty() ? 32 : 2 * slots_.size());
        for (size_t k = 0; k < count_; ++k)
            more[k] = slots_[(head_ + k) % slots_.size()];
        slots_.swap(more);
        head_ = 0;
    }
    std::vector<canfd_module_frame> slots_;
    size_t head_ = 0, count_ = 0;
};

struct tja1145_model {
    uint8_t reg[128] = {};
    bool spi_fail = false;  // a transfer leaves the chip untouched and reads 0
    uint64_t transfers = 0;
};
// Power-on register values (identification 0x74, standby, power-on event).
void tja1145_model_reset(tja1145_model *t, uint8_t device_id = 0x74);
// A 16-bit SPI word: first byte bits 0-7 (address << 1 | read), second byte
// bits 8-15; returns the received second byte.
uint8_t tja1145_model_transfer(tja1145_model *t, uint16_t word);
// A CAN wake-up seen on the bus: event bit 0 of 0x63 when enabled in 0x23
// (always with `force`), and the chip leaves sleep for standby.
void tja1145_model_wake(tja1145_model *t, bool force = false);

struct canfd_channel_model {
    uint16_t reg[0x1000] = {};  // plain register storage by (offset & 0x1FFE) / 2
    canfd_frame_queue rx, tx;
    unsigned rx_lost = 0, tx_lost = 0;
    uint64_t ts_latch = 0;       // counter value latched by the read of 0x138
    // reset bit 3 of 0x100: clears after this many reads of 0x100 (-1 never)
    int reset_reads = 1;
    int reset_left = 0;
    // clock synthesiser engine
    uint64_t pll_busy_ticks = 0;  // time the engine stays busy after a start (0: the default 200 us)
    bool pll_stuck = false;       // busy for ever
    uint64_t pll_busy_until = 0;
    bool pll_busy = false;
    uint32_t pll_words[5] = {};   // last word shifted into the chip
    unsigned pll_programs = 0;
    uint32_t pll_hz = 16000000;   // output frequency the cycle counter runs at
    uint64_t pll_count_base_tick = 0;
    uint32_t pll_count_base = 0;
    // SPI master
    int spi_busy_reads = 1;  // reads of 0xAA that still see busy after a start (-1 for ever)
    int spi_busy_left = 0;
    tja1145_model tja;
    bool has_tja = true;
    // statistics: automatic sets every period; counts gathered by the model
    uint64_t stat_next_tick = 0;
    uint32_t stat_counts[18] = {};
    uint64_t stat_bits = 0;
    // overrides: -1 uses the FIFO level
    int rx_level_override = -1;
    int tx_level_override = -1;
    uint8_t own_source = 0;  // source code of frames coming back as own frames
    bool loopback = true;
    bool rx_started = false;
    bool rx_front_changed = true;  // the window image's frame words must be rebuilt
    int8_t plain = -1;  // which image words are plain now: bit 0 the level, bit 1 the window (-1 unknown)
};

struct canfd_module_state {
    uint32_t address = 0;
    // carrier
    uint16_t csr = 0;
    uint16_t page = 0;
    uint16_t latch = 0;
    uint16_t io_space[64] = {};
    uint16_t int_space[2] = {};
    int carrier_error = 0;         // 2 or 3: that error bit on the next cycles
    int carrier_error_cycles = 0;  // how many cycles (-1 all)
    bool carrier_dead = false;     // done never comes
    uint64_t cycles = 0;
    uint8_t *ip_memory = nullptr;  // pages above 0 (plain memory), made on first use
    // ID PROM (64 bytes as 32 words) and FRAM
    uint16_t idprom[32] = {};
    uint16_t trcv_type = 0x0022;   // register 0x22: code bits 0-3 channel 1, 8-11 channel 2
    uint16_t fram[64] = {};
    uint16_t fram_addr = 0, fram_data = 0, fram_status = 0;
    // The device tick each FRAM word (and the word read out) has held its
    // value since, when the module changed it at a time of its own (0: none).
    uint64_t fram_since[64] = {};
    uint64_t fram_data_since = 0;
    int fram_busy_reads = 1;      // status reads that still show busy after a command (-1 for ever)
    int fram_busy_left = 0;
    uint64_t fram_busy_ticks = 0;  // board time a FRAM read keeps the interface busy (device clock ticks)
    uint64_t fram_busy_until = 0;
    uint64_t switch_confirm_ticks = 0;  // delay until word 9 follows the switches (0: 10 ms)
    bool switch_never_confirms = false;
    uint64_t switch_confirm_at[2] = {};
    bool switch_pending[2] = {};
    uint64_t ts_offset = 0;  // time-stamp counter at device clock 0
    canfd_channel_model ch[2];
    // traffic
    canfd_source source{};
    bool source_started = false;
    double source_t0 = 0.0;      // time of the first source frame
    uint64_t source_start_tick = 0;
    bool source_pending = false;
    canfd_frame next_frame{};
    uint64_t frames_in = 0, frames_dropped = 0;
    canfd_sink *sink = nullptr;
    // Time-base tick up to which a register read finds the module caught up
    // (no write, injection or poke since): reads at that tick skip the catch-up.
    uint64_t read_synced_at = ~uint64_t{0};
    // Test hook: called before every register read of the module (offset
    // includes the channel base), so a test can act "between" two reads.
    void (*on_read)(canfd_module_state *m, uint32_t offset) = nullptr;
    // Test hook: called before every register write of the module, so a test
    // can follow the order in which a driver writes.
    void (*on_write)(canfd_module_state *m, uint32_t offset, uint16_t value) = nullptr;
    // Window image of the communication interface (see board::io_device):
    // the receive level and window words are plain reads the driver's access
    // makes without calling the model. Kept current after every access the
    // model sees and every change of a receive FIFO; off while a read hook is
    // set, a timed frame waits to be sent or the IP-bus path is in use, and
    // from the tick the next frame from the source is due.
    uint16_t win_image[0x4000] = {};
    uint64_t win_plain[0x4000 / 64] = {};
    // The image holds until the next source frame is due (~0: none pending).
    uint64_t plain_until = ~uint64_t{0};
};

// Installs the carrier and module at a module address (the slot window) with
// the defaults: ID PROM of model 8615, revision 1.0.0, both channels with an
// SPI transceiver (kind 2, TJA1145), inventory of a 160 MHz module. Returns the
// state; a second install at the same address starts afresh.
canfd_module_state *canfd_module_install(uint32_t module_address);
void canfd_module_remove(uint32_t module_address);
canfd_module_state *canfd_module_at(uint32_t module_address);

// ID PROM contents: model (8615), FPGA revision major.minor.sub, transceiver
// kinds per channel, and the VITA (16-bit) or IPA (8-bit) identification.
void canfd_module_set_idprom(canfd_module_state *m, uint16_t model, unsigned major, unsigned minor, unsigned sub,
                             unsigned kind1 = 2, unsigned kind2 = 2, bool ipa_layout = false);

// Catches the module up with the time base: frames due from the source,
// transmissions, statistics periods, engine and switch delays.
void canfd_module_sync(canfd_module_state *m);

// Frames straight into a channel's receive FIFO (stamp = now when 0); false
// when the FIFO is full (counted as lost).
bool canfd_module_inject(canfd_module_state *m, unsigned channel, const canfd_frame &f, uint64_t stamp = 0);
void canfd_module_set_source(canfd_module_state *m, canfd_source src);
void canfd_module_set_sink(canfd_module_state *m, canfd_sink *sink);

// The time-stamp counter (100 ns) at a device-clock tick. The module's times
// (its counter, log source, statistics, timed frames, switch and synthesiser
// delays) all run on the device clock: a model restart, which writes the
// processor's time base back, leaves them where they are.
uint64_t canfd_module_counter(const canfd_module_state *m, uint64_t tick);
// A statistics set published now: values[0] bus load, 1..17 the counters.
void canfd_module_publish_stats(canfd_module_state *m, unsigned channel, const uint16_t values[18]);

// Register access by module offset, as the carrier's cycles do (for tests).
uint16_t canfd_module_reg_read(canfd_module_state *m, uint32_t offset);
void canfd_module_reg_write(canfd_module_state *m, uint32_t offset, uint16_t value);
// A register's stored value without side effects.
uint16_t canfd_module_peek(const canfd_module_state *m, uint32_t offset);
void canfd_module_poke(canfd_module_state *m, uint32_t offset, uint16_t value);

// Receive FIFO depth of the module (both channels; 32 unless changed).
extern unsigned canfd_module_fifo_depth;

}  // namespace board

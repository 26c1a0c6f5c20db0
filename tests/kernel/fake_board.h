// Test stand-ins for what the kernel meets on a running board but that other
// subsystems bring: the processor's interrupt entries (external and
// decrementer, dispatching through the vector table as the start-up code
// does) and the slave-processor I/O drivers (CAN type-1 sub-interrupt
// installer, serial channels, sub-interrupt receivers, ADC type-4 and
// multi-I/O interrupt kinds).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kernel/rud_slave_io.h"

// Installs the external and decrementer entries; the external entry takes the
// controller's pending line, notes it in zk7310_last_int_vector, acknowledges
// it and calls VecTable[line]; the decrementer entry reloads with the period
// register and calls VecTable[0] while the decrementer is enabled.
void fake_entries_install();

// A sub-interrupt receiver: first word the number of sub-interrupts, then the
// raised and pending sets.
struct zksint_receiver {
    int32_t count;
    std::deque<int> raised;   // raised by the "module", not yet collected
    std::deque<int> pending;  // collected by acknowledge, handed out by decode
    int acks = 0;
};

struct zksint_wb_receiver {
    std::deque<int> raised;
    std::deque<int> pending;
    std::vector<int> enabled;  // per sub-interrupt: 1 enabled
    int acks = 0;
    int resets = 0;
};

struct zkser_channel {
    unsigned slot;
    int channel;
    uint32_t enabled_mask = 0;
    zkser_subint_fn handler = nullptr;
};

// Slave-processor I/O fake state, cleared by fake_slave_io_reset.
struct fake_slave_io {
    can_tp1_subint_fn can_handler[16] = {};
    zkser_channel channels[16][2];
    bool refuse_serial_init = false;
    int serial_inits = 0;
    // ADC type-4 kinds: per kind the pending channels and enabled channels
    std::deque<int> adc_pending[4];
    uint32_t adc_enabled[4] = {};
    int adc_acks[4] = {};
    uint32_t adc_module[4] = {};  // module base of the last call
};
extern fake_slave_io fake_io;
void fake_slave_io_reset();

// The CAN module's interrupt handler in the given slot calling the kernel
// for each sub-interrupt and once more with -1.
void fake_can_tp1_raise(unsigned slot, std::initializer_list<int> subints);

// ---- a booted board with the kernel started ----

#include <string>

#include "frame/boot_fixture.h"
#include "kernel/rud.h"
#include "support/board_test.h"
#include "support/msg_capture.h"

extern std::vector<captured_msg> &kernel_msgs;  // every message taken, in order

// Board, clocks, heaps, registry, time stamps, event log (all categories on),
// the fake entries and slave I/O; `boot(fw)` then starts the kernel on the
// fixture's board. Interrupts stay disabled until a test enables them.
class KernelTest : public BoardTest {
protected:
    void SetUp() override;
    // false when rud_initialize failed
    bool boot(boot_firmware_fixture fw = {});
    // everything boot does before rud_initialize
    bool prepare(boot_firmware_fixture fw = {});
    // The kernel's event records in the active ring, oldest first.
    struct record {
        uint32_t code, arg1, arg2;
    };
    static std::vector<record> events();
    static void events_clear();
    // Virtual time in 100 µs steps with interrupts enabled, as the background loop.
    static void run_for(double seconds);
};

/*
 * Gives the kernel a board to run on in tests: interrupt entries that dispatch through VecTable,
 * drivers that only keep books, and the fixture that starts it all. The drivers share fake_io and
 * zkser_lookup_table, which a test fills or reads directly and SetUp clears. The fixture's prepare
 * brings up board, event log and entries, and boot adds rud_initialize. After that run_for lets
 * virtual time pass with interrupts enabled, so that the entries fire.
 */
#include "fake_board.h"

#include "frame/intc.h"
#include "frame/timebase.h"
#include "frame/vectors.h"
#include "kernel/rud_packages.h"
#include "platform/cpu.h"
#include "platform/io.h"

fake_slave_io fake_io;
zkser_channel *zkser_lookup_table[ZKSER_SLOTS][ZKSER_CHANNELS];

namespace {

void ext_entry()
{
    const uint32_t line = io_read32(ZK7310_INTC_PENDING32) & 0x3F;
    if (line == 0)
        return;
    zk7310_last_int_vector = line;
    // Acknowledged before the handler is called; done afterwards, it would also wipe a request
    // raised again while the handler runs.
    io_write32(ZK7310_INTC_FLAG32, 1u << (line - 1));
    if (VecTable[line])
        VecTable[line]();
}

void dec_entry()
{
    if (zk7310_dec_period_reg == 0x7FFFFFFFu) {
        board::dec_write(0x7FFFFFFF);  // never programmed: keep it quiet
        return;
    }
    // The decrementer has run past zero by the time this reads it, and adding to the value keeps
    // the lateness from piling up. With a period register of 124999, a reading of -1 gives 124999
    // and a reading of -11 gives 124989.
    int32_t v = board::dec_read() + static_cast<int32_t>(zk7310_dec_period_reg) + 1;
    // More than a whole period late, the sum is still negative; 0 makes the next interrupt due at
    // once.
    board::dec_write(v < 0 ? 0 : v);
    // The reload above comes first, so the period keeps running while the decrementer interrupt is
    // switched off.
    if (!ZK7310_Dec_Int_Enable_Flag)
        return;
    zk7310_last_int_vector = 0;
    if (VecTable[0])
        VecTable[0]();
}

}  // namespace

// The vector tables are set up before the entries are hooked in, as both entries call through
// VecTable.
void fake_entries_install()
{
    zk7310_vector_tables_init(nullptr);
    board::cpu_set_entry(board::vector::external, ext_entry);
    board::cpu_set_entry(board::vector::decrementer, dec_entry);
}

// The lookup table points into fake_io.channels, so it is cleared along with it; otherwise
// channels would still look initialised.
void fake_slave_io_reset()
{
    fake_io = fake_slave_io{};
    for (auto &row : zkser_lookup_table)
        for (auto &c : row)
            c = nullptr;
}

void fake_can_tp1_raise(unsigned slot, std::initializer_list<int> subints)
{
    can_tp1_subint_fn h = fake_io.can_handler[slot];
    // Without an installed handler the raise is dropped, including the closing call with -1.
    if (h == nullptr)
        return;
    // Slot 3 gives 0x16600006, from which the installer gets the slot back by shifting right by 21
    // and keeping four bits.
    const uint32_t base = slot * 0x200000u + 0x16000006u;
    for (int n : subints)
        h(base, n);
    h(base, -1);
}

// ---- the driver entry points the kernel calls ----

can_tp1_subint_fn can_tp1_subint_handler_install(uint32_t module_base, can_tp1_subint_fn handler)
{
    const unsigned slot = (module_base >> 21) & 0xF;
    can_tp1_subint_fn prev = fake_io.can_handler[slot];
    fake_io.can_handler[slot] = handler;
    // Handing back the handler it replaced lets the caller restore or chain it.
    return prev;
}

zkser_subint_fn zkser_subint_handler_inst(zkser_channel *ch, zkser_subint_fn handler)
{
    if (ch == nullptr)
        return nullptr;
    zkser_subint_fn prev = ch->handler;
    ch->handler = handler;
    return prev;
}

// A refused call changes nothing, and serial_inits counts successes only. The channel returned
// belongs to fake_io and must not be freed; a second call for it keeps the handler and mask it
// already has.
zkser_channel *zkser_init(uint32_t module_base, int channel, int fifo_size)
{
    if (channel < 0 || channel >= 2 || fifo_size < 64 || fake_io.refuse_serial_init)
        return nullptr;
    const unsigned slot = (module_base >> 21) & 0xF;
    zkser_channel *c = &fake_io.channels[slot][channel];
    c->slot = slot;
    c->channel = channel;
    zkser_lookup_table[slot][channel] = c;
    ++fake_io.serial_inits;
    return c;
}

// Adds to the bits already enabled. A null channel gives 4, success 0.
int zkser_subint_enable(zkser_channel *ch, uint32_t mask)
{
    if (ch == nullptr)
        return 4;
    ch->enabled_mask |= mask;
    return 0;
}

int zkser_subint_disable(zkser_channel *ch, uint32_t mask)
{
    if (ch == nullptr)
        return 4;
    ch->enabled_mask &= ~mask;
    return 0;
}

namespace {

// Both kinds of receiver: acknowledging collects what was raised, decoding
// hands it out one at a time (-1 when none is left).
template <typename Receiver>
void collect(Receiver *r)
{
    ++r->acks;
    // New numbers go behind those not yet decoded: pending {2} and raised {5, 1} become {2, 5, 1}.
    while (!r->raised.empty()) {
        r->pending.push_back(r->raised.front());
        r->raised.pop_front();
    }
}

template <typename Receiver>
int hand_out(Receiver *r)
{
    if (r->pending.empty())
        return -1;
    int n = r->pending.front();
    r->pending.pop_front();
    return n;
}

}  // namespace

void zksint_acknowledge(zksint_receiver *r) { collect(r); }
int zksint_decode(zksint_receiver *r) { return hand_out(r); }
void zksint_wb_acknowledge(zksint_wb_receiver *r) { collect(r); }
int zksint_wb_decode(zksint_wb_receiver *r) { return hand_out(r); }

// Numbers outside the vector are ignored, so a test has to size enabled before it can see any
// effect.
void zksint_wb_subint_disable(zksint_wb_receiver *r, int n)
{
    if (n >= 0 && static_cast<size_t>(n) < r->enabled.size())
        r->enabled[n] = 0;
}

void zksint_wb_subint_enable(zksint_wb_receiver *r, int n)
{
    if (n >= 0 && static_cast<size_t>(n) < r->enabled.size())
        r->enabled[n] = 1;
}

void zksint_wb_subint_reset(zksint_wb_receiver *r, int) { ++r->resets; }

// Makes the four driver functions of one interrupt kind, all working on index kind of the fake_io
// arrays. The pending function returns 0 for an empty queue, so a queued channel 0 would read as
// none.
#define FAKE_ADC_KIND(prefix, kind)                                      \
    void prefix##ack(uint32_t base)                                      \
    {                                                                    \
        ++fake_io.adc_acks[kind];                                        \
        fake_io.adc_module[kind] = base;                                 \
    }                                                                    \
    int prefix##pending(uint32_t)                                        \
    {                                                                    \
        if (fake_io.adc_pending[kind].empty())                           \
            return 0;                                                    \
        int c = fake_io.adc_pending[kind].front();                       \
        fake_io.adc_pending[kind].pop_front();                           \
        return c;                                                        \
    }                                                                    \
    void prefix##enable(uint32_t, int ch) { fake_io.adc_enabled[kind] |= 1u << ch; } \
    void prefix##disable(uint32_t, int ch) { fake_io.adc_enabled[kind] &= ~(1u << ch); }

FAKE_ADC_KIND(adc_tp4_burst_start_int_, 0)
FAKE_ADC_KIND(adc_tp4_data_ready_int_, 1)
FAKE_ADC_KIND(adc_tp4_data_lost_int_, 2)
FAKE_ADC_KIND(adc_tp4_conv_trigger_ovfl_int_, 3)

// ---- fixture ----

#include "frame/heap.h"
#include "frame/idt.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/elog.h"
#include "kernel/ts.h"
#include "support/board_up.h"

std::vector<captured_msg> &kernel_msgs = captured_msgs();


void KernelTest::SetUp()
{
    BoardTest::SetUp();
    msg_module_clear();
    msg_echo_set(false);
    msg_capture_start();
    fake_slave_io_reset();
}

// rud_initialize is called only if prepare succeeded, and 1 is its return value for success.
bool KernelTest::boot(boot_firmware_fixture fw) { return prepare(fw) && rud_initialize() == 1; }

bool KernelTest::prepare(boot_firmware_fixture fw)
{
    board_up({.messages = false, .host_services = false}, fw);
    if (elog_init() != 0)
        return false;
    // Wrap mode keeps logging after 64 records, at the price of overwriting the first ones.
    elog_buffer_mode_set(0);
    elog_category_write(ELOG_CAT_ALL);
    zk7310_intc_reset_state();
    zk7310_io_cfg_sections_set();
    zk7310_init_module_address();
    zk7310_init_int_descriptor();
    fake_entries_install();
    return true;
}

// Reads from place 0 up to the index. Once the ring has wrapped, only the records written since
// then are returned, so longer tests call events_clear shortly before what they look at.
std::vector<KernelTest::record> KernelTest::events()
{
    std::vector<record> out;
    const uint32_t n = elog_buffer_index;
    for (uint32_t i = 0; i < n; ++i) {
        const elog_event &e = elog_buffer_ptr[i];
        out.push_back({e.code, e.arg1, e.arg2});
    }
    return out;
}

// Only the index goes back; the old records stay in memory, but events stops at the index.
void KernelTest::events_clear() { elog_buffer_index = 0; }

// At 25 MHz a step is 2500 ticks, so 0.05 s makes 500 steps; a remainder shorter than a step is
// dropped. Interrupts are disabled on return, whatever they were before.
void KernelTest::run_for(double seconds)
{
    const uint64_t step = board::time_rate() / 10000;
    const uint64_t steps = static_cast<uint64_t>(seconds * static_cast<double>(board::time_rate())) / step;
    board::msr_write(board::msr_read() | board::MSR_EE);
    for (uint64_t i = 0; i < steps; ++i)
        board::cpu_spend(step);
    board::msr_write(board::msr_read() & ~board::MSR_EE);
}

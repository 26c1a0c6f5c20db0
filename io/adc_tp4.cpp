/*
 * Drives a 16-channel converter module through its registers and turns raw samples into doubles.
 * The init call must come first: it resets the module, evaluates its self-test, hooks up the
 * interrupt receiver and fills a parameter block for the slot, and the set-up calls end the
 * application without it. Set-up calls write a channel's configuration and keep the block in step;
 * the reads wait for or sample the ready bit, then scale by the range and time-stamp words of that
 * block. The interrupt functions at the end share the same block for their pending and enable
 * copies.
 */
#include "io/adc_tp4.h"

#include <atomic>
#include <cstring>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intc.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/zkio.h"
#include "io/zksint.h"
#include "kernel/ts.h"
#include "platform/adc_tp4_model.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"

// Becomes 1 as the last step of adc_tp4_init, so a slot whose set-up stopped half way is still
// refused by check_ready.
uint16_t InitDone[16];
// One block of 42 words per slot: 0-15 burst sizes, 16 the faulty channel mask, 17-24 pending and
// enable words of the four interrupt kinds, 25 the range, 26-41 the time-stamp flags.
uint16_t *AdcTp4pp[16];

namespace {

using namespace board;

// About 1/65536 and, below, about 1/32768 per raw step. Raw 0xC000 (49152) gives 0.75 unipolar,
// and 1.5 - 1.0 = 0.5 bipolar.
constexpr double UNIPOLAR = 1.5258789e-05;
constexpr double BIPOLAR = 3.05175781e-05;
constexpr uint32_t VCM_ID_ADC_TP4 = 0x3121;

unsigned slot_of(uint32_t base) { return zk7310_slot_of(base); }

unsigned ordinal(unsigned slot) { return zk7310_get_current_module_number(ADC_TP4_CLASS, ADC_TP4_TYPE, slot); }

uint16_t io_cfg(unsigned n)
{
    // A missing section or an index past its end reads as 0, so without a configuration
    // adc_tp4_init finds class 0 instead of 16 and refuses the module.
    return (zk7310_IO_cfg_section && n < ZK7310_IOCFG_WORDS) ? zk7310_IO_cfg_section[n].get() : 0;
}

unsigned type_of(unsigned slot) { return io_cfg(ZK7310_IOCFG_TYPE + slot); }

// An ordering barrier after every register write (eieio on the board).
void barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

uint16_t rd(uint32_t base, uint32_t offset) { return io_read16(base + offset); }
void wr(uint32_t base, uint32_t offset, uint16_t v)
{
    io_write16(base + offset, v);
    barrier();
}

// 32-bit registers: two 16-bit halves 8 bytes apart; read high first, write high first.
uint32_t rd32(uint32_t base, uint32_t offset)
{
    // The halves are two separate accesses. Read-modify-write callers hold zk_int_guard around the
    // pair so that an interrupt routine cannot change the register between them.
    const uint32_t high = rd(base, offset + 8);
    return high << 16 | rd(base, offset);
}
void wr32(uint32_t base, uint32_t offset, uint32_t v)
{
    wr(base, offset + 8, static_cast<uint16_t>(v >> 16));
    wr(base, offset, static_cast<uint16_t>(v));
}

// Channel 1 maps to the first block and channel 16 to 0x780 above it. Channel 0 would wrap to 0x80
// below the first block, so the channel must be range checked before this is called.
uint32_t block(uint16_t c) { return ADC_TP4_REG_BLOCK + 0x80u * (c - 1u); }

[[noreturn]] void fatal(int number, const char *text, unsigned a, unsigned b, unsigned c)
{
    msg_error_printf(MSG_SM_HBLIB, number, text, a, b, c);
    board_exit(1);
}

[[noreturn]] void fatal_init(unsigned slot, int number, const char *text)
{
    fatal(number, text, type_of(slot), ordinal(slot), 0);
}

// The common entry checks of the set-up functions.
void check_ready(uint32_t base, uint16_t channel, const char *op, bool faulty_check)
{
    // The order of the checks matters: the block must exist before its faulty mask is read, and
    // the channel must be within 1-16 before it is used as a shift count.
    const unsigned slot = slot_of(base);
    if (!InitDone[slot] || AdcTp4pp[slot] == nullptr) {
        msg_error_printf(MSG_SM_HBLIB, 309,
                         "ADC_TP%d_M%d %s: Module not initialized. Execute the adc_tp4_init() function first!",
                         type_of(slot), ordinal(slot), op);
        board_exit(1);
    }
    if (channel < 1 || channel > ADC_TP4_CHANNELS) {
        msg_error_printf(MSG_SM_HBLIB, 313, "ADC_TP%d_M%d %s: Channel %d out of range (1..16).", type_of(slot),
                         ordinal(slot), op, channel);
        board_exit(1);
    }
    const uint16_t faulty = AdcTp4pp[slot][ADC_TP4_PARAM_FAULTY];
    // The & binds tighter than the &&, so this tests one mask bit when the caller asked for it:
    // mask 0x0004 refuses channel 3. Callers passing false may still configure a faulty channel.
    if (faulty_check && (faulty >> (channel - 1)) & 1u) {
        msg_error_printf(MSG_SM_HBLIB, 310,
                         "ADC_TP%d_M%d %s: The selected channel %d is faulty. Channel mask of all.faulty channels: "
                         "0x%04X",
                         type_of(slot), ordinal(slot), op, channel, faulty);
        board_exit(1);
    }
}

// One field of a 32-bit register written: read under one lock, write under
// a second.
void rmw32(uint32_t base, uint32_t offset, uint32_t field, uint32_t value)
{
    // The value must already stand at the field's position in the register, as in source << 8 or
    // mode << 16 at the callers.
    uint32_t v;
    {
        zk_int_guard lock;
        v = rd32(base, offset);
    }
    zk_int_guard lock;
    wr32(base, offset, io_field(v, field, value));
}

double convert(unsigned slot, uint16_t channel, uint16_t raw)
{
    // A module without a parameter block is read as unipolar, since the reads do not demand an
    // initialised module. A channel flagged for time stamps is also unipolar, even on a bipolar
    // module.
    const uint16_t *pp = AdcTp4pp[slot];
    const bool unipolar = pp == nullptr || pp[ADC_TP4_PARAM_RANGE] == 0 || pp[ADC_TP4_PARAM_TIMESTAMP + channel - 1] == 1;
    return unipolar ? raw * UNIPOLAR : raw * BIPOLAR - 1.0;
}

bool channel_ok(uint16_t channel) { return channel >= 1 && channel <= ADC_TP4_CHANNELS; }

// Waits for the channel's data-ready bit, bounded by its state as it goes.
bool wait_ready(uint32_t base, uint16_t channel)
{
    // Samples the enable bit, configuration, timer and burst size afresh on each call, so that the
    // wait can follow a channel that is stopped, started or given another period meanwhile.
    const auto state = [base, channel] {
        return zkio_adc_channel{((rd32(base, ADC_TP4_REG_CONTROL) >> (channel - 1)) & 1u) != 0,
                                rd32(base, block(channel) + ADC_TP4_CH_CONFIG),
                                rd32(base, block(channel) + ADC_TP4_CH_TIMER),
                                rd(base, block(channel) + ADC_TP4_CH_BURST_SIZE)};
    };
    return zkio_adc_wait_ready(ADC_TP4_READ_TIMEOUT, state,
                               [base, channel] { return (rd(base, block(channel) + ADC_TP4_CH_STATUS) & 1u) != 0; });
}

void read_burst(uint32_t base, uint16_t channel, uint16_t first, uint32_t count, double *values, uint32_t capacity)
{
    // Both limits apply: the caller's room and the 8192 values of the largest burst. With a count
    // of 0 the values pointer is not touched, which allows a null block of capacity 0.
    if (count > capacity)
        count = capacity;
    if (count > ADC_TP4_MAX_BURST)
        count = ADC_TP4_MAX_BURST;
    // The start index has to be written before the loop, because the loop reads one and the same
    // data register for each value and passes no position of its own.
    wr(base, block(channel) + ADC_TP4_CH_BURST_INDEX, first);
    const unsigned slot = slot_of(base);
    for (uint32_t k = 0; k < count; ++k)
        values[k] = convert(slot, channel, rd(base, block(channel) + ADC_TP4_CH_BURST_DATA));
}

void range_check(unsigned slot, uint16_t range)
{
    // The range is compared with what adc_tp4_init found, not programmed: asking for 1 on a module
    // whose range word is 0 ends the application.
    if (range > 1)
        fatal_init(slot, 315, "ADC_TP%d_M%d init: Illegal voltage range parameter value.");
    if (range != AdcTp4pp[slot][ADC_TP4_PARAM_RANGE])
        fatal_init(slot, 314, "ADC_TP%d_M%d init: Desired input voltage range does not fit to the available hardware.");
}

// A set-up writes the channel's configuration without the time-stamp bits:
// the channel converts inputs, read on the module's range.
void inputs_again(unsigned slot, uint16_t channel) { AdcTp4pp[slot][ADC_TP4_PARAM_TIMESTAMP + channel - 1] = 0; }

void init_info(unsigned slot)
{
    if (zk7310_debug & 1u)
        msg_info_printf(MSG_SM_HBLIB, 302, "ADC TP%d_M%d Init: ADC initialized", type_of(slot), ordinal(slot));
}

// The self-test: faulty channels marked, module errors fatal; faulty
// channels or a test that never finished a warning.
void selftest_evaluate(unsigned slot, uint32_t status, bool timed_out)
{
    // The upper half is the faulty channel mask and is stored before any verdict, for check_ready
    // to use later. A status of 0x00040001 marks channel 3 and only warns, because its low half
    // has no bit of 0xFFF8 set.
    AdcTp4pp[slot][ADC_TP4_PARAM_FAULTY] = static_cast<uint16_t>(status >> 16);
    if (status & 0xFFF8u)
        fatal_init(slot, 308, "ADC_TP%d_M%d init: Power-on self-test failed.");
    if (timed_out || (status >> 16) != 0)
        msg_warning_printf(MSG_SM_HBLIB, 308, "ADC_TP%d_M%d init: Power-on self-test failed.", type_of(slot),
                           ordinal(slot));
}

}  // namespace

void adc_tp4_init(uint32_t base)
{
    const unsigned slot = slot_of(base);
    if (!zk7310_names_module(base)) {
        const unsigned n = (base & 0xFFFFu) + 1;
        fatal(305, "ADC_TP%d_M%d init: ADC TP4 module number %d is not available in this Corvida variant.", 4, n,
              n);
    }
    if ((io_cfg(ZK7310_IOCFG_CLASS + slot) & 0xFFu) != ADC_TP4_CLASS || type_of(slot) != ADC_TP4_TYPE)
        fatal(304, "ADC_TP%d_M%d init: No ADC TP4 module at module position %d.", 4, ordinal(slot), slot);
    // A repeated call ends here, before the reset, so it leaves a running module and its parameter
    // block as they are.
    if (InitDone[slot] == 1)
        return;
    if (AdcTp4pp[slot] == nullptr) {
        AdcTp4pp[slot] = static_cast<uint16_t *>(board_malloc(ADC_TP4_PARAM_WORDS * sizeof(uint16_t)));
        if (AdcTp4pp[slot] == nullptr)
            fatal_init(slot, 306, "ADC_TP%d_M%d init: Memory allocation error.");
    }
    // Clears a reused block as well as a new one. It must precede the self-test and the range
    // detection, which store their results in the block.
    std::memset(AdcTp4pp[slot], 0, ADC_TP4_PARAM_WORDS * sizeof(uint16_t));

    // The board's DPM callbacks reach byte offset 4 * address: the words at
    // 0x2F8 and 0x2F0 are addresses 0x2F8 / 4 and 0x2F0 / 4.
    zksint_receiver *r = zksint_define_int_receiver_function(
        4, ADC_TP4_REG_SUBINT_FLAG / 4, ADC_TP4_REG_SUBINT_ACK / 4, ADC_TP4_REG_SUBINT_FLAG / 4, base, 16,
        zksint_dpm_write, zksint_dpm_read, ZKSINT_INIT_TAKE_OVER, ZKSINT_METHOD_FPGA);
    if (r == nullptr)
        fatal_init(slot, 311, "ADC_TP%d_M%d init: Subinterrupt receiver allocation error.");
    uint16_t line = 0;
    // The line number indexes the descriptor table just below, so it is checked against the
    // table's size before the receiver is entered.
    if (zk7310_get_hw_interrupt_by_index(base, 1, &line) != 0 || line >= ZK7310_INT_DESCRIPTORS)
        fatal_init(slot, 312, "ADC_TP%d_M%d init: Hardware interrupt line not found.");
    zk7310_int_descriptor_table[line].receiver = r;

    // The acknowledge and the ready after it, within one second of the reset.
    wr(base, ADC_TP4_REG_RESET, 1);
    const board::device_bound reset = board::device_bound_after(1.0);
    if (!board::poll_until(reset, [base] { return rd(base, ADC_TP4_REG_RESET) == ADC_TP4_RESET_ACK; }, zkio_poll))
        fatal_init(slot, 307, "ADC_TP%d_M%d init: Module is not responding. Hardware reset failed.");
    (void)board::poll_until(reset, [base] { return rd(base, ADC_TP4_REG_RESET) != ADC_TP4_RESET_ACK; }, zkio_poll);
    // The result of the second poll is dropped because this read decides: a register still showing
    // the acknowledge, or any value other than ready, is fatal.
    if (rd(base, ADC_TP4_REG_RESET) != ADC_TP4_RESET_READY)
        fatal_init(slot, 307, "ADC_TP%d_M%d init: Module is not responding. Hardware reset failed.");

    // The self-test result counts whether it finished in time or not.
    uint32_t status = 0;
    // The status is captured by reference and keeps the last value read, so after a timeout the
    // evaluation still sees the faulty and error bits reported so far. The lock keeps the two
    // halves of one reading together.
    const bool timed_out = !board::poll_until(
        1.0,
        [base, &status] {
            zk_int_guard lock;
            status = rd32(base, ADC_TP4_REG_SELFTEST);
            return (status & 1u) != 0;
        },
        zkio_poll);
    selftest_evaluate(slot, status, timed_out);

    // Registration follows the reset and the self-test, so a module that failed one of their fatal
    // checks is never reported as running.
    vcm_module_entry *parent = vcm_module_find(VCM_ID_HBLIB7310, nullptr);
    vcm_module_entry *e =
        vcm_module_register(VCM_ID_ADC_TP4, parent, "ZK7310 ADC Type 4 Module", 1, 1, 0, 15, 0, 0, base + 1, 0);
    vcm_module_status_set(e, VCM_STATUS_RUNNING);

    // One word per slot starting at byte 0x904 of the configuration section. Either test below
    // turns the range word to 1 (bipolar); otherwise it keeps the 0 from the memset.
    const auto *ext = reinterpret_cast<const be16 *>(reinterpret_cast<const uint8_t *>(zk7310_cfg_section) + 0x904);
    if (ext[slot].get() == 0x3142 || (io_cfg(0) == 233 && io_cfg(1) == 5))
        AdcTp4pp[slot][ADC_TP4_PARAM_RANGE] = 1;
    InitDone[slot] = 1;
    init_info(slot);
}

void adc_tp4_conversion_trigger_source_set(uint32_t base, uint16_t channel, uint16_t source)
{
    check_ready(base, channel, "Conversion trigger source set", false);
    rmw32(base, block(channel) + ADC_TP4_CH_CONFIG, ZKIO_ADC_SOURCE, uint32_t(source) << 8);
}

void adc_tp4_timer_period_set(uint32_t base, uint16_t channel, double period)
{
    check_ready(base, channel, "Timer period set", false);
    // The timer counts in steps of 10 ns, and the 0.5 rounds to the nearest one: 0.001 s becomes
    // 100000 ticks. Periods beyond 0x7FFFFFF ticks, about 1.342 s, are held at that maximum.
    const double t = period * 1e8 + 0.5;
    // !(t >= 0): a NaN period becomes 0 like a negative one, never a cast of NaN
    const uint32_t ticks = !(t >= 0) ? 0 : t > double(0x7FFFFFF) ? 0x7FFFFFFu : static_cast<uint32_t>(t);
    zk_int_guard lock;
    wr32(base, block(channel) + ADC_TP4_CH_TIMER, ticks & 0x7FFFFFFu);
}

void adc_tp4_burst_mode_set(uint32_t base, uint16_t channel, uint16_t mode)
{
    // Unlike the other single-field setters here, this one also refuses a channel the self-test
    // marked faulty.
    check_ready(base, channel, "Burst mode set", true);
    rmw32(base, block(channel) + ADC_TP4_CH_CONFIG, ZKIO_ADC_BURST, uint32_t(mode) << 16);
}

void adc_tp4_burst_size_set(uint32_t base, uint16_t channel, uint16_t size)
{
    // Sizes outside the range are corrected silently rather than refused: 0 becomes 1 and 9000
    // becomes 8192.
    check_ready(base, channel, "Burst size set", false);
    if (size < 1)
        size = 1;
    if (size > ADC_TP4_MAX_BURST)
        size = ADC_TP4_MAX_BURST;
    wr(base, block(channel) + ADC_TP4_CH_BURST_SIZE, size);
    // Words 0-15 hold the corrected size, not the one asked for. The burst reads take the size
    // from the register and not from this copy.
    AdcTp4pp[slot_of(base)][channel - 1] = size;
}

void adc_tp4_burst_trigger_set(uint32_t base, uint16_t channel, uint16_t trigger)
{
    check_ready(base, channel, "Burst trigger set", false);
    rmw32(base, block(channel) + ADC_TP4_CH_CONFIG, ZKIO_ADC_TRIGGER, trigger);
}

void adc_tp4_timestamping_mode_set(uint32_t base, uint16_t a, uint16_t b, uint16_t mode)
{
    check_ready(base, a, "Timestamping mode set", false);
    check_ready(base, b, "Timestamping mode set", false);
    // Channels 1 and 2 give 0x3; a channel named twice gives a single bit. Both channels are
    // stopped before their configuration is changed.
    const uint32_t both = 1u << (a - 1) | 1u << (b - 1);
    adc_tp4_channel_control(base, both, 0);
    uint32_t ca, cb;
    {
        zk_int_guard lock;
        ca = rd32(base, block(a) + ADC_TP4_CH_CONFIG);
        cb = rd32(base, block(b) + ADC_TP4_CH_CONFIG);
    }
    // All ones or all zeros, because io_field takes just the named bit from it: bit 24 marks the
    // pair's first channel and bit 25 its second.
    const uint32_t on = mode == 0 ? 0 : ~0u;
    ca = io_field(ca, 1u << 24, on);
    // One channel named twice is one register: b's write carries a's bit
    // (from the copy read before a's write it undid it).
    if (a == b)
        cb = ca;
    cb = io_field(cb, 1u << 25, on);
    {
        zk_int_guard lock;
        wr32(base, block(a) + ADC_TP4_CH_CONFIG, ca);
        wr32(base, block(b) + ADC_TP4_CH_CONFIG, cb);
    }
    // Both channels are started whatever the mode and whether or not they ran before the call.
    adc_tp4_channel_control(base, both, 1);
    // The flags follow the channels' time-stamp bits as written (b last): a
    // channel with neither converts inputs, read on the module's range (a
    // flag left at 1 by mode 0 read every bipolar input on the unipolar
    // scale), and one still in another pair keeps its flag.
    uint16_t *pp = AdcTp4pp[slot_of(base)];
    // Suppose channel 3 was second in pair (2, 3) and mode 0 is now set for (3, 4): bit 24 is
    // cleared, bit 25 remains, and the flag stays 1. When a equals b, the next line overwrites
    // this word with the final value.
    pp[ADC_TP4_PARAM_TIMESTAMP + a - 1] = (ca >> 24 & 3u) != 0;
    pp[ADC_TP4_PARAM_TIMESTAMP + b - 1] = (cb >> 24 & 3u) != 0;
}

void adc_tp4_single_init2(uint32_t base, uint16_t channel, uint16_t range, uint16_t source, double period)
{
    // The channel is stopped while its configuration, size and period change and is started
    // afterwards. The configuration is written whole, so fields set earlier by the single-field
    // setters are replaced.
    check_ready(base, channel, "Single init", true);
    const unsigned slot = slot_of(base);
    range_check(slot, range);
    const uint32_t mask = 1u << (channel - 1);
    adc_tp4_channel_control(base, mask, 0);
    {
        zk_int_guard lock;
        wr32(base, block(channel) + ADC_TP4_CH_CONFIG, zkio_adc_config(source, 0, 1));
    }
    inputs_again(slot, channel);
    adc_tp4_burst_size_set(base, channel, 1);
    // Only source 2 runs on the channel's timer; for other sources the period argument is ignored.
    if (source == 2)
        adc_tp4_timer_period_set(base, channel, period);
    adc_tp4_channel_control(base, mask, 1);
    // A channel not on its timer gets one software trigger, sent after the start so that the
    // channel is already enabled when it arrives.
    if (source != 2)
        adc_tp4_sw_trigger(base, mask);
    init_info(slot);
}

void adc_tp4_burst_init2(uint32_t base, uint16_t channel, uint16_t range, uint16_t mode, uint16_t size,
                         uint16_t trigger, uint16_t source, double period)
{
    check_ready(base, channel, "Burst init", true);
    const unsigned slot = slot_of(base);
    range_check(slot, range);
    const uint32_t mask = 1u << (channel - 1);
    adc_tp4_channel_control(base, mask, 0);
    // Mode 1 takes no burst trigger, so the argument is overridden with 0, the same pairing the
    // single init writes.
    if (mode == 1)
        trigger = 0;
    {
        zk_int_guard lock;
        wr32(base, block(channel) + ADC_TP4_CH_CONFIG, zkio_adc_config(source, trigger, mode));
    }
    inputs_again(slot, channel);
    // This must follow check_ready and may store less than asked, as the size is limited to
    // 1-8192. No software trigger is sent at the end, unlike the single init.
    adc_tp4_burst_size_set(base, channel, size);
    if (source == 2)
        adc_tp4_timer_period_set(base, channel, period);
    adc_tp4_channel_control(base, mask, 1);
    init_info(slot);
}

void adc_tp4_channel_control(uint32_t base, uint32_t mask, uint32_t operation)
{
    // Held across the read and the write: the register is shared by the 16 channels, and a change
    // made by an interrupt routine in between would be undone by the older value. The inner guards
    // nest inside it.
    zk_int_guard outer;
    uint32_t v;
    {
        zk_int_guard lock;
        v = rd32(base, ADC_TP4_REG_CONTROL);
    }
    const uint32_t low = mask & 0xFFFFu;
    zk_int_guard lock;
    switch (operation) {
    case 1: wr32(base, ADC_TP4_REG_CONTROL, io_bits_set(v, low)); break;
    case 2:
        // Restart: the bits go off and on again in two writes kept in order by the barrier. A
        // channel that was off is therefore on afterwards.
        wr32(base, ADC_TP4_REG_CONTROL, io_bits_clear(v, low));
        barrier();
        wr32(base, ADC_TP4_REG_CONTROL, io_bits_set(v, low));
        break;
    // Sets the channel's bit in the upper half and leaves the enable bits alone: channel 3 has
    // mask 0x4 and sets 0x40000. The immediate burst read uses this.
    case 3: wr32(base, ADC_TP4_REG_CONTROL, io_bits_set(v, low << 16)); break;
    // Operation 0 and any unknown code stop the channels in the mask.
    default: wr32(base, ADC_TP4_REG_CONTROL, io_bits_clear(v, low)); break;
    }
}

void adc_tp4_sw_trigger(uint32_t base, uint32_t mask)
{
    wr(base, ADC_TP4_REG_SW_TRIGGER, static_cast<uint16_t>(mask));
    wr(base, ADC_TP4_REG_SW_TRIGGER + 8, static_cast<uint16_t>(mask >> 16));
}

// A read given no place for a result, or a null block with room for values,
// is refused as a channel outside 1-16 is (1 where it returns), before the
// module is touched and without writing any output.
void adc_tp4_no_of_converted_values_read(uint32_t base, uint16_t channel, uint16_t kind, uint16_t *count)
{
    // Kind 0 selects the first count register and any other kind the second; a channel outside
    // 1-16 yields 0 without a register access.
    if (count == nullptr)
        return;
    *count = channel_ok(channel) ? rd(base, block(channel) + (kind == 0 ? ADC_TP4_CH_COUNT : ADC_TP4_CH_COUNT2)) : 0;
}

uint16_t adc_tp4_data_ready(uint32_t base, uint16_t channel)
{
    return channel_ok(channel) ? rd(base, block(channel) + ADC_TP4_CH_STATUS) & 1u : 0;
}

int adc_tp4_single_new_read(uint32_t base, uint16_t channel, double *value)
{
    // A return of 1 covers a null pointer, a bad channel and a timeout alike. In the last two
    // cases the value has been set to 0.
    if (value == nullptr)
        return 1;
    *value = 0;
    if (!channel_ok(channel) || !wait_ready(base, channel))
        return 1;
    *value = convert(slot_of(base), channel, rd(base, block(channel) + ADC_TP4_CH_VALUE));
    return 0;
}

void adc_tp4_single_current_read(uint32_t base, uint16_t channel, uint16_t *ready, double *value)
{
    if (ready == nullptr || value == nullptr)
        return;
    *ready = 0;
    *value = 0;
    // From here on nothing waits: the ready bit is sampled first and the value is converted and
    // returned even when that bit is 0, so the caller must look at ready to know whether it is
    // new.
    if (!channel_ok(channel))
        return;
    *ready = adc_tp4_data_ready(base, channel);
    *value = convert(slot_of(base), channel, rd(base, block(channel) + ADC_TP4_CH_VALUE));
}

int adc_tp4_burst_new_read(uint32_t base, uint16_t channel, uint16_t first, uint16_t count, double *values,
                           uint32_t capacity)
{
    if (!zkio_block_ok(values, capacity) || !channel_ok(channel))
        return 1;
    // A count of 0xFFFF stands for the burst size set in the module. With a size of 100 and a
    // capacity of 64, read_burst stores 64 values.
    const uint32_t n = count == 0xFFFF ? rd(base, block(channel) + ADC_TP4_CH_BURST_SIZE) : count;
    if (!wait_ready(base, channel))
        return 1;
    read_burst(base, channel, first, n, values, capacity);
    return 0;
}

void adc_tp4_burst_current_read(uint32_t base, uint16_t channel, uint16_t first, uint16_t count, uint16_t *ready,
                                double *values, uint32_t capacity)
{
    if (ready == nullptr || !zkio_block_ok(values, capacity))
        return;
    *ready = 0;
    if (!channel_ok(channel))
        return;
    const uint32_t n = count == 0xFFFF ? rd(base, block(channel) + ADC_TP4_CH_BURST_SIZE) : count;
    *ready = adc_tp4_data_ready(base, channel);
    read_burst(base, channel, first, n, values, capacity);
}

int adc_tp4_burst_immediate_read(uint32_t base, uint16_t channel, uint16_t *count, double *values, uint32_t capacity)
{
    if (count == nullptr || !zkio_block_ok(values, capacity))
        return 1;
    *count = 0;
    if (!channel_ok(channel))
        return 1;
    // The request has to come before the wait, and the count is read after it, when the number of
    // values converted is known.
    adc_tp4_channel_control(base, 1u << (channel - 1), 3);
    if (!wait_ready(base, channel))
        return 1;
    uint16_t n = rd(base, block(channel) + ADC_TP4_CH_COUNT);
    // Limited before it is reported, so the caller is not told of more values than its block
    // holds: 500 converted with room for 200 reports 200.
    if (n > capacity)
        n = static_cast<uint16_t>(capacity > 0xFFFF ? 0xFFFF : capacity);
    *count = n;
    read_burst(base, channel, 0, n, values, capacity);
    return 0;
}

// ---- interrupts ----

int adc_tp4_next_pending_int_get(uint16_t *word)
{
    if (word == nullptr || *word == 0)  // no word: nothing pending
        return 0;
    // The lowest channel comes first and its bit is removed from the caller's word. From 0x0014
    // successive calls return 3, then 5, then 0. The word is not 0 here, so the search always
    // finds a bit.
    unsigned p = 0;
    while (p < 16 && !((*word >> p) & 1u))
        ++p;
    *word = static_cast<uint16_t>(*word & ~(1u << p));
    return static_cast<int>(p + 1);
}

namespace {

// Register offsets of one interrupt kind, and the words of the parameter block that hold its
// software copies.
struct kind_regs {
    uint32_t enable, flag;
    unsigned pending_word, enable_word;
};

// Words 17-24 lie exactly between the faulty mask at 16 and the range at 25, so a further kind
// would need a larger block.
constexpr kind_regs KINDS[4] = {{0x308, 0x310, 17, 18}, {0x328, 0x330, 19, 20}, {0x350, 0x360, 21, 22}, {0x378, 0x380, 23, 24}};

uint16_t scratch[ADC_TP4_PARAM_WORDS];  // for a module never initialised: the copies go nowhere

uint16_t *params(uint32_t base)
{
    uint16_t *pp = AdcTp4pp[slot_of(base)];
    return pp ? pp : scratch;
}

void kind_enable(const kind_regs &k, uint32_t base, int channel)
{
    // A channel outside 1-16 changes no bit; the register is written back as read and its bits are
    // merged into the copy.
    uint16_t v = rd(base, k.enable);
    if (channel >= 1 && channel <= 16)
        v = static_cast<uint16_t>(io_bits_set(v, 1u << (channel - 1)));
    // The copy is updated before the register, so an interrupt raised right after the write finds
    // the channel marked as enabled when kind_ack consults the copy.
    params(base)[k.enable_word] |= v;
    wr(base, k.enable, v);
}

void kind_disable(const kind_regs &k, uint32_t base, int channel)
{
    uint16_t v = rd(base, k.enable);
    if (channel >= 1 && channel <= 16)
        v = static_cast<uint16_t>(io_bits_clear(v, 1u << (channel - 1)));
    params(base)[k.enable_word] &= v;
    wr(base, k.enable, v);
}

void kind_ack(const kind_regs &k, uint32_t base)
{
    const uint16_t f = rd(base, k.flag);
    uint16_t *pp = params(base);
    // Flags are gathered with an or, so those of an earlier acknowledge that kind_pending has not
    // handed out yet are kept.
    pp[k.pending_word] |= f;
    // Acknowledges the flags just read plus the channels not enabled. With flags 0x0001 and enable
    // copy 0x0003 it writes 0xFFFD: channel 2 is left out, so a flag it raises after the read is
    // not lost.
    wr(base, k.flag, static_cast<uint16_t>((f | ~pp[k.enable_word]) & 0xFFFFu));
}

// Works on the copy that kind_ack fills, not on the register, so a handler acknowledges first and
// then calls this until it returns 0.
int kind_pending(const kind_regs &k, uint32_t base) { return adc_tp4_next_pending_int_get(&params(base)[k.pending_word]); }

void kind_read(const kind_regs &k, uint32_t base, uint16_t *flags)
{
    // Shows the flag register as it stands, without acknowledging anything or changing the copies.
    if (flags != nullptr)
        *flags = rd(base, k.flag);
}

}  // namespace

// Stamps out the five public functions of one interrupt kind, matching the declarations made by
// the header's macro; n picks the row of KINDS.
#define ADC_TP4_KIND_DEF(prefix, n)                                                            \
    void prefix##enable(uint32_t base, int channel) { kind_enable(KINDS[n], base, channel); }  \
    void prefix##disable(uint32_t base, int channel) { kind_disable(KINDS[n], base, channel); } \
    void prefix##ack(uint32_t base) { kind_ack(KINDS[n], base); }                              \
    int prefix##pending(uint32_t base) { return kind_pending(KINDS[n], base); }                \
    void prefix##read(uint32_t base, uint16_t *flags) { kind_read(KINDS[n], base, flags); }

// The numbers must follow the row order of KINDS, since nothing else ties a name to its registers.
ADC_TP4_KIND_DEF(adc_tp4_burst_start_int_, 0)
ADC_TP4_KIND_DEF(adc_tp4_data_ready_int_, 1)
ADC_TP4_KIND_DEF(adc_tp4_data_lost_int_, 2)
ADC_TP4_KIND_DEF(adc_tp4_conv_trigger_ovfl_int_, 3)
#undef ADC_TP4_KIND_DEF

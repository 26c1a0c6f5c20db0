// Helpers every slave-processor driver shares: the bounded stable read of a
// word the other processor writes, and the poll step of a wait loop.
#pragma once

#include <cstdint>

#include "io/zkmcom.h"
#include "platform/cpu.h"
#include "platform/io.h"

// Reads the word until two consecutive reads agree, at most
// ZKMCOM_STABLE_READS times; false when they never did (*out then holds the
// last read).
bool zkio_stable_read(zkmcom_read_fn read, uint32_t user, uint32_t address, uint32_t index, uint16_t *out);

// A caller's block for `count` elements a call reads or writes: a null one is
// refused unless nothing moves through it (no block is needed for nothing).
inline bool zkio_block_ok(const void *block, uint32_t count) { return block != nullptr || count == 0; }

// One pass of a loop that waits for the slave: lets time and the other
// processor move on (an interrupt point on the simulated board).
void zkio_poll();

// How long a read waits for an ADC channel's data ready (both ADC modules
// share the channel layout): `margin` for a trigger from elsewhere that comes
// late or never, and, while the channel runs on its own timer (trigger source
// 2, bits 8-11 of its configuration), the time the timer takes for a burst
// besides: its size times the period in 10 ns ticks (1.342 s at most each).
inline double zkio_adc_ready_limit(double margin, bool running, uint32_t config, uint32_t timer_ticks,
                                   uint32_t burst_size)
{
    const bool own_timer = running && ((config >> 8) & 0xFu) == 2;
    return margin + (own_timer ? double(burst_size ? burst_size : 1) * double(timer_ticks & 0x7FFFFFFu) * 1e-8 : 0.0);
}

// Fields of an ADC channel's configuration (both modules): burst trigger,
// conversion trigger source, burst mode.
enum : uint32_t { ZKIO_ADC_TRIGGER = 0xFu, ZKIO_ADC_SOURCE = 0xF00u, ZKIO_ADC_BURST = 0x10000u };

// A whole configuration, each word kept to its field.
inline uint32_t zkio_adc_config(uint32_t source, uint32_t trigger, uint32_t mode)
{
    return io_field(io_field(io_field(0, ZKIO_ADC_SOURCE, source << 8), ZKIO_ADC_TRIGGER, trigger), ZKIO_ADC_BURST,
                    mode << 16);
}

// A channel's state that governs the wait above, as its registers hold it.
struct zkio_adc_channel {
    bool running;
    uint32_t config, timer_ticks, burst_size;
    bool operator==(const zkio_adc_channel &) const = default;
    double limit(double margin) const { return zkio_adc_ready_limit(margin, running, config, timer_ticks, burst_size); }
};

// Waits until ready(), bounded as above. The bound follows the channel while
// the wait lasts: one stopped (by a handler, another task) converts nothing
// more, so the wait ends the margin after the stop, not hours later; one
// started has its burst the burst time after the start. Any change in the
// channel's state starts the bound again from there.
template <class State, class Ready> bool zkio_adc_wait_ready(double margin, State state, Ready ready)
{
    zkio_adc_channel seen = state();
    board::device_bound bound = board::device_bound_after(seen.limit(margin));
    for (;;) {
        if (ready())
            return true;
        const zkio_adc_channel now = state();
        if (!(now == seen)) {
            seen = now;
            bound = board::device_bound_after(seen.limit(margin));
        } else if (board::device_bound_passed(bound)) {
            return false;
        }
        zkio_poll();
    }
}

struct vcm_module_entry;
// A board-library module's registry entry under 0x1105 (release, status
// ready). When the registry has no room: error `number` of `module`
// "Memory allocation error." and the application stops.
vcm_module_entry *zkio_vcm_register(uint32_t id, const char *name, unsigned mar, unsigned mir, unsigned mai,
                                    int module, int number);

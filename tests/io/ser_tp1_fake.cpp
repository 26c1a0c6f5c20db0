/*
 * Replaces the serial driver's functions with scripted ones that touch no hardware. Results come
 * from one shared state that a test fills in beforehand, and calls or arguments are recorded there
 * for it to check. Initialisation alone builds something real, a channel entered in the lookup
 * table.
 */
#include "ser_tp1_fake.h"

#include <cstdlib>
#include <cstring>

#include "frame/heap.h"
#include "io/zkser.h"

ser_tp1_fake_state ser_fake;

// Clears the tables without freeing the channels they pointed to, so a pointer kept from before no
// longer matches a table entry.
void ser_tp1_fake_reset()
{
    ser_fake = ser_tp1_fake_state{};
    std::memset(zkser_lookup_table, 0, sizeof zkser_lookup_table);
    std::memset(zkser_is_used, 0, sizeof zkser_is_used);
}

int ser_tp1_init_internal(uint32_t module, uint32_t channel, uint32_t fifo_size)
{
    ++ser_fake.inits;
    // A scripted failure is counted but leaves no channel in the table.
    if (ser_fake.init_result != 0)
        return ser_fake.init_result;
    // from the board heap, as the driver makes it: it lives as long as the board
    auto *h = static_cast<zkser_channel *>(board_malloc(sizeof(zkser_channel)));
    std::memset(h, 0, sizeof *h);
    // For module address 0x06600006 the shift gives 0x33, and the mask leaves slot 3.
    h->slot = (module >> 21) & 0xF;
    h->channel = channel;
    h->uart_clock = 3686400;
    h->active_handler = zkser_tp1_dummy_fcn;
    h->client = 3;
    h->fifo_size = fifo_size;
    // At 64 or below both FIFO pointers stay null from the memset.
    if (fifo_size > 64) {
        h->fifo1 = zkfifo_init(fifo_size, 0);
        h->fifo2 = zkfifo_init(fifo_size, 1);
    }
    zkser_lookup_table[h->slot][channel] = h;
    return 0;
}

int ser_tp1_config_internal(zkser_channel *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t level)
{
    ser_fake.last_trigger_level = level;
    return ser_fake.config_result;
}
int ser_tp1_enable(zkser_channel *) { ++ser_fake.enables; return ser_fake.enable_result; }
int ser_tp1_disable(zkser_channel *) { ++ser_fake.disables; return 0; }
int ser_tp1_fifo_reset(zkser_channel *) { return ser_fake.fifo_reset_result; }
// Reports the full count as sent even when the scripted result is a failure.
int ser_tp1_transmit_internal(zkser_channel *, uint32_t count, const uint8_t *, uint32_t *sent)
{
    *sent = count;
    return ser_fake.transmit_result;
}
uint32_t ser_tp1_transmit_fifo_level(zkser_channel *) { return ser_fake.tx_level; }
int ser_tp1_receive(zkser_channel *, int32_t, uint8_t *, uint32_t *received)
{
    *received = 0;
    return ser_fake.receive_result;
}
int ser_tp1_receive_term(zkser_channel *, int32_t, uint8_t *, uint32_t *received, uint8_t)
{
    *received = 0;
    return ser_fake.receive_result;
}
int ser_tp1_service_request(void *) { ++ser_fake.status_requests; return 0; }
int ser_tp1_service_read(void *, uint8_t bytes[3])
{
    // A silent module leaves the caller's bytes unwritten.
    if (ser_fake.status_silent)
        return 5;
    std::memcpy(bytes, ser_fake.status_bytes, 3);
    return 0;
}
int ser_tp1_subint_enable(zkser_channel *, uint32_t bits) { ser_fake.enabled_bits.push_back(bits); return 0; }
int ser_tp1_subint_disable(zkser_channel *, uint32_t bits) { ser_fake.disabled_bits.push_back(bits); return 0; }

/*
 * Fills an ops table with one function per slot, so that calls made through a controller record
 * act on plain state in memory. A test first asks for a driver descriptor; command 1 of its entry
 * function then creates a controller, and later calls find that controller's state through an
 * index keyed by the record's address. Transmitted frames go straight into the receive maps of the
 * other controllers under the same driver. The helpers at the end read and change the same state.
 * A reset frees all of it, so records and descriptors obtained earlier must not be used
 * afterwards.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "platform/flexray_driver.h"

namespace board {

struct flexray_model_ctrl {
    zkflexray_ctrl_rec rec{};  // first: the layer's view of the controller
    uint16_t status = 0;
    uint16_t cycle = 0, macrotick = 0;
    bool lock_granted = true;
    uint32_t tx_result = 0;
    struct frame {
        std::vector<uint8_t> data;
        uint32_t status = 0;
        bool valid = false;
    };
    std::map<uint32_t, frame> rx;
    std::map<uint32_t, uint16_t> conditions;
    std::map<uint32_t, uint32_t> regs;
    std::vector<flexray_call> calls;
    struct simulated_driver *driver = nullptr;
};

struct simulated_driver {
    zkflexray_driver_rec rec{};  // first: the descriptor the layer holds
    bool skip = false;
    std::vector<std::unique_ptr<flexray_model_ctrl>> ctrls;
};

namespace {

// Held through unique_ptr, so a descriptor keeps its address when the vector grows; callers hold
// on to that address.
std::vector<std::unique_ptr<simulated_driver>> &drivers()
{
    static std::vector<std::unique_ptr<simulated_driver>> d;
    return d;
}

unsigned releases;
double latched_time;  // the time objects of this driver are doubles of seconds

std::map<const void *, flexray_model_ctrl *> &ctrl_index()
{
    static std::map<const void *, flexray_model_ctrl *> m;
    return m;
}

// at() throws std::out_of_range for a record that entry() did not create or that a reset has
// dropped, so an unknown controller does not quietly get a fresh state.
flexray_model_ctrl *model(zkflexray_ctrl_rec *c) { return ctrl_index().at(c); }

simulated_driver *driver_of(zkflexray_driver_rec *d)
{
    for (auto &x : drivers())
        if (&x->rec == d)
            return x.get();
    return nullptr;
}

// Slot is a template parameter because the plain function pointers in the table carry no slot
// number. A call is logged with zero arguments first, and some slots then overwrite that last
// entry with numbers from their block. A slot without a case leaves the block alone and returns 0.
template <unsigned Slot>
uint32_t op(zkflexray_ctrl_rec *c, void *block)
{
    flexray_model_ctrl *m = model(c);
    // The blocks differ in size: a slot logs the numbers it knows its block to hold.
    m->calls.push_back({Slot, 0, 0, 0});
    switch (Slot) {
    case 4: static_cast<zkfr_u16_out *>(block)->value = m->status; return m->status;
    case 5: static_cast<zkfr_u16_out *>(block)->value = 5000; return 0;
    case 6: static_cast<zkfr_u16_out *>(block)->value = m->cycle; return 0;
    case 7:
    case 16: {
        auto *b = static_cast<zkfr_global_time *>(block);
        *b->cycle = m->cycle;
        *b->macrotick = m->macrotick;
        return 0;
    }
    case 13: static_cast<zkflexray_status_info_rec *>(block)->words[ZKFLEXRAY_INFO_PROTSTATUS] = m->status; return 0;
    case 20: static_cast<zkfr_slotcount *>(block)->value = m->conditions[static_cast<zkfr_slotcount *>(block)->counter];
        return 0;
    case 21: {
        auto *b = static_cast<zkfr_slotcond *>(block);
        m->conditions[b->counter] = b->condition;
        m->calls.back() = {Slot, b->counter, b->condition, 0};
        return 0;
    }
    case 22: {
        auto *b = static_cast<zkfr_slotcond *>(block);
        b->condition = m->conditions[b->counter];
        return 0;
    }
    case 27: {
        auto *b = static_cast<zkfr_buf_result *>(block);
        b->result = m->lock_granted ? 1 : 0;
        return 0;
    }
    case 35: {
        auto *b = static_cast<zkfr_tx_write *>(block);
        m->calls.back() = {Slot, b->buffer, b->length, 0};
        // the other controllers of the cluster receive the frame
        const auto *p = static_cast<const uint8_t *>(b->data);
        // Delivery is immediate and keyed by the sender's buffer number, so a receiver has to read
        // that same number. A later frame replaces one not yet read. tx_result does not matter
        // here: with an error result set, the frame still arrives.
        for (auto &other : m->driver->ctrls)
            if (other.get() != m)
                other->rx[b->buffer] = {std::vector<uint8_t>(p, p + b->length), 0x08000003, true};
        return m->tx_result;
    }
    case 33: {
        auto *b = static_cast<zkfr_buf_result *>(block);
        // count() comes first so that asking about an unknown buffer does not create an entry for
        // it.
        b->result = m->rx.count(b->buffer) && m->rx[b->buffer].valid ? 1 : 0;
        return 0;
    }
    case 55: {
        auto *b = static_cast<zkfr_rx_read *>(block);
        auto it = m->rx.find(b->buffer);
        if (it == m->rx.end() || !it->second.valid) {
            b->valid = 0;
            return 0;
        }
        const size_t n = std::min<size_t>(it->second.data.size(), b->max);
        if (n != 0)  // a frame of no bytes has no data to copy from
            std::memcpy(b->dst, it->second.data.data(), n);
        // The length is that of the whole frame, not of the copy: a 10-byte frame read with max 8
        // copies 8 bytes and reports 10. The frame stays in rx, so another read gives it again.
        b->length = static_cast<uint32_t>(it->second.data.size());
        b->status = it->second.status;
        b->valid = 1;
        return 0;
    }
    case 59: {
        auto *b = static_cast<zkfr_wup_send *>(block);
        m->calls.back() = {Slot, b->count, b->low, b->idle};
        b->result = 7;
        return 0;
    }
    case 61: {
        auto *b = static_cast<zkfr_wup_rx *>(block);
        m->calls.back() = {Slot, b->window, b->idle, b->low};
        return 0;
    }
    case 11:
    case 12:
    case 38: m->calls.back() = {Slot, static_cast<zkfr_u32 *>(block)->value, 0, 0}; return 0;
    // Slots 68 to 70 belong together: 68 latches the time object, 69 hands the latched value out
    // as t, and 70 writes t back into an object. The latch is shared by all controllers.
    case 68: latched_time = *static_cast<double *>(block); return 0;
    case 69: static_cast<zkfr_time *>(block)->t = latched_time; return 0;
    case 70: {
        auto *b = static_cast<zkfr_time *>(block);
        *static_cast<double *>(b->object) = b->t;
        return 0;
    }
    default: return 0;
    }
}

template <unsigned... Slots>
zkflexray_ops_table make_table(std::integer_sequence<unsigned, Slots...>)
{
    return zkflexray_ops_table{{op<Slots>...}};
}

const zkflexray_ops_table &table()
{
    static const zkflexray_ops_table t = make_table(std::make_integer_sequence<unsigned, ZKFLEXRAY_OPS>{});
    return t;
}

// Command 2 only counts the release; the controllers live on until the reset. Other commands
// create one, so d must be a descriptor from flexray_model_driver. The record sits inside a heap
// object, so b->ctrl and the index entry stay valid when the unique_ptr moves into ctrls.
uint32_t entry(zkflexray_driver_rec *d, uint32_t command, void *block, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t)
{
    simulated_driver *drv = driver_of(d);
    if (command == 2) {
        ++releases;
        return 0;
    }
    auto *b = static_cast<zkfr_create_block *>(block);
    auto m = std::make_unique<flexray_model_ctrl>();
    m->driver = drv;
    m->rec.driver = d;
    m->rec.ops = &table();
    m->rec.number = static_cast<uint32_t>(drv->ctrls.size());
    b->ctrl = &m->rec;
    ctrl_index()[&m->rec] = m.get();
    b->skip = drv->skip ? 1 : 0;
    drv->ctrls.push_back(std::move(m));
    return 0;
}

}  // namespace

zkflexray_driver_rec *flexray_model_driver(uint32_t module_id, bool skip)
{
    auto d = std::make_unique<simulated_driver>();
    d->rec.module_id = module_id;
    d->rec.entry = entry;
    d->skip = skip;
    drivers().push_back(std::move(d));
    return &drivers().back()->rec;
}

void flexray_model_reset()
{
    drivers().clear();
    ctrl_index().clear();
    releases = 0;
}

flexray_model_ctrl *flexray_model_of(zkflexray_ctrl_rec *ctrl) { return model(ctrl); }
void flexray_model_set_status(zkflexray_ctrl_rec *c, uint16_t s) { model(c)->status = s; }
void flexray_model_set_time(zkflexray_ctrl_rec *c, uint16_t cycle, uint16_t macrotick)
{
    model(c)->cycle = cycle;
    model(c)->macrotick = macrotick;
}
void flexray_model_set_lock(zkflexray_ctrl_rec *c, bool granted) { model(c)->lock_granted = granted; }
void flexray_model_set_tx_result(zkflexray_ctrl_rec *c, uint32_t result) { model(c)->tx_result = result; }
void flexray_model_set_rx(zkflexray_ctrl_rec *c, uint32_t buffer, std::vector<uint8_t> data, uint32_t status,
                          bool valid)
{
    model(c)->rx[buffer] = {std::move(data), status, valid};
}
const std::vector<flexray_call> &flexray_model_calls(zkflexray_ctrl_rec *c) { return model(c)->calls; }
void flexray_model_clear_calls(zkflexray_ctrl_rec *c) { model(c)->calls.clear(); }
unsigned flexray_model_releases() { return releases; }
uint16_t flexray_model_condition(zkflexray_ctrl_rec *c, uint32_t counter) { return model(c)->conditions[counter]; }
void flexray_model_set_condition(zkflexray_ctrl_rec *c, uint32_t counter, uint16_t condition)
{
    model(c)->conditions[counter] = condition;
}

}  // namespace board

// Numbered parameters of lists: one table over every id (initial value, a
// good and a bad value, the kind), the 64-bit times, trigger equations in
// and out of the board's byte order, and the generic pair's size rules.
#include <cmath>
#include <limits>

#include "daq/daq_list.h"
#include "daq_fixture.h"

using hostlink::daq_handle;

namespace {

class DaqParam : public DaqListTest {};

// The kinds differ in what a successful set leaves behind. STATIC marks the list as changed;
// DYNAMIC withdraws a pending take-over without that mark; IMMEDIATE does neither; NONE cannot be
// set.
enum kind { STATIC, DYNAMIC, IMMEDIATE, NONE };

TEST_F(DaqParam, EveryListWordParameter)
{
    // Some ids can be read but not set, so reading gives 0 while setting gives the parameter code.
    // For 0x06003016 the bad column holds an accepted value, since its expected result is 0.
    struct {
        uint32_t id;
        int32_t get_rc;
        uint32_t initial;
        uint32_t good;
        int32_t bad_rc;
        uint32_t bad;
        kind k;
    } table[] = {
        {0x06003001, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},
        {0x06003002, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},
        {0x06003003, 0, 1, 3, ZKDAQ_ERR_RANGE, 0, DYNAMIC},
        {0x06003004, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},  // no third time stamp to select
        {0x06003005, ZKDAQ_ERR_PARAMETER_ID, 0, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
        {0x06003006, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},
        {0x06003007, 0, 0xFFFFFFFFu, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
        {0x06003008, 0, 0xFFFFFFFFu, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
        {0x06003009, 0, 0, 63, ZKDAQ_ERR_RANGE, 64, STATIC},
        {0x0600300A, ZKDAQ_ERR_PARAMETER_ID, 0, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
        {0x06003010, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},
        {0x06003011, ZKDAQ_ERR_PARAMETER_ID, 0, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
        {0x06003013, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},
        {0x06003014, 0, 0, 1, ZKDAQ_ERR_RANGE, 2, STATIC},
        {0x06003015, 0, 0, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
        {0x06003016, 0, 0, 7, 0, 0, IMMEDIATE},
        {0x06003017, 0, 0xFFFFFFFFu, 0, ZKDAQ_ERR_RANGE, 0xFFFFFFFEu, STATIC},
        {0x06003018, ZKDAQ_ERR_PARAMETER_ID, 0, 0, ZKDAQ_ERR_PARAMETER_ID, 1, NONE},
    };
    for (auto &c : table) {
        // Each row needs a freshly applied list: a new one starts out marked as changed, which
        // would hide whether the set did it.
        daq_handle l = applied_list();
        ZkDaq_list *t = list_of(l);
        auto g = client->get32(l, c.id);
        EXPECT_EQ(g.result, c.get_rc) << std::hex << c.id;
        if (c.get_rc == 0) {
            EXPECT_EQ(g.value, c.initial) << std::hex << c.id;
        }
        // The bad value goes first, so the checks after the good one also show that the refusal
        // left no mark.
        EXPECT_EQ(client->set32(l, c.id, c.bad), c.bad_rc) << std::hex << c.id;
        if (c.k == NONE) {
            EXPECT_EQ(client->delete_object(l), 0);
            continue;
        }
        // Raised by hand, so that a set which withdraws the take-over can be told from one that
        // leaves it.
        t->state->takeover_request = 1;
        EXPECT_EQ(client->set32(l, c.id, c.good), 0) << std::hex << c.id;
        EXPECT_EQ(client->get32(l, c.id).value, c.good) << std::hex << c.id;
        EXPECT_EQ(t->changed, c.k == STATIC) << std::hex << c.id;
        EXPECT_EQ(t->state->takeover_request, c.k == DYNAMIC ? 0u : 1u) << std::hex << c.id;
        // A set has to give the edit lock back, or the list would stay locked for the next edit.
        EXPECT_EQ(t->state->edit_lock, 0u);
        EXPECT_EQ(client->delete_object(l), 0);
    }
}

TEST_F(DaqParam, ListTimes)
{
    // All rows work on one list, so their order counts: the initial value of a row is what earlier
    // rows left. 0x12003101 goes from 0.0 to 2.5, and the two refused values after that still find
    // 2.5.
    daq_handle l = new_list(server);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct {
        uint32_t id;
        double initial, set;
        int32_t rc;
        double after;
    } table[] = {
        {0x12003101, 0.0, 2.5, 0, 2.5},
        {0x12003101, 2.5, -1.0, ZKDAQ_ERR_RANGE, 2.5},
        {0x12003102, 0.0, -0.5, 0, -0.5},
        {0x12003103, 0.0, -1.0, ZKDAQ_ERR_RANGE, 0.0},
        {0x12003104, -1.0, 0.001, 0, 0.001},
        {0x12003104, 0.001, -2.0, ZKDAQ_ERR_RANGE, 0.001},
        {0x12003105, -1.0, -5.0, 0, -1.0},
        {0x12003106, -1.0, 3.0, 0, 3.0},
        {0x12003107, 0.001, 0.01, 0, 0.01},
        {0x12003102, -0.5, inf, ZKDAQ_ERR_RANGE, -0.5},
        {0x12003104, 0.001, nan, ZKDAQ_ERR_RANGE, 0.001},
        {0x12003101, 2.5, 1e300, ZKDAQ_ERR_RANGE, 2.5},
    };
    // A negative due time is not refused but stored as none: -5.0 reads back as -1.0. NaN compares
    // false with every number, so a check of the form "below the limit" alone would not catch it.
    for (auto &c : table) {
        EXPECT_EQ(client->get64(l, c.id).value, c.initial) << std::hex << c.id;
        EXPECT_EQ(client->set64(l, c.id, c.set), c.rc) << std::hex << c.id << " " << c.set;
        EXPECT_EQ(client->get64(l, c.id).value, c.after) << std::hex << c.id;
    }
    EXPECT_EQ(client->set64(l, 0x12003108, 1.0), ZKDAQ_ERR_PARAMETER_ID);
    EXPECT_EQ(list_of(l)->state->pending_cfg.duration_enabled, 1u);
}

TEST_F(DaqParam, EquationsAreCheckedAndComeBackInTheHostsOrder)
{
    daq_handle l = new_list(server);
    ZkDaq_list_state *s = list_of(l)->state;
    auto initial = client->get_equation(l, START_EQN);
    EXPECT_EQ(initial.result, 0);
    EXPECT_EQ(initial.host_word, 0x105u);
    EXPECT_EQ(initial.result_type, 0x105u);
    // A new list already has an equation, two tokens long, so reading one back works before any
    // was set.
    EXPECT_EQ(initial.tokens, hostlink::daq_token_bytes({0x305, 0}));

    // A constant false keeps the mode bit as it was.
    EXPECT_EQ(client->set_equation(l, START_EQN, 9, 0x101, {0x301, 0}), 0);
    EXPECT_EQ(s->trigger_mode & ZKDAQ_MODE_START_EQN, 0u);
    const std::vector<uint32_t> eq{0x305, 0, 0x305, 1, 0x412};
    EXPECT_EQ(client->set_equation(l, START_EQN, 7, 0x105, eq), 0);
    EXPECT_TRUE(s->trigger_mode & ZKDAQ_MODE_START_EQN);
    // The fifth token is read as big-endian, the order in which it is stored; the read-back below
    // must turn it round again on a little-endian host.
    EXPECT_EQ(load_be32(s->pending_cfg.start_eqn.tokens + 4), 0x412u);  // the board's order
    auto back = client->get_equation(l, START_EQN);
    EXPECT_EQ(back.host_word, 7u);
    EXPECT_EQ(back.tokens, hostlink::daq_token_bytes(eq));

    EXPECT_EQ(client->set_equation(l, START_EQN, 1, 0x105, {0x999}), -703);
    // The refused equation replaced nothing: the five tokens set before are still there.
    EXPECT_EQ(client->get_equation(l, START_EQN).tokens, hostlink::daq_token_bytes(eq));
    // A server is a valid target without this parameter, so the id is refused; with the manager it
    // is the handle itself. The last call has a proper list but an unknown id.
    EXPECT_EQ(client->set_equation(server, START_EQN, 1, 0x105, eq), ZKDAQ_ERR_PARAMETER_ID);
    EXPECT_EQ(client->set_equation(manager(), START_EQN, 1, 0x105, eq), ZKDAQ_ERR_HANDLE);
    EXPECT_EQ(client->set_equation(l, 0xA1003203, 1, 0x105, eq), ZKDAQ_ERR_PARAMETER_ID);
}

TEST_F(DaqParam, EquationReadBackTakesTheCallersCapacity)
{
    daq_handle h = new_list(server);
    ZkDaq_object_handle t = target_handle(h);
    // Room for one token, while the equation of a new list has two.
    uint32_t small[1];
    ZkDaq_trigger_equation eq{0, 0, 0, small};
    EXPECT_EQ(ZkDaq_GetRpnEqnParameter(nullptr, 0, &t, START_EQN, &eq, sizeof small), ZKDAQ_ERR_VALUE_SIZE);
    // The refused call still reports the 8 bytes needed, so a caller can provide the room and ask
    // again.
    EXPECT_EQ(eq.length, 8u);
}

TEST_F(DaqParam, GenericPairChecksTheValueSize)
{
    daq_handle h = new_list(server);
    ZkDaq_object_handle t = target_handle(h);
    uint64_t eight = 5;
    // The size must match exactly; a larger value is refused as well, not cut to its first four
    // bytes.
    EXPECT_EQ(ZkDaq_SetParameter(nullptr, 0, &t, 0x06003009, &eight, 8), ZKDAQ_ERR_VALUE_SIZE);
    uint32_t four = 5;
    EXPECT_EQ(ZkDaq_SetParameter(nullptr, 0, &t, 0x06003009, &four, 4), 0);
    uint32_t size = 8;
    uint8_t buffer[64] = {};
    // The size goes in as the buffer's and comes back as the needed one: 8 is refused and becomes
    // 4, and the repeated call passes with it.
    EXPECT_EQ(ZkDaq_GetParameter(nullptr, 0, &t, 0x06003009, buffer, &size), ZKDAQ_ERR_VALUE_SIZE);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ZkDaq_GetParameter(nullptr, 0, &t, 0x06003009, buffer, &size), 0);
    // Accepts the 5 in either byte order.
    EXPECT_EQ(load_be32(buffer) == 5u || buffer[0] == 5, true);
    double period = 0.002;
    EXPECT_EQ(ZkDaq_SetParameter(nullptr, 0, &t, PERIOD, &period, 8), 0);
    size = 16;
    EXPECT_EQ(ZkDaq_GetParameter(nullptr, 0, &t, 0xA1003201, buffer, &size), ZKDAQ_ERR_VALUE_SIZE);
    // An equation's size is its header plus the tokens, here the 8 bytes of the two a new list
    // starts with.
    EXPECT_EQ(size, uint32_t(sizeof(ZkDaq_trigger_equation)) + 8u);
    EXPECT_EQ(ZkDaq_GetParameter(nullptr, 0, &t, 0xA1003201, buffer, &size), 0);
    // Four bytes would be a proper word, so this refusal comes from the unknown id.
    EXPECT_EQ(ZkDaq_SetParameter(nullptr, 0, &t, 0x77000001, &four, 4), ZKDAQ_ERR_PARAMETER_ID);
}

}  // namespace

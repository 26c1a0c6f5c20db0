// Challenge-response monitor: unit set-up, the task side, the supervisor
// self-test, triggers and the machine-check handler.

#include "frame/crm.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/cfg.h"
#include "frame/fsm.h"
#include "frame/intlock.h"
#include "frame/safety_words.h"
#include "frame/timebase.h"
#include "frame/wdg.h"
#include "host/msg.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/io.h"
#include "platform/memory.h"

extern "C" {
// Two copies with different marker values; initialized() accepts either one.
// zk7310_crm_hw_regs_init sets them as its last action and zk7310_crm_forget zeroes them.
uint32_t IsChalRespMonitorInitialized;
uint32_t IsChalRespMonitorInitializedRed;
// Set only by zk7310_crm_monitoring_start after a successful restart. Stopping the units does not
// clear them, so zk7310_crm_service keeps testing unit 0 after a stop.
uint32_t IsChalRespMonitorStarted;
uint32_t IsChalRespMonitorStartedRed;
}
// The index is also the hardware unit number. Entries from 0 up to A.unit_count are in use, and
// entry 0 is the supervisor because zk7310_crm_init registers it before any other unit can be
// added.
CrmUnitData CrmUnitDataCluster[ZK7310_CRM_UNITS];
CrmGeneralAdminData CrmGeneralAdmin;
CrmSupervisorData CrmSupervisor;

// Flat layout shared by all pair tables here: element 2k is challenge k, element 2k + 1 its
// response.
const uint32_t SupervisorChalRespValues[2 * ZK7310_CRM_PAIRS] = {
    CRM_SUPERVISOR_PAIRS[0],  CRM_SUPERVISOR_PAIRS[1],  CRM_SUPERVISOR_PAIRS[2],  CRM_SUPERVISOR_PAIRS[3],
    CRM_SUPERVISOR_PAIRS[4],  CRM_SUPERVISOR_PAIRS[5],  CRM_SUPERVISOR_PAIRS[6],  CRM_SUPERVISOR_PAIRS[7],
    CRM_SUPERVISOR_PAIRS[8],  CRM_SUPERVISOR_PAIRS[9],  CRM_SUPERVISOR_PAIRS[10], CRM_SUPERVISOR_PAIRS[11],
    CRM_SUPERVISOR_PAIRS[12], CRM_SUPERVISOR_PAIRS[13], CRM_SUPERVISOR_PAIRS[14], CRM_SUPERVISOR_PAIRS[15],
    CRM_SUPERVISOR_PAIRS[16], CRM_SUPERVISOR_PAIRS[17], CRM_SUPERVISOR_PAIRS[18], CRM_SUPERVISOR_PAIRS[19],
    CRM_SUPERVISOR_PAIRS[20], CRM_SUPERVISOR_PAIRS[21], CRM_SUPERVISOR_PAIRS[22], CRM_SUPERVISOR_PAIRS[23],
    CRM_SUPERVISOR_PAIRS[24], CRM_SUPERVISOR_PAIRS[25], CRM_SUPERVISOR_PAIRS[26], CRM_SUPERVISOR_PAIRS[27],
    CRM_SUPERVISOR_PAIRS[28], CRM_SUPERVISOR_PAIRS[29], CRM_SUPERVISOR_PAIRS[30], CRM_SUPERVISOR_PAIRS[31],
};

namespace {

// The supervisor's table must pass the checks every unit's table passes.
constexpr bool supervisor_table_sound()
{
    for (unsigned i = 0; i < ZK7310_CRM_PAIRS; i++) {
        uint32_t c = CRM_SUPERVISOR_PAIRS[2 * i], r = CRM_SUPERVISOR_PAIRS[2 * i + 1];
        // Zero cannot be a table value because zk7310_crm_response_find returns 0 for "not found"
        // and a challenge register of 0 means no challenge. The never-valid word must stay out of
        // the responses, or the provoked wrong answer would count as a correct one.
        if (c == 0 || r == 0 || r == CRM_SUPERVISOR_NEVER_VALID)
            return false;
        // Each pair is compared only with later ones, which covers every combination once. A
        // repeated challenge would make its response ambiguous.
        for (unsigned j = i + 1; j < ZK7310_CRM_PAIRS; j++)
            if (c == CRM_SUPERVISOR_PAIRS[2 * j] || r == CRM_SUPERVISOR_PAIRS[2 * j + 1])
                return false;
    }
    return true;
}
static_assert(supervisor_table_sound());

// Short names for the two global records; assigning to A or S overwrites the global itself.
CrmGeneralAdminData &A = CrmGeneralAdmin;
CrmSupervisorData &S = CrmSupervisor;

constexpr double SV_STEP = 0.0029;      // seconds between supervisor steps (more than)
constexpr double SV_STALE = 0.6;        // no new challenge for this long: the unit is stuck
constexpr double SV_LATE = 0.405;       // a provoked late answer: past the 0.4 s limit
// CHECK1 expects both counters to have risen by exactly this number. Because it is odd, and wrong
// and late answers alternate, each undisturbed cycle starts with the other kind than the cycle
// before.
constexpr uint32_t SV_PROVOKED = 3;     // provoked failures per cycle
// Unit i has its failed flag at bit 16 + i, so unit 0 is bit 16; the low bits of the same register
// are what the machine-check handler tests.
constexpr uint32_t SV_FAILED_BIT = 1u << 16;  // action status: unit 0 failed

zk7310_crm_rand_fn rand_fn = nullptr;

uint32_t gaddr(uint32_t offset) { return ZK7310_CRM_GLOBAL_BASE + offset; }
// Pair k of a unit lies at offsets 8k (challenge) and 8k + 4 (response); the unit's control and
// counter registers start at 0xE0.
uint32_t uaddr(uint32_t unit, uint32_t offset) { return ZK7310_CRM_UNIT_BASE + ZK7310_CRM_UNIT_STRIDE * unit + offset; }

// The G_ offsets go with gaddr and the U_ offsets with uaddr. The CTRL_ values are bit masks
// within G_CONTROL, not offsets.
enum : uint32_t {
    G_LOCK = 0x00, G_CONTROL = 0x04, G_ENABLE = 0x08, G_HRESET_DELAY = 0x0C, G_MCP_TRIGGER = 0x10,
    G_HRESET_TRIGGER = 0x14, G_ACTION_MODE = 0x18, G_ACTION_STATUS = 0x1C,
    U_CHAL_PERIOD = 0xE0, U_CHALLENGE = 0xE4, U_RESP_PERIOD = 0xE8, U_RESPONSE = 0xEC, U_TRIP_LIMIT = 0xF0,
    U_TRIPS = 0xF4, U_PAIR_COUNT = 0xF8, U_TOTAL = 0xFC,
    CTRL_RESET_PHASE = 0x80, CTRL_MCP = 0x02,
};

void unlock() { io_write32(gaddr(G_LOCK), CRM_HW_UNLOCK_WORD); }

// First step of a two-step write: a wrong key arms nothing.
int arm(uint32_t &slot, uint32_t key, uint32_t expected)
{
    // A wrong key leaves an earlier arm in place, since the slot is not touched.
    if (key != expected)
        return CRM_ERR_KEY;
    // The key itself is stored as the arm word, so the second step compares the slot with the same
    // constant. The lock register is written here, so the second step need not do it.
    slot = key;
    unlock();
    return CRM_OK;
}

// Second step: the arm word is used up whether or not it was set.
bool take_arm(uint32_t &slot, uint32_t expected)
{
    // The slot is compared before it is cleared, and cleared even on a mismatch, so one arm allows
    // at most one second step.
    bool armed = slot == expected;
    slot = 0;
    return armed;
}

// Second step of a trigger: armed, and the word is the trigger's own.
int trigger(uint32_t &slot, uint32_t key, uint32_t word, uint32_t expected_word, uint32_t reg)
{
    // The arm is consumed before the word is looked at: after a wrong word the caller must arm
    // again.
    if (!take_arm(slot, key))
        return CRM_ERR_KEY;
    if (word != expected_word)
        return CRM_ERR_WORD;
    io_write32(gaddr(reg), word);
    return CRM_OK;
}

bool initialized()
{
    // One intact copy is enough, so losing a single marker does not make a running monitor look
    // uninitialized.
    return IsChalRespMonitorInitialized == CRM_INITIALIZED_MARKER ||
           IsChalRespMonitorInitializedRed == CRM_INITIALIZED_MARKER_RED;
}

bool started()
{
    return IsChalRespMonitorStarted == CRM_STARTED_MARKER || IsChalRespMonitorStartedRed == CRM_STARTED_MARKER_RED;
}

uint32_t configured_mask()
{
    // The count is clamped before the shift so that a damaged count cannot select units that do
    // not exist. With 3 units the mask is (1 << 3) - 1 = 0x7.
    uint32_t n = A.unit_count < ZK7310_CRM_UNITS ? A.unit_count : ZK7310_CRM_UNITS;
    return (1u << n) - 1u;
}

// Rounds up to whole milliseconds, so 0.0125 s becomes 13. Callers check the range first, because
// converting a negative, huge or NaN value to uint32_t is undefined.
uint32_t ms_of(double seconds) { return uint32_t(std::ceil(seconds / 0.001)); }

// An installed function takes precedence; otherwise std::rand is used, which zk7310_crm_init seeds
// from the time stamp.
int next_random() { return rand_fn ? rand_fn() : std::rand(); }

// ---- supervisor ----

void sv_counters(uint32_t *trips, uint32_t *total, bool *failed)
{
    // Held until the function returns, so the two counters and the status are read as one group
    // under the same guard.
    zk_int_guard lock;
    *trips = io_read32(uaddr(0, U_TRIPS));
    *total = io_read32(uaddr(0, U_TOTAL));
    *failed = io_read32(gaddr(G_ACTION_STATUS)) & SV_FAILED_BIT;
}

bool sv_failed_bit()
{
    zk_int_guard lock;
    // The masked word becomes a bool, so bit 16 being set gives true.
    return io_read32(gaddr(G_ACTION_STATUS)) & SV_FAILED_BIT;
}

void sv_clear()
{
    // Resets the progress in S only. The test state and sv_provoke_late live in A: callers set the
    // state themselves, and the kind of failure due next carries over a restart.
    S = CrmSupervisorData{};
}

// Looks for a new challenge; a new one becomes the pending challenge.
void sv_fetch(const ts_timestamp &now)
{
    uint32_t challenge = 0, is_new = 0;
    (void)zk7310_crm_unit_challenge_get(CRM_SUPERVISOR_ID, &challenge, &is_new);
    // Without a new challenge S stays as it was. The stamp is the time the challenge was noticed,
    // not when the hardware issued it, so the real age is at least what the late test measures.
    if (is_new) {
        S.challenge = challenge;
        S.new_challenge = 1;
        S.challenge_stamp = now;
    }
}

// Writes the table's response to the pending challenge; false when the
// challenge is not in the table.
bool sv_write_answer()
{
    // Zero can only mean "not in the table", since supervisor_table_sound rules out zero responses
    // at compile time.
    uint32_t response = zk7310_crm_response_find(ZK7310_CRM_PAIRS, SupervisorChalRespValues, S.challenge);
    if (!response)
        return false;
    (void)zk7310_crm_unit_response_set(CRM_SUPERVISOR_ID, response, 1);
    // Clearing the flag makes the next step look for a fresh challenge instead of answering this
    // one twice.
    S.new_challenge = 0;
    return true;
}

// "Answer": fetch when nothing is pending (the step ends), else answer.
// Returns false on error; *answered tells whether a response was written.
bool sv_answer(const ts_timestamp &now, bool *answered)
{
    *answered = false;
    // Fetching and answering take separate steps, so a challenge seen in one step is answered in a
    // later one at the earliest. This also lets zk7310_crm_service see the flag go from 0 to 1.
    if (!S.new_challenge) {
        sv_fetch(now);
        return true;
    }
    if (!sv_write_answer())
        return false;
    *answered = true;
    return true;
}

// One supervisor step by the test state; false on error.
bool sv_step(const ts_timestamp &now)
{
    bool answered = false;
    uint32_t trips, total;
    bool failed;
    // The cycle runs START, ON, PROVOKE, CHECK1, RECOVER, CHECK2 and back to START. A false return
    // makes zk7310_crm_service count an error and begin again at START.
    switch (A.sv_state) {
    case CRM_SV_STATE_START:
        if (!sv_answer(now, &answered))
            return false;
        // The count goes up only when a response was written, because && skips the increment
        // otherwise. Two correct answers come first, so the counters saved next are taken from a
        // unit that is being answered.
        if (answered && ++S.correct >= 2) {
            // These two values are the baseline for the ON, CHECK1 and CHECK2 comparisons; the
            // failed flag read here is not used.
            sv_counters(&S.saved_trips, &S.saved_total, &failed);
            S.correct = 0;
            S.provoked = 0;
            S.toggle = 0;
            // The unsigned conversion keeps the remainder in 0 to 15 even for a negative random
            // number. Zero is then raised to 1, so ON always demands at least one correct answer:
            // 32 gives 1, 39 gives 7.
            S.target = uint32_t(next_random()) % 16;
            if (S.target == 0)
                S.target = 1;
            A.sv_state = CRM_SV_STATE_ON;
        }
        return true;
    case CRM_SV_STATE_ON:
        if (!sv_answer(now, &answered))
            return false;
        if (answered && ++S.correct >= S.target) {
            sv_counters(&trips, &total, &failed);
            // Correct answers must leave both counters at the baseline and the failed flag clear;
            // any change means the unit counted a failure that did not happen.
            if (trips != S.saved_trips || total != S.saved_total || failed)
                return false;
            S.correct = 0;
            A.sv_state = CRM_SV_STATE_PROVOKE;
        }
        return true;
    case CRM_SV_STATE_PROVOKE:
        // This must be tested first: new_challenge is already 0 after an invalid response, so the
        // next branch would otherwise fetch and the failure would go uncounted.
        if (S.toggle) {
            // the invalid response of the last step has been counted by now
            S.toggle = 0;
            S.provoked++;
        } else if (!S.new_challenge) {
            // The failed flag is checked whenever a new challenge arrives here. It must still be
            // clear, as the provoked failures are not complete yet.
            sv_fetch(now);
            if (S.new_challenge && sv_failed_bit())
                return false;
        } else if (A.sv_provoke_late) {
            // Until the pending challenge is older than SV_LATE this branch does nothing and the
            // state waits for later steps. The answer then written is the right one, so only its
            // lateness can make it fail.
            if (board::device_clock_span_passed(ts_timestamp_interval(&S.challenge_stamp, &now), SV_LATE,
                                                board::span_bound::exceeded)) {
                if (!sv_write_answer())
                    return false;
                S.provoked++;
                // The next provoked failure is a wrong answer; the other branch sets the flag back
                // to 1.
                A.sv_provoke_late = 0;
            }
        } else {
            (void)zk7310_crm_unit_response_set(CRM_SUPERVISOR_ID, CRM_SUPERVISOR_NEVER_VALID, 1);
            // The invalid word used up this challenge, so a new one must be fetched before the
            // next failure.
            S.new_challenge = 0;
            // Delays the counting by one step, which gives the unit time to register the bad
            // response before CHECK1 reads the counters.
            S.toggle = 1;
            A.sv_provoke_late = 1;
        }
        // Starting with sv_provoke_late at 0, the failures are wrong, late, wrong, and the flag
        // ends at 1. The next cycle then runs late, wrong, late.
        if (S.provoked >= SV_PROVOKED)
            A.sv_state = CRM_SV_STATE_CHECK1;
        return true;
    case CRM_SV_STATE_CHECK1:
        sv_counters(&trips, &total, &failed);
        // With a baseline of trips 0 and total 5, the registers must now read 3 and 8 and the
        // failed flag must be set. Anything else means that failures are not being counted or
        // reported.
        if (trips != S.saved_trips + SV_PROVOKED || total != S.saved_total + SV_PROVOKED || !failed)
            return false;
        A.sv_state = CRM_SV_STATE_RECOVER;
        return true;
    case CRM_SV_STATE_RECOVER:
        // One correct answer is enough to move on; until it is written the state stays here.
        if (!sv_answer(now, &answered))
            return false;
        if (answered)
            A.sv_state = CRM_SV_STATE_CHECK2;
        return true;
    case CRM_SV_STATE_CHECK2:
        sv_counters(&trips, &total, &failed);
        // The correct answer must have brought trips back to 0 and cleared the failed flag, while
        // total keeps the provoked failures: 8 in the example above.
        if (trips != 0 || total != S.saved_total + SV_PROVOKED || failed)
            return false;
        // Drops the baseline and all counts, so the next cycle takes its own.
        sv_clear();
        A.sv_state = CRM_SV_STATE_START;
        return true;
    default:
        return false;  // administration data corrupt
    }
}

}  // namespace

// ---- internal steps ----

int zk7310_crm_available_check()
{
    const zk7310_cfg *c = zk7310_cfg_section;
    uint32_t version = c->__cfg_version, revision = c->__cfg_revision;
    // Hardware 1.19 is refused, while 1.20 and 2.0 pass: the revision matters only for version 1.
    if (version == 0 || (version == 1 && revision < 20))
        return CRM_ERR_HW_VERSION;
    uint32_t major = c->__cfg_system_pld_fw_version.major, minor = c->__cfg_system_pld_fw_version.minor;
    // The same scheme for the PLD firmware: 1.4 is refused, 1.5 and 2.0 pass.
    if (major == 0 || (major == 1 && minor < 5))
        return CRM_ERR_FW_VERSION;
    return CRM_OK;
}

int zk7310_crm_param_check(double chal_period, double time_limit, uint32_t fail_limit, uint32_t action_mode,
                           uint32_t pair_count)
{
    // Written as a negated range so that NaN, for which every comparison is false, is refused as
    // well.
    if (!(chal_period >= CRM_CHAL_PERIOD_MIN && chal_period <= CRM_CHAL_PERIOD_MAX))
        return CRM_ERR_CHAL_PERIOD;
    if (!(time_limit >= CRM_TIME_LIMIT_MIN && time_limit <= CRM_TIME_LIMIT_MAX))
        return CRM_ERR_TIME_LIMIT;
    if (fail_limit >= 256)
        return CRM_ERR_FAIL_LIMIT;
    if (action_mode > 3)
        return CRM_ERR_MODE;
    if (pair_count == 0 || pair_count > ZK7310_CRM_PAIRS)
        return CRM_ERR_PAIR_COUNT;
    // Compared after rounding, because the hardware gets whole milliseconds. A limit of 0.1001 s
    // and a period of 0.1005 s both become 101 and are refused. The range checks above must come
    // first to keep the conversion defined.
    if (ms_of(time_limit) >= ms_of(chal_period))
        return CRM_ERR_TIMING;
    return CRM_OK;
}

int zk7310_crm_unit_id_check(uint32_t unit_id)
{
    // Lookups return the first entry with a matching id, so a second unit with the same id could
    // never be reached. The extra bound keeps a damaged count inside the array.
    for (uint32_t i = 0; i < A.unit_count && i < ZK7310_CRM_UNITS; i++)
        if (CrmUnitDataCluster[i].id == unit_id)
            return CRM_ERR_ID_NOT_UNIQUE;
    return CRM_OK;
}

int zk7310_crm_cnr_value_pairs_check(uint32_t pair_count, const uint32_t *pairs)
{
    if (!pairs)
        return CRM_ERR_NO_PAIRS;
    // The table must hold 2 * pair_count words; zk7310_crm_unit_init has limited the count before
    // calling. Duplicates are looked for before zeros, so two zero challenges are reported as
    // CRM_ERR_CHALLENGES.
    for (uint32_t i = 0; i < pair_count; i++)
        for (uint32_t j = i + 1; j < pair_count; j++)
            if (pairs[2 * i] == pairs[2 * j])
                return CRM_ERR_CHALLENGES;
    for (uint32_t i = 0; i < pair_count; i++)
        for (uint32_t j = i + 1; j < pair_count; j++)
            if (pairs[2 * i + 1] == pairs[2 * j + 1])
                return CRM_ERR_RESPONSES;
    for (uint32_t i = 0; i < 2 * pair_count; i++)
        if (pairs[i] == 0)
            return CRM_ERR_ZERO_VALUE;
    return CRM_OK;
}

int zk7310_crm_unit_data_get(uint32_t unit_id, uint32_t *index)
{
    // On failure *index is left unwritten, so callers must test the return code before using it.
    for (uint32_t i = 0; i < A.unit_count && i < ZK7310_CRM_UNITS; i++)
        if (CrmUnitDataCluster[i].id == unit_id) {
            *index = i;
            return CRM_OK;
        }
    return CRM_ERR_UNIT;
}

int zk7310_crm_action_mode_set_arm(uint32_t key)
{
    return arm(A.action_mode_arm, key, CRM_ACTION_MODE_KEY);
}

int zk7310_crm_action_mode_set_do(uint32_t index, uint32_t mode)
{
    if (!take_arm(A.action_mode_arm, CRM_ACTION_MODE_KEY))
        return CRM_ERR_KEY;
    // A read-modify-write of a register shared by all units; zk7310_crm_unit_hw_set_up holds the
    // interrupt guard around it.
    uint32_t v = io_read32(gaddr(G_ACTION_MODE));
    // Each unit owns two bits. For index 2 and mode 3, bits 4 and 5 are cleared and 0x30 is put
    // in; the other units keep their modes.
    v = (v & ~(3u << (2 * index))) | (mode & 3u) << (2 * index);
    io_write32(gaddr(G_ACTION_MODE), v);
    return CRM_OK;
}

int zk7310_crm_units_enable_set_arm(uint32_t key)
{
    return arm(A.unit_enable_arm, key, CRM_UNIT_ENABLE_KEY);
}

int zk7310_crm_units_enable_set_do(uint32_t mask)
{
    if (!take_arm(A.unit_enable_arm, CRM_UNIT_ENABLE_KEY))
        return CRM_ERR_KEY;
    // Replaces the whole enable register: units missing from the mask are switched off, not left
    // as they were.
    io_write32(gaddr(G_ENABLE), mask);
    return CRM_OK;
}

int zk7310_crm_unit_hw_set_up(uint32_t index, const CrmUnitData *unit, const uint32_t *pairs)
{
    if (index >= ZK7310_CRM_UNITS)
        return CRM_ERR_UNIT_INDEX;
    if (!pairs || !unit)
        return CRM_ERR_NO_PAIRS;
    // Periods are stored as milliseconds minus one in 14 bits: 500 ms is written as 499 (0x1F3). A
    // value of 0 would wrap to the largest period, so the parameters must have been checked.
    io_write32(uaddr(index, U_CHAL_PERIOD), (unit->chal_period_ms - 1) & 0x3FFFu);
    io_write32(uaddr(index, U_RESP_PERIOD), (unit->time_limit_ms - 1) & 0x3FFFu);
    io_write32(uaddr(index, U_TRIP_LIMIT), unit->fail_limit);
    // Also stored minus one, so that 16 pairs fit in four bits as 0xF.
    io_write32(uaddr(index, U_PAIR_COUNT), (unit->pair_count - 1) & 0xFu);
    // Pair 3, for example, goes to offsets 0x18 and 0x1C. Register slots beyond pair_count are not
    // written.
    for (uint32_t k = 0; k < unit->pair_count && k < ZK7310_CRM_PAIRS; k++) {
        io_write32(uaddr(index, 8 * k), pairs[2 * k]);
        io_write32(uaddr(index, 8 * k + 4), pairs[2 * k + 1]);
    }
    // Taken only for the mode change: nothing under the guard's protection may use the arm slot or
    // alter the shared mode register between the two steps.
    zk_int_guard lock;
    int err = zk7310_crm_action_mode_set_arm(CRM_ACTION_MODE_KEY);
    if (!err)
        err = zk7310_crm_action_mode_set_do(index, unit->action_mode);
    return err;
}

void zk7310_crm_units_timestamp_touch()
{
    ts_timestamp now;
    // One reading is used for all units, so they share exactly the same stamp.
    ts_timestamp_read(&now);
    for (uint32_t i = 0; i < A.unit_count && i < ZK7310_CRM_UNITS; i++)
        CrmUnitDataCluster[i].stamp = now;
}

int zk7310_crm_hw_regs_init()
{
    unlock();
    io_write32(gaddr(G_CONTROL), CRM_CTRL_RESET_PATTERN);
    // Forgets all earlier set-up, including registered units, pending arms and the hook, so units
    // and hook must be set after this call.
    A = CrmGeneralAdminData{};
    for (CrmUnitData &u : CrmUnitDataCluster)
        u = CrmUnitData{};
    A.units = CrmUnitDataCluster;
    // Zero would name the supervisor unit, so "no unit has caused an interrupt" needs a negative
    // value.
    A.causing_index = -1;
    // The run pattern may follow only when the reset phase bit has dropped. On a timeout the
    // markers stay unset and later calls still see an uninitialized monitor.
    if (!board::poll_until(1e-4, [] { return !(io_read32(gaddr(G_CONTROL)) & CTRL_RESET_PHASE); }, board::cpu_poll))
        return CRM_ERR_RESET_PHASE;
    unlock();
    io_write32(gaddr(G_CONTROL), CRM_CTRL_RUN_PATTERN);
    IsChalRespMonitorInitialized = CRM_INITIALIZED_MARKER;
    IsChalRespMonitorInitializedRed = CRM_INITIALIZED_MARKER_RED;
    return CRM_OK;
}

uint32_t zk7310_crm_response_find(uint32_t pair_count, const uint32_t *pairs, uint32_t challenge)
{
    uint32_t response = 0;
    // Runs through the whole table without stopping at a match, so with duplicates the last one
    // would win. A null table or an unknown challenge gives 0.
    for (uint32_t k = 0; pairs && k < pair_count; k++)
        if (pairs[2 * k] == challenge)
            response = pairs[2 * k + 1];
    return response;
}

void zk7310_crm_handle_init_error(int code, uint32_t unit_id, double value, uint32_t number_arg)
{
    constexpr int M = MSG_SM_HBLIB;
    const int id = int(unit_id);
    int number;
    // Each branch prints its message and leaves the same number for the exit at the end. The value
    // argument serves the two time errors, number_arg the limit, mode and count errors.
    switch (code) {
    case CRM_ERR_NOT_INITIALIZED:
        number = 1035;
        msg_error_printf(M, number,
                         "Challenge-response monitoring has not been initialized. Call the initialization function "
                         "first.");
        break;
    case CRM_ERR_KEY:
    case CRM_ERR_UNIT_INDEX:
    case CRM_ERR_NO_PAIRS:
        // Three internal errors share one text and can be told apart only by the message number.
        number = code == CRM_ERR_KEY ? 1047 : code == CRM_ERR_UNIT_INDEX ? 1045 : 1046;
        msg_error_printf(M, number,
                         "An internal error occurred while initializing the challenge-response monitoring unit "
                         "(unit ID = %d).",
                         id);
        break;
    case CRM_ERR_HW_VERSION:
        number = 1037;
        msg_error_printf(M, number,
                         "The ZK7310 hardware version %d.%d does not support challenge-response monitoring. "
                         "Hardware version %d.%d or later is required.",
                         int(uint32_t(zk7310_cfg_section->__cfg_version)),
                         int(uint32_t(zk7310_cfg_section->__cfg_revision)), 1, 20);
        break;
    case CRM_ERR_FW_VERSION:
        number = 1036;
        msg_error_printf(M, number,
                         "Update your firmware to System PLD version %d.%d or later to support challenge-response "
                         "monitoring.",
                         1, 5);
        break;
    case CRM_ERR_TIME_LIMIT:
        number = 1038;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring timeout limit %es is invalid (unit ID = %d). "
                         "Valid range: %es .. %es.",
                         value, id, CRM_TIME_LIMIT_MIN, CRM_TIME_LIMIT_MAX);
        break;
    case CRM_ERR_FAIL_LIMIT:
        number = 1039;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring failure count limit %d is invalid (unit ID = "
                         "%d). Valid range: %d .. %d.",
                         int(number_arg), id, 0, 255);
        break;
    case CRM_ERR_CHAL_PERIOD:
        number = 1040;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring challenge period %es is invalid (unit ID = "
                         "%d). Valid range: %es .. %es.",
                         value, id, CRM_CHAL_PERIOD_MIN, CRM_CHAL_PERIOD_MAX);
        break;
    case CRM_ERR_MODE:
        number = 1041;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring mode %d is invalid (unit ID = %d). Valid "
                         "values: %d .. %d.",
                         int(number_arg), id, 0, 3);
        break;
    case CRM_ERR_PAIR_COUNT:
        number = 1042;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring value pairs count %d is invalid (unit ID = "
                         "%d). Valid values: %d .. %d.",
                         int(number_arg), id, 1, 16);
        break;
    case CRM_ERR_NO_UNIT_LEFT:
        number = 1043;
        msg_error_printf(M, number, "No further challenge-response monitoring unit available.");
        break;
    case CRM_ERR_TIMING:
        number = 1044;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring timing parameters are invalid (unit ID = %d): "
                         "The challenge period must be greater than the timeout limit.",
                         id);
        break;
    case CRM_ERR_CHALLENGES:
        number = 1048;
        msg_error_printf(M, number,
                         "The specified challenge values for challenge-response monitoring are inconsistent (unit ID "
                         "= %d).",
                         id);
        break;
    case CRM_ERR_RESPONSES:
        number = 1049;
        msg_error_printf(M, number,
                         "The specified response values for challenge-response monitoring are inconsistent (unit ID "
                         "= %d).",
                         id);
        break;
    case CRM_ERR_ZERO_VALUE:
        number = 1050;
        msg_error_printf(M, number,
                         "The specified value pairs for challenge-response monitoring must not contain zero (unit "
                         "ID = %d).",
                         id);
        break;
    case CRM_ERR_ID_NOT_UNIQUE:
        number = 1051;
        msg_error_printf(M, number,
                         "The specified challenge-response monitoring unit identifier is not unique (unit ID = %d).",
                         id);
        break;
    case CRM_ERR_RESET_PHASE:
        number = 1052;
        msg_error_printf(M, number,
                         "The challenge-response monitoring hardware did not complete its reset phase in time.");
        break;
    default:
        number = 1053;
        msg_error_printf(M, number,
                         "Challenge-response monitoring feature: An unknown error occurred (unit ID = %d, code "
                         "specified: %d).",
                         id, code);
        break;
    }
    // zk7310_crm_unit_init carries on straight after calling this handler, without a return of its
    // own, so it relies on control not coming back from here.
    board::board_exit(number);
}

// ---- set-up ----

void zk7310_crm_init()
{
    // Makes repeated calls harmless: a second one would otherwise wipe all registered units.
    if (initialized())
        return;
    // The versions are checked before any monitor register is touched.
    int err = zk7310_crm_available_check();
    if (!err)
        err = zk7310_crm_hw_regs_init();
    if (err)
        zk7310_crm_handle_init_error(err);
    // Must be the first registration, because the supervisor code reads unit 0 directly and a stop
    // keeps only enable bit 0. The 0.5 s period and 0.4 s limit belong with SV_STALE and SV_LATE
    // and must change together with them.
    zk7310_crm_unit_init("CnrMonitorSupervisor", CRM_SUPERVISOR_ID, ZK7310_CRM_SUPERVISOR_FAIL_LIMIT, 0,
                         ZK7310_CRM_PAIRS, SupervisorChalRespValues, 0.5, 0.4);
    ts_timestamp now;
    ts_timestamp_read(&now);
    std::srand(now.mit);
}

void zk7310_crm_unit_init(const char *name, uint32_t unit_id, uint32_t fail_limit, uint32_t action_mode,
                          uint32_t pair_count, const uint32_t *pairs, double chal_period, double time_limit)
{
    int err = CRM_OK;
    // The checks form a chain in which the first error wins. The order matters: the pair check
    // walks pair_count entries and needs the count already limited.
    if (!initialized())
        err = CRM_ERR_NOT_INITIALIZED;
    else if (A.unit_count >= ZK7310_CRM_UNITS)
        err = CRM_ERR_NO_UNIT_LEFT;
    if (!err)
        err = zk7310_crm_param_check(chal_period, time_limit, fail_limit, action_mode, pair_count);
    if (!err)
        err = zk7310_crm_unit_id_check(unit_id);
    if (!err)
        err = zk7310_crm_cnr_value_pairs_check(pair_count, pairs);
    if (err) {
        // Chooses the argument the message will quote; for errors that quote none, the value is
        // ignored.
        double value = err == CRM_ERR_CHAL_PERIOD ? chal_period : time_limit;
        uint32_t number = err == CRM_ERR_FAIL_LIMIT ? fail_limit : err == CRM_ERR_MODE ? action_mode : pair_count;
        zk7310_crm_handle_init_error(err, unit_id, value, number);
    }

    uint32_t index = A.unit_count;
    CrmUnitData &u = CrmUnitDataCluster[index];
    u = CrmUnitData{};
    u.action_mode = action_mode;
    u.chal_period_ms = ms_of(chal_period);
    u.time_limit_ms = ms_of(time_limit);
    u.fail_limit = fail_limit;
    u.pair_count = pair_count;
    // a fixed 33-byte field: a 33-character name fills it without a NUL
    for (size_t i = 0; name && i < sizeof u.name && name[i]; i++)
        u.name[i] = name[i];
    u.flag = 0;
    u.id = unit_id;
    ts_timestamp_read(&u.stamp);
    err = zk7310_crm_unit_hw_set_up(index, &u, pairs);
    if (err)
        zk7310_crm_handle_init_error(err, unit_id);
    // Raised last, so lookups and the machine-check handler do not see the unit until its
    // registers are complete.
    A.unit_count++;
}

void zk7310_crm_int_hook_fcn_set(zk7310_crm_hook_fn hook)
{
    // Initialization clears A and with it the hook, so setting it earlier would be lost.
    if (!initialized())
        zk7310_crm_handle_init_error(CRM_ERR_NOT_INITIALIZED);
    A.hook = hook;
}

// ---- monitoring ----

int zk7310_crm_monitoring_start(uint32_t start_key)
{
    // Enables the units first; the started markers, which let zk7310_crm_service run, are set only
    // when that succeeded.
    if (int err = zk7310_crm_monitoring_restart(start_key))
        return err;
    IsChalRespMonitorStarted = CRM_STARTED_MARKER;
    IsChalRespMonitorStartedRed = CRM_STARTED_MARKER_RED;
    return CRM_OK;
}

int zk7310_crm_monitoring_stop_arm(uint32_t stop_key)
{
    if (!initialized())
        return CRM_ERR_NOT_INITIALIZED;
    return arm(A.stop_arm, stop_key, CRM_STOP_KEY);
}

int zk7310_crm_monitoring_stop_do(uint32_t start_key)
{
    if (!initialized())
        return CRM_ERR_NOT_INITIALIZED;
    if (!take_arm(A.stop_arm, CRM_STOP_KEY))
        return CRM_ERR_KEY;
    // The arm is already used up here, so a wrong start key means arming again. The write below
    // clears bits 0 to 14, sets bit 0 and keeps the upper bits: 0x0000000F becomes 0x00000001.
    if (start_key != CRM_START_KEY)
        return CRM_ERR_WORD;
    // only the supervisor stays enabled
    io_write32(gaddr(G_ENABLE), (io_read32(gaddr(G_ENABLE)) & 0xFFFF8000u) | 1u);
    return CRM_OK;
}

int zk7310_crm_monitoring_restart(uint32_t start_key)
{
    if (!initialized())
        return CRM_ERR_NOT_INITIALIZED;
    if (start_key != CRM_START_KEY)
        return CRM_ERR_WORD;
    // Gives all units a fresh stamp before the hardware starts to watch them.
    zk7310_crm_units_timestamp_touch();
    unlock();
    // Adds the registered units to those already enabled, so nothing is switched off. The started
    // markers are left alone.
    io_write32(gaddr(G_ENABLE), io_read32(gaddr(G_ENABLE)) | configured_mask());
    return CRM_OK;
}

// ---- task side ----

int zk7310_crm_unit_challenge_get(uint32_t unit_id, uint32_t *challenge, uint32_t *is_new)
{
    uint32_t i;
    if (int err = zk7310_crm_unit_data_get(unit_id, &i))
        return err;
    uint32_t v;
    {
        // The inner block releases the guard right after the register read.
        zk_int_guard lock;
        v = io_read32(uaddr(i, U_CHALLENGE));
    }
    CrmUnitData &u = CrmUnitDataCluster[i];
    // Register readings of 5, 5, 0, 5 give new, not new, not new, new.
    bool fresh = v != 0 && v != u.last_challenge;
    *challenge = fresh ? v : 0;
    *is_new = fresh ? 1 : 0;
    // Stored on every call, zero included. Reading a challenge therefore consumes it: a second
    // caller for the same unit is told there is nothing new.
    u.last_challenge = v;
    return CRM_OK;
}

int zk7310_crm_unit_response_set(uint32_t unit_id, uint32_t response, uint32_t write)
{
    uint32_t i;
    if (int err = zk7310_crm_unit_data_get(unit_id, &i))
        return err;
    // With write at 0 the call only checks that the unit id is known.
    if (write)
        io_write32(uaddr(i, U_RESPONSE), response);
    return CRM_OK;
}

int zk7310_crm_unit_fail_cntrs_get(uint32_t unit_id, uint32_t *trips, uint32_t *total, uint32_t *failed)
{
    uint32_t i;
    if (int err = zk7310_crm_unit_data_get(unit_id, &i))
        return err;
    uint32_t status;
    {
        zk_int_guard lock;
        *trips = io_read32(uaddr(i, U_TRIPS));
        *total = io_read32(uaddr(i, U_TOTAL));
        status = io_read32(gaddr(G_ACTION_STATUS));
    }
    CrmUnitData &u = CrmUnitDataCluster[i];
    // The flag latches: once bit 16 + i has been seen it stays set after the hardware bit clears,
    // until the entry is wiped. The supervisor test reads the register bit directly for this
    // reason, as it must see the flag go away.
    if (!u.failed && (status & (1u << (16 + i))))
        u.failed = 1;
    *failed = u.failed ? 1 : 0;
    return CRM_OK;
}

int zk7310_crm_unit_causing_int_get(uint32_t *unit_id, char name[ZK7310_CRM_NAME_SIZE])
{
    int32_t i = A.causing_index;
    // The index is negative until a machine check has been traced to a unit.
    if (i < 0 || uint32_t(i) >= A.unit_count || uint32_t(i) >= ZK7310_CRM_UNITS)
        return CRM_ERR_UNIT;
    *unit_id = CrmUnitDataCluster[i].id;
    // Copies the whole fixed field, so the caller's buffer needs its full size and must not be
    // taken as NUL-terminated when the name fills it.
    std::memcpy(name, CrmUnitDataCluster[i].name, ZK7310_CRM_NAME_SIZE);
    return CRM_OK;
}

int zk7310_crm_supervision_stat_get(uint32_t *status)
{
    // *status is written only when an error has been counted; otherwise it keeps the caller's
    // value, which should be set to 0 beforehand.
    if (A.sv_errors)
        *status = 1;
    return CRM_OK;
}

// ---- supervisor service ----

int zk7310_crm_service()
{
    if (!initialized() || !started())
        return CRM_OK;
    ts_timestamp now;
    ts_timestamp_read(&now);
    // A zero stamp means this is the first pass, so the stuck-unit time starts now and not at time
    // zero.
    if (A.sv_challenge_seen.mat == 0 && A.sv_challenge_seen.mit == 0)
        A.sv_challenge_seen = now;

    bool forward;
    {
        zk_int_guard lock;
        // The time may only run forward; an earlier reading than at the last step means that
        // stored stamps can no longer be compared with it.
        forward = ts_timestamp_compare(&now, &A.sv_last_step, TS_GREATER_EQUAL);
    }
    bool error = false, due = false;
    if (forward) {
        due = board::device_clock_span_passed(ts_timestamp_interval(&A.sv_last_step, &now), SV_STEP,
                                              board::span_bound::exceeded);
        // Only the change from none to pending restarts the stuck-unit time. A challenge that
        // stays pending does not keep it alive.
        if (S.new_challenge && !S.new_challenge_prev)
            A.sv_challenge_seen = now;
        S.new_challenge_prev = S.new_challenge;
        if (board::device_clock_span_passed(ts_timestamp_interval(&A.sv_challenge_seen, &now), SV_STALE,
                                            board::span_bound::exceeded)) {
            // Restarting the time here limits a stuck unit to one error per SV_STALE interval
            // instead of one per call.
            A.sv_challenge_seen = now;
            error = true;
            // The step is dropped because its result would overwrite the error just found.
            due = false;
        }
    } else {
        // the time base was reset: start the test afresh, no error
        A.sv_challenge_seen = A.sv_last_step = now;
        sv_clear();
        A.sv_state = CRM_SV_STATE_START;
        return CRM_OK;
    }
    if (due) {
        // Counted from now, so after a long pause a single step runs and missed ones are not made
        // up.
        A.sv_last_step = now;
        error = !sv_step(now);
    }
    if (!error)
        return CRM_OK;
    // Stops at the maximum: wrapping to 0 would make zk7310_crm_supervision_stat_get lose the
    // errors.
    if (A.sv_errors != UINT32_MAX)
        A.sv_errors++;
    sv_clear();
    A.sv_state = CRM_SV_STATE_START;
    return CRM_SUPERVISOR_FAILED;
}

// ---- machine check, triggers, timing ----

int zk7310_crm_mcp_int_handle()
{
    if (zk7310_crm_available_check() != CRM_OK)
        return 0;
    // Returning 0 tells the caller that the machine check did not come from this monitor.
    if (!(io_read32(gaddr(G_CONTROL)) & CTRL_MCP))
        return 0;
    // Read before any unit is disabled, so the cause is taken from the state at entry.
    uint32_t status = io_read32(gaddr(G_ACTION_STATUS));
    zk7310_wd_hw_wdt_disable(WD_DISABLE_KEY);
    // Looks at the low status bits, one per unit. The lowest flagged unit is taken as the cause
    // and the function returns from inside the loop, so others flagged at the same time are not
    // handled. With none flagged, all units are disabled and zk7310_fse_mcp_int_handle is called.
    for (uint32_t i = 0; i < A.unit_count && i < ZK7310_CRM_UNITS; i++) {
        if (!(status & (1u << i)))
            continue;
        // Recorded before the hook runs, so the hook can ask zk7310_crm_unit_causing_int_get for
        // the unit.
        A.causing_index = int32_t(i);
        // In mode 2 the causing unit alone stays enabled, so unit 3 gives 0x8; in the other modes
        // every unit is switched off.
        uint32_t mask = CrmUnitDataCluster[i].action_mode == 2 ? 1u << i : 0u;
        if (zk7310_crm_units_enable_set_arm(CRM_UNIT_ENABLE_KEY) == CRM_OK)
            (void)zk7310_crm_units_enable_set_do(mask);
        io_write32(uaddr(i, U_RESPONSE), 0);
        if (A.hook)
            A.hook();
        return CRM_MCP_CAUSED;
    }
    (void)zk7310_crm_units_disable(CRM_DISABLE_KEY);
    (void)zk7310_fse_mcp_int_handle();
    return CRM_MCP_CAUSED;
}

int zk7310_crm_units_disable(uint32_t key)
{
    if (int err = zk7310_crm_available_check())
        return err;
    // The caller's key is not the enable key itself but differs from it by the mask. A wrong key
    // fails in the arm step and leaves the enable register as it was.
    if (int err = zk7310_crm_units_enable_set_arm(key ^ CRM_DISABLE_MASK))
        return err;
    return zk7310_crm_units_enable_set_do(0);
}

int zk7310_crm_mcp_int_trig_arm(uint32_t key)
{
    return arm(A.mcp_trig_arm, key, CRM_MCP_TRIG_KEY);
}

int zk7310_crm_mcp_int_trig_do(uint32_t word)
{
    // Needs the matching arm call first, and the word must be this trigger's own; the hard-reset
    // trigger has its own slot, key, word and register.
    return trigger(A.mcp_trig_arm, CRM_MCP_TRIG_KEY, word, CRM_MCP_TRIG_WORD, G_MCP_TRIGGER);
}

int zk7310_crm_hreset_trig_arm(uint32_t key)
{
    return arm(A.hreset_trig_arm, key, CRM_HRESET_TRIG_KEY);
}

int zk7310_crm_hreset_trig_do(uint32_t word)
{
    return trigger(A.hreset_trig_arm, CRM_HRESET_TRIG_KEY, word, CRM_HRESET_TRIG_WORD, G_HRESET_TRIGGER);
}

int zk7310_crm_hreset_on_mcp_per_set(uint32_t unlock_word, double delay)
{
    if (unlock_word != CRM_HW_UNLOCK_WORD)
        return CRM_ERR_WORD;
    if (!(delay >= 0.0 && delay <= CRM_HRESET_DELAY_MAX))
        return CRM_ERR_DELAY;
    // There is no arm step here: the checked word goes straight into the lock register, followed
    // by the delay.
    io_write32(gaddr(G_LOCK), unlock_word);
    // Rounded up to whole milliseconds, so 0.0015 s is written as 2.
    io_write32(gaddr(G_HRESET_DELAY), delay == 0.0 ? 0u : ms_of(delay));
    return CRM_OK;
}

int zk7310_crm_unit_hw_regs_print(uint32_t u)
{
    if (u >= ZK7310_CRM_UNITS)
        return CRM_ERR_UNIT_INDEX;
    constexpr int M = MSG_SM_HBLIB;
    auto r = [u](uint32_t off) { return unsigned(io_read32(uaddr(u, off))); };
    auto g = [](uint32_t off) { return unsigned(io_read32(gaddr(off))); };
    // Raw register values: both periods and the pair count appear one lower than configured, so
    // 500 ms shows as 0x1F3 and 16 pairs as 0xF.
    msg_info_printf(M, 9999,
                    "Unit %d: n = 0x%X | Chal per = 0x%X | resp per = 0x%X | trip limit = 0x%X | trips = 0x%X | "
                    "total trips = 0x%X | chal = 0x%X | resp = 0x%X",
                    int(u), r(U_PAIR_COUNT), r(U_CHAL_PERIOD), r(U_RESP_PERIOD), r(U_TRIP_LIMIT), r(U_TRIPS),
                    r(U_TOTAL), r(U_CHALLENGE), r(U_RESPONSE));
    msg_info_printf(M, 9999,
                    "Globals: Lock = 0x%X | Ctrl = 0x%X | unit enable = 0x%X | action mode = 0x%X | action status = "
                    "0x%X",
                    g(G_LOCK), g(G_CONTROL), g(G_ENABLE), g(G_ACTION_MODE), g(G_ACTION_STATUS));
    msg_info_printf(M, 9999,
                    "Chal, resp pairs (0 .. 7): 0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X | "
                    "0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X",
                    r(0x00), r(0x04), r(0x08), r(0x0C), r(0x10), r(0x14), r(0x18), r(0x1C), r(0x20), r(0x24),
                    r(0x28), r(0x2C), r(0x30), r(0x34), r(0x38), r(0x3C));
    msg_info_printf(M, 9999,
                    "Chal, resp pairs (8 .. 15): 0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X | "
                    "0x%X, 0x%X | 0x%X, 0x%X | 0x%X, 0x%X",
                    r(0x40), r(0x44), r(0x48), r(0x4C), r(0x50), r(0x54), r(0x58), r(0x5C), r(0x60), r(0x64),
                    r(0x68), r(0x6C), r(0x70), r(0x74), r(0x78), r(0x7C));
    msg_info_printf(M, 9999, "Addresses: Unit regs = 0x%X, global regs = 0x%X", unsigned(uaddr(u, 0)),
                    unsigned(ZK7310_CRM_GLOBAL_BASE));
    return CRM_OK;
}

// A null function returns to std::rand.
void zk7310_crm_rand_set(zk7310_crm_rand_fn fn) { rand_fn = fn; }

// ---- power-on ----

void zk7310_crm_forget()
{
    // Clears only what is held in memory and writes no hardware register. With the markers gone,
    // the next zk7310_crm_init does a full set-up.
    IsChalRespMonitorInitialized = IsChalRespMonitorInitializedRed = 0;
    IsChalRespMonitorStarted = IsChalRespMonitorStartedRed = 0;
    A = CrmGeneralAdminData{};
    A.causing_index = -1;
    for (CrmUnitData &u : CrmUnitDataCluster)
        u = CrmUnitData{};
    sv_clear();
    rand_fn = nullptr;
}

namespace {
// The variable exists only so that its initializer registers zk7310_crm_forget during static
// initialization; its value is not used.
[[maybe_unused]] const bool forget_registered = [] {
    board::memory_clear_hook(zk7310_crm_forget);
    return true;
}();
}  // namespace

// The ICS307 clock synthesiser of each CAN FD module channel: the calculation
// of its programming word from a wanted frequency (50 MHz reference, output
// divider from two interleaved octave tables with hysteresis, VCO/reference
// dividers from a continued-fraction search), and the synthesiser object that
// writes the word into the module's programming engine.
#pragma once

#include <cstdint>

// ---- calculation ----

enum : uint32_t {
    ZKPLL_ICS307_ERR_NO_PAIR = 1000,
    ZKPLL_ICS307_ERR_REF_DIVIDER = 1001,
    ZKPLL_ICS307_ERR_ACCURACY = 1002,
    ZKPLL_ICS307_ERR_MEMORY = 1003,
    ZKPLL_ICS307_ERR_RANGE = 1004,
    ZKPLL_ICS307_ERR_PHASE_DETECTOR = 1005,
    ZKPLL_ICS307_ERR_VCO = 1006,
    ZKPLL_ICS307_MIN_HZ = 12148,
    ZKPLL_ICS307_MAX_HZ = 200000000,
};

// 31 fields in this order (start values in brackets where not 0).
struct ZkPllICS307Cfg {
    uint32_t refFrequency;    // [50,000,000]
    uint32_t wantedFrequency;
    uint32_t realFrequency;   // achieved, rounded to Hz
    uint32_t windowLow, windowHigh;
    uint32_t row;             // 0..19
    uint32_t table;           // [1] 1 or 2
    uint32_t savedWindowLow, savedWindowHigh, savedRow, savedTable, savedOd;
    uint32_t q;               // reference divider
    uint32_t p;               // VCO divider
    uint32_t od;              // output divider
    uint32_t od2, od3;        // [34, 34]
    uint32_t swA, swB, swC;   // [1, 0, 0]
    uint32_t icp;             // charge-pump setting [4]
    uint32_t rs;              // loop resistor setting [2]
    uint32_t swD, swE, swF, swG;  // [1, 1, 1, 0]
    uint32_t word[5];         // W0..W4
};
static_assert(sizeof(ZkPllICS307Cfg) == 31 * 4);

uint32_t ZKPll_ICS307_cfg_init(ZkPllICS307Cfg **state, uint32_t refFrequency);
void ZKPll_ICS307_cfg_deinit(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_getFrequencyRange(uint32_t *lowest, uint32_t *highest);
uint32_t ZKPll_ICS307_cfg_CalculateProgrammingWord(ZkPllICS307Cfg *state, uint32_t frequency, uint32_t *achieved,
                                                   uint32_t words[5]);
uint32_t ZKPll_ICS307_cfg_getRealFrequency(const ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_revertParameter(ZkPllICS307Cfg *state);
uint32_t ZKPll_ICS307_cfg_calculateIcpMask(double current);

// Steps, offered for tests and callers that need one.
void ZkPll_ICS307_cfg_get_range_data(uint32_t table, uint32_t row, uint32_t *lowest, uint32_t *highest,
                                     uint32_t *divider);
uint32_t ZkPll_ICS307_cfg_getOd1(ZkPllICS307Cfg *state, uint32_t frequency);
uint32_t ZkPll_ICS307_cfg_findContinuedFractionLowJitter(uint32_t *p, uint32_t *q, double ratio, double tolerance);
uint32_t ZkPll_ICS307_cfg_calculate_divider(ZkPllICS307Cfg *state);
uint32_t ZkPll_ICS307_cfg_divider_check(const ZkPllICS307Cfg *state, uint32_t q, uint32_t p, uint32_t od,
                                        double achieved);
void ZKPll_ICS307_cfg_buildPrgWord(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordInit(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordRd(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordVd(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordOd1(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordOd2(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordOd3(ZkPllICS307Cfg *state);
void ZKPll_ICS307_cfg_buildPrgWordIcpRs(ZkPllICS307Cfg *state);

// ---- synthesiser object ----

using ZkPllWriteFn = int (*)(void *context, uint16_t offset, uint16_t value);
using ZkPllReadFn = int (*)(void *context, uint16_t offset, uint16_t *value);

struct ZkPllICS307 {
    uint32_t currentFrequency;  // last frequency written successfully, 0 before
    uint32_t achievedFrequency;
    uint32_t word[5];
    ZkPllWriteFn write;
    ZkPllReadFn read;
    void *context;  // the channel record; printed as the channel number in messages
    ZkPllICS307Cfg *cfg;
};

enum : int {
    ZKPLL_OK = 0,
    ZKPLL_NULL = 1,
    ZKPLL_NO_MEMORY = 2,
    ZKPLL_BUSY = 6,
    ZKPLL_CALC = 10,
};

int ZkPll_ICS307_create(ZkPllICS307 **pll, void *context, ZkPllWriteFn write, ZkPllReadFn read);
int ZkPll_ICS307_destroy(ZkPllICS307 **pll);
int ZkPll_ICS307_setOutputFrequency(ZkPllICS307 *pll, uint32_t frequency);
int ZkPll_ICS307_getOutputFrequency(ZkPllICS307 *pll, uint32_t *frequency);
int ZkPll_ICS307_getMeasuredFrequency(ZkPllICS307 *pll, uint32_t *frequency);
uint32_t ZkPll_ICS307_getMaxOutputFrequency();
int ZkPll_ICS307_writeProgrammingWord(ZkPllICS307 *pll, int flag);

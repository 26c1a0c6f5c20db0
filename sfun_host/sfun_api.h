// Our stand-in of the host simulation engine's S-function API: the record a
// block's S-function gets (SimStruct), the calls it declares its interface
// with, and the MEX entry through which the engine reaches a plug-in.
//
// MATLAB/Simulink and its headers are not on this machine; this is the least
// of that interface the set-up block's plug-in uses, written from what the
// plug-in needs. The engine owns the record and everything in it: the
// plug-in only calls these functions, which reach back into the engine for
// whatever must be allocated (the port arrays), so each side frees what it
// allocated.
#pragma once

#include <cstdint>

struct SimStruct;

// What the engine lends the record: port arrays sized on request. false when
// it cannot (the S-function then returns at once).
struct sfun_engine_ops {
    bool (*set_input_port_count)(SimStruct *S, int32_t count);
    bool (*set_output_port_count)(SimStruct *S, int32_t count);
};

struct sfun_port {
    int32_t width;
    int32_t data_type;
    int32_t direct_feedthrough;  // inputs only
    int32_t contiguous;          // inputs only: the signal must be one block of memory
    void *signal;                // the engine's storage of the port's values
};

enum : int32_t { SFUN_UNSET = -1 };  // a count nobody declared yet

struct SimStruct {
    const char *sfunction_name = nullptr;  // the S-function the engine asks for
    const sfun_engine_ops *engine = nullptr;
    const char *error_status = nullptr;    // set by the S-function: the engine reports it

    int32_t parameters_given = 0;  // dialog parameters of the block instance
    int32_t parameters_expected = SFUN_UNSET;
    int32_t continuous_states = SFUN_UNSET, discrete_states = SFUN_UNSET;
    int32_t input_count = 0, output_count = 0;
    sfun_port *inputs = nullptr, *outputs = nullptr;
    int32_t sample_time_count = SFUN_UNSET;
    double sample_period = 0.0, sample_offset = 0.0;
    int32_t real_work = SFUN_UNSET, int_work = SFUN_UNSET, pointer_work = SFUN_UNSET;
    int32_t modes = SFUN_UNSET, nonsampled_zero_crossings = SFUN_UNSET;
    uint32_t options = 0;
};

// ---- what an S-function calls ----
inline void sfun_set_parameters_expected(SimStruct *S, int32_t n) { S->parameters_expected = n; }
inline int32_t sfun_parameters_given(const SimStruct *S) { return S->parameters_given; }
inline void sfun_set_state_counts(SimStruct *S, int32_t continuous, int32_t discrete)
{
    S->continuous_states = continuous;
    S->discrete_states = discrete;
}
inline bool sfun_set_output_port_count(SimStruct *S, int32_t n) { return S->engine->set_output_port_count(S, n); }
inline bool sfun_set_input_port_count(SimStruct *S, int32_t n) { return S->engine->set_input_port_count(S, n); }
inline void sfun_set_sample_time(SimStruct *S, double period, double offset)
{
    S->sample_period = period;
    S->sample_offset = offset;
}

// ---- the MEX entry ----

// The engine's argument records: a scalar or the record of a block.
struct mxArray {
    double scalar;
    SimStruct *block;
};

// What the engine asks for in the second argument of a call.
enum sfun_call : int32_t {
    SFUN_CALL_INITIALIZE_SIZES = 0,
    SFUN_CALL_INITIALIZE_SAMPLE_TIMES = 1,
    SFUN_CALL_INITIALIZE_CONDITIONS = 2,
    SFUN_CALL_START = 3,
    SFUN_CALL_OUTPUTS = 4,
    SFUN_CALL_UPDATE = 5,
    SFUN_CALL_DERIVATIVES = 6,
    SFUN_CALL_TERMINATE = 7,
};

// The interface version this stand-in has; mexfilerequiredapiversion
// reports it so that an engine can refuse a plug-in built for another.
enum : unsigned { SFUN_API_RELEASE = 1, SFUN_API_VERSION = 0x00010000u };

extern "C" {
// prhs[0] carries the block's record, prhs[1] the call (sfun_call); no
// results. A plug-in refuses a record that names another S-function.
using sfun_mex_entry = void (*)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);
using sfun_mex_version = void (*)(unsigned *built_by_release, unsigned *target_api_version);
}

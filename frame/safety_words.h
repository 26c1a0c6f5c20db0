// Fixed words of the safety supervision: the hardware watchdog, the
// challenge-response monitor and the functional-safety monitors.
//
// These are guard patterns, not secrets. A state change needs the right key
// and every guarded register write needs the unlock word just before it, so
// that a stray pointer or a jump into the middle of a function cannot stop
// the supervision by accident. Anyone with the image can read them; they
// protect against faults, never against an attacker.
//
// Every value here is a fixed, non-zero 32-bit pattern of our own choosing;
// values of one group are distinct from each other, and a zeroed or all-ones
// word is never a valid marker, state or key. The device models in platform/ use the hardware
// words (unlock, retrigger, control and trigger patterns) from here too.
//
// The heap monitor's guard words and its enable word are the heap's: see
// HEAP_MON_ENABLE, HEAP_MON_GUARD_LEAD and HEAP_MON_GUARD_TRAIL in frame/heap.h.
#pragma once

#include <cstdint>

// ---- hardware watchdog ----
enum : uint32_t {
    // IsWatchDogInitialized once zk7310_wd_init succeeded.
    WD_INITIALIZED_MARKER = 0x57444F4Bu,  // "WDOK"

    // Monitoring states; 0 is "not started" (the zeroed administration data).
    WD_STATE_NOT_STARTED = 0u,
    WD_STATE_ON = 0x3CA5965Au,
    WD_STATE_OFF = 0xC35A69A5u,
    WD_STATE_EXPIRED = 0x6996A55Au,

    // Keys of the two-step operations.
    WD_TASK_RETRIGGER_KEY = 0x5254524Bu,  // "RTRK"
    WD_STOP_KEY = 0x53544F50u,            // "STOP"
    WD_HW_RESET_KEY = 0x48575254u,        // "HWRT"
    WD_CTRL_WRITE_KEY = 0x4357524Bu,      // "CWRK"
    // The caller's disable key XOR this mask must give the control-write key.
    WD_DISABLE_MASK = 0x0F1E2D3Cu,
    WD_DISABLE_KEY = WD_CTRL_WRITE_KEY ^ WD_DISABLE_MASK,

    // Words the watchdog hardware itself checks.
    WD_HW_UNLOCK_WORD = 0xA5C3F00Fu,     // before every control or retrigger write
    WD_HW_RETRIGGER_WORD = 0x5A3C0FF0u,  // restarts the timeout
    WD_HW_CTRL_PATTERN = 0x0D06A7Cu,     // 28 bits; control word = pattern << 4 | nibble
};

// Mode nibbles of the watchdog control register.
enum : uint32_t {
    WD_NIBBLE_STOP = 0x0,
    WD_NIBBLE_SELFTEST = 0x2,
    WD_NIBBLE_BACKGROUND = 0xC,  // ORed with the background mode (2 or 3)
    WD_NIBBLE_MCP_RESTART = 0xB,
    WD_NIBBLE_TASK_MODE1 = 0x5,
    WD_NIBBLE_TASK_MODE2 = 0xE,
    WD_NIBBLE_TASK_MODE3 = 0xB,
};

constexpr uint32_t wd_ctrl_word(uint32_t nibble) { return WD_HW_CTRL_PATTERN << 4 | (nibble & 0xFu); }

// ---- challenge-response monitor ----
enum : uint32_t {
    CRM_INITIALIZED_MARKER = 0x43524D49u,      // "CRMI"
    CRM_INITIALIZED_MARKER_RED = 0x9E3B17C5u,
    CRM_STARTED_MARKER = 0x43524D53u,          // "CRMS"
    CRM_STARTED_MARKER_RED = 0x71C4E83Au,

    CRM_START_KEY = 0x53545254u,       // "STRT"; stop and restart need it too
    CRM_STOP_KEY = 0x43535450u,        // "CSTP"
    CRM_MCP_TRIG_KEY = 0x4D43504Bu,    // "MCPK"
    CRM_MCP_TRIG_WORD = 0x6D637074u,   // "mcpt"
    CRM_HRESET_TRIG_KEY = 0x4852534Bu, // "HRSK"
    CRM_HRESET_TRIG_WORD = 0x68727374u,// "hrst"
    CRM_ACTION_MODE_KEY = 0x41434D4Bu, // "ACMK"
    CRM_UNIT_ENABLE_KEY = 0x554E454Bu, // "UNEK"
    // The caller's disable key XOR this mask must give the unit-enable key.
    CRM_DISABLE_MASK = 0x3C1E0F87u,
    CRM_DISABLE_KEY = CRM_UNIT_ENABLE_KEY ^ CRM_DISABLE_MASK,

    // Words the monitor hardware itself checks.
    CRM_HW_UNLOCK_WORD = 0xC3A55A3Cu,       // before every write to a global register
    CRM_CTRL_RESET_PATTERN = 0x52535400u,   // "RST\0": bits 1 and 7 clear
    CRM_CTRL_RUN_PATTERN = 0x52554E00u,     // "RUN\0"

    // The supervisor unit (unit 0) and its self-test.
    CRM_SUPERVISOR_ID = 0x53555056u,        // "SUPV"
    CRM_SUPERVISOR_NEVER_VALID = 0xDEADFA11u,  // not a response of the supervisor's table
    // Test states; state 0 is "answer twice, then save the counters".
    CRM_SV_STATE_START = 0u,
    CRM_SV_STATE_ON = 0x4F4E4F4Eu,          // "ONON"
    CRM_SV_STATE_PROVOKE = 0x50525645u,     // "PRVE"
    CRM_SV_STATE_CHECK1 = 0x43484B31u,      // "CHK1"
    CRM_SV_STATE_RECOVER = 0x52435652u,     // "RCVR"
    CRM_SV_STATE_CHECK2 = 0x43484B32u,      // "CHK2"
};

// The supervisor's 16 challenge-response pairs: challenge, response, ...
// All non-zero, challenges distinct, responses distinct, and none equal to
// CRM_SUPERVISOR_NEVER_VALID.
inline constexpr uint32_t CRM_SUPERVISOR_PAIRS[32] = {
    0x1B873593u, 0xCC9E2D51u, 0x85EBCA6Bu, 0xC2B2AE35u,
    0x27D4EB2Fu, 0x165667B1u, 0x9E3779B9u, 0x7F4A7C15u,
    0x61C88647u, 0xE6546B64u, 0x2545F491u, 0x4F6CDD1Du,
    0x94D049BBu, 0xBF58476Du, 0x369DEA0Fu, 0xDB4F0B91u,
    0xBBE0563Fu, 0x8DE4D9B3u, 0xA0761D65u, 0xE7037ED1u,
    0x589965CDu, 0x1D8E4E27u, 0xEB44ACCBu, 0x2F1B7B2Du,
    0x3C6EF372u, 0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu,
    0x1F83D9ABu, 0x5BE0CD19u, 0x6A09E667u, 0xBB67AE85u,
};

// ---- functional-safety monitors ----
enum : uint32_t {
    FSE_INITIALIZED_MARKER = 0x46534549u,   // "FSEI": IsFuncSafetyExtrasInitialized
    FSE_STATE_ON = 0x4F4E2121u,             // "ON!!"
    FSE_STATE_OFF = 0x4F464621u,            // "OFF!"

    // Activation keys, one per set-up.
    FSE_KEY_VBAT = 0x56424154u,    // "VBAT"
    FSE_KEY_STACK = 0x5354434Bu,   // "STCK"
    FSE_KEY_ROM = 0x524F4D4Bu,     // "ROMK"
    FSE_KEY_HEAP = 0x48454150u,    // "HEAP"
    FSE_KEY_CUSTOM = 0x43555354u,  // "CUST"

    // Custom monitoring enabled: one pattern per record.
    FSE_CUSTOM_ENABLED = 0x43454E31u,      // "CEN1"
    FSE_CUSTOM_ENABLED_RED = 0x9A5C3E17u,
    // The failure marker is also the MCP-enable marker: the machine-check
    // handler ANDs a failure marker with an MCP-enable marker.
    FSE_FAILURE_MARKER = 0xFA11ED5Au,
    FSE_MCP_ENABLE_MARKER = FSE_FAILURE_MARKER,

    // Failure actions as stored (0 = none).
    FSE_ACTION_NONE = 0u,
    FSE_ACTION_MCP = 0x4D435021u,          // "MCP!"
    FSE_ACTION_MCP_HRESET = 0x4D434852u,   // "MCHR"
    FSE_ACTION_HRESET = 0x48525354u,       // "HRST"

    // Custom report.
    FSE_CUSTOM_ACTION_KEY = 0x4341434Bu,   // "CACK"
    FSE_CUSTOM_STATE_FAIL = 0x4641494Cu,   // "FAIL"
    FSE_CUSTOM_STATE_OK = 0x4F4B4F4Bu,     // "OKOK"

    // The stack-bottom marker is the start-up's stack fill word ("STAC"):
    // the bottom word keeps it until the stack grows down to it.
    FSE_STACK_BOTTOM_MARKER = 0x53544143u,
    // zk7310_app_rom_check_on_off holds this when the ROM check is on.
    FSE_ROM_CHECK_ENABLE = 0x524F4D43u,    // "ROMC"
};

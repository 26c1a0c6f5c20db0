// Version-registry ids and message-module numbers in one place, so that two
// modules never disagree on a number the host relies on.
#pragma once

#include <cstdint>

// Registry ids (the `id` word of a registry entry).
enum zk_vcm_id : uint32_t {
    VCM_ID_VCM = 1001,               // the registry's own entry, holds the change counter

    // boot firmware (registered by the boot firmware, filled by the board initialisation)
    VCM_ID_BOOT_FIRMWARE = 0x1020,
    VCM_ID_FW_SYSTEM_PLD = 0x1022,
    VCM_ID_FW_HOST_PLD = 0x1023,
    VCM_ID_FW_HOST = 0x1024,

    // board library and its modules
    VCM_ID_HBLIB7310 = 0x1105,
    VCM_ID_TIMESTAMP = 0x1110,
    VCM_ID_MESSAGE = 0x1111,
    VCM_ID_SUBINT = 0x1112,
    VCM_ID_HOSTSVC = 0x1113,
    VCM_ID_MASTER_SLAVE = 0x1115,
    VCM_ID_ELOG = 0x1119,
    VCM_ID_CMD_SERVER = 0x111A,
    VCM_ID_MEMORY = 0x1120,
    VCM_ID_STDAPI = 0x1121,
    VCM_ID_SUBINT2 = 0x1122,
    VCM_ID_FLASH = 0x1123,
    VCM_ID_NVDATA = 0x1124,
    VCM_ID_MCR = 0x1127,
    VCM_ID_SERIAL = 0x1129,
    VCM_ID_MALLOC = 0x1133,
    VCM_ID_CAN = 0x1136,             // CAN channel API
    VCM_ID_DAQ = 0x1134,             // data acquisition, with the manager's handle
    VCM_ID_TIMESYNC = 0x1137,
    VCM_ID_FLIGHT_RECORDER = 0x1204,
    VCM_ID_ECU = 0x1209,
    VCM_ID_EXCEPTION = 0x120D,
    VCM_ID_DAQ_RPC = 0x120F,         // the DAQ service's remote-call pipe
    VCM_ID_DAQ_MBUFFER = 0x1216,     // its staging buffer (boards with fast DAQ memory)

    // real-time kernel
    VCM_ID_RTKERNEL = 0x2000,
    VCM_ID_RUD7310 = 0x2006,

    // compilers
    VCM_ID_COMPILER = 0x2100,
    VCM_ID_LIB_COMPILER = 0x2101,
    VCM_ID_APPL_COMPILER = 0x2102,

    // tool and product versions
    VCM_ID_YMI7310 = 0x8003,
    VCM_ID_MATLAB = 0x8100,
    VCM_ID_SIMULINK = 0x8101,
    VCM_ID_RTW = 0x8102,
    VCM_ID_STATEFLOW = 0x8103,
    VCM_ID_STATEFLOW_CODER = 0x8104,
};

// Message-module numbers (the reporting subsystem in a message's header word).
enum zk_msg_module : int {
    MSG_SM_GENERIC = 0,      // bus custom code, RPC, generic info, kernel prints
    MSG_SM_FRAME = 1,        // application frame
    MSG_SM_HBLIB = 5,        // board library
    MSG_SM_CANTP1 = 16,      // CAN type-1 module
    MSG_SM_IOX = 22,         // I/O extension unit
    MSG_SM_RTKERNEL = 23,    // real-time kernel
    MSG_SM_LIN = 28,
    MSG_SM_SERIAL = 29,
    MSG_SM_TESTRUN = 44,     // test runtime
    MSG_SM_CANAPI = 45,      // CAN channel API
    MSG_SM_CANBLOCKSET = 48, // generated CAN blockset
};

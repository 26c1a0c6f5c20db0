// The CAN message item: the one record of a frame that back ends write, the
// message layer stores and clients read, and the update record that carries
// it from a back end to the receive dispatch.
#pragma once

#include <cstddef>
#include <cstdint>

// Message formats.
enum : int32_t {
    ZKCAN_MSG_FORMAT_STD = 1,
    ZKCAN_MSG_FORMAT_EXT = 2,
    ZKCAN_MSG_FORMAT_BOTH = 3,
    ZKCAN_MSG_FORMAT_FD_STD = 4,
    ZKCAN_MSG_FORMAT_FD_EXT = 5,
    ZKCAN_MSG_FORMAT_FD_BOTH = 6,
    ZKCAN_MSG_FORMAT_ANY = 7,
};

// Item status.
enum : int32_t {
    ZKCAN_MSG_STATUS_NO_DATA = 1,
    ZKCAN_MSG_STATUS_NEW_DATA = 2,
    ZKCAN_MSG_STATUS_DATA_LOST = 3,
    ZKCAN_MSG_STATUS_FLAGGED = 4,
    ZKCAN_MSG_STATUS_TX_TIMEOUT = 5,
};

enum : int32_t {
    ZKCAN_MSG_DIR_TX = 1,
    ZKCAN_MSG_DIR_RX = 2,
    ZKCAN_MSG_RTR_DISABLED = 1,
    ZKCAN_MSG_RTR_ENABLED = 2,
    ZKCAN_MSG_RTR_BOTH = 3,
    ZKCAN_MSG_BRS_DISABLED = 1,
    ZKCAN_MSG_BRS_ENABLED = 2,
};

// Message object types.
enum : int32_t {
    ZKCAN_MSG_TYPE_TX = 1,
    ZKCAN_MSG_TYPE_TX_QUEUE = 2,
    ZKCAN_MSG_TYPE_RX = 3,
    ZKCAN_MSG_TYPE_RX_MONITOR = 4,
    ZKCAN_MSG_TYPE_DATA_MONITOR = 5,
};

// Identifier word of update records and monitor filters.
enum : uint32_t {
    ZKCAN_ID_MASK = 0x1FFFFFFFu,
    ZKCAN_ID_EXT_FLAG = 1u << 29,
    ZKCAN_ID_RTR_FLAG = 1u << 30,
};

enum : uint32_t { ZKCAN_MAX_DATA = 64 };

struct ZkSCanMsg;

// 112 bytes on the board, where `owner` is a 32-bit pointer; here the pointer
// is 8 bytes wide and the record `sizeof(ZkSCanMsgItem)`. Everything that the
// board sizes as 112 bytes (ring elements, copies, transmit nodes) uses
// ZKCAN_ITEM_SIZE. The short form of classic channels is the first 48 bytes,
// up to and including the first 8 data bytes, on both machines.
struct ZkSCanMsgItem {
    double time;
    int32_t count;
    int32_t state;
    int32_t direction;
    int32_t status;
    uint32_t id;
    uint32_t length;
    int32_t format;
    int32_t rtr;
    uint8_t data[ZKCAN_MAX_DATA];
    int32_t brs;
    ZkSCanMsg *owner;
};
static_assert(offsetof(ZkSCanMsgItem, data) == 40);
static_assert(offsetof(ZkSCanMsgItem, brs) == 104);
static_assert(offsetof(ZkSCanMsgItem, owner) >= 108);
static_assert(sizeof(void *) != 4 || sizeof(ZkSCanMsgItem) == 112);

constexpr uint32_t ZKCAN_ITEM_SIZE = sizeof(ZkSCanMsgItem);
constexpr uint32_t ZKCAN_ITEM_SIZE_SHORT = 48;

enum : int32_t { ZKCAN_UPDATE_FRAME = 2 };

struct ZkSCanMsgUpdate {
    int32_t kind;  // 2 = frame; any other kind is ignored
    ZkSCanMsgItem item;
};

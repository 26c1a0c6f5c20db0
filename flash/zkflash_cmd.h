// Flash requests and the background state machine: real-time tasks never
// wait for the flash. A request (read, write or erase of 128 bytes / one
// block) goes into one of three priority FIFOs with a result slot that the
// requester polls later; the background loop runs one step of an eight-state
// machine per pass, and a running erase is suspended for reads and writes of
// other blocks. Also the exit road that finishes pending recorder pages at
// power-down and host reset.
#pragma once

#include <cstdint>

#include "flash/zkflash_flrec.h"
#include "host/zkfifo.h"

enum : uint16_t {
    ZKFLASH_CMD_READ = 1,
    ZKFLASH_CMD_WRITE = 2,
    ZKFLASH_CMD_ERASE = 3,
    ZKFLASH_RESULT_PENDING = 0,
    ZKFLASH_RESULT_DONE = 1,
    ZKFLASH_RESULT_FAILED = 2,
};

// Request entry as it lies in a FIFO (native byte order, RAM only).
struct zkflash_request {
    uint16_t command;
    uint16_t unused;
    uint32_t address;  // flash address
    uint32_t data;     // board address of the 128-byte buffer
    uint32_t index;    // result index
};
static_assert(sizeof(zkflash_request) == 16);

struct zkflash_queue_handle {
    uint16_t setup;               // 0: page buffers still to be allocated
    uint16_t *write_load;
    uint16_t *page_count;
    uint32_t **page_buffers;
    uint32_t **result_index;
};

extern "C" {
extern zkfifo *Prio1CmdQueue, *Prio2CmdQueue, *Prio3CmdQueue;
extern uint16_t *ResultQueue[3];
extern uint32_t ZKFlashCmdIndexCntr[3];
extern uint32_t ZKFlashCmdResultMax;
extern uint16_t ZKFlashGlobalInit;
extern uint16_t ZKFlashCommandRequest;
extern uint16_t ZKFlashAlmostFull;
extern zkflash_queue_handle ZKFlashQueueHandle[15];
extern uint16_t ZKFlashQueueHandleNum;
extern zkflash_flrec_state *ZKFlashStateHandlePtr[15];
extern uint16_t ZKFlashStateHandleNum;
extern uint16_t ZKFlashState;
extern uint16_t ZKFlashCommand;
extern uint32_t ZKFlashOpAddress, ZKFlashDataPtr, ZKFlashIndex;
extern uint16_t ZKFlashQueueNum;
extern uint32_t ZKFlashOpEraseAddr, ZKFlashEraseIndex;
extern uint16_t ZKFlashEraseQueueNum;
extern uint16_t ZKFlashWriteDataFlag, ZKFlashEraseBufferFlag, ZKFlashEraseSuspendFlag, ZKFlashEraseResumeFlag;
}

void zkflash_command_init();
// 0 queued; 9 queue full (the result index becomes 0xFFFFFFFF). The caller
// holds the interrupt lock; `data` must lie in board memory and stay
// untouched until the result arrives. A write of priority 1 or 2 that
// failed holds the requests behind it in its queue until its failure is
// collected: a write of the same page asked for then goes ahead of them.
uint16_t zkflash_command_request(uint16_t command, uint16_t priority, uint32_t address, void *data,
                                 uint32_t *result_index);
// The slot's value (0 pending, 1 done, 2 failed), then the slot is reset. A
// refused request (index 0xFFFFFFFF) or an index outside the slots is failed.
int16_t zkflash_command_executed(uint16_t priority, int32_t result_index);
int16_t zkflash_command_get();
int16_t zkflash_background_service();
// A request queued, parked or in work: what the supply's hold-up after a
// power failure waits for.
bool zkflash_busy();
// True when no flash is in use, or once the exit road has queued every
// recorder's open page (the power-down may not cut the supply before that).
bool zkflash_pages_queued();
[[noreturn]] void zkflash_exit();
// zkflash_exit's road for a caller that ends the program itself (the end
// of the image outside the power-down interrupt): begin once, then one
// step per pass, each a step of the machine; true once every recorder's
// open page is queued and written and the machine is idle.
void zkflash_exit_begin();
bool zkflash_exit_step();

// For direct access to the devices from the background (the NV data sets):
// the machine finishes what it has in work and the queued erase sequences,
// and fetches no page write or read until zkflash_drain_end. Runs the
// machine, board time moving on, until it is idle: false (and no hold)
// when it is not within `timeout` seconds of board time (a device that
// never gets ready). While held, a power-down interrupt only sets
// ZKFlashGlobalExitFlag, as during a machine step.
bool zkflash_drain(double timeout);
void zkflash_drain_end();

// Called once per pass of zkflash_exit's endless loop (the image idles
// there until the supply goes; tests end the loop by throwing). Null: the
// processor idles.
using zkflash_exit_pass_fn = void (*)();
void zkflash_exit_pass_set(zkflash_exit_pass_fn fn);

// Told the state of every step the machine runs (tests follow the road a
// request takes through the states). Null: nobody listens.
using zkflash_step_hook_fn = void (*)(uint16_t state);
void zkflash_step_hook_set(zkflash_step_hook_fn fn);

// Back to the state at load (a fresh board).
void zkflash_command_forget();

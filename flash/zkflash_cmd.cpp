#include "flash/zkflash_cmd.h"

#include <cstdlib>
#include <cstring>

#include "flash/flash7310.h"
#include "flash/zkflash.h"
#include "frame/board_init.h"
#include "frame/heap.h"
#include "frame/intlock.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "platform/exit.h"
#include "platform/memory.h"

extern "C" {
zkfifo *Prio1CmdQueue = nullptr, *Prio2CmdQueue = nullptr, *Prio3CmdQueue = nullptr;
uint16_t *ResultQueue[3] = {};
uint32_t ZKFlashCmdIndexCntr[3] = {};
uint32_t ZKFlashCmdResultMax = 0;
uint16_t ZKFlashGlobalInit = 0;
uint16_t ZKFlashCommandRequest = 0;
uint16_t ZKFlashAlmostFull = 0;
zkflash_queue_handle ZKFlashQueueHandle[15] = {};
uint16_t ZKFlashQueueHandleNum = 0;
zkflash_flrec_state *ZKFlashStateHandlePtr[15] = {};
uint16_t ZKFlashStateHandleNum = 0;
uint16_t ZKFlashState = 1;
uint16_t ZKFlashCommand = 0;
uint32_t ZKFlashOpAddress = 0, ZKFlashDataPtr = 0, ZKFlashIndex = 0;
uint16_t ZKFlashQueueNum = 0;
uint32_t ZKFlashOpEraseAddr = 0, ZKFlashEraseIndex = 0;
uint16_t ZKFlashEraseQueueNum = 0;
uint16_t ZKFlashWriteDataFlag = 0, ZKFlashEraseBufferFlag = 0, ZKFlashEraseSuspendFlag = 0,
         ZKFlashEraseResumeFlag = 0;
volatile uint16_t ZKFlashGlobalExitFlag = 0;
volatile uint16_t ZKFlashStateMachineSafe = 0;
}

namespace {

constexpr uint16_t DEBUG_FLASH = 0x0002;
constexpr unsigned WRITE_START_RETRIES = 8;  // passes a write may wait for a device buffer
constexpr unsigned MAX_STEPS_PER_PASS = 16;  // "now" transitions in one pass
constexpr uint16_t PAGE_HALFWORDS = 64;

bool init_done = false;
unsigned write_start_failures = 0;
// Set while a direct user of the devices (the NV data sets) waits for the
// machine: what is in work finishes, and so do the queued erase sequences
// (a ring block erased and its header not yet back looks free, and a cut
// would leave it beside the direct user's own unfinished block); page
// writes and reads wait.
bool draining = false;
// An erase fetched while another erase is in progress waits here, at the
// head of priority 3, until that erase has ended.
zkflash_request parked{};
bool parked_valid = false;
// A page write that failed holds the requests queued behind it in its queue
// (priority 1 or 2: a recorder's later pages): programmed before the failed
// page is written again, a cut in between would leave them behind a page
// that lost its records (a run's start-up record among them). The page
// requested again goes first; a requester that collects the failure and
// asks for nothing more lets the queue go on.
struct write_hold {
    bool on = false;
    bool collected = false;
    uint32_t address = 0, index = 0;
    bool again_valid = false;
    zkflash_request again{};
};
write_hold hold[2];
// The page whose failure the background loop last had its recorder
// collect: its rewrite failing too (a supply already gone) is left to the
// recorder's next write, or the loop would write it again on every pass.
uint32_t collected_at = 0xFFFFFFFFu;
zkflash_exit_pass_fn exit_pass = nullptr;
zkflash_step_hook_fn step_hook = nullptr;

zkfifo *queue_of(unsigned q)
{
    return q == 0 ? Prio1CmdQueue : (q == 1 ? Prio2CmdQueue : Prio3CmdQueue);
}

void info(int number, const char *text)
{
    if (zk7310_debug & DEBUG_FLASH)
        msg_info_set(MSG_SM_HBLIB, number, text);
}

void result_set(unsigned q, uint32_t index, uint16_t value)
{
    if (q < 3 && ResultQueue[q] && index < ZKFlashCmdResultMax)
        ResultQueue[q][index] = value;
}

void current_result(uint16_t v) { result_set(ZKFlashQueueNum, ZKFlashIndex, v); }

// The end of a write, before the next request is fetched.
void write_result(uint16_t v)
{
    current_result(v);
    if (v == ZKFLASH_RESULT_FAILED && ZKFlashQueueNum < 2)
        hold[ZKFlashQueueNum] = {true, false, ZKFlashOpAddress, ZKFlashIndex};
}

// Completed programs and erases: the devices' error bits decide whether the
// request is done or failed; the error bits are then cleared.
uint16_t completion(uint32_t address)
{
    uint32_t any = 0;
    flash7310_status_read(address, &any, 1);
    if (any & (FLASH7310_SR_FAILED | FLASH7310_SR_LOCKED)) {
        flash7310_status_clear(address);
        return ZKFLASH_RESULT_FAILED;
    }
    return ZKFLASH_RESULT_DONE;
}

void erase_finished()
{
    result_set(ZKFlashEraseQueueNum, ZKFlashEraseIndex, completion(ZKFlashOpEraseAddr));
    flash7310_reset();
    ZKFlashEraseBufferFlag = 0;
}

bool read_entry(unsigned q, zkflash_request &e)
{
    zkfifo *f = queue_of(q);
    if (!f || zkfifo_in_count_get(f) < sizeof e)
        return false;
    return zkfifo_read(f, sizeof e, &e) == sizeof e;
}

// A request of priority 1 or 2, unless the queue waits for a failed page
// to be requested again.
bool take(unsigned q, zkflash_request &e)
{
    write_hold &h = hold[q];
    if (h.on) {
        if (h.again_valid) {
            e = h.again;
            h = {};
            return true;
        }
        if (!h.collected)
            return false;
        h = {};
    }
    return read_entry(q, e);
}

bool take_prio3(zkflash_request &e)
{
    if (parked_valid) {
        if (ZKFlashEraseBufferFlag)
            return false;
        e = parked;
        parked_valid = false;
        return true;
    }
    if (!read_entry(2, e))
        return false;
    if (e.command == ZKFLASH_CMD_ERASE && ZKFlashEraseBufferFlag) {
        parked = e;
        parked_valid = true;
        return false;
    }
    return true;
}

uint32_t block_of(uint32_t a) { return a & FLASH7310_BLOCK_MASK; }

// Request buffers hold 128 bytes as the board lays them out (big-endian
// words); the chip takes and gives halfwords.
uint8_t *request_buffer(unsigned access)
{
    return static_cast<uint8_t *>(board::ptr(ZKFlashDataPtr, ZKFLASH_PAGE_BYTES, access));
}

void read_step()
{
    uint8_t *buf = request_buffer(board::WRITE);
    if (!buf) {
        current_result(ZKFLASH_RESULT_FAILED);
        return;
    }
    uint16_t hw[PAGE_HALFWORDS];
    flash7310_block_read16(ZKFlashOpAddress, PAGE_HALFWORDS, hw);
    for (unsigned i = 0; i < PAGE_HALFWORDS; i++)
        store_be16(buf + 2 * i, hw[i]);
    current_result(ZKFLASH_RESULT_DONE);
}

// A page goes in two programs: the lanes of the values and the tag first,
// then, once they read back as written, the lane of the low time bits. A
// record whose last lane reads as programmed thus has every lane written
// (a lane whose program failed, or that a cut never reached, leaves the
// last lane erased, which the PC tool counts as lost, never as a value).
constexpr unsigned FIRST_LANES = 0x7u, LAST_LANE = 0x8u;

// A program the devices report done may still not hold the data: a stray
// 0 bit in the page (a disturbed cell, an erase that failed short of it)
// is ANDed into a record, a cell that does not program leaves a 1. A write
// whose programmed lanes do not read back as written is failed; its user
// handles it as any failed one (the recorder writes the page as zeros,
// counted lost). Before the first program only the last lane is read: its
// cells must take its data, as a record whose last lane reads programmed is
// shown. A stray bit in the first lanes then fails the write with the last
// lane erased, its records read as cut. Each lane is thus read once after
// its program, and the last lane once before.
// A failed page written again (zeros but its control records) clears what
// it can: another try cannot help a cell that does not program (nor a
// supply already gone), so it ends done once programmed, but over first
// lanes that do not hold the last lane stays as it was.
bool lanes_hold(const uint16_t *data, unsigned lanes, bool programmed)
{
    uint16_t hw[PAGE_HALFWORDS];
    flash7310_aligned_block_read16(ZKFlashOpAddress, hw, lanes);
    for (unsigned i = 0; i < PAGE_HALFWORDS; i++)
        if ((lanes >> (i % 4)) & 1u && (programmed ? hw[i] != data[i] : (hw[i] & data[i]) != data[i]))
            return false;
    return true;
}

// The request's page in the chip's halfwords; false when its buffer is no
// board memory.
bool request_page(uint16_t *hw)
{
    const uint8_t *buf = request_buffer(board::READ);
    if (!buf)
        return false;
    for (unsigned i = 0; i < PAGE_HALFWORDS; i++)
        hw[i] = load_be16(buf + 2 * i);
    return true;
}

// The write of states 3 and 7: true once the write has ended (done or
// failed) and the next request may be fetched. ZKFlashWriteDataFlag: 0 no
// program started, 1 the first one runs, 2 the last lane's, 3 the last
// lane's to start.
bool write_step()
{
    uint16_t hw[PAGE_HALFWORDS];
    const bool got = request_page(hw);
    if (ZKFlashWriteDataFlag != 1 && ZKFlashWriteDataFlag != 2) {
        if (!got) {
            ZKFlashWriteDataFlag = 0;
            write_result(ZKFLASH_RESULT_FAILED);
            return true;
        }
        const bool last = ZKFlashWriteDataFlag == 3;
        const uint8_t rc = !last && !lanes_hold(hw, LAST_LANE, false)
                               ? uint8_t(FLASH7310_VERIFY)
                               : flash7310_aligned_block_write16(ZKFlashOpAddress, hw, last ? LAST_LANE : FIRST_LANES);
        if (rc == 0) {
            ZKFlashWriteDataFlag = last ? 2 : 1;
            write_start_failures = 0;
            return false;
        }
        // No buffer this time, or a last lane that reads as not
        // programmable (a device not ready reads as status): tried again
        // next pass, silently; a device that keeps refusing fails the
        // request, which is then dropped.
        flash7310_reset();
        if (++write_start_failures < WRITE_START_RETRIES)
            return false;
        write_start_failures = 0;
        ZKFlashWriteDataFlag = 0;
        write_result(ZKFLASH_RESULT_FAILED);
        return true;
    }
    uint32_t all = 0;
    flash7310_status_read(ZKFlashOpAddress, &all, 0);
    if (!(all & FLASH7310_SR_READY))
        return false;
    uint16_t r = completion(ZKFlashOpAddress);
    flash7310_reset();
    const bool last = ZKFlashWriteDataFlag == 2;
    const bool held = r == ZKFLASH_RESULT_DONE && got && lanes_hold(hw, last ? LAST_LANE : FIRST_LANES, true);
    if (r == ZKFLASH_RESULT_DONE && !held && !(got && zkflash_page_written_again(hw)))
        r = ZKFLASH_RESULT_FAILED;
    if (!last && held) {
        ZKFlashWriteDataFlag = 3;
        return write_step();  // the last lane's program
    }
    ZKFlashWriteDataFlag = 0;
    write_result(r);
    return true;
}

void resume_update(uint32_t state)
{
    if (state == FLASH7310_ERASE_RUNNING) {
        ZKFlashEraseResumeFlag = 0;
    } else if (state == FLASH7310_ERASE_FINISHED) {
        ZKFlashEraseResumeFlag = 0;
        erase_finished();
    }
}

void fetch() { ZKFlashCommand = uint16_t(zkflash_command_get()); }

// One step of the current state; true when the next state runs now.
bool step()
{
    if (step_hook)
        step_hook(ZKFlashState);
    switch (ZKFlashState) {
    case 1:
        fetch();
        if (ZKFlashCommand == 0)
            return false;
        ZKFlashState = uint16_t(ZKFlashCommand + 1);
        return true;

    case 2:
        read_step();
        fetch();
        switch (ZKFlashCommand) {
        case 0: ZKFlashState = 1; return false;
        case 1: return false;
        default: ZKFlashState = uint16_t(ZKFlashCommand + 1); return true;
        }

    case 3:
        if (!write_step())
            return false;
        fetch();
        if (ZKFlashCommand == 0) {
            ZKFlashState = 1;
            return false;
        }
        ZKFlashState = uint16_t(ZKFlashCommand + 1);
        return true;

    case 4: {
        if (ZKFlashEraseBufferFlag == 0) {
            ZKFlashOpEraseAddr = ZKFlashOpAddress;
            ZKFlashEraseIndex = ZKFlashIndex;
            ZKFlashEraseQueueNum = ZKFlashQueueNum;
            flash7310_single_block_clear(ZKFlashOpEraseAddr);
            // The header image in the buffer is what the following write puts back.
            if (void *buf = board::ptr(ZKFlashDataPtr, ZKFLASH_HEADER_SIZE, board::WRITE))
                store_be32(static_cast<uint8_t *>(buf) + 4 * ZKFLASH_W_MARK, ZKFLASH_VALID);
            ZKFlashEraseBufferFlag = 1;
            return false;
        }
        uint32_t all = 0;
        flash7310_status_read(ZKFlashOpEraseAddr, &all, 0);
        if (all & FLASH7310_SR_READY)
            erase_finished();
        const bool finished = ZKFlashEraseBufferFlag == 0;
        fetch();
        switch (ZKFlashCommand) {
        case 0:
            if (finished)
                ZKFlashState = 1;
            return false;
        case 1:
        case 2:
            ZKFlashState = finished ? uint16_t(ZKFlashCommand + 1) : 5;
            return true;
        default:
            return finished;  // the next erase starts now
        }
    }

    case 5: {
        uint32_t all = 0, any = 0;
        flash7310_status_read(ZKFlashOpEraseAddr, &all, 0);
        if (!(all & FLASH7310_SR_READY)) {
            if (block_of(ZKFlashOpAddress) == block_of(ZKFlashOpEraseAddr)) {
                if (!ZKFlashAlmostFull)
                    info(178, "zkflash_state4: an overrun occurs: erase and write block has the same base address.");
                ZKFlashAlmostFull = 1;
                return false;
            }
            flash7310_single_block_clear_suspend(ZKFlashOpEraseAddr);
            const auto suspended = [&all] {
                flash7310_status_read(ZKFlashOpEraseAddr, &all, 0);
                return (all & FLASH7310_SR_READY) != 0;
            };
            if (!board::poll_until(flash7310_max_write_buffer_timeout, suspended, board::cpu_poll)) {
                result_set(ZKFlashEraseQueueNum, ZKFlashEraseIndex, ZKFLASH_RESULT_FAILED);
                info(176, "zkflash_state5: during read of flash status a timeout occurs!");
                return false;
            }
        }
        flash7310_status_read(ZKFlashOpEraseAddr, &any, 1);
        if (any & FLASH7310_SR_SUSPENDED)
            ZKFlashEraseSuspendFlag = 1;
        if ((any & 0xC0u) == 0x80u) {
            ZKFlashEraseSuspendFlag = 0;
            erase_finished();
        }
        if (ZKFlashCommand == ZKFLASH_CMD_READ) {
            ZKFlashState = ZKFlashEraseBufferFlag ? 6 : 2;
            return true;
        }
        if (ZKFlashCommand == ZKFLASH_CMD_WRITE) {
            ZKFlashState = ZKFlashEraseBufferFlag ? 7 : 3;
            return true;
        }
        return false;
    }

    case 6:
        read_step();
        fetch();
        switch (ZKFlashCommand) {
        case 0: ZKFlashState = 8; return true;
        case 2: ZKFlashState = 7; return true;
        default: return false;
        }

    case 7:
        if (!write_step())
            return false;
        fetch();
        switch (ZKFlashCommand) {
        case 0: ZKFlashState = 8; return true;
        case 1: ZKFlashState = 6; return true;
        case 2:
            if (block_of(ZKFlashOpAddress) == block_of(ZKFlashOpEraseAddr)) {
                if (!ZKFlashAlmostFull)
                    info(179, "zkflash_state7: an overrun occurs: erase and write block has the same base address.");
                ZKFlashAlmostFull = 1;
            }
            ZKFlashState = ZKFlashAlmostFull ? 8 : 7;
            return true;
        default:
            return false;
        }

    case 8: {
        if (ZKFlashEraseSuspendFlag) {
            flash7310_single_block_clear_resume(ZKFlashOpEraseAddr);
            ZKFlashEraseSuspendFlag = 0;
            ZKFlashEraseResumeFlag = 1;
        }
        uint32_t st = 0;
        flash7310_block_clear_resume_status_read(ZKFlashOpEraseAddr, &st);
        resume_update(st);
        if (!ZKFlashAlmostFull)
            fetch();
        if (ZKFlashCommand == 0) {
            if (!ZKFlashEraseResumeFlag)
                ZKFlashState = ZKFlashEraseBufferFlag ? 4 : 1;
            return false;
        }
        if (ZKFlashEraseResumeFlag) {
            const auto resumed = [&st] {
                flash7310_block_clear_resume_status_read(ZKFlashOpEraseAddr, &st);
                resume_update(st);
                return !ZKFlashEraseResumeFlag;
            };
            if (!board::poll_until(flash7310_max_write_buffer_timeout, resumed, board::cpu_poll) &&
                st == FLASH7310_ERASE_SUSPENDED) {
                result_set(ZKFlashEraseQueueNum, ZKFlashEraseIndex, ZKFLASH_RESULT_FAILED);
                info(177, "zkflash_state7: during read of flash status a timeout occurs!");
                return false;
            }
        }
        if (ZKFlashCommand == ZKFLASH_CMD_READ)
            ZKFlashState = ZKFlashEraseBufferFlag ? 5 : 2;
        else if (ZKFlashCommand == ZKFLASH_CMD_WRITE)
            ZKFlashState = ZKFlashEraseBufferFlag ? 5 : 3;
        return false;
    }

    default:
        ZKFlashState = 1;
        return false;
    }
}

void set_safe(uint16_t v)
{
    zk_int_guard lock;
    ZKFlashStateMachineSafe = v;
}

}  // namespace

void zkflash_command_init()
{
    if (init_done)
        return;
    init_done = true;
    uint32_t total = 0;
    for (unsigned c = 0; c < ZKFlashQueueHandleNum; c++) {
        zkflash_queue_handle &q = ZKFlashQueueHandle[c];
        uint32_t n = ((5u * *q.write_load) >> 5) + 1;
        if (n < 3)
            n = 3;
        if (q.setup == 0) {
            // Each buffer's flash address follows the buffers (a failed page is written again there).
            *q.page_buffers = static_cast<uint32_t *>(board_malloc(n * (ZKFLASH_PAGE_BYTES + 4)));
            *q.result_index = static_cast<uint32_t *>(board_malloc(n * 4));
            if (!*q.page_buffers || !*q.result_index) {
                msg_error_set(MSG_SM_HBLIB, 170, "zkflash_command_init: Error during memory allocation.");
                board::board_exit(1);
            }
            std::memset(*q.page_buffers, 0xFF, n * ZKFLASH_PAGE_BYTES);
            *q.page_count = uint16_t(n);
        }
        total += n;
    }
    uint32_t e = 32;
    while (e <= total)
        e <<= 1;
    Prio1CmdQueue = zkfifo_init(16 * e, 0);
    Prio2CmdQueue = zkfifo_init(16 * e, 0);
    Prio3CmdQueue = zkfifo_init(16 * e, 0);
    ZKFlashCmdResultMax = 2 * e;
    for (uint16_t *&r : ResultQueue)
        r = static_cast<uint16_t *>(board_calloc(ZKFlashCmdResultMax, sizeof(uint16_t)));
    if (!Prio1CmdQueue || !Prio2CmdQueue || !Prio3CmdQueue || !ResultQueue[0] || !ResultQueue[1] ||
        !ResultQueue[2]) {
        msg_error_set(MSG_SM_HBLIB, 170, "zkflash_command_init: Error during memory allocation.");
        board::board_exit(1);
    }
    ZKFlashGlobalInit = 1;
}

uint16_t zkflash_command_request(uint16_t command, uint16_t priority, uint32_t address, void *data,
                                 uint32_t *result_index)
{
    if (priority < 1 || priority > 3 || command < ZKFLASH_CMD_READ || command > ZKFLASH_CMD_ERASE ||
        ZKFlashGlobalInit != 1) {
        *result_index = 0xFFFFFFFFu;
        return ZKFLASH_ERR_QUEUE_FULL;
    }
    const unsigned q = priority - 1u;
    zkfifo *f = queue_of(q);
    // The failed page again: ahead of the requests that wait for it.
    write_hold *h = q < 2 ? &hold[q] : nullptr;
    const bool ahead = h && h->on && command == ZKFLASH_CMD_WRITE && address == h->address && !h->again_valid;
    if (!ahead && f->size - 1 - zkfifo_in_count_get(f) < sizeof(zkflash_request)) {
        f->status = 0;
        *result_index = 0xFFFFFFFFu;
        return ZKFLASH_ERR_QUEUE_FULL;
    }
    const uint32_t index = ZKFlashCmdIndexCntr[q];
    *result_index = index;
    if (++ZKFlashCmdIndexCntr[q] >= ZKFlashCmdResultMax)
        ZKFlashCmdIndexCntr[q] = 0;
    const zkflash_request e{command, 0, address, board::addr(data), index};
    if (ahead) {
        h->again = e;
        h->again_valid = true;
    } else {
        zkfifo_write(f, sizeof e, &e);
    }
    ZKFlashCommandRequest = 1;
    return 0;
}

int16_t zkflash_command_executed(uint16_t priority, int32_t result_index)
{
    if (priority < 1 || priority > 3 || result_index < 0 || !ResultQueue[priority - 1] ||
        uint32_t(result_index) >= ZKFlashCmdResultMax)
        return ZKFLASH_RESULT_FAILED;
    uint16_t &slot = ResultQueue[priority - 1][result_index];
    const int16_t v = int16_t(slot);
    slot = ZKFLASH_RESULT_PENDING;
    if (priority < 3 && v == ZKFLASH_RESULT_FAILED) {
        write_hold &h = hold[priority - 1];
        if (h.on && h.index == uint32_t(result_index)) {
            // Seen by its requester: what it asks for next decides.
            h.collected = true;
            ZKFlashCommandRequest = 1;
        }
    }
    return v;
}

int16_t zkflash_command_get()
{
    zkflash_request e{};
    unsigned q = 0;
    bool got = false;
    if (!ZKFlashAlmostFull) {
        if (!draining && take(0, e)) {
            got = true;
        } else if (!draining && take(1, e)) {
            got = true;
            q = 1;
        } else if (ZKFlashState < 4 && take_prio3(e)) {
            got = true;
            q = 2;
        }
    } else if (take_prio3(e)) {
        got = true;
        q = 2;
    } else {
        ZKFlashAlmostFull = 0;
        return 0;
    }
    if (!got) {
        if (ZKFlashState < 4 && !draining)
            ZKFlashCommandRequest = 0;
        return 0;
    }
    ZKFlashOpAddress = e.address;
    ZKFlashDataPtr = e.data;
    ZKFlashIndex = e.index;
    ZKFlashQueueNum = uint16_t(q);
    return int16_t(e.command);
}

int16_t zkflash_background_service()
{
    if (ZKFlashGlobalInit != 1)
        return int16_t(ZKFlashState);
    set_safe(1);
    if (ZKFlashState != 1 || ZKFlashCommandRequest || parked_valid) {
        for (unsigned i = 0; i < MAX_STEPS_PER_PASS && step(); i++) {
        }
    }
    // A recorder collects its results when it records: one that records
    // nothing for a while would leave the pages behind a failed write in
    // RAM, where a cut loses them.
    const write_hold &h = hold[1];
    if (h.on && !h.collected && !h.again_valid && h.address != collected_at) {
        collected_at = h.address;
        for (unsigned i = 0; i < ZKFlashStateHandleNum; i++)
            if (ZKFlashStateHandlePtr[i])
                zkflash_flight_rec_collect(ZKFlashStateHandlePtr[i]);
    }
    set_safe(0);
    return int16_t(ZKFlashState);
}

namespace {
// Set once the exit road has queued every recorder's open page: until then
// an idle flash does not mean that nothing is left to write.
bool exit_flushed = false;
}  // namespace

bool zkflash_busy()
{
    return ZKFlashGlobalInit == 1 && (ZKFlashState != 1 || ZKFlashCommandRequest || parked_valid);
}

bool zkflash_pages_queued() { return ZKFlashGlobalInit != 1 || exit_flushed; }

bool zkflash_drain(double timeout)
{
    draining = true;
    ZKFlashCommandRequest = 1;
    // Each pass lets board time and the devices move on: an erase ends in
    // its own time, not after a number of passes.
    const auto erases_queued = [] {
        return parked_valid || (Prio3CmdQueue && zkfifo_in_count_get(Prio3CmdQueue) >= sizeof(zkflash_request));
    };
    const bool idle = board::poll_until(timeout, [&erases_queued] {
        // A power-down that came during a step: the exit road goes first
        // (the supply holds for the recorders' pages, not for this access).
        if (ZKFlashGlobalExitFlag == 1)
            zkflash_exit();
        return zkflash_background_service() == 1 && !erases_queued() && ZKFlashGlobalExitFlag != 1;
    });
    if (!idle) {
        zkflash_drain_end();
        return false;
    }
    // The caller now drives the devices past the machine: a power-down
    // meanwhile only asks for the exit, which the background loop takes
    // once the access is over (the exit road would write into a device in
    // the middle of the caller's erase or program).
    set_safe(1);
    return true;
}

void zkflash_drain_end()
{
    set_safe(0);
    draining = false;
    ZKFlashCommandRequest = 1;  // the requests that waited
}

namespace {
// The recorders whose open page the exit road has queued.
bool exit_queued[ZKFLASH_MAX_HANDLES] = {};

// The open pages are queued as soon as they may be written; the pass right
// after the step that collected an erase queues the page that waited for
// it, so the flash is never idle in between.
void exit_flush()
{
    bool all = true;
    for (unsigned i = 0; i < ZKFlashStateHandleNum; i++) {
        if (!exit_queued[i])
            exit_queued[i] = !ZKFlashStateHandlePtr[i] || zkflash_flight_rec_flush(ZKFlashStateHandlePtr[i]);
        all = all && exit_queued[i];
    }
    exit_flushed = all;
}
}  // namespace

void zkflash_exit_begin()
{
    // The pages the supply's hold-up is for go whatever waited for the machine.
    draining = false;
    exit_flush();
}

bool zkflash_exit_step()
{
    zkflash_background_service();
    exit_flush();
    return zkflash_pages_queued() && !zkflash_busy();
}

void zkflash_exit()
{
    zkflash_exit_begin();
    for (;;) {
        zkflash_exit_step();
        if (exit_pass)
            exit_pass();
        else
            board::cpu_idle(board::time_rate() / 1000);
    }
}

void zkflash_exit_pass_set(zkflash_exit_pass_fn fn) { exit_pass = fn; }
void zkflash_step_hook_set(zkflash_step_hook_fn fn) { step_hook = fn; }

void zkflash_command_forget()
{
    // The queues and slots lie in the board heap, which a fresh board
    // forgets with its memory.
    Prio1CmdQueue = Prio2CmdQueue = Prio3CmdQueue = nullptr;
    for (uint16_t *&r : ResultQueue)
        r = nullptr;
    std::memset(ZKFlashCmdIndexCntr, 0, sizeof ZKFlashCmdIndexCntr);
    ZKFlashCmdResultMax = 0;
    ZKFlashGlobalInit = ZKFlashCommandRequest = ZKFlashAlmostFull = 0;
    std::memset(ZKFlashQueueHandle, 0, sizeof ZKFlashQueueHandle);
    ZKFlashQueueHandleNum = 0;
    std::memset(ZKFlashStateHandlePtr, 0, sizeof ZKFlashStateHandlePtr);
    ZKFlashStateHandleNum = 0;
    ZKFlashState = 1;
    ZKFlashCommand = 0;
    ZKFlashOpAddress = ZKFlashDataPtr = ZKFlashIndex = 0;
    ZKFlashQueueNum = 0;
    ZKFlashOpEraseAddr = ZKFlashEraseIndex = 0;
    ZKFlashEraseQueueNum = 0;
    ZKFlashWriteDataFlag = ZKFlashEraseBufferFlag = ZKFlashEraseSuspendFlag = ZKFlashEraseResumeFlag = 0;
    ZKFlashGlobalExitFlag = 0;
    ZKFlashStateMachineSafe = 0;
    init_done = false;
    write_start_failures = 0;
    draining = false;
    parked_valid = false;
    hold[0] = hold[1] = {};
    collected_at = 0xFFFFFFFFu;
    exit_flushed = false;
    std::memset(exit_queued, 0, sizeof exit_queued);
    exit_pass = nullptr;
    step_hook = nullptr;
}

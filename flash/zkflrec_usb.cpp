/*
 * Stamps variable values with the time since initialization and queues them as 8-byte elements in
 * a FIFO that the host side reads. Initialization must come first: it clears the name table, sets
 * up the FIFO and hands the host an administration block with both addresses. After that,
 * variables get their indices and writes queue elements, both through the shared state u. Two
 * background functions need repeated calls: one steps the shutdown along through gZkFlRecUsb, the
 * other forwards messages arriving from the host interface.
 */
#include "flash/zkflrec_usb.h"

#include <cstring>

#include "flash/zk_fixedsize_fifo.h"
#include "flash/zkflrec.h"
#include "frame/cfg.h"
#include "frame/sysctl.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/ts.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "platform/exit.h"
#include "platform/hif_model.h"
#include "platform/io.h"
#include "platform/memory.h"

extern "C" {
// A nonzero value makes a further zkflrec_usb_initialize fail, even after the shutdown has
// finished; zkflrec_usb_forget sets it back to 0.
uint32_t gZkFlRecUsb = 0;
// Stays 1 through the shutdown, unlike the recording state, so messages are still fetched while
// and after the interface goes down.
uint32_t gUsbFlightRecorderActive = 0;
uint8_t ZkFlrecUsbAdmin[24] = {};
}

namespace {

constexpr uint32_t VCM_ID_USB_FLIGHT_RECORDER = 0x1210;
// An entry holds 4 bytes left at all ones, the type and index halfword, then the name: 6 + 121 + 1
// for the NUL fills the 128 bytes exactly.
constexpr uint32_t ENTRY = 128, NAME_MAX = 121;
constexpr double SHUTDOWN_TIMEOUT = 8.0;
constexpr unsigned MESSAGES_PER_STEP = 3;

struct usb_state {
    uint32_t variables = 0;
    // Writes refused for lack of room since the last overflow element; the next write that fits
    // reports the number and clears it.
    uint32_t refused = 0;
    zkflrec_tb init{};
    // The last announced time base, with lo being 0 or 0x80000000. It starts at zero, so the first
    // 2^31 ticks (about 172 s) need no time-base element.
    zkflrec_tb last{};
    void *fifo = nullptr;
    uint32_t graceful = 0;
    ts_timestamp shutdown_start{};
    bool msg_opened = false;
};
usb_state u;

// The address gets no check here, so k must stay below the 256 entries of the table; entry 2 lies
// at 0x03680100.
uint8_t *entry(uint32_t k) { return board::unchecked<uint8_t>(ZKFLREC_USB_TABLE + k * ENTRY); }

// The name of entry k as stored: big-endian halfwords up to the NUL.
void entry_name(uint32_t k, char out[NAME_MAX + 1])
{
    // Big-endian halfwords put the characters in memory in reading order, so single bytes can be
    // read back.
    const uint8_t *e = entry(k) + 6;
    unsigned i = 0;
    for (; i < NAME_MAX; i++) {
        out[i] = char(e[i]);
        if (!out[i])
            break;
    }
    out[i] = '\0';
}

// False means the FIFO did not take the element. zkflrec_usb_write ignores the result because it
// has checked the room for all its elements beforehand.
bool write_element(uint32_t w0, uint32_t w1)
{
    uint8_t el[8];
    store_be32(el, w0);
    store_be32(el + 4, w1);
    return zkflrec_usb_fifo_write(u.fifo, 1, el) == 1;
}

}  // namespace

// Fills whole words only and returns the address just past the last one: with 10 bytes it sets two
// words and returns destination + 8.
void *memset32(void *destination, uint32_t value, uint32_t bytes)
{
    auto *d = static_cast<uint32_t *>(destination);
    for (uint32_t i = 0; i < bytes / 4; i++)
        d[i] = value;
    return d + bytes / 4;
}

void zkflrec_usb_vcm_register()
{
    vcm_module_entry *e =
        vcm_module_register(VCM_ID_USB_FLIGHT_RECORDER, nullptr, "USB Flight Recorder", 1, 0, 0, 15, 0, 0, 0, 0);
    void *mem = vcm_cfg_malloc(sizeof ZkFlrecUsbAdmin);
    if (!e || !mem)
        return;  // the host does not find the recorder; recording itself goes on
    // The host gets a copy, so the administration words must be complete before this call; later
    // changes to ZkFlrecUsbAdmin do not reach it.
    std::memcpy(mem, ZkFlrecUsbAdmin, sizeof ZkFlrecUsbAdmin);
    vcm_memory_ptr_set(e, mem, sizeof ZkFlrecUsbAdmin);
}

uint16_t zkflrec_usb_initialize(uint16_t mode, uint16_t count)
{
    const zk7310_cfg *c = zk7310_cfg_section;
    // Version 1 needs revision 20 or higher: 1.19 ends the program, while 1.20 and any 2.x go on.
    if (c->__cfg_version < 1 || (c->__cfg_version == 1 && c->__cfg_revision < 20)) {
        msg_error_set(MSG_SM_HBLIB, 1000, "The hardware version does not support remote in");
        board::board_exit(1);
    }
    if (mode > 1)
        return ZKFLREC_USB_BAD_MODE;
    if (count == 0 || count > 256)
        return ZKFLREC_USB_BAD_COUNT;
    if (gZkFlRecUsb != 0)
        return ZKFLREC_USB_AGAIN;
    void *table = board::ptr(ZKFLREC_USB_TABLE, ZKFLREC_USB_TABLE_SIZE, board::WRITE);
    void *fifo = board::ptr(ZKFLREC_USB_FIFO, ZKFLREC_USB_FIFO_SIZE, board::WRITE);
    if (!table || !fifo) {
        msg_error_set(MSG_SM_HBLIB, 1000, "The hardware version does not support remote in");
        board::board_exit(1);
    }
    memset32(table, 0xFFFFFFFFu, ZKFLREC_USB_TABLE_SIZE);
    u = usb_state{};
    u.fifo = zkflrec_usb_fifo_init(ZKFLREC_USB_FIFO_SIZE, fifo);
    u.init = zkflrec_now();
    uint32_t stamp[2];
    zkflrec_read_rtc(stamp);
    // The clock stamp arrives with the block-start tag, which is replaced by the start-up tag.
    // Read right after u.init, it gives the clock time from which the element times count.
    stamp[1] = (stamp[1] & 0xFFFFFFu) | uint32_t(ZKFLREC_TAG_STARTUP) << 24;
    store_be32(ZkFlrecUsbAdmin + 0, mode);
    // The count is just passed on to the host; zkflrec_usb_add_variable accepts up to 250
    // variables whatever it says.
    store_be32(ZkFlrecUsbAdmin + 4, count);
    store_be32(ZkFlrecUsbAdmin + 8, ZKFLREC_USB_TABLE);
    store_be32(ZkFlrecUsbAdmin + 12, ZKFLREC_USB_FIFO);
    store_be32(ZkFlrecUsbAdmin + 16, stamp[0]);
    store_be32(ZkFlrecUsbAdmin + 20, stamp[1]);
    zkflrec_usb_vcm_register();
    if (zkflrec_check_hcn_version(4, 1) == 0) {
        zk7310_power_hold_on_usb();
        // Request and acknowledgement share this word, so it is cleared before a shutdown can be
        // asked for.
        zk7310_cfg_section->__cfg_usb_shutdown_request = 0;
        u.graceful = 1;
    } else {
        msg_info_set(MSG_SM_HBLIB, 123, "USB Flight Recorder: Outdated host interface firmware detected");
        msg_info_set(MSG_SM_HBLIB, 123, "USB Flight Recorder: Graceful USB shutdown via remote_in not supported.");
        u.graceful = 0;
    }
    gZkFlRecUsb = 1;
    gUsbFlightRecorderActive = 1;
    return ZKFLREC_USB_OK;
}

int zkflrec_check_hcn_version(uint8_t major, uint8_t minor)
{
    const uint32_t v = io_read32(board::HIF_VERSION_REG);
    const uint32_t ma = (v >> 16) & 0xFF, mi = (v >> 8) & 0xFF;
    // The minor number counts only when the major ones are equal: for a required 4.1, version 5.0
    // passes and 4.0 gives -1.
    return (ma > major || (ma == major && mi >= minor)) ? 0 : -1;
}

uint16_t zkflrec_usb_add_variable(const char *name, uint16_t type, uint16_t *index)
{
    if (gZkFlRecUsb == 0)
        return ZKFLREC_USB_TABLE_FULL;  // no table to add to
    if (u.variables >= ZKFLREC_USB_VARIABLES) {
        msg_info_set(MSG_SM_HBLIB, 495,
                     "USB Flight Recorder: The maximum number of flight recorder variables has been exceeded!");
        return ZKFLREC_USB_TABLE_FULL;
    }
    // The name is copied and cut, never changed where the caller keeps it.
    char cut[NAME_MAX + 1] = {};
    // Names are compared after cutting, so two that agree in their first 121 characters count as
    // the same variable. The second gets ZKFLREC_USB_EXISTS, and its *index is left unwritten.
    std::strncpy(cut, name ? name : "", NAME_MAX);
    char stored[NAME_MAX + 1];
    for (uint32_t k = 0; k < u.variables; k++) {
        entry_name(k, stored);
        if (std::strcmp(stored, cut) == 0)
            return ZKFLREC_USB_EXISTS;
    }
    const uint32_t k = u.variables;
    uint8_t *e = entry(k);
    // Indices start at 1, with the type in the high byte: the third variable with type 1 stores
    // 0x0103.
    store_be16(e + 4, uint16_t((k + 1) | (type & 0xFFu) << 8));
    const size_t len = std::strlen(cut);
    // Halfword stores: a pair of characters each, then the NUL (a whole
    // 0x0000 halfword after a name of even length).
    for (size_t i = 0; i <= len; i += 2)
        store_be16(e + 6 + i, uint16_t(uint8_t(cut[i]) << 8 | (i + 1 < len ? uint8_t(cut[i + 1]) : 0)));
    u.variables = k + 1;
    *index = uint16_t(k + 1);
    return ZKFLREC_USB_OK;
}

uint16_t zkflrec_usb_write(uint16_t index, const void *value)
{
    // Before initialization and once a shutdown has begun, values are dropped without an error, so
    // callers need not follow the state.
    if (gZkFlRecUsb != 1)
        return ZKFLREC_USB_OK;
    if (index == 0 || index > ZKFLREC_USB_VARIABLES) {
        // Index 0 would make a record with tag 0: no variable has it.
        msg_info_printf(MSG_SM_HBLIB, 496,
                        "USB Flight Recorder: The index = %d of the variable is invalid, has to be between 0 and %d!",
                        int(index), int(ZKFLREC_USB_VARIABLES));
        return ZKFLREC_USB_BAD_INDEX;
    }
    uint32_t v;
    std::memcpy(&v, value, 4);
    const zkflrec_tb t = zkflrec_elapsed(u.init);
    const bool due = zkflrec_timebase_due(t, u.last);
    // Room for everything this call writes, or nothing: a time-base element
    // that found no room would leave the host with wrong times from here on.
    const uint32_t need = 1 + (u.refused ? 1 : 0) + (due ? 1 : 0);
    if (zkflrec_usb_fifo_free(u.fifo) < need) {
        // u.last is still unchanged here, so a time base that was due stays due for the next
        // write.
        u.refused++;
        return ZKFLREC_USB_LOST;
    }
    // The base goes first because the elements after it carry only tick bits 7 to 30; the host
    // needs the base for the bits above. At hi 0 and lo 0x90000000 the base becomes 0x80000000 and
    // its second word 0xFE800000.
    if (due) {
        u.last = {t.hi, t.lo < 0x80000000u ? 0u : 0x80000000u};
        write_element(t.hi, 0xFE000000u | (u.last.lo >> 8));
    }
    if (u.refused) {
        write_element(u.refused, uint32_t(ZKFLREC_TAG_OVERFLOW) << 24 | zkflrec_time24(t.lo));
        u.refused = 0;
    }
    write_element(v, uint32_t(index & 0xFF) << 24 | zkflrec_time24(t.lo));
    return ZKFLREC_USB_OK;
}

uint16_t zkflrec_usb_write_int32(uint16_t index, int32_t value) { return zkflrec_usb_write(index, &value); }
uint16_t zkflrec_usb_write_float32(uint16_t index, float value) { return zkflrec_usb_write(index, &value); }

int zkflrec_usb_shutdown_initiate()
{
    msg_info_set(MSG_SM_GENERIC, 606, "USB Flight Recorder: Shutting down USB interface");
    zk7310_cfg_section->__cfg_usb_shutdown_request = board::HIF_USB_SHUTDOWN_REQUEST;
    // The timeout in zkflrec_usb_shutdown_finalize counts from this stamp, so it is taken before
    // the state changes to 2.
    ts_timestamp_read(&u.shutdown_start);
    gZkFlRecUsb = 2;
    return 0;
}

int zkflrec_usb_shutdown_finalize()
{
    ts_timestamp now;
    ts_timestamp_read(&now);
    // The time limit keeps a host interface that never acknowledges from holding the board powered
    // for good.
    if (zk7310_cfg_section->__cfg_usb_shutdown_request == board::HIF_USB_SHUTDOWN_ACK ||
        board::device_clock_span_passed(ts_timestamp_interval(&u.shutdown_start, &now), SHUTDOWN_TIMEOUT)) {
        zk7310_power_hold_off_usb();
        gZkFlRecUsb = 3;
        return 1;
    }
    return 0;
}

void zkflrec_usb_eject() { zk7310_cfg_section->__cfg_usb_eject_request = board::HIF_USB_EJECT_REQUEST; }

int zkflrec_usb_background()
{
    // Without the power hold taken at initialization there is nothing to release, so the remote-in
    // line is not looked at.
    if (!u.graceful)
        return 0;
    if (gZkFlRecUsb == 1 && zk7310_remote_in_read() == 0)
        zkflrec_usb_shutdown_initiate();
    else if (gZkFlRecUsb == 2)
        zkflrec_usb_shutdown_finalize();
    return 0;
}

int zk_usb_flrec_msg_background()
{
    if (!gUsbFlightRecorderActive)
        return 0;
    if (!u.msg_opened) {
        zk_usb_flrec_msg_init(0);
        u.msg_opened = true;
    }
    zk_usb_flrec_msg_element e;
    // The limit of three keeps one call short when many messages wait; the rest stay queued for
    // later calls.
    for (unsigned i = 0; i < MESSAGES_PER_STEP && zk_usb_flrec_msg_receive(&e) == 0; i++) {
        char text[ZK_USB_MSG_TEXT];
        std::memcpy(text, e.text, sizeof text);
        // The received text may fill its whole field, so the last byte is forced to NUL before it
        // is used as a string.
        text[sizeof text - 1] = '\0';
        if (load_be32(e.type) == 2)
            msg_warning_set(MSG_SM_HBLIB, int(load_be32(e.number)), text);
        else
            msg_info_set(MSG_SM_HBLIB, int(load_be32(e.number)), text);
    }
    return 0;
}

void zkflrec_usb_forget()
{
    // Clears msg_opened as well, so the message FIFO is opened anew after the next initialization.
    u = usb_state{};
    gZkFlRecUsb = 0;
    gUsbFlightRecorderActive = 0;
    std::memset(ZkFlrecUsbAdmin, 0, sizeof ZkFlrecUsbAdmin);
    pMsgFifo = nullptr;
}

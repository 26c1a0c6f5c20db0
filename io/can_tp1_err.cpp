// The CAN type-1 driver's one error handler: a code becomes a message of
// module 16 and the application ends.
#include <cstdio>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/intlock.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/can_tp1.h"
#include "platform/exit.h"

namespace {

// Every code but 0 that reaches can_tp1_error_handler ends the application, after a message built
// from the calling function's name, the module's type and number, and a text found by code in a
// table or written in the handler's switch. can_tp1_module_type and can_tp1_module_number supply
// the pair that fills the texts. The firmware check only returns a code that the handler knows,
// the version print only informs, and the slave error read hands back a number; none of these
// three ends the application itself.
constexpr size_t TEXT_BYTES = 528;

// One table row. The text is itself a printf format and must hold exactly two integer conversions,
// type first and number second, because the handler passes those two arguments for each row.
struct error_text {
    uint32_t code;
    // The number shown to the user, which may differ from the code: codes 7 and 106 are both
    // reported as 106.
    int number;
    const char *text;
};

// The too-low text is ours: it names the three lower limits.
constexpr error_text ERRORS[] = {
    {1, 101, "memory (CAN_Tp%d_M%d): Allocation error on master."},
    {101, 101, "memory (CAN_Tp%d_M%d): Allocation error on master."},
    {2, 102, "queue (CAN_Tp%d_M%d): Illegal communication queue."},
    {3, 103, "index (CAN_Tp%d_M%d): Illegal function index."},
    {4, 104, "queue (CAN_Tp%d_M%d): Master to slave overflow."},
    {7, 106, "slave (CAN_Tp%d_M%d): Not responding."},
    {106, 106, "slave (CAN_Tp%d_M%d): Not responding."},
    {8, 107, "slave (CAN_Tp%d_M%d): Memory allocation error."},
    {9, 108, "queue (CAN_Tp%d_M%d): Slave to master overflow."},
    {105, 105, "subint (CAN_Tp%d_M%d): Init failed by master."},
    {121, 121,
     "baudrate (CAN_Tp%d_M%d): Too low (min. 10000 Baud, 11250 Baud with a 36 MHz module, 20000 Baud with a 64 MHz "
     "module)!"},
    {122, 122, "baudrate (CAN_Tp%d_M%d): Too high (max. 1000000 Baud)!"},
    {123, 123, "channel (CAN_Tp%d_M%d): Use range 0..1!"},
    {140, 140, "format (CAN_Tp%d_M%d): Wrong format."},
    {141, 141, "subint (CAN_Tp%d_M%d): Use range 0...14 !"},
    {142, 142, "subint (CAN_Tp%d_M%d): Used for busoff!"},
    {143, 143, "id (CAN_Tp%d_M%d): Illegal id or id conflict."},
    {144, 144, "CAN_Tp%d_M%d: Too many messages (max. 100)!"},
    {145, 145, "starttime (CAN_Tp%d_M%d): Too high (max. 420s)!"},
    {146, 146, "rep. time (CAN_Tp%d_M%d): Too high (max. 100s)!"},
    {147, 147, "rep. time (CAN_Tp%d_M%d): Too low!"},
    {148, 148, "timeout (CAN_Tp%d_M%d): Too high (max. 100s)!"},
    {149, 149, "timeout (CAN_Tp%d_M%d): Too low!"},
    {150, 150, "CAN_Tp%d_M%d: No RM mailbox free (max. 10)!"},
    {151, 151, "CAN_Tp%d_M%d: RQTX message wasn't registered!"},
    {152, 152, "canCh (CAN_Tp%d_M%d): The CAN channel wasn't initialized."},
    {153, 153, "TX queue (CAN_Tp%d_M%d): Not initialized!"},
    {154, 154, "CAN_Tp%d_M%d: TX message is not registered!"},
    {155, 155, "CAN_Tp%d_M%d: Not a TX message!"},
    {156, 156, "CAN_Tp%d_M%d: CANTp1 does not allow this frequency!"},
    {157, 157, "CAN_Tp%d_M%d: Illegal CPU frequency."},
    {158, 158, "CAN_Tp%d_M%d: Illegal firmware."},
    {200, 200, "slave(CAN_Tp%d_M%d):Not connected to HwInterrupt"},
    {201, 201, " (CAN_Tp%d_M%d): Time value too low!"},
    {202, 202, " (CAN_Tp%d_M%d): Time value too high!"},
};

// Codes are unique in the table, so the first match is the only one. Null means the code has no
// text, and the handler then reports the bare code.
const error_text *find(uint32_t code)
{
    for (const error_text &e : ERRORS)
        if (e.code == code)
            return &e;
    return nullptr;
}

[[noreturn]] void end_application() { board::board_exit(1); }

}  // namespace

unsigned can_tp1_module_type(unsigned slot)
{
    // Only the low four bits select the entry, so slot 16 reads entry 0 and the index stays within
    // 16 entries.
    slot &= 0xF;
    // Without a configuration section the type is 0, so messages can still be printed.
    return zk7310_IO_cfg_section ? zk7310_IO_cfg_section[ZK7310_IOCFG_TYPE + slot].get() : 0;
}

unsigned can_tp1_module_number(unsigned slot)
{
    return zk7310_get_current_module_number(CAN_TP1_CLASS, static_cast<uint16_t>(can_tp1_module_type(slot)), slot & 0xF);
}

// Returns only for code 0; callers may therefore pass a result on untested. The function name may
// be null but must hold no percent sign, since it becomes part of a format string.
void can_tp1_error_handler(uint32_t slot, uint32_t code, const char *function)
{
    // Locked for good on the fatal path: nothing of the application runs
    // between the report and the end.
    const uint32_t status = zk_int_lock();
    // Fetched ahead of the allocation because its failure message needs both values.
    const unsigned type = can_tp1_module_type(slot);
    const unsigned number = can_tp1_module_number(slot);
    auto *text = static_cast<char *>(board_malloc(TEXT_BYTES));
    if (text == nullptr) {
        msg_error_printf(MSG_SM_CANTP1, 1, "memory (CAN_Tp%d_M%d): Allocation error on master.", type, number);
        end_application();
    }
    // The one path back to the caller, so the buffer and the interrupt state are both given back
    // here.
    if (code == 0) {
        board_free(text);
        zk_int_unlock(status);
        return;
    }
    const int prefix = std::snprintf(text, TEXT_BYTES, "%s(%u,..) ", function ? function : "", slot);
    // The text goes right behind the prefix: "can_tp1_subint_request(2,..) " takes 29 characters
    // and leaves 499 of the 528. A prefix that failed or did not fit is overwritten from the
    // start.
    char *rest = text + (prefix > 0 && size_t(prefix) < TEXT_BYTES ? prefix : 0);
    const size_t room = TEXT_BYTES - size_t(rest - text);
    switch (code) {
    case 100:
        // The doubled percent sign leaves a plain %d in the buffer, which the message call below
        // fills with the position counted from 1.
        std::snprintf(rest, room, "slave: No CAN TP1 at module position %%d.");
        msg_error_printf(MSG_SM_CANTP1, 100, text, slot + 1);
        break;
    case 110:
        std::snprintf(rest, room, "slave: CAN TP1 module number %%d is not available in this Corvida variant.");
        msg_error_printf(MSG_SM_CANTP1, 110, text, slot + 1);
        break;
    case 124:
        // Code 124 differs from 109 only in this call; both are reported under number 109.
        msg_default_dialog_set(MSG_MC_ERROR, 0);
        [[fallthrough]];
    case 109:
        std::snprintf(rest, room, "slave (CAN_Tp%%d_M%%d):");
        msg_error_printf(MSG_SM_CANTP1, 109, text, type, number);
        // The 3 and 1 are literals, while can_tp1_check_version compares with the
        // _req_can_tp1_firmware_ver constants, so a new minimum has to be changed in both places.
        msg_error_printf(MSG_SM_CANTP1, 109, "Firmware rev. %d.%d or higher required.", 3, 1);
        msg_error_printf(MSG_SM_CANTP1, 109, "Please perform an update with the Zelkor Flashwright.");
        break;
    case 162:
        break;  // the caller has printed its own message
    default:
        if (const error_text *e = find(code)) {
            // Copied through %s so that the %d pair in the table text survives for the message
            // call.
            std::snprintf(rest, room, "%s", e->text);
            msg_error_printf(MSG_SM_CANTP1, e->number, text, type, number);
        } else {
            msg_error_printf(MSG_SM_CANTP1, static_cast<int>(code), "Unknown error!");
        }
        break;
    }
    board_free(text);
    end_application();
}

int can_tp1_check_version(uint32_t version)
{
    if ((version & 1u) == 0)
        return 0;  // user or custom firmware: not ours to judge
    // Major is bits 11 to 15, minor bits 7 to 10. The minor part is at most 240 and cannot carry
    // into the major: 2.15 gives 752, still below 768 for 3.0.
    const uint32_t major = (version >> 11) & 0x1Fu, minor = (version >> 7) & 0xFu;
    const uint32_t v = major * 256 + minor * 16;
    if (v >= (_req_can_tp1_firmware_ver_mar * 256 + _req_can_tp1_firmware_ver_mir * 16))
        return 0;
    // Both results are codes for can_tp1_error_handler; a missing section gives 109.
    return zk7310_cfg_section != nullptr && zk7310_cfg_section->__cfg_loader_filler >= 4 ? 124 : 109;
}

void can_tp1_print_version(uint32_t module, const can_tp1_fw_info *info)
{
    const unsigned slot = can_tp1_slot(module);
    const int type = static_cast<int>(can_tp1_module_type(slot)), number = static_cast<int>(can_tp1_module_number(slot));
    // A null info becomes word 0 and ends in the first branch, so the later branches can read
    // info's fields.
    const uint32_t w = info ? info->version : 0;
    const int major = int(w >> 11 & 0x1Fu), minor = int(w >> 7 & 0xFu), sub = int(w >> 3 & 0xFu);
    // Bits 1 and 2 choose the letter: 2 is b, 4 is a, and 0 or 6 print none. Word 0x188B reads as
    // 3.1.b1.
    const char *letter = (w & 6u) == 2 ? "b" : (w & 6u) == 4 ? "a" : "";
    const int part = info ? int(info->part_number) : 0;
    if (w == 0) {
        msg_info_printf(MSG_SM_CANTP1, 401, "CAN_Tp%d_M%d: No firmware detected.", type, number);
    } else if (w & 0x7Eu) {
        if (w & 1u)
            msg_info_printf(MSG_SM_CANTP1, 401, "CAN_Tp%d_M%d: Zelkor firmware rev. %d.%d.%s%d detected.", type, number,
                            major, minor, letter, sub);
        else if (part != 0)
            msg_info_printf(MSG_SM_CANTP1, 401, "CAN_Tp%d_M%d: Custom firmware PN %d rev. %d.%d.%s%d detected.", type,
                            number, part, major, minor, letter, sub);
        else
            msg_info_printf(MSG_SM_CANTP1, 401,
                            "CAN_Tp%d_M%d: User firmware %d.%d.%d based on Zelkor firmware rev. %d.%d.%s%d detected.",
                            type, number, int(info->user_mar), int(info->user_mir), int(info->user_mai), major, minor,
                            letter, sub);
    } else {
        if (w & 1u)
            msg_info_printf(MSG_SM_CANTP1, 401, "CAN_Tp%d_M%d: Zelkor firmware rev. %d.%d detected.", type, number,
                            major, minor);
        else if (part != 0)
            msg_info_printf(MSG_SM_CANTP1, 401, "CAN_Tp%d_M%d: Custom firmware PN %d rev. %d.%d detected.", type,
                            number, part, major, minor);
        else
            msg_info_printf(MSG_SM_CANTP1, 401,
                            "CAN_Tp%d_M%d: User firmware %d.%d.%d based on Zelkor firmware rev. %d.%d detected.", type,
                            number, int(info->user_mar), int(info->user_mir), int(info->user_mai), major, minor);
    }
}

int can_tp1_error_read(uint32_t module, uint32_t client)
{
    zkmcom_set set = can_tp1_task_list[can_tp1_slot(module)];
    if (set == nullptr)
        return 0;
    // Held until return, so that reading the error and clearing it form one step.
    zk_int_guard lock;
    uint32_t code = 0;
    zkmcom_slave_error_read(set, client, &code);
    if (code != 0)
        zkmcom_slave_error_clear(set, client);
    // 107 and 108 are message numbers, listed in the table under codes 8 and 9. Any other code has
    // been cleared as well and yields 0.
    switch (code) {
    case ZKMCOM_STATUS_ACK: return 10;
    case ZKMCOM_SLAVE_OVERFLOW: return 108;
    case ZKMCOM_SLAVE_MEMORY: return 107;
    default: return 0;
    }
}

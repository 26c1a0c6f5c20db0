// Kernel start: registry entries, the dummy task and global data, the
// software services and the services of the board's interrupt sources with
// the right package per slot line, and the kernel's event descriptions.
#include <cstring>
#include <initializer_list>

#include "frame/cfg.h"
#include "frame/heap.h"
#include "frame/idt.h"
#include "frame/slot.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "kernel/elog.h"
#include "kernel/rud.h"
#include "kernel/rud_it.h"
#include "kernel/rud_packages.h"
#include "platform/exit.h"

// Builds up the kernel in rud_initialize: first the board and the interval timer's event pool,
// then the dummy task and global data, then the services, and at the end the status word and event
// descriptions. The package table is filled before the slot lines are handled, because their
// services copy their functions out of it. rud_get_service later finds a service number with the
// same offsets that rud_define_crvx_service used to define it, so the two must change together.
// Nearly all steps report 1 for success and 0 for failure.
rud_service_package_t *rud_service_package;
int32_t rud_num_service_packages;
vcm_module_entry *rud_version_ptr;
// Seconds per tick, set by rud_start_system_timer.
double rud_sys_time_per_tic;

namespace {

constexpr int32_t MAX_I32 = 0x7FFFFFFF;
constexpr int FIRST_SLOT_LINE = 5;
constexpr int LAST_SLOT_LINE = 24;

// Slot-line service of line L: L - 2 for lines 5..23, 23 for line 24.
int slot_line_service(int line)
{
    if (line < FIRST_SLOT_LINE || line > LAST_SLOT_LINE)
        return 0;
    return line == LAST_SLOT_LINE ? 23 : line - 2;
}

// Copies the package's idle handler, not its local one, into the service, together with the
// enable, disable and init functions. A package number outside the table is refused.
bool define_with_package(int s, int line, int p)
{
    if (p < 0 || p >= rud_num_service_packages)
        return false;
    const rud_service_package_t &pk = rud_service_package[p];
    if (!rud_define_service(s, line, pk.idle_handler, pk.enable_fcn, pk.disable_fcn, pk.init_fcn))
        return false;
    // Kept with the service so that its package can be found again from the descriptor.
    rud_handler_descriptor_table[s].package = p;
    return true;
}

// The line's sub-interrupt receivers as the drivers set them; the word-based
// one only for the slot-line services.
void take_receivers(int s, int line, bool word_based = true)
{
    // Does nothing for a service that is not in the table, so rud_define_service has to come
    // first.
    if (s < 0 || s >= rud_num_services || line < 0 || line >= static_cast<int>(ZK7310_INT_DESCRIPTORS))
        return;
    const zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
    rud_service_descriptor &sd = rud_handler_descriptor_table[s];
    // Copies the values of this moment: a later change in the line's descriptor does not reach the
    // service.
    sd.receiver_1 = d.receiver;
    sd.receiver_2 = d.sender;
    if (word_based)
        sd.receiver_wb = d.word_receiver;
}

// Serves only the text of the error message in rud_get_service.
const char *class_name(int cls)
{
    switch (cls) {
    case 0x00: return "NONE";
    case 0x10: return "ADC";
    case 0x20: return "DAC";
    case 0x30: return "DIO";
    case 0x40: return "CAN";
    case 0x50: return "ECU";
    case 0x60: return "IP";
    case 0x70: return "FPGA";
    case 0x80: return "AIO";
    case 0xFF: return "EXT";
    case 0x140: return "UART";
    case 0x150: return "ECU Bit-based";
    case 0x250: return "ECU external";
    default: return "UNKNOWN";
    }
}

}  // namespace

int rud_initialize()
{
    if (!rud_board_init())
        return 0;
    // Comes after rud_board_init because that call registers the module looked up here as the
    // parent.
    rud_version_ptr = vcm_module_register(VCM_ID_RTKERNEL, vcm_module_find(VCM_ID_RUD7310, nullptr),
                                          "Real-Time Kernel", 1, 17, 2, VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    if (!rud_global_data_initialize())
        return 0;
    // These three have no interrupt line (-1), no idle handler and no init function; they share
    // one pair of enable and disable functions.
    for (int s : {0, 24, 65})
        if (!rud_define_service(s, -1, nullptr, rud_service_enable_fcn, rud_service_disable_fcn, nullptr))
            return 0;
    if (!rud_init_predefined_services())
        return 0;
    rud_start_system_timer();
    // Until this allocation the mode functions see a null status and treat the kernel as running.
    // The word has no defined value until the 0 is stored near the end, after the events are
    // described.
    rud_status = static_cast<uint32_t *>(board_malloc(sizeof(uint32_t)));
    if (rud_status == nullptr)
        return 0;
    const int display = elog_define_display("RUD");
    const struct {
        uint32_t code;
        uint32_t attributes;
        const char *name;
    } events[] = {{RUD_EV_IS, 4, "IS"},  {RUD_EV_IE, 8, "IE"},  {RUD_EV_ES, 32, "ES"},
                  {RUD_EV_DS, 32, "DS"}, {RUD_EV_EI, 32, "EI"}, {RUD_EV_LI, 32, "LI"}};
    for (const auto &ev : events)
        elog_describe_event(ev.code, static_cast<uint32_t>(display), ev.attributes, 0, 0, ev.name);
    *rud_status = 0;
    vcm_module_status_set(rud_version_ptr, VCM_STATUS_RUNNING);
    return 1;
}

// Turns the result round: rud_it_initialize gives 0 for success, this function gives 1.
int rud_board_init()
{
    vcm_module_entry *e = vcm_module_register(VCM_ID_RUD7310, rud_version_ptr, "RUD7310", 4, 5, 0,
                                              VCM_SPB_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
    vcm_module_status_set(e, VCM_STATUS_RUNNING);
    return rud_it_initialize() == 0 ? 1 : 0;
}

int rud_board_init_finalize() { return 1; }

int rud_global_data_initialize()
{
    // Created first, with the lowest priority, and then set to suspended.
    rud_dummy_task = rud_create_task(rud_dummy_task_fcn, RUD_LOWEST_PRIORITY, 0, rud_dummy_ovc_fcn, MAX_I32, 0);
    if (rud_dummy_task == nullptr)
        return 0;
    rud_dummy_task->state = RUD_TASK_SUSPENDED;
    // One pointer per priority; calloc starts them all as null.
    rud_end_of_ready_queue = static_cast<rud_tcb **>(board_calloc(RUD_NUM_PRIORITIES, sizeof(rud_tcb *)));
    if (rud_end_of_ready_queue == nullptr)
        return 0;
    // The record starts with -1 for the linked sub-entry, the value by which idle mode knows that
    // there is none.
    rud_idle_data = static_cast<rud_idle_data_t *>(board_malloc(sizeof(rud_idle_data_t)));
    if (rud_idle_data == nullptr)
        return 0;
    *rud_idle_data = rud_idle_data_t{0, 0, nullptr, -1, nullptr};
    return 1;
}

// Defines or replaces the package at an index and grows the table when needed. With one package
// present, index 3 makes a table of four: 1 and 2 are cleared and 3 is filled.
int rud_define_service_package(int index, rud_handler local_handler, rud_handler idle_handler,
                               rud_enable_fcn enable_fcn, rud_enable_fcn disable_fcn, rud_init_fcn init_fcn)
{
    if (index < 0)
        return 0;
    if (index >= rud_num_service_packages) {
        // The sum is formed in 64 bits, because index + 1 would overflow for the largest int.
        if (!rud_table_takes(int64_t{index} + 1, sizeof(rud_service_package_t)))
            return 0;
        // The result goes to a local first: when the allocation fails the old table is still valid
        // and stays in use.
        void *p = board_realloc(rud_service_package, sizeof(rud_service_package_t) * (index + 1));
        if (p == nullptr)
            return 0;
        rud_service_package = static_cast<rud_service_package_t *>(p);
        for (int i = rud_num_service_packages; i <= index; ++i)
            rud_service_package[i] = rud_service_package_t{};
        rud_num_service_packages = index + 1;
    }
    rud_service_package[index] = rud_service_package_t{local_handler, idle_handler, enable_fcn, disable_fcn, init_fcn};
    return 1;
}

// The chain stops at the first package that cannot be stored.
int rud_init_service_packages()
{
    return rud_define_service_package(RUD_PACKAGE_EXTINT, rud_extint_handler_local, rud_extint_handler_idle,
                                      rud_extint_enable_fcn, rud_extint_disable_fcn, rud_extint_init_fcn) &&
           rud_define_service_package(RUD_PACKAGE_GENERIC, rud_generic_handler_local, rud_generic_handler_idle,
                                      rud_generic_enable_fcn, rud_generic_disable_fcn, rud_generic_init_fcn) &&
           rud_define_service_package(RUD_PACKAGE_ECU, rud_ecu_handler_local, rud_ecu_handler_idle,
                                      rud_ecu_enable_fcn, rud_ecu_disable_fcn, rud_ecu_init_fcn) &&
           rud_define_service_package(RUD_PACKAGE_GENERIC_USER, rud_generic_user_handler_local,
                                      rud_generic_user_handler_idle, rud_generic_user_enable_fcn,
                                      rud_generic_user_disable_fcn, rud_generic_user_init_fcn);
}

int rud_init_predefined_services()
{
    if (!rud_define_service(1, 1, rud_interval_handler_idle, rud_interval_enable_fcn, rud_interval_disable_fcn,
                            rud_init_interval_int))
        return 0;
    take_receivers(1, 1, false);
    if (!rud_define_service(2, 0, rud_dec_handler_idle, rud_dec_enable_fcn, rud_dec_disable_fcn, rud_init_dec_int))
        return 0;
    take_receivers(2, 0, false);
    // Service 106 exists only on the new generation.
    if (zk7310_is_new_generation()) {
        if (!rud_define_service(106, 31, rud_byp_eth_handler_idle, rud_byp_eth_enable_fcn, rud_byp_eth_disable_fcn,
                                rud_init_byp_eth_int))
            return 0;
        take_receivers(106, 31, false);
    }
    // Has to run before the loop, whose services are made from these packages.
    rud_init_service_packages();
    for (int line = FIRST_SLOT_LINE; line <= LAST_SLOT_LINE; ++line) {
        const int s = slot_line_service(line);
        if (!rud_define_crvx_service(s, line))
            return 0;
        take_receivers(s, line);
    }
    return 1;
}

int rud_define_crvx_service(int s, int line)
{
    if (line < 0 || line >= static_cast<int>(ZK7310_INT_DESCRIPTORS))
        return 0;
    const zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
    const int cls = d.cls;
    const int type = d.type;
    int lower = 0;  // lower lines of the same kind
    for (int l = 0; l < line; ++l)
        if (zk7310_int_descriptor_table[l].cls == cls && zk7310_int_descriptor_table[l].type == type)
            ++lower;
    if (cls == 0x40) {
        return rud_define_service(line + 20, line, rud_as_handler(rud_can_tp1_idle_callback_fcn),
                                  rud_can_tp1_enable_fcn, rud_can_tp1_disable_fcn, rud_can_tp1_init_fcn) &&
               rud_define_service(line + 40, line, rud_as_handler(rud_uart_tp1_idle_callback_fcn),
                                  rud_uart_tp1_enable_fcn, rud_uart_tp1_disable_fcn, rud_uart_tp1_init_fcn);
    }
    if (cls == 0x50) {
        if (!define_with_package(s, line, RUD_PACKAGE_ECU) ||
            !define_with_package(line + 61, line, RUD_PACKAGE_GENERIC) ||
            !define_with_package(line + 81, line, RUD_PACKAGE_EXTINT))
            return 0;
        take_receivers(line + 61, line);
        take_receivers(line + 81, line);
        return 1;
    }
    // The external interrupt package is the fallback for whatever the cases below do not name. For
    // class 0x30 the position decides: the third and fourth line of type 3 or 4 are generic, while
    // for other types the first line gets the generic user package.
    int p = RUD_PACKAGE_EXTINT;
    if (cls == 0x70 || cls == 0x80 || cls == 0x170)
        p = RUD_PACKAGE_GENERIC;
    else if (cls == 0x10 && type == 4)
        p = RUD_PACKAGE_GENERIC;
    else if (cls == 0x30 && (type == 3 || type == 4))
        p = (lower == 2 || lower == 3) ? RUD_PACKAGE_GENERIC : RUD_PACKAGE_EXTINT;
    else if (cls == 0x30)
        p = lower == 0 ? RUD_PACKAGE_GENERIC_USER : RUD_PACKAGE_EXTINT;
    return define_with_package(s, line, p) ? 1 : 0;
}

// Searches the line table for a module's interrupt and returns its service number. Class 1 is
// answered at once with 106, without a search.
int rud_get_service(int module_class, int module_type, int module_number, int interrupt_index)
{
    if (module_class == 1)
        return 106;
    int service = 0;
    for (int line = 0; line < static_cast<int>(ZK7310_INT_DESCRIPTORS); ++line) {
        const zk7310_int_descriptor &d = zk7310_int_descriptor_table[line];
        // Only the low byte of the class is compared, so 0x40 and 0x140 both find a class 0x40
        // line, and 0x150 and 0x250 a class 0x50 line. The full class then selects the service in
        // the switch below.
        if ((d.cls & 0xFF) != (module_class & 0xFF) || d.type != module_type || d.index != interrupt_index)
            continue;
        // The caller counts modules from 0, the board function from 1: number 0 matches a result
        // of 1.
        if (zk7310_get_current_module_number(static_cast<uint16_t>(module_class), static_cast<uint16_t>(module_type),
                                             d.slot) != module_number + 1)
            continue;
        if (line >= FIRST_SLOT_LINE && line <= LAST_SLOT_LINE) {
            switch (module_class) {
            case 0x250: service = line + 81; break;
            case 0x150: service = line + 61; break;
            case 0x140: service = line + 40; break;
            case 0x40: service = line + 20; break;
            default: service = slot_line_service(line); break;
            }
        }
        break;
    }
    // Zero stands for not found. That case ends the program with a message, so the function
    // returns only non-zero numbers.
    if (service != 0)
        return service;
    msg_error_printf(MSG_SM_RTKERNEL, 100,
                     "rud_get_service(): Can't find an interrupt %d of module class %s type %d number %d!",
                     interrupt_index, class_name(module_class), module_type, module_number);
    board::board_exit(1);
}

// One tick lasts four bus clocks: a 100 MHz bus gives 40 ns.
void rud_start_system_timer()
{
    rud_sys_time_per_tic = 4.0 / static_cast<double>(static_cast<uint32_t>(zk7310_cfg_section->__cfg_bus_clock));
}

void rud_it_dbg_buffer_print(...) { msg_info_printf(0, 0, "rud_it_dbg_buffer_print: No debug version."); }
void rud_it_reg_buffer_print(...) { msg_info_printf(0, 0, "rud_it_reg_buffer_print: No debug version."); }

/*
 * Starts up an FPGA I/O module with an ADC part and a digital I/O part, and forwards calls to the
 * general FPGA type-1 drivers. zk_7365_init must come first: it checks the firmware, connects the
 * interrupt receiver and marks the slot. The two part start-ups insist on that mark and then
 * record their start address by slot, where the other wrappers look it up. Set-up calls turn a
 * nonzero error word into a message that ends the run, while run-time reads, writes and interrupt
 * calls pass their arguments on without a check here.
 */
#include "io/zk7365.h"

#include <cstdarg>
#include <cstring>

#include "frame/board_init.h"
#include "frame/cfg.h"
#include "host/msg.h"
#include "io/fpga_tp1_hw.h"
#include "io/zksint.h"

// Becomes 1 only when zk_7365_init has passed its last step. The ADC and digital I/O start-ups
// test it.
uint16_t Zk7365InitDone[16];
// Holds 0 until adc_7365_tp1_init has run for the slot, so the other ADC wrappers must not be
// called earlier.
uint32_t Adc7365Tp1StartAddress[16];
// One record per slot, handed to the driver by address. The channel count has to be filled in
// before that call.
FpgaAdcTp1ParamRecord Adc7365Tp1Params[16];
uint32_t Dio7365Tp1StartAddress[16];
FpgaDioTp1ParamRecord Dio7365Tp1Params[16];

namespace {

constexpr int MSG_MODULE = 15;
// Distances of the two parts from the module's address; the start-ups add them to form the start
// addresses.
constexpr uint32_t ADC_OFFSET = 0x2000, DIO_OFFSET = 0x4000;
// These are indices of 32-bit words; the byte offsets alongside are four times as large.
constexpr uint32_t SUBINT_FLAG_INDEX = 0x302, SUBINT_ACK_INDEX = 0x304;  // 0xC08, 0xC10
// The counts go both into the driver's parameter records and into the range texts of the error
// messages. The port number is fixed, as the module is set up with a single port.
constexpr int ADC_CHANNELS = 8, DIO_CHANNELS = 16, DIO_PORT = 1;

unsigned slot_of(uint32_t a) { return zk7310_slot_of(a); }
unsigned type_word(unsigned s) { return fpga_tp1::io_word(ZK7310_IOCFG_TYPE + s); }
// The number shown in messages depends on the type word read for the slot, so it is looked up each
// time and not kept.
unsigned number_of(unsigned s) { return zk7310_get_current_module_number(FPGA_TP1_CLASS, type_word(s), s); }
bool debug() { return zk7310_debug & 1u; }

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments from the third on against the format. The callers rely on it not returning: they
// have no return after it.
[[noreturn]] void stop(int number, const char *format, ...) __attribute__((format(printf, 2, 3)));
void stop(int number, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fpga_tp1::vstop(MSG_MODULE, number, format, args);
}

// The address and slot checks every start-up makes, with its own messages.
void module_checks(uint32_t a, const char *prefix, int number_absent, int number_not_fpga)
{
    // The address is tested before a slot is derived from it, so this first message has to do
    // without a slot.
    if (!fpga_tp1::address_valid(a))
        stop(number_absent, "%s_M%d init: FPGA TP1 module number %d is not available in this Corvida variant.", prefix,
             static_cast<uint16_t>(a + 1), static_cast<uint16_t>(a + 1));
    const unsigned s = slot_of(a);
    // The message takes the constant type, because a slot that failed this test has no FPGA type
    // word to go by.
    if (!fpga_tp1::is_fpga_slot(s))
        stop(number_not_fpga, "%s_M%d init: No FPGA TP1 module at module position %d.", prefix,
             zk7310_get_current_module_number(FPGA_TP1_CLASS, FPGA_TP1_TYPE, s), s);
}

uint32_t adc_base(uint32_t a) { return Adc7365Tp1StartAddress[slot_of(a)]; }
uint32_t dio_base(uint32_t a) { return Dio7365Tp1StartAddress[slot_of(a)]; }

}  // namespace

uint32_t adc_7365_tp1_addr_offset_get() { return ADC_OFFSET; }
uint32_t dio_7365_tp1_addr_offset_get() { return DIO_OFFSET; }

// Also resets the two drivers, so that their state matches the cleared tables. Afterwards
// zk_7365_init runs through all its steps again.
void zk7365_forget()
{
    std::memset(Zk7365InitDone, 0, sizeof Zk7365InitDone);
    std::memset(Adc7365Tp1StartAddress, 0, sizeof Adc7365Tp1StartAddress);
    std::memset(Dio7365Tp1StartAddress, 0, sizeof Dio7365Tp1StartAddress);
    std::memset(Adc7365Tp1Params, 0, sizeof Adc7365Tp1Params);
    std::memset(Dio7365Tp1Params, 0, sizeof Dio7365Tp1Params);
    fpga_adc_tp1_forget();
    fpga_dio_tp1_forget();
}

void zk_7365_init(uint32_t a)
{
    module_checks(a, "FPGA_TP1", 8, 7);
    const unsigned s = slot_of(a);
    // A repeated call ends here, so the interrupt receiver is defined once per slot.
    if (Zk7365InitDone[s] == 1)
        return;
    const unsigned type = type_word(s), m = number_of(s);
    uint64_t id = 0;
    fpga_tp1_get_appl_id(a, &id);
    // The firmware is checked before any interrupt set-up, so a module with other firmware is left
    // without a receiver.
    if (id != ZK7365_FIRMWARE_APPL_ID)
        stop(1, "FPGA_TP%d_M%d init: The required extended I/O firmware is not installed. See the extended I/O user "
                "guide for more information.",
             type, m);
    // Result 5 has a message of its own, and every other nonzero result shares the next one. Both
    // stop the start-up before a receiver is defined.
    const int vc = zk7310_virtual_class_set(a, ZK7365_VIRTUAL_CLASS, 1);
    if (vc == 5)
        stop(2, "FPGA_TP%d_M%d init: There is no hardware interrupt line registered for this module.", type, m);
    if (vc != 0)
        stop(3, "FPGA_TP%d_M%d init: The specified hardware interrupt line is not connected.", type, m);
    zksint_receiver *r = zksint_define_int_receiver_function(8, SUBINT_FLAG_INDEX, SUBINT_ACK_INDEX, SUBINT_FLAG_INDEX,
                                                             a, 16, zksint_dpm_write, zksint_dpm_read,
                                                             ZKSINT_INIT_TAKE_OVER, ZKSINT_METHOD_FPGA);
    // Null is the only failure told apart here, and it is reported as lack of memory.
    if (r == nullptr)
        stop(4, "FPGA_TP%d_M%d init: Memory allocation error.", type, m);
    uint16_t line = 0;
    // The line number is tested against the table size because it indexes the descriptor table
    // next.
    if (zk7310_get_hw_interrupt_by_index(a, 1, &line) != 0 || line >= ZK7310_INT_DESCRIPTORS)
        stop(5, "FPGA_TP%d_M%d init: The hardware interrupt line of the module was not found.", type, m);
    // Ties the receiver to the module's interrupt line; until this assignment the table has no
    // link to it.
    zk7310_int_descriptor_table[line].receiver = r;
    // Set last, so a step that fails leaves the slot unmarked and the part start-ups still refuse
    // to run.
    Zk7365InitDone[s] = 1;
}

// ---- ADC ----

void adc_7365_tp1_error_report_and_exit(uint32_t a, uint32_t bits, const adc_7365_report &r)
{
    // The tests below run in a fixed order and the first match ends the run. When several bits are
    // set, only the earliest one in this list is reported, so moving a test changes which message
    // appears.
    const unsigned m = number_of(slot_of(a));
    const char *op = r.operation;
    if (bits & FPGA_ADC_ERR_RESET)
        stop(201, "ADC_7365_TP1_M%d init: Reset timed out.", m);
    // Compared as a whole value, not as a mask: adc_7365_tp1_init passes 6 when the board mark is
    // missing. In that case op holds the message prefix ADC_7365_TP1 and not the name of an
    // operation.
    if (bits == 6)
        stop(6, "%s_M%d init: ZK7365 board is not initialized yet. Execute the zk_7365_init() function first.", op, m);
    if (bits & FPGA_ADC_ERR_SELFTEST)
        stop(202, "ADC_7365_TP1_M%d init: Power-on self-test error.", m);
    if (bits & FPGA_ADC_ERR_NOT_INIT)
        stop(203, "ADC_7365_TP1_M%d %s: Module not initialized yet. Execute the adc_7365_tp1_init() function first.", m,
             op);
    // The channel comes from the caller's report record, so a wrapper must put the channel there
    // for this text to be right; start-up passes 0.
    if (bits & FPGA_ADC_ERR_CHANNEL)
        stop(204,
             "ADC_7365_TP1_M%d %s: Selected channel number %d is invalid. The channel number has to be in the range 1 "
             "- %d.",
             m, op, r.channel, ADC_CHANNELS);
    if (bits & FPGA_ADC_ERR_DEFECT)
        stop(205, "ADC_7365_TP1_M%d %s: Selected channel %d cannot be used because it is faulty.", m, op, r.channel);
    if (bits & FPGA_ADC_ERR_SOURCE)
        stop(206, "ADC_7365_TP1_M%d %s: Selected conversion trigger source %d is invalid.", m, op, r.source);
    if (bits & FPGA_ADC_ERR_RANGE_MISMATCH)
        stop(210, "ADC_7365_TP1_M%d %s: Desired input voltage range does not fit to the available hardware.", m, op);
    if (bits & FPGA_ADC_ERR_RANGE_VALUE)
        stop(211, "ADC_7365_TP1_M%d %s: Illegal voltage range parameter value.", m, op);
    // Reached when none of the bits above is set, so the whole error word is printed.
    stop(207, "ADC_7365_TP1_M%d %s: Unknown error %d detected.", m, op, static_cast<int>(bits));
}

void adc_7365_tp1_init(uint32_t a)
{
    module_checks(a, "ADC_7365_TP1", 209, 208);
    const unsigned s = slot_of(a);
    // The report function does not return for code 6, so nothing below runs on a module that is
    // not started.
    if (Zk7365InitDone[s] != 1)
        adc_7365_tp1_error_report_and_exit(a, 6, {"ADC_7365_TP1", 0, 0});
    // Recorded before the driver is called; the driver gets the same address directly. For a
    // module at address a, the ADC part starts at a + 0x2000.
    Adc7365Tp1StartAddress[s] = a + ADC_OFFSET;
    Adc7365Tp1Params[s].channel_count = ADC_CHANNELS;
    // Zero means success. Any other value is a set of error bits, and the report function ends the
    // run.
    if (uint32_t bits = fpga_adc_tp1_init(a + ADC_OFFSET, s, &Adc7365Tp1Params[s]))
        adc_7365_tp1_error_report_and_exit(a, bits, {"Init", 0, 0});
    if (debug())
        msg_info_printf(MSG_MODULE, 1001, "ADC_7365_TP1_M%d: Init done.", number_of(s));
}

void adc_7365_tp1_conversion_trigger_source_set(uint32_t a, int ch, int source)
{
    const unsigned s = slot_of(a);
    // The rejected source travels in the report record, since message 206 prints it along with the
    // operation.
    if (uint32_t bits = fpga_adc_tp1_conversion_trigger_source_set(adc_base(a), s, ch, source))
        adc_7365_tp1_error_report_and_exit(a, bits, {"Conv trigger source set", ch, source});
    if (debug())
        msg_info_printf(MSG_MODULE, 1002, "ADC_7365_TP1_M%d: Conversion trigger source set to %d.", number_of(s),
                        source);
}

void adc_7365_tp1_timer_period_set(uint32_t a, int ch, double period)
{
    const unsigned s = slot_of(a);
    // The period has no place in the report record, so a failure names only the operation and,
    // where the message has it, the channel.
    if (uint32_t bits = fpga_adc_tp1_timer_period_set(adc_base(a), s, ch, period))
        adc_7365_tp1_error_report_and_exit(a, bits, {"Timer period set", ch, 0});
    if (debug())
        msg_info_printf(MSG_MODULE, 1004, "ADC_7365_TP1_M%d: Timer period %f for channel %d has been set successfully",
                        number_of(s), period, ch);
}

void adc_7365_tp1_single_init2(uint32_t a, int ch, int range, int source, double period)
{
    const unsigned s = slot_of(a);
    // Channel and source go into the report for messages 204 to 206. The range does not, and
    // messages 210 and 211 print no value for it.
    if (uint32_t bits = fpga_adc_tp1_single_init(adc_base(a), s, ch, range, source, period))
        adc_7365_tp1_error_report_and_exit(a, bits, {"Single init", ch, source});
    if (debug())
        msg_info_printf(MSG_MODULE, 1003,
                        "ADC_7365_TP1_M%d: Single conversion mode for channel %d initialized successfully.",
                        number_of(s), ch);
}

// Neither the slot nor a result is involved here: a wrong mask or mode is not reported by this
// wrapper.
void adc_7365_tp1_channel_control(uint32_t a, uint16_t mask, int mode)
{
    fpga_adc_tp1_channel_control(adc_base(a), mask, mode);
}
void adc_7365_tp1_sw_trigger(uint32_t a, uint32_t mask) { fpga_adc_tp1_sw_trigger(adc_base(a), mask); }
uint16_t adc_7365_tp1_data_ready(uint32_t a, int ch) { return fpga_adc_tp1_data_ready(adc_base(a), ch); }
void adc_7365_tp1_single_new_read(uint32_t a, int ch, double *value)
{
    fpga_adc_tp1_single_new_read(adc_base(a), slot_of(a), ch, value);
}
// Hands back a ready word together with the value, so the caller can judge the value from the same
// call.
void adc_7365_tp1_single_current_read(uint32_t a, int ch, uint16_t *ready, double *value)
{
    fpga_adc_tp1_single_current_read(adc_base(a), slot_of(a), ch, ready, value);
}

// Writes the five interrupt functions of one kind by pasting its name into both the wrapper and
// the driver name. With burst_start, adc_7365_tp1_burst_start_int_enable calls
// fpga_adc_tp1_burst_start_int_enable. Enable and disable take a channel; acknowledge, pending and
// read serve the whole ADC part.
#define ADC_7365_TP1_INT_KIND(kind)                                                                             \
    void adc_7365_tp1_##kind##_int_enable(uint32_t a, int ch)                                                   \
    {                                                                                                           \
        fpga_adc_tp1_##kind##_int_enable(adc_base(a), slot_of(a), ch);                                          \
    }                                                                                                           \
    void adc_7365_tp1_##kind##_int_disable(uint32_t a, int ch)                                                  \
    {                                                                                                           \
        fpga_adc_tp1_##kind##_int_disable(adc_base(a), slot_of(a), ch);                                         \
    }                                                                                                           \
    void adc_7365_tp1_##kind##_int_ack(uint32_t a) { fpga_adc_tp1_##kind##_int_ack(adc_base(a), slot_of(a)); } \
    int adc_7365_tp1_##kind##_int_pending(uint32_t a)                                                           \
    {                                                                                                           \
        return fpga_adc_tp1_##kind##_int_pending(adc_base(a), slot_of(a));                                      \
    }                                                                                                           \
    void adc_7365_tp1_##kind##_int_read(uint32_t a, uint16_t *status) { fpga_adc_tp1_##kind##_int_read(adc_base(a), status); }
// A new kind needs one more line here and a driver function for each of the five pasted names, or
// the build fails.
ADC_7365_TP1_INT_KIND(burst_start)
ADC_7365_TP1_INT_KIND(data_ready)
ADC_7365_TP1_INT_KIND(data_lost)
ADC_7365_TP1_INT_KIND(conv_trigger_ovfl)
#undef ADC_7365_TP1_INT_KIND

// ---- digital I/O ----

void dio_7365_tp1_error_report_and_exit(uint32_t a, uint32_t bits, const dio_7365_report &r)
{
    // As in the ADC report, the first matching test decides the message and nothing after it runs.
    const unsigned m = number_of(slot_of(a));
    const char *op = r.operation;
    if (bits & FPGA_DIO_ERR_NOT_INIT)
        stop(401, "DIO_7365_TP1_M%d %s: Module not initialized yet. Execute the dio_7365_tp1_init() function first.", m,
             op);
    // The whole value 6 comes from dio_7365_tp1_init when the board mark is missing; op then holds
    // the message prefix.
    if (bits == 6)
        stop(6, "%s_M%d init: ZK7365 board is not initialized yet. Execute the zk_7365_init() function first.", op, m);
    if (bits & FPGA_DIO_ERR_CHANNEL)
        stop(402,
             "DIO_7365_TP1_M%d %s: Selected channel number %d is invalid. The channel number has to be in the range 1 "
             "- %d.",
             m, op, r.channel, DIO_CHANNELS);
    // For the set-up calls that take a mask, this channel is the one the driver wrote to their
    // conflict variable, not an argument of the caller.
    if (bits & FPGA_DIO_ERR_CONFLICT)
        stop(403, "DIO_7365_TP1_M%d %s: Selected channel number %d already initialized with a different function.", m,
             op, r.channel);
    if (bits & FPGA_DIO_ERR_RANGE)
        stop(404, "DIO_7365_TP1_M%d %s: Selected range %d is invalid. The range value has to be in the range 1 - 16.",
             m, op, r.range);
    if (bits & FPGA_DIO_ERR_PWM_MODE)
        stop(405, "DIO_7365_TP1_M%d %s: Selected PWM update mode %d is invalid.", m, op, r.update_mode);
    if (bits & FPGA_DIO_ERR_LSHS)
        stop(406, "DIO_7365_TP1_M%d %s: Selected LS HS configuration is invalid.", m, op);
    if (bits & FPGA_DIO_ERR_LIMIT)
        stop(407, "DIO_7365_TP1_M%d %s: Selected frequency mode limit behavior %d is invalid.", m, op, r.limit);
    // Catches an error word with none of the known bits, and prints it unchanged.
    stop(408, "DIO_7365_TP1_M%d %s: Unknown error %d detected.", m, op, static_cast<int>(bits));
}

void dio_7365_tp1_init(uint32_t a)
{
    module_checks(a, "DIO_7365_TP1", 410, 409);
    const unsigned s = slot_of(a);
    // Same precondition as for the ADC part; the two parts do not depend on each other and can be
    // started in either order.
    if (Zk7365InitDone[s] != 1)
        dio_7365_tp1_error_report_and_exit(a, 6, {"DIO_7365_TP1", 0, 0, 0, 0});
    Dio7365Tp1StartAddress[s] = a + DIO_OFFSET;
    Dio7365Tp1Params[s].channel_count = DIO_CHANNELS;
    // One port, which fits the fixed DIO_PORT passed by the wrappers below.
    Dio7365Tp1Params[s].port_count = 1;
    if (uint32_t bits = fpga_dio_tp1_init(a + DIO_OFFSET, s, &Dio7365Tp1Params[s]))
        dio_7365_tp1_error_report_and_exit(a, bits, {"Init", 0, 0, 0, 0});
    if (debug())
        msg_info_printf(MSG_MODULE, 1201, "DIO_7365_TP1_M%d: Init done.", number_of(s));
}

namespace {

// The set-up wrappers' common end: report and stop, or the information message.
template <typename Info>
void dio_done(uint32_t a, uint32_t bits, const dio_7365_report &r, Info info)
{
    // The report does not return, so the information message below stands for success only.
    if (bits)
        dio_7365_tp1_error_report_and_exit(a, bits, r);
    // The module number is looked up only when debug messages are on. The callers' lambdas capture
    // by reference, which holds because info runs before this function returns.
    if (debug())
        info(number_of(slot_of(a)));
}

}  // namespace

void dio_7365_tp1_int_mode_set(uint32_t a, int c, int kind, int mode)
{
    const uint32_t bits = fpga_dio_tp1_multi_source_int_mode_set(dio_base(a), slot_of(a), DIO_PORT, c, kind, mode);
    // The channel comes straight from the caller here, as this call takes a single channel and no
    // mask.
    dio_done(a, bits, {"Interrupt mode set", c, 0, 0, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1202, "DIO_7365_TP1_M%d: Interrupt mode for channel %d successfully set.", m, c);
    });
}

void dio_7365_tp1_digin_init(uint32_t a, uint16_t mask)
{
    // The driver gets the address of this variable to name a channel that stands in the way; it
    // stays 0 if nothing is written.
    uint16_t conflict = 0;
    // The driver call must stay a statement of its own. Inside the argument list of dio_done, the
    // order of evaluation would be open and conflict could be read before the driver has set it.
    const uint32_t bits = fpga_dio_tp1_digin_init(dio_base(a), slot_of(a), DIO_PORT, mask, &conflict);
    dio_done(a, bits, {"Digin Init", conflict, 0, 0, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1203, "DIO_7365_TP1_M%d: Digital in function for channels 0x%04x successfully "
                                          "initialized.",
                        m, mask);
    });
}

void dio_7365_tp1_pwm2d_init(uint32_t a, uint16_t mask, int range, int mode)
{
    uint16_t conflict = 0;
    const uint32_t bits = fpga_dio_tp1_pwm2d_init(dio_base(a), slot_of(a), DIO_PORT, mask, range, mode, &conflict);
    // Range and update mode are carried along because messages 404 and 405 print the rejected
    // value.
    dio_done(a, bits, {"PWM in init", conflict, range, mode, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1204,
                        "DIO_7365_TP1_M%d: PWM in function for channels 0x%04x successfully initialized. Range = %d, "
                        "UpdateMode = %d",
                        m, mask, range, mode);
    });
}

void dio_7365_tp1_f2d_init(uint32_t a, uint16_t mask, int range)
{
    uint16_t conflict = 0;
    const uint32_t bits = fpga_dio_tp1_f2d_init(dio_base(a), slot_of(a), DIO_PORT, mask, range, &conflict);
    // There is no update mode for this function, so its place in the report holds 0.
    dio_done(a, bits, {"Frequency in init", conflict, range, 0, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1205,
                        "DIO_7365_TP1_M%d: Frequency in function for channels 0x%04x successfully initialized. Range = "
                        "%d.",
                        m, mask, range);
    });
}

void dio_7365_tp1_digout_mode_set(uint32_t a, uint16_t mode)
{
    // Applies to the whole part: neither port nor channel is passed, and the report carries zeros.
    const uint32_t bits = fpga_dio_tp1_digout_mode_set(dio_base(a), slot_of(a), mode);
    dio_done(a, bits, {"Digout mode set", 0, 0, 0, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1206, "DIO_7365_TP1_M%d: Digital output mode set successfully.", m);
    });
}

void dio_7365_tp1_digout_init(uint32_t a, uint16_t mask, int low_side, int high_side)
{
    uint16_t conflict = 0;
    const uint32_t bits =
        fpga_dio_tp1_digout_init(dio_base(a), slot_of(a), DIO_PORT, mask, low_side, high_side, &conflict);
    // The low-side and high-side settings are not in the report, and message 406 for them prints
    // no value.
    dio_done(a, bits, {"Digout init", conflict, 0, 0, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1207,
                        "DIO_7365_TP1_M%d: Digital Out function for channels 0x%04x successfully initialized. LSConfig "
                        "= %d, HSConfig = %d.",
                        m, mask, low_side, high_side);
    });
}

void dio_7365_tp1_pwm_init(uint32_t a, uint16_t mask, int low_side, int high_side, int range, int mode)
{
    uint16_t conflict = 0;
    const uint32_t bits =
        fpga_dio_tp1_pwm_init(dio_base(a), slot_of(a), DIO_PORT, mask, low_side, high_side, range, mode, &conflict);
    // Differs from the plain digital output in carrying range and mode, for messages 404 and 405.
    dio_done(a, bits, {"Pwm Init", conflict, range, mode, 0}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1208,
                        "DIO_7365_TP1_M%d: PWM Out function for channels 0x%04x successfully initialized. Range = %d, "
                        "UpdateMode = %d, LSConfig = %d HSConfig = %d.",
                        m, mask, range, mode, low_side, high_side);
    });
}

void dio_7365_tp1_freq_init(uint32_t a, uint16_t mask, int low_side, int high_side, int range, int limit)
{
    uint16_t conflict = 0;
    const uint32_t bits =
        fpga_dio_tp1_freq_init(dio_base(a), slot_of(a), DIO_PORT, mask, low_side, high_side, range, limit, &conflict);
    // The limit behavior takes the last place of the report for message 407, while the update mode
    // stays 0.
    dio_done(a, bits, {"Frequency out init", conflict, range, 0, limit}, [&](unsigned m) {
        msg_info_printf(MSG_MODULE, 1209,
                        "DIO_7365_TP1_M%d: Frequency Out function for channels 0x%04x successfully initialized. Range "
                        "= %d, LSConfig = %d HSConfig = %d, LimitBehaviour = %d.",
                        m, mask, range, low_side, high_side, limit);
    });
}

// The plain digital reads and writes need only the start address and the port, whereas the PWM and
// frequency calls below also pass the slot.
uint16_t dio_7365_tp1_digin_read(uint32_t a, uint16_t mask) { return fpga_dio_tp1_digin_read(dio_base(a), DIO_PORT, mask); }
uint16_t dio_7365_tp1_digin_read16(uint32_t a) { return fpga_dio_tp1_digin_read16(dio_base(a), DIO_PORT); }
void dio_7365_tp1_pwm2d_read(uint32_t a, int c, double *frequency, double *duty)
{
    fpga_dio_tp1_pwm2d_read(dio_base(a), slot_of(a), DIO_PORT, c, frequency, duty);
}
double dio_7365_tp1_f2d_read(uint32_t a, int c) { return fpga_dio_tp1_f2d_read(dio_base(a), slot_of(a), DIO_PORT, c); }
void dio_7365_tp1_digout_write(uint32_t a, uint16_t mask, uint16_t value)
{
    fpga_dio_tp1_digout_write(dio_base(a), DIO_PORT, mask, value);
}
void dio_7365_tp1_digout_write16(uint32_t a, uint16_t value) { fpga_dio_tp1_digout_write16(dio_base(a), DIO_PORT, value); }
// Returns nothing and checks nothing here, so the channel must have been set up with
// dio_7365_tp1_pwm_init beforehand.
void dio_7365_tp1_pwm_update(uint32_t a, int c, double period, double duty)
{
    fpga_dio_tp1_pwm_update(dio_base(a), slot_of(a), DIO_PORT, c, period, duty);
}
void dio_7365_tp1_freq_update(uint32_t a, int c, double frequency)
{
    fpga_dio_tp1_freq_update(dio_base(a), slot_of(a), DIO_PORT, c, frequency);
}

// Enable and disable act on one channel, while acknowledge and pending take no channel and serve
// the port as a whole.
void dio_7365_tp1_input_int_enable(uint32_t a, int c) { fpga_dio_tp1_input_int_enable(dio_base(a), slot_of(a), DIO_PORT, c); }
void dio_7365_tp1_input_int_disable(uint32_t a, int c) { fpga_dio_tp1_input_int_disable(dio_base(a), slot_of(a), DIO_PORT, c); }
void dio_7365_tp1_input_int_ack(uint32_t a) { fpga_dio_tp1_input_int_ack(dio_base(a), slot_of(a), DIO_PORT); }
int dio_7365_tp1_input_int_pending(uint32_t a) { return fpga_dio_tp1_input_int_pending(dio_base(a), slot_of(a), DIO_PORT); }
// The output interrupts follow the same pattern as the input ones but have their own acknowledge,
// so each side must be acknowledged through its own call.
void dio_7365_tp1_output_int_enable(uint32_t a, int c) { fpga_dio_tp1_output_int_enable(dio_base(a), slot_of(a), DIO_PORT, c); }
void dio_7365_tp1_output_int_disable(uint32_t a, int c) { fpga_dio_tp1_output_int_disable(dio_base(a), slot_of(a), DIO_PORT, c); }
void dio_7365_tp1_output_int_ack(uint32_t a) { fpga_dio_tp1_output_int_ack(dio_base(a), slot_of(a), DIO_PORT); }
int dio_7365_tp1_output_int_pending(uint32_t a) { return fpga_dio_tp1_output_int_pending(dio_base(a), slot_of(a), DIO_PORT); }

// The FPGA type-1 module's user-code API (its ADC and DIO blocks of the
// 7365 application, registers, interrupts, identification) and the ADC
// type-4 module's, in any order, with slots, channels, ports, counts,
// starts and capacities at and past every limit, and time passing in
// between. The modules are the board's register models.
#include <cstdint>

#include "api_calls.h"
#include "frame/board_init.h"
#include "frame/boot_fixture.h"
#include "frame/cfg.h"
#include "frame/idt.h"
#include "io/adc_tp4.h"
#include "io/fpga_adc_tp1.h"
#include "io/fpga_dio_tp1.h"
#include "io/fpga_tp1.h"
#include "io/zk7365.h"
#include "platform/adc_tp4_model.h"
#include "platform/board_devices.h"
#include "platform/fpga_tp1_model.h"
#include "support/board_up.h"

namespace {

// The calls this family's API says end the application; the FPGA blocks'
// drivers return error bits and never stop, run-time reads check nothing.
const fuzz_ends ENDS = {
    // start-up: a missing or wrong module, a failed self-test
    "zk_7365_init", "adc_7365_tp1_init", "dio_7365_tp1_init", "adc_tp4_init",
    // the ADC type-4 module's configuration errors
    "adc_tp4_conversion_trigger_source_set", "adc_tp4_timer_period_set", "adc_tp4_burst_mode_set",
    "adc_tp4_burst_size_set", "adc_tp4_burst_trigger_set", "adc_tp4_timestamping_mode_set", "adc_tp4_single_init2",
    "adc_tp4_burst_init2",
};

constexpr unsigned FPGA_SLOT = 6, FPGA_LINE = 10, ADC_SLOT = 5, ADC_LINE = 9;
// Slots lie 0x200000 apart: slot 6 gives 0x06000006 + 0xC00000 = 0x06C00006, and slot 5 below
// gives 0x06A00006.
constexpr uint32_t FPGA = 0x06000006u + FPGA_SLOT * 0x200000u;
constexpr uint32_t ADC4 = 0x06000006u + ADC_SLOT * 0x200000u;
// Two blocks inside the one FPGA module. The fpga_adc_tp1 calls take the first address and the
// fpga_dio_tp1 calls the second; the fpga_tp1 and IoFpga calls and the 7365 start-up calls take
// the module's own address.
constexpr uint32_t ADC = FPGA + board::FPGA_MIO_ADC, DIO = FPGA + board::FPGA_MIO_DIO;
enum kind : unsigned { KINDS = 1 };

// Points at the fuzz_calls local of the input being run, so it is good only until
// LLVMFuzzerTestOneInput returns. The helpers below draw through it while step() hands the same
// object on as c, so both take from one stream of input.
fuzz_calls *in;
fuzz_handles *handles;
board::fpga_tp1_model *fpga;
// Data buffer shared by the register buffer, group and burst calls. A capacity reduced with %
// (0x10000 + 1) is at most 65536 and a 16-bit count at most 65535, so both fit in its 65600
// elements; a higher limit in those calls needs a larger buffer here.
double values[0x10000 + 64];
constexpr uint32_t GROUP = 300;  // register lists: past the 256 a mixed group takes
// Goes to fpga_tp1_get_appl_id_string without a length, so it must have room for the longest
// string that call can write.
char name[256];

// The flag gives the FPGA's own slot outright, so calls with the matching slot do not depend on
// size() hitting 6. The site is passed on so that the draw in here carries the one this helper was
// called with, as in the helpers below.
unsigned slot(fuzz_site at = {}) { return in->flag(at) ? FPGA_SLOT : in->size({FPGA_SLOT, 15, 16}, at); }
int channel(fuzz_site at = {}) { return in->signed_size({1, 8, 16, 17}, at); }
int port(fuzz_site at = {}) { return in->signed_size({1, 2, 4}, at); }
// The cast keeps the low 16 bits: a draw of 0x10000 becomes 0, so one past a limit of 0xFFFF
// reaches the driver as an empty count.
uint16_t u16_size(std::initializer_list<uint32_t> l, fuzz_site at = {}) { return uint16_t(in->size(l, at)); }

// Makes one call on the module itself. Calls with several drawn arguments go through drawn{...},
// because a braced list is evaluated left to right, while the order of a plain call's arguments is
// up to the compiler and one input could then mean different calls. The label is set before the
// call so that it is already in place if the call ends the application.
void fpga_call(fuzz_calls &c, fuzz_call &call)
{
    uint32_t a = 0, b = 0, d = 0;
    uint64_t id = 0;
    uint16_t s = 0;
    // Drawn before the case is picked, so each case spends this input whether it uses the values
    // or not. The register writes send them; the reads use v as their destination.
    double v = c.real(), scale = c.real();
    // 0 to 16 have their own case and 17 falls to default. A new case needs a higher count here,
    // and that, like any change in the order of draws, changes what a stored input replays as.
    switch (c.pick(18)) {
    case 0: call = "fpga_tp1_get_board_rev"; drawn{FPGA, c.block(&a), c.block(&b)}(fpga_tp1_get_board_rev); break;
    case 1: call = "fpga_tp1_get_fw_id"; drawn{FPGA, c.block(&a), c.block(&b), c.block(&d)}(fpga_tp1_get_fw_id); break;
    case 2: call = "fpga_tp1_get_appl_id"; fpga_tp1_get_appl_id(FPGA, c.block(&id)); break;
    case 3: call = "fpga_tp1_get_appl_id_string"; fpga_tp1_get_appl_id_string(FPGA, c.block(name)); break;
    case 4: call = "fpga_tp1_get_temperature"; drawn{FPGA, c.block(&v), c.block(&s)}(fpga_tp1_get_temperature); break;
    case 5: call = "fpga_tp1_enable_int"; fpga_tp1_enable_int(FPGA, c.u32()); break;
    case 6: call = "fpga_tp1_disable_int"; fpga_tp1_disable_int(FPGA, c.u32()); break;
    case 7: call = "fpga_tp1_ack_int"; fpga_tp1_ack_int(FPGA, c.u32()); break;
    // Both calls run under the first one's label, so trouble in fpga_tp1_pending_int is reported
    // as fpga_tp1_read_int.
    case 8: call = "fpga_tp1_read_int"; fpga_tp1_read_int(FPGA, c.block(&a)); fpga_tp1_pending_int(FPGA, c.u32()); break;
    case 9:
        call = "fpga_tp1_read_reg";
        drawn{FPGA, c.size({0x100, 0x10000}), c.block(&v), c.block(&scale), c.size({0, 1, 2, 3})}(fpga_tp1_read_reg);
        break;
    case 10:
        call = "fpga_tp1_write_reg";
        drawn{FPGA, c.size({0x100, 0x10000}), c.block(&v), c.block(&scale), c.size({0, 1, 2, 3})}(fpga_tp1_write_reg);
        break;
    case 11:
        call = "fpga_tp1_read_reg64";
        drawn{FPGA, c.size({0x100, 0x10000}), c.block(&v), c.block(&scale), c.size({0, 1, 2, 3})}(fpga_tp1_read_reg64);
        break;
    case 12: {
        uint32_t count = c.size({0, 1, 64, 0x10000});
        call = "IoFpga_read_sp_buf";
        drawn{FPGA, c.block(values), c.block(&count), c.block(&a), c.size({0, 1, 16})}(IoFpga_read_sp_buf);
        break;
    }
    case 13: {
        // The remainder keeps every capacity within the buffer: 0x10000 stays as it is, 0x10001
        // becomes 0. Reads and writes share these draws, so the inner pick alone decides the
        // direction and the width.
        const uint32_t buf = c.size({1, 0x100}), capacity = c.size({0, 1, 64, 0x10000}) % (0x10000 + 1);
        const uint32_t format = c.size({0, 1, 2, 3});
        uint32_t count = 0;
        switch (c.pick(4)) {
        case 0:
            call = "fpga_tp1_read_buf";
            drawn{FPGA, buf, c.block(&count), c.block(values), capacity, c.block(&scale), format, c.block(&a)}(
                fpga_tp1_read_buf);
            break;
        case 1:
            call = "fpga_tp1_read_buf64";
            drawn{FPGA, buf, c.block(&count), c.block(values), capacity, c.block(&scale), format, c.block(&a)}(
                fpga_tp1_read_buf64);
            break;
        case 2:
            call = "fpga_tp1_write_buf";
            drawn{FPGA, buf, capacity, c.block(values), c.block(&scale), format}(fpga_tp1_write_buf);
            break;
        default:
            call = "fpga_tp1_write_buf64";
            drawn{FPGA, buf, capacity, c.block(values), c.block(&scale), format}(fpga_tp1_write_buf64);
            break;
        }
        break;
    }
    case 14: {
        // Register groups: lists of the caller's length, any of them missing.
        static uint32_t regs[GROUP], formats[GROUP];
        static double scales[GROUP];
        // Refilled at each call with registers 1 to 300, formats cycling through 0 to 3 and a
        // scale of 1.0: entry 5 is register 6 in format 1. Unlike the single-register calls, the
        // groups get no drawn scale.
        for (uint32_t k = 0; k < GROUP; ++k)
            regs[k] = k + 1, formats[k] = k & 3u, scales[k] = 1.0;
        const uint32_t group = c.size({63, 64});
        // The remainder by 301 keeps each count within the lists: 257, one past the limit, stays
        // 257, while 301 becomes 0.
        uint32_t counts[2] = {c.size({0, 1, 256, 257}) % (GROUP + 1), c.size({0, 1, 256, 257}) % (GROUP + 1)};
        // The mixed calls take two groups at once, and each pointer is drawn separately, so one
        // group can lack a list that the other has. When present, both groups use the same arrays,
        // so the two halves of a mixed read store into the same values.
        const uint32_t *rr[2] = {c.block(regs), c.block(regs)}, *ff[2] = {c.block(formats), c.block(formats)};
        double *vv[2] = {c.block(values), c.block(values)};
        // The write calls want pointers to const, and an array of double * does not convert to an
        // array of const double *. The pointers are copied from vv and not drawn again, so a read
        // and a write of the same input have the same lists missing.
        const double *cv[2] = {vv[0], vv[1]}, *ss[2] = {c.block(scales), c.block(scales)};
        switch (c.pick(4)) {
        case 0: call = "fpga_tp1_read_reg_grp"; fpga_tp1_read_reg_grp(FPGA, group, counts[0], rr[0], vv[0], ss[0], ff[0]); break;
        case 1: call = "fpga_tp1_write_reg_grp"; fpga_tp1_write_reg_grp(FPGA, group, counts[0], rr[0], cv[0], ss[0], ff[0]); break;
        case 2:
            call = "fpga_tp1_read_reg_grp_mixed";
            drawn{FPGA, group, c.block(counts), c.block(rr), c.block(vv), c.block(ss), c.block(ff)}(
                fpga_tp1_read_reg_grp_mixed);
            break;
        default:
            call = "fpga_tp1_write_reg_grp_mixed";
            drawn{FPGA, group, c.block(counts), c.block(rr), c.block(cv), c.block(ss), c.block(ff)}(
                fpga_tp1_write_reg_grp_mixed);
            break;
        }
        break;
    }
    case 15:
        switch (c.pick(4)) {
        case 0: call = "IoFpga_read_sp_reg"; drawn{FPGA, c.block(&v), c.size({0, 1, 2})}(IoFpga_read_sp_reg); break;
        case 1: call = "IoFpga_write_sp_reg"; drawn{FPGA, c.block(&v), c.size({2, 3, 4})}(IoFpga_write_sp_reg); break;
        case 2:
            call = "IoFpga_write_sp_buf";
            drawn{FPGA, c.block(values), c.size({0, 1, 64}) % (0x10000 + 1), c.size({0, 2, 3})}(IoFpga_write_sp_buf);
            break;
        default:
            call = "fpga_tp1_write_reg64";
            drawn{FPGA, c.size({0x100, 0x10000}), c.block(&v), c.block(&scale), c.size({0, 1, 2, 3})}(
                fpga_tp1_write_reg64);
            break;
        }
        break;
    // Three calls under one label. None of them is listed in ENDS, so sharing the label does not
    // blur which call may end the application.
    case 16:
        call = "fpga_tp1_get_pb_id";
        drawn{FPGA, c.block(&a), c.block(&b), c.block(&d)}(fpga_tp1_get_pb_id);
        fpga_tp1_get_flash_type(FPGA, c.block(&a));
        fpga_tp1_get_product_id(FPGA, c.block(&s));
        break;
    default: call = "fpga_tp1_conv_float_to_uint32"; fpga_tp1_conv_float_to_uint32(c.real()); break;
    }
}

// Makes one call on the FPGA's ADC block. Slot and channel are drawn separately, so a right slot
// can meet a wrong channel and the reverse.
void adc_call(fuzz_calls &c, fuzz_call &call)
{
    uint16_t n = 0, ready = 0;
    double v = 0;
    switch (c.pick(17)) {
    case 0:
        call = "fpga_adc_tp1_conversion_trigger_source_set";
        drawn{ADC, slot(), channel(), c.signed_size({1, 4})}(fpga_adc_tp1_conversion_trigger_source_set);
        break;
    case 1:
        call = "fpga_adc_tp1_timer_period_set";
        drawn{ADC, slot(), channel(), c.real()}(fpga_adc_tp1_timer_period_set);
        break;
    case 2:
        call = "fpga_adc_tp1_burst_mode_set";
        drawn{ADC, slot(), channel(), c.signed_size({1, 2})}(fpga_adc_tp1_burst_mode_set);
        break;
    case 3:
        call = "fpga_adc_tp1_burst_size_set";
        drawn{ADC, slot(), channel(), c.size({1, 0x400, 0x10000})}(fpga_adc_tp1_burst_size_set);
        break;
    case 4:
        call = "fpga_adc_tp1_burst_trigger_set";
        drawn{ADC, slot(), channel(), c.signed_size({1, 4})}(fpga_adc_tp1_burst_trigger_set);
        break;
    case 5:
        call = "fpga_adc_tp1_channel_control";
        drawn{ADC, c.u16(), c.signed_size({0, 1, 2})}(fpga_adc_tp1_channel_control);
        break;
    case 6: call = "fpga_adc_tp1_sw_trigger"; fpga_adc_tp1_sw_trigger(ADC, c.u32()); break;
    case 7:
        call = "fpga_adc_tp1_no_of_converted_values_read";
        drawn{ADC, channel(), c.signed_size({0, 1, 2}), c.block(&n)}(fpga_adc_tp1_no_of_converted_values_read);
        break;
    case 8: call = "fpga_adc_tp1_data_ready"; fpga_adc_tp1_data_ready(ADC, channel()); break;
    case 9:
        call = "fpga_adc_tp1_single_init";
        drawn{ADC, slot(), channel(), c.signed_size({0, 1}), c.signed_size({1, 4}), c.real()}(fpga_adc_tp1_single_init);
        break;
    case 10:
        call = "fpga_adc_tp1_single_new_read";
        drawn{ADC, slot(), channel(), c.block(&v)}(fpga_adc_tp1_single_new_read);
        break;
    case 11:
        call = "fpga_adc_tp1_single_current_read";
        drawn{ADC, slot(), channel(), c.block(&ready), c.block(&v)}(fpga_adc_tp1_single_current_read);
        break;
    case 12:
        call = "fpga_adc_tp1_burst_init";
        drawn{ADC, slot(), channel(), c.signed_size({0, 1}), c.signed_size({1, 2}), c.size({1, 0x400, 0x10000}),
              c.signed_size({1, 4}), c.signed_size({1, 4}), c.real()}(fpga_adc_tp1_burst_init);
        break;
    case 13:
        // No capacity goes with the buffer here. The count is 16 bits wide, so even 0xFFFF values
        // fit without a remainder.
        call = "fpga_adc_tp1_burst_new_read";
        drawn{ADC, slot(), channel(), u16_size({0, 0x3FF, 0x400}), u16_size({1, 0x400, 0xFFFF}), c.block(values)}(
            fpga_adc_tp1_burst_new_read);
        break;
    case 14:
        call = "fpga_adc_tp1_burst_current_read";
        drawn{ADC, slot(), channel(), u16_size({0, 0x3FF, 0x400}), u16_size({1, 0x400, 0xFFFF}), c.block(&ready),
              c.block(values)}(fpga_adc_tp1_burst_current_read);
        break;
    case 15:
        // A label for a group, not the name of a function: it stands for the four interrupt reads
        // below.
        call = "fpga_adc_tp1_int_read";
        switch (c.pick(4)) {
        case 0: fpga_adc_tp1_burst_start_int_read(ADC, c.block(&n)); break;
        case 1: fpga_adc_tp1_data_ready_int_read(ADC, c.block(&n)); break;
        case 2: fpga_adc_tp1_data_lost_int_read(ADC, c.block(&n)); break;
        default: fpga_adc_tp1_conv_trigger_ovfl_int_read(ADC, c.block(&n)); break;
        }
        break;
    // The drawn count goes in through the pointer, as this call has no capacity argument; the
    // type-4 call of the same kind starts its count at 0 and passes the capacity separately.
    default: {
        uint16_t count = u16_size({1, 0x400, 0xFFFF});
        call = "fpga_adc_tp1_burst_immediate_read";
        drawn{ADC, slot(), channel(), c.block(&count), c.block(values)}(fpga_adc_tp1_burst_immediate_read);
        break;
    }
    }
}

// Makes one call, or a related pair, on the FPGA's DIO block. In a pair the second call draws its
// own arguments, so it may look at another port than the first one touched.
void dio_call(fuzz_calls &c, fuzz_call &call)
{
    uint16_t conflict = 0;
    double f = 0, duty = 0;
    // Of the numbers 0 to 15 only 13 has no case of its own; it reaches the output interrupt
    // acknowledge in default.
    switch (c.pick(16)) {
    case 0:
        call = "fpga_dio_tp1_digin_init";
        drawn{DIO, slot(), port(), c.u16(), c.block(&conflict)}(fpga_dio_tp1_digin_init);
        break;
    case 1:
        call = "fpga_dio_tp1_digin_read";
        drawn{DIO, port(), c.u16()}(fpga_dio_tp1_digin_read);
        fpga_dio_tp1_digin_read16(DIO, port());
        break;
    case 2:
        call = "fpga_dio_tp1_f2d_init";
        drawn{DIO, slot(), port(), c.u16(), c.signed_size({0, 1, 2}), c.block(&conflict)}(fpga_dio_tp1_f2d_init);
        break;
    case 3:
        call = "fpga_dio_tp1_pwm2d_read";
        drawn{DIO, slot(), port(), channel(), c.block(&f), c.block(&duty)}(fpga_dio_tp1_pwm2d_read);
        break;
    case 4: call = "fpga_dio_tp1_f2d_read"; drawn{DIO, slot(), port(), channel()}(fpga_dio_tp1_f2d_read); break;
    case 5: call = "fpga_dio_tp1_digout_mode_set"; drawn{DIO, slot(), c.u16()}(fpga_dio_tp1_digout_mode_set); break;
    case 6:
        call = "fpga_dio_tp1_digout_write";
        drawn{DIO, port(), c.u16(), c.u16()}(fpga_dio_tp1_digout_write);
        drawn{DIO, port(), c.u16()}(fpga_dio_tp1_digout_write16);
        break;
    case 7:
        call = "fpga_dio_tp1_pwm_update";
        drawn{DIO, slot(), port(), channel(), c.real(), c.real()}(fpga_dio_tp1_pwm_update);
        break;
    case 8:
        call = "fpga_dio_tp1_freq_update";
        drawn{DIO, slot(), port(), channel(), c.real()}(fpga_dio_tp1_freq_update);
        break;
    case 9:
        call = "fpga_dio_tp1_input_int_enable";
        drawn{DIO, slot(), port(), channel()}(fpga_dio_tp1_input_int_enable);
        break;
    case 10:
        call = "fpga_dio_tp1_output_int_enable";
        drawn{DIO, slot(), port(), channel()}(fpga_dio_tp1_output_int_enable);
        break;
    case 11:
        call = "fpga_dio_tp1_input_int_disable";
        drawn{DIO, slot(), port(), channel()}(fpga_dio_tp1_input_int_disable);
        break;
    case 12:
        call = "fpga_dio_tp1_input_int_ack";
        drawn{DIO, slot(), port()}(fpga_dio_tp1_input_int_ack);
        drawn{DIO, slot(), port()}(fpga_dio_tp1_input_int_pending);
        break;
    case 14:
        call = "fpga_dio_tp1_pwm2d_init";
        drawn{DIO, slot(), port(), c.u16(), c.signed_size({1, 16}), c.signed_size({0, 1}), c.block(&conflict)}(
            fpga_dio_tp1_pwm2d_init);
        break;
    case 15:
        call = "fpga_dio_tp1_digout_init";
        drawn{DIO, slot(), port(), c.u16(), c.signed_size({0, 1}), c.signed_size({0, 1}), c.block(&conflict)}(
            fpga_dio_tp1_digout_init);
        break;
    default:
        call = "fpga_dio_tp1_output_int_ack";
        drawn{DIO, slot(), port()}(fpga_dio_tp1_output_int_ack);
        drawn{DIO, slot(), port()}(fpga_dio_tp1_output_int_pending);
        break;
    }
}

// The type-4 calls take a 16-bit channel and no slot, so they have this helper in place of slot()
// and channel().
uint16_t adc4_channel(fuzz_site at = {}) { return u16_size({1, 15, 16, 0xFFFF}, at); }

// Makes one call on the ADC type-4 module. Its configuration calls are the ones ENDS allows to end
// the application, and the labels here must be spelled exactly as they are there, so rename both
// together.
void adc4_call(fuzz_calls &c, fuzz_call &call)
{
    uint16_t n = 0, ready = 0;
    double v = 0;
    // Drawn ahead of the pick, so cases without a buffer spend it too. The result is 0 to 0x10000,
    // and it is independent of the count asked for: a burst read can ask for 0x400 values with
    // room for only 1.
    const uint32_t capacity = c.size({0, 1, 0x400, 0x10000}) % (0x10000 + 1);
    switch (c.pick(17)) {
    case 0:
        call = "adc_tp4_conversion_trigger_source_set";
        drawn{ADC4, adc4_channel(), c.u16()}(adc_tp4_conversion_trigger_source_set);
        break;
    case 1: call = "adc_tp4_timer_period_set"; drawn{ADC4, adc4_channel(), c.real()}(adc_tp4_timer_period_set); break;
    case 2: call = "adc_tp4_burst_mode_set"; drawn{ADC4, adc4_channel(), c.u16()}(adc_tp4_burst_mode_set); break;
    case 3:
        call = "adc_tp4_burst_size_set";
        drawn{ADC4, adc4_channel(), u16_size({1, 0x400, 0xFFFF})}(adc_tp4_burst_size_set);
        break;
    case 4: call = "adc_tp4_burst_trigger_set"; drawn{ADC4, adc4_channel(), c.u16()}(adc_tp4_burst_trigger_set); break;
    case 5:
        call = "adc_tp4_timestamping_mode_set";
        drawn{ADC4, c.u16(), c.u16(), c.u16()}(adc_tp4_timestamping_mode_set);
        break;
    case 6:
        call = "adc_tp4_single_init2";
        drawn{ADC4, adc4_channel(), c.u16(), c.u16(), c.real()}(adc_tp4_single_init2);
        break;
    case 7:
        call = "adc_tp4_burst_init2";
        drawn{ADC4, adc4_channel(), c.u16(), c.u16(), u16_size({1, 0x400, 0xFFFF}), c.u16(), c.u16(), c.real()}(
            adc_tp4_burst_init2);
        break;
    case 8: call = "adc_tp4_channel_control"; drawn{ADC4, c.u32(), c.size({0, 1, 2})}(adc_tp4_channel_control); break;
    case 9: call = "adc_tp4_sw_trigger"; adc_tp4_sw_trigger(ADC4, c.u32()); break;
    case 10:
        call = "adc_tp4_no_of_converted_values_read";
        drawn{ADC4, adc4_channel(), c.u16(), c.block(&n)}(adc_tp4_no_of_converted_values_read);
        break;
    case 11: call = "adc_tp4_data_ready"; adc_tp4_data_ready(ADC4, adc4_channel()); break;
    // The new and the current read form a pair, each with its own channel; both store into the
    // same v.
    case 12:
        call = "adc_tp4_single_new_read";
        drawn{ADC4, adc4_channel(), c.block(&v)}(adc_tp4_single_new_read);
        drawn{ADC4, adc4_channel(), c.block(&ready), c.block(&v)}(adc_tp4_single_current_read);
        break;
    case 13:
        call = "adc_tp4_burst_new_read";
        drawn{ADC4, adc4_channel(), u16_size({0, 0x3FF}), u16_size({1, 0x400, 0xFFFF}), c.block(values), capacity}(
            adc_tp4_burst_new_read);
        break;
    case 14:
        call = "adc_tp4_burst_current_read";
        drawn{ADC4, adc4_channel(), u16_size({0, 0x3FF}), u16_size({1, 0x400, 0xFFFF}), c.block(&ready), c.block(values),
              capacity}(adc_tp4_burst_current_read);
        break;
    case 15: {
        uint16_t count = 0;
        call = "adc_tp4_burst_immediate_read";
        drawn{ADC4, adc4_channel(), c.block(&count), c.block(values), capacity}(adc_tp4_burst_immediate_read);
        break;
    }
    default:
        switch (c.pick(4)) {
        case 0: call = "adc_tp4_data_ready_int_enable"; adc_tp4_data_ready_int_enable(ADC4, c.signed_size({1, 16})); break;
        case 1: call = "adc_tp4_data_ready_int_disable"; adc_tp4_data_ready_int_disable(ADC4, c.signed_size({1, 16})); break;
        case 2: call = "adc_tp4_data_ready_int_ack"; adc_tp4_data_ready_int_ack(ADC4); adc_tp4_data_ready_int_read(ADC4, c.block(&n)); break;
        // The one call here without a module address.
        default: call = "adc_tp4_next_pending_int_get"; adc_tp4_next_pending_int_get(c.block(&n)); break;
        }
        break;
    }
}

// Makes one random call or lets time pass, then hands the label to the check after the call. The
// family label set first covers the draws made before the called function puts its own name in its
// place.
void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    switch (c.pick(7)) {
    // The board setup below makes none of these four calls, so the other calls can come before any
    // start-up, after one, or between repeated ones.
    case 6:
        call = "start-up";
        switch (c.pick(4)) {
        case 0: call = "zk_7365_init"; zk_7365_init(FPGA); break;
        case 1: call = "adc_7365_tp1_init"; adc_7365_tp1_init(FPGA); break;
        case 2: call = "dio_7365_tp1_init"; dio_7365_tp1_init(FPGA); break;
        default: call = "adc_tp4_init"; adc_tp4_init(ADC4); break;
        }
        break;
    case 0: call = "FPGA"; fpga_call(c, call); break;
    case 1: call = "FPGA ADC"; adc_call(c, call); break;
    case 2: call = "FPGA DIO"; dio_call(c, call); break;
    // Two of the seven numbers lead to the type-4 module, which makes it twice as likely as each
    // FPGA family if the pick is even.
    case 3:
    case 4: call = "ADC type 4"; adc4_call(c, call); break;
    default:
        call = "time passes";
        // From 1 to 10000000 units and round about, so both a short wait and a long one come up.
        // The poll follows the advance so that it runs at the new time.
        board::time_advance(uint64_t(c.size({1, 1000, 100000, 10000000})));
        board::cpu_poll();
        break;
    }
    // Reached only when the call has returned; call then holds the last label set, which for a
    // pair is the first function's name.
    fuzz_after_call(call, *handles, c);
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Static, so the object outlives this function and the pointer stays good for every later
    // input.
    static fuzz_handles h(KINDS);
    handles = &h;
    return 0;
}

// Runs one input from a fresh board. Setup and step capture nothing and reach the shared state
// through the globals, so in must be set before the harness call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    fuzz_on_fresh_board(c, *handles, {}, ENDS, [] {
        // The process lives on from input to input, so the models of the previous one are removed
        // before new ones are installed.
        board::fpga_tp1_model_remove_all();
        board::adc_tp4_model_remove_all();
        board::board_devices_install(false);  // no board flash: erasing its 16 MB was most of an input
        // One poll step is a ten-thousandth of time_rate(): a rate of 1000000 gives a step of 100.
        board::cpu_set_poll_step(board::time_rate() / 10000);
        // Slot, type and line must agree with the addresses above and the models installed below;
        // the slots are described before the configuration sections are set.
        zk7310_fixture_set_slot(FPGA_SLOT, {ZK7310_CLASS_FPGA, 1, 1u << (FPGA_LINE - 1), 1, 5});
        zk7310_fixture_set_slot(ADC_SLOT, {ZK7310_CLASS_ADC, 4, 1u << (ADC_LINE - 1), 1, 0});
        zk7310_io_cfg_sections_set();
        // The drivers keep state in statics that outlive an input. Without these calls and the two
        // memsets, a module started by one input would still count as started in the next, and a
        // failing input might not repeat on its own.
        fpga_tp1_forget();
        fpga_adc_tp1_forget();
        fpga_dio_tp1_forget();
        zk7365_forget();
        std::memset(InitDone, 0, sizeof InitDone);
        std::memset(AdcTp4pp, 0, sizeof AdcTp4pp);
        // Comes after fpga_tp1_forget(), so that the entry is not lost to it.
        fpga_tp1_address_table[0] = FPGA;
        fpga = board::fpga_tp1_model_install(FPGA);
        // The start-up calls end the application on a wrong module, so the model is given the 7365
        // application's name and id before any of them can run.
        board::fpga_tp1_model_set_application(fpga, "ZK7365", ZK7365_FIRMWARE_APPL_ID);
        board::fpga_tp1_model_set_adc(fpga, {});
        board::adc_tp4_model_install(ADC4);
        // The interrupt tables are cleared before the descriptor is initialised, so no handler of
        // the previous input is carried over.
        zk7310_idt_clear();
        zk7310_io_cfg_sections_set();
        zk7310_init_int_descriptor();
    }, step);
    return 0;
}

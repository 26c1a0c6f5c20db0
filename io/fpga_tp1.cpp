/*
 * Brings an FPGA module into service and watches over it afterwards. Start-up checks the slot's
 * configuration, the FPGA's status, the piggy-back's identity and the application ID in that order
 * and ends the program at the first failure, so a slot is marked as done only after everything has
 * passed. The first start-up also hooks the supervision into the background processing; it runs
 * the same error detection again for the marked slots. Call counter and last warned temperature
 * are shared by all slots.
 */
#include "io/fpga_tp1.h"

#include <cstdarg>
#include <cstring>

#include "frame/cfg.h"
#include "frame/stdsvc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "io/fpga_tp1_hw.h"
#include "io/zkio.h"
#include "io/zksint.h"
#include "platform/cpu.h"
#include "platform/exit.h"

uint16_t FpgaTp1InitDone[16];
uint32_t fpga_tp1_periodic_error_detect_init;

using namespace fpga_tp1;

namespace {

// Byte offsets from the module base. The low ones, up to 0xC10, are 32-bit registers accessed with
// rd32 and wr32; those from 0x1FFC80 on are single halfwords accessed with rd and wr.
constexpr uint32_t REG_APPL_NAME = 0x000, REG_APPL_ID_HIGH = 0x700, REG_APPL_ID_LOW = 0x710, REG_FW_ID = 0x800,
                   REG_TEMPERATURE = 0xA00, REG_INT_MASTER = 0xC00, REG_INT_ENABLE = 0xC10,
                   REG_PRODUCT_ID = 0x1FFC80, REG_BOARD_REV = 0x1FFC88, REG_TEST_STATUS = 0x1FFCF8,
                   REG_PB_CTRL = 0x1FFD80, REG_AUTOBOOT_VALUE = 0x1FFE80, REG_AUTOBOOT_CMD = 0x1FFE88,
                   REG_AUTOBOOT_START = 0x1FFE90, REG_AUTOBOOT_STATUS = 0x1FFE98, REG_AUTOBOOT_UNLOCK = 0x1FFEA0,
                   REG_PB_ID = 0x1FFEA8, REG_PB_REV = 0x1FFEB0, REG_CONFIG_CTRL = 0x1FFEC0,
                   REG_SELMAP_STATUS = 0x1FFEC8;
constexpr uint16_t PRODUCT_WITH_SENSOR = 0x2869;
// A value of the whole pb_ctrl word, compared for equality and not used as a mask. Its bit 0x80 is
// clear, so it cannot be taken for a supply fault.
constexpr uint16_t PB_NOT_POWERED = 0x26;
// pb_ctrl bit the piggy-back's supply monitor latches on an overvoltage or
// overcurrent fault.
constexpr uint16_t PB_SUPPLY_FAULT = 0x80;
// The framework takes any word before an autoboot command; ours is fixed.
constexpr uint16_t AUTOBOOT_UNLOCK_WORD = 0x5A5A;
// Board time an autoboot takes at most (the module loads its FPGA from its flash).
constexpr double AUTOBOOT_SECONDS = 5.0;
// Counted in calls of the supervision hook, not in time.
constexpr uint32_t SUPERVISION_PERIOD = 1000;

uint32_t supervision_calls;
// Temperature of the last warning; 0.0 means that the next reading of 105 degrees or more warns at
// once.
double last_warned_temperature;

}  // namespace

namespace fpga_tp1 {

// A missing configuration section or an index past its end reads as 0. That is neither the class
// nor the type of this module, so such a slot counts as not fitted instead of causing a stray
// read.
uint16_t io_word(unsigned index)
{
    return (zk7310_IO_cfg_section && index < ZK7310_IOCFG_WORDS) ? zk7310_IO_cfg_section[index].get() : 0;
}

bool is_fpga_slot(unsigned slot)
{
    return io_word(ZK7310_IOCFG_CLASS + slot) == FPGA_TP1_CLASS && io_word(ZK7310_IOCFG_TYPE + slot) == FPGA_TP1_TYPE;
}

unsigned module_number(uint32_t base)
{
    const unsigned slot = slot_of(base);
    return zk7310_get_current_module_number(FPGA_TP1_CLASS, io_word(ZK7310_IOCFG_TYPE + slot), slot);
}

// Prints the error, then leaves the program with exit code 1. Control does not come back, which is
// why stop() has no va_end.
void vstop(int module, int number, const char *format, va_list args)
{
    msg_do_printf(MSG_MC_ERROR, MSG_DLG_DEFAULT, module, number, format, args);
    board::board_exit(1);
}

// Callers rely on this not returning: fpga_tp1_init_receiver, for instance, uses its receiver
// pointer directly after the null check that ends here.
void stop(int number, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vstop(MSG_MODULE, number, format, args);
}

// Waits on the board's clock and keeps calling zkio_poll, so I/O polling goes on during long waits
// such as the second in fpga_tp1_rst.
void wait_seconds(double seconds)
{
    const uint64_t end = board::device_clock_after(seconds);
    while (!board::device_clock_passed(end))
        zkio_poll();
}

}  // namespace fpga_tp1

// Clearing the hook flag as well makes the next fpga_tp1_init install the supervision again.
void fpga_tp1_forget()
{
    std::memset(FpgaTp1InitDone, 0, sizeof FpgaTp1InitDone);
    fpga_tp1_periodic_error_detect_init = 0;
    supervision_calls = 0;
    last_warned_temperature = 0.0;
}

// ---- identification ----
// A getter given no place for one of its results reads and writes nothing.

void fpga_tp1_get_board_rev(uint32_t base, uint32_t *a, uint32_t *b)
{
    if (a == nullptr || b == nullptr)
        return;
    // Two fields of one halfword: 0x0302 gives a = 2 and b = 3.
    const uint16_t v = rd(base, REG_BOARD_REV);
    *a = v & 0xFu;
    *b = (v >> 8) & 0x1Fu;
}

void fpga_tp1_get_flash_type(uint32_t base, uint32_t *type)
{
    if (type == nullptr)
        return;
    // Type 2 needs both configuration words to match; anything else, including a missing
    // configuration, gives type 1. The flash driver picks its command set from this result.
    const unsigned slot = slot_of(base);
    *type = (io_word(36 + slot) == 6 && io_word(52 + slot) == 2) ? 2 : 1;
}

void fpga_tp1_get_fw_id(uint32_t base, uint32_t *family, uint32_t *revision, uint32_t *sub)
{
    if (family == nullptr || revision == nullptr || sub == nullptr)
        return;
    // Read as one 32-bit value so that the three fields belong together: 0x00120304 gives family
    // 0x12, revision 3 and sub 4.
    const uint32_t v = rd32(base, REG_FW_ID);
    *family = (v >> 16) & 0x3FFFu;
    *revision = (v >> 8) & 0xFFu;
    *sub = v & 0xFFu;
}

void fpga_tp1_get_pb_id(uint32_t base, uint32_t *family, uint32_t *revision, uint32_t *sub)
{
    if (family == nullptr || revision == nullptr || sub == nullptr)
        return;
    *family = rd(base, REG_PB_ID) & 0x3FFFu;
    const uint16_t r = rd(base, REG_PB_REV);
    *revision = (r >> 8) & 0xFFu;
    *sub = r & 0xFFu;
}

void fpga_tp1_get_appl_id(uint32_t base, uint64_t *id)
{
    if (id == nullptr)
        return;
    // Widened to 64 bits before the shift below; shifting a 32-bit value by 32 would be undefined.
    const uint64_t upper = rd32(base, REG_APPL_ID_HIGH);
    const uint64_t lower = rd32(base, REG_APPL_ID_LOW);
    *id = (upper << 32) + lower;
}

void fpga_tp1_get_appl_id_string(uint32_t base, char *name)
{
    if (name == nullptr)
        return;
    // 64 registers of four characters fill exactly 256 bytes, which the caller has to provide. The
    // registers are 16 bytes apart, and the lowest byte of each is its first character.
    for (unsigned i = 0; i < 64; ++i) {
        const uint32_t w = rd32(base, REG_APPL_NAME + 16 * i);
        for (unsigned c = 0; c < 4; ++c)
            name[4 * i + c] = static_cast<char>((w >> (8 * c)) & 0xFFu);
    }
    // Replaces the last character read, so the result is terminated even if the module fills all
    // 256 bytes.
    name[255] = 0;
}

void fpga_tp1_get_product_id(uint32_t base, uint16_t *id)
{
    if (id != nullptr)
        *id = rd(base, REG_PRODUCT_ID);
}

void fpga_tp1_get_temperature(uint32_t base, double *celsius, uint16_t *status)
{
    if (celsius == nullptr || status == nullptr)
        return;
    // The low four bits are masked out of the reading, and bit 0 is returned as the status. A raw
    // value of 0x9770 (38768) gives 38768 * 503.975 / 65536 - 273.15, about 25.0 degrees.
    const uint32_t v = rd32(base, REG_TEMPERATURE);
    *celsius = double(v & 0xFFF0u) * 503.975 / 65536.0 - 273.15;
    *status = static_cast<uint16_t>(v & 1u);
}

// ---- supervision ----

namespace {

// The temperature, on modules that have a sensor (false: none, never read).
bool sensor_temperature(uint32_t base, double *celsius)
{
    uint16_t product = 0;
    fpga_tp1_get_product_id(base, &product);
    if (product != PRODUCT_WITH_SENSOR)
        return false;
    // Needed only because the getter reads nothing without a place for the status; the value is
    // not used.
    uint16_t flag = 0;
    fpga_tp1_get_temperature(base, celsius, &flag);
    return true;
}

}  // namespace

// Collects the error bits from three status registers and logs each one. With pb_ctrl at 0x26 and
// test bit 0 set the result is 0x4 | 0x8 = 0xC. The caller decides what is fatal:
// FPGA_TP1_ERR_FATAL is 0xE, so a CRC error or overheating alone is reported but does not end the
// program.
uint32_t fpga_tp1_detect_onboard_errors(uint32_t base)
{
    const uint16_t pb_ctrl = rd(base, REG_PB_CTRL);
    const uint16_t selmap = rd(base, REG_SELMAP_STATUS);
    const uint16_t test = rd(base, REG_TEST_STATUS);
    uint32_t err = 0;
    if (selmap & 0x1u)
        err |= FPGA_TP1_ERR_CRC;
    // A piggy-back that never powered up has no correct supply voltage.
    if (pb_ctrl == PB_NOT_POWERED)
        err |= FPGA_TP1_ERR_PB_VOLTAGE;
    else if (pb_ctrl & PB_SUPPLY_FAULT)
        err |= FPGA_TP1_ERR_PB_OVERCURRENT;
    if (test & 0x1u)
        err |= FPGA_TP1_ERR_TEST_IF;
    // texts[k] belongs to error bit k, so its order has to follow the FPGA_TP1_ERR_ values.
    if (err != 0) {
        static const char *const texts[4] = {
            "FPGA_TP1 firmware error 0x%01lX! CRC-Error while programming FPGA. (selmap_status: 0x%X, pb_ctrl: 0x%X)",
            "FPGA_TP1 firmware error 0x%01lX! Overvoltage or overcurrent fault on PB module. (selmap_status: 0x%X, "
            "pb_ctrl: 0x%X)",
            "FPGA_TP1 firmware error 0x%01lX! Incorrect voltage on PB module. (selmap_status: 0x%X, pb_ctrl: 0x%X)",
            "FPGA_TP1 firmware error 0x%01lX! Error while using interface for automated test. (selmap_status: 0x%X, "
            "pb_ctrl: 0x%X)",
        };
        msg_info_printf(MSG_MODULE, 0, "FPGA_TP1 firmware error(s) 0x%01lX detected!", static_cast<unsigned long>(err));
        for (unsigned k = 0; k < 4; ++k)
            if (err & (1u << k))
                msg_info_printf(MSG_MODULE, 0, texts[k], static_cast<unsigned long>(err & (1u << k)), selmap,
                                pb_ctrl);
        return err;
    }
    // Reached only without register errors; otherwise the temperature is not looked at in this
    // pass.
    double t = 0.0;
    if (sensor_temperature(base, &t)) {
        if (t >= 125.0) {
            msg_info_printf(MSG_MODULE, 0,
                            "FPGA_TP1 FPGA overheated: %3.1f degrees Celsius! FPGA board is going into reset to cool "
                            "down to 85 degrees Celsius.",
                            t);
            return FPGA_TP1_ERR_OVERHEATED;
        }
        if (t >= 105.0) {
            // Warns again only after a further rise of 3 degrees: after a warning at 106.0 the
            // next one comes at 109.0, so a steadily warm board does not fill the log.
            if (t >= last_warned_temperature + 3.0) {
                msg_info_printf(MSG_MODULE, 0,
                                "FPGA7310Tp1 FPGA temperature: %3.1f degrees Celsius - WARNING: FPGA reset will be "
                                "initiated at 125 degrees Celsius!",
                                t);
                last_warned_temperature = t;
            }
        } else {
            // Below 105 degrees the warning is armed again.
            last_warned_temperature = 0.0;
        }
    }
    return err;
}

// Background hook. It does its work on every 1000th call and returns at once on the others, which
// keeps the register reads rare.
void fpga_tp1_evaluate_onboard_errors()
{
    if (++supervision_calls < SUPERVISION_PERIOD)
        return;
    supervision_calls = 0;
    for (unsigned s = 0; s < 16; ++s) {
        if (FpgaTp1InitDone[s] != 1)
            continue;
        uint32_t base = 0;
        // Finds the module address that belongs to the slot; zero entries of the table are unused,
        // and a slot without an address is skipped.
        for (uint32_t a : fpga_tp1_address_table)
            if (a != 0 && slot_of(a) == s)
                base = a;
        if (base == 0)
            continue;
        const uint32_t err = fpga_tp1_detect_onboard_errors(base);
        if (err & FPGA_TP1_ERR_FATAL) {
            msg_info_printf(0, 0, "ERRORSTATE: %X", err & FPGA_TP1_ERR_FATAL);
            stop(307, "fpga_tp1_evaluate_onboard_errors: Fatal hardware error on the FPGA module type 1! See logfile "
                      "for details.");
        }
    }
}

// ---- reset, repair, autoboot ----

void fpga_tp1_rst(uint32_t base)
{
    wr(base, REG_CONFIG_CTRL, 0x20);
    wait_seconds(1.0);
    wr(base, REG_CONFIG_CTRL, 0x80);
}

// Tries to power up a piggy-back that reports the not-powered value and does nothing in any other
// state. If the value is still there after the sequence, the program ends.
void check_piggy_back_initialization(uint32_t base)
{
    if (rd(base, REG_PB_CTRL) != PB_NOT_POWERED)
        return;
    const unsigned m = module_number(base);
    msg_info_printf(MSG_MODULE, 339, "fpga_tp1_init (Module %d): ReInitializing Piggy-Back ...", m);
    // Values for pb_ctrl in the order they are written, each with its wait in seconds; the whole
    // sequence takes about 0.13 s.
    static const struct {
        uint16_t value;
        double wait;
    } steps[] = {{1, 0.02}, {3, 0.02}, {1, 0.02}, {3, 0.02}, {2, 0.05}};
    for (const auto &s : steps) {
        wr(base, REG_PB_CTRL, s.value);
        wait_seconds(s.wait);
    }
    const uint16_t pb_ctrl = rd(base, REG_PB_CTRL);
    const uint16_t selmap = rd(base, REG_SELMAP_STATUS);
    if (pb_ctrl == PB_NOT_POWERED) {
        msg_info_printf(MSG_MODULE, 0, "FPGA_TP1 error 0x%01lX during piggy-back power up. (selmap_status: 0x%X, pb_ctrl: 0x%X)",
                        0x10ul, selmap, pb_ctrl);
        stop(341, "fpga_tp1_init (Module %d): Fatal hardware error on the FPGA module type 1 during Piggy-Back "
                  "reinitialization. See logfile for details.",
             m);
    }
    msg_info_printf(MSG_MODULE, 340, "fpga_tp1_init (Module %d): ReInitializing of Piggy-Back successful!", m);
}

namespace {

// Common sequence for switching autoboot off (value 0x80) and on (value 0x00). The unlock word
// comes first, and the command is written only when the status shows the interface free; the start
// write comes last, after command and value are in place.
void autoboot(uint32_t base, uint16_t value, const char *who)
{
    // Waits until the masked status bits equal the wanted value, or ends the program with the
    // caller's name in the message.
    auto wait_for = [&](uint16_t mask, uint16_t want) {
        if (board::poll_until(AUTOBOOT_SECONDS, [&] { return (rd(base, REG_AUTOBOOT_STATUS) & mask) == want; }))
            return;
        stop(307, "%s: Fatal hardware error on the FPGA module type 1! See logfile for details.", who);
    };
    wr(base, REG_AUTOBOOT_UNLOCK, AUTOBOOT_UNLOCK_WORD);
    wait_for(0xA000, 0);
    wr(base, REG_AUTOBOOT_CMD, 0x94);
    wr(base, REG_AUTOBOOT_VALUE, value);
    wr(base, REG_AUTOBOOT_START, 1);
    // Of the three bits in the mask only 0x1000 may be set, so the wait does not succeed while
    // either of the other two is on.
    wait_for(0x7000, 0x1000);
}

}  // namespace

void fpga_tp1_disable_autoboot(uint32_t base) { autoboot(base, 0x80, "fpga_tp1_disable_autoboot"); }
void fpga_tp1_enable_autoboot(uint32_t base) { autoboot(base, 0x00, "fpga_tp1_enable_autoboot"); }

// ---- interrupts ----

namespace {

// Moves interrupt k to enable bit 2k + 1: mask 0x05, interrupts 0 and 2, becomes 0x02 | 0x20 =
// 0x22. Mask bits above 7 are ignored.
uint32_t enable_bits(uint32_t mask)
{
    uint32_t bits = 0;
    for (unsigned k = 0; k < 8; ++k)
        if (mask & (1u << k))
            bits |= 1u << (2 * k + 1);
    return bits;
}

}  // namespace

void fpga_tp1_enable_int(uint32_t base, uint32_t mask)
{
    // Read first so that interrupts already enabled stay on when the new bits are added.
    const uint32_t enable = rd32(base, REG_INT_ENABLE);
    wr32(base, REG_INT_MASTER, 1);
    wr32(base, REG_INT_ENABLE, io_bits_set(enable, enable_bits(mask)));
}

// The master goes off only when no interrupt of the module is left enabled:
// switching it off on every disable would silence the interrupts still on.
void fpga_tp1_disable_int(uint32_t base, uint32_t mask)
{
    const uint32_t enable = rd32(base, REG_INT_ENABLE);
    wr32(base, REG_INT_ENABLE, io_bits_clear(enable, enable_bits(mask)));
    // Decides from the register as read back, over the enable bits of all eight interrupts
    // (0xAAAA).
    if ((rd32(base, REG_INT_ENABLE) & enable_bits(0xFF)) == 0)
        wr32(base, REG_INT_MASTER, 0);
}

void fpga_tp1_ack_int(uint32_t, uint32_t) {}
void fpga_tp1_read_int(uint32_t, uint32_t *) {}
uint32_t fpga_tp1_pending_int(uint32_t, uint32_t) { return 0; }

// ---- start-up ----

void fpga_tp1_init_receiver(uint32_t base, uint32_t ack_index, uint32_t flag_index)
{
    const unsigned m = module_number(base);
    // Here base, the index arguments and the two access functions tie the receiver to this
    // module's flag and acknowledge registers.
    zksint_receiver *r = zksint_define_int_receiver_function(8, flag_index, ack_index, flag_index, base, 32,
                                                             zksint_dpm_write, zksint_dpm_read, ZKSINT_INIT_TAKE_OVER,
                                                             ZKSINT_METHOD_FPGA);
    if (r == nullptr)
        stop(334, "fpga_tp1_init_receiver (Module %d): Sub-interrupt receiver allocation error", m);
    uint16_t line = 0;
    // The bound check protects the table access below, so a line number outside the descriptor
    // table ends start-up.
    if (zk7310_get_hw_interrupt_by_index(base, 1, &line) != 0 || line >= ZK7310_INT_DESCRIPTORS)
        stop(335, "fpga_tp1_init_receiver (Module %d): Hardware Interrupt line not found", m);
    zk7310_int_descriptor_table[line].receiver = r;
}

// Needs a valid module address and the expected application ID as {upper, lower}. A second call
// for a slot that is already up returns without touching the hardware.
void fpga_tp1_init(uint32_t base, const uint32_t *expected)
{
    // Checked before the slot is taken from the address, because the slot indexes FpgaTp1InitDone.
    if (!address_valid(base))
        stop(0, "ModuleAddr invalid!");
    const unsigned slot = slot_of(base);
    if (!is_fpga_slot(slot))
        stop(0, "FPGA TP1 MODULE NOT FOUND!");
    if (FpgaTp1InitDone[slot] == 1)
        return;
    const unsigned m = module_number(base);
    vcm_module_entry *entry = vcm_module_register(FPGA_TP1_VCM_ID, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                                  "ZK7310 FPGA Type 1 Module", 1, 2, 2, VCM_SPB_RELEASE, 0, 0,
                                                  base + 1, VCM_KIND_MODULE);
    if (rd(base, REG_SELMAP_STATUS) & 0x2u)
        stop(302, "fpga_tp1_init (Module %d): No FPGA application loaded.", m);
    // Gives the FPGA up to one second to report ready, with zkio_poll running meanwhile; the
    // registers read below depend on it.
    if (!board::poll_until(1.0, [base] { return (rd(base, REG_SELMAP_STATUS) & 0x4u) != 0; }, zkio_poll))
        stop(301, "fpga_tp1_program (Module %d): FPGA module type 1 is not responding! Hardware reset failed.", m);
    if (fpga_tp1_detect_onboard_errors(base) & FPGA_TP1_ERR_FATAL)
        stop(336, "fpga_tp1_init (Module %d): Fatal hardware error on the FPGA module type 1! See logfile for details.",
             m);
    // One hook serves all slots, so only the first module started installs it; a second entry
    // would make the call counter run twice as fast.
    if (fpga_tp1_periodic_error_detect_init == 0) {
        (void)hblib_background_hook(fpga_tp1_evaluate_onboard_errors);
        fpga_tp1_periodic_error_detect_init = 1;
    }
    uint32_t family, revision, sub, pb_family, pb_revision, pb_sub;
    fpga_tp1_get_fw_id(base, &family, &revision, &sub);
    fpga_tp1_get_pb_id(base, &pb_family, &pb_revision, &pb_sub);
    if (pb_family != family)
        stop(304, "fpga_tp1_init (Module %d): Piggy-back family 0x%02lX is not matching FPGA module type 1 FPGA "
                  "framework family 0x%02lX!",
             m, static_cast<unsigned long>(pb_family), static_cast<unsigned long>(family));
    if (pb_revision != revision)
        stop(305, "fpga_tp1_init (Module %d): Piggy-back revision 0x%02lX is not matching FPGA module type 1 FPGA "
                  "framework revision 0x%02lX!",
             m, static_cast<unsigned long>(pb_revision), static_cast<unsigned long>(revision));
    uint64_t running = 0;
    fpga_tp1_get_appl_id(base, &running);
    // No expected ID given (a null pointer) matches no running application.
    static constexpr uint32_t NONE[2] = {0, 0};
    // Kept apart from the comparison because the substitute ID 0 could equal a running ID of 0;
    // without an expected ID start-up has to fail in that case too.
    const bool given = expected != nullptr;
    if (!given)
        expected = NONE;
    // The first word is the upper half: {0x1, 0x2} becomes 0x0000000100000002.
    const uint64_t want = uint64_t{expected[0]} << 32 | expected[1];
    if (!given || running != want)
        stop(306, "fpga_tp1_init (Module %d): FPGA application ID 0x%06lX%08lX expected by processor application does "
                  "not match ID 0x%06lX%08lX of running FPGA application!",
             m, static_cast<unsigned long>(expected[0]), static_cast<unsigned long>(expected[1]),
             static_cast<unsigned long>(running >> 32), static_cast<unsigned long>(running & 0xFFFFFFFFu));
    char name[256];
    fpga_tp1_get_appl_id_string(base, name);
    msg_info_printf(MSG_MODULE, 345,
                    "fpga_tp1_init (Module %d): Running FPGAApplication: '%s', FPGAApplicationID: 0x%06lX%08lX", m,
                    name, static_cast<unsigned long>(expected[0]), static_cast<unsigned long>(expected[1]));
    double t = 0.0;
    if (sensor_temperature(base, &t))
        msg_info_printf(MSG_MODULE, 346, "fpga_tp1_init (Module %d): FPGA temperature: %3.1f degrees Celsius", m, t);
    fpga_tp1_init_receiver(base, FPGA_TP1_SUBINT_ACK_INDEX, FPGA_TP1_SUBINT_FLAG_INDEX);
    vcm_module_status_set(entry, 1);
    // Set last: from here on the supervision includes the slot and repeated calls return early.
    FpgaTp1InitDone[slot] = 1;
}

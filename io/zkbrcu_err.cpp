// Error texts of the I/O extension unit: master-slave communication results,
// the unit's own negative codes, and the boot firmware's and flash loader's
// codes during programming.
#include <iterator>

#include "frame/cfg.h"
#include "frame/idt.h"
#include "frame/slot.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "io/zkbrcu.h"
#include "platform/exit.h"

namespace {

// Turns numeric results into operator messages by table lookup. A result code selects a printf
// format and a message number, zkbrcu_module_number supplies the module number that fills the
// format's %d, and msg_error_printf sends the message under MSG_SM_IOX. The three reporters end
// differently: a communication error goes on to board_exit, while a slave error and a boot
// firmware error return to the caller. Codes without a row still produce a message that shows the
// raw value in hex. The lookup of the module number also updates the shared ZkBrcuSlotNoInfo.
constexpr int UNKNOWN = 30989;
// Takes two arguments in this order: the module number as int and the code as unsigned long. %lx
// needs that exact type, hence the casts at the calls.
constexpr const char *UNKNOWN_TEXT = "M%d MSC: unknown error code: 0x%lx";
// Serves codes that fall in a zkbrcu_slave_generic range. The text does not show the code, so only
// the message number tells such errors apart.
constexpr const char *GENERIC_TEXT = "M%d The Brevant slave application generates an error";

// Indexed by result code minus 1, so the order is part of the meaning: code 2 reads element 1, the
// timeout text. Inserting a row in the middle would shift the texts of the codes after it.
const char *const msc_texts[] = {
    "M%d MSC: memory allocation error",
    "M%d MSC: timeout during master slave communication",
    "M%d MSC: illegal version type specified",
    "M%d MSC: dual port memory allocation error",
    "M%d MSC: command buffer overflow",
    "M%d MSC: error buffer overflow",
    "M%d MSC: access to semaphore failed",
    "M%d MSC: error during access to semaphore",
    "M%d MSC: no free parameter set found",
    "M%d MSC: parameter set overrun error",
    "M%d MSC: not enough space in master to slave communication FIFO",
    "M%d MSC: master to slave communication FIFO overflow",
    "M%d MSC: not enough data in slave to master communication FIFO",
};
// The size is tied to two other numbers: the upper bound 13 in zkbrcu_msc_communication_error, and
// UNKNOWN, since code 13 gives message 30975 + 13 = 30988 and the next number, 30989, is already
// taken by UNKNOWN.
static_assert(std::size(msc_texts) == 13);

// One message for an inclusive range of codes; a single code has first equal to last. The text is
// a format with one %d for the module number.
struct bfw_row {
    int16_t first, last;
    int number;
    const char *text;
};
// The number is stored per row because it cannot be computed from the code: code 7 has 30775,
// while codes 8 and 9 have 30773 and 30774. Codes 2 and 3 share a row, as do 5 and 6.
constexpr bfw_row bfw_rows[] = {
    {0, 0, 30768, "M%d board: no response from Brevant system during flash programming"},
    {1, 1, 30769, "M%d board: ELF file not aligned to memory of Brevant system"},
    {2, 3, 30770, "M%d board: unable to initialize Brevant systems internal flash memory"},
    {4, 4, 30771, "M%d board: error during erasing of flash memory"},
    {5, 6, 30772, "M%d board: error during writing to flash memory"},
    {7, 7, 30775, "M%d board: Invalid protocol version of burn application for flash programming"},
    {8, 8, 30773, "M%d board: CRC check failed for flash application"},
    {9, 9, 30774, "M%d board: CRC check failed for flash bootfirmware"},
};

}  // namespace

// Inclusive ranges of slave codes that get only GENERIC_TEXT. They fill gaps between the codes of
// zkbrcu_slave_texts and overlap none of them: -3071 to -3063 and -3061 to -3060 leave out -3062,
// which has its own text. A code that gains a specific text should be taken out of its range here.
const zkbrcu_code_range zkbrcu_slave_generic[] = {
    {-3327, -3327}, {-3199, -3199}, {-3071, -3063}, {-3061, -3060}, {-2941, -2939}, {-2815, -2815}, {-2302, -2302},
    {-2299, -2296}, {-2286, -2285}, {-2280, -2279}, {-2272, -2272}, {-2256, -2254}, {-2240, -2240}, {-2238, -2236},
    {-1788, -1788}, {-1786, -1786}, {-1784, -1781}, {-1533, -1533}, {-1531, -1530}, {-510, -510},   {-508, -508},
    {-503, -502},   {-500, -497},   {-495, -490},   {-254, -254},   {-252, -252},   {-250, -250},   {-248, -248},
    {-246, -246},   {-243, -242},   {-240, -240},   {-238, -238},   {-235, -234},   {-231, -230},   {-227, -227},
    {-225, -225},   {-223, -223},
};
// Computed from the array, so it follows when ranges are added or removed.
const unsigned zkbrcu_slave_generic_count = std::size(zkbrcu_slave_generic);

// Texts for single codes, matched exactly. Each one is a printf format whose only conversion is
// the %d for the module number; a literal percent sign in a new text would have to be doubled. The
// rows run in ascending order for the reader, but the linear search does not depend on it.
const zkbrcu_code_text zkbrcu_slave_texts[] = {
    {-3062, "M%d Slave Config IM Init: inventory mangament is invalid"},
    {-2943, "M%d Slave Config SMC Init: memory allocation of data buffers failed"},
    {-2942, "M%d Slave Config SMC Init: memory allocation of parameter sets failed"},
    {-2938, "M%d Slave Config SC/PS Init: read access error or old BRCU bootfirmware version"},
    {-2937, "M%d Slave Config SC/PS Init: error during write access to SC/PS module"},
    {-2303, "M%d Slave ADDIO Angle Int Init: initialization of angle interrupts failed"},
    {-2301, "M%d Slave ADDIO Bit-IO Init: memory allocation of parameter sets failed"},
    {-2300, "M%d Slave ADDIO Bit-IO Init: assignment of a port failed"},
    {-2288, "M%d Slave ADDIO Serial-IO Init: memory allocation of parameter sets failed"},
    {-2287, "M%d Slave ADDIO Serial-IO Init: assignment of a channel failed"},
    {-2284, "M%d Slave ADDIO Serial-IO: receiver error"},
    {-2283, "M%d Slave ADDIO Serial-IO: receiver error"},
    {-2282, "M%d Slave ADDIO Serial-IO: receiver error"},
    {-2281, "M%d Slave ADDIO Serial-IO: receiver error"},
    {-2271, "M%d Slave ADDIO Serial-IO: receiver error"},
    {-2270, "M%d Slave ADDIO Serial-IO: input buffer overflow"},
    {-2269, "M%d Slave ADDIO Serial-IO Init: wrong ZK7382 IO PLD version. Update BRCU IO PLD"},
    {-2253, "M%d Slave ADDIO Crank Init: initialization of crankshaft evaluation failed"},
    {-2250, "M%d Slave ADDIO Crank Init: initialization of I/O PLD failed"},
    {-2249, "M%d Slave ADDIO Crank Init:\nWavetable crank requires at least BRCU board version 12.1.\nPlease contact "
            "Zelkor for update of BRCU board hardware."},
    {-2248, "M%d Slave ADDIO Crank Init:\nWavetable crank requires at least ZK7382 PLD firmware version "
            "2.0.\nPlease update ZK7382 PLD firmware."},
    {-2239, "M%d Slave ADDIO Cam Init: initialization of camshaft evaluation failed"},
    {-2235, "M%d Slave ADDIO Cam Init: initialization of I/O PLD failed"},
    {-2047, "M%d Slave Init: memory allocation of SMC handle failed"},
    {-2046, "M%d Slave Init: memory allocation of slave info section failed"},
    {-2045, "M%d Slave Init: illegal inventory managment version found"},
    {-2044, "M%d Slave Init: identification of LVDS module failed"},
    {-2043, "M%d Slave Init: inventory managment code word was not found"},
    {-2042, "M%d Slave Init: illegal board ID found"},
    {-2041, "M%d Slave Init: identification of processor module failed"},
    {-2040, "M%d Slave Init: timeout during check connection"},
    {-2039, "M%d Slave Init: initialization of SMC info section failed"},
    {-2038, "M%d Slave Init: failure during registration of protocol version"},
    {-2037, "M%d Slave Init: failure during registration of engineering protocol version"},
    {-2036, "M%d Slave Init: failure during registration of firmware version"},
    {-2035, "M%d Slave Init: failure during registration of user firmware version"},
    {-2034, "M%d Slave Init: failure during registration of custom firmware version"},
    {-2033, "M%d Slave Init: failure during registration of custom project number"},
    {-2032, "M%d Slave Init: slave info section overflow"},
    {-2031, "M%d Slave Init: timeout during synchronization"},
    {-2030, "M%d Slave Init: memory allocation during synchronization failed"},
    {-2029, "M%d Slave Init: error during initialization of external interrupt 5"},
    {-2028, "M%d Slave Init: error during initialization of external interrupt 6"},
    {-2027, "M%d Slave Init: error during initialization of external interrupt 7"},
    {-2026, "M%d Slave Init: error during initialization of com module 1 interrupt"},
    {-2025, "M%d Slave Init: error during initialization of com module 2 interrupt"},
    {-2024, "M%d Slave Init: error during initialization of sub-interrupt handling"},
    {-2023, "M%d Slave Init: initialization of dispatcher failed"},
    {-2022, "M%d Slave CPU Load Init: initialization of CPU load measurement failed"},
    {-2020, "M%d Slave Communication: communication to config MC failed"},
    {-2019, "M%d Slave Signal Configuration: the unit is being reconfigured. Wait about 30s"},
    {-2018, "M%d Slave Signal Configuration: the configuration is invalid"},
    {-1791, "M%d Slave Diag Init: memory allocation for diagnosis buffer failed"},
    {-1790, "M%d Slave Diag Init: initialization of diagnosis data read failed"},
    {-1789, "M%d Slave Diag Init: registration of diagnosis service failed"},
    {-1787, "M%d SC/PS Module Diagnosis Read Access: buffer overflow"},
    {-1785, "M%d Slave Diag Alive Init: initialization of diagnosis alive failed"},
    {-1535, "M%d Slave MIOS F2D/PW2D Init: initialization of F2D or PW2D channel 1 failed"},
    {-1534, "M%d Slave MIOS F2D/PW2D Init: initialization of F2D or PW2D channel 2 failed"},
    {-1532, "M%d Slave MIOS PWM Init: initialization of PWM failed"},
    {-511, "M%d Slave QADC: Request for Converter A oversampled by internal trigger"},
    {-509, "M%d Slave QADC: Request for Converter B oversampled by internal trigger"},
    {-507, "M%d Slave QADC Init: initialization of update single conversion data failed"},
    {-506, "M%d Slave QADC Init: initialization of read single conversion results failed"},
    {-505, "M%d Slave QADC Init: initialization of update burst conversion data failed"},
    {-504, "M%d Slave QADC Init: initialization of read burst conversion results failed"},
    {-501, "M%d Slave QADC: Request for Converter A/B oversampled by master trigger"},
    {-496, "M%d Slave QADC: Request for Conv. A/B oversampled by master trig. in burst mode"},
    {-489, "M%d Slave QADC Init: memory allocation for single mode result buffer failed"},
    {-488, "M%d Slave QADC: Conv.A trigger overrun caused by slave overload or trig. source"},
    {-487, "M%d Slave QADC: Conv.B trigger overrun caused by slave overload or trig. source"},
    {-255, "M%d Slave TPU PWM Init: initialization of PWM failed"},
    {-253, "M%d Slave TPU SM Init: initialization of stepper motor failed"},
    {-251, "M%d Slave TPU F2D/PW2D Init: init of freq. or pulse width measurement failed"},
    {-249, "M%d Slave TPU DigIn Init: initialization of digital in failed"},
    {-247, "M%d Slave TPU PWM2D Init: initialization of PWM measurement failed"},
    {-245, "M%d Slave TPU Enc Init: initialization of encoder write failed"},
    {-244, "M%d Slave TPU Enc Init: initialization of encoder read failed"},
    {-241, "M%d Slave TPU MCPWM EA Init: init of multi channel PWM edge aligned failed"},
    {-239, "M%d Slave TPU MCPWM CA Init: init of multi channel PWM center aligned failed"},
    {-237, "M%d Slave TPU Crank Init: init of crankshaft speed measurement failed"},
    {-236, "M%d Slave TPU Crank Init: initialization of engine status read failed"},
    {-233, "M%d Slave TPU Cam Init: initialization of camshaft phase measurement failed"},
    {-232, "M%d Slave TPU Cam Init: initialization of camshaft phase status write failed"},
    {-229, "M%d Slave TPU Inj Init: initialization of injection update failed"},
    {-228, "M%d Slave TPU Ign Init: initialization of ignition update failed"},
    {-226, "M%d Slave TPU DigOut Init: initialization of digital in failed"},
    {-224, "M%d Slave TPU AABP Init: initialization of AABP update failed"},
    {-222, "M%d Slave TPU SENT Init: initialization of SENT receiver failed"},
    {-221, "M%d Slave TPU SENT Receive: write access to receive FIFO failed"},
};
const unsigned zkbrcu_slave_text_count = std::size(zkbrcu_slave_texts);

// Returns an unexpanded format with static lifetime, so the caller must supply the module number
// and must not free it. A null result means the code is in neither table, as with -2021, which
// lies between the rows for -2022 and -2020.
const char *zkbrcu_slave_text(int16_t code)
{
    // Exact rows come first, so a specific text would win over a range that happened to include
    // the same code.
    for (const auto &t : zkbrcu_slave_texts)
        if (t.code == code)
            return t.text;
    for (const auto &r : zkbrcu_slave_generic)
        if (code >= r.first && code <= r.last)
            return GENERIC_TEXT;
    // Left to the caller, because the unknown text needs the code as a second argument and a
    // different message number.
    return nullptr;
}

// Looks up the number shown as M%d for a unit's position. It also stores the result in
// ZkBrcuSlotNoInfo, so building a message changes that global, and it then holds the number from
// the latest call.
uint16_t zkbrcu_module_number(uint16_t position)
{
    // Keeps the index into the configuration section within 16 entries. Higher bits are dropped,
    // not rejected: position 18 is treated as 2.
    position &= 0xFu;
    // Errors can be reported without a configuration section; the type is then 0 and the lookup
    // still runs.
    const uint16_t type = zk7310_IO_cfg_section ? uint16_t(zk7310_IO_cfg_section[ZK7310_IOCFG_TYPE + position]) : 0;
    ZkBrcuSlotNoInfo = zk7310_get_current_module_number(ZK7310_CLASS_ECU, type, position);
    return ZkBrcuSlotNoInfo;
}

// Reports a master-slave communication result and then ends the program, so callers pass only
// failures. Codes 1 to 13 give messages 30976 to 30988; code 2, for example, gives 30977 with the
// timeout text. Code 0 and codes above 13 are reported as unknown.
void zkbrcu_msc_communication_error(uint16_t position, uint16_t code)
{
    const int m = zkbrcu_module_number(position);
    // The lower bound matters as much as the upper: code is unsigned, and for 0 the index code - 1
    // would be -1.
    if (code >= 1 && code <= 13)
        msg_error_printf(MSG_SM_IOX, 30975 + code, msc_texts[code - 1], m);
    else
        msg_error_printf(MSG_SM_IOX, UNKNOWN, UNKNOWN_TEXT, m, static_cast<unsigned long>(code));
    // Comes after the message, since the exit would otherwise leave the cause unreported.
    board::board_exit(1);
}

// Reports a code the unit itself raised and returns, which zkbrcu_board_reset relies on to go on
// and restart the unit after reporting its pending error. Without a live record the message
// carries the module number of position 0.
void zkbrcu_slave_error(const ZkBrcuAccess *access, int16_t code)
{
    // Only a started unit's record is read: anything else counts as none.
    const int m = zkbrcu_module_number(zkbrcu_access_live(access) ? access->slot : 0);
    // The message number is the code's 16-bit pattern: -3062 becomes 65536 - 3062 = 62474.
    // Widening from this unsigned value also keeps the hex output to four digits, so the unlisted
    // code -2021 prints as 0xf81b and not with leading f digits.
    const uint16_t as_unsigned = static_cast<uint16_t>(code);
    if (const char *text = zkbrcu_slave_text(code))
        msg_error_printf(MSG_SM_IOX, as_unsigned, text, m);
    else
        msg_error_printf(MSG_SM_IOX, UNKNOWN, UNKNOWN_TEXT, m, static_cast<unsigned long>(as_unsigned));
}

// Reports a result of flash programming and returns; whether to go on is the caller's decision.
// Code 3 falls in the row 2 to 3 and gives message 30770.
void zkbrcu_bfw_error_code(uint16_t position, int16_t code)
{
    // The ranges do not overlap, so at most one row matches and the row order does not affect the
    // result.
    for (const auto &r : bfw_rows) {
        if (code >= r.first && code <= r.last) {
            // The module number is looked up only for a known code, so an unknown one leaves
            // ZkBrcuSlotNoInfo as it was.
            msg_error_printf(MSG_SM_IOX, r.number, r.text, zkbrcu_module_number(position));
            return;
        }
    }
    // Unknown: module 0, number 0, the code sign-extended to 32 bits.
    msg_error_printf(0, 0, "Unknown error code: 0x%lx",
                     static_cast<unsigned long>(static_cast<uint32_t>(static_cast<int32_t>(code))));
}

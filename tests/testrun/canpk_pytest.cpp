// canpkbaselib and the test library's CAN classes over message slots that a
// fixture publishes in a description of its own (the image's model has none).
#include <cstring>

#include "platform/endian.h"
#include "platform/memory.h"
#include "python_fixture.h"
#include "testrun/canpkbaselib.h"
#include "testrun/runtime.h"
#include "testrun/variables.h"
#include "tools/zud_writer.h"

namespace {

// Slot memory that the tests read and write directly, standing in for the model's side of the
// interface. Transmit slot n and receive slot n belong to the same message, so the tests index
// both arrays alike.
struct can_memory {
    alignas(8) uint8_t tx[4][CANPK_SLOT_SIZE_V0];
    alignas(8) uint8_t rx[4][CANPK_SLOT_SIZE_V0];
    uint8_t slots = 4, fd = 1;
    uint32_t version = 0;  // big-endian in memory: 0 either way
    uint8_t dummy = 0;
};
// Needs static storage, because the description carries the addresses of its members for the whole
// suite. SetUp clears the slot arrays but leaves the slot count, the FD flag and the version as
// initialised here.
can_memory can;

uint32_t at(const void *p) { return board::addr(p); }

// One variable manager, built over a hand-made description, serves the whole suite. Slot memory,
// controller and channel are renewed for each test, so no test sees slots taken by the one before.
class Canpk : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zud_description d;
        d.version = 0x04000001;
        // The start address variables sit at the arrays themselves: it is the address of the
        // variable that locates the slots, not a value stored there, which would be zero after
        // SetUp.
        d.root = zud_group("", {
            zud_group("CAN", {zud_group("C1", {zud_group("RT", {
                zud_variable("QSXTXStartAddress", 18, at(can.tx)), zud_variable("QSXRXStartAddress", 18, at(can.rx)),
                zud_variable("NumQSXMessages", 14, at(&can.slots)), zud_variable("CANFDSupport", 14, at(&can.fd))})})}),
            zud_group("BusSystems", {zud_group("CAN", {zud_group("QSXYMICANPKInterfaceVersion", {
                zud_variable("VersionNumber", 18, at(&can.version))})})}),
        });
        d.periods = {{"BaseRate", 0, 0.005}};
        const std::string file = zud_write(d);
        // A manager of our own over our buffer; the process-wide one stays as it is.
        void *saved_buf = zkqsx_model_zud_file_buf;
        // The manager's initialisation takes its input from these globals, so they are pointed at
        // our buffer just for that call and put back afterwards.
        const int32_t saved_size = zkqsx_model_zud_file_size;
        const int32_t saved_flags[2] = {zkqsx_zud_header_converted, zkqsx_zud_sections_converted};
        void *buf = std::malloc(file.size() + 4);
        std::memcpy(buf, file.data(), file.size());
        zud_buf = buf;  // the manager reads it in place while the suite runs
        zkqsx_model_zud_file_buf = buf;
        zkqsx_model_zud_file_size = static_cast<int32_t>(file.size());
        // The flags describe the buffer that was installed before. Ours comes fresh from
        // zud_write, so it has to start with both cleared.
        zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
        auto *m = PyObject_New(zkqsx_variablemanager, &zkqsx_variablemanager_Type);
        // PyObject_New sets up the object header and leaves the other fields undefined. Clearing
        // starts behind the header, so the type and the reference count survive.
        std::memset(reinterpret_cast<char *>(m) + sizeof(PyObject), 0, sizeof *m - sizeof(PyObject));
        ASSERT_TRUE(zkqsx_variablemanager_init(m, nullptr));
        zkqsx_model_zud_file_buf = saved_buf;
        zkqsx_model_zud_file_size = saved_size;
        zkqsx_zud_header_converted = saved_flags[0];
        zkqsx_zud_sections_converted = saved_flags[1];
        manager = reinterpret_cast<PyObject *>(m);
    }
    // The buffer can't go earlier: the manager reads from it in place, so it has to outlast the
    // last test.
    static void TearDownTestSuite()
    {
        std::free(zud_buf);
        zud_buf = nullptr;
    }
    void SetUp() override
    {
        // Must come before GetController, which looks up the CAN variables through the current
        // manager. Zeroed slots count as free, and emptying g_Controllers makes the lookup build a
        // new controller instead of returning the previous test's.
        zkqsx_canpkbaselib_use_variable_manager(manager);
        std::memset(can.tx, 0, sizeof can.tx);
        std::memset(can.rx, 0, sizeof can.rx);
        ASSERT_EQ(py_run("import canpkbaselib as cb\n"
                         "from qsxlib.canlib.controllers import canpklib\n"
                         "canpklib.g_Controllers.clear()\n"
                         "ctl = canpklib.GetController('CAN/C1')\nch = ctl.GetChannel()\n"),
                  "");
    }
    void TearDown() override
    {
        // Messages release their slots when they are freed, so the names that hold them are
        // dropped before the collection. The pop has a default because a test sets just some of
        // these names.
        py_run("import gc\nfor n in ('m', 'ms', 'm5', 'g', 'first'): globals().pop(n, None)\n"
               "canpklib.g_Controllers.clear()\ndel ctl, ch\ngc.collect()");
        // The result may be null, hence Py_XDECREF, and a Python error left by the call is cleared
        // so that it can't surface in the next test.
        PyObject *r = zkqsx_canpkbaselib_InitVariableManager();
        Py_XDECREF(r);
        PyErr_Clear();
    }
    static inline PyObject *manager = nullptr;
    static inline void *zud_buf = nullptr;
};

TEST_F(Canpk, FourSlotsTheFifthFailsAndAReleasedSlotIsTakenAgain)
{
    ASSERT_EQ(py_run("ms = [ch.GetRawMessage() for i in range(4)]"), "");
    EXPECT_EQ(py_eval("[m._Index for m in ms], ctl.IsCANFDSupportEnabled, ctl.Name"), "([0, 1, 2, 3], 1, 'CAN/C1')");
    EXPECT_EQ(py_run("m5 = ch.GetRawMessage()"),
              "canpkerror: No free message found.\nYou must define more messages in the canpk model configuration.\n"
              "Alternatively, you can release messages that were used.");
    EXPECT_EQ(py_run("ms[2].UnRegister()\nm5 = ch.GetRawMessage()"), "");
    // A released message has index -1, so releasing it again does nothing and returns None. Slot 2
    // now belongs to m5 and is not disturbed by that second call.
    EXPECT_EQ(py_eval("m5._Index, ms[2]._Index, ms[2].UnRegister()"), "(2, -1, None)");
    // The channel's own method is stricter than UnRegister: it gets the message with index -1 and
    // raises.
    EXPECT_EQ(py_run("ch._UnRegisterMessage(ms[2])"), "canpkerror: The message index is invalid.");
    EXPECT_EQ(can.tx[2][CANPK_SLOT_IN_USE], 1);
    EXPECT_EQ(py_run("del m5\nimport gc\ngc.collect()"), "");
    EXPECT_EQ(can.tx[2][CANPK_SLOT_IN_USE], 0) << "a freed message releases its slot";
    // Controllers are cached by path, and GetChannel(5) yields the same object as the call without
    // an argument.
    EXPECT_EQ(py_eval("canpklib.GetController('CAN/C1') is ctl, ctl.GetChannel(5) is ch"), "(True, True)");
}

TEST_F(Canpk, RegisteredDefaultsTransmitAndIsReady)
{
    ASSERT_EQ(py_run("m = ch.GetRawMessage()"), "");
    EXPECT_EQ(py_eval("m.DLC, m.ID, m.Format, m.TX.Data, m.TX.Counter, m.TX.DelayTime, m.TX.IsReady"),
              "(8, 0, 0, 0L, 0, 0.0, True)");
    EXPECT_EQ(py_run("m.Transmit()"), "");
    EXPECT_EQ(can.tx[0][CANPK_SLOT_TX_REQUEST], 1);
    EXPECT_EQ(py_eval("m.TX.IsReady"), "False");
    // The test plays the model here: clearing the pending byte is what makes IsReady true again
    // after Transmit.
    can.tx[0][CANPK_SLOT_PENDING] = 0;
    EXPECT_EQ(py_eval("m.TX.IsReady"), "True");
    EXPECT_EQ(py_run("m.UnRegister()\nch._TransmitMessage(m)"),
              "canpkerror: Invalid message object. The message is not registered on the channel (ID)");
    EXPECT_EQ(py_run("ch._RegisterMessage(1)"), "TypeError: Expected a CANPK message object.");
    EXPECT_EQ(py_run("cb.channel(ch)"), "TypeError: Expected a CANPK controller object.");
}

TEST_F(Canpk, DlcIdFormatDataAndCounterRules)
{
    // Data is stored one byte per 32-bit big-endian word, most significant byte first. With DLC 2,
    // 0x0102 puts 1 in the word at offset 0 and 2 in the word at offset 4, and reads back as 258.
    ASSERT_EQ(py_run("m = ch.GetRawMessage()\nm.DLC = 2\nm.TX.Data = 0x0102"), "");
    EXPECT_EQ(load_be32(can.tx[0] + 0), 1u);
    EXPECT_EQ(load_be32(can.tx[0] + 4), 2u);
    EXPECT_EQ(py_eval("m.TX.Data"), "258");
    // A negative value is cut to the width the DLC gives: two bytes leave 0xffff of -1.
    ASSERT_EQ(py_run("m.TX.Data = -1"), "");
    EXPECT_EQ(py_eval("hex(m.TX.Data)"), "0xffffL");
    // The rows run in order on the same message and build on each other, so they can't be
    // reordered freely. An empty error means that the code must succeed. For example, ID 0x800
    // exceeds the standard limit 0x7FF and passes only after the switch to ftEXT, and DLC 12 needs
    // the FD format set just before it. That DLC then makes the return to ftSTD fail.
    struct row {
        const char *code;
        std::string error;
    } rows[] = {
        {"m.DLC = 9", "ValueError: DLC value '9' is invalid. The valid DLC value are 0, 1, 2, 3, 4 ,5 ,6 ,7 ,8 ,12, "
                      "16, 20, 24, 32, 48 or 64."},
        {"m.DLC = 12", "ValueError: DLC value '12' is not valid for the CAN message format "
                       "'canpklib.canpkbaselib.ftSTD'. The maximum DLC value with that format is '8'.\nA DLC value of "
                       "greater than '8' can only be set with the following CAN FD message format values: "
                       "\n'canpklib.canpkbaselib.ftFD<STD|EXT|STDALTBR|EXTALTBR>'."},
        {"m.ID = 0x800", "ValueError: ID value '2048' is invalid. The valid Identifier value of standard frame format "
                         "is 0..0x7FF"},
        {"m.Format = 4", "ValueError: Format value '4' is invalid. The valid Identifier format value is ftSTD, ftEXT, "
                         "ftFDSTD, ftFDEXT, ftFDSTDALTBR or ftFDEXTALTBR."},
        {"m.DLC = 8\nm.TX.Data = 1 << 64", "OverflowError: long too big to convert"},
        {"m.TX.Counter = 'x'", "TypeError: Expected int or long, found str"},
        {"m.Name = 'n' * 256", "TypeError: The length of the message name '" + std::string(256, 'n') +
                                   "' is invalid. A message name can have 256 characters as a maximum"},
        {"m.Format = cb.ftEXT\nm.ID = 0x800\nm.Format = cb.ftFDSTD\nm.DLC = 12\nm.TX.Data = 1 << 88 | 0xAB",
         ""},
        {"m.Format = cb.ftSTD", "ValueError: The CAN message format to be set is not valid for the currently set DLC "
                                "'12'. \nThe DLC has to be set to a value of 0, 1, 2, 3, 4, 5, 6, 7 or 8 in order to "
                                "set the format to 'canpklib.canpkbaselib.ftSTD'."},
        {"m.TX.Counter = 2 ** 32 + 5\nm.Name = 'n' * 255", ""},
    };
    for (auto &r : rows)
        EXPECT_EQ(py_run(r.code), r.error) << r.code;
    // The ID 2048 survived the change from ftEXT to ftFDSTD, and the counter kept the low 32 bits
    // of 2 ** 32 + 5, which is 5.
    EXPECT_EQ(py_eval("m.ID, m.Format, m.DLC, hex(m.TX.Data), m.TX.Counter"), "(2048, 2, 12, '0x100000000000000000000abL', 5)");
    // With DLC 12 the lowest byte of the data lands in the last word, index 11, at byte offset 44.
    EXPECT_EQ(load_be32(can.tx[0] + 4 * 11), 0xABu);
}

TEST_F(Canpk, ReceivedDlcAndAnInvalidDlcByteIsRefused)
{
    ASSERT_EQ(py_run("m = ch.GetRawMessage()\nm.DLC = 3"), "");
    uint8_t *rs = can.rx[0];
    rs[CANPK_SLOT_DLC] = 2;
    store_be32(rs + 0, 0x12);
    store_be32(rs + 4, 0x34);
    EXPECT_EQ(py_eval("m.DLC"), "3") << "transmit DLC until a new frame arrives";
    const double t = 0.25;
    uint64_t bits;
    // Copies the bit pattern of the double into an integer, so that it can be stored big-endian
    // like the other slot fields.
    std::memcpy(&bits, &t, 8);
    store_be64(rs + CANPK_SLOT_TIME_STAMP, bits);
    // The changed counter marks a new frame. From here m.DLC gives the received 2 instead of the
    // transmit 3, and the data words 0x12 and 0x34 combine to 0x1234.
    store_be32(rs + CANPK_SLOT_RX_COUNTER, 7);
    EXPECT_EQ(py_eval("m.DLC, hex(m.RX.Data), m.RX.Counter, m.RX.TimeStamp"), "(2, '0x1234L', 7, 0.25)");
    rs[CANPK_SLOT_DLC] = 200;  // the model wrote garbage: no word beyond the slot is read
    EXPECT_EQ(py_eval("m.RX.Data"), "<error: canpkerror: The DLC value '200' of the message slot is invalid.>");
}

TEST_F(Canpk, TransmitGenTimesOutAtTheFirstResumptionWithZeroSteps)
{
    ASSERT_EQ(py_run("m = ch.GetRawMessage()\nm.ID = 0x10\ng = m.TransmitGen(0)\nfirst = g.next()"), "");
    // The first next() sent the frame. The receive counter has not moved since, and with zero
    // steps allowed the second next() raises at once.
    EXPECT_EQ(py_run("g.next()"), "canpkerror: Message can not be transmitted. ID: 0x10, Data: 0x0L, timeoutsteps: 0");
    ASSERT_EQ(py_run("g = m.TransmitGen(0)\ng.next()"), "");
    // Moving the counter from 0 to 1 between the two resumptions is the sole difference from the
    // case above, and it lets the generator end normally even with zero steps.
    store_be32(can.rx[0] + CANPK_SLOT_RX_COUNTER, 1);  // the blockset reported the frame
    EXPECT_EQ(py_run("g.next()"), "StopIteration: ");
}

TEST(CanpkModel, WithoutPublishedSlotsTheControllerFailsAtTheFirstLookup)
{
    // rfind with position 0 can match at the start alone, so a result of 0 means that the text
    // begins with the error's name. The rest of the message is left open.
    EXPECT_EQ(py_run("from qsxlib.canlib.controllers import canpklib\ncanpklib.GetController('CAN/none')").rfind(
                  "VariableManagerError: ", 0),
              0u);
    // The failed lookup must not leave a half-built controller in the cache, where a later
    // GetController would find it.
    EXPECT_EQ(py_eval("'CAN/none' in canpklib.g_Controllers"), "False");
    EXPECT_EQ(py_eval("__import__('sys').modules['qsxlib'].__name__, __import__('os').path.__name__"),
              "('qsxlib', 'zelkorospath')");
}

}  // namespace

namespace {

TEST(QsxLib, PackageModules)
{
    // The utilities take the pseudo variables on import; the step size is
    // left for the suite that sets it once.
    static double now = 0.5;
    // Both globals are shared with the other suites in the process, so the time pointer is put
    // back at the end and the ready flag right after the step size is set.
    double *const saved_time = zkqsx_current_time;
    const int32_t saved_ready = zkqsx_step_size_ready;
    zkqsx_set_current_time(&now);
    zkqsx_set_step_size(0.005);
    zkqsx_step_size_ready = saved_ready;
    ASSERT_EQ(py_run("from qsxlib import errors, globalvariables, utilities, dynamicvariable\n"
                     "o = utilities._Output()\no.PutLine('a')\no.write('b')\n"
                     "def gen():\n    yield 1\n"),
              "");
    struct row {
        const char *expr, *result;
    } rows[] = {
        {"issubclass(errors.QSXHostCallException, errors.QSXException), o.Text", "(True, 'ab')"},
        {"utilities._GeneratorDecorator(gen) is gen, utilities.GetSequenceArgument is not None", "(True, True)"},
        {"__import__('qsxlib').variable.__name__, __import__('qsxlib').rs232lib.__name__", "('variable', 'rs232lib')"},
        {"hasattr(globalvariables, '__file__'), dynamicvariable.IsExisting('never')", "(True, False)"},
        {"__import__('site').getusersitepackages(), __import__('sysconfig')._PROJECT_BASE", "('', '')"},
        {"__import__('os').path.exists('x'), __import__('os').O_CREAT", "(False, 256)"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the expression
    // is printed to tell which row failed.
    for (auto &r : rows)
        EXPECT_EQ(py_eval(r.expr), r.result) << r.expr;
    zkqsx_current_time = saved_time;
}

}  // namespace

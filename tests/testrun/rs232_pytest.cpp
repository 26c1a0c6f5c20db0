/*
 * Tests the Python module rs232lib in two set-ups. In the first, fake functions replace entries of
 * the global driver table and a handle is attached by hand, so what the library asks of its driver
 * ends up in one record. In the second, ports of a modelled serial module are opened and bytes
 * travel through the real channel driver to the model and back. OpenEx is refused when called
 * through py_run, so sequences call it while they are imported and leave the outcome in sys, where
 * py_eval can reach it.
 */
#include <string>
#include <vector>

#include "frame/boot_fixture.h"
#include "frame/idt.h"
#include "io/ser_board.h"
#include "io/zkser.h"
#include "platform/cantp1_model.h"
#include "platform/cpu.h"
#include "sequence_fixture.h"
#include "testrun/rs232lib.h"

namespace {

// A driver that records what rs232lib asks of it.
struct fake_uart {
    // Written bytes pile up in sent, while reads take theirs from the front of to_receive. The two
    // results are what the fake free and receive return, so a test can make either one fail.
    std::string sent, to_receive;
    int free_result = 0, receive_result = 0;
    std::vector<std::string> calls;
};
// The driver table holds plain functions with no context argument, so the fakes share this one
// record.
fake_uart uart;
// The fakes ignore their channel argument, so they need no object at this address.
zkser_channel *const CHANNEL = reinterpret_cast<zkser_channel *>(0x1000);

// Only baud rate, word length, stop bits and parity are recorded, in that order and as the
// driver's codes.
int fake_config(zkser_channel *, uint32_t, uint32_t baud, uint32_t bits, uint32_t stop, uint32_t parity, uint32_t,
                int32_t, uint32_t)
{
    uart.calls.push_back("config " + std::to_string(baud) + " " + std::to_string(bits) + " " + std::to_string(stop) +
                         " " + std::to_string(parity));
    return 0;
}
int fake_enable(zkser_channel *) { uart.calls.push_back("enable"); return 0; }
// Takes the whole block at once and never fails.
int fake_transmit(zkser_channel *, uint32_t n, const uint8_t *d, uint32_t *sent)
{
    uart.sent.append(reinterpret_cast<const char *>(d), n);
    *sent = n;
    return 0;
}
int fake_receive(zkser_channel *, int32_t max, uint8_t *b, uint32_t *received)
{
    // With nothing waiting, the count and the buffer stay untouched and only the code 5 tells the
    // caller; rs.Read turns that into None.
    if (uart.to_receive.empty())
        return 5;
    *received = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(max), uart.to_receive.size()));
    uart.to_receive.copy(reinterpret_cast<char *>(b), *received);
    // The bytes are used up even when receive_result reports an error. With "xyz" waiting and room
    // for 2, the caller gets "xy" and "z" stays for the next read.
    uart.to_receive.erase(0, *received);
    return uart.receive_result;
}
int fake_fifo_reset(zkser_channel *) { uart.calls.push_back("reset"); return 0; }
int fake_free(zkser_channel *)
{
    uart.calls.push_back("free");
    return uart.free_result;
}
int fake_level(zkser_channel *) { return static_cast<int>(uart.to_receive.size()); }

class Rs232Test : public SequenceTest {
protected:
    void SetUp() override
    {
        SequenceTest::SetUp();
        // The table is saved before the first entry is replaced, because TearDown puts this copy
        // back for the tests that follow.
        saved_ = zkqsx_rs232_driver_calls;
        zkqsx_rs232_driver_calls.config = fake_config;
        zkqsx_rs232_driver_calls.enable = fake_enable;
        zkqsx_rs232_driver_calls.transmit = fake_transmit;
        zkqsx_rs232_driver_calls.receive = fake_receive;
        zkqsx_rs232_driver_calls.fifo_reset = fake_fifo_reset;
        zkqsx_rs232_driver_calls.free = fake_free;
        zkqsx_rs232_driver_calls.receive_fifo_level = fake_level;
        // Starts each test with empty buffers and zero results, whatever the last one left.
        uart = {};
        ASSERT_EQ(py_run("import rs232lib as rs\nh = rs.Handle(0)\n"), "");
        // The handle is a borrowed reference; __main__ keeps it alive until TearDown deletes it.
        // The 2 is the port that h._port shows later.
        zkqsx_rs232_attach(PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "h"), CHANNEL, 2, 64);
    }
    void TearDown() override
    {
        // The handle is closed while the fakes are still in place; after the table is restored,
        // the made-up channel would reach the real driver. A test that sets free_result must set
        // it back to 0, or this close raises and h is not deleted.
        py_run("rs.Close(h)\ndel h");
        zkqsx_rs232_driver_calls = saved_;
        SequenceTest::TearDown();
    }
    zkqsx_rs232_driver saved_{};
};

TEST_F(Rs232Test, OpenExOnThisBoard)
{
    EXPECT_EQ(py_run("rs.OpenEx(rs.ONBOARD, 1, 1)"), "rs232libError: This function must not be executed in the MainGenerator");
    // The exceptions are caught inside the sequence, so the import itself succeeds and both texts
    // can be compared afterwards. The list hangs on sys because that module is shared with
    // __main__.
    zkqsx_sequence *seq = create("import rs232lib as rs, sys\n"
                                 "sys.opens = []\n"
                                 "for args in ((rs.ONBOARD, 1, 1), (5, 1, 1)):\n"
                                 "    try: rs.OpenEx(*args)\n"
                                 "    except Exception, e: sys.opens.append('%s: %s' % (type(e).__name__, e))\n"
                                 "def MainGenerator():\n    yield\n");
    ASSERT_EQ(import(seq), 0);
    EXPECT_EQ(py_eval("__import__('sys').opens"),
              "['ValueError: Board number invalid.', 'rs232libError: Unsupported board type. For supported board "
              "types, see the documentation.']");
    EXPECT_EQ(py_eval("rs._Channels(0)"), "[('ONBOARD', 1, [])]");
    EXPECT_EQ(py_eval("rs.__version__, rs.PURGE_RXCLEAR | rs.PURGE_TXCLEAR, rs.NO_PARITY"), "('1.1.0', 12, 'NO')");
    // This handle was never attached to a channel, unlike h.
    EXPECT_EQ(py_run("rs.SetConfig(rs.Handle(0), 9600)"), "rs232libError: Handle invalid");
}

// Each row is one call with the error it must give, where an empty text means that the settings
// are accepted. The stop-bit rows show that the word length decides: 1.5 passes with 5 bits but
// not with 8, and 2.0 passes with 6 bits but not with 5.
TEST_F(Rs232Test, SetConfigTables)
{
    const char *baud = "ValueError: Baud rate invalid. See documentation for supported baud rates.";
    const char *stop = "ValueError: Invalid stop-bit value. Allowed stop-bit values are: 1.0 (all word lengths), 1.5 "
                       "(word length 5 only) or 2.0 (word length greater than 5 only).";
    const char *parity = "ValueError: Invalid parity. Parity must be either NO_PARITY, ODD, EVEN, MARK or SPACE.";
    struct {
        const char *call, *error;
    } cases[] = {
        {"rs.SetConfig(h, 300)", ""},           {"rs.SetConfig(h, 9600)", ""},
        {"rs.SetConfig(h, 115200)", ""},        {"rs.SetConfig(h, 110)", baud},
        {"rs.SetConfig(h, 250)", baud},         {"rs.SetConfig(h, 230400)", baud},
        {"rs.SetConfig(h, 0)", baud},           {"rs.SetConfig(h, 9600, 5, 'NO', 1.5)", ""},
        {"rs.SetConfig(h, 9600, 8, 'NO', 1.5)", stop}, {"rs.SetConfig(h, 9600, 6, 'NO', 2.0)", ""},
        {"rs.SetConfig(h, 9600, 5, 'NO', 2.0)", stop}, {"rs.SetConfig(h, 9600, 8, 'even')", ""},
        {"rs.SetConfig(h, 9600, 8, 'none')", parity}, {"rs.SetConfig(h, 9600, 4)", "ValueError: Word length out of "
                                                                                  "range. Allowed values are 5, 6, 7 "
                                                                                  "and 8."},
    };
    for (auto &c : cases)
        EXPECT_EQ(py_run(c.call), c.error) << c.call;
    // The last accepted row is the one with 'even'. The two rows after it are refused before the
    // driver is called, so its record is still the newest; an accepted row added behind it would
    // change this line.
    EXPECT_EQ(uart.calls.back(), "config 9600 8 0 2");
}

TEST_F(Rs232Test, ReadWritePurgeAndCloseTwice)
{
    ASSERT_EQ(py_run("rs.Write(h, 65)\nrs.WriteString(h, 'b\\x00c')"), "");
    // The explicit length keeps the zero byte and the "c" behind it in the comparison.
    EXPECT_EQ(uart.sent, std::string("Ab\0c", 4));
    // The fake never refuses, so this error comes from the library's own treatment of an empty
    // string.
    EXPECT_EQ(py_run("rs.WriteString(h, '')"), "rs232libError: Could not send data. Possible hardware failure.");
    EXPECT_EQ(py_eval("rs.Read(h), rs.Read(h, 0)"), "(None, None)");
    uart.to_receive = "xyz";
    // Python evaluates the tuple from left to right: 3 bytes are counted, 2 are read, and the
    // request for 5 gets the single one left.
    EXPECT_EQ(py_eval("rs.GetNumInBytes(h), rs.Read(h, 2), rs.Read(h, 5)"), "(3, 'xy', 'z')");
    // A byte has to be waiting, as the fake returns 5 on an empty buffer and would never get to
    // the 202.
    uart.to_receive = "q";
    uart.receive_result = 202;
    EXPECT_EQ(py_run("rs.Read(h)"), "rs232libError: Receive buffer overflow. Increase your buffer size, reduce baud "
                                    "rate or fetch data more frequently.");
    // Drops the earlier records, so that the comparison sees the two purges alone.
    uart.calls.clear();
    EXPECT_EQ(py_run("rs.PurgeComm(h)\nrs.PurgeComm(h, rs.PURGE_RXCLEAR | rs.PURGE_TXCLEAR)"), "");
    // Each purge resets the FIFO and then enables the channel again; the default flags and the
    // spelled-out pair do the same.
    EXPECT_EQ(uart.calls, (std::vector<std::string>{"reset", "enable", "reset", "enable"}));
    EXPECT_EQ(py_run("rs.PurgeComm(h, rs.PURGE_RXCLEAR)"),
              "ValueError: Flag combination invalid. Due to hardware restrictions, only PURGE_RXCLEAR|PURGE_TXCLEAR is "
              "allowed and used by default.");
    // A failed free must leave the handle attached, so that the close can be tried again.
    uart.free_result = 601;
    EXPECT_EQ(py_run("rs.Close(h)"), "rs232libError: Could not close channel.");
    EXPECT_EQ(py_eval("h._port"), "2");  // still open
    uart.free_result = 0;
    // The second close finds the handle already closed and must do nothing, without an error.
    EXPECT_EQ(py_run("rs.Close(h)\nrs.Close(h)"), "");
    EXPECT_EQ(py_eval("h._channel, h._port"), "(0, 0)");
}

}  // namespace

namespace {

// Ports of a CAN type-1 module in slot 3 (board 1), served by the module's
// firmware model behind the real serial channel driver.
class Rs232ModuleTest : public SequenceTest {
protected:
    void SetUp() override
    {
        SequenceTest::SetUp();
        model_ = ser_board_install();
    }
    void TearDown() override
    {
        // sys outlives the test, so ports left there would too. They are dropped while the module
        // is still installed, and the hasattr check covers tests that never opened them.
        py_run("import sys\nfor n in ('port', 'big'):\n    if hasattr(sys, n): delattr(sys, n)\n");
        SequenceTest::TearDown();
        ser_board_remove();
        // The slot is emptied first, so that the configuration sections set next no longer include
        // the module.
        zk7310_fixture_set_slot(3, {});
        zk7310_io_cfg_sections_set();
    }
    board::cantp1_model *model_ = nullptr;
};

TEST_F(Rs232ModuleTest, APortOfTheModuleOpensSendsReceivesAndCloses)
{
    // The second channel is opened with the default buffer size, the first one with 1024.
    zkqsx_sequence *seq = create("import rs232lib as rs, sys\n"
                                 "sys.port = rs.OpenEx(rs.ONBOARD, 1, 2)\n"
                                 "sys.big = rs.OpenEx(rs.ONBOARD, 1, 1, 1024)\n"
                                 "def MainGenerator():\n    yield\n");
    ASSERT_EQ(import(seq), 0) << (last_exception(seq).empty() ? "" : last_exception(seq)[1]);
    // The flag beside each channel tells whether it is free: False while both are open here, True
    // after the closes at the end.
    EXPECT_EQ(py_eval("rs._Channels(0)"), "[('ONBOARD', 1, [(1, [(1, False), (2, False)])])]");
    // OpenEx counts channels from 1 and _port from 0, so channel 2 shows as port 1.
    EXPECT_EQ(py_eval("sys.port._port, sys.port._buffersize, sys.big._port, sys.big._buffersize"),
              "(1, 64, 0, 1024)");
    zkser_channel *big = zkser_handle_get(SER_MODULE, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->fifo_size, 1024u);
    ASSERT_EQ(py_run("rs.SetConfig(sys.port, 9600)\nrs.SetConfig(sys.big, 115200)"), "");
    EXPECT_TRUE(board::cantp1_model_uart(model_, 1).configured);
    EXPECT_EQ(board::cantp1_model_uart(model_, 0).fifo_mode, 1u);  // the threshold SetConfig asks for
    ASSERT_EQ(py_run("rs.WriteString(sys.port, 'hello')"), "");
    // Sending takes time on the virtual time base, so it is moved on by a millisecond at a time.
    // After 100 steps the loop gives up, and the comparison below fails instead of the test
    // hanging.
    for (int i = 0; i < 100 && board::cantp1_model_uart(model_, 1).sent.size() < 5; ++i)
        board::time_advance(board::time_rate() / 1000);
    const std::vector<uint8_t> &sent = board::cantp1_model_uart(model_, 1).sent;
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "hello");
    const uint8_t in[] = {'a', 'b', 'c'};
    ASSERT_EQ(board::cantp1_model_uart_input(model_, 1, in, 3), 3u);
    EXPECT_EQ(py_eval("rs.GetNumInBytes(sys.port)"), "3");
    // Asking for 8 bytes returns the 3 that are there and does not wait for more.
    EXPECT_EQ(py_eval("rs.Read(sys.port, 8)"), "abc");
    EXPECT_EQ(py_run("rs.Close(sys.port)\nrs.Close(sys.big)"), "");
    // Once closed, the channel can no longer be looked up in the driver.
    EXPECT_EQ(zkser_handle_get(SER_MODULE, 1), nullptr);
    EXPECT_EQ(py_eval("rs._Channels(1)"), "[('ONBOARD', 1, [(1, [(1, True), (2, True)])])]");
}

// Ports beyond the module's two channels and boards beyond the one module
// are refused as on any board.
TEST_F(Rs232ModuleTest, PortsAndBoardsOutOfRangeAreRefused)
{
    // Each set of arguments has one value out of range: board 2, channel 3, then a buffer of
    // 40000. The three different texts show which check refused it.
    zkqsx_sequence *seq = create("import rs232lib as rs, sys\n"
                                 "sys.opens = []\n"
                                 "for args in ((rs.ONBOARD, 2, 1), (rs.ONBOARD, 1, 3), (rs.ONBOARD, 1, 1, 40000)):\n"
                                 "    try: rs.OpenEx(*args)\n"
                                 "    except Exception, e: sys.opens.append('%s: %s' % (type(e).__name__, e))\n"
                                 "def MainGenerator():\n    yield\n");
    ASSERT_EQ(import(seq), 0);
    EXPECT_EQ(py_eval("__import__('sys').opens"),
              "['ValueError: Board number invalid.', 'ValueError: Controller number out of range.', 'ValueError: "
              "Invalid buffer size. For supported buffer sizes, see the documentation.']");
}

}  // namespace

// Every zkhost command's numbers, names, lists and files at, just past and
// far past what it takes (and 0, negative, no number, empty, huge), against
// a running image: each ends at once with what is wrong and what is allowed,
// a status that says so, never a bare code of the image, and the image is
// left as the next command needs it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testrun_image.h"

namespace {

using namespace image_process;

#if defined(AURELIA_M3_PATH) && defined(ZKHOST_PATH)

// Runs the zkhost tool once per table entry against a single running image and compares its exit
// status and output with what the entry expects. The entries sit in one vector and run from first
// to last; a build with the test runtime appends a second list, whose entries depend on that
// order. Long names, long equations and scratch files are made beforehand. After the last of
// neighbouring entries with the same command word, one more call reads simState, so that harm to
// the image shows up at that command. Entries of one command therefore belong next to each other.
struct row {
    // The command word comes first. The loop reads args[0] unchecked to tell where a command's
    // rows end, so a row needs at least one word.
    std::vector<std::string> args;
    // In this table 0 is a command that did its work, 2 a command line refused for what it says,
    // and 4 a request that was well formed but failed, such as a host service that never ran or an
    // output that cannot be written.
    int status;
    // A part of the expected output, not the whole of it: enough to pin the reason and the limit
    // while the rest of the message may vary.
    std::string says;
};

// The separator goes only between items: many("1", 3) gives "1 1 1". With an empty separator the
// item brings its own space, so many(" +", 2, "") gives " + +" and can be put straight after other
// text. For n = 0 the result is empty.
std::string many(const std::string &item, size_t n, const std::string &between = " ")
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (i ? between : "") + item;
    return s;
}

// All rows share one image, so what a row changes stays for the rows after it. A row that fails
// its own checks does not stop the loop; an image that no longer answers as before does.
TEST(ZkhostLimits, EveryArgumentAtAndPastItsLimitSaysWhatIsWrongAndWhatIsAllowed)
{
    running_image image("limits");
    // Rows such as `calibrate simState` expect the value 2, which the image has only once it runs;
    // starting earlier would fail them for no fault of the tool.
    ASSERT_TRUE(image.wait_for_output("Simulation state: RUN")) << read_file(image.log);
    scratch_dir dir("limits");
    // A valid sequence that takes any arguments, so that the rows creating it are refused for the
    // option under test and not for the file. Each of those rows expects a refusal, so none leaves
    // a sequence on the image.
    const std::string hello = dir.write("hello.py", "def MainGenerator(*args):\n    yield 1\n");
    const std::string csv = dir.write("data.csv", "a,b\n1,2\n");
    // The file exists and can be read, so plain `recorder` gets as far as its content and fails
    // with 4. With an empty --out the same file gives 2: the option is judged before the content.
    const std::string flash = dir.write("short.flash", "not a flash");
    // Far longer than a message should repeat: the capture row asks for only the first 100
    // characters of it in the answer.
    const std::string long_name(5000, 'x');
    // 16400 variables with no --count: the refusal speaks of 10 samples, the number the tool takes
    // when none is given.
    std::vector<std::string> wide(16400, "simState");
    // The command word has to be args[0], so it is put in front once the names are there; the row
    // is then 16401 words long.
    wide.insert(wide.begin(), "capture");
    // Limits are tested in pairs where possible. Service 1 has a period of 0.005 s, so
    // 21474836.475 s is 4294967295 periods and passes, while 21474836.48 s is one more and is
    // refused; 0.0075 s is one and a half. The long --start equation has 1501 variables, one
    // number and 1501 operators: 9006 + 3 + 1501 = 10510 words. The --stop one has 20001 numbers
    // and 20000 operators: 60003 + 20000 = 80003. A change to a limit or to a word's cost means
    // working these out again.
    std::vector<row> rows = {
        // capture: --count 1 .. what the tool's buffer holds, --service 0 .. 31
        {{"capture", "simState", "--count", "1"}, 0, "simState"},
        {{"capture", "simState", "--count", "0"}, 2, "--count takes 1 or more samples"},
        {{"capture", "simState", "--count", "65510"}, 2, "at most 65509 samples of these variables fit"},
        {{"capture", "simState", "--count", "4294967295"}, 2, "at most 65509 samples"},
        {{"capture", "simState", "--count", "4294967296"}, 2, "--count needs a number (not \"4294967296\")"},
        {{"capture", "simState", "--count", "-1"}, 2, "--count needs a number (not \"-1\")"},
        {{"capture", "simState", "--count", ""}, 2, "--count needs a number (not \"\")"},
        {{"capture", "simState", "--count", "ten"}, 2, "--count needs a number (not \"ten\")"},
        {{"capture", "simState", "--count"}, 2, "--count needs a number"},
        {{"capture", "simState", "--count", "1", "--service", "0"}, 0, "simState"},
        {{"capture", "simState", "--count", "1", "--service", "30"}, 4, "host service 30 has never run"},
        {{"capture", "simState", "--count", "1", "--service", "32"}, 2, "the image's host services are 0 to 31"},
        {{"capture", "simState", "--count", "1", "--service", "4294967295"}, 2, "the image's host services are 0 to 31"},
        {{"capture", "simState", "--service", "-1"}, 2, "--service needs a number (not \"-1\")"},
        {wide, 2, "variables do not fit one capture of 10 samples: the first"},
        {{"capture", ""}, 2, "no symbol \"\" in the image"},
        {{"capture", long_name}, 2, "no symbol \"" + long_name.substr(0, 100)},
        {{"capture", "simState:"}, 2, "\"simState:\" names no type after the colon"},
        // write and calibrate: a value of the variable's type, a name the image has
        {{"write", "Aurelia_M3_P:f64", "0"}, 0, "Aurelia_M3_P = 0"},
        {{"write", "Aurelia_M3_P:f64", "1e999"}, 2, "\"1e999\" is no value for Aurelia_M3_P (f64)"},
        {{"write", "Aurelia_M3_P:f64", ""}, 2, "\"\" is no value for Aurelia_M3_P (f64)"},
        {{"write", "Aurelia_M3_P:i8", "128"}, 2, "\"128\" is no value for Aurelia_M3_P (i8)"},
        {{"write", "Aurelia_M3_P:i8", "-129"}, 2, "\"-129\" is no value for Aurelia_M3_P (i8)"},
        {{"write", "Aurelia_M3_P:u64", "18446744073709551616"}, 2, "is no value for Aurelia_M3_P (u64)"},
        {{"write", "", "1"}, 2, "no symbol \"\" in the image"},
        {{"write", "Aurelia_M3_P:f64"}, 2, "zkhost write: SYMBOL VALUE"},
        {{"calibrate", "simState"}, 0, "simState = 2"},
        {{"calibrate", "Aurelia_M3_P:f64", "1e-400"}, 2, "\"1e-400\" is no f64 value"},
        {{"calibrate", "Aurelia_M3_P:f64", ""}, 2, "\"\" is no f64 value"},
        {{"calibrate", "simState", "1", "2"}, 2, "zkhost calibrate: SYMBOL[:type] [VALUE]"},
        {{"calibrate", ""}, 2, "no symbol \"\" in the image"},
        // state, messages, versions
        {{"state", ""}, 2, "\"\" is none of stop, pause, run"},
        {{"state", "7"}, 2, "\"7\" is none of stop, pause, run"},
        {{"state", "run", "run"}, 2, "zkhost state: [stop|pause|run]"},
        {{"messages", "5"}, 2, "unknown option \"5\""},
        {{"versions", ""}, 2, "unexpected argument \"\""},
        // daq: --service 0 .. 63, --period a whole multiple of the service's,
        // --count 1 or more, --pretrigger what a ring keeps, equations, --out
        {{"daq", "simState", "--count", "1"}, 0, "time,simState"},
        {{"daq", "simState", "--count", "1", "--service", "0"}, 0, "time,simState"},
        {{"daq", "simState", "--service", "64"}, 2, "--service must be a number from 0 to 63"},
        {{"daq", "simState", "--service", "-1"}, 2, "--service must be a number from 0 to 63"},
        {{"daq", "simState", "--service", "4294967296"}, 2, "--service must be a number from 0 to 63"},
        {{"daq", "simState", "--count", "0"}, 2, "--count takes 1 or more rows"},
        {{"daq", "simState", "--count", "-1"}, 2, "--count must be a number"},
        {{"daq", "simState", "--count", "4294967296"}, 2, "--count must be a number"},
        {{"daq", "simState", "--count", "1", "--period", "0.01"}, 0, "time,simState"},
        {{"daq", "simState", "--period", "0.0075"}, 2, "no whole multiple of service 1's period (0.005 s)"},
        {{"daq", "simState", "--count", "1", "--period", "21474836.475"}, 0, "time,simState"},
        {{"daq", "simState", "--period", "21474836.48"}, 2,
         "--period 21474836.48 is more than the image counts: at most 4294967295 of service 1's periods"},
        {{"daq", "simState", "--period", "1e300"}, 2, "at most 4294967295 of service 1's periods"},
        {{"daq", "simState", "--period", "1e-300"}, 2, "no whole multiple of service 1's period"},
        {{"daq", "simState", "--period", "0"}, 2, "--period must be a number of seconds above 0"},
        {{"daq", "simState", "--period", "-0.005"}, 2, "--period must be a number of seconds above 0"},
        {{"daq", "simState", "--period", "nan"}, 2, "--period must be a number of seconds above 0"},
        {{"daq", "simState", "--period", "inf"}, 2, "--period must be a number of seconds above 0"},
        {{"daq", "simState", "--period", ""}, 2, "--period must be a number of seconds above 0"},
        {{"daq", "simState", "--pretrigger", "4294967295", "--start", "simState 0 <"}, 2, "at most 524188 samples"},
        {{"daq", "simState", "--pretrigger", "4294967296"}, 2, "--pretrigger must be a number"},
        {{"daq", "simState", "--pretrigger", "-1"}, 2, "--pretrigger must be a number"},
        {{"daq", "simState", "--start", ""}, 2, "--start takes an equation (RPN text), not an empty one"},
        {{"daq", "simState", "--stop", ""}, 2, "--stop takes an equation (RPN text), not an empty one"},
        {{"daq", "simState", "--start", "+"}, 2, "\"+\" takes 2 values, none comes before it"},
        {{"daq", "simState", "--start", many("1", 100) + many(" +", 99, "")}, 2, "values wait for an operator"},
        {{"daq", "simState", "--stop", "no_such_symbol 1 >"}, 2, "no symbol \"no_such_symbol\""},
        {{"daq", "simState", "--start", "simState" + many(" simState +", 1500, "") + " 0 >"}, 2,
         "the --start equation takes 10510 words (a variable 6, a number 3, an operator 1); one remote call of the "
         "image carries at most"},
        {{"daq", "simState", "--stop", "1" + many(" 1 +", 20000, "")}, 2, "the --stop equation takes 80003 words"},
        {{"daq", "simState", "--out", ""}, 2, "--out takes a file name, not an empty one"},
        {{"daq", "simState", "--count", "1", "--out", dir.path}, 4, "cannot write"},
        {{"daq", ""}, 2, "no symbol \"\" in the image"},
        {{"daq", "simState", "--bogus"}, 2, "unknown option or missing value \"--bogus\""},
        {{"daq"}, 2, "name at least one variable"},
        // recorder: a whole flash file, an output
        {{"recorder", ""}, 2, "name the flash file"},
        {{"recorder", flash}, 4, "not a whole flash image"},
        {{"recorder", flash, "--out", ""}, 2, "--out takes a file name, not an empty one"},
        // stream: a handle, --index from 0, --sets-per-packet 1 to 100000, a file
        {{"stream", ""}, 2, "\"\" is no sequence handle"},
        {{"stream", "-1"}, 2, "\"-1\" is no sequence handle"},
        {{"stream", "4294967296"}, 2, "\"4294967296\" is no sequence handle"},
        {{"stream", "1", "--index", "-1"}, 2, "--index takes a stream number from 0"},
        {{"stream", "1", "--index", "2147483648"}, 2, "--index takes a stream number from 0"},
        {{"stream", "1", "--sets-per-packet", "0"}, 2, "--sets-per-packet takes 1 to 100000"},
        {{"stream", "1", "--sets-per-packet", "100001"}, 2, "--sets-per-packet takes 1 to 100000"},
        {{"stream", "1", "--file", ""}, 2, "--file takes a file name, not an empty one"},
        {{"stream", "1", "--file", dir.path}, 2, "not a regular file"},
    };
#if defined(ZK_HAVE_TESTRUN)
    // The order matters here: `seq list` must fail before `seq load` has run and succeed after it,
    // and the later rows count on the loaded runtime. Handles are split by size: 4294967295 fits
    // and is looked up (status 4), 4294967296 does not and is refused at once (status 2).
    const std::vector<row> sequences = {
        // a handle that fits is asked of the image's test runtime
        {{"stream", "4294967295"}, 4, "no sequence 0xFFFFFFFF on the image"},
        {{"seq", "load", "--zud", ""}, 2, "--zud takes a file name, not an empty one"},
        {{"seq", "load", "--archive", ""}, 2, "--archive takes a file name, not an empty one"},
        {{"seq", "list"}, 4, "run `seq load` first"},
        {{"seq", "load"}, 0, "load: done"},
        {{"seq", "create", hello, "--channel", "2"}, 2, "--channel: \"2\" is no channel (0 or 1)"},
        {{"seq", "create", hello, "--channel", "-1"}, 2, "--channel: \"-1\" is no channel (0 or 1)"},
        {{"seq", "create", hello, "--priority", "2147483648"}, 2, "--priority: \"2147483648\" is no number"},
        {{"seq", "create", hello, "--priority", "-2147483649"}, 2, "--priority: \"-2147483649\" is no number"},
        {{"seq", "create", hello, "--args", ""}, 2, "\"\" is neither a pickle file nor a Python literal"},
        {{"seq", "create", hello, "--args", "("}, 2, "\"(\" is neither a pickle file nor a Python literal"},
        {{"seq", "create", hello, "--args", std::string(200, '[') + std::string(200, ']')}, 2,
         "(400 characters) is neither a pickle file nor a Python literal"},
        {{"seq", "create", hello, "--args", "\"" + std::string(100000, 'a') + "\""}, 2, "the pipe at most"},
        {{"seq", "dynvar", "x", "\"" + std::string(100000, 'a') + "\""}, 4, "no dynamic variable \"x\""},
        {{"seq", "create", hello, "--host-script", ""}, 2, "--host-script takes a file name, not an empty one"},
        {{"seq", "create", ""}, 2, "cannot read \"\""},
        {{"seq", "create", dir.path}, 2, "not a regular file"},
        {{"seq", "start", ""}, 2, "\"\" is no handle"},
        {{"seq", "start", "-1"}, 2, "\"-1\" is no handle"},
        {{"seq", "start", "4294967296"}, 2, "\"4294967296\" is no handle"},
        {{"seq", "start", "0"}, 4, "no sequence 0x00000000 on the image"},
        {{"seq", "remove", "4294967295"}, 4, "no sequence 0xFFFFFFFF on the image"},
        {{"seq", "remove", "-1"}, 2, "\"-1\" is no handle"},
        {{"seq", "dynvar", ""}, 4, "no dynamic variable \"\""},
        {{"seq", "dynvar", long_name}, 4, "no dynamic variable"},
        {{"seq", "list"}, 0, ""},
    };
    // Appended last, so the runtime is loaded only after the other commands were tried without it.
    // The first new row is a `stream` one and so joins the `stream` rows that end the table.
    rows.insert(rows.end(), sequences.begin(), sequences.end());
#endif
    // Three alternatives: an opening bracket directly followed by a negative number, a Python
    // traceback, or s_push. "(-7)" matches, but an echoed argument as in (not "-1") does not,
    // because other text stands between the bracket and the minus.
    const std::regex bare_code(R"(\(-[0-9]+|Traceback|s_push)");
    for (const row &r : rows) {
        std::string shown;
        // At most six words of 40 characters each: some rows have thousands of words or a word of
        // 100000 characters, which would bury the failure they are meant to label.
        for (size_t i = 0; i < r.args.size() && i < 6; i++)
            shown += " \"" + r.args[i].substr(0, 40) + "\"";
        if (r.args.size() > 6)
            shown += " ... (" + std::to_string(r.args.size()) + " words)";
        // Holds until the end of this round, so a failure of the simState check below is labelled
        // too, with the last row of its group.
        SCOPED_TRACE(shown);
        std::string out;
        // The output is cut to 2000 characters when shown, as it may repeat a huge argument; the
        // checks themselves use all of it.
        EXPECT_EQ(image.zkhost(r.args, out), r.status) << out.substr(0, 2000);
        EXPECT_TRUE(contains(out, r.says)) << r.says << "\n" << out.substr(0, 2000);
        // Applies to rows that succeed as well: a command that did its work must not print a raw
        // code either.
        EXPECT_FALSE(std::regex_search(out, bare_code)) << out.substr(0, 2000);
        // The next ordinary command finds the image as it was: looked at
        // once per command (each look takes a second).
        const bool last = &r == &rows.back() || (&r + 1)->args[0] != r.args[0];
        if (!last)
            continue;
        std::string next;
        // Without a value `calibrate` only reads, so the check leaves the image as it is. It
        // asserts, because every later row would fail on an image that no longer answers.
        ASSERT_EQ(image.zkhost({"calibrate", "simState"}, next), 0) << next;
        // 2 is the running state, so this also catches a refused command that paused or stopped
        // the image on its way.
        ASSERT_TRUE(contains(next, "simState = 2")) << next;
    }
}

#endif

}  // namespace

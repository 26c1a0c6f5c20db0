// The variable description, path lookups, variables and dynamic variables,
// over a description written by the PC-side writer and model memory of this
// program.
#include <cmath>
#include <cstring>

#include "platform/memory.h"
#include "python_fixture.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"
#include "testrun/variables.h"
#include "tools/zud_writer.h"

namespace {

// The memory that the description in fixture() points into. A member's type has to match the type
// code its node gets there, because the runtime reads and writes these bytes directly through the
// address.
struct model_memory {
    double xy = 2.5;
    // Backs both the matrix M and the vector V, so a write through one can show in the other.
    int16_t M[12] = {};
    int8_t G = 0;
    int8_t i8 = 0, conv8 = 0, init_only = 0;
    uint8_t u8 = 0, u4 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    float f32 = 0;
    // The target of pointer below. The tests reach it only through the variable T/ptr.
    double f64 = 0, pointed = 7.25;
    // Board addresses take 32 bits, so a pointer in model memory is a plain uint32_t. The first is
    // filled in when the suite is set up, the second stays zero for the null pointer case.
    uint32_t pointer = 0, null_pointer = 0;
    uint8_t code12[4] = {};
    // Four bytes of padding follow a, so b starts at offset 8. The record "rec" in fixture()
    // states the same offset, and the two must be changed together.
    struct {
        int32_t a;
        double b[3];
    } s;
};
model_memory mem;

uint32_t at(const void *p) { return board::addr(p); }

// Makes a variable node with a conversion by default, because the lookup refuses one without it,
// as A/plain shows.
zud_node var(std::string name, uint32_t code, const void *p, bool conv = true)
{
    zud_node n = zud_variable(std::move(name), code, at(p));
    n.has_conv = conv;
    return n;
}

// Builds the description that all tests here share. Group A holds the awkward paths: a name with a
// slash in it, a group and a variable both called G, an empty group, and nodes that must be
// refused. Group T holds a variable for each data type tested. The version carries one number per
// byte, highest first, so 0x04000001 is 4.0.0.1.
zud_description fixture(uint32_t version = 0x04000001)
{
    zud_description d;
    d.version = version;
    // Two rows of three columns, but a row takes four elements in memory: PathCases expects row 1,
    // column 2 at element 1 * 4 + 2 = 6, which is byte 12.
    zud_node M = var("M", 10, mem.M);
    M.rows = 2;
    M.cols = 3;
    // Zero rows make this a vector of four elements, which can be addressed with one index or as
    // row 1 of a matrix.
    zud_node V = var("V", 10, mem.M);
    V.rows = 0;
    V.cols = 4;
    zud_node u4 = var("u4", 14, &mem.u4);
    // The mask narrows the byte to four bits, so 15 is the largest value accepted.
    u4.mask = 0x0F;
    zud_node conv8 = var("conv8", 8, &mem.conv8);
    conv8.m = 2.0;
    conv8.b = 1.0;
    zud_node init_only = var("init_only", 8, &mem.init_only);
    init_only.flags = ZUD_FLAG_INIT_ONLY;
    zud_node s = zud_variable("S", 0, at(&mem.s));
    s.kind = zud_node::STRUCTREF;
    s.has_conv = true;
    zud_node bad_addr = var("bad_addr", 4, &mem.f64);
    // Replaces the address set by var() with the marker for none, so that the lookup has to report
    // it.
    bad_addr.address = INVALID_OFFSET_VALUE;
    d.structs.push_back({"rec", sizeof mem.s, {{"a", 6, -1, 0, 0}, {"b", 4, -1, 0, 8, 0, 2}}});
    d.root = zud_group("", {
        zud_group("A", {var("x/y", 4, &mem.xy), M, V, zud_group("G", {var("v", 4, &mem.f64)}), var("G", 8, &mem.G),
                        zud_group("E"), var("plain", 4, &mem.f64, false), bad_addr}),
        zud_group("T", {var("i8", 8, &mem.i8), var("u8", 14, &mem.u8), u4, var("i16", 10, &mem.i16),
                        var("u32", 18, &mem.u32), var("f32", 0, &mem.f32), var("f64", 4, &mem.f64), conv8, init_only,
                        var("code12", 12, mem.code12), var("ptr", 5, &mem.pointer),
                        var("nullptr", 5, &mem.null_pointer), s}),
    });
    d.periods = {{"BaseRate", 0, 0.005}, {"Slow", 3, 0.1}};
    return d;
}

// The runtime's buffer, as the hand-over leaves it (with four spare bytes).
void *install(const std::string &file)
{
    // The loader converts the file in place, so it gets a writable copy of its own. The caller
    // owns the buffer; the conversion flags are not touched here and must be zero before a fresh
    // buffer is loaded.
    void *buf = std::malloc(file.size() + 4);
    std::memcpy(buf, file.data(), file.size());
    zkqsx_model_zud_file_buf = buf;
    zkqsx_model_zud_file_size = static_cast<int32_t>(file.size());
    return buf;
}

// Error text of a failed load, "" on success.
std::string load_error(zkqsx_variablemanager &m, const char *name = nullptr)
{
    std::memset(&m, 0, sizeof m);
    // The two calls report failure in opposite ways: opening returns nonzero, reading the header
    // returns zero. The header is read only after a successful open.
    if (zkqsx_trc_file_open(&m, name) != 0 || !zkqsx_trc_header_read(&m)) {
        std::string t;
        PyObject *type, *value, *tb;
        // Fetching takes the error out of the interpreter, so it cannot leak into the next call,
        // and hands over three references. Any of them may be null, hence the Py_XDECREF calls
        // below.
        PyErr_Fetch(&type, &value, &tb);
        PyObject *s = value ? PyObject_Str(value) : nullptr;
        t = s ? PyString_AsString(s) : "<no error>";
        Py_XDECREF(s);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return t;
    }
    return "";
}

// A loader test of its own: its own buffer and conversion, restored after.
class ZudLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The description installed for the Variables tests lives in the same globals. Without
        // saving and restoring it, the order of the tests would decide whether those still work.
        saved_buf = zkqsx_model_zud_file_buf;
        saved_size = zkqsx_model_zud_file_size;
        saved_flags[0] = zkqsx_zud_header_converted;
        saved_flags[1] = zkqsx_zud_sections_converted;
        // Zero means the buffer is still in file order. A new buffer loaded with the flags set
        // would be taken as already converted.
        zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
    }
    void TearDown() override
    {
        for (void *b : bufs)
            std::free(b);
        zkqsx_model_zud_file_buf = saved_buf;
        zkqsx_model_zud_file_size = saved_size;
        zkqsx_zud_header_converted = saved_flags[0];
        zkqsx_zud_sections_converted = saved_flags[1];
    }
    // Installs a fresh copy and loads it. It leaves the conversion flags alone, so a test that
    // loads again after a success has to clear them first.
    std::string load(const std::string &file, zkqsx_variablemanager &m)
    {
        bufs.push_back(install(file));
        return load_error(m);
    }
    void *saved_buf;
    int32_t saved_size, saved_flags[2];
    // Owns the buffers installed by the test. The saved buffer is never among them, so TearDown
    // frees only what the test allocated.
    std::vector<void *> bufs;
};

TEST_F(ZudLoader, VersionMatrix)
{
    struct row {
        uint32_t version;
        const char *error;
    } rows[] = {
        {0x03030107, ""},
        {0x03030007, "Error. ZUD file version is unsupported. (This ZUD file has version: 3.3.0.7)."},
        {0x04000100,
         "Error. ZUD file version must be 4.0.0.1 or older. (This ZUD file has version: 4.0.1.0)."},
        {0x04000001, ""}, {0x03000005, ""}, {0x02000004, ""}, {0x01020002, ""}, {0x01000001, ""},
    };
    for (auto &r : rows) {
        zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
        zkqsx_variablemanager m;
        std::string file = zud_write(fixture(r.version));
        if (r.version == 0x03030007 || r.version == 0x04000100) {
            // The writer makes only layouts it knows: stamp the version by hand.
            for (int i = 0; i < 4; ++i)
                file[4 + i] = static_cast<char>(r.version >> (8 * i));
        }
        EXPECT_EQ(load(file, m), r.error) << std::hex << r.version;
        if (!*r.error) {
            zkqsx_variable_info info{};
            info.scalingMode = 1;
            EXPECT_EQ(zkqsx_get_variable_info_internal(&m, "T/u32", 0, &info, nullptr, nullptr, nullptr), 0)
                << std::hex << r.version;
            EXPECT_EQ(info.dataType, 18u);
            EXPECT_EQ(info.address, at(&mem.u32));
            // Only the oldest version in the table comes without sampling periods; for the others
            // the pointer has to be set.
            EXPECT_EQ(m.samplingPeriods == nullptr, r.version == 0x01000001);
        }
    }
}

// The conversion is done in the shared buffer, once for all managers. A second manager must find
// the bytes unchanged and end up with the same section pointers as the first.
TEST_F(ZudLoader, ConvertedOnceForEveryManager)
{
    const std::string file = zud_write(fixture());
    zkqsx_variablemanager a, b;
    ASSERT_EQ(load(file, a), "");
    const uint8_t *buf = static_cast<uint8_t *>(zkqsx_model_zud_file_buf);
    const std::string after(reinterpret_cast<const char *>(buf), file.size());
    EXPECT_NE(after, file);
    EXPECT_EQ(load_error(b), "");  // the same buffer, not turned back
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), file.size()), after);
    EXPECT_EQ(b.nodeSection, a.nodeSection);
    // A buffer already in the board's order fails the magic check.
    zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
    // With the flags cleared, the converted magic 0000ffff is swapped once more and read as
    // ffff0000, which does not match the expected ffff.
    EXPECT_EQ(load(after, b), "TRC file is invalid. (ffff0000, ffff)");
}

TEST_F(ZudLoader, MalformedFilesAreRefused)
{
    const std::string good = zud_write(fixture());
    zkqsx_variablemanager m;
    // Ten bytes are too few for the header, and the magic is reported as 0.
    EXPECT_EQ(load(good.substr(0, 10), m), "TRC file is invalid. (0, ffff)");
    EXPECT_NE(load(good.substr(0, 40), m), "");
    zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
    std::string bad = good;
    // Both outer bytes of the four-byte size are set, so the number is huge whichever byte order
    // it is read in.
    bad[52] = '\x7F';  // type section size far past the end
    bad[55] = '\x7F';
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(load(bad, m).rfind("Reading from ZUD array failed.", 0), 0u);
    std::string longname(1024, 'n');
    zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
    bufs.push_back(install(good));
    // A name of 1024 characters is refused and one of 1023 accepted, so the second load works on
    // the buffer that is already installed.
    EXPECT_EQ(load_error(m, longname.c_str()), "The ZUD file name is limited to 1024 characters.");
    EXPECT_EQ(load_error(m, longname.substr(1).c_str()), "");
}

// The process-wide description for the module tests, installed once.
class Variables : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Guards against a repeated suite setup. A second buffer would arrive in file order while
        // the flags still say converted, and the manager vm would be left on the old one.
        static bool done = false;
        if (done)
            return;
        done = true;
        // The returned pointer is dropped on purpose: the buffer has to last as long as the
        // process, because vm keeps using it.
        install(zud_write(fixture()));
        zkqsx_set_step_size(0.005);
        ASSERT_EQ(py_run("import variable, variablemanager\nvariable._SetTrcFile('')\n"
                         "vm = variablemanager.VariableManager('fixture.zud')\n"),
                  "");
        // PseudoVariablesAndAppNameRetry relies on this name: a path may start with it, in either
        // case.
        std::strcpy(local_applicationname, "demo");
        mem.pointer = at(&mem.pointed);
    }
};

// A doubled slash stands for a slash inside a name, so 'A/x//y' finds "x/y". After the P()://
// prefix, indices count from zero in separate brackets; without it they count from one, separated
// by a comma. M[1][2] and M[2,3] are thus the same element, and V[3] and V[1,4] both lie 3 * 2 = 6
// bytes in.
TEST_F(Variables, PathCases)
{
    struct row {
        const char *expr, *result;
    } rows[] = {
        {"vm.GetVariableInfo('A/x//y', 1)[:3] == (4, %u, 0)", "True"},
        {"vm.GetVariableInfo('P()://A/M[1][2]', 1)[2] == vm.GetVariableInfo('A/M[2,3]', 1)[2] == 2 * (1 * 4 + 2)",
         "True"},
        {"vm.GetVariableInfo('A/M', 1)[4]", "[3, 2, 4, 3]"},
        {"vm.GetVariableInfo('A/G', 1)[0], vm.GetVariableInfo('A/G/v', 1)[0]", "(8, 4)"},
        {"vm.GetVariableInfo('P()://A/V[3]', 1)[2], vm.GetVariableInfo('A/V[1,4]', 1)[2]", "(6, 6)"},
        {"vm.GetVariableInfo('A/nothing')", "(2139062143, 2139062143, 2139062143, 2139062143, [0, 0, 0, 0], (1.0, 0.0))"},
        {"vm.GetNodeSubElements('A', 2)", "['E', 'G']"},
        {"sorted(vm.GetSamplingPeriods().items())", "[('BaseRate', (0, 0.005)), ('Slow', (3, 0.1))]"},
        {"vm.GetVariableInfo('T/S.b[2]', 1)[1:3] == (%u, 0)", "True"},
    };
    for (auto &r : rows) {
        char expr[512];
        // Rows with %u get the address of the variable they name. The others ignore the extra
        // argument, but a row containing any other percent sign would break the format.
        std::snprintf(expr, sizeof expr, r.expr, std::strstr(r.expr, "T/S") ? at(&mem.s.b[2]) : at(&mem.xy));
        EXPECT_EQ(py_eval(expr), r.result) << r.expr;
    }
    struct err {
        const char *path, *error;
    } errs[] = {
        {"A/M[4,1]", "VariableManagerError: Error. The variable 'A/M[4,1]' has wrong dimensions (line 608)."},
        {"A/E/x", "VariableManagerError: Error during search for variable 'A/E/x'."},
        {"A/q/r", "VariableManagerError: No information for variable 'A/q/r' found.\nAlready found part of the "
                  "name: 'A/', not found: 'q/r'."},
        {"A/plain", "VariableManagerError: Cannot create variable object, because the A2L conversion or TRC scaling "
                    "for 'A/plain' is not supported (only linear conversions/scalings are supported)."},
        {"A/bad_addr", "VariableManagerError: ZKQSX_VariableManager: TRC path <A/bad_addr> has an invalid address. "
                       "Please check the TRC/MAP file."},
        {"T/S", "VariableManagerError: Cannot create variable of type 'rec' from TRC path 'S'"},
        {"T/S.c", "VariableManagerError: Unable to find element 'c' in structure 'rec'"},
        {"T/S.b", "VariableManagerError: Cannot create variable from the TRC path '.b', because it is an array."},
    };
    for (auto &e : errs) {
        const std::string r = py_run((std::string("vm.GetVariableInfo('") + e.path + "', 1)").c_str());
        // Compares only as many characters as the table gives, so a message may go on after them.
        EXPECT_EQ(r.substr(0, std::strlen(e.error)), e.error) << e.path;
    }
    EXPECT_EQ(py_run("vm.GetNodeSubElements('T/i8', 0)"),
              "VariableManagerError: Path name 'T/i8' is not a path to a TRC node.");
}

TEST_F(Variables, ValueEdgeTable)
{
    // put() writes a value and returns what is read back, or the error text if the write is
    // refused. One table can then hold both outcomes.
    py_run("from variable import Variable\n"
           "def put(path, v):\n"
           "    x = Variable(path)\n"
           "    try:\n"
           "        x.Value = v\n"
           "    except variable.VariableError as e:\n"
           "        return str(e)\n"
           "    return x.Value\n");
    // The value column is Python source, because the type of the number matters: the int -1 wraps
    // to 4294967295 in a UInt32, while -1.0 and -1L are refused. Range checks come after rounding,
    // so 127.4 fits an Int8 as 127 and 127.6 does not. Halves round away from zero.
    struct row {
        const char *path, *value, *result;
    } rows[] = {
        {"T/i8", "127.4", "127.0"},
        {"T/i8", "127.6", "The input value for the variable T/i8 exceeds the Int8 data type range."},
        {"T/i8", "-128.4", "-128.0"},
        {"T/i8", "2.5", "3.0"},
        {"T/i8", "-2.5", "-3.0"},
        // The largest double below one half: adding 0.5 first rounds it up.
        {"T/i8", "0.49999999999999994", "0.0"},
        {"T/i8", "-0.49999999999999994", "0.0"},
        {"T/u4", "15", "15.0"},
        {"T/u4", "16", "The input value for the variable T/u4 exceeds the UInt8 data type range."},
        {"T/u32", "-1", "4294967295.0"},
        {"T/u32", "-1.0", "The input value for the variable T/u32 exceeds the UInt32 data type range."},
        {"T/u32", "2**32", "The input value for the variable T/u32 exceeds the UInt32 data type range."},
        {"T/u32", "-1L", "The input value for the variable T/u32 exceeds the UInt32 data type range."},
        {"T/f32", "1e39", "The input value for the variable T/f32 exceeds the Float data type range."},
        {"T/f32", "float('inf')", "The input value for the variable T/f32 exceeds the Float data type range."},
        {"T/f32", "3", "3.0"},
        {"T/f64", "10**400", "The input value for the variable T/f64 exceeds the Float64 data type range."},
        {"T/i16", "True", "1.0"},
        {"T/f64", "'x'", "The first attribute 'Value' must be a Float64."},
        {"T/conv8", "10.0", "11.0"},
        {"T/conv8", "300.0", "The input value for the variable T/conv8 exceeds the Int8 data type range."},
        {"T/code12", "1", "The data type of the first attribute 'Value' is not supported."},
        {"T/init_only", "1", "The variable 'T/init_only' can be written only during the model's initialization time."},
        {"T/ptr", "1.5", "1.5"},
    };
    // The rows share mem and run in order, and the checks after the loop depend on the last
    // accepted write to each variable.
    for (auto &r : rows) {
        const std::string expr = std::string("put('") + r.path + "', " + r.value + ")";
        EXPECT_EQ(py_eval(expr.c_str()), r.result) << expr;
    }
    // Writing 10.0 gives (10 - 1) / 2 = 4.5, stored as 5 and read back as 2 * 5 + 1 = 11. The
    // refused 300.0, which would need 149.5, left the 5 in place.
    EXPECT_EQ(mem.conv8, 5);
    // The write went through the pointer to its target and did not change the pointer itself.
    EXPECT_EQ(mem.pointed, 1.5);
    EXPECT_EQ(py_eval("Variable('T/conv8').ConversionRequired, Variable('T/conv8', 1).ConversionRequired"), "(1, 0)");
    EXPECT_EQ(py_run("Variable('T/nullptr').Value"),
              "VariableError: The pointer of the variable at 0x" + [] {
                  // The message names the address of the pointer variable, not its content, as
                  // eight hex digits. It differs between builds, so the expected text is put
                  // together here.
                  char b[16];
                  std::snprintf(b, sizeof b, "%08X", at(&mem.null_pointer));
                  return std::string(b);
              }() + " is null.");
    EXPECT_EQ(py_eval("Variable('T/f32').Value"), "3.0");
}

TEST_F(Variables, PseudoVariablesAndAppNameRetry)
{
    EXPECT_EQ(py_eval("variable._GetModelStepSize().Value"), "0.005");
    EXPECT_EQ(py_run("variable._GetModelStepSize().Value = 1.0"), "VariableError: The variable is read-only.");
    // The first part of the path matches the application name and is skipped, so T/i16 is found. A
    // different first part, as in the next check, is not skipped.
    EXPECT_EQ(py_eval("variable.Variable('P()://DEMO/T/i16')._Type()"), "10");
    EXPECT_EQ(py_run("variable.Variable('other/T/i16')").rfind("VariableManagerError: No information for variable "
                                                              "'other/T/i16' found.",
                                                              0),
              0u);
    EXPECT_EQ(py_run("variable.Variable('')"), "VariableError: TRC path is empty.");
    // Static, so that the address handed to the runtime stays valid after the test returns.
    static double t = 1.25;
    zkqsx_set_current_time(&t);
    EXPECT_EQ(py_eval("variable._GetCurrentTime().Value"), "1.25");
    PyObject *pseudo = PyRun_String("variable._GetPreCompExecTime()", Py_eval_input,
                                    PyModule_GetDict(PyImport_AddModule("__main__")),
                                    PyModule_GetDict(PyImport_AddModule("__main__")));
    ASSERT_TRUE(pseudo);
    const double one = 1.0;
    // The write is refused with -1 but without a Python exception, so a caller of the C function
    // must look at the return value.
    EXPECT_EQ(zkqsx_variable_setValue_Float64(pseudo, &one), -1);
    EXPECT_FALSE(PyErr_Occurred());
    Py_DECREF(pseudo);
}

// Takes one dynamic variable through both sides: Python creates it and sets its value, while the
// host commands list it, read it and write it by handle. Its Value, a number, and its
// DynamicValue, any object that can be pickled, are separate.
TEST_F(Variables, DynamicVariablesThroughTheHostCommands)
{
    zkqsx_sequence seq{};
    std::strcpy(seq.name, "seq1");
    seq.state = sesImporting;
    current_sequence = &seq;
    // Other dynamic variables may already be alive, so counts are taken relative to this one.
    // Records are indexed from zero, so the new variable's record is at index before.
    const int32_t before = zkqsx_dynamic_variable_count();
    ASSERT_EQ(py_run("import qsxlib.dynamicvariable as qd\n"
                     "d = qd.DynamicVariable('x')\n"
                     "same = qd.DynamicVariable('x') is d\n"
                     "d.Value = 4.5\n"),
              "");
    EXPECT_EQ(py_eval("same, d.Value"), "(True, 4.5)");
    ASSERT_EQ(zkqsx_dynamic_variable_count(), before + 1);
    uint8_t rec[ZKQSX_DYNVAR_INFO_SIZE];
    ASSERT_EQ(zkqsx_dynamic_variable_record(before, rec), 0);
    EXPECT_EQ(zkqsx_dynamic_variable_record(before + 1, rec), ZKQSX_DYNVAR_BAD_HANDLE);
    EXPECT_EQ(zkqsx_dynamic_variable_record(-1, rec), ZKQSX_DYNVAR_BAD_HANDLE);
    const auto *info = reinterpret_cast<const zkqsx_dynvar_info *>(rec);
    EXPECT_EQ(info->dataType.get(), 4u);
    EXPECT_STREQ(info->name, "x");
    EXPECT_STREQ(info->trcPath, "QSX Dynamic Variables");
    EXPECT_STREQ(info->sequenceName, "seq1");
    const uint32_t handle = info->handle.get();

    std::string bytes;
    // Value was set to 4.5 above, but that does not count as a dynamic value.
    EXPECT_EQ(zkqsx_dynamic_variable_read(handle, bytes), ZKQSX_DYNVAR_NO_VALUE);
    EXPECT_EQ(py_run("d.DynamicValue"), "DynamicVariableError: The DynamicValue attribute has not been initialized yet.");
    ASSERT_EQ(py_run("v = [1, 2]\nd.DynamicValue = v\n"), "");
    // Python gets back the very object it stored; pickling comes in only when the host reads.
    EXPECT_EQ(py_eval("d.DynamicValue is v"), "True");
    ASSERT_EQ(zkqsx_dynamic_variable_read(handle, bytes), 0);
    EXPECT_EQ(py_eval(("__import__('cPickle').loads(" + std::string("'") + [&] {
                          std::string esc;
                          // Each byte goes into the Python literal as \xNN, since quotes, newlines
                          // or zero bytes would break it. The unsigned type keeps bytes above 127
                          // at two digits, which is what the five-character buffer has room for.
                          for (unsigned char c : bytes) {
                              char b[5];
                              std::snprintf(b, sizeof b, "\\x%02x", c);
                              esc += b;
                          }
                          return esc;
                      }() + "')")
                          .c_str()),
              "[1, 2]");
    // The host writes a pickled dict (twice: only the last counts).
    static char host_bytes[64];
    for (const char *pickled : {"(dp0\nS'a'\np1\nI1\ns.", "(dp0\nS'b'\np1\nI2\ns."}) {
        std::strcpy(host_bytes, pickled);
        // The host passes a length, without the terminating null, and a 32-bit address of the
        // pickled bytes.
        const uint32_t pair[2] = {static_cast<uint32_t>(std::strlen(pickled)), at(host_bytes)};
        EXPECT_EQ(zkqsx_dynamic_variable_set_DynamicValue(handle, pair), 0);
    }
    EXPECT_EQ(py_eval("d.DynamicValue"), "{'b': 2}");
    ASSERT_EQ(zkqsx_dynamic_variable_read(handle, bytes), 0);
    // The host reads back exactly the bytes it wrote.
    EXPECT_EQ(bytes, "(dp0\nS'b'\np1\nI2\ns.");
    // Loop-back: the value passes through the pickler and back.
    EXPECT_EQ(py_eval("variable._SetLoopbackDynVal(1), d.__setattr__('DynamicValue', v), d.DynamicValue == v, "
                      "d.DynamicValue is v"),
              "(None, None, True, False)");
    py_run("variable._SetLoopbackDynVal(0)");
    // Handles that are no live dynamic variable.
    const uint32_t pair[2] = {1, at(host_bytes)};
    // The address is valid memory but belongs to no dynamic variable, so the handle must be
    // refused rather than followed.
    EXPECT_EQ(zkqsx_dynamic_variable_set_DynamicValue(at(&mem), pair), ZKQSX_DYNVAR_BAD_HANDLE);
    EXPECT_EQ(zkqsx_dynamic_variable_set_DynamicValue(handle, nullptr), ZKQSX_DYNVAR_NO_PAIR);
    // A destroyed dynamic variable leaves no record behind.
    ASSERT_EQ(py_run("t = variable._DynamicVariable('y' * 255)\n"), "");
    EXPECT_EQ(zkqsx_dynamic_variable_count(), before + 2);
    // Deleting the only reference destroys the object at once, so its record is gone by the next
    // call. The variable d stays, which leaves before + 1.
    ASSERT_EQ(py_run("del t\n"), "");
    EXPECT_EQ(zkqsx_dynamic_variable_count(), before + 1);
    EXPECT_EQ(py_run("variable._DynamicVariable('y' * 256)"),
              "DynamicVariableError: The variable name is too long. The length is limited to 256 characters.");
    // seq is on the stack, so the pointer to it must not outlive the test. The check below also
    // needs there to be no current sequence.
    current_sequence = nullptr;
    EXPECT_EQ(py_run("variable._DynamicVariable('z')"), "DynamicVariableError: Could not get current sequence.");
}

}  // namespace

namespace {

// Loads a real description from disk instead of the one built in fixture(), and checks the type
// codes of a few known paths.
TEST_F(ZudLoader, TheImagesOwnDescription)
{
    std::FILE *f = std::fopen(ZK_AURELIA_ZUD, "rb");
    ASSERT_TRUE(f);
    std::string file;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        file.append(chunk, n);
    std::fclose(f);
    zkqsx_variablemanager m;
    ASSERT_EQ(load(file, m), "");
    struct row {
        const char *path;
        uint32_t code;
    } rows[] = {
        {"Model Root/CAN Message Block/Signals/ICM_Object_Prot0_A/CANPKCAN_RX_Msg_9_Sgn_1", 16},
        {"Model Root/CAN Message Block/Outputs/Out5437", 17},
        {"Model Root/Constant/Out1", 5},
        {"Tunable Parameters/constantValue", 5},
        {"P()://Tunable Parameters/unused[0][5]", 5},
    };
    for (auto &r : rows) {
        zkqsx_variable_info info{};
        PyObject *conv = nullptr;
        EXPECT_EQ(zkqsx_get_variable_info_internal(&m, r.path, 0, &info, nullptr, nullptr, &conv), 0) << r.path;
        EXPECT_EQ(info.dataType, r.code) << r.path;
        EXPECT_EQ(conv, nullptr);
        // Clears an error left by a failed lookup, so that it does not disturb the next row.
        PyErr_Clear();
    }
}

}  // namespace

namespace {

// Mutated descriptions and paths: every one is loaded and looked up without
// reading outside the file (the sanitizer build watches), refused or not.
TEST_F(ZudLoader, MutatedFilesAndPathsStayInside)
{
    const std::string seed = zud_write(fixture());
    const char *paths[] = {"A/x//y", "P()://A/M[1][2]", "A/M[2,3]", "A/G/v", "T/S.b[1]", "T/S", "A/E/x", "A/", "//",
                           "P()://A/V[99999999]", "T/S[1].a", "A/M[0,0]"};
    // A fixed start value makes every run produce the same mutations, so a failing round can be
    // repeated.
    uint32_t rng = 12345;
    auto next = [&] { return rng = rng * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::string file = seed;
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = next() % file.size();
            // The byte is taken from the upper bits, because the lowest bits of such a generator
            // repeat after a few steps.
            file[at] = static_cast<char>(next() >> 16);
        }
        // About one file in eight is also cut short, possibly down to nothing.
        if (next() % 8 == 0)
            file.resize(next() % file.size());
        // Each round installs a fresh buffer in file order, so the flags of the round before must
        // not carry over.
        zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
        zkqsx_variablemanager m;
        if (load(file, m).empty()) {
            for (const char *p : paths) {
                zkqsx_variable_info info{};
                PyObject *dims = nullptr, *conv = nullptr, *children = nullptr;
                // The result is ignored because both success and refusal are fine here. Objects
                // that were handed out are released either way, and a null is accepted.
                zkqsx_get_variable_info_internal(&m, p, 0, &info, &dims, nullptr, &conv);
                Py_XDECREF(dims);
                Py_XDECREF(conv);
                zkqsx_get_variable_info_internal(&m, p, ZUD_LIST_ELEMENTS | ZUD_LIST_GROUPS, &info, nullptr, &children,
                                                 nullptr);
                Py_XDECREF(children);
                PyErr_Clear();
            }
        }
        // Freed in each round so that 3000 copies do not pile up, and so that a read through a
        // stale pointer shows up in the sanitizer build. The entry is removed as well, or TearDown
        // would free it again.
        std::free(bufs.back());
        bufs.pop_back();
    }
}

}  // namespace

// Model variables by path on the image booted in this process: the host hands
// the image's variable description over before the start-up (the build's
// writer, over this program's own symbols), and Python code in the running
// image reads and writes the model through `variable`.
#include "image_boot_fixture.h"

#ifdef ZK_HAVE_TESTRUN

#include <dlfcn.h>

#include <cstring>

#include "model/Aurelia_M3.h"
#include "testrun/pyport.h"
#include "testrun/runtime.h"
#include "testrun/zud.h"
#include "tools/aurelia_zud.h"

namespace {

constexpr uint32_t ZUD_AT = 0x03200000u;  // the boot fixture's host memory

uint32_t own_symbol(const char *name)
{
    void *p = dlsym(RTLD_DEFAULT, name);
    if (!p) {
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    return board::addr(p);
}

class ImageVariablesTest : public ImageBootTest {
protected:
    void before_boot() override
    {
        const std::string file = zud_write(aurelia_zud_description(own_symbol));
        auto *dst = static_cast<uint8_t *>(board::ptr(ZUD_AT, static_cast<uint32_t>(file.size()) + 4, board::WRITE));
        ASSERT_TRUE(dst);
        // Each 32-bit word as the host's window stores it: bytes reversed (the hand-over turns them back).
        for (size_t i = 0; i < file.size(); i += 4)
            for (size_t k = 0; k < 4; ++k)
                dst[i + k] = i + 3 - k < file.size() ? static_cast<uint8_t>(file[i + 3 - k]) : 0;
        auto *cfg = zk7310_cfg_section;
        for (auto &w : cfg->__cfg_kw_zud_file_load)
            w = uint32_t(ZKQSX_ZUD_KEYWORD);
        cfg->__cfg_zud_file_size = static_cast<uint32_t>(file.size());
        cfg->__cfg_zud_file_start = ZUD_AT;
        cfg->__cfg_zud_handshake = ZKQSX_ZUD_HANDSHAKE_TRANSFER_TO_GLOBAL_MEM_FINISHED;
        // The application's name stays as the boot fixture wrote it, as the PC tool would.
        zkqsx_initialized = 0;  // the runtime starts again in this process, now with a description
    }
    static std::string run(const char *code)
    {
        PyObject *d = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *r = PyRun_String(code, Py_file_input, d, d);
        if (r) {
            Py_DECREF(r);
            return "";
        }
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *s = v ? PyObject_Str(v) : nullptr;
        std::string text = s ? PyString_AsString(s) : "error";
        Py_XDECREF(s);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return text;
    }
};

TEST_F(ImageVariablesTest, PythonReachesTheRunningModelByPath)
{
    ASSERT_TRUE(Py_IsInitialized());
    ASSERT_EQ(run("import variable\n"
                  "p = variable.Variable('Tunable Parameters/constantValue')\n"
                  "p.Value = 42.5\n"
                  "out = variable.Variable('Model Root/Constant/Out1')\n"
                  "sig = variable.Variable('Model Root/CAN Message Block/Signals/ICM_Object_Prot0_A/"
                  "CANPKCAN_RX_Msg_9_Sgn_1')\n"
                  "port = variable.Variable('Model Root/CAN Message Block/Outputs/Out157')\n"),
              "");
    EXPECT_EQ(Aurelia_M3_P.constantValue, 42.5);
    run_for(0.01);  // base steps copy the parameter into the block output
    EXPECT_EQ(run("assert out.Value == 42.5, out.Value"), "");
    auto *signal = static_cast<const uint16_t *>(dlsym(RTLD_DEFAULT, "CANPKCAN_RX_Msg_9_Sgn_1"));
    ASSERT_TRUE(signal);
    EXPECT_EQ(run(("assert sig.Value == " + std::to_string(*signal) + ", sig.Value").c_str()), "");
    EXPECT_EQ(run("assert port.Value == sig.Value, (port.Value, sig.Value)"), "");
    // The application's name in front of a path is tried away.
    EXPECT_EQ(run("assert variable.Variable('Aurelia_M3/Model Root/Constant/Out1').Value == 42.5"), "")
        << zkqsx_get_local_applicationname();
    EXPECT_STREQ(zkqsx_get_local_applicationname(), "aurelia_m3");
}

}  // namespace

#endif

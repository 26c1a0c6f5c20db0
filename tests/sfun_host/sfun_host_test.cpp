// The set-up block's plug-in as the simulation engine meets it: loaded with
// dlopen, reached only through mexFunction, its interface read back from the
// block's record and compared with the image's build of the block.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "model/setup_block_ports.h"
#include "sfun_host/sfun_api.h"

namespace {

// The engine's side of one block: the record and what it lends the plug-in.
struct engine_block : SimStruct {
    // These vectors own the ports and values that the record's raw pointers lead to.
    std::vector<sfun_port> input_ports, output_ports;
    std::vector<int32_t> output_values;  // int32 storage of every output
    bool refuse_inputs = false, refuse_outputs = false;
};

// The plug-in calls this through the engine's table to get its input ports. The downcast holds
// because each record in these tests is an engine_block. A refusal leaves the count and pointers
// untouched.
bool lend_inputs(SimStruct *S, int32_t n)
{
    auto *b = static_cast<engine_block *>(S);
    if (b->refuse_inputs || n < 0)
        return false;
    // Ports start out unset, so a test can tell which ones the plug-in has shaped.
    b->input_ports.assign(size_t(n), sfun_port{SFUN_UNSET, SFUN_UNSET, 0, 0, nullptr});
    b->input_count = n;
    // Taken after assign, which may move the vector's storage.
    b->inputs = b->input_ports.data();
    return true;
}

bool lend_outputs(SimStruct *S, int32_t n)
{
    auto *b = static_cast<engine_block *>(S);
    if (b->refuse_outputs || n < 0)
        return false;
    b->output_ports.assign(size_t(n), sfun_port{SFUN_UNSET, SFUN_UNSET, 0, 0, nullptr});
    b->output_values.assign(size_t(n), 0x5A5A5A5A);  // what no step may touch
    // The signals point into output_values, so that vector must already have its final size;
    // resizing it later would leave them dangling.
    for (int32_t i = 0; i < n; i++)
        b->output_ports[size_t(i)].signal = &b->output_values[size_t(i)];
    b->output_count = n;
    b->outputs = b->output_ports.data();
    return true;
}

const sfun_engine_ops engine_ops = {lend_inputs, lend_outputs};

class SfunHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        // RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so they are reached
        // through this handle.
        lib = dlopen(SFUN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        entry = reinterpret_cast<sfun_mex_entry>(dlsym(lib, "mexFunction"));
        version = reinterpret_cast<sfun_mex_version>(dlsym(lib, "mexfilerequiredapiversion"));
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(version, nullptr);
        block.sfunction_name = "YMICANPK_SETUP_ZOZO";
        block.engine = &engine_ops;
        block.parameters_given = 0;
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, when there may be no library to
        // close.
        if (lib)
            dlclose(lib);
    }

    // Makes one engine call: the first argument carries the record's address, the second the
    // call's number as a double, and no results are asked for. Answers come back only through the
    // record.
    void call(sfun_call what)
    {
        mxArray record{0.0, &block}, flag{double(what), nullptr};
        const mxArray *args[] = {&record, &flag};
        entry(0, nullptr, 2, args);
    }

    void *lib = nullptr;
    sfun_mex_entry entry = nullptr;
    sfun_mex_version version = nullptr;
    engine_block block;
};

TEST_F(SfunHostTest, DeclaresTheBlocksInterface)
{
    // Sizes come before sample times, the order in which all tests that need both make the calls.
    call(SFUN_CALL_INITIALIZE_SIZES);
    call(SFUN_CALL_INITIALIZE_SAMPLE_TIMES);
    EXPECT_EQ(block.error_status, nullptr);
    EXPECT_EQ(block.parameters_expected, 0);
    EXPECT_EQ(block.continuous_states, 0);
    EXPECT_EQ(block.discrete_states, 0);
    ASSERT_EQ(block.input_count, 2);
    ASSERT_EQ(block.output_count, 2);
    // Literal type codes pin the interface itself: 3 is uint8, 8 boolean and 6 int32. The next
    // test compares with the shared definition, which would not notice a change made there.
    const int32_t input_types[] = {3, 8}, output_types[] = {6, 6};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(block.inputs[i].data_type, input_types[i]) << "input " << i;
        EXPECT_EQ(block.inputs[i].width, 1);
        EXPECT_EQ(block.inputs[i].direct_feedthrough, 1);
        EXPECT_EQ(block.inputs[i].contiguous, 1);
        EXPECT_EQ(block.outputs[i].data_type, output_types[i]) << "output " << i;
        EXPECT_EQ(block.outputs[i].width, 1);
    }
    EXPECT_EQ(block.sample_time_count, 1);
    EXPECT_EQ(block.sample_period, -1.0);
    EXPECT_EQ(block.sample_offset, 1.0);
    EXPECT_EQ(block.real_work, 0);
    EXPECT_EQ(block.int_work, 0);
    EXPECT_EQ(block.pointer_work, 0);
    EXPECT_EQ(block.modes, 0);
    EXPECT_EQ(block.nonsampled_zero_crossings, 0);
    EXPECT_EQ(block.options, 0x20u);
    unsigned release = 0, api = 0;
    version(&release, &api);
    EXPECT_EQ(release, unsigned(SFUN_API_RELEASE));
    EXPECT_EQ(api, unsigned(SFUN_API_VERSION));
}

TEST_F(SfunHostTest, LayoutIsTheImagesSetUpBlock)
{
    call(SFUN_CALL_INITIALIZE_SIZES);
    call(SFUN_CALL_INITIALIZE_SAMPLE_TIMES);
    // The counts are asserted and not just expected, because the loop below indexes the lent ports
    // and would run past them if there were fewer.
    ASSERT_EQ(block.input_count, SETUP_BLOCK_INPUT_COUNT);  // the image's AURELIA_M3_SETUP_INPUTS
    ASSERT_EQ(block.output_count, SETUP_BLOCK_OUTPUT_COUNT);
    // The image wires its set-up block from the same definition, and checks
    // at compile time that input 0 leads to a uint8 slot, input 1 to a
    // boolean slot and both outputs to int32 slots (model/Aurelia_M3.cpp).
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(block.inputs[i].data_type, SETUP_BLOCK_INPUTS[i].data_type);
        EXPECT_EQ(block.inputs[i].width, SETUP_BLOCK_INPUTS[i].width);
        EXPECT_EQ(block.outputs[i].data_type, SETUP_BLOCK_OUTPUTS[i].data_type);
        EXPECT_EQ(block.outputs[i].width, SETUP_BLOCK_OUTPUTS[i].width);
    }
    EXPECT_EQ(block.sample_period, SETUP_BLOCK_SAMPLE_PERIOD);
    EXPECT_EQ(block.sample_offset, SETUP_BLOCK_SAMPLE_OFFSET);
    EXPECT_EQ(block.options, SETUP_BLOCK_OPTIONS);
    EXPECT_EQ(block.parameters_expected, SETUP_BLOCK_PARAMETERS);
}

TEST_F(SfunHostTest, ABlockWithAParameterStopsAfterTheCount)
{
    block.parameters_given = 1;
    call(SFUN_CALL_INITIALIZE_SIZES);
    EXPECT_EQ(block.parameters_expected, 0) << "the engine reports 1 against 0";
    // Unset and zero are what a fresh record holds, so these values show that nothing beyond the
    // parameter count was declared.
    EXPECT_EQ(block.continuous_states, SFUN_UNSET);
    EXPECT_EQ(block.input_count, 0);
    EXPECT_EQ(block.output_count, 0);
    EXPECT_EQ(block.options, 0u);
}

TEST_F(SfunHostTest, APortRegistrationFailureReturnsAtOnce)
{
    struct refusal {
        bool outputs, inputs;
        // Outputs are registered before inputs. Refused outputs therefore leave both counts at 0,
        // while refused inputs leave the 2 outputs already lent.
        int32_t expect_outputs;
    } cases[] = {{true, false, 0}, {false, true, 2}};
    for (const refusal &c : cases) {
        engine_block fresh;
        fresh.sfunction_name = "YMICANPK_SETUP_ZOZO";
        fresh.engine = &engine_ops;
        fresh.parameters_given = 0;
        fresh.refuse_outputs = c.outputs;
        fresh.refuse_inputs = c.inputs;
        // Copied while no ports are lent yet; after that, the copied pointers would still lead
        // into the vectors of fresh. The copy also clears what the previous case left in the
        // record.
        block = fresh;
        call(SFUN_CALL_INITIALIZE_SIZES);
        EXPECT_EQ(block.continuous_states, 0) << "states come before the ports";
        EXPECT_EQ(block.output_count, c.expect_outputs);
        EXPECT_EQ(block.input_count, 0);
        // Has ports to check only when the inputs were refused; with refused outputs the vector is
        // empty.
        for (const sfun_port &p : block.output_ports)
            EXPECT_EQ(p.data_type, SFUN_UNSET) << "no port shaped after a failure";
        EXPECT_EQ(block.sample_time_count, SFUN_UNSET);
        EXPECT_EQ(block.options, 0u);
    }
}

TEST_F(SfunHostTest, ASimulationStepWritesNothing)
{
    call(SFUN_CALL_INITIALIZE_SIZES);
    call(SFUN_CALL_INITIALIZE_SAMPLE_TIMES);
    // Goes through a run from start to terminate, asking for the outputs twice, on the ports lent
    // during initialisation.
    for (sfun_call c : {SFUN_CALL_START, SFUN_CALL_INITIALIZE_CONDITIONS, SFUN_CALL_OUTPUTS, SFUN_CALL_UPDATE,
                        SFUN_CALL_DERIVATIVES, SFUN_CALL_OUTPUTS, SFUN_CALL_TERMINATE})
        call(c);
    EXPECT_EQ(block.error_status, nullptr);
    // Both outputs still hold the fill pattern from lend_outputs; a step that wrote even zero
    // would show.
    EXPECT_EQ(block.output_values, (std::vector<int32_t>{0x5A5A5A5A, 0x5A5A5A5A}));
}

TEST_F(SfunHostTest, ARecordOfAnotherSFunctionIsRefused)
{
    block.sfunction_name = "YMICANPK_MAIN_CAN";
    call(SFUN_CALL_INITIALIZE_SIZES);
    // Asserted first because strstr must not be given a null pointer.
    ASSERT_NE(block.error_status, nullptr);
    EXPECT_NE(std::strstr(block.error_status, "S-function name mismatch"), nullptr);
    EXPECT_EQ(block.input_count, 0);
    // Still unset, so the name is checked before even the parameter count is declared.
    EXPECT_EQ(block.parameters_expected, SFUN_UNSET);
    entry(0, nullptr, 0, nullptr);  // no arguments: nothing to answer to, no crash
}

TEST_F(SfunHostTest, OnlyTheMexEntriesAreExported)
{
    // The block's own functions are not to be found by name, so the engine's way in stays
    // mexFunction with a call number.
    EXPECT_EQ(dlsym(lib, "mdlInitializeSizes"), nullptr);
    EXPECT_EQ(dlsym(lib, "mdlOutputs"), nullptr);
}

}  // namespace

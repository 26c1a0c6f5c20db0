// Path look-ups over the image's own variable description (5437 camera
// signals, their ports, parameters): what one Variable's path costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/variables.h"
#include "tools/aurelia_zud.h"

namespace {

// Ignores the name and gives every symbol the same address, so the description can be built
// without real ones.
uint32_t any_address(const char *) { return 0x30000000u; }

// Builds the description, loads it into one static manager and hands that out on later calls.
// ready is set only when the load returns 1, so a failed load is tried again on the next call.
zkqsx_variablemanager &manager()
{
    static zkqsx_variablemanager m;
    static bool ready = false;
    if (!ready) {
        python_board_up();
        const std::string file = zud_write(aurelia_zud_description(any_address));
        // The global pointer set below outlives the local string, so the bytes need storage of
        // their own.
        void *buf = std::malloc(file.size() + 4);
        std::memcpy(buf, file.data(), file.size());
        zkqsx_model_zud_file_buf = buf;
        zkqsx_model_zud_file_size = static_cast<int32_t>(file.size());
        std::memset(&m, 0, sizeof m);
        ready = zkqsx_variablemanager_loadZUD(&m, nullptr) == 1;
    }
    return m;
}

void lookup(benchmark::State &state, const char *path)
{
    // Fetched before the loop, which keeps loading out of the timing.
    zkqsx_variablemanager &m = manager();
    for (auto _ : state) {
        // A fresh info for each pass, so no look-up sees the previous one's results.
        zkqsx_variable_info info{};
        info.scalingMode = 3;
        PyObject *conv = nullptr;
        const int r = zkqsx_get_variable_info(&m, path, 0, &info, nullptr, nullptr, &conv);
        benchmark::DoNotOptimize(r);
        // Drops the reference a look-up may have handed back; Py_XDECREF accepts null.
        Py_XDECREF(conv);
    }
    // Inverted rate, hence seconds per look-up: 1,000 look-ups in 2 ms give 2 us.
    state.counters["per_lookup"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

void BM_signal_path(benchmark::State &s)
{
    lookup(s, "Model Root/CAN Message Block/Signals/ICM_Object_Prot0_A/CANPKCAN_RX_Msg_9_Sgn_1");
}
void BM_port_path(benchmark::State &s) { lookup(s, "Model Root/CAN Message Block/Outputs/Out4000"); }
void BM_parameter_path(benchmark::State &s) { lookup(s, "P()://Tunable Parameters/unused[0][5]"); }
BENCHMARK(BM_signal_path);
BENCHMARK(BM_port_path);
BENCHMARK(BM_parameter_path);

}  // namespace

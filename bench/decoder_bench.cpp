// Decode cost of the camera's receive decoders, per message family and per signal,
// and a burst of all 88 messages through the generated decoders against the
// table-driven reference decoder.
//
//   decoder_bench [benchmark options]   time per signal (Google Benchmark)
//   decoder_bench --instructions        instructions per signal of a burst, counted by
//                                       callgrind inside the decode functions only
//                                       (port writes and fused multiply-adds included)
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/model/camera_state.h"
#include "benchmark_main.h"

namespace {

// One frame per table index, each a full 64-byte payload of varied bits.
struct Burst {
    MsgData frames[CAMERA_MESSAGES];
    std::unique_ptr<CameraOutputs> out = std::make_unique<CameraOutputs>();

    // The seed is fixed, so every process draws the same payloads: the two callgrind children, one
    // per decoder, work on identical bits and their counts can be compared. The local table
    // receives what the initialisation fills in and is then dropped, as the decode calls go
    // through camera_messages.
    Burst()
    {
        CameraDecodeFn table[CAMERA_MESSAGES];
        camera_initialize_conditions(table);
        std::mt19937 rng(7);
        for (MsgData &f : frames) {
            camera_frame_init(f, MSGDATA_BYTES);
            for (uint8_T &b : f.data) {
                b = static_cast<uint8_T>(rng());
            }
        }
    }

    // Calls through the table's function pointer, so the timed figure includes one indirect call
    // per message. It writes the same output state as reference().
    void generated(const std::vector<int> &indices)
    {
        for (int i : indices) {
            camera_messages[i].decode(&frames[i], 0, &out->S);
        }
    }

    void reference(const std::vector<int> &indices)
    {
        for (int i : indices) {
            camera_reference_decode(camera_messages[i], &frames[i], 0, &out->S);
        }
    }
};

// Built on first use and then kept for the whole process. Callers fetch it before their loops, so
// neither the construction nor the random fill is timed.
Burst &burst()
{
    static Burst b;
    return b;
}

// Selects messages whose name starts with the prefix and ends with the suffix, and returns their
// table indices. The length test must come before the compare: for a name shorter than the suffix
// the subtraction would wrap around and compare would throw out_of_range.
std::vector<int> family(const char *prefix, const char *suffix = "")
{
    std::vector<int> out;
    for (const CameraMessage &m : camera_messages) {
        const std::string name = m.name;
        if (name.rfind(prefix, 0) == 0 && name.size() >= std::strlen(suffix) &&
            name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0) {
            out.push_back(m.index);
        }
    }
    return out;
}

std::vector<int> all_messages()
{
    // An empty prefix and an empty suffix match every name.
    return family("");
}

// Counts signals, not messages: the sum of the selected table entries' counts, used as the divisor
// of the per-signal figure.
int signals_of(const std::vector<int> &indices)
{
    int n = 0;
    for (int i : indices) {
        n += camera_messages[i].count;
    }
    return n;
}

// The decoder is chosen by a compile-time constant, so no run-time choice sits in the timed loop.
// The index list arrives ready made, which keeps the name matching out of the measurement too.
template <bool Generated>
void run(benchmark::State &state, const std::vector<int> &indices)
{
    Burst &b = burst();
    for (auto _ : state) {
        if (Generated) {
            b.generated(indices);
        } else {
            b.reference(indices);
        }
        // Makes the compiler treat the decoded outputs as read, so it cannot drop their writes.
        benchmark::ClobberMemory();
    }
    const double signals = signals_of(indices);
    state.counters["signals"] = signals;
    // The inverted rate is time divided by (iterations × signals): 100 iterations over 50 signals
    // in 1 ms give 200 ns per signal.
    state.counters["per_signal"] = benchmark::Counter(signals, benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
    state.counters["per_message"] = benchmark::Counter(static_cast<double>(indices.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_LaneHost(benchmark::State &s) { run<true>(s, family("ICM_Lanes_Host_")); }
void BM_RoadEdge(benchmark::State &s) { run<true>(s, family("ICM_Lanes_Road_Edge_")); }
void BM_ObjectA(benchmark::State &s) { run<true>(s, family("ICM_Object_", "_A")); }
void BM_ObjectB(benchmark::State &s) { run<true>(s, family("ICM_Object_", "_B")); }
void BM_BurstGenerated(benchmark::State &s) { run<true>(s, all_messages()); }
void BM_BurstReference(benchmark::State &s) { run<false>(s, all_messages()); }

BENCHMARK(BM_LaneHost);
BENCHMARK(BM_RoadEdge);
BENCHMARK(BM_ObjectA);
BENCHMARK(BM_ObjectB);
BENCHMARK(BM_BurstGenerated);
BENCHMARK(BM_BurstReference);

// Used by the child for its loop and by report_instructions for its divisor; both must use the
// same number or the per-signal figure is off by the ratio.
constexpr int kRounds = 200;

// Child under callgrind: kRounds bursts of all 88 messages.
int burst_rounds(bool generated)
{
    Burst &b = burst();
    const std::vector<int> all = all_messages();
    for (int r = 0; r < kRounds; ++r) {
        if (generated) {
            b.generated(all);
        } else {
            b.reference(all);
        }
    }
    return 0;
}

// Instructions callgrind counted inside the functions matching `pattern` during the
// child's bursts; -1 when callgrind could not be run.
long long callgrind_instructions(const char *self, const char *mode, const char *pattern)
{
    // mkstemp replaces the X's in place and creates the file, so simultaneous runs do not share an
    // output. Only the name is needed, because callgrind opens the file itself.
    char out_file[] = "/tmp/decoder_bench_callgrind_XXXXXX";
    const int fd = mkstemp(out_file);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    const std::string out_opt = std::string("--callgrind-out-file=") + out_file;
    // Collection is switched on at entry to a matching function and off at its exit, so start-up,
    // the random fill and the name matching in the child are not counted.
    const std::string toggle = std::string("--toggle-collect=") + pattern;
    const pid_t pid = fork();
    if (pid == 0) {
        // The program runs itself again: "--burst" and the mode lead main straight to
        // burst_rounds.
        execlp("valgrind", "valgrind", "--tool=callgrind", "--quiet", out_opt.c_str(), toggle.c_str(), self,
               "--burst", mode, static_cast<char *>(nullptr));
        // Reached only if valgrind could not be started. _exit skips the exit handlers and stream
        // buffers copied from the parent, and the nonzero status makes the parent return -1.
        _exit(127);
    }
    int status = 0;
    // The failed fork is tested first, since waitpid(-1) would wait for any child. A child ended
    // by a signal counts as a failure, like a nonzero exit.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::remove(out_file);
        return -1;
    }
    // Stays -1 if the output has neither a "summary:" nor a "totals:" line, which the caller
    // reports as a failed run. If both appear, the later one is kept.
    long long total = -1;
    std::ifstream in(out_file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            total = std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    std::remove(out_file);
    return total;
}

int report_instructions(const char *self)
{
    // Every burst decodes all messages once, so the divisor is the number of rounds times the
    // ports.
    const long long signals = static_cast<long long>(kRounds) * CAMERA_PORTS;
    struct {
        // The patterns name the decode functions themselves: after a renaming they would match
        // nothing, and nothing would be collected.
        const char *label, *mode, *pattern;
    } runs[] = {
        {"generated decoders", "generated", "YMICANPK_MAIN_CAN_copy_*"},
        {"reference decoder", "reference", "camera_reference_decode*"},
    };
    for (const auto &r : runs) {
        const long long n = callgrind_instructions(self, r.mode, r.pattern);
        if (n < 0) {
            std::fprintf(stderr, "decoder_bench: could not run valgrind --tool=callgrind\n");
            return 1;
        }
        std::printf("%-19s %7.2f instructions per signal (%lld instructions, %d bursts of %d messages, "
                    "%lld signals)\n",
                    r.label, static_cast<double>(n) / signals, n, kRounds, CAMERA_MESSAGES, signals);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Tested before anything else because the callgrind child enters here; it must do its bursts
    // and leave without starting Google Benchmark.
    if (argc == 3 && std::strcmp(argv[1], "--burst") == 0) {
        return burst_rounds(std::strcmp(argv[2], "generated") == 0);
    }
    if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) {
        char self[4096];
        // The link gives the program's full path however it was started. readlink adds no
        // terminator, so one byte of the buffer is held back for it.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            return 1;
        }
        self[n] = '\0';
        return report_instructions(self);
    }
    return run_benchmarks(argc, argv);
}

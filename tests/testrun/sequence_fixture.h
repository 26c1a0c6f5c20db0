// Sequences for the interpreter tests: created from Python sources as the
// host's create command makes them, imported, started, stepped per sample
// and removed, with the model running or stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "python_fixture.h"
#include "testrun/sequence.h"

// The largest piece the board heap can still hand out: a free chunk, or the
// top chunk with the room above the break.
uint32_t largest_free_piece();
// Sets __main__.hog_size to the largest piece less 1 MB (a hog that leaves
// the runtime its room) and gives the largest piece.
uint32_t set_hog_size_below_largest();

class SequenceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A record in sesCreated for `source` as the module of "C:\seq\<module>.py".
    zkqsx_sequence *create(const std::string &source, int32_t channel = scPreComputation, int32_t priority = 0,
                           const std::string &module = "MyTest");
    // Runs the import state machine (the model's state as set) until it ends;
    // a sample between the calls while the model runs. Its last result.
    int import(zkqsx_sequence *seq, int max_calls = 10000);
    zkqsx_sequence *create_imported(const std::string &source, int32_t channel = scPreComputation,
                                    int32_t priority = 0);
    // MainGenerator called and its tree made, as a start does; then running.
    void run(zkqsx_sequence *seq);
    // One sample of the base-rate task: pre service, post service, 5 ms.
    void sample();
    void model_running(bool on);
    // The base-rate task as an interrupt: both services every 5 ms of board
    // time, also while the background waits.
    void timer(bool on);
    // The text fields of the last-exception block.
    std::vector<std::string> last_exception(const zkqsx_sequence *seq);
    static std::string py_eval_in(const char *expr);

    std::vector<std::string> archives_;
    int timer_event_ = 0;
    int32_t error_ = 0;
};

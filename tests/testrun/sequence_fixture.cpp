/*
 * Drives sequences through their life for the interpreter tests: a Python source is packed into an
 * archive, made into a record, imported, started and stepped. Samples come from direct calls or
 * from a repeating board event, and both run the pre service before the post service. The
 * runtime's state is global, so teardown removes the remaining sequences and resets what a test
 * may have changed. A record must be imported before it is run, since the start calls into its
 * module.
 */
#include "sequence_fixture.h"

#include "frame/heap.h"
#include "frame/intlock.h"
#include "platform/cpu.h"
#include "testrun/archives.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/scheduler.h"
#include "testrun/stdout.h"
#include "testrun/vcm_entries.h"

void SequenceTest::SetUp()
{
    testrun_msgs().clear();
    if (!qsx_mod_vcm_entry) {
        ASSERT_EQ(zkqsx_vcm_add_qsx(), 0);
    }
    py_install_spend();
    zkqsx_initialized = 1;
    zkqsx_step_size = 0.005;
    zkqsx_sim_state = 1;
    sequence_counter = 0;
    // create() hands the runtime a raw pointer into the newest archive; room for 64 keeps a
    // growing vector from moving the strings.
    archives_.reserve(64);
}

void SequenceTest::TearDown()
{
    // What the sequences printed goes with them.
    while (zkqsx_message_list) {
        // Marked as sent and without a pipe, the head entry can be dropped by zkqsx_send_stdout;
        // the loop ends only because entries leave the list.
        zkqsx_message_list->status = ZKQSX_STDOUT_SENT;
        zkqsx_message_list->pipe = nullptr;
        zkqsx_send_stdout();
    }
    timer(false);
    zkqsx_sim_state = 1;
    int32_t result = 0;
    // The guard ends the loop after 100 tries if a record refuses its removal, as one in
    // sesImporting does.
    for (int guard = 0; global_sequence_list && guard < 100; ++guard)
        zkqsx_delete_sequence(global_sequence_list, &result);
    zkqsx_finish_pending_operations();
    EXPECT_EQ(unimport_sequence_handle, nullptr);
    import_sequence_handle = nullptr;
    sequence_removed = 0;
    delete_resources_state = 0;
    zkqsx_sequence_bcg_file_buf = nullptr;
    zkqsx_sequence_bcg_file_size = 0;
    zkqsx_user_measure_execution_time_variable = nullptr;
    zkqsx_precomputation_timeslice = zkqsx_postcomputation_timeslice = 1.0;
    zkqsx_step_size = 0.0;
    zkqsx_initialized = 0;
    PyTestOverrun_Setup(PYTEST_OVR_DISABLED, 0.0);
    PyErr_Clear();
}

zkqsx_sequence *SequenceTest::create(const std::string &source, int32_t channel, int32_t priority,
                                     const std::string &module)
{
    archives_.push_back(zip_archive({{module + ".pyc", pyc_image(source.c_str())}}));
    zkqsx_sequence_bcg_file_buf = reinterpret_cast<const uint8_t *>(archives_.back().data());
    zkqsx_sequence_bcg_file_size = static_cast<int32_t>(archives_.back().size());
    const std::string file = "C:\\seq\\" + module + ".py";
    const std::string description = "a test of " + module;
    zkqsx_sequence *seq = zkqsx_sequence_create("", 0, file.data(), static_cast<int32_t>(file.size()),
                                                description.data(), static_cast<int32_t>(description.size()),
                                                channel, priority, 0, 0, 0, &error_);
    if (seq)
        zkqsx_sequencelist_insert(seq);
    return seq;
}

int SequenceTest::import(zkqsx_sequence *seq, int max_calls)
{
    // 1 means that the import is not finished; it is also what the caller gets when max_calls runs
    // out.
    int r = 1;
    for (int i = 0; i < max_calls && r == 1; ++i) {
        r = zkqsx_sequence_initialize(seq);
        if (r == 1 && zkqsx_sim_state == 0)
            sample();
    }
    return r;
}

zkqsx_sequence *SequenceTest::create_imported(const std::string &source, int32_t channel, int32_t priority)
{
    zkqsx_sequence *seq = create(source, channel, priority);
    EXPECT_NE(seq, nullptr);
    if (seq) {
        EXPECT_EQ(import(seq), 0);
    }
    return seq;
}

void SequenceTest::run(zkqsx_sequence *seq)
{
    // The generator and its tree are made in the sequence's own thread state, then the main one is
    // put back. sesRunning is set last, when there is a tree to step.
    PyThreadState_Swap(seq->thread_state);
    PyObject *main = PyObject_GetAttrString(seq->module, "MainGenerator");
    ASSERT_NE(main, nullptr);
    seq->main_generator = PyObject_CallObject(main, nullptr);
    Py_DECREF(main);
    ASSERT_NE(seq->main_generator, nullptr);
    seq->scheduler_root = zkqsxscheduler_create_sequence(seq->main_generator);
    PyThreadState_Swap(main_thread_state);
    seq->steps = seq->paused_samples = 0;
    seq->state = sesRunning;
}

void SequenceTest::sample()
{
    zkqsx_foreground_precomputation();
    zkqsx_foreground_postcomputation();
    // The time base ticks once per four bus periods, hence the division of 5 ms by four times the
    // period.
    board::time_advance(static_cast<uint64_t>(0.005 / (4 * zk7310_bus_prd)));
}

void SequenceTest::model_running(bool on) { zkqsx_sim_state = on ? 0 : 1; }

namespace {

uint64_t step_ticks() { return static_cast<uint64_t>(0.005 / (4 * zk7310_bus_prd)); }

void timer_tick(void *ctx)
{
    // Re-armed before the services run, so their duration does not stretch the period; the new id
    // lands in timer_event_, where timer(false) finds it to cancel.
    auto *id = static_cast<int *>(ctx);
    *id = board::event_after(step_ticks(), timer_tick, ctx);
    zkqsx_foreground_precomputation();
    zkqsx_foreground_postcomputation();
}

}  // namespace

void SequenceTest::timer(bool on)
{
    // Cancelling first keeps a second timer(true) from leaving two chains of ticks.
    if (timer_event_)
        board::event_cancel(timer_event_);
    timer_event_ = on ? board::event_after(step_ticks(), timer_tick, &timer_event_) : 0;
}

std::vector<std::string> SequenceTest::last_exception(const zkqsx_sequence *seq)
{
    std::vector<uint8_t> block(ZKQSX_EXCEPTION_BLOCK_SIZE, 0);
    zkqsx_get_last_exception(block.data(), seq);
    const char *b = reinterpret_cast<const char *>(block.data());
    return {b, b + ZKQSX_EXCEPTION_NAME, b + ZKQSX_EXCEPTION_NAME + ZKQSX_EXCEPTION_VALUE};
}

std::string SequenceTest::py_eval_in(const char *expr) { return py_eval(expr); }

uint32_t largest_free_piece()
{
    uint32_t best = 0;
    dlmalloc_walk(
        [](uint32_t, uint32_t size, bool in_use, void *ctx) {
            auto *b = static_cast<uint32_t *>(ctx);
            if (!in_use && size > *b)
                *b = size;
        },
        &best);
    // The top chunk can grow into the heap above it, so both count as one piece: a top of 2 MB
    // with 4 MB above beats a free chunk of 3 MB and gives 6 MB.
    const uint32_t top = dlmalloc_top_size() + dlmalloc_get_free_heap();
    return top > best ? top : best;
}

uint32_t set_hog_size_below_largest()
{
    const uint32_t largest = largest_free_piece();
    EXPECT_GT(largest, 4u << 20);
    // Above 4 MB the subtraction of 1 MB cannot wrap: 10485760 bytes give a hog of 9437184.
    EXPECT_EQ(py_run(("import __main__\n__main__.hog_size = " + std::to_string(largest - (1 << 20)) + "\n").c_str()),
              "");
    return largest;
}

// The test runtime's host command server and its three state machines.
#include "testrun/command_server.h"

#include <cstring>
#include <string>

#include "frame/heap.h"
#include "frame/stdsvc.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/rpc.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "testrun/datastream.h"
#include "testrun/archives.h"
#include "testrun/hostcall.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence_commands.h"
#include "testrun/stdout.h"
#include "testrun/variables.h"
#include "testrun/vcm_entries.h"
#include "testrun/zkqsx_heap.h"


// Set by dispatch just before a handler runs and cleared right after it, so it holds a value only
// during a command. Null means the command came in on Global Control; the handlers test it to
// choose between the two sets of commands.
zkqsx_sequence *this_sequence = nullptr;
// State 0 is idle. The usual path is 1 (wait for the two sizes), 2 (description), 3 (library
// archive), 4 (start the interpreter), 6 (answer) and back to 0. The error is carried along to the
// answer, where 0 means success.
int32_t zkqsx_access_board_state = 0, zkqsx_access_board_error = 0;
// State 0 is idle, 1 waits for the arguments, 3 receives the archive, 4 imports, 5 answers, 6
// cleans up and 7 waits for the removal of a record whose transfer was dropped.
int32_t zkqsx_create_sequence_state = 0, zkqsx_create_sequence_error = 0;
zkqsx_sequence *zkqsx_creating_sequence = nullptr;
int32_t zkqsx_remove_sequence_state = 0;
// When this is set while an import is still running, the create machine answers the host first and
// then goes on importing. create_finish clears it, so it holds for one creation.
int32_t zkqsx_reply_rpc_immediately = 0;

namespace {

enum : int32_t {
    ERR_STREAM_NOT_FOUND = -8216,
    ERR_NO_STREAM = -8217,
};

// Answer and import can end in either order, and these two flags record which is done. Ordinary
// run: 4, 5, 6. Early answer: 4, 5, back to 4, then 6. The flags keep the answer from being sent
// twice.
int32_t create_reply_sent = 0, create_import_finished = 0;
// The result of a remove command, kept from zkqsx_process_cmd_1_svc until remove_sequence_step can
// send it, some passes later.
int32_t remove_result = 0;
double state_machine_since = 0.0;  // when a state machine began to wait for its arguments
// A description and archives this server received (the start-up's copy is not ours to free).
void *received_zud = nullptr;
// Set in state 3 and cleared in state 4 of the access machine, so that an access which brought no
// new description does not have the old one judged again.
bool description_new = false;  // received_zud installed, not yet read

// ---- commands whose arguments trail their identifier ----

struct pending_command {
    // A null pipe marks a free entry. A pipe has at most one entry, because serve reads no further
    // identifier from it while one is waiting.
    mpipe *pipe;
    uint32_t command;
    double since;
};
pending_command pending[64];

// Free entries have a null pipe, so a search for null finds a free entry, not a waiting command.
// serve turns null pipes away before it asks.
pending_command *pending_of(const mpipe *pipe)
{
    for (auto &p : pending)
        if (p.pipe == pipe)
            return &p;
    return nullptr;
}

bool has_data(mpipe *pipe)
{
    // Only looks at the queue and takes nothing out. A failed query counts as no data, so the
    // caller goes on waiting until its time is up.
    mqueue_properties p{};
    return mqueue_get_properties(pipe->receive, &p) == 0 && p.used > 0;
}

bool needs_arguments(uint32_t command)
{
    // These are the commands whose handlers read arguments at once. Creating a sequence and
    // accessing the board also have arguments, but their state machines do the waiting. A new
    // handler that calls zkrpc_receive_args directly belongs in this list, or it may run before
    // its arguments are there.
    switch (command) {
    case ZKQSX_RPC_PROCESS_CMD:
    case ZKQSX_RPC_GET_DYNVAR_INFO:
    case ZKQSX_RPC_GET_DYNVAR_VALUE:
    case ZKQSX_RPC_SET_DYNVAR_VALUE:
    case ZKQSX_RPC_GET_NUMBER_OF_DATA_STREAMS:
    case ZKQSX_RPC_GET_DATASTREAM_INFO:
        return true;
    default:
        return false;
    }
}

void free_block(zkrpc_byte_block &b)
{
    // For blocks filled by zkrpc_receive_args, which go back through hblib_free and not
    // zkqsx_free. The block is emptied afterwards, so a second call does nothing.
    if (b.bytes)
        hblib_free(b.bytes);
    b = {};
}

void receive_warn(int rc, const char *what)
{
    msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_ARGUMENTS, "Failed to receive RPC arguments for %s (error=%d) ", what,
                       rc);
}

void reply_warn(int rc, const char *text)
{
    // The text is itself the format and must hold exactly one %d for the error code.
    if (rc < 0)
        msg_warning_printf(MSG_SM_TESTRUN, 0, text, rc);
}

zkqsx_sequence *sequence_by_handle(uint32_t handle)
{
    // The host's number is compared with the handle of each listed sequence and never turned into
    // a pointer, so a stale or invented handle ends in null.
    for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
        if (board_handle(s) == handle)
            return s;
    return nullptr;
}

// ---- the handlers ----

// Commands 1, 3 and 6 address the sequence of their pipe; on Global Control
// there is none.
bool without_sequence(mpipe *pipe, char kind)
{
    if (this_sequence)
        return false;
    const int code = ZKQSX_ERR_NOT_FOUND;
    zkrpc_word_array no_words{0, nullptr};
    zkrpc_byte_block no_bytes{0, nullptr};
    // The refusal has the same shape as the handler's normal answer, with an empty array, an empty
    // block or a zero after the code, so the host can read it with the format it expects.
    if (kind == 'p')
        zkrpc_send_args(pipe, "%d %p", code, &no_words);
    else if (kind == 'r')
        zkrpc_send_args(pipe, "%d %r", code, &no_bytes);
    else
        zkrpc_send_args(pipe, "%d %u", code, 0u);
    return true;
}

void zkqsx_get_sequence_info_1_svc(mpipe *pipe)
{
    if (without_sequence(pipe, 'p'))
        return;
    auto *block = static_cast<uint8_t *>(zkqsx_malloc(ZKQSX_SEQUENCE_INFO_SIZE));
    zkrpc_word_array words{0, nullptr};
    int32_t result = ZKQSX_ERR_NO_MEMORY;
    if (block) {
        zkqsx_sequence_info_block(this_sequence, block);
        // Numbers as values, texts as the board's memory holds them (big-endian words).
        words.count = ZKQSX_SEQUENCE_INFO_SIZE / 4;
        words.words = reinterpret_cast<uint32_t *>(block);
        // Converts words 1 to 256 in place, that is bytes 4 to 1027; word 0 and the words from 257
        // on stay as the block was filled. Bytes 00 00 01 02 become the value 0x102. Each word is
        // loaded before it is overwritten, so no second buffer is needed.
        for (uint32_t i = 1; i < 257; ++i)
            words.words[i] = load_be32(block + 4 * i);
        result = 0;
    }
    // Sent before the block is freed, because words points into it. If the allocation failed, the
    // count is still 0 and the host gets the error code with an empty array.
    int rc = zkrpc_send_args(pipe, "%d %p", static_cast<int>(result), &words);
    reply_warn(rc, " failed to send return arguments for GET_SEQUENCE_INFO (error=%d) ");
    zkqsx_free(block);
}

void zkqsx_get_sequence_state_1_svc(mpipe *pipe)
{
    if (without_sequence(pipe, 'u'))
        return;
    int rc = zkrpc_send_args(pipe, "%d %u", 0, static_cast<unsigned>(this_sequence->state));
    reply_warn(rc, " failed to send return arguments for GET_SEQUENCE_STATE (error=%d) ");
}

void zkqsx_get_last_exception_1_svc(mpipe *pipe)
{
    if (without_sequence(pipe, 'r'))
        return;
    auto *block = static_cast<uint8_t *>(zkqsx_calloc(1, ZKQSX_EXCEPTION_BLOCK_SIZE));
    // The length stays 0 until the block has been filled, so a failed allocation is answered with
    // an empty block.
    zkrpc_byte_block b{0, block};
    int32_t result = ZKQSX_ERR_NO_MEMORY;
    if (block) {
        zkqsx_get_last_exception(block, this_sequence);
        b.length = ZKQSX_EXCEPTION_BLOCK_SIZE;
        result = 0;
    }
    int rc = zkrpc_send_args(pipe, "%d %r", static_cast<int>(result), &b);
    if (rc < 0)
        msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_SEND,
                           "Failed to send RPC arguments for GET_SEQUENCE_EXCEPTION (error=%d) ", rc);
    zkqsx_free(block);
}

void zkqsx_create_sequence_1_svc(mpipe *)
{
    // Only starts the state machine; the arguments are read by create_sequence_step in a later
    // pass, from Global Control whichever pipe brought the command. The clock is read here because
    // the wait for the arguments counts from the command.
    zkqsx_create_sequence_state = 1;
    state_machine_since = zkqsx_host_clock_read();
}

void zkqsx_access_board_1_svc(mpipe *)
{
    zkqsx_access_board_state = 1;
    state_machine_since = zkqsx_host_clock_read();
}

// The fixed argument format of each command (the host's own is not used:
// it would decide how many values are written where).
bool format_is(const zkrpc_byte_block &fmt, const char *expected)
{
    // The length is compared first, so memcmp never reads beyond a shorter block. The received
    // format is counted, not terminated: "%r" arrives with length 2.
    return fmt.length == std::strlen(expected) && std::memcmp(fmt.bytes, expected, fmt.length) == 0;
}

void zkqsx_process_cmd_1_svc(mpipe *pipe)
{
    // Reads in two steps: first the number and the argument format, then the argument itself if
    // the command has one. If either read fails, the handler ends with a warning and sends no
    // answer.
    int32_t number = 0;
    zkrpc_byte_block fmt{}, arg{};
    int rc = zkrpc_receive_args(pipe, "%d %r", &number, &fmt);
    if (rc < 0) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, " failed to receive arguments for 'zkqsx_sequence_command' (error=%d) ",
                           rc);
        free_block(fmt);
        return;
    }
    int32_t result = 0;
    bool refused = false;
    bool wait_for_removal = false;
    if (this_sequence) {
        // Only a start with a non-empty format has an argument to fetch. In the other cases arg
        // stays empty and the command gets a null pointer and length 0.
        if (number == ZKQSX_SEQ_START && fmt.length > 0) {
            if (!format_is(fmt, "%r")) {
                refused = true;
            } else if ((rc = zkrpc_receive_args(pipe, "%r", &arg)) < 0) {
                msg_warning_printf(MSG_SM_TESTRUN, 0,
                                   "Failed to receive arguments for 'zkqsx_sequence_command' (error=%d) ", rc);
                free_block(fmt);
                free_block(arg);
                return;
            }
        }
        if (!refused)
            zkqsx_sequence_command(number, this_sequence, reinterpret_cast<const char *>(arg.bytes),
                                   static_cast<int32_t>(arg.length), &result);
    } else {
        int32_t argument = 0;
        if (number == ZKQSX_GL_REMOVE && fmt.length > 0) {
            if (!format_is(fmt, "%d")) {
                refused = true;
            } else if ((rc = zkrpc_receive_args(pipe, "%d", &argument)) < 0) {
                msg_warning_printf(MSG_SM_TESTRUN, 0,
                                   " failed to receive arguments for RT_GL_COMMAND_REMOVE (error=%d) ", rc);
                free_block(fmt);
                return;
            }
        }
        if (!refused) {
            // The count is taken before and after the command. If it goes from 4 to 5, this call
            // started a removal and the answer must wait; if it stays 4, the result is final and
            // is sent at once.
            const int32_t before = zkqsx_removals_started;
            zkqsx_sequence_global_command(number, argument, &result);
            // The reply waits for the unimport only when one was started.
            wait_for_removal = number == ZKQSX_GL_REMOVE && zkqsx_removals_started != before;
        }
    }
    if (refused) {
        // The precision limits the output to the block's length, at most 64 characters, since the
        // format has no terminating zero.
        msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_ARGUMENTS,
                           "Command %d: the argument format '%.*s' is not the command's own.", number,
                           static_cast<int>(fmt.length < 64 ? fmt.length : 64), reinterpret_cast<char *>(fmt.bytes));
        result = ZKQSX_ERR_ARGUMENTS;
    }
    if (wait_for_removal) {
        // result is local to this call, so it is saved for remove_sequence_step, which answers
        // once sequence_removed turns positive.
        remove_result = result;
        zkqsx_remove_sequence_state = 1;
    } else {
        rc = zkrpc_send_args(pipe, "%d", static_cast<int>(result));
        reply_warn(rc, " failed to return arguments of 'zkqsx_sequence_global_command' (error=%d) ");
        // A remove that needs no waiting asks for the collector here; one that waits does so in
        // remove_sequence_step. On a sequence's own pipe the same number belongs to the other set
        // of commands, hence the second test.
        if (number == ZKQSX_GL_REMOVE && !this_sequence)
            zkqsx_set_call_gc_collector();
    }
    free_block(fmt);
    free_block(arg);
}

void zkqsx_get_number_of_dynvars_1_svc(mpipe *pipe)
{
    int32_t n = zkqsx_dynamic_variable_count();
    int rc = zkrpc_send_args(pipe, "%d %d", 0, static_cast<int>(n));
    reply_warn(rc, " failed to send return arguments for ZKRPC_RSM_GET_NUMBER_OF_DYNVARS (error=%d) ");
}

void zkqsx_get_dynvar_info_1_svc(mpipe *pipe)
{
    int32_t index = 0;
    int rc = zkrpc_receive_args(pipe, "%d", &index);
    if (rc < 0) {
        receive_warn(rc, "ZKRPC_RSM_GET_DYNVAR_INFO_IN_ARGS");
        return;
    }
    auto *record = static_cast<uint8_t *>(zkqsx_calloc(1, ZKQSX_DYNVAR_INFO_SIZE));
    zkrpc_word_array words{0, nullptr};
    int32_t result = ZKQSX_ERR_NO_MEMORY;
    if (record) {
        // An index the array does not have is refused, never read.
        result = zkqsx_dynamic_variable_record(index, record);
        // Only a filled record is converted and given a count. On an error the host receives the
        // code and an empty array.
        if (result == 0) {
            words.count = ZKQSX_DYNVAR_INFO_SIZE / 4;
            words.words = reinterpret_cast<uint32_t *>(record);
            for (uint32_t i = 0; i < words.count; ++i)
                words.words[i] = load_be32(record + 4 * i);
        }
    }
    rc = zkrpc_send_args(pipe, "%d %p", static_cast<int>(result), &words);
    reply_warn(rc, " failed to send return arguments for ZKRPC_RSM_GET_DYNVAR_INFO (error=%d) ");
    zkqsx_free(record);
}

void zkqsx_get_dynvar_DynamicValue_1_svc(mpipe *pipe)
{
    uint32_t handle = 0;
    int rc = zkrpc_receive_args(pipe, "%u", &handle);
    if (rc < 0) {
        receive_warn(rc, "ZKRPC_RSM_GET_DYNVAR_DYNAMICVALUE_IN_ARGS");
        return;
    }
    std::string bytes;
    int32_t result = zkqsx_dynamic_variable_read(handle, bytes);
    // A value the pipe cannot carry in one entry is refused, not left unanswered.
    if (result == 0 && uint64_t(bytes.size()) + 4 >= pipe->send->ring_size) {
        result = ZKQSX_DYNVAR_TOO_LARGE;
        bytes.clear();
    }
    // Points into the string without copying, so bytes must stay unchanged until the answer has
    // been sent.
    zkrpc_byte_block b{static_cast<uint32_t>(bytes.size()),
                       reinterpret_cast<uint8_t *>(bytes.empty() ? nullptr : bytes.data())};
    rc = zkrpc_send_args(pipe, "%d%r", static_cast<int>(result), &b);
    reply_warn(rc, " failed to send return arguments for ZKRPC_RSM_GET_DYNVAR_DYNAMICVALUE_OUT_ARGS (error=%d) ");
}

void zkqsx_set_dynvar_DynamicValue_1_svc(mpipe *pipe)
{
    uint32_t handle = 0;
    zkrpc_byte_block b{};
    int rc = zkrpc_receive_args(pipe, "%u%r", &handle, &b);
    if (rc < 0) {
        receive_warn(rc, "ZKRPC_RSM_SET_DYNVAR_DYNAMICVALUE_IN_ARGS");
        free_block(b);
        return;
    }
    // The setter takes the value as two words, length and board address, with address 0 for an
    // empty value. The received block is freed only after the call, because the pair refers to it.
    const uint32_t pair[2] = {b.length, b.bytes ? board::addr(b.bytes) : 0u};
    const int32_t result = zkqsx_dynamic_variable_set_DynamicValue(handle, pair);
    rc = zkrpc_send_args(pipe, "%d", static_cast<int>(result));
    reply_warn(rc, " failed to send return arguments for ZKRPC_RSM_SET_DYNVAR_DYNAMICVALUE_OUT_ARGS (error=%d) ");
    free_block(b);
}

void zkqsx_get_number_of_data_streams_1_svc(mpipe *pipe)
{
    int32_t handle = 0;
    int rc = zkrpc_receive_args(pipe, "%d", &handle);
    if (rc < 0) {
        receive_warn(rc, "ZKRPC_RSM_GET_NUMBER_OF_DATA_STREAMS_IN_ARGS");
        return;
    }
    // The sequence is named by a handle in the arguments and not by the pipe, so this_sequence
    // plays no part here.
    if (!sequence_by_handle(static_cast<uint32_t>(handle))) {
        msg_warning_printf(MSG_SM_TESTRUN, ERR_STREAM_NOT_FOUND, "QSXDataStream: Sequence not found.");
        return;
    }
    int32_t count = 0;
    if (zkqsx_datastream_count(sequence_by_handle(static_cast<uint32_t>(handle)), &count) != 0) {
        msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_DS_ERR_COUNT, "QSXDataStream: Invalid number of data streams.");
        return;
    }
    rc = zkrpc_send_args(pipe, "%d %d", 0, static_cast<int>(count));
    reply_warn(rc, " failed to send return arguments for ZKRPC_RSM_GET_NUMBER_OF_DATA_STREAMS (error=%d) ");
}

void zkqsx_get_datastream_info_1_svc(mpipe *pipe)
{
    int32_t handle = 0, index = 0;
    int rc = zkrpc_receive_args(pipe, "%d %d", &handle, &index);
    if (rc < 0) {
        receive_warn(rc, "ZKRPC_RSM_GET_DATA_STREAM_INFO_IN_ARGS");
        return;
    }
    zkqsx_sequence *seq = sequence_by_handle(static_cast<uint32_t>(handle));
    if (!seq) {
        msg_warning_printf(MSG_SM_TESTRUN, ERR_STREAM_NOT_FOUND, "QSXDataStream: Sequence not found.");
        return;
    }
    zkrpc_byte_block info{};
    uint32_t descriptor = 0;
    const char *bytes = nullptr;
    // The two codes tested below end the command with a warning and no answer. Any other result
    // goes to the host together with the block and the descriptor.
    const int result = zkqsx_datastream_info(seq, index, &bytes, &info.length, &descriptor);
    if (result == ERR_NO_STREAM) {
        msg_warning_printf(MSG_SM_TESTRUN, ERR_NO_STREAM, "QSXDataStream: No data stream in sequence. %s (2)",
                           seq->name);
        return;
    }
    if (result == ZKQSX_DS_ERR_COUNT) {
        msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_DS_ERR_COUNT, "QSXDataStream: Invalid number of data streams.");
        return;
    }
    // The bytes are borrowed from the data stream, so this block must not go to free_block as
    // received ones do.
    info.bytes = reinterpret_cast<uint8_t *>(const_cast<char *>(bytes));
    rc = zkrpc_send_args(pipe, "%d %r %u", result, &info, static_cast<unsigned>(descriptor));
    reply_warn(rc, " failed to send return arguments for ZKRPC_RSM_GET_DATASTREAM_INFO (error=%d) ");
}

void zkqsx_get_python_version_1_svc(mpipe *pipe)
{
    int rc = zkrpc_send_args(pipe, "%d %u", 0, static_cast<unsigned>(ZKQSX_PYTHON_VERSION));
    reply_warn(rc, " failed to send return arguments for zkqsx_get_python_version_1_svc (error=%d) ");
}

// ---- state machines ----

// A state machine's arguments: 1 received, 0 not there yet, -1 given up
// (after the wait, with the warning).
int arguments_ready(const char *what)
{
    // Data is checked before the clock, so arguments that arrive just as the time runs out are
    // still accepted. The start time is not renewed by asking again.
    if (has_data(global_sequence_control))
        return 1;
    if (!zkqsx_host_clock_passed(state_machine_since, ZKQSX_RPC_ARGUMENT_WAIT))
        return 0;
    receive_warn(static_cast<int>(ZKRPC_ERR_TIMEOUT), what);
    return -1;
}

void access_board_step()
{
    mpipe *pipe = global_sequence_control;
    // Static because each call does one step and returns, while a transfer spans many calls. Both
    // are null again whenever the machine leaves state 3, their contents having been freed or
    // handed on.
    static void *zud = nullptr, *archive = nullptr;
    switch (zkqsx_access_board_state) {
    case 1: {
        int ready = arguments_ready("RSM_INIT");
        if (ready <= 0) {
            if (ready < 0)
                zkqsx_access_board_state = 0;
            return;
        }
        int rc = zkrpc_receive_args(pipe, "%d %d", &zkqsx_model_zud_file_size, &zkqsx_stdlib_bcg_file_size);
        if (rc < 0) {
            receive_warn(rc, "RSM_INIT");
            return;
        }
        zkqsx_access_board_error = 0;
        zkqsx_access_board_state = 2;
        return;
    }
    case 2: {
        // A result of 1 means the transfer is still running, and the same state is tried again in
        // the next pass.
        int rc = zkqsx_rpc_receive_file_state_machine(zkqsx_model_zud_file_size, &zud);
        if (rc == 1)
            return;
        if (rc == ZKQSX_FILE_DROPPED) {
            zkqsx_access_board_state = zkqsx_access_board_error = 0;  // nobody reads an answer
            return;
        }
        if (rc == 0) {
            msg_info_printf(MSG_SM_TESTRUN, 109, " Transfer of .zud file finished (%d bytes)",
                            static_cast<int>(zkqsx_model_zud_file_size));
        } else {
            // The error is noted but the machine still goes on to state 3, so that the archive
            // which follows is taken off the pipe and not mistaken for a later command.
            zkqsx_access_board_error = rc;
        }
        zkqsx_access_board_state = 3;
        return;
    }
    case 3: {
        int rc = 0;
        // With a size of 0 there is no transfer: rc stays 0 and the step continues as if the
        // archive had arrived.
        if (zkqsx_stdlib_bcg_file_size > 0) {
            rc = zkqsx_rpc_receive_file_state_machine(zkqsx_stdlib_bcg_file_size, &archive);
            if (rc == 1)
                return;
        }
        if (rc == ZKQSX_FILE_DROPPED) {
            zkqsx_free(zud);
            zud = nullptr;
            zkqsx_access_board_state = zkqsx_access_board_error = 0;  // nobody reads an answer
            return;
        }
        // A failure of either file ends the access. If both failed, the archive's error replaces
        // the description's in the answer.
        if (rc < 0 || zkqsx_access_board_error != 0) {
            if (rc < 0)
                zkqsx_access_board_error = rc;
            zkqsx_free(zud);
            zkqsx_free(archive);
            zud = archive = nullptr;
            zkqsx_access_board_state = 6;
            return;
        }
        msg_info_printf(MSG_SM_TESTRUN, 110, " Transfer of stdlib.bcg file finished (%d bytes)",
                        static_cast<int>(zkqsx_stdlib_bcg_file_size));
        // The image's own library archive serves; a received one is not used.
        zkqsx_free(archive);
        archive = nullptr;
        zkqsx_python_setup_stdlib_bcg();
        // A description already read by a variable manager stays; the new one
        // is refused. Any other is taken, in the byte order it came in (the
        // loader turns it once; one it refused before does not count).
        if (zkqsx_variablemanager_accept_description() != 0) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, " The variable description in use cannot be replaced.");
            zkqsx_free(zud);
            zkqsx_access_board_error = ZKQSX_ERR_INVALID_STATE;
        } else {
            // The former description is freed only after zkqsx_variablemanager_accept_description
            // has agreed to a replacement. Only a buffer received here is freed, and the shared
            // pointer is moved to the new one straight after.
            if (received_zud)
                zkqsx_free(received_zud);
            received_zud = zud;
            zkqsx_model_zud_file_buf = zud;
            description_new = true;
        }
        // The buffer now belongs to received_zud or has been freed; a pointer kept here could lead
        // to a second free during the next access.
        zud = nullptr;
        zkqsx_access_board_state = 4;
        return;
    }
    case 4: {
        // Must be read before zkqsx_python_init, which may change it; the test below depends on
        // whether the interpreter was already running.
        const bool was_up = zkqsx_python_initialized != 0;
        zkqsx_python_init();
        // The interpreter's start reads a new description (an interpreter
        // already up reads it now). One the loader refuses is not kept, so
        // that a right one can follow, and the host hears the reason.
        if (description_new && !zkqsx_variablemanager_trc_file_open_free() &&
            (!was_up || !zkqsx_variablemanager_take_description())) {
            msg_warning_printf(MSG_SM_TESTRUN, 0, " The variable description is refused: %s",
                               zkqsx_description_refusal());
            // The shared pointer is cleared before the buffer is freed, so it never refers to
            // released memory.
            zkqsx_model_zud_file_buf = nullptr;
            zkqsx_free(received_zud);
            received_zud = nullptr;
            zkqsx_access_board_error = ZKQSX_ERR_DESCRIPTION;
        }
        description_new = false;
        zkqsx_vcm_set_initialized();
        zkqsx_vcm_set_ravelin_initialized();
        zkqsx_access_board_state = 6;
        return;
    }
    case 5:
        return;
    // Reached as state 6 with success and failure alike. A timeout or a dropped transfer goes
    // directly to 0, as no answer is wanted then.
    default: {
        int rc = zkrpc_send_args(pipe, "%d", static_cast<int>(zkqsx_access_board_error));
        if (rc < 0)
            msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_SEND, "Failed to send RPC arguments for RSM_INIT (error=%d) ",
                               rc);
        zkqsx_access_board_state = 0;
        zkqsx_access_board_error = 0;
        return;
    }
    }
}

void create_finish()
{
    // The common end of every creation, also used by the reset. It frees the archive but only
    // forgets the record: by then the record is in the global list, is being deleted, or never
    // existed.
    zkqsx_free(const_cast<uint8_t *>(zkqsx_sequence_bcg_file_buf));
    zkqsx_sequence_bcg_file_buf = nullptr;
    zkqsx_sequence_bcg_file_size = 0;
    zkqsx_create_sequence_state = 0;
    zkqsx_create_sequence_error = 0;
    zkqsx_creating_sequence = nullptr;
    zkqsx_reply_rpc_immediately = 0;
    create_reply_sent = 0;
    create_import_finished = 0;
}

void create_sequence_step()
{
    mpipe *pipe = global_sequence_control;
    switch (zkqsx_create_sequence_state) {
    case 1: {
        int ready = arguments_ready("DOWNLOAD_SEQUENCE");
        if (ready <= 0) {
            if (ready < 0)
                create_finish();
            return;
        }
        zkrpc_byte_block file{}, args{}, description{};
        int32_t channel = 0, priority = 0;
        // The last value is the size of the sequence's archive, which follows as a separate file
        // transfer and is collected in state 3.
        int rc = zkrpc_receive_args(pipe, "%r %r %r %d %d %d", &file, &args, &description, &channel, &priority,
                                    &zkqsx_sequence_bcg_file_size);
        if (rc < 0) {
            receive_warn(rc, "DOWNLOAD_SEQUENCE");
        } else if (!zkqsx_python_initialized) {
            // Nothing to import into before the board has been accessed; the archive is read all the same.
            msg_warning_printf(MSG_SM_TESTRUN, 0, " The interpreter is not started: access the board first.");
            zkqsx_create_sequence_error = ZKQSX_ERR_INVALID_STATE;
            zkqsx_creating_sequence = nullptr;
            zkqsx_create_sequence_state = 3;
        } else {
            zkqsx_create_sequence_error = 0;
            // May return null with the reason in the error variable. State 3 follows in either
            // case, because the host sends the archive regardless and it has to be read.
            zkqsx_creating_sequence = zkqsx_sequence_create(
                reinterpret_cast<const char *>(args.bytes), static_cast<int32_t>(args.length),
                reinterpret_cast<const char *>(file.bytes), static_cast<int32_t>(file.length),
                reinterpret_cast<const char *>(description.bytes), static_cast<int32_t>(description.length), channel,
                priority, 0, 0, 0, &zkqsx_create_sequence_error);
            zkqsx_create_sequence_state = 3;
        }
        // Reached on all three paths. A failed receive may already have filled some of the blocks,
        // so they are released there too.
        free_block(file);
        free_block(args);
        free_block(description);
        return;
    }
    case 3: {
        void *buf = nullptr;
        int rc = zkqsx_rpc_receive_file_state_machine(zkqsx_sequence_bcg_file_size, &buf);
        if (rc == 1)
            return;
        if (rc == ZKQSX_FILE_DROPPED) {
            // Its tool is gone: nobody reads an answer, and the record goes too.
            int32_t result = 0;
            // The record is not yet in the global list, so it must be deleted here. If the
            // deletion starts, state 7 waits for its end; without a record, or if the deletion is
            // refused, state 6 cleans up at once.
            zkqsx_sequence *seq = zkqsx_creating_sequence;
            zkqsx_creating_sequence = nullptr;
            zkqsx_create_sequence_state = seq && zkqsx_delete_sequence(seq, &result) == 0 ? 7 : 6;
            return;
        }
        if (rc == 0) {
            zkqsx_sequence_bcg_file_buf = static_cast<const uint8_t *>(buf);
            // Without a record there is nothing to import, and the error that
            // refused it is the one to answer.
            zkqsx_create_sequence_state = zkqsx_creating_sequence ? 4 : 5;
        } else {
            zkqsx_create_sequence_error = rc;
            zkqsx_create_sequence_state = 5;
        }
        return;
    }
    case 4: {
        // Called once per pass until the import ends: a positive result means it is still running,
        // 0 that it is done, and a negative one is the error to answer.
        int rc = zkqsx_sequence_initialize(zkqsx_creating_sequence);
        if (rc < 0)
            zkqsx_create_sequence_error = rc;
        if (rc <= 0) {
            create_import_finished = 1;
            zkqsx_create_sequence_state = create_reply_sent ? 6 : 5;
        } else if (zkqsx_reply_rpc_immediately && !create_reply_sent) {
            zkqsx_create_sequence_state = 5;
        }
        return;
    }
    case 5: {
        int rc;
        if (zkqsx_sequence *seq = zkqsx_creating_sequence) {
            // The record enters the list before the answer goes out, so the handle the host
            // receives can be found and its pipe is served. This also holds after a failed import
            // or transfer: the host then gets both the error and a handle.
            zkqsx_sequencelist_insert(seq);
            if (pending_command *p = pending_of(static_cast<mpipe *>(seq->script_control_pipe)))
                *p = {};  // a command left on a reused pipe is not the new sequence's
            rc = zkrpc_send_args(pipe, "%d %d", static_cast<int>(zkqsx_create_sequence_error),
                                 static_cast<int>(board_handle(seq)));
        } else {
            // Without a record the answer must not look like success, so a missing error code is
            // replaced by -1.
            if (zkqsx_create_sequence_error == 0) {
                msg_warning_printf(MSG_SM_GENERIC, 0, "(zkqsx_create_sequence_1_svc_finish) Sequence not created.");
                zkqsx_create_sequence_error = -1;
            }
            rc = zkrpc_send_args(pipe, "%d %d", static_cast<int>(zkqsx_create_sequence_error), -1);
        }
        if (rc < 0)
            msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_SEND,
                               "Failed to send RPC arguments for DOWNLOAD sequence (error=%d) ", rc);
        create_reply_sent = 1;
        // A record that did not get its archive is never imported.
        zkqsx_create_sequence_state =
            create_import_finished || !zkqsx_sequence_bcg_file_buf || !zkqsx_creating_sequence ? 6 : 4;
        return;
    }
    case 7:
        // The dropped record's removal has ended: no remove command waits for it.
        if (sequence_removed <= 0)
            return;
        // The signal is shared with remove_sequence_step and has to be used up here, or the next
        // remove command would be answered before its own removal had ended.
        sequence_removed = 0;
        create_finish();
        return;
    default:
        create_finish();
        return;
    }
}

void remove_sequence_step()
{
    // Polled once per pass; until the removal reports its end, the machine stays in its state and
    // no new command is read.
    if (sequence_removed <= 0)
        return;
    int rc = zkrpc_send_args(global_sequence_control, "%d", static_cast<int>(remove_result));
    if (rc < 0)
        msg_warning_printf(MSG_SM_TESTRUN, 0, "Failed to return arguments of 'zkqsx_sequence_global_command' (error=%d) ",
                           rc);
    zkqsx_remove_sequence_state = 0;
    sequence_removed = 0;
    zkqsx_set_call_gc_collector();
}

void dispatch(uint32_t command, mpipe *pipe, zkqsx_sequence *seq)
{
    // The caller must have checked the number against the table. serve does so for a fresh
    // command, and a waiting one was checked before it was stored.
    this_sequence = seq;
    zkqsx_rpc_table[command](pipe);
    this_sequence = nullptr;
}

// One pipe's command: false when an invalid number ends the pass.
bool serve(mpipe *pipe, zkqsx_sequence *seq)
{
    if (!pipe)
        return true;
    // A waiting command comes first: the next entry on this pipe is its arguments, and reading it
    // as an identifier would lose them.
    if (pending_command *p = pending_of(pipe)) {
        if (has_data(pipe)) {
            // The number is copied and the entry freed before the handler runs, so the entry is
            // already available for another command.
            const uint32_t command = p->command;
            *p = {};
            dispatch(command, pipe, seq);
        } else if (zkqsx_host_clock_passed(p->since, ZKQSX_RPC_ARGUMENT_WAIT)) {
            msg_warning_printf(MSG_SM_TESTRUN, ZKQSX_ERR_ARGUMENTS,
                               "(zkqsx_rpc_server) the arguments of command %u did not arrive (error=%d) ", p->command,
                               static_cast<int>(ZKRPC_ERR_TIMEOUT));
            *p = {};
        }
        return true;
    }
    uint32_t w1, w2, w3;
    int rc = zkrpc_receive_identifier(pipe, &w1, &w2, &w3);
    if (rc == ZKRPC_ERR_SIZE) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "(zkqsx_rpc_server) an entry that is no call identifier was dropped.");
        return true;
    }
    // Without an identifier there is nothing to do on this pipe, and the pass continues with the
    // next one.
    if (rc < 0)
        return true;
    // Covers both numbers beyond the table and empty slots such as 0, 14 and 15. Returning false
    // makes zkqsx_rpc_server leave the pass at once, so the remaining pipes and the output wait
    // for the next one.
    if (w3 >= ZKQSX_RPC_SLOTS || !zkqsx_rpc_table[w3]) {
        msg_warning_printf(MSG_SM_TESTRUN, 0, "Invalid cmd_id (0x%08X)\n", w3);
        return false;
    }
    if (needs_arguments(w3) && !has_data(pipe)) {
        // Takes the first free entry and starts its clock. If all 64 are taken, the loop ends
        // without storing and the command is dispatched immediately.
        for (auto &p : pending) {
            if (!p.pipe) {
                p = {pipe, w3, zkqsx_host_clock_read()};
                return true;
            }
        }
    }
    dispatch(w3, pipe, seq);
    return true;
}

}  // namespace

// Indexed by the command number the host sends, so the order is part of the protocol: 5 leads to
// zkqsx_process_cmd_1_svc. A null entry makes serve reject that number.
zkqsx_rpc_handler zkqsx_rpc_table[ZKQSX_RPC_SLOTS] = {
    nullptr,
    zkqsx_get_sequence_info_1_svc,
    zkqsx_create_sequence_1_svc,
    zkqsx_get_sequence_state_1_svc,
    zkqsx_access_board_1_svc,
    zkqsx_process_cmd_1_svc,
    zkqsx_get_last_exception_1_svc,
    zkqsx_get_number_of_dynvars_1_svc,
    zkqsx_get_dynvar_info_1_svc,
    zkqsx_get_dynvar_DynamicValue_1_svc,
    zkqsx_set_dynvar_DynamicValue_1_svc,
    zkqsx_get_number_of_data_streams_1_svc,
    zkqsx_get_datastream_info_1_svc,
    zkqsx_get_python_version_1_svc,
    nullptr,
    nullptr,
};

// One pass of the server. At most one state machine advances by one step, and while one is active
// no pipe is searched for commands, because the machines read arguments and files from Global
// Control and an identifier read would take that data. Otherwise Global Control is served first,
// then each listed sequence, one command per pipe. Host calls, output and the collector check
// follow in either case, unless an invalid command number ended the pass.
void zkqsx_rpc_server()
{
    zkqsx_finish_pending_operations();
    if (zkqsx_access_board_state != 0) {
        access_board_step();
    } else if (zkqsx_create_sequence_state != 0) {
        create_sequence_step();
    } else if (zkqsx_remove_sequence_state != 0) {
        remove_sequence_step();
    } else {
        if (!serve(global_sequence_control, nullptr))
            return;
        for (zkqsx_sequence *s = global_sequence_list; s; s = s->next)
            if (!serve(static_cast<mpipe *>(s->script_control_pipe), s))
                return;
    }
    zkqsx_process_hostcalls();
    zkqsx_send_stdout();
    zkqsx_check_call_gc_collector();
}

void zkqsx_rpc_server_reset()
{
    // Waiting commands refer to pipes by address, so they are dropped together with the machines'
    // states; otherwise a later pipe at the same address could inherit one.
    for (auto &p : pending)
        p = {};
    zkqsx_access_board_state = zkqsx_access_board_error = 0;
    create_finish();
    zkqsx_remove_sequence_state = 0;
    remove_result = 0;
    this_sequence = nullptr;
}

void zkqsx_init_hostcommunication()
{
    zkqsx_vcm_add_qsx();
    // From here on the server gets its calls through the background hook. This is why the steps
    // above return when something has not arrived yet and do not wait in place.
    hblib_background_hook(zkqsx_rpc_server);
}

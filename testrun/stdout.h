// What sequences print: a bounded list of messages in target memory, filled
// by `hblib_stdout` (sys.stdout) in the sequence's context and shipped, as
// many as the pipes take, in every background pass to the sequence's
// "Standard Out" pipe and/or the message log; `hblib_stderr` (sys.stderr)
// collects error lines into the message log as warnings.
//
// A sequence whose reader on the host takes its lines (a follower) keeps its
// share whatever the others print. On virtual time it loses no line: when it
// is a share ahead of its reader, the board's time (and so its next step)
// waits for the reader. In real time its lines beyond the share are dropped,
// counted, and the reader is told how many.
#pragma once

#include <cstdint>

#include "testrun/pyport.h"

enum : int32_t {
    ZKQSX_STDOUT_OPEN = 0,
    ZKQSX_STDOUT_COMPLETE = 1,
    ZKQSX_STDOUT_RETRY = 2,
    ZKQSX_STDOUT_SENT = 3,
    ZKQSX_STDOUT_FAILED = -1,
    ZKQSX_STDOUT_TO_LOG = 1,   // direction bits
    ZKQSX_STDOUT_TO_HOST = 2,
    ZKQSX_STDOUT_TEXT_MAX = 4088,
    ZKQSX_STDOUT_ENTRY_COST = 28,
    ZKQSX_STDOUT_ECHO_PIECE = 400,
    ZKQSX_STDOUT_SEQUENCE_SHARE = 0x8000,  // what one sequence may hold queued
    ZKQSX_STDOUT_FOLLOWED_BURST = 0x80000,  // a followed sequence on virtual time: its output of one step
    ZKQSX_STDERR_LINE = 4096,
    ZKQSX_STDERR_PIECE = 401,
};

struct mpipe;
struct zkqsx_sequence;

struct zkqsx_stdout_entry {
    int32_t status;
    int32_t truncated;
    PyObject *text;
    mpipe *pipe;
    int32_t level;      // -1 none, 0 info, 1 warning, 2 error
    int32_t direction;  // ZKQSX_STDOUT_TO_LOG | ZKQSX_STDOUT_TO_HOST
    zkqsx_stdout_entry *next;
    zkqsx_sequence *owner;  // whose share it counts against; null once it is removed
    // The end of a removed sequence's output: once what it printed before is
    // on the pipe, this registry entry's output is marked done (no text).
    void *ends;
};

extern "C" {
extern zkqsx_stdout_entry *zkqsx_message_list;
extern zkqsx_stdout_entry *zkqsx_last_message;
extern uint32_t zkqsx_stdout_memory_consumption;
extern uint32_t zkqsx_stdout_max_memory_allowed;
extern int32_t zkqsx_stdout_oom_message_issued;
extern int32_t zkqsx_stdout_num_messages_dropped;
// Bytes sys.stderr has taken since start: what a piece of code wrote is the
// difference.
extern uint32_t zkqsx_stderr_bytes;
// The runtime's log-view level: non-zero echoes sent messages into the message log.
extern int32_t zkqsx_zkmsg_loglevel;

void inithblib_stdout();
void inithblib_stderr();
// Every entry whose pipe takes it served (background).
void zkqsx_send_stdout();
// Entries that would go to `pipe` go nowhere from now on; returns the pipe.
mpipe *zkqsx_clear_stdout_from_list(mpipe *pipe);
// A removed sequence's record goes: what it printed, its cleanup's output
// among it, still goes out on its pipe (until another sequence takes the
// pipe), followed by the mark that its output is done.
void zkqsx_stdout_sequence_gone(zkqsx_sequence *seq);
}

// True while a sequence's reader on the host is behind and the board's
// virtual time should wait for it (the background loop's idle asks).
bool zkqsx_stdout_holds_time();

// The writer with a logging object's direction and level (the entry is
// complete at once); `direction` < 0: a print piece. None, False, or null.
PyObject *hblib_stdout_write_public(int32_t direction, int32_t level, PyObject *text);

// The generator tree of a sequence: every object a generator yields that is
// itself an iterator becomes a child node, advanced once per sample by the
// same walk; Parallel and ParallelRace spawn several branches at once.
#pragma once

#include "testrun/pyport.h"

#include <cstdint>

enum : int32_t {
    SCHED_NODE_ITERATOR = 1,  // a node for a yielded iterator
    SCHED_NODE_ALL = 2,       // waits for all its children (Parallel, every root)
    SCHED_NODE_RACE = 3,      // ends with its first exhausted child (ParallelRace)
    SCHED_MAX_PRINT_DEPTH = 100,
};

enum : int {
    SCHED_YIELDED = 0,
    SCHED_EXHAUSTED = -1,
    SCHED_FAILED = -2,
};

// A tree node; also the layout of the Parallel and ParallelRace objects.
struct SchedulerNode {
    PyObject_HEAD
    PyObject *arguments;         // owned; only in Parallel objects before their first advance
    PyObject *iterator;          // owned
    SchedulerNode *first_child;  // owned
    int32_t type;
    int32_t depth;
    int32_t started;
    PyObject *frame;             // owned; null in objects made from Python
    SchedulerNode *owner;        // owned: the node that holds a yielded Parallel object
    SchedulerNode *next;         // owned by the parent's list
};

extern "C" {
extern PyTypeObject scheduler_Parallel_Type;
extern PyTypeObject scheduler_ParallelRace_Type;
extern SchedulerNode *RootNode;  // the newest root, not owned; cleared when it goes

void initscheduler();
}

// A new root for `generator`, or null with an exception.
SchedulerNode *zkqsxscheduler_create_sequence(PyObject *generator);
// One step below `node`: SCHED_YIELDED, SCHED_EXHAUSTED, or SCHED_FAILED with the exception set.
int traverse_generator_tree_recursive(SchedulerNode *node);
// Releases the iterators of the whole tree, children first.
void delete_generator_tree_recursive(SchedulerNode *node, int depth);
bool scheduler_node_check(PyObject *o);

// Watcher conditions: the condition language (tokens, shunting-yard
// translation into a reverse Polish list, evaluation per sample) and the
// `watcherlib` module's objects.
#pragma once

#include "testrun/pyport.h"

#include <cstdint>

enum : int32_t {
    WATCHER_STACK_SIZE = 1024,
    WATCHER_CONDITION_SIZE = 1024,
    WATCHER_NAME_SIZE = 64,
    WATCHER_DESCRIPTION_SIZE = 512,
    // opcodes beyond the operators and functions
    OP_CONSTANT = 52,
    OP_VARIABLE = 53,
    OP_LPAREN = 54,
    OP_RPAREN = 55,
    OP_SEQUENCE = 56,
    OP_NAMES = 57,
    EVAL_FUNCTIONS = 52,
};

enum watcher_class : int32_t { CLASS_OPERATOR = 0, CLASS_FUNCTION = 2, CLASS_PARENTHESIS = 3, CLASS_SPECIAL = 4 };

struct OpEntry {
    char name[WATCHER_NAME_SIZE];
    int32_t opcode;
    int32_t cls;
    int32_t args;
    int32_t assoc;  // 1 left, 2 right, 0 none
    int32_t prec;
};

// One occurrence of a variable in a condition. The slot holds a reference of
// its own to the variable, so the owner changing the dictionary frees nothing in use.
struct RpnVariable {
    double prev_value;
    double prev_time;
    PyObject *variable;
};

struct RpnEntry {
    int32_t type;
    union {
        double value;
        RpnVariable *var;
    };
};

struct EvalEntry {
    int32_t type;
    double value;
    double prev_value;
    double prev_time;
    PyObject *variable;
};

template <typename T>
struct watcher_stack {
    T e[WATCHER_STACK_SIZE];
    int32_t count;
};
using OpStack = watcher_stack<OpEntry>;
using RpnStack = watcher_stack<RpnEntry>;
using EvalStack = watcher_stack<EvalEntry>;

extern const OpEntry ops[24];
extern const OpEntry funcs[27];
extern const char *const opCode_Names[OP_NAMES];
extern const char *const parse_errors[10];
extern const char *const eval_errors[5];
typedef int (*eval_fn)(EvalStack *stack);
extern const eval_fn eval_table[EVAL_FUNCTIONS];

struct zkqsx_watcher_object {
    PyObject_HEAD
    RpnStack rpn;
    OpStack opstack;
    double timeout;
    int32_t timeout_enabled;
    PyObject *variables;
    char condition[WATCHER_CONDITION_SIZE];
    char *description;
};

struct zkqsx_watcher_iterator_object {
    PyObject_HEAD
    zkqsx_watcher_object *watcher;
    EvalStack stack;
    double timeout;
    int32_t timeout_enabled;
    double elapsed;
    int32_t start_index;
    int32_t timeout_expired;
    char *description;
};

extern "C" {
extern PyObject *g_ppyobWatcherError;
extern PyTypeObject zkqsx_watcher_type;
extern PyTypeObject zkqsx_watcher_iterator_type;

void initwatcherlib();
int zkqsx_watcherlib_watcher_reset(PyObject *object);
PyObject *zkqsx_watcherlib_watcher_iter_next(PyObject *iterator);
}

// 0, or the negative parse error; `pos` counts the characters taken (the
// text has its whitespace removed in place). Variable slots are allocated
// for the list; free them with rpn_release.
int parse(RpnStack *rpn, OpStack *opstack, char *text, PyObject *variables, int32_t *pos);
void rpn_release(RpnStack *rpn);
// 0 with *result; -1 an operation failed; -2 a value was missing.
int eval(zkqsx_watcher_iterator_object *it, EvalStack *stack, const RpnStack *rpn, double *result, int32_t *opcode);
void Print_RpnStack(const RpnStack *rpn);
void zkqsx_watcherlib_msg_printf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The watcher condition language: tokens, the shunting-yard translation into
// a reverse Polish list, and its evaluation once per sample on a fixed stack.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testrun/runtime.h"
#include "testrun/variables.h"
#include "testrun/watcher.h"
#include "testrun/zkqsx_heap.h"

// Parsing strips the whitespace, splits off one token at a time with the isToken helpers and uses
// the operator stack to place opcodes behind their operands in the list. An opcode from ops or
// funcs is also the index of its handler in eval_table and of its text in opCode_Names, so these
// tables must change together. Evaluation walks the list from the iterator's start_index, and each
// handler replaces its operands on the stack by one result. Variable slots in the list keep the
// previous reading for the edge and change functions. A used list needs rpn_release before it is
// parsed into again.
const OpEntry ops[24] = {
    {"~", 44, 0, 0, 2, 90},  {"!", 11, 0, 0, 2, 90},  {"+", 1, 0, 0, 2, 90},   {"-", 2, 0, 0, 2, 90},
    {"**", 5, 0, 1, 2, 87},  {"*", 6, 0, 1, 1, 85},   {"/", 7, 0, 1, 1, 85},   {"%", 38, 0, 1, 1, 85},
    {"+", 3, 0, 1, 1, 80},   {"-", 4, 0, 1, 1, 80},   {"<<", 42, 0, 1, 1, 75}, {">>", 43, 0, 1, 1, 75},
    {"<", 32, 0, 1, 1, 70},  {">", 34, 0, 1, 1, 70},  {">=", 35, 0, 1, 1, 70}, {"<=", 33, 0, 1, 1, 70},
    {"==", 36, 0, 1, 1, 65}, {"!=", 37, 0, 1, 1, 65}, {"&", 41, 0, 1, 1, 60},  {"^", 40, 0, 1, 1, 55},
    {"|", 39, 0, 1, 1, 50},  {"&&", 8, 0, 1, 1, 45},  {"||", 9, 0, 1, 1, 40},  {"^^", 10, 0, 1, 1, 35},
};

// Functions have no precedence or associativity: the translation holds one on the operator stack
// until the parenthesis behind its arguments closes. The edge and change functions take a variable
// first and a threshold second.
const OpEntry funcs[27] = {
    {"pow", 12, 2, 2, 0, 0},          {"sin", 13, 2, 1, 0, 0},        {"cos", 14, 2, 1, 0, 0},
    {"tan", 15, 2, 1, 0, 0},          {"acos", 16, 2, 1, 0, 0},       {"atan", 17, 2, 1, 0, 0},
    {"asin", 18, 2, 1, 0, 0},         {"cosh", 19, 2, 1, 0, 0},       {"tanh", 20, 2, 1, 0, 0},
    {"sinh", 21, 2, 1, 0, 0},         {"log", 22, 2, 1, 0, 0},        {"log10", 23, 2, 1, 0, 0},
    {"exp", 24, 2, 1, 0, 0},          {"sqrt", 25, 2, 1, 0, 0},       {"abs", 26, 2, 1, 0, 0},
    {"sgn", 27, 2, 1, 0, 0},          {"ceil", 28, 2, 1, 0, 0},       {"floor", 29, 2, 1, 0, 0},
    {"min", 30, 2, 2, 0, 0},          {"max", 31, 2, 2, 0, 0},        {"posedge", 45, 2, 2, 0, 0},
    {"strictposedge", 46, 2, 2, 0, 0}, {"negedge", 47, 2, 2, 0, 0},   {"strictnegedge", 48, 2, 2, 0, 0},
    {"changed", 49, 2, 2, 0, 0},      {"changedpos", 50, 2, 2, 0, 0}, {"changedneg", 51, 2, 2, 0, 0},
};

namespace {
// Parentheses live on the operator stack only and never reach the list. Their class differs from
// CLASS_OPERATOR, which is what stops the popping loops in parse.
const OpEntry parenthesis[2] = {{"(", OP_LPAREN, CLASS_PARENTHESIS, 0, 0, 0}, {")", OP_RPAREN, CLASS_PARENTHESIS, 0, 0, 0}};
// Precedence 0 lies below every operator's, so the arrival of this token flushes all operators
// pending since the last parenthesis.
const OpEntry special = {"&>", OP_SEQUENCE, CLASS_SPECIAL, 1, 1, 0};
constexpr double EPSILON = 2.220446049250313e-16;
}  // namespace

// Indexed by opcode, from 0 up to OP_SEQUENCE. A name in the wrong place would make error messages
// and the dump report the wrong operation.
const char *const opCode_Names[OP_NAMES] = {
    "none", "+ (unary)", "- (unary)", "+ (add)", "- (sub)", "**", "*", "/", "&&", "||", "^^", "!", "pow", "sin",
    "cos", "tan", "acos", "atan", "asin", "cosh", "tanh", "sinh", "log", "log10", "exp", "sqrt", "abs", "sgn",
    "ceil", "floor", "min", "max", "<", "<=", ">", ">=", "==", "!=", "%", "|", "^", "&", "<<", ">>", "~",
    "posedge", "strictposedge", "negedge", "strictnegedge", "changed", "changedpos", "changedneg", "CONSTANT",
    "VARIABLE", "(", ")", "&>"};

// Indexed by the negated return value of parse, so the order is part of its interface. The two
// parenthesis entries name the one that is missing: 5 for a ")" without its "(", 6 for a "(" left
// open.
const char *const parse_errors[10] = {" No error", " Stack overflow", " Stack underflow", " Name is too long",
                                      " Unknown variable or operation", " Left parenthesis", " Right parenthesis",
                                      " Syntax", " Stack", " Arguments"};
// Indexed by the negated return value of eval.
const char *const eval_errors[5] = {" No error", " Unspecified", " Variable access error", " Stack overflow",
                                    " Stack underflow"};

namespace {

// Returns 1 on success and 0 when the stack is full, the reverse of append_op and push_value,
// which return 0 on success.
template <typename T>
int push(watcher_stack<T> *s, const T &e)
{
    if (s->count >= WATCHER_STACK_SIZE)
        return 0;
    s->e[s->count++] = e;
    return 1;
}
template <typename T>
int pop(watcher_stack<T> *s, T *e)
{
    if (s->count <= 0)
        return 0;
    *e = s->e[--s->count];
    return 1;
}
// Copies the top entry and leaves it in place, so the caller can decide whether to pop it.
template <typename T>
int peek(const watcher_stack<T> *s, T *e)
{
    if (s->count <= 0)
        return 0;
    *e = s->e[s->count - 1];
    return 1;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Returns the number of characters taken, or 0 when no number starts here. A sign is never part of
// the number: "-5" becomes a unary minus and the constant 5.
int isTokenConstant(const char *text, RpnEntry *out)
{
    if (!((*text >= '0' && *text <= '9') || *text == '.'))
        return 0;
    char *end = nullptr;
    double v;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        errno = 0;
        long l = std::strtol(text, &end, 16);
        // Hexadecimal constants are held to the signed 32-bit range that the bitwise operators
        // work in: 0xFFFFFFFF becomes 2147483647, not -1.
        if (l > INT32_MAX)
            l = INT32_MAX;
        if (l < INT32_MIN)
            l = INT32_MIN;
        v = static_cast<double>(l);
    } else {
        v = std::strtod(text, &end);
    }
    // A lone "." passes the first test, but strtod takes nothing from it, so it is no constant.
    if (end == text)
        return 0;
    out->type = OP_CONSTANT;
    out->value = v;
    return static_cast<int>(end - text);
}

// Must be tried before isTokenOperator, which would take the "&" of "&>" as a bitwise and.
int isTokenSpecial(const char *text, int32_t *type, OpEntry *out)
{
    if (text[0] == '&' && text[1] == '>') {
        *type = OP_SEQUENCE;
        *out = special;
        return 2;
    }
    return 0;
}

// Returns the length of the name, cut off at WATCHER_NAME_SIZE. A result of 64 therefore means 64
// or more characters, which parse rejects; 63 is the longest usable name.
int isTokenName(const char *text)
{
    if (!is_name_start(*text))
        return 0;
    int n = 1;
    while (n < WATCHER_NAME_SIZE && is_name_char(text[n]))
        ++n;
    return n;
}

// Compares the length as well as the text, so that "sinh" is not taken for "sin" with a rest.
int isTokenFunc(const char *text, int length, OpEntry *out)
{
    for (const OpEntry &f : funcs)
        if (static_cast<int>(std::strlen(f.name)) == length && std::strncmp(f.name, text, static_cast<size_t>(length)) == 0) {
            *out = f;
            return length;
        }
    return 0;
}

// Accepts null as "not a variable", which lets the caller pass a failed dictionary lookup straight
// in.
bool is_variable_object(PyObject *o)
{
    return o && (PyObject_TypeCheck(o, &zkqsx_variableType) || PyObject_TypeCheck(o, &zkqsx_dynamic_variableType));
}

// Returns the length, or -1 when the name is unknown, its object is no variable or memory is
// short. On success the caller owns the new slot and the reference in it until both are in the
// list.
int isTokenVariable(const char *text, int length, RpnEntry *out, PyObject *variables)
{
    char name[WATCHER_NAME_SIZE];
    if (length >= WATCHER_NAME_SIZE)
        return -1;
    std::memcpy(name, text, static_cast<size_t>(length));
    name[length] = '\0';
    PyObject *v = PyDict_GetItemString(variables, name);
    if (!is_variable_object(v))
        return -1;
    auto *slot = static_cast<RpnVariable *>(zkqsx_malloc(sizeof(RpnVariable)));
    if (!slot)
        return -1;
    slot->prev_value = 0.0;
    // A negative time marks a slot that has not been read yet; getVariableValues then reports no
    // previous value.
    slot->prev_time = -1.0;
    // The dictionary lookup gives a borrowed reference, so the slot takes one of its own;
    // rpn_release drops it.
    Py_INCREF(v);
    slot->variable = v;
    out->type = OP_VARIABLE;
    out->var = slot;
    return length;
}

// Asked only after the variable lookup has failed, so a variable with the alias "epsilon" hides
// the constant.
int isTokenSpecialConstant(const char *text, int length, RpnEntry *out)
{
    if (length == 7 && std::strncmp(text, "epsilon", 7) == 0) {
        out->type = OP_CONSTANT;
        out->value = EPSILON;
        return length;
    }
    return 0;
}

// Returns the length of the longest matching operator, or 0. The flag tells whether an operand
// stands to the left and so picks the unary or the binary entry: in "a--b" the first "-" is the
// subtraction and the second the sign of b.
int isTokenOperator(const char *text, bool binary, OpEntry *out)
{
    int best = 0;
    for (const OpEntry &o : ops) {
        if ((o.args == 1) != binary)
            continue;
        const int n = static_cast<int>(std::strlen(o.name));
        // Only a longer match replaces the best one, so "<=" wins over "<" and "**" over "*"
        // wherever they stand in the table.
        if (n > best && std::strncmp(text, o.name, static_cast<size_t>(n)) == 0) {
            best = n;
            *out = o;
        }
    }
    return best;
}

int isTokenParenthesis(const char *text, OpEntry *out)
{
    if (*text == '(' || *text == ')') {
        *out = parenthesis[*text == ')'];
        return 1;
    }
    return 0;
}

int isTokenArgSeparator(const char *text) { return *text == ',' ? 1 : 0; }

int append_op(RpnStack *rpn, int32_t opcode)
{
    RpnEntry e{};
    e.type = opcode;
    return push(rpn, e) ? 0 : -1;
}

}  // namespace

// Frees the slots and drops their variable references, then empties the list. Calling it again, or
// on a list that is all zero, does nothing, as the count is 0.
void rpn_release(RpnStack *rpn)
{
    for (int32_t i = 0; i < rpn->count; ++i)
        if (rpn->e[i].type == OP_VARIABLE && rpn->e[i].var) {
            Py_XDECREF(rpn->e[i].var->variable);
            zkqsx_free(rpn->e[i].var);
            rpn->e[i].var = nullptr;
        }
    rpn->count = 0;
}

// Operands go to the list at once, while operators wait on the stack until one of lower rank, a
// separator, a closing parenthesis or the end releases them. "1+2*3" becomes 1 2 3 * +, because
// "*" (85) does not release the waiting "+" (80). On an error the part already translated stays in
// the list, and its slots are still the caller's to release.
int parse(RpnStack *rpn, OpStack *opstack, char *text, PyObject *variables, int32_t *pos)
{
    // Only the count is reset here; slots from an earlier parse would be lost if they had not been
    // released before.
    rpn->count = 0;
    opstack->count = 0;
    // The write pointer never overtakes the read pointer, so the text can be compacted in place.
    // Blanks do not separate tokens: "a b" is read as the name "ab".
    char *w = text;
    for (char *r = text; *r; ++r)
        if (*r != ' ' && *r != '\t' && *r != '\n' && *r != '\r')
            *w++ = *r;
    *w = '\0';
    if (!*text) {
        // This is the one failure that sets its own exception; the others return a bare code from
        // which the caller builds the message.
        PyErr_SetString(g_ppyobWatcherError, " Watcher was not created. The condition must not be empty.");
        return -1;
    }
    // True when an operand has just ended, so that the next operator is binary. It starts false,
    // because a sign may open the condition.
    bool binary = false;
    const char *p = text;
    while (*p) {
        RpnEntry operand{};
        OpEntry op{};
        int32_t type;
        int n;
        if ((n = isTokenConstant(p, &operand)) > 0) {
            if (!push(rpn, operand))
                return -1;
            binary = true;
        } else if ((n = isTokenSpecial(p, &type, &op)) > 0 ||
                   (!is_name_start(*p) && (n = isTokenOperator(p, binary, &op)) > 0)) {
            binary = false;
            OpEntry top;
            // Left-associative operators also release equals, right-associative ones do not:
            // "8-4-2" is (8-4)-2 = 2, but "2**3**2" is 2**(3**2) = 512. A sign ranks above the
            // power, so "-2**2" is (-2)**2 = 4. A unary operator (90) releases nothing, which lets
            // "2**-1" keep its "**" waiting for the operand.
            while (peek(opstack, &top) && top.cls == CLASS_OPERATOR &&
                   ((op.assoc == 1 && op.prec <= top.prec) || (op.assoc == 2 && op.prec < top.prec))) {
                pop(opstack, &top);
                if (append_op(rpn, top.opcode) != 0)
                    return -1;
            }
            // An operator or "&>" at the end of the text has no right-hand side.
            if (!p[n])
                return -7;
            // The sequence mark goes straight into the list, behind the finished stage to its
            // left. "a>1 &> b>2" gives a 1 > &> b 2 >.
            if (op.cls == CLASS_SPECIAL) {
                if (append_op(rpn, OP_SEQUENCE) != 0)
                    return -1;
            } else if (!push(opstack, op)) {
                return -1;
            }
        } else if ((n = isTokenName(p)) > 0) {
            if (n >= WATCHER_NAME_SIZE || is_name_char(p[n]))
                return -3;  // never bound to a variable
            // Functions are looked up before variables, so a variable with the alias "min" cannot
            // be reached from a condition.
            if (isTokenFunc(p, n, &op)) {
                if (!push(opstack, op))
                    return -1;
            } else if (isTokenVariable(p, n, &operand, variables) > 0 || isTokenSpecialConstant(p, n, &operand)) {
                if (!push(rpn, operand)) {
                    // The slot did not get into the list, so rpn_release would not find it and it
                    // has to be freed here.
                    if (operand.type == OP_VARIABLE) {
                        Py_XDECREF(operand.var->variable);
                        zkqsx_free(operand.var);
                    }
                    return -1;
                }
                binary = true;
            } else {
                // The caller takes a pending exception for the final message, so none may be left
                // beside the error code.
                PyErr_Clear();
                return -4;
            }
        } else if ((n = isTokenParenthesis(p, &op)) > 0) {
            if (op.opcode == OP_LPAREN) {
                if (!push(opstack, op))
                    return -1;
                binary = false;
            } else {
                // A closed group counts as an operand: in "(a)-1" the minus is a subtraction.
                binary = true;
                OpEntry top;
                for (;;) {
                    if (!pop(opstack, &top))
                        return -5;
                    if (top.opcode == OP_LPAREN)
                        break;
                    if (append_op(rpn, top.opcode) != 0)
                        return -1;
                }
                // With the "(" gone, a function directly below it now has its arguments complete
                // in the list and can follow them.
                if (peek(opstack, &top) && top.cls == CLASS_FUNCTION) {
                    pop(opstack, &top);
                    if (append_op(rpn, top.opcode) != 0)
                        return -1;
                }
            }
        } else if ((n = isTokenArgSeparator(p)) > 0) {
            binary = false;
            OpEntry top;
            // Finishes the argument to the left: in "max(a+1,b)" the "+" must reach the list
            // before b does. The "(" stays on the stack for the next argument.
            while (peek(opstack, &top) && top.cls == CLASS_OPERATOR) {
                pop(opstack, &top);
                if (append_op(rpn, top.opcode) != 0)
                    return -1;
            }
            if (!peek(opstack, &top) || top.opcode != OP_LPAREN)
                return -9;
        } else {
            return -7;
        }
        // The position moves only after a token has been handled in full, so on an error it points
        // at the start of the token that failed.
        p += n;
        *pos += n;
    }
    OpEntry top;
    // Whatever still waits is emitted from the top down, highest rank first. A "(" among it was
    // never closed.
    while (pop(opstack, &top)) {
        if (top.opcode == OP_LPAREN)
            return -6;
        if (append_op(rpn, top.opcode) != 0)
            return -1;
    }
    return 0;
}

// ---- evaluation ----

namespace {

int getDoubleValue(const EvalEntry &e, double *out)
{
    if (e.type != OP_CONSTANT && e.type != OP_VARIABLE)
        return -1;
    *out = e.value;
    return 0;
}

// False both on an empty stack and on an entry that holds no value.
bool pop_value(EvalStack *s, double *v)
{
    EvalEntry e;
    return pop(s, &e) && getDoubleValue(e, v) == 0;
}

// Results are marked as constants, so they have no previous value: an edge function accepts a
// plain variable but not "a+1" as its first argument.
int push_value(EvalStack *s, double v)
{
    EvalEntry e{};
    e.type = OP_CONSTANT;
    e.value = v;
    return push(s, e) ? 0 : -1;
}

template <typename F>
int unary(EvalStack *s, F f)
{
    double a;
    if (!pop_value(s, &a))
        return -1;
    return push_value(s, f(a));
}

// The right operand was pushed last and is popped first; swapping the two pops would turn a-b into
// b-a.
template <typename F>
int binary_op(EvalStack *s, F f)
{
    double a, b;
    if (!pop_value(s, &b) || !pop_value(s, &a))
        return -1;
    return push_value(s, f(a, b));
}

// Truncates toward zero (3.9 gives 3, -3.9 gives -3) and clamps what does not fit, since casting
// such a double is undefined in C++. NaN gives INT32_MIN.
int32_t to_i32(double x)
{
    if (std::isnan(x) || x <= -2147483648.0)
        return INT32_MIN;
    if (x >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(x);
}

double truth(bool b) { return b ? 1.0 : 0.0; }
// NaN counts as true, because only a comparison with zero can make a value false; eval_logical_not
// agrees and gives 0 for it.
bool is_true(double v) { return !(v == 0.0); }

// Without a model clock the time is 0.0, and then no earlier reading can exist for
// getVariableValues.
double current_model_time() { return zkqsx_current_time ? *zkqsx_current_time : 0.0; }

// c and p of a variable entry: 0; -1 not a variable; -2 no previous value.
int getVariableValues(const EvalEntry &e, double *current, double *previous)
{
    if (e.type != OP_VARIABLE)
        return -1;
    *current = e.value;
    // The earlier reading must come from a smaller model time. A slot never read (-1) and one
    // already read in this same step both count as having no previous value.
    if (!(e.prev_time >= 0.0 && e.prev_time < current_model_time()))
        return -2;
    *previous = e.prev_value;
    return 0;
}

// Takes the threshold from the top and the variable below it. Without a previous value the answer
// is 0 and not an error, so the first sample never triggers; an argument that is not a variable
// fails with -1.
template <typename F>
int edge(EvalStack *s, F f)
{
    double t;
    EvalEntry v;
    if (!pop_value(s, &t) || !pop(s, &v))
        return -1;
    double c, p;
    const int r = getVariableValues(v, &c, &p);
    if (r == -1)
        return -1;
    return push_value(s, r == -2 ? 0.0 : truth(f(c, p, t)));
}

// Mode 0 looks at the size of the change, mode 1 at a rise and mode 2 at a fall. Going from 2.0 to
// 1.4 with threshold 0.5 gives d = -0.6, which meets modes 0 and 2 but not 1. A threshold of 0 is
// met in each mode even without a change.
int eval_changed_generic_conditions(int mode, double d, double t)
{
    switch (mode) {
    case 0: return !(std::fabs(d) < t);
    case 1: return !(d < 0) && !(d < t);
    default: return !(d > 0) && !(-d < t);
    }
}

int eval_changed_generic(EvalStack *s, int mode)
{
    return edge(s, [mode](double c, double p, double t) { return eval_changed_generic_conditions(mode, c - p, t) != 0; });
}

int eval_none(EvalStack *) { return 0; }
int eval_unary_plus(EvalStack *s) { return unary(s, [](double a) { return a; }); }
int eval_unary_minus(EvalStack *s) { return unary(s, [](double a) { return -a; }); }
int eval_add(EvalStack *s) { return binary_op(s, [](double a, double b) { return a + b; }); }
int eval_sub(EvalStack *s) { return binary_op(s, [](double a, double b) { return a - b; }); }
int eval_pow(EvalStack *s) { return binary_op(s, [](double a, double b) { return std::pow(a, b); }); }
int eval_mul(EvalStack *s) { return binary_op(s, [](double a, double b) { return a * b; }); }
// Division by zero is no error here: it yields an infinity or NaN under IEEE arithmetic.
int eval_div(EvalStack *s) { return binary_op(s, [](double a, double b) { return a / b; }); }
int eval_logical_and(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(is_true(a) && is_true(b)); }); }
int eval_logical_or(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(is_true(a) || is_true(b)); }); }
int eval_logical_xor(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(is_true(a) != is_true(b)); }); }
int eval_logical_not(EvalStack *s) { return unary(s, [](double a) { return truth(a == 0.0); }); }
int eval_sin(EvalStack *s) { return unary(s, [](double a) { return std::sin(a); }); }
int eval_cos(EvalStack *s) { return unary(s, [](double a) { return std::cos(a); }); }
int eval_tan(EvalStack *s) { return unary(s, [](double a) { return std::tan(a); }); }
int eval_acos(EvalStack *s) { return unary(s, [](double a) { return std::acos(a); }); }
int eval_atan(EvalStack *s) { return unary(s, [](double a) { return std::atan(a); }); }
int eval_asin(EvalStack *s) { return unary(s, [](double a) { return std::asin(a); }); }
int eval_cosh(EvalStack *s) { return unary(s, [](double a) { return std::cosh(a); }); }
int eval_tanh(EvalStack *s) { return unary(s, [](double a) { return std::tanh(a); }); }
int eval_sinh(EvalStack *s) { return unary(s, [](double a) { return std::sinh(a); }); }
int eval_log(EvalStack *s) { return unary(s, [](double a) { return std::log(a); }); }
int eval_log10(EvalStack *s) { return unary(s, [](double a) { return std::log10(a); }); }
int eval_exp(EvalStack *s) { return unary(s, [](double a) { return std::exp(a); }); }
int eval_sqrt(EvalStack *s) { return unary(s, [](double a) { return std::sqrt(a); }); }
int eval_abs(EvalStack *s) { return unary(s, [](double a) { return std::fabs(a); }); }
int eval_sgn(EvalStack *s) { return unary(s, [](double a) { return a < 0 ? -1.0 : a == 0 ? 0.0 : 1.0; }); }
int eval_ceil(EvalStack *s) { return unary(s, [](double a) { return std::ceil(a); }); }
int eval_floor(EvalStack *s) { return unary(s, [](double a) { return std::floor(a); }); }
// When either operand is NaN the comparison is false and the first one is returned; eval_max does
// the same.
int eval_min(EvalStack *s) { return binary_op(s, [](double a, double b) { return b < a ? b : a; }); }
int eval_max(EvalStack *s) { return binary_op(s, [](double a, double b) { return b > a ? b : a; }); }
int eval_logical_less(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(a < b); }); }
// Written as a negated ">", so it is true when an operand is NaN, while "<" is false then. The
// ">=" handler behaves likewise.
int eval_logical_less_equal(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(!(a > b)); }); }
int eval_logical_greater(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(a > b); }); }
int eval_logical_greater_equal(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(!(a < b)); }); }
int eval_logical_equal(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(a == b); }); }
int eval_logical_not_equal(EvalStack *s) { return binary_op(s, [](double a, double b) { return truth(!(a == b)); }); }
// The result takes the sign of the dividend: -7 % 3 is -1, where Python's own operator gives 2.
int eval_op_modulo(EvalStack *s) { return binary_op(s, [](double a, double b) { return std::fmod(a, b); }); }
int eval_bitwise_or(EvalStack *s) { return binary_op(s, [](double a, double b) { return double(to_i32(a) | to_i32(b)); }); }
int eval_bitwise_xor(EvalStack *s) { return binary_op(s, [](double a, double b) { return double(to_i32(a) ^ to_i32(b)); }); }
int eval_bitwise_and(EvalStack *s) { return binary_op(s, [](double a, double b) { return double(to_i32(a) & to_i32(b)); }); }
// The count is taken modulo 64, and 32 to 63 shift everything out. The shift runs on the unsigned
// value so that bits may enter the sign: 1 << 31 gives -2147483648.
int eval_bitwise_shift_left(EvalStack *s)
{
    return binary_op(s, [](double a, double b) {
        const unsigned n = static_cast<unsigned>(to_i32(b)) & 63u;
        return n >= 32 ? 0.0 : double(static_cast<int32_t>(static_cast<uint32_t>(to_i32(a)) << n));
    });
}
int eval_bitwise_shift_right(EvalStack *s)
{
    return binary_op(s, [](double a, double b) {
        const unsigned n = static_cast<unsigned>(to_i32(b)) & 63u;
        const int32_t v = to_i32(a);
        // The sign is carried on for large counts too: -8 >> 1 is -4 and -8 >> 40 is -1.
        return n >= 32 ? (v < 0 ? -1.0 : 0.0) : double(v >> n);
    });
}
int eval_bitwise_not(EvalStack *s) { return unary(s, [](double a) { return double(~to_i32(a)); }); }
// Reaching the threshold is enough here: 4 to 5 with threshold 5 triggers. The strict form must
// pass it within one sample, so 4 to 6 triggers it, but 4 to 5 followed by 5 to 6 does not.
int eval_posedge(EvalStack *s) { return edge(s, [](double c, double p, double t) { return p < t && !(c < t); }); }
int eval_strictposedge(EvalStack *s) { return edge(s, [](double c, double p, double t) { return p < t && c > t; }); }
int eval_negedge(EvalStack *s) { return edge(s, [](double c, double p, double t) { return p > t && !(c > t); }); }
int eval_strictnegedge(EvalStack *s) { return edge(s, [](double c, double p, double t) { return p > t && c < t; }); }
int eval_changed(EvalStack *s) { return eval_changed_generic(s, 0); }
int eval_changedpos(EvalStack *s) { return eval_changed_generic(s, 1); }
int eval_changedneg(EvalStack *s) { return eval_changed_generic(s, 2); }

}  // namespace

// The position is the opcode. "**" (5) and "pow" (12) share one handler. Opcodes from OP_CONSTANT
// upward have no entry, because eval deals with them itself.
const eval_fn eval_table[EVAL_FUNCTIONS] = {
    eval_none, eval_unary_plus, eval_unary_minus, eval_add, eval_sub, eval_pow, eval_mul, eval_div,
    eval_logical_and, eval_logical_or, eval_logical_xor, eval_logical_not, eval_pow, eval_sin, eval_cos, eval_tan,
    eval_acos, eval_atan, eval_asin, eval_cosh, eval_tanh, eval_sinh, eval_log, eval_log10, eval_exp, eval_sqrt,
    eval_abs, eval_sgn, eval_ceil, eval_floor, eval_min, eval_max, eval_logical_less, eval_logical_less_equal,
    eval_logical_greater, eval_logical_greater_equal, eval_logical_equal, eval_logical_not_equal, eval_op_modulo,
    eval_bitwise_or, eval_bitwise_xor, eval_bitwise_and, eval_bitwise_shift_left, eval_bitwise_shift_right,
    eval_bitwise_not, eval_posedge, eval_strictposedge, eval_negedge, eval_strictnegedge, eval_changed,
    eval_changedpos, eval_changedneg};

// Evaluates one sample and leaves the type of the last entry handled in *opcode, so that the
// caller can name the failing operation.
int eval(zkqsx_watcher_iterator_object *it, EvalStack *stack, const RpnStack *rpn, double *result, int32_t *opcode)
{
    if (rpn->count == 0)
        return -2;
    stack->count = 0;
    // Stages already met are skipped. In a 1 > &> b 2 > the index becomes 4 once a>1 holds, and a
    // is not read again until the iterator is reset.
    for (int32_t i = it->start_index; i < rpn->count; ++i) {
        const RpnEntry &r = rpn->e[i];
        *opcode = r.type;
        if (r.type == OP_CONSTANT) {
            // No check is needed: the list has at most as many entries as the stack has places,
            // and each entry adds at most one value.
            push_value(stack, r.value);
        } else if (r.type == OP_SEQUENCE) {
            EvalEntry top;
            if (!pop(stack, &top))
                return -2;
            *result = top.value;
            // Exactly 1.0, the true value of comparisons and logical operators, opens the next
            // stage, which is evaluated in this same sample. Any other value is the result of the
            // sample.
            if (top.value == 1.0) {
                it->start_index = i + 1;
                continue;
            }
            return 0;
        } else if (r.type == OP_VARIABLE) {
            EvalEntry e{};
            e.type = OP_VARIABLE;
            // The old reading is copied to the stack before the slot is overwritten below, since
            // the edge functions need both values.
            e.prev_value = r.var->prev_value;
            e.prev_time = r.var->prev_time;
            e.variable = r.var->variable;
            PyObject *v = zkqsx_variable_getValue_custom(r.var->variable);
            if (!v) {
                push(stack, e);
                return -2;
            }
            e.value = PyFloat_AsDouble(v);
            Py_DECREF(v);
            r.var->prev_value = e.value;
            r.var->prev_time = current_model_time();
            push(stack, e);
        } else if (r.type >= 0 && r.type < EVAL_FUNCTIONS) {
            if (eval_table[r.type](stack) != 0)
                return -1;
        } else {
            return -1;
        }
    }
    EvalEntry top;
    if (!pop(stack, &top))
        return -2;
    *result = top.value;
    return 0;
}

// Any level other than zero is passed on as 1.
void zkqsx_watcherlib_msg_printf(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    zkqsx_variable_vmsg_printf(level != 0, 0, format, ap);
    va_end(ap);
}

void Print_RpnStack(const RpnStack *rpn)
{
    zkqsx_watcherlib_msg_printf(0, "No. of RPN stack entries: %d", rpn->count);
    for (int32_t i = 0; i < rpn->count; ++i) {
        const RpnEntry &e = rpn->e[i];
        if (e.type == OP_CONSTANT) {
            zkqsx_watcherlib_msg_printf(0, "%s %f", opCode_Names[OP_CONSTANT], e.value);
        } else if (e.type == OP_VARIABLE) {
            // The name of both accepted variable types is read through the layout of
            // zkqsx_variable_object.
            PyObject *name = e.var && e.var->variable
                                 ? reinterpret_cast<zkqsx_variable_object *>(e.var->variable)->name
                                 : nullptr;
            zkqsx_watcherlib_msg_printf(0, "%s %s", opCode_Names[OP_VARIABLE],
                                        name && PyString_Check(name) ? PyString_AsString(name) : "");
        } else if (e.type >= 0 && e.type < OP_NAMES) {
            zkqsx_watcherlib_msg_printf(0, "%s", opCode_Names[e.type]);
        } else {
            zkqsx_watcherlib_msg_printf(0, "Unknown entry: %d", e.type);
        }
    }
    zkqsx_watcherlib_msg_printf(0, "Dump of RPN stack finished.");
}

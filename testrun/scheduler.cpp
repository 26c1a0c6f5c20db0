// The generator-tree scheduler and the `scheduler` module.
#include "testrun/scheduler.h"

#include <frameobject.h>

#include <cstring>
#include <string>

#include "host/module_ids.h"
#include "host/msg.h"
#include "testrun/overrun.h"
#include "testrun/pyport.h"

// Runs a test sequence as a tree of nodes, each holding an iterator, and advances it one step per
// traversal. A generator that yields an iterator gets it as a child node and is not resumed until
// its children are gone; any other yielded value ends its step. Parallel and ParallelRace objects
// are SchedulerNodes too: one sits as the iterator of a holding node and, on its first step, hangs
// its arguments below that holder as branches. Parents own their children through first_child and
// next, while RootNode is an uncounted pointer to the root created last.
SchedulerNode *RootNode = nullptr;

namespace {

PyObject *scheduler_error = nullptr;

const char NOT_A_GENERATOR[] = "The given argument is not a generator object (argument number %d is of type '%s')";

// Compares exact types, which is enough because fill_type does not set Py_TPFLAGS_BASETYPE, so
// Python code can't subclass them. Tree nodes are made with the Parallel type as well, so this is
// also true for them.
bool is_parallel(PyObject *o)
{
    return o && (Py_TYPE(o) == &scheduler_Parallel_Type || Py_TYPE(o) == &scheduler_ParallelRace_Type);
}

// A holding node owns its Parallel object as iterator, and that object owns the node through
// `owner`. Unless one side lets go, neither count reaches zero and both leak.
void break_treenode_refcycle(SchedulerNode *node)
{
    if (node && is_parallel(node->iterator)) {
        auto *p = reinterpret_cast<SchedulerNode *>(node->iterator);
        Py_CLEAR(p->owner);
    }
}

// Gives up the parent's reference. The cycle is broken first, while that reference still keeps the
// child alive.
void release_child(SchedulerNode *child)
{
    child->next = nullptr;
    break_treenode_refcycle(child);
    Py_DECREF(child);
}

// Takes every node below `node` out of the tree as one list linked through
// `next`, each with the reference its parent held, a node's descendants
// before it. A loop, not a recursion: a sequence builds its tree as deep as
// it likes (a state machine whose states yield the next state's generator),
// and the release runs on a coroutine stack of 64 KiB.
SchedulerNode *detach_descendants(SchedulerNode *node)
{
    SchedulerNode *detached = nullptr;
    SchedulerNode *todo = node->first_child;
    node->first_child = nullptr;
    while (SchedulerNode *n = todo) {
        todo = n->next;
        // Puts the children in front of the remaining work. With A (children A1, A2) and B below
        // `node`, the nodes are taken as A, A1, A2, B; each is pushed on the front of the result,
        // which ends as B, A2, A1, A, so A's children come before A.
        if (SchedulerNode *c = n->first_child) {
            SchedulerNode *last = c;
            while (last->next)
                last = last->next;
            last->next = todo;
            todo = c;
            n->first_child = nullptr;
        }
        n->next = detached;
        detached = n;
    }
    return detached;
}

// Releases the nodes below `node`, the deepest first; with `iterators`, each
// node's iterator and arguments go even where something else holds the node.
void release_descendants(SchedulerNode *node, bool iterators)
{
    // The whole subtree is unlinked before anything is released: dropping a suspended generator
    // can run its `finally` blocks, and that code must not meet a half-released tree.
    SchedulerNode *list = detach_descendants(node);
    while (SchedulerNode *n = list) {
        // Read before the release, which clears `next` and may free the node.
        list = n->next;
        if (iterators) {
            Py_CLEAR(n->iterator);
            Py_CLEAR(n->arguments);
        }
        release_child(n);
    }
}

void release_children(SchedulerNode *node) { release_descendants(node, false); }

// PyObject_New leaves the fields after the object header unset, so each one is given a value here;
// node_dealloc relies on that. `frame` may be null and gets a reference of its own.
SchedulerNode *new_node(PyObject *frame, PyTypeObject *type = &scheduler_Parallel_Type)
{
    SchedulerNode *n = PyObject_New(SchedulerNode, type);
    if (!n)
        return nullptr;
    n->arguments = nullptr;
    n->iterator = nullptr;
    n->first_child = nullptr;
    n->type = SCHED_NODE_ITERATOR;
    n->depth = 0;
    n->started = 0;
    Py_XINCREF(frame);
    n->frame = frame;
    n->owner = nullptr;
    n->next = nullptr;
    return n;
}

// Takes over the reference to `iterator`; -1 with MemoryError.
int scheduler_add_new_treenode(SchedulerNode *parent, PyObject *iterator)
{
    // The frame an error below the child is blamed on: that of the generator
    // that yielded it, as it is now (a Parallel object's branches: its holder's).
    PyObject *frame = parent->frame;
    // gi_frame is a borrowed pointer; new_node takes the reference that keeps the frame alive for
    // a later traceback.
    if (parent->iterator && PyGen_Check(parent->iterator))
        frame = reinterpret_cast<PyObject *>(reinterpret_cast<PyGenObject *>(parent->iterator)->gi_frame);
    SchedulerNode *n = new_node(frame);
    if (!n) {
        Py_DECREF(iterator);
        PyErr_SetString(PyExc_MemoryError, "zkqsxscheduler: no memory to allocate SchedulerNode");
        return -1;
    }
    n->iterator = iterator;
    n->depth = parent->depth + 1;
    // Children are added at the front, so a caller that adds several has to do it last to first to
    // have them run in order.
    n->next = parent->first_child;
    parent->first_child = n;
    if (is_parallel(iterator)) {
        auto *p = reinterpret_cast<SchedulerNode *>(iterator);
        // The object needs its holder to know where its branches go. This reference closes the
        // cycle that break_treenode_refcycle opens again.
        Py_INCREF(n);
        Py_XSETREF(p->owner, n);
    }
    return 0;
}

// Serves tree nodes and Parallel objects alike. RootNode holds no reference, so it has to be
// cleared here or it would dangle.
void node_dealloc(PyObject *self)
{
    auto *n = reinterpret_cast<SchedulerNode *>(self);
    if (RootNode == n)
        RootNode = nullptr;
    release_children(n);
    Py_CLEAR(n->iterator);
    Py_CLEAR(n->arguments);
    Py_CLEAR(n->owner);
    Py_CLEAR(n->frame);
    PyObject_Del(self);
}

PyObject *parallel_next(PyObject *self);

// Parallel(...) and ParallelRace(...): the arguments, tested last to first.
PyObject *make_parallel(PyTypeObject *type, PyObject *args, const char *who, int32_t node_type)
{
    for (Py_ssize_t i = PyTuple_GET_SIZE(args); i-- > 0;) {
        PyObject *a = PyTuple_GET_ITEM(args, i);
        if (!PyIter_Check(a)) {
            std::string text = std::string(who) + "(): " + NOT_A_GENERATOR;
            PyErr_Format(PyExc_TypeError, text.c_str(), static_cast<int>(i + 1), Py_TYPE(a)->tp_name);
            return nullptr;
        }
    }
    // No frame: nothing reads it in an object made from Python, and a frame
    // that holds the object in a local would make a cycle with it.
    SchedulerNode *n = new_node(nullptr, type);
    if (!n)
        return nullptr;
    Py_INCREF(args);
    n->arguments = args;
    n->type = node_type;
    // Not in a tree yet; parallel_next sets the holder's depth.
    n->depth = -1;
    return reinterpret_cast<PyObject *>(n);
}

PyObject *scheduler_Parallel_init(PyTypeObject *type, PyObject *args, PyObject *)
{
    return make_parallel(type, args, "Parallel", SCHED_NODE_ALL);
}

PyObject *scheduler_ParallelRace_init(PyTypeObject *type, PyObject *args, PyObject *)
{
    return make_parallel(type, args, "ParallelRace", SCHED_NODE_RACE);
}

// The first call hangs the branches below the holder and steps them in the same sample, then
// returns None, which the outer traversal takes as a plain yield. A second call comes when no
// branch is left, and ends the holder. Even if all branches finish in their first step, the holder
// therefore lasts until the next sample.
PyObject *parallel_next(PyObject *self)
{
    auto *p = reinterpret_cast<SchedulerNode *>(self);
    if (p->started)
        return nullptr;  // exhausted: the holding node ends
    SchedulerNode *owner = p->owner;
    if (!owner) {
        // Only the scheduler can run the branches of a Parallel object.
        PyErr_Format(PyExc_TypeError, "%s object must be yielded to the scheduler, not iterated",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    Py_INCREF(owner);  // the walk below may drop the last other reference
    PyObject *args = p->arguments;
    // Last to first, because each new child goes to the front: Parallel(a, b, c) adds c, b, a and
    // the branches run as a, b, c.
    for (Py_ssize_t i = args ? PyTuple_GET_SIZE(args) : 0; i-- > 0;) {
        PyObject *a = PyTuple_GET_ITEM(args, i);
        // The tuple keeps its own reference; this one is handed to the new node, which also
        // disposes of it on failure.
        Py_INCREF(a);
        if (scheduler_add_new_treenode(owner, a) != 0) {
            Py_DECREF(owner);
            return nullptr;
        }
    }
    // Traversal looks at the holder's type, not at this object's, to tell whether the first
    // finished branch ends the rest.
    owner->type = p->type;
    Py_CLEAR(p->arguments);
    // Must be set before the traversal below: once the branches are done, that traversal calls
    // this function again for the same holder, and only the flag makes it end there instead of
    // nesting further.
    p->started = 1;
    p->depth = owner->depth;
    int r = traverse_generator_tree_recursive(owner);
    Py_DECREF(owner);
    if (r == SCHED_FAILED)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *iter_self(PyObject *self)
{
    Py_INCREF(self);
    return self;
}

void fill_type(PyTypeObject &t, const char *name, newfunc create)
{
    // The static types start out zeroed, so a nonzero count means the type is already filled and
    // in use; a repeated initscheduler must not reset it.
    if (Py_REFCNT(&t) != 0)
        return;
    Py_REFCNT(&t) = 1;
    t.tp_name = name;
    t.tp_basicsize = sizeof(SchedulerNode);
    t.tp_dealloc = node_dealloc;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "";
    t.tp_iter = iter_self;
    t.tp_iternext = parallel_next;
    t.tp_new = create;
}

// ---- printing ----

void print_tree_recursive(SchedulerNode *node, int depth, SchedulerNode *current)
{
    // Siblings are handled by the loop and children by recursion, so the nesting is bounded by
    // SCHED_MAX_PRINT_DEPTH. A null node prints nothing.
    for (; node; node = node->next) {
        if (depth >= SCHED_MAX_PRINT_DEPTH) {
            msg_warning_printf(MSG_SM_GENERIC, 0, "Max level (%d) in print_tree_recursive exceeded.",
                               static_cast<int>(SCHED_MAX_PRINT_DEPTH));
            return;
        }
        std::string prefix;
        for (int i = 0; i < depth; ++i)
            prefix += "+-------";
        const char *name = node->iterator ? Py_TYPE(node->iterator)->tp_name : "<released>";
        msg_warning_printf(MSG_SM_GENERIC, 0,
                           node == current ? "%s (0x%p) Type %i, Name %s <-- Currently executed"
                                           : "%s (0x%p) Type %i, Name %s",
                           prefix.c_str(), static_cast<void *>(node), static_cast<int>(node->type), name);
        print_tree_recursive(node->first_child, depth + 1, current);
        if (depth == 0)
            return;  // a root has no siblings
    }
}

// Returns a borrowed pointer, valid while `args` lives, or null with a TypeError set. The text
// after the colon in `format` is the function name Python puts in its own argument errors.
SchedulerNode *node_argument(PyObject *args, const char *format)
{
    PyObject *o;
    if (!PyArg_ParseTuple(args, format, &o))
        return nullptr;
    if (!scheduler_node_check(o)) {
        PyErr_Format(PyExc_TypeError, "a scheduler node is required, not '%s'", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<SchedulerNode *>(o);
}

PyObject *py_create_sequence(PyObject *, PyObject *args)
{
    PyObject *gen;
    if (!PyArg_ParseTuple(args, "O:create_sequence", &gen))
        return nullptr;
    return reinterpret_cast<PyObject *>(zkqsxscheduler_create_sequence(gen));
}

// A failure is printed here and reported only as the returned number; the calling Python code sees
// no exception.
PyObject *py_traverse(PyObject *, PyObject *args)
{
    SchedulerNode *n = node_argument(args, "O:ntraverse_generator_tree");
    if (!n)
        return nullptr;
    int r = traverse_generator_tree_recursive(n);
    if (r == SCHED_FAILED)
        PyErr_Print();
    return PyInt_FromLong(r);
}

PyObject *py_delete(PyObject *, PyObject *args)
{
    SchedulerNode *n = node_argument(args, "O:delete_generator_tree");
    if (!n)
        return nullptr;
    delete_generator_tree_recursive(n, 0);
    Py_RETURN_NONE;
}

// Steps the tree to its end within this one call, without waiting for a base rate step in between.
// An error in the sequence is printed, and the result is None either way.
PyObject *py_run(PyObject *, PyObject *args)
{
    PyObject *gen;
    if (!PyArg_ParseTuple(args, "O:run", &gen))
        return nullptr;
    SchedulerNode *root = zkqsxscheduler_create_sequence(gen);
    if (!root)
        return nullptr;
    int r;
    while ((r = traverse_generator_tree_recursive(root)) == SCHED_YIELDED) {
    }
    if (r == SCHED_FAILED)
        PyErr_Print();
    // Frees the root if nothing else holds it, and node_dealloc then clears RootNode; an earlier
    // root is not put back.
    Py_DECREF(root);
    Py_RETURN_NONE;
}

PyObject *py_print_tree(PyObject *, PyObject *)
{
    print_tree_recursive(RootNode, 0, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef scheduler_methods[] = {
    {"_create_sequence", py_create_sequence, METH_VARARGS, nullptr},
    {"_traverse_generator_tree", py_traverse, METH_VARARGS, nullptr},
    {"_delete_generator_tree", py_delete, METH_VARARGS, nullptr},
    {"_run", py_run, METH_VARARGS, nullptr},
    {"_print_tree", py_print_tree, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char scheduler_doc[] =
    " Scheduler Module \nThis module provides functions for execution concurrent operations within a test "
    "sequence. \nEvery concurrent operation consists of a generator object (an instance of a function containing "
    "a 'yield' statement). \nThe scheduler will 'advance' each active generator object exactly once for each base "
    "rate step. \nGenerator objects can be hierachically composed together with different wait or abort "
    "conditions. \n ";

}  // namespace

PyTypeObject scheduler_Parallel_Type{};
PyTypeObject scheduler_ParallelRace_Type{};

bool scheduler_node_check(PyObject *o) { return is_parallel(o); }

// Returns a new reference that the caller must drop. Unlike Parallel's arguments, which may be any
// iterators, the root has to be a real generator, because its frame is read below.
SchedulerNode *zkqsxscheduler_create_sequence(PyObject *generator)
{
    if (!generator || !PyGen_Check(generator) || !PyIter_Check(generator)) {
        msg_warning_printf(MSG_SM_TESTRUN, -8208, "scheduler._create_sequence(): %s", NOT_A_GENERATOR);
        std::string text = std::string("scheduler._create_sequence(): ") + NOT_A_GENERATOR;
        PyErr_Format(PyExc_TypeError, text.c_str(), 0, "");
        return nullptr;
    }
    PyObject *frame = reinterpret_cast<PyObject *>(reinterpret_cast<PyGenObject *>(generator)->gi_frame);
    SchedulerNode *root = new_node(frame);
    if (!root)
        return nullptr;
    Py_INCREF(generator);
    root->iterator = generator;
    root->type = SCHED_NODE_ALL;
    RootNode = root;
    return root;
}

// Steps the children first and resumes the node's own iterator only when none is left, within the
// same call. If A yields B and B yields None once, the first pass adds B, steps it and returns
// SCHED_YIELDED; in the second pass B ends, is released, and A runs on at once. SCHED_FAILED
// leaves the Python error set for the caller.
int traverse_generator_tree_recursive(SchedulerNode *node)
{
    // A level of the tree per nesting: a tree deeper than the stack has room
    // for ends its sequence, not the image.
    if (zkqsx_stack_low()) {
        PyErr_SetString(PyExc_RuntimeError, "maximum recursion depth exceeded in the generator tree");
        return SCHED_FAILED;
    }
    for (;;) {
        bool race_decided = false;
        // Points at the link that leads to the current child, so a finished child can be taken out
        // without tracking its predecessor.
        SchedulerNode **link = &node->first_child;
        while (SchedulerNode *child = *link) {
            int r = traverse_generator_tree_recursive(child);
            if (r == SCHED_EXHAUSTED) {
                if (node->type == SCHED_NODE_RACE) {
                    // The race is decided, but the siblings after this child still get their step
                    // in this sample; all of them are released together after the loop. The
                    // finished child stays linked until then.
                    race_decided = true;
                    link = &child->next;
                } else {
                    *link = child->next;
                    release_child(child);
                }
            } else if (r == SCHED_FAILED) {
                // Each level adds the frame of the generator that yielded the child while the
                // failure travels up, so the traceback shows the chain of yields.
                if (child->frame && PyFrame_Check(child->frame))
                    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(child->frame));
                else
                    msg_warning_printf(MSG_SM_TESTRUN, 0, " error: treenode->frame is not a FrameObject ");
                return SCHED_FAILED;
            } else {
                link = &child->next;
            }
        }
        if (race_decided)
            release_children(node);
        if (node->first_child)
            return SCHED_YIELDED;
        if (!node->iterator)
            return SCHED_EXHAUSTED;  // released by _delete_generator_tree
        // For a holder this is parallel_next, which traverses the same node again from inside this
        // call. A null result without an exception is a normal end, just like StopIteration.
        PyObject *item = Py_TYPE(node->iterator)->tp_iternext(node->iterator);
        if (!item) {
            if (!PyErr_Occurred())
                return SCHED_EXHAUSTED;
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                return SCHED_EXHAUSTED;
            }
            if (PyExc_TestOverrunError && PyErr_ExceptionMatches(PyExc_TestOverrunError))
                msg_warning_printf(MSG_SM_TESTRUN, 0,
                                   "zkqsx_scheduler: An PyExc_TestOverrunError occured in Parallel()/ParallelRace() ");
            return SCHED_FAILED;
        }
        // A plain value such as None only marks the end of this step; the value itself is dropped.
        if (!PyIter_Check(item)) {
            Py_DECREF(item);
            return SCHED_YIELDED;
        }
        if (!PyGen_Check(node->iterator))
            msg_warning_printf(MSG_SM_GENERIC, 0,
                               "(traverse_generator_tree_recursive) start_node->gen_obj is no PyGenObject");
        // The reference to `item` passes to the new node, or is dropped there on failure, so it is
        // not released here.
        if (scheduler_add_new_treenode(node, item) != 0)
            return SCHED_FAILED;
        // The new child makes its first step in this same sample.
    }
}

// Empties the tree but leaves `node` itself to whoever holds it. Without an iterator a later
// traversal reports it as exhausted and the tree print shows "<released>". The second argument is
// ignored.
void delete_generator_tree_recursive(SchedulerNode *node, int)
{
    if (!node)
        return;
    release_descendants(node, true);
    Py_CLEAR(node->iterator);
    Py_CLEAR(node->arguments);
}

void initscheduler()
{
    fill_type(scheduler_Parallel_Type, "scheduler.Parallel", scheduler_Parallel_init);
    fill_type(scheduler_ParallelRace_Type, "scheduler.ParallelRace", scheduler_ParallelRace_init);
    PyObject *m = Py_InitModule4("scheduler", scheduler_methods, scheduler_doc, nullptr, PYTHON_API_VERSION);
    // The types must be filled and readied before they are added to the module. Any error still
    // pending after this is printed and ends the process.
    if (m && PyType_Ready(&scheduler_Parallel_Type) == 0 && PyType_Ready(&scheduler_ParallelRace_Type) == 0) {
        zkqsx_module_add_type(m, "Parallel", &scheduler_Parallel_Type);
        zkqsx_module_add_type(m, "ParallelRace", &scheduler_ParallelRace_Type);
        zkqsx_module_add_error(m, "scheduler.Error", "Error", &scheduler_error);
    }
    if (PyErr_Occurred()) {
        PyErr_Print();
        Py_FatalError("can't initialize module scheduler");
    }
}

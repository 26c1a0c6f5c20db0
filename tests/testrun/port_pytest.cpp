
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "frame/heap.h"
#include "frame/timebase.h"
#include "platform/cpu.h"
#include "platform/exit.h"
#include "platform/memory.h"
#include "python_fixture.h"
#include "testrun/coro.h"

namespace {

TEST(PortTest, PlatformAndFixedModulePath)
{
    EXPECT_EQ(py_eval("__import__('sys').platform"), "zk7310");
    EXPECT_EQ(py_eval("__import__('sys').path"), "['python27.zip', 'rtsequence.zip']");
    EXPECT_EQ(py_eval("(__import__('sys').prefix, __import__('sys').exec_prefix, __import__('sys').executable)"),
              "('', '', '')");
}

TEST(PortTest, BuiltinModulesAreTheBoardsAndTheExtensions)
{
    EXPECT_EQ(py_run("import sys\n"
                     "names = sys.builtin_module_names\n"
                     "for m in ('posix', 'signal', 'thread', 'pwd'):\n"
                     "    assert m not in names, m\n"
                     "for m in ('zelkoros', 'time', 'math', '_struct', 'cPickle', 'itertools', 'operator'):\n"
                     "    assert m in names, m\n"),
              "");
    EXPECT_EQ(py_eval("__import__('math').sqrt(2.25)"), "1.5");
    EXPECT_EQ(py_eval("__import__('binascii').hexlify(__import__('_struct').pack('>Hd', 0x1234, 1.5))"), "12343ff8000000000000");
    EXPECT_EQ(py_eval("list(__import__('itertools').islice(__import__('itertools').count(3), 3))"), "[3, 4, 5]");
    EXPECT_EQ(py_eval("__import__('binascii').hexlify('AZ')"), "415a");
    EXPECT_EQ(py_eval("__import__('_collections').deque([1, 2], 1)"), "deque([2], maxlen=1)");
}

TEST(PortTest, TimeModuleHasTheReducedMethodsInOrder)
{
    std::string names;
    for (PyMethodDef *m = zkqsx_time_methods; m->ml_name; ++m) {
        names += m->ml_name;
        names += ' ';
        EXPECT_EQ(m->ml_doc, nullptr) << m->ml_name;
    }
    EXPECT_EQ(names, "time clock sleep gmtime localtime asctime ctime strftime strptime ");
    EXPECT_EQ(py_eval("sorted(n for n in dir(__import__('time')) if not n.startswith('__'))"),
              "['accept2dyear', 'asctime', 'clock', 'ctime', 'gmtime', 'localtime', 'sleep', 'strftime', "
              "'strptime', 'struct_time', 'time']");
    EXPECT_EQ(py_eval("__import__('time').accept2dyear"), "1");
    EXPECT_EQ(py_eval("__import__('time').struct_time((1, 2, 3, 4, 5, 6, 7, 8, 9)).tm_mon"), "2");
}

TEST(PortTest, RefusedTimeMethodsIgnoreArgumentsAndSaySo)
{
    const char *calls[][2] = {{"time.sleep(0)", "sleep"},         {"time.gmtime()", "gmtime"},
                              {"time.localtime(1, 2)", "localtime"}, {"time.asctime()", "asctime"},
                              {"time.ctime(0)", "ctime"},          {"time.strftime('%Y')", "strftime"},
                              {"time.strptime('x', 'y')", "strptime"}};
    py_run("import time");
    for (auto &c : calls)
        EXPECT_EQ(py_eval(c[0]),
                  std::string("<error: NotImplementedError: Method '") + c[1] + "' not supported on this platform.>");
}

TEST(PortTest, TimeAndClockReadTheTimeBase)
{
    board::time_advance(board::time_rate() * 3);  // three seconds on
    double tb = zkqsx_time_read();
    EXPECT_EQ(tb, zk7310_timebase_fltread());
    EXPECT_GE(tb, 3.0);
    PyObject *v = PyFloat_FromDouble(tb);
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "tb", v);
    Py_DECREF(v);
    ASSERT_EQ(py_run("import time\nt, c = time.time(), time.clock()"), "");
    EXPECT_EQ(py_eval("(t == c, t == tb)"), "(True, True)");  // virtual time stands still in between
}

TEST(PortTest, TimeOfExactlyZeroIsAnIOError)
{
    uint64_t before = board::tb_read();
    board::tb_write_upper(0);
    board::tb_write_lower(0);
    EXPECT_EQ(py_eval("__import__('time').time()").rfind("<error: IOError", 0), 0u);
    EXPECT_EQ(py_eval("__import__('time').clock()"), "0.0");
    board::tb_write_upper(static_cast<uint32_t>(before >> 32));
    board::tb_write_lower(static_cast<uint32_t>(before));
}

TEST(PortTest, ZelkorosHasOnlyItsError)
{
    EXPECT_EQ(py_eval("[n for n in dir(__import__('zelkoros')) if not n.startswith('_')]"), "['error']");
    EXPECT_EQ(py_eval("__import__('zelkoros').error is OSError"), "True");
}

TEST(PortTest, ExecfileIsRefused)
{
    EXPECT_EQ(py_eval("execfile('x.py')"),
              "<error: IOError: Function 'execfile' not supported on realtime hardware.>");
}

// No file system: every open fails with IOError, none reads or writes a host file.
TEST(PortTest, FilesCannotBeOpened)
{
    const std::string written = ::testing::TempDir() + "zk_port_open_test";
    std::remove(written.c_str());
    const struct {
        std::string code, error;
    } cases[] = {
        {"open('/etc/passwd').read()", "IOError: [Errno 2] No such file or directory: '/etc/passwd'"},
        {"open('" + written + "', 'w').write('x')", "IOError: [Errno 2] No such file or directory: '" + written + "'"},
        {"file('/etc/passwd')", "IOError: [Errno 2] No such file or directory: '/etc/passwd'"},
        {"open('/proc/self/mem', 'r+b')", "IOError: [Errno 2] No such file or directory: '/proc/self/mem'"},
        {"import codecs\ncodecs.open('/etc/passwd').read()",
         "IOError: [Errno 2] No such file or directory: '/etc/passwd'"},
        {"class F(file): pass\nF('/etc/passwd')", "IOError: [Errno 2] No such file or directory: '/etc/passwd'"},
        {"f = file.__new__(file)\nfile.__init__(f, '/etc/passwd')",
         "IOError: [Errno 2] No such file or directory: '/etc/passwd'"},
        {"execfile('/etc/passwd')", "IOError: Function 'execfile' not supported on realtime hardware."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(py_run(c.code.c_str()), c.error);
    }
    FILE *f = std::fopen(written.c_str(), "r");
    EXPECT_EQ(f, nullptr);
    if (f)
        std::fclose(f);
}

TEST(PortTest, UrandomHasNoEntropySource)
{
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(_PyOS_URandom(buf, 0), 0);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(_PyOS_URandom(buf, -1), -1);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
    EXPECT_EQ(_PyOS_URandom(buf, 4), -1);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
    EXPECT_EQ(buf[0] + buf[1] + buf[2] + buf[3], 10);  // untouched
    EXPECT_EQ(PyOS_InterruptOccurred(), 0);
}

TEST(PortTest, LocksNeverWait)
{
    PyThread_type_lock lock = PyThread_allocate_lock();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(PyThread_acquire_lock(lock, 1), 1);
    EXPECT_EQ(PyThread_acquire_lock(lock, 1), 0);  // held: not taken, at once
    EXPECT_EQ(PyThread_acquire_lock(lock, 0), 0);
    PyThread_release_lock(lock);
    PyThread_release_lock(lock);  // a second release leaves it free
    EXPECT_EQ(PyThread_acquire_lock(lock, 0), 1);
    PyThread_release_lock(lock);
    PyThread_free_lock(lock);
    EXPECT_EQ(PyThread_get_stacksize(), 0u);
    EXPECT_EQ(PyThread_set_stacksize(65536), -2);
}

// Thread identity and thread-local storage follow the running coroutine.
int tls_key;
co_value tls_body(co_value v)
{
    co_value seen = reinterpret_cast<co_value>(PyThread_get_key_value(tls_key));
    PyThread_set_key_value(tls_key, reinterpret_cast<void *>(v));
    co_value own = reinterpret_cast<co_value>(PyThread_get_key_value(tls_key));
    return (PyThread_get_thread_ident() == reinterpret_cast<long>(co_current)) * 1000 + seen * 10 + own;
}

TEST(PortTest, ThreadIdentityIsTheRunningCoroutine)
{
    EXPECT_EQ(PyThread_get_thread_ident(), reinterpret_cast<long>(&co_main));
    tls_key = PyThread_create_key();
    PyThread_set_key_value(tls_key, reinterpret_cast<void *>(7));
    co_record *co = co_create(tls_body, nullptr, 16384);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co_call(co, 3), 1003);  // its own, empty slot
    EXPECT_EQ(PyThread_get_key_value(tls_key), reinterpret_cast<void *>(7));
    EXPECT_EQ(co_call(co, 4), 1033);  // the value set stays
    PyThread_delete_key(tls_key);
    EXPECT_EQ(PyThread_get_key_value(tls_key), nullptr);
    co_delete(co);
}

TEST(PortTest, EvalLoopRunsOnTheCounterGlobalLock)
{
    // The loop gives the global lock up and takes it again every check interval.
    EXPECT_EQ(py_eval("sum(i for i in xrange(20000))"), "199990000");
    EXPECT_TRUE(PyEval_ThreadsInitialized());
}

TEST(PortTest, ObjectsLiveOnTheRuntimeHeap)
{
    PyObject *s = PyString_FromString("on the board heap");
    auto a = reinterpret_cast<uintptr_t>(s);
    EXPECT_GE(a, board::LOCAL_BASE);
    EXPECT_LT(a, uint64_t(board::LOCAL_BASE) + board::LOCAL_SIZE);
    Py_DECREF(s);
    EXPECT_EQ(zkqsx_crt_isatty(0), 0);
    time_t t = 5;
    EXPECT_EQ(zkqsx_crt_time(&t), 0);
    EXPECT_EQ(t, 0);
    EXPECT_STREQ(zkqsx_crt_ctime(&t), "Mon Jan 01 00:00:00 1900\n");
    EXPECT_EQ(zkqsx_crt_localtime(&t)->tm_mday, 1);
    EXPECT_EQ(zkqsx_crt_gmtime(&t)->tm_wday, 1);
}

TEST(PortTest, EveryInterpreterAllocationComesFromTheBoardHeap)
{
    // Each road builds about `n` bytes in `x`: list items, int blocks and
    // dictionary tables through the interpreter's C heap calls, arrays and
    // string buffers through an extension module's.
    const char *const roads[] = {
        "x = [None] * (n // 8)",
        "x = []\nx.extend(itertools.repeat(None, n // 8))",
        "x = range(n // 24)",
        "x = dict.fromkeys(xrange(n // 24))",
        "x = set(xrange(n // 16))",
        "x = array.array('b', [0]) * n",
        "x = cStringIO.StringIO()\nfor i in xrange(n // 65536): x.write(block)",
        "x = 'x' * n",
    };
    ASSERT_EQ(py_run("import array, cStringIO, itertools\nblock = 'b' * 65536"), "");
    const uint32_t before = dlmalloc_bytes_in_use();
    const std::string more_than_all = "len('y' * " + std::to_string(_HEAP_END - _HEAP_START + (1u << 20)) + ")";
    for (const char *road : roads) {
        // A few MiB are on the board's heap while they live...
        ASSERT_EQ(py_run("n = 4 << 20"), "");
        ASSERT_EQ(py_run(road), "") << road;
        EXPECT_GE(dlmalloc_bytes_in_use(), before + (7u << 19)) << road;
        ASSERT_EQ(py_run("del x"), "");
        // ...and more than the board's memory is refused; what the road took
        // goes back to the heap once a request finds no room (the blocks the
        // interpreter keeps for its numbers too) and serves the next road's
        // requests, of whatever kind. (How much of it is in one piece depends
        // on where earlier work left its small blocks.)
        ASSERT_EQ(py_run("n = 80 << 20"), "");
        EXPECT_NE(py_run(road).find("MemoryError"), std::string::npos) << road;
        py_run("x = None");
        EXPECT_NE(py_eval(more_than_all.c_str()).find("MemoryError"), std::string::npos) << road;
        EXPECT_LT(dlmalloc_bytes_in_use(), before + (1u << 20)) << road;
    }
}

void fatal_exit_hook(int)
{
    for (auto &m : testrun_msgs())
        std::fprintf(stderr, "message %d/%d/%d: %s\n", m.cls, m.module, m.number, m.text.c_str());
    std::fflush(stderr);
}

// The runtime's error classes are shared by every sequence and raised by the
// runtime itself: no sequence may change them (its code would run in the
// others' errors, after its removal too), while a subclass of one is the
// sequence's own.
TEST(PortTest, TheRuntimesErrorClassesCannotBeChanged)
{
    const char *classes[] = {"TestOverrunError",
                             "VecuStopError",
                             "__import__('scheduler').Error",
                             "__import__('hostcall').HostException",
                             "__import__('variable').VariableError",
                             "__import__('zipimport').ZipImportError"};
    const char *changes[] = {"C.__str__ = lambda self: 'changed'", "C.__init__ = None", "del C.__doc__",
                             "C.__name__ = 'Other'", "type.__setattr__(C, 'x', 1)"};
    for (const char *cls : classes) {
        ASSERT_EQ(py_run((std::string("C = ") + cls).c_str()), "") << cls;
        const std::string before = py_eval("C.__module__, C.__name__, C.__doc__, str(C('text')), C.__bases__");
        for (const char *change : changes) {
            SCOPED_TRACE(std::string(cls) + ": " + change);
            EXPECT_EQ(py_run(change).rfind("TypeError: ", 0), 0u) << py_run(change);
        }
        EXPECT_EQ(py_eval("C.__module__, C.__name__, C.__doc__, str(C('text')), C.__bases__"), before) << cls;
        EXPECT_EQ(py_run("class Own(C): pass\nOwn.__str__ = lambda self: 'own'\nassert str(Own()) == 'own'"), "")
            << cls;
    }
}

TEST(PortDeathTest, FatalErrorReportsAndEndsThroughTheExitSeam)
{
    EXPECT_EXIT(
        {
            board::set_exit_hook(fatal_exit_hook);
            testrun_msgs().clear();
            Py_FatalError("test of the port");
        },
        ::testing::ExitedWithCode(134),
        "Fatal Python error: test of the port\nmessage 2/44/0: Fatal Python error: test of the port");
}

}  // namespace

// Sequence code that lets go of many objects whose finalizers raise or are
// cut by the slice: each error would write its own "... ignored" line, native
// work that no slice cuts. A slice writes a few and counts the rest, told once.
#include <string>

#include "sequence_fixture.h"
#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/sequence_commands.h"

namespace {

// Finalizers that raise with a long text, and finalizers that use up the
// slice (each after the first is cut).
const char *const FINALIZERS = "class Raises(object):\n"
                               "    def __del__(self):\n"
                               "        raise ValueError('x' * 1000)\n"
                               "class Spends(object):\n"
                               "    def __del__(self):\n"
                               "        _spend(1000000)\n";

struct unraisable_road {
    const char *name;
    const char *source;  // after FINALIZERS
    bool stop;           // the sequence's stop releases what it holds
};

class UnraisableTest : public SequenceTest, public ::testing::WithParamInterface<unraisable_road> {};

TEST_P(UnraisableTest, FewLinesAreWrittenAndTheRestCountedOnce)
{
    model_running(true);
    zkqsx_sequence *seq = create(std::string(FINALIZERS) + GetParam().source);
    ASSERT_NE(seq, nullptr);
    testrun_msgs().clear();
    ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
    run(seq);
    for (int i = 0; i < 3; ++i)
        sample();
    if (GetParam().stop) {
        timer(true);
        int32_t result = 0;
        zkqsx_sequence_command(ZKQSX_SEQ_STOP, seq, nullptr, 0, &result);
        timer(false);
        EXPECT_EQ(result, 0);
    }
    int ignored = 0, summaries = 0;
    for (const testrun_msg &m : testrun_msgs()) {
        ignored += m.text.find("ignored") != std::string::npos && m.text.find("more") == std::string::npos;
        summaries += m.text.find("more") != std::string::npos &&
                     (m.text.find("were not written") != std::string::npos ||
                      m.text.find("were cut") != std::string::npos);
    }
    EXPECT_LE(ignored, 8);
    EXPECT_EQ(summaries, 1);
}

const unraisable_road unraisable_roads[] = {
    {"StepRaising",
     "def MainGenerator():\n"
     "    x = [Raises() for i in range(1000)]\n"
     "    del x\n"
     "    while 1: yield\n",
     false},
    {"StepCut",
     "def MainGenerator():\n"
     "    x = [Spends() for i in range(300)]\n"
     "    del x\n"
     "    while 1: yield\n",
     false},
    {"Import",
     "x = [Raises() for i in range(1000)]\n"
     "del x\n"
     "def MainGenerator():\n"
     "    while 1: yield\n",
     false},
    {"Collection",
     "import gc\n"
     "def MainGenerator():\n"
     "    for i in range(1000):\n"
     "        a = [Raises()]; a.append(a)\n"
     "    del a\n"
     "    gc.collect()\n"
     "    while 1: yield\n",
     false},
    {"Release",
     "def MainGenerator():\n"
     "    x = [Raises() for i in range(1000)]\n"
     "    while 1: yield\n",
     true},
};

INSTANTIATE_TEST_SUITE_P(Roads, UnraisableTest, ::testing::ValuesIn(unraisable_roads),
                         [](const auto &info) { return std::string(info.param.name); });

// Once a step's code is being ended, the user code called by the release of
// the objects it lets go of (a finalizer of any kind, a weakref callback) is
// counted as cut without a call each (a frame, an error, a check), the native
// work that took a step with a few hundred of them past its period.
struct ended_road {
    const char *name;
    // Defines Late(), whose release calls user code, or late(n) making n of
    // such objects.
    const char *source;
};

class EndedCodeTest : public SequenceTest, public ::testing::WithParamInterface<ended_road> {};

TEST_P(EndedCodeTest, ItsReleasesCallNoUserCode)
{
    model_running(true);
    zkqsx_sequence *seq = create(std::string("import gc\n"
                                             "def late(n): return [Late() for i in range(n)]\n") +
                                 GetParam().source +
                                 "def MainGenerator():\n"
                                 "    yield\n"
                                 "    x = late(3000)\n"
                                 "    del x\n"
                                 "    gc.collect()\n"
                                 "    while 1: yield\n");
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(import(seq), 0) << last_exception(seq)[1];
    run(seq);
    sample();
    testrun_msgs().clear();
    const unsigned long checks = zkqsx_check_points;
    sample();
    EXPECT_LT(zkqsx_check_points - checks, 1000u);
    int told = 0;
    for (const testrun_msg &m : testrun_msgs())
        told += m.text.find(" more finalizers") != std::string::npos;
    EXPECT_EQ(told, 1);
}

const ended_road ended_roads[] = {
    {"DelInTheClassBody",
     "class Late(object):\n"
     "    def __del__(self): _spend(1000000)\n"},
    {"DelSetOnTheClass",
     "class Late(object): pass\n"
     "def spends(self): _spend(1000000)\n"
     "Late.__del__ = spends\n"},
    {"DelOfASubclassBase",
     "class Base(object): pass\n"
     "class Late(Base): pass\n"
     "def spends(self): _spend(1000000)\n"
     "Base.__del__ = spends\n"},
    {"OldStyleClass",
     "class Late:\n"
     "    def __del__(self): _spend(1000000)\n"},
    {"WeakrefCallback",
     "import weakref\n"
     "class Plain(object): pass\n"
     "refs = []\n"
     "def spends(r): _spend(1000000)\n"
     "def late(n):\n"
     "    x = [Plain() for i in range(n)]\n"
     "    refs.extend(map(weakref.ref, x, [spends] * n))\n"
     "    return x\n"},
    {"CollectedWeakrefCallback",
     "import weakref\n"
     "class Plain(object): pass\n"
     "refs = []\n"
     "def spends(r): _spend(1000000)\n"
     "def late(n):\n"
     "    x = [Plain() for i in range(n)]\n"
     "    map(setattr, x, ['me'] * n, x)\n"
     "    refs.extend(map(weakref.ref, x, [spends] * n))\n"
     "    return x\n"},
};

INSTANTIATE_TEST_SUITE_P(Roads, EndedCodeTest, ::testing::ValuesIn(ended_roads),
                         [](const auto &info) { return std::string(info.param.name); });

// However a class gets its finalizer, it is the guarded one of a class whose
// body defines __del__.
TEST_F(SequenceTest, FinalizersGivenLaterAreGuardedToo)
{
    ASSERT_EQ(py_run("class Guarded(object):\n"
                     "    def __del__(self): pass\n"
                     "def d(self): pass\n"
                     "class OnClass(object): pass\n"
                     "OnClass.__del__ = d\n"
                     "class Base(object): pass\n"
                     "class OfBase(Base): pass\n"
                     "Base.__del__ = d\n"
                     "class Meta(type):\n"
                     "    def __setattr__(cls, k, v): type.__setattr__(cls, k, v)\n"
                     "class ByMeta(object):\n"
                     "    __metaclass__ = Meta\n"
                     "ByMeta.__del__ = d\n"
                     "class Plain(object): pass\n"
                     "class NewBases(Plain): pass\n"
                     "class WithDel(object): pass\n"
                     "WithDel.__del__ = d\n"
                     "NewBases.__bases__ = (WithDel,)\n"),
              "");
    PyObject *main = PyImport_AddModule("__main__");
    const auto del_of = [main](const char *name) {
        PyObject *type = PyObject_GetAttrString(main, name);
        const auto del = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject *>(type)->tp_del : nullptr;
        Py_XDECREF(type);
        return del;
    };
    ASSERT_NE(del_of("Guarded"), nullptr);
    for (const char *name : {"OnClass", "OfBase", "ByMeta", "NewBases"})
        EXPECT_EQ(del_of(name), del_of("Guarded")) << name;
}

}  // namespace

/*
 * Runs Python snippets in the embedded interpreter and compares results and error texts, to pin
 * down where modules may come from, under which names they are kept and when loading is refused. A
 * test usually puts a zip archive in the sequence buffer with install(), picks the importing
 * sequence with run_as(), then runs code that imports. The interpreter outlives each test, and so
 * do sys.path, sys.modules and the names bound in __main__. Tests therefore undo what they do to
 * the search path, and later snippets in a test use names bound by earlier ones.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "python_fixture.h"
#include "frame/intlock.h"
#include "testrun/archives.h"
#include "testrun/coro.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/sequence.h"

namespace {

// A sequence archive installed as the host's last one, with the caches the
// runtime drops around every sequence import dropped.
class ImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Start-up and earlier tests share this message list, so it is emptied here; tests that
        // count messages rely on it.
        testrun_msgs().clear();
        current_sequence = nullptr;
    }
    // Leaves nothing global pointing into the fixture or a finished test. current_sequence goes
    // first, as seq_ dies with the fixture. A test may also have aimed the buffer at a local
    // string that is gone by now, so install({}) replaces that pointer before its drop_caches()
    // runs any Python. The caches are dropped again once the buffer is null, so the next test
    // starts with no archive.
    void TearDown() override
    {
        current_sequence = nullptr;
        install({});
        zkqsx_sequence_bcg_file_buf = nullptr;
        zkqsx_sequence_bcg_file_size = 0;
        drop_caches();
    }
    // Makes the next import read the buffer again instead of a directory cached from an earlier
    // archive. The keys are copied with list() because deleting from a dict while iterating over
    // it raises an error. Prefix matching also catches entries for package paths such as
    // rtsequence.zip/pkg.
    static void drop_caches()
    {
        ASSERT_EQ(py_run("import sys, zipimport\n"
                         "zipimport._zip_directory_cache.pop('rtsequence.zip', None)\n"
                         "for k in list(sys.path_importer_cache):\n"
                         "    if k.startswith('rtsequence.zip'): del sys.path_importer_cache[k]\n"),
                  "");
    }
    // Makes the given members the sequence archive; in_front is put before the zip data. The
    // buffer only borrows the bytes of archive_, so archive_ must be assigned before its address
    // is taken and must not change while the buffer is in use. Dropping the caches comes last,
    // when pointer and size already agree.
    void install(const std::vector<zip_test_member> &members, const std::string &in_front = "")
    {
        archive_ = zip_archive(members, in_front);
        zkqsx_sequence_bcg_file_buf = reinterpret_cast<const uint8_t *>(archive_.data());
        zkqsx_sequence_bcg_file_size = static_cast<int32_t>(archive_.size());
        drop_caches();
    }
    // Makes a fresh record the current sequence, in the importing state unless told otherwise. The
    // one record is reused, so a second call replaces the first sequence instead of adding
    // another. The name counts from zero: number 5 gives QSXSequence_4, the pair the refusal
    // message shows in LoadsAreRefusedWhileASequenceRuns.
    void run_as(int number, uint32_t state = sesImporting)
    {
        seq_ = {};
        seq_.number = number;
        seq_.state = state;
        std::snprintf(seq_.name, sizeof seq_.name, "QSXSequence_%d", number - 1);
        current_sequence = &seq_;
    }
    // Owns the bytes that the sequence buffer points at after install().
    std::string archive_;
    // What current_sequence points at after run_as(), hence a member and not a local there.
    zkqsx_sequence seq_{};
};

TEST_F(ImportTest, ImporterTakesTheArchiveByNameAndTheRestAsPrefix)
{
    // py_eval gives a string result bare, but strings inside a tuple keep their quotes. An error
    // comes back as "<error: Type: text>", while py_run gives "" on success and "Type: text" on
    // failure.
    EXPECT_EQ(py_eval("(lambda z: (z.archive, z.prefix))(__import__('zipimport').zipimporter('python27.zip/encodings'))"),
              "('python27.zip', 'encodings/')");
    EXPECT_EQ(py_eval("__import__('zipimport').zipimporter('python27.zip').prefix"), "");
    // The archive name has to match exactly: a directory in front, another case or a longer suffix
    // is refused.
    for (const char *path : {"lib/python27.zip", "python27.ZIP", "python27.zip.bak", "/"})
        EXPECT_EQ(py_eval((std::string("__import__('zipimport').zipimporter('") + path + "')").c_str()),
                  "<error: ZipImportError: not a Zip file>")
            << path;
    EXPECT_EQ(py_eval("__import__('zipimport').zipimporter('')"), "<error: ZipImportError: archive path is empty>");
}

TEST_F(ImportTest, NoSequenceArchiveYet)
{
    // With no buffer the archive can't be opened, an error distinct from the "not a Zip file" that
    // a present but unreadable buffer gives.
    EXPECT_EQ(py_eval("__import__('zipimport').zipimporter('rtsequence.zip')"),
              "<error: ZipImportError: can't open Zip file: 'rtsequence.zip'>");
    // The absent archive does not surface in an ordinary import, which ends in the usual
    // ImportError.
    EXPECT_EQ(py_run("import no_such_module_anywhere"),
              "ImportError: No module named no_such_module_anywhere");
}

TEST_F(ImportTest, BadArchivesAreClearErrors)
{
    std::string junk(100, 'x');
    zkqsx_sequence_bcg_file_buf = reinterpret_cast<const uint8_t *>(junk.data());
    zkqsx_sequence_bcg_file_size = static_cast<int32_t>(junk.size());
    drop_caches();
    EXPECT_EQ(py_eval("__import__('zipimport').zipimporter('rtsequence.zip')"),
              "<error: ZipImportError: not a Zip file: 'rtsequence.zip'>");
    zkqsx_sequence_bcg_file_size = 5;  // shorter than an end record
    drop_caches();
    EXPECT_EQ(py_eval("__import__('zipimport').zipimporter('rtsequence.zip')"),
              "<error: ZipImportError: not a Zip file: 'rtsequence.zip'>");
    // A directory entry that claims more name than the buffer holds.
    std::string z = zip_archive({{"m.pyc", "12345678"}});
    // Counted back from the end: 22 bytes of end record, 46 of fixed directory entry and 5 of name
    // "m.pyc" lead to the start of the entry, and offset 28 in it is the low byte of the name
    // length. The length becomes 127, while only 5 + 22 = 27 bytes follow the fixed part.
    z[z.size() - 22 - 46 - 5 + 28] = '\x7F';
    zkqsx_sequence_bcg_file_buf = reinterpret_cast<const uint8_t *>(z.data());
    zkqsx_sequence_bcg_file_size = static_cast<int32_t>(z.size());
    drop_caches();
    EXPECT_EQ(py_eval("__import__('zipimport').zipimporter('rtsequence.zip')"),
              "<error: ZipImportError: bad central directory in Zip file: 'rtsequence.zip'>");
}

TEST_F(ImportTest, ImporterMethodsAsCPython)
{
    install({{"pkg/__init__.pyc", pyc_image("")}, {"src.py", "x = 1\n"}});
    ASSERT_EQ(py_run("import zipimport\nz = zipimport.zipimporter('rtsequence.zip')"), "");
    EXPECT_EQ(py_eval("(z.is_package('pkg'), z.is_package('src'))"), "(True, False)");
    EXPECT_EQ(py_eval("z.get_source('src')"), "x = 1\n");
    // The package has bytecode only: it is found, so the answer is None and not the error an
    // unknown module gets.
    EXPECT_EQ(py_eval("z.get_source('pkg')"), "None");
    EXPECT_EQ(py_eval("z.get_filename('pkg')"), "rtsequence.zip/pkg/__init__.pyc");
    EXPECT_EQ(py_eval("z.is_package('nothing')"), "<error: ZipImportError: can't find module 'nothing'>");
    // An unknown name is no error for find_module, unlike is_package: None lets the import go on
    // to the next path entry.
    EXPECT_EQ(py_eval("(z.find_module('nothing'), z.find_module('src') is z)"), "(None, True)");
    // The importer and the cache share one dict, so dropping the cache entry does not empty an
    // importer that already exists.
    EXPECT_EQ(py_eval("__import__('zipimport')._zip_directory_cache['rtsequence.zip'] is z._files"), "True");
}

TEST_F(ImportTest, SequenceModulesGetPerSequenceNames)
{
    // The module body counts its own runs in sys, which outlives any one copy of the module. That
    // tells a second run from a module merely found again.
    install({{"mylib.pyc", pyc_image("import sys\nsys.mylib_runs = getattr(sys, 'mylib_runs', 0) + 1\n")}},
            "bytes in front of the archive");
    run_as(7);
    ASSERT_EQ(py_run("import mylib\nm7 = mylib"), "");
    // The sequence number, padded to five digits, is added to the module name but not to the file
    // path.
    EXPECT_EQ(py_eval("(m7.__name__, m7.__file__)"), "('mylib_00007', 'rtsequence.zip/mylib.pyc')");
    EXPECT_EQ(py_eval("'mylib' in __import__('sys').modules"), "False");
    ASSERT_EQ(py_run("import mylib"), "");  // read again, not run again
    EXPECT_EQ(py_eval("(mylib is m7, __import__('sys').mylib_runs)"), "(True, 1)");
    run_as(8);
    ASSERT_EQ(py_run("import mylib\nm8 = mylib"), "");
    // Sequence 8 gets its own copy, so the body has run twice in all while m7 is still alive.
    EXPECT_EQ(py_eval("(m8.__name__, m8 is m7, __import__('sys').mylib_runs)"), "('mylib_00008', False, 2)");
}

TEST_F(ImportTest, PackagesAndImplicitRelativeImportsStayInTheSequence)
{
    // The two mylib modules differ in the value of where, which shows which one an import inside
    // pkg picked.
    install({{"pkg/__init__.pyc", pyc_image("")},
             {"pkg/mylib.pyc", pyc_image("where = 'pkg'\n")},
             {"pkg/tools.pyc", pyc_image("import mylib\nfrom mylib import where\n")},
             {"mylib.pyc", pyc_image("where = 'top'\n")}});
    run_as(3);
    ASSERT_EQ(py_run("import pkg"), "");
    EXPECT_EQ(py_eval("(pkg.__name__, pkg.__path__)"), "('pkg_00003', ['rtsequence.zip/pkg'])");
    run_as(4);
    ASSERT_EQ(py_run("import pkg.tools\nt = __import__('sys').modules['pkg.tools_00004']"), "");
    // The package's own mylib wins over the top-level one, as Python 2's implicit relative import
    // demands. The number goes after the whole dotted name: pkg.mylib_00004, not pkg_00004.mylib.
    EXPECT_EQ(py_eval("(t.mylib.__name__, t.where)"), "('pkg.mylib_00004', 'pkg')");
    // The whole list is compared, so an entry under a plain name would fail here, as would
    // submodules loaded for sequence 3, which imported only pkg. Dotted names sort first because
    // '.' comes before '_'.
    EXPECT_EQ(py_eval("sorted(k for k in __import__('sys').modules if k.startswith('pkg'))"),
              "['pkg.mylib_00004', 'pkg.tools_00004', 'pkg_00003', 'pkg_00004']");
}

TEST_F(ImportTest, LoadsAreRefusedWhileASequenceRuns)
{
    install({{"mylib.pyc", pyc_image("x = 1\n")}});
    run_as(5);
    ASSERT_EQ(py_run("import mylib"), "");
    // Even a module this sequence has already loaded is refused now: its plain name is not in
    // sys.modules, so the import statement still reaches the loader.
    run_as(5, sesRunning);
    EXPECT_EQ(py_run("import mylib"),
              "ZipImportError:  cannot import module <mylib> for sequence Nr. 5 during real-time operation "
              "(sequence state = 4, sequence name = QSXSequence_4). Please move import statement into "
              "intialization phase. ");
    EXPECT_EQ(py_run("import re"), "");  // already in the module table under its plain name
    EXPECT_EQ(py_run("import colorsys").rfind("ZipImportError:  cannot import module <colorsys>", 0), 0u);
}

TEST_F(ImportTest, BadMagicWarnsAndTheSearchGoesOn)
{
    std::string stale = pyc_image("v = 'compiled'\n");
    // A .pyc starts with its magic number, so changing the first byte is enough to make it stale.
    stale[0] = '\x02';
    // fallback has source to turn to after its stale bytecode, with Windows line ends that must
    // compile too; lost has nothing else, so its search ends in "can't find module".
    install({{"fallback.pyc", stale}, {"fallback.py", "v = 'source'\r\n"}, {"lost.pyc", stale}});
    run_as(2);
    ASSERT_EQ(py_run("import fallback"), "");
    EXPECT_EQ(py_eval("fallback.v"), "source");
    ASSERT_EQ(testrun_msgs().size(), 2u);
    EXPECT_EQ(testrun_msgs()[0].module, 44);
    EXPECT_EQ(testrun_msgs()[0].text, " Bytecode in rtsequence.zip/fallback.pyc has bad magic number. ");
    EXPECT_EQ(testrun_msgs()[1].text, " Please use Python 2.5 for generating bytecode. ");
    EXPECT_EQ(py_run("import lost"), "ZipImportError: can't find module 'lost'");
}

TEST_F(ImportTest, MemberDataIsCopiedInChunksWithAChecksEach)
{
    install({{"a.bin", std::string(8192, 'a')}, {"b.bin", std::string(8193, 'b')}, {"e.bin", ""},
             {"z.pyc", "deflated", 8}});
    ASSERT_EQ(py_run("import zipimport\nz = zipimport.zipimporter('rtsequence.zip')"), "");
    // The counts fit one check for each started chunk of 4096 bytes: 8192 bytes make 2, one byte
    // more makes 3, and an empty member makes none. They are exact, so a check added anywhere else
    // in the evaluated expression would fail the test.
    struct { const char *member; unsigned long checks; size_t size; } cases[] = {
        {"a.bin", 2, 8192}, {"b.bin", 3, 8193}, {"e.bin", 0, 0}};
    for (auto &c : cases) {
        unsigned long before = zkqsx_check_points;
        EXPECT_EQ(py_eval((std::string("len(z.get_data('rtsequence.zip/") + c.member + "'))").c_str()),
                  std::to_string(c.size));
        EXPECT_EQ(zkqsx_check_points - before, c.checks) << c.member;
    }
    // The member is marked as compressed (method 8), and the error comes before its data is used.
    // The path also works without the archive name in front.
    EXPECT_EQ(py_eval("z.get_data('z.pyc')"), "<error: ZipImportError: can't decompress data; zlib not available>");
}

TEST_F(ImportTest, LibraryImportsComeFromTheArchiveOnly)
{
    EXPECT_EQ(py_run("import re, pickle, logging, json, collections, struct"), "");
    EXPECT_EQ(py_eval("[m.__file__ for m in (re, pickle, logging)]"),
              "['python27.zip/re.pyc', 'python27.zip/pickle.pyc', 'python27.zip/logging/__init__.pyc']");
    EXPECT_EQ(py_eval("re.sub('a(b+)', r'<\\1>', 'xabbby')"), "x<bbb>y");
    EXPECT_EQ(py_eval("'abc'.encode('hex')"), "616263");  // the codec search works
    EXPECT_EQ(py_eval("__import__('os').path.join('a', 'b')"), "a\\b");  // os.path is zelkorospath: Windows rules
    // An empty search-path entry is skipped: no directory is searched.
    ASSERT_EQ(py_run("import sys\nsys.path.append('')"), "");
    EXPECT_EQ(py_run("import surely_not_in_cwd"), "ImportError: No module named surely_not_in_cwd");
    // Later tests share this sys.path, so the empty entry must go.
    ASSERT_EQ(py_run("sys.path.remove('')"), "");
}

TEST_F(ImportTest, HostDirectoriesOnThePathAreNeverSearched)
{
    // mkdtemp writes the final name into its argument, which must therefore be a writable array.
    char dir_template[] = "/tmp/zk_fsmod_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string pkg = dir + "/fspkg";
    ASSERT_EQ(mkdir(pkg.c_str(), 0700), 0);
    // Empty files are enough: an empty fsmod.py is a valid module, so searching the directory
    // would make the import succeed.
    for (const std::string &file : {dir + "/fsmod.py", dir + "/fsmod.pyc", pkg + "/__init__.py"})
        std::fclose(std::fopen(file.c_str(), "w"));
    ASSERT_EQ(py_run(("import sys\nsys.path.append('" + dir + "')").c_str()), "");
    EXPECT_EQ(py_run("import fsmod"), "ImportError: No module named fsmod");
    EXPECT_EQ(py_run("import fspkg"), "ImportError: No module named fspkg");
    EXPECT_EQ(py_eval("type(sys.path_importer_cache[sys.path[-1]]).__name__"), "module");  // the finder of nothing
    // pop() relies on the directory still being the last entry of sys.path.
    EXPECT_EQ(py_run(("sys.path.pop()\nsys.path_importer_cache.pop('" + dir + "')").c_str()), "");
    for (const std::string &file : {dir + "/fsmod.py", dir + "/fsmod.pyc", pkg + "/__init__.py"})
        unlink(file.c_str());
    rmdir(pkg.c_str());
    rmdir(dir.c_str());
}

// Whatever a sequence does to the import machinery, nothing is imported from
// the host's disk (the board has no such files): each road ends in an
// ImportError and no module body from there runs.
TEST_F(ImportTest, HostFilesAreNeverImportedWhateverTheRoad)
{
    char dir_template[] = "/tmp/zk_fsroad_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string pkg = dir + "/fspkg";
    ASSERT_EQ(mkdir(pkg.c_str(), 0700), 0);
    // The body leaves its mark in __builtin__, where it can be seen whatever module name or loader
    // ran it.
    const char *marker = "import __builtin__\n__builtin__.host_loaded = True\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {dir + "/fsmod.py", marker},
        {dir + "/fsmodc.pyc", pyc_image(marker)},
        {pkg + "/__init__.py", marker},
        {dir + "/host.zip", zip_archive({{"zmod.pyc", pyc_image(marker)}})},
    };
    for (const auto &f : files)
        std::ofstream(f.first, std::ios::binary) << f.second;
    // D, Z and saved_hooks stay in __main__ for the roads below. The hooks are saved as a copy
    // because some roads empty the list in place.
    ASSERT_EQ(py_run(("import sys, imp, zipimport, types\nD = '" + dir + "'\nZ = D + '/host.zip'\n"
                      "saved_hooks = sys.path_hooks[:]\nsys.path.extend([D, Z])")
                         .c_str()),
              "");
    // The roads fall into groups: a None in the importer cache, which in Python 2 asks for the
    // built-in file search; removed path hooks; a zipimporter on a host archive; a reload; and the
    // imp functions called directly, also after reload(imp).
    const char *roads[] = {
        "sys.path_importer_cache[D] = None\nimport fsmod",
        "sys.path_importer_cache[D] = None\nimport fsmodc",
        "sys.path_importer_cache[D] = None\nimport fspkg",
        "sys.path_importer_cache[D] = None\n__import__('fsmod', {}, {}, [], 0)",
        "del sys.path_hooks[:]\nsys.path_importer_cache.clear()\nimport fsmod",
        "del sys.path_hooks[:]\nsys.path_importer_cache.clear()\nimport zmod",
        "sys.path_importer_cache[Z] = None\nimport zmod",
        "zipimport.zipimporter(Z).load_module('zmod')",
        "sys.modules['fsmod'] = types.ModuleType('fsmod')\nsys.path_importer_cache[D] = None\n"
        "reload(sys.modules['fsmod'])",
        "imp.load_compiled('fsmodc', D + '/fsmodc.pyc')",
        "imp.load_compiled('fsmodc', D + '/fsmodc.pyc', open(D + '/fsmodc.pyc', 'rb'))",
        "imp.load_package('fspkg', D + '/fspkg')",
        "imp.load_module('fsmodc', open(D + '/fsmodc.pyc', 'rb'), D + '/fsmodc.pyc', ('.pyc', 'rb', 2))",
        "imp.load_module('fspkg', None, D + '/fspkg', ('', '', 5))",
        "imp.load_source('fsmod', D + '/fsmod.py')",
        "imp.load_dynamic('fsmod', D + '/fsmod.py')",
        "imp.find_module('fsmod', [D])",
        "reload(imp)\nimp.load_compiled('fsmodc', D + '/fsmodc.pyc')",
        "reload(imp)\nimp.load_source('fsmod', D + '/fsmod.py')",
    };
    for (const char *road : roads) {
        SCOPED_TRACE(road);
        const std::string err = py_run(road);
        // A road that opens the file first ends there: there is no file system.
        EXPECT_TRUE(err.find("ImportError") != std::string::npos ||
                    (std::strstr(road, "open(") && err.rfind("IOError: [Errno 2] No such file or directory", 0) == 0))
            << err;
        EXPECT_EQ(py_eval("getattr(__import__('__builtin__'), 'host_loaded', False)"), "False");
        // Each road starts from the same state: hooks restored in place, so the list object stays
        // the same, caches emptied and the modules forgotten. Resetting the mark keeps one failing
        // road from failing those after it.
        py_run("sys.path_hooks[:] = saved_hooks\nsys.path_importer_cache.clear()\n"
               "for m in ('fsmod', 'fsmodc', 'fspkg', 'zmod'):\n    sys.modules.pop(m, None)\n"
               "import __builtin__\n__builtin__.host_loaded = False");
    }
    // Nor can a host file be read.
    EXPECT_EQ(py_eval("open(D + '/fsmod.py')").rfind("<error: IOError: [Errno 2] No such file or directory", 0), 0u);
    py_run("sys.path.remove(D)\nsys.path.remove(Z)\nsys.path_importer_cache.clear()");
    for (const auto &f : files)
        unlink(f.first.c_str());
    rmdir(pkg.c_str());
    rmdir(dir.c_str());
}

TEST_F(ImportTest, ImpRefusesWhatNeedsAFileSystem)
{
    // No m.py exists, yet the error is the refusal of the source type and not a missing file. The
    // imp name bound here serves the lines below.
    EXPECT_EQ(py_run("import imp\nimp.load_source('m', 'm.py')"),
              "ImportError: Can't load source module on legacy platform m (type code 1)");
    EXPECT_EQ(py_run("imp.load_module('m', None, 'm.py', ('.py', 'U', 1))"),
              "ImportError: Can't load source module on legacy platform m (type code 1)");
    EXPECT_EQ(py_run("imp.load_module('m', None, 'm.so', ('.so', 'rb', 3))"),
              "ImportError: Don't know how to import m (type code 3)");
    EXPECT_EQ(py_run("imp.find_module('string')"), "ImportError: No module named string");
    EXPECT_EQ(py_eval("imp.find_module('math')[2][2]"), "6");  // built in
}

TEST_F(ImportTest, PicklesCarryPlainModuleNames)
{
    install({{"mylib.pyc", pyc_image("class Thing(object):\n    pass\nclass Old:\n    pass\n")}});
    run_as(4);
    // One new-style class, one old-style instance and one library class: the first two come from a
    // module named mylib_00004 and must be pickled as plain mylib, so that another sequence can
    // read them.
    ASSERT_EQ(py_run("import mylib, cPickle, collections\n"
                     "p = cPickle.dumps(mylib.Thing)\n"
                     "o = cPickle.dumps(mylib.Old(), 0)\n"
                     "lib = cPickle.dumps(collections.OrderedDict)\n"),
              "");
    EXPECT_EQ(py_eval("p"), "cmylib\nThing\np0\n.");
    EXPECT_EQ(py_eval("o.startswith('(imylib\\nOld\\n')"), "True");
    EXPECT_EQ(py_eval("lib"), "ccollections\nOrderedDict\np0\n.");
    // Read back for sequence 9: its own copy of mylib, once loaded.
    run_as(9);
    // Sequence 4's copy of mylib is loaded, but it is not lent to sequence 9, and loading a pickle
    // does not import the module.
    EXPECT_EQ(py_eval("cPickle.loads(p)"),
              "<error: UnpicklingError:  cannot import class defintion at real-time. Please add corresponding "
              "import statement to initialization phase. >");
    ASSERT_EQ(py_run("import mylib as m9"), "");
    EXPECT_EQ(py_eval("cPickle.loads(p) is m9.Thing"), "True");
    // Without a current sequence no copy of mylib can be chosen, so the load fails; library
    // classes have one shared module and still load.
    current_sequence = nullptr;
    EXPECT_EQ(py_eval("cPickle.loads(p)").rfind("<error: UnpicklingError:", 0), 0u);
    EXPECT_EQ(py_eval("cPickle.loads(lib) is collections.OrderedDict"), "True");
}

// Coroutine body for the test below: returns 1 if the import worked, 0 if it failed. The error is
// cleared so that it is not left pending in the interpreter after the switch back. After the
// release m is only compared with null, not followed.
co_value import_in_coroutine(co_value)
{
    PyObject *m = PyImport_ImportModule("broken");
    Py_XDECREF(m);
    PyErr_Clear();
    return m ? 1 : 0;
}

TEST_F(ImportTest, FailedModuleBodyReArmsThePreemptingSlice)
{
    install({{"broken.pyc", pyc_image("x = 1\nraise ValueError('body')\n")}});
    run_as(6);
    // Starts from a disarmed slice, so the mode found after the call was set during the import.
    PyTestOverrun_Setup(0, 0.0);
    zkqsx_import_timeslice = 3e-5;
    co_record *co = co_create(import_in_coroutine, nullptr, 65536);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co_call(co, 0), 0);
    EXPECT_EQ(PyTestOverrun_Mode, PYTEST_OVR_PREEMPT);
    // The slice in seconds becomes ticks of four bus periods each, with the fraction cut off.
    EXPECT_EQ(PyTestOverrun_Tics, static_cast<uint32_t>(3e-5 / (4 * zk7310_bus_prd)));
    // The module whose body raised is taken out of sys.modules again, so no half-run copy can be
    // found later.
    EXPECT_EQ(py_eval("'broken_00006' in __import__('sys').modules"), "False");
    co_delete(co);
    // From the main context nothing can be preempted: the slice stays as it was.
    PyTestOverrun_Setup(0, 0.0);
    EXPECT_EQ(py_run("import broken"), "ValueError: body");
    EXPECT_EQ(PyTestOverrun_Mode, PYTEST_OVR_DISABLED);
    // The slice length is global; the 3e-5 of this test must not carry over to later ones.
    zkqsx_import_timeslice = 2e-5;
}

TEST(StartupTest, InterpreterIsReadyForSequences)
{
    EXPECT_EQ(zkqsx_python_initialized, 1);
    EXPECT_EQ(py_eval("__import__('sys').argv"), "['Ravelininterpreter']");
    EXPECT_EQ(py_eval("hasattr(__import__('sys'), 'stdin')"), "False");
    EXPECT_EQ(py_eval("__import__('sys').stdout.__name__, __import__('sys').stderr.__name__"),
              "('hblib_stdout', 'hblib_stderr')");
    EXPECT_EQ(py_eval("__import__('gc').isenabled()"), "False");
    PyObject *main = PyImport_AddModule("__main__");
    // PyModule_AddObject takes over a reference. Without this one, rebinding static_names could
    // free the list the runtime still uses.
    Py_INCREF(static_modules);
    PyModule_AddObject(main, "static_names", static_modules);
    // Lists the names that are missing, so a failure says which ones.
    EXPECT_EQ(py_eval("[m for m in ('hostcall', 'scheduler', 'zkqsxsysmodule', 'random', 'pickle', 'logging', "
                      "'cStringIO', 'datastream', 'variable', 're', 'copy', 'sets', 'math') "
                      "if m not in static_names]"),
              "[]");
    // The test library's package is there (what of it this build has): start-up said nothing.
    EXPECT_EQ(py_eval("'qsxlib' in static_names, 'qsxlib.dynamicvariable' in static_names"), "(True, True)");
    EXPECT_EQ(startup_msgs.size(), 0u);
}

TEST(StartupTest, SecondStartUpTouchesNothing)
{
    // The same pointer would not show names appended to the same list, so the sizes are compared
    // as well.
    PyObject *before = static_modules;
    Py_ssize_t names = PyList_Size(static_modules);
    Py_ssize_t modules = PyDict_Size(PyImport_GetModuleDict());
    testrun_msgs().clear();
    zkqsx_python_init();
    EXPECT_EQ(static_modules, before);
    EXPECT_EQ(PyList_Size(static_modules), names);
    EXPECT_EQ(PyDict_Size(PyImport_GetModuleDict()), modules);
    EXPECT_TRUE(testrun_msgs().empty());
    EXPECT_EQ(zkqsx_python_initialized, 1);
}

}  // namespace

// A sequence that takes the runtime's own modules out of sys.modules takes
// them from nobody: the next import gets the same module back.
TEST_F(ImportTest, RuntimeModulesTakenFromSysModulesComeBack)
{
    // __main__ keeps references to the three modules after they leave sys.modules. Their addresses
    // can't be reused meanwhile, so equal ids later mean the same objects.
    ASSERT_EQ(py_run("import sys, zkqsxsysmodule, hblib_stdout, scheduler\n"
                     "sys.kept_ids = [id(zkqsxsysmodule), id(hblib_stdout), id(scheduler)]\n"
                     "for name in ('zkqsxsysmodule', 'hblib_stdout', 'scheduler'):\n"
                     "    del sys.modules[name]\n"),
              "");
    // Covers the from, as and plain forms of import, each of which has to give back the module
    // that was removed.
    EXPECT_EQ(py_run("import sys\n"
                     "from zkqsxsysmodule import Logging\n"
                     "import hblib_stdout, scheduler as s\n"
                     "import zkqsxsysmodule\n"
                     "sys.back = [id(zkqsxsysmodule), id(hblib_stdout), id(s)] == sys.kept_ids\n"),
              "");
    EXPECT_EQ(py_eval("__import__('sys').back"), "True");
}

// zkhost's data files for streaming: CSV and MAT columns chosen by name,
// and the packets they make.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <fstream>

#include "platform/endian.h"
#include "pctools/zkhost_stream.h"

#ifdef ZK_HAVE_MATIO
#include <matio.h>
#endif

namespace {

using hostlink::stream_table;

std::string temp(const char *suffix)
{
    return "/tmp/zk_stream_" + std::to_string(getpid()) + suffix;
}

TEST(ZkhostStream, CsvColumnsByNameAndItsErrors)
{
    const std::string path = temp(".csv");
    std::ofstream(path) << "u, t ,w\r\n1,0,5\r\n2,0.005,6\r\n\r\n3,0.01,7\r\n";
    stream_table t = hostlink::read_stream_csv(path, {"t", "w", "u"});
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.columns, (std::vector<std::vector<double>>{{0, 0.005, 0.01}, {5, 6, 7}, {1, 2, 3}}));
    EXPECT_EQ(hostlink::read_stream_csv(path, {"t", "x"}).error, path + " has no column \"x\"");
    std::ofstream(path) << "t,u\n0,1\n0.005\n";
    EXPECT_EQ(hostlink::read_stream_csv(path, {"t"}).error, path + ":3: 1 cells, the header has 2");
    std::ofstream(path) << "t,u\n0,one\n";
    EXPECT_EQ(hostlink::read_stream_csv(path, {"t"}).error, path + ":2: \"one\" is no number");
    // A cell is read whole, as a write reads its value: no number's prefix.
    for (const char *cell : {"5abc", "0.5.1", "1e400", " "}) {
        std::ofstream(path) << "t,u\n0," << cell << "\n";
        EXPECT_EQ(hostlink::read_stream_csv(path, {"t"}).error, path + ":2: \"" + cell + "\" is no number");
    }
    unlink(path.c_str());
}

// A spreadsheet's export: a byte-order mark, quoted names, ';' between the
// cells; an empty cell and a row out of time order are named, never taken
// for a shorter row or replayed at the wrong time.
TEST(ZkhostStream, CsvAsSpreadsheetsWriteIt)
{
    const std::string path = temp(".csv");
    const struct {
        const char *text, *error;
    } cases[] = {
        {"\xEF\xBB\xBFt,u\n0,1\n0.5,2\n", ""},
        {"\"t\",\"u\"\r\n0,1\r\n0.5,\"2\"\r\n", ""},
        {"t;u\n0;1\n0.5;2\n", ""},
        {"t,u\n0,1\n0.5,\n", ":3: the cell of column \"u\" is empty"},
        {"t,u\r\n0,1\r\n0.5,\r\n", ":3: the cell of column \"u\" is empty"},
        {"t,u\n0,1\n0.5,2\n0.25,3\n", ":4: time 0.25 comes before 0.5 (line 3): the rows must be in time order"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        std::ofstream(path) << k.text;
        stream_table t = hostlink::read_stream_csv(path, {"t", "u"});
        EXPECT_EQ(t.error, *k.error ? path + k.error : "");
        if (!*k.error) {
            EXPECT_EQ(t.columns, (std::vector<std::vector<double>>{{0, 0.5}, {1, 2}}));
        }
    }
    unlink(path.c_str());
}

// A stream file that is no regular file is refused before it is read: a
// directory, a device without end (/dev/zero filled the memory), an empty one.
TEST(ZkhostStream, AFileThatIsNoRegularFileIsRefusedUnread)
{
    for (const std::string &path : std::vector<std::string>{"/tmp", "/dev/zero", "/dev/null"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(hostlink::read_stream_csv(path, {"t"}).error, path + ": not a regular file");
#ifdef ZK_HAVE_MATIO
        EXPECT_EQ(hostlink::read_stream_mat(path, {"t"}).error, path + ": not a regular file");
#endif
    }
}

TEST(ZkhostStream, PacketsCarryWholeDataSetsAndMarkTheLast)
{
    stream_table t;
    t.columns = {{0, 0.005, 0.01}, {1, 2, 3}};
    const auto packets = hostlink::stream_packets(t, 2, 7);
    ASSERT_EQ(packets.size(), 2u);
    const struct {
        uint32_t cmd, counter, size, ident;
    } expect[] = {{0, 0, 32, 7}, {3, 1, 16, 7}};
    for (size_t i = 0; i < 2; ++i) {
        const uint8_t *p = packets[i].data();
        EXPECT_EQ(packets[i].size(), 20 + expect[i].size);
        EXPECT_EQ(load_be32(p), expect[i].cmd);
        EXPECT_EQ(load_be32(p + 4), expect[i].counter);
        EXPECT_EQ(load_be32(p + 8), expect[i].size);
        EXPECT_EQ(load_be32(p + 16), expect[i].ident);
    }
    EXPECT_EQ(std::bit_cast<double>(load_be64(packets[0].data() + 20 + 16)), 0.005);
    EXPECT_EQ(std::bit_cast<double>(load_be64(packets[1].data() + 28)), 3.0);
}

TEST(ZkhostStream, MatFileVectorsByName)
{
#ifndef ZK_HAVE_MATIO
    GTEST_SKIP() << "this build reads no MAT files";
#else
    const std::string path = temp(".mat");
    mat_t *mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    double time[] = {0, 0.005, 0.01}, u[] = {4, 5, 6}, shortv[] = {1};
    for (auto [name, data, n] : {std::tuple{"time", time, 3}, std::tuple{"u", u, 3}, std::tuple{"s", shortv, 1}}) {
        size_t dims[2] = {size_t(n), 1};
        matvar_t *v = Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, data, 0);
        Mat_VarWrite(mat, v, MAT_COMPRESSION_NONE);
        Mat_VarFree(v);
    }
    Mat_Close(mat);
    stream_table t = hostlink::read_stream_mat(path, {"time", "u"});
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.columns, (std::vector<std::vector<double>>{{0, 0.005, 0.01}, {4, 5, 6}}));
    EXPECT_EQ(hostlink::read_stream_mat(path, {"time", "s"}).error, path + ": \"s\" is not as long as \"time\"");
    EXPECT_EQ(hostlink::read_stream_mat(path, {"time", "x"}).error, path + ": \"x\" is no real double vector");
    unlink(path.c_str());
#endif
}

}  // namespace

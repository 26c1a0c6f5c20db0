#include "pctools/zkhost_stream.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/endian.h"
#include "pctools/pipe_client.h"
#include "pctools/seq_client.h"
#include "pctools/symbols.h"
#include "pctools/zkhost_seq.h"

#ifdef ZK_HAVE_MATIO
#include <matio.h>
#endif

namespace hostlink {

namespace {

constexpr uint32_t CMD_NUMBER_OF_STREAMS = 11, CMD_STREAM_INFO = 12;
constexpr int32_t RM_LINEAR = 2;

// What the runtime tells about one stream.
struct stream_info {
    std::string file;
    double step = 0, start = NAN, duration = NAN;
    int32_t mode = 0;
    uint32_t downsampling = 0, receive_capacity = 0;
    std::vector<std::string> names;
};

// The PC's CPython reads the stream information's pickle: one field a line.
const char UNPICKLE[] = R"PY(
import sys, cPickle
a, b = cPickle.loads(open(sys.argv[1], 'rb').read())
print a[1]
print repr(float(b[3])), int(b[5]), int(b[1]), int(a[6]), repr(float(a[8])), repr(float(a[9]))
print '\t'.join(b[2])
)PY";

std::optional<stream_info> decode_info(const std::vector<uint8_t> &pickle, std::string &error)
{
    char path[] = "/tmp/zkhost_stream_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        error = "no temporary file for the stream information";
        return std::nullopt;
    }
    const bool written = write(fd, pickle.data(), pickle.size()) == ssize_t(pickle.size());
    close(fd);
    std::string text;
    if (written) {
        // Both are ours: the interpreter's path and a mkstemp name.
        const std::string command = "'" + zkhost_python27() + "' -E -c \"$ZKHOST_UNPICKLE\" " + path;
        setenv("ZKHOST_UNPICKLE", UNPICKLE, 1);
        if (FILE *p = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
                text.append(buffer, n);
            if (pclose(p) != 0)
                text.clear();
        }
    }
    unlink(path);
    std::istringstream in(text);
    stream_info s;
    std::string numbers, names;
    if (!std::getline(in, s.file) || !std::getline(in, numbers) || !std::getline(in, names)) {
        error = "the stream information could not be read (" + zkhost_python27() + ")";
        return std::nullopt;
    }
    std::istringstream n(numbers);
    std::string start, duration;
    n >> s.step >> s.mode >> s.downsampling >> s.receive_capacity >> start >> duration;
    // Python's repr of each: the shared reader takes it whole.
    s.start = std::bit_cast<double>(read_real(start, 8).value_or(0));
    s.duration = std::bit_cast<double>(read_real(duration, 8).value_or(0));
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, '\t');)
        s.names.push_back(name);
    if (s.names.empty() || !(s.step > 0)) {
        error = "the stream information names no time vector";
        return std::nullopt;
    }
    return s;
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && (s.compare(s.size() - n, n, tail) == 0);
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Start, duration and downsampling, and time stamps from 0.
void select_rows(stream_table &t, const stream_info &s)
{
    std::vector<size_t> keep;
    const auto &time = t.columns[0];
    const double from = std::isfinite(s.start) ? s.start : -INFINITY;
    const double to = std::isfinite(s.duration) ? from + s.duration : INFINITY;
    for (size_t i = 0; i < time.size(); ++i)
        if (time[i] >= from && time[i] <= to)
            keep.push_back(i);
    const size_t every = s.downsampling > 1 ? s.downsampling : 1;
    for (auto &column : t.columns) {
        std::vector<double> out;
        for (size_t k = 0; k < keep.size(); k += every)
            out.push_back(column[keep[k]]);
        column = std::move(out);
    }
    if (!t.columns[0].empty()) {
        const double origin = t.columns[0][0];
        for (double &v : t.columns[0])
            v -= origin;
    }
}

int usage(const char *text)
{
    std::fprintf(stderr, "zkhost stream: %s\n", text);
    return EXIT_USAGE;
}

}  // namespace

namespace {

// The cells of one CSV line: blanks around a cell (and a CRLF file's line
// end) are no part of it, a quoted cell ("a,b", "say ""x""") is its text,
// and a line ending in the separator ends in an empty cell.
std::vector<std::string> csv_cells(std::string line, char separator)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::vector<std::string> cells(1);
    bool quoted = false, was_quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                cells.back() += line[++i];
            else if (c == '"')
                quoted = false;
            else
                cells.back() += c;
        } else if (c == '"' && cells.back().find_first_not_of(" \t") == std::string::npos) {
            quoted = was_quoted = true;
            cells.back().clear();
        } else if (c == separator) {
            cells.emplace_back();
            was_quoted = false;
        } else if (!was_quoted) {
            cells.back() += c;
        }
    }
    for (std::string &cell : cells) {
        // A cell of blanks only stays as it is: no number, said so.
        const size_t first = cell.find_first_not_of(" \t\r"), last = cell.find_last_not_of(" \t\r");
        if (first != std::string::npos)
            cell = cell.substr(first, last + 1 - first);
    }
    return cells;
}

}  // namespace

stream_table read_stream_csv(const std::string &path, const std::vector<std::string> &names)
{
    stream_table t;
    // A FIFO, a device or a directory is refused before it is read (a FIFO
    // would block, /dev/zero fill the memory).
    std::vector<uint8_t> bytes;
    if (!read_regular_file(path, bytes, t.error, STREAM_FILE_LIMIT, "a stream"))
        return t;
    std::istringstream f(std::string(bytes.begin(), bytes.end()));
    bytes = {};
    std::string line;
    std::getline(f, line);
    // A spreadsheet's export: a byte-order mark before the header, and ';'
    // between the cells where ',' is the decimal point.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0)
        line.erase(0, 3);
    const char separator = line.find(',') == std::string::npos && line.find(';') != std::string::npos ? ';' : ',';
    const std::vector<std::string> header = csv_cells(line, separator);
    std::vector<size_t> at;
    for (const auto &name : names) {
        size_t i = 0;
        while (i < header.size() && header[i] != name)
            ++i;
        if (i == header.size()) {
            t.error = path + " has no column \"" + name + "\"";
            return t;
        }
        at.push_back(i);
    }
    t.columns.assign(names.size(), {});
    size_t last_row = 0;
    for (size_t row = 2; std::getline(f, line); ++row) {
        if (line.empty() || line == "\r")
            continue;
        const std::vector<std::string> cells = csv_cells(line, separator);
        if (cells.size() != header.size()) {
            t.error = path + ":" + std::to_string(row) + ": " + std::to_string(cells.size()) + " cells, the header has " +
                      std::to_string(header.size());
            return t;
        }
        std::vector<double> values;
        for (size_t k = 0; k < cells.size(); ++k) {
            // A whole cell, as a write reads it.
            if (cells[k].empty()) {
                t.error = path + ":" + std::to_string(row) + ": the cell of column \"" + header[k] + "\" is empty";
                return t;
            }
            const auto bits = read_real(cells[k], 8);
            if (!bits) {
                t.error = path + ":" + std::to_string(row) + ": \"" + cells[k] + "\" is no number";
                return t;
            }
            values.push_back(std::bit_cast<double>(*bits));
        }
        // The replay takes the rows as they come: one out of time order would be played at the wrong time.
        auto &time = t.columns[0];
        if (!time.empty() && values[at[0]] < time.back()) {
            t.error = path + ":" + std::to_string(row) + ": time " + show_double(values[at[0]]) + " comes before " +
                      show_double(time.back()) + " (line " + std::to_string(last_row) +
                      "): the rows must be in time order";
            return t;
        }
        last_row = row;
        for (size_t k = 0; k < at.size(); ++k)
            t.columns[k].push_back(values[at[k]]);
    }
    return t;
}

stream_table read_stream_mat(const std::string &path, const std::vector<std::string> &names)
{
    stream_table t;
#ifdef ZK_HAVE_MATIO
    if (!is_regular_file(path, t.error))
        return t;
    mat_t *mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    if (!mat) {
        t.error = "cannot read " + path + " as a MAT file";
        return t;
    }
    for (const auto &name : names) {
        matvar_t *v = Mat_VarRead(mat, name.c_str());
        if (!v || v->class_type != MAT_C_DOUBLE || v->isComplex || v->rank != 2 ||
            (v->dims[0] != 1 && v->dims[1] != 1)) {
            t.error = path + ": \"" + name + "\" is no real double vector";
            if (v)
                Mat_VarFree(v);
            break;
        }
        const size_t n = v->dims[0] * v->dims[1];
        const auto *d = static_cast<const double *>(v->data);
        t.columns.emplace_back(d, d + n);
        Mat_VarFree(v);
        if (t.columns.back().size() != t.columns.front().size()) {
            t.error = path + ": \"" + name + "\" is not as long as \"" + names[0] + "\"";
            break;
        }
    }
    Mat_Close(mat);
#else
    (void)names;
    t.error = path + ": this build reads no MAT files (no matio): give --file DATA.csv";
#endif
    return t;
}

std::vector<std::vector<uint8_t>> stream_packets(const stream_table &t, uint32_t per_packet, int32_t identifier)
{
    std::vector<std::vector<uint8_t>> out;
    const size_t rows = t.columns.empty() ? 0 : t.columns[0].size();
    const size_t width = t.columns.size() * 8;
    for (size_t first = 0, n = 0; first < rows; first += per_packet, ++n) {
        const size_t count = std::min<size_t>(per_packet, rows - first);
        std::vector<uint8_t> p(20 + count * width);
        store_be32(&p[0], first + count >= rows ? 3u : 0u);
        store_be32(&p[4], uint32_t(n));
        store_be32(&p[8], uint32_t(count * width));
        store_be32(&p[12], 1);
        store_be32(&p[16], uint32_t(identifier));
        size_t at = 20;
        for (size_t r = first; r < first + count; ++r)
            for (const auto &column : t.columns) {
                uint64_t bits;
                std::memcpy(&bits, &column[r], 8);
                store_be64(&p[at], bits);
                at += 8;
            }
        out.push_back(std::move(p));
    }
    return out;
}

int zkhost_stream(watch_context &c, const std::vector<std::string> &args)
{
    std::optional<uint32_t> handle;
    int32_t index = 0;
    uint32_t per_packet = 1;
    bool repeat = false;
    std::string file;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--index" && has_value) {
            bool negative = false;
            const auto v = parse_whole(args[++i], negative);
            if (!v || negative || *v > uint64_t(INT32_MAX))
                return usage(("--index takes a stream number from 0 (not \"" + args[i] + "\")").c_str());
            index = int32_t(*v);
        } else if (a == "--file" && has_value) {
            file = args[++i];
            if (file.empty())  // else the stream's own file would be sent, unsaid
                return usage("--file takes a file name, not an empty one");
        } else if (a == "--sets-per-packet" && has_value) {
            bool negative = false;
            const auto v = parse_whole(args[++i], negative);
            per_packet = v && !negative && *v <= 100000 ? uint32_t(*v) : 0;
            if (per_packet == 0)
                return usage("--sets-per-packet takes 1 to 100000");
        } else if (a == "--repeat") {
            repeat = true;
        } else if (a.rfind("--", 0) == 0 || handle) {
            return usage(("unknown argument \"" + a + "\"").c_str());
        } else {
            bool negative = false;
            const auto v = parse_whole(a, negative);
            if (!v || negative || *v > 0xFFFFFFFFu)
                return usage(("\"" + a + "\" is no sequence handle").c_str());
            handle = uint32_t(*v);
        }
    }
    if (!handle)
        return usage("stream HANDLE [--index N] [--file FILE] [--sets-per-packet K] [--repeat]");
    std::string error;
    // Checked before the image is asked anything (it is read once the image described the stream).
    if (!file.empty() && !is_regular_file(file, error))
        return usage(error.c_str());
    // The tool takes no turn on the whole image: the sequence's own start
    // comes from another zkhost meanwhile. It takes the turn of each pipe it
    // writes: the runtime's Global Control for its two calls, as `seq`
    // commands do, and the stream's own while it streams.
    std::unique_ptr<link> owned = c.host_memory.empty() ? nullptr : link::attach(c.host_memory, error, true);
    link &l = owned ? *owned : c.memory;
    const std::function<void()> step = [&c] {
        if (c.step)
            c.step();
        else
            usleep(1000);
    };
    seq_client runtime(l, step, c.timeout_ms);
    if (!runtime.ready()) {
        std::fprintf(stderr, "zkhost stream: %s\n", runtime.problem().c_str());
        return EXIT_FAILED;
    }
    // The image does not answer for a handle it does not have.
    const auto sequences = runtime.sequences();
    if (std::none_of(sequences.begin(), sequences.end(), [&](const auto &q) { return q.first == *handle; })) {
        std::fprintf(stderr, "zkhost stream: no sequence 0x%08X on the image (`seq list` shows the handles)\n",
                     *handle);
        return EXIT_FAILED;
    }
    rpc_values out;
    int rc = runtime.runtime_call(CMD_NUMBER_OF_STREAMS, {rpc_value::d(int32_t(*handle))}, "%d %d", out);
    if (rc < 0 || out[0].i != 0) {
        std::fprintf(stderr,
                     "zkhost stream: sequence 0x%08X: the image did not say how many data streams it has (%d)\n",
                     *handle, rc < 0 ? rc : int(out[0].i));
        return EXIT_FAILED;
    }
    if (out[1].i <= index) {
        std::fprintf(stderr, "zkhost stream: sequence 0x%08X has %d data stream%s: no stream %d\n", *handle,
                     int(out[1].i), out[1].i == 1 ? "" : "s", index);
        return EXIT_FAILED;
    }
    rc = runtime.runtime_call(CMD_STREAM_INFO, {rpc_value::d(int32_t(*handle)), rpc_value::d(index)}, "%d %r %u",
                              out);
    if (rc < 0 || out[0].i != 0) {
        std::fprintf(stderr, "zkhost stream: no information on data stream %d (%d)\n", index,
                     rc < 0 ? rc : int(out[0].i));
        return EXIT_FAILED;
    }
    const uint32_t descriptor = uint32_t(out[2].i);
    auto info = decode_info(out[1].bytes, error);
    // A stop cuts the PC's reader short: that, not the information, is why.
    if (!info && c.stop && *c.stop)
        error = std::string(stop_is_image_end() ? "the image ended" : "interrupted") +
                " while the stream information was read: nothing was sent";
    if (!info) {
        std::fprintf(stderr, "zkhost stream: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (file.empty())
        file = info->file;
    stream_table table;
    if (ends_with(lower(file), ".csv"))
        table = read_stream_csv(file, info->names);
    else if (ends_with(lower(file), ".mat"))
        table = read_stream_mat(file, info->names);
    else
        table.error = file + ": MDF 4 files are not read by this build; export the group as CSV and give --file";
    if (table.error.empty()) {
        select_rows(table, *info);
        if (table.columns[0].empty())
            table.error = file + ": no data sets between start and start + duration";
    }
    if (!table.error.empty()) {
        std::fprintf(stderr, "zkhost stream: %s\n", table.error.c_str());
        return EXIT_FAILED;
    }
    // A packet must fit the stream's buffer: an eighth of its receive queue.
    const uint32_t buffer = info->receive_capacity / 8;
    const uint32_t set = uint32_t(info->names.size() * 8);
    if (info->mode == RM_LINEAR)
        per_packet = 1;
    per_packet = std::max<uint32_t>(1, std::min(per_packet, buffer > 20 ? (buffer - 20) / set : 1));
    pipe_client pipe(l, descriptor);
    if (!pipe.valid()) {
        std::fprintf(stderr, "zkhost stream: the stream's pipe: %s\n", pipe.problem().c_str());
        return EXIT_FAILED;
    }
    // One streamer at a time per stream: another one's packets and its
    // answers would be mixed with ours.
    const pipe_turn turn(l, pipe, "streams into this data stream");
    if (!turn.held()) {
        std::fprintf(stderr, "zkhost stream: interrupted while waiting\n");
        return EXIT_FAILED;
    }
    int32_t identifier = 0;
    auto packets = stream_packets(table, per_packet, identifier);
    size_t next = 0;
    std::printf("streaming %s: %zu data sets of %zu values in %zu packets to %s\n", file.c_str(),
                table.columns[0].size(), info->names.size() - 1, packets.size(), info->names[0].c_str());
    // Whoever waits for the "streaming" line never sees it on a full disk:
    // nothing is streamed, and the caller says why.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return EXIT_FAILED;
    bool replayed = false;
    for (;;) {
        // Ctrl-C is how a --repeat stream ends once it served a replay;
        // before that the replay did not get its data.
        if (c.stop && *c.stop) {
            if (repeat && replayed)
                return EXIT_OK;
            std::fflush(stdout);
            std::fprintf(stderr, "zkhost stream: %s before the target stopped the replay (%zu of %zu packets sent)\n",
                         stop_is_image_end() ? "the image ended" : "interrupted", next, packets.size());
            return EXIT_FAILED;
        }
        bool idle = true;
        std::vector<uint8_t> m;
        while (pipe.from_target().receive(m) == 8) {
            idle = false;
            const int32_t word = int32_t(load_be32(&m[0])), id = int32_t(load_be32(&m[4]));
            if (word == -1) {
                // Stopped before all was sent: the sequence stopped reading,
                // or the stream ran dry (a busy PC) and the sequence got an error.
                const bool short_of = next < packets.size();
                if (short_of)
                    std::printf("stopped by the target after %zu of %zu packets: the replay ended before its data "
                                "(the sequence stopped reading, or the stream ran dry: `zkhost seq exception HANDLE` "
                                "says which)\n",
                                next, packets.size());
                else
                    std::printf("stopped by the target after %zu packets\n", next);
                if (std::fflush(stdout) != 0 || std::ferror(stdout))
                    return EXIT_FAILED;
                if (!repeat)
                    return short_of ? EXIT_FAILED : EXIT_OK;
                replayed = true;
            } else if (word >= 0 && id != identifier) {
                // Sent anew from packet `word` under the new identifier.
                identifier = id;
                packets = stream_packets(table, per_packet, identifier);
                next = std::min<size_t>(size_t(word), packets.size());
            }
        }
        if (next < packets.size()) {
            const int sent = pipe.to_target().send(packets[next]);
            if (sent >= 0) {
                ++next;
                idle = false;
            } else if (sent != pipe_layout::EMPTY_OR_FULL) {
                std::fprintf(stderr, "zkhost stream: the stream's pipe refuses packet %zu (%d)\n", next, sent);
                return EXIT_FAILED;
            }
        }
        if (idle)
            step();
    }
}

}  // namespace hostlink

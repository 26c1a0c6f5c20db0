// A bound or wait in board code decides on the board's counted time
// (device_clock_passed, poll_until): a raw clock difference counts a hold of
// the host as board time and ends a wait early or times out falsely. The
// board's sources are scanned for raw clock differences and comparisons, also
// through what carries a clock reading on (a variable, a lambda, a helper that
// returns one); each one left is a time stamp or measurement listed here with
// its reason, and each entry stands for exactly one line.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct raw_bound_allowed {
    const char *file;
    const char *text;  // a piece of the line
    const char *why;
    unsigned lines = 1;  // the lines it stands for
};

const raw_bound_allowed raw_bound_allowed_sites[] = {
    {"can/zkcanfd7310.cpp", "tb_read_lower() - start_lower", "a measurement (the PLL's frequency)"},
    {"can/zkpll_ics307.cpp", "zkcanfd7310_seconds_since(t0) - zkcanfd7310_seconds_since(t1)", "the same measurement"},
    {"can/zkpll_ics307.cpp", "seconds > 0.0 ?", "the same measurement"},
    {"can/zkcancore2.cpp", "ZkCanCore2_decodeToFloat64(w) - now", "a clock offset"},
    {"frame/intlock.h", "zk_int_lock_time(status) - hblib_int_disable_start_time", "a measured lock time"},
    {"kernel/rud_it.cpp", "lead < least_lead", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "lead - k_periods", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "ts_timestamp_interval(&now, &h->activation_time) <=", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "ts_timestamp_interval(&t, &h->activation_time) < 1.0", "where a timer event goes, no wait"},
    {"kernel/rud_it.cpp", "ts_timestamp_interval(&t, &h->activation_time) <=", "where a timer event goes, no wait"},
    {"kernel/timesync.cpp", "now - *g_ZkTimeSync.currentTime", "a clock offset"},
    {"kernel/timesync.cpp", "m.lastSync + m.period < now", "the time sync's period, on the time of day"},
    {"testrun/stepping.cpp", "zkqsx_pre_comp_exec_time", "a measured execution time"},
    {"testrun/stepping.cpp", "zkqsx_post_comp_exec_time", "a measured execution time"},
    {"testrun/rs232lib.cpp", "Time consumed by zkser_init", "a measured time, printed"},
    {"platform/io.h", "device_clock_seen() >= *d.plain_until", "a device window's validity"},
    // Bounds still raw, each left for a reason of its own:
    {"testrun/port_time.cpp", "timebase_ticks() - start", "the test runtime's own wait"},
    {"testrun/port_time.cpp", "zkqsx_host_clock_read() - since", "a wait for a peer on the host: the host's time"},
    // On time stamps of the raw clock, not yet moved to the counted time:
    {"daq/daq_bg.cpp", "now - bg.slot_start >= TIME_SLOT", "not yet moved"},
    {"daq/daq_bg.cpp", "now - t0 > LIST_SLICE", "not yet moved"},
    {"frame/stdsvc.cpp", "double(now - stamp)", "not yet moved"},
};

struct source_file {
    std::string name;  // relative to the source root
    std::vector<std::string> lines;  // comments cut off
    std::vector<std::string> raw_lines;
};

// What reads a clock as it is, or gives the span between two readings.
const char *const clock_reads = "device_clock|device_clock_seen|tb_read|tb_read_lower|tb_read_lower_seen|"
                                "tb_read_upper|tb_read_held|tb_now|ts_time_read|zkqsx_time_read|"
                                "zk7310_timebase_fltread|ts_timestamp_interval";

std::string alternatives(const std::set<std::string> &names)
{
    std::string r;
    for (const std::string &n : names)
        r += (r.empty() ? "" : "|") + n;
    return r;
}

// A name carries a clock reading if it is given one straight from a read (a
// variable, a lambda returning one), or if it is a function that returns one
// (found by its header at the line's start).
void add_carriers(const source_file &f, const std::set<std::string> &clocks, std::set<std::string> &vars,
                  std::set<std::string> &funcs)
{
    // built once for each set of clock names: the patterns are slow to build
    static std::map<std::string, std::pair<std::regex, std::regex>> built;
    const std::string names = alternatives(clocks);
    auto it = built.find(names);
    if (it == built.end()) {
        const std::string any = R"(\b(?:)" + names + R"()\s*\()";
        it = built.try_emplace(names, std::regex(R"(\b(\w+)\s*=\s*(?:\[[^\]]*\]\s*(?:\(\))?\s*\{\s*return\s+)?(?:\w+::)*)" + any),
                               std::regex(any)).first;
    }
    const std::regex &assigned = it->second.first, &reads = it->second.second;
    static const std::regex header(R"(^[A-Za-z_][\w:<>,*& ]*?\b(\w+)\s*\([^;]*$)");
    std::string function;
    for (const std::string &line : f.lines) {
        std::smatch m;
        if (line.empty() || line.find('(') == std::string::npos)
            continue;
        if (std::isalpha(static_cast<unsigned char>(line[0])) && line.find(';') == std::string::npos &&
            std::regex_search(line, m, header) && line.rfind("namespace", 0) != 0)
            function = m[1];
        bool mentioned = false;  // a cheap look first: the patterns are slow
        for (const std::string &c : clocks)
            mentioned = mentioned || line.find(c) != std::string::npos;
        if (!mentioned)
            continue;
        if (line.find('=') != std::string::npos && std::regex_search(line, m, assigned))
            vars.insert(m[1]);
        if (!function.empty() && line.find("return") != std::string::npos && std::regex_search(line, reads))
            funcs.insert(function);
    }
}

// A clock reading (or what carries one) on either side of a difference or
// comparison; a shift into a stream or a member access is none.
struct raw_bound_pattern {
    std::string name;
    std::regex left, right;
    explicit raw_bound_pattern(const std::string &n)
        : name(n),
          left(R"(\b)" + n + R"(\b(?:\s*\((?:[^()]|\([^()]*\))*\))?\s*(?:-(?![-=>])|<(?![<])|>(?![>])))"),
          right(R"((?:^|[^<>-])(?:<=?|>=?|-)\s*(?:\w+::)*)" + n + R"(\b)")
    {
    }
    bool in(const std::string &line) const
    {
        return line.find(name) != std::string::npos && (std::regex_search(line, left) || std::regex_search(line, right));
    }
};

TEST(RawBoundScan, EveryBoundDecidesOnTheCountedClock)
{
    const std::filesystem::path root = ZK_SOURCE_DIR;
    std::vector<source_file> files;
    for (const char *dir : {"app", "buscustom", "can", "daq", "ecutbm", "flash", "frame", "host", "io", "kernel",
                            "platform", "start", "testrun"}) {
        if (!std::filesystem::is_directory(root / dir))
            continue;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root / dir)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                continue;
            source_file f{std::filesystem::relative(e.path(), root).generic_string(), {}, {}};
            const std::string name = e.path().filename().string();
            // the rule itself, and device models (a device's own time)
            if (f.name == "platform/cpu.h" || f.name == "platform/cpu.cpp" ||
                (f.name.rfind("platform/", 0) == 0 &&
                 (name.find("_model.") != std::string::npos || name.find("_module.") != std::string::npos)))
                continue;
            static const std::regex text(R"("(?:[^"\\]|\\.)*")");
            // a raw span handed to the counted rule is what that rule takes
            static const std::regex handed(R"(device_clock_span_passed\((?:[^,()]|\([^()]*\))*,)");
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) {
                f.raw_lines.push_back(line);
                std::string code = line.substr(0, line.find("//"));
                if (code.find('"') != std::string::npos)
                    code = std::regex_replace(code, text, "\"\"");
                if (code.find("device_clock_span_passed(") != std::string::npos)
                    code = std::regex_replace(code, handed, "device_clock_span_passed(span,");
                f.lines.push_back(code);
            }
            files.push_back(std::move(f));
        }
    }
    ASSERT_GT(files.size(), 100u) << "the sources were not found under " << root;

    // helpers returning a clock reading count everywhere; variables in their file
    std::set<std::string> clocks;
    {
        const std::string all = clock_reads;
        for (size_t p = 0, q; p <= all.size(); p = q + 1) {
            q = all.find('|', p);
            q = q == std::string::npos ? all.size() : q;
            clocks.insert(all.substr(p, q - p));
        }
    }
    for (int round = 0; round < 2; ++round)
        for (const source_file &f : files) {
            std::set<std::string> vars;
            add_carriers(f, clocks, vars, clocks);
        }
    std::map<std::string, raw_bound_pattern> patterns;
    auto pattern = [&](const std::string &n) -> const raw_bound_pattern & {
        return patterns.try_emplace(n, n).first->second;
    };

    std::vector<std::string> found;
    std::map<const raw_bound_allowed *, unsigned> uses;
    for (const source_file &f : files) {
        std::set<std::string> vars, funcs;
        add_carriers(f, clocks, vars, funcs);
        vars.insert(clocks.begin(), clocks.end());
        std::vector<const raw_bound_pattern *> file_patterns;
        for (const std::string &v : vars)
            file_patterns.push_back(&pattern(v));
        for (size_t n = 0; n < f.lines.size(); ++n) {
            bool raw = false;
            for (const raw_bound_pattern *p : file_patterns)
                raw = raw || p->in(f.lines[n]);
            if (!raw)
                continue;
            const raw_bound_allowed *allowed = nullptr;
            for (const raw_bound_allowed &a : raw_bound_allowed_sites)
                if (f.name == a.file && f.raw_lines[n].find(a.text) != std::string::npos)
                    allowed = &a;
            if (allowed == nullptr || ++uses[allowed] > allowed->lines)
                found.push_back(f.name + ":" + std::to_string(n + 1) + ": " + f.raw_lines[n]);
        }
    }
    for (const raw_bound_allowed &a : raw_bound_allowed_sites)
        if (uses[&a] < a.lines)
            found.push_back(std::string(a.file) + ": allowed \"" + a.text + "\" is on fewer raw bounds (take it out)");
    std::string all;
    for (const std::string &f : found)
        all += f + "\n";
    EXPECT_TRUE(found.empty()) << "raw clock bounds (use board::device_clock_passed or board::poll_until):\n" << all;
}

}  // namespace

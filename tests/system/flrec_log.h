// What flrec_image logged of its recorder writes against what zkhost
// recorder reads back from its flash file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace flrec_log {

// One record as the PC tool shows it: a value with its time, or a marker
// of lost records with their count.
struct item {
    bool lost;
    int32_t value;  // the value, or the count of lost records
    double time;
};

// What the recorder must hold after a run, from the program's own log of its
// writes: each stored value; a refused one (9) counts into the marker that
// replaces the record before it.
inline std::vector<item> expected_from_log(const std::string &log)
{
    std::vector<item> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        unsigned rc;
        int value;
        double t;
        if (std::sscanf(line.c_str(), "flrec %u %d %lf", &rc, &value, &t) != 3)
            continue;
        if (rc == 0) {
            out.push_back({false, value, t});
        } else if (rc == 9 && !out.empty()) {
            if (out.back().lost)
                out.back().value++;
            else
                out.back() = {true, 2, out.back().time};
        }
    }
    return out;
}

// zkhost recorder's CSV, split by run.
inline std::vector<std::vector<item>> decoded_runs(const std::string &csv)
{
    std::vector<std::vector<item>> runs;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        unsigned run, index;
        double t;
        int value;
        char name[128];
        if (std::sscanf(line.c_str(), "%u,%lf,%u,%127[^,],%d", &run, &t, &index, name, &value) != 5)
            continue;
        if (runs.size() < run)
            runs.resize(run);
        runs[run - 1].push_back({index == 0, value, t});
    }
    return runs;
}

// The values in order, each at the time the program read just before its
// write (10.24 us units). On the wall clock the host may hold the image
// between that read and the write's own: the record is then later, never
// earlier.
inline void expect_same(const std::vector<item> &got, const std::vector<item> &want, size_t n,
                        bool wall_clock = false)
{
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(got[i].lost, want[i].lost) << "record " << i;
        ASSERT_EQ(got[i].value, want[i].value) << "record " << i;
        if (want[i].lost)
            continue;
        if (wall_clock) {
            ASSERT_GE(got[i].time, want[i].time - 25e-6) << "record " << i;
        } else {
            ASSERT_NEAR(got[i].time, want[i].time, 25e-6) << "record " << i;
        }
    }
}

}  // namespace flrec_log

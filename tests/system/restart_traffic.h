// Camera traffic for the restart tests: the lane message (identifier 0x4C,
// CAN FD with bit-rate switch, 64 bytes) every PERIOD_SECONDS, its signal 1
// (bytes 0-1) a different value in every frame.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace restart_traffic {

constexpr double PERIOD_SECONDS = 0.5;
// The frame counter adds the bus statistics once a second.
constexpr double STATISTICS_SECONDS = 1.0;

inline void write_log(const std::string &path, double seconds)
{
    std::ofstream log(path);
    const int frames = int(seconds / PERIOD_SECONDS);
    std::string data(128, '0');
    for (int i = 0; i < frames; ++i) {
        const unsigned v = 1000u + unsigned(i) % 60000u;
        char b[5];
        std::snprintf(b, sizeof b, "%02X%02X", v & 0xFFu, v >> 8);
        data.replace(0, 4, b);
        char head[48];
        std::snprintf(head, sizeof head, "(%.6f) can0 04C##1", i * PERIOD_SECONDS);
        log << head << data << '\n';
    }
}

}  // namespace restart_traffic

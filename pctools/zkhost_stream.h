// zkhost's data streaming to a sequence's data stream:
//
//   stream HANDLE [--index N] [--file FILE] [--sets-per-packet K] [--repeat]
//
// The stream's information comes from the test runtime (commands 11 and 12):
// the data file, the time vector and channel names, the model step, the
// replay mode, start, duration and downsampling. The data is read from a MAT
// file (level 5, through matio where the build has it) or from a CSV file
// whose header row names the same columns (time vector first or anywhere);
// MDF 4 files are not read by this build: export the channel group as CSV.
// Packets go into the stream's pipe as room allows; the tool answers the
// target's start, resume, repeat and stop messages, and ends at the stop of
// the replay (--repeat: serves repeated replays until Ctrl-C).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pctools/zkhost_watch.h"

namespace hostlink {

int zkhost_stream(watch_context &c, const std::vector<std::string> &args);

// A table read from a data file: one column per name, in the names' order.
struct stream_table {
    std::vector<std::vector<double>> columns;  // [0] the time vector
    std::string error;
};
// The largest CSV a stream takes (it is read whole before it is parsed).
constexpr size_t STREAM_FILE_LIMIT = size_t(1) << 30;
// A regular file only: a FIFO, device or directory is refused unread.
stream_table read_stream_csv(const std::string &path, const std::vector<std::string> &names);
stream_table read_stream_mat(const std::string &path, const std::vector<std::string> &names);

// The packets of a table (big-endian, 20-byte header), `per_packet` data sets
// each, the last one with command 3.
std::vector<std::vector<uint8_t>> stream_packets(const stream_table &t, uint32_t per_packet, int32_t identifier);

}  // namespace hostlink

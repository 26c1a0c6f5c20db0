// zkhost commands over the image's data acquisition service: a capture of
// variables by a DAQ list with start and stop triggers, written as CSV, and
// the reading and writing of one variable through a server's calibration
// mailbox. Variables are named by the image's symbols (--image), as for the
// watch commands; trigger equations are RPN text over them.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pctools/symbols.h"
#include "pctools/zkhost_watch.h"

namespace hostlink {

// "NAME 100 >" style text into the host's token words of a float64
// equation: variables by symbol in the type every command gives them (their
// debug type or NAME:type), numbers as constants, operators by name
// (+ - * / pow % abs neg and or xor not == > < >= <= != nand nor eqv min max
// sin cos rises falls changed increased decreased ; as the stage separator).
std::optional<std::vector<uint32_t>> daq_rpn_compile(image_variables &vars, const std::string &text,
                                                     std::string &error);

// zkhost ... daq SYMBOL[:type]... [--period S] [--service N] [--start RPN] [--stop RPN]
//            [--pretrigger N] [--count N] [--out FILE]
int zkhost_daq(watch_context &c, const std::vector<std::string> &args);
// Test hook: runs as the tool marks the server it made (none: nothing), so a
// test can stop a tool there.
void daq_on_server_marking(std::function<void()> hook);
// zkhost ... calibrate SYMBOL[:type] [VALUE]
int zkhost_calibrate(watch_context &c, const std::vector<std::string> &args);

}  // namespace hostlink

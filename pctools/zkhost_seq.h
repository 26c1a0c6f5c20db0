// zkhost's test-sequence commands over the image's test runtime:
//
//   seq load [--zud FILE] [--archive FILE]
//   seq create FILE.py|ARCHIVE.zip [--channel C] [--priority P] [--args PICKLE-or-literal] [--description TEXT]
//   seq start HANDLE [--args PICKLE-or-literal] [--follow] [--host-script FILE.py]
//   seq follow HANDLE [--host-script FILE.py]
//   seq stop|pause|continue|state|exception HANDLE
//   seq remove HANDLE|all
//   seq list
//
// A .py file is compiled by CPython 2.7 on the PC into a sequence archive
// (one stored member, the compiled module). Start and creation arguments are
// pickles: a file's bytes, or a Python literal that the PC pickles. Host calls
// of the sequence go to `hostcall(*args)` of the host script; without one
// every call is answered "no host script" (33000).
#pragma once

#include <string>
#include <vector>

#include "pctools/zkhost_watch.h"

namespace hostlink {

int zkhost_seq(watch_context &c, const std::vector<std::string> &args);

// The PC's CPython 2.7 (ZKHOST_PYTHON27 in the environment, else the one the
// build found).
std::string zkhost_python27();

}  // namespace hostlink

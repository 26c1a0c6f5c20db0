// Mappings of files the image shares with other programs (the flash file,
// the host memory's object). Another program that cuts such a file short
// under the running image leaves pages with no storage behind them: the
// first touch of one raises SIGBUS. That is none of the image's own code;
// the fault handler asks here before it takes a fault as the board's.
#pragma once

#include <cstddef>

namespace board {

// `fd` is the mapped file (open while mapped); `what` names it in messages
// ("flash file /tmp/a.flash"); `fill` is what its pages past the cut read
// as once they are gone (0xFF: erased flash); `path`, when given, the name
// other programs find the file by (see file_mapping_moved).
void file_mapping_add(void *base, size_t size, int fd, const char *what, unsigned char fill,
                      const char *path = nullptr);
void file_mapping_remove(void *base);

// When `addr` lies in such a mapping: the mapping becomes private memory,
// what the file still holds and the fill byte past it, so the access that
// faulted goes on (writes from then on reach no file), and the hook set
// below is told (once per mapping) with its name. Async-signal-safe.
bool file_mapping_lost(const void *addr);

// The name (`what`) of a mapped file whose path leads to no file any more,
// or to another one (removed, or another file moved over it): what is
// written to it reaches no file a later program opens. Null when none.
const char *file_mapping_moved();

// Called from the fault handler: the image ends with the reason.
void file_mapping_on_lost(void (*hook)(const char *what));

}  // namespace board

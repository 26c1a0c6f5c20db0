// Standard input, output and error kept open for the program's whole life.
//
// A program started with one of them closed (`>&-`, `2>&-`, `<&-`) would get
// that number back from its first open: the host memory, the flash file or a
// socket would become "standard output", and every printf would write into
// it. Called first thing in main, before anything is opened; a closed one is
// put on /dev/null. Header-only: the PC tools share it without the board.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace zk {

// False when a closed one could not be filled (no /dev/null): the caller
// must not open anything then.
inline bool keep_standard_streams_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0)
            return false;
        // open takes the lowest free number, which is this one (the lower
        // ones are open by now); anything else is moved there.
        if (null != fd) {
            const int moved = dup2(null, fd);
            close(null);
            if (moved != fd)
                return false;
        }
    }
    return true;
}

}  // namespace zk

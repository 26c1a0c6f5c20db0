// Candump log lines into the CAN FD module's frame source: whatever the lines
// hold, the reader reports and skips what it cannot parse, the module takes the
// rest into its receive FIFO and the driver-side window reads stay in bounds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/canfd_module.h"
#include "platform/cpu.h"
#include "platform/memory.h"

namespace {

void quiet(const char *, unsigned, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint32_t base = [] {
        board::memory_init();
        board::cpu_reset();
        board::time_set_rate(25000000);
        return 0x0E000006u;
    }();
    // every line on its own through the parser
    char line[600];
    size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
    std::memcpy(line, data, n);
    line[n] = '\0';
    board::canfd_frame f;
    const char *why;
    board::canfd_log_parse(line, &f, &why);

    // the whole input as a log file replayed through the module
    char path[] = "/tmp/canfd_fuzzXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    board::canfd_module_state *m = board::canfd_module_install(base);
    board::canfd_log_reader *r = board::canfd_log_open(path, quiet);
    board::canfd_module_set_source(m, board::canfd_log_source(r));
    board::canfd_module_reg_write(m, 0x190E, 0x8000);
    board::canfd_module_reg_write(m, 0x1800, 0x0002);
    for (int step = 0; step < 64; ++step) {
        board::time_advance(board::time_rate() / 100);
        for (uint16_t level = board::canfd_module_reg_read(m, 0x1806); level; --level) {
            for (uint32_t o = 0x1820; o < 0x1870; o += 2)
                (void)board::canfd_module_reg_read(m, o);
            board::canfd_module_reg_write(m, 0x1870, 1);
        }
    }
    board::canfd_log_close(r);
    board::canfd_module_remove(base);
    unlink(path);
    return 0;
}

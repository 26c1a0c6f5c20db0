// What a wait on the image costs per poll: the look at the image's process
// (/proc) that decides whether host time counts, alone and as the waits
// take it (at most every few ms). The "image" is this process: a host
// memory object with an instance record naming it, its lock held here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "pctools/hostlink.h"
#include "platform/endian.h"

namespace {

struct own_image {
    std::string name = "/zk_bench_image_wait_" + std::to_string(getpid());
    int fd = -1;
    std::unique_ptr<hostlink::link> link;

    own_image()
    {
        constexpr uint32_t board = 0x10000, size = board + hostlink::layout::INSTANCE_RECORD_SIZE;
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, size) != 0)
            return;
        uint8_t record[16] = {};
        store_be32(record + hostlink::layout::INSTANCE_WORD_MAGIC, hostlink::layout::INSTANCE_MAGIC);
        store_be32(record + hostlink::layout::INSTANCE_WORD_PID, uint32_t(getpid()));
        if (pwrite(fd, record, sizeof record, board) != ssize_t(sizeof record))
            return;
        struct flock f{};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        f.l_start = board;
        f.l_len = 1;
        if (fcntl(fd, F_OFD_SETLK, &f) != 0)
            return;
        std::string error;
        link = hostlink::link::attach(name, error);
    }
    ~own_image()
    {
        link.reset();
        if (fd >= 0)
            close(fd);
        shm_unlink(name.c_str());
    }
};

void BM_ImageChanceLook(benchmark::State &state)
{
    own_image image;
    if (!image.link || !image.link->image_instance()) {
        state.SkipWithError("no host memory object with an instance record");
        return;
    }
    hostlink::image_chance chance(*image.link);
    for (auto _ : state)
        benchmark::DoNotOptimize(chance.given_ms());
}
BENCHMARK(BM_ImageChanceLook);

void BM_ImageWaitPoll(benchmark::State &state)
{
    own_image image;
    if (!image.link || !image.link->image_instance()) {
        state.SkipWithError("no host memory object with an instance record");
        return;
    }
    hostlink::image_wait bound(*image.link, 1 << 30);
    for (auto _ : state)
        benchmark::DoNotOptimize(bound.over());
}
BENCHMARK(BM_ImageWaitPoll);

}  // namespace

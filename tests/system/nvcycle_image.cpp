// A test build of the image (the shipped model keeps no data sets): the same
// frame, model and subsystems, plus a background loop that cycles NV data
// sets without end while the flight recorder (a ring) takes 20 values a
// step, as an application that saves its data every few seconds does.
// A cycle reads every set, writes the next generation into all of them,
// transfers and starts the next cycle. Each set's bytes tell their
// generation, so the first cycle of a run checks what the last run left:
// "nv start GEN" when every set holds one generation (0: none stored), else
// "nv start mixed". After each transfer: "nv stored GEN"; a later cycle
// that reads back other than what it stored says "nv read back ...".
// NVCYCLE_LARGE=N: N more sets of 65,535 bytes (default 3).
// NVCYCLE_BUFFER_MAX=K: the flash devices say a buffer program takes at most
// 2^K times its typical time (the driver's bound; default 3).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/image.h"
#include "flash/flash7310.h"
#include "flash/zkflrec.h"
#include "flash/zknvdata.h"
#include "frame/stdsvc.h"
#include "kernel/rud.h"
#include "platform/flash_model.h"

namespace {

std::vector<uint16_t> sizes = {4, 1, 300, 0, 2000};
uint32_t generation = 0;
bool started = false;
uint16_t ix = 0;
int32_t steps = 0;

// Set 0 holds the generation itself; every other set's bytes follow it.
uint8_t byte_of(uint32_t gen, size_t set, size_t i)
{
    return set == 0 ? uint8_t(gen >> (8 * i)) : uint8_t(gen * 7 + set * 13 + i);
}

void fill(std::vector<uint8_t> &b, uint32_t gen, size_t set)
{
    for (size_t i = 0; i < b.size(); i++)
        b[i] = byte_of(gen, set, i);
}

// Before the first flash work: the devices' data, and the driver's bounds
// taken from them again.
void devices_say_buffer_max()
{
    const char *k = std::getenv("NVCYCLE_BUFFER_MAX");
    if (!k)
        return;
    board::flash_model_timing t = board::flash_model_get_timing();
    t.cfi_max_buffer = uint8_t(std::atoi(k));
    board::flash_model_set_timing(t);
    flash7310_flash_timeouts_get();
}

void cycle()
{
    if (!ZkFlRecInitDone) {
        devices_say_buffer_max();
        zkflrec_initialize(1, 4);
        zkflrec_add_variable("Test.Step", 1, &ix);
        zkflrec_start();
    }
    zknvdata_init();  // once per run
    // Every set read: the stored bytes, or generation 0's as defaults.
    std::vector<std::vector<uint8_t>> sets(sizes.size());
    std::vector<uint8_t> defaults;
    for (size_t k = 0; k < sizes.size(); k++) {
        sets[k].resize(sizes[k]);
        defaults.resize(sizes[k]);
        fill(defaults, 0, k);
        zknvdata_read(("set" + std::to_string(k)).c_str(), sets[k].data(), sizes[k], defaults.data());
    }
    const uint32_t stored = uint32_t(sets[0][0]) | uint32_t(sets[0][1]) << 8 | uint32_t(sets[0][2]) << 16 |
                            uint32_t(sets[0][3]) << 24;
    bool mixed = false;
    std::vector<uint8_t> want;
    for (size_t k = 1; k < sizes.size(); k++) {
        want.resize(sizes[k]);
        fill(want, stored, k);
        mixed = mixed || want != sets[k];
    }
    if (!started) {
        started = true;
        if (mixed)
            std::printf("nv start mixed\n");
        else
            std::printf("nv start %u\n", unsigned(stored));
        std::fflush(stdout);
    } else if (mixed || stored != generation) {
        std::printf("nv read back %u of %u%s\n", unsigned(stored), unsigned(generation), mixed ? " mixed" : "");
        std::fflush(stdout);
    }
    generation = stored + 1;
    for (size_t k = 0; k < sizes.size(); k++) {
        fill(sets[k], generation, k);
        zknvdata_write(("set" + std::to_string(k)).c_str(), sets[k].data(), sizes[k]);
    }
    zknvdata_flashtransfer();
    std::printf("nv stored %u\n", unsigned(generation));
    std::fflush(stdout);
    zknvdata_reinit();
}

void after_task()
{
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        hblib_background_hook(cycle);
    }
    if (ix == 0)
        return;
    steps++;
    for (int32_t k = 0; k < 20; k++)
        zkflrec_write_int32(ix, steps * 20 + k);
}

}  // namespace

IMAGE_HOLDS_STOP_SIGNALS_FIRST;

int main(int argc, char **argv)
{
    const char *l = std::getenv("NVCYCLE_LARGE");
    for (int k = 0, n = l ? std::atoi(l) : 3; k < n; k++)
        sizes.push_back(65535);
    rud_background_enter_hook_fcn_set(after_task);
    return image_main(argc, argv);
}

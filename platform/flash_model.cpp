#include "platform/flash_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/cpu.h"
#include "platform/file_mapping.h"
#include "platform/io.h"

namespace board {
namespace {

constexpr unsigned BLOCK_HALFWORDS_PER_LANE = FLASH_BLOCK_SIZE / 8;
// What a device reports of itself: its erase block is its lane's quarter of
// a board block; its size the power of two that holds its part of the window.
constexpr uint32_t DEVICE_BLOCK = FLASH_BLOCK_SIZE / FLASH_LANES;
constexpr uint16_t size_log2(uint32_t bytes, uint16_t n = 0)
{
    return (1ull << n) >= bytes ? n : size_log2(bytes, uint16_t(n + 1));
}
constexpr uint16_t DEVICE_SIZE_LOG2 = size_log2(FLASH_SIZE / FLASH_LANES);
constexpr uint32_t DEVICE_BLOCKS = (1u << DEVICE_SIZE_LOG2) / DEVICE_BLOCK;
static_assert(FLASH_BLOCK_SIZE != 0x40000u || (DEVICE_SIZE_LOG2 == 22 && DEVICE_BLOCKS == 64));

enum class mode { array, status, ident };
enum class pending { none, erase_confirm, program_data, buf_count, buf_data, buf_confirm, lock_second };
enum class op { none, program, erase, lock, unlock, suspending };

struct lane_state {
    mode m = mode::array;
    pending p = pending::none;
    uint16_t errors = 0;  // sticky error bits (0x02, 0x10, 0x20) of the last operation
    op busy = op::none;
    uint64_t done = 0;    // device-clock tick at which the busy operation ends
    bool fail_at_end = false;
    // erase in progress (running, being suspended or suspended)
    bool erasing = false;
    bool suspended = false;
    unsigned erase_block = 0;
    uint64_t erase_left = 0;
    // write buffer
    unsigned buf_block = 0;
    unsigned buf_need = 0;
    unsigned buf_n = 0;
    uint32_t buf_off[FLASH_LANE_BUFFER];
    uint16_t buf_val[FLASH_LANE_BUFFER];
    // faults
    bool stuck = false;
    unsigned fail_program = 0;
    unsigned fail_erase = 0;
    unsigned pass_program = 0;  // operations that succeed before the failures
    unsigned pass_erase = 0;
    uint16_t lock[FLASH_BLOCKS] = {};
};

// Pages of the contents that may differ from erased (since the last full
// erase) and from the checkpoint: a test that erases or rolls back the chip
// thousands of times then copies what changed, not 15.5 MB. A file shared
// with other processes is never tracked (they write it unseen).
constexpr uint32_t TRACK_PAGE = 4096;
constexpr uint32_t TRACK_PAGES = FLASH_SIZE / TRACK_PAGE;
static_assert(FLASH_SIZE % TRACK_PAGE == 0);
using page_set = std::bitset<TRACK_PAGES>;

struct flash_state {
    uint8_t *mem = nullptr;
    int fd = -1;
    bool installed = false;
    flash_model_timing timing{};
    lane_state lane[FLASH_LANES];
    int64_t cut_left = -1;
    int64_t erase_cut_left = -1;  // erases (lane 0) still to run before the cut
    bool power_lost = false;
    uint64_t programmed = 0;
    flash_model_stats stats{};
    // Cells that never program: byte offset of a halfword, its bits that stay 1.
    std::map<uint32_t, uint16_t> dead_bits;
    page_set not_erased, since_checkpoint;
    std::vector<uint8_t> checkpoint;
};

flash_state f;

unsigned lane_of(uint32_t off) { return (off >> 1) & 3u; }
unsigned block_of(uint32_t off) { return off / FLASH_BLOCK_SIZE; }
uint64_t us_ticks(uint32_t us) { return time_rate() * us / 1000000u; }

uint16_t array16(uint32_t off) { return uint16_t(f.mem[off] << 8 | f.mem[off + 1]); }
void set_array16(uint32_t off, uint16_t v)
{
    f.not_erased.set(off / TRACK_PAGE);
    f.since_checkpoint.set(off / TRACK_PAGE);
    f.mem[off] = uint8_t(v >> 8);
    f.mem[off + 1] = uint8_t(v);
}

// One halfword leaves the supply's last moment: true when it was programmed.
bool program_halfword(uint32_t off, uint16_t v)
{
    if (f.power_lost)
        return false;
    if (f.cut_left == 0) {
        f.power_lost = true;
        return false;
    }
    if (f.cut_left > 0)
        f.cut_left--;
    const auto dead = f.dead_bits.find(off);
    set_array16(off, array16(off) & (dead == f.dead_bits.end() ? v : uint16_t(v | dead->second)));
    f.programmed++;
    return true;
}

void erase_lane_block(unsigned lane, unsigned block)
{
    const uint32_t base = block * FLASH_BLOCK_SIZE + 2 * lane;
    for (uint32_t p = block * FLASH_BLOCK_SIZE / TRACK_PAGE; p <= ((block + 1) * FLASH_BLOCK_SIZE - 1) / TRACK_PAGE; p++) {
        f.not_erased.set(p);
        f.since_checkpoint.set(p);
    }
    for (unsigned i = 0; i < BLOCK_HALFWORDS_PER_LANE; i++) {
        f.mem[base + 8 * i] = 0xFF;
        f.mem[base + 8 * i + 1] = 0xFF;
    }
}

// Catches the lane up with the device clock: ends the operation that is due.
void sync(lane_state &l)
{
    if (l.busy == op::none || l.stuck)
        return;
    if (device_clock() < l.done)
        return;
    const op was = l.busy;
    l.busy = op::none;
    switch (was) {
    case op::program:
        if (l.fail_at_end)
            l.errors |= FLASH_SR_PROGRAM_ERROR;
        break;
    case op::erase: {
        l.erasing = false;
        const unsigned lane = unsigned(&l - f.lane);
        if (l.fail_at_end) {
            l.errors |= FLASH_SR_ERASE_ERROR;
        } else if (f.power_lost) {
            l.lock[l.erase_block] |= 0x02;  // the erase never finished
        } else {
            erase_lane_block(lane, l.erase_block);
            l.lock[l.erase_block] &= uint16_t(~0x02u);
            f.stats.erases_done++;
        }
        break;
    }
    case op::suspending:
        l.suspended = true;
        break;
    case op::lock:
    case op::unlock:
    case op::none:
        break;
    }
    l.fail_at_end = false;
}

uint16_t status_of(const lane_state &l)
{
    uint16_t s = l.errors;
    if (l.suspended)
        s |= FLASH_SR_SUSPENDED;
    if (l.busy == op::none && !l.stuck)
        s |= FLASH_SR_READY;
    return s;
}

void start_busy(lane_state &l, op what, uint32_t us)
{
    l.busy = what;
    l.done = device_clock() + us_ticks(us);
}

void sequence_error(lane_state &l)
{
    l.errors |= FLASH_SR_PROGRAM_ERROR | FLASH_SR_ERASE_ERROR;
    l.p = pending::none;
    l.m = mode::status;
}

bool refused_by_lock(lane_state &l, unsigned block, uint16_t error_bit)
{
    if (l.lock[block] & 1u) {
        l.errors |= FLASH_SR_LOCKED | error_bit;
        return true;
    }
    if (l.suspended && l.erase_block == block) {  // programming the block being erased
        l.errors |= error_bit;
        return true;
    }
    return false;
}

bool take_fault(unsigned &count, unsigned &pass)
{
    if (count == 0)
        return false;
    if (pass > 0) {
        pass--;
        return false;
    }
    count--;
    return true;
}

void start_program(lane_state &l, const uint32_t *off, const uint16_t *val, unsigned n, uint32_t us)
{
    l.errors = 0;
    f.stats.programs++;
    if (refused_by_lock(l, block_of(off[0]), FLASH_SR_PROGRAM_ERROR))
        return;
    l.fail_at_end = take_fault(l.fail_program, l.pass_program);
    if (!l.fail_at_end)
        for (unsigned i = 0; i < n; i++)
            program_halfword(off[i], val[i]);
    start_busy(l, op::program, us);
}

// The supply goes while this erase runs: the block is left half erased in
// every lane (its header area among the erased part), the rest untouched.
void cut_erase(unsigned block)
{
    f.power_lost = true;
    const uint32_t base = block * FLASH_BLOCK_SIZE;
    for (uint32_t off = 0; off < FLASH_BLOCK_SIZE / 2; off += 2)
        set_array16(base + off, 0xFFFF);
}

void start_erase(lane_state &l, unsigned block)
{
    l.errors = 0;
    f.stats.erases++;
    if (&l == f.lane && !f.power_lost && f.erase_cut_left >= 0 && f.erase_cut_left-- == 0)
        cut_erase(block);
    if (l.suspended || refused_by_lock(l, block, FLASH_SR_ERASE_ERROR))
        return;
    l.fail_at_end = take_fault(l.fail_erase, l.pass_erase);
    l.erasing = true;
    l.erase_block = block;
    start_busy(l, op::erase, f.timing.erase_us);
}

void write_lane(uint32_t off, uint16_t value)
{
    lane_state &l = f.lane[lane_of(off)];
    sync(l);
    const uint8_t cmd = uint8_t(value);
    if (l.busy != op::none || l.stuck) {
        // A busy device takes only a status read or, while erasing, a suspend.
        if (cmd == 0x70)
            l.m = mode::status;
        if (cmd == 0xB0 && l.busy == op::erase) {
            f.stats.suspends++;
            const uint64_t now = device_clock();
            const uint64_t latency = us_ticks(f.timing.suspend_us);
            if (l.done > now + latency) {
                l.erase_left = l.done - now - latency;
                start_busy(l, op::suspending, f.timing.suspend_us);
            }
        }
        return;
    }
    switch (l.p) {
    case pending::erase_confirm:
        l.p = pending::none;
        if (cmd == 0xD0)
            start_erase(l, block_of(off));
        else
            sequence_error(l);
        return;
    case pending::program_data:
        l.p = pending::none;
        start_program(l, &off, &value, 1, f.timing.word_us);
        return;
    case pending::buf_count:
        if (block_of(off) != l.buf_block || value >= FLASH_LANE_BUFFER) {
            sequence_error(l);
            return;
        }
        l.buf_need = value + 1u;
        l.buf_n = 0;
        l.p = pending::buf_data;
        return;
    case pending::buf_data:
        if (block_of(off) != l.buf_block) {
            sequence_error(l);
            return;
        }
        l.buf_off[l.buf_n] = off;
        l.buf_val[l.buf_n] = value;
        if (++l.buf_n == l.buf_need)
            l.p = pending::buf_confirm;
        return;
    case pending::buf_confirm:
        l.p = pending::none;
        l.m = mode::status;
        if (cmd == 0xD0 && block_of(off) == l.buf_block)
            start_program(l, l.buf_off, l.buf_val, l.buf_n, f.timing.buffer_us);
        else
            sequence_error(l);
        return;
    case pending::lock_second:
        l.p = pending::none;
        l.m = mode::status;
        l.errors = 0;
        if (cmd == 0x01) {
            l.lock[block_of(off)] |= 1u;
            start_busy(l, op::lock, f.timing.lock_us);
        } else if (cmd == 0xD0) {
            for (uint16_t &w : l.lock)
                w &= uint16_t(~1u);
            start_busy(l, op::unlock, f.timing.unlock_us);
        } else {
            sequence_error(l);
        }
        return;
    case pending::none:
        break;
    }
    switch (cmd) {
    case 0xFF:
        l.m = mode::array;
        break;
    case 0x70:
        l.m = mode::status;
        break;
    case 0x50:
        l.errors = 0;
        break;
    case 0x90:
    case 0x98:
        l.m = mode::ident;
        break;
    case 0x20:
        l.p = pending::erase_confirm;
        l.m = mode::status;
        break;
    case 0x10:
    case 0x40:
        l.p = pending::program_data;
        l.m = mode::status;
        break;
    case 0xE8:
        l.p = pending::buf_count;
        l.buf_block = block_of(off);
        l.m = mode::status;  // the answer is the status: 0x80 = a buffer is free
        break;
    case 0xD0:
        if (l.suspended) {
            f.stats.resumes++;
            l.suspended = false;
            l.busy = op::erase;
            l.done = device_clock() + l.erase_left;
        }
        l.m = mode::status;
        break;
    case 0x60:
        l.p = pending::lock_second;
        l.m = mode::status;
        break;
    default:
        break;  // unknown commands are ignored, as the devices do
    }
}

uint16_t cfi_word(unsigned w)
{
    const flash_model_timing &t = f.timing;
    switch (w) {
    case 0x10: return 0x51;  // "QRY"
    case 0x11: return 0x52;
    case 0x12: return 0x59;
    case 0x13: return 0x01;  // primary command set: Intel/Sharp
    case 0x15: return 0x31;  // primary extended table at 0x31
    case 0x1B: return 0x27;  // Vcc 2.7 .. 3.6 V
    case 0x1C: return 0x36;
    case 0x1F: return t.cfi_typ_word;
    case 0x20: return t.cfi_typ_buffer;
    case 0x21: return t.cfi_typ_erase;
    case 0x23: return t.cfi_max_word;
    case 0x24: return t.cfi_max_buffer;
    case 0x25: return t.cfi_max_erase;
    case 0x27: return DEVICE_SIZE_LOG2;  // 2^22 bytes per device (62 of its 64 blocks in the window)
    case 0x28: return 0x01;  // x16
    case 0x2A: return 0x05;  // 32-byte write buffer
    case 0x2C: return 0x01;  // one erase region
    case 0x2D: return (DEVICE_BLOCKS - 1) & 0xFF;  // blocks - 1 ...
    case 0x2E: return (DEVICE_BLOCKS - 1) >> 8;
    case 0x2F: return (DEVICE_BLOCK / 256) & 0xFF;  // ... of n x 256 bytes
    case 0x30: return (DEVICE_BLOCK / 256) >> 8;
    default: return 0;
    }
}

uint16_t read_lane(uint32_t off)
{
    lane_state &l = f.lane[lane_of(off)];
    sync(l);
    if (l.busy != op::none || l.stuck)
        return status_of(l);
    switch (l.m) {
    case mode::status:
        device_answer_since(l.done);  // ready since its last operation ended
        return status_of(l);
    case mode::ident: {
        const unsigned w = (off % FLASH_BLOCK_SIZE) / 8;
        if (w == 0)
            return 0x0089;
        if (w == 1)
            return 0x0018;
        if (w == 2)
            return l.lock[block_of(off)];
        return cfi_word(w);
    }
    case mode::array:
        break;
    }
    return array16(off);
}

// A lane that answers a read from its array and catches up with nothing
// (sync would return at once).
bool reads_array(const lane_state &l) { return l.busy == op::none && !l.stuck && l.m == mode::array; }

uint32_t dev_read(void *, uint32_t off, unsigned width)
{
    // Sweeps that scan whole blocks word by word spend most of their time here.
    if (width == 4 && (off & 3u) == 0 && reads_array(f.lane[lane_of(off)]) && reads_array(f.lane[lane_of(off + 2)])) {
        const uint8_t *p = f.mem + off;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    if (width == 4)
        return uint32_t(read_lane(off & ~1u)) << 16 | read_lane((off & ~1u) + 2);
    const uint16_t h = read_lane(off & ~1u);
    if (width == 1)
        return (off & 1) ? (h & 0xFFu) : (h >> 8);
    return h;
}

void dev_write(void *, uint32_t off, uint32_t value, unsigned width)
{
    if (width == 4) {
        write_lane(off & ~1u, uint16_t(value >> 16));
        write_lane((off & ~1u) + 2, uint16_t(value));
    } else if (width == 2) {
        write_lane(off & ~1u, uint16_t(value));
    }
    // byte stores do not reach a 16-bit device
}

void lanes_idle()
{
    for (lane_state &l : f.lane) {
        if (l.erasing)
            l.lock[l.erase_block] |= 0x02;  // an erase cut short
        l.m = mode::array;
        l.p = pending::none;
        l.errors = 0;
        l.busy = op::none;
        l.done = std::min(l.done, device_clock());  // idle from now
        l.erasing = false;
        l.suspended = false;
        l.fail_at_end = false;
    }
}

void release_memory()
{
    if (f.mem) {
        file_mapping_remove(f.mem);
        munmap(f.mem, FLASH_SIZE);
    }
    if (f.fd >= 0)
        close(f.fd);
    f.mem = nullptr;
    f.fd = -1;
}

bool fail(std::string *error, const std::string &why)
{
    if (error)
        *error = why;
    return false;
}

}  // namespace

namespace {

// A new flash file is made whole under this name beside it and then takes
// its own: a start ended half way (a kill, a power cut of the PC) leaves no
// zero-filled file that later starts would take as a damaged flash.
std::string making_name(const std::string &file) { return file + ".new"; }

// The file's pages, all of them on the disk now: a full disk found later, at
// a page the board writes, would end the process (SIGBUS).
bool map_file(int fd, std::string *error, const std::string &file)
{
    if (const int e = posix_fallocate(fd, 0, FLASH_SIZE); e != 0)
        return fail(error, file + ": " + std::strerror(e));
    void *p = mmap(nullptr, FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return fail(error, file + ": " + std::strerror(errno));
    f.fd = fd;
    f.mem = static_cast<uint8_t *>(p);
    file_mapping_add(p, FLASH_SIZE, fd, ("flash file " + file).c_str(), 0xFF, file.c_str());
    return true;
}

// One board per flash: a second image writing the same file would mix its
// pages into the first one's. The lock goes with the process.
bool lock_file(int fd, std::string *error, const std::string &file, const char *in_use)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int e = errno;
    return fail(error, file + ": " + (e == EWOULDBLOCK ? in_use : std::strerror(e)));
}

// A board's flash as it leaves the factory, in a file that appears only once
// it is whole. `replace`: an empty file of that name is there (and locked).
bool make_file(const std::string &file, bool replace, std::string *error)
{
    const std::string making = making_name(file);
    // The name is the image's only while it makes the file: a link there
    // (to another file, or a second name of one) or a FIFO is someone
    // else's, and is neither truncated nor removed.
    const int fd = open(making.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st{};
    if (fd < 0 && errno != ELOOP)
        return fail(error, making + ": " + std::strerror(errno));
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        if (fd >= 0)
            close(fd);
        return fail(error, making + ": not a file of its own; remove it");
    }
    if (!lock_file(fd, error, file, "being made by another starting image")) {
        close(fd);
        return false;
    }
    // What an earlier start left there half made goes.
    if (ftruncate(fd, 0) != 0 || !map_file(fd, error, file)) {
        if (error && error->empty())
            *error = making + ": " + std::strerror(errno);
        release_memory();
        if (f.fd != fd)
            close(fd);
        unlink(making.c_str());
        return false;
    }
    flash_model_factory_clear();
    const bool placed = replace ? rename(making.c_str(), file.c_str()) == 0
                                : renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0;
    if (!placed) {
        const int e = errno;
        release_memory();
        unlink(making.c_str());
        return fail(error, file + ": " + (e == EEXIST ? "made meanwhile by another starting image" : std::strerror(e)));
    }
    return true;
}

// The flash in `file`: an existing flash image, or a new one made whole
// (`made`).
bool install_file(const std::string &name, std::string *error, bool &made)
{
    struct stat link{};
    const bool is_link = lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    int fd = open(name.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT && !is_link)
        return made = make_file(name, false, error);
    // A link to no file yet makes its file where the link points.
    if (fd < 0 && errno == ENOENT)
        fd = open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return fail(error, name + ": " + std::strerror(errno));
    if (!lock_file(fd, error, name, "in use by another running image")) {
        close(fd);
        return false;
    }
    struct stat st{};
    fstat(fd, &st);
    if (!S_ISREG(st.st_mode)) {  // a FIFO or device has no pages to map
        close(fd);
        return fail(error, name + ": not a regular file");
    }
    const bool fresh = st.st_size == 0;
    if (!fresh && st.st_size != off_t(FLASH_SIZE)) {
        close(fd);
        return fail(error, name + ": not a flash image of " + std::to_string(FLASH_SIZE) + " bytes");
    }
    // An empty regular file (made by hand, or by a start before files were
    // made whole) is made again in one piece.
    if (fresh && !is_link) {
        made = make_file(name, true, error);
        close(fd);
        return made;
    }
    // Holes of an existing file are filled with what they read as.
    if (!map_file(fd, error, name)) {
        if (fresh)
            (void)!ftruncate(fd, 0);
        close(fd);
        return false;
    }
    if (fresh)
        flash_model_factory_clear();
    made = fresh;
    return true;
}

}  // namespace

bool flash_model_install(const char *file, std::string *error, bool *created)
{
    flash_model_remove();
    f = flash_state{};
    if (created)
        *created = false;
    bool made = false;
    if (file && *file) {
        if (!install_file(file, error, made))
            return false;
    } else {
        void *p = mmap(nullptr, FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return fail(error, std::strerror(errno));
        f.mem = static_cast<uint8_t *>(p);
        std::memset(f.mem, 0xFF, FLASH_SIZE);
        f.not_erased.reset();
    }
    if (created)
        *created = made;
    f.installed = true;
    io_map(FLASH_BASE, FLASH_SIZE, io_device{"flash", dev_read, dev_write, nullptr});
    return true;
}

void flash_model_remove()
{
    if (f.installed)
        io_unmap(FLASH_BASE);
    release_memory();
    f.installed = false;
}

bool flash_model_installed() { return f.installed; }
void flash_model_set_timing(const flash_model_timing &t) { f.timing = t; }
flash_model_timing flash_model_get_timing() { return f.timing; }
// Whatever the caller writes there is not tracked: every page may differ.
uint8_t *flash_model_bytes()
{
    f.not_erased.set();
    f.since_checkpoint.set();
    return f.mem;
}
const uint8_t *flash_model_view() { return f.mem; }

uint16_t flash_model_peek16(uint32_t addr) { return array16((addr - FLASH_BASE) & ~1u); }
uint32_t flash_model_peek32(uint32_t addr)
{
    return uint32_t(flash_model_peek16(addr)) << 16 | flash_model_peek16(addr + 2);
}
void flash_model_poke32(uint32_t addr, uint32_t value)
{
    const uint32_t off = (addr - FLASH_BASE) & ~1u;
    set_array16(off, uint16_t(value >> 16));
    set_array16(off + 2, uint16_t(value));
}

void flash_model_erase_all()
{
    if (f.fd >= 0)
        f.not_erased.set();
    for (uint32_t p = 0; p < TRACK_PAGES; p++)
        if (f.not_erased[p])
            std::memset(f.mem + p * TRACK_PAGE, 0xFF, TRACK_PAGE);
    f.since_checkpoint |= f.not_erased;
    f.not_erased.reset();
    lanes_idle();
    for (lane_state &l : f.lane)
        std::memset(l.lock, 0, sizeof l.lock);
}

void flash_model_factory_clear()
{
    flash_model_erase_all();
    constexpr uint32_t managed = 0x02200000u, valid_mark = 0x76616C69u, mark_offset = 0x24;
    for (uint32_t b = managed; b < FLASH_END; b += FLASH_BLOCK_SIZE)
        flash_model_poke32(b + mark_offset, valid_mark);
}

void flash_model_set_stuck(unsigned lane, bool stuck)
{
    lane_state &l = f.lane[lane & 3];
    if (l.stuck && !stuck)
        l.done = std::max(l.done, device_clock());  // ready from now at the earliest
    l.stuck = stuck;
}

void flash_model_set_lock_config(uint32_t addr, unsigned lane_mask, uint16_t bits)
{
    const unsigned b = block_of(addr - FLASH_BASE);
    for (unsigned k = 0; k < FLASH_LANES; k++)
        if (lane_mask & (1u << k))
            f.lane[k].lock[b] = bits;
}

uint16_t flash_model_lock_config(uint32_t addr, unsigned lane) { return f.lane[lane & 3].lock[block_of(addr - FLASH_BASE)]; }
void flash_model_fail_program(unsigned lane, unsigned count, unsigned after)
{
    f.lane[lane & 3].fail_program = count;
    f.lane[lane & 3].pass_program = after;
}
void flash_model_fail_erase(unsigned lane, unsigned count, unsigned after)
{
    f.lane[lane & 3].fail_erase = count;
    f.lane[lane & 3].pass_erase = after;
}

void flash_model_power_cut_after(int64_t halfwords)
{
    f.cut_left = halfwords;
    f.power_lost = false;
}

void flash_model_power_cut_at_erase(int64_t erases)
{
    f.erase_cut_left = erases;
    f.power_lost = false;
}

bool flash_model_power_lost() { return f.power_lost; }

void flash_model_power_restore()
{
    for (lane_state &l : f.lane)
        sync(l);
    lanes_idle();
    f.cut_left = -1;
    f.erase_cut_left = -1;
    f.power_lost = false;
    // A failure set for the cycle the cut ended does not wait for the next.
    for (lane_state &l : f.lane)
        l.fail_program = l.fail_erase = l.pass_program = l.pass_erase = 0;
}

void flash_model_set_dead_bits(uint32_t addr, uint16_t bits)
{
    const uint32_t off = (addr - FLASH_BASE) & ~1u;
    if (bits)
        f.dead_bits[off] = bits;
    else
        f.dead_bits.erase(off);
}

uint64_t flash_model_programmed_halfwords() { return f.programmed; }

void flash_model_checkpoint()
{
    f.checkpoint.assign(f.mem, f.mem + FLASH_SIZE);
    f.since_checkpoint.reset();
}

void flash_model_rollback()
{
    if (f.checkpoint.size() != FLASH_SIZE)
        return;
    if (f.fd >= 0)
        f.since_checkpoint.set();
    for (uint32_t p = 0; p < TRACK_PAGES; p++)
        if (f.since_checkpoint[p]) {
            std::memcpy(f.mem + p * TRACK_PAGE, f.checkpoint.data() + p * TRACK_PAGE, TRACK_PAGE);
            f.not_erased.set(p);
        }
    f.since_checkpoint.reset();
}
flash_model_stats flash_model_get_stats() { return f.stats; }

}  // namespace board

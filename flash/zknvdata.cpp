#include "flash/zknvdata.h"

#include <cstring>

#include "flash/zkflash.h"
#include "flash/zkflash_chain.h"
#include "flash/zkflash_cmd.h"
#include "frame/board_init.h"
#include "frame/cfg.h"
#include "frame/crc.h"
#include "frame/heap.h"
#include "host/module_ids.h"
#include "host/msg.h"
#include "host/vcm.h"
#include "platform/endian.h"
#include "platform/exit.h"
#include "platform/memory.h"

extern "C" {
zknvdata_handle ZKNVDataHandle = {};
}

namespace {

constexpr uint32_t VCM_ID_NVDATA_STRUCT = 0x1125;
constexpr const char *READ_FAILED = "ZkNVData: Flash read access failed (error: %d)";
constexpr const char *WRITE_FAILED = "ZkNVData: Flash write access failed (error: %d)";
zknvdata_handle &h = ZKNVDataHandle;

[[noreturn]] void fatal(int number, const char *text)
{
    msg_error_set(MSG_SM_HBLIB, number, text);
    board::board_exit(1);
}

[[noreturn]] void fatal_code(int number, const char *format, int code)
{
    msg_error_printf(MSG_SM_HBLIB, number, format, code);
    board::board_exit(1);
}

void warn(int number, const char *text) { msg_warning_set(MSG_SM_HBLIB, number, text); }

// A set's data: a set of length 0 may come with no buffers at all.
void copy_data(void *to, const void *from, uint16_t length)
{
    if (length)
        std::memcpy(to, from, length);
}

// The key of a name: padded with spaces to 10 characters.
void make_key(const char *name, char key[12])
{
    const size_t n = name ? std::strlen(name) : 0;
    if (n > ZKNVDATA_NAME)
        fatal(559, "ZkNVData: Only 10 characters for dataname length allowed.");
    std::memset(key, ' ', ZKNVDATA_NAME);
    std::memcpy(key, name, n);
    key[10] = key[11] = '\0';
}

void read_words(uint32_t address, uint32_t count, uint32_t *out)
{
    if (const int16_t rc = zkflash_block_read32(address, count, out))
        fatal_code(550, READ_FAILED, rc);
}

// The section is read and programmed directly, past the flash machine: the
// machine first finishes what it has in work (a recorder's page write or
// ring erase; a read while a device erases gives its status, not data) and
// takes nothing new until the access is over. A machine that does not get
// idle (a device that never gets ready) ends the image with the error of
// the access, before anything was read or programmed.
class machine_held {
public:
    machine_held(int number, const char *format)
    {
        // What is in work: an erase, the suspends and resumes around it, one write.
        if (!zkflash_drain(2 * flash7310_max_erase_timeout + 1.0))
            fatal_code(number, format, int(ZKFLASH_ERR_TIMEOUT));
    }
    ~machine_held() { zkflash_drain_end(); }
    machine_held(const machine_held &) = delete;
    machine_held &operator=(const machine_held &) = delete;
};

uint32_t hdr32(unsigned off) { return load_be32(h.header + off); }

void header_from_flash()
{
    uint32_t w[6];
    read_words(h.section + ZKNVDATA_SECTION, 6, w);
    for (unsigned i = 0; i < 6; i++)
        store_be32(h.header + 4 * i, w[i]);
}

// The section's checks: false (and the warning) when it cannot be used.
bool section_usable()
{
    if (hdr32(0) == ZKFLASH_NONE && hdr32(4) == ZKFLASH_NONE) {
        warn(553, "ZkNVData: NVData section has been reserved but no data is stored in flash.");
        return false;
    }
    const uint32_t size = hdr32(8);
    // A header takes 24 bytes: anything shorter cannot be a section.
    if (size > ZKNVDATA_MAX_SIZE || size < ZKNVDATA_HEADER || (size & 3u) != 0 ||
        zkflash_crc_generation(h.section + ZKNVDATA_SECTION + 4, size - 4) != hdr32(0)) {
        warn(550, "ZkNVData: Corrupt NVData section found. Default values are used.");
        return false;
    }
    return true;
}

// The directory of the stored entries; false when an entry does not lie
// inside the section (a corrupt section, even with a matching CRC).
bool build_directory()
{
    const uint32_t count = load_be16(h.header + 12), size = hdr32(8);
    h.planned_size = size;
    h.planned_count = count;
    h.dir = count ? static_cast<zknvdata_dir *>(board_malloc(size_t(count) * sizeof(zknvdata_dir))) : nullptr;
    if (count && !h.dir)
        fatal(552, "ZkNVData: Memory allocation error");
    h.dir_count = count;
    const uint32_t first = h.section + ZKNVDATA_ENTRIES;
    uint32_t off = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (ZKNVDATA_HEADER + off + 12 > size)
            return false;
        uint32_t w[3];
        read_words(first + off, 3, w);
        uint8_t eh[12];
        for (unsigned k = 0; k < 3; k++)
            store_be32(eh + 4 * k, w[k]);
        const uint32_t esize = zknvdata_entry_size(load_be16(eh + 10));
        if (ZKNVDATA_HEADER + off + esize > size)
            return false;
        std::memcpy(h.dir[i].key, eh, ZKNVDATA_NAME);
        h.dir[i].key[10] = h.dir[i].key[11] = '\0';
        h.dir[i].offset = off;
        off += esize;
    }
    return true;
}

void free_directory()
{
    board_free(h.dir);
    h.dir = nullptr;
    h.dir_count = 0;
}

void section_unusable()
{
    free_directory();
    h.state = 2;
    warn(551, "ZkNVData: To save new NVData values, please clear NVData section first.");
}

const zknvdata_dir *find(const char key[12])
{
    if (h.state != 1)
        return nullptr;
    // The last of a key's entries: a section an earlier build stored with a
    // set twice holds its newest value there.
    for (uint32_t i = h.dir_count; i-- > 0;)
        if (std::memcmp(h.dir[i].key, key, ZKNVDATA_NAME) == 0)
            return &h.dir[i];
    return nullptr;
}

// A set not stored is announced once and appended once: a second read or
// write of it (two blocks of a model reading one set) finds it here, or the
// section would hold it twice and the next run read the first value.
zknvdata_fresh *find_fresh(const char key[12])
{
    for (uint32_t i = 0; i < h.fresh_count; i++)
        if (std::memcmp(h.fresh[i].key, key, ZKNVDATA_NAME) == 0)
            return &h.fresh[i];
    return nullptr;
}

zknvdata_fresh *add_fresh(const char key[12], uint16_t length)
{
    if (h.fresh_count == h.fresh_room) {
        const uint32_t room = h.fresh_room ? 2 * h.fresh_room : 16;
        void *p = board_realloc(h.fresh, size_t(room) * sizeof(zknvdata_fresh));
        if (!p)
            fatal(552, "ZkNVData: Memory allocation error");
        h.fresh = static_cast<zknvdata_fresh *>(p);
        h.fresh_room = room;
    }
    zknvdata_fresh *f = &h.fresh[h.fresh_count++];
    std::memcpy(f->key, key, sizeof f->key);
    f->offset = ZKFLASH_NONE;
    f->length = length;
    return f;
}

// The cycle's RAM goes: the image and the new sets' records.
void end_cycle()
{
    board_free(h.image);
    h.image = nullptr;
    h.image_size = 0;
    h.image_count = 0;
    board_free(h.fresh);
    h.fresh = nullptr;
    h.fresh_count = h.fresh_room = 0;
}

}  // namespace

uint32_t zknvdata_entry_size(uint32_t length) { return (12 + length + 3) & ~3u; }

void zknvdata_vcm_register()
{
    vcm_module_entry *e = vcm_module_register(VCM_ID_NVDATA, vcm_module_find(VCM_ID_HBLIB7310, nullptr),
                                              "Non-volatile Data Module", 1, 0, 3, 15, 0, 0, 0, 0);
    vcm_module_status_set(e, 1);
}

void zknvdata_init()
{
    if (h.initialised)
        return;
    h.initialised = 1;
    h.state = 0;
    h.sequence = 0;
    const machine_held held(550, READ_FAILED);
    zkflash_handle *fh = &zk7310_flash_handle;
    if (fh->nvda_block != ZKFLASH_NONE) {
        h.state = 1;
        h.section = fh->nvda_block;
        header_from_flash();
        if (!section_usable()) {
            h.state = 0;
            h.broken = h.section;
        } else if (h.header[16] > 1 || (h.header[16] == 1 && h.header[17] != 0)) {
            warn(552, "ZkNVData: Unknown NVData section format found. Default values are used.");
            h.state = 2;
        }
    }
    vcm_module_entry *e = vcm_module_register(VCM_ID_NVDATA_STRUCT, vcm_module_find(VCM_ID_NVDATA, nullptr),
                                              "Dataset Flash Structure", 1, 0, 0, 15, 0, 0, 0, 0);
    if (!e)
        fatal(15, "Memory allocation error.");
    vcm_module_status_set(e, 1);
    if (h.state == 1 && !build_directory()) {
        warn(550, "ZkNVData: Corrupt NVData section found. Default values are used.");
        free_directory();
        h.state = 0;
        h.broken = h.section;
    }
    if (h.broken) {
        // Its contents cannot be read: the data sets start anew, and the
        // next transfer writes them into a fresh block before this one goes.
        warn(551, "ZkNVData: The next transfer stores the data sets in a new NVData section.");
    } else if (h.state == 0) {
        h.section = zkflash_chain_malloc(fh, ZKFLASH_USABLE, ZKFLASH_MAGIC_NVDA, 0, 0);
        if (h.section == 0) {
            zkflash_error_handler();
            board::board_exit(1);
        }
    }
    if (h.state == 0) {
        std::memset(h.header, 0, sizeof h.header);
        store_be32(h.header + 4, h.section + ZKNVDATA_ENTRIES);
        store_be32(h.header + 8, ZKNVDATA_HEADER);
        h.header[16] = 1;
        h.header[19] = 15;
        h.planned_size = ZKNVDATA_HEADER;
        h.planned_count = 0;
    } else if (h.state == 2) {
        section_unusable();
    }
}

int zknvdata_read(const char *name, void *destination, uint16_t length, const void *defaults)
{
    if (!h.initialised)
        fatal(560, "ZkNVData: The module wasn't initialized.");
    if (h.sequence != 0)
        fatal(561, "ZkNVData: Invalid sequence of accesses to NVData section.");
    char key[12];
    make_key(name, key);
    if (const zknvdata_dir *d = find(key)) {
        const machine_held held(550, READ_FAILED);
        const uint32_t at = h.section + ZKNVDATA_ENTRIES + d->offset;
        uint32_t w[3];
        read_words(at, 3, w);
        if ((w[2] & 0xFFFFu) != length)
            fatal(553, "ZkNVData: Data which should be read and stored data differ in length.");
        auto *dst = static_cast<uint8_t *>(destination);
        const uint32_t whole = length / 4u;
        for (uint32_t i = 0; i < whole; i++) {
            uint32_t v;
            read_words(at + 12 + 4 * i, 1, &v);
            store_be32(dst + 4 * i, v);
        }
        if (length % 4) {
            uint32_t v;
            uint8_t b[4];
            read_words(at + 12 + 4 * whole, 1, &v);
            store_be32(b, v);
            std::memcpy(dst + 4 * whole, b, length % 4);
        }
        return 0;
    }
    if (const zknvdata_fresh *f = find_fresh(key)) {
        if (f->length != length)
            fatal(553, "ZkNVData: Data which should be read and stored data differ in length.");
        copy_data(destination, defaults, length);
        return 1;
    }
    copy_data(destination, defaults, length);
    h.planned_size += zknvdata_entry_size(length);
    h.planned_count++;
    if (h.planned_size > ZKNVDATA_MAX_SIZE)
        fatal(558, "ZkNVData: Required size of non-volatile data exceeds size of NVData section.");
    add_fresh(key, length);
    return 1;
}

void zknvdata_write(const char *name, const void *source, uint16_t length)
{
    if (!h.initialised)
        fatal(560, "ZkNVData: The module wasn't initialized.");
    char key[12];
    make_key(name, key);
    if (h.state == 2)
        return;
    if (h.sequence == 2)
        fatal(561, "ZkNVData: Invalid sequence of accesses to NVData section.");
    if (h.sequence == 0) {
        h.sequence = 1;
        h.image = static_cast<uint8_t *>(board_malloc(h.planned_size));
        if (!h.image)
            fatal(552, "ZkNVData: Memory allocation error");
        std::memcpy(h.image, h.header, ZKNVDATA_HEADER);
        h.image_size = ZKNVDATA_HEADER;
        h.image_count = 0;
        if (h.state == 1) {
            const machine_held held(550, READ_FAILED);
            const uint32_t size = hdr32(8);
            for (uint32_t i = 0; i < size / 4; i++) {
                uint32_t v;
                read_words(h.section + ZKNVDATA_SECTION + 4 * i, 1, &v);
                store_be32(h.image + 4 * i, v);
            }
            h.image_size = size;
            h.image_count = h.dir_count;
        }
    }
    zknvdata_fresh *f = nullptr;
    uint32_t at = ZKFLASH_NONE;
    if (const zknvdata_dir *d = find(key)) {
        at = d->offset;
    } else {
        f = find_fresh(key);
        if (f)
            at = f->offset;
    }
    if (at != ZKFLASH_NONE) {
        uint8_t *e = h.image + ZKNVDATA_HEADER + at;
        if (load_be16(e + 10) != length)
            fatal(554, "ZkNVData: Data which should be written and stored data differ in length.");
        copy_data(e + 12, source, length);
        return;
    }
    const uint32_t esize = zknvdata_entry_size(length);
    if (h.planned_size < h.image_size + esize)
        fatal(555, "ZkNVData: Data to safe and data which has been read differ in length.");
    if (!f)
        f = add_fresh(key, length);
    f->offset = h.image_size - ZKNVDATA_HEADER;
    uint8_t *e = h.image + h.image_size;
    std::memset(e, 0, esize);
    std::memcpy(e, key, ZKNVDATA_NAME);
    store_be16(e + 10, length);
    copy_data(e + 12, source, length);
    h.image_size += esize;
    h.image_count++;
    store_be32(h.image + 8, h.image_size);
}

void zknvdata_flashtransfer()
{
    if (!h.initialised)
        fatal(560, "ZkNVData: The module wasn't initialized.");
    if (h.state == 2)
        return;
    if (h.sequence == 0)
        fatal(556, "ZkNVData: Function zknvdata_write() must be called at least one time.");
    if (h.sequence == 2)
        fatal(557, "ZkNVData: Function zknvdata_flashtransfer() called more than one time.");
    bool unwritten = false;
    for (uint32_t i = 0; i < h.fresh_count; i++)
        unwritten |= h.fresh[i].offset == ZKFLASH_NONE;
    if (h.planned_size != h.image_size || unwritten)
        fatal(555, "ZkNVData: Data to safe and data which has been read differ in length.");
    h.sequence = 2;
    const machine_held held(551, WRITE_FAILED);
    // The entries the image holds: a count the reads planned could differ
    // (other sizes adding up alike) and the next start would walk past them.
    store_be16(h.header + 12, uint16_t(h.image_count));
    store_be32(h.header + 8, h.image_size);
    // A stored section is written into a fresh block and the old one
    // released only once the new one is complete: a power cut leaves the
    // old data sets or the new ones. With no block free the old ones stay
    // and the new ones are not stored (clearing the only copy first lost
    // both to a cut).
    uint32_t old = 0;
    if (h.state == 1 || h.broken) {
        old = h.section;
        const uint32_t copy = zkflash_copy_begin(&zk7310_flash_handle, old);
        if (!copy && zk7310_cfg_section->__cfg_zkflash_error_state == ZKFLASH_ERR_NO_SPACE) {
            zkflash_error_set(0);
            msg_error_printf(MSG_SM_HBLIB, 551, WRITE_FAILED, int(ZKFLASH_ERR_NO_SPACE));
            end_cycle();
            return;
        }
        if (!copy)
            fatal_code(551, WRITE_FAILED,
                       int(zk7310_cfg_section->__cfg_zkflash_error_state));
        h.section = copy;
    }
    store_be32(h.header + 4, h.section + ZKNVDATA_ENTRIES);
    std::memcpy(h.image, h.header, ZKNVDATA_HEADER);
    const uint32_t crc = zkcrc_generation(board::addr(h.image + 4), h.image_size - 4);
    store_be32(h.header, crc);
    store_be32(h.image, crc);
    const uint32_t words = h.image_size / 4;
    uint32_t *native = static_cast<uint32_t *>(board_malloc(size_t(words) * 4));
    if (!native)
        fatal(552, "ZkNVData: Memory allocation error");
    for (uint32_t i = 0; i < words; i++)
        native[i] = load_be32(h.image + 4 * i);
    const int16_t rc = zkflash_block_write32(h.section + ZKNVDATA_SECTION, words, native);
    board_free(native);
    if (rc)
        fatal_code(551, WRITE_FAILED, rc);
    if (old)
        if (const uint8_t commit_rc = zkflash_copy_commit(&zk7310_flash_handle, old, h.section))
            fatal_code(551, WRITE_FAILED, commit_rc);
    h.broken = 0;
    if (h.state == 1)
        free_directory();
    end_cycle();
}

void zknvdata_reinit()
{
    if (h.sequence != 2)
        return;
    h.sequence = 0;
    h.state = 1;
    free_directory();
    end_cycle();
    const machine_held held(550, READ_FAILED);
    header_from_flash();
    if (!section_usable()) {
        section_unusable();
        h.planned_size = hdr32(8);
        h.planned_count = load_be16(h.header + 12);
        return;
    }
    if (!build_directory()) {
        warn(550, "ZkNVData: Corrupt NVData section found. Default values are used.");
        section_unusable();
    }
}

void zknvdata_forget()
{
    h = zknvdata_handle{};
}

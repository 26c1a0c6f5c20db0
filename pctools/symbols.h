// Symbols of the image, read from its own executable's symbol table as the PC
// tools read them from the build's map: name -> board address and size.
// 32- and 64-bit ELF of either byte order (the image is also built for the
// 32-bit big-endian board).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hostlink {

struct symbol {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
};

// The whole of a regular file; false and the reason (naming the file) for
// one that cannot be read or is none (a directory, a FIFO, a device), or
// holds more than the `limit` bytes its `taker` takes (known before it is read).
bool read_regular_file(const std::string &path, std::vector<uint8_t> &bytes, std::string &error,
                       size_t limit = SIZE_MAX, const char *taker = "zkhost");
// The largest executable zkhost reads the symbols of.
constexpr size_t IMAGE_FILE_LIMIT = size_t(1) << 30;
// Whether the path names a regular file that can be read (else the reason),
// for readers that open it by name themselves.
bool is_regular_file(const std::string &path, std::string &error);

class symbol_table {
public:
    // Data and function symbols of the file; an empty table and the reason
    // in `error` when no path is given, or it is no ELF file or has no
    // symbol table.
    static symbol_table load(const std::string &path, std::string &error);

    std::optional<symbol> find(const std::string &name) const;
    size_t size() const { return map_.size(); }
    // How many objects of different addresses carry the name (statics of
    // several files may share one); find() gives the first.
    size_t count(const std::string &name) const;
    // The image's byte order: how its variables lie in memory.
    bool big_endian() const { return big_; }
    // Bytes of an address of the image (4 for the 32-bit board).
    uint32_t pointer_size() const { return wide_ ? 8 : 4; }
    // The initial value of a 4-byte variable as the file carries it (in the
    // image's byte order); nothing when the symbol has no bytes in the file.
    std::optional<uint32_t> initial_word(const std::string &name) const;

private:
    struct section {
        uint64_t address, offset, size;
        bool has_bytes;
    };
    std::unordered_map<std::string, symbol> map_;
    std::unordered_map<std::string, size_t> more_;  // names of more than one address: how many
    std::vector<section> sections_;
    std::vector<uint8_t> file_;
    bool big_ = false, wide_ = false;
};

}  // namespace hostlink

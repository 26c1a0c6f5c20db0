// Types of the image's variables from its debug information (DWARF, read
// with elfutils' libdw), so the PC tool takes a variable as what it is: a
// double as f64, an int16_t as i16, and a pointer or record not as a number.
// Builds without libdw (the PowerPC build) know no types: the tool then goes
// by the symbol's size as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace hostlink {

struct var_type {
    enum kind_t { number, pointer, record, array, other } kind = other;
    char number_type = 'i';  // number: i signed, u unsigned, f float
    uint32_t width = 0;      // bytes
    std::string name;        // as the source spells it ("real_T *", "struct rud_tcb")
};

class var_types {
public:
    // Every variable at file scope (or in a namespace) of the image's debug
    // information, by its symbol name; empty when the file has none or this
    // build reads none (`error` says why).
    static var_types load(const std::string &path, std::string &error);
    std::optional<var_type> find(const std::string &symbol) const;
    size_t size() const { return map_.size(); }
    static bool supported();

private:
    std::unordered_map<std::string, var_type> map_;
};

}  // namespace hostlink

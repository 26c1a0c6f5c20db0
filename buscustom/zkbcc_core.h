// The accessor contract shared by both source files of the bus custom-code
// API, and the record allocation behind every handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "buscustom/ZkBusCustomCode.h"

namespace zkbcc {

inline constexpr char FILE_COMM[] = "ZkBusCustomCode.cpp";
inline constexpr char FILE_SECOC[] = "ZkBusCustomCode_SecOC.cpp";
inline constexpr char VERSION_TEXT[] = "1.0.0b1";

// The generator that made a record, kept in the record's hidden prefix: the
// layout its accessors may read, whatever its type word says.
enum class layout : uint32_t { pdu_feature = 1, ecu, cluster, pdu, signal, secured_ipdu, secoc_tx, secoc_rx };
constexpr uint32_t bit(layout l) { return 1u << static_cast<uint32_t>(l); }

// The layouts an accessor family reads: its own, and the longer ones that
// begin with its fields (a secured I-PDU is a PDU first, a SecOC feature a
// PDU feature first).
enum class family : uint32_t {
    feature = bit(layout::pdu_feature) | bit(layout::secoc_tx) | bit(layout::secoc_rx),
    pdu = bit(layout::pdu) | bit(layout::secured_ipdu),
    signal = bit(layout::signal),
    secured = bit(layout::secured_ipdu),
    key = bit(layout::secoc_tx) | bit(layout::secoc_rx),
    tx = bit(layout::secoc_tx),
    rx = bit(layout::secoc_rx),
};

// Messages of module 0: number 1 for errors, 0 for the version.
void null_message(const char *descriptor, const char *word, const char *function, int line, const char *file);
void alloc_message(const char *function, int line, const char *file);
void init_failed_message(const char *descriptor, const char *function, int line, const char *file);

// The text a message says of a handle: its own descriptor, else the module's.
const char *descriptor_of(const void *handle);

// True when `handle` is a record a generator made and has not released. A
// pointer outside the heap is refused before a byte is read through it; in
// the heap, by the table of live records before any field.
bool is_handle(const void *handle);

// True when the handle is a record of one of the family's layouts with the
// type word.
bool accepts(const void *handle, uint32_t type_word, family f);

// Records: allocated with a hidden prefix that holds their generator's
// layout and their size, where no setter reaches.
void *record_new(size_t size, layout l);
// Releases a handle made by record_new with the texts it owns (the key text
// wiped first); a pointer that is no such handle is left alone.
void record_release(void *handle);

// A copy of `text` replacing the one in `f` (the old one wiped first when
// `wipe`); false, and `f` as it was, when there is no memory.
bool text_replace(zkbcc_field<char *> &f, const char *text, bool wipe);
void text_wipe_and_free(char *text);

template <class T>
zkbcc_field<T> *field_at(void *handle, size_t offset)
{
    return reinterpret_cast<zkbcc_field<T> *>(static_cast<char *>(handle) + offset);
}

// Getter: null handle, null output, kind, set flag; then the value.
template <class T>
int get(void *handle, T *out, size_t offset, uint32_t type_word, family k, const char *handle_word,
        const char *value_word, const char *function, const char *file)
{
    if (handle == nullptr) {
        null_message(g_ZkBusCustomCodeDefaultDescriptor, handle_word, function, __LINE__, file);
        return 1;
    }
    if (out == nullptr) {
        null_message(descriptor_of(handle), value_word, function, __LINE__, file);
        return 1;
    }
    if (!accepts(handle, type_word, k))
        return 1;
    const zkbcc_field<T> *f = field_at<T>(handle, offset);
    if (f->set == 0)
        return 255;
    *out = f->value;
    return 0;
}

// Setter: null handle, a null value where refused, kind; then the value.
template <class T>
int set(void *handle, T value, size_t offset, uint32_t type_word, family k, bool refuses_null,
        const char *handle_word, const char *value_word, const char *function, const char *file)
{
    if (handle == nullptr) {
        null_message(g_ZkBusCustomCodeDefaultDescriptor, handle_word, function, __LINE__, file);
        return 1;
    }
    if constexpr (std::is_pointer_v<T>) {
        if (refuses_null && value == nullptr) {
            null_message(descriptor_of(handle), value_word, function, __LINE__, file);
            return 1;
        }
    } else {
        (void)refuses_null;
    }
    if (!accepts(handle, type_word, k))
        return 1;
    zkbcc_field<T> *f = field_at<T>(handle, offset);
    f->value = value;
    f->set = 1;
    return 0;
}

// One generator: the kind's record, type, length, version and descriptor.
struct kind {
    const char *generator;
    uint32_t type_word;
    size_t size;
    char *descriptor;
    const char *slot_word;
    const char *init_failed_descriptor;  // first field of the initialisation-failure message
    zkbcc::layout layout;
    const char *file;
};
int generate(ZkBusCustomCodeHandle *slot, const kind &k, uint8_t &version_flag);

}  // namespace zkbcc

#define ZKBCC_DEFINE_GET(prefix, Name, rec, fld, T, tw, chk, nul, hwg, hws, vwg, vws, file)                        \
    int prefix##_get##Name(ZkBusCustomCodeHandle h, T *value)                                                       \
    {                                                                                                              \
        return zkbcc::get<T>(h, value, offsetof(rec, fld), tw, zkbcc::family::chk, hwg, vwg, #prefix "_get" #Name, \
                             file);                                                                                \
    }
#define ZKBCC_DEFINE_SET(prefix, Name, rec, fld, T, tw, chk, nul, hwg, hws, vwg, vws, file)                        \
    int prefix##_set##Name(ZkBusCustomCodeHandle h, T value)                                                        \
    {                                                                                                              \
        return zkbcc::set<T>(h, value, offsetof(rec, fld), tw, zkbcc::family::chk, nul, hws, vws,                   \
                             #prefix "_set" #Name, file);                                                          \
    }

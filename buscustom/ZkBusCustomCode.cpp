// The common handle header, the generators of the PDU feature, ECU,
// communication cluster, PDU and signal handles, and their accessors.
#include "buscustom/ZkBusCustomCode.h"

#include <cstring>
#include <new>
#include <vector>

#include "buscustom/zkbcc_core.h"
#include "frame/heap.h"
#include "host/msg.h"

extern "C" {
char g_ZkBusCustomCodeDefaultDescriptor[] = "ZkBusCustomCode";
char g_ZkBusCustomCodePduFeatureDescriptor[] = "ZkBusCustomCode PDU Feature Handle";
char g_ZkBusCustomCodeEcuDescriptor[] = "ZkBusCustomCode ECU Handle";
char g_ZkBusCustomCodeCommunicationClusterDescriptor[] = "ZkBusCustomCode Communication Cluster Handle";
char g_ZkBusCustomCodePduDescriptor[] = "ZkBusCustomCode PDU Handle";
char g_ZkBusCustomCodeSignalDescriptor[] = "ZkBusCustomCode Signal Handle";
}

void (*zkbcc_free_observer)(const void *block, size_t bytes);

namespace {

uint8_t isInitialized;  // the version message of this file was issued

using zkbcc::FILE_COMM;
using zkbcc::bit;

// What precedes every record: a magic word, the record's place in the table
// of live records, the generator's layout and the record's size, none of
// which a setter can change. A multiple of 8 bytes, so the record keeps the
// heap block's 8-byte alignment.
struct record_prefix {
    uint32_t magic;
    uint32_t index;
    uint32_t layout;
    uint32_t size;
};
static_assert(sizeof(record_prefix) == 16);
constexpr uint32_t RECORD_MAGIC = 0x5A4B4243u;  // "ZKBC"

// The records generated and not yet released. Bytes alone never make a
// handle: a copy of a record, its prefix included, a released record whose
// block holds its old bytes again or prefix-like words a user wrote into
// fields are not in the table. Records of an earlier heap lay-out went with
// it.
struct live_records {
    std::vector<const void *> at;
    unsigned long layout = 0;
};
live_records &live()
{
    static live_records t;
    if (t.layout != heap_layouts()) {
        t.at.clear();
        t.layout = heap_layouts();
    }
    return t;
}

record_prefix *prefix_of(const void *handle)
{
    return reinterpret_cast<record_prefix *>(const_cast<char *>(static_cast<const char *>(handle)) -
                                             sizeof(record_prefix));
}

void release(void *block, size_t bytes)
{
    if (zkbcc_free_observer != nullptr)
        zkbcc_free_observer(block, bytes);
    hblib_free(block);
}

void text_free(char *text)
{
    if (text != nullptr)
        release(text, std::strlen(text) + 1);
}

bool owns_key(const record_prefix *p)
{
    return (bit(static_cast<zkbcc::layout>(p->layout)) & static_cast<uint32_t>(zkbcc::family::key)) != 0;
}

ZkBusCustomCode_handle_header *header_of(void *handle) { return static_cast<ZkBusCustomCode_handle_header *>(handle); }

// Header getters and setters: the contract without the kind test; every
// message carries the module descriptor.
template <class T>
int header_get(void *handle, T *out, zkbcc_field<T> ZkBusCustomCode_handle_header::*member, const char *value_word,
               const char *function)
{
    if (handle == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, "Handle", function, __LINE__, FILE_COMM);
        return 1;
    }
    if (out == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, value_word, function, __LINE__, FILE_COMM);
        return 1;
    }
    if (!zkbcc::is_handle(handle))
        return 1;
    const zkbcc_field<T> &f = header_of(handle)->*member;
    if (f.set == 0)
        return 255;
    *out = f.value;
    return 0;
}

int header_set_word(void *handle, uint32_t value, zkbcc_field<uint32_t> ZkBusCustomCode_handle_header::*member,
                    const char *function)
{
    if (handle == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, "Handle", function, __LINE__, FILE_COMM);
        return 1;
    }
    if (!zkbcc::is_handle(handle))
        return 1;
    zkbcc_field<uint32_t> &f = header_of(handle)->*member;
    f.value = value;
    f.set = 1;
    return 0;
}

int header_set_text(void *handle, const char *text, zkbcc_field<char *> ZkBusCustomCode_handle_header::*member,
                    const char *value_word, const char *function)
{
    if (handle == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, "Handle", function, __LINE__, FILE_COMM);
        return 1;
    }
    if (text == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, value_word, function, __LINE__, FILE_COMM);
        return 1;
    }
    // Checked before the text's field is read: a pointer that is no handle
    // must not have what lies there freed.
    if (!zkbcc::is_handle(handle))
        return 1;
    if (!zkbcc::text_replace(header_of(handle)->*member, text, false)) {
        zkbcc::alloc_message(function, __LINE__, FILE_COMM);
        return 1;
    }
    return 0;
}

// A getter of a header text yields the handle's copy as a const text.
int header_get_text(void *handle, const char **out, zkbcc_field<char *> ZkBusCustomCode_handle_header::*member,
                    const char *value_word, const char *function)
{
    char *text = nullptr;
    const int r = header_get<char *>(handle, out ? &text : nullptr, member, value_word, function);
    if (r == 0)
        *out = text;
    return r;
}

int is_type(void *handle, uint8_t *out, uint32_t type_word, const char *function)
{
    if (handle == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, "PduHandle", function, __LINE__, FILE_COMM);
        return 1;
    }
    if (out == nullptr) {
        zkbcc::null_message(zkbcc::descriptor_of(handle), "Value", function, __LINE__, FILE_COMM);
        return 1;
    }
    if (!zkbcc::is_handle(handle))
        return 1;
    *out = header_of(handle)->HandleType.value == type_word ? 1 : 0;
    return 0;
}

}  // namespace

namespace zkbcc {

void null_message(const char *descriptor, const char *word, const char *function, int line, const char *file)
{
    msg_error_printf(0, 1, "%s: Handle %s was a NULL pointer. (Function: %s, Line: %d, File: %s)", descriptor, word,
                     function, line, file);
}

void alloc_message(const char *function, int line, const char *file)
{
    msg_error_printf(0, 1, "%s: A memory allocation error occurred. (Function: %s, Line: %d, File: %s)",
                     g_ZkBusCustomCodeDefaultDescriptor, function, line, file);
}

void init_failed_message(const char *descriptor, const char *function, int line, const char *file)
{
    msg_error_printf(0, 1, "%s: At least one handle initialization failed. (Function: %s, Line: %d, File: %s)",
                     descriptor, function, line, file);
}

const char *descriptor_of(const void *handle)
{
    if (!is_handle(handle))
        return g_ZkBusCustomCodeDefaultDescriptor;
    const auto *h = static_cast<const ZkBusCustomCode_handle_header *>(handle);
    return h->Descriptor.set && h->Descriptor.value ? h->Descriptor.value : g_ZkBusCustomCodeDefaultDescriptor;
}

bool is_handle(const void *handle)
{
    // Records live in the board heap only; below its break every byte is
    // board memory, the prefix before a pointer included.
    const uintptr_t a = reinterpret_cast<uintptr_t>(handle);
    if (a % 8 != 0 || a < uintptr_t{_HEAP_START} + sizeof(record_prefix) || a >= uintptr_t{_HEAP})
        return false;
    const record_prefix *p = prefix_of(handle);
    if (heap_quarantined(p, sizeof *p))
        return false;  // a freed record the fuzzers' heap holds back, unreadable
    const live_records &t = live();
    return p->magic == RECORD_MAGIC && p->index < t.at.size() && t.at[p->index] == handle;
}

bool accepts(const void *handle, uint32_t type_word, family f)
{
    if (!is_handle(handle))
        return false;
    // The layout first: a type word changed by its setter never makes a
    // record readable as another kind's (where a SecOC feature keeps its key
    // text, a secured I-PDU keeps plain numbers).
    if ((bit(static_cast<layout>(prefix_of(handle)->layout)) & static_cast<uint32_t>(f)) == 0)
        return false;
    return static_cast<const ZkBusCustomCode_handle_header *>(handle)->HandleType.value == type_word;
}

void *record_new(size_t size, layout l)
{
    void *block = hblib_malloc(sizeof(record_prefix) + size);
    if (block == nullptr)
        return nullptr;
    auto *p = static_cast<record_prefix *>(block);
    std::memset(block, 0, sizeof(record_prefix) + size);
    live_records &t = live();
    try {
        t.at.push_back(p + 1);
    } catch (const std::bad_alloc &) {
        hblib_free(block);
        return nullptr;
    }
    p->magic = RECORD_MAGIC;
    p->index = static_cast<uint32_t>(t.at.size() - 1);
    p->layout = static_cast<uint32_t>(l);
    p->size = static_cast<uint32_t>(size);
    return p + 1;
}

void text_wipe_and_free(char *text)
{
    if (text == nullptr)
        return;
    // volatile: the wipe of memory about to be freed must not be dropped
    volatile char *c = text;
    for (; *c; ++c)
        *c = 0;
    release(text, static_cast<size_t>(c - text) + 1);
}

void record_release(void *handle)
{
    if (!is_handle(handle))
        return;  // not a record of this API: leave it, rather than free what is not ours
    record_prefix *p = prefix_of(handle);
    auto *h = static_cast<ZkBusCustomCode_handle_header *>(handle);
    if (h->Descriptor.set)
        text_free(h->Descriptor.value);
    if (h->Name.set)
        text_free(h->Name.value);
    // A SecOC feature owns its key text: wiped before it goes.
    if (owns_key(p)) {
        auto *f = static_cast<zkbcc_secoc_feature_record *>(handle);
        if (f->KeyAsString.set)
            text_wipe_and_free(const_cast<char *>(f->KeyAsString.value));
    }
    // Out of the table: the last record takes its place.
    live_records &t = live();
    const void *last = t.at.back();
    t.at[p->index] = last;
    prefix_of(last)->index = p->index;
    t.at.pop_back();
    const size_t bytes = sizeof(record_prefix) + p->size;
    std::memset(p, 0, bytes);
    release(p, bytes);
}

bool text_replace(zkbcc_field<char *> &f, const char *text, bool wipe)
{
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(hblib_malloc(n));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, text, n);
    if (f.set) {
        if (wipe)
            text_wipe_and_free(f.value);
        else
            text_free(f.value);
    }
    f.value = copy;
    f.set = 1;
    return true;
}

int generate(ZkBusCustomCodeHandle *slot, const kind &k, uint8_t &version_flag)
{
    // The version message comes first, even for a call that then fails.
    PrintVersion(version_flag);
    version_flag = 1;
    if (slot == nullptr) {
        null_message(g_ZkBusCustomCodeDefaultDescriptor, k.slot_word, k.generator, __LINE__, k.file);
        return 1;
    }
    if (*slot != nullptr) {
        record_release(*slot);
        *slot = nullptr;
    }
    void *handle = record_new(k.size, k.layout);
    if (handle == nullptr) {
        alloc_message(k.generator, __LINE__, k.file);
        return 1;
    }
    ZkBusCustomCode_handle_header *h = header_of(handle);
    h->HandleType = {k.type_word, 1};
    h->HandleLength = {static_cast<uint32_t>(k.size), 1};
    h->HandleVersion = {ZKBCC_HANDLE_VERSION, 1};
    if (ZkBusCustomCode_setDescriptor(handle, k.descriptor) != 0) {
        record_release(handle);
        init_failed_message(k.init_failed_descriptor, k.generator, __LINE__, k.file);
        return 1;
    }
    if (k.layout == layout::secoc_tx)
        static_cast<zkbcc_pdu_feature_record *>(handle)->FeatureKind = {ZKBCC_FEATURE_SECOC_TX, 1};
    if (k.layout == layout::secoc_rx)
        static_cast<zkbcc_pdu_feature_record *>(handle)->FeatureKind = {ZKBCC_FEATURE_SECOC_RX, 1};
    if (k.layout == layout::secured_ipdu)
        static_cast<zkbcc_pdu_record *>(handle)->PduType = {ZKBCC_PDU_TYPE_SECURED, 1};
    *slot = handle;
    return 0;
}

}  // namespace zkbcc

int PrintVersion(uint8_t flag)
{
    if (flag == 0)
        msg_info_printf(0, 0, "%s: Version %s %s", g_ZkBusCustomCodeDefaultDescriptor, zkbcc::VERSION_TEXT, "");
    return 0;
}

void zkbcc_version_flags_reset();  // with the SecOC flag, in ZkBusCustomCode_SecOC.cpp
void zkbcc_comm_version_flag_reset() { isInitialized = 0; }

// ---- generators ----

#define ZKBCC_GENERATOR(Kind, rec, tw, desc, slot, failed_desc, lay)                                              \
    int ZkBusCustomCode##Kind##_generateHandle(ZkBusCustomCodeHandle *s)                                          \
    {                                                                                                             \
        static const zkbcc::kind k = {"ZkBusCustomCode" #Kind "_generateHandle", tw, sizeof(rec), desc, slot,     \
                                      failed_desc, zkbcc::layout::lay, FILE_COMM};                                \
        return zkbcc::generate(s, k, isInitialized);                                                              \
    }
ZKBCC_GENERATOR(PduFeature, zkbcc_pdu_feature_record, ZKBCC_TYPE_PDU_FEATURE, g_ZkBusCustomCodePduFeatureDescriptor,
                "PduFeatureHandle", g_ZkBusCustomCodePduFeatureDescriptor, pdu_feature)
ZKBCC_GENERATOR(Ecu, zkbcc_ecu_record, ZKBCC_TYPE_ECU, g_ZkBusCustomCodeEcuDescriptor, "EcuHandle",
                g_ZkBusCustomCodeEcuDescriptor, ecu)
// This generator's initialisation-failure message names the module.
ZKBCC_GENERATOR(CommunicationCluster, zkbcc_cluster_record, ZKBCC_TYPE_COMMUNICATION_CLUSTER,
                g_ZkBusCustomCodeCommunicationClusterDescriptor, "CommunicationClusterHandle",
                g_ZkBusCustomCodeDefaultDescriptor, cluster)
ZKBCC_GENERATOR(Pdu, zkbcc_pdu_record, ZKBCC_TYPE_PDU, g_ZkBusCustomCodePduDescriptor, "PduHandle",
                g_ZkBusCustomCodePduDescriptor, pdu)
ZKBCC_GENERATOR(Signal, zkbcc_signal_record, ZKBCC_TYPE_SIGNAL, g_ZkBusCustomCodeSignalDescriptor, "SignalHandle",
                g_ZkBusCustomCodeSignalDescriptor, signal)
#undef ZKBCC_GENERATOR

// ---- header ----

int ZkBusCustomCode_getName(ZkBusCustomCodeHandle h, const char **name)
{
    return header_get_text(h, name, &ZkBusCustomCode_handle_header::Name, "Name", "ZkBusCustomCode_getName");
}
int ZkBusCustomCode_setName(ZkBusCustomCodeHandle h, const char *name)
{
    return header_set_text(h, name, &ZkBusCustomCode_handle_header::Name, "Name", "ZkBusCustomCode_setName");
}
int ZkBusCustomCode_getDescriptor(ZkBusCustomCodeHandle h, const char **descriptor)
{
    return header_get_text(h, descriptor, &ZkBusCustomCode_handle_header::Descriptor, "Descriptor",
                           "ZkBusCustomCode_getDescriptor");
}
int ZkBusCustomCode_setDescriptor(ZkBusCustomCodeHandle h, const char *descriptor)
{
    return header_set_text(h, descriptor, &ZkBusCustomCode_handle_header::Descriptor, "Descriptor",
                           "ZkBusCustomCode_setDescriptor");
}
int ZkBusCustomCode_getHandleType(ZkBusCustomCodeHandle h, uint32_t *type)
{
    return header_get(h, type, &ZkBusCustomCode_handle_header::HandleType, "Type", "ZkBusCustomCode_getHandleType");
}
int ZkBusCustomCode_setHandleType(ZkBusCustomCodeHandle h, uint32_t type)
{
    return header_set_word(h, type, &ZkBusCustomCode_handle_header::HandleType, "ZkBusCustomCode_setHandleType");
}
int ZkBusCustomCode_getHandleLength(ZkBusCustomCodeHandle h, uint32_t *length)
{
    return header_get(h, length, &ZkBusCustomCode_handle_header::HandleLength, "Length",
                      "ZkBusCustomCode_getHandleLength");
}
int ZkBusCustomCode_setHandleLength(ZkBusCustomCodeHandle h, uint32_t length)
{
    return header_set_word(h, length, &ZkBusCustomCode_handle_header::HandleLength, "ZkBusCustomCode_setHandleLength");
}
int ZkBusCustomCode_getHandleVersion(ZkBusCustomCodeHandle h, uint32_t *version)
{
    return header_get(h, version, &ZkBusCustomCode_handle_header::HandleVersion, "Version",
                      "ZkBusCustomCode_getHandleVersion");
}
int ZkBusCustomCode_setHandleVersion(ZkBusCustomCodeHandle h, uint32_t version)
{
    return header_set_word(h, version, &ZkBusCustomCode_handle_header::HandleVersion,
                           "ZkBusCustomCode_setHandleVersion");
}

// ---- kind tests ----

int ZkBusCustomCodePduFeature_getIsPduFeatureHandle(ZkBusCustomCodeHandle h, uint8_t *value)
{
    return is_type(h, value, ZKBCC_TYPE_PDU_FEATURE, "ZkBusCustomCodePduFeature_getIsPduFeatureHandle");
}
int ZkBusCustomCodePduFeature_getIsPduHandle(ZkBusCustomCodeHandle h, uint8_t *value)
{
    return is_type(h, value, ZKBCC_TYPE_PDU, "ZkBusCustomCodePduFeature_getIsPduHandle");
}

// ---- attributes ----

#define ZKBCC_COMM(...) ZKBCC_DEFINE_GET(__VA_ARGS__, FILE_COMM) ZKBCC_DEFINE_SET(__VA_ARGS__, FILE_COMM)
#include "buscustom/zkbcc_attributes.def"

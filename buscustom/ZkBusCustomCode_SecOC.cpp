// The secured I-PDU and SecOC PDU feature handles: their generators, their
// attributes and the key text.
#include <cstring>

#include "buscustom/ZkBusCustomCode.h"
#include "buscustom/zkbcc_core.h"

extern "C" {
// Makes the secured I-PDU and SecOC feature handles and gives access to their attributes. Each
// generator passes zkbcc::generate a static kind with the type word, record size, descriptor and
// layout; the three share one version flag. The accessors come from expanding the attribute table
// with the macros at the end, and they accept a record by both its type word and its generator's
// layout. The key text has a setter of its own because the handle owns a copy of it.
char g_ZkBusCustomCodeSecuredIPDUDescriptor[] = "ZkBusCustomCode Secured IPDU Handle";
char g_ZkBusCustomCodeSecOCTxFeatureDescriptor[] = "ZkBusCustomCode SecOC TX Feature Handle";
char g_ZkBusCustomCodeSecOCRxFeatureDescriptor[] = "ZkBusCustomCode SecOC RX Feature Handle";
char g_ZkBusCustomCodeSecOCFeatureDescriptor[] = "ZkBusCustomCode SecOC Feature";
}

namespace {
uint8_t isInitalizedSecOC;  // the version message of this file was issued
using zkbcc::FILE_SECOC;
}  // namespace

void zkbcc_comm_version_flag_reset();
void zkbcc_version_flags_reset()
{
    zkbcc_comm_version_flag_reset();
    isInitalizedSecOC = 0;
}

int ZkBusCustomCodeSecuredIPdu_generateHandle(ZkBusCustomCodeHandle *s)
{
    // The type word is that of a plain PDU, because the record begins with one. Only the layout
    // separates the two: family::pdu accepts both, family::secured just this one.
    static const zkbcc::kind k = {"ZkBusCustomCodeSecuredIPdu_generateHandle", ZKBCC_TYPE_PDU,
                                  sizeof(zkbcc_secured_ipdu_record), g_ZkBusCustomCodeSecuredIPDUDescriptor,
                                  "PduHandle", g_ZkBusCustomCodeSecuredIPDUDescriptor, zkbcc::layout::secured_ipdu,
                                  FILE_SECOC};
    return zkbcc::generate(s, k, isInitalizedSecOC);
}

int ZkBusCustomCodeSecOCTxPduFeature_generateHandle(ZkBusCustomCodeHandle *s)
{
    static const zkbcc::kind k = {"ZkBusCustomCodeSecOCTxPduFeature_generateHandle", ZKBCC_TYPE_PDU_FEATURE,
                                  sizeof(zkbcc_secoc_tx_record), g_ZkBusCustomCodeSecOCTxFeatureDescriptor,
                                  "PduFeatureHandle", g_ZkBusCustomCodeSecOCTxFeatureDescriptor,
                                  zkbcc::layout::secoc_tx, FILE_SECOC};
    return zkbcc::generate(s, k, isInitalizedSecOC);
}

int ZkBusCustomCodeSecOCRxPduFeature_generateHandle(ZkBusCustomCodeHandle *s)
{
    static const zkbcc::kind k = {"ZkBusCustomCodeSecOCRxPduFeature_generateHandle", ZKBCC_TYPE_PDU_FEATURE,
                                  sizeof(zkbcc_secoc_rx_record), g_ZkBusCustomCodeSecOCRxFeatureDescriptor,
                                  "PduFeatureHandle", g_ZkBusCustomCodeSecOCRxFeatureDescriptor,
                                  zkbcc::layout::secoc_rx, FILE_SECOC};
    return zkbcc::generate(s, k, isInitalizedSecOC);
}

int ZkBusCustomCodeSecOCPduFeature_setKeyAsString(ZkBusCustomCodeHandle h, const char *key)
{
    static const char function[] = "ZkBusCustomCodeSecOCPduFeature_setKeyAsString";
    if (h == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, "Handle", function, __LINE__, FILE_SECOC);
        return 1;
    }
    if (key == nullptr) {
        zkbcc::null_message(g_ZkBusCustomCodeDefaultDescriptor, "Data", function, __LINE__, FILE_SECOC);
        return 1;
    }
    // A plain PDU feature has the same type word but not the key layout, so it is refused here;
    // the cast below would reach past the end of its record.
    if (!zkbcc::accepts(h, ZKBCC_TYPE_PDU_FEATURE, zkbcc::family::key))
        return 1;
    auto *f = static_cast<zkbcc_secoc_feature_record *>(h);
    // The field holds the handle's own copy; stored const so a getter's
    // caller cannot write into it.
    zkbcc_field<char *> copy{const_cast<char *>(f->KeyAsString.value), f->KeyAsString.set};
    // Works on a local view of the field, so when memory runs out the record still holds the old
    // key and its set flag.
    if (!zkbcc::text_replace(copy, key, true)) {
        zkbcc::alloc_message(function, __LINE__, FILE_SECOC);
        return 1;
    }
    // The old text is already wiped and released, so the record must take the new pointer or it
    // would keep a dangling one.
    f->KeyAsString = {copy.value, copy.set};
    return 0;
}

// FILE_SECOC is appended as the last macro argument, so messages from these accessors name this
// source file.
#define ZKBCC_SECOC(...) ZKBCC_DEFINE_GET(__VA_ARGS__, FILE_SECOC) ZKBCC_DEFINE_SET(__VA_ARGS__, FILE_SECOC)
#define ZKBCC_SECOC_GET(...) ZKBCC_DEFINE_GET(__VA_ARGS__, FILE_SECOC)
#include "buscustom/zkbcc_attributes.def"

// Bus custom-code API: typed handles that user custom code keeps and passes
// on for PDUs, PDU features, ECUs, communication clusters, signals and the
// settings of secure on-board communication (SecOC).
//
// A handle is a heap record made by one of eight generators. Every record
// begins with the handle header; the attributes of its kind follow, each a
// value and its set flag (0 never set, 1 set). Results: 0 success; 1 error
// (null argument, handle of another kind, a pointer that is no handle, no
// memory); 255 (getters) the attribute was never set, the output left
// untouched. A record is read only as what its generator made, whatever its
// type word says.
//
// A generator's slot must hold null or a handle of this API: generating into
// it releases the handle it holds (with the texts the handle owns; a key text
// is wiped first). The key text is kept as the caller gave it, since that is
// what the API is for; it is never printed and is wiped when replaced.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void *ZkBusCustomCodeHandle;

template <class T>
struct zkbcc_field {
    T value;
    uint32_t set;
};

struct ZkBusCustomCode_handle_header {
    zkbcc_field<uint32_t> HandleType;
    zkbcc_field<uint32_t> HandleVersion;
    zkbcc_field<uint32_t> HandleLength;
    zkbcc_field<char *> Descriptor;  // the handle's own copy
    zkbcc_field<char *> Name;        // the handle's own copy
};

struct zkbcc_pdu_feature_record {
    ZkBusCustomCode_handle_header header;
    zkbcc_field<uint32_t> FeatureKind;  // 0 PDU feature, 3 SecOC Tx, 4 SecOC Rx
    zkbcc_field<void *> FeatureDataPtr;
    zkbcc_field<void *> Pdu;
    zkbcc_field<void *> Ecu;
    zkbcc_field<void *> CommunicationCluster;
};

struct zkbcc_pdu_record {
    ZkBusCustomCode_handle_header header;
    zkbcc_field<uint32_t> SduLength;
    zkbcc_field<void *> SduDataPtr;
    zkbcc_field<uint8_t> IsTx;
    zkbcc_field<uint32_t> PduType;
    zkbcc_field<uint32_t> PduSubType;
    zkbcc_field<uint32_t> PduRoles;
};

struct zkbcc_signal_record {
    ZkBusCustomCode_handle_header header;
    zkbcc_field<uint32_t> StartBitPosition;
    zkbcc_field<uint32_t> Length;
    zkbcc_field<uint32_t> Endianness;
    zkbcc_field<uint32_t> SignalRole;
};

struct zkbcc_ecu_record {
    ZkBusCustomCode_handle_header header;
};

struct zkbcc_cluster_record {
    ZkBusCustomCode_handle_header header;
};

struct zkbcc_secured_ipdu_record {
    zkbcc_pdu_record pdu;  // a secured I-PDU is a PDU first
    zkbcc_field<uint32_t> KeyId;
    zkbcc_field<uint32_t> AuthenticPdu;
    zkbcc_field<uint32_t> AuthInfoTxLength;
    zkbcc_field<uint32_t> FreshnessValueLength;
    zkbcc_field<uint32_t> FreshnessValueTxLength;
    zkbcc_field<uint8_t> UseAsCryptographicPdu;
    zkbcc_field<uint16_t> DataId;
    zkbcc_field<const char *> AuthAlgorithmName;  // the caller's text
    zkbcc_field<uint16_t> AuthDataFreshnessLength;
    zkbcc_field<uint16_t> AuthDataFreshnessStartPosition;
    zkbcc_field<uint16_t> AuthenticationBuildAttempts;
    zkbcc_field<uint32_t> AuthenticationRetries;
    zkbcc_field<uint32_t> FreshnessCounterSyncAttempts;
    zkbcc_field<uint32_t> FreshnessTimestampPeriodFactor;
    zkbcc_field<uint16_t> FreshnessValueId;
    zkbcc_field<uint16_t> MessageLinkLength;
    zkbcc_field<uint16_t> MessageLinkPosition;
    zkbcc_field<uint8_t> RxSecurityVerification;
    zkbcc_field<uint64_t> TimeStampRxAcceptanceWindow;
    zkbcc_field<uint8_t> UseAuthDataFreshness;
    zkbcc_field<uint8_t> UseFreshnessTimestamp;
    zkbcc_field<uint8_t> AuthPduHeaderLength;
    zkbcc_field<uint32_t> SecuredAreaLength;
    zkbcc_field<uint32_t> SecuredAreaOffset;
};

struct zkbcc_secoc_feature_record {
    zkbcc_pdu_feature_record feature;  // a SecOC feature is a PDU feature first
    zkbcc_field<uint32_t> KeyLength;
    zkbcc_field<void *> KeyPtr;             // the caller's bytes, never read
    zkbcc_field<const char *> KeyAsString;  // the handle's own copy
};

struct zkbcc_secoc_tx_record {
    zkbcc_secoc_feature_record keys;
    zkbcc_field<uint32_t> AuthenticationType;
    zkbcc_field<uint64_t> CalculatedFreshnessValue;
    zkbcc_field<uint32_t> EnableAuthentication;
    zkbcc_field<uint32_t> EnableFreshnessValueCalculation;
    zkbcc_field<uint64_t> FreshnessValueOffset;
    zkbcc_field<void *> UserDefinedAuthenticatorPtr;
    zkbcc_field<uint64_t> UserDefinedFreshnessValue;
};

struct zkbcc_secoc_rx_record {
    zkbcc_secoc_feature_record keys;
    zkbcc_field<uint32_t> EnableVerification;
    zkbcc_field<uint32_t> VerificationResult;
    zkbcc_field<uint64_t> CalculatedFreshnessValue;
    zkbcc_field<uint64_t> FreshnessValueOffset;
};

// Type words.
enum : uint32_t {
    ZKBCC_TYPE_PDU_FEATURE = 2,
    ZKBCC_TYPE_PDU = 3,
    ZKBCC_TYPE_ECU = 4,
    ZKBCC_TYPE_COMMUNICATION_CLUSTER = 5,
    ZKBCC_TYPE_SIGNAL = 6,
    ZKBCC_HANDLE_VERSION = 0x10000,
    ZKBCC_PDU_TYPE_SECURED = 8,
    ZKBCC_FEATURE_SECOC_TX = 3,
    ZKBCC_FEATURE_SECOC_RX = 4,
};

extern "C" {
// The descriptors a generator copies into a new handle (writable texts; a
// handle's own descriptor is a copy, so changing it touches neither these
// nor other handles).
extern char g_ZkBusCustomCodeDefaultDescriptor[];
extern char g_ZkBusCustomCodePduFeatureDescriptor[];
extern char g_ZkBusCustomCodeEcuDescriptor[];
extern char g_ZkBusCustomCodeCommunicationClusterDescriptor[];
extern char g_ZkBusCustomCodePduDescriptor[];
extern char g_ZkBusCustomCodeSignalDescriptor[];
extern char g_ZkBusCustomCodeSecuredIPDUDescriptor[];
extern char g_ZkBusCustomCodeSecOCTxFeatureDescriptor[];
extern char g_ZkBusCustomCodeSecOCRxFeatureDescriptor[];
extern char g_ZkBusCustomCodeSecOCFeatureDescriptor[];

// ---- generators: slot = the caller's handle variable ----
int ZkBusCustomCodePduFeature_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodeEcu_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodeCommunicationCluster_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodePdu_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodeSignal_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodeSecuredIPdu_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodeSecOCTxPduFeature_generateHandle(ZkBusCustomCodeHandle *slot);
int ZkBusCustomCodeSecOCRxPduFeature_generateHandle(ZkBusCustomCodeHandle *slot);

// The version message when `flag` is 0; always 0.
int PrintVersion(uint8_t flag);

// ---- header, any kind ----
int ZkBusCustomCode_getName(ZkBusCustomCodeHandle handle, const char **name);
int ZkBusCustomCode_setName(ZkBusCustomCodeHandle handle, const char *name);
int ZkBusCustomCode_getDescriptor(ZkBusCustomCodeHandle handle, const char **descriptor);
int ZkBusCustomCode_setDescriptor(ZkBusCustomCodeHandle handle, const char *descriptor);
int ZkBusCustomCode_getHandleType(ZkBusCustomCodeHandle handle, uint32_t *type);
int ZkBusCustomCode_setHandleType(ZkBusCustomCodeHandle handle, uint32_t type);
int ZkBusCustomCode_getHandleLength(ZkBusCustomCodeHandle handle, uint32_t *length);
int ZkBusCustomCode_setHandleLength(ZkBusCustomCodeHandle handle, uint32_t length);
int ZkBusCustomCode_getHandleVersion(ZkBusCustomCodeHandle handle, uint32_t *version);
int ZkBusCustomCode_setHandleVersion(ZkBusCustomCodeHandle handle, uint32_t version);

// ---- kind tests, any kind ----
int ZkBusCustomCodePduFeature_getIsPduFeatureHandle(ZkBusCustomCodeHandle handle, uint8_t *value);
int ZkBusCustomCodePduFeature_getIsPduHandle(ZkBusCustomCodeHandle handle, uint8_t *value);

// ---- attributes (buscustom/zkbcc_attributes.def) ----
#define ZKBCC_DECLARE_GET(prefix, Name, rec, field, T, ...) int prefix##_get##Name(ZkBusCustomCodeHandle handle, T *value);
#define ZKBCC_DECLARE_BOTH(prefix, Name, rec, field, T, ...)                                                       \
    int prefix##_get##Name(ZkBusCustomCodeHandle handle, T *value);                                                \
    int prefix##_set##Name(ZkBusCustomCodeHandle handle, T value);
#define ZKBCC_COMM ZKBCC_DECLARE_BOTH
#define ZKBCC_SECOC ZKBCC_DECLARE_BOTH
#define ZKBCC_SECOC_GET ZKBCC_DECLARE_GET
#include "buscustom/zkbcc_attributes.def"
#undef ZKBCC_DECLARE_GET
#undef ZKBCC_DECLARE_BOTH

// The key text: a copy the handle owns (the old copy wiped and released).
int ZkBusCustomCodeSecOCPduFeature_setKeyAsString(ZkBusCustomCodeHandle handle, const char *key);
}

// Tests: both version flags back to 0, as after a start of the application.
void zkbcc_version_flags_reset();
// Tests: when set, sees every block the API frees, just before the free.
extern void (*zkbcc_free_observer)(const void *block, size_t bytes);

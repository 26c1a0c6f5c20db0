// The bus custom-code handles: the eight generators, the header accessors,
// the accessor contract checked for every attribute accessor (the rows of
// buscustom/zkbcc_attributes.def), widths, kinds and records too short for
// an accessor, and the key text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "buscustom/ZkBusCustomCode.h"
#include "frame/heap.h"
#include "support/board_test.h"
#include "support/board_up.h"
#include "support/msg_capture.h"

namespace {

using generator = int (*)(ZkBusCustomCodeHandle *);

// Declared without a general body, so an accessor row with a value type not listed here fails at
// link time. The samples are not zero, which tells a value that was read back from the zeroed
// output variable.
template <class T>
T sample();
template <> uint8_t sample() { return 0xA5; }
template <> uint16_t sample() { return 0xBEEF; }
template <> uint32_t sample() { return 0xDEADBEEFu; }
template <> uint64_t sample() { return 0x0123456789ABCDEFull; }
// Only stored and compared by the tests, never dereferenced, so the address need not exist.
template <> void *sample() { return reinterpret_cast<void *>(uintptr_t{0x1230}); }
// The round trip compares text values as pointers, so every call must give the same address; a
// named static array provides that.
const char sample_text[] = "CMAC/AES-128";
template <> const char *sample() { return sample_text; }

// The generator of a handle each record kind's accessors accept, and of one
// of another type word.
template <class Rec> generator accepting();
template <> generator accepting<zkbcc_pdu_feature_record>() { return ZkBusCustomCodePduFeature_generateHandle; }
template <> generator accepting<zkbcc_pdu_record>() { return ZkBusCustomCodePdu_generateHandle; }
template <> generator accepting<zkbcc_signal_record>() { return ZkBusCustomCodeSignal_generateHandle; }
template <> generator accepting<zkbcc_secured_ipdu_record>() { return ZkBusCustomCodeSecuredIPdu_generateHandle; }
// The common SecOC accessors take either direction, so the receive generator stands for both here.
template <> generator accepting<zkbcc_secoc_feature_record>() { return ZkBusCustomCodeSecOCRxPduFeature_generateHandle; }
template <> generator accepting<zkbcc_secoc_tx_record>() { return ZkBusCustomCodeSecOCTxPduFeature_generateHandle; }
template <> generator accepting<zkbcc_secoc_rx_record>() { return ZkBusCustomCodeSecOCRxPduFeature_generateHandle; }
// Type word 3 belongs to the PDU and the secured I-PDU, so a signal handle is foreign to it; for
// all other words a PDU handle is foreign.
generator other_type(uint32_t type_word)
{
    return type_word == 3 ? ZkBusCustomCodeSignal_generateHandle : ZkBusCustomCodePdu_generateHandle;
}
// A handle of the accepted type word whose record is too short, or of the
// wrong feature kind.
template <class Rec> generator short_record() { return nullptr; }
// A plain PDU carries type word 3 just like the secured one, so only a check of the record itself
// can tell them apart.
template <> generator short_record<zkbcc_secured_ipdu_record>() { return ZkBusCustomCodePdu_generateHandle; }
template <> generator short_record<zkbcc_secoc_feature_record>() { return ZkBusCustomCodePduFeature_generateHandle; }
// The two directions share type word 2, so each serves as the wrong feature kind for the other.
template <> generator short_record<zkbcc_secoc_tx_record>() { return ZkBusCustomCodeSecOCRxPduFeature_generateHandle; }
template <> generator short_record<zkbcc_secoc_rx_record>() { return ZkBusCustomCodeSecOCTxPduFeature_generateHandle; }

// One row of the attribute table with its types erased, so that a single loop can run the same
// checks on getters and setters of different value types.
struct accessor {
    std::string family;  // the accessor's name before "_get"
    uint32_t type_word;
    std::string getter;
    std::string setter;  // empty: none
    // The last of the three is null where no record with the same type word is too short for the
    // accessor; that check is then left out.
    generator make, other, too_short;
    std::function<int(void *, bool)> get;      // handle, null output
    std::function<int(void *, bool)> set;      // handle, null value
    std::function<bool(void *)> round_trip;    // set the sample, read it back
    // True where the setter answers a null value with 1 and a message and doesn't store it.
    bool refuses_null;
    // The words that the null pointer messages must name, for the handle and for the value,
    // separately for getter and setter.
    std::string handle_word_get, handle_word_set, value_word_get, value_word_set;
};

// Turns a table row into an accessor. The names are built by the preprocessor: prefix
// ZkBusCustomCodePdu with Name IsTx gives the function ZkBusCustomCodePdu_getIsTx and the same
// text for the messages. with_set is pasted into other macro names, so it has to be a literal 1 or
// 0.
#define ZKBCC_ROW(with_set, prefix, Name, rec, fld, T, tw, chk, nul, hwg, hws, vwg, vws)                          \
    accessor{#prefix, tw, #prefix "_get" #Name, with_set ? #prefix "_set" #Name : "", accepting<rec>(), other_type(tw),          \
             short_record<rec>(),                                                                                 \
             [](void *h, bool null_out) {                                                                          \
                 T v{};                                                                                            \
                 return prefix##_get##Name(h, null_out ? nullptr : &v);                                            \
             },                                                                                                    \
             ZKBCC_SETTER_##with_set(prefix, Name, T), ZKBCC_ROUND_##with_set(prefix, Name, T), nul, hwg, hws, vwg, \
             vws},
// The alias is needed because a type such as const char * can't be followed by braces directly.
// V{} is a null pointer for pointer types and plain zero for numbers.
#define ZKBCC_SETTER_1(prefix, Name, T)                                                                            \
    [](void *h, bool null_value) {                                                                                 \
        using V = T;                                                                                               \
        return prefix##_set##Name(h, null_value ? V{} : sample<V>());                                              \
    }
// A null pointer makes an empty std::function, which the tests read as "no setter".
#define ZKBCC_SETTER_0(prefix, Name, T) nullptr
// The output starts at zero and the sample is not zero, so a getter that returns 0 without writing
// fails the comparison.
#define ZKBCC_ROUND_1(prefix, Name, T)                                                                             \
    [](void *h) {                                                                                                  \
        T v{};                                                                                                     \
        return prefix##_set##Name(h, sample<T>()) == 0 && prefix##_get##Name(h, &v) == 0 && v == sample<T>();      \
    }
#define ZKBCC_ROUND_0(prefix, Name, T) nullptr

// Includes the attribute table inside the initializer list, where each row expands to one element
// with its comma. The list is built on first use and shared by all tests.
const std::vector<accessor> &accessors()
{
    static const std::vector<accessor> all = {
#define ZKBCC_COMM(...) ZKBCC_ROW(1, __VA_ARGS__)
#define ZKBCC_SECOC(...) ZKBCC_ROW(1, __VA_ARGS__)
#define ZKBCC_SECOC_GET(...) ZKBCC_ROW(0, __VA_ARGS__)
#include "buscustom/zkbcc_attributes.def"
    };
    return all;
}

// Gives every test a started board, a version message not yet sent and an empty message list, and
// offers helpers for checking the captured texts.
class BusCustomTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        board_up();
        zkbcc_version_flags_reset();
        // Capturing starts last, so messages from bringing the board up don't count in a test.
        msg_capture_start();
    }
    // A test that stops at a failed assertion may leave an allocation failure armed; this takes it
    // back before the next one.
    void TearDown() override { heap_fail_nth_alloc(0); }

    static std::vector<captured_msg> &said() { return captured_msgs(); }
    static std::string last() { return said().empty() ? "" : said().back().text; }
    // Gives only the start of the message, up to the source line number, which changes with every
    // edit. The tests therefore compare with rfind(text, 0) == 0, which is true only if the
    // message begins with it.
    static std::string null_text(const std::string &descriptor, const std::string &word, const std::string &fn)
    {
        return descriptor + ": Handle " + word + " was a NULL pointer. (Function: " + fn + ", Line: ";
    }
};

TEST_F(BusCustomTest, EachGeneratorMakesItsKind)
{
    // Type words repeat, 2 for three kinds and 3 for two, so the size and the descriptor are what
    // tell those kinds apart.
    struct expected {
        generator gen;
        uint32_t type;
        size_t size;
        const char *descriptor;
    } kinds[] = {
        {ZkBusCustomCodePduFeature_generateHandle, 2, sizeof(zkbcc_pdu_feature_record), "ZkBusCustomCode PDU Feature Handle"},
        {ZkBusCustomCodeEcu_generateHandle, 4, sizeof(zkbcc_ecu_record), "ZkBusCustomCode ECU Handle"},
        {ZkBusCustomCodeCommunicationCluster_generateHandle, 5, sizeof(zkbcc_cluster_record),
         "ZkBusCustomCode Communication Cluster Handle"},
        {ZkBusCustomCodePdu_generateHandle, 3, sizeof(zkbcc_pdu_record), "ZkBusCustomCode PDU Handle"},
        {ZkBusCustomCodeSignal_generateHandle, 6, sizeof(zkbcc_signal_record), "ZkBusCustomCode Signal Handle"},
        {ZkBusCustomCodeSecuredIPdu_generateHandle, 3, sizeof(zkbcc_secured_ipdu_record),
         "ZkBusCustomCode Secured IPDU Handle"},
        {ZkBusCustomCodeSecOCTxPduFeature_generateHandle, 2, sizeof(zkbcc_secoc_tx_record),
         "ZkBusCustomCode SecOC TX Feature Handle"},
        {ZkBusCustomCodeSecOCRxPduFeature_generateHandle, 2, sizeof(zkbcc_secoc_rx_record),
         "ZkBusCustomCode SecOC RX Feature Handle"},
    };
    for (const expected &k : kinds) {
        ZkBusCustomCodeHandle h = nullptr;
        ASSERT_EQ(k.gen(&h), 0) << k.descriptor;
        uint32_t word = 0;
        EXPECT_EQ(ZkBusCustomCode_getHandleType(h, &word), 0);
        EXPECT_EQ(word, k.type) << k.descriptor;
        EXPECT_EQ(ZkBusCustomCode_getHandleLength(h, &word), 0);
        EXPECT_EQ(word, k.size) << k.descriptor;
        EXPECT_EQ(ZkBusCustomCode_getHandleVersion(h, &word), 0);
        EXPECT_EQ(word, 0x10000u);
        const char *text = nullptr;
        EXPECT_EQ(ZkBusCustomCode_getDescriptor(h, &text), 0);
        EXPECT_STREQ(text, k.descriptor);
        // 255 is the answer for a value that was never set, as opposed to 1 for a refused call. A
        // fresh handle has a descriptor but no name.
        EXPECT_EQ(ZkBusCustomCode_getName(h, &text), 255);
        // The generator releases the handle it finds in its slot. After these calls h and again
        // are stale copies, and only keep may still be used.
        ZkBusCustomCodeHandle again = h;
        ASSERT_EQ(k.gen(&again), 0);  // the old record (and its texts) released
        ZkBusCustomCodeHandle keep = again;
        ASSERT_EQ(k.gen(&keep), 0);
    }
    // The version message: once per source file after each start.
    int versions = 0;
    for (const captured_msg &m : said())
        if (m.text == "ZkBusCustomCode: Version 1.0.0b1 ") {
            versions++;
            EXPECT_EQ(m.cls, MSG_MC_INFO);
            EXPECT_EQ(m.module, 0);
            EXPECT_EQ(m.number, 0);
        }
    // The loop above makes 24 generator calls, three for each of eight kinds, and still only two
    // messages may appear.
    EXPECT_EQ(versions, 2);
    uint32_t pdu_type = 0;
    ZkBusCustomCodeHandle secured = nullptr, pdu = nullptr;
    ZkBusCustomCodeSecuredIPdu_generateHandle(&secured);
    ZkBusCustomCodePdu_generateHandle(&pdu);
    // A secured I-PDU comes with its PDU type already set to 8, while a plain PDU has none until
    // it is set.
    EXPECT_EQ(ZkBusCustomCodePdu_getPduType(secured, &pdu_type), 0);
    EXPECT_EQ(pdu_type, 8u);
    EXPECT_EQ(ZkBusCustomCodePdu_getPduType(pdu, &pdu_type), 255);
}

// Checks the generators' failure paths: the return value is 1, the slot ends up null, and the
// message names the step that failed.
TEST_F(BusCustomTest, ANullSlotOrNoMemoryFails)
{
    EXPECT_EQ(ZkBusCustomCodeSignal_generateHandle(nullptr), 1);
    ASSERT_EQ(said().size(), 2u) << "the version message first";
    EXPECT_EQ(said()[0].text, "ZkBusCustomCode: Version 1.0.0b1 ");
    EXPECT_EQ(said()[1].text.rfind(null_text("ZkBusCustomCode", "SignalHandle",
                                             "ZkBusCustomCodeSignal_generateHandle"), 0),
              0u)
        << said()[1].text;
    EXPECT_EQ(said()[1].cls, MSG_MC_ERROR);
    EXPECT_EQ(said()[1].number, 1);
    EXPECT_NE(said()[1].text.find("File: ZkBusCustomCode.cpp)"), std::string::npos);

    ZkBusCustomCodeHandle h = nullptr;
    ASSERT_EQ(ZkBusCustomCodePdu_generateHandle(&h), 0);
    // The count starts at this call, so 1 makes the very next allocation fail.
    heap_fail_nth_alloc(1);  // the record
    EXPECT_EQ(ZkBusCustomCodePdu_generateHandle(&h), 1);
    // The old handle is released before the new record is allocated, so a failure can't bring it
    // back.
    EXPECT_EQ(h, nullptr) << "the old handle is gone, the slot null";
    EXPECT_NE(last().find("A memory allocation error occurred. (Function: ZkBusCustomCodePdu_generateHandle"),
              std::string::npos);
    heap_fail_nth_alloc(2);  // the descriptor copy
    EXPECT_EQ(ZkBusCustomCodeCommunicationCluster_generateHandle(&h), 1);
    EXPECT_EQ(h, nullptr);
    ASSERT_GE(said().size(), 2u);
    // Two messages are expected: the descriptor setter reports the failed allocation first, then
    // the generator reports the failed initialization. That is why the second to last one is
    // checked here.
    EXPECT_NE(said()[said().size() - 2].text.find("(Function: ZkBusCustomCode_setDescriptor"), std::string::npos);
    EXPECT_EQ(last().rfind("ZkBusCustomCode: At least one handle initialization failed. (Function: "
                           "ZkBusCustomCodeCommunicationCluster_generateHandle",
                           0),
              0u)
        << last();
}

TEST_F(BusCustomTest, NamesAndDescriptorsAreTheHandlesOwnCopies)
{
    ZkBusCustomCodeHandle a = nullptr, b = nullptr;
    ASSERT_EQ(ZkBusCustomCodePdu_generateHandle(&a), 0);
    ASSERT_EQ(ZkBusCustomCodePdu_generateHandle(&b), 0);
    char name[] = "first";
    ASSERT_EQ(ZkBusCustomCode_setName(a, name), 0);
    // Overwriting the caller's buffer after the call shows whether the handle kept a copy or only
    // the pointer.
    std::strcpy(name, "xxxxx");
    const char *text = nullptr;
    ASSERT_EQ(ZkBusCustomCode_getName(a, &text), 0);
    EXPECT_STREQ(text, "first");
    ASSERT_EQ(ZkBusCustomCode_setName(a, "second"), 0);
    ASSERT_EQ(ZkBusCustomCode_getName(a, &text), 0);
    EXPECT_STREQ(text, "second");
    ASSERT_EQ(ZkBusCustomCode_setDescriptor(a, "mine"), 0);
    // Changing one handle's descriptor must reach neither another handle of the same kind nor the
    // global default text.
    ASSERT_EQ(ZkBusCustomCode_getDescriptor(b, &text), 0);
    EXPECT_STREQ(text, "ZkBusCustomCode PDU Handle");
    EXPECT_STREQ(g_ZkBusCustomCodePduDescriptor, "ZkBusCustomCode PDU Handle");
    // The old name can survive only if the new copy is allocated before the old one is freed.
    heap_fail_nth_alloc(1);
    EXPECT_EQ(ZkBusCustomCode_setName(a, "third"), 1);
    ASSERT_EQ(ZkBusCustomCode_getName(a, &text), 0);
    EXPECT_STREQ(text, "second") << "a failed copy keeps the old text";
    // The header accessors: null handle and null output name the module.
    EXPECT_EQ(ZkBusCustomCode_getName(a, nullptr), 1);
    EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", "Name", "ZkBusCustomCode_getName"), 0), 0u) << last();
    EXPECT_EQ(ZkBusCustomCode_setDescriptor(nullptr, "x"), 1);
    EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", "Handle", "ZkBusCustomCode_setDescriptor"), 0), 0u);
    EXPECT_EQ(ZkBusCustomCode_getHandleLength(a, nullptr), 1);
    EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", "Length", "ZkBusCustomCode_getHandleLength"), 0), 0u);
}

// Runs each table row through one fixed sequence. The order matters: the check for 255 needs a
// handle whose value was never set, so the round trip comes after it.
TEST_F(BusCustomTest, EveryAccessorKeepsTheContract)
{
    // 52 rows in total. Adding or removing a row in the table means changing this sum, so a lost
    // row doesn't go unnoticed.
    ASSERT_EQ(accessors().size(), 14u + 24u + 3u + 7u + 4u);
    for (const accessor &a : accessors()) {
        SCOPED_TRACE(a.getter);
        ZkBusCustomCodeHandle h = nullptr, other = nullptr;
        ASSERT_EQ(a.make(&h), 0);
        ASSERT_EQ(a.other(&other), 0);
        const char *descriptor = nullptr;
        ZkBusCustomCode_getDescriptor(h, &descriptor);

        // 1. null handle: the module descriptor and the handle word
        EXPECT_EQ(a.get(nullptr, false), 1);
        // With no handle there is no descriptor to quote, so the message starts with the module's
        // name; the next check expects the handle's own.
        EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", a.handle_word_get, a.getter), 0), 0u) << last();
        // 2. null output: the handle's descriptor and the value word
        EXPECT_EQ(a.get(h, true), 1);
        EXPECT_EQ(last().rfind(null_text(descriptor, a.value_word_get, a.getter), 0), 0u) << last();
        // 3. another kind: 1 without a message
        const size_t before = said().size();
        EXPECT_EQ(a.get(other, false), 1);
        EXPECT_EQ(said().size(), before);
        // 4. never set: 255
        EXPECT_EQ(a.get(h, false), 255);
        if (a.set) {
            EXPECT_EQ(a.set(nullptr, false), 1);
            EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", a.handle_word_set, a.setter), 0), 0u) << last();
            if (a.refuses_null) {
                EXPECT_EQ(a.set(h, true), 1);
                EXPECT_EQ(last().rfind(null_text(descriptor, a.value_word_set, a.setter), 0), 0u) << last();
                EXPECT_EQ(a.get(h, false), 255) << "a refused null stores nothing";
            }
            const size_t quiet = said().size();
            // The setter is held to the same silence as the getter when the handle is of another
            // kind.
            EXPECT_EQ(a.set(other, false), 1);
            EXPECT_EQ(said().size(), quiet);
            EXPECT_TRUE(a.round_trip(h));
        }
        // a record of the accepted type word that is too short (or of the
        // other SecOC direction): 1, and nothing read or written past it
        if (a.too_short) {
            // The type word matches here, so the refusal has to come from the record's size or
            // feature kind.
            ZkBusCustomCodeHandle s = nullptr;
            ASSERT_EQ(a.too_short(&s), 0);
            EXPECT_EQ(a.get(s, false), 1);
            if (a.set) {
                EXPECT_EQ(a.set(s, false), 1);
            }
        }
    }
}

TEST_F(BusCustomTest, WidthsAreKeptAndCut)
{
    ZkBusCustomCodeHandle pdu = nullptr, secured = nullptr, tx = nullptr;
    ASSERT_EQ(ZkBusCustomCodePdu_generateHandle(&pdu), 0);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_generateHandle(&secured), 0);
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&tx), 0);
    // Different halves reveal a value cut to 32 bits as well as one whose halves were exchanged.
    const uint64_t wide = 0xFEDCBA9801234567ull;  // halves differ
    uint64_t w = 0;
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_setUserDefinedFreshnessValue(tx, wide), 0);
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_getUserDefinedFreshnessValue(tx, &w), 0);
    EXPECT_EQ(w, wide);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_setTimeStampRxAcceptanceWindow(secured, wide), 0);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_getTimeStampRxAcceptanceWindow(secured, &w), 0);
    EXPECT_EQ(w, wide);
    const uint32_t argument = 0x12345678u;
    uint8_t b = 0;
    // The cast keeps the lowest byte, 0x78 of 0x12345678; the 16-bit case below keeps 0x5678.
    ASSERT_EQ(ZkBusCustomCodePdu_setIsTx(pdu, static_cast<uint8_t>(argument)), 0);
    ASSERT_EQ(ZkBusCustomCodePdu_getIsTx(pdu, &b), 0);
    EXPECT_EQ(b, 0x78);
    uint16_t s = 0;
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_setDataId(secured, static_cast<uint16_t>(argument)), 0);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_getDataId(secured, &s), 0);
    EXPECT_EQ(s, 0x5678);
    // the PDU accessors serve the secured I-PDU, the feature's the SecOC features
    uint32_t length = 0;
    ASSERT_EQ(ZkBusCustomCodePdu_setSduLength(secured, 64), 0);
    ASSERT_EQ(ZkBusCustomCodePdu_getSduLength(secured, &length), 0);
    EXPECT_EQ(length, 64u);
    void *ecu = nullptr;
    // The setter stores the pointer without asking for an ECU handle, which is why a PDU handle
    // will do here.
    ASSERT_EQ(ZkBusCustomCodePduFeature_setEcu(tx, pdu), 0);
    ASSERT_EQ(ZkBusCustomCodePduFeature_getEcu(tx, &ecu), 0);
    EXPECT_EQ(ecu, pdu);
    // the caller's algorithm name is kept as its pointer
    char algorithm[] = "HMAC";
    const char *seen = nullptr;
    // Unlike a handle's name, this text isn't copied: the caller's buffer has to live as long as
    // the handle uses it, and a later change to it shows through.
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_setAuthAlgorithmName(secured, algorithm), 0);
    algorithm[0] = 'X';
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_getAuthAlgorithmName(secured, &seen), 0);
    EXPECT_EQ(seen, algorithm);
    EXPECT_STREQ(seen, "XMAC");
}

TEST_F(BusCustomTest, KindTestsAndAChangedTypeWord)
{
    ZkBusCustomCodeHandle ecu = nullptr, pdu = nullptr, rx = nullptr;
    ASSERT_EQ(ZkBusCustomCodeEcu_generateHandle(&ecu), 0);
    ASSERT_EQ(ZkBusCustomCodePdu_generateHandle(&pdu), 0);
    ASSERT_EQ(ZkBusCustomCodeSecOCRxPduFeature_generateHandle(&rx), 0);
    // Starts at a value that is neither answer, so that a call which writes nothing is noticed.
    uint8_t yes = 9;
    // A SecOC feature counts as a PDU feature, and a handle of another kind is a valid question
    // answered with 0, not an error.
    EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduFeatureHandle(rx, &yes), 0);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduFeatureHandle(ecu, &yes), 0);
    EXPECT_EQ(yes, 0);
    EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduHandle(pdu, &yes), 0);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduHandle(nullptr, &yes), 1);
    EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", "PduHandle", "ZkBusCustomCodePduFeature_getIsPduHandle"), 0),
              0u);
    // An ECU handle given the secured I-PDU's type word: the accessors take
    // its type but not its short record (no write past it).
    ASSERT_EQ(ZkBusCustomCode_setHandleType(ecu, 3), 0);
    // The secured I-PDU's setter and the plain PDU's setter both accept type word 3, and both must
    // notice that an ECU record isn't theirs.
    EXPECT_EQ(ZkBusCustomCodeSecuredIPdu_setSecuredAreaOffset(ecu, 7), 1);
    EXPECT_EQ(ZkBusCustomCodePdu_setPduRoles(ecu, 7), 1);
    ASSERT_EQ(ZkBusCustomCode_setHandleType(ecu, 2), 0);
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyLength(ecu, 16), 1);
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(ecu, "k"), 1);
    // A changed length word changes nothing of what the record holds.
    ASSERT_EQ(ZkBusCustomCode_setHandleLength(pdu, 100000), 0);
    // The length word can be written by callers, so it must not decide which fields exist: 100000
    // doesn't make a plain PDU a secured one.
    EXPECT_EQ(ZkBusCustomCodeSecuredIPdu_setKeyId(pdu, 1), 1);
    // A PDU handle given the signal's type word is still no signal.
    ASSERT_EQ(ZkBusCustomCode_setHandleType(pdu, 6), 0);
    EXPECT_EQ(ZkBusCustomCodeSignal_setLength(pdu, 12), 1);
}

TEST_F(BusCustomTest, KeyTextIsCopiedReplacedAndNeverPrinted)
{
    ZkBusCustomCodeHandle tx = nullptr, plain = nullptr;
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&tx), 0);
    ASSERT_EQ(ZkBusCustomCodePduFeature_generateHandle(&plain), 0);
    char key[] = "00112233445566778899AABBCCDDEEFF";
    const char *seen = nullptr;
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_getKeyAsString(tx, &seen), 255);
    ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(tx, key), 0);
    // Overwrites the caller's key but keeps its terminator, so a handle that had stored only the
    // pointer would show a text of x characters.
    std::memset(key, 'x', sizeof key - 1);
    ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_getKeyAsString(tx, &seen), 0);
    EXPECT_STREQ(seen, "00112233445566778899AABBCCDDEEFF");
    EXPECT_NE(seen, key);
    ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(tx, "FFEE"), 0);
    ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_getKeyAsString(tx, &seen), 0);
    EXPECT_STREQ(seen, "FFEE");
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(plain, "FFEE"), 1) << "feature kind 0 has no key";
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(tx, nullptr), 1);
    EXPECT_EQ(last().rfind(null_text("ZkBusCustomCode", "Data", "ZkBusCustomCodeSecOCPduFeature_setKeyAsString"), 0),
              0u)
        << "the module's descriptor, not the handle's";
    // The new copy must exist before the old key is given up, so the failed call leaves FFEE in
    // place.
    heap_fail_nth_alloc(1);
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(tx, "AAAA"), 1);
    ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_getKeyAsString(tx, &seen), 0);
    EXPECT_STREQ(seen, "FFEE");
    // Runs after the refused and failed calls too, since error messages are where a key text could
    // slip out.
    for (const captured_msg &m : said())
        EXPECT_EQ(m.text.find("FFEE"), std::string::npos) << m.text;
    // regenerating releases the handle with its (wiped) key text
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&tx), 0);
    // The new handle starts without a key, so nothing carries over from the one released in its
    // slot.
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_getKeyAsString(tx, &seen), 255);
}

// Every block the API frees, as it was just before the free.
std::vector<std::vector<unsigned char>> freed_blocks;
// Copies the bytes because the block is gone as soon as the observer returns.
void keep_freed(const void *block, size_t bytes)
{
    const auto *b = static_cast<const unsigned char *>(block);
    freed_blocks.emplace_back(b, b + bytes);
}
// Searches raw bytes at every position, so a key in the middle of a larger block or without a
// terminator is found as well.
bool freed_block_holds(const std::string &text)
{
    for (const auto &b : freed_blocks)
        if (std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end())
            return true;
    return false;
}

// Adds a record of every block the API frees, so that a test can look at what was in memory at
// that moment.
class BusCustomKeyTest : public BusCustomTest {
protected:
    void SetUp() override
    {
        BusCustomTest::SetUp();
        freed_blocks.clear();
        // Installed last, so frees made while the board comes up aren't recorded.
        zkbcc_free_observer = keep_freed;
    }
    void TearDown() override
    {
        // Removed first, so the observer doesn't stay behind for tests that don't expect it.
        zkbcc_free_observer = nullptr;
        BusCustomTest::TearDown();
    }
    // Gives null when no key can be read, so that a string comparison fails cleanly and doesn't
    // use an unset pointer.
    static const char *key_of(void *h)
    {
        const char *k = nullptr;
        return ZkBusCustomCodeSecOCPduFeature_getKeyAsString(h, &k) == 0 ? k : nullptr;
    }
};

const char secret[] = "0F990EDB3DFB4DA61846ACE75EA20F85";

// Since the last clear of the freed blocks: the key's own block (its size
// with the terminator) was freed all zeros, and no freed block holds the key.
testing::AssertionResult key_freed_and_wiped()
{
    // Checked first, and over all blocks: a wiped key block is not enough if another freed block
    // still holds a copy.
    if (freed_block_holds(secret))
        return testing::AssertionFailure() << "a freed block holds the key";
    // The key has 32 characters, so its block is recognized by a size of 33 bytes, all of them
    // zero.
    for (const auto &b : freed_blocks)
        if (b.size() == sizeof secret && std::count(b.begin(), b.end(), 0) == sizeof secret)
            return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the key's own block was not freed, or not zeroed";
}

// Every way a key text goes frees it wiped.
TEST_F(BusCustomKeyTest, KeyBytesAreZeroedBeforeTheyAreFreed)
{
    // Each way makes the handle lose its key by another route. A failed assertion inside a lambda
    // leaves only that lambda, and the check after it still runs.
    const struct {
        const char *name;
        std::function<void(ZkBusCustomCodeHandle &)> drop;
    } ways[] = {
        {"replaced",
         [](ZkBusCustomCodeHandle &h) { ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(h, "1"), 0); }},
        {"regenerated",
         [](ZkBusCustomCodeHandle &h) { ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&h), 0); }},
        {"slot given to another kind",
         [](ZkBusCustomCodeHandle &h) { ASSERT_EQ(ZkBusCustomCodeEcu_generateHandle(&h), 0); }},
        {"type word changed, then regenerated",
         [](ZkBusCustomCodeHandle &h) {
             // The type word no longer says feature when the handle is released, so the release
             // has to find the key by what the generator made.
             ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU), 0);
             ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&h), 0);
         }},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        ZkBusCustomCodeHandle h = nullptr;
        ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&h), 0);
        ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(h, secret), 0);
        // Drops what was recorded during preparation, so only the frees of the way under test are
        // judged.
        freed_blocks.clear();
        w.drop(h);
        EXPECT_TRUE(key_freed_and_wiped());
    }
}

// A secured I-PDU given the features' type word owns no key text: whatever
// its fields hold at the key's place is never freed as one.
TEST_F(BusCustomKeyTest, ARecordOfAnotherKindIsNeverTakenForAKeyOwner)
{
    ZkBusCustomCodeHandle h = nullptr;
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_generateHandle(&h), 0);
    ASSERT_EQ(ZkBusCustomCodePdu_setSduLength(h, ZKBCC_FEATURE_SECOC_TX), 0);  // where a feature keeps its kind
    // This value and the data ID fill the bytes where a feature record would keep its key pointer.
    // Following them as a pointer would free a meaningless address.
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_setUseAsCryptographicPdu(h, 0x41), 0);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_setDataId(h, 5), 0);
    ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU_FEATURE), 0);
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(h, secret), 1);
    EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyLength(h, 16), 1);
    EXPECT_EQ(ZkBusCustomCodeSecOCTxPduFeature_setEnableAuthentication(h, 1), 1);
    uint8_t crypto = 0;
    // The type word is set back because the secured I-PDU's getter accepts only its own type.
    ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU), 0);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_getUseAsCryptographicPdu(h, &crypto), 0);
    EXPECT_EQ(crypto, 0x41) << "nothing was written into the record";
    // Changed once more before the release, so that the generator meets a record that looks like a
    // key owner by type word and kind.
    ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU_FEATURE), 0);
    ASSERT_EQ(ZkBusCustomCodeSecuredIPdu_generateHandle(&h), 0);
    // The variable is only reused as an output here; 1 says that the slot now holds a PDU handle.
    EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduHandle(h, &crypto), 0);
    EXPECT_EQ(crypto, 1);
}

// ---- each record read only as what its generator made ----

struct record_kind {
    const char *name;
    generator gen;
    size_t size;
};
// The names are the keys used in the served table below. A name spelled differently there would
// count as a record that isn't served.
const record_kind record_kinds[] = {
    {"PduFeature", ZkBusCustomCodePduFeature_generateHandle, sizeof(zkbcc_pdu_feature_record)},
    {"Ecu", ZkBusCustomCodeEcu_generateHandle, sizeof(zkbcc_ecu_record)},
    {"CommunicationCluster", ZkBusCustomCodeCommunicationCluster_generateHandle, sizeof(zkbcc_cluster_record)},
    {"Pdu", ZkBusCustomCodePdu_generateHandle, sizeof(zkbcc_pdu_record)},
    {"Signal", ZkBusCustomCodeSignal_generateHandle, sizeof(zkbcc_signal_record)},
    {"SecuredIPdu", ZkBusCustomCodeSecuredIPdu_generateHandle, sizeof(zkbcc_secured_ipdu_record)},
    {"SecOCTx", ZkBusCustomCodeSecOCTxPduFeature_generateHandle, sizeof(zkbcc_secoc_tx_record)},
    {"SecOCRx", ZkBusCustomCodeSecOCRxPduFeature_generateHandle, sizeof(zkbcc_secoc_rx_record)},
};

// The records each accessor family serves: its own, and the longer records
// that begin with its fields.
const std::map<std::string, std::set<std::string>> served = {
    {"ZkBusCustomCodePduFeature", {"PduFeature", "SecOCTx", "SecOCRx"}},
    {"ZkBusCustomCodePdu", {"Pdu", "SecuredIPdu"}},
    {"ZkBusCustomCodeSignal", {"Signal"}},
    {"ZkBusCustomCodeSecuredIPdu", {"SecuredIPdu"}},
    {"ZkBusCustomCodeSecOCPduFeature", {"SecOCTx", "SecOCRx"}},
    {"ZkBusCustomCodeSecOCTxPduFeature", {"SecOCTx"}},
    {"ZkBusCustomCodeSecOCRxPduFeature", {"SecOCRx"}},
};

// Takes a snapshot to compare with later, which shows a write anywhere in the record and not just
// in the fields a getter reaches.
std::vector<unsigned char> bytes_of(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return {b, b + n};
}

// Every accessor against every kind of record, as generated and with its type
// word changed to the accessor's: only the records of the accessor's own
// layout are served, and a refused call says nothing and changes no byte.
TEST_F(BusCustomTest, EachAccessorServesOnlyTheRecordsOfItsLayout)
{
    // With the 52 rows that EveryAccessorKeepsTheContract expects, eight kinds and two states of
    // the type word, this makes 832 handles.
    for (const accessor &a : accessors()) {
        // Stops with the family's name when the table has no entry for it; the at() call further
        // down would throw.
        ASSERT_EQ(served.count(a.family), 1u) << a.family;
        for (const record_kind &k : record_kinds) {
            for (bool mirrored : {false, true}) {
                SCOPED_TRACE(a.getter + " on " + k.name + (mirrored ? " given its type word" : ""));
                ZkBusCustomCodeHandle h = nullptr;
                ASSERT_EQ(k.gen(&h), 0);
                uint32_t type = 0;
                ZkBusCustomCode_getHandleType(h, &type);
                if (mirrored) {
                    ASSERT_EQ(ZkBusCustomCode_setHandleType(h, a.type_word), 0);
                }
                // Both conditions are needed. A secured I-PDU serves the PDU accessors as
                // generated, because its type word is 3 already; an ECU record given type word 3
                // is still refused because its kind isn't in the set.
                const bool serves = served.at(a.family).count(k.name) && (mirrored || type == a.type_word);
                // Taken after the type word was changed, so that this change isn't mistaken for a
                // write by the accessor.
                const auto before = bytes_of(h, k.size);
                const size_t said_before = said().size();
                const int got = a.get(h, false);
                if (serves) {
                    // Both answers are right for a served record, since some fields have a value
                    // from the start, such as the secured I-PDU's type, and others give 255.
                    EXPECT_TRUE(got == 0 || got == 255) << got;
                } else {
                    EXPECT_EQ(got, 1);
                }
                if (a.set) {
                    EXPECT_EQ(a.set(h, false), serves ? 0 : 1);
                }
                if (!serves) {
                    EXPECT_EQ(bytes_of(h, k.size), before);
                }
                // Holds for both outcomes: a served call has nothing to report, and a refused one
                // must stay silent.
                EXPECT_EQ(said().size(), said_before);
            }
        }
    }
    // The key text's setter, which owns what it stores.
    for (const record_kind &k : record_kinds) {
        SCOPED_TRACE(k.name);
        ZkBusCustomCodeHandle h = nullptr;
        ASSERT_EQ(k.gen(&h), 0);
        // With every record carrying the feature type word, the answer depends on the record's
        // real kind alone.
        ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU_FEATURE), 0);
        const auto before = bytes_of(h, k.size);
        const bool serves = served.at("ZkBusCustomCodeSecOCPduFeature").count(k.name) != 0;
        EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(h, "0A0B"), serves ? 0 : 1);
        if (!serves) {
            EXPECT_EQ(bytes_of(h, k.size), before);
        }
    }
}

// The mirror road: a SecOC feature given the secured I-PDU's type word and
// its setters, whose fields lie where the feature keeps its key text.
TEST_F(BusCustomKeyTest, ASecOCFeatureGivenTheSecuredIPdusTypeKeepsItsKey)
{
    const generator features[] = {ZkBusCustomCodeSecOCTxPduFeature_generateHandle,
                                  ZkBusCustomCodeSecOCRxPduFeature_generateHandle};
    for (generator gen : features) {
        // Data ID 5 would damage the stored key pointer and 0 would clear it, so the two values
        // stand for two different ways to lose the key.
        for (uint16_t data_id : {uint16_t{5}, uint16_t{0}}) {
            SCOPED_TRACE(std::string(gen == features[0] ? "Tx" : "Rx") + ", data id " + std::to_string(data_id));
            ZkBusCustomCodeHandle h = nullptr;
            ASSERT_EQ(gen(&h), 0);
            ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(h, secret), 0);
            ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU), 0);
            // Refused although the type word now fits, because the generator made this record as a
            // feature.
            EXPECT_EQ(ZkBusCustomCodeSecuredIPdu_setUseAsCryptographicPdu(h, 0x41), 1);
            EXPECT_EQ(ZkBusCustomCodeSecuredIPdu_setDataId(h, data_id), 1);
            ASSERT_EQ(ZkBusCustomCode_setHandleType(h, ZKBCC_TYPE_PDU_FEATURE), 0);
            ASSERT_STREQ(key_of(h), secret);
            // Replacing the key frees the old copy, so this would also go wrong if the stored
            // pointer had been damaged.
            ASSERT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(h, secret), 0);
            ASSERT_STREQ(key_of(h), secret);
            // Cleared after the replacement, so the wiped block found at the end has to come from
            // the release below.
            freed_blocks.clear();
            ASSERT_EQ(gen(&h), 0);
            EXPECT_TRUE(key_freed_and_wiped());
        }
    }
}

// A pointer that no generator made: every accessor, the header's and the
// kind tests included, gives 1 and reads, writes and frees nothing through
// it; a generator whose slot holds it leaves it alone.
TEST_F(BusCustomKeyTest, APointerThatIsNoHandleIsRefusedUntouched)
{
    // A heap block laid out like a SecOC Tx feature with texts of its own.
    auto *texts = static_cast<char *>(hblib_malloc(16));
    ASSERT_NE(texts, nullptr);
    std::strcpy(texts, "not yours");
    // Type word, feature kind and texts are all filled in as a real feature would have them, so a
    // check that trusts the record's contents would accept it and free the texts.
    auto *fake = static_cast<zkbcc_secoc_tx_record *>(hblib_malloc(sizeof(zkbcc_secoc_tx_record)));
    ASSERT_NE(fake, nullptr);
    std::memset(fake, 0, sizeof *fake);
    fake->keys.feature.header.HandleType = {ZKBCC_TYPE_PDU_FEATURE, 1};
    fake->keys.feature.header.Name = {texts, 1};
    fake->keys.feature.header.Descriptor = {texts, 1};
    fake->keys.feature.FeatureKind = {ZKBCC_FEATURE_SECOC_TX, 1};
    fake->keys.KeyAsString = {texts, 1};
    // Outside the heap: a read before it would be a fault under the address sanitizer.
    alignas(8) unsigned char outside[sizeof(zkbcc_secoc_tx_record)] = {};
    // The copy carries the same text pointers, so a release through it would show up as a free of
    // those texts.
    std::memcpy(outside, fake, sizeof outside);
    // Inside a real handle, not at its start.
    ZkBusCustomCodeHandle real = nullptr;
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&real), 0);
    ASSERT_EQ(ZkBusCustomCode_setName(real, "real"), 0);
    // Taken after the name is set; the comparison at the end proves that calls through a pointer
    // into its middle left this handle alone.
    const auto real_before = bytes_of(real, sizeof(zkbcc_secoc_tx_record));
    // A handle's bytes with the words of its hidden prefix, moved to another
    // heap block and made to name their new place.
    constexpr size_t hidden = 16;
    const size_t whole = hidden + sizeof(zkbcc_secoc_tx_record);
    auto *moved = static_cast<unsigned char *>(hblib_malloc(whole));
    ASSERT_NE(moved, nullptr);
    // Starts 16 bytes before the handle to take the hidden prefix along with the record.
    std::memcpy(moved, static_cast<char *>(real) - hidden, whole);
    // Compares the low 32 bits of an address, which is what a 4-byte prefix word can hold even
    // where pointers are wider.
    const auto low_word = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    const uint32_t was = low_word(real);
    // Looks at the prefix words at 0, 4, 8 and 12 and replaces each one that names the old place.
    // The moved block then agrees with itself and can be refused only by something outside it.
    for (size_t at = 0; at < hidden; at += 4)
        if (std::memcmp(moved + at, &was, 4) == 0) {
            const uint32_t now = low_word(moved + hidden);
            std::memcpy(moved + at, &now, 4);
        }
    // A released handle whose block a plain allocation took again, holding
    // the handle's old bytes.
    ZkBusCustomCodeHandle gone = nullptr;
    ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&gone), 0);
    // Saved while the handle is alive, prefix included, because the block can't be read after its
    // release.
    const auto gone_bytes = bytes_of(static_cast<char *>(gone) - hidden, whole);
    ZkBusCustomCodeHandle gone_slot = gone;
    heap_fail_nth_alloc(1);  // released, and no new record in its place
    ASSERT_EQ(ZkBusCustomCodeEcu_generateHandle(&gone_slot), 1);
    auto *again = static_cast<unsigned char *>(hblib_malloc(whole));
    // The case is worth something only if the same address comes back, which is why the same total
    // size is requested and the test stops otherwise.
    ASSERT_EQ(again + hidden, gone) << "the allocator gave the block back";
    // Puts the old prefix and record back, so the block looks exactly like the live handle it used
    // to be.
    std::memcpy(again, gone_bytes.data(), whole);

    const struct {
        const char *name;
        void *p;
        size_t size;
    } pointers[] = {
        {"a heap block", fake, sizeof *fake},
        {"memory outside the heap", outside, sizeof outside},
        {"the middle of a handle", static_cast<char *>(real) + 8, sizeof(zkbcc_secoc_tx_record) - 8},
        {"a handle moved to another block", moved + hidden, sizeof(zkbcc_secoc_tx_record)},
        {"a released handle's block holding its old bytes", gone, sizeof(zkbcc_secoc_tx_record)},
    };
    for (const auto &q : pointers) {
        SCOPED_TRACE(q.name);
        const auto before = bytes_of(q.p, q.size);
        freed_blocks.clear();
        const size_t said_before = said().size();
        const char *text = nullptr;
        uint32_t word = 0;
        uint8_t yes = 0;
        EXPECT_EQ(ZkBusCustomCode_setName(q.p, "x"), 1);
        EXPECT_EQ(ZkBusCustomCode_setDescriptor(q.p, "x"), 1);
        EXPECT_EQ(ZkBusCustomCode_getName(q.p, &text), 1);
        EXPECT_EQ(ZkBusCustomCode_getDescriptor(q.p, &text), 1);
        EXPECT_EQ(ZkBusCustomCode_getHandleType(q.p, &word), 1);
        EXPECT_EQ(ZkBusCustomCode_setHandleType(q.p, 3), 1);
        EXPECT_EQ(ZkBusCustomCode_getHandleLength(q.p, &word), 1);
        EXPECT_EQ(ZkBusCustomCode_setHandleLength(q.p, 3), 1);
        EXPECT_EQ(ZkBusCustomCode_getHandleVersion(q.p, &word), 1);
        EXPECT_EQ(ZkBusCustomCode_setHandleVersion(q.p, 3), 1);
        EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduFeatureHandle(q.p, &yes), 1);
        EXPECT_EQ(ZkBusCustomCodePduFeature_getIsPduHandle(q.p, &yes), 1);
        EXPECT_EQ(ZkBusCustomCodeSecOCPduFeature_setKeyAsString(q.p, "x"), 1);
        for (const accessor &a : accessors()) {
            // Each accessor must refuse the pointer whatever type word it expects, including those
            // that the copied contents would satisfy.
            EXPECT_EQ(a.get(q.p, false), 1) << a.getter;
            if (a.set) {
                EXPECT_EQ(a.set(q.p, false), 1) << a.setter;
            }
        }
        EXPECT_EQ(said().size(), said_before) << last();
        // A generator normally releases what its slot holds. Here it has to make a new handle at
        // another address and leave the foreign pointer unfreed.
        ZkBusCustomCodeHandle slot = q.p;
        ASSERT_EQ(ZkBusCustomCodeSecOCTxPduFeature_generateHandle(&slot), 0);
        EXPECT_NE(slot, q.p);
        // The list was cleared at the start of this round, so it covers the accessor calls as well
        // as the generator.
        EXPECT_TRUE(freed_blocks.empty()) << "something was freed through it";
        EXPECT_EQ(bytes_of(q.p, q.size), before);
    }
    EXPECT_EQ(bytes_of(real, sizeof(zkbcc_secoc_tx_record)), real_before);
    EXPECT_STREQ(texts, "not yours");
    // This is the block that once held the released handle; it belongs to the plain allocation now
    // and is freed once, here.
    hblib_free(again);
    hblib_free(moved);
    hblib_free(fake);
    hblib_free(texts);
}

// Handles released in any order: every other one stays the handle it was,
// a released one is none, and the heap is back where it was.
TEST_F(BusCustomTest, HandlesReleasedInAnyOrderLeaveTheOthersWhole)
{
    // Taken before any handle exists, so the comparison at the end also counts the names,
    // descriptors and prefixes that go with the records.
    const uint32_t heap_before = dlmalloc_bytes_in_use();
    // 24 slots, three of each kind, filled in turn so that neighbors differ in kind.
    std::vector<ZkBusCustomCodeHandle> slots(3 * std::size(record_kinds), nullptr);
    std::vector<uint32_t> types(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        ASSERT_EQ(record_kinds[i % std::size(record_kinds)].gen(&slots[i]), 0);
        ASSERT_EQ(ZkBusCustomCode_getHandleType(slots[i], &types[i]), 0);
    }
    // The first pass releases slots 0, 3, 6 up to 21. As 3 and 8 share no factor, these eight are
    // one of each kind: 0, 3, 6, 1, 4, 7, 2, 5. The second pass takes the 16 that remain.
    for (size_t step : {size_t{3}, size_t{1}}) {  // every third first, then the rest
        for (size_t i = 0; i < slots.size(); i += step) {
            if (slots[i] == nullptr)
                continue;
            const ZkBusCustomCodeHandle was = slots[i];
            // The failed allocation turns the generator into a plain release: the old handle goes,
            // the slot becomes null, and no new record takes over the freed block.
            heap_fail_nth_alloc(1);  // released, nothing in its place
            EXPECT_EQ(ZkBusCustomCodeEcu_generateHandle(&slots[i]), 1);
            uint32_t type = 0;
            // Asks through the stale copy, which must be refused as soon as the handle is
            // released.
            EXPECT_EQ(ZkBusCustomCode_getHandleType(was, &type), 1);
            // Repeated after every single release, so a release that damages a neighbor or the
            // record of live handles fails at the step that caused it.
            for (size_t j = 0; j < slots.size(); ++j)
                if (slots[j] != nullptr) {
                    ASSERT_EQ(ZkBusCustomCode_getHandleType(slots[j], &type), 0) << j;
                    EXPECT_EQ(type, types[j]) << j;
                }
        }
    }
    EXPECT_EQ(dlmalloc_bytes_in_use(), heap_before);
}

}  // namespace

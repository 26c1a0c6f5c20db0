// The data ring of a master-slave client as a misbehaving slave fills it:
// entries with random first words, lengths and data, written by the slave
// peer model, and the read index word now and then moved under the master.
// Every drain and read must stay within the ring and the callers' buffers,
// and the ring must keep moving: whatever the slave wrote, one pass of the
// drains leaves the read index at an end marker or on a refused entry
// that the next pass steps over.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/slot.h"
#include "io/zkmcom.h"
#include "platform/dpm_model.h"
#include "platform/mslave_peer.h"
#include "support/board_up.h"

namespace {

constexpr uint32_t MODULE = 0x06000006u;
constexpr uint32_t Q = 64;
board::dpm_model *dpm;
board::mslave_peer *peer;
zkmcom_set set;

uint16_t take16(const uint8_t *&p, const uint8_t *end)
{
    if (end - p < 2)
        return 0;
    const uint16_t v = static_cast<uint16_t>(p[0] << 8 | p[1]);
    p += 2;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.reset = true, .host_services = false});
    dpm = board::dpm_model_install(MODULE, 0x2000);
    zkmcom_init(&set, 0, MODULE, 1, Q, 2, 2, zk7310_dpm_write_fcn, zk7310_dpm_read_fcn);
    for (uint32_t e = 0; e < 4; ++e) {
        int32_t index = -1;
        zkmcom_cmdtbl_write(set[0], &index, 1, 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *p = data, *end = data + size;
    // an empty ring and a fresh slave side for every input
    for (uint32_t k = 0; k < Q; ++k)
        board::dpm_peer_write(dpm, set[0]->data_base + 2 * k, 0);
    set[0]->data_read = 0;
    board::dpm_peer_write(dpm, set[0]->data_read_addr, 0);
    peer = board::mslave_peer_attach(dpm, {0, 1, Q, 2, 2});
    // entries 1-4 with small buffers of the input's sizes
    for (int32_t e = 1; e <= 4; ++e)
        zkmcom_cmdtbl_write(set[0], &e, p < end ? *p++ % 9 : 1, 0);
    set[0]->sw_arbitration = p < end ? *p++ & 1 : 0;
    uint32_t out[16];
    uint32_t index;
    while (end - p >= 2) {
        const uint8_t op = *p++;
        const unsigned n = *p++ % 20;
        std::vector<uint16_t> words;
        for (unsigned k = 0; k < n; ++k)
            words.push_back(take16(p, end));
        switch (op % 6) {
        case 0: board::mslave_peer_raw(peer, 0, words.data(), n); break;
        case 1: board::mslave_peer_answer_var(peer, 0, op >> 3 & 7, words.data(), n); break;
        case 2: zkmcom_data_read(set, 0, op >> 3 & 7, out); break;
        case 3: zkmcom_data_read_varlen(set, 0, op >> 3 & 7, out); break;
        case 4: zkmcom_get_entry_varlen(set, 0, op >> 3 & 15, out, &index); break;
        case 5:
            if (n > 0)  // a word written where the slave should not
                board::dpm_peer_write(dpm, set[0]->data_base + (words[0] % Q) * 2, n > 1 ? words[1] : 0);
            break;
        }
    }
    board::mslave_peer_detach(peer);
    return 0;
}

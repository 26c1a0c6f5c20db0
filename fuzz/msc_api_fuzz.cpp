// The I/O extension unit's protocol as a user's code calls it: handles,
// parameter sets, FIFOs, information sections, rings, semaphores and the
// start-up handshake in any order, with live, foreign and made-up handles
// and sizes at and past every limit, while the unit writes what it likes.
// The DPM callbacks are the user's: they check that no word past the DPM
// the handle was made for is asked for, and run further calls themselves.
#include <cstdint>
#include <cstring>
#include <vector>

#include "api_calls.h"
#include "frame/slot.h"
#include "io/zkmsc.h"
#include "platform/brcu_words.h"
#include "platform/dpm_model.h"
#include "support/board_up.h"

namespace {

// No call of this family's API ends the application: each returns its code.
const fuzz_ends ENDS = {};

constexpr uint32_t MODULE = 0x06000006u;
// Table numbers in the handle store: units, parameter sets, FIFOs and information sections. KINDS
// must stay last, as the store is made with it as the count.
enum kind : unsigned { UNIT, SET, FIFO, INFO, KINDS };

fuzz_calls *in;
fuzz_handles *handles;
// The memory shared with the unit, installed afresh for each input. The handles reach it through
// the callbacks below, the unit's side through dpm_peer_read and dpm_peer_write.
board::dpm_model *dpm;
// The DPM size each handle was made for, by its user word.
std::vector<uint32_t> declared;
// A 16-bit word count reaches 0xFFFF, and 65,535 words from the start of either array still fit.
// The sends take from words, the reads fill out.
uint16_t words[0x10000 + 2], out[0x10000 + 2];
uint16_t master_list[64];

void step();
// Only ever grows; a difference between two readings shows that another step began in between.
unsigned steps;  // calls begun, nested ones too

// A call that answers a refusal leaves the unit's memory and the handle's
// ring indexes as they were, unless a call nested in its callbacks ran.
// 8 is no refusal: the send went through and found its semaphore lost at
// the end.
struct unchanged_when_refused {
    // The object must be built before the call it watches and given the call's answer afterwards,
    // with the same handle in both places.
    zkmsc_handle *h;
    const char *call;
    // Taken after the running step has counted itself, so a later difference comes from nested
    // steps alone.
    unsigned steps_before = steps;
    uint16_t widx[2] = {};
    // A full copy of the unit's memory, made when the object is built.
    std::vector<uint16_t> mem = words_now();
    static std::vector<uint16_t> words_now()
    {
        std::vector<uint16_t> w(brcu::DPM_BYTES / 2);
        // Index k stands for byte address 2 * k, so word 3 is at address 6. Reading from the peer
        // side keeps the snapshot from running the user callbacks, which would start nested calls.
        for (uint32_t k = 0; k < w.size(); ++k)
            w[k] = board::dpm_peer_read(dpm, 2 * k);
        return w;
    }
    unchanged_when_refused(zkmsc_handle *handle, const char *name) : h(handle), call(name)
    {
        // A dead or made-up handle has no fields that may be read; its indexes stay 0 and are not
        // compared later.
        if (zkmsc_handle_live(h))
            widx[0] = h->mcmd_widx, widx[1] = h->merr_widx;
    }
    int operator()(int answer) const
    {
        // These answers come with writes, or may, and a nested step may have written for reasons
        // of its own. In each case there is nothing to compare.
        if (answer == ZKMSC_OK || answer == ZKMSC_FIFO_OVERWRITTEN || answer == ZKMSC_SEM_NOT_HELD ||
            steps != steps_before)
            return answer;
        const std::vector<uint16_t> now = words_now();
        for (uint32_t k = 0; k < now.size(); ++k)
            if (now[k] != mem[k]) {
                std::fprintf(stderr, "%s answered %d yet DPM word 0x%x went 0x%x -> 0x%x\n", call, answer, 2 * k,
                             mem[k], now[k]);
                std::abort();
            }
        if (zkmsc_handle_live(h) && (h->mcmd_widx != widx[0] || h->merr_widx != widx[1])) {
            std::fprintf(stderr, "%s answered %d yet a ring index moved\n", call, answer);
            std::abort();
        }
        return answer;
    }
};

// The user word is the handle's position in declared, checked before it is used as an index. With
// a declared size of 0x1000, address 0xFFE passes and 0x1000 aborts.
void check_address(uint32_t user, uint32_t address)
{
    if (user >= declared.size() || address >= declared[user]) {
        std::fprintf(stderr, "DPM word 0x%x past the DPM of handle %u\n", address, user);
        std::abort();
    }
}

void dpm_write(uint32_t user, uint32_t address, uint32_t index, uint16_t v)
{
    check_address(user, address);
    if (address < brcu::DPM_BYTES)  // the unit decodes no more
        zk7310_dpm_write_fcn(MODULE, address, index, v);
    // Nested calls run after the word is stored, so they find the memory as the interrupted call
    // has left it so far.
    in->nested(step);
}

uint16_t dpm_read(uint32_t user, uint32_t address, uint32_t index)
{
    check_address(user, address);
    // Nested calls run before the word is fetched, so the caller gets the value they left behind.
    in->nested(step);
    // A handle may be declared larger than the model; addresses in that surplus read as 0.
    return address < brcu::DPM_BYTES ? zk7310_dpm_read_fcn(MODULE, address, index) : 0;
}

template <typename T>
T *any(unsigned k, fuzz_site at = {})
{
    return static_cast<T *>(handles->any(*in, k, at));
}

// The cast keeps the low 16 bits, so a drawn size of 0x10000 arrives as 0.
uint16_t u16_size(std::initializer_list<uint32_t> limits, fuzz_site at = {}) { return uint16_t(in->size(limits, at)); }

void step()
{
    fuzz_calls &c = *in;
    fuzz_call call;
    // Counted before anything is drawn or called, so that a call further out sees that this step
    // ran.
    ++steps;
    switch (c.pick(21)) {
    case 0: {
        call = "zkmsc_handle_get";
        // The next free position in declared becomes the user word: the first handle gets 0, the
        // second 1. The arguments are drawn in separate statements because a plain call does not
        // fix the order of evaluation.
        const uint32_t user = uint32_t(declared.size());
        const uint32_t size = c.size({brcu::DPM_BYTES, 0x1000, 12});
        const uint32_t stride = c.size({1, 2, 4});
        const uint32_t slave_stride = c.size({2});
        const uint16_t a = u16_size({brcu::CMD_RING, 2, 0x8000});
        const uint16_t b = u16_size({brcu::ERR_RING, 2});
        // Entered before the call, as a callback run during it would already look the size up. The
        // entry stays if the call fails, so the number is not given out twice.
        declared.push_back(size);
        zkmsc_handle *h = nullptr;
        if (zkmsc_handle_get(in->block(&h), user, 1, 0, size, stride, slave_stride, dpm_write, dpm_read, a, b) == 0)
            handles->made(UNIT, h);
        break;
    }
    case 1: {
        call = "zkmsc_param_handle_get";
        static constexpr uint16_t KINDS_OF_SET[] = {1, 2, 0x102, 0x202};
        // Half the draws take a kind from the table to get past the kind check; the others take
        // any 16-bit value.
        const uint16_t k = c.flag() ? KINDS_OF_SET[c.pick(4)] : c.u16();
        const uint16_t dir = uint16_t(c.pick(4));
        const uint16_t var = uint16_t(c.pick(3));
        const uint16_t n = u16_size({4, 1, 0x8000});
        const uint16_t w = u16_size({1, 2, 0xFFFF});
        zkmsc_param_handle *p = nullptr;
        if (drawn{any<zkmsc_handle>(UNIT), in->block(&p), k, dir, var, n, w}(zkmsc_param_handle_get) == 0)
            handles->made(SET, p);
        break;
    }
    case 2: {
        call = "zkmsc_fifo_handle_get";
        zkmsc_fifo_handle *f = nullptr;
        const uint16_t k = c.flag() ? uint16_t(ZKMSC_FIFO_REFUSE) : c.u16();
        if (drawn{any<zkmsc_handle>(UNIT), in->block(&f), k, uint16_t(0), u16_size({16, 2, 0x4000})}(
                zkmsc_fifo_handle_get) == 0)
            handles->made(FIFO, f);
        break;
    }
    case 3: {
        call = "zkmsc_info_section_init";
        // The sections keep this list and a synchronisation sends it word by
        // word through the callbacks: a call nested in one must not rewrite it.
        uint16_t list[sizeof master_list / sizeof master_list[0]];
        unsigned pos = 0;
        // An entry starts at 51 at the latest and takes at most 2 + 5 words, so pos ends at 58 or
        // below and the end mark fits in the 64 words.
        while (pos + 8 < 60 && c.flag()) {  // a well-formed list: tag, length, words
            const uint16_t length = uint16_t(c.pick(6));
            list[pos] = uint16_t(0x1500 + c.pick(32));
            list[pos + 1] = length;
            for (unsigned k = 0; k < length; ++k)
                list[pos + 2 + k] = c.u16();
            pos += 2u + length;
        }
        list[pos] = ZKMSC_LIST_END;
        // Depth 0 means that no callback is running. A nested step still builds its list, to draw
        // from the input, but passes on the one already in place. The copy includes the end mark.
        if (c.depth() == 0)
            std::memcpy(master_list, list, (pos + 1) * sizeof list[0]);
        zkmsc_info_section *info = nullptr;
        if (drawn{in->block(&info), c.size({brcu::MASTER_INFO}), c.size({brcu::SLAVE_INFO}), c.u16(),
                  c.size({brcu::INIT_CMDS}), c.size({brcu::INIT_STATUS}), master_list}(zkmsc_info_section_init) == 0)
            handles->made(INFO, info);
        break;
    }
    case 4:
        call = "zkmsc_version_set";
        drawn{any<zkmsc_info_section>(INFO), uint16_t(c.pick(4)), c.u16(), c.u16(), c.u16(), c.u16(), c.u16(),
              c.u16()}(zkmsc_version_set);
        break;
    case 5:
        call = "zkmsc_synchronize";
        drawn{any<zkmsc_handle>(UNIT), any<zkmsc_info_section>(INFO), c.size({brcu::MASTER_AREA}),
              c.size({brcu::SLAVE_AREA}), brcu::MASTER_PATTERN, brcu::UNIT_PATTERN}(zkmsc_synchronize);
        break;
    case 6: {
        call = "zkmsc_init_cmd_send";
        const uint16_t n = u16_size({4, 0x100, 0xFFFF});
        drawn{any<zkmsc_handle>(UNIT), c.u16(), n, words}(zkmsc_init_cmd_send);
        break;
    }
    case 7:
        call = "zkmsc_init_cmd_finished";
        // Now and then the unit's status word changes just before the question; written from the
        // peer side, it starts no nested calls.
        if (c.flag())
            board::dpm_peer_write(dpm, brcu::INIT_STATUS, c.u16());
        zkmsc_init_cmd_finished(any<zkmsc_handle>(UNIT));
        break;
    case 8:
        call = "zkmsc_init_cmd_limit_set";
        drawn{any<zkmsc_handle>(UNIT), c.size({brcu::DPM_BYTES, 0x7F00})}(zkmsc_init_cmd_limit_set);
        break;
    case 9: {
        call = "zkmsc_fw_version_print";
        char text[ZKMSC_FW_TEXT];
        const auto *info = any<zkmsc_info_section>(INFO);
        zkmsc_fw_version_print(text, sizeof text, info);
        if (c.flag()) {
            call = "zkmsc_fw_register_vcm";
            zkmsc_fw_register_vcm(info, 0x6100 + c.pick(4), "unit", 0, 0, 0, 0, 0, 0, 0, 0);
        } else {
            call = "zkmsc_user_fw_register_vcm";
            zkmsc_user_fw_register_vcm(info, 0x6200 + c.pick(4), "user", 0, 0, 0, 0, 0, 0, 0, 0);
        }
        break;
    }
    case 10:
        call = "zkmsc_dpm_space_get";
        zkmsc_dpm_space_get(any<zkmsc_handle>(UNIT));
        break;
    case 11: {
        uint16_t w = 0;
        if (c.flag()) {
            call = "zkmsc_cmd_send";
            // Drawn once and kept, so that the snapshot and the call concern the same handle.
            zkmsc_handle *h = any<zkmsc_handle>(UNIT);
            const unchanged_when_refused same(h, "zkmsc_cmd_send");
            same(drawn{h, c.u16(), c.u16()}(zkmsc_cmd_send));
        } else {
            call = "zkmsc_cmd_read";
            drawn{any<zkmsc_handle>(UNIT), in->block(&w)}(zkmsc_cmd_read);
        }
        break;
    }
    case 12: {
        uint16_t w = 0;
        if (c.flag()) {
            call = "zkmsc_error_write";
            zkmsc_handle *h = any<zkmsc_handle>(UNIT);
            const unchanged_when_refused same(h, "zkmsc_error_write");
            same(drawn{h, c.u16()}(zkmsc_error_write));
        } else {
            call = "zkmsc_error_read";
            drawn{any<zkmsc_handle>(UNIT), in->block(&w)}(zkmsc_error_read);
        }
        break;
    }
    case 13: {
        zkmsc_handle *h = any<zkmsc_handle>(UNIT);
        if (c.flag()) {
            call = "zkmsc_send";
            // The snapshot precedes the call; a send refused halfway, with some words already
            // stored, would show up as a changed word.
            const unchanged_when_refused same(h, "zkmsc_send");
            same(drawn{h, any<zkmsc_param_handle>(SET), c.u16(), c.u16(), c.block(words)}(zkmsc_send));
        } else {
            call = "zkmsc_var_send";
            const unchanged_when_refused same(h, "zkmsc_var_send");
            same(drawn{h, any<zkmsc_param_handle>(SET), c.u16(), c.u16(), u16_size({1, 2, 0xFFFF}),
                       c.block(words)}(zkmsc_var_send));
        }
        break;
    }
    case 14: {
        uint16_t sets = 0, length = 0;
        if (c.flag()) {
            call = "zkmsc_read";
            drawn{any<zkmsc_handle>(UNIT), any<zkmsc_param_handle>(SET), c.block(&sets), c.block(out)}(zkmsc_read);
        } else {
            call = "zkmsc_var_read";
            drawn{any<zkmsc_handle>(UNIT), any<zkmsc_param_handle>(SET), c.block(&sets), c.block(&length),
                  c.block(out)}(zkmsc_var_read);
        }
        break;
    }
    case 15: {
        call = "zkmsc_fifo_send";
        zkmsc_handle *h = any<zkmsc_handle>(UNIT);
        const unchanged_when_refused same(h, "zkmsc_fifo_send");
        same(drawn{h, any<zkmsc_fifo_handle>(FIFO), c.u16(), c.u16(), u16_size({1, 15, 16, 0xFFFF}),
                   c.block(words)}(zkmsc_fifo_send));
        break;
    }
    case 16:
        call = "zkmsc_fifo_read";
        drawn{any<zkmsc_handle>(UNIT), any<zkmsc_fifo_handle>(FIFO), u16_size({1, 15, 16, 0xFFFF}), c.block(out)}(
            zkmsc_fifo_read);
        break;
    case 17:
        call = "zkmsc_fifo_space_get";
        drawn{any<zkmsc_handle>(UNIT), any<zkmsc_fifo_handle>(FIFO)}(zkmsc_fifo_space_get);
        // This step makes two API calls, so the common check runs here for the first and at the
        // end of step for the second.
        fuzz_after_call(call, *handles, c);
        call = "zkmsc_fifo_count_get";
        drawn{any<zkmsc_handle>(UNIT), any<zkmsc_fifo_handle>(FIFO)}(zkmsc_fifo_count_get);
        break;
    case 18:
        if (c.flag()) {
            call = "zkmsc_semaphore_set";
            drawn{any<zkmsc_handle>(UNIT), c.size({brcu::DPM_BYTES, 0x600})}(zkmsc_semaphore_set);
        } else {
            call = "zkmsc_semaphore_clear";
            drawn{any<zkmsc_handle>(UNIT), c.size({brcu::DPM_BYTES, 0x600})}(zkmsc_semaphore_clear);
        }
        break;
    case 19:
        if (c.flag()) {
            call = "zkmsc_handle_live";
            zkmsc_handle_live(any<zkmsc_handle>(UNIT));
        } else {
            call = "zkmsc_vcm_register";
            zkmsc_vcm_register();
        }
        break;
    default: {
        call = "the unit writes";
        // The remainder keeps the address inside the memory and the mask makes it even, as words
        // are addressed by byte: 0x509 becomes 0x508.
        const uint32_t at = c.size({0x500, 0x508, 0x600}) % brcu::DPM_BYTES;
        board::dpm_peer_write(dpm, at & ~1u, c.u16());
        break;
    }
    }
    fuzz_after_call(call, *handles, c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static fuzz_handles h(KINDS);
    handles = &h;
    // The multiplier is odd, so the low 16 bits differ for any 65,536 words in a row, and data
    // sent from a wrong position differs from what was meant: words 1 and 2 are 0x9E37 and 0x3C6E.
    for (unsigned k = 0; k < sizeof words / sizeof words[0]; ++k)
        words[k] = uint16_t(k * 0x9E37u);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_calls c(data, size);
    in = &c;
    fuzz_on_fresh_board(c, *handles, {.host_services = false}, ENDS, [] {
        board::cpu_set_poll_step(board::time_rate() / 10);  // the 10 s waits pass in a hundred polls
        dpm = board::dpm_model_install(MODULE, brcu::DPM_BYTES);
        // User words start again at 0 for each input, in step with the handles made during it.
        declared.clear();
        master_list[0] = ZKMSC_LIST_END;  // no list left by the input before
    }, step);
    return 0;
}

// The PC tool's side of the image's data acquisition service: its remote
// calls 1 to 25 over the service's pipe, each marshalled as the image's stubs
// expect and its reply parsed. A call that cannot be sent or whose reply does
// not arrive gives the transport's code as its result and zeros elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pctools/pipe_client.h"

namespace hostlink {

namespace daq_layout {
constexpr uint32_t VCM_ID_DAQ = 0x1134, VCM_ID_DAQ_RPC = 0x120F, VCM_ID_DAQ_MBUFFER = 0x1216;
constexpr uint32_t OBJ_MANAGER = 1, OBJ_SERVER = 2, OBJ_LIST = 3, OBJ_CLIENT = 4;
}  // namespace daq_layout

struct daq_handle {
    uint32_t owner = 0, key = 0;
    bool operator==(const daq_handle &) const = default;
};

// A variable: base address, size, indirection count, three offsets.
struct daq_variable {
    uint32_t address = 0, size = 0, indirection = 0;
    uint32_t offset[3] = {0, 0, 0};
};

// The service as the registry publishes it: the manager's handle and the
// board address of the pipe's description; nothing when it is not there.
struct daq_service {
    daq_handle manager;
    uint32_t manager_type = 0;
    uint32_t pipe_description = 0;
};
std::optional<daq_service> find_daq_service(const link &l, std::string &problem);

class daq_client {
public:
    // `step` runs while the tool waits for a reply (tests: a background pass
    // of the image); null sleeps.
    daq_client(pipe_client &p, std::function<void()> step = nullptr, int timeout_ms = 5000)
        : p_(p), step_(std::move(step)), timeout_ms_(timeout_ms) {}

    struct created { daq_handle handle; int32_t result = 0; };
    struct applied { uint32_t word0 = 0, word1 = 0, completion = 0; int32_t result = 0; };
    struct stamp { uint32_t mat = 0, mit = 0; int32_t result = 0; };
    struct bytes { std::vector<uint8_t> data; int32_t result = 0; };
    struct value32 { uint32_t value = 0; int32_t result = 0; };
    struct value64 { double value = 0; int32_t result = 0; };
    struct equation { uint32_t host_word = 0, result_type = 0; std::vector<uint8_t> tokens; int32_t result = 0; };
    struct result_word { int32_t result = 0; uint32_t word = 0; };

    // `made` sees the answer before it leaves the pipe (rpc_receive_values).
    created create_object(uint32_t type, daq_handle parent,
                          const std::function<void(const created &)> &made = nullptr);     // 1
    int32_t delete_object(daq_handle h);                                                   // 2
    int32_t activate(daq_handle h);                                                        // 3
    int32_t deactivate(daq_handle h);                                                      // 4
    int32_t add_variables(daq_handle h, const std::vector<daq_variable> &v);               // 5
    applied apply(daq_handle h);                                                           // 6
    stamp time_stamp(daq_handle h);                                                        // 7
    bytes read_variables(daq_handle h, const std::vector<daq_variable> &v, uint32_t size);  // 8
    int32_t write_variables(daq_handle h, const std::vector<daq_variable> &v,
                            const std::vector<uint8_t> &values);                           // 9
    int32_t set32(daq_handle h, uint32_t id, uint32_t value);                              // 10
    int32_t set64(daq_handle h, uint32_t id, double value);                                // 11
    int32_t set_ptr(daq_handle h, uint32_t id, const std::vector<uint8_t> &block);         // 12
    // Tokens as 32-bit words; they travel in the host's (little-endian) order.
    int32_t set_equation(daq_handle h, uint32_t id, uint32_t host_word, uint32_t result_type,
                         const std::vector<uint32_t> &tokens);                             // 13
    value32 get32(daq_handle h, uint32_t id);                                              // 14
    value64 get64(daq_handle h, uint32_t id);                                              // 15
    equation get_equation(daq_handle h, uint32_t id);                                      // 16
    bytes get_ptr(daq_handle h, uint32_t id);                                              // 17
    int32_t clear_data(daq_handle h);                                                      // 18
    result_word enable_remote_start(daq_handle h);                                         // 19
    result_word enable_remote_stop(daq_handle h);                                          // 20
    int32_t disable_remote_start(daq_handle h);                                            // 21
    int32_t disable_remote_stop(daq_handle h);                                             // 22
    int32_t ack_remote_trigger(daq_handle h, uint32_t a, uint32_t b);                      // 23
    int32_t reconnect(uint32_t a, uint32_t b);                                             // 24
    stamp current_sim_time(daq_handle h);                                                  // 25

    // One call: identifier, arguments, then the reply of `reply_format`;
    // 0 or the transport's code. A call whose reply did not come whole
    // leaves the pipe out of step: the next call brings it back first.
    int call(uint32_t function, const rpc_values &args, const std::string &reply_format, rpc_values &reply,
             const std::function<void(const rpc_values &)> &before_taken = nullptr);

    // Brings the pipe to a known state: waits until the image has taken
    // what is queued, then makes a call whose reply cannot be mistaken
    // (a read of a size chosen now) and throws away every reply before it.
    // Those replies, of calls that an earlier tool made and did not wait
    // for, go to `leftover` (one entry each). 0, or RPC_TIMEOUT.
    int sync(std::vector<std::vector<uint8_t>> *leftover = nullptr);
    // The most variables one add-variables call carries (longer lists are
    // sent in parts), and the most bytes one read of variables can bring.
    uint32_t variables_per_call() const;
    // The most token words one equation's call carries.
    uint32_t equation_words_per_call() const;
    uint32_t largest_read() const;

private:
    int32_t simple(uint32_t function, const rpc_values &args);
    stamp stamp_call(uint32_t function, daq_handle h);
    result_word result_word_call(uint32_t function, daq_handle h);
    pipe_client &p_;
    std::function<void()> step_;
    int timeout_ms_;
    bool in_step_ = false;
};

// Where the sizes of the sync reads come from (none: at random), for tests
// that make two tools draw alike.
void daq_sync_sizes_from(std::function<uint32_t()> draw);

// The host's little-endian token bytes of an equation's words.
std::vector<uint8_t> daq_token_bytes(const std::vector<uint32_t> &tokens);

}  // namespace hostlink

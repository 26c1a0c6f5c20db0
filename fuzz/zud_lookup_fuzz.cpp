// The variable description loader and path lookups on mutated descriptions:
// the input is a path, a NUL, then edits (offset, byte) applied to a
// description the PC-side writer made. Whatever the file says, the loader
// refuses it or every lookup stays inside the buffer (the sanitizers watch).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cpu.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/variables.h"
#include "tools/zud_writer.h"

namespace {

// Builds one valid description, damages a copy of it for each input and runs the loader and two
// lookups over the result. The seed mixes plain variables, a matrix, nested structs, an empty
// group and a group and variable that are both called G, so paths can reach different kinds of
// node. LLVMFuzzerInitialize brings up the board and Python once; each input then installs its own
// buffer in the model's globals and takes it out again before freeing it.
std::string seed_file()
{
    zud_description d;
    zud_node M = zud_variable("M", 10, 0x30000000u);
    M.rows = 2;
    M.cols = 3;
    M.has_conv = true;
    zud_node s = zud_variable("S", 0, 0x30000100u);
    s.kind = zud_node::STRUCTREF;
    s.refelem = "";
    d.structs.push_back({"rec", 32, {{"a", 6, -1, 0, 0}, {"b", 4, -1, 0, 8, 0, 2}, {"n", 0, 0, 0, 0}}});
    d.structs.push_back({"inner", 8, {{"x", 4, -1, 0, 0}}});
    d.structs[0].members[2].nested = 1;
    d.root = zud_group("", {zud_group("A", {zud_variable("x/y", 4, 0x30000200u), M, zud_group("G"),
                                            zud_variable("G", 8, 0x30000300u)}),
                            zud_group("T", {s, zud_variable("u", 18, 0x30000400u)})});
    d.periods = {{"BaseRate", 0, 0.005}};
    return zud_write(d);
}

const std::string &seed()
{
    // Built on the first call and kept; each input edits its own copy.
    static const std::string s = seed_file();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.messages = false, .time_stamps = false, .host_services = false});
    python_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const void *nul = std::memchr(data, 0, size);
    const size_t plen = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    const std::string path(reinterpret_cast<const char *>(data), plen);
    std::string file = seed();
    // An incomplete edit at the end is ignored: with path A the NUL is byte 1, so a 6-byte input
    // holds one edit, in bytes 2 to 4. Without a NUL there are no edits.
    for (size_t i = plen + 1; i + 3 <= size && !file.empty(); i += 3) {
        // The offset is little-endian. The modulus allows one value past the last byte, which
        // means cut the file shorter, possibly to nothing; the loop then ends before a remainder
        // by zero.
        const size_t at = (data[i] | data[i + 1] << 8) % (file.size() + 1);
        if (at == file.size())
            file.resize(data[i + 2] % file.size());
        else
            file[at] = static_cast<char>(data[i + 2]);
    }
    void *buf = std::malloc(file.size() + 4);
    std::memcpy(buf, file.data(), file.size());
    zkqsx_model_zud_file_buf = buf;
    zkqsx_model_zud_file_size = static_cast<int32_t>(file.size());
    zkqsx_zud_header_converted = zkqsx_zud_sections_converted = 0;
    zkqsx_variablemanager m;
    std::memset(&m, 0, sizeof m);
    if (zkqsx_trc_file_open(&m, nullptr) == 0 && zkqsx_trc_header_read(&m)) {
        zkqsx_variable_info info{};
        PyObject *dims = nullptr, *conv = nullptr, *children = nullptr;
        zkqsx_get_variable_info_internal(&m, path.c_str(), 0, &info, &dims, nullptr, &conv);
        Py_XDECREF(dims);
        Py_XDECREF(conv);
        zkqsx_get_variable_info_internal(&m, path.c_str(), ZUD_LIST_ELEMENTS | ZUD_LIST_GROUPS, &info, nullptr,
                                         &children, nullptr);
        Py_XDECREF(children);
    }
    // An exception left pending by a lookup must not reach the next input.
    PyErr_Clear();
    zkqsx_model_zud_file_buf = nullptr;
    zkqsx_model_zud_file_size = 0;
    std::free(buf);
    return 0;
}

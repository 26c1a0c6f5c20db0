// Packet sequences from the host against a data stream: the initial
// filling, the replay in every mode, the linear interpolation, the copy of
// the first packets and the repetitions. Whatever the host sends, the
// target raises an error or replays; it never reads or writes outside its
// buffers.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/mqueue.h"
#include "platform/cpu.h"
#include "platform/endian.h"
#include "support/board_up.h"
#include "support/python_up.h"
#include "testrun/archives.h"
#include "testrun/datastream.h"
#include "testrun/overrun.h"
#include "testrun/python_init.h"
#include "testrun/runtime.h"
#include "testrun/sequence.h"

namespace {
double now = 0.0;
zkqsx_sequence seq{};
PyObject *globals = nullptr;

void run(const char *text)
{
    PyObject *r = PyRun_String(text, Py_file_input, globals, globals);
    Py_XDECREF(r);
    PyErr_Clear();
}

// A well-formed packet of `sets` data sets of the stream's width.
std::string packet(int32_t cmd, int32_t counter, int32_t ident, uint32_t sets, const uint8_t *seed)
{
    std::string p(20 + sets * 24, '\0');
    auto *b = reinterpret_cast<uint8_t *>(p.data());
    store_be32(b, uint32_t(cmd));
    store_be32(b + 4, uint32_t(counter));
    store_be32(b + 8, sets * 24);
    store_be32(b + 16, uint32_t(ident));
    for (uint32_t k = 0; k < sets; ++k) {
        double t = (counter + k) * 0.005 * (seed[0] & 1 ? 1.0 : 2.0);
        if (seed[0] & 2)
            t = 0.0;  // equal time stamps
        store_be64(b + 20 + k * 24, std::bit_cast<uint64_t>(t));
        store_be64(b + 28 + k * 24, std::bit_cast<uint64_t>(double(seed[1])));
    }
    return p;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board_up({.messages = false, .time_stamps = false, .host_services = false});
    python_up();
    python_sequence_up(seq, now, "fuzz");
    globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    run("import datastream, variable\nx = variable._DynamicVariable('x')\ny = variable._DynamicVariable('y')\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    char make[200];
    std::snprintf(make, sizeof make,
                  "m = datastream.CreateVariableMap('t')\nm.AddVariable('x', x)\nm.AddVariable('y', y)\n"
                  "s = datastream.MatFile('f.mat', m, BufferSize=%u, ReplayMode=%u, BufferLevel=0.1)\nit = None\n",
                  unsigned(data[0] & 0x80 ? 44 + (data[1] & 0x7F) : 0), unsigned(data[0] & 3));
    run(make);
    PyObject *s = PyDict_GetItemString(globals, "s");
    if (!s)
        return 0;
    auto *ds = reinterpret_cast<zkqsx_datastream *>(s);
    int32_t counter = 0;
    for (size_t i = 2; i + 2 < size; i += 3) {
        const uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
        switch (op % 6) {
        case 0: {  // raw bytes from the host, any length
            const size_t n = std::min<size_t>(a + 4u * b, size - i);
            mqueue_send(ds->pipe->receive, data + i, uint32_t(n));
            break;
        }
        case 1: {  // a well-formed packet, sometimes out of order or last
            const std::string p = packet(a & 0x10 ? 3 : (a & 0x20 ? -1 : 0), a & 0x40 ? b : counter++,
                                         (a & 0x80) ? b : ds->inbound_queue_copy->identifier, 1 + (a & 3), &data[i]);
            mqueue_send(ds->pipe->receive, p.data(), uint32_t(p.size()));
            break;
        }
        case 2:  // the start: a packet 0 that ends the data, so the filling never waits
            if (a & 1) {
                const std::string p = packet(3, 0, 0, 1, &data[i]);
                mqueue_send(ds->pipe->receive, p.data(), uint32_t(p.size()));
                zkqsx_datastream_fill_pipe(&seq);
                PyErr_Clear();
            }
            break;
        case 3:
            run("if it is None:\n    it = s.Replay()\n");
            break;
        case 4:  // steps, with paused samples between
            now += 0.005 * (1 + (a & 3));
            run("if it is not None:\n    it.next()\n");
            break;
        case 5: {  // the target's messages drained, the iterator released
            uint8_t m[8];
            while (mqueue_receive(ds->pipe->send, m, 8) > 0) {
            }
            run("it = None\n");
            break;
        }
        }
    }
    run("it = None\ns = None\nm = None\n");
    return 0;
}

// Writes the variable description of Aurelia_M3 at build time from the
// linked image's symbol addresses (`nm` output).
//
// usage: aurelia_zud SYMBOLS.txt OUT.zud
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/output_file.h"
#include "tools/aurelia_zud.h"

namespace {

std::map<std::string, uint32_t> symbols;

uint32_t symbol(const char *name)
{
    auto it = symbols.find(name);
    if (it == symbols.end()) {
        std::fprintf(stderr, "aurelia_zud: the image has no symbol %s\n", name);
        std::exit(1);
    }
    return it->second;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: aurelia_zud SYMBOLS.txt OUT.zud\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string addr, kind, name;
        if (ls >> addr >> kind >> name)
            symbols[name] = static_cast<uint32_t>(std::stoull(addr, nullptr, 16));
    }

    const std::string bytes = zud_write(aurelia_zud_description(symbol));
    if (std::string why; !zk::write_file(argv[2], bytes.data(), bytes.size(), why)) {
        std::fprintf(stderr, "aurelia_zud: cannot write %s: %s\n", argv[2], why.c_str());
        return 1;
    }
    return 0;
}

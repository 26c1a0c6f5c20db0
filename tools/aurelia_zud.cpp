// Writes the variable description of Aurelia_M3 at build time from the
// linked image's symbol addresses (`nm` output).
//
// usage: aurelia_zud SYMBOLS.txt OUT.zud
#include <cctype>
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
    zk::file_limit_fails_writes();
    if (argc != 3) {
        std::fprintf(stderr, "usage: aurelia_zud SYMBOLS.txt OUT.zud\n");
        return 2;
    }
    // The description replaces its output whole: the symbols it is made of
    // must not be that file.
    if (zk::same_file(argv[1], argv[2])) {
        std::fprintf(stderr, "aurelia_zud: %s is the input itself; refused\n", argv[2]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "aurelia_zud: cannot read %s\n", argv[1]);
        return 2;
    }
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream ls(line);
        std::string addr, kind, name;
        if (!(ls >> addr >> kind >> name))
            continue;
        char *end = nullptr;
        const unsigned long long a = std::strtoull(addr.c_str(), &end, 16);
        if (addr.empty() || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(addr[0]))) {
            std::fprintf(stderr, "aurelia_zud: %s:%u: no symbol address \"%s\"\n", argv[1], number, addr.c_str());
            return 2;
        }
        symbols[name] = static_cast<uint32_t>(a);
    }

    const std::string bytes = zud_write(aurelia_zud_description(symbol));
    if (std::string why; !zk::write_file(argv[2], bytes.data(), bytes.size(), why)) {
        std::fprintf(stderr, "aurelia_zud: cannot write %s: %s\n", argv[2], why.c_str());
        return 1;
    }
    return 0;
}

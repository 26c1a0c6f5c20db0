// Loaded before a program (LD_PRELOAD): raises the signal RAISE_EARLY names
// (INT or TERM) in its constructor, before any code of the program itself
// runs, as a signal that comes in the program's first instant.
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void raise_early()
{
    const char *s = std::getenv("RAISE_EARLY");
    if (s != nullptr)
        std::raise(std::strcmp(s, "INT") == 0 ? SIGINT : SIGTERM);
}

}  // namespace

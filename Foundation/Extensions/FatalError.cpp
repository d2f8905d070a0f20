#include "Foundation/Extensions/FatalError.hpp"

#include <cstdio>
#include <cstdlib>

namespace CVFoundation {

void fatalError(std::string_view message) noexcept
{
    if (!message.empty()) {
        // One write of the whole line, so that concurrent output cannot split it.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
    }
    std::abort();
}

} // namespace CVFoundation

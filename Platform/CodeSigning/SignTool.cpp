// cv-codesign: records an executable's code identity in a trust store.
//
//   cv-codesign --store STORE --team TEAM --identifier IDENTIFIER EXECUTABLE

#include "Platform/CodeSigning/ExecutableHash.hpp"
#include "Platform/CodeSigning/TrustStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

// Prints the usage line and returns 2, which is distinct from the 1 returned when opening, hashing
// or storing fails.
int usage() {
    std::fputs("usage: cv-codesign --store STORE --team TEAM --identifier IDENTIFIER EXECUTABLE\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string store, team, identifier, executable;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        // A value option takes the next argument; when an option is repeated, the last value wins.
        std::string* option = argument == "--store" ? &store
                              : argument == "--team" ? &team
                              : argument == "--identifier" ? &identifier
                                                           : nullptr;
        if (option != nullptr) {
            // An option given as the last argument has no value to take.
            if (index + 1 == argc) {
                return usage();
            }
            *option = argv[++index];
        } else if (executable.empty() && !argument.starts_with("--")) {
            // Exactly one positional argument not starting with -- names the executable; a second
            // one is a usage error.
            executable = argument;
        } else {
            return usage();
        }
    }
    // All four values are required, and none may be empty.
    if (store.empty() || team.empty() || identifier.empty() || executable.empty()) {
        return usage();
    }
    int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cv-codesign: cannot open %s: %s\n", executable.c_str(), std::strerror(errno));
        return 1;
    }
    int status = 0;
    // A hash or store error is reported, and the descriptor is still closed before the program
    // exits with 1.
    try {
        std::string hash = CVPlatformCodeSigning::executableHash(fd);
        // add checks the hash and both fields, so a team or identifier containing a blank fails
        // here.
        CVPlatformCodeSigning::TrustStore(store).add(hash, {team, identifier});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cv-codesign: %s\n", error.what());
        status = 1;
    }
    ::close(fd);
    return status;
}

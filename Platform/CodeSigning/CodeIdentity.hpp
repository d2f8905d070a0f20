#pragma once

#include <string>

namespace CVPlatformCodeSigning {

// Who signed a program: the team and the program's code-signing identifier.
struct CodeIdentity {
    std::string teamIdentifier;
    std::string identifier;

    friend bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

} // namespace CVPlatformCodeSigning

#pragma once

#include "Platform/CodeSigning/CodeIdentity.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace CVPlatformCodeSigning {

// A code-signing requirement in the forms the system writes:
//   anchor apple generic
//   certificate leaf[subject.OU] = "TEAM"
//   identifier "ID"
// joined with `and` / `or` (and binding tighter) and grouped with parentheses.
// Only identities found in the trust store are ever evaluated, so `anchor apple generic` holds for
// every identity the checker sees.
class Requirement {
public:
    // The parsed requirement, or a message saying where the text stops making sense.
    static std::expected<Requirement, std::string> parse(std::string_view text);

    bool isSatisfiedBy(const CodeIdentity& identity) const;
    const std::string& text() const { return text_; }

    struct Node;

private:
    Requirement(std::string text, std::shared_ptr<const Node> root);
    std::string text_;
    std::shared_ptr<const Node> root_;
};

} // namespace CVPlatformCodeSigning

// Parsing and evaluating requirement texts.

#include "Platform/CodeSigning/Requirement.hpp"

#include <cctype>
#include <vector>

namespace CVPlatformCodeSigning {

// One node of the parsed expression tree. allOf and anyOf combine left and right, while the other
// kinds are leaves that compare value with one field of the identity. Nodes are const and shared
// through shared_ptr.
struct Requirement::Node {
    enum class Kind { allOf, anyOf, anchorAppleGeneric, identifier, leafOrganizationalUnit };
    Kind kind;
    std::string value;                                // identifier or organisational unit
    std::shared_ptr<const Node> left, right;          // allOf / anyOf

    bool evaluate(const CodeIdentity& identity) const {
        switch (kind) {
        // Short-circuit evaluation means right is not evaluated when left already decides the
        // result.
        case Kind::allOf: return left->evaluate(identity) && right->evaluate(identity);
        case Kind::anyOf: return left->evaluate(identity) || right->evaluate(identity);
        // Every identity evaluated here came from the trust store, the stand-in for the anchor.
        case Kind::anchorAppleGeneric: return true;
        // Comparisons are exact and case-sensitive.
        case Kind::identifier: return identity.identifier == value;
        case Kind::leafOrganizationalUnit: return identity.teamIdentifier == value;
        }
        // Reached only for a kind outside the enumeration, which gives false.
        return false;
    }
};

namespace {

// A word is a bare name or keyword, a string is the contents of a quoted string with escapes
// removed, and a symbol is one punctuation character. end is the sentinel that closes every token
// list.
struct Token {
    enum class Kind { word, string, symbol, end } kind;
    std::string text;
};

using Node = Requirement::Node;
using NodePointer = std::shared_ptr<const Node>;

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Tokenizes the whole text first, then parses by recursive descent starting from anyOf. It
    // fails if any token remains after a complete expression: in identifier "a" ) it stops at ')'.
    std::expected<NodePointer, std::string> parse() {
        if (auto failure = tokenize(); !failure.empty()) {
            return std::unexpected(failure);
        }
        auto root = anyOf();
        if (!root) {
            return root;
        }
        if (peek().kind != Token::Kind::end) {
            return std::unexpected("unexpected '" + peek().text + "'");
        }
        return root;
    }

private:
    std::string tokenize() {
        std::size_t position = 0;
        while (position < text_.size()) {
            char character = text_[position];
            if (std::isspace(static_cast<unsigned char>(character))) {
                ++position;
            } else if (character == '(' || character == ')' || character == '[' || character == ']' || character == '=') {
                tokens_.push_back({Token::Kind::symbol, std::string(1, character)});
                ++position;
            } else if (character == '"') {
                std::string value;
                ++position;
                while (position < text_.size() && text_[position] != '"') {
                    // A backslash makes the next character literal, so \" puts a quote into the
                    // value. A backslash as the very last character leaves the string
                    // unterminated.
                    if (text_[position] == '\\') {
                        ++position;
                        if (position == text_.size()) {
                            break;
                        }
                    }
                    value += text_[position++];
                }
                if (position == text_.size()) {
                    return "unterminated string";
                }
                ++position;
                tokens_.push_back({Token::Kind::string, std::move(value)});
            } else if (std::isalnum(static_cast<unsigned char>(character)) || character == '.' || character == '_' ||
                       character == '-') {
                std::size_t start = position;
                while (position < text_.size() &&
                       (std::isalnum(static_cast<unsigned char>(text_[position])) || text_[position] == '.' ||
                        text_[position] == '_' || text_[position] == '-')) {
                    ++position;
                }
                tokens_.push_back({Token::Kind::word, std::string(text_.substr(start, position - start))});
            } else {
                return std::string("unexpected character '") + character + "'";
            }
        }
        // The end token is always last, so peek never reads past the vector.
        tokens_.push_back({Token::Kind::end, "end of text"});
        return {};
    }

    const Token& peek() const { return tokens_[next_]; }
    // Advances past every token except the end token, which stays current however often take is
    // called.
    const Token& take() { return tokens_[next_ < tokens_.size() - 1 ? next_++ : next_]; }

    // The token is consumed only when both kind and text match exactly, so keywords are
    // case-sensitive.
    bool accept(Token::Kind kind, std::string_view text) {
        if (peek().kind == kind && peek().text == text) {
            take();
            return true;
        }
        return false;
    }

    std::expected<std::string, std::string> string() {
        if (peek().kind != Token::Kind::string) {
            return std::unexpected("expected a quoted string, found '" + peek().text + "'");
        }
        return take().text;
    }

    static NodePointer join(Node::Kind kind, NodePointer left, NodePointer right) {
        return std::make_shared<const Node>(Node{kind, {}, std::move(left), std::move(right)});
    }

    // Lowest precedence. allOf operands are joined from left to right, so a or b or c becomes (a
    // or b) or c. A failed operand is returned as it is.
    std::expected<NodePointer, std::string> anyOf() {
        auto left = allOf();
        while (left && accept(Token::Kind::word, "or")) {
            auto right = allOf();
            if (!right) {
                return right;
            }
            left = join(Node::Kind::anyOf, *left, *right);
        }
        return left;
    }

    // and binds tighter than or: a or b and c parses as a or (b and c).
    std::expected<NodePointer, std::string> allOf() {
        auto left = primary();
        while (left && accept(Token::Kind::word, "and")) {
            auto right = primary();
            if (!right) {
                return right;
            }
            left = join(Node::Kind::allOf, *left, *right);
        }
        return left;
    }

    std::expected<NodePointer, std::string> primary() {
        if (accept(Token::Kind::symbol, "(")) {
            // Open parentheses are counted and capped at 32, so deeply nested input fails with a
            // message instead of recursing without bound.
            if (++depth_ > maximumDepth) {
                return std::unexpected("parentheses nested too deeply");
            }
            auto inner = anyOf();
            // The counter is decremented before the ')' check, even when inner failed, so it stays
            // balanced.
            --depth_;
            if (inner && !accept(Token::Kind::symbol, ")")) {
                return std::unexpected("expected ')', found '" + peek().text + "'");
            }
            return inner;
        }
        if (accept(Token::Kind::word, "anchor")) {
            if (!accept(Token::Kind::word, "apple") || !accept(Token::Kind::word, "generic")) {
                return std::unexpected("only 'anchor apple generic' is known");
            }
            return std::make_shared<const Node>(Node{Node::Kind::anchorAppleGeneric, {}, nullptr, nullptr});
        }
        if (accept(Token::Kind::word, "identifier")) {
            // The '=' is optional: identifier "ID" and identifier = "ID" parse alike.
            accept(Token::Kind::symbol, "=");
            auto value = string();
            if (!value) {
                return std::unexpected(value.error());
            }
            return std::make_shared<const Node>(Node{Node::Kind::identifier, std::move(*value), nullptr, nullptr});
        }
        if (accept(Token::Kind::word, "certificate")) {
            // Every token of leaf[subject.OU] = must appear, in this order; the quoted value is
            // later compared with the team identifier.
            if (!accept(Token::Kind::word, "leaf") || !accept(Token::Kind::symbol, "[") ||
                !accept(Token::Kind::word, "subject.OU") || !accept(Token::Kind::symbol, "]") ||
                !accept(Token::Kind::symbol, "=")) {
                return std::unexpected("only 'certificate leaf[subject.OU] = \"...\"' is known");
            }
            auto value = string();
            if (!value) {
                return std::unexpected(value.error());
            }
            return std::make_shared<const Node>(
                Node{Node::Kind::leafOrganizationalUnit, std::move(*value), nullptr, nullptr});
        }
        // This also covers empty text, whose only token is end, giving the message unexpected 'end
        // of text'.
        return std::unexpected("unexpected '" + peek().text + "'");
    }

    static constexpr int maximumDepth = 32;

    std::string_view text_;
    std::vector<Token> tokens_;
    std::size_t next_ = 0;
    int depth_ = 0;
};

} // namespace

std::expected<Requirement, std::string> Requirement::parse(std::string_view text) {
    auto root = Parser(text).parse();
    if (!root) {
        return std::unexpected(root.error());
    }
    // The text is kept exactly as given for text(). The root from a successful parse is never
    // null, and parse is the only way to build a Requirement.
    return Requirement(std::string(text), std::move(*root));
}

Requirement::Requirement(std::string text, std::shared_ptr<const Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}

bool Requirement::isSatisfiedBy(const CodeIdentity& identity) const {
    return root_->evaluate(identity);
}

} // namespace CVPlatformCodeSigning

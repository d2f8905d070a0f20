/*
 * Turns an argument list into one of four hdiutil commands. The first argument picks the verb, and
 * the rest go to that verb's parser. Each parser walks its arguments with an ArgumentReader, which
 * keeps the read position, takes option values, accepts a single operand and builds UsageError
 * messages that start with the verb. Every bad input throws UsageError instead of returning a
 * partial command. parseSize turns size text with an optional unit suffix into a byte count.
 */
#include "Platform/hdiutil/CommandLine.hpp"

#include <charconv>
#include <optional>

namespace hdiutil {

namespace {

// Walks the arguments of one verb: options with or without a value, then exactly one operand.
class ArgumentReader {
public:
    // The span is a view, so the argument strings must outlive the reader.
    ArgumentReader(std::string verb, std::span<const std::string> arguments)
        : verb_(std::move(verb)), arguments_(arguments) {}

    bool atEnd() const { return position_ == arguments_.size(); }

    // Returns the current argument and moves past it without a bounds check, so callers test atEnd
    // first.
    const std::string& next() { return arguments_[position_++]; }

    // Takes the next argument as the option's value, so "-size 10m" gives "10m". An option that
    // comes last throws instead of reading past the end.
    const std::string& valueOf(const std::string& option) {
        if (atEnd()) {
            throw UsageError(verb_ + ": option " + option + " needs a value");
        }
        return next();
    }

    [[noreturn]] void unknown(const std::string& argument) const {
        throw UsageError(verb_ + ": unknown option " + argument);
    }

    // A second operand throws, so "attach a b" fails on "b".
    void setOperand(std::optional<std::string>& operand, const std::string& argument) const {
        if (operand) {
            throw UsageError(verb_ + ": more than one operand");
        }
        operand = argument;
    }

    // An empty-string operand counts as missing, the same as no operand at all.
    std::string requireOperand(const std::optional<std::string>& operand, const char* what) const {
        if (!operand || operand->empty()) {
            throw UsageError(verb_ + ": " + what + " missing");
        }
        return *operand;
    }

private:
    std::string verb_;
    std::span<const std::string> arguments_;
    std::size_t position_ = 0;
};

// A lone "-" is not an option, so it becomes an operand.
bool isOption(const std::string& argument) { return argument.size() > 1 && argument.front() == '-'; }

CreateCommand parseCreate(std::span<const std::string> arguments) {
    ArgumentReader reader("create", arguments);
    std::optional<std::uint64_t> size;
    std::optional<std::string> operand;
    while (!reader.atEnd()) {
        const std::string& argument = reader.next();
        if (argument == "-size") {
            // The size is parsed here, and a repeated -size replaces the earlier one.
            size = parseSize(reader.valueOf(argument));
        } else if (argument == "-layout") {
            // Images are one raw device; there is no partition map to write.
            if (const std::string& layout = reader.valueOf(argument); layout != "NONE") {
                throw UsageError("create: unsupported layout " + layout);
            }
        } else if (isOption(argument)) {
            reader.unknown(argument);
        } else {
            reader.setOperand(operand, argument);
        }
    }
    // -size is checked before the operand, so a line missing both reports -size.
    if (!size) {
        throw UsageError("create: -size missing");
    }
    return {*size, reader.requireOperand(operand, "image path")};
}

AttachCommand parseAttach(std::span<const std::string> arguments) {
    ArgumentReader reader("attach", arguments);
    bool noMount = false;
    std::optional<std::string> operand;
    while (!reader.atEnd()) {
        const std::string& argument = reader.next();
        if (argument == "-nomount") {
            noMount = true;
        } else if (isOption(argument)) {
            reader.unknown(argument);
        } else {
            reader.setOperand(operand, argument);
        }
    }
    // Nothing here can mount a volume, so an attach must say it wants none.
    if (!noMount) {
        throw UsageError("attach: mounting is not supported; use -nomount");
    }
    return {reader.requireOperand(operand, "image path")};
}

DetachCommand parseDetach(std::span<const std::string> arguments) {
    ArgumentReader reader("detach", arguments);
    std::optional<std::string> operand;
    while (!reader.atEnd()) {
        const std::string& argument = reader.next();
        // unknown never returns, so only non-options reach setOperand.
        if (isOption(argument)) {
            reader.unknown(argument);
        }
        reader.setOperand(operand, argument);
    }
    return {reader.requireOperand(operand, "device")};
}

InfoCommand parseInfo(std::span<const std::string> arguments) {
    ArgumentReader reader("info", arguments);
    InfoCommand command;
    while (!reader.atEnd()) {
        const std::string& argument = reader.next();
        // Every argument must be -plist, and repeating it changes nothing.
        if (argument != "-plist") {
            reader.unknown(argument);
        }
        command.propertyList = true;
    }
    return command;
}

} // namespace

// from_chars reads the leading decimal digits, and at most one lowercase suffix (b, k, m or g)
// follows. For example, "10m" gives 10 × 1048576 = 10485760. "10mb", "10M", "0" and "" all throw.
std::uint64_t parseSize(const std::string& text) {
    std::uint64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(begin, end, value);
    // from_chars takes no sign, so "-5" and "+5" leave rest at begin. A digit string too large for
    // 64 bits sets an error.
    if (error != std::errc{} || rest == begin || value == 0) {
        throw UsageError("invalid size " + text);
    }
    std::uint64_t unit = 1;
    if (rest != end) {
        if (end - rest != 1) {
            throw UsageError("invalid size " + text);
        }
        switch (*rest) {
        case 'b': unit = 1; break;
        case 'k': unit = std::uint64_t{1} << 10; break;
        case 'm': unit = std::uint64_t{1} << 20; break;
        case 'g': unit = std::uint64_t{1} << 30; break;
        default: throw UsageError("invalid size " + text);
        }
    }
    std::uint64_t bytes = 0;
    // The product must not wrap and must fit int64. So "8589934592g" (2^33 × 2^30 = 2^63) is
    // rejected.
    if (__builtin_mul_overflow(value, unit, &bytes) || bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        throw UsageError("invalid size " + text);
    }
    return bytes;
}

// The verb must come first. An option placed before it is reported as an unknown verb.
Command parseCommandLine(std::span<const std::string> arguments) {
    if (arguments.empty()) {
        throw UsageError("a verb is required: create, attach, detach or info");
    }
    const std::string& verb = arguments.front();
    const auto rest = arguments.subspan(1);
    if (verb == "create") {
        return parseCreate(rest);
    }
    if (verb == "attach") {
        return parseAttach(rest);
    }
    if (verb == "detach") {
        return parseDetach(rest);
    }
    if (verb == "info") {
        return parseInfo(rest);
    }
    throw UsageError("unknown verb " + verb);
}

} // namespace hdiutil

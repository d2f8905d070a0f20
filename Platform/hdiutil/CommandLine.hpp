#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

namespace hdiutil {

// A command line that does not name a known verb with its required arguments.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CreateCommand {
    std::uint64_t size = 0; // bytes
    std::filesystem::path imagePath;
};

struct AttachCommand {
    std::filesystem::path imagePath;
};

struct DetachCommand {
    std::string device; // a BSD name ("disk4") or a device node path
};

struct InfoCommand {
    bool propertyList = false;
};

using Command = std::variant<CreateCommand, AttachCommand, DetachCommand, InfoCommand>;

// Parses the arguments after the program name; throws UsageError.
Command parseCommandLine(std::span<const std::string> arguments);

// "4096", "8k", "2m", "1g" -> bytes; throws UsageError for anything else, zero and overflow.
std::uint64_t parseSize(const std::string& text);

} // namespace hdiutil

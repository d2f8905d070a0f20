#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace CVDaemon {

// Why an activation failed after the disk image tool did its part.
class Error : public std::exception {
public:
    enum class Case { illegalDeviceName = 0, changingDeviceModeFailed = 1 };

    // The attached device's name does not begin with "disk" (nothing when it has no name at all).
    static Error illegalDeviceName(std::optional<std::string> bsdName);
    // A device node's mode could not be changed; `code` is the errno of the failed call.
    static Error changingDeviceModeFailed(std::int32_t code);

    Case errorCase() const { return case_; }
    const std::optional<std::string>& bsdName() const { return bsdName_; }
    std::int32_t code() const { return code_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error(Case errorCase, std::optional<std::string> bsdName, std::int32_t code, std::string text);

    Case case_;
    std::optional<std::string> bsdName_;
    std::int32_t code_;
    std::string text_;
};

std::string description(const Error& error);

// What a caught error says about itself, for "%@" in log lines.
std::string describe(const std::exception_ptr& error);

} // namespace CVDaemon

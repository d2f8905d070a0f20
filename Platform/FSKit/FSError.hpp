#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace FSKit {

// The platform's error object as FSKit passes it: a code in a domain with its description. Thrown
// as an exception and handed to reply callbacks. A POSIX error is one of the generic (errno)
// category; anything else that crosses the FSKit boundary is bridged into one (see `bridging`).
class FSError : public std::system_error {
public:
    explicit FSError(std::error_code code, const std::string& description = {});

    // The POSIX code when this is an error of the POSIX domain.
    std::optional<int> posixCode() const;

    // The error object an exception becomes at the boundary: an FSError as it is, a system error
    // with its code and message, and any other exception as an error of its own "bridged" domain
    // (code 1) carrying its message.
    static FSError bridging(const std::exception_ptr& error);

    friend bool operator==(const FSError& a, const FSError& b) { return a.code() == b.code(); }
};

// The domain of errors bridged from exceptions that carry no code of their own.
const std::error_category& bridgedErrorCategory() noexcept;

// A POSIX code as the error FSKit expects.
FSError fs_errorForPOSIXError(int code);

} // namespace FSKit

#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace FSKit {

// The platform's error object as FSKit passes it: a code in a domain with its description. Thrown
// as an exception and handed to reply callbacks. A POSIX error is one of the generic (errno)
// category; anything else that crosses the FSKit boundary is bridged into one (see `bridging`).
class FSError : public std::system_error {
public:
    // Reads as the description followed by the POSIX text of a POSIX code ("cannot mount on /m:
    // No such file or directory"), or as the description alone for a code of another domain; an
    // error without a description reads as its code's text.
    explicit FSError(std::error_code code, const std::string& description = {});

    const char* what() const noexcept override { return message_->c_str(); }

    // The POSIX code when this is an error of the POSIX domain.
    std::optional<int> posixCode() const;

    // The error object an exception becomes at the boundary: an FSError as it is, a system error
    // with its code and message, and any other exception as an error of its own "bridged" domain
    // (code 1) carrying its message.
    static FSError bridging(const std::exception_ptr& error);

    friend bool operator==(const FSError& a, const FSError& b) { return a.code() == b.code(); }

private:
    struct Verbatim {};
    FSError(std::error_code code, std::string message, Verbatim);

    // Shared, so that copying the error (as throwing does) cannot fail.
    std::shared_ptr<const std::string> message_;
};

// The domain of errors bridged from exceptions that carry no code of their own.
const std::error_category& bridgedErrorCategory() noexcept;

// A POSIX code as the error FSKit expects.
FSError fs_errorForPOSIXError(int code);

} // namespace FSKit

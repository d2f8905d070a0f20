/*
 * Builds the daemon's two error cases, each with its log text composed once at construction so
 * what() only returns stored text, and turns any caught exception into text for log lines.
 */
#include "Daemon/Error.hpp"

namespace CVDaemon {

Error::Error(Case errorCase, std::optional<std::string> bsdName, std::int32_t code, std::string text)
    : case_(errorCase), bsdName_(std::move(bsdName)), code_(code), text_(std::move(text)) {}

Error Error::illegalDeviceName(std::optional<std::string> bsdName) {
    // A name "disk9x" gives illegalDeviceName(bsdName: "disk9x"); no name gives bsdName: nil.
    std::string text = "illegalDeviceName(bsdName: " + (bsdName ? "\"" + *bsdName + "\"" : std::string("nil")) + ")";
    return {Case::illegalDeviceName, std::move(bsdName), 0, std::move(text)};
}

Error Error::changingDeviceModeFailed(std::int32_t code) {
    return {Case::changingDeviceModeFailed, std::nullopt, code,
            "changingDeviceModeFailed(code: " + std::to_string(code) + ")"};
}

std::string description(const Error& error) { return error.what(); }

std::string describe(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only way to reach the exception's type: any std::exception gives its
        // what(), anything else reads "unknown error".
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace CVDaemon

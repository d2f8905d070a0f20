#include "Platform/FSKit/FSError.hpp"

#include "Platform/Tasks/POSIXFailure.hpp"

namespace FSKit {

namespace {

class BridgedErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "bridged"; }
    // Read only for an error that came without a message of its own.
    std::string message(int) const override { return "unknown error"; }
};

} // namespace

const std::error_category& bridgedErrorCategory() noexcept
{
    static const BridgedErrorCategory category;
    return category;
}

namespace {

bool isPOSIX(const std::error_code& code)
{
    // On this platform the system category's values are errno values too.
    return code.category() == std::generic_category() || code.category() == std::system_category();
}

} // namespace

FSError::FSError(std::error_code code, const std::string& description)
    : FSError(code,
              description.empty() ? code.message() : isPOSIX(code) ? description + ": " + code.message() : description,
              Verbatim{})
{
}

FSError::FSError(std::error_code code, std::string message, Verbatim)
    : std::system_error(code), message_(std::make_shared<const std::string>(std::move(message)))
{
}

std::optional<int> FSError::posixCode() const
{
    if (isPOSIX(code())) return code().value();
    return std::nullopt;
}

FSError FSError::bridging(const std::exception_ptr& error)
{
    if (const auto code = Concurrency::posixFailureCode(error)) {
        // A shared POSIX failure, told without raising it: as a system error's, its message is its code's text.
        const std::error_code posix(*code, std::generic_category());
        return FSError(posix, posix.message(), Verbatim{});
    }
    try {
        std::rethrow_exception(error);
    } catch (const FSError& e) {
        return e;
    } catch (const std::system_error& e) {
        return FSError(e.code(), e.what(), Verbatim{}); // its message has its code's text already
    } catch (const std::exception& e) {
        return FSError(std::error_code(1, bridgedErrorCategory()), e.what());
    } catch (...) {
        return FSError(std::error_code(1, bridgedErrorCategory()));
    }
}

FSError fs_errorForPOSIXError(int code)
{
    return FSError(std::error_code(code, std::generic_category()));
}

} // namespace FSKit

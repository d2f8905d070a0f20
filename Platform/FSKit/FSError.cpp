#include "Platform/FSKit/FSError.hpp"

namespace FSKit {

namespace {

class BridgedErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "bridged"; }
    std::string message(int) const override { return "bridged error"; }
};

} // namespace

const std::error_category& bridgedErrorCategory() noexcept
{
    static const BridgedErrorCategory category;
    return category;
}

FSError::FSError(std::error_code code, const std::string& description)
    : std::system_error(description.empty() ? std::system_error(code) : std::system_error(code, description))
{
}

std::optional<int> FSError::posixCode() const
{
    // On this platform the system category's values are errno values too.
    if (code().category() == std::generic_category() || code().category() == std::system_category()) {
        return code().value();
    }
    return std::nullopt;
}

FSError FSError::bridging(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FSError& e) {
        return e;
    } catch (const std::system_error& e) {
        return FSError(e.code(), e.what());
    } catch (const std::exception& e) {
        return FSError(std::error_code(1, bridgedErrorCategory()), e.what());
    } catch (...) {
        return FSError(std::error_code(1, bridgedErrorCategory()), "unknown error");
    }
}

FSError fs_errorForPOSIXError(int code)
{
    return FSError(std::error_code(code, std::generic_category()));
}

} // namespace FSKit

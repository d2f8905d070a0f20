// Service names as socket paths.

#include "Platform/XPC/Internal/ServiceDirectory.hpp"

#include "Common/BuildConfig.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace CVPlatformXPC {

std::filesystem::path serviceDirectory() {
    // A set, non-empty CV_XPC_SERVICE_DIR wins; otherwise the directory is /run/<product
    // identifier>/services.
    if (const char* directory = std::getenv("CV_XPC_SERVICE_DIR"); directory != nullptr && *directory != '\0') {
        return directory;
    }
    return std::filesystem::path("/run") / std::string(CVCommon::productIdentifier) / "services";
}

std::expected<ServiceAddress, ServiceAddressProblem> serviceAddress(std::string_view name) {
    // Rejects any name that is empty, a dot entry, or contains a slash or a NUL, so the path
    // always names a direct child of the service directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(ServiceAddressProblem::badName);
    }
    ServiceAddress result;
    result.path = serviceDirectory() / std::string(name);
    const std::string& text = result.path.native();
    // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused.
    if (text.size() >= sizeof result.address.sun_path) {
        return std::unexpected(ServiceAddressProblem::tooLong);
    }
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, text.c_str(), text.size() + 1);
    // The address length counts the path and its NUL after the offset of sun_path.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

} // namespace CVPlatformXPC

#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace CVPlatformXPC {

// Where service names live as sockets: $CV_XPC_SERVICE_DIR, else /run/<product identifier>/services.
std::filesystem::path serviceDirectory();

struct ServiceAddress {
    std::filesystem::path path;
    sockaddr_un address{};
    socklen_t length = 0;
};

// The socket of a service name; nothing for a name that is not a plain file name (empty, ".",
// "..", containing '/') or whose path does not fit a socket address.
std::optional<ServiceAddress> serviceAddress(std::string_view name);

} // namespace CVPlatformXPC

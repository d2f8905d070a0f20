#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace CVPlatformXPC {

// Where service names live as sockets: $CV_XPC_SERVICE_DIR, else /run/<product identifier>/services.
std::filesystem::path serviceDirectory();

struct ServiceAddress {
    std::filesystem::path path;
    sockaddr_un address{};
    socklen_t length = 0;
};

enum class ServiceAddressProblem {
    badName, // not a plain file name: empty, ".", "..", or containing '/' or NUL
    tooLong, // the path does not fit a socket address
};

// The socket of a service name.
std::expected<ServiceAddress, ServiceAddressProblem> serviceAddress(std::string_view name);

} // namespace CVPlatformXPC

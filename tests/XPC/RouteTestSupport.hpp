#pragma once

#include "XPC/Error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace RouteTest {

// Codable message, reply and failure types of the route-keyed tests.

struct Greeting {
    std::string name;
    std::int64_t count = 0;
    bool operator==(const Greeting&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Greeting, name, count)

struct Refusal {
    std::int64_t code = 0;
    std::string reason;
    bool operator==(const Refusal&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Refusal, code, reason)

// A directory of the test's own for service sockets and the trust store, named in the environment
// for as long as the test runs; log arguments are shown so that tests can match them.
class Settings {
public:
    Settings()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cv-route-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        directory = pattern;
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_TRUST_STORE", trustStore().c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
    }

    ~Settings()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::filesystem::path trustStore() const { return directory / "code-identities"; }

    std::filesystem::path directory;
};

} // namespace RouteTest

namespace CVXPC {

// Readable failure messages.
inline void PrintTo(const ProtocolError& error, std::ostream* stream) { *stream << error.what(); }
inline void PrintTo(const ConnectionError& error, std::ostream* stream) { *stream << error.what(); }

} // namespace CVXPC

#pragma once

#include "Platform/XPC/xpc.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace CVXPC {

/// A route-keyed message that does not have the form its route requires.
class ProtocolError : public std::exception {
public:
    enum Case {
        /// A reply is neither a dictionary nor an XPC error object.
        unexpectedType,
        /// A part the route's shape requires is absent ("message" of a request or of a reply).
        missingMessagePart,
    };

    ProtocolError(Case value) noexcept : value(value) {}

    const char* what() const noexcept override;

    friend bool operator==(const ProtocolError& a, const ProtocolError& b) noexcept { return a.value == b.value; }

    Case value;
};

/// The reply to a route-keyed request was an XPC error object.
class ConnectionError : public std::exception {
public:
    enum Case {
        interruptedConnection,
        invalidConnection,
        imminentTermination,
        unsatisfiedPeerCodeSigningRequirement,
        /// Any error object without a case of its own.
        unknown,
    };

    ConnectionError(Case value) noexcept : value(value) {}

    /// The case of an XPC error object (compared by identity with the XPC_ERROR_* singletons).
    static ConnectionError from(xpc_object_t error) noexcept;

    const char* what() const noexcept override;

    friend bool operator==(const ConnectionError& a, const ConnectionError& b) noexcept { return a.value == b.value; }

    Case value;
};

/// What a log line shows for an error of any kind (`%@`).
std::string description(const std::exception_ptr& error);

} // namespace CVXPC

template <>
struct std::hash<CVXPC::ProtocolError> {
    std::size_t operator()(const CVXPC::ProtocolError& error) const noexcept { return std::hash<int>{}(error.value); }
};

template <>
struct std::hash<CVXPC::ConnectionError> {
    std::size_t operator()(const CVXPC::ConnectionError& error) const noexcept { return std::hash<int>{}(error.value); }
};

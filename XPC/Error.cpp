/*
 * Gives the error types their what() texts, maps XPC error objects to ConnectionError cases, and
 * turns any stored exception into a string for logging.
 */
#include "XPC/Error.hpp"

namespace CVXPC {

const char* ProtocolError::what() const noexcept
{
    switch (value) {
    case unexpectedType:
        return "ProtocolError.unexpectedType";
    case missingMessagePart:
        return "ProtocolError.missingMessagePart";
    }
    // Reached only for a value outside the enum's cases.
    return "ProtocolError";
}

ConnectionError ConnectionError::from(xpc_object_t error) noexcept
{
    // XPC error objects are shared singletons, so pointer equality identifies them. Any other
    // error object becomes unknown.
    if (error == XPC_ERROR_CONNECTION_INTERRUPTED) {
        return interruptedConnection;
    }
    if (error == XPC_ERROR_CONNECTION_INVALID) {
        return invalidConnection;
    }
    if (error == XPC_ERROR_TERMINATION_IMMINENT) {
        return imminentTermination;
    }
    if (error == XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT) {
        return unsatisfiedPeerCodeSigningRequirement;
    }
    return unknown;
}

const char* ConnectionError::what() const noexcept
{
    switch (value) {
    case interruptedConnection:
        return "ConnectionError.interruptedConnection";
    case invalidConnection:
        return "ConnectionError.invalidConnection";
    case imminentTermination:
        return "ConnectionError.imminentTermination";
    case unsatisfiedPeerCodeSigningRequirement:
        return "ConnectionError.unsatisfiedPeerCodeSigningRequirement";
    case unknown:
        return "ConnectionError.unknown";
    }
    return "ConnectionError";
}

// Rethrows to inspect the stored exception. A std::exception gives its what(), anything else gives
// a fixed text, and an empty pointer gives "no error".
std::string description(const std::exception_ptr& error)
{
    if (!error) {
        return "no error";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace CVXPC

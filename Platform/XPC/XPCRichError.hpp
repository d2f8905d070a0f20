#pragma once

#include "Platform/XPC/xpc.hpp"

#include <exception>
#include <string>

// An XPC failure as the typed interface reports it: which error object the connection produced
// (compared by identity with XPC_ERROR_*), its description and whether trying again may help.
class XPCRichError : public std::exception {
public:
    // error must be one of the XPC_ERROR_* singletons.
    explicit XPCRichError(xpc_object_t error);
    // A local reason (for instance a session cancelled with a reason); reported as CONNECTION_INVALID.
    XPCRichError(xpc_object_t error, std::string description);

    xpc_object_t error() const { return error_; }
    const std::string& description() const { return description_; }
    // True for an interruption: the service may be reached again on a new session.
    bool canRetry() const { return error_ == XPC_ERROR_CONNECTION_INTERRUPTED; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const XPCRichError& a, const XPCRichError& b) {
        return a.error_ == b.error_ && a.description_ == b.description_;
    }

private:
    xpc_object_t error_;
    std::string description_;
};

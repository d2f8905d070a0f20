#pragma once

#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCDictionary.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace CVFSModule {

/// The caller of one of the two Mach services. Each message travels on a session of its own,
/// opened for it and cancelled with the reason "done" afterwards.
class Service {
public:
    /// Fills the message in place before "Operation" is written; may throw.
    using Initializer = std::function<void(XPCDictionary&)>;

    static const Service broker;
    static const Service daemon;

    const std::string& machService() const { return machService_; }

    /// Sends the operation and waits for the reply, at most 10 seconds on the continuous clock.
    /// Throws XPCRichError when the session cannot be opened or the exchange fails, and the
    /// cancellation error when the deadline passes first.
    Concurrency::Task<XPCDictionary> process(std::string operation, Initializer initializer) const;

    /// Sends the operation without waiting for a reply. Throws XPCRichError when the session
    /// cannot be opened or the send fails.
    void send(std::string_view operation, const Initializer& initializer) const;

private:
    explicit Service(std::string machService) : machService_(std::move(machService)) {}

    std::string machService_;
};

} // namespace CVFSModule

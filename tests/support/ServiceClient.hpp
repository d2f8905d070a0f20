#pragma once

// A client of the operation-keyed services for tests and the demo: sends one dictionary to a Mach
// service on a session of its own and blocks until the reply or the failure arrives. Never call it
// from a task-pool thread.

#include "Foundation/Extensions/XPCDictionaryUUID.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCRichError.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace CVTestSupport {

/// A reply dictionary, or how the exchange failed (refused peer, connection closed without a
/// reply, nobody serving the name).
using ServiceReply = std::expected<XPCDictionary, XPCRichError>;

/// The Mach service names of the two services, as this build names them.
std::string brokerMachService();
std::string daemonMachService();

/// Sends `message` to `machService` and waits for its reply; the session is cancelled afterwards.
/// A reply that does not come within a minute fails the call (a broken service, not a slow one).
ServiceReply sendRequest(std::string_view machService, const XPCDictionary& message);

/// Sends `message` without expecting a reply, then cancels the session; throws XPCRichError when
/// nobody serves the name.
void sendOneWay(std::string_view machService, const XPCDictionary& message);

/// {"Operation": "version"}.
ServiceReply requestVersion(std::string_view machService);

/// {"Operation": "volume-discover", "Volume": volume}.
ServiceReply volumeDiscover(std::string_view machService, const CVFoundation::UUID& volume);

/// {"Operation": "device-activate", "Identifier": identifier}.
ServiceReply deviceActivate(std::string_view machService, const CVFoundation::UUID& identifier);

/// Blocks until `machService` accepts connections in the service directory ($CV_XPC_SERVICE_DIR),
/// watching the directory rather than polling it on a timer; false when `timeout` passes first.
bool waitForService(std::string_view machService, std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// The log a service process writes to its standard error, read as it comes, for tests that follow
/// what a service does. Lines are matched on their level ("Info", "Default", "Error"), category
/// and message, under the product identifier as subsystem. Used from one thread.
class ServiceLog {
public:
    /// Reads from `descriptor`, which stays the caller's.
    explicit ServiceLog(int descriptor);

    /// Blocks until such a line has been read (true), or the stream ends or `timeout` passes (false).
    bool waitFor(std::string_view level, std::string_view category, std::string_view message,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// Whether such a line is among those read so far.
    bool contains(std::string_view level, std::string_view category, std::string_view message) const;

    /// Reads until the stream ends (the service has exited).
    void readToEnd();

    /// Everything read so far, for failure messages.
    const std::string& text() const { return text_; }

private:
    // Reads what is available, waiting at most `timeout`; false at the end of the stream.
    bool readMore(std::chrono::milliseconds timeout);

    int descriptor_;
    std::string text_;
    bool ended_ = false;
};

} // namespace CVTestSupport

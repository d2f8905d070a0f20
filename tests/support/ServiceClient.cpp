/*
 * Client helpers for tests that talk to the services. They derive a service's name from the
 * build's team and product identifiers. `sendRequest` turns an XPC request and its asynchronous
 * reply into a blocking call with a safety timeout. `waitForService` watches the directory of a
 * service's socket with inotify until a listener accepts there. `ServiceLog` accumulates a
 * service's output from a descriptor and searches it line by line, reading more only as a wait
 * needs it.
 */
#include "tests/support/ServiceClient.hpp"

#include "Common/BuildConfig.hpp"
#include "Foundation/Extensions/XPCDictionary.hpp"
#include "Platform/XPC/Internal/ServiceDirectory.hpp"
#include "Platform/XPC/XPCSession.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace CVTestSupport {

namespace {

// Far beyond any wait a service makes (the broker's ten seconds).
constexpr std::chrono::seconds replyTimeout{60};

std::string serviceName(std::string_view role)
{
    // For the role "broker", the name is the team identifier, a dot, the product identifier, then
    // ".app.launchservice.broker.xpc".
    return std::string(CVCommon::teamIdentifier) + "." + std::string(CVCommon::productIdentifier) +
           ".app.launchservice." + std::string(role) + ".xpc";
}

XPCDictionary operationMessage(const char* operation)
{
    XPCDictionary message;
    message.set<std::string>("Operation", std::string(operation));
    return message;
}

// A descriptor closed when the scope ends.
struct Descriptor {
    // A negative value, as a failed socket() or inotify_init1() returns, means there is nothing to
    // close.
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

enum class Probe { accepting, absent, binding };

// Whether a listener accepts on the address. A socket file that refuses connections belongs to a
// listener between its bind and its listen (a stale one is taken over by the next listener).
Probe probe(const CVPlatformXPC::ServiceAddress& address)
{
    // If no socket can be made, the result is "absent", so a wait keeps going until its deadline
    // instead of failing at once.
    Descriptor socket{::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
        return Probe::absent;
    }
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
        return Probe::accepting;
    }
    // Any refusal other than ECONNREFUSED, such as a missing socket file, counts as no listener at
    // all.
    return errno == ECONNREFUSED ? Probe::binding : Probe::absent;
}

} // namespace

std::string brokerMachService()
{
    return serviceName("broker");
}

std::string daemonMachService()
{
    return serviceName("daemon");
}

ServiceReply sendRequest(std::string_view machService, const XPCDictionary& message)
{
    std::shared_ptr<XPCSession> session;
    try {
        session = XPCSession::init(machService);
    } catch (const XPCRichError& error) {
        // A session that cannot be set up is returned as the error instead of being thrown.
        return std::unexpected(error);
    }
    // The promise is shared with the reply handler, so it stays alive if the reply arrives after a
    // timeout has already returned.
    auto replied = std::make_shared<std::promise<ServiceReply>>();
    auto reply = replied->get_future();
    session->send(message, [replied](ServiceReply outcome) { replied->set_value(std::move(outcome)); });
    // Only a broken service leaves a request unanswered this long: fail the caller, not hang it.
    if (reply.wait_for(replyTimeout) != std::future_status::ready) {
        session->cancel("no reply");
        return std::unexpected(XPCRichError(XPC_ERROR_CONNECTION_INVALID, "no reply within the safety timeout"));
    }
    auto outcome = reply.get();
    session->cancel("done");
    return outcome;
}

void sendOneWay(std::string_view machService, const XPCDictionary& message)
{
    // Unlike `sendRequest`, a failing session setup throws here. Nothing waits for the message to
    // be handled.
    auto session = XPCSession::init(machService);
    session->send(message);
    session->cancel("done");
}

ServiceReply requestVersion(std::string_view machService)
{
    return sendRequest(machService, operationMessage("version"));
}

ServiceReply volumeDiscover(std::string_view machService, const CVFoundation::UUID& volume)
{
    auto message = operationMessage("volume-discover");
    message.set<CVFoundation::UUID>("Volume", volume);
    return sendRequest(machService, message);
}

ServiceReply deviceActivate(std::string_view machService, const CVFoundation::UUID& identifier)
{
    auto message = operationMessage("device-activate");
    message.set<CVFoundation::UUID>("Identifier", identifier);
    return sendRequest(machService, message);
}

bool waitForService(std::string_view machService, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto address = CVPlatformXPC::serviceAddress(machService);
    if (!address) {
        return false;
    }
    std::error_code ignored;
    // The parent directory is created when missing, so it can be watched before the service has
    // made it. A failure here shows up as a failing watch below.
    std::filesystem::create_directories(address->path.parent_path(), ignored);
    Descriptor watch{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    if (watch.fd < 0 ||
        ::inotify_add_watch(watch.fd, address->path.parent_path().c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
        return false;
    }
    // The watch exists before the first look, so a socket made after it is never missed.
    for (;;) {
        // A listener between bind and listen is probed again right away. Only an absent socket
        // waits for a directory event.
        switch (probe(*address)) {
        case Probe::accepting:
            return true;
        case Probe::binding:
            // listen() follows bind() within a few instructions of the service.
            ::sched_yield();
            break;
        case Probe::absent: {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd event{watch.fd, POLLIN, 0};
            // The watch is non-blocking, so draining stops once no events are left. Only the
            // wake-up matters, not which event it was.
            if (::poll(&event, 1, static_cast<int>(left.count())) > 0) {
                char buffer[4096];
                while (::read(watch.fd, buffer, sizeof buffer) > 0) {
                }
            }
            break;
        }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last probe gives a socket that appeared just at the deadline its chance.
            return probe(*address) == Probe::accepting;
        }
    }
}

ServiceLog::ServiceLog(int descriptor)
    : descriptor_(descriptor)
{
}

bool ServiceLog::contains(std::string_view level, std::string_view category, std::string_view message) const
{
    // Lines match on their ending only, so any prefix the log puts before the level is ignored.
    const std::string suffix = std::string(level) + " [" + std::string(CVCommon::productIdentifier) + ":" +
                               std::string(category) + "] " + std::string(message) + "\n";
    std::size_t start = 0;
    while (start < text_.size()) {
        const std::size_t end = text_.find('\n', start);
        // A last line without its newline is not searched until the rest of it has been read.
        if (end == std::string::npos) {
            break;
        }
        const std::string_view line(text_.data() + start, end + 1 - start);
        if (line.ends_with(suffix)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool ServiceLog::waitFor(std::string_view level, std::string_view category, std::string_view message,
                         std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!contains(level, category, message)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On end of stream, an expired deadline or a failed poll, the text is searched once more,
        // since the last read may have brought the line.
        if (ended_ || left.count() <= 0 || !readMore(left)) {
            return contains(level, category, message);
        }
    }
    return true;
}

void ServiceLog::readToEnd()
{
    // `readMore` reports a poll timeout as true, so this loop ends only at end of stream or on a
    // poll error other than EINTR.
    while (readMore(std::chrono::hours(1))) {
    }
}

bool ServiceLog::readMore(std::chrono::milliseconds timeout)
{
    if (ended_) {
        return false;
    }
    pollfd event{descriptor_, POLLIN, 0};
    const int ready = ::poll(&event, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
        // An interrupted poll lets the caller try again. Any other poll failure stops reading
        // without marking the stream ended.
        return errno == EINTR;
    }
    if (ready == 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count > 0) {
        text_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
    if (count < 0 && errno == EINTR) {
        return true;
    }
    // A read of zero bytes, or a failure other than EINTR, ends the stream. Every later call
    // returns false at once.
    ended_ = true;
    return false;
}

} // namespace CVTestSupport

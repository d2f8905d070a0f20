/*
 * Calls the two Mach services, whose names come from the build's identifiers. Each call opens its
 * own session, lets the initializer fill the message and writes "Operation" last. It then either
 * awaits a reply for up to ten seconds or just sends. On every path the session is cancelled with
 * "done" before any failure is rethrown.
 */
#include "FSModule/Service.hpp"

#include "Common/BuildConfig.hpp"
#include "Foundation/Extensions/XPCSession.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/XPC/XPCSession.hpp"

#include <chrono>
#include <exception>

namespace CVFSModule {

namespace {

// Role "broker" gives team.product.app.launchservice.broker.xpc, with the build's identifiers in
// place of team and product.
std::string serviceName(std::string_view role)
{
    return std::string(CVCommon::teamIdentifier) + "." + std::string(CVCommon::productIdentifier) +
           ".app.launchservice." + std::string(role) + ".xpc";
}

constexpr std::chrono::seconds replyTimeLimit{10};

} // namespace

const Service Service::broker{serviceName("broker")};
const Service Service::daemon{serviceName("daemon")};

Concurrency::Task<XPCDictionary> Service::process(std::string operation, Initializer initializer) const
{
    auto session = XPCSession::init(machService_);
    XPCDictionary message;
    try {
        if (initializer) {
            initializer(message);
        }
    } catch (...) {
        // An initializer that throws still gets the session cancelled before its error leaves.
        session->cancel("done");
        throw;
    }
    // Written last, so that it wins over anything the initializer put there.
    message.set<std::string>("Operation", operation);
    const Concurrency::ContinuousClock clock;
    const auto deadline = clock.now() + std::chrono::nanoseconds(replyTimeLimit);
    // The failure is held, not thrown, so the cancel below runs on every path, a timeout included.
    std::exception_ptr failure;
    std::optional<XPCDictionary> reply;
    try {
        reply.emplace(co_await CVFoundation::send(session, message, deadline, std::nullopt, clock));
    } catch (...) {
        failure = std::current_exception();
    }
    session->cancel("done");
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Reached only when emplace succeeded, so reply holds a value.
    co_return std::move(*reply);
}

void Service::send(std::string_view operation, const Initializer& initializer) const
{
    auto session = XPCSession::init(machService_);
    std::exception_ptr failure;
    try {
        XPCDictionary message;
        if (initializer) {
            initializer(message);
        }
        message.set<std::string>("Operation", std::string(operation));
        session->send(message);
    } catch (...) {
        failure = std::current_exception();
    }
    session->cancel("done");
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace CVFSModule

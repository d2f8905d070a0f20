#pragma once

#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCRichError.hpp"
#include "Platform/XPC/XPCSession.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace CVFoundation {

/// The future a reply is awaited through.
using XPCReplyFuture = AsyncFuture<XPCDictionary, XPCRichError>;

/// Sends `message` on the session and waits for its reply, but not beyond `deadline` on `clock`.
/// Gives the reply, or throws the session's XPCRichError when the exchange fails. When the deadline
/// passes first, or the waiting task is cancelled, it gives what `onTimeout` gives (or throws what
/// it throws), or throws the cancellation error when there is no `onTimeout`. The session is left
/// open: the caller cancels it. A reply that arrives after the wait has ended is dropped.
template <Concurrency::Clock C>
Concurrency::Task<XPCDictionary> send(std::shared_ptr<XPCSession> session, XPCDictionary message,
                                      typename C::Instant deadline,
                                      std::optional<typename C::Duration> tolerance, C clock,
                                      XPCReplyFuture::OnTimeout onTimeout = {})
{
    auto made = XPCReplyFuture::makeFuture();
    auto future = std::move(made.first);
    auto promise = std::move(made.second);
    session->send(message, [promise](std::expected<XPCDictionary, XPCRichError> reply) {
        promise.resolve(std::move(reply));
    });
    auto waiting = future->get(deadline, tolerance, std::move(clock), std::move(onTimeout));
    auto reply = co_await waiting;
    co_return reply;
}

} // namespace CVFoundation

#pragma once

// How every FSKit entry of the volume runs its operation: in a new task of its own, started on the
// caller's thread and going on from its first suspension on the pool (the caller is typically a
// host thread that would otherwise wake a pool thread only to send the request), and the reply
// callback called exactly once with the outcome.

#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Platform/Tasks/TaskHandle.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace CVFSModule {

template <class T, class Operation>
void Volume::reply(FSKit::FSReply<T> reply, Operation operation)
{
    Concurrency::spawnHere([reply = std::move(reply), operation = std::move(operation)]() mutable -> Concurrency::Task<void> {
        using Running = std::invoke_result_t<Operation&>;
        std::optional<Running> running;
        std::exception_ptr notStarted;
        try {
            running.emplace(operation());
        } catch (...) {
            notStarted = std::current_exception();
        }
        if (notStarted) {
            reply(std::unexpected(FSKit::FSError::bridging(notStarted)));
            co_return;
        }
        // The operation's failure is taken as it is, not raised again on its way to the reply.
        auto outcome = co_await std::move(*running).settled();
        if (outcome.failed()) {
            reply(std::unexpected(FSKit::FSError::bridging(outcome.takeError())));
        } else if constexpr (std::is_void_v<T>) {
            reply({});
        } else {
            reply(outcome.take());
        }
    });
}

} // namespace CVFSModule

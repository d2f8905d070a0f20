#pragma once

// How every FSKit entry of the volume runs its operation: in a new task of its own, started on the
// caller's thread and going on from its first suspension on the pool (the caller is typically a
// host thread that would otherwise wake a pool thread only to send the request), and the reply
// callback called exactly once with the outcome.

#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Foundation/Extensions/Result.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <type_traits>
#include <utility>

namespace CVFSModule {

template <class T, class Operation>
void Volume::reply(FSKit::FSReply<T> reply, Operation operation)
{
    Concurrency::spawnHere([reply = std::move(reply), operation = std::move(operation)]() mutable -> Concurrency::Task<void> {
        // The operation's failure is taken as it is, not raised again on its way to the reply.
        auto result = co_await CVFoundation::resultCatching(std::move(operation));
        if (!result) {
            reply(std::unexpected(FSKit::FSError::bridging(result.error())));
        } else if constexpr (std::is_void_v<T>) {
            reply({});
        } else {
            reply(std::move(*result));
        }
    });
}

} // namespace CVFSModule

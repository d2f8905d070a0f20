#pragma once

// How every FSKit entry of the volume runs its operation: in a new task of its own, started on the
// caller's thread and going on from its first suspension on the pool (the caller is typically a
// host thread that would otherwise wake a pool thread only to send the request), and the reply
// callback called exactly once with the outcome.

#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Platform/Tasks/TaskHandle.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace CVFSModule {

template <class T, class Operation>
void Volume::reply(FSKit::FSReply<T> reply, Operation operation)
{
    Concurrency::spawnHere([reply = std::move(reply), operation = std::move(operation)]() mutable -> Concurrency::Task<void> {
        std::exception_ptr failure;
        if constexpr (std::is_void_v<T>) {
            try {
                co_await operation();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                reply(std::unexpected(FSKit::FSError::bridging(failure)));
            } else {
                reply({});
            }
        } else {
            std::optional<T> value;
            try {
                value.emplace(co_await operation());
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                reply(std::unexpected(FSKit::FSError::bridging(failure)));
            } else {
                reply(std::move(*value));
            }
        }
    });
}

} // namespace CVFSModule

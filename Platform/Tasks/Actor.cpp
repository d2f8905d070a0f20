#include "Platform/Tasks/Actor.hpp"

namespace Concurrency {

namespace detail {

void Hop::await_suspend(std::coroutine_handle<> handle) {
    auto& context = requireCurrentTask("ActorExecutor::run");
    // Copied off the frame: once posted, the task may run on and end this awaiter's life.
    auto target = target_;
    context.executor = target;
    schedule(target, context.shared_from_this(), handle);
}

} // namespace detail

ActorExecutor::ActorExecutor() : executor_(makeSerialExecutor()) {}

} // namespace Concurrency

/*
 * Queries cancellation of the calling thread's current task; code outside any task counts as not
 * cancelled.
 */
#include "Platform/Tasks/Cancellation.hpp"

namespace Concurrency {

bool isCurrentTaskCancelled() noexcept {
    auto* context = detail::TaskContext::current();
    return context && context->isCancelled();
}

void checkCancellation() {
    if (isCurrentTaskCancelled()) throw CancellationError();
}

} // namespace Concurrency

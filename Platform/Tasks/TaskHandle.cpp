#include "Platform/Tasks/TaskHandle.hpp"

namespace Concurrency::detail {

void requireBlockingAllowed() {
    // A pool thread blocked on a task could be the thread that task needs.
    if (sharedPool()->isCurrent()) fatal("blockOn called on a task pool thread");
}

} // namespace Concurrency::detail

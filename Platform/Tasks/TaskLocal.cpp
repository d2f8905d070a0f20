/*
 * Walks the current task's binding chain innermost first, so a nearer binding of a key shadows
 * outer ones; null outside tasks.
 */
#include "Platform/Tasks/TaskLocal.hpp"

namespace Concurrency::detail {

const LocalBinding* findBinding(const void* key) noexcept {
    auto* context = TaskContext::current();
    if (!context) return nullptr;
    for (auto* binding = context->locals.get(); binding; binding = binding->parent.get()) {
        if (binding->key == key) return binding;
    }
    return nullptr;
}

} // namespace Concurrency::detail

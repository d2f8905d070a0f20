#pragma once

#include <type_traits>

namespace CVFoundation {

/// Runs `update` on the value and returns the value as it left it. If `update` throws, the value
/// is destroyed and the exception passes on.
template <class Value, class Update>
    requires std::is_invocable_v<Update&, Value&>
[[nodiscard]] Value with(Value value, Update&& update)
{
    update(value);
    return value;
}

/// Runs `update` on the pointee in place; its exception passes on.
template <class Pointee, class Update>
    requires std::is_invocable_v<Update&, Pointee&>
void withPointee(Pointee* pointer, Update&& update)
{
    update(*pointer);
}

} // namespace CVFoundation

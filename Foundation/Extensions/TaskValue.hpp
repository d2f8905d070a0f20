#pragma once

#include <type_traits>

namespace CVFoundation {

/// What the task returned by `operation(arguments...)` delivers: `T` for a `Concurrency::Task<T>`.
template <class Operation, class... Arguments>
using TaskValueOf = typename std::invoke_result_t<Operation&, Arguments&...>::value_type;

} // namespace CVFoundation

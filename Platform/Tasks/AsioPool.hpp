#pragma once

// Internal to this library: the only header here that includes Asio.

#include <asio/thread_pool.hpp>

namespace Concurrency::detail {

// The Asio thread pool behind sharedPool(); timers use it as their execution context.
asio::thread_pool& asioPool();

} // namespace Concurrency::detail

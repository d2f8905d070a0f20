// The process-wide delivery threads.

#include "Platform/XPC/Internal/Runtime.hpp"

#include <algorithm>
#include <thread>

namespace CVPlatformXPC {

asio::thread_pool& pool() {
    // Runs what is not delivered by the reactor: handlers of connections with a target queue,
    // failures found outside the reader, session callbacks. Handlers may block, hence the margin.
    static asio::thread_pool& shared = *new asio::thread_pool(std::max<unsigned>(4, std::thread::hardware_concurrency()));
    return shared;
}

Strand makeStrand() {
    return asio::make_strand(pool().get_executor());
}

} // namespace CVPlatformXPC

xpc_queue_t xpc_queue_create(const char* label) {
    return new CVPlatformXPC::QueueObject(label == nullptr ? "" : label);
}

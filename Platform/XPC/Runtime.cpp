// The process-wide delivery threads.

#include "Platform/XPC/Internal/Runtime.hpp"

#include <asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

namespace CVPlatformXPC {

asio::thread_pool& pool() {
    // Runs what is not delivered by the reactor: handlers of connections with a target queue,
    // failures found outside the reader, session callbacks. Handlers may block, hence the margin.
    static asio::thread_pool& shared = []() -> asio::thread_pool& {
        const unsigned count = std::max<unsigned>(4, std::thread::hardware_concurrency());
        auto& made = *new asio::thread_pool(count);
        // Named apart from the thread that started them, whose name they would inherit: each
        // naming job holds its thread until all have started, so every thread gets one.
        auto started = std::make_shared<std::latch>(count);
        for (unsigned index = 0; index < count; ++index) {
            asio::post(made, [started] {
                ::pthread_setname_np(::pthread_self(), "xpc-delivery");
                started->arrive_and_wait();
            });
        }
        return made;
    }();
    return shared;
}

Strand makeStrand() {
    return asio::make_strand(pool().get_executor());
}

} // namespace CVPlatformXPC

xpc_queue_t xpc_queue_create(const char* label) {
    return new CVPlatformXPC::QueueObject(label == nullptr ? "" : label);
}

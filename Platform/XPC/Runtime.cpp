// The process-wide delivery threads.

#include "Platform/XPC/Internal/Runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace CVPlatformXPC {

asio::thread_pool& pool() {
    // Runs what is not delivered by the reactor: handlers of connections with a target queue,
    // failures found outside the reader, session callbacks. Handlers may block, hence the margin.
    static asio::thread_pool& shared = []() -> asio::thread_pool& {
        // A new thread takes its name from the thread that starts it: started from a thread of
        // their own name, they do not pass for the threads of whoever used the layer first.
        asio::thread_pool* made = nullptr;
        std::exception_ptr failure;
        std::thread([&] {
            ::pthread_setname_np(::pthread_self(), "xpc-delivery");
            try {
                made = new asio::thread_pool(std::max<unsigned>(4, std::thread::hardware_concurrency()));
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
        return *made;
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

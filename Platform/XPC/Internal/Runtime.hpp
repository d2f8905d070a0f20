#pragma once

// The threads for work the reactor does not deliver itself: one process-wide pool; each connection
// (or target queue) has a strand on it, so what is posted for it runs one at a time.

#include "Platform/XPC/Internal/Object.hpp"

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <string>

namespace CVPlatformXPC {

using Strand = asio::strand<asio::thread_pool::executor_type>;

// Created on first use and never destroyed: handlers may still be running when the process exits.
asio::thread_pool& pool();
Strand makeStrand();

struct QueueObject : xpc_object_s {
    static xpc_type_t objectType() { return XPC_TYPE_QUEUE; }
    explicit QueueObject(std::string label) : xpc_object_s(objectType()), label(std::move(label)), strand(makeStrand()) {}
    const std::string label;
    Strand strand;
};

} // namespace CVPlatformXPC

#pragma once

// Socket readiness for connections and listeners.
//
// A few threads wait on one epoll set. Every descriptor is registered one-shot and level-triggered:
// when it is ready, exactly one thread is woken and runs its watcher's ready(), and the descriptor
// stays disarmed until the watcher arms it again. So a watcher's ready() never runs concurrently
// with itself, which is what makes a connection's events arrive one at a time, in order, without
// a hop to another thread. Readiness that comes while disarmed is reported on the next arm.
//
// Ownership: while a descriptor is armed the reactor holds a reference to the watcher's object
// (taken by arm, handed to ready()), kept in a table of its own so that an object only the reactor
// holds is still reachable from the process. To stop watching, a watcher shuts its socket down, which makes it ready,
// and drops the registration from inside ready().

#include "Platform/XPC/Internal/Object.hpp"

#include <cstdint>

namespace CVPlatformXPC {

class Watcher {
public:
    virtual ~Watcher() = default;
    // On a reactor thread; `events` are epoll bits. Owns the reference taken when it was armed.
    virtual void ready(std::uint32_t events) = 0;
    // The object whose reference the reactor holds while armed.
    virtual xpc_object_t object() = 0;
};

namespace Reactor {

// Registers fd and arms it for `events` (EPOLLIN, EPOLLOUT). False when the kernel refuses.
bool add(int fd, Watcher& watcher, std::uint32_t events);
// Arms an added descriptor again.
bool rearm(int fd, Watcher& watcher, std::uint32_t events);
// Drops a disarmed descriptor (from ready(), before the descriptor is closed).
void remove(int fd);

} // namespace Reactor

} // namespace CVPlatformXPC

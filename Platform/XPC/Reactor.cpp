// The epoll threads.

#include "Platform/XPC/Internal/Reactor.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace CVPlatformXPC::Reactor {

namespace {

// The references the reactor holds, one per armed watcher. They live here, not only in the epoll
// entry: a connection kept alive by the reactor alone (a peer nobody else retains, or a cancelled
// connection whose wake-up is still pending when the process exits) stays reachable, instead of
// being known to the kernel only and so reported as leaked.
struct Holds {
    std::mutex mutex;
    std::unordered_map<Watcher*, XPCObject> byWatcher;
};

Holds& holds() {
    static Holds& shared = *new Holds();
    return shared;
}

// The reference taken when the watcher was armed, handed on to ready().
xpc_object_t takeHold(Watcher* watcher) {
    std::lock_guard lock(holds().mutex);
    auto found = holds().byWatcher.find(watcher);
    if (found == holds().byWatcher.end()) {
        return nullptr;
    }
    xpc_object_t object = found->second.release();
    holds().byWatcher.erase(found);
    return object;
}

void serve(int epoll) {
    ::pthread_setname_np(::pthread_self(), "xpc-reactor");
    while (true) {
        epoll_event event{};
        int count = ::epoll_wait(epoll, &event, 1, -1);
        if (count == 1) {
            auto* watcher = static_cast<Watcher*>(event.data.ptr);
            // Every arm records its hold first, so one is always there for a reported event.
            if (takeHold(watcher) == nullptr) {
                std::fputs("xpc: reactor event for a watcher it does not hold\n", stderr);
                std::abort();
            }
            watcher->ready(event.events);
        } else if (count < 0 && errno != EINTR) {
            std::perror("xpc: epoll_wait");
            std::abort();
        }
    }
}

// Started on first use; the threads live as long as the process. Handlers may block (a service
// waiting on its own work), so there are more threads than cores.
int epollSet() {
    static const int epoll = [] {
        int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) {
            std::perror("xpc: epoll_create1");
            std::abort();
        }
        unsigned count = std::max<unsigned>(8, 2 * std::thread::hardware_concurrency());
        for (unsigned index = 0; index < count; ++index) {
            std::thread(serve, fd).detach();
        }
        return fd;
    }();
    return epoll;
}

bool control(int operation, int fd, Watcher& watcher, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.ptr = &watcher;
    {
        std::lock_guard lock(holds().mutex);
        holds().byWatcher.emplace(&watcher, XPCObject::retaining(watcher.object()));
    }
    if (::epoll_ctl(epollSet(), operation, fd, &event) != 0) {
        // Not armed, so no event can have taken the hold meanwhile.
        XPCObject hold = XPCObject::adopting(takeHold(&watcher));
        return false;
    }
    return true;
}

} // namespace

bool add(int fd, Watcher& watcher, std::uint32_t events) {
    return control(EPOLL_CTL_ADD, fd, watcher, events);
}

bool rearm(int fd, Watcher& watcher, std::uint32_t events) {
    return control(EPOLL_CTL_MOD, fd, watcher, events);
}

void remove(int fd) {
    ::epoll_ctl(epollSet(), EPOLL_CTL_DEL, fd, nullptr);
}

} // namespace CVPlatformXPC::Reactor

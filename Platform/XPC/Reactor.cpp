// The epoll threads.

#include "Platform/XPC/Internal/Reactor.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace CVPlatformXPC::Reactor {

namespace {

void serve(int epoll) {
    while (true) {
        epoll_event event{};
        int count = ::epoll_wait(epoll, &event, 1, -1);
        if (count == 1) {
            static_cast<Watcher*>(event.data.ptr)->ready(event.events);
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
    xpc_retain(watcher.object());
    if (::epoll_ctl(epollSet(), operation, fd, &event) != 0) {
        xpc_release(watcher.object());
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

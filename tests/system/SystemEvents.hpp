#pragma once

// Waiting for what other processes do, by the event itself rather than by time: a mount appearing
// or going in /proc/self/mountinfo (which wakes poll with POLLPRI on every change), a process
// ending (its pidfd becomes readable), a file being removed (inotify on its folder). Each wait
// gives up after a bound meant for a broken system, not a slow one.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace CVTestProcess {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds eventTimeout{30};

// An open descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd, const char* what) : fd_(fd)
    {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), what);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Milliseconds left until `deadline`, for poll.
inline int remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

// Whether `mountPoint` (a canonical path) is a mount point of this process's namespace.
inline bool isMounted(const std::filesystem::path& mountPoint)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        // The fifth field is the mount point; the kernel escapes blanks in it, which our
        // temporary paths never contain.
        for (int index = 0; index < 5 && fields >> field; ++index) {
        }
        if (field == mountPoint.string()) return true;
    }
    return false;
}

// A process watched through its pidfd: open it while the child is at worst a zombie, so that the
// pid cannot have been reused.
inline Descriptor watchProcess(pid_t pid)
{
    return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");
}

// Waits until `mountPoint` is mounted (or no longer mounted, with `mounted` false). Returns false
// when the watched process ends first or the time runs out.
inline bool waitForMount(const std::filesystem::path& mountPoint, bool mounted, const Descriptor& process)
{
    const Descriptor table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC), "open mountinfo");
    const auto deadline = Clock::now() + eventTimeout;
    while (true) {
        // Checked after the table is open, so that no change between the check and the poll is missed.
        if (isMounted(mountPoint) == mounted) return true;
        pollfd fds[2] = {{table.get(), POLLPRI, 0}, {process.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, remaining(deadline));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (ready == 0) return isMounted(mountPoint) == mounted;
        if (fds[1].revents != 0) return isMounted(mountPoint) == mounted;
        if (fds[0].revents != 0) {
            // Rearms the notification: it is reported until the table is read again from the start.
            char buffer[4096];
            ::lseek(table.get(), 0, SEEK_SET);
            while (::read(table.get(), buffer, sizeof buffer) > 0) {
            }
        }
    }
}

// Waits until the watched process has ended; false when the time runs out first.
inline bool waitForExit(const Descriptor& process)
{
    pollfd fd{process.get(), POLLIN, 0};
    const auto deadline = Clock::now() + eventTimeout;
    int ready;
    while ((ready = ::poll(&fd, 1, remaining(deadline))) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// Waits until none of `paths` exists (a symbolic link counts, whatever it points to); false when
// the time runs out first.
inline bool waitUntilGone(const std::vector<std::filesystem::path>& paths)
{
    const Descriptor events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK), "inotify_init1");
    for (const auto& path : paths) {
        if (::inotify_add_watch(events.get(), path.parent_path().c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + path.parent_path().string());
        }
    }
    const auto deadline = Clock::now() + eventTimeout;
    const auto anyLeft = [&] {
        return std::ranges::any_of(paths, [](const auto& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); });
    };
    while (anyLeft()) {
        pollfd fd{events.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, remaining(deadline));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (ready == 0) return !anyLeft();
        alignas(inotify_event) char buffer[4096];
        [[maybe_unused]] const auto drained = ::read(events.get(), buffer, sizeof buffer);
    }
    return true;
}

} // namespace CVTestProcess

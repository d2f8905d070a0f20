#include "Platform/FSKit/AppExtension.hpp"

#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/FSKit/Host/KernelMountHost.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace FSKit {

namespace {

constexpr int exitUsage = 64;

// Takes SIGINT and SIGTERM out of ordinary delivery: made before any other thread, it blocks them
// for every thread the process starts, and `wait` takes them from a descriptor instead. No thread
// is then interrupted by them, and none can hold one back (a handler must otherwise find a thread
// whose wait lets it run). They stay blocked for the rest of the process.
class StopSignals {
public:
    StopSignals()
    {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        signals_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
        if (signals_ < 0 || ::pipe2(wakes_, O_CLOEXEC) != 0) throw fs_errorForPOSIXError(errno);
    }
    ~StopSignals()
    {
        ::close(signals_);
        ::close(wakes_[0]);
        ::close(wakes_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Ends a `wait` without a signal.
    void wake() const
    {
        const unsigned char byte = 0;
        [[maybe_unused]] const auto written = ::write(wakes_[1], &byte, 1);
    }

    // Returns once SIGINT or SIGTERM came (or `wake` was called).
    void wait() const
    {
        pollfd ready[2]{{signals_, POLLIN, 0}, {wakes_[0], POLLIN, 0}};
        while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
        }
    }

private:
    int signals_ = -1;
    int wakes_[2]{-1, -1};
};

// The value of a reply, or the error it carries thrown with the step's name.
template <class T>
T replied(const char* step, HostReply<T> reply)
{
    auto result = Concurrency::blockOn(reply.value());
    if (!result) throw FSError(result.error().code(), std::string(step) + ": " + result.error().what());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Serves the activated volume on the mount point until the mount goes: unmounted from outside, or
// taken away here on a stop signal.
void serveUntilUnmounted(InProcessHost& host, std::shared_ptr<FSItem> root, const char* device,
                         const char* mountPoint, const StopSignals& stopSignals)
{
    KernelMountHost mount(host, std::move(root), mountPoint, {.source = device});
    std::printf("Serving %s on %s\n", device, mountPoint);
    std::fflush(stdout);
    std::atomic<bool> unmounted{false};
    std::thread stopper([&] {
        stopSignals.wait();
        if (!unmounted.load()) mount.unmount();
    });
    mount.serve();
    unmounted.store(true);
    stopSignals.wake();
    stopper.join();
}

} // namespace

int AppExtension::main(const UnaryFileSystemExtension& extension, int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICE MOUNTPOINT\n", argc > 0 ? argv[0] : "extension");
        return exitUsage;
    }
    try {
        // Before anything runs, so that a stop signal that comes early is not lost.
        const StopSignals stopSignals;
        auto device = std::make_shared<FSBlockDeviceResource>(argv[1]);
        InProcessHost host(extension.fileSystem());
        replied("probe", host.probe(device));
        replied("load", host.load(device));
        host.didFinishLoading();
        replied("mount", host.mount());
        auto root = replied("activate", host.activate());
        try {
            serveUntilUnmounted(host, std::move(root), argv[1], argv[2], stopSignals);
        } catch (...) {
            // A mount the kernel refused leaves the volume loaded: let it go before saying why.
            replied("deactivate", host.deactivate());
            replied("unload", host.unload(device));
            throw;
        }
        replied("deactivate", host.deactivate());
        replied("unload", host.unload(device));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.what());
        return 1;
    }
}

} // namespace FSKit

#include "Platform/FSKit/AppExtension.hpp"

#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/FSKit/Host/KernelMountHost.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

namespace FSKit {

namespace {

constexpr int exitUsage = 64;

// The write end of the pipe that turns a stop signal into something the main thread can wait for.
volatile sig_atomic_t stopSignalPipe = -1;

void onStopSignal(int signal)
{
    const auto saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(stopSignalPipe, &byte, 1);
    errno = saved;
}

// Installs the stop handlers for its lifetime; `wait` returns once SIGINT or SIGTERM came.
class StopSignals {
public:
    StopSignals()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw fs_errorForPOSIXError(errno);
        stopSignalPipe = fds_[1];
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previousInt_);
        ::sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~StopSignals()
    {
        ::sigaction(SIGINT, &previousInt_, nullptr);
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        stopSignalPipe = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Ends a `wait` without a signal.
    void wake() const { onStopSignal(0); }

    void wait() const
    {
        unsigned char byte;
        while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }

private:
    int fds_[2]{-1, -1};
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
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

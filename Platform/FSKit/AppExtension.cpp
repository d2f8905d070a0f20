#include "Platform/FSKit/AppExtension.hpp"

#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/FSKit/Host/KernelMountHost.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace FSKit {

namespace {

constexpr int exitUsage = 64;
constexpr int exitFailure = 1;

const char* signalName(int number)
{
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

// SIGINT and SIGTERM, taken from a descriptor by a thread of their own. Made before any other
// thread, it blocks them for every thread the process starts, so none is interrupted by them and
// none can hold one back; they stay blocked for the rest of the process.
//
// What a stop signal does depends on the stage the program is in, which sets it with `onStop`:
// the first signal runs the stage's action (end the wait for a load, take the mount away); a
// signal with no action set is kept for the next one. Once an action has run, or while the
// program is ending anyway (`ending`), a further signal ends the process at once: what it still
// waits for (typically a file-system process that does not answer) is then left undone.
class Stopper {
public:
    Stopper(const char* program, const char* device) : program_(program), device_(device)
    {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        signals_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
        if (signals_ < 0 || ::pipe2(wakes_, O_CLOEXEC) != 0) throw fs_errorForPOSIXError(errno);
        thread_ = std::thread([this] { run(); });
    }
    ~Stopper()
    {
        const unsigned char byte = 0;
        [[maybe_unused]] const auto written = ::write(wakes_[1], &byte, 1);
        thread_.join();
        ::close(signals_);
        ::close(wakes_[0]);
        ::close(wakes_[1]);
    }
    Stopper(const Stopper&) = delete;
    Stopper& operator=(const Stopper&) = delete;

    // Sets what the first stop signal does from now on, and what the program waits for once it
    // has done it; runs it at once when a signal came while none was set. Once this returns, the
    // previous action is neither running nor run.
    void onStop(std::function<void()> action, std::string afterwards = {})
    {
        std::lock_guard lock(mutex_);
        action_ = std::move(action);
        afterwards_ = std::move(afterwards);
        waitingFor_.clear();
        if (pending_ != 0) take(std::exchange(pending_, 0));
    }

    // The program is ending and waits for `step`: any stop signal ends the process at once.
    void ending(std::string step)
    {
        std::lock_guard lock(mutex_);
        action_ = nullptr;
        waitingFor_ = std::move(step);
        if (pending_ != 0) take(std::exchange(pending_, 0));
    }

    // The first stop signal that ran an action, 0 if none did.
    int stoppedBy() const
    {
        std::lock_guard lock(mutex_);
        return stoppedBy_;
    }

private:
    void run()
    {
        pollfd ready[2]{{signals_, POLLIN, 0}, {wakes_[0], POLLIN, 0}};
        while (true) {
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (ready[1].revents != 0) return;
            signalfd_siginfo received{};
            if (::read(signals_, &received, sizeof received) != static_cast<ssize_t>(sizeof received)) continue;
            std::lock_guard lock(mutex_);
            take(static_cast<int>(received.ssi_signo));
        }
    }

    // Under the lock: the actions are short (they only start what ends the stage), and running
    // them here lets `onStop` replace one without it running behind its back.
    void take(int number)
    {
        if (!waitingFor_.empty()) {
            std::fprintf(stderr, "%s: %s: %s while waiting for %s: exiting at once\n", program_, device_,
                         signalName(number), waitingFor_.c_str());
            std::fflush(stdout);
            // Tasks of the volume may still run: nothing may be torn down under them.
            std::_Exit(exitFailure);
        }
        if (!action_) {
            pending_ = number;
            return;
        }
        stoppedBy_ = number;
        waitingFor_ = afterwards_;
        std::exchange(action_, nullptr)();
    }

    const char* const program_;
    const char* const device_;
    int signals_ = -1;
    int wakes_[2]{-1, -1};
    mutable std::mutex mutex_;
    std::function<void()> action_; // guarded by mutex_, as the rest below
    std::string afterwards_;
    std::string waitingFor_;
    int pending_ = 0;
    int stoppedBy_ = 0;
    std::thread thread_;
};

// The value of a reply, or the error it carries thrown with the step's name.
template <class T>
T replied(const char* step, HostReply<T> reply)
{
    auto result = Concurrency::blockOn(reply.value());
    if (!result) throw std::runtime_error(std::string(step) + ": " + result.error().what());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The load's reply, or nothing when a stop signal came first. A load is not waited for after a
// stop: FSKit has no way to call it off, so its task goes on until the process ends.
std::optional<FSResult<std::shared_ptr<FSVolume>>> loadUnlessStopped(InProcessHost& host,
                                                                     std::shared_ptr<FSResource> device,
                                                                     Stopper& stopper)
{
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::expected<FSResult<std::shared_ptr<FSVolume>>, std::string>> reply;
        bool stopped = false;
    };
    // Shared with the reply, which may come after the program stopped waiting for it.
    auto meeting = std::make_shared<Meeting>();
    host.load(std::move(device)).onArrival([meeting](auto outcome) {
        std::lock_guard lock(meeting->mutex);
        meeting->reply.emplace(std::move(outcome));
        meeting->changed.notify_all();
    });
    stopper.onStop(
        [meeting] {
            std::lock_guard lock(meeting->mutex);
            meeting->stopped = true;
            meeting->changed.notify_all();
        },
        "the load to be given up");
    std::optional<std::expected<FSResult<std::shared_ptr<FSVolume>>, std::string>> reply;
    {
        std::unique_lock lock(meeting->mutex);
        meeting->changed.wait(lock, [&] { return meeting->reply || meeting->stopped; });
        reply = std::move(meeting->reply);
    }
    // From here a stop signal waits for the next stage (the action takes the meeting's lock).
    stopper.onStop(nullptr);
    if (!reply) return std::nullopt;
    // A reply that cannot come has been reported already.
    if (!*reply) throw std::runtime_error("load: " + reply->error());
    return std::move(**reply);
}

// Serves the activated volume on the mount point until the mount goes: unmounted from outside, or
// taken away here on a stop signal.
void serveUntilUnmounted(InProcessHost& host, std::shared_ptr<FSItem> root, const char* device,
                         const char* mountPoint, Stopper& stopper)
{
    KernelMountHost mount(host, std::move(root), mountPoint, {.source = device});
    std::printf("Serving %s on %s\n", device, mountPoint);
    std::fflush(stdout);
    stopper.onStop([&mount] { mount.unmount(); }, "the volume to answer the requests in flight");
    mount.serve();
    stopper.ending("the volume to deactivate");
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
        Stopper stopper(argv[0], argv[1]);
        auto device = std::make_shared<FSBlockDeviceResource>(argv[1]);
        InProcessHost host(extension.fileSystem());
        replied("probe", host.probe(device));
        const auto loaded = loadUnlessStopped(host, device, stopper);
        if (!loaded) {
            stopper.ending("the device to unload");
            replied("unload", host.unload(device));
            std::fprintf(stderr, "%s: %s: load: stopped by %s before the volume was loaded\n", argv[0], argv[1],
                         signalName(stopper.stoppedBy()));
            std::fflush(stdout);
            // The load goes on in its task, which nothing may be torn down under.
            std::_Exit(exitFailure);
        }
        if (!*loaded) throw std::runtime_error(std::string("load: ") + loaded->error().what());
        host.didFinishLoading();
        replied("mount", host.mount());
        auto root = replied("activate", host.activate());
        try {
            serveUntilUnmounted(host, std::move(root), argv[1], argv[2], stopper);
        } catch (...) {
            // A mount the kernel refused leaves the volume loaded: let it go before saying why.
            stopper.ending("the volume to deactivate");
            replied("deactivate", host.deactivate());
            replied("unload", host.unload(device));
            throw;
        }
        replied("deactivate", host.deactivate());
        stopper.ending("the device to unload");
        replied("unload", host.unload(device));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.what());
        return exitFailure;
    }
}

} // namespace FSKit

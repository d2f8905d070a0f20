#include "Foundation/Extensions/Process.hpp"

#include "Platform/Tasks/Continuation.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace CVFoundation {

// What the supervising thread leaves for the caller: written before the continuation is resumed,
// read only after the task has been resumed, so no lock is needed.
struct Process::Collected {
    std::string bytes;
    int readError = 0;
};

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

[[noreturn]] void throwLaunchError(int code, const std::filesystem::path& executable) {
    throw std::system_error(code, std::generic_category(), "cannot launch " + executable.string());
}

// Reads what is available; false once the pipe is closed or failed (then `output` is reset).
bool readChunk(FileDescriptor& output, Process::Collected& collected) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(output.get(), buffer, sizeof buffer);
        if (count > 0) {
            collected.bytes.append(buffer, static_cast<std::size_t>(count));
            return true;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return false;
        }
        if (count < 0) {
            collected.readError = errno;
        }
        // Closing the read side also keeps a child whose output we can no longer take from
        // blocking on a full pipe: its writes fail instead.
        output.reset();
        return false;
    }
}

// Runs on a thread of its own per child: drains the pipe while the child runs, then reaps it and
// resumes the caller. Nothing else in the process waits for children, and no SIGCHLD handler is
// needed: the pidfd says when this child has ended.
void superviseChild(pid_t pid, FileDescriptor pidfd, FileDescriptor output,
                    std::shared_ptr<Process::Collected> collected, Concurrency::Continuation<std::int32_t> continuation) {
    bool ended = false;
    while (!ended) {
        pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
        if (::poll(fds, output.get() >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Out of resources: give up the output (so the child cannot block on it) and wait.
            collected->readError = errno;
            output.reset();
            break;
        }
        if (output.get() >= 0 && fds[1].revents != 0) {
            readChunk(output, *collected);
        }
        ended = fds[0].revents != 0;
    }
    // The child has ended: take what it left in the pipe, without waiting for writers it may
    // have passed the pipe on to.
    if (output.get() >= 0 && ::fcntl(output.get(), F_SETFL, O_NONBLOCK) == 0) {
        while (output.get() >= 0 && readChunk(output, *collected)) {
        }
    }
    output.reset();

    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    pidfd.reset();
    // si_status is the exit status, or the signal's number when a signal ended the child.
    continuation.resume(static_cast<std::int32_t>(info.si_status));
}

struct Launched {
    pid_t pid;
    FileDescriptor outputRead;
};

Launched launch(const Process& process) {
    FileDescriptor outputRead;
    FileDescriptor outputWrite;
    if (process.standardOutput == Process::Output::pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throwLaunchError(errno, process.executableURL);
        }
        outputRead.reset(fds[0]);
        outputWrite.reset(fds[1]);
    } else if (process.standardOutput == Process::Output::nullDevice) {
        outputWrite.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (outputWrite.get() < 0) {
            throwLaunchError(errno, process.executableURL);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputWrite.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    }
    // The child gets only the three standard descriptors, whatever else this process has open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // A clean signal state: threads of this process may block signals or ignore SIGPIPE.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentStore;
    argumentStore.reserve(process.arguments.size() + 1);
    argumentStore.push_back(process.executableURL.string());
    argumentStore.insert(argumentStore.end(), process.arguments.begin(), process.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStore) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int result =
        ::posix_spawn(&pid, process.executableURL.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        throwLaunchError(result, process.executableURL);
    }
    return {pid, std::move(outputRead)};
}

} // namespace

// Launches the child once the calling task is suspended and hands the continuation to the child's
// supervising thread. Holds a plain pointer only: the process outlives the suspension, and a body
// that owns nothing is safe however often the awaiting machinery copies or destroys it.
struct Process::Launcher {
    Process* process;

    void operator()(Concurrency::Continuation<std::int32_t> continuation) const {
        Launched launched{-1, FileDescriptor()};
        try {
            launched = launch(*process);
        } catch (...) {
            continuation.resume(std::current_exception());
            return;
        }
        FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, launched.pid, 0)));
        try {
            if (pidfd.get() < 0) {
                throw std::system_error(errno, std::generic_category(), "pidfd_open");
            }
            std::thread(superviseChild, launched.pid, std::move(pidfd), std::move(launched.outputRead),
                        process->collected_, continuation)
                .detach();
        } catch (...) {
            // Without a supervisor nobody would reap the child: end it here and report why.
            ::kill(launched.pid, SIGKILL);
            ::waitpid(launched.pid, nullptr, 0);
            continuation.resume(std::current_exception());
        }
    }
};

Process::Process() : collected_(std::make_shared<Collected>()) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Concurrency::Task<std::int32_t> Process::run() {
    if (launched_) {
        throw std::logic_error("a process runs only once");
    }
    launched_ = true;
    // Built as a local and awaited as a named task: temporaries inside a co_await expression are
    // not safe with this compiler.
    auto waiting = Concurrency::withContinuation<std::int32_t>(Launcher{this});
    auto status = co_await waiting;
    co_return status;
}

std::string Process::readOutputToEnd() {
    if (collected_->readError != 0) {
        throw std::system_error(collected_->readError, std::generic_category(), "cannot read the output");
    }
    return std::exchange(collected_->bytes, {});
}

} // namespace CVFoundation

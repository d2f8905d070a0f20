#pragma once

// Runs programs as real child processes for the tests: no shell, chosen environment additions,
// standard output and error captured. Header-only so that each suite that starts programs can use it.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace CVTestProcess {

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string output;
    std::string errorOutput;
};

// A started child whose standard output and error go to pipes.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {}) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

        std::vector<std::string> argumentStore{program};
        argumentStore.insert(argumentStore.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : argumentStore) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> environmentStore;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (!environment.contains(text.substr(0, text.find('=')))) {
                environmentStore.push_back(text);
            }
        }
        for (const auto& [name, value] : environment) {
            environmentStore.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : environmentStore) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        output_ = out[0];
        errorOutput_ = err[0];
        if (result != 0) {
            closePipes();
            throw std::system_error(result, std::generic_category(), "posix_spawn " + program);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        closePipes();
    }

    pid_t pid() const {
        std::lock_guard lock(pidLock_);
        return pid_;
    }

    // The standard error pipe, for a test that follows a service's log while it runs.
    int errorOutputDescriptor() const { return errorOutput_; }

    // Safe while another thread waits for the child. Once it is reaped there is nothing left to
    // signal: its pid may be another process's by then, and -1 would signal every process we may.
    void signal(int number) const {
        std::lock_guard lock(pidLock_);
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    // Reads both pipes to their ends, then reaps the child.
    Outcome wait() {
        Outcome outcome;
        drain(outcome);
        outcome.status = reap();
        closePipes();
        return outcome;
    }

private:
    void drain(Outcome& outcome) {
        pollfd fds[2] = {{output_, POLLIN, 0}, {errorOutput_, POLLIN, 0}};
        std::string* sinks[2] = {&outcome.output, &outcome.errorOutput};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buffer[65536];
                const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
                if (count > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(count));
                } else if (count == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }

    int reap() {
        // Wait for the exit without reaping: until the reap below, the zombie keeps its pid from
        // being reused, and the reap and the reset happen under the lock that signal() takes.
        siginfo_t exited{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &exited, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "waitid");
            }
        }
        std::lock_guard lock(pidLock_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "waitpid");
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void closePipes() {
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
        if (errorOutput_ >= 0) {
            ::close(errorOutput_);
            errorOutput_ = -1;
        }
    }

    mutable std::mutex pidLock_; // pid_ changes on the thread that reaps, signal() may run on another
    pid_t pid_ = -1;
    int output_ = -1;
    int errorOutput_ = -1;
};

inline Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment = {}) {
    ChildProcess child(program, arguments, environment);
    return child.wait();
}

} // namespace CVTestProcess

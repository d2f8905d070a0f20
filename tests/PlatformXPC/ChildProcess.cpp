/*
 * Runs a program as a child process whose standard input and output are pipes held by the parent,
 * so a test can send it lines and read back lines with a time limit. The constructor spawns the
 * child. readLine keeps any bytes past the first newline in buffered_ for later calls. closeInput
 * gives the child end of input. wait reaps the child and sets reaped_, and the destructor kills
 * and reaps any child not yet waited for.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on its stdin
    // and stdout. A stray copy of the write end of its own stdin would stop the child from ever
    // seeing end of input after closeInput.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The child-side ends are closed in the parent first, so that end of file on either pipe
    // depends only on the child.
    input_ = toChild[1];
    output_ = fromChild[0];
    if (result != 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess() {
    // Killing and then waiting keeps a child that was never waited for from outliving the test or
    // staying a zombie.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) {
        ::close(input_);
    }
    ::close(output_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::seconds limit) {
    // One deadline covers the whole call, across every poll and partial read.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // A buffered line is returned before any new read is made. For example, with "a\nb"
        // buffered, the call returns "a" and leaves "b".
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd entry{output_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        ssize_t length = ::read(output_, buffer, sizeof buffer);
        // Zero bytes means the child closed its output. Any unterminated text left in buffered_ is
        // not returned.
        if (length <= 0) {
            return std::nullopt;
        }
        buffered_.append(buffer, static_cast<std::size_t>(length));
    }
}

void ChildProcess::writeLine(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(input_, text.data(), text.size());
}

void ChildProcess::closeInput() {
    ::close(input_);
    // Setting input_ to -1 keeps the destructor from closing it a second time.
    input_ = -1;
}

int ChildProcess::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
}

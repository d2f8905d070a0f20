#pragma once

// A program run as a separate process with its standard input and output on pipes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts program with arguments (argv[0] is program); inherits the environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    // Kills the process if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of its output, or nothing at end of output or when the limit passes first (a
    // failure guard: a child that hangs fails the test instead of hanging it).
    std::optional<std::string> readLine(std::chrono::seconds limit = std::chrono::seconds(20));
    void writeLine(const std::string& line);
    void closeInput();
    // Waits for the exit; the status as waitpid gives it.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool reaped_ = false;
};

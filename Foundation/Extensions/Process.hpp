#pragma once

#include "Platform/Tasks/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace CVFoundation {

// A child process configured first and then run to its end. No shell is involved: each argument
// reaches the program as it stands. Standard input and error are the caller's.
class Process {
public:
    enum class Output {
        inherit,    // the caller's standard output
        nullDevice, // /dev/null, opened for writing
        pipe,       // collected while the child runs; read with readOutputToEnd()
    };

    std::filesystem::path executableURL;
    std::vector<std::string> arguments;
    Output standardOutput = Output::inherit;

    Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    // Launches the child and suspends the calling task until the child has ended; returns its exit
    // status, or the number of the signal that ended it. A launch failure is thrown as
    // std::system_error and nothing runs. No time limit: cancelling the task neither ends the wait
    // nor the child. A process runs once; a second run throws std::logic_error.
    Concurrency::Task<std::int32_t> run();

    // After run(): all the child wrote to the pipe. The pipe is drained while the child runs, so
    // output larger than a pipe's buffer cannot keep it from ending. A read error is thrown here
    // as std::system_error.
    std::string readOutputToEnd();

    struct Collected;
    struct Launcher;

private:
    std::shared_ptr<Collected> collected_;
    bool launched_ = false;
};

} // namespace CVFoundation

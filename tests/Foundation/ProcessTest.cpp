// Process.run(): real children, their statuses, arguments, output and launch failures.

#include "Foundation/Extensions/Process.hpp"
#include "Platform/Tasks/TaskGroup.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using CVFoundation::Process;
using Concurrency::Task;

// Output defaults to a pipe so that run() can return what the child printed.
Process makeProcess(std::string executable, std::vector<std::string> arguments,
                    Process::Output output = Process::Output::pipe) {
    Process process;
    process.executableURL = std::move(executable);
    process.arguments = std::move(arguments);
    process.standardOutput = output;
    return process;
}

struct Ran {
    std::int32_t status;
    std::string output;
};

// The Process lives in the coroutine frame across the wait, and its output is read only after
// run() has finished.
Task<Ran> runToEnd(Process process) {
    const auto status = co_await process.run();
    co_return Ran{status, process.readOutputToEnd()};
}

Ran run(std::string executable, std::vector<std::string> arguments) {
    return Concurrency::blockOn(runToEnd(makeProcess(std::move(executable), std::move(arguments))));
}

// A child killed by a signal reports the signal number in the same field as an exit code, so exit
// 15 and SIGTERM cannot be told apart from the status.
TEST(ProcessTest, ReturnsTheExitStatusOrTheSignalNumber) {
    const struct {
        std::string script;
        std::int32_t status;
    } cases[] = {
        {"exit 0", 0}, {"exit 1", 1}, {"exit 42", 42}, {"exit 255", 255},
        {"kill -TERM $$", SIGTERM}, {"kill -KILL $$", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run("/bin/sh", {"-c", c.script}).status, c.status);
    }
}

// The first argument is printf's format, "%s" followed by an escaped NUL, which printf reuses for
// each remaining argument. Each argument therefore comes back NUL-terminated and can be compared
// byte for byte, including the empty one.
TEST(ProcessTest, PassesEachArgumentUnchangedWithoutAShell) {
    const std::vector<std::string> arguments = {
        "%s\\0", "two words", "$(touch /tmp/never)", "`id`", "*", "'quoted'", "\"double\"", "a;b|c&d",
        "line\nbreak", "", "-", "--", "%41",
    };
    const auto ran = run("/usr/bin/printf", arguments);
    ASSERT_EQ(ran.status, 0);
    std::vector<std::string> received;
    for (std::size_t start = 0; start < ran.output.size();) {
        const auto end = ran.output.find('\0', start);
        received.push_back(ran.output.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(received, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

// Twelve million bytes are many times what a pipe holds, so the output must be drained while the
// child runs.
TEST(ProcessTest, CollectsOutputFarLargerThanAPipeBuffer) {
    const auto ran = run("/usr/bin/head", {"-c", "12000000", "/dev/zero"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output.size(), 12000000u);
}

// This only passes if neither run() nor the output read waits for the background sleep, which
// still holds a copy of the pipe.
TEST(ProcessTest, EndsWhenTheChildEndsEvenIfSomethingElseHoldsItsOutput) {
    // The grandchild keeps the pipe open; the wait is for the child alone.
    const auto ran = run("/bin/sh", {"-c", "sleep 600 & echo $!"});
    EXPECT_EQ(ran.status, 0);
    // stoi stops at the trailing newline of echo's output.
    const pid_t grandchild = std::stoi(ran.output);
    // Kills the grandchild so that it does not outlive the test.
    EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

TEST(ProcessTest, StandardOutputGoesWhereItIsSent) {
    CVTestProcess::TemporaryDirectory directory;
    const struct {
        Process::Output output;
        std::string expected;
    } cases[] = {
        {Process::Output::nullDevice, "/dev/null"},
        {Process::Output::pipe, "pipe:"},
    };
    for (const auto& c : cases) {
        const auto record = (directory / "stdout").string();
        // In sh -c the argument after the script becomes $0, here the record path. The child
        // records where its descriptor 1 points, then prints a line that only a pipe collects.
        auto process = makeProcess("/bin/sh", {"-c", "target=$(readlink /proc/$$/fd/1); echo \"$target\" > \"$0\"; echo visible", record},
                                   c.output);
        auto ran = Concurrency::blockOn(runToEnd(std::move(process)));
        ASSERT_EQ(ran.status, 0);
        std::ifstream stream(record);
        std::string target;
        std::getline(stream, target);
        EXPECT_THAT(target, ::testing::StartsWith(c.expected));
        EXPECT_EQ(ran.output, c.output == Process::Output::pipe ? "visible\n" : "");
    }
}

TEST(ProcessTest, TheChildInheritsNoDescriptorBeyondTheStandardThree) {
    // Without close-on-exec, only Process itself can keep this descriptor out of the child.
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    const auto inherited = run("/usr/bin/readlink", {"/proc/self/fd/" + std::to_string(leaked)});
    const auto standard = run("/usr/bin/readlink", {"/proc/self/fd/1"});
    ::close(leaked);
    // readlink fails on the leaked number in the child, while fd 1 in the child is still the
    // output pipe.
    EXPECT_NE(inherited.status, 0);
    EXPECT_EQ(inherited.output, "");
    EXPECT_EQ(standard.status, 0);
    EXPECT_THAT(standard.output, ::testing::StartsWith("pipe:"));
}

// Each launch failure surfaces as a system_error with the exec errno: ENOENT for a missing file,
// and EACCES for a file without execute permission or for a directory. The script inside the file
// never matters, since it can never start.
TEST(ProcessTest, ALaunchFailureIsThrownAndNothingRuns) {
    CVTestProcess::TemporaryDirectory directory;
    const auto notExecutable = directory / "data";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    ::chmod(notExecutable.c_str(), 0644);
    const struct {
        std::string executable;
        int code;
    } cases[] = {
        {(directory / "missing").string(), ENOENT},
        {notExecutable.string(), EACCES},
        {directory.path().string(), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        try {
            run(c.executable, {});
            ADD_FAILURE() << "no launch error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.code);
        }
    }
}

// A Process that has already run throws logic_error on a second run().
TEST(ProcessTest, RunsOnlyOnce) {
    auto twice = [](Process process) -> Task<void> {
        co_await process.run();
        co_await process.run();
    };
    EXPECT_THROW(Concurrency::blockOn(twice(makeProcess("/bin/true", {}))), std::logic_error);
}

// The task is cancelled before the child can finish, yet run() still waits for the child and
// returns its exit status, 7, rather than a cancellation error.
TEST(ProcessTest, CancellingTheTaskDoesNotEndTheWait) {
    CVTestProcess::TemporaryDirectory directory;
    const auto gate = directory / "gate";
    // The child blocks reading this FIFO, so its exit status is decided only by what is written
    // later.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto runner = [](std::string fifo) -> Task<std::int32_t> {
        auto process = makeProcess("/bin/sh", {"-c", "read status < \"$0\"; exit $status", fifo});
        co_return co_await process.run();
    };
    auto handle = Concurrency::spawn([&] { return runner(gate.string()); });
    handle.cancel();
    // Opening the FIFO for writing blocks until the child has opened it for reading, so the child
    // is certainly waiting inside run() when this line goes through.
    std::ofstream writer(gate);
    writer << "7\n";
    writer.close();
    EXPECT_EQ(Concurrency::blockOn(handle.value()), 7);
}

// Child i prints 100000 * (i + 1) bytes.
Task<std::pair<int, Ran>> readZeros(int i) {
    auto process = makeProcess("/usr/bin/head", {"-c", std::to_string(100000 * (i + 1)), "/dev/zero"});
    auto ran = co_await runToEnd(std::move(process));
    // The index travels with the result because group results arrive in completion order.
    co_return std::pair<int, Ran>(i, std::move(ran));
}

constexpr int concurrentCount = 12;

// All twelve tasks are added first, then next() is drained until it yields nothing. Each result is
// placed at its child's index.
Task<std::vector<Ran>> runAllConcurrently(Concurrency::TaskGroup<std::pair<int, Ran>>& group) {
    for (int i = 0; i < concurrentCount; ++i) {
        group.addTask([i] { return readZeros(i); });
    }
    std::vector<Ran> results(concurrentCount);
    for (;;) {
        auto next = co_await group.next();
        if (!next) {
            break;
        }
        results[next->first] = std::move(next->second);
    }
    co_return results;
}

Task<std::vector<Ran>> runAll() {
    auto grouped = Concurrency::withThrowingTaskGroup<std::pair<int, Ran>>(
        [](auto& group) { return runAllConcurrently(group); });
    auto results = co_await grouped;
    co_return results;
}

// Child i must return exactly 100000 × (i + 1) bytes, so output from concurrent children must not
// mix.
TEST(ProcessTest, ManyProcessesRunConcurrently) {
    const auto results = Concurrency::blockOn(runAll());
    for (int i = 0; i < concurrentCount; ++i) {
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].output.size(), 100000u * (i + 1));
    }
}

} // namespace

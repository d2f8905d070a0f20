// cv-codesign, run as the build and the tests run it.

#include "Platform/CodeSigning/ExecutableHash.hpp"
#include "Platform/CodeSigning/TrustStore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

// posix_spawn below passes this process's environment through environ.
extern char** environ;

namespace {

using namespace CVPlatformCodeSigning;

// start returns as soon as the tool is launched, without waiting, so the concurrency test can run
// many signers at once.
pid_t start(const std::vector<std::string>& arguments) {
    // argv[0] is the tool's own path. The const_cast only meets posix_spawn's char* const[]
    // parameter type.
    std::vector<char*> argv{const_cast<char*>(CV_CODESIGN_PATH)};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool's stderr goes to /dev/null so its usage messages stay out of the test output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ::posix_spawn(&pid, CV_CODESIGN_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int exitCode(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This gives the tool's exit status, or -1 if it did not exit normally, for example when
    // killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& arguments) {
    return exitCode(start(arguments));
}

std::string hashOf(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string hash = executableHash(fd);
    ::close(fd);
    return hash;
}

class SignTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-sign-test.XXXXXX";
        directory = ::mkdtemp(pattern);
        // The store path is only named here, not created. This lets a test check that a failed run
        // never created it.
        store = directory / "code-identities";
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::filesystem::path program(const std::string& name) {
        auto path = directory / name;
        // Each program's contents include its name, so each program has its own hash.
        std::ofstream(path) << "program " << name;
        return path;
    }

    std::filesystem::path directory;
    std::filesystem::path store;
};

TEST_F(SignTool, RecordsTheExecutableUnderTheTeamAndIdentifier) {
    auto path = program("service");
    ASSERT_EQ(run({"--store", store.string(), "--team", "TEAM", "--identifier", "org.corvane.app", path.string()}), 0);
    EXPECT_EQ(TrustStore(store).lookup(hashOf(path)), (CodeIdentity{"TEAM", "org.corvane.app"}));
    // Signing again under a new identifier replaces the entry.
    ASSERT_EQ(run({"--identifier", "org.corvane.renamed", "--team", "TEAM", "--store", store.string(), path.string()}), 0);
    EXPECT_EQ(TrustStore(store).lookup(hashOf(path)), (CodeIdentity{"TEAM", "org.corvane.renamed"}));
}

TEST_F(SignTool, ConcurrentSignersLoseNoEntry) {
    constexpr int count = 12;
    std::vector<std::filesystem::path> programs;
    std::vector<pid_t> signers;
    for (int index = 0; index < count; ++index) {
        programs.push_back(program("program" + std::to_string(index)));
        // All twelve signers write to the same store file at the same time. Every entry must be
        // there once they have all exited.
        signers.push_back(start({"--store", store.string(), "--team", "TEAM", "--identifier",
                                 "id" + std::to_string(index), programs.back().string()}));
    }
    for (pid_t signer : signers) {
        EXPECT_EQ(exitCode(signer), 0);
    }
    TrustStore trustStore(store);
    for (int index = 0; index < count; ++index) {
        EXPECT_EQ(trustStore.lookup(hashOf(programs[index])), (CodeIdentity{"TEAM", "id" + std::to_string(index)}));
    }
}

TEST_F(SignTool, RefusesIncompleteOrWrongArguments) {
    auto path = program("service");
    // Usage errors exit with 2: no arguments, a missing --identifier, a missing path, an extra
    // path, an unknown option, and an option with no value.
    const std::vector<std::string> usages[] = {
        {},
        {"--store", store.string(), "--team", "TEAM", path.string()},
        {"--store", store.string(), "--team", "TEAM", "--identifier", "id"},
        {"--store", store.string(), "--team", "TEAM", "--identifier", "id", path.string(), "another"},
        {"--store", store.string(), "--team", "TEAM", "--identifier", "id", "--unknown", path.string()},
        {"--store", store.string(), "--team", "TEAM", "--identifier"},
    };
    for (const auto& arguments : usages) {
        EXPECT_EQ(run(arguments), 2);
    }
    // A file that does not exist and a team containing a space are errors of another kind and exit
    // with 1.
    EXPECT_EQ(run({"--store", store.string(), "--team", "TEAM", "--identifier", "id", (directory / "absent").string()}), 1);
    EXPECT_EQ(run({"--store", store.string(), "--team", "TE AM", "--identifier", "id", path.string()}), 1);
    // None of the refused runs may leave a store file behind.
    EXPECT_FALSE(std::filesystem::exists(store));
}

} // namespace

// SHA-256 of executables and its cache.

#include "Platform/CodeSigning/ExecutableHash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using CVPlatformCodeSigning::executableHash;

std::string hashOf(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string hash = executableHash(fd);
    ::close(fd);
    return hash;
}

TEST(ExecutableHash, IsTheSHA256OfTheContentsAndFollowsChanges) {
    char pattern[] = "/tmp/cv-hash-test.XXXXXX";
    std::filesystem::path directory = ::mkdtemp(pattern);
    auto path = directory / "program";
    std::ofstream(path) << "abc";
    EXPECT_EQ(hashOf(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Asked again, the same file gives the same answer.
    EXPECT_EQ(hashOf(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A changed file (other size and time) is hashed anew, not answered from the cache.
    std::ofstream(path) << "abcd";
    EXPECT_EQ(hashOf(path), "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
    // An empty file has a hash too.
    std::ofstream(directory / "empty");
    EXPECT_EQ(hashOf(directory / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::filesystem::remove_all(directory);
}

TEST(ExecutableHash, AnUnreadableDescriptorThrows) {
    EXPECT_THROW(executableHash(-1), std::system_error);
    int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_THROW(executableHash(fd), std::system_error);
    ::close(fd);
}

} // namespace

// The trust store file: lookups, damaged stores and adding entries.

#include "Platform/CodeSigning/TrustStore.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace {

using CVPlatformCodeSigning::CodeIdentity;
using CVPlatformCodeSigning::TrustStore;

// 64 characters matches the length of a hex-encoded SHA-256.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

class TrustStoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cv-store-test.XXXXXX";
        directory = ::mkdtemp(pattern);
        // The parent directory "nested" does not exist yet, so add has to create it.
        path = directory / "nested" / "code-identities";
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    void write(const std::string& contents) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << contents;
    }
    std::string contents() const {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::filesystem::path directory;
    std::filesystem::path path;
};

TEST_F(TrustStoreFile, LooksUpIdentitiesByHash) {
    // Comment lines and blank lines are skipped, and fields may be separated by spaces or tabs.
    write("# signed by the build\n\n" + hashA + " TEAM org.corvane.app\n" + hashB + "\tTEAM\torg.corvane.other\n");
    TrustStore store(path);
    EXPECT_EQ(store.lookup(hashA), (CodeIdentity{"TEAM", "org.corvane.app"}));
    EXPECT_EQ(store.lookup(hashB), (CodeIdentity{"TEAM", "org.corvane.other"}));
    EXPECT_EQ(store.lookup(std::string(64, 'c')), std::nullopt);
    // Lookup is case-sensitive: an upper-case 'A' at the start does not match hashA.
    EXPECT_EQ(store.lookup(std::string("A") + hashA.substr(1)), std::nullopt);
}

TEST_F(TrustStoreFile, AMissingOrDamagedStoreAdmitsNobody) {
    EXPECT_EQ(TrustStore(path).lookup(hashA), std::nullopt);
    const std::string damaged[] = {
        "not-a-hash TEAM org.corvane.app\n",
        hashA + " TEAM\n",
        hashA + " TEAM org.corvane.app extra\n",
        std::string(64, 'G') + " TEAM org.corvane.app\n",
        std::string(63, 'a') + " TEAM org.corvane.app\n",
    };
    for (const auto& line : damaged) {
        SCOPED_TRACE(line);
        // A valid entry for hashA comes first, yet the bad line that follows still makes the
        // lookup fail. One damaged line voids the whole store.
        write(hashA + " TEAM org.corvane.app\n" + line);
        EXPECT_EQ(TrustStore(path).lookup(hashA), std::nullopt);
    }
}

TEST_F(TrustStoreFile, AddingReplacesTheLineOfTheSameHashOnly) {
    TrustStore store(path);
    store.add(hashA, {"TEAM", "first"});
    store.add(hashB, {"TEAM", "second"});
    store.add(hashA, {"TEAM", "renamed"});
    EXPECT_EQ(store.lookup(hashA), (CodeIdentity{"TEAM", "renamed"}));
    EXPECT_EQ(store.lookup(hashB), (CodeIdentity{"TEAM", "second"}));
    // Re-adding hashA removes its old line and appends the new one at the end. Each line is
    // written with single spaces.
    EXPECT_EQ(contents(), hashB + " TEAM second\n" + hashA + " TEAM renamed\n");
}

TEST_F(TrustStoreFile, AddingRefusesEntriesThatWouldDamageTheStore) {
    TrustStore store(path);
    // A short hash, a team with a space, an empty identifier and an identifier containing a
    // newline are all refused before anything is written.
    EXPECT_THROW(store.add("abc", {"TEAM", "id"}), std::invalid_argument);
    EXPECT_THROW(store.add(hashA, {"TE AM", "id"}), std::invalid_argument);
    EXPECT_THROW(store.add(hashA, {"TEAM", ""}), std::invalid_argument);
    EXPECT_THROW(store.add(hashA, {"TEAM", "id\nsecond line"}), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TrustStore, TheDefaultPathComesFromTheEnvironment) {
    ::setenv("CV_TRUST_STORE", "/somewhere/store", 1);
    EXPECT_EQ(TrustStore::defaultPath(), "/somewhere/store");
    ::unsetenv("CV_TRUST_STORE");
    // With the variable unset, the default is a file named code-identities inside a directory
    // directly under /etc.
    EXPECT_EQ(TrustStore::defaultPath().filename(), "code-identities");
    EXPECT_EQ(TrustStore::defaultPath().parent_path().parent_path(), "/etc");
}

} // namespace

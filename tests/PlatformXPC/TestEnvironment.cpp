/*
 * Gives every XPC test process a scratch directory through a gtest global environment, points the
 * service directory and trust store variables into it, and on request signs the helper programs
 * into that store. SetUp either adopts a directory inherited through `CV_XPC_TEST_DIRECTORY` or
 * makes one with `mkdtemp` and exports it, so a re-started copy of this program shares it; only
 * the process that made it removes it in TearDown. `prepareTrustStore` and the path accessors
 * build on `root`, so they need SetUp to have run first.
 */
#include "TestEnvironment.hpp"

#include "ChildProcess.hpp"

#include "Common/BuildConfig.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

namespace XPCTestEnvironment {

namespace {

std::filesystem::path root;

void sign(const std::string& executable, const std::string& identifier) {
    // Signs into the store under `root`/code-identities with the build's team identifier; any exit
    // by signal or non-zero status throws.
    ChildProcess tool(CV_CODESIGN_PATH, {"--store", (root / "code-identities").string(), "--team",
                                         std::string(CVCommon::teamIdentifier), "--identifier", identifier, executable});
    int status = tool.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("cv-codesign failed for " + executable);
    }
}

// A copy of the helper with extra bytes at the end: it runs the same, but hashes differently.
std::string variantOfHelper(const std::string& name) {
    std::filesystem::path copy = root / name;
    std::filesystem::copy_file(CV_XPC_TEST_HELPER_PATH, copy);
    // The copy's own name is the appended bytes, so two variants with different names also hash
    // differently from each other.
    std::ofstream(copy, std::ios::app) << name;
    // Replaces the copied mode with read, write and execute for the owner only, so the copy can
    // still be started.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy.string();
}

// A copy of this program that it starts itself (the child of a death test, which may abort before
// any clean-up) finds the directory here and shares it: only the process that made it removes it.
constexpr const char* sharedDirectoryVariable = "CV_XPC_TEST_DIRECTORY";

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* shared = std::getenv(sharedDirectoryVariable)) {
            root = shared;
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "cv-xpc-test.XXXXXX").string();
            // `mkdtemp` rewrites the trailing XXXXXX in place, which is why the string's own
            // buffer is passed.
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::system_error(errno, std::generic_category(), "mkdtemp");
            }
            root = pattern;
            owner = true;
            ::setenv(sharedDirectoryVariable, root.c_str(), 1);
        }
        // `create_directories` does nothing if the directory exists, so a process sharing the
        // directory passes this step too.
        std::filesystem::create_directories(root / "services");
        ::setenv("CV_XPC_SERVICE_DIR", (root / "services").c_str(), 1);
        ::setenv("CV_TRUST_STORE", (root / "code-identities").c_str(), 1);
    }

    void TearDown() override {
        if (owner) {
            CVTestProcess::removeTree(root);
        }
    }

private:
    bool owner = false;
};

// Runs at static initialisation, before `main`; gtest takes ownership of the object.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

void prepareTrustStore() {
    static std::once_flag once;
    // `call_once` makes the signing and copying happen once per process, however many tests ask
    // for it.
    std::call_once(once, [] {
        sign(CV_XPC_TEST_HELPER_PATH, helperIdentifier);
        // On Linux `/proc/self/exe` links to the running test binary, which is signed under the
        // suite identifier.
        sign(std::filesystem::read_symlink("/proc/self/exe").string(), suiteIdentifier);
        sign(variantOfHelper("impostor-helper"), impostorIdentifier);
        variantOfHelper("unsigned-helper");
    });
}

const std::filesystem::path& directory() {
    return root;
}

std::string helperPath() {
    return CV_XPC_TEST_HELPER_PATH;
}

std::string impostorPath() {
    return (root / "impostor-helper").string();
}

std::string unsignedPath() {
    return (root / "unsigned-helper").string();
}

std::string uniqueServiceName(const std::string& purpose) {
    static std::atomic<int> counter{0};
    // Pre-increment makes the first number 1: the first call with "echo" ends in ".echo.1". The
    // atomic keeps names distinct across threads, but only within this process.
    return "org.corvane.test." + purpose + "." + std::to_string(++counter);
}

std::string requirementFor(const std::string& identifier) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(CVCommon::teamIdentifier) +
           "\" and identifier \"" + identifier + "\"";
}

} // namespace XPCTestEnvironment

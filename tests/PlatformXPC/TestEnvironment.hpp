#pragma once

// Every test process gets its own service directory and trust store (set in the environment before
// any XPC thread starts). Tests that check identities first prepare the store: the helper program
// signed under a test identifier, this test program under another, and two copies of the helper
// that differ in their bytes: one signed under a third identifier and one not signed at all.

#include <filesystem>
#include <string>

namespace XPCTestEnvironment {

inline constexpr const char* helperIdentifier = "org.corvane.test.helper";
inline constexpr const char* impostorIdentifier = "org.corvane.test.impostor";
inline constexpr const char* suiteIdentifier = "org.corvane.test.suite";

void prepareTrustStore();
const std::filesystem::path& directory();
std::string helperPath();
std::string impostorPath();
std::string unsignedPath();
// A service name no other test of this process uses.
std::string uniqueServiceName(const std::string& purpose);
// The requirement the system writes, admitting only `identifier` of the build's team.
std::string requirementFor(const std::string& identifier);

} // namespace XPCTestEnvironment

/*
 * Checks that each shared logger logs under the product identifier as its subsystem with its own
 * category. With CV_LOG_PRIVATE unset, a string argument in its messages shows as <private>.
 */
#include "Common/BuildConfig.hpp"
#include "Common/Logger.hpp"
#include "Platform/Log/LogCapture.hpp"

#include "tests/PlatformLog/LogTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommonLoggers, ProductSubsystemAndOneCategoryEach) {
  // Unsets CV_LOG_PRIVATE for this scope, so arguments are hidden.
  const logtest::ScopedEnvironment privacy("CV_LOG_PRIVATE", nullptr);
  // Keeps the records written here off the test's standard error.
  logtest::StandardErrorFile quiet;
  struct Case {
    const os::Logger& logger;
    const char* category;
  };
  const Case cases[] = {
      {CVCommon::Log::fsmodule, "fsmodule"}, {CVCommon::Log::channel, "channel"},
      {CVCommon::Log::xpc, "xpc"},           {CVCommon::Log::foundation, "foundation"},
      {CVCommon::Log::broker, "broker"},     {CVCommon::Log::daemon, "daemon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(c.logger.subsystem(), CVCommon::productIdentifier);
    EXPECT_EQ(c.logger.category(), c.category);
    // A fresh capture in each loop pass sees only this logger's one record.
    const os::LogCapture capture;
    c.logger.error("Operation '%s' unsupported", "Version");
    const std::vector<os::LogRecord> expected = {
        {os::LogLevel::error, std::string(CVCommon::productIdentifier), c.category, "Operation '<private>' unsupported"}};
    EXPECT_EQ(capture.records(), expected);
  }
}

} // namespace

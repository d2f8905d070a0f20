/*
 * Tests that a LogCapture collects the records logged during its lifetime from any thread. Its
 * queries are exact-match `contains`, `records`, `clear`, and `waitFor` with a timeout, either on
 * one record or on the whole list. The fixture sets CV_LOG_PRIVATE to 1, so formatted arguments
 * appear in the captured messages.
 */
#include "Platform/Log/LogCapture.hpp"
#include "Platform/Log/Logger.hpp"

#include "tests/PlatformLog/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using logtest::ScopedEnvironment;
using logtest::StandardErrorFile;

class LogCaptureTest : public ::testing::Test {
protected:
  ScopedEnvironment privacy_{"CV_LOG_PRIVATE", "1"};
  StandardErrorFile quiet_; // keeps these records off the test's output
  // Two loggers share a subsystem and differ only in category, so the category field can be told
  // apart.
  const os::Logger xpc_{"org.example", "xpc"};
  const os::Logger broker_{"org.example", "broker"};
};

TEST_F(LogCaptureTest, RecordsEveryFieldInOrder) {
  const os::LogCapture capture;
  xpc_.info("Received 'version' request");
  broker_.error("Failed to broker %s", "x");
  const std::vector<os::LogRecord> expected = {
      {os::LogLevel::info, "org.example", "xpc", "Received 'version' request"},
      {os::LogLevel::error, "org.example", "broker", "Failed to broker x"},
  };
  EXPECT_EQ(capture.records(), expected);
}

TEST_F(LogCaptureTest, ContainsMatchesLevelCategoryAndWholeMessage) {
  const os::LogCapture capture;
  xpc_.notice("Unknown XPC error condition");
  // `contains` needs the level, the category and the whole message to match, so a prefix of the
  // message does not count.
  EXPECT_TRUE(capture.contains(os::LogLevel::notice, "xpc", "Unknown XPC error condition"));
  EXPECT_FALSE(capture.contains(os::LogLevel::error, "xpc", "Unknown XPC error condition"));
  EXPECT_FALSE(capture.contains(os::LogLevel::notice, "broker", "Unknown XPC error condition"));
  EXPECT_FALSE(capture.contains(os::LogLevel::notice, "xpc", "Unknown XPC error"));
}

TEST_F(LogCaptureTest, SeesOnlyRecordsOfItsLifetime) {
  xpc_.info("before");
  std::optional<os::LogCapture> outer;
  // Created before `inner` and still alive after it goes, so it sees both "during" and "after
  // inner" but not "before".
  outer.emplace();
  {
    const os::LogCapture inner;
    xpc_.info("during");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  xpc_.info("after inner");
  EXPECT_FALSE(outer->contains(os::LogLevel::info, "xpc", "before"));
  EXPECT_TRUE(outer->contains(os::LogLevel::info, "xpc", "during"));
  EXPECT_TRUE(outer->contains(os::LogLevel::info, "xpc", "after inner"));
  // `clear` empties the list, yet the capture keeps collecting records logged after it.
  outer->clear();
  EXPECT_TRUE(outer->records().empty());
  xpc_.info("after clear");
  EXPECT_EQ(outer->records().size(), 1u);
}

TEST_F(LogCaptureTest, WaitForWakesOnRecordFromAnotherThread) {
  const os::LogCapture capture;
  std::mutex mutex;
  std::condition_variable go;
  bool waiting = false;
  // The logging thread blocks until `waiting` is set, so the `contains` check below runs before
  // any record exists.
  std::jthread logger([&] {
    std::unique_lock lock(mutex);
    go.wait(lock, [&] { return waiting; });
    lock.unlock();
    broker_.info("Sent 'volume-discover' reply for volume %s", "V");
  });
  // Nothing matches yet: the logging thread waits for the go below.
  EXPECT_FALSE(capture.contains(os::LogLevel::info, "broker", "Sent 'volume-discover' reply for volume V"));
  {
    const std::lock_guard lock(mutex);
    waiting = true;
  }
  go.notify_one();
  // `waitFor` blocks until a record matching the predicate arrives from the other thread.
  EXPECT_TRUE(capture.waitFor([](const os::LogRecord& record) {
    return record.category == "broker" && record.message == "Sent 'volume-discover' reply for volume V";
  }));
}

TEST_F(LogCaptureTest, WaitForWholeListCountsRecordsFromManyThreads) {
  const os::LogCapture capture;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        xpc_.info("t%d i%d", t, i);
      }
    });
  }
  // Four threads log 50 records each, and the list overload waits until all 200 have arrived.
  EXPECT_TRUE(capture.waitFor([](const std::vector<os::LogRecord>& records) { return records.size() == 200; }));
}

TEST_F(LogCaptureTest, WaitForGivesUpAfterTimeout) {
  const os::LogCapture capture;
  xpc_.info("something else");
  // A zero timeout with no match returns false at once.
  EXPECT_FALSE(capture.waitFor([](const os::LogRecord& record) { return record.message == "never"; },
                               std::chrono::milliseconds(0)));
}

} // namespace

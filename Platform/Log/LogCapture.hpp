#pragma once

#include "Platform/Log/Logger.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace os {

struct LogRecord {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;

  bool operator==(const LogRecord&) const = default;
};

// A test sink: while it is alive, every record of every logger in the process is also kept here
// (records still go to standard error). Several captures may be alive at once; each sees every record.
class LogCapture {
public:
  // How long `waitFor` waits before giving up; only reached when a test is failing.
  static constexpr std::chrono::seconds safetyTimeout{30};

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of everything recorded so far, in the order it was logged.
  std::vector<LogRecord> records() const;

  // Whether a record with exactly this level, category and message has been seen.
  bool contains(LogLevel level, std::string_view category, std::string_view message) const;

  // Blocks until a recorded record satisfies the predicate (true), or the timeout passes (false).
  // The predicate runs under the capture's lock: it must not call back into the capture.
  bool waitFor(const std::function<bool(const LogRecord&)>& predicate,
               std::chrono::milliseconds timeout = safetyTimeout) const;

  // Blocks until the whole list of records satisfies the predicate (true), or the timeout passes.
  bool waitFor(const std::function<bool(const std::vector<LogRecord>&)>& predicate,
               std::chrono::milliseconds timeout = safetyTimeout) const;

  // Forgets what has been recorded so far.
  void clear();

private:
  friend class Logger;
  // Hands a record to every live capture.
  static void deliver(const LogRecord& record);
  void record(const LogRecord& record);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

} // namespace os

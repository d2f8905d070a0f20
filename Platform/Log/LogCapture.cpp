/*
 * Gives tests a copy of everything logged in the process. Each capture enters a process-wide
 * registry when it is constructed and leaves it when destroyed. Delivery walks the registry under
 * its lock, appending the record to each capture and waking that capture's waiters. Reads,
 * searches and waits use only the capture's own mutex over its own list.
 */
#include "Platform/Log/LogCapture.hpp"

#include <algorithm>

namespace os {

namespace {

// The live captures. Never destroyed: a thread may still log while the process exits.
struct Registry {
  std::mutex mutex;
  std::vector<LogCapture*> captures;
};

Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

} // namespace

LogCapture::LogCapture() {
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  live.captures.push_back(this);
}

LogCapture::~LogCapture() {
  // After this no logger can reach the capture: delivery holds the same lock.
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  std::erase(live.captures, this);
}

void LogCapture::deliver(const LogRecord& record) {
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  // Each capture's lock is taken while the registry lock is held, so the order is always registry
  // first, then capture.
  for (LogCapture* capture : live.captures) {
    capture->record(record);
  }
}

void LogCapture::record(const LogRecord& record) {
  {
    const std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Notified after the lock is released, so a woken waiter can take the lock straight away.
  changed_.notify_all();
}

std::vector<LogRecord> LogCapture::records() const {
  const std::lock_guard lock(mutex_);
  return records_;
}

bool LogCapture::contains(LogLevel level, std::string_view category, std::string_view message) const {
  const std::lock_guard lock(mutex_);
  return std::ranges::any_of(records_, [&](const LogRecord& record) {
    return record.level == level && record.category == category && record.message == message;
  });
}

bool LogCapture::waitFor(const std::function<bool(const LogRecord&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  return waitFor([&](const std::vector<LogRecord>& records) { return std::ranges::any_of(records, predicate); },
                 timeout);
}

bool LogCapture::waitFor(const std::function<bool(const std::vector<LogRecord>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting, so records already present satisfy it at once; on
  // timeout the call returns the predicate's last result.
  return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
}

void LogCapture::clear() {
  const std::lock_guard lock(mutex_);
  records_.clear();
}

} // namespace os

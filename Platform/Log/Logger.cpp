#include "Platform/Log/Logger.hpp"

#include "Platform/Log/LogCapture.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace os {

namespace {

// Read per record so that a test or demo that sets it after start still sees the values.
bool privateDataShown() {
  const char* value = std::getenv("CV_LOG_PRIVATE");
  return value && std::strcmp(value, "1") == 0;
}

std::string timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06ld%s", date, now.tv_nsec / 1000, zone);
  return text;
}

// Arguments may hold text from peers; escaping control characters keeps one record on one line.
void appendEscaped(std::string& line, std::string_view message) {
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
}

// The process id, asked of the kernel once (and again in a forked child): a system call per
// record shows on busy paths that log.
std::atomic<pid_t> knownProcessID{0};

pid_t processID() {
  static std::once_flag forkWatched;
  std::call_once(forkWatched, [] { ::pthread_atfork(nullptr, nullptr, [] { knownProcessID.store(0); }); });
  pid_t id = knownProcessID.load(std::memory_order_relaxed);
  if (id == 0) {
    id = ::getpid();
    knownProcessID.store(id, std::memory_order_relaxed);
  }
  return id;
}

// One write per line under one lock, so records of different threads never interleave.
void writeLine(std::string_view line) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // Nowhere left to report a failing standard error; the record is dropped.
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
  case LogLevel::info:
    return "Info";
  case LogLevel::notice:
    return "Default";
  case LogLevel::error:
    return "Error";
  }
  return "Default";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::emit(LogLevel level, std::string_view format, std::span<const detail::LogArgument> arguments) const {
  const std::string message = formatLogMessage(format, arguments, privateDataShown());

  std::string line = timestamp();
  line += ' ';
  line += program_invocation_short_name;
  line += '[' + std::to_string(processID()) + "] ";
  line += logLevelName(level);
  line += " [" + subsystem_ + ':' + category_ + "] ";
  appendEscaped(line, message);
  line += '\n';
  writeLine(line);

  LogCapture::deliver(LogRecord{level, subsystem_, category_, message});
}

} // namespace os

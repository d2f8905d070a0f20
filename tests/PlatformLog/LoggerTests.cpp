/*
 * Tests for os::Logger's standard-error lines and the records an os::LogCapture sees. Each test
 * sends standard error into a temporary file with StandardErrorFile, logs, and then reads the text
 * back. linesOf splits that text, and parseLine checks each line's timestamp shape and that its
 * bracketed pid is this process's, then splits out level, tag and message. CV_LOG_PRIVATE is set
 * per test through ScopedEnvironment, because it decides whether %s arguments are shown. text()
 * puts standard error back before reading, so every record must be logged before it is called.
 */
#include "Platform/Log/LogCapture.hpp"
#include "Platform/Log/Logger.hpp"

#include "tests/PlatformLog/LogTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using logtest::ScopedEnvironment;
using logtest::StandardErrorFile;

// getline drops each '\n' and yields no empty last element, so "a\nb\n" gives two lines; a '\r'
// inside a line stays in it.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The fields of one standard-error line: "<time> <process>[<pid>] <level> [<subsystem>:<category>] <message>".
struct LogLine {
  // Word between the pid bracket and the tag, e.g. "Info", "Default" or "Error".
  std::string level;
  // Text between '[' and ']', e.g. "org.example:fsmodule".
  std::string tag;
  std::string message;
};

// Rejects on a length mismatch first, so shape and text are compared position by position; e.g.
// "+0100" matches "+dddd" and "-0530" does too.
bool matchesShape(std::string_view text, std::string_view shape) {
  // In the shape, 'd' stands for a digit and '+' for a sign; everything else stands for itself.
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd'   ? (text[i] >= '0' && text[i] <= '9')
                    : shape[i] == '+' ? (text[i] == '+' || text[i] == '-')
                                      : text[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<LogLine> parseLine(std::string_view line) {
  // The trailing space is part of the shape, so the separator before the process name is checked
  // too; a time without a "+hhmm" offset fails here.
  constexpr std::string_view timeShape = "dddd-dd-dd dd:dd:dd.dddddd+dddd ";
  if (line.size() < timeShape.size() || !matchesShape(line.substr(0, timeShape.size()), timeShape)) {
    return std::nullopt;
  }
  line.remove_prefix(timeShape.size());
  // processEnd is the first "] " after the time; rfind looks back from it for the '[' that opens
  // the pid, so only the last bracket before "] " counts as the pid.
  const std::size_t processEnd = line.find("] ");
  const std::size_t pidStart = line.rfind('[', processEnd);
  // pidStart == 0 means an empty process name; if processEnd is npos the rfind result cannot be
  // used, hence both npos checks.
  if (processEnd == std::string_view::npos || pidStart == std::string_view::npos || pidStart == 0 ||
      line.substr(pidStart + 1, processEnd - pidStart - 1) != std::to_string(::getpid())) {
    return std::nullopt;
  }
  line.remove_prefix(processEnd + 2);
  const std::size_t levelEnd = line.find(' ');
  // tagEnd is the first "] " after the level, so a message may itself contain "] ".
  const std::size_t tagEnd = line.find("] ");
  if (levelEnd == std::string_view::npos || tagEnd == std::string_view::npos || line.substr(levelEnd + 1, 1) != "[") {
    return std::nullopt;
  }
  // For "Info [s:c] m": levelEnd is 4 and tagEnd is 9, so the tag is substr(6, 3) = "s:c" and the
  // message is substr(11) = "m".
  return LogLine{std::string(line.substr(0, levelEnd)), std::string(line.substr(levelEnd + 2, tagEnd - levelEnd - 2)),
                 std::string(line.substr(tagEnd + 2))};
}

// One well-formed line, then three lines that each break one rule: no zone offset, a non-numeric
// pid, and a tag without brackets.
TEST(Logger, LineParserRejectsOtherShapes) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(parseLine("2025-01-02 03:04:05.678901+0100 p[" + pid + "] Info [s:c] m"));
  for (const std::string& line : {std::string("2025-01-02 03:04:05.678901 p[" + pid + "] Info [s:c] m"),
                                  std::string("2025-01-02 03:04:05.678901+0100 p[1x] Info [s:c] m"),
                                  std::string("2025-01-02 03:04:05.678901+0100 p[" + pid + "] Info s:c m")}) {
    EXPECT_FALSE(parseLine(line)) << line;
  }
}

TEST(Logger, WritesOneLineWithTimeLevelSubsystemAndCategory) {
  // Unset, so %s arguments print as <private>; %d and %{public}s stay visible.
  const ScopedEnvironment privacy("CV_LOG_PRIVATE", nullptr);
  const os::Logger logger("org.example", "fsmodule");
  StandardErrorFile standardError;
  logger.info("Advertising volume %s", "1234");
  logger.notice("count %d", 3);
  logger.error("Failed: %{public}s", "visible");
  const std::string text = standardError.text();

  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  // notice records show the level "Default", and info and error show "Info" and "Error".
  const std::vector<std::array<std::string, 3>> expected = {
      {"Info", "org.example:fsmodule", "Advertising volume <private>"},
      {"Default", "org.example:fsmodule", "count 3"},
      {"Error", "org.example:fsmodule", "Failed: visible"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = parseLine(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    EXPECT_EQ((std::array<std::string, 3>{line->level, line->tag, line->message}), expected[i]);
  }
  // The last record ends in a newline, which linesOf alone would not reveal.
  EXPECT_EQ(text.back(), '\n');
}

TEST(Logger, PrivacyFollowsEnvironment) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // Only the exact value "1" reveals %s arguments; unset, "0" and "yes" all redact. The %d
  // argument shows in every case.
  const Case cases[] = {
      {nullptr, "volume <private> size 7"},
      {"0", "volume <private> size 7"},
      {"yes", "volume <private> size 7"},
      {"1", "volume disk4 size 7"},
  };
  const os::Logger logger("org.example", "daemon");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const ScopedEnvironment privacy("CV_LOG_PRIVATE", c.value);
    // A fresh capture and file for each case, so each check sees only its own record.
    const os::LogCapture capture;
    StandardErrorFile standardError;
    logger.notice("volume %s size %d", std::string("disk4"), 7);
    EXPECT_NE(standardError.text().find(c.expected), std::string::npos);
    // The capture holds the same redacted message as standard error.
    EXPECT_TRUE(capture.contains(os::LogLevel::notice, "daemon", c.expected));
  }
}

TEST(Logger, ControlCharactersInArgumentsStayOnOneLine) {
  const ScopedEnvironment privacy("CV_LOG_PRIVATE", "1");
  const os::Logger logger("org.example", "broker");
  const os::LogCapture capture;
  StandardErrorFile standardError;
  // The argument tries to start a second line that looks like an Error record.
  logger.error("name %s", "a\nError forged\r\x01\tb");
  const std::vector<std::string> lines = linesOf(standardError.text());
  ASSERT_EQ(lines.size(), 1u);
  // '\n', '\r' and \x01 are written as the escapes \n, \r and \x01, while the tab is left as it
  // is, so the whole record stays on one line.
  EXPECT_NE(lines[0].find("name a\\nError forged\\r\\x01\tb"), std::string::npos) << lines[0];
  // The capture keeps the message as formatted.
  EXPECT_TRUE(capture.contains(os::LogLevel::error, "broker", "name a\nError forged\r\x01\tb"));
}

TEST(Logger, ConcurrentRecordsAreWholeLines) {
  const ScopedEnvironment privacy("CV_LOG_PRIVATE", "1");
  // 8 threads by 400 records give 3200 lines, long enough that interleaved writes would split or
  // merge lines.
  constexpr int threads = 8;
  constexpr int perThread = 400;
  const os::Logger logger("org.example", "channel");
  const os::LogCapture capture;
  StandardErrorFile standardError;
  {
    // jthreads join when this block ends, so every write is done before text() is read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&logger, t] {
        // Thread t repeats the letter 'a'+t 100+37t times, e.g. thread 2 uses 174 'c's; the
        // longest, 359, fits the 511-character scanf field.
        const std::string padding(100 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < perThread; ++i) {
          logger.info("thread %d record %d %s end", t, i, padding);
        }
      });
    }
  }
  std::map<int, int> nextRecord; // per thread: records arrive in the order each thread logged them
  const std::vector<std::string> lines = linesOf(standardError.text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  for (const std::string& text : lines) {
    const auto line = parseLine(text);
    ASSERT_TRUE(line) << text;
    ASSERT_EQ(line->level, "Info");
    ASSERT_EQ(line->tag, "org.example:channel");
    int t = -1;
    int i = -1;
    char padding[512] = {};
    ASSERT_EQ(std::sscanf(line->message.c_str(), "thread %d record %d %511s end", &t, &i, padding), 3) << text;
    ASSERT_TRUE(t >= 0 && t < threads) << text;
    // A missing key starts at 0, so each thread's records must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(i, nextRecord[t]++);
    EXPECT_EQ(padding, std::string(100 + t * 37, static_cast<char>('a' + t)));
    EXPECT_TRUE(line->message.ends_with(" end")) << text;
  }
  EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(threads * perThread));
}

// The process id is asked once, so a forked child must not go on showing its parent's.
TEST(Logger, AForkedChildShowsItsOwnProcessID) {
  const os::Logger logger("org.example", "fsmodule");
  StandardErrorFile standardError;
  // Logging in the parent first means the logger has already used the pid before fork.
  logger.notice("from the parent");
  // The child inherits the redirected standard error, so its line goes into the same file; _exit
  // skips the test's teardown and exit handlers in the child.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    logger.notice("from the child");
    ::_exit(0);
  }
  int status = 0;
  // Waiting for the child ensures its line is written before the file is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string text = standardError.text();
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  // A plain find is used here because parseLine accepts only this process's pid, and the child's
  // line carries another.
  EXPECT_NE(lines[0].find("[" + std::to_string(::getpid()) + "] Default"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[" + std::to_string(child) + "] Default"), std::string::npos) << lines[1];
}

} // namespace

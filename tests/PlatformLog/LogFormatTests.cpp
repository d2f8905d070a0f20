/*
 * Tests `formatLogMessage`, the printf-like formatter behind the loggers, with privacy off and on.
 * Text, objects and error values become <private> unless shown, while numbers stay visible.
 * `%{public}` and `%{private}` override that per argument. Width, precision and flags follow
 * printf. An argument that runs out prints <missing>, and text that is no complete conversion is
 * kept literally.
 */
#include "Platform/Log/Logger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace sample {
// A plain type with a `description` function in its namespace, which the `%@` cases print as
// "Volume(v1)".
struct Volume {
  std::string name;
};
std::string description(const Volume& volume) {
  return "Volume(" + volume.name + ")";
}
} // namespace sample

namespace {

using os::detail::LogArgument;
using os::detail::makeLogArgument;

// Enums are included to check that they format as their underlying integer values.
enum class Small : std::uint8_t { seven = 7 };
enum Plain : int { minusTwo = -2 };

struct FormatCase {
  const char* format;
  std::vector<LogArgument> arguments;
  // The message expected when arguments are hidden and when they are shown.
  std::string hidden; // CV_LOG_PRIVATE unset
  std::string shown;  // CV_LOG_PRIVATE=1
};

const std::string text = "secret";
const std::filesystem::path path = "/tmp/x.dmg";

std::vector<FormatCase> formatCases() {
  return {
      {"Advertising volume %s", {makeLogArgument("ABC")}, "Advertising volume <private>", "Advertising volume ABC"},
      {"%s|%s|%s", {makeLogArgument(text), makeLogArgument(std::string_view("v")), makeLogArgument(path)},
       "<private>|<private>|<private>", "secret|v|/tmp/x.dmg"},
      {"null %s", {makeLogArgument(static_cast<const char*>(nullptr))}, "null <private>", "null (null)"},
      {"Failed: %@", {makeLogArgument(std::runtime_error("boom"))}, "Failed: <private>", "Failed: boom"},
      {"%@", {makeLogArgument(sample::Volume{"v1"})}, "<private>", "Volume(v1)"},
      {"%@", {makeLogArgument(std::make_error_code(std::errc::no_such_file_or_directory))}, "<private>",
       "No such file or directory (generic 2)"},
      {"%{public}s and %{ public , bool }@", {makeLogArgument("a"), makeLogArgument(sample::Volume{"b"})},
       "a and Volume(b)", "a and Volume(b)"},
      {"%{private}d of %u", {makeLogArgument(5), makeLogArgument(6u)}, "<private> of 6", "5 of 6"},
      {"%d %i %ld %lld", {makeLogArgument(-5), makeLogArgument(3L), makeLogArgument(std::numeric_limits<long>::min()),
                          makeLogArgument(std::numeric_limits<long long>::max())},
       "-5 3 -9223372036854775808 9223372036854775807", "-5 3 -9223372036854775808 9223372036854775807"},
      {"%u %llu", {makeLogArgument(4000000000u), makeLogArgument(std::numeric_limits<std::uint64_t>::max())},
       "4000000000 18446744073709551615", "4000000000 18446744073709551615"},
      // Negative values under unsigned conversions keep the argument's own width, as printf does.
      {"%x %X %#x %08x %llx", {makeLogArgument(255), makeLogArgument(0xabcu), makeLogArgument(16), makeLogArgument(-1),
                               makeLogArgument(std::int64_t{-1})},
       "ff ABC 0x10 ffffffff ffffffffffffffff", "ff ABC 0x10 ffffffff ffffffffffffffff"},
      {"%d %u", {makeLogArgument(0xffffffffu), makeLogArgument(-1)}, "-1 4294967295", "-1 4294967295"},
      // Types narrower than int are promoted first.
      {"%d %x %d %d", {makeLogArgument(std::uint8_t{200}), makeLogArgument(std::int8_t{-1}), makeLogArgument(true),
                       makeLogArgument(Small::seven)},
       "200 ffffffff 1 7", "200 ffffffff 1 7"},
      {"%d", {makeLogArgument(minusTwo)}, "-2", "-2"},
      {"[%5d][%-5d][%c]", {makeLogArgument(42), makeLogArgument(42), makeLogArgument('A')}, "[   42][42   ][A]",
       "[   42][42   ][A]"},
      {"[%*d][%.*s][%6.2s][%-4s]", {makeLogArgument(4), makeLogArgument(7), makeLogArgument(2), makeLogArgument("abcdef"),
                                    makeLogArgument("xyz"), makeLogArgument("q")},
       "[   7][<private>][<private>][<private>]", "[   7][ab][    xy][q   ]"},
      {"%.2f %g", {makeLogArgument(3.14159), makeLogArgument(0.5f)}, "3.14 0.5", "3.14 0.5"},
      {"%p", {makeLogArgument(reinterpret_cast<const void*>(std::uintptr_t{0x1234}))}, "0x1234", "0x1234"},
      // Mismatched arguments: numbers stay visible, text stays private.
      {"%s %d", {makeLogArgument(7), makeLogArgument("word")}, "7 <private>", "7 word"},
      {"100%% done, %d%%", {makeLogArgument(3)}, "100% done, 3%", "100% done, 3%"},
      {"%d and %d", {makeLogArgument(1)}, "1 and <missing>", "1 and <missing>"},
      {"only %d", {makeLogArgument(1), makeLogArgument(2)}, "only 1", "only 1"},
      // Text that is no complete conversion is kept and takes no argument.
      {"%k %d", {makeLogArgument(3)}, "%k 3", "%k 3"},
      {"end %", {}, "end %", "end %"},
      {"open %{public", {makeLogArgument("a")}, "open %{public", "open %{public"},
      {"no arguments", {}, "no arguments", "no arguments"},
      {"", {}, "", ""},
  };
}

// Each case is formatted twice, once with the privacy flag false and once with it true.
TEST(LogFormat, FormatsArgumentsWithPrivacy) {
  for (const FormatCase& c : formatCases()) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(os::formatLogMessage(c.format, c.arguments, false), c.hidden);
    EXPECT_EQ(os::formatLogMessage(c.format, c.arguments, true), c.shown);
  }
}

TEST(LogFormat, BoundsWidthsFromArguments) {
  // A width of 1 << 30 taken from the arguments is bounded, so the message is 1024 characters
  // ending in the 9.
  const std::vector<LogArgument> arguments = {makeLogArgument(1 << 30), makeLogArgument(9)};
  const std::string message = os::formatLogMessage("%*d", arguments, false);
  EXPECT_EQ(message.size(), 1024u);
  EXPECT_EQ(message.back(), '9');
  const std::vector<LogArgument> negative = {makeLogArgument(-8), makeLogArgument(9)};
  // A negative width from an argument gives no padding at all, only "9".
  EXPECT_EQ(os::formatLogMessage("%*d", negative, false), "9");
}

TEST(LogFormat, LongTextIsNotCut) {
  const std::string longText(5000, 'z');
  const std::vector<LogArgument> arguments = {makeLogArgument(longText), makeLogArgument(std::uint64_t{12})};
  // A 5000-character public argument is kept whole, with no cut.
  EXPECT_EQ(os::formatLogMessage("%{public}s %llu", arguments, false), longText + " 12");
}

TEST(LogFormat, LevelNames) {
  EXPECT_EQ(os::logLevelName(os::LogLevel::info), "Info");
  // The notice level is named "Default".
  EXPECT_EQ(os::logLevelName(os::LogLevel::notice), "Default");
  EXPECT_EQ(os::logLevelName(os::LogLevel::error), "Error");
}

} // namespace

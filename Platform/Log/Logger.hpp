#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace os {

// The three levels the code base logs at; `notice` is what the platform calls "default".
enum class LogLevel { info, notice, error };

// What `%@` prints for the standard error types; other types supply their own `description`
// (found by argument-dependent lookup).
std::string description(const std::exception& error);
std::string description(const std::error_code& error);

namespace detail {

template <class T>
concept Describable = requires(const T& value) {
  { description(value) } -> std::convertible_to<std::string>;
};

// One argument of a record, captured before formatting so that the formatter is not a template.
struct LogArgument {
  struct Text {
    std::string_view text;
  };
  struct Object {
    std::string text;
  };
  struct Signed {
    std::int64_t value;
    std::size_t size;
  };
  struct Unsigned {
    std::uint64_t value;
    std::size_t size;
  };
  struct Pointer {
    const void* value;
  };
  std::variant<Text, Object, Signed, Unsigned, double, Pointer> value;
};

template <class T>
LogArgument makeLogArgument(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_integral_v<V> && sizeof(V) < sizeof(int)) {
    // Promoted to int, as a variadic argument would be.
    return {LogArgument::Signed{static_cast<int>(value), sizeof(int)}};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return {LogArgument::Signed{static_cast<std::int64_t>(value), sizeof(V)}};
  } else if constexpr (std::is_integral_v<V>) {
    return {LogArgument::Unsigned{static_cast<std::uint64_t>(value), sizeof(V)}};
  } else if constexpr (std::is_enum_v<V>) {
    return makeLogArgument(std::to_underlying(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return {static_cast<double>(value)};
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* text = value;
    return {LogArgument::Text{text ? std::string_view(text) : std::string_view("(null)")}};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {LogArgument::Text{std::string_view(value)}};
  } else if constexpr (Describable<V>) {
    return {LogArgument::Object{std::string(description(value))}};
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    return {LogArgument::Object{std::string(value)}};
  } else if constexpr (std::is_pointer_v<V>) {
    return {LogArgument::Pointer{static_cast<const void*>(value)}};
  } else {
    static_assert(sizeof(V) == 0, "os::Logger: no way to print this argument; give it a description()");
  }
}

} // namespace detail

// A log handle for one subsystem and category. Formats are printf-style as the callers write them
// ("%s", "%@", "%d", "%llu", "%{public}s" ...); string and object arguments are shown as "<private>"
// unless the environment sets CV_LOG_PRIVATE=1 or the specifier says {public}. Each record is written
// to standard error as one whole line: time, level, subsystem, category, message.
class Logger {
public:
  Logger(std::string subsystem, std::string category);

  template <class... A>
  void info(const char* format, const A&... args) const {
    log(LogLevel::info, format, args...);
  }

  // The platform's "default" level.
  template <class... A>
  void notice(const char* format, const A&... args) const {
    log(LogLevel::notice, format, args...);
  }

  template <class... A>
  void error(const char* format, const A&... args) const {
    log(LogLevel::error, format, args...);
  }

  template <class... A>
  void log(LogLevel level, const char* format, const A&... args) const {
    const detail::LogArgument arguments[] = {detail::makeLogArgument(args)..., detail::LogArgument{}};
    emit(level, format, std::span(arguments, sizeof...(A)));
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

private:
  void emit(LogLevel level, std::string_view format, std::span<const detail::LogArgument> arguments) const;

  std::string subsystem_;
  std::string category_;
};

// The message a format and its arguments make, with the privacy in force (for the formatter's tests).
std::string formatLogMessage(std::string_view format, std::span<const detail::LogArgument> arguments,
                             bool showPrivate);

// The level's name in a log line: "Info", "Default", "Error".
std::string_view logLevelName(LogLevel level);

} // namespace os

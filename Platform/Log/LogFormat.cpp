/*
 * Expands printf-style log formats against typed arguments, with {public} and {private} attributes
 * that turn an argument into "<private>" unless private values are shown. Formatter walks the
 * format once and parses each specifier into a Specifier. It takes arguments strictly in order,
 * including any taken by `*` widths and precisions. It renders each by its stored kind: numbers
 * through snprintf with a rebuilt format string, text and objects through padding done here.
 * Integers are reread at their recorded byte width when the conversion asks for the other
 * signedness.
 */
#include "Platform/Log/Logger.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace os {

std::string description(const std::exception& error) {
  return error.what();
}

std::string description(const std::error_code& error) {
  // The message, then the category name and the raw value in parentheses, e.g. "... (generic 2)".
  return error.message() + " (" + error.category().name() + " " + std::to_string(error.value()) + ")";
}

namespace {

using detail::LogArgument;

// Widths and precisions come from format strings and `*` arguments; a bound keeps a bad one from
// allocating without limit.
constexpr int maximumFieldWidth = 1024;

struct Specifier {
  // Unset without an attribute; render then treats text and objects as private and every other
  // kind as public.
  std::optional<bool> isPublic; // from {public} / {private}
  std::string flags;
  std::optional<int> width;
  std::optional<int> precision;
  char conversion = 0;
};

constexpr std::string_view integerConversions = "diouxXc";
constexpr std::string_view floatingConversions = "fFeEgGaA";
constexpr std::string_view textConversions = "s@S";

bool contains(std::string_view set, char c) {
  return c != 0 && set.find(c) != std::string_view::npos;
}

std::uint64_t truncated(std::uint64_t value, std::size_t size) {
  // Keeps the low `size` bytes; a size of 8 or more keeps everything and avoids a 64-bit shift.
  // E.g. size 1, 0x1FF gives 0xFF.
  return size >= 8 ? value : value & ((std::uint64_t{1} << (size * 8)) - 1);
}

// The value as a signed number of the argument's own width (as printf would see it).
std::int64_t asSigned(const LogArgument::Unsigned& argument) {
  const std::uint64_t value = truncated(argument.value, argument.size);
  if (argument.size >= 8) {
    return static_cast<std::int64_t>(value);
  }
  const std::uint64_t sign = std::uint64_t{1} << (argument.size * 8 - 1);
  // Sign-extends by flipping, then subtracting, the sign bit. Size 1, 0xFF gives (0x7F) - 0x80 =
  // -1, and 0x7F gives 0xFF - 0x80 = 127.
  return static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign);
}

std::uint64_t asUnsigned(const LogArgument::Signed& argument) {
  return truncated(static_cast<std::uint64_t>(argument.value), argument.size);
}

template <class... V>
std::string cPrintf(const std::string& format, V... values) {
  char small[128];
  // snprintf returns the full length it needed, so a result too long for the stack buffer is
  // formatted again into a string of exactly that length; the extra byte is for the terminator.
  const int length = std::snprintf(small, sizeof small, format.c_str(), values...);
  if (length < 0) {
    // A negative result is an encoding error, and the conversion renders as nothing.
    return {};
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    return std::string(small, static_cast<std::size_t>(length));
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format.c_str(), values...);
  return text;
}

std::string cFormat(const Specifier& specifier, std::string_view length, char conversion) {
  // E.g. flags "-", width 8, precision 3, length "ll" and 'd' give "%-8.3lld"; parse skips any
  // length modifier the format had, so only this one reaches snprintf.
  std::string format = "%" + specifier.flags;
  if (specifier.width) {
    format += std::to_string(*specifier.width);
  }
  if (specifier.precision) {
    format += '.';
    format += std::to_string(*specifier.precision);
  }
  format += length;
  format += conversion;
  return format;
}

std::string padded(std::string_view text, const Specifier& specifier) {
  // Precision cuts the text in bytes and width pads it with spaces, on the right with '-':
  // "abcdef" under %-8.3s gives "abc" plus five spaces.
  if (specifier.precision && static_cast<std::size_t>(*specifier.precision) < text.size()) {
    text = text.substr(0, static_cast<std::size_t>(*specifier.precision));
  }
  std::string result(text);
  if (specifier.width && static_cast<std::size_t>(*specifier.width) > result.size()) {
    const std::string padding(static_cast<std::size_t>(*specifier.width) - result.size(), ' ');
    const bool left = specifier.flags.find('-') != std::string::npos;
    result = left ? result + padding : padding + result;
  }
  return result;
}

class Formatter {
public:
  Formatter(std::span<const LogArgument> arguments, bool showPrivate)
      : arguments_(arguments), showPrivate_(showPrivate) {}

  std::string format(std::string_view format) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t i = 0;
    while (i < format.size()) {
      const std::size_t percent = format.find('%', i);
      if (percent == std::string_view::npos) {
        out += format.substr(i);
        break;
      }
      out += format.substr(i, percent - i);
      // A doubled % writes one % and takes no argument.
      if (percent + 1 < format.size() && format[percent + 1] == '%') {
        out += '%';
        i = percent + 2;
        continue;
      }
      Specifier specifier;
      const std::size_t end = parse(format, percent + 1, specifier);
      if (specifier.conversion == 0) {
        // Not a conversion we know: keep the text as written, without taking an argument.
        out += format.substr(percent, end - percent);
      } else {
        out += render(specifier);
      }
      i = end;
    }
    return out;
  }

private:
  // Parses the specifier after a '%'; returns the index after it. The conversion stays 0 when the
  // text is not a complete specifier.
  std::size_t parse(std::string_view format, std::size_t i, Specifier& specifier) {
    // An unclosed brace makes the rest of the format one incomplete specifier, which format() then
    // copies as written.
    if (i < format.size() && format[i] == '{') {
      const std::size_t close = format.find('}', i);
      if (close == std::string_view::npos) {
        return format.size();
      }
      parseAttributes(format.substr(i + 1, close - i - 1), specifier);
      i = close + 1;
    }
    while (i < format.size() && contains("-+ #0'", format[i])) {
      specifier.flags += format[i++];
    }
    i = parseField(format, i, specifier.width);
    if (i < format.size() && format[i] == '.') {
      // A bare '.' means precision 0, as in printf.
      specifier.precision = 0;
      i = parseField(format, i + 1, specifier.precision);
    }
    // Length modifiers are skipped: the argument's stored kind decides the C type passed to
    // snprintf.
    while (i < format.size() && contains("hlqjztL", format[i])) {
      ++i;
    }
    // 'p' is handled as a pointer only for pointer arguments; integers fall back to decimal,
    // doubles to %g, text to padding.
    if (i < format.size() && (contains(integerConversions, format[i]) || contains(floatingConversions, format[i]) ||
                              contains(textConversions, format[i]) || format[i] == 'p')) {
      specifier.conversion = format[i++];
    }
    return i;
  }

  static void parseAttributes(std::string_view attributes, Specifier& specifier) {
    while (!attributes.empty()) {
      const std::size_t comma = attributes.find(',');
      std::string_view attribute = attributes.substr(0, comma);
      // Blanks around each attribute are ignored, unknown attributes are dropped, and the last of
      // public or private wins.
      attributes = comma == std::string_view::npos ? std::string_view() : attributes.substr(comma + 1);
      while (!attribute.empty() && attribute.front() == ' ') {
        attribute.remove_prefix(1);
      }
      while (!attribute.empty() && attribute.back() == ' ') {
        attribute.remove_suffix(1);
      }
      if (attribute == "public") {
        specifier.isPublic = true;
      } else if (attribute == "private") {
        specifier.isPublic = false;
      }
    }
  }

  std::size_t parseField(std::string_view format, std::size_t i, std::optional<int>& field) {
    if (i < format.size() && format[i] == '*') {
      const LogArgument* argument = next();
      if (argument) {
        if (const auto* value = std::get_if<LogArgument::Signed>(&argument->value)) {
          // Clamped to [0, 1024], so a negative `*` value gives 0. A non-integer argument is still
          // consumed, and the field stays unset.
          field = static_cast<int>(std::clamp<std::int64_t>(value->value, 0, maximumFieldWidth));
        } else if (const auto* value = std::get_if<LogArgument::Unsigned>(&argument->value)) {
          field = static_cast<int>(std::min<std::uint64_t>(value->value, maximumFieldWidth));
        }
      }
      return i + 1;
    }
    int value = 0;
    bool any = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // Saturates at the bound, so "99999" gives 1024 and the running value never overflows.
      value = std::min(value * 10 + (format[i] - '0'), maximumFieldWidth);
      any = true;
      ++i;
    }
    if (any) {
      field = value;
    }
    return i;
  }

  const LogArgument* next() {
    return nextArgument_ < arguments_.size() ? &arguments_[nextArgument_++] : nullptr;
  }

  std::string render(const Specifier& specifier) {
    const LogArgument* argument = next();
    if (!argument) {
      return "<missing>";
    }
    const bool isText = std::holds_alternative<LogArgument::Text>(argument->value) ||
                        std::holds_alternative<LogArgument::Object>(argument->value);
    // An explicit attribute overrides the default for any kind. A redacted argument is still
    // consumed, which keeps later ones aligned.
    const bool isPrivate = specifier.isPublic ? !*specifier.isPublic : isText;
    if (isPrivate && !showPrivate_) {
      return "<private>";
    }
    return std::visit([&](const auto& value) { return render(specifier, value); }, argument->value);
  }

  static std::string render(const Specifier& specifier, const LogArgument::Text& value) {
    return padded(value.text, specifier);
  }

  static std::string render(const Specifier& specifier, const LogArgument::Object& value) {
    return padded(value.text, specifier);
  }

  static std::string render(const Specifier& specifier, const LogArgument::Signed& value) {
    const char conversion = specifier.conversion;
    if (conversion == 'd' || conversion == 'i') {
      return cPrintf(cFormat(specifier, "ll", conversion), static_cast<long long>(value.value));
    }
    if (conversion == 'c') {
      return cPrintf(cFormat(specifier, "", 'c'), static_cast<int>(value.value));
    }
    if (contains(integerConversions, conversion)) {
      // o, u, x and X see the value at its own width: a 1-byte -1 under %x prints ff.
      return cPrintf(cFormat(specifier, "ll", conversion), static_cast<unsigned long long>(asUnsigned(value)));
    }
    // Text or floating conversions on an integer print it in decimal.
    return cPrintf(cFormat(specifier, "ll", 'd'), static_cast<long long>(value.value));
  }

  static std::string render(const Specifier& specifier, const LogArgument::Unsigned& value) {
    const char conversion = specifier.conversion;
    if (conversion == 'd' || conversion == 'i') {
      // A 2-byte 0xFFFF under %d prints -1.
      return cPrintf(cFormat(specifier, "ll", conversion), static_cast<long long>(asSigned(value)));
    }
    if (conversion == 'c') {
      return cPrintf(cFormat(specifier, "", 'c'), static_cast<int>(value.value));
    }
    if (contains(integerConversions, conversion)) {
      return cPrintf(cFormat(specifier, "ll", conversion),
                    static_cast<unsigned long long>(truncated(value.value, value.size)));
    }
    return cPrintf(cFormat(specifier, "ll", 'u'), static_cast<unsigned long long>(value.value));
  }

  static std::string render(const Specifier& specifier, double value) {
    // Non-floating conversions on a double fall back to %g.
    const char conversion = contains(floatingConversions, specifier.conversion) ? specifier.conversion : 'g';
    return cPrintf(cFormat(specifier, "", conversion), value);
  }

  static std::string render(const Specifier& specifier, const LogArgument::Pointer& value) {
    Specifier plain = specifier;
    // Precision is dropped because C leaves it undefined for %p; flags and width are kept.
    plain.precision.reset();
    return cPrintf(cFormat(plain, "", 'p'), value.value);
  }

  std::span<const LogArgument> arguments_;
  std::size_t nextArgument_ = 0;
  bool showPrivate_;
};

} // namespace

std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments, bool showPrivate) {
  // A new Formatter for each message, so argument taking always starts at the first argument.
  return Formatter(arguments, showPrivate).format(format);
}

} // namespace os

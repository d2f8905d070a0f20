#pragma once

#include "Platform/Plist/BundleError.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Foundation {

// An XML property list whose top is a dictionary, as embedded in a program. It keeps the text and
// the dictionary's string values, so reading it afterwards touches no parser state and is safe from
// any thread.
class PropertyList {
public:
  static std::expected<PropertyList, BundleError> parse(std::string_view xml);

  // The string under `key` at the top of the dictionary; nothing when absent or of another type.
  std::optional<std::string> stringValue(std::string_view key) const;

  // The list's text as embedded, for readers that need more than its top-level strings.
  const std::string& xml() const { return xml_; }

private:
  std::string xml_;
  std::map<std::string, std::string, std::less<>> strings_;
};

} // namespace Foundation

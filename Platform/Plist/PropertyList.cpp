/*
 * Parses XML text with libplist into a detached snapshot: the text itself plus the top-level
 * dictionary's string entries, copied into a std::map. The libplist tree is freed before parse
 * returns. PlistDeleter and FreeDeleter release the tree, the dictionary iterator and each key on
 * every return path.
 */
#include "Platform/Plist/PropertyList.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace Foundation {

namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPointer = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

BundleError malformed(std::string_view what) {
  return {BundleError::Code::malformedPropertyList, std::string(what)};
}

} // namespace

std::expected<PropertyList, BundleError> PropertyList::parse(std::string_view xml) {
  if (xml.empty()) {
    return std::unexpected(malformed("empty property list"));
  }
  // libplist takes the length as a 32-bit count, so longer input is refused before the cast could
  // truncate it.
  if (xml.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(malformed("property list too large"));
  }
  PropertyList list;
  // Parsed from the member copy rather than the view, so the parser gets a NUL-terminated buffer.
  list.xml_ = std::string(xml);
  plist_t parsed = nullptr;
  plist_from_xml(list.xml_.c_str(), static_cast<std::uint32_t>(list.xml_.size()), &parsed);
  const PlistPointer root(parsed);
  if (!root) {
    return std::unexpected(malformed("not an XML property list"));
  }
  if (plist_get_node_type(root.get()) != PLIST_DICT) {
    return std::unexpected(malformed("property list is not a dictionary"));
  }

  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root.get(), &iterator);
  const std::unique_ptr<void, FreeDeleter> ownedIterator(iterator);
  while (iterator) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), iterator, &rawKey, &value);
    const std::unique_ptr<char, FreeDeleter> key(rawKey);
    // Iteration ends when libplist hands back no key or no value.
    if (!key || !value) {
      break;
    }
    // Numbers, arrays and nested dictionaries are skipped; for a repeated key, insert_or_assign
    // keeps the last string. The explicit length keeps embedded NUL bytes.
    if (plist_get_node_type(value) == PLIST_STRING) {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(value, &length);
      list.strings_.insert_or_assign(std::string(key.get()), std::string(text ? text : "", text ? length : 0));
    }
  }
  return list;
}

std::optional<std::string> PropertyList::stringValue(std::string_view key) const {
  const auto found = strings_.find(key);
  if (found == strings_.end()) {
    return std::nullopt;
  }
  return found->second;
}

} // namespace Foundation

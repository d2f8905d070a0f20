#pragma once

#include "Platform/Plist/BundleError.hpp"
#include "Platform/Plist/PropertyList.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Foundation {

// A program's bundle information and launchd job, embedded as XML property lists in the ELF sections
// `__info_plist` and `__launchd_plist` (CMake: cv_embed_plists). Reading never throws: a list that
// cannot be read gives no values, and its error says why.
class Bundle {
public:
  static constexpr std::string_view infoSectionName = "__info_plist";
  static constexpr std::string_view launchdSectionName = "__launchd_plist";

  // The running program's bundle, read from its executable once, on first use.
  static const Bundle& main();

  // The bundle embedded in the ELF file at `executable`.
  explicit Bundle(const std::filesystem::path& executable);

  // A string of the bundle information; nothing when the key is absent, not a string, or the list
  // is unreadable.
  std::optional<std::string> infoDictionaryValue(std::string_view key) const;

  // "CFBundleVersion" of the bundle information.
  std::optional<std::string> bundleVersion() const;

  // A string of the launchd job, with the same rules.
  std::optional<std::string> launchdValue(std::string_view key) const;

  const std::expected<PropertyList, BundleError>& infoDictionary() const { return infoDictionary_; }
  const std::expected<PropertyList, BundleError>& launchdPropertyList() const { return launchdPropertyList_; }

private:
  std::expected<PropertyList, BundleError> infoDictionary_;
  std::expected<PropertyList, BundleError> launchdPropertyList_;
};

} // namespace Foundation

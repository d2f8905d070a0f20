/*
 * Reads a program's two embedded property lists: each named ELF section is read and parsed, and
 * the outcome, list or error, is stored in the Bundle. Later lookups only consult these stored
 * results. A list that failed to load answers every lookup with nothing, and its error stays
 * available through the accessors.
 */
#include "Platform/Plist/Bundle.hpp"

#include "Platform/Plist/ELFSection.hpp"

namespace Foundation {

namespace {

std::expected<PropertyList, BundleError> readEmbedded(const std::filesystem::path& executable,
                                                      std::string_view section) {
  const auto xml = readELFSection(executable, section);
  if (!xml) {
    return std::unexpected(xml.error());
  }
  auto list = PropertyList::parse(*xml);
  if (!list) {
    // Parse errors carry no file name, so the executable path and section name are prefixed here;
    // errors from readELFSection already start with the path.
    return std::unexpected(BundleError{list.error().code, executable.string() + ": section " +
                                                              std::string(section) + ": " + list.error().message});
  }
  return list;
}

std::optional<std::string> stringIn(const std::expected<PropertyList, BundleError>& list, std::string_view key) {
  return list ? list->stringValue(key) : std::nullopt;
}

} // namespace

const Bundle& Bundle::main() {
  // The kernel's link to the running executable, whatever it was started as.
  static const Bundle bundle(std::filesystem::path("/proc/self/exe"));
  return bundle;
}

// Each list is read on its own, so a missing or broken launchd section leaves the bundle
// information usable, and the other way round.
Bundle::Bundle(const std::filesystem::path& executable)
    : infoDictionary_(readEmbedded(executable, infoSectionName)),
      launchdPropertyList_(readEmbedded(executable, launchdSectionName)) {}

std::optional<std::string> Bundle::infoDictionaryValue(std::string_view key) const {
  return stringIn(infoDictionary_, key);
}

std::optional<std::string> Bundle::bundleVersion() const {
  return infoDictionaryValue("CFBundleVersion");
}

std::optional<std::string> Bundle::launchdValue(std::string_view key) const {
  return stringIn(launchdPropertyList_, key);
}

} // namespace Foundation

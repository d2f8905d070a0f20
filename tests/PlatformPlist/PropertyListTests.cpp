/*
 * Tests PropertyList::parse on XML text. stringValue gives only the top-level <string> values of
 * the root dict, with entities decoded, and xml() returns the input unchanged. Anything that is
 * not a complete list with a dict at its root fails with malformedPropertyList.
 */
#include "Platform/Plist/PropertyList.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Foundation::BundleError;
using Foundation::PropertyList;

// XML declaration and opening plist tag shared by every case.
const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

TEST(PropertyList, GivesTopLevelStrings) {
  const std::string xml = header +
                          "<dict>\n"
                          "<key>CFBundleVersion</key><string>2</string>\n"
                          "<key>Escaped</key><string>a &amp; &lt;b&gt;</string>\n"
                          "<key>Empty</key><string></string>\n"
                          "<key>Number</key><integer>2</integer>\n"
                          "<key>Flag</key><true/>\n"
                          "<key>Platforms</key><array><string>MacOSX</string></array>\n"
                          "<key>Nested</key><dict><key>Inner</key><string>x</string></dict>\n"
                          "</dict>\n</plist>\n";
  const auto list = PropertyList::parse(xml);
  ASSERT_TRUE(list) << list.error().message;
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  };
  // Integers, booleans, arrays, nested dicts, keys found only inside a nested dict and a key in
  // other case all give nullopt; an empty string gives "" and not nullopt.
  const Case cases[] = {
      {"CFBundleVersion", "2"}, {"Escaped", "a & <b>"},     {"Empty", ""},
      {"Number", std::nullopt}, {"Flag", std::nullopt},     {"Platforms", std::nullopt},
      {"Nested", std::nullopt}, {"Inner", std::nullopt},    {"cfbundleversion", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(list->stringValue(c.key), c.expected);
  }
  // xml() returns the input exactly as given.
  EXPECT_EQ(list->xml(), xml);
}

TEST(PropertyList, RejectsWhatIsNotADictionaryList) {
  // Empty text, non-XML text, zero bytes, text cut off mid-tag, an array root and a string root.
  const std::string cases[] = {
      "",
      "garbage",
      std::string(64, '\0'),
      header + "<dict><key>CFBundleVersion</key><string>2</str",
      header + "<array><string>2</string></array></plist>",
      header + "<string>2</string></plist>",
  };
  for (const std::string& xml : cases) {
    SCOPED_TRACE(xml);
    const auto list = PropertyList::parse(xml);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, BundleError::Code::malformedPropertyList);
  }
}

} // namespace

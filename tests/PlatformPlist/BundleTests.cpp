/*
 * Tests Foundation::Bundle on the sample programs named by CV_PLIST_SAMPLE and
 * CV_PLIST_SAMPLE_CORRUPT, whose __info_plist and __launchd_plist ELF sections hold property
 * lists. A Bundle is built from a file path and its lists and values are checked; outputOf runs
 * the sample itself and compares the "name=value" lines it prints; Bundle::main() of this test
 * program shows the case with no sections. Failures come back as BundleError codes in each
 * accessor's error().
 */
#include "Platform/Plist/Bundle.hpp"
#include "Platform/Plist/ELFSection.hpp"

#include "tests/PlatformPlist/PlistTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace {

using Foundation::Bundle;
using Foundation::BundleError;
using plisttest::readFile;
using plisttest::TemporaryDirectory;

// Expected identifiers and labels are this prefix plus ".sample".
const std::string productIdentifier = CV_TEST_PRODUCT_IDENTIFIER;

// Runs a program and returns its standard output, expecting a clean exit.
std::string outputOf(const std::string& program) {
  std::string output;
  // popen runs the command through the shell; output is read until EOF, and pclose gives the wait
  // status checked below.
  std::FILE* pipe = ::popen(program.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) {
    return output;
  }
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return output;
}

TEST(Bundle, ReadsEmbeddedListsOfAProgramFile) {
  const Bundle bundle(CV_PLIST_SAMPLE);
  // The error message is printed only when a list fails to load.
  ASSERT_TRUE(bundle.infoDictionary()) << bundle.infoDictionary().error().message;
  ASSERT_TRUE(bundle.launchdPropertyList()) << bundle.launchdPropertyList().error().message;
  EXPECT_EQ(bundle.bundleVersion(), "2");
  EXPECT_EQ(bundle.infoDictionaryValue("CFBundleIdentifier"), productIdentifier + ".sample");
  EXPECT_EQ(bundle.infoDictionaryValue("SampleEscaped"), "a & <b> \"c\"");
  // Only top-level strings of the matching list give values: this key is not a string, Label is
  // only in the launchd list, and CFBundleVersion is only in the info list.
  EXPECT_EQ(bundle.infoDictionaryValue("CFBundleSupportedPlatforms"), std::nullopt);
  EXPECT_EQ(bundle.infoDictionaryValue("Label"), std::nullopt);
  EXPECT_EQ(bundle.launchdValue("Label"), productIdentifier + ".sample");
  EXPECT_EQ(bundle.launchdValue("CFBundleVersion"), std::nullopt);
  // The embedded text is the configured list, byte for byte.
  EXPECT_NE(bundle.launchdPropertyList()->xml().find("<key>EnableTransactions</key>\n\t<true/>"), std::string::npos);
  // readELFSection gives the raw section bytes, so this equality shows that xml() keeps the
  // embedded text unchanged.
  EXPECT_EQ(Foundation::readELFSection(CV_PLIST_SAMPLE, "__launchd_plist"), bundle.launchdPropertyList()->xml());
}

TEST(Bundle, RunningProgramReadsItsOwnLists) {
  EXPECT_EQ(outputOf(CV_PLIST_SAMPLE),
            "version=2\nidentifier=" + productIdentifier + ".sample\nlabel=" + productIdentifier + ".sample\n");
  // Also through another name of the same file: the kernel's link, not argv[0], is read.
  const TemporaryDirectory directory;
  const auto link = directory.path() / "renamed";
  // Running the program through a symlink must give the same output as running the file itself.
  std::filesystem::create_symlink(CV_PLIST_SAMPLE, link);
  EXPECT_EQ(outputOf(link.string()),
            "version=2\nidentifier=" + productIdentifier + ".sample\nlabel=" + productIdentifier + ".sample\n");
}

TEST(Bundle, CorruptListGivesNoValues) {
  // In this file the info section is present but malformed and the launchd section is absent; the
  // error message names the section.
  const Bundle bundle(CV_PLIST_SAMPLE_CORRUPT);
  ASSERT_FALSE(bundle.infoDictionary());
  EXPECT_EQ(bundle.infoDictionary().error().code, BundleError::Code::malformedPropertyList);
  EXPECT_NE(bundle.infoDictionary().error().message.find("__info_plist"), std::string::npos);
  EXPECT_EQ(bundle.bundleVersion(), std::nullopt);
  ASSERT_FALSE(bundle.launchdPropertyList());
  EXPECT_EQ(bundle.launchdPropertyList().error().code, BundleError::Code::missingSection);
  // The sample prints infoError with the numeric code only when its info dictionary failed.
  EXPECT_EQ(outputOf(CV_PLIST_SAMPLE_CORRUPT),
            "version=(none)\nidentifier=(none)\nlabel=(none)\ninfoError=" +
                std::to_string(static_cast<int>(BundleError::Code::malformedPropertyList)) + "\n");
}

TEST(Bundle, ProgramWithoutListsHasMissingSections) {
  // This test program embeds nothing.
  const Bundle& bundle = Bundle::main();
  ASSERT_FALSE(bundle.infoDictionary());
  EXPECT_EQ(bundle.infoDictionary().error().code, BundleError::Code::missingSection);
  ASSERT_FALSE(bundle.launchdPropertyList());
  EXPECT_EQ(bundle.launchdPropertyList().error().code, BundleError::Code::missingSection);
  EXPECT_EQ(bundle.bundleVersion(), std::nullopt);
  // main() hands out the same instance on each call, checked by address.
  EXPECT_EQ(&Bundle::main(), &bundle);
}

TEST(Bundle, TruncatedProgramFile) {
  const std::string program = readFile(CV_PLIST_SAMPLE);
  // Ensures the half and the all-but-one cuts below land well past the 64-byte header.
  ASSERT_GT(program.size(), 4096u);
  const TemporaryDirectory directory;
  struct Case {
    std::size_t length;
    BundleError::Code expected;
  };
  // Cuts shorter than the 16-byte identification give notELF; 50 bytes has the identification but
  // not the whole header; longer cuts leave the section table or the sections past the end.
  const Case cases[] = {
      {0, BundleError::Code::notELF},
      {12, BundleError::Code::notELF},
      {50, BundleError::Code::malformedELF},
      {program.size() / 2, BundleError::Code::malformedELF},
      {program.size() - 1, BundleError::Code::malformedELF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case overwrites the same file, "truncated".
    const Bundle bundle(directory.write("truncated", program.substr(0, c.length)));
    ASSERT_FALSE(bundle.infoDictionary());
    EXPECT_EQ(bundle.infoDictionary().error().code, c.expected) << bundle.infoDictionary().error().message;
    EXPECT_EQ(bundle.bundleVersion(), std::nullopt);
  }
}

} // namespace

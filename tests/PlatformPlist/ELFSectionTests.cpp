/*
 * Tests readELFSection on small images made by ELFBuilder, damaged in memory with editHeader and
 * editSection, and then written to a TemporaryDirectory. The sample layout is null section 0,
 * .text 1, __info_plist 2, __launchd_plist 3 and name table 4. The cases fix how input maps to
 * codes: too short for the identification or no magic gives notELF; an absent name or no section
 * table gives missingSection; a file that cannot be read as a file gives unreadableFile; any other
 * inconsistent offset, size, count or format gives malformedELF.
 */
#include "Platform/Plist/ELFSection.hpp"

#include "tests/PlatformPlist/PlistTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using Foundation::BundleError;
using Foundation::readELFSection;
using plisttest::editHeader;
using plisttest::editSection;
using plisttest::headerOf;
using plisttest::ELFBuilder;
using plisttest::TemporaryDirectory;

const std::string infoContents = "<plist>info</plist>";

// __info_plist is section 2 (after the null section and .text), __launchd_plist section 3.
ELFBuilder sampleBuilder() {
  // Three sections, so namesIndex() is 4 and the built file has 5 section headers.
  return ELFBuilder{{{".text", std::string(32, '\x90')},
                     {"__info_plist", infoContents},
                     {"__launchd_plist", "<plist>job</plist>"}}};
}

TEST(ELFSection, ReadsSectionsByExactName) {
  const TemporaryDirectory directory;
  const auto file = directory.write("sample", sampleBuilder().build());
  EXPECT_EQ(readELFSection(file, "__info_plist"), infoContents);
  EXPECT_EQ(readELFSection(file, "__launchd_plist"), "<plist>job</plist>");
  EXPECT_EQ(readELFSection(file, ".text"), std::string(32, '\x90'));
  // Matching is exact and case-sensitive: a prefix, a longer name, other case and the empty name
  // all give missingSection.
  for (const char* name : {"__info", "__info_plistX", "__INFO_PLIST", ""}) {
    SCOPED_TRACE(name);
    const auto missing = readELFSection(file, name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, BundleError::Code::missingSection);
  }
}

TEST(ELFSection, ReadsEmptySection) {
  const TemporaryDirectory directory;
  const auto file = directory.write("sample", ELFBuilder{{{"__info_plist", ""}}}.build());
  // A zero-size section reads as an empty string, which is a success and not missingSection.
  EXPECT_EQ(readELFSection(file, "__info_plist"), "");
}

TEST(ELFSection, ReadsExtendedSectionNumbering) {
  // A section count or name-table index too large for the header is kept in section 0.
  const TemporaryDirectory directory;
  const ELFBuilder builder = sampleBuilder();
  std::string bytes = builder.build();
  // The real count (5) is saved before the header's count is zeroed.
  const auto count = headerOf(bytes).e_shnum;
  editHeader(bytes, [](Elf64_Ehdr& header) {
    header.e_shnum = 0;
    // Under ELF extended numbering, e_shnum 0 and e_shstrndx SHN_XINDEX send the reader to section
    // 0's sh_size for the count and sh_link for the name-table index.
    header.e_shstrndx = SHN_XINDEX;
  });
  editSection(bytes, 0, [&](Elf64_Shdr& section) {
    section.sh_size = count;
    section.sh_link = static_cast<Elf64_Word>(builder.namesIndex());
  });
  EXPECT_EQ(readELFSection(directory.write("extended", bytes), "__info_plist"), infoContents);
}

// One damage case: a label for the trace, an edit applied to a fresh sample image, and the code
// expected for __info_plist.
struct BadFileCase {
  const char* what;
  std::function<void(std::string&)> damage;
  BundleError::Code expected;
};

TEST(ELFSection, RejectsDamagedFiles) {
  using enum BundleError::Code;
  // Adding any value of 9 or more to this wraps past 64 bits, so offset and size sums must be
  // checked for wraparound.
  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 8;
  const std::size_t names = sampleBuilder().namesIndex();
  // The 32-bit and big-endian cases keep the magic but give malformedELF. No section table gives
  // missingSection. 0xfff0 entries reach past the file, 16 is smaller than one 64-byte entry, and
  // a count of 0 makes the reader take section 0's size, which the builder leaves at 0.
  const BadFileCase cases[] = {
      {"empty file", [](std::string& f) { f.clear(); }, notELF},
      {"shorter than the identification", [](std::string& f) { f.resize(10); }, notELF},
      {"no magic", [](std::string& f) { f[1] = 'X'; }, notELF},
      {"32-bit class", [](std::string& f) { f[EI_CLASS] = ELFCLASS32; }, malformedELF},
      {"other byte order", [](std::string& f) { f[EI_DATA] = ELFDATA2MSB; }, malformedELF},
      {"header cut short", [](std::string& f) { f.resize(40); }, malformedELF},
      {"section table cut short", [](std::string& f) { f.resize(f.size() - 1); }, malformedELF},
      {"section table cut to its first entry",
       [](std::string& f) { f.resize(headerOf(f).e_shoff + sizeof(Elf64_Shdr)); }, malformedELF},
      {"no section table", [](std::string& f) { editHeader(f, [](Elf64_Ehdr& h) { h.e_shoff = 0; }); },
       missingSection},
      {"section table past the end",
       [](std::string& f) { editHeader(f, [&](Elf64_Ehdr& h) { h.e_shoff = f.size() + 100; }); }, malformedELF},
      {"section table offset overflows", [&](std::string& f) { editHeader(f, [&](Elf64_Ehdr& h) { h.e_shoff = huge; }); },
       malformedELF},
      {"too many sections", [](std::string& f) { editHeader(f, [](Elf64_Ehdr& h) { h.e_shnum = 0xfff0; }); },
       malformedELF},
      {"entries too small", [](std::string& f) { editHeader(f, [](Elf64_Ehdr& h) { h.e_shentsize = 16; }); },
       malformedELF},
      {"name table index out of range",
       [](std::string& f) { editHeader(f, [](Elf64_Ehdr& h) { h.e_shstrndx = h.e_shnum; }); }, malformedELF},
      {"extended count of zero",
       [](std::string& f) { editHeader(f, [](Elf64_Ehdr& h) { h.e_shnum = 0; }); }, malformedELF},
      {"name table past the end",
       [&](std::string& f) { editSection(f, names, [&](Elf64_Shdr& s) { s.sh_offset = f.size(); }); }, malformedELF},
      {"name table without contents",
       [&](std::string& f) { editSection(f, names, [](Elf64_Shdr& s) { s.sh_type = SHT_NOBITS; }); }, malformedELF},
      {"name not terminated",
       [&](std::string& f) {
         // Section 1 is named by the last name, whose terminator is cut off.
         Elf64_Word last = 0;
         // Shrinking the name table by one byte drops the '\0' after its last name, ".shstrtab",
         // which is the name table's own name.
         editSection(f, names, [&](Elf64_Shdr& s) {
           last = s.sh_name;
           s.sh_size -= 1;
         });
         // Section 1 then points at that unterminated name.
         editSection(f, 1, [&](Elf64_Shdr& s) { s.sh_name = last; });
       },
       malformedELF},
      {"name offset past the name table",
       [](std::string& f) { editSection(f, 1, [](Elf64_Shdr& s) { s.sh_name = 100000; }); }, malformedELF},
      {"section offset overflows",
       [&](std::string& f) { editSection(f, 2, [&](Elf64_Shdr& s) { s.sh_offset = huge; }); }, malformedELF},
      {"section size past the end",
       [&](std::string& f) { editSection(f, 2, [&](Elf64_Shdr& s) { s.sh_size = f.size(); }); }, malformedELF},
      {"section size overflows",
       [&](std::string& f) { editSection(f, 2, [&](Elf64_Shdr& s) { s.sh_size = huge; }); }, malformedELF},
      {"section without contents",
       [](std::string& f) { editSection(f, 2, [](Elf64_Shdr& s) { s.sh_type = SHT_NOBITS; }); }, malformedELF},
  };
  const TemporaryDirectory directory;
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = sampleBuilder().build();
    c.damage(bytes);
    // Each case looks up __info_plist, section 2, so the edits to section 2 hit the section being
    // read.
    const auto result = readELFSection(directory.write("damaged", bytes), "__info_plist");
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().code, c.expected) << result.error().message;
    // The message must include the file's name, "damaged".
    EXPECT_NE(result.error().message.find("damaged"), std::string::npos) << result.error().message;
  }
}

TEST(ELFSection, RejectsOversizedSections) {
  // One byte over the limit.
  const std::string large(Foundation::maximumELFSectionSize + 1, 'x');
  const TemporaryDirectory directory;
  // The section itself, then a name table made too large by one long section name.
  const ELFBuilder builders[] = {ELFBuilder{{{"__info_plist", large}}},
                                 ELFBuilder{{{large, "a"}, {"__info_plist", infoContents}}}};
  for (const ELFBuilder& builder : builders) {
    const auto result = readELFSection(directory.write("large", builder.build()), "__info_plist");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, BundleError::Code::malformedELF);
    EXPECT_NE(result.error().message.find("too large"), std::string::npos) << result.error().message;
  }
  const auto atLimit = directory.write(
      "limit", ELFBuilder{{{"__info_plist", std::string(Foundation::maximumELFSectionSize, 'y')}}}.build());
  // A section exactly at the limit is accepted; value_or("") turns a failure into size 0, so it
  // still fails the comparison.
  EXPECT_EQ(readELFSection(atLimit, "__info_plist").value_or("").size(), Foundation::maximumELFSectionSize);
}

TEST(ELFSection, ReportsUnreadableFiles) {
  const TemporaryDirectory directory;
  // A missing path and a directory both give unreadableFile.
  for (const auto& path : {directory.path() / "absent", directory.path()}) {
    SCOPED_TRACE(path.string());
    const auto result = readELFSection(path, "__info_plist");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, BundleError::Code::unreadableFile);
  }
}

} // namespace

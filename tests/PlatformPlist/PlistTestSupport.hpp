/*
 * Helpers for the plist tests. TemporaryDirectory owns a directory made by mkdtemp and removes it
 * recursively, readFile loads a file as bytes, and ELFBuilder lays out a minimal little-endian
 * 64-bit ELF image in memory. headerOf, editHeader and editSection copy a header out, let a
 * callback change it and copy it back, so a test can damage a built image before writing it with
 * write(). editSection finds entries through the current e_shoff, so changing e_shoff first moves
 * where later section edits land.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace plisttest {

// A fresh directory for a test's files, removed afterwards.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    // mkdtemp replaces XXXXXX inside pattern's own buffer, so pattern holds the created path
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-plist-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }

  std::filesystem::path write(const std::string& name, const std::string& contents) const {
    const std::filesystem::path file = path_ / name;
    // The temporary stream closes at the end of the statement, so the file is complete on return;
    // binary mode keeps every byte, and write errors are not reported.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  // Reads every byte to EOF; a file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// Builds minimal 64-bit ELF files: header, section contents, section names, section header table.
struct ELFBuilder {
  struct Section {
    std::string name;
    std::string contents;
    std::uint32_t type = SHT_PROGBITS;
  };
  std::vector<Section> sections;

  // Index of the section name table in the built file (after the null section and `sections`).
  std::size_t namesIndex() const { return sections.size() + 1; }

  std::string build() const {
    // Starts with '\0', so name offset 0 is the empty name used by the null section.
    std::string names(1, '\0');
    std::vector<std::uint32_t> nameOffsets;
    for (const Section& section : sections) {
      // E.g. for ".text" and "__info_plist" the offsets are 1 and 7, and ".shstrtab" then starts
      // at 20.
      nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
      names += section.name + '\0';
    }
    const auto namesNameOffset = static_cast<std::uint32_t>(names.size());
    names += std::string(".shstrtab") + '\0';

    // Space for the header, filled in at the end; section contents follow directly, with no
    // alignment padding.
    std::string file(sizeof(Elf64_Ehdr), '\0');
    // Entry 0 is the all-zero null section.
    std::vector<Elf64_Shdr> headers(1, Elf64_Shdr{});
    for (std::size_t i = 0; i < sections.size(); ++i) {
      Elf64_Shdr header{};
      header.sh_name = nameOffsets[i];
      header.sh_type = sections[i].type;
      // Each section's contents start right after the previous section's contents.
      header.sh_offset = file.size();
      header.sh_size = sections[i].contents.size();
      file += sections[i].contents;
      headers.push_back(header);
    }
    Elf64_Shdr namesHeader{};
    namesHeader.sh_name = namesNameOffset;
    namesHeader.sh_type = SHT_STRTAB;
    namesHeader.sh_offset = file.size();
    namesHeader.sh_size = names.size();
    file += names;
    headers.push_back(namesHeader);

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    // The section header table goes last, after the name table.
    header.e_shoff = file.size();
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = static_cast<std::uint16_t>(headers.size());
    // The name table is the last entry, index sections.size()+1, which matches namesIndex().
    header.e_shstrndx = static_cast<std::uint16_t>(headers.size() - 1);
    std::memcpy(file.data(), &header, sizeof header);
    for (const Elf64_Shdr& section : headers) {
      file.append(reinterpret_cast<const char*>(&section), sizeof section);
    }
    return file;
  }
};

// Copies the first sizeof(Elf64_Ehdr) bytes, so the image must be at least that long.
inline Elf64_Ehdr headerOf(const std::string& file) {
  Elf64_Ehdr header{};
  std::memcpy(&header, file.data(), sizeof header);
  return header;
}

// Changes the ELF header of a built file in place.
template <class F>
void editHeader(std::string& file, F edit) {
  Elf64_Ehdr header = headerOf(file);
  edit(header);
  std::memcpy(file.data(), &header, sizeof header);
}

// Changes one section header of a built file in place (the table is where the builder put it).
template <class F>
void editSection(std::string& file, std::size_t index, F edit) {
  // Entry index sits index*64 bytes past the header's current e_shoff.
  const std::size_t offset = headerOf(file).e_shoff + index * sizeof(Elf64_Shdr);
  Elf64_Shdr section{};
  std::memcpy(&section, file.data() + offset, sizeof section);
  edit(section);
  std::memcpy(file.data() + offset, &section, sizeof section);
}

} // namespace plisttest

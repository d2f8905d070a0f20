/*
 * Finds one named section in a 64-bit, native-byte-order ELF file and returns its bytes, reading
 * with pread at explicit offsets. readELFSection checks the identification bytes, then the full
 * header, then the section header table, then the section name table, and last scans the sections
 * for a name match. Each offset and size taken from the file passes through within before it is
 * read. File closes the descriptor on every return path, and failure starts each error message
 * with the file's path.
 */
#include "Platform/Plist/ELFSection.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Foundation {

namespace {

BundleError failure(BundleError::Code code, const std::filesystem::path& file, std::string_view what) {
  return {code, file.string() + ": " + std::string(what)};
}

class File {
public:
  explicit File(const std::filesystem::path& path) : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int descriptor() const { return descriptor_; }

private:
  int descriptor_;
};

// A region [offset, offset + size) lies within a file of `fileSize` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  // Subtracting avoids wraparound: offset 10 and size 2^64-5 in a 100-byte file would wrap
  // offset+size to 5 and pass, but 2^64-5 <= 90 fails; the first test keeps the subtraction from
  // underflowing.
  return offset <= fileSize && size <= fileSize - offset;
}

// Loops because pread may return fewer bytes than asked; a zero return (end of file) or any error
// other than EINTR gives false. A size of 0 succeeds at once.
bool readExactly(int descriptor, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(descriptor, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

std::expected<std::string, BundleError> readELFSection(const std::filesystem::path& file, std::string_view name) {
  using enum BundleError::Code;
  const File input(file);
  struct stat status {};
  if (input.descriptor() < 0 || ::fstat(input.descriptor(), &status) != 0) {
    // errno comes from open when the descriptor is negative, since fstat is then never called.
    return std::unexpected(failure(unreadableFile, file, std::generic_category().message(errno)));
  }
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  const auto unreadable = [&] { return std::unexpected(failure(unreadableFile, file, "read failed")); };
  const auto malformed = [&](std::string_view what) { return std::unexpected(failure(malformedELF, file, what)); };

  // Only the identification bytes are read first, so a short file that is not ELF is reported as
  // notELF rather than as a truncated header.
  if (fileSize < EI_NIDENT) {
    return std::unexpected(failure(notELF, file, "too short for an ELF header"));
  }
  Elf64_Ehdr header{};
  if (!readExactly(input.descriptor(), 0, header.e_ident, EI_NIDENT)) {
    return unreadable();
  }
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return std::unexpected(failure(notELF, file, "no ELF magic"));
  }
  // Header fields are used as read, without byte swapping, so another class or byte order would
  // misread every field.
  constexpr unsigned char nativeData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != nativeData) {
    return malformed("not a 64-bit ELF file of this machine's byte order");
  }
  if (fileSize < sizeof header) {
    return malformed("truncated ELF header");
  }
  if (!readExactly(input.descriptor(), 0, &header, sizeof header)) {
    return unreadable();
  }
  if (header.e_shoff == 0) {
    return std::unexpected(failure(missingSection, file, "no section headers"));
  }
  // A smaller entry would let the per-entry memcpy below run into the next entry; larger entries
  // are allowed and their tail is ignored.
  if (header.e_shentsize < sizeof(Elf64_Shdr)) {
    return malformed("section header entries too small");
  }

  // Counts that do not fit the header live in the first section header.
  if (!within(header.e_shoff, sizeof(Elf64_Shdr), fileSize)) {
    return malformed("section headers out of bounds");
  }
  Elf64_Shdr first{};
  if (!readExactly(input.descriptor(), header.e_shoff, &first, sizeof first)) {
    return unreadable();
  }
  // Extended numbering: e_shnum 0 puts the count in the first header's sh_size, and SHN_XINDEX
  // puts the name table index in its sh_link.
  const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  const std::uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
  // The division test comes first so count * e_shentsize cannot overflow: with count at most
  // fileSize / e_shentsize, the product is at most fileSize.
  if (count == 0 || count > fileSize / header.e_shentsize ||
      !within(header.e_shoff, count * header.e_shentsize, fileSize)) {
    return malformed("section headers out of bounds");
  }
  if (namesIndex >= count) {
    return malformed("section name table index out of range");
  }

  std::string table(count * header.e_shentsize, '\0');
  if (!readExactly(input.descriptor(), header.e_shoff, table.data(), table.size())) {
    return unreadable();
  }
  std::vector<Elf64_Shdr> sections(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::memcpy(&sections[i], table.data() + i * header.e_shentsize, sizeof(Elf64_Shdr));
  }
  const Elf64_Shdr& namesSection = sections[namesIndex];
  // A SHT_NOBITS section occupies no file bytes, so its offset and size describe no data to read.
  if (namesSection.sh_type == SHT_NOBITS || !within(namesSection.sh_offset, namesSection.sh_size, fileSize)) {
    return malformed("section name table out of bounds");
  }
  // within alone would allow a table as large as the whole file; the cap bounds the allocation.
  if (namesSection.sh_size > maximumELFSectionSize) {
    return malformed("section name table too large");
  }
  std::string names(namesSection.sh_size, '\0');
  if (!readExactly(input.descriptor(), namesSection.sh_offset, names.data(), names.size())) {
    return unreadable();
  }

  for (const Elf64_Shdr& section : sections) {
    // Each section visited before a match must have a terminated name inside the table, so one bad
    // entry there fails the whole lookup.
    if (section.sh_name >= names.size()) {
      return malformed("section name out of bounds");
    }
    const std::size_t end = names.find('\0', section.sh_name);
    if (end == std::string::npos) {
      return malformed("section name not terminated");
    }
    // SHT_NULL entries are skipped even when their name matches; with duplicate names the first
    // match wins.
    if (section.sh_type == SHT_NULL || std::string_view(names).substr(section.sh_name, end - section.sh_name) != name) {
      continue;
    }
    if (section.sh_type == SHT_NOBITS || !within(section.sh_offset, section.sh_size, fileSize)) {
      return malformed("section " + std::string(name) + " out of bounds");
    }
    if (section.sh_size > maximumELFSectionSize) {
      return malformed("section " + std::string(name) + " too large");
    }
    // An empty section gives an empty string, because readExactly succeeds at once for size 0.
    std::string contents(section.sh_size, '\0');
    if (!readExactly(input.descriptor(), section.sh_offset, contents.data(), contents.size())) {
      return unreadable();
    }
    return contents;
  }
  return std::unexpected(failure(missingSection, file, "no section " + std::string(name)));
}

} // namespace Foundation

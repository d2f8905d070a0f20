#pragma once

#include <string>

namespace Foundation {

// Why an embedded property list could not be read.
struct BundleError {
  enum class Code {
    unreadableFile,        // the file cannot be opened or read
    notELF,                // it does not start with the ELF magic
    malformedELF,          // truncated, an unsupported layout, or an offset, size or index out of bounds
    missingSection,        // no section of that name
    malformedPropertyList, // the section is not an XML property list with a dictionary at its top
  };

  Code code;
  std::string message;
};

} // namespace Foundation
